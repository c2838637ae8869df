// The LSM tree: life cycle, updates, flush, clean, roots, merge scheduling,
// default space callbacks and statistics.

#include "index/lsm.h"

#include <zepx/ar_error.h>

#include "index/lsm_iter.h"
#include "index/lsm_sb.h"
#include "io/archive_io.h"
#include "io/archive_io_read.h"
#include "io/archive_volume.h"
#include "io/page.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

// Level 0 and level 1 are measured by the bytes of their memtrees, because lsm_set_root fills in
// the size field for disk levels only.
uint64_t level_size(const lsm_tree *t, uint32_t level) {
    if (level == 0)
        return t->c0.bytes;
    if (level == 1)
        return t->c1.bytes;
    return t->levels[level].size;
}

// The memtree is emptied in place and keeps its address, so the pseudo page that points at it
// through priv stays valid across a reset.
void memtree_reset(lsm_tree *t, lsm_mem_tree *mt) {
    lsm_mem_tree_free(mt);
    lsm_mem_tree_init(mt, LSM_MEM_RB, t->cmp);
    mt->max_ext_len = t->max_ext_len;
}

// Bound to no file page index, so that it may outlive the I/O object.
ar_page *pseudo_page(lsm_mem_tree *mt) {
    ar_page *page = ar_page_alloc_nodata(nullptr);
    // Relaxed order is enough here, since the new page is not yet visible to another user.
    page->type.store(AR_PAGE_TYPE_LSM_LEAF, std::memory_order_relaxed);
    page->priv = mt;
    return page;
}

// The update path around `insert`, which changes c0 under the write lock.
template <class F> int update_with(lsm_tree *t, F &&insert) {
    if (t->error)
        return t->error;
    // The image holds older entries of c0, so it is decoded before the new change goes in.
    if (t->c0_image) {
        int rc = lsm_decrypt_c0(t);
        if (rc) {
            // A missing password is not a damaged tree: updates work again
            // once a decrypt callback is installed.
            if (rc != AR_E_PASSWORD_REQUIRED)
                lsm_set_error(t, rc);
            return rc;
        }
    }
    // With the default base the limit is 4 MiB. The wait comes before the write lock is taken,
    // because a merge installs its roots under that same lock and could not finish otherwise.
    if (t->c0.bytes >= t->throttle_limit && t->levels[LSM_FIRST_DISK_LEVEL].busy) {
        ar_perf_time_stat_start(&t->throttle_stat);
        (void)lsm_merge_wait(t, LSM_FIRST_DISK_LEVEL);  // a failed merge sets t->error, checked after the insert
        ar_perf_time_stat_stop(&t->throttle_stat);
    }
    {
        evl_write_guard g(&t->lock);
        insert();
        // Counting inside the guard keeps the counter and the contents of c0 in step for lookups
        // that hold the lock for reading.
        t->levels[0].gen++;
    }
    // The change is already in c0 here, so an error that arose during the throttle wait is
    // returned although the insertion took place.
    if (t->error)
        return t->error;
    if (t->automerge_suspend)
        return 0;
    // Each start marks its levels busy, and lsm_need_merge passes over busy levels, so the loop
    // runs out. With 2 MiB in level 2 and 1 MiB in c0, level 2 is picked first; while levels 2 and
    // 3 are busy, level 0 is not picked.
    for (int level = lsm_need_merge(t); level >= 0; level = lsm_need_merge(t)) {
        lsm_merge_async(t, uint32_t(level));
        // Below the throttle limit one start per update is enough, as the next update checks
        // again. At or above it, the loop starts every merge that is due.
        if (t->c0.bytes < t->throttle_limit)
            break;
    }
    return 0;
}

// Additions and deletions share this path: a deletion is the insertion of a key flagged as
// deleted. Its empty value is exempt from the fixed value size.
int update(lsm_tree *t, const lsm_key *key, const lsm_key *val) {
    evl_assert(key->len > 0 && key->len <= LSM_KEY_MAX);
    evl_assert(val->len <= LSM_KEY_MAX);
    evl_assert(!t->key_size || key->len == t->key_size);
    evl_assert(!t->val_size || key->deleted || val->len == t->val_size);
    // The insertion runs after a possible decryption and throttle wait, so the caller's key and
    // value bytes must stay valid across those suspensions.
    return update_with(t, [&] { lsm_mem_tree_add(&t->c0, key, val); });
}

// Lives on the heap because merge_start returns while the coroutine may still need its arguments;
// merge_co copies the job and frees it.
struct merge_job {
    lsm_tree *t;
    lsm_merge_job_fn fn;
    void *arg;
    uint32_t lo, hi;
};

// The coroutine is detached, so waiters do not receive this return value. They see a failure only
// through t->error, which the job has to set.
int merge_co(void *p) {
    merge_job job = *static_cast<merge_job *>(p);
    evl_free(p);
    int rc = job.fn(job.t, job.lo, job.hi, job.arg);
    // Nothing touches the tree after the waiters are woken: lsm_fini may
    // free it as soon as this coroutine yields.
    for (uint32_t l = job.lo; l <= job.hi; l++) {
        lsm_level *lvl = &job.t->levels[l];
        evl_assert(lvl->busy);
        // Cleared before the wakeup, because every waiter tests the flag again and would otherwise
        // go back to sleep.
        lvl->busy = 0;
        evl_co_waitqueue_wakeup_all(&lvl->wq);
    }
    return rc;
}

// Takes all levels of the range before the coroutine exists, so a caller can wait on them as soon
// as this returns. shown_fn only goes into the coroutine's name, where a timed merge shows the
// tree's own merge function instead of the wrapper.
void merge_start(lsm_tree *t, uint32_t lo, uint32_t hi, lsm_merge_job_fn fn, void *arg, const void *shown_fn) {
    evl_assert(lo <= hi && hi < t->max_levels);
    // Levels are taken in ascending order, so schedulers never wait on each
    // other in a cycle.
    for (uint32_t l = lo; l <= hi; l++) {
        // Tested again after each wakeup, since another scheduler may have taken the level first.
        // Lower levels already taken stay busy during this wait.
        while (t->levels[l].busy)
            evl_co_waitqueue_wait(&t->levels[l].wq);
        t->levels[l].busy = 1;
    }
    auto *job = static_cast<merge_job *>(evl_malloc(sizeof(merge_job)));
    *job = {t, fn, arg, lo, hi};
    evl_co *co = evl_co_create(merge_co, job);
    evl_co_set_name(co, "merge lsm %s lvl %d to %d, merge_fn %p", t->name, int(lo), int(hi), shown_fn);
    evl_co_detach(co);
}

// The timer starts inside the coroutine, when the levels are already held, so time spent waiting
// for earlier merges is not counted.
int timed_merge(lsm_tree *t, uint32_t lo, uint32_t hi, void *) {
    ar_perf_time_stat_start(&t->merge_stat);
    int rc = t->merge_fn(t, lo, hi);
    ar_perf_time_stat_stop(&t->merge_stat);
    return rc;
}

// A visitor cannot return an error, so a failed release becomes the sticky error. The walk goes
// on, and lsm_clean reads the error afterwards.
void clean_visit(uint64_t first_page, uint32_t count, void *arg) {
    auto *t = static_cast<lsm_tree *>(arg);
    if (int rc = t->free_pages(t, first_page, count))
        lsm_set_error(t, rc);
}

int clean_walk(lsm_tree *t, lsm_page_visit_fn visit, void *arg);

}  // namespace

// ---- Life cycle -------------------------------------------------------------------

void lsm_init(lsm_tree *t, ar_io *io, const lsm_desc *desc) {
    evl_assert(desc->max_levels == 0 || (desc->max_levels >= LSM_MIN_LEVELS && desc->max_levels <= LSM_MAX_LEVELS));
    evl_assert(desc->name);
    // Constructs the members on raw storage, which gives the defaults that the rest relies on,
    // such as root -1 for every level.
    new (t) lsm_tree();
    t->io = io;
    t->ar_nr = io ? io->nr : 0;
    t->nr_levels = LSM_MIN_LEVELS;
    t->max_levels = desc->max_levels ? desc->max_levels : LSM_MAX_LEVELS;
    t->tag = desc->tag;
    t->name = desc->name;
    t->key_size = desc->key_size;
    t->val_size = desc->val_size;
    t->max_ext_len = desc->max_ext_len;
    t->cmp = desc->cmp ? desc->cmp : lsm_key_cmp;
    t->alloc_pages = desc->alloc_pages ? desc->alloc_pages : lsm_default_alloc_pages;
    t->persist_pages = desc->persist_pages;
    t->free_pages = desc->free_pages ? desc->free_pages : lsm_default_free_pages;
    t->cb_ctx = desc->ctx;
    t->merge_fn = desc->merge ? desc->merge : lsm_merge_default;
    t->after_merge = desc->after_merge;

    // Needs t->cmp, so it must follow the descriptor settings above.
    lsm_mem_tree_init(&t->c0, LSM_MEM_RB, t->cmp);
    lsm_mem_tree_init(&t->c1, LSM_MEM_RB, t->cmp);
    t->c0.max_ext_len = t->c1.max_ext_len = t->max_ext_len;
    // The pseudo pages let lsm_get_root serve memory levels like disk levels. They hold the
    // addresses of c0 and c1 inside the tree, so an initialised tree must not be moved.
    t->levels[0].root_page = pseudo_page(&t->c0);
    t->levels[1].root_page = pseudo_page(&t->c1);
    lsm_set_merge_thresholds(t, LSM_MERGE_BASE, LSM_MERGE_FACTOR);

    evl_co_rwlock_init(&t->lock);
    evl_co_mutex_init(&t->mutex);
    for (lsm_level &l : t->levels)
        evl_co_waitqueue_init(&l.wq);
}

namespace {

// Puts the references that lsm_root_child_keep stored. The exchange does not wait for readers of
// the array: lsm_set_root calls this with the tree's lock held, and lsm_fini after merges have
// ended and with no iterator open.
void drop_root_kids(lsm_level *l) {
    lsm_root_kids *k = l->kids.exchange(nullptr, std::memory_order_acq_rel);
    if (!k)
        return;
    for (uint32_t i = 0; i < k->nr; i++)
        ar_page_put(k->slots[i].load(std::memory_order_relaxed));
    delete[] k->slots;
    delete k;
}

}  // namespace

// Looks up a cached child of the level's root. Null means only that it is not cached; a returned
// page carries a new reference for the caller to put.
ar_page *lsm_root_child(lsm_tree *t, uint32_t level, uint32_t idx) {
    const lsm_root_kids *k = t->levels[level].kids.load(std::memory_order_acquire);
    if (!k || idx >= k->nr)
        return nullptr;
    ar_page *page = k->slots[idx].load(std::memory_order_acquire);
    return page ? ar_page_get(page) : nullptr;
}

// Caches a child for lsm_root_child on a best-effort basis: the first page stored in a slot stays
// until the root is replaced, and later offers are dropped. The caller keeps its own reference in
// every case.
void lsm_root_child_keep(lsm_tree *t, uint32_t level, uint32_t idx, uint32_t nr, ar_page *page) {
    evl_assert(level >= LSM_FIRST_DISK_LEVEL && level < t->max_levels);
    // A page without data or with an error is not kept, or lookups would meet the same failure
    // until the root changes.
    if (!page->buf || page->error.load(std::memory_order_acquire))
        return;
    lsm_level *l = &t->levels[level];
    lsm_root_kids *k = l->kids.load(std::memory_order_acquire);
    if (!k) {
        auto *fresh = new lsm_root_kids;
        fresh->nr = nr;
        fresh->slots = new std::atomic<ar_page *>[nr]();
        // Callers may race to create the array. When the exchange fails it loads the winner's
        // pointer into k, so the loser frees its own array and goes on with the shared one.
        if (l->kids.compare_exchange_strong(k, fresh, std::memory_order_acq_rel)) {
            k = fresh;
        } else {
            delete[] fresh->slots;
            delete fresh;
        }
    }
    if (idx >= k->nr)
        return;
    ar_page *none = nullptr;
    // The reference is taken before the page is published, so that the slot never holds a page
    // without one; it is given back when the slot was already filled.
    ar_page_get(page);
    if (!k->slots[idx].compare_exchange_strong(none, page, std::memory_order_acq_rel))
        ar_page_put(page);
}

lsm_tree *lsm_create(ar_io *io, const lsm_desc *desc) {
    auto *t = static_cast<lsm_tree *>(evl_malloc(sizeof(lsm_tree)));
    lsm_init(t, io, desc);
    return t;
}

void lsm_free(lsm_tree *t) {
    if (!t)
        return;
    // lsm_init sets this page and lsm_fini clears it, so a remaining pointer shows a tree that was
    // not finished.
    evl_assert(!t->levels[0].root_page);  // lsm_fini first
    t->~lsm_tree();
    evl_free(t);
}

void lsm_fini(lsm_tree *t) {
    // Must come first, since running merges still use the memtrees and roots released below.
    lsm_merge_abort(t);
    evl_assert(!evl_co_rwlock_is_locked(&t->lock));
    evl_assert(!evl_co_mutex_is_locked(&t->mutex));
    for (const lsm_level &l : t->levels)
        evl_assert(!l.busy);
    if (t->open_iters) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s lsm %s: %d pending iterators on lsm fini", t->ar_nr, t->name, t->name,
                int(t->open_iters));
        evl_bug("%u iterators open on lsm %s", t->open_iters, t->name);
    }
    lsm_mem_tree_free(&t->c0);
    lsm_mem_tree_free(&t->c1);
    for (lsm_level &l : t->levels) {
        drop_root_kids(&l);
        ar_page_put(l.root_page);
        l.root_page = nullptr;
    }
    if (t->filter_ops && t->filter_ops->fini)
        t->filter_ops->fini(t);
    evl_free(t->c0_image);
    t->c0_image = nullptr;
}

void lsm_set_error(lsm_tree *t, int err) {
    if (err && !t->error)
        t->error = err;
}

// ---- Updates ----------------------------------------------------------------------------

int lsm_add(lsm_tree *t, const lsm_key *key, const lsm_key *val) {
    // Only the key descriptor is copied, so the flag can change without touching the caller's; the
    // bytes are still the caller's.
    lsm_key k = *key;
    k.deleted = 0;
    return update(t, &k, val);
}

int lsm_del(lsm_tree *t, const lsm_key *key) {
    lsm_key k = *key;
    k.deleted = 1;
    lsm_key none = {};
    return update(t, &k, &none);
}

// The size checks of update() do not run on this path, so the edit has to keep the limits itself.
int lsm_update_c0(lsm_tree *t, lsm_c0_edit_fn edit, void *arg) {
    return update_with(t, [&] { edit(t, arg); });
}

int lsm_flush(lsm_tree *t) {
    // A pending encrypted image leaves c0 empty and is written back as it is.
    bool keep = t->c0.nr == 0 ||
                (t->c0.bytes <= LSM_SB_C0_MAX && (!t->encrypt || (t->flags & LSM_FLAG_ENCR_C0)));
    // Even a kept c0 needs the wait, because a running merge of level 0 holds entries in c1 until
    // its new root is installed.
    if (keep)
        return lsm_merge_wait(t, 0);
    return lsm_merge(t, 0);
}

int lsm_clean(lsm_tree *t) {
    // Running merges would install roots over the emptied levels and free
    // their old pages a second time.
    lsm_automerge_suspend(t);
    int rc = lsm_merge_wait_all(t);
    // The walk runs without the write lock, as its lookups take the same lock for reading.
    if (!rc)
        rc = clean_walk(t, clean_visit, t);
    if (!rc)
        rc = t->error;
    evl_assert(rc <= 0);
    if (!rc)
        rc = t->filter_ops && t->filter_ops->clean ? t->filter_ops->clean(t) : 0;
    if (!rc) {
        evl_write_guard g(&t->lock);
        t->seq++;
        // Installing over levels already in use does not raise nr_levels, so the loop bound stays
        // fixed.
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
            lsm_set_root(t, l, t->seq, -1, 0, 0);
        lsm_set_root(t, 1, 0, -1, 0, 0);
        memtree_reset(t, &t->c0);
        t->levels[0].gen++;
        evl_free(t->c0_image);
        t->c0_image = nullptr;
    }
    // Reached on success and failure alike, which keeps the suspension count balanced.
    lsm_automerge_resume(t);
    return rc;
}

// ---- Levels and roots ---------------------------------------------------------------------

ar_page *lsm_get_root(lsm_tree *t, uint32_t level) {
    evl_assert(level < t->max_levels);
    lsm_level *l = &t->levels[level];
    if (level < LSM_FIRST_DISK_LEVEL)
        return ar_page_get(l->root_page);
    if (l->root < 0)
        return nullptr;
    if (!l->root_page) {
        ar_page *page = ar_page_read_async(t->io, uint64_t(l->root), LSM_IO_TAG);
        // A bare descriptor only carries a cancellation or a memory
        // shortage: hand it out, but do not keep it as the level's root.
        if (!page->buf)
            return page;
        l->root_page = page;
    }
    // The level keeps the reference that came from the read, and the caller gets one of its own.
    return ar_page_get(l->root_page);
}

void lsm_set_root(lsm_tree *t, uint32_t level, uint64_t gen, int64_t root, uint64_t size, uint64_t nr) {
    evl_assert(level >= 1 && level < t->max_levels && level <= t->nr_levels);
    evl_assert(evl_co_rwlock_is_locked(&t->lock));
    lsm_level *l = &t->levels[level];
    if (level == 1) {
        evl_assert(root == -1);
        memtree_reset(t, &t->c1);
        l->gen++;
        return;
    }
    // The cached children belong to the old root and must go with it, or lookups would follow
    // pages of the replaced tree.
    drop_root_kids(l);
    ar_page_put(l->root_page);
    l->root_page = nullptr;
    l->gen = gen;
    l->root = root;
    l->size = size;
    l->nr = nr;
    // With 3 levels in use, installing level 3 makes it 4. The checks above refuse a level beyond
    // that, so no gap can arise.
    if (level == t->nr_levels)
        t->nr_levels++;
}

// Memory levels are left out, and a key present in several disk levels counts once for each.
uint64_t lsm_get_tree_nr(const lsm_tree *t) {
    uint64_t nr = 0;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
        nr += t->levels[l].nr;
    return nr;
}

uint64_t lsm_get_tree_sz(const lsm_tree *t) {
    uint64_t sz = 0;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
        sz += t->levels[l].size;
    return sz;
}

void lsm_set_merge_thresholds(lsm_tree *t, uint64_t base, uint32_t factor) {
    t->levels[0].threshold = base;
    t->levels[1].threshold = base;
    // With a base of 1 MiB and factor 2, level 2 gets 2 MiB, level 3 gets 4 MiB and level 11 gets
    // 1 GiB.
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < LSM_MAX_LEVELS; l++)
        t->levels[l].threshold = t->levels[l - 1].threshold * factor;
    t->throttle_limit = uint32_t(4 * base);
}

void lsm_automerge_suspend(lsm_tree *t) {
    evl_assert(t->automerge_suspend < UINT8_MAX);
    t->automerge_suspend++;
}

// Starts no merge itself; levels that filled up meanwhile are noticed by the next update.
void lsm_automerge_resume(lsm_tree *t) {
    evl_assert(t->automerge_suspend > 0);
    t->automerge_suspend--;
}

// ---- Merge scheduling ----------------------------------------------------------------------

int lsm_need_merge(lsm_tree *t) {
    for (int l = int(t->nr_levels) - 1; l >= 0; l--) {
        uint32_t level = uint32_t(l);
        // The last possible level has no level below it to merge into.
        if (level >= t->max_levels - 1)
            continue;
        if (level == 1) {
            // c1 holds entries only while a merge of level 0 runs.
            evl_assert(t->levels[1].busy || lsm_mem_tree_empty(&t->c1));
            continue;
        }
        uint32_t target = level == 0 ? LSM_FIRST_DISK_LEVEL : level + 1;
        if (t->levels[level].busy || t->levels[target].busy)
            continue;
        uint64_t size = level_size(t, level);
        // The test for a non-zero size keeps an empty level from being picked even with a
        // threshold of 0.
        if (size && size >= t->levels[level].threshold)
            return l;
    }
    return -1;
}

void lsm_merge_async(lsm_tree *t, uint32_t level) {
    if (level == 0)
        lsm_merge_async_range(t, 0, LSM_FIRST_DISK_LEVEL);
    else
        lsm_merge_async_range(t, level, level + 1);
}

void lsm_merge_async_range(lsm_tree *t, uint32_t lo, uint32_t hi) {
    merge_start(t, lo, hi, timed_merge, nullptr, reinterpret_cast<const void *>(t->merge_fn));
}

void lsm_merge_async_start(lsm_tree *t, uint32_t lo, uint32_t hi, lsm_merge_job_fn fn, void *arg) {
    merge_start(t, lo, hi, fn, arg, reinterpret_cast<const void *>(fn));
}

// The result is the tree's sticky error, so it may stem from an earlier merge or another level.
int lsm_merge(lsm_tree *t, uint32_t level) {
    lsm_merge_async(t, level);
    return lsm_merge_wait(t, level);
}

int lsm_merge_wait(lsm_tree *t, uint32_t level) {
    while (t->levels[level].busy)
        evl_co_waitqueue_wait(&t->levels[level].wq);
    return t->error;
}

bool lsm_tree_merging(const lsm_tree *t) {
    if (!t)
        return false;
    for (uint32_t l = 0; l < LSM_MAX_LEVELS; l++)
        if (t->levels[l].busy)
            return true;
    return false;
}

int lsm_merge_wait_all(lsm_tree *t) {
    int rc = 0;
    // While one level is waited for, a merge may start on a level already passed, so passes repeat
    // until one finds nothing busy. An error does not cut the wait short.
    for (bool again = true; again;) {
        again = false;
        for (uint32_t l = 0; l < t->max_levels; l++) {
            if (!t->levels[l].busy)
                continue;
            again = true;
            int r = lsm_merge_wait(t, l);
            if (r && !rc)
                rc = r;
        }
    }
    return rc;
}

void lsm_merge_abort(lsm_tree *t) {
    // Set before the wait, so that merges still running can notice it.
    t->abort = 1;
    (void)lsm_merge_wait_all(t);  // an abort drops the merges' results
}

// ---- Default space callbacks -----------------------------------------------------------------

int lsm_default_alloc_pages(lsm_tree *t, pagevec *v) {
    uint64_t offset = t->io->archive_size;
    // The range is reserved before the write starts, so a later vector gets other offsets. With a
    // size of 40960 and 3 pages, the write goes to 40960 and the size becomes 53248.
    t->io->archive_size += uint64_t(v->count) * AR_PAGE_SIZE;
    return pagevec_write(v, offset, LSM_IO_TAG);
}

int lsm_default_free_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    // Pages still waiting for their first write have no volume yet: nothing
    // of them is on storage.
    if (!vol_lookup(t->io, first * AR_PAGE_SIZE))
        return 0;
    ar_error err = {};
    // The length precedes the offset: first 10 and count 3 punch 12288 bytes at 40960.
    int rc = ar_io_punch_hole(t->io, uint64_t(count) * AR_PAGE_SIZE, first * AR_PAGE_SIZE, &err);
    ar_error_fini(&err);
    // Storage that cannot punch holes keeps the bytes; nothing is lost.
    return rc == AR_E_NOT_SUPPORTED ? 0 : rc;
}

// ---- Statistics and dumps ---------------------------------------------------------------------

void lsm_stats_dump(int level, const lsm_tree *t) {
    if (t->pages_written)
        evl_log(level, "lsm#%u: %s writes: %llu pgs", t->ar_nr, t->name, (unsigned long long)t->pages_written);
    // The formatted string is owned here and must be freed; null means there is nothing to print.
    if (char *s = ar_perf_time_stat_fmt(&t->merge_stat)) {
        evl_log(level, "lsm#%u: %s merges: %s", t->ar_nr, t->name, s);
        evl_free(s);
    }
    if (char *s = ar_perf_time_stat_fmt(&t->throttle_stat)) {
        evl_log(level, "lsm#%u: %s throttles: %s", t->ar_nr, t->name, s);
        evl_free(s);
    }
}

void lsm_rd_stats_dump(int level, const lsm_tree *t) {
    const lsm_rd_stats &s = t->rd_stats;
    // Also keeps the percentage below from dividing by zero. With dir 10, leaf 90 and ra 25 it
    // prints 25.00%.
    if (!s.leaf && !s.dir)
        return;
    evl_log(level, "lsm#%u: %s reads: dir=%llu leaf=%llu ra=%llu (%.2f%%) pgs", t->ar_nr, t->name,
            (unsigned long long)s.dir, (unsigned long long)s.leaf, (unsigned long long)s.ra,
            double(s.ra) * 100 / double(s.dir + s.leaf));
}

lsm_rd_stats *lsm_get_rd_stats(lsm_tree *t) { return &t->rd_stats; }

uint64_t *lsm_get_wr_stats(lsm_tree *t) { return &t->pages_written; }

void lsm_dump_ctrees(int level, const lsm_tree *t, const char *label) {
    // Avoids building the line when it would not be logged.
    if (!evl_log_lvl(level))
        return;
    char part[64];
    std::string line = label;
    snprintf(part, sizeof part, " 0:%llu", (unsigned long long)t->c0.bytes);
    line += part;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++) {
        snprintf(part, sizeof part, " %d:%llu", int(l), (unsigned long long)t->levels[l].size);
        line += part;
    }
    evl_log(level, "%s", line.c_str());
}

// ---- Seams ----------------------------------------------------------------------------------------
//
// The iterators join here; the default merge function is in
// index/lsm_merge.cpp.

namespace {

// Walks levels 1 to the last in use with an iterator that keeps tombstones
// and reports every tree page it leaves to `visit`, from the first key to
// the end; returns the walk's error. c0 has no pages, and a pending
// encrypted c0 image is dropped without being decrypted.
int clean_walk(lsm_tree *t, lsm_page_visit_fn visit, void *arg) {
    static uint8_t none;
    lsm_iter it;
    lsm_iter_init_ex(t, &it, 1, t->nr_levels - 1, 0, visit, arg);
    // An empty key sorts before every stored key, since stored keys have at least one byte.
    lsm_key first = {&none, 0, 0};
    int rc = lsm_lookup_ge(&it, &first, nullptr);
    // A positive result means an entry was found, 0 the end and a negative value an error, so
    // either of the last two ends the walk.
    while (rc > 0)
        rc = lsm_lookup_next(&it);
    lsm_iter_release(&it);
    return rc;
}

}  // namespace
