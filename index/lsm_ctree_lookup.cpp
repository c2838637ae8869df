// Level cursors: positioning one level of a tree on a key, stepping across
// its nodes, and the parallel descents of a positioning.
//
// A cursor keeps a stack of referenced pages from the root down to the
// node of its current entry; pages[0 .. loaded - 1] are decoded. Levels 0
// and 1 are one-leaf trees: their pseudo page carries c0 or c1. A descent
// that meets a page still being read stops there and goes on in an
// "archive ctree lookup" coroutine; `phase` says how it goes on.

#include "index/lsm_iter.h"

#include <zepx/ar_error.h>

#include "io/archive_io.h"
#include "io/archive_io_read.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_log.h"

#include <algorithm>

namespace {

enum : uint8_t {
    PHASE_SEEK,   // towards the batch's key
    PHASE_FIRST,  // down to the first leaf entry
    PHASE_LAST,   // down to the last leaf entry
};

// Results of a descent step besides 0 (done) and errors.
constexpr int kPending = 1;  // the top page is still being read
constexpr int kMore = 2;     // a child was pushed

int corrupt(const lsm_tree *t, const char *what) {
    evl_log(EVL_LOG_ERR, "lsm#%u: %s %s", t->ar_nr, t->name, what);
    return AR_E_CORRUPTED;
}

int push_child_at(lsm_ctree_cursor *c, uint64_t offset) {
    if (c->depth >= LSM_CTREE_MAX_DEPTH)
        return corrupt(c->t, "max ctree depth exceeded. corruption?");
    c->pages[c->depth++] = ar_page_read_async(c->t->io, offset, LSM_IO_TAG);
    c->has_pos = 0;
    return kMore;
}

int push_child(lsm_ctree_cursor *c, const lsm_mem_node *entry) {
    return push_child_at(c, lsm_val2dirval(&entry->val));
}

// Decodes the top page unless it is; kPending instead of waiting for a read
// when `may_wait` is false.
int load_top(lsm_ctree_cursor *c, bool may_wait) {
    if (c->loaded == c->depth)
        return 0;
    ar_page *page = c->pages[c->depth - 1];
    // A decoded node needs neither its read checked nor its lock.
    if (!lsm_page_loaded(page)) {
        if (!may_wait && !evl_co_event_is_signaled(&page->read_done))
            return kPending;
        if (int rc = lsm_page_load(c->t, c->level, page))
            return rc;
    }
    c->loaded = c->depth;
    if (c->keep_child && c->depth == 2) {
        lsm_root_child_keep(c->t, c->level, c->root_idx, lsm_page_memtree(c->pages[0])->nr, page);
        c->keep_child = 0;
    }
    return 0;
}

// From the top page, the neighbouring subtree after (forward) or before
// `key`: pops exhausted pages and pushes the child to descend into, or
// leaves the stack empty (no entry).
int move_across(lsm_ctree_cursor *c, bool forward, const lsm_key *key) {
    while (c->depth) {
        lsm_mem_tree *mt = lsm_page_memtree(c->pages[c->depth - 1]);
        lsm_mem_node n;
        int found = forward ? lsm_mem_tree_lookup_gt(mt, key, &n) : lsm_mem_tree_lookup_lt(mt, key, &n);
        if (found) {
            c->phase = forward ? PHASE_FIRST : PHASE_LAST;
            return push_child(c, &n);
        }
        ar_page_put(lsm_ctree_pop_page(c));
    }
    return 0;
}

// The position a prefetch turn found for the batch's key in the top node,
// once; NULL without one.
const lsm_mem_pos *take_pos(lsm_ctree_cursor *c) {
    if (!c->has_pos)
        return nullptr;
    c->has_pos = 0;
    return &c->pos;
}

int seek_step(lsm_ctree_cursor *c) {
    const lsm_key *key = c->batch->key;
    int32_t dir = c->batch->dir;
    ar_page *top = c->pages[c->depth - 1];
    lsm_mem_tree *mt = lsm_page_memtree(top);
    bool leaf = lsm_page_is_leaf(top);
    lsm_mem_node n;
    const lsm_mem_pos *pos = take_pos(c);
    if (leaf && c->batch->eq) {
        // Only an entry equal to the key is wanted; a greater one need not
        // even be read.
        int found = lsm_mem_tree_lookup_eq_at(mt, key, &n, pos);
        if (found < 0) {
            if (c->depth > 1)
                return corrupt(c->t, "non-root entries not found on deeper levels. corruption?");
            ar_page_put(lsm_ctree_pop_page(c));
        } else if (found) {
            c->cur = n;
        }
        return 0;
    }
    if (dir > 0) {
        int found =
            dir == LSM_DIR_GE ? lsm_mem_tree_lookup_ge_at(mt, key, &n, pos) : lsm_mem_tree_lookup_gt_at(mt, key, &n, pos);
        if (!found) {
            if (c->depth > 1)
                return corrupt(c->t, "non-root entries not found on deeper levels. corruption?");
            ar_page_put(lsm_ctree_pop_page(c));
            return 0;
        }
        if (leaf) {
            c->cur = n;
            return 0;
        }
        return push_child(c, &n);
    }
    if (!leaf) {
        // The first child whose last key is >= key holds the answer, or
        // its predecessor does.
        if (lsm_mem_tree_lookup_ge(mt, key, &n))
            return push_child(c, &n);
        if (c->depth > 1)
            return corrupt(c->t, "non-root entries not found on deeper levels. corruption?");
        // Every child lies below the key: the very last entry.
        return move_across(c, false, key);
    }
    int found = dir == LSM_DIR_LE ? lsm_mem_tree_lookup_le(mt, key, &n) : lsm_mem_tree_lookup_lt(mt, key, &n);
    if (found) {
        c->cur = n;
        return 0;
    }
    ar_page_put(lsm_ctree_pop_page(c));
    return move_across(c, false, key);
}

int edge_step(lsm_ctree_cursor *c) {
    ar_page *top = c->pages[c->depth - 1];
    lsm_mem_tree *mt = lsm_page_memtree(top);
    lsm_mem_node n;
    int found = c->phase == PHASE_FIRST ? lsm_mem_node_first(mt, &n) : lsm_mem_node_last(mt, &n);
    if (!found)
        return corrupt(c->t, "empty ctree page. corruption?");
    if (lsm_page_is_leaf(top)) {
        c->cur = n;
        return 0;
    }
    return push_child(c, &n);
}

// One node of the descent from the top of the stack: kMore when a child
// was pushed, 0 when the descent ended (with an entry or without),
// kPending, or an error.
int descend_step(lsm_ctree_cursor *c, bool may_wait) {
    if (!c->depth)
        return 0;
    if (int rc = load_top(c, may_wait))
        return rc;
    return c->phase == PHASE_SEEK ? seek_step(c) : edge_step(c);
}

// Goes on with the descent from the top of the stack: 0 when it ended
// (with an entry or without), kPending, or an error.
int descend(lsm_ctree_cursor *c, bool may_wait) {
    int rc;
    while ((rc = descend_step(c, may_wait)) == kMore) {
    }
    return rc;
}

void fail(lsm_ctree_cursor *c, int rc) {
    c->cur = {};
    if (!c->batch->result)
        c->batch->result = rc;
}

void start_lookup_co(lsm_ctree_batch *b, lsm_ctree_cursor *c);

// Whether the cursor's entry is the batch's key.
bool on_key(const lsm_ctree_cursor *c) {
    return c->cur.mt && c->t->cmp(&c->cur.key, c->batch->key) == 0;
}

// Turns of a cursor seeking forward on a loaded node: fetching the words
// its search reads (0), its entry (1); in a directory of a disk level the
// search, remembering the child, and fetching the child's index slot (2),
// then taking the child's page and fetching its descriptor (3).
constexpr uint8_t kHintTurns = 4;

// The child of the directory on top of the stack that the key's descent
// goes into, searched once: 1 with its offset, 0 when the node has none.
int seek_child(lsm_ctree_cursor *c, uint64_t *offset) {
    lsm_ctree_batch *b = c->batch;
    lsm_mem_tree *mt = lsm_page_memtree(c->pages[c->depth - 1]);
    lsm_mem_node n;
    const lsm_mem_pos *pos = take_pos(c);
    int found = b->dir == LSM_DIR_GE ? lsm_mem_tree_lookup_ge_at(mt, b->key, &n, pos)
                                     : lsm_mem_tree_lookup_gt_at(mt, b->key, &n, pos);
    if (found) {
        *offset = lsm_val2dirval(&n.val);
        c->root_idx = n.idx;
    }
    return found;
}

void prefetch_page(const ar_page *page) {
    __builtin_prefetch(&page->priv);
    __builtin_prefetch(&page->type);
}

// One turn of a cursor in descend_in_turns: kMore while the descent goes
// on, else as descend_step.
int turn(lsm_ctree_cursor *c) {
    lsm_ctree_batch *b = c->batch;
    if (c->hints < kHintTurns && c->depth && c->loaded == c->depth && c->phase == PHASE_SEEK && b->dir > 0) {
        ar_page *top = c->pages[c->depth - 1];
        lsm_mem_tree *mt = lsm_page_memtree(top);
        if (c->hints < 2) {
            if (c->hints == 1 && mt->words)
                c->has_pos = 1;
            lsm_mem_tree_prefetch_lookup(mt, b->key, c->hints++, b->eq && lsm_page_is_leaf(top), &c->pos);
            return kMore;
        }
        if (c->hints == 2 && !lsm_page_is_leaf(top) && c->level >= LSM_FIRST_DISK_LEVEL &&
            seek_child(c, &c->child)) {
            // A child of the root the tree keeps needs no page cache.
            if (c->depth == 1) {
                if (ar_page *kept = lsm_root_child(c->t, c->level, c->root_idx)) {
                    c->pages[c->depth++] = kept;
                    c->has_pos = 0;
                    prefetch_page(kept);
                    c->hints = kHintTurns + 1;
                    return kMore;
                }
            }
            ar_page_cache_prefetch(c->t->io->fpi, c->child, 0);
            c->hints = 3;
            return kMore;
        }
        if (c->hints == 3) {
            // The child found at the last turn: its page now, its node at
            // the next turn.
            c->keep_child = c->depth == 1;
            int rc = push_child_at(c, c->child);
            if (rc == kMore) {
                prefetch_page(c->pages[c->depth - 1]);
                c->hints = kHintTurns + 1;
            }
            return rc;
        }
        c->hints = kHintTurns;
    }
    int rc;
    if (c->hints == kHintTurns + 1)
        rc = kMore;  // the child was pushed at the last turn
    else
        rc = descend_step(c, false);
    if (rc == kMore) {
        // Decode the child now and start fetching the memtree object; the
        // search comes at the cursor's later turns.
        c->hints = 0;
        if (!load_top(c, false))
            lsm_mem_tree_prefetch(lsm_page_memtree(c->pages[c->depth - 1]));
    }
    return rc;
}

// Descends the attached cursors in turns, one node each: while one level
// works on its node, the reads that the others started are under way. A
// level found on the key of an eq lookup ends the descents of the older
// levels still under way; their cursors stay without entry.
void descend_in_turns(lsm_ctree_batch *b) {
    uint32_t n = b->count, newest_on_key = UINT32_MAX;
    lsm_ctree_cursor **cs = b->cursors;
    while (n) {
        uint32_t keep = 0;
        for (uint32_t i = 0; i < n; i++) {
            lsm_ctree_cursor *c = cs[i];
            if (c->level > newest_on_key)
                continue;
            int rc = turn(c);
            if (rc == kMore) {
                cs[keep++] = c;
            } else if (rc == kPending) {
                start_lookup_co(b, c);
            } else if (rc < 0) {
                fail(c, rc);
            } else if (b->newest_only && on_key(c)) {
                newest_on_key = std::min(newest_on_key, c->level);
            }
        }
        n = keep;
    }
    b->count = 0;
}

int lookup_co(void *arg) {
    auto *c = static_cast<lsm_ctree_cursor *>(arg);
    lsm_ctree_batch *b = c->batch;
    int rc = descend(c, true);
    if (rc < 0)
        fail(c, rc);
    // The positioning may free the batch and the cursor as soon as this
    // coroutine next yields: nothing touches them after the count.
    b->pending--;
    evl_co_waitgroup_done(&b->done);
    return rc;
}

void start_lookup_co(lsm_ctree_batch *b, lsm_ctree_cursor *c) {
    b->pending++;
    evl_co_waitgroup_add(&b->done, 1);
    evl_co *co = evl_co_create(lookup_co, c);
    evl_co_set_name(co, "archive ctree lookup");
    evl_co_detach(co);
}

}  // namespace

void lsm_ctree_iter_init(lsm_ctree_cursor *c, lsm_tree *t, uint32_t level, lsm_page_visit_fn visit, void *arg) {
    evl_assert(level < t->max_levels);
    *c = lsm_ctree_cursor();
    c->t = t;
    c->level = level;
    c->gen = t->levels[level].gen;
    if (level >= LSM_FIRST_DISK_LEVEL) {
        c->visit = visit;
        c->visit_arg = arg;
    }
}

void lsm_ctree_iter_release(lsm_ctree_cursor *c) {
    while (c->depth) {
        c->depth--;
        ar_page_put(c->pages[c->depth]);
        c->pages[c->depth] = nullptr;
    }
    c->loaded = 0;
    c->has_pos = 0;
    c->keep_child = 0;
    c->cur = {};
}

ar_page *lsm_ctree_pop_page(lsm_ctree_cursor *c) {
    if (!c->depth)
        return nullptr;
    ar_page *page = c->pages[--c->depth];
    c->pages[c->depth] = nullptr;
    c->has_pos = 0;
    c->keep_child = 0;
    // Only a decoded node knows its extent; a page that never loaded was
    // not visited.
    if (c->loaded > c->depth) {
        c->loaded = c->depth;
        if (c->visit) {
            uint32_t n = lsm_page_nr_pages(page);
            if (n)
                c->visit(lsm_page_first_page(page), n, c->visit_arg);
        }
    }
    return page;
}

void lsm_ctree_batch_init(lsm_ctree_batch *b, const lsm_key *key, int32_t dir, bool eq, bool newest_only) {
    evl_assert(dir == LSM_DIR_GE || dir == LSM_DIR_GT || dir == LSM_DIR_LE || dir == LSM_DIR_LT);
    evl_assert(!eq || dir == LSM_DIR_GE);
    evl_assert(eq || !newest_only);
    b->key = key;
    b->dir = dir;
    b->eq = eq;
    b->newest_only = newest_only;
    b->pending = 0;
    b->result = 0;
    b->count = 0;
    evl_co_waitgroup_init(&b->done);
}

void lsm_ctree_lookup(lsm_ctree_batch *b, lsm_ctree_cursor *c) {
    lsm_tree *t = c->t;
    // Checked once per batch: the lock is held until the batch ends.
    evl_assert(b->count || evl_co_rwlock_is_locked(&t->lock));
    c->cur = {};
    c->batch = b;
    uint64_t gen = t->levels[c->level].gen;
    // A replaced tree's pages are not this level's any more; a root that
    // never loaded (a failed or canceled read) is asked for again.
    if (c->gen != gen || !c->loaded)
        lsm_ctree_iter_release(c);
    c->gen = gen;
    if (!c->depth) {
        ar_page *root = lsm_get_root(t, c->level);
        if (!root)
            return;
        c->pages[0] = root;
        c->depth = 1;
        c->loaded = 0;
    }
    while (c->depth > 1)
        ar_page_put(lsm_ctree_pop_page(c));
    c->phase = PHASE_SEEK;
    c->hints = 0;
    c->has_pos = 0;
    c->keep_child = 0;
    evl_assert(b->count < LSM_MAX_LEVELS);
    b->cursors[b->count++] = c;
}

int lsm_ctree_lookup_wait(lsm_ctree_batch *b) {
    descend_in_turns(b);
    if (b->pending)
        // Without a timeout it returns when the batch is done.
        (void)evl_co_waitgroup_wait_timeout(&b->done, EVL_NO_TIMEOUT);
    evl_assert(!b->pending);
    return b->result;
}

int lsm_ctree_next(lsm_ctree_cursor *c, int32_t dir) {
    if (!c->cur.mt)
        return 0;
    evl_assert(evl_co_rwlock_is_locked(&c->t->lock));
    lsm_mem_node n = c->cur;
    if (dir > 0 ? lsm_mem_node_next(&n) : lsm_mem_node_prev(&n)) {
        c->cur = n;
        return 0;
    }
    // The old key lives in the node being left: drop its page only after
    // the move.
    lsm_key old = c->cur.key;
    c->cur = {};
    ar_page *left = lsm_ctree_pop_page(c);
    int rc = move_across(c, dir > 0, &old);
    if (rc == kMore)
        rc = descend(c, true);
    ar_page_put(left);
    if (rc < 0) {
        c->cur = {};
        return rc;
    }
    return 0;
}
