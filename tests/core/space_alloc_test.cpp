// Space allocator: tail allocations and persist order in append mode, reuse
// from the populated cache in rewrite mode (reuse sequence, deallocated
// pieces, small extents never cached, the 128/129 rule for the current
// extent), freeing clipped at the tail and host arguments, allocations
// waiting for a populate pass, populate batches and the cache limit,
// dropping ranges from the cache, chain resets, compaction targets, the
// object-storage commit, the consistency checks, the page-writer entry, and
// a per-page model over random allocations, persists, frees and passes.

#include "core/space_alloc.h"

#include <zepx/ar_error.h>
#include <zepx/ar_space.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "index/lsm.h"
#include "index/lsm_umap.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "runtime/evl_sync.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Shows up as "ar#7" in the log lines the tests look for. Those texts are spelled out in full, so
// a change here must be carried into them.
constexpr uint32_t FILE_ID = 7;

// The map's free pieces, neighbours of one flag joined: "u[10,20) d[20,30)".
std::string umap_str(lsm_umap *m) {
    lsm_umap_iter it;
    lsm_umap_iter_init(&m->tree, &it);
    std::string out;
    uint64_t rs = 0, re = 0;
    int rf = -1;
    // Writes out the run collected so far. rf is -1 until the first entry is seen, so the last
    // call on an empty map adds nothing and the result is the empty string.
    auto flush = [&] {
        if (rf < 0)
            return;
        if (!out.empty())
            out += " ";
        out += (rf ? "d[" : "u[") + std::to_string(rs) + "," + std::to_string(re) + ")";
    };
    int r;
    // A positive result means an entry was found, 0 the end of the map and anything else an error.
    // That is why r is checked after the loop: a failed lookup would otherwise pass for a short
    // map.
    for (r = lsm_umap_lookup_ge(&it, 0); r > 0; r = lsm_umap_lookup_next(&it)) {
        const umap_ext &p = it.ext;
        // Joins on flag and position and leaves the sequence out. Pages [10,15) freed at commit 1
        // and [15,20) freed at commit 2 are two map entries but print as u[10,20), so the text
        // cannot show how the map splits its entries.
        if (rf == p.flag && re == p.offset) {
            re += p.len;
            continue;
        }
        flush();
        rs = p.offset;
        re = p.offset + p.len;
        rf = p.flag;
    }
    EXPECT_EQ(r, 0);
    flush();
    lsm_umap_iter_release(&it);
    return out;
}

// The cached extents in order: "[1000,1300) [5000,5300)".
std::string cache_str(const archive *ar) {
    std::string out;
    for (const auto &[key, k] : ar->space.cache) {
        if (!out.empty())
            out += " ";
        out += "[" + std::to_string(k.start) + "," + std::to_string(k.end) + ")";
    }
    return out;
}

// The cache's own bookkeeping: count, total and disjoint, ordered extents.
void expect_cache_consistent(const archive *ar) {
    const ar_space *sp = &ar->space;
    uint64_t sum = 0, prev_end = 0;
    for (const auto &[key, k] : sp->cache) {
        // The key is the end of the extent. Allocations take pages from the front and move only
        // start, so the key stays valid: [1000,1300) turns into [1008,1300), still under 1300.
        // Cutting an extent from behind changes its end and needs a new key.
        EXPECT_EQ(key, k.end);
        EXPECT_LE(k.start, k.end);
        EXPECT_LE(prev_end, k.start) << "cached extents overlap";
        prev_end = k.end;
        sum += k.end - k.start;
    }
    EXPECT_EQ(sp->cache_cnt, sp->cache.size());
    EXPECT_EQ(sp->cache_pgs, sum);
}

// Gives up the processor until the pass has cleared populate_co. It has to run in a coroutine, or
// the pass would get no turn, and it returns at once when no pass was started.
void wait_populate(archive *ar) {
    while (ar->space.populate_co)
        evl_co_schedule();
}

// Advances the map's reuse sequence and runs one populate pass to its end.
void populate(archive *ar, lsm_umap *m, uint64_t reuse_seq) {
    // Must be set before the kick, because a pass takes an unused piece only when its sequence is
    // below reuse_seq: pages freed at 1 need at least 2. The kick may also start nothing, for
    // instance while the cache still holds extents.
    m->reuse_seq = reuse_seq;
    ar_space_cache_kick(ar);
    wait_populate(ar);
}

// Frees [start, end) at commit sequence `seq`.
void free_at(archive *ar, lsm_umap *m, uint64_t start, uint64_t end, uint64_t seq) {
    // The map stamps the freed piece with the commit sequence of the moment, so it is set first.
    // The ASSERT below leaves only this helper; a test that calls it runs on after a failure.
    m->commit_seq = seq;
    ASSERT_EQ(ar_space_free(ar, start, end - start), 0) << start;
}

// Allocates n pages with the write mutex held; returns the first page.
uint64_t alloc(archive *ar, uint64_t n, uint8_t tag = 3) {
    evl_mutex_guard w(&ar->space.write_lock);
    // Starts as a page number no test expects, so a failed allocation shows up in the caller's
    // comparison as well as in the check of the return code.
    uint64_t s = UINT64_MAX;
    EXPECT_EQ(ar_space_allocate(ar, n, tag, &s), 0);
    return s;
}

// Unlike alloc, leaves the range pending: the pages are handed out but count as written only after
// ar_space_persist is called with the same start and end. Until then the range sits in the pending
// and inflight maps.
uint64_t prealloc(archive *ar, uint64_t n, uint8_t tag = 3) {
    evl_mutex_guard w(&ar->space.write_lock);
    uint64_t s = UINT64_MAX;
    EXPECT_EQ(ar_space_preallocate(ar, n, tag, &s), 0);
    return s;
}

// Filled by position in the tests, as in {AR_MODE_REWRITE, 10000}, so the order of the members
// matters and a new one belongs at the end. tail_pg is in pages; with_archive turns it into bytes.
struct arch_opts {
    uint32_t mode = AR_MODE_APPEND;
    uint64_t tail_pg = 100;
    uint32_t dir_flags = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN;
    // The map's tree pages come from the allocator itself and it merges.
    bool own_space = false;
};

// The space callbacks an archive gives its maps.
int tree_alloc_pages(lsm_tree *, pagevec *v) { return ar_space_alloc_pages(v, true, LSM_IO_TAG); }
// Turns a first page and a count into the half-open range the allocator wants. It is needed
// because the allocation callback passes true and so only reserves the pages: without it a merge's
// tree pages would stay pending.
int tree_persist_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    return ar_space_persist(static_cast<archive *>(t->cb_ctx), first, first + count);
}
int tree_free_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    return ar_space_free(static_cast<archive *>(t->cb_ctx), first, count);
}

// An archive object whose I/O object is bound to an in-memory back end, with
// an unused-space map (merges suspended) on it, as an open leaves them.
class SpaceAlloc : public io_store_fixture {
protected:
    // Runs fn inside a coroutine on a fresh archive and takes everything down again. A test may
    // call it several times; each call replaces the back end of the one before, so no pages or log
    // entries carry over.
    void with_archive(const arch_opts &o, const std::function<void(archive *, lsm_umap *)> &fn) {
        if (tb_)
            co([&] { tb_.reset(); });
        open_store(store_kind::memory, "space");
        tb_->set_dir_flags(o.dir_flags);
        int r = run([&] {
            archive *ar = archive_alloc();
            if (!ar)
                return -1;
            ar->file_id = FILE_ID;
            ar_io_dir *dir = tb_->open_root();
            ar_io_set_dir(&ar->io, dir, name_.c_str(), o.mode);
            ar_io_dir_put(dir);
            // Sets the tail in bytes without writing a page. Everything below it that is not in
            // the map counts as used, which lets the tests free such pages without having
            // allocated them.
            ar->io.archive_size = o.tail_pg * AR_PAGE_SIZE;
            // No commit-info pages here: the accounting of written bytes
            // only counts (the last one is far ahead of the tail).
            ar->last_ci_offs = UINT64_MAX / 2;
            lsm_desc d = {};
            d.name = "umap";
            d.tag = 'U';
            if (o.own_space) {
                d.alloc_pages = tree_alloc_pages;
                d.persist_pages = tree_persist_pages;
                d.free_pages = tree_free_pages;
                d.ctx = ar;
            }
            lsm_umap *m = lsm_umap_create(&ar->io, &d);
            // With suspended merges the entries stay as the test made them. A map that keeps its
            // tree in the archive has to merge, as the merges are what exercise its callbacks, so
            // it is left running and waited for below.
            if (!o.own_space)
                lsm_automerge_suspend(&m->tree);
            ar->unused_map = &m->tree;
            // Pages freed without setting a sequence carry 1, and so become reusable once
            // reuse_seq is 2.
            m->commit_seq = 1;
            fn(ar, m);
            // Merges call back into the allocator through d.ctx, so they have to end while the
            // archive still has one.
            if (o.own_space) {
                EXPECT_EQ(lsm_merge_wait_all(&m->tree), 0);
            }
            // Comes before the map is released: it ends a populate pass that may still be running,
            // and such a pass reads the map.
            ar_alloc_fini(ar);
            lsm_fini(&m->tree);
            lsm_free(&m->tree);
            ar->unused_map = nullptr;
            return archive_free(ar);
        });
        EXPECT_EQ(r, 0);
    }
};

// ---- Append mode ------------------------------------------------------------------------------------

TEST_F(SpaceAlloc, AppendTailAllocationsAndPersistOrder) {
    with_archive({}, [&](archive *ar, lsm_umap *m) {
        ar_space *sp = &ar->space;
        // The reservations are placed one behind the other, 100 to 110 and 110 to 120. Only
        // ar_real_tail_pg counts them; archive_size moves when a range is persisted.
        uint64_t a = prealloc(ar, 10), b = prealloc(ar, 10);
        EXPECT_EQ(a, 100u);
        EXPECT_EQ(b, 110u);
        EXPECT_EQ(ar->io.archive_size, 100 * AR_PAGE_SIZE) << "reserving does not move the I/O tail";
        EXPECT_EQ(ar_real_tail_pg(ar), 120u);

        // The second persisted first: the tail jumps over the first, which
        // becomes unused until it is persisted itself.
        ASSERT_EQ(ar_space_persist(ar, b, b + 10), 0);
        EXPECT_EQ(umap_str(m), "u[100,110)");
        EXPECT_EQ(sp->unused_bytes, 10 * AR_PAGE_SIZE);
        EXPECT_EQ(ar->io.archive_size, 120 * AR_PAGE_SIZE);
        EXPECT_EQ(sp->pending.size(), 1u);

        ASSERT_EQ(ar_space_persist(ar, a, a + 10), 0);
        EXPECT_EQ(umap_str(m), "");
        EXPECT_EQ(sp->unused_bytes, 0u);
        EXPECT_EQ(ar->io.archive_size, 120 * AR_PAGE_SIZE);
        EXPECT_TRUE(sp->pending.empty());
        EXPECT_TRUE(sp->inflight.empty());

        // Three pending: persisting the last returns both earlier ones, once.
        uint64_t c = prealloc(ar, 5), d = prealloc(ar, 5), e = prealloc(ar, 5);
        // The three ranges start at 120, 125 and 130. Persisting the last moves the tail to 135
        // and puts [120,130) in the map as unused. Each later persist takes its own five pages out
        // again, so the unused bytes end at 0.
        ASSERT_EQ(ar_space_persist(ar, e, e + 5), 0);
        EXPECT_EQ(umap_str(m), "u[120,130)");
        ASSERT_EQ(ar_space_persist(ar, d, d + 5), 0);
        EXPECT_EQ(umap_str(m), "u[120,125)");
        ASSERT_EQ(ar_space_persist(ar, c, c + 5), 0);
        EXPECT_EQ(umap_str(m), "");
        EXPECT_EQ(sp->unused_bytes, 0u);

        // Append mode never reuses, not even freed space.
        free_at(ar, m, 100, 110, 1);
        m->reuse_seq = 5;
        // Pages 100 to 109 are free and old enough, yet the request goes to the tail: 135 + 8 =
        // 143. The variant without a tail below has nothing to fall back on in append mode and
        // fails.
        EXPECT_EQ(alloc(ar, 8), 135u);
        EXPECT_EQ(ar->io.archive_size, 143 * AR_PAGE_SIZE);
        EXPECT_EQ(umap_str(m), "u[100,110)");
        EXPECT_EQ(sp->populate_co, nullptr);
        {
            evl_mutex_guard w(&sp->write_lock);
            uint64_t s = 0;
            EXPECT_EQ(ar_space_allocate_notail(ar, 8, &s), AR_E_SPACE_ALLOC);
        }
        EXPECT_EQ(sp->stats.populate_passes, 0u);
    });
}

// ---- Rewrite mode: reuse ----------------------------------------------------------------------------

TEST_F(SpaceAlloc, RewriteReusesOldEnoughExtentsFromTheCache) {
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        ar_space *sp = &ar->space;
        free_at(ar, m, 1000, 1300, 1);  // 300 pages, old enough
        free_at(ar, m, 3000, 3200, 1);  // 200 pages: never cached
        free_at(ar, m, 5000, 5400, 2);  // freed in the commit that is not reusable yet
        // Deallocated padding is reusable whatever its sequence.
        m->commit_seq = 9;
        // Writes to the map directly and so passes by the allocator's byte counters. The next line
        // has to add the 300 pages by hand, or the counter would go wrong once they are taken.
        ASSERT_EQ(lsm_umap_add(m, 7000, 7300, UMAP_FLAG_DEALLOCATED), 0);
        sp->deallocated_bytes += 300 * AR_PAGE_SIZE;

        // With reuse sequence 2, [1000,1300) freed at 1 qualifies and [5000,5400) freed at 2 does
        // not, as the sequence has to be strictly lower. The deallocated piece was added at 9 and
        // qualifies all the same.
        populate(ar, m, 2);
        EXPECT_EQ(cache_str(ar), "[1000,1300) [7000,7300)");
        EXPECT_EQ(sp->stats.populate_passes, 1u);
        EXPECT_EQ(sp->populate_seq, 2u);

        EXPECT_EQ(alloc(ar, 8), 1000u);
        EXPECT_EQ(alloc(ar, 8), 1008u);
        EXPECT_EQ(cache_str(ar), "[1016,1300) [7000,7300)");
        EXPECT_EQ(umap_str(m), "u[1016,1300) u[3000,3200) u[5000,5400) d[7000,7300)");
        EXPECT_EQ(sp->unused_bytes, (284 + 200 + 400) * AR_PAGE_SIZE);
        EXPECT_EQ(sp->stats.reused_pgs, 16u);
        EXPECT_EQ(sp->stats.reuse_cnt, 2u);
        EXPECT_EQ(ar->io.archive_size, 10000 * AR_PAGE_SIZE);

        // Taking a deallocated extent lowers the deallocated bytes.
        EXPECT_EQ(alloc(ar, 290), 7000u);
        EXPECT_EQ(sp->deallocated_bytes, 10 * AR_PAGE_SIZE);
        EXPECT_EQ(umap_str(m), "u[1016,1300) u[3000,3200) u[5000,5400) d[7290,7300)");

        // Nothing fits and no pass is due: the tail.
        EXPECT_EQ(alloc(ar, 300), 10000u);
        EXPECT_EQ(ar->io.archive_size, 10300 * AR_PAGE_SIZE);
        EXPECT_GE(sp->stats.failed_searches, 1u);

        // The next commit makes [5000, 5400) reusable; a pass runs only once
        // the cache is empty.
        m->reuse_seq = 3;
        ar_space_cache_kick(ar);
        EXPECT_EQ(sp->populate_co, nullptr);
        // The extents, both counters and cur have to be reset together: cur points at a cached
        // extent and would be left dangling, and counters that still show entries would not match
        // the empty cache.
        sp->cache.clear();
        sp->cache_cnt = 0;
        sp->cache_pgs = 0;
        sp->cur = nullptr;
        populate(ar, m, 3);
        EXPECT_EQ(cache_str(ar), "[1016,1300) [5000,5400)");
        expect_cache_consistent(ar);
    });
}

TEST_F(SpaceAlloc, UsedUpExtentLeavesTheCacheAndItsPagesCanBeCachedAgain) {
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 1000, 1300, 1);
        populate(ar, m, 2);
        // 44 + 256 uses up the 300 pages exactly. An extent emptied by allocations leaves the
        // cache and clears cur, but does not count as dropped.
        EXPECT_EQ(alloc(ar, 44), 1000u);
        EXPECT_EQ(alloc(ar, 256), 1044u);
        EXPECT_EQ(cache_str(ar), "");
        EXPECT_EQ(ar->space.cur, nullptr);
        EXPECT_EQ(ar->space.stats.dropped_exts, 0u);
        // The same pages freed and cached again end where the old extent did.
        free_at(ar, m, 1000, 1300, 3);
        // The freed pages end at 1300 again, the key of the extent used up before. An entry left
        // behind under that key would stand in the way of the new one.
        populate(ar, m, 4);
        EXPECT_EQ(cache_str(ar), "[1000,1300)");
        EXPECT_EQ(alloc(ar, 300), 1000u);
        expect_cache_consistent(ar);
    });
}

TEST_F(SpaceAlloc, CanReuseTable) {
    const struct {
        const char *name;
        uint8_t flag;
        uint64_t seq, reuse_seq;
        uint64_t offset;
        uint32_t len;
        bool want;
    } cases[] = {
        {"unused below the reuse sequence", 0, 1, 2, 10, 5, true},
        {"unused at the reuse sequence", 0, 2, 2, 10, 5, false},
        {"unused above the reuse sequence", 0, 3, 2, 10, 5, false},
        {"deallocated above the reuse sequence", 1, 5, 2, 10, 5, true},
        {"deallocated with reuse sequence 0", 1, 0, 0, 10, 5, true},
        {"overlapping a pending range", 0, 1, 2, 95, 6, false},
        {"deallocated overlapping a pending range", 1, 1, 2, 105, 100, false},
        {"touching a pending range", 0, 1, 2, 90, 10, true},
        {"right after a pending range", 0, 1, 2, 110, 10, true},
    };
    with_archive({AR_MODE_REWRITE, 100}, [&](archive *ar, lsm_umap *m) {
        uint64_t s = prealloc(ar, 10);  // pending [100, 110)
        ASSERT_EQ(s, 100u);
        for (const auto &c : cases) {
            m->reuse_seq = c.reuse_seq;
            // Filled by position: first page, length, sequence, a zero and the flag. Ranges are
            // half open, so [90,100) only touches the pending [100,110) and passes, while [95,101)
            // shares page 100 and is refused. Overlap with a pending range outweighs both the
            // sequence and the flag.
            umap_ext p = {c.offset, c.len, c.seq, 0, c.flag};
            EXPECT_EQ(ar_can_reuse(ar, &p), c.want) << c.name;
        }
        ASSERT_EQ(ar_space_persist(ar, s, s + 10), 0);
    });
}

TEST_F(SpaceAlloc, CurrentExtentLeftWith128PagesIsDroppedWith129Kept) {
    // 400 - 272 leaves 128 pages, which are given up when the search moves on; 400 - 271 leaves
    // 129, which stay. The second extent ends as [5200,5300) in both rows: its 100 pages remain
    // cached although an extent that small would not have been added.
    const struct {
        uint64_t taken;
        bool dropped;
        const char *cache_after;
    } cases[] = {
        {272, true, "[5200,5300)"},
        {271, false, "[1271,1400) [5200,5300)"},
    };
    for (const auto &c : cases) {
        with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
            free_at(ar, m, 1000, 1400, 1);
            free_at(ar, m, 5000, 5300, 1);
            populate(ar, m, 2);
            EXPECT_EQ(alloc(ar, c.taken), 1000u);
            log_capture cap;
            // 200 pages do not fit the current extent: the search switches.
            EXPECT_EQ(alloc(ar, 200), 5000u);
            EXPECT_EQ(cache_str(ar), c.cache_after) << c.taken;
            EXPECT_EQ(ar->space.stats.dropped_exts, c.dropped ? 1u : 0u);
            EXPECT_EQ(ar->space.stats.dropped_pgs, c.dropped ? 128u : 0u);
            EXPECT_EQ(cap.count("ar#7: left unused extent [1272; 1400) pgs", EVL_LOG_DEBUG), c.dropped ? 1u : 0u);
            // A dropped extent only leaves the cache: its pages stay unused.
            uint64_t left = 1000 + c.taken;
            EXPECT_EQ(umap_str(m), "u[" + std::to_string(left) + ",1400) u[5200,5300)");
            expect_cache_consistent(ar);
        });
    }
}

// ---- Freeing and host arguments ----------------------------------------------------------------------

TEST_F(SpaceAlloc, FreeIsClippedAtTheTailAndRefusesBadRanges) {
    // The rows build on each other: the map text of a row includes what earlier rows freed. The
    // rows with huge counts make start + n wrap around, 1 + UINT64_MAX being 0, so a test of the
    // sum alone would let them through.
    const struct {
        uint64_t start, n;
        int rc;
        const char *umap_after;
    } cases[] = {
        {10, 5, 0, "u[10,15)"},
        {90, 20, 0, "u[10,15) u[90,100)"},    // ends past the tail: cut there
        {100, 5, 0, "u[10,15) u[90,100)"},    // at the tail: nothing
        {150, 1, 0, "u[10,15) u[90,100)"},    // past it: nothing
        {20, 0, AR_E_INVALID, "u[10,15) u[90,100)"},
        {AR_SPACE_MAX_PG, 1, AR_E_INVALID, "u[10,15) u[90,100)"},
        {AR_SPACE_MAX_PG - 1, 2, AR_E_INVALID, "u[10,15) u[90,100)"},
        {1, UINT64_MAX, AR_E_INVALID, "u[10,15) u[90,100)"},
        {UINT64_MAX, UINT64_MAX, AR_E_INVALID, "u[10,15) u[90,100)"},
    };
    with_archive({}, [&](archive *ar, lsm_umap *m) {
        log_capture cap;
        for (const auto &c : cases) {
            EXPECT_EQ(ar_space_free(ar, c.start, c.n), c.rc) << c.start << "+" << c.n;
            EXPECT_EQ(umap_str(m), c.umap_after) << c.start << "+" << c.n;
        }
        // 5 pages from the first row and 10 from the second, whose [90,110) was cut at the tail
        // 100. The cut part must not be counted, or the bytes would no longer match the map.
        EXPECT_EQ(ar->space.unused_bytes, 15 * AR_PAGE_SIZE);
        EXPECT_EQ(cap.count("ar#7: ar_space_free: invalid range", EVL_LOG_ERR), 5u);

        evl_mutex_guard w(&ar->space.write_lock);
        uint64_t s = 0;
        ar->io.mode = AR_MODE_READONLY;
        EXPECT_EQ(ar_space_free(ar, 10, 1), AR_E_READ_ONLY);
        EXPECT_EQ(ar_space_allocate_tail(ar, 1, &s), AR_E_READ_ONLY);
        EXPECT_EQ(cap.count("readonly archive", EVL_LOG_ERR), 2u);
        ar->io.mode = AR_MODE_APPEND;

        EXPECT_EQ(ar_space_allocate_tail(ar, 0, &s), AR_E_INVALID);
        // With the tail at 100, AR_SPACE_MAX_PG - 100 pages are left. One more than that is
        // refused and leaves the tail where it was; exactly that many are granted a few lines
        // down, and then not even one page fits.
        EXPECT_EQ(ar_space_allocate_tail(ar, AR_SPACE_MAX_PG - 99, &s), AR_E_INVALID);
        EXPECT_EQ(ar_space_allocate_tail(ar, UINT64_MAX, &s), AR_E_INVALID);
        EXPECT_EQ(ar->io.archive_size, 100 * AR_PAGE_SIZE);
        EXPECT_EQ(ar_space_allocate_tail(ar, AR_SPACE_MAX_PG - 100, &s), 0) << "the whole rest of the space";
        EXPECT_EQ(s, 100u);
        EXPECT_EQ(ar->io.archive_size, AR_SPACE_MAX_PG * AR_PAGE_SIZE);
        EXPECT_EQ(ar_space_allocate_tail(ar, 1, &s), AR_E_INVALID);

    });
}

TEST_F(SpaceAlloc, AllocateTailIgnoresReusableSpaceInRewriteMode) {
    with_archive({AR_MODE_REWRITE, 5000}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 1000, 1400, 1);
        populate(ar, m, 2);
        evl_mutex_guard w(&ar->space.write_lock);
        uint64_t s = 0;
        // Takes page 5000 although [1000,1400) is cached and would do, and leaves the cache as it
        // is. Callers that need pages at the end can rely on that in rewrite mode too.
        ASSERT_EQ(ar_space_allocate_tail(ar, 1, &s), 0);
        EXPECT_EQ(s, 5000u);
        EXPECT_EQ(ar->io.archive_size, 5001 * AR_PAGE_SIZE);
        EXPECT_EQ(cache_str(ar), "[1000,1400)");
    });
}

// ---- Populate passes -------------------------------------------------------------------------------

TEST_F(SpaceAlloc, WaitingAllocationIsWokenByAPopulateBatch) {
    with_archive({AR_MODE_REWRITE, 100000}, [&](archive *ar, lsm_umap *m) {
        ar_space *sp = &ar->space;
        free_at(ar, m, 1000, 1300, 1);
        // Enough single pieces behind it for more than one batch.
        m->commit_seq = 1;
        // Every second page from 2000 on is freed, so no two pieces touch and none is large enough
        // to cache. With [1000,1300) that makes 601 entries, more than two batches of 256, and the
        // pass is still busy when the allocation returns.
        for (uint64_t i = 0; i < 600; i++)
            ASSERT_EQ(ar_space_free(ar, 2000 + 2 * i, 1), 0);
        m->reuse_seq = 2;

        log_capture cap;
        // The cache is empty, so the request starts a pass and waits. Its 8 pages are raised to a
        // wish for 256, as the log line shows. The first batch finds [1000,1300), which meets the
        // wish and wakes the waiter.
        EXPECT_EQ(alloc(ar, 8), 1000u);
        EXPECT_EQ(cap.count("ar#7: alloc: waiting for 256 pages, want=256(1), has=0(0)", EVL_LOG_DEBUG), 1u);
        EXPECT_NE(sp->populate_co, nullptr) << "woken after the first batch, not at the end of the pass";
        EXPECT_EQ(sp->nr_waiters, 0u);
        EXPECT_EQ(sp->want_pgs, 0u);
        EXPECT_EQ(sp->stats.populate_passes, 1u);
        wait_populate(ar);
        EXPECT_EQ(cache_str(ar), "[1008,1300)");
        // The pass went through to the end of the last piece: 2000 + 2 * 599 = 3198, plus its one
        // page.
        EXPECT_EQ(sp->populate_pos, 3199u);
        expect_cache_consistent(ar);
    });
}

TEST_F(SpaceAlloc, PopulateBatchesRunsAndTheCacheLimit) {
    // Adjacent one-page pieces of two sequences stay separate entries; a
    // batch examines 256 of them and a run never continues into the next.
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        // The sequences alternate between 1 and 2, both below 3. 600 pieces make batches of 256,
        // 256 and 88. The first two give extents of 256 pages each, kept apart although they
        // touch; the 88 pages of the last are too few to cache.
        for (uint64_t i = 0; i < 600; i++)
            free_at(ar, m, 1000 + i, 1001 + i, 1 + i % 2);
        populate(ar, m, 3);
        EXPECT_EQ(cache_str(ar), "[1000,1256) [1256,1512)");
        EXPECT_EQ(ar->space.populate_seq, 3u) << "the map was exhausted";
        expect_cache_consistent(ar);
    });
    // A full cache ends the pass and lets a later kick start another.
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        ar_space *sp = &ar->space;
        for (uint64_t i = 0; i < 5; i++)
            free_at(ar, m, 1000 + 1000 * i, 1300 + 1000 * i, 1);
        sp->cache_limit = 3;
        populate(ar, m, 2);
        EXPECT_EQ(cache_str(ar), "[1000,1300) [2000,2300) [3000,3300)");
        // Stays 0 because the limit of 3 stopped the pass before the end of the map. populate_seq
        // records a sequence only once the whole map was searched; setting it here would hide the
        // two extents left over.
        EXPECT_EQ(sp->populate_seq, 0u);
        uint64_t skipped = sp->stats.skipped_kicks;
        ar_space_cache_kick(ar);  // the cache holds entries: no pass
        EXPECT_EQ(sp->populate_co, nullptr);
        EXPECT_EQ(sp->stats.skipped_kicks, skipped + 1);
        expect_cache_consistent(ar);
    });
    // A pass stopped by fini ends after its batch.
    with_archive({AR_MODE_REWRITE, 100000}, [&](archive *ar, lsm_umap *m) {
        // 2000 pieces of 299 pages with one used page between them, so they cannot join. They fill
        // about eight batches, which leaves a pass for ar_alloc_fini to stop.
        for (uint64_t i = 0; i < 2000; i++)
            free_at(ar, m, 1000 + 300 * i, 1299 + 300 * i, 1);
        m->reuse_seq = 2;
        ar_space_cache_kick(ar);
        ASSERT_NE(ar->space.populate_co, nullptr);
        EXPECT_STREQ(evl_co_get_name(ar->space.populate_co), "unused cache popoulate coroutine");
        // with_archive calls the same function again on its way out, so it has to work on an
        // allocator that is already shut down.
        ar_alloc_fini(ar);
        EXPECT_EQ(ar->space.populate_co, nullptr);
        EXPECT_TRUE(ar->space.cache.empty());
    });
}

// Compaction drops a range from the cache and then takes it back; a pass
// that runs in between must not leave those pages cached.
TEST_F(SpaceAlloc, ReuseTakesTheRangeOutOfTheCache) {
    with_archive({AR_MODE_REWRITE, 200000}, [&](archive *ar, lsm_umap *m) {
        for (uint64_t i = 0; i < 600; i++)
            free_at(ar, m, 1000 + 300 * i, 1299 + 300 * i, 1);
        // The cache is still empty, so the drop changes nothing. The pass started next is free to
        // cache the range again, which is the order of events the test is after.
        ar_space_cache_drop_range(ar, 1000, 1299);
        m->reuse_seq = 2;
        ar_space_cache_kick(ar);
        evl_co_schedule();  // the pass caches its first batch and yields
        ASSERT_NE(ar->space.populate_co, nullptr);
        // 1299 is the end of the first extent and thus its key. The check makes sure the range
        // really is cached when ar_reuse runs; otherwise the checks after it would prove nothing.
        ASSERT_EQ(ar->space.cache.count(1299), 1u);
        ASSERT_EQ(ar_reuse(ar, 1000, 299, 0), 0);
        EXPECT_EQ(ar->space.cache.count(1299), 0u);
        wait_populate(ar);
        EXPECT_EQ(ar->space.cache.count(1299), 0u);
        EXPECT_EQ(ar->space.cache_cnt, 599u);
        EXPECT_EQ(ar->space.unused_bytes, 599 * 299 * AR_PAGE_SIZE);
        expect_cache_consistent(ar);
    });
}

// ---- Dropping ranges -----------------------------------------------------------------------------------

TEST_F(SpaceAlloc, DropRangeKeepsOnlyLargeParts) {
    // An extent hit by the range is split, and a part stays only with 256 pages or more: dropping
    // [1256,1744) from [1000,2000) leaves 256 on each side, while [1255,1745) leaves 255 and loses
    // both. The map stays the same in each row, so lost parts are still free and a later pass can
    // find them.
    const struct {
        uint64_t start, end;
        const char *cache_after;
    } cases[] = {
        {1300, 1500, "[1000,1300) [1500,2000)"},  // both sides keep 256 or more
        {1100, 1500, "[1500,2000)"},              // 100 before: the extent goes, the tail stays
        {1300, 1800, "[1000,1300)"},              // 200 after: lost
        {1256, 1744, "[1000,1256) [1744,2000)"},  // exactly 256 on each side
        {1255, 1745, ""},                         // 255 on each side
        {900, 2100, ""},
        {1000, 1001, "[1001,2000)"},
        {2000, 2100, "[1000,2000)"},  // touching: untouched
        {500, 1000, "[1000,2000)"},
    };
    for (const auto &c : cases) {
        with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
            free_at(ar, m, 1000, 2000, 1);
            populate(ar, m, 2);
            ASSERT_EQ(cache_str(ar), "[1000,2000)");
            ar_space_cache_drop_range(ar, c.start, c.end);
            EXPECT_EQ(cache_str(ar), c.cache_after) << c.start << "-" << c.end;
            EXPECT_EQ(umap_str(m), "u[1000,2000)");
            expect_cache_consistent(ar);
        });
    }
    // Removing the current extent forgets it; allocations carry on from
    // what is left.
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 1000, 2000, 1);
        populate(ar, m, 2);
        EXPECT_EQ(alloc(ar, 8), 1000u);
        ASSERT_NE(ar->space.cur, nullptr);
        // The range starts right at the front of the current extent [1008,2000), so nothing is
        // left before it. The part behind it goes back in as [1100,2000), but cur is cleared and
        // the next allocation has to search for it.
        ar_space_cache_drop_range(ar, 1008, 1100);
        EXPECT_EQ(ar->space.cur, nullptr);
        EXPECT_EQ(cache_str(ar), "[1100,2000)");
        EXPECT_EQ(alloc(ar, 8), 1100u);
        // The current extent cut from behind stays current.
        ar_space_cache_drop_range(ar, 1500, 2000);
        EXPECT_EQ(cache_str(ar), "[1108,1500)");
        EXPECT_NE(ar->space.cur, nullptr);
        EXPECT_EQ(alloc(ar, 8), 1108u);
        expect_cache_consistent(ar);
    });
}

// ---- Chain reset --------------------------------------------------------------------------------------

TEST_F(SpaceAlloc, ChainResetLimitsPassesToTheNewChain) {
    with_archive({AR_MODE_REWRITE, 5000}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 1000, 1400, 1);
        populate(ar, m, 2);
        EXPECT_EQ(cache_str(ar), "[1000,1400)");
        // Moves the tail by hand so that pages from 6000 on can be freed; a free past the tail is
        // cut off. It also places the start of the new chain, as the reset takes the current tail
        // page.
        ar->io.archive_size = 8000 * AR_PAGE_SIZE;
        free_at(ar, m, 6000, 6400, 2);
        ar_space_reset_chain(ar);
        EXPECT_EQ(ar->chain_start_pg, 8000u);
        EXPECT_EQ(cache_str(ar), "");
        EXPECT_EQ(ar->space.cur, nullptr);
        EXPECT_EQ(ar->space.stop, 0u);
        free_at(ar, m, 7000, 7400, 2);
        populate(ar, m, 3);
        // All three free pieces lie below page 8000, where the chain starts, and a pass skips them
        // however old they are.
        EXPECT_EQ(cache_str(ar), "") << "nothing of the new chain is free yet";
        // With the start moved down to 5000 the pieces at 6000 and 7000 come into reach.
        // [1000,1400) is still below it and stays out.
        ar->chain_start_pg = 5000;
        populate(ar, m, 4);
        EXPECT_EQ(cache_str(ar), "[6000,6400) [7000,7400)");
    });
    // Single-volume storage: the chain start goes back to 0 at the next pass.
    with_archive({AR_MODE_REWRITE, 5000, AR_DIR_UNLINK_OPEN}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 1000, 1400, 1);
        ar_space_reset_chain(ar);
        EXPECT_EQ(ar->chain_start_pg, 0u);
        ar->chain_start_pg = 3000;
        log_capture cap;
        populate(ar, m, 2);
        EXPECT_EQ(cap.count("ar#7: Reset chain_start_pg=3000 on single-volume archive", EVL_LOG_INFO), 1u);
        EXPECT_EQ(ar->chain_start_pg, 0u);
        EXPECT_EQ(cache_str(ar), "[1000,1400)");
    });
}

// ---- Compaction ----------------------------------------------------------------------------------------

TEST_F(SpaceAlloc, CompactionTargetIsRaisedByReuseAndCancelledByTheTail) {
    with_archive({AR_MODE_REWRITE, 10000}, [&](archive *ar, lsm_umap *m) {
        ar_compact_state *c = &ar->compact;
        free_at(ar, m, 1000, 1300, 1);
        populate(ar, m, 2);
        c->target_pgs = 1100;
        // Pages 1000 to 1007 end below the target of 1100, so it stays. The next request takes
        // [1008,1158), which crosses it: the target moves up to 1158 and the first value is kept
        // in orig_target_pgs.
        EXPECT_EQ(alloc(ar, 8), 1000u);
        EXPECT_EQ(c->target_pgs, 1100u);
        // During compaction small requests are not raised to 256 pages.
        EXPECT_EQ(alloc(ar, 150), 1008u);
        EXPECT_EQ(c->target_pgs, 1158u);
        EXPECT_EQ(c->orig_target_pgs, 1100u);

        log_capture cap;
        // Held to the end of the block, so the calls below go to the allocator directly; the alloc
        // helper would lock the same mutex once more.
        evl_mutex_guard w(&ar->space.write_lock);
        uint64_t s = 0;
        // Page 10000 lies above the target 1158, which cancels the compaction. The second tail
        // request does the same, but canceled is set by then and no second warning is logged.
        ASSERT_EQ(ar_space_allocate_tail(ar, 5, &s), 0);
        ASSERT_EQ(ar_space_allocate_tail(ar, 5, &s), 0);
        EXPECT_EQ(cap.count("ar#7: compact: tail allocation [10000; 10005) happened over target size 1158, "
                            "cancelling",
                            EVL_LOG_WARN),
                  1u);
        EXPECT_EQ(cap.count("happened over target size", -1), 1u) << "cancelled once";
        EXPECT_EQ(c->canceled, 1u);

        // One extent of 1300 - 1158 = 142 pages is left, too few for 500, and the tail is not
        // allowed. The warning gives the tail as 10010, after the two requests of 5 pages.
        EXPECT_EQ(ar_space_preallocate_notail(ar, 500, &s), AR_E_SPACE_ALLOC);
        EXPECT_EQ(cap.count("ar#7: compact: no reusable entry for 500(500) pages. cached=1 (142 pgs) co=none "
                            "last_seq=2/2 pos=1300/10010",
                            EVL_LOG_WARN),
                  1u);
        // Sizes are rounded down to whole megabytes: with pages of 4 KiB, 1158 pages are about
        // 4.5M and print as 4M, and 10010 pages are about 39.1M. The original 1100 pages also
        // print as 4M.
        EXPECT_EQ(cap.count("ar#7: compact: target size=4M/39M", EVL_LOG_WARN), 1u);
        EXPECT_EQ(cap.count("ar#7: compact: original target size was 4M", EVL_LOG_WARN), 1u);
        c->target_pgs = UINT64_MAX;
    });
}

// ---- Object storage -----------------------------------------------------------------------------------

TEST_F(SpaceAlloc, ObjectStorageCommitClosesTheObject) {
    // Split 16 MiB (4096 pages); metadata below page 4096, data above it.
    with_archive({AR_MODE_APPEND, 5000, AR_DIR_OBJECT_STORAGE}, [&](archive *ar, lsm_umap *m) {
        ar_space *sp = &ar->space;
        ar->io.split_size = 4096 * AR_PAGE_SIZE;
        ar->io.data_meta_boundary = 4096 * AR_PAGE_SIZE;
        ar->io.meta_tail = 100 * AR_PAGE_SIZE;
        // Two tails: tree pages from the metadata tail, data from the data tail.
        uint64_t t = prealloc(ar, 10, 3);
        uint64_t d = prealloc(ar, 10, 0);
        EXPECT_EQ(t, 100u);
        EXPECT_EQ(d, 5000u);

        // Both tails move up to the next multiple of 4096 pages. The skipped pages become
        // deallocated, 4096 - 110 = 3986 and 8192 - 5010 = 3182, and the two pending ranges enter
        // the map as unused because the tails pass over them.
        ASSERT_EQ(ar_alloc_commit(ar), 0);
        EXPECT_EQ(umap_str(m), "u[100,110) d[110,4096) u[5000,5010) d[5010,8192)");
        EXPECT_EQ(ar->io.meta_tail, 4096 * AR_PAGE_SIZE);
        EXPECT_EQ(ar->io.archive_size, 8192 * AR_PAGE_SIZE);
        EXPECT_EQ(sp->unused_bytes, 20 * AR_PAGE_SIZE);
        EXPECT_EQ(sp->deallocated_bytes, (3986 + 3182) * AR_PAGE_SIZE);

        // The reservations still pending are taken back when persisted.
        ASSERT_EQ(ar_space_persist(ar, t, t + 10), 0);
        ASSERT_EQ(ar_space_persist(ar, d, d + 10), 0);
        EXPECT_EQ(umap_str(m), "d[110,4096) d[5010,8192)");
        EXPECT_EQ(sp->unused_bytes, 0u);

        // The next data goes into the next object; a closed object stays closed.
        EXPECT_EQ(alloc(ar, 1, 0), 8192u);
        ASSERT_EQ(ar_alloc_commit(ar), 0);
        EXPECT_EQ(umap_str(m), "d[110,4096) d[5010,8192) d[8193,12288)");
        EXPECT_EQ(ar->io.archive_size, 12288 * AR_PAGE_SIZE);
        // The tail already stands at 12288, which is 3 * 4096, so there is nothing to pad. A
        // commit that always closed an object would waste a whole empty one each time.
        ASSERT_EQ(ar_alloc_commit(ar), 0);
        EXPECT_EQ(ar->io.archive_size, 12288 * AR_PAGE_SIZE);
        EXPECT_EQ(sp->deallocated_bytes, (3986 + 3182 + 4095) * AR_PAGE_SIZE);
    });
}

// ---- Consistency checks -------------------------------------------------------------------------------

TEST_F(SpaceAlloc, ConsistencyChecksPassOnAgreeingState) {
    with_archive({}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 10, 20, 1);
        m->commit_seq = 2;
        ASSERT_EQ(lsm_umap_add(m, 20, 30, UMAP_FLAG_DEALLOCATED), 0);
        // The used checks cover the pages on both sides of the free area [10,30). The unused
        // checks also accept part of a piece, such as [12,15) within [10,20), as long as the flag
        // matches.
        EXPECT_EQ(ar_check_used(ar, 0, 10), 0);
        EXPECT_EQ(ar_check_used(ar, 30, 70), 0);
        EXPECT_EQ(ar_check_unused(ar, 10, 10, 0), 0);
        EXPECT_EQ(ar_check_unused(ar, 12, 3, 0), 0);
        EXPECT_EQ(ar_check_unused(ar, 20, 10, 1), 0);
        // A map with a sticky error is not checked.
        m->tree.error = AR_E_IO;
        EXPECT_EQ(ar_check_used(ar, 0, 100), 0);
        EXPECT_EQ(ar_check_unused(ar, 0, 100, 1), 0);
        m->tree.error = 0;
    });
}

using SpaceAllocDeathTest = SpaceAlloc;

TEST_F(SpaceAllocDeathTest, ConsistencyCheckFailuresAreFatal) {
    // The threadsafe style starts the test program anew for each death check instead of carrying
    // on in a forked copy, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lines are regular expressions, hence the escaped brackets. An extent is printed cut to
    // the checked area: [10,20) checked against [5,15) reads [10; 15). In the first two rows the
    // number after the colon is the sequence of the piece.
    const struct {
        uint64_t start, n;
        int flag;  // -1: ar_check_used
        const char *line;
    } cases[] = {
        {5, 10, -1, "ar#7: bug: unused extent u\\[10; 15\\):1 found inside used area \\[5; 15\\)"},
        {25, 10, -1, "ar#7: bug: unused extent d\\[25; 30\\):2 found inside used area \\[25; 35\\)"},
        {10, 15, 0, "ar#7: bug: deallocated extent \\[20; 25\\) inside unused \\[10; 25\\)"},
        {10, 30, 0, "ar#7: bug: deallocated extent \\[20; 30\\) inside unused \\[10; 40\\)"},
        {5, 10, 0, "ar#7: bug: used extent \\[5; 10\\) inside unused \\[5; 15\\)"},
        {20, 20, 1, "ar#7: bug: used extent \\[30; 40\\) inside unused \\[20; 40\\)"},
        {10, 10, 1, "ar#7: bug: unused extent \\[10; 20\\) inside deallocated \\[10; 20\\)"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(with_archive({}, [&](archive *ar, lsm_umap *m) {
            free_at(ar, m, 10, 20, 1);
            m->commit_seq = 2;
            ASSERT_EQ(lsm_umap_add(m, 20, 30, UMAP_FLAG_DEALLOCATED), 0);
            if (c.flag < 0)
                (void)ar_check_used(ar, c.start, c.n);
            else
                ar_check_unused(ar, c.start, c.n, uint32_t(c.flag));
        }), c.line) << c.start << "+" << c.n;
    }
    // Freeing pages that are free already is the host's mistake: refused
    // with a line, the map unchanged.
    with_archive({}, [&](archive *ar, lsm_umap *m) {
        free_at(ar, m, 10, 20, 1);
        log_capture log;
        uint64_t unused = ar->space.unused_bytes;
        // Only pages 15 to 19 are free already, but the whole request is refused: 20 to 24 are not
        // freed either, and the byte count stays as it was.
        EXPECT_EQ(ar_space_free(ar, 15, 10), AR_E_INVALID);
        EXPECT_EQ(log.count("ar#7: ar_space_free: [15; 25) is unused already", EVL_LOG_ERR), 1u);
        EXPECT_EQ(ar->space.unused_bytes, unused);
    });
}

// ---- Page writers ---------------------------------------------------------------------------------------

TEST_F(SpaceAlloc, AllocPagesWritesTheVectorWhereItWasPlaced) {
    with_archive({AR_MODE_APPEND, 0}, [&](archive *ar, lsm_umap *) {
        pagevec a, b;
        pagevec_init(&a, &ar->io);
        pagevec_init(&b, &ar->io);
        ASSERT_EQ(pagevec_alloc_pages(&a, 3), 0);
        ASSERT_EQ(pagevec_alloc_pages(&b, 2), 0);
        // The second argument decides between persisting at once and only reserving. The first
        // vector takes pages 0 to 2 and moves the tail to 3; the second gets 3 and 4, which stay
        // pending under their start page 3.
        ASSERT_EQ(ar_space_alloc_pages(&a, false, 0), 0);
        EXPECT_EQ(ar->io.archive_size, 3 * AR_PAGE_SIZE) << "allocated and persisted";
        ASSERT_EQ(ar_space_alloc_pages(&b, true, 3), 0);
        EXPECT_EQ(ar->io.archive_size, 3 * AR_PAGE_SIZE) << "reserved only";
        EXPECT_EQ(ar->space.pending.count(3), 1u);
        EXPECT_FALSE(evl_co_mutex_is_locked(&ar->space.write_lock));
        ASSERT_EQ(ar_io_write_sync(&ar->io), 0);
        // Finds the highest byte any write reached. It comes out at 5 pages while the tail is
        // still 3: reserved pages are written to their place first, and the persist that follows
        // only moves the tail over them.
        uint64_t written_end = 0;
        for (const test_call &call : tb_->log())
            if (call.op == test_op::pwritev || call.op == test_op::pwrite)
                written_end = std::max(written_end, call.offset + call.length);
        EXPECT_EQ(written_end, 5 * AR_PAGE_SIZE);
        EXPECT_EQ(ar->written_since_commit, 5 * AR_PAGE_SIZE);
        ASSERT_EQ(ar_space_persist(ar, 3, 5), 0);
        EXPECT_EQ(ar->io.archive_size, 5 * AR_PAGE_SIZE);
        pagevec_fini(&a);
        pagevec_fini(&b);
    });
}

TEST_F(SpaceAlloc, FreeDropsCachedPagesOnlyWhenTheCacheAsksForIt) {
    for (uint8_t invalidate : {1, 0}) {
        with_archive({AR_MODE_APPEND, 0}, [&](archive *ar, lsm_umap *m) {
            pagevec v;
            pagevec_init(&v, &ar->io);
            ASSERT_EQ(pagevec_alloc_pages(&v, 4), 0);
            ASSERT_EQ(ar_space_alloc_pages(&v, false, 0), 0);
            ASSERT_EQ(ar_io_write_sync(&ar->io), 0);
            // Lets go of the vector before the free, so that the probes below ask about pages the
            // cache alone is keeping.
            pagevec_fini(&v);
            ar->io.cache->invalidate_unused = invalidate;
            ASSERT_EQ(ar_space_free(ar, 1, 2), 0);
            ar->io.cache->invalidate_unused = 1;
            EXPECT_EQ(umap_str(m), "u[1,3)");
            for (uint64_t p = 0; p < 4; p++) {
                bool freed = p == 1 || p == 2;
                // Pages 1 and 2 are gone only when invalidate_unused is set; 0 and 3 have to stay
                // either way, which catches a drop that reaches past the freed range.
                EXPECT_EQ(ar_page_cache_probe(ar->io.fpi, p * AR_PAGE_SIZE), !(freed && invalidate))
                    << "page " << p << " invalidate " << int(invalidate);
            }
        });
    }
}

// ---- Per-page model ----------------------------------------------------------------------------------------

// Every page is one of: past the tail, pending, used, or free in the map
// (unused or deallocated). Pending pages may be in the map too: reused ones
// until they are persisted, and tail ones the tail jumped over.
struct page_model {
    enum state : uint8_t { beyond, pending, used, freed };
    struct page {
        state st = beyond;
        bool mapped = false;  // in the unused-space map
        uint8_t flag = 0;
        uint64_t seq = 0;
    };
    std::vector<page> pages;
    std::map<uint64_t, uint64_t> pend;  // start -> end
    uint64_t tail = 0;

    // The same age rule as ar_can_reuse: deallocated pages at once, unused ones when their
    // sequence is below reuse_seq. The test against pending ranges is missing because the model
    // keeps that in the page state.
    bool reusable(const page &p, uint64_t reuse_seq) const { return p.flag == 1 || p.seq < reuse_seq; }
};

class SpaceAllocModel : public SpaceAlloc {
protected:
    // Compares the archive with the model page by page: the map with its flags, the byte counters,
    // the pending ranges and the cache. A failed ASSERT leaves only this function, so the caller
    // has to look at HasFatalFailure.
    void check(archive *ar, lsm_umap *m, const page_model &pm, const std::string &step) {
        SCOPED_TRACE(step);
        const ar_space *sp = &ar->space;
        ASSERT_EQ(ar->io.archive_size / AR_PAGE_SIZE, pm.tail);
        std::vector<int> mapped(pm.pages.size(), -1);
        lsm_umap_iter it;
        lsm_umap_iter_init(&m->tree, &it);
        int r;
        for (r = lsm_umap_lookup_ge(&it, 0); r > 0; r = lsm_umap_lookup_next(&it))
            for (uint64_t p = it.ext.offset; p < it.ext.offset + it.ext.len && p < mapped.size(); p++)
                mapped[p] = it.ext.flag;
        lsm_umap_iter_release(&it);
        ASSERT_EQ(r, 0);
        uint64_t unused = 0, dealloc = 0;
        for (uint64_t p = 0; p < pm.pages.size(); p++) {
            const auto &pg = pm.pages[p];
            // A pending page can be in the map or not. A reused one is listed until its persist,
            // and a fresh one from the tail is listed only after the tail has jumped over it.
            bool in_map = pg.st == page_model::freed || (pg.st == page_model::pending && pg.mapped);
            ASSERT_EQ(mapped[p], in_map ? int(pg.flag) : -1) << "page " << p;
            if (in_map)
                (pg.flag ? dealloc : unused) += AR_PAGE_SIZE;
            if (p >= pm.tail)
                ASSERT_TRUE(pg.st == page_model::beyond || pg.st == page_model::pending) << "page " << p;
            else
                ASSERT_NE(pg.st, page_model::beyond) << "page " << p;
        }
        EXPECT_EQ(sp->unused_bytes, unused);
        EXPECT_EQ(sp->deallocated_bytes, dealloc);
        ASSERT_EQ(sp->pending.size(), pm.pend.size());
        ASSERT_EQ(sp->inflight.size(), pm.pend.size());
        for (const auto &[s, e] : pm.pend) {
            auto p = sp->pending.find(s);
            ASSERT_TRUE(p != sp->pending.end());
            EXPECT_EQ(p->second.end, e);
            EXPECT_EQ(sp->inflight.at(s), e);
        }
        expect_cache_consistent(ar);
        // Stricter than the map check: a cached page must be free, not merely listed. A reused
        // page that is still pending stays in the map, but the cache must not hold it, or it could
        // be handed out twice.
        for (const auto &[key, k] : sp->cache)
            for (uint64_t p = k.start; p < k.end; p++) {
                const auto &pg = pm.pages[p];
                ASSERT_EQ(pg.st, page_model::freed) << "cached page " << p;
                ASSERT_EQ(pg.flag, k.flag) << "cached page " << p;
                ASSERT_TRUE(pm.reusable(pg, m->reuse_seq)) << "cached page " << p;
            }
    }
};

TEST_F(SpaceAllocModel, RandomAllocatePersistFreeAndPopulate) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        with_archive({AR_MODE_REWRITE, 8000}, [&](archive *ar, lsm_umap *m) {
            // Fixed seeds make a failing run repeatable. Values are drawn with a plain remainder
            // because the standard fixes the output of this generator, while its distributions may
            // differ between libraries.
            std::mt19937_64 rng(seed);
            auto rnd = [&](uint64_t n) { return rng() % n; };
            page_model pm;
            pm.pages.resize(40000);
            pm.tail = 8000;
            for (uint64_t p = 0; p < pm.tail; p++)
                pm.pages[p].st = page_model::used;
            uint64_t reuse_seq = 0;

            auto mark_free = [&](uint64_t s, uint64_t e, uint8_t flag) {
                for (uint64_t p = s; p < e; p++)
                    pm.pages[p] = {page_model::freed, true, flag, m->commit_seq};
            };
            // Deallocated padding to start with.
            for (uint64_t s : {1000u, 4000u}) {
                ASSERT_EQ(lsm_umap_add(m, s, s + 400, UMAP_FLAG_DEALLOCATED), 0);
                ar->space.deallocated_bytes += 400 * AR_PAGE_SIZE;
                mark_free(s, s + 400, 1);
            }
            // Books an allocation in the model. Pages past the tail become pending without a map
            // entry; reused ones must be free and old enough, and keep their mapped mark, flag and
            // sequence because the map lists them until the persist.
            auto take = [&](uint64_t s, uint64_t n) {
                ASSERT_LE(s + n, pm.pages.size());
                for (uint64_t p = s; p < s + n; p++) {
                    auto &pg = pm.pages[p];
                    if (pg.st == page_model::beyond) {
                        ASSERT_GE(p, pm.tail) << "page " << p;
                        pg = {page_model::pending, false, 0, 0};
                    } else {
                        ASSERT_EQ(pg.st, page_model::freed) << "page " << p << " handed out twice";
                        ASSERT_TRUE(pm.reusable(pg, reuse_seq)) << "page " << p << " reused too early";
                        pg.st = page_model::pending;
                    }
                }
                pm.pend[s] = s + n;
            };
            // What a persist of the pending range at `s` does to the pages.
            auto persisted = [&](uint64_t s) {
                // When the range ends past the tail, pending pages between the old tail and its
                // start enter the map as unused. With the tail at 100 and [100,110) and [110,120)
                // pending, persisting the second maps the first and moves the tail to 120;
                // persisting the first then clears it.
                uint64_t e = pm.pend.at(s);
                if (e > pm.tail) {
                    for (uint64_t p = pm.tail; p < s; p++)
                        if (pm.pages[p].st == page_model::pending && !pm.pages[p].mapped)
                            pm.pages[p] = {page_model::pending, true, 0, m->commit_seq};
                    pm.tail = e;
                }
                for (uint64_t p = s; p < e; p++)
                    pm.pages[p] = {page_model::used, false, 0, 0};
                pm.pend.erase(s);
            };
            auto persist = [&](uint64_t s) {
                ASSERT_EQ(ar_space_persist(ar, s, pm.pend.at(s)), 0);
                persisted(s);
            };
            auto room = [&](uint64_t n) { return ar_real_tail_pg(ar) + n + 1 < pm.pages.size(); };

            for (int step = 0; step < 400; step++) {
                uint64_t op = rnd(100);
                std::string what;
                if (op < 30) {
                    // Three draws in four ask for up to 64 pages and the rest for up to 600, so
                    // that both small requests and ones few extents can hold turn up.
                    uint64_t n = 1 + rnd(rnd(4) ? 64 : 600);
                    if (!room(n))
                        continue;
                    uint64_t s = prealloc(ar, n);
                    take(s, n);
                    what = "prealloc " + std::to_string(s) + "+" + std::to_string(n);
                } else if (op < 40) {
                    uint64_t n = 1 + rnd(300);
                    if (!room(n))
                        continue;
                    // In the model an allocation is a reservation persisted at once, so take and
                    // persisted follow each other with no check in between.
                    uint64_t s = alloc(ar, n);
                    take(s, n);
                    persisted(s);
                    what = "alloc " + std::to_string(s) + "+" + std::to_string(n);
                } else if (op < 65) {
                    if (pm.pend.empty())
                        continue;
                    // Picks any pending range, so they are persisted out of order and the tail
                    // often jumps over others. The text is built before the persist because that
                    // erases the entry the iterator points at.
                    auto it = std::next(pm.pend.begin(), long(rnd(pm.pend.size())));
                    what = "persist " + std::to_string(it->first);
                    persist(it->first);
                } else if (op < 82) {
                    uint64_t s = rnd(pm.tail);
                    if (pm.pages[s].st != page_model::used)
                        continue;
                    uint64_t want = 1 + rnd(rnd(3) ? 1200 : 60), e = s;
                    while (e < s + want && e < pm.tail && pm.pages[e].st == page_model::used)
                        e++;
                    // Reaching the tail, ask past it: the free is cut there.
                    uint64_t n = e == pm.tail ? e - s + rnd(50) : e - s;
                    ASSERT_EQ(ar_space_free(ar, s, n), 0);
                    mark_free(s, e, 0);
                    what = "free " + std::to_string(s) + "+" + std::to_string(n);
                } else if (op < 92) {
                    m->commit_seq++;
                    // Either the current commit or the one before, but no lower than the last
                    // value. Falling back would make pages that are already cached look too young
                    // and fail the check.
                    reuse_seq = std::max(reuse_seq, m->commit_seq - rnd(2));
                    m->reuse_seq = reuse_seq;
                    ar_space_cache_kick(ar);
                    // In half of the cases the pass is left running, so that the next steps
                    // allocate, free and drop while it is between two batches.
                    if (rnd(2))
                        wait_populate(ar);
                    what = "commit " + std::to_string(m->commit_seq);
                } else if (op < 96) {
                    // Compaction's way: drop from the cache, then take back.
                    uint64_t s = rnd(pm.tail);
                    const auto &first = pm.pages[s];
                    if (first.st != page_model::freed)
                        continue;
                    uint64_t e = s;
                    // Stops where the flag changes, because ar_reuse takes one flag for the whole
                    // range. Pages past the tail are not free, which ends the loop there too.
                    while (e < s + 300 && pm.pages[e].st == page_model::freed && pm.pages[e].flag == first.flag)
                        e++;
                    uint8_t flag = first.flag;
                    ar_space_cache_drop_range(ar, s, e);
                    ASSERT_EQ(ar_reuse(ar, s, e - s, flag), 0);
                    for (uint64_t p = s; p < e; p++)
                        pm.pages[p] = {page_model::used, false, 0, 0};
                    what = "reuse " + std::to_string(s) + "+" + std::to_string(e - s);
                } else {
                    uint64_t s = rnd(pm.tail);
                    uint64_t e = s + 1 + rnd(700);
                    // The range may hold pages of any state and may reach past the tail. The model
                    // is left alone, as dropping touches the cache and not the map.
                    ar_space_cache_drop_range(ar, s, e);
                    what = "drop " + std::to_string(s) + "-" + std::to_string(e);
                }
                check(ar, m, pm, "step " + std::to_string(step) + ": " + what);
                if (HasFatalFailure())
                    return;
            }
            // Goes from the highest start down. If that range lies past the tail, the tail jumps
            // over the lower ones still waiting, and each of them then has to come out of the map
            // again.
            while (!pm.pend.empty())
                persist(pm.pend.rbegin()->first);
            check(ar, m, pm, "all persisted");
            // Without it a run in which each request went to the tail would pass while testing
            // nothing of the reuse path.
            EXPECT_GT(ar->space.stats.reused_pgs, 0u) << "the run never reused space";
        });
    }
}

}  // namespace

namespace {

// The unused-space map keeps its own tree pages in the space it describes:
// merges allocate, persist and free pages through the allocator while the
// allocator writes into the map. Nothing the test holds may reach the map
// or a tree, and the bytes add up once the merges are done.
TEST_F(SpaceAllocModel, MapTreePagesComeFromTheSpaceTheMapDescribes) {
    with_archive({AR_MODE_REWRITE, 20000, AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN, true}, [&](archive *ar, lsm_umap *m) {
        for (uint32_t l = 0; l < 2; l++)
            m->tree.levels[l].threshold = 3000;  // a merge every ~50 entries
        std::mt19937_64 rng(7);
        // Knows only the pages the test holds. A page that is not marked may be free or part of
        // the map's own tree, and the two are told apart only by the sum at the end.
        std::vector<bool> held(200000, false);  // pages the test owns
        for (uint64_t p = 0; p < 20000; p++)
            held[p] = true;
        for (int step = 0; step < 1500; step++) {
            uint64_t op = rng() % 10;
            if (op < 4) {
                uint64_t s = rng() % 20000, e = s, want = 1 + rng() % 400;
                while (e < s + want && held[e])
                    e++;
                if (e == s)
                    continue;
                // A new sequence for each free gives every piece its own stamp, which keeps the
                // map growing and the merges coming.
                m->commit_seq++;
                ASSERT_EQ(ar_space_free(ar, s, e - s), 0);
                for (uint64_t p = s; p < e; p++)
                    held[p] = false;
            } else if (op < 8) {
                uint64_t n = 1 + rng() % 300;
                uint64_t s = alloc(ar, n);
                ASSERT_LT(s + n, held.size());
                for (uint64_t p = s; p < s + n; p++) {
                    // Fails when the allocator gives out a page the test still owns, for example
                    // one a merge took or freed by mistake.
                    ASSERT_FALSE(held[p]) << "page " << p << " handed out twice";
                    held[p] = true;
                }
            } else {
                // Makes all pages reusable but those of the latest free, whose sequence equals the
                // new limit.
                m->reuse_seq = m->commit_seq;
                ar_space_cache_kick(ar);
                if (rng() % 2)
                    evl_co_schedule();
            }
        }
        // The pass and the merges have to be over before anything is counted, since merges take
        // and free pages of their own and would change the sums halfway.
        wait_populate(ar);
        ASSERT_EQ(lsm_merge_wait_all(&m->tree), 0);
        EXPECT_GT(m->tree.levels[LSM_FIRST_DISK_LEVEL].root, -1) << "no tree was written";
        EXPECT_GT(ar->space.stats.reused_pgs, 0u);

        uint64_t in_map = 0;
        lsm_umap_iter it;
        lsm_umap_iter_init(&m->tree, &it);
        int r;
        for (r = lsm_umap_lookup_ge(&it, 0); r > 0; r = lsm_umap_lookup_next(&it)) {
            for (uint64_t p = it.ext.offset; p < it.ext.offset + it.ext.len; p++)
                ASSERT_FALSE(p < held.size() && held[p]) << "held page " << p << " in the map";
            in_map += it.ext.len;
        }
        lsm_umap_iter_release(&it);
        ASSERT_EQ(r, 0);
        // Counts the map's own entries against the two byte counters. Merges change both behind
        // the test's back, so a callback that updated only one side would show here.
        EXPECT_EQ(ar->space.unused_bytes + ar->space.deallocated_bytes, in_map * AR_PAGE_SIZE);
        // Tree pages stay pending until their merge persists them: none left.
        for (const auto &[start, e] : ar->space.pending)
            ADD_FAILURE() << "pending [" << start << ", " << e.end << ")";
        uint64_t tail = ar->io.archive_size / AR_PAGE_SIZE, n_held = 0;
        for (uint64_t p = 0; p < tail; p++)
            n_held += held[p];
        // Adds the sizes of the trees on the disk levels. Each page below the tail must be held by
        // the test, listed in the map or part of a tree. A sum below the tail means lost pages,
        // one above it pages counted twice.
        uint64_t tree_pgs = 0;
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < LSM_MAX_LEVELS; l++)
            tree_pgs += m->tree.levels[l].size / AR_PAGE_SIZE;
        EXPECT_EQ(n_held + in_map + tree_pgs, tail) << "held " << n_held << " free " << in_map << " tree " << tree_pgs;
    });
}

}  // namespace
