// Iterators and lookups of the LSM index (index/lsm_lookup.cpp) and the
// level cursors they are made of (index/lsm_ctree_lookup.cpp).
//
// `lsm_iter` is a cursor over the union of a tree's levels: positioned with
// eq, ge, gt, le or lt, then stepped with lsm_lookup_next in the lookup's
// direction. Each key shows once, with the value of the newest level that
// holds it; tombstones are hidden unless asked for. Every level has its own
// cursor (`lsm_ctree_cursor`); a positioning starts all of them at once, and
// a level whose pages are still being read descends in a coroutine of its
// own ("archive ctree lookup") while the positioning waits.
//
// Between calls an iterator holds references to the pages on its cursors'
// stacks and copies of its current key and value, but no lock. A level that
// changed in between (c0 took updates, a merge or lsm_clean installed a new
// root) is noticed by its generation and its cursor is positioned again
// from the copied key, so that no key is shown twice or skipped.
//
// Concurrency: calls run in coroutines of the tree's context; positionings
// and steps hold the tree's read lock, so the caller must not hold the
// tree's lock. An iterator belongs to one coroutine at a time and is
// released before lsm_fini of its tree. All lookups and steps may suspend;
// a long scan yields every LSM_ITER_YIELD_STEPS steps.
//
// Results: 1 positioned on a key, 0 none (the iterator then holds no key),
// negative on error: -5014 while c0 or a tree page is encrypted and the tree
// has no decrypt callback, -5003 for a corrupt tree (logged), or a read
// error of a page. An error clears the iterator's key: lsm_lookup_next then
// gives 0 until the next positioning.

#pragma once

#include "index/lsm.h"
#include "index/lsm_mem.h"
#include "runtime/evl_sync.h"

#include <cstdint>

constexpr uint32_t LSM_CTREE_MAX_DEPTH = 16;  // pages on a cursor's stack
constexpr uint32_t LSM_ITER_YIELD_STEPS = 10000;

// Directions of a positioning and of the steps after it.
enum : int32_t {
    LSM_DIR_GE = 1,
    LSM_DIR_GT = 2,
    LSM_DIR_LE = -1,
    LSM_DIR_LT = -2,
};

struct lsm_ctree_cursor;

// One positioning of a set of cursors: the key and direction they descend
// to, the cursors still to descend, the level lookups running in their own
// coroutines and the first error. Lives on the positioning coroutine's
// stack until lsm_ctree_lookup_wait returned.
struct lsm_ctree_batch {
    const lsm_key *key = nullptr;
    int32_t dir = 0;
    uint8_t eq = 0;           // only entries equal to the key count
    uint8_t newest_only = 0;  // eq: only the newest level holding the key counts
    uint32_t pending = 0;     // descents running in coroutines
    int32_t result = 0;       // first error
    evl_co_waitgroup done;    // counts `pending`
    uint32_t count = 0;       // cursors attached, not yet descended
    lsm_ctree_cursor *cursors[LSM_MAX_LEVELS] = {};
};

// The cursor of one level: a stack of referenced pages from the root down
// to the node of the current entry.
struct lsm_ctree_cursor {
    lsm_tree *t = nullptr;
    uint32_t level = 0;
    uint64_t gen = 0;                  // the level's generation when last positioned
    lsm_ctree_batch *batch = nullptr;  // the positioning under way, or the last one
    uint32_t depth = 0;
    uint32_t loaded = 0;               // pages[0 .. loaded - 1] are decoded
    ar_page *pages[LSM_CTREE_MAX_DEPTH] = {};  // root first
    lsm_page_visit_fn visit = nullptr; // levels 2 and up only
    void *visit_arg = nullptr;
    uint8_t phase = 0;                 // where a suspended descent goes on
    uint8_t hints = 0;                 // prefetch turns taken on the top node
    uint64_t child = 0;                // the child a prefetch turn found in the top node
    lsm_mem_pos pos = {};              // where the batch's key lies in the top node's words
    uint8_t has_pos = 0;               // pos was found for the top node
    uint8_t keep_child = 0;            // keep the root's child at root_idx once loaded
    uint32_t root_idx = 0;             // the root's entry the descent took
    lsm_mem_node cur = {};             // current entry; none while cur.mt is null
};

struct lsm_iter {
    lsm_key key = {};                  // current key (deleted: a tombstone), in key_buf
    lsm_key val = {};                  // its value, in val_buf
    uint8_t skip_deleted = 0;          // tombstones hidden
    uint32_t level_mask = 0;           // bit n: level n holds the current key
    lsm_tree *t = nullptr;
    int32_t dir = 0;                   // LSM_DIR_*
    uint8_t initialised = 0;
    uint8_t selective = 0;             // disk levels asked through their filters first
    uint8_t bounded = 0;
    lsm_key bound = {};                // owned copy (bound_cap bytes at bound.data)
    uint32_t bound_cap = 0;
    uint32_t first_level = 0;
    uint32_t last_level = 0;
    uint8_t *key_buf = nullptr;        // LSM_KEY_MAX bytes
    uint8_t *val_buf = nullptr;        // LSM_KEY_MAX bytes
    uint32_t steps = 0;                // since the last yield
    lsm_ctree_cursor cursors[LSM_MAX_LEVELS];
};

// An iterator over all levels (0 to the maximum - 1), tombstones hidden, no
// page-visit callback. Counts itself among the tree's open iterators.
void lsm_iter_init(lsm_tree *t, lsm_iter *it);
// The general form: levels first..last, tombstones hidden when
// `skip_deleted`, and `visit(first page, count, arg)` for every tree page
// a cursor of a disk level leaves. REQUIRES: first <= last < maximum levels.
void lsm_iter_init_ex(lsm_tree *t, lsm_iter *it, uint32_t first_level, uint32_t last_level, uint8_t skip_deleted,
                      lsm_page_visit_fn visit, void *arg);
// Releases the cursors (their pages are not reported), the bound and the
// buffers, and uncounts the iterator. Does nothing on an iterator that is
// not initialised; lsm_iter_init may follow.
void lsm_iter_release(lsm_iter *it);
// Releases the cursors only; the iterator holds no key afterwards.
void lsm_iter_reset(lsm_iter *it);
// 1 when `key` exists (and is live when tombstones are hidden), positioned
// on it: lsm_lookup_ge with the key as its own bound. The cursors of levels
// that do not hold the key may be left without entry; an iterator that
// hides tombstones and is not selective also leaves the levels older than
// the newest one holding the key without entry, and out of the level mask.
[[nodiscard]] int lsm_lookup_eq(lsm_iter *it, const lsm_key *key);
// Positions on the first key >= key (ge), > key (gt), or the last key <= key
// (le), < key (lt). `bound` (NULL: none; copied) is inclusive: iteration
// ends at the first key beyond it in the iteration direction. `key` may be
// the iterator's own current key.
[[nodiscard]] int lsm_lookup_ge(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
int lsm_lookup_gt(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
[[nodiscard]] int lsm_lookup_le(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
int lsm_lookup_lt(lsm_iter *it, const lsm_key *key, const lsm_key *bound);
// The next key in the positioning's direction: 1, 0 at the end (also when
// the iterator holds no key), negative on error.
[[nodiscard]] int lsm_lookup_next(lsm_iter *it);
// > 0 when the tree holds a live entry, 0 when none, negative on error.
int lsm_nonempty(lsm_tree *t);

// ---- Level cursors (also used by the unused-space map's own iterator) ----------------------------

// A cursor of `level` without pages; `visit` is kept for levels 2 and up.
void lsm_ctree_iter_init(lsm_ctree_cursor *c, lsm_tree *t, uint32_t level, lsm_page_visit_fn visit, void *arg);
// Drops every page of the cursor without reporting it and clears its entry.
void lsm_ctree_iter_release(lsm_ctree_cursor *c);
// Starts a positioning of `key` in direction `dir` (LSM_DIR_*); `key` must
// stay valid until lsm_ctree_lookup_wait returned. With `eq` (direction
// LSM_DIR_GE, the key its own bound) only an entry equal to the key is
// wanted: a cursor whose level does not hold the key may be left without
// entry. With `newest_only` as well, so may a cursor of a level older than
// one found on the key.
void lsm_ctree_batch_init(lsm_ctree_batch *b, const lsm_key *key, int32_t dir, bool eq = false,
                          bool newest_only = false);
// Positions the cursor as part of the batch: on the first entry >= / > key
// or the last entry <= / < key of its level, or on none. The cursors of a
// batch descend in turns, one node each, so that the memory reads of the
// levels overlap; a level whose next page is still being read goes on in
// an "archive ctree lookup" coroutine. The position is known once
// lsm_ctree_lookup_wait returned. Pages the cursor pops on the way are
// reported; a cursor whose level changed since its last positioning drops
// its pages unreported and starts from the level's new root. REQUIRES: the
// tree's lock held until lsm_ctree_lookup_wait returned; at most
// LSM_MAX_LEVELS cursors per batch.
void lsm_ctree_lookup(lsm_ctree_batch *b, lsm_ctree_cursor *c);
// Descends the batch's cursors and waits (suspends) until every descent
// has ended; the first error or 0.
[[nodiscard]] int lsm_ctree_lookup_wait(lsm_ctree_batch *b);
// Moves the cursor to the next (dir > 0) or previous entry, across nodes;
// the pages it leaves are reported. A cursor without entry stays so.
// 0 or an error (the cursor then has no entry). REQUIRES: the tree's lock
// held. May suspend (page reads).
[[nodiscard]] int lsm_ctree_next(lsm_ctree_cursor *c, int32_t dir);
// Takes the top page off the stack, reports it, and hands its reference to
// the caller (NULL when the stack is empty).
ar_page *lsm_ctree_pop_page(lsm_ctree_cursor *c);
