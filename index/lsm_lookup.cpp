// Iterators and lookups over all levels of a tree: positioning, stepping,
// selecting the newest value of the smallest key, bounds, and the repair of
// cursors whose level changed between two calls.

#include "index/lsm_iter.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

uint8_t empty_key_byte;

bool forward(const lsm_iter *it) { return it->dir > 0; }

template <class F> void for_each_level(lsm_iter *it, F &&f) {
    for (uint32_t l = it->first_level; l <= it->last_level; l++)
        f(l, &it->cursors[l]);
}

// The tree's per-level filters answer here (1 may hold the key, 0 does
// not, negative error). Without filters every level may hold it.
int level_filter(lsm_tree *t, uint32_t level, uint64_t hash) {
    const lsm_filter_ops *f = t->filter_ops;
    return f && f->lookup ? f->lookup(t, level, hash) : 1;
}

// Counts a filter false positive for every disk level of `marked` (levels
// whose filter admitted the key) whose cursor found no entry within the
// bound. Called after the levels were positioned, before the selection.
void count_false_positives(lsm_iter *it, uint32_t marked) {
    lsm_tree *t = it->t;
    const lsm_filter_ops *f = t->filter_ops;
    if (!f || !f->false_positive)
        return;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l <= it->last_level; l++) {
        if (!(marked & (1u << l)))
            continue;
        const lsm_ctree_cursor *c = &it->cursors[l];
        bool hit = c->cur.mt != nullptr;
        if (hit && it->bounded) {
            int r = t->cmp(&c->cur.key, &it->bound);
            hit = forward(it) ? r <= 0 : r >= 0;
        }
        if (!hit)
            f->false_positive(t, l);
    }
}

// The key's 40-bit filter hash: its first 5 bytes, big-endian.
uint64_t filter_hash(const lsm_key *key) {
    uint64_t h = 0;
    for (uint32_t i = 0; i < 5; i++)
        h = h << 8 | (i < key->len ? key->data[i] : 0);
    return h;
}

void set_bound(lsm_iter *it, const lsm_key *bound) {
    if (!bound) {
        it->bounded = 0;
        return;
    }
    evl_assert(bound->len <= LSM_KEY_MAX);
    if (!it->bound.data || it->bound_cap < bound->len) {
        uint32_t cap = bound->len ? bound->len : 1;
        it->bound.data = static_cast<uint8_t *>(evl_realloc(it->bound.data, cap));
        it->bound_cap = cap;
    }
    if (bound->len)
        memmove(it->bound.data, bound->data, bound->len);
    it->bound.len = bound->len;
    it->bound.deleted = 0;
    it->bounded = 1;
}

// The smallest key over the cursors (largest when iterating backwards),
// from the newest level that holds it; 1 with it copied, 0 at the end or
// beyond the bound.
int select_min(lsm_iter *it) {
    if (it->steps >= LSM_ITER_YIELD_STEPS) {
        evl_co_schedule();
        it->steps = 0;
    }
    lsm_cmp_fn cmp = it->t->cmp;
    bool fwd = forward(it);
    const lsm_mem_node *best = nullptr;
    uint32_t mask = 0;
    for_each_level(it, [&](uint32_t l, lsm_ctree_cursor *c) {
        if (!c->cur.mt)
            return;
        if (!best) {
            best = &c->cur;
            mask = 1u << l;
            return;
        }
        int r = cmp(&c->cur.key, &best->key);
        if (!fwd)
            r = -r;
        if (r < 0) {
            best = &c->cur;
            mask = 1u << l;
        } else if (r == 0) {
            mask |= 1u << l;
        }
    });
    if (best && it->bounded) {
        int r = cmp(&best->key, &it->bound);
        if (fwd ? r > 0 : r < 0)
            best = nullptr;
    }
    if (!best) {
        it->level_mask = 0;
        return 0;
    }
    evl_assert(best->key.len <= LSM_KEY_MAX && best->val.len <= LSM_KEY_MAX);
    memcpy(it->key_buf, best->key.data, best->key.len);
    if (best->val.len)
        memcpy(it->val_buf, best->val.data, best->val.len);
    it->key = {it->key_buf, best->key.len, best->key.deleted};
    it->val = {it->val_buf, best->val.len, 0};
    it->level_mask = mask;
    return 1;
}

// Steps every cursor that holds the current key, then selects again.
int lookup_next_raw(lsm_iter *it) {
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        if (!(it->level_mask & (1u << l)))
            continue;
        it->steps++;
        if (int rc = lsm_ctree_next(&it->cursors[l], it->dir)) {
            it->level_mask = 0;
            return rc;
        }
    }
    return select_min(it);
}

int skip_tombstones(lsm_iter *it, int rc) {
    while (rc == 1 && it->skip_deleted && it->key.deleted)
        rc = lookup_next_raw(it);
    return rc;
}

int lookup_selective_locked(lsm_iter *it, const lsm_key *key, int32_t dir, bool eq) {
    lsm_tree *t = it->t;
    it->dir = dir;
    uint64_t hash = 0;
    if (it->selective) {
        evl_assert(key->len > 0);
        hash = filter_hash(key);
    }
    // An eq lookup that hides tombstones may leave the levels older than
    // the newest one holding the key unpositioned (they are then not in the
    // level mask); a selective one positions every marked level, for the
    // filters' false-positive count.
    lsm_ctree_batch b;
    lsm_ctree_batch_init(&b, key, dir, eq, eq && it->skip_deleted && !it->selective);
    uint32_t marked = 0;
    int rc = 0;
    // Levels beyond those in use are empty: their cursors only forget
    // their entries.
    uint32_t in_use = std::min(it->last_level + 1, t->nr_levels);
    for (uint32_t l = std::max(in_use, it->first_level); l <= it->last_level; l++) {
        lsm_ctree_cursor *c = &it->cursors[l];
        lsm_ctree_iter_release(c);
        c->gen = t->levels[l].gen;
    }
    for (uint32_t l = it->first_level; l < in_use; l++) {
        lsm_ctree_cursor *c = &it->cursors[l];
        int may = level_filter(t, l, hash);
        if (may < 0) {
            rc = may;
            break;
        }
        if (!may) {
            lsm_ctree_iter_release(c);
            c->gen = t->levels[l].gen;
            continue;
        }
        marked |= 1u << l;
        lsm_ctree_lookup(&b, c);
        it->steps++;
    }
    int wrc = lsm_ctree_lookup_wait(&b);
    if (!rc)
        rc = wrc;
    if (rc) {
        it->level_mask = 0;
        return rc;
    }
    if (it->selective)
        count_false_positives(it, marked);
    return skip_tombstones(it, select_min(it));
}

int position(lsm_iter *it, const lsm_key *key, const lsm_key *bound, int32_t dir, bool eq = false) {
    evl_assert(it->initialised);
    lsm_tree *t = it->t;
    // Only c0 can be pending decryption.
    if (t->c0_image && it->first_level == 0) {
        if (int rc = lsm_decrypt_c0(t)) {
            it->level_mask = 0;
            return rc;
        }
    }
    set_bound(it, bound);
    evl_read_guard g(&t->lock);
    return lookup_selective_locked(it, key, dir, eq);
}

int lookup_next_locked(lsm_iter *it) {
    lsm_tree *t = it->t;
    // Levels that changed since their cursor was positioned start again
    // strictly beyond the current key; they no longer hold it.
    lsm_ctree_batch b;
    lsm_ctree_batch_init(&b, &it->key, forward(it) ? LSM_DIR_GT : LSM_DIR_LT);
    bool repaired = false;
    for_each_level(it, [&](uint32_t l, lsm_ctree_cursor *c) {
        if (c->gen == t->levels[l].gen)
            return;
        lsm_ctree_iter_release(c);
        lsm_ctree_lookup(&b, c);
        it->steps++;
        it->level_mask &= ~(1u << l);
        repaired = true;
    });
    if (repaired) {
        if (int rc = lsm_ctree_lookup_wait(&b)) {
            it->level_mask = 0;
            return rc;
        }
    }
    return skip_tombstones(it, lookup_next_raw(it));
}

}  // namespace

void lsm_iter_init(lsm_tree *t, lsm_iter *it) { lsm_iter_init_ex(t, it, 0, t->max_levels - 1, 1, nullptr, nullptr); }

void lsm_iter_init_ex(lsm_tree *t, lsm_iter *it, uint32_t first_level, uint32_t last_level, uint8_t skip_deleted,
                      lsm_page_visit_fn visit, void *arg) {
    evl_assert(first_level <= last_level && last_level < t->max_levels);
    new (it) lsm_iter();
    it->t = t;
    it->skip_deleted = skip_deleted;
    it->first_level = first_level;
    it->last_level = last_level;
    it->key_buf = static_cast<uint8_t *>(evl_malloc(LSM_KEY_MAX));
    it->val_buf = static_cast<uint8_t *>(evl_malloc(LSM_KEY_MAX));
    for_each_level(it, [&](uint32_t l, lsm_ctree_cursor *c) { lsm_ctree_iter_init(c, t, l, visit, arg); });
    it->initialised = 1;
    t->open_iters++;
}

void lsm_iter_release(lsm_iter *it) {
    if (!it->initialised)
        return;
    lsm_iter_reset(it);
    evl_free(it->bound.data);
    evl_free(it->key_buf);
    evl_free(it->val_buf);
    it->bound = {};
    it->bound_cap = 0;
    it->bounded = 0;
    it->key_buf = it->val_buf = nullptr;
    it->key = it->val = {};
    it->initialised = 0;
    evl_assert(it->t->open_iters > 0);
    it->t->open_iters--;
}

void lsm_iter_reset(lsm_iter *it) {
    for_each_level(it, [](uint32_t, lsm_ctree_cursor *c) { lsm_ctree_iter_release(c); });
    it->level_mask = 0;
}

int lsm_lookup_eq(lsm_iter *it, const lsm_key *key) { return position(it, key, key, LSM_DIR_GE, true); }

int lsm_lookup_ge(lsm_iter *it, const lsm_key *key, const lsm_key *bound) {
    return position(it, key, bound, LSM_DIR_GE);
}

int lsm_lookup_gt(lsm_iter *it, const lsm_key *key, const lsm_key *bound) {
    return position(it, key, bound, LSM_DIR_GT);
}

int lsm_lookup_le(lsm_iter *it, const lsm_key *key, const lsm_key *bound) {
    return position(it, key, bound, LSM_DIR_LE);
}

int lsm_lookup_lt(lsm_iter *it, const lsm_key *key, const lsm_key *bound) {
    return position(it, key, bound, LSM_DIR_LT);
}

int lsm_lookup_next(lsm_iter *it) {
    if (!it->initialised || !it->level_mask)
        return 0;
    evl_read_guard g(&it->t->lock);
    return lookup_next_locked(it);
}

int lsm_nonempty(lsm_tree *t) {
    lsm_iter it;
    lsm_iter_init(t, &it);
    lsm_key first = {&empty_key_byte, 0, 0};
    int rc = lsm_lookup_ge(&it, &first, nullptr);
    lsm_iter_release(&it);
    return rc;
}
