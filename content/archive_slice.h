// Slices of an archive: the slice state kept in the archive object, the
// records in the slice map, lists and queries, creation and finishing, the
// per-slice statistics and the chain-state log lines.
//
// The archive keeps two slices in memory: the current slice (open for
// writes; sid 0 = none) and the last slice (the most recently finished one).
// Both are also stored in the header at commit. Every slice, the current one
// included, has its 132-byte record in the slice map under its 4-byte
// big-endian id; the current slice's counters live in memory until it is
// finished, so its record in the map lags behind.
//
// Threads: everything runs in coroutines of the archive's runtime context.
// The archive's slice mutex serialises creation and finishing (and chain
// starts, removal and clean-up); changes run inside a transaction (shared
// transaction lock). Updates of one slice's record take that slice's named
// write lock in the slice lock tree, so that item operations adding
// statistics to the same slice are ordered. Functions that touch the slice
// map suspend.
//
// Errors: negative library codes; a failure inside a transaction becomes
// the archive's write error. Broken REQUIRES lines are fatal.
#pragma once

#include <zepx/ar_slice.h>
#include <zepx/archive.h>

#include "core/archive_content.h"
#include "core/slice_record.h"

#include <cstddef>
#include <cstdint>

struct archive;

// Signed changes of a slice's counters, filled by item operations and
// removals and applied by ar_slice_update_stats.
struct ar_slice_stats_delta {
    int64_t user_bytes;
    int64_t compr_bytes;
    int64_t data_bytes;
    int32_t items_added;
    int32_t items_changed;
    int32_t items_removed;
    uint32_t steps;  // data-map iterator steps, carried across walks (yields)
};

// ---- Records --------------------------------------------------------------

// Encodes `info` and adds it to the slice map under its id. Returns the
// result of lsm_add. Suspends.
[[nodiscard]] int ar_slice_save(archive *ar, const ar_slice_info *info);

// Reads the record of `sid` from the slice map into `info` (with its sid
// and complete mark). For the current slice that is the record as last
// saved. > 0 found, 0 absent, < 0 error. Suspends.
[[nodiscard]] int ar_slice_query(archive *ar, uint32_t sid, ar_slice_info *info);

// The first shown slice with id >= sid, or with `reversed` the newest one
// with id <= sid; hidden copies count, deleted slices only with
// `show_deleted`. > 0 found (copied to `info`), 0 none, < 0 error. Suspends.
[[nodiscard]] int ar_slice_query_ex(archive *ar, uint32_t sid, ar_slice_info *info, uint8_t reversed, uint8_t show_deleted);

// Zeroes `info` and fills it for a new slice: ctime 0 means now, a null
// uuid means 16 random bytes. 0, or AR_E_INTERNAL when the random source
// fails. REQUIRES: sid != 0.
[[nodiscard]] int slice_init(archive *ar, ar_slice_info *info, uint8_t type, uint8_t user_type, uint32_t features,
               const uint8_t *uuid, uint64_t ctime, uint32_t sid, uint32_t last_full_sid);

// ---- Lifecycle ------------------------------------------------------------

// archive_slice_finish without resetting the failure countdown and without
// the space-usage line; `ftime` 0 means now. Suspends.
[[nodiscard]] int archive_slice_finish_ex(archive *ar, uint64_t ftime);

// Flushes the opened items, then finishes the current slice: it takes the
// finishing time, the complete mark and the archive's last segment id and
// becomes the last slice (ar_slice_reset_cur). Returns the kept write error
// or the save's error; the slice then stays current. Suspends.
// REQUIRES: the slice mutex held, inside a transaction, a current slice.
[[nodiscard]] int archive_slice_finish_locked(archive *ar, uint64_t ftime);

// Saves the current slice (ftime 0 becomes now) under its named write lock;
// on success it becomes the last slice and the current slice is cleared.
// Suspends. REQUIRES: inside a transaction.
[[nodiscard]] int ar_slice_reset_cur(archive *ar);

// Marks a slice deleted: the current slice in memory only, another slice
// in its record. On success the last slice follows and the deleted-slice
// count grows. Suspends.
// REQUIRES: inside a transaction; sid neither 0 nor AR_SLICE_ID_END.
[[nodiscard]] int ar_slice_mark_deleted(archive *ar, ar_slice_info *info);

// ---- Statistics and fields ------------------------------------------------

// Adds the delta's user and compressed bytes to the archive's totals, then
// ar_slice_update_stats_to_lsm. REQUIRES: the totals stay >= 0.
[[nodiscard]] int ar_slice_update_stats(archive *ar, ar_slice_info *info, const ar_slice_stats_delta *delta);

// Applies the delta to the slice: the current slice in memory (`info`
// receives a copy), another slice in its re-read and saved record (the
// archive's last slice follows). AR_SLICE_ID_END does nothing. Suspends.
// REQUIRES: sid != 0; another slice's record exists; no counter goes
// below 0.
[[nodiscard]] int ar_slice_update_stats_to_lsm(archive *ar, ar_slice_info *info, const ar_slice_stats_delta *delta);

// Applies a delta to a slice in memory: each size becomes the sum, or 0
// when the sum is not positive; each item counter adds its delta.
// REQUIRES: no item counter goes below 0.
void ar_slice_apply_stats(ar_slice_info *info, const ar_slice_stats_delta *delta);

// Sets type and user type with the same locking and cases as
// ar_slice_update_stats_to_lsm. Suspends.
[[nodiscard]] int ar_slice_update_type(archive *ar, ar_slice_info *info, uint8_t type, uint8_t user_type);

// ar_slice_update_last_segment and ar_slice_compat_set_last_segment, which
// the commit and the format upgrade call: core/archive_content.h.

// Sets a slice's user size to `size` (logged) when it differs: the current
// slice in memory (`info` receives a copy), else `info` and its record; the
// last slice follows. Suspends.
[[nodiscard]] int ar_slice_size_fix(archive *ar, ar_slice_info *info, uint64_t size);

// ---- Texts and log lines --------------------------------------------------

// "t/u:mark:sid:uuid" ("d" deleted, "c" current), or "none" for sid 0.
// Returns the length written (clipped to size - 1).
int ar_slice_fmt(char *buf, size_t size, const archive *ar, const ar_slice_info *info);

// "ar#%u: %s: last=%s current=%s total=%u", then ar_slice_space_usage_log.
void ar_slice_dump_chain_state(archive *ar, const char *tag);

// The unused and deallocated space of the archive, then the page cache
// state; level 2.
void ar_slice_space_usage_log(archive *ar, const char *tag);

// Archive size, data and meta of `usage`; level 2.
void ar_space_usage_log(const archive *ar, const char *tag, const ar_space_usage *usage);

// ---- Chains (content/slice_chain.cpp) ---------------------------------------

// archive_slice_start_chain with the new slice's user type, features, uuid
// (16 bytes or null) and ctime (0: now); with `keep_dedup` the dedup map
// stays, except that a differential copy needs it empty and empties it
// anyway (logged). AR_E_INVALID for a type other than 1 or 3. Suspends.
[[nodiscard]] int archive_slice_start_chain_ex(archive *ar, uint8_t type, uint8_t user_type, uint32_t features,
                                               const uint8_t *uuid, uint64_t ctime, uint8_t keep_dedup);

// The skip rules of a chain start: 1 skip (logged), 0 start, < 0 error. A
// differential chain whose newest finished slice is full also begins a new
// volume at the tail and resets the allocator's chain start. Suspends.
// REQUIRES: type 1 or 3.
[[nodiscard]] int current_chain_has_no_finished_slices(archive *ar, uint8_t type);

// The work of a started chain inside its transaction: for a differential
// chain whose current slice is a hidden base copy, empties the dedup map and
// copies the newest full slice into it, or turns the current slice into a
// full one when there is none (or the newest has a user type other than
// full). -5003 when the current slice does not fit the chain. Suspends.
// REQUIRES: inside a transaction.
[[nodiscard]] int archive_slice_start_chain_locked(archive *ar, uint8_t type, uint8_t keep_dedup);

// Copies every live item of full slice `base` into the current hidden base
// copy (with its data extents, segment references, dedup entries and hard
// links); the current slice takes the base's item counters and id, and the
// archive's totals grow by the sizes the copy added. Suspends.
// REQUIRES: inside a transaction; an empty dedup map; a type-3 current
// slice; `base` of type and user type full.
[[nodiscard]] int ar_duplicate_full_slice_locked(archive *ar, const ar_slice_info *base);
