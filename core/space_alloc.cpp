// Page space allocator: tail reservations, the reuse cache and its populate
// pass, pending allocations and their persistence, freeing, the commit on
// object storage and the consistency checks against the unused-space map.
#include "core/space_alloc.h"

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>

#include "core/archive.h"
#include "core/commit_info.h"
#include "index/lsm_umap.h"
#include "io/archive_io.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <iterator>

namespace {

// Hands out page ranges from two sources: a cache of reusable extents, which a coroutine fills
// from the unused-space map, and the tail of the archive. A reservation is entered in pending and
// inflight under the allocator mutex. Persisting it checks the range against the map, then either
// moves the I/O tail over it or deletes it from the map, and removes both entries. The unused and
// deallocated byte counters must change together with the map. Allocating callers hold write_lock
// first and take the allocator mutex inside it.
lsm_umap *umap(const archive *ar) {
    evl_assert(ar->unused_map);
    return lsm_umap_of(ar->unused_map);
}

// A target of UINT64_MAX stands for no compaction.
bool compacting(const archive *ar) { return ar->compact.target_pgs != UINT64_MAX; }

// Two tails: a page below the data/metadata boundary (object storage only;
// the boundary is 0 elsewhere) belongs to the metadata region.
bool in_meta_region(const archive *ar, uint64_t page) {
    return page < ar->io.data_meta_boundary / AR_PAGE_SIZE;
}

// The I/O object's tail of the region holding `page`, in bytes.
uint64_t &io_tail(archive *ar, uint64_t page) {
    return in_meta_region(ar, page) ? ar->io.meta_tail : ar->io.archive_size;
}

uint64_t io_tail_pg(archive *ar, uint64_t page) { return io_tail(ar, page) / AR_PAGE_SIZE; }

const char *flag_name(uint32_t flag) { return flag ? "deallocated" : "unused"; }

// ---- Cache bookkeeping ----------------------------------------------------------------------------

using cache_iter = std::map<uint64_t, ar_ext>::iterator;

// Entries are keyed by their end, so allocation can advance start in place without moving the
// entry, and upper_bound(start) finds the first extent that reaches past a page. The range must be
// clear of other entries: a second one with the same end is fatal.
ar_ext *cache_insert(ar_space *sp, uint64_t start, uint64_t end, uint32_t flag) {
    evl_assert(start < end);
    auto [it, fresh] = sp->cache.emplace(end, ar_ext{start, end, flag});
    evl_assert(fresh);
    sp->cache_cnt++;
    sp->cache_pgs += end - start;
    return &it->second;
}

void cache_erase(ar_space *sp, cache_iter it) {
    ar_ext *k = &it->second;
    evl_assert(sp->cache_cnt > 0 && sp->cache_pgs >= k->end - k->start);
    sp->cache_cnt--;
    sp->cache_pgs -= k->end - k->start;
    // cur points into the map entry being erased, so it has to be cleared before it dangles.
    if (sp->cur == k)
        sp->cur = nullptr;
    sp->cache.erase(it);
}

// Cuts the cached extent at `it` to end at `end`; pointers to it stay valid.
void cache_cut_end(ar_space *sp, cache_iter it, uint64_t end) {
    // The end is the key, so shortening an extent means re-keying it. Extracting the node does
    // that without a new allocation, which is why sp->cur may keep pointing at it.
    auto node = sp->cache.extract(it);
    ar_ext &k = node.mapped();
    evl_assert(end > k.start && end < k.end);
    sp->cache_pgs -= k.end - end;
    k.end = end;
    node.key() = end;
    evl_assert(sp->cache.insert(std::move(node)).inserted);
}

// True when a pending allocation overlaps [start, end).
bool inflight_overlaps(const ar_space *sp, uint64_t start, uint64_t end) {
    // In-flight ranges are disjoint, so the last one starting before end also reaches furthest,
    // and testing it alone is enough. With [10; 20) in flight, [15; 18) overlaps because 20 > 15,
    // while [20; 25) does not.
    auto it = sp->inflight.lower_bound(end);  // first starting at or past end
    if (it == sp->inflight.begin())
        return false;
    return std::prev(it)->second > start;
}

// With none, no pass is coming and waiting would be pointless; with the other two a caller may
// sleep on the wait queue, since the pass wakes it.
enum class kick_result { none, running, started };

int ar_space_cache_populate_co(void *arg);

// The kick rule; `full` (compaction) lets a pass start while the cache holds
// entries but is not full.
kick_result kick(archive *ar, bool full) {
    ar_space *sp = &ar->space;
    if (ar->io.mode != AR_MODE_REWRITE)
        return kick_result::none;
    // An ordinary kick refills only an empty cache. Compaction also asks while entries remain,
    // because they may all be too short for the request.
    if (full ? sp->cache_cnt >= sp->cache_limit : sp->cache_cnt >= 1)
        return kick_result::none;
    if (sp->populate_co)
        return kick_result::running;
    // Equal sequences mean a pass has already scanned the map for this reuse_seq and another would
    // find nothing new. A pass that stopped on a full cache resets populate_seq so that this test
    // does not block the next one.
    if (sp->stop || sp->populate_seq == umap(ar)->reuse_seq)
        return kick_result::none;
    evl_co *co = evl_co_create_in(ar->ctx, ar_space_cache_populate_co, ar);
    evl_co_set_name(co, "unused cache popoulate coroutine");
    evl_co_detach(co);
    // This handle marks a pass as running. It prevents a second one and is what join_populate
    // waits on; the coroutine clears it itself.
    sp->populate_co = co;
    sp->stats.populate_passes++;
    return kick_result::started;
}

void drop_range_locked(archive *ar, uint64_t start, uint64_t end) {
    ar_space *sp = &ar->space;
    const uint64_t min = sp->min_cached_ext;
    bool removed = false;
    // The first extent that ends past start; extents are disjoint, so those
    // that overlap follow it in order.
    for (auto it = sp->cache.upper_bound(start); it != sp->cache.end() && it->second.start < end;) {
        // The next position is taken before the entry is cut or erased. A right-hand piece
        // inserted below lies wholly past the dropped range, so the loop need not visit it.
        auto next = std::next(it);
        // A copy, since the old end and flag are still needed once the entry has changed. The
        // right-hand piece reuses the key k.end, which is free by then.
        const ar_ext k = it->second;
        // Pieces shorter than the minimum are forgotten, not kept. With a minimum of 8, dropping
        // [40; 95) from [0; 100) keeps [0; 40) and loses the last 5 pages. They stay in the
        // unused-space map.
        if (k.start < start && start - k.start >= min) {
            cache_cut_end(sp, it, start);
        } else {
            cache_erase(sp, it);
            removed = true;
        }
        if (k.end > end && k.end - end >= min)
            cache_insert(sp, end, k.end, k.flag);
        it = next;
    }
    if (removed)
        ar_space_cache_kick(ar);
}

// Records [start, end) as a pending allocation with `flag`.
void record_pending(archive *ar, uint64_t start, uint64_t end, uint32_t flag) {
    ar_space *sp = &ar->space;
    evl_assert(start < end && end <= AR_SPACE_MAX_PG);
    evl_assert(!inflight_overlaps(sp, start, end));
    evl_assert(sp->pending.emplace(start, ar_ext{start, end, flag}).second);
    // Cached copies of these pages must go before another search can hand them out again. A pass
    // started by this call needs the allocator mutex, so it sees the in-flight entry added next.
    drop_range_locked(ar, start, end);
    sp->inflight.emplace(start, end);
}

// ---- Tail and reuse reservations ------------------------------------------------------------------

void tail_reserve_locked(archive *ar, uint64_t n, uint8_t tag, uint64_t *start) {
    ar_space *sp = &ar->space;
    // Only object storage has a separate metadata tail; elsewhere the tag makes no difference to
    // the placement.
    bool meta = ar_is_object_storage(ar) && tag != 0;
    uint64_t &counter = meta ? sp->meta_tail : sp->data_tail;
    uint64_t io_pg = (meta ? ar->io.meta_tail : ar->io.archive_size) / AR_PAGE_SIZE;
    // Reservations run ahead of the I/O tail until they are persisted, and a commit can move the
    // I/O tail ahead of the counter, so the larger one is the first free page. With counter 120
    // and I/O tail 100, ten pages become [120; 130).
    uint64_t s = std::max(counter, io_pg);
    // Written as a subtraction so that a huge n cannot wrap the sum.
    evl_assert(n > 0 && n <= AR_SPACE_MAX_PG - s);
    counter = s + n;
    ar_compact_state *c = &ar->compact;
    // Growing past the target defeats the compaction, so it is marked canceled, once, but the
    // allocation itself still succeeds.
    if (compacting(ar) && s + n > c->target_pgs && !c->canceled) {
        evl_log(EVL_LOG_WARN,
                "ar#%u: compact: tail allocation [%llu; %llu) happened over target size %llu, cancelling",
                ar->file_id, (unsigned long long)s, (unsigned long long)(s + n),
                (unsigned long long)c->target_pgs);
        c->canceled = 1;
    }
    record_pending(ar, s, s + n, 0);
    *start = s;
}

void log_failed_search(archive *ar, uint64_t n, uint64_t wanted) {
    ar_space *sp = &ar->space;
    const ar_compact_state *c = &ar->compact;
    uint64_t tail = ar_real_tail_pg(ar);
    evl_log(EVL_LOG_WARN,
            "ar#%u: compact: no reusable entry for %u(%u) pages. cached=%d (%llu pgs) co=%s "
            "last_seq=%llu/%llu pos=%llu/%llu",
            ar->file_id, (unsigned)n, (unsigned)wanted, (int)sp->cache_cnt, (unsigned long long)sp->cache_pgs,
            sp->populate_co ? "running" : "none", (unsigned long long)sp->populate_seq,
            (unsigned long long)umap(ar)->reuse_seq, (unsigned long long)sp->populate_pos,
            (unsigned long long)tail);
    evl_log(EVL_LOG_WARN, "ar#%u: compact: target size=%lluM/%lluM", ar->file_id,
            (unsigned long long)(c->target_pgs * AR_PAGE_SIZE >> 20), (unsigned long long)(tail * AR_PAGE_SIZE >> 20));
    if (c->orig_target_pgs)
        evl_log(EVL_LOG_WARN, "ar#%u: compact: original target size was %lluM", ar->file_id,
                (unsigned long long)(c->orig_target_pgs * AR_PAGE_SIZE >> 20));
}

// The reuse path: 0 with *start, or -5098.
int ar_space_preallocate_notail_locked(archive *ar, uint64_t n, uint64_t *start) {
    ar_space *sp = &ar->space;
    evl_assert(n > 0);
    // The current extent serves request after request, which keeps consecutive allocations
    // adjacent. A new one is looked for only when it cannot hold all n pages.
    if (!sp->cur || sp->cur->end - sp->cur->start < n) {
        const bool compact = compacting(ar);
        // Outside compaction a small request searches for a whole minimum extent, so that later
        // small ones can continue in it. With a minimum of 16, a request for 3 looks for 16 and
        // one for 20 looks for 20. Compaction accepts anything that fits.
        const uint64_t wanted = !compact && n <= sp->min_cached_ext ? sp->min_cached_ext : n;
        ar_ext *found = nullptr;
        for (;;) {
            // Extents are disjoint and ordered by end, so the first match is also the one lowest
            // in the archive.
            for (auto &[key, k] : sp->cache) {
                if (k.end - k.start >= wanted) {
                    found = &k;
                    break;
                }
            }
            if (found)
                break;
            // When no pass is running or can be started, the cache will not grow, and the search
            // gives up.
            if (kick(ar, compact) == kick_result::none) {
                sp->stats.failed_searches++;
                break;
            }
            sp->want_pgs += wanted;
            sp->nr_waiters++;
            evl_log(EVL_LOG_DEBUG, "ar#%u: alloc: waiting for %u pages, want=%llu(%d), has=%llu(%d)",
                    ar->file_id, (unsigned)wanted, (unsigned long long)sp->want_pgs, (int)sp->nr_waiters,
                    (unsigned long long)sp->cache_pgs, (int)sp->cache_cnt);
            // The pass needs this mutex to fill the cache. Everything may have changed by the time
            // it is held again, so the loop searches from the beginning.
            evl_co_mutex_unlock(&sp->lock);
            evl_co_waitqueue_wait(&sp->wq);
            evl_co_mutex_lock(&sp->lock);
            sp->want_pgs -= wanted;
            sp->nr_waiters--;
        }
        if (!found) {
            if (compact)
                log_failed_search(ar, n, wanted);
            return AR_E_SPACE_ALLOC;
        }
        // A short remainder of the old current extent is given up so that scraps do not collect in
        // the cache. Only the cache forgets it; its map entry stays. A longer remainder stays
        // cached for other searches.
        if (ar_ext *cur = sp->cur; cur && cur->end - cur->start < AR_SPACE_KEEP_CURRENT) {
            sp->stats.dropped_exts++;
            sp->stats.dropped_pgs += cur->end - cur->start;
            evl_log(EVL_LOG_DEBUG, "ar#%u: left unused extent [%llu; %llu) pgs", ar->file_id,
                    (unsigned long long)cur->start, (unsigned long long)cur->end);
            cache_erase(sp, sp->cache.find(cur->end));
        }
        sp->cur = found;
    }
    ar_ext *cur = sp->cur;
    // Start and flag are copied now because a used-up extent is erased below, and cur with it.
    const uint64_t s = cur->start;
    const uint32_t flag = cur->flag;
    // Pages are taken from the front, which leaves the key valid: 10 pages from [100; 164) return
    // 100 and leave [110; 164) under key 164. The drop in record_pending then finds no overlap
    // with the rest.
    cur->start += n;
    sp->cache_pgs -= n;
    if (cur->start == cur->end)  // used up: cached extents are never empty
        cache_erase(sp, sp->cache.find(cur->end));
    sp->stats.reused_pgs += n;
    sp->stats.reuse_cnt++;
    ar_compact_state *c = &ar->compact;
    // Reuse beyond the target raises the target rather than cancelling the compaction. The first
    // value is kept for the log.
    if (compacting(ar) && s + n > c->target_pgs) {
        if (!c->orig_target_pgs)
            c->orig_target_pgs = c->target_pgs;
        c->target_pgs = s + n;
    }
    record_pending(ar, s, s + n, flag);
    *start = s;
    return 0;
}

int ar_space_preallocate_locked(archive *ar, uint64_t n, uint8_t tag, uint64_t *start) {
    // Reuse needs one extent that holds the whole request, so a request longer than the map's
    // longest extent goes straight to the tail.
    if (ar->io.mode == AR_MODE_REWRITE && n <= ar->unused_map->max_ext_len) {
        int rc = ar_space_preallocate_notail_locked(ar, n, start);
        // Only the no-space result falls through to the tail.
        if (rc != AR_E_SPACE_ALLOC)
            return rc;
    }
    tail_reserve_locked(ar, n, tag, start);
    return 0;
}

// ---- Unused-space map edits ---------------------------------------------------------------------

// Deletes [start, end) from the map in extents it can hold.
int umap_del_range(archive *ar, uint64_t start, uint64_t end) {
    lsm_umap *m = umap(ar);
    const uint64_t step = std::min<uint64_t>(ar->unused_map->max_ext_len ? ar->unused_map->max_ext_len
                                                                          : UMAP_MAX_EXT_LEN_DEFAULT,
                                             UMAP_LEN_MASK);
    // With a step of 512, 1200 pages are deleted as 512, 512 and 176. An error returns at once and
    // leaves the earlier pieces deleted.
    for (uint64_t s = start; s < end;) {
        uint64_t len = std::min(step, end - s);
        umap_ext e = {s, uint32_t(len), m->commit_seq, 1, 0};
        if (int rc = lsm_umap_del(m, &e))
            return rc;
        s += len;
    }
    return 0;
}

uint64_t &counter_of(ar_space *sp, uint32_t flag) {
    return flag ? sp->deallocated_bytes : sp->unused_bytes;
}

void take_bytes(uint64_t &counter, uint64_t pages) {
    // The counters are unsigned; taking more than they hold would wrap, so it is fatal.
    evl_assert(counter >= pages * AR_PAGE_SIZE);
    counter -= pages * AR_PAGE_SIZE;
}

// Persists the pending allocation `it` (see ar_space_persist).
int persist_pending(archive *ar, std::map<uint64_t, ar_ext>::iterator it) {
    ar_space *sp = &ar->space;
    const ar_ext r = it->second;
    // The last page picks the region, because r.end is exclusive and may already be the first page
    // of the next region.
    const uint64_t tail = io_tail_pg(ar, r.end - 1);
    int rc = 0;
    if (r.end > tail) {
        // A pending range lies either wholly past the tail or wholly below it, never across.
        evl_assert(r.start >= tail);
        // The tail moves past pending ranges reserved before this one: they
        // become unused until they are persisted themselves.
        for (auto p = it; p != sp->pending.begin();) {
            // Say the tail is 100 with [100; 110) and [110; 120) pending. Persisting the second
            // first adds [100; 110) to the map as unused and moves the tail to 120. When the first
            // is persisted later, it lies below the tail and is deleted from the map by the other
            // branch.
            --p;
            const ar_ext &q = p->second;
            if (q.end <= tail)
                break;
            // Only tail reservations can lie past the tail, and those carry flag 0. The extent is
            // therefore added as unused and charged to unused_bytes.
            evl_assert(q.start >= tail && q.flag == 0);
            rc = ar_check_used(ar, q.start, q.end - q.start);
            if (!rc)
                rc = lsm_umap_add(umap(ar), q.start, q.end, UMAP_FLAG_UNUSED);
            if (rc)
                return rc;
            sp->unused_bytes += (q.end - q.start) * AR_PAGE_SIZE;
        }
        rc = ar_check_used(ar, r.start, r.end - r.start);
        io_tail(ar, r.end - 1) = r.end * AR_PAGE_SIZE;
    } else {
        // The check has to come before the delete, which removes the very extents it looks for.
        // Its error is kept and the delete still runs.
        rc = ar_check_unused(ar, r.start, r.end - r.start, r.flag);
        take_bytes(counter_of(sp, r.flag), r.end - r.start);
        int del = umap_del_range(ar, r.start, r.end);
        if (!rc)
            rc = del;
    }
    // From here the reservation is used up even if rc holds an error. Both maps must describe the
    // same range, so a mismatch is fatal.
    auto f = sp->inflight.find(r.start);
    evl_assert(f != sp->inflight.end() && f->second == r.end);
    sp->inflight.erase(f);
    ar_space_cache_kick(ar);
    sp->pending.erase(it);
    return rc;
}

// ---- Populate pass ------------------------------------------------------------------------------

bool cache_full(const ar_space *sp) { return sp->cache_cnt >= sp->cache_limit; }

// Caches the gaps of at least the minimum extent that the in-flight ranges
// leave in [start, end).
void cache_run(archive *ar, uint64_t start, uint64_t end, uint32_t flag) {
    ar_space *sp = &ar->space;
    auto piece = [&](uint64_t a, uint64_t b) {
        // Tested for each gap, since one run can be split into several and fill the cache partway.
        if (b - a < sp->min_cached_ext || cache_full(sp))
            return;
        // Clears older entries out of the way, so the insert meets neither an overlap nor a
        // duplicate end.
        drop_range_locked(ar, a, b);
        cache_insert(sp, a, b, flag);
    };
    uint64_t s = start;
    // Steps back when an earlier in-flight range still covers the start. For a run [0; 100) with
    // [30; 40) in flight, the loop offers [0; 30) and the final call [40; 100).
    auto it = sp->inflight.upper_bound(s);
    if (it != sp->inflight.begin() && std::prev(it)->second > s)
        --it;
    for (; it != sp->inflight.end() && it->first < end; ++it) {
        if (it->first > s)
            piece(s, it->first);
        s = std::max(s, it->second);
    }
    if (end > s)
        piece(s, end);
}

int __ar_space_cache_populate(archive *ar) {
    ar_space *sp = &ar->space;
    if (!(ar->io.dir_flags & AR_DIR_VOLUMES) && ar->chain_start_pg) {
        evl_log(EVL_LOG_INFO, "ar#%u: Reset chain_start_pg=%llu on single-volume archive", ar->file_id,
                (unsigned long long)ar->chain_start_pg);
        // The scan starts at chain_start_pg, so a nonzero value would keep unused pages below it
        // out of the cache.
        ar->chain_start_pg = 0;
    }
    evl_co_mutex_lock(&sp->lock);
    lsm_umap *m = umap(ar);
    // Recorded before the scan: if reuse_seq moves on meanwhile, the next kick sees a difference
    // and can start another pass.
    sp->populate_seq = m->reuse_seq;
    sp->populate_pos = ar->chain_start_pg;
    const uint64_t min = sp->min_cached_ext;
    int rc = 0;
    bool exhausted = false;
    while (!sp->stop && !cache_full(sp)) {
        // Each round uses a fresh iterator because the map may change while the mutex is released
        // between rounds; populate_pos carries the position over.
        lsm_umap_iter it;
        lsm_umap_iter_init(&m->tree, &it);
        bool have_run = false;
        ar_ext run = {};
        auto flush_run = [&] {
            if (have_run && run.end - run.start >= min)
                cache_run(ar, run.start, run.end, run.flag);
            have_run = false;
        };
        uint32_t seen = 0;
        int r = lsm_umap_lookup_ge(&it, sp->populate_pos);
        while (r > 0) {
            const umap_ext p = it.ext;
            const uint64_t p_end = p.offset + p.len;
            const bool reusable = ar_can_reuse(ar, &p);
            // Touching extents of the same kind are joined, so [0; 10) and [10; 16) pass a minimum
            // of 16 that neither meets alone. Different flags stay apart because each kind has its
            // own byte counter.
            if (have_run && reusable && p.flag == run.flag && p.offset == run.end) {
                run.end = p_end;
            } else {
                flush_run();
                // Leaves before populate_pos moves past this extent, which has not been cached.
                if (cache_full(sp))
                    break;
                have_run = reusable;
                run = {p.offset, p_end, p.flag};
            }
            sp->populate_pos = p_end;
            // Limits how much of the map is scanned under one hold of the mutex. A run is not
            // continued into the next round.
            if (++seen >= min)
                break;
            r = lsm_umap_lookup_next(&it);
        }
        lsm_umap_iter_release(&it);
        if (r < 0) {
            rc = r;
            break;
        }
        flush_run();
        if (r == 0) {
            exhausted = true;
            break;
        }
        if (cache_full(sp))
            break;
        // Waiters are woken as soon as something is cached rather than at the end of the pass.
        // They search again once the mutex is released below.
        if (sp->cache_cnt) {
            if (sp->nr_waiters)
                evl_log(EVL_LOG_DEBUG, "ar#%u: unused cache: waking %u waiters, cached=%u (%llu pgs)",
                        ar->file_id, sp->nr_waiters, sp->cache_cnt, (unsigned long long)sp->cache_pgs);
            evl_co_waitqueue_wakeup_all(&sp->wq);
        }
        evl_co_mutex_unlock(&sp->lock);
        evl_co_schedule();
        evl_co_mutex_lock(&sp->lock);
    }
    // A full cache ended the scan early, so the map must not count as scanned for this sequence.
    if (!rc && !exhausted && cache_full(sp))
        sp->populate_seq = 0;
    evl_co_mutex_unlock(&sp->lock);
    return rc;
}

int ar_space_cache_populate_co(void *arg) {
    archive *ar = static_cast<archive *>(arg);
    ar_space *sp = &ar->space;
    int rc = __ar_space_cache_populate(ar);
    const uint32_t id = ar->file_id;
    const uint32_t cnt = sp->cache_cnt;
    const uint64_t pgs = sp->cache_pgs;
    const uint64_t pos = sp->populate_pos;
    // Wakes both kinds of waiters: allocators, which search the cache again, and join_populate,
    // which tests the handle cleared next.
    evl_co_waitqueue_wakeup_all(&sp->wq);
    sp->populate_co = nullptr;
    // The archive may go as soon as the handle is clear: only copies below.
    evl_log(EVL_LOG_DEBUG, "ar#%u: unused cache populated: rc=%d cached=%u (%llu pgs) pos=%llu", id, rc, cnt,
            (unsigned long long)pgs, (unsigned long long)pos);
    return rc;
}

// Waits until no populate pass runs. REQUIRES: the allocator mutex not held.
void join_populate(ar_space *sp) {
    // A loop, because the same queue is also woken in the middle of a pass. The pass takes the
    // allocator mutex to finish, so waiting here with it held would never end.
    while (sp->populate_co)
        evl_co_waitqueue_wait(&sp->wq);
}

void check_allocating_caller(archive *ar, const char *func, uint64_t n) {
    // Breaking these rules is a programming error and fatal, unlike the host argument checks
    // below, which return an error code.
    if (ar->io.mode == AR_MODE_READONLY || !evl_co_mutex_is_locked(&ar->space.write_lock) || n == 0)
        evl_bug("%s: ar#%u: mode=%u write mutex %s, n=%llu", func, ar->file_id, ar->io.mode,
                evl_co_mutex_is_locked(&ar->space.write_lock) ? "held" : "not held", (unsigned long long)n);
}

// Host arguments of the exported calls: 0 or -5099/-5007 with an error line.
int check_host_range(archive *ar, const char *func, uint64_t start, uint64_t n) {
    // Before an open and after a close there is no unused-space map.
    if (!ar || !ar->unused_map || !ar->io.ctx) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: the archive is not open", ar ? ar->file_id : 0, func);
        return AR_E_INVALID;
    }
    // Comparing n with the room left avoids overflow in start + n. With start 10 pages below the
    // limit, n = 20 is refused.
    if (n == 0 || start >= AR_SPACE_MAX_PG || n > AR_SPACE_MAX_PG - start) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: invalid range start=%llu n=%llu", ar->file_id, func,
                (unsigned long long)start, (unsigned long long)n);
        return AR_E_INVALID;
    }
    if (ar->io.mode == AR_MODE_READONLY) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: readonly archive", ar->file_id, func);
        return AR_E_READ_ONLY;
    }
    return 0;
}

// Reserve with `reserve` and persist at once, timed, under the allocator mutex.
template <typename F>
int allocate_and_persist(archive *ar, uint64_t n, uint64_t *start, F reserve) {
    ar_space *sp = &ar->space;
    evl_mutex_guard g(&sp->lock);
    ar_perf_time_stat_start(&sp->alloc_stat);
    uint64_t s = 0;
    // Reserving may release the mutex while it waits for the cache, but the range is chosen after
    // the mutex is retaken and stays under it until it is persisted. A failed reservation leaves
    // *start untouched.
    int rc = reserve(&s);
    if (!rc) {
        rc = ar_space_persist_locked(ar, s, s + n);
        *start = s;
    }
    ar_perf_time_stat_stop(&sp->alloc_stat);
    return rc;
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------------------

void ar_alloc_init(archive *ar) {
    ar_space *sp = &ar->space;
    evl_co_mutex_init(&sp->lock);
    evl_co_mutex_init(&sp->write_lock);
    sp->cache.clear();
    sp->cache_cnt = 0;
    sp->cache_limit = AR_SPACE_CACHE_LIMIT;
    sp->cache_pgs = 0;
    sp->populate_co = nullptr;
    evl_co_waitqueue_init(&sp->wq);
    sp->populate_seq = 0;
    sp->populate_pos = 0;
    sp->want_pgs = 0;
    sp->nr_waiters = 0;
    sp->stop = 0;
    sp->min_cached_ext = AR_SPACE_MIN_CACHED_EXT;
    sp->cur = nullptr;
    sp->inflight.clear();
    sp->pending.clear();
    // Zero works as a starting value because each tail reservation takes the larger of this
    // counter and the I/O tail.
    sp->data_tail = 0;
    sp->meta_tail = 0;
    sp->unused_bytes = 0;
    sp->deallocated_bytes = 0;
    sp->alloc_stat = {};
    sp->stats = {};
}

void ar_alloc_fini(archive *ar) {
    ar_space *sp = &ar->space;
    // Stops new passes from starting and makes a running one quit at its next round. The join must
    // come before the clearing below, since the pass works on the same maps.
    sp->stop = 1;
    join_populate(sp);
    sp->cur = nullptr;
    sp->cache.clear();
    sp->cache_cnt = 0;
    sp->cache_pgs = 0;
    sp->inflight.clear();
    sp->pending.clear();
}

// ---- Allocation ------------------------------------------------------------------------------------

int ar_space_allocate(archive *ar, uint64_t n, uint8_t tag, uint64_t *start) {
    check_allocating_caller(ar, __func__, n);
    return allocate_and_persist(ar, n, start,
                                [&](uint64_t *s) { return ar_space_preallocate_locked(ar, n, tag, s); });
}

extern "C" ZEPX_API int ar_space_allocate_tail(archive *ar, uint64_t n, uint64_t *start) {
    // The tail lookup further down dereferences the archive, so the not-open case is sent to the
    // checker first, just for its error.
    if (!ar || !ar->unused_map || !ar->io.ctx)
        return check_host_range(ar, __func__, 0, n);
    if (int rc = check_host_range(ar, __func__, ar_real_tail_pg(ar), n))
        return rc;
    // Tested here to give the host an error code; check_allocating_caller would stop the process
    // for the same mistake.
    if (!evl_co_mutex_is_locked(&ar->space.write_lock)) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: the archive write mutex is not held", ar->file_id, __func__);
        return AR_E_INVALID;
    }
    check_allocating_caller(ar, __func__, n);
    return allocate_and_persist(ar, n, start, [&](uint64_t *s) {
        // Tag 0 places the range in the data region on object storage too.
        tail_reserve_locked(ar, n, 0, s);
        return 0;
    });
}

int ar_space_allocate_notail(archive *ar, uint64_t n, uint64_t *start) {
    // No fallback to the tail: when the cache cannot serve the request, the caller gets the
    // no-space error.
    check_allocating_caller(ar, __func__, n);
    return allocate_and_persist(ar, n, start,
                                [&](uint64_t *s) { return ar_space_preallocate_notail_locked(ar, n, s); });
}

int ar_space_preallocate(archive *ar, uint64_t n, uint8_t tag, uint64_t *start) {
    // Reserves only. The range stays pending until ar_space_persist is called with exactly the
    // same start and end.
    check_allocating_caller(ar, __func__, n);
    evl_mutex_guard g(&ar->space.lock);
    return ar_space_preallocate_locked(ar, n, tag, start);
}

int ar_space_preallocate_notail(archive *ar, uint64_t n, uint64_t *start) {
    check_allocating_caller(ar, __func__, n);
    evl_mutex_guard g(&ar->space.lock);
    return ar_space_preallocate_notail_locked(ar, n, start);
}

int ar_space_persist(archive *ar, uint64_t start, uint64_t end) {
    evl_mutex_guard g(&ar->space.lock);
    return ar_space_persist_locked(ar, start, end);
}

int ar_space_persist_locked(archive *ar, uint64_t start, uint64_t end) {
    ar_space *sp = &ar->space;
    // A reservation is persisted whole: half of one, or two neighbours joined, does not match and
    // is fatal.
    auto it = sp->pending.find(start);
    if (it == sp->pending.end() || it->second.end != end)
        evl_bug("ar#%u: no pending allocation [%llu; %llu)%s", ar->file_id, (unsigned long long)start,
                (unsigned long long)end, it == sp->pending.end() ? "" : " (its end differs)");
    return persist_pending(ar, it);
}

extern "C" ZEPX_API int ar_space_free(archive *ar, uint64_t start, uint64_t n) {
    if (int rc = check_host_range(ar, __func__, start, n))
        return rc;
    ar_space *sp = &ar->space;
    const uint64_t tail = io_tail_pg(ar, start);
    // Pages past the I/O tail are not in the archive yet, so there is nothing to free. With the
    // tail at 100, freeing [90; 110) is cut to [90; 100).
    if (start >= tail)
        return 0;
    n = std::min(n, tail - start);
    int rc;
    {
        evl_mutex_guard g(&sp->lock);
        // Freeing space that is free already is the host's mistake: refused
        // before the consistency check, which stops the process.
        lsm_umap_iter it;
        lsm_umap_iter_init(&umap(ar)->tree, &it);
        int found = umap(ar)->tree.error ? 0 : lsm_umap_lookup_ge_in_range(&it, start, start, start + n);
        lsm_umap_iter_release(&it);
        if (found > 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: %s: [%llu; %llu) is unused already", ar->file_id, __func__,
                    (unsigned long long)start, (unsigned long long)(start + n));
            return AR_E_INVALID;
        }
        rc = found < 0 ? found : ar_check_used(ar, start, n);
        if (!rc)
            rc = lsm_umap_add(umap(ar), start, start + n, UMAP_FLAG_UNUSED);
        if (!rc)
            sp->unused_bytes += n * AR_PAGE_SIZE;
    }
    // Runs after the mutex is released. Cached contents of freed pages have no further use, and
    // the pages may soon be given to another writer.
    if (ar->io.cache && ar->io.cache->invalidate_unused && ar->io.fpi)
        ar_page_cache_invalidate_page_range(ar->io.fpi, start * AR_PAGE_SIZE, (start + n) * AR_PAGE_SIZE);
    return rc;
}

int ar_reuse(archive *ar, uint64_t start, uint64_t n, uint32_t flag) {
    evl_assert(ar->io.mode != AR_MODE_READONLY);
    evl_assert(n > 0 && start < AR_SPACE_MAX_PG && n <= AR_SPACE_MAX_PG - start && flag <= 1);
    ar_space *sp = &ar->space;
    evl_mutex_guard g(&sp->lock);
    // Checked first, because the delete below removes the extents the check needs. The cache must
    // drop the range too, or a later allocation could hand it out again. The first error is
    // returned, but the remaining steps still run.
    int rc = ar_check_unused(ar, start, n, flag);
    drop_range_locked(ar, start, start + n);
    take_bytes(counter_of(sp, flag), n);
    int del = umap_del_range(ar, start, start + n);
    return rc ? rc : del;
}

bool ar_can_reuse(archive *ar, const umap_ext *piece) {
    if (piece->deleted)
        return false;
    // Ordinary unused space must carry a sequence below reuse_seq, while deallocated space may be
    // reused at once. With reuse_seq 7, an unused extent of sequence 6 qualifies and one of 7 does
    // not.
    if (piece->flag != UMAP_FLAG_DEALLOCATED && piece->seq >= umap(ar)->reuse_seq)
        return false;
    // A pending allocation touching even one page rules out the whole extent.
    return !inflight_overlaps(&ar->space, piece->offset, piece->offset + piece->len);
}

// ---- Reuse cache -------------------------------------------------------------------------------------

void ar_space_cache_drop_range(archive *ar, uint64_t start, uint64_t end) {
    evl_mutex_guard g(&ar->space.lock);
    drop_range_locked(ar, start, end);
}

void ar_space_cache_kick(archive *ar) {
    if (kick(ar, false) == kick_result::none)
        ar->space.stats.skipped_kicks++;
}

uint64_t ar_real_tail_pg(archive *ar) {
    ar_space *sp = &ar->space;
    // Also raises the counter, so the result covers both persisted data and reservations still
    // ahead of the I/O tail.
    sp->data_tail = std::max(sp->data_tail, ar->io.archive_size / AR_PAGE_SIZE);
    return sp->data_tail;
}

void ar_space_reset_chain(archive *ar) {
    ar_space *sp = &ar->space;
    // With volumes, later passes start at the present end of the archive and leave earlier pages
    // alone.
    if (ar->io.dir_flags & AR_DIR_VOLUMES)
        ar->chain_start_pg = ar->io.archive_size / AR_PAGE_SIZE;
    if (ar->io.mode != AR_MODE_REWRITE)
        return;
    // The pass is stopped and joined before the mutex is taken, since it needs that mutex to
    // finish. Clearing stop afterwards lets later kicks work again. Pending reservations are not
    // touched.
    sp->stop = 1;
    join_populate(sp);
    sp->stop = 0;
    evl_mutex_guard g(&sp->lock);
    sp->cur = nullptr;
    sp->cache.clear();
    sp->cache_cnt = 0;
    sp->cache_pgs = 0;
}

int ar_alloc_commit(archive *ar) {
    ar_space *sp = &ar->space;
    evl_mutex_guard g(&sp->lock);
    lsm_umap *m = umap(ar);
    struct region {
        uint64_t *counter;
        uint64_t *io_tail;  // bytes
    } regions[] = {{&sp->meta_tail, &ar->io.meta_tail}, {&sp->data_tail, &ar->io.archive_size}};
    for (const region &r : regions) {
        uint64_t tail = *r.io_tail / AR_PAGE_SIZE;
        // Reserved but unpersisted pages are covered by the new tail as unused, as in
        // persist_pending. With I/O tail 100 and counter 120, [100; 120) enters the map, and
        // persisting it later takes the below-tail branch.
        if (*r.counter > tail) {
            int rc = ar_check_used(ar, tail, *r.counter - tail);
            if (!rc)
                rc = lsm_umap_add(m, tail, *r.counter, UMAP_FLAG_UNUSED);
            if (rc)
                return rc;
            sp->unused_bytes += (*r.counter - tail) * AR_PAGE_SIZE;
            tail = *r.counter;
            *r.io_tail = tail * AR_PAGE_SIZE;
        }
        if (ar->io.split_size == UINT64_MAX)
            continue;
        const uint64_t split_pg = ar->io.split_size / AR_PAGE_SIZE;
        if (split_pg && tail % split_pg) {
            // Fills up to the next split boundary with deallocated space. With 256 pages per split
            // and a tail of 300, next is 512 and 212 pages are added. The reservation counter is
            // not raised here; the next reservation catches up through the larger of the two.
            const uint64_t next = (tail / split_pg + 1) * split_pg;
            if (int rc = lsm_umap_add(m, tail, next, UMAP_FLAG_DEALLOCATED))
                return rc;
            sp->deallocated_bytes += (next - tail) * AR_PAGE_SIZE;
            *r.io_tail = next * AR_PAGE_SIZE;
        }
    }
    return 0;
}

// ---- Consistency checks ----------------------------------------------------------------------------

int ar_check_used(archive *ar, uint64_t start, uint64_t n) {
    lsm_umap *m = umap(ar);
    // A map already in error cannot answer lookups, so the check is skipped.
    if (m->tree.error)
        return 0;
    const uint64_t end = start + n;
    lsm_umap_iter it;
    lsm_umap_iter_init(&m->tree, &it);
    int r = lsm_umap_lookup_ge_in_range(&it, start, start, end);
    const umap_ext p = it.ext;
    lsm_umap_iter_release(&it);
    if (r > 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: bug: unused extent %c[%llu; %llu):%llu found inside used area [%llu; %llu)",
                ar->file_id, p.flag ? 'd' : 'u', (unsigned long long)p.offset,
                (unsigned long long)(p.offset + p.len), (unsigned long long)p.seq, (unsigned long long)start,
                (unsigned long long)end);
        evl_bug("ar#%u: unused space inside a used range", ar->file_id);
    }
    // Only an overlap is fatal; a failed lookup goes back to the caller as its error code.
    return r < 0 ? r : 0;
}

int ar_check_unused(archive *ar, uint64_t start, uint64_t n, uint32_t flag) {
    lsm_umap *m = umap(ar);
    if (m->tree.error)
        return 0;
    const uint64_t end = start + n;
    lsm_umap_iter it;
    lsm_umap_iter_init(&m->tree, &it);
    // pos is the first page not yet shown to be unused, so each extent must begin no later than
    // pos. For [10; 30) with extents [10; 20) and [22; 30), the second starts past pos 20, and the
    // gap [20; 22) is fatal.
    uint64_t pos = start;
    int r = lsm_umap_lookup_ge_in_range(&it, start, start, end);
    for (; r > 0; r = lsm_umap_lookup_next_in_range(&it, start, end)) {
        const umap_ext p = it.ext;
        if (p.offset > pos) {
            lsm_umap_iter_release(&it);
            evl_log(EVL_LOG_ERR, "ar#%u: bug: used extent [%llu; %llu) inside unused [%llu; %llu)", ar->file_id,
                    (unsigned long long)pos, (unsigned long long)p.offset, (unsigned long long)start,
                    (unsigned long long)end);
            evl_bug("ar#%u: used space inside an unused range", ar->file_id);
        }
        // The caller charges the whole range to one byte counter, so a mix of kinds would leave
        // both counters wrong.
        if (p.flag != flag) {
            lsm_umap_iter_release(&it);
            evl_log(EVL_LOG_ERR, "ar#%u: bug: %s extent [%llu; %llu) inside %s [%llu; %llu)", ar->file_id,
                    flag_name(p.flag), (unsigned long long)p.offset, (unsigned long long)(p.offset + p.len),
                    flag_name(flag), (unsigned long long)start, (unsigned long long)end);
            evl_bug("ar#%u: unused space of the other kind inside an unused range", ar->file_id);
        }
        pos = p.offset + p.len;
    }
    lsm_umap_iter_release(&it);
    if (r < 0)
        return r;
    // Catches a gap at the end, which the loop cannot see because no extent follows it.
    if (pos < end) {
        evl_log(EVL_LOG_ERR, "ar#%u: bug: used extent [%llu; %llu) inside unused [%llu; %llu)", ar->file_id,
                (unsigned long long)pos, (unsigned long long)end, (unsigned long long)start,
                (unsigned long long)end);
        evl_bug("ar#%u: used space inside an unused range", ar->file_id);
    }
    return 0;
}

// ---- Page writers ------------------------------------------------------------------------------------

int ar_space_alloc_pages(pagevec *v, bool preallocate, uint8_t tag) {
    evl_assert(v->io && v->io->owner && v->count > 0);
    archive *ar = v->io->owner;
    const uint64_t n = uint64_t(v->count);
    // Held across both the allocation and the write; the allocating calls insist on it.
    evl_mutex_guard g(&ar->space.write_lock);
    uint64_t start = 0;
    // A preallocated range is written while still pending, and the caller has to persist it later.
    // Otherwise it is persisted before the write.
    int rc = preallocate ? ar_space_preallocate(ar, n, tag, &start) : ar_space_allocate(ar, n, tag, &start);
    if (rc)
        return rc;
    // A failed write does not give the pages back.
    rc = pagevec_write(v, start * AR_PAGE_SIZE, tag);
    int acc = ar_autocommit_account(&ar->io, uint32_t(n * AR_PAGE_SIZE));
    // The pages are accounted for in either case, and a write error takes precedence over an
    // accounting one.
    return rc ? rc : acc;
}
