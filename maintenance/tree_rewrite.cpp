// Map tree rewrite: each on-disk level that holds a page in a given range is
// merged into itself, so that all its pages are allocated anew.
#include "maintenance/maintenance.h"

#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/compact_state.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_mem.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

namespace {

// One level being rewritten: the range whose pages force the rewrite, the
// mark that such a page was seen, and the merge's result.
struct level_rewrite {
    archive *ar;
    lsm_tree *t;
    uint32_t level;
    uint64_t from;
    uint64_t to;
    uint32_t seen;
    int result;
    bool rewritten;
};

void probe_visit(uint64_t first_page, uint32_t count, void *arg) {
    auto *c = static_cast<level_rewrite *>(arg);
    if (first_page < c->to && first_page + count > c->from)
        c->seen = 1;
}

// 1 when a tree page of the level overlaps the range, 0 when none does,
// or the iteration's error (-5012 on abort).
int level_in_range(level_rewrite *c) {
    lsm_tree *t = c->t;
    lsm_iter it;
    lsm_iter_init_ex(t, &it, c->level, c->level, 0, probe_visit, c);
    lsm_key empty = {};
    int r = lsm_lookup_gt(&it, &empty, nullptr);
    while (r > 0 && !c->seen && !t->abort)
        r = lsm_lookup_next(&it);
    lsm_iter_release(&it);
    if (r < 0)
        return r;
    if (t->abort)
        return AR_E_CANCELED;
    return c->seen ? 1 : 0;
}

// Writes every entry of the level, tombstones included, into a new tree of
// the same level and installs it (lsm_merge_fini frees the old pages).
int rewrite_level(level_rewrite *c) {
    lsm_tree *t = c->t;
    const uint32_t level = c->level;
    lsm_merge_state ms;
    lsm_merge_state_init(t, level, level, &ms);
    const lsm_filter_ops *h = t->filter_ops;
    if (h) {
        if (int rc = h->start(t, &ms)) {
            lsm_merge_state_free(t, &ms);
            lsm_set_error(t, rc);
            return rc;
        }
    }
    evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s rewrite level %u (sz=%lluKB, nr=%llu)", t->ar_nr, t->name, level,
            (unsigned long long)(t->levels[level].size >> 10), (unsigned long long)t->levels[level].nr);
    lsm_iter it;
    lsm_iter_init_ex(t, &it, level, level, 0, lsm_merge_visit_page, &ms);
    lsm_key empty = {};
    int r = lsm_lookup_gt(&it, &empty, nullptr);
    for (; r > 0 && !t->abort; r = lsm_lookup_next(&it)) {
        lsm_mem_tree_add(&ms.batch[0], &it.key, &it.val);
        if (h && (r = h->add(t, &ms, &it.key)))
            break;
        if (ms.batch[0].bytes >= LSM_MERGE_BATCH_BYTES && (r = lsm_merge_flush_batch(t, &ms, 0)))
            break;
    }
    lsm_iter_release(&it);
    c->rewritten = true;
    return lsm_merge_fini(t, &ms, r < 0 ? r : 0);
}

// The merge function of a rewrite: decides whether the level needs one.
int rewrite_job(lsm_tree *t, uint32_t, uint32_t, void *arg) {
    auto *c = static_cast<level_rewrite *>(arg);
    const lsm_level &lv = t->levels[c->level];
    int rc = 0;
    if (c->level >= LSM_FIRST_DISK_LEVEL && c->level < t->nr_levels && lv.root >= 0 && lv.size != 0) {
        rc = level_in_range(c);
        if (rc > 0)
            rc = t->error ? t->error : rewrite_level(c);
        else if (rc < 0)
            lsm_set_error(t, rc);
    }
    c->result = rc;
    return rc;
}

bool compaction_canceled(const archive *ar) {
    return ar->compact.target_pgs != UINT64_MAX && ar->compact.canceled;
}

int rewrite_tree(archive *ar, lsm_tree *t, uint64_t from, uint64_t to, bool in_transaction) {
    for (uint32_t level = 0; level < t->nr_levels; level++) {
        // Levels 0 and 1 are in memory; the merge function would pass them.
        if (level >= LSM_FIRST_DISK_LEVEL) {
            level_rewrite c = {ar, t, level, from, to, 0, 0, false};
            if (!in_transaction)
                ar_transaction_start(ar);
            lsm_merge_async_start(t, level, level, rewrite_job, &c);
            if (!in_transaction)
                ar_transaction_finish(ar, 0);
            int sticky = lsm_merge_wait(t, level);
            int rc = c.result ? c.result : sticky;
            if (rc) {
                evl_log(EVL_LOG_ERR, "ar#%u: %s rewrite of level %u failed, err=%d (%s)", ar->file_id, t->name,
                        level, rc, ar_strerror(rc));
                return rc;
            }
            if (c.rewritten)
                evl_log(EVL_LOG_DEBUG, "ar#%u: %s level %u rewritten (nr=%llu)", ar->file_id, t->name, level,
                        (unsigned long long)t->levels[level].nr);
        }
        if (compaction_canceled(ar))
            return AR_E_SPACE_ALLOC;
    }
    return 0;
}

int compact_trees(archive *ar, uint64_t from, uint64_t to, bool in_transaction) {
    if (from >= to)
        return 0;
    evl_log(EVL_LOG_DEBUG, "ar#%u: rewrite map trees with pages in [%llu, %llu)", ar->file_id,
            (unsigned long long)from, (unsigned long long)to);
    for (lsm_tree *t : {ar->name_map, ar->nlink_map, ar->data_map, ar->segment_map, ar->slice_map, ar->dedup_map,
                        ar->key_map, ar->witness_map, ar->unused_map}) {
        if (!t)
            continue;
        if (int rc = rewrite_tree(ar, t, from, to, in_transaction))
            return rc;
    }
    return 0;
}

}  // namespace

int ar_compact_trees(archive *ar, uint64_t from, uint64_t to) { return compact_trees(ar, from, to, false); }

int ar_compact_trees_locked(archive *ar, uint64_t from, uint64_t to) { return compact_trees(ar, from, to, true); }

int ar_move_tree(archive *ar, lsm_tree *t) { return rewrite_tree(ar, t, 0, UINT64_MAX, false); }

int ar_move_tree_locked(archive *ar, lsm_tree *t) { return rewrite_tree(ar, t, 0, UINT64_MAX, true); }
