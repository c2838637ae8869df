// Maintenance of an archive's maps: the rewrite of their on-disk levels.
//
// A level is rewritten by merging it into itself: every entry, tombstones
// included, is written into newly allocated pages, the level's root, size,
// entry count and filter are replaced under the tree's mutex and write
// lock, and its old pages are freed afterwards. The allocator places the new
// pages (below the target while a compaction runs), so a rewrite moves a
// level away from the pages it occupied. Levels 0 and 1 live in memory and
// are never rewritten; a disk level is rewritten only when one of its tree
// pages lies in the page range asked for.
//
// Concurrency: coroutines of the archive's runtime context. Each level is
// rewritten by a merge coroutine of its map while the caller waits; the
// merge is started inside a changing transaction. All calls suspend.
//
// Errors: -5012 when the map's abort flag is set; a sticky error of the
// map is returned without rewriting; read, write and allocation errors
// become the map's sticky error and the result; while a compaction runs,
// -5098 after a level during which the compaction was cancelled.
#pragma once

#include "core/compact_state.h"

#include <cstdint>

struct archive;
struct lsm_tree;

// Rewrites every on-disk level of the name, hard-link, data, segment,
// slice, dedup, key, witness and unused-space maps, in this order, that
// holds a tree page in [from, to); the first error ends it.
// REQUIRES: not inside a transaction of the calling coroutine.
[[nodiscard]] int ar_compact_trees(archive *ar, uint64_t from, uint64_t to);

// Rewrites every on-disk level of one map of `ar` ([0, all ones)).
// REQUIRES: not inside a transaction of the calling coroutine.
[[nodiscard]] int ar_move_tree(archive *ar, lsm_tree *t);

// ar_compact_trees_locked and ar_move_tree_locked, the variants for a
// caller that holds a transaction (the merges are started under it), are
// declared in core/compact_state.h, for core and content.
