// Page space allocator of an archive (`ar_space`, embedded in the archive
// object).
//
// Hands out page ranges of the archive's linear space and takes them back;
// everything counts 4096-byte pages. An allocation is first recorded as
// pending, so that no other allocation or reuse takes the same pages, and
// becomes permanent when it is persisted: that removes it from the
// unused-space map, or moves the tail. Freed space goes into the
// unused-space map with the map's commit sequence. In append mode every
// allocation bumps the tail. In rewrite mode allocations are carved out of
// a cache of large reusable unused extents that a background coroutine
// ("unused cache popoulate coroutine") fills from the unused-space map, and
// fall back to the tail when the cache has nothing.
//
// Two tails: on object storage (AR_DIR_OBJECT_STORAGE) pages allocated with
// a non-zero page tag come from the metadata tail, tag 0 from the data
// tail; elsewhere everything uses the data tail. An existing range belongs
// to the metadata region when it lies below the I/O object's data/metadata
// boundary.
//
// Concurrency: all allocator state is touched under `lock` in coroutines of
// the archive's context. Callers of the allocating operations (allocate,
// preallocate) also hold `write_lock`, the archive write mutex, which the
// commit takes too, so allocations and the header write never interleave.
// The populate pass drops `lock` between batches and yields; waiting
// allocations sleep on `wq` without it and search again after each wake-up.
// Functions that may suspend say so (every one that takes a mutex or walks
// the unused-space map does).
//
// Errors: results are 0 or a negative code. -5098 (AR_E_SPACE_ALLOC) when
// the reuse path finds no fitting cached extent; errors of the unused-space
// map come back unchanged. A readonly archive, a caller without the write
// mutex, a missing or mismatching pending allocation, counters that would go
// below zero and failed consistency checks are fatal invariant checks. The
// host-facing exported calls (include/zepx/ar_space.h) refuse bad arguments
// with -5099 instead.
#pragma once

#include <zepx/ar_space.h>  // ar_space_allocate_tail, ar_space_free

#include "runtime/evl_sync.h"
#include "runtime/perf_stat.h"

#include <cstdint>
#include <map>

struct archive;
struct pagevec;
struct umap_ext;

// A range record: pages [start, end) with the flag of the unused-space
// entries it came from (0 unused, 1 deallocated; 0 for tail space).
struct ar_ext {
    uint64_t start;
    uint64_t end;    // exclusive
    uint32_t flag;
};

// The end of the linear space in pages: the last page end whose byte offset
// fits in 64 bits. No range may end beyond it.
constexpr uint64_t AR_SPACE_MAX_PG = UINT64_MAX / 4096;

constexpr uint32_t AR_SPACE_MIN_CACHED_EXT = 256;  // pages; also pieces per populate batch
constexpr uint32_t AR_SPACE_CACHE_LIMIT = 2133;    // cached extents
// A current extent left with fewer pages is dropped at the next cache switch.
constexpr uint64_t AR_SPACE_KEEP_CURRENT = 129;

struct ar_space_stats {
    uint64_t reused_pgs;       // pages carved from cached extents
    uint64_t reuse_cnt;        // carvings
    uint64_t skipped_kicks;    // kicks that started nothing while nothing ran
    uint64_t failed_searches;  // cache searches that found nothing and could not wait
    uint64_t populate_passes;
    uint64_t dropped_exts;     // current extents dropped with < 129 pages left
    uint64_t dropped_pgs;      // their pages
};

struct ar_space {
    evl_co_mutex lock;           // allocator mutex, guards everything below
    evl_co_mutex write_lock;     // archive write mutex, held by allocating callers

    // Reusable-extent cache. Keyed by end page: the extents are disjoint and
    // never empty (a used-up current extent leaves at once), so this is also
    // their start order, and carving, which moves only starts, keeps the
    // keys.
    std::map<uint64_t, ar_ext> cache;
    uint32_t cache_cnt;          // entries (cache.size())
    uint32_t cache_limit;        // AR_SPACE_CACHE_LIMIT
    uint64_t cache_pgs;          // sum of the cached extents' lengths

    evl_co *populate_co;         // running populate pass, or none (detached; clears itself)
    evl_co_waitqueue wq;         // allocations waiting for it; also its joiners

    uint64_t populate_seq;       // reuse sequence when the last pass started; 0 after one that filled the cache
    uint64_t populate_pos;       // progress of the current pass (logs)
    uint64_t want_pgs;           // pages wanted by waiters
    uint32_t nr_waiters;
    uint32_t stop;               // ends the running pass, refuses new ones
    uint32_t min_cached_ext;     // AR_SPACE_MIN_CACHED_EXT
    ar_ext *cur;                 // the extent allocations are carved from (in `cache`), or none

    // In-flight ranges of pending allocations, start -> end. Pending ranges
    // never overlap (checked on insertion), so their ends ascend with their
    // starts and the greatest end below a node, which an interval tree would
    // keep, is its predecessor's end: an ordered map answers overlap queries
    // with one lookup and a short walk.
    std::map<uint64_t, uint64_t> inflight;
    // Pending allocations by start page.
    std::map<uint64_t, ar_ext> pending;

    uint64_t data_tail;          // pages reserved at the data tail (may run ahead of the I/O tail)
    uint64_t meta_tail;          // the same for the metadata tail (object storage)
    uint64_t unused_bytes;       // unused-space entries with flag 0
    uint64_t deallocated_bytes;  // unused-space entries with flag 1

    ar_perf_time_stat alloc_stat;  // time spent in the allocating operations
    ar_space_stats stats;
};

// ---- Set-up -----------------------------------------------------------------------------------

// Both mutexes, the waitqueue, empty trees, minimum cached extent 256,
// cache limit 2133, no current extent, zero counters. Does not suspend.
void ar_alloc_init(archive *ar);

// Sets the stop flag, waits for a running populate pass to end, frees the
// cache, the in-flight ranges and the pending records. May be called more
// than once. Suspends while a pass runs.
// REQUIRES: called in a coroutine of the archive's loop when a pass may run.
void ar_alloc_fini(archive *ar);

// ---- Allocation ----------------------------------------------------------------------------------

// Reserves and persists n pages with page tag `tag`: in rewrite mode
// reused space first (when n fits one unused-space entry), else the tail.
// Returns 0 with the first page in *start, or the persist's error.
// Suspends.
// REQUIRES: a writable mode; ar->space.write_lock held; n > 0.
[[nodiscard]] int ar_space_allocate(archive *ar, uint64_t n, uint8_t tag, uint64_t *start);

// ar_space_allocate_tail (exported, <zepx/ar_space.h>): as ar_space_allocate,
// from the data tail only (tag 0); refuses n == 0 and ranges past the linear
// space with -5099 and a readonly archive with -5007.

// As ar_space_allocate, from reusable cached extents only: -5098 when none
// fits (at once outside rewrite mode, where no pass ever runs).
[[nodiscard]] int ar_space_allocate_notail(archive *ar, uint64_t n, uint64_t *start);

// Reserves n pages (reuse first in rewrite mode when n is at most the map's
// maximum entry length, else the tail); they stay pending until
// ar_space_persist. Returns 0 with *start, or -5098 only from the
// _notail form, which reserves from reusable extents only (compaction).
// May wait for a populate pass. Suspends.
// REQUIRES: as ar_space_allocate.
[[nodiscard]] int ar_space_preallocate(archive *ar, uint64_t n, uint8_t tag, uint64_t *start);
int ar_space_preallocate_notail(archive *ar, uint64_t n, uint64_t *start);

// Persists the pending allocation that starts at `start`: a range past the
// tail moves the tail (pending ranges it jumps over go back to the
// unused-space map as unused and stay pending); a range below it is taken
// out of the unused-space map. Returns 0 or the first error; an error while
// returning jumped-over ranges keeps the allocation pending, one of the
// final deletion still releases it. Suspends. ar_space_persist_locked is the
// same with the allocator mutex held.
// REQUIRES: a pending allocation [start, end) exists.
[[nodiscard]] int ar_space_persist(archive *ar, uint64_t start, uint64_t end);
int ar_space_persist_locked(archive *ar, uint64_t start, uint64_t end);

// ar_space_free (exported, <zepx/ar_space.h>): returns pages [start,
// start + n) to the unused-space map with flag 0; the range is cut at the
// tail of the region `start` belongs to, and nothing happens (0) when it
// starts at or past that tail. With the page cache's invalidate-unused flag
// set, cached pages of the range are dropped. Returns 0 or the map's error;
// refuses n == 0 and ranges past the linear space with -5099 and a readonly
// archive with -5007. Suspends. The maps' free-pages callback is this call.

// Takes unused space back into use without an allocation (compaction moved
// data into space it chose itself): checks that [start, start + n) is
// unused with `flag`, removes it from the cache (as
// ar_space_cache_drop_range: a pass running since the caller's own drop may
// have cached it again), subtracts it from the matching counter and deletes
// it from the unused-space map. Returns 0 or the map's error. Suspends.
// REQUIRES: not readonly; n > 0; the counter holds the bytes.
[[nodiscard]] int ar_reuse(archive *ar, uint64_t start, uint64_t n, uint32_t flag);

// Whether an unused-space piece may be handed out now: flag 1 at once, flag
// 0 when its commit sequence is below the map's reuse sequence; never when a
// pending allocation overlaps it. REQUIRES: the allocator mutex held (or no
// wait point since the caller looked at the state).
bool ar_can_reuse(archive *ar, const umap_ext *piece);

// ---- Reuse cache ------------------------------------------------------------------------------------

// Removes pages [start, end) from every cached extent: a part of 256 pages
// or more past `end` stays cached as its own extent, a part of 256 or more
// before `start` keeps the extent, anything else goes (a removed current
// extent is forgotten and a pass is kicked). Suspends (takes the mutex).
void ar_space_cache_drop_range(archive *ar, uint64_t start, uint64_t end);

// Starts a populate pass when one is due (rewrite mode, an empty cache, the
// map's reuse sequence moved since the last pass, not stopped); counts a
// skipped kick when it starts nothing and nothing runs. Does not suspend.
void ar_space_cache_kick(archive *ar);

// The data tail in pages: the larger of the data tail counter and the I/O
// object's archive size; the counter is raised to it. Does not suspend.
uint64_t ar_real_tail_pg(archive *ar);

// A slice chain starts (or a write-protected archive starts a new volume):
// with volume support the chain start page becomes the archive size in
// pages, so passes only look at space from there on; in rewrite mode the
// running pass is stopped and waited for, the cache emptied and the current
// extent forgotten. Suspends.
void ar_space_reset_chain(archive *ar);

// Object storage, after the header code synced the write queue: for the
// metadata and then the data tail, a gap between the I/O tail and the tail
// counter goes to the unused-space map as unused, and the rest of the
// current object (up to the next multiple of the split size) as
// deallocated; the I/O tails move along. Returns 0 or the first error.
// Suspends.
[[nodiscard]] int ar_alloc_commit(archive *ar);

// ---- Consistency checks ------------------------------------------------------------------------------

// Skipped while the unused-space map carries a sticky error. A failure logs
// at error level ("ar#%u: bug: ...") and stops with a bug report. Return 0,
// or a lookup error of the map's iterator. Suspend.
// ar_check_used: no unused piece lies inside [start, start + n).
// ar_check_unused: [start, start + n) is covered without gaps by unused
// pieces with `flag`.
[[nodiscard]] int ar_check_used(archive *ar, uint64_t start, uint64_t n);
int ar_check_unused(archive *ar, uint64_t start, uint64_t n, uint32_t flag);

// ---- Page writers -------------------------------------------------------------------------------------

// The allocation entry of page writers: under the archive write mutex
// (taken here) reserves (`preallocate`) or allocates as many pages as `v`
// holds, writes the vector there with `tag` (pagevec_write) and accounts
// the bytes for the autocommit (ar_autocommit_account). Returns 0 or the
// first error. The archive is the owner of the vector's I/O object.
// Suspends.
// REQUIRES: v->count > 0; v->io->owner is a writable archive; the calling
// coroutine does not hold the write mutex.
[[nodiscard]] int ar_space_alloc_pages(pagevec *v, bool preallocate, uint8_t tag);
