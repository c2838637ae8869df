// Compaction state of an archive, embedded in the archive object: the
// target that the space allocator checks and raises while compaction runs.
//
// The compaction code (maintenance/) drives it and implements
// ar_compact_init; core reaches compaction only through this header.
//
// Placeholder: holds the fields that archive set-up initialises; compaction
// grows it (its coroutine, progress, phases).
#pragma once

#include "runtime/evl_sync.h"

#include <cstdint>

struct ar_compact_state {
    evl_co_waitqueue waiters;   // callers of archive_compact_wait
    uint64_t target_pgs;        // compaction target in pages; all ones = none running
    uint64_t orig_target_pgs;   // original target; 0 while not raised
    uint8_t canceled;
};

struct archive;

// Empty wait queue, no target. Implemented by the compaction code.
void ar_compact_init(archive *ar);

struct lsm_tree;

// The map tree rewrite (maintenance/maintenance.h), for a caller inside a
// transaction: every on-disk level of map `t` anew, and the levels of all
// maps that hold a tree page in [from, to). 0 or an error. Suspends.
[[nodiscard]] int ar_move_tree_locked(archive *ar, lsm_tree *t);
[[nodiscard]] int ar_compact_trees_locked(archive *ar, uint64_t from, uint64_t to);
