// Level merges: the toolkit merge functions are built from (start, batches,
// flush, finish, extents) and the default merge function.
//
// A merge of levels lo..hi reads every entry of those levels through one
// iterator, newest value first, and writes them bottom-up as a new
// component tree at level hi: leaf entries collect in batch 0; each written
// node adds its last key and offset to the batch above; batches are written
// whenever they reach 1 MiB, and at the end until one node, the root, is
// left. The install happens under the tree's mutex and write lock; the old
// trees' pages are freed only after it.

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_node.h"

#include <zepx/ar_error.h>

#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <algorithm>

namespace {

// The filter table of the tree, or none when it keeps no filters.
const lsm_filter_ops *filters(const lsm_tree *t) { return t->filter_ops; }

// Levels 0 and 1 lie in memory, so their size is the charged byte count of c0 and c1. That count
// includes a fixed charge per entry, so a level holding only tombstones still has a size above 0.
uint64_t level_size(const lsm_tree *t, uint32_t level) {
    if (level == 0)
        return t->c0.bytes;
    if (level == 1)
        return t->c1.bytes;
    return t->levels[level].size;
}

// Batch 0 takes the tree's own entries. The batches above it hold directory entries, whose value
// is a node offset of LSM_DIR_VAL_SIZE bytes whatever the tree's value size is.
void batch_init(const lsm_tree *t, lsm_mem_tree *mt, uint32_t b) {
    arr_mem_tree_init(mt, t->key_size, b == 0 ? t->val_size : LSM_DIR_VAL_SIZE, t->cmp);
    mt->max_ext_len = t->max_ext_len;
}

// Hands every extent of `l` to `fn`, stopping at the first error; empties
// the list.
int hand_extents(lsm_tree *t, lsm_extent_list *l, lsm_pages_fn fn) {
    int rc = 0;
    // A null `fn` skips the calls. The list is emptied even after an error, so a failed hand-over
    // is not repeated for the extents before it; the buffer stays until lsm_extent_list_free.
    for (uint32_t i = 0; fn && i < l->nr && !rc; i++)
        rc = fn(t, l->ext[i].first, l->ext[i].count);
    l->nr = 0;
    return rc;
}

}  // namespace

// ---- Extents -----------------------------------------------------------------------------------

void lsm_extent_list_add(lsm_extent_list *l, uint64_t first, uint32_t count) {
    if (l->nr == l->cap) {
        // The capacity goes 0, 32, 64, 128 and so on.
        l->cap = l->cap ? 2 * l->cap : 32;
        l->ext = static_cast<lsm_extent *>(evl_realloc(l->ext, size_t(l->cap) * sizeof(lsm_extent)));
    }
    l->ext[l->nr++] = {first, count};
}

void lsm_extent_list_free(lsm_extent_list *l) {
    evl_free(l->ext);
    *l = {};
}

// The iterator of a merge calls this with the merge state as `arg`, and the extents gathered here
// are the ones freed once the new tree is in place. Pages that follow the last extent extend it:
// after {100, 4}, a call with page 104 and count 2 gives {100, 6}. Only the last extent is tried,
// and one whose count would pass 32 bits is not extended.
void lsm_merge_visit_page(uint64_t first_page, uint32_t count, void *arg) {
    lsm_extent_list *l = &static_cast<lsm_merge_state *>(arg)->visited;
    if (l->nr) {
        lsm_extent &last = l->ext[l->nr - 1];
        if (last.first + last.count == first_page && uint64_t(last.count) + count < (uint64_t(1) << 32)) {
            last.count += count;
            return;
        }
    }
    lsm_extent_list_add(l, first_page, count);
}

int lsm_merge_persist_pages(lsm_tree *t, lsm_merge_state *ms) {
    return hand_extents(t, &ms->written, t->persist_pages);
}

int lsm_merge_free_pages(lsm_tree *t, lsm_merge_state *ms) { return hand_extents(t, &ms->visited, t->free_pages); }

// ---- State ----------------------------------------------------------------------------------------

void lsm_merge_state_init(lsm_tree *t, uint32_t lo, uint32_t hi, lsm_merge_state *ms) {
    *ms = lsm_merge_state{};
    for (uint32_t b = 0; b < LSM_MERGE_BATCH_LEVELS; b++)
        batch_init(t, &ms->batch[b], b);
    // The new sequence number becomes the generation of the installed tree and of the levels the
    // merge empties.
    ms->seq = ++t->seq;
    ms->lo = lo;
    ms->hi = hi;
    // A tombstone may go only when no level below `hi` has a tree, since an older value of its key
    // there would become visible again.
    bool deeper = false;
    for (uint32_t l = hi + 1; l < t->nr_levels; l++)
        deeper |= t->levels[l].root >= 0;
    ms->drop_tombstones = !deeper;
}

void lsm_merge_state_free(lsm_tree *t, lsm_merge_state *ms) {
    for (lsm_mem_tree &mt : ms->batch)
        lsm_mem_tree_free(&mt);
    lsm_extent_list_free(&ms->visited);
    lsm_extent_list_free(&ms->written);
    if (ms->filter) {
        const lsm_filter_ops *h = filters(t);
        evl_assert(h);
        h->state_free(t, ms);
        ms->filter = nullptr;
    }
}

// ---- Start -------------------------------------------------------------------------------------------

int lsm_merge_start(lsm_tree *t, uint32_t *lo, uint32_t hi, lsm_merge_state *ms) {
    // Returns 1 when entries must be merged, 0 when there is nothing to do or moving trees was
    // enough, else an error. The state needs freeing by the caller only after a 1.
    evl_assert(*lo < t->nr_levels && *lo + 1 < t->max_levels && hi < t->max_levels);
    if (t->error)
        return t->error;
    // Level `hi` is left out, because data already there has nowhere to go.
    bool any = false;
    for (uint32_t l = *lo; l < hi; l++)
        any |= level_size(t, l) != 0;
    if (!any)
        return 0;

    lsm_merge_state_init(t, *lo, hi, ms);
    if (const lsm_filter_ops *h = filters(t)) {
        if (int rc = h->start(t, ms)) {
            lsm_merge_state_free(t, ms);
            lsm_set_error(t, rc);
            return rc;
        }
    }
    bool need = false;
    if (*lo == 0) {
        // New entries go on into the emptied c0 while the merge reads c1. `ms->lo` moves to 1 as
        // well, because lsm_merge_fini resets every level from it up to `hi`, and level 0 must not
        // be among them.
        evl_write_guard g(&t->lock);
        evl_assert(lsm_mem_tree_empty(&t->c1));
        lsm_mem_tree_move(&t->c0, &t->c1);
        t->levels[0].gen++;
        t->levels[1].gen++;
        *lo = ms->lo = 1;
        need = true;
    }
    evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s merge start tree=%s:%d (sz=%lluKB, next=%lluKB)", t->ar_nr, t->name,
            t->name, int(*lo), (unsigned long long)(level_size(t, *lo) >> 10),
            (unsigned long long)(level_size(t, *lo + 1) >> 10));

    // Going upwards in level number lets one tree fall several levels: with lo 3, hi 5 and only
    // level 3 filled, it moves to 4, then to 5, and no entry is rewritten.
    for (uint32_t l = std::max(*lo, LSM_FIRST_DISK_LEVEL); l < hi; l++) {
        if (l + 1 < t->nr_levels && t->levels[l + 1].size != 0) {
            need = true;
            continue;
        }
        // Nothing below: the tree moves down unchanged.
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s move lsm ctree %d to %d", t->ar_nr, t->name, int(l), int(l + 1));
        evl_mutex_guard m(&t->mutex);
        evl_write_guard g(&t->lock);
        const lsm_level &from = t->levels[l];
        // The moved tree keeps its generation. Level l is reset second, because `from` refers to
        // it.
        lsm_set_root(t, l + 1, from.gen, from.root, from.size, from.nr);
        lsm_set_root(t, l, ms->seq, -1, 0, 0);
        if (const lsm_filter_ops *h = filters(t)) {
            if (int rc = h->move(t, l, l + 1)) {
                lsm_merge_state_free(t, ms);
                lsm_set_error(t, rc);
                return rc;
            }
        }
    }
    if (need)
        return 1;
    lsm_merge_state_free(t, ms);
    return 0;
}

// ---- Batches ------------------------------------------------------------------------------------------

int lsm_merge_flush_batch(lsm_tree *t, lsm_merge_state *ms, uint32_t b) {
    if (t->error)
        return t->error;
    evl_assert(b + 1 < LSM_MERGE_BATCH_LEVELS);  // its nodes go into batch b + 1
    // Flushing batch b fills batch b + 1, so b + 2 batches are now in use.
    ms->batch_levels = std::max(ms->batch_levels, b + 2);
    // Only batch 0 holds tree entries; the others would add directory entries to the count.
    if (b == 0)
        ms->entries += ms->batch[0].nr;
    if (int rc = lsm_level_write(t, ms, b)) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s failed to flush merged state (err=%d)", t->ar_nr, t->name, rc);
        lsm_set_error(t, rc);
        return rc;
    }
    evl_log(EVL_LOG_DEBUG8, "lsm#%u: %s merge flush batch_lvl=%d", t->ar_nr, t->name, int(b));
    lsm_mem_tree_free(&ms->batch[b]);
    batch_init(t, &ms->batch[b], b);
    evl_co_schedule();
    // The nodes just written may have filled the batch above, so a flush can climb several levels.
    if (ms->batch[b + 1].bytes >= LSM_MERGE_BATCH_BYTES)
        return lsm_merge_flush_batch(t, ms, b + 1);
    return 0;
}

// ---- Finish ---------------------------------------------------------------------------------------------

int lsm_merge_fini(lsm_tree *t, lsm_merge_state *ms, int rc) {
    int64_t root = -1;
    // The merge loop leaves with rc 0 when the tree is aborted; without this check a partial tree
    // would be installed.
    if (rc >= 0 && t->abort)
        rc = AR_E_CANCELED;
    if (rc >= 0) {
        for (uint32_t b = 0; b < LSM_MERGE_BATCH_LEVELS && !rc; b++) {
            lsm_mem_tree *mt = &ms->batch[b];
            if (mt->nr == 0)
                continue;
            // One entry in the topmost batch means one node below it, which is the root. If all
            // entries fit one leaf, flushing batch 0 sets batch_levels to 2 and leaves one entry
            // in batch 1, so b = 1 ends the loop.
            if (b > 0 && b + 1 == ms->batch_levels && mt->nr == 1) {
                lsm_mem_node n;
                lsm_mem_node_first(mt, &n);
                root = int64_t(lsm_val2dirval(&n.val));
                break;
            }
            rc = lsm_merge_flush_batch(t, ms, b);
        }
        const lsm_filter_ops *h = filters(t);
        if (!rc && h)
            rc = h->flush(t, ms);
    }
    if (rc >= 0) {
        // Both hold when the merge wrote nothing, as when every entry was a dropped tombstone;
        // `hi` then becomes empty.
        evl_assert((root < 0) == (ms->bytes == 0));
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s merge finished tree=%s:%d-%d->%d at offs=%#llx (new sz=%lluKB)",
                t->ar_nr, t->name, t->name, int(ms->lo), int(ms->hi - 1), int(ms->hi), (unsigned long long)root,
                (unsigned long long)(ms->bytes >> 10));
        evl_mutex_guard m(&t->mutex);
        {
            evl_write_guard g(&t->lock);
            lsm_set_root(t, ms->hi, ms->seq, root, ms->bytes, ms->entries);
            for (uint32_t l = ms->lo; l < ms->hi; l++)
                lsm_set_root(t, l, ms->seq, -1, 0, 0);
            if (const lsm_filter_ops *h = filters(t))
                h->finish(t, ms);
        }
        // The write lock is released by now, but the mutex is still held. The old pages are freed
        // only if persisting the new ones succeeded.
        rc = lsm_merge_persist_pages(t, ms);
        if (!rc)
            rc = lsm_merge_free_pages(t, ms);
    }
    // The error stays on the tree: later starts and flushes return it at once.
    if (rc)
        lsm_set_error(t, rc);
    lsm_merge_state_free(t, ms);
    // The hook sees the outcome, and its return value replaces it.
    if (t->after_merge)
        rc = t->after_merge(t, rc);
    return rc;
}

// ---- Default merge -------------------------------------------------------------------------------------

int lsm_merge_default(lsm_tree *t, uint32_t lo, uint32_t hi) {
    lsm_merge_state ms;
    int rc = lsm_merge_start(t, &lo, hi, &ms);
    // lsm_merge_start has already freed whatever state it set up.
    if (rc <= 0)
        return rc;
    const lsm_filter_ops *h = filters(t);
    lsm_iter it;
    lsm_iter_init_ex(t, &it, lo, hi, 0, lsm_merge_visit_page, &ms);
    lsm_key empty = {};
    // No entry has the empty key, so the first entry greater than it is the first of all.
    int r = lsm_lookup_gt(&it, &empty, nullptr);
    for (; r > 0 && !t->abort; r = lsm_lookup_next(&it)) {
        if (ms.drop_tombstones && it.key.deleted)
            continue;
        lsm_mem_tree_add(&ms.batch[0], &it.key, &it.val);
        // Dropped tombstones never get here, so the filter sees just the keys that are written.
        if (h) {
            if ((r = h->add(t, &ms, &it.key)))
                break;
        }
        if (ms.batch[0].bytes >= LSM_MERGE_BATCH_BYTES) {
            if ((r = lsm_merge_flush_batch(t, &ms, 0)))
                break;
        }
    }
    // The iterator goes first, since lsm_merge_fini frees the pages it has read.
    lsm_iter_release(&it);
    return lsm_merge_fini(t, &ms, r < 0 ? r : 0);
}

// ---- Everything -------------------------------------------------------------------------------------------

int lsm_merge_all(lsm_tree *t) {
    // Running merges change the level sizes, so they must end before the range is chosen.
    if (int rc = lsm_merge_wait_all(t))
        return rc;
    uint32_t last = t->nr_levels - 1;
    uint32_t lo = 0;
    while (lo < last && level_size(t, lo) == 0)
        lo++;
    if (lo >= last)
        return 0;
    uint32_t hi = last;
    // A last level at its threshold is pushed one further down: with 5 levels, `hi` becomes 5
    // instead of 4. With max_levels 5 the clamp below brings it back to 4, as lsm_merge_start
    // requires `hi` below max_levels.
    if (t->levels[last].size >= t->levels[last].threshold)
        hi++;
    if (hi >= t->max_levels)
        hi = t->max_levels - 1;
    lsm_merge_async_range(t, lo, hi);
    return lsm_merge_wait_all(t);
}
