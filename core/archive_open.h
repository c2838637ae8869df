// Opening, creating and reopening an archive.
//
// The open binds an allocated archive object to a storage location, finds
// the newest complete commit (the volumes newest first, each scanned
// backwards for its last commit info), loads the archive from the header
// that commit info points to or creates a new archive, prepares it for
// writing and makes it visible as opened. A new archive stays marked
// unlink-on-close (its files go away) until its first commit.
//
// The exported entry points (archive_open, archive_open_at,
// archive_open_single_file, archive_resparse) are declared in
// <zepx/archive.h>.
//
// Threads: the open runs in the I/O object's runtime context, into which the
// calling coroutine moves for its duration; until the opened flag is set no
// other operation may use the archive. The reopen callback runs in the I/O
// object's reopen coroutine while the I/O object holds its reopen lock
// exclusively; it touches only a scratch object, the volumes' files and
// fields of the archive that no one changes meanwhile. Every call suspends.
//
// Errors: damaged or missing commit infos and headers give -5003, newer
// formats -5020, an upgrade that is not allowed -5007, a locked archive the
// back end's lock error; each failure of an open is logged once with path,
// mode, uuid and code, and leaves an object fit only for archive_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct archive;
struct ar_error;
struct ar_io;

// The volume search: `indexes` gets every volume index of the archive,
// from the newest; when none is found, one volume, index 0. Every volume is
// listed, not only the newest few: small volumes may all have been written
// after the last commit info. Returns 0 or the listing's failure.
[[nodiscard]] int ar_vol_find_range(ar_io *io, std::vector<uint32_t> *indexes, ar_error *err);

// The volume search and commit scan of an open (`__archive_open`): takes
// the archive lock, opens the volumes from the newest and scans each for
// its last commit info (at or before `offset` in the requested `volume`;
// -1 for none). Returns 0 (an existing archive: its header is in
// ar->hdr_buf) with *found_pos set to the position in `indexes` of the
// volume holding the commit info, 1 (a new archive), or a failure (-5003
// when no volume holds a commit info, -5099 for an offset without a volume
// when several volumes exist). Suspends.
// REQUIRES: the I/O object is bound.
[[nodiscard]] int archive_open_search(archive *ar, std::vector<uint32_t> *indexes, bool create, uint32_t *found_pos,
                                      int32_t volume, int64_t offset, ar_error *err);

// The format gate on the version read from storage: versions below 2 get
// their sizes recomputed; in writable modes version 7 makes the upgrade
// pending when it is allowed, versions 0 to 6 need it allowed ("Upgrade is
// not allowed (archive version %d)" and -5007). Returns 0 or a failure.
[[nodiscard]] int archive_open_check_upgrade(archive *ar);

// Converts an archive whose upgrade is pending (called by the write gate
// before every change): runs the conversions by version inside a
// transaction, sets the current header version and commits "open_compat".
// Returns 0 (also when nothing is pending) or the first failure. Suspends.
// REQUIRES: the caller holds neither the API nor the transaction lock.
[[nodiscard]] int archive_format_upgrade(archive *ar);

// On network storage with reopen enabled, in writable modes, with a header
// and no upgrade pending: write_checkpoint. Otherwise 0. Suspends.
[[nodiscard]] int ar_refresh_ci(archive *ar);

// A commit info for the current header (under the archive write mutex),
// then a sync. Returns 1 (written) or the failure. Suspends.
[[nodiscard]] int write_checkpoint(archive *ar);

// Answers an access-denied failure of write-protected storage by clearing
// the write errors and starting a new volume at the tail (result 1); any
// other result comes back as it is. Suspends.
[[nodiscard]] int start_new_volume_ro(int result, archive *ar);

// Clears the archive's and the I/O object's write errors, the reopen result
// and the error records, and the last volume's dirty mark.
// REQUIRES: nothing queued or being written; no reopen running.
void reset_write_error(archive *ar);

// The end of every open: the calling coroutine returns to `caller_ctx`
// (the reference is dropped); a failure is logged and tears the archive
// down (archive_fini with `error`); success logs the opened lines. Returns
// `result`.
struct evl_context;
[[nodiscard]] int archive_open_finish(int result, archive *ar, uint32_t mode, evl_context *caller_ctx, ar_error *error);

// The reopen callback (`__io_reopen`) that archive_alloc installs in the
// I/O object: searches and scans the volumes again with a scratch object and
// refuses with -5019 when the newest commit info belongs to another archive
// or another writer (uuid, reuse sequence for readers, write id and
// commit-info sequence for writers). Returns 0, -5019, -5003 (no commit
// info anywhere) or the open's failure. Suspends.
[[nodiscard]] int archive_io_reopen(ar_io *io);

// ---- The list of writable archives -----------------------------------------------
//
// Every archive opened in a mode other than readonly, in order of joining.
// Guarded by a process-wide mutex (archives of several loops may join).

void ar_writable_list_add(archive *ar);
// Takes the archive off the list; while the global flusher visits it,
// first waits (suspends) until the visit ended.
void ar_writable_list_remove(archive *ar);
bool ar_writable_list_empty();
// The global flusher's visits: the first archive of the list, pinned so
// that its close waits in ar_writable_list_remove until the visit ends; null
// when the list is empty. REQUIRES: nothing pinned.
archive *ar_writable_list_pin_first();
// Ends the visit of `ar`: moves it to the end of the list when it is still
// listed. Returns the number of listed archives. REQUIRES: `ar` pinned.
size_t ar_writable_list_unpin(archive *ar);
