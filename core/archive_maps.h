// The nine maps of an archive: their descriptors, creation, the space
// callbacks through which they get and return tree pages, the after-merge
// callback, waiting for all merges, and the map operations that work on an
// archive's maps (name map, hard-link map, the dedup map's filter records).
//
// Maps, in the order of creation: name map ("imap"), slice map ("smap"),
// data map ("dmap"), segment map ("segment_map"), dedup map ("dedup_map"),
// hard-link map ("nlink_map"), unused-space map ("umap"), key map
// ("keymap") and witness map ("witness"). A named-lock tree is kept beside
// each of the first six.
//
// Threads: the maps are created during the open, before the archive is
// visible; the callbacks run in the coroutines of the archive's context
// that write tree pages (merges, flushes). Page allocation happens under
// the archive write mutex (the allocator takes it), so tree, segment and
// header pages never interleave.
#pragma once

#include "index/lsm.h"
#include "index/lsm_item.h"

#include <cstdint>

struct archive;
struct bufqueue;
struct pagevec;

// Fills `desc` for a map of `ar`: every field zero (12 levels at most,
// variable key and value sizes, default order and merge), then the name
// and tag, the three space callbacks with the archive as their context,
// and ar_lsm_after_merge. `name` must outlive the map.
void prepare_map_desc(archive *ar, lsm_desc *desc, const char *name, uint8_t tag);

// Creates the nine maps on the archive's I/O object in the order above,
// each lock tree right after its map. The name map orders names as plain
// bytes when the archive has AR_FEATURE_PLAIN_SORT, else in path order; the
// unused-space map's automatic merges stay suspended until the open resumes
// them. Cannot fail.
// REQUIRES: no map exists; every lock tree is unused.
void archive_maps_create(archive *ar);

// Space callbacks (context: the archive).
// Waits for I/O room (delay_for_io_room), then reserves pages for the
// vector and writes it with tag 3; they stay pending until persisted.
[[nodiscard]] int ar_lsm_alloc_pages(lsm_tree *t, pagevec *v);
// Persists the pending pages [first, first + count).
[[nodiscard]] int ar_lsm_persist_pages(lsm_tree *t, uint64_t first, uint32_t count);
// Returns pages [first, first + count) to the allocator.
[[nodiscard]] int ar_lsm_free_pages(lsm_tree *t, uint64_t first, uint32_t count);

// After every merge: a merge that ended with 0 marks the header dirty, so
// that the next commit records the new roots. Returns `rc`.
[[nodiscard]] int ar_lsm_after_merge(lsm_tree *t, int rc);

// Before a tree write: when the archive has no write error, the I/O
// object's write queues have no room and the archive's queued bytes are
// over its limit, waits once until the write gate wakes tree writers.
// Suspends.
void delay_for_io_room(archive *ar);

// ---- Map operations of the archive ---------------------------------------------
//
// In coroutines of the archive's runtime context; they suspend and return
// the tree's errors unchanged.

// Adds (or replaces) the entry of (name, slice id) in the archive's name map:
// the key with the flags and type, the value with the stream records, the
// user value (`meta` may be nullptr: none) and the witness item id. Returns
// the result of lsm_add. Suspends.
// REQUIRES: ar->name_map exists; the REQUIRES lines of the encoders
// (index/lsm_name_map.h).
[[nodiscard]] int lsm_imap_add_name(archive *ar, const ar_name *name, uint8_t type, uint32_t slice_id, bool deleted,
                      bool complete, bool has_links, const ar_streams *streams, const ar_meta *meta,
                      uint64_t witness_id);

// Adds the entry that records the deletion of `name` in the slice: flags
// deleted and complete, type 0, one stream record {stream 0, data id 0,
// size 0, not written}, no user value, no witness id. Returns the result of
// lsm_add. Suspends.
// REQUIRES: ar->name_map exists; name->len <= ITEM_KEY_NAME_MAX.
[[nodiscard]] int lsm_imap_add_deleted(archive *ar, const ar_name *name, uint32_t slice_id);

// Adds the link (item id, slice id, name) with an empty value to the
// archive's hard-link map (ar_nlink_add), or writes its tombstone
// (ar_nlink_del). Return the result of lsm_add or lsm_del. Suspend.
// REQUIRES: ar->nlink_map exists; name->len <= LINK_KEY_NAME_MAX.
[[nodiscard]] int ar_nlink_add(archive *ar, uint64_t id, uint32_t slice_id, const ar_name *name);
int ar_nlink_del(archive *ar, uint64_t id, uint32_t slice_id, const ar_name *name);

// Header item 12, the Golomb filter records of the archive's dedup map
// (index/lsm_golomb.h): appends them to `bq` (nothing without a map or
// table); reads them into the map's table (0 or -5003, logged with
// "ar#%u: "); the bytes its filter pages occupy.
void lsm_golomb_sb2bq(archive *ar, bufqueue *bq);
[[nodiscard]] int lsm_golomb_sb_load(archive *ar, const uint8_t *buf, uint32_t len);
uint64_t lsm_golomb_space_usage(const archive *ar);
