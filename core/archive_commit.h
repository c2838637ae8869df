// Commits, the autocommit, closing an archive and tearing its state down.
//
// A commit makes the current state durable: it flushes the opened items and
// every map, writes a new header and the commit info pointing to it, and
// syncs. It runs under the archive's API and transaction locks held
// exclusively (no change and no host transaction group runs meanwhile),
// then takes the map mutexes in the order name, data, segment, hard-link,
// dedup, slice, key, witness, and last the archive write mutex with the
// unused-space map's mutex.
//
// Commit types are texts for log lines: "user", "auto", "close",
// "open_compat", "new", "start_chain", "slice_rm", ... Commit flags:
// AR_COMMIT_FLUSH (bit 0) waits for running merges before the header is
// written and lets rewrite mode rewrite the commit info in place only at the
// very end of the file; bit 1 (AR_COMMIT_FORCE) forces a commit in
// append mode even when nothing changed and advances the reuse sequence.
//
// Threads: everything runs in coroutines of the archive's context; every
// call here suspends. The autocommit runs in its own coroutine ("archive
// (%p) autocommit"), started by the autocommit timer.
//
// Errors: a failed commit leaves the archive open; its error is kept as the
// archive's write error, and every later change and commit returns it.
#pragma once

#include <cstdint>

struct archive;
struct ar_error;
struct lsm_tree;

// Bit 1 of the commit flags (bit 0 is AR_COMMIT_FLUSH, core/archive.h).
constexpr uint32_t AR_COMMIT_FORCE = 0x2;

// The commit entry for every caller. Readonly: 0 at once. An injected
// failure countdown that reaches 0 fails with -5013 (kept as the write
// error). Otherwise, under the exclusive archive lock, commit_locked when
// commit_is_needed, else the kept write error (0 when none). Suspends.
// REQUIRES: the caller holds neither the API nor the transaction lock.
[[nodiscard]] int commit(archive *ar, const char *type, uint32_t flags);

// True when the header is dirty; or `flags` has AR_COMMIT_FLUSH and a merge
// runs on any of the nine maps; or `flags` has AR_COMMIT_FORCE in
// append mode.
bool commit_is_needed(archive *ar, uint32_t flags);

// The commit proper: flushes the opened items and the maps, cleans an
// archive left without slices, frees the previous header's pages and
// writes the new header. Returns 0 or the first failure (the remaining
// steps are skipped). Suspends.
// REQUIRES: the exclusive archive lock held; the maps exist.
[[nodiscard]] int commit_locked(archive *ar, uint32_t flags);

// An archive left without slices: merges all levels of every map but the
// key and unused-space maps (they keep their entries); afterwards none of
// them may hold a live entry. Returns 0 or the first merge failure.
// Suspends. REQUIRES: the archive has no slice.
[[nodiscard]] int archive_cleanup_empty(archive *ar);

// Frees the pages of the current header unless it is the first one (or
// there is none). Returns 0 or the allocator's failure. Suspends.
[[nodiscard]] int unuse_cur_hdr(archive *ar);

// ---- Autocommit ----------------------------------------------------------------

// Counted: while suspended, a firing timer ends the autocommit coroutine
// without committing. REQUIRES (resume): suspended.
void ar_autocommit_suspend(archive *ar);
void ar_autocommit_resume(archive *ar);
// Timer callback (runs outside coroutines): starts the autocommit
// coroutine unless it runs already.
void ar_autocommit_timer(archive *ar);
// Coroutine body: commit "auto" when autocommit is on and not suspended;
// a failure logs "ar#%u: autocommit failed (err: %d, %s)". Returns the
// commit's result.
[[nodiscard]] int ar_autocommit_co(archive *ar);
// Waits until no autocommit coroutine runs. Suspends.
void ar_autocommit_join(archive *ar);

// ---- Close and tear-down ----------------------------------------------------------

// archive_close (exported, <zepx/archive.h>): commit "close" with flag 1,
// the space check, archive_fini, the summary lines. Returns the first
// failure.

// Tears down the open state: compaction, the periodic timer, the maps, the
// allocator, the autocommit, then the I/O object (which deletes the files
// of a never-committed archive). The I/O object's last error moves into
// `error` (NULL drops it). Returns the I/O object's result. Suspends. Also
// used by a failed open. The object then only accepts archive_free.
[[nodiscard]] int archive_fini(archive *ar, ar_error *error);
