// Page cache: lists and LRU, lookups, shrinking, decommitting, the file map,
// invalidation, private data, dumps, the memory pool and waits for reads.
#include "io/page_cache.h"

#include "io/page.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drops every trailing newline, so a captured log line compares equal to its expected text however
// many line ends it carries. An empty string, or one made only of newlines, comes back empty.
std::string strip_nl(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A private cache with fixed limits and one file page index. TearDown checks
// that every counter is back to zero once the cache is freed.
class cache_test : public ::testing::Test {
protected:
    // Both limits start at 1 GiB, far above what these tests cache, so nothing is reclaimed until
    // a test lowers size_limit itself. They are assigned after ar_page_cache_init so that the
    // values set here are the ones in force.
    void SetUp() override {
        cache_ = new ar_page_cache;
        ar_page_cache_init(cache_);
        cache_->size_limit = 1ull << 30;
        cache_->decommit_limit = 1ull << 30;
        fpi_ = ar_file_page_index_get_by_name(cache_, "/a/one.zepx");
    }

    // The index reference goes first, then the cache, and the counters are read before the
    // descriptor is deleted. A test that swaps or re-fetches fpi_ must leave it holding exactly
    // one reference for the put here.
    void TearDown() override {
        ar_file_page_index_put(fpi_);
        // These three are checked before the cache is freed, so a test that forgot a put or left
        // an I/O unfinished fails here.
        EXPECT_EQ(cache_->locked.load(), 0u);
        EXPECT_EQ(cache_->reading.load(), 0u);
        EXPECT_EQ(cache_->writing.load(), 0u);
        ar_page_cache_free(cache_);
        EXPECT_EQ(cache_->known.load(), 0u);
        EXPECT_EQ(cache_->errors.load(), 0u);
        EXPECT_EQ(cache_->lru_bytes.load(), 0u);
        EXPECT_EQ(cache_->priv_bytes.load(), 0);
        EXPECT_EQ(cache_->active.load() + cache_->inactive.load() + cache_->decommitted.load(), 0u);
        EXPECT_EQ(cache_->pool.pages.load(), 0u);
        EXPECT_EQ(cache_->files.count, 0u);
        delete cache_;
    }

    // The page comes back with one reference, which the caller has to put. A null index selects
    // the index of the test class.
    ar_page *alloc_one(ar_file_page_index *fpi = nullptr) {
        ar_page *p = nullptr;
        EXPECT_EQ(ar_page_alloc(fpi ? fpi : fpi_, &p, 1), 0);
        return p;
    }

    // A page written at `offset` (I/O finished), still referenced.
    ar_page *write_page(uint64_t offset, uint8_t type, uint8_t fill = 0x11, ar_file_page_index *fpi = nullptr) {
        ar_page *p = alloc_one(fpi);
        memset(p->buf, fill, AR_PAGE_SIZE);
        // Type and offset are stored before the header is filled and the I/O started, because both
        // calls receive nothing but the page and can only work from what it already holds.
        p->type = type;
        p->offset = offset;
        ar_page_fill_header(p);
        // Starting the write enters the page in the index under its offset and displaces any page
        // cached there. Several tests below call this helper a second time at one offset for
        // exactly that effect.
        ar_page_cache_io_start(p, true);
        ar_page_cache_io_done(p);
        return p;
    }

    // A written page handed to the cache.
    ar_page *cache_page(uint64_t offset, uint8_t type, ar_file_page_index *fpi = nullptr) {
        // The fill byte is the page number modulo 256: offset 0x3000 gives 3.
        ar_page *p = write_page(offset, type, uint8_t(offset >> 12), fpi);
        // This drops the only reference, so the returned pointer is a borrowed one. It stays
        // usable only while the cache keeps the page, and with a lowered size_limit the put itself
        // may already reclaim it.
        ar_page_put(p);
        return p;
    }

    // A page read at `offset`; the read is finished unless `keep_reading`.
    ar_page *read_page(uint64_t offset, bool keep_reading = false) {
        ar_page *p = alloc_one();
        p->offset = offset;
        ar_page_cache_io_start(p, false);
        // Stands in for the disk: the contents arrive between the start and the end of the read.
        memset(p->buf, 0x22, AR_PAGE_SIZE);
        // With keep_reading the page stays counted in `reading`, so the caller has to call
        // ar_page_cache_io_done before TearDown expects that counter to be zero.
        if (!keep_reading)
            ar_page_cache_io_done(p);
        return p;
    }

    ar_page_cache *cache_ = nullptr;
    // Owns one reference from SetUp to TearDown.
    ar_file_page_index *fpi_ = nullptr;
};

using PageCache = cache_test;
using PagePool = cache_test;
using PageCacheFiles = cache_test;
using PageCacheInvalidate = cache_test;

// The two ids differ in their first and last bytes only.
const uint8_t kUuidA[16] = {0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kUuidB[16] = {0xB1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

}  // namespace

// ---- Limits and the process-wide cache ------------------------------------------------------

TEST(PageCacheLimits, DefaultsFromMachineMemory) {
    // The rows fit a size limit of 1/64 of physical memory with a floor of 32 MiB: 8 GiB gives 128
    // MiB, while 1 GiB would give 16 MiB and is raised to 32. The decommit limit fits the smaller
    // of half the physical memory and the commit value: 8 GiB with 1 GiB of commit gives 1 GiB,
    // not 4.
    const struct {
        uint64_t phys, commit, size, decommit;
    } cases[] = {
        {1ull << 30, 2ull << 30, 32ull << 20, 512ull << 20},
        {8ull << 30, 16ull << 30, 128ull << 20, 4ull << 30},
        {8ull << 30, 1ull << 30, 128ull << 20, 1ull << 30},
        {64ull << 30, 64ull << 30, 1ull << 30, 32ull << 30},
        {0, 0, 32ull << 20, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ar_page_cache_default_size_limit(c.phys), c.size) << c.phys;
        EXPECT_EQ(ar_page_cache_default_decommit_limit(c.phys, c.commit), c.decommit) << c.phys;
    }
}

TEST(PageCacheLimits, GlobalCacheIsCreatedOnceAndResetToDefaults) {
    ar_page_cache *c = ar_get_global_page_cache();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ar_get_global_page_cache(), c);
    // The default is remembered as a number because the cache behind `c` does not survive the
    // reset below.
    uint64_t def = c->size_limit;
    EXPECT_EQ(def, ar_page_cache_default_size_limit(evl_phys_memory_size()));
    EXPECT_EQ(c->invalidate_unused.load(), 1);
    ar_set_global_page_cache_limit(12345 * AR_PAGE_SIZE);
    EXPECT_EQ(c->size_limit.load(), 12345 * AR_PAGE_SIZE);
    ar_reset_global_page_cache();
    // The cache is fetched again instead of read through `c`: the reset freed the old one, and
    // this call builds a new one with the default limit. The next reset then frees that one.
    EXPECT_EQ(ar_get_global_page_cache()->size_limit.load(), def);
    ar_reset_global_page_cache();
    ar_reset_global_page_cache();  // nothing to free
}

// ---- Lists, lookups and probes --------------------------------------------------------------

TEST_F(PageCache, LastPutListsMetadataActiveAndDataInactive) {
    // Rows 253 and 254 pin the boundary between the two lists: 253 still goes to the active list,
    // 254 already to the inactive one. That makes six active rows and two inactive ones, the
    // counts checked after the loop.
    const struct {
        uint8_t type;
        uint8_t state;
    } cases[] = {{AR_PAGE_TYPE_HDR, AR_PAGE_ACTIVE},      {AR_PAGE_TYPE_CI, AR_PAGE_ACTIVE},
                 {AR_PAGE_TYPE_LSM_LEAF, AR_PAGE_ACTIVE}, {AR_PAGE_TYPE_LSM_DIR, AR_PAGE_ACTIVE},
                 {AR_PAGE_TYPE_GOLOMB, AR_PAGE_ACTIVE},   {253, AR_PAGE_ACTIVE},
                 {254, AR_PAGE_INACTIVE},                 {AR_PAGE_TYPE_DATA, AR_PAGE_INACTIVE}};
    uint64_t off = 0;
    for (const auto &c : cases) {
        // Each row gets an offset of its own, since a second write at the same offset would
        // replace the page of the row before and spoil the totals.
        ar_page *p = cache_page(off += AR_PAGE_SIZE, c.type);
        EXPECT_EQ(ar_page_state(p), c.state) << int(c.type);
    }
    EXPECT_EQ(cache_->active.load(), 6u);
    EXPECT_EQ(cache_->inactive.load(), 2u);
    EXPECT_EQ(cache_->known.load(), 8u);
    EXPECT_EQ(cache_->lru_bytes.load(), 8 * AR_PAGE_SIZE);
}

TEST_F(PageCache, LookupRevivesAnUnreferencedPageAndProbeTakesNoReference) {
    ar_page *p = cache_page(4 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    EXPECT_TRUE(ar_page_cache_probe(fpi_, 4 * AR_PAGE_SIZE));
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 5 * AR_PAGE_SIZE));
    EXPECT_EQ(p->refcnt.load(), 0u);
    EXPECT_EQ(ar_page_cache_lookup(fpi_, 5 * AR_PAGE_SIZE), nullptr);

    // The first lookup takes the page from 0 to 1 reference. That moves it from the active count
    // to the locked count and takes its weight out of lru_bytes, which covers unreferenced pages
    // only.
    ASSERT_EQ(ar_page_cache_lookup(fpi_, 4 * AR_PAGE_SIZE), p);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_IN_USE);
    EXPECT_EQ(ar_page_prev_state(p), AR_PAGE_NEW) << "started for writing";
    EXPECT_EQ(p->refcnt.load(), 1u);
    EXPECT_EQ(cache_->active.load(), 0u);
    EXPECT_EQ(cache_->locked.load(), 1u);
    EXPECT_EQ(cache_->lru_bytes.load(), 0u);
    ASSERT_EQ(ar_page_cache_lookup(fpi_, 4 * AR_PAGE_SIZE), p) << "a page in use gets one more reference";
    EXPECT_EQ(p->refcnt.load(), 2u);
    // Two lookups need two puts. Only the second one brings the count to zero and lists the page
    // again.
    ar_page_put(p);
    ar_page_put(p);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_ACTIVE);
}

TEST_F(PageCache, WriteReplacesTheCachedPage) {
    // The pointer is kept only for show and must not be followed later, because the write below
    // frees this page.
    ar_page *old = cache_page(7 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_DIR);
    (void)old;
    // Nobody holds the cached page, so starting a write at its offset frees it at once and `known`
    // stays at 1 instead of growing to 2.
    ar_page *fresh = write_page(7 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_DIR, 0x77);
    EXPECT_EQ(cache_->known.load(), 1u) << "the old page was freed";
    ar_page *found = ar_page_cache_lookup(fpi_, 7 * AR_PAGE_SIZE);
    EXPECT_EQ(found, fresh);
    EXPECT_EQ(found->buf[100], 0x77);
    ar_page_put(found);
    ar_page_put(fresh);
}

TEST_F(PageCache, WriteOverAPageInUseLeavesItToItsHolder) {
    ar_page *held = read_page(3 * AR_PAGE_SIZE);
    ar_page *fresh = write_page(3 * AR_PAGE_SIZE, AR_PAGE_TYPE_HDR, 0x33);
    // The index has one entry per offset, and the new page has taken it. The held page loses its
    // INDEXED flag but still counts as known until its holder lets go, hence 2 known pages for one
    // offset.
    EXPECT_FALSE(held->flags & AR_PAGE_INDEXED);
    EXPECT_EQ(held->buf[100], 0x22) << "the holder keeps its contents";
    EXPECT_EQ(cache_->known.load(), 2u);
    ar_page_put(held);
    EXPECT_EQ(cache_->known.load(), 1u) << "freed at its last put";
    ar_page *found = ar_page_cache_lookup(fpi_, 3 * AR_PAGE_SIZE);
    EXPECT_EQ(found, fresh);
    ar_page_put(found);
    ar_page_put(fresh);
}

TEST_F(PageCache, ReadStartMarksPreviousStateAndCountsReaders) {
    ar_page *p = read_page(AR_PAGE_SIZE, true);
    // The state byte packs two values: the current state in the low four bits and the previous one
    // in the high four. A page started for reading records PREV_READ, whereas one started for
    // writing reports NEW in the lookup test above.
    EXPECT_EQ(p->state.load(), uint8_t(AR_PAGE_PREV_READ << 4 | AR_PAGE_IN_USE));
    EXPECT_EQ(cache_->reading.load(), 1u);
    EXPECT_TRUE(p->flags & AR_PAGE_READING);
    // The event stays unsignaled for as long as the read runs. ar_page_cache_io_done signals it,
    // and that is what ar_page_io_wait sleeps on.
    EXPECT_FALSE(evl_co_event_is_signaled(&p->read_done));
    ar_page_cache_io_done(p);
    EXPECT_EQ(cache_->reading.load(), 0u);
    EXPECT_TRUE(evl_co_event_is_signaled(&p->read_done));
    ar_page_put(p);
}

TEST_F(PageCache, InvalidateFreesUnreferencedAndUnindexesPagesInUse) {
    ar_page *idle = cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    ar_page *busy = read_page(2 * AR_PAGE_SIZE);
    // A buffer given back may land on the free list or the reset list, depending on how many are
    // idle, so the tests compare the sum of both.
    uint32_t idle_pool = cache_->pool.free_pages + cache_->pool.reset_pages;
    ar_page_cache_invalidate_page(idle);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, idle_pool + 1);
    // A page in use cannot be freed under its holder. It only leaves the index, so probes miss it
    // while `known` still counts it, and the last put frees it.
    ar_page_cache_invalidate_page(busy);
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 2 * AR_PAGE_SIZE));
    EXPECT_EQ(ar_page_state(busy), AR_PAGE_IN_USE);
    EXPECT_EQ(cache_->known.load(), 1u);
    ar_page_put(busy);
    EXPECT_EQ(cache_->known.load(), 0u);
}

TEST_F(PageCache, InvalidateRangeIsHalfOpen) {
    for (uint64_t i = 0; i < 6; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    // Page 2 is held during the call to show that the returned count includes pages that are
    // merely unindexed. The range covers pages 1, 2 and 3, and page 4 at the end offset stays.
    ar_page *busy = ar_page_cache_lookup(fpi_, 2 * AR_PAGE_SIZE);
    EXPECT_EQ(ar_page_cache_invalidate_page_range(fpi_, AR_PAGE_SIZE, 4 * AR_PAGE_SIZE), 3u);
    const bool present[6] = {true, false, false, false, true, true};
    for (uint64_t i = 0; i < 6; i++)
        EXPECT_EQ(ar_page_cache_probe(fpi_, i * AR_PAGE_SIZE), present[i]) << i;
    EXPECT_EQ(ar_page_cache_invalidate_page_range(fpi_, 6 * AR_PAGE_SIZE, 100 * AR_PAGE_SIZE), 0u);
    ar_page_put(busy);
    // With the held page gone too, pages 0, 4 and 5 remain.
    EXPECT_EQ(cache_->known.load(), 3u);
}

// ---- Shrinking and decommitting ---------------------------------------------------------------

TEST_F(PageCache, OneShrinkRoundMovesSixteenAndReclaimsEight) {
    // The 10 data pages go to the inactive list and the 100 header pages to the active one, each
    // list ordered by the order of the puts.
    for (uint64_t i = 0; i < 10; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    for (uint64_t i = 10; i < 110; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    ASSERT_EQ(cache_->active.load(), 100u);
    ASSERT_EQ(cache_->inactive.load(), 10u);
    cache_->size_limit = 102 * AR_PAGE_SIZE;  // one round of 8 brings it under
    // The cache holds 110 pages against a limit of 102. As 100 is at least 4 x 10, the round first
    // moves 16 pages: active 84, inactive 26. Reclaiming 8 leaves 18 inactive, and 84 + 18 = 102
    // meets the limit, so no second round runs.
    ar_page_cache_shrink(cache_);
    EXPECT_EQ(cache_->active.load(), 84u);
    EXPECT_EQ(cache_->inactive.load(), 18u);
    EXPECT_EQ(cache_->known.load(), 102u);
    EXPECT_EQ(cache_->lru_bytes.load(), 102 * AR_PAGE_SIZE);
    // The oldest inactive pages (data at 0..7) went; the oldest active ones
    // (10..25) are now inactive.
    for (uint64_t i = 0; i < 8; i++)
        EXPECT_FALSE(ar_page_cache_probe(fpi_, i * AR_PAGE_SIZE)) << i;
    EXPECT_TRUE(ar_page_cache_probe(fpi_, 8 * AR_PAGE_SIZE));
    // This lookup sits inside an expectation but still takes a reference. Together with the one on
    // the next line it makes two, which is why two puts follow.
    EXPECT_EQ(ar_page_state(ar_page_cache_lookup(fpi_, 10 * AR_PAGE_SIZE)), AR_PAGE_IN_USE);
    ar_page *p = ar_page_cache_lookup(fpi_, 10 * AR_PAGE_SIZE);
    ar_page_put(p);
    ar_page_put(p);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_ACTIVE) << "a revived page returns to the active list";
}

TEST_F(PageCache, BalanceOnlyWhenActiveIsFourTimesInactive) {
    for (uint64_t i = 0; i < 10; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    for (uint64_t i = 10; i < 49; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_CI);
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        // The balancer is called directly here, with the cache lock held by the caller. The second
        // argument is the number of pages to move at most.
        balance_active_inactive(cache_, 16);
    }
    EXPECT_EQ(cache_->active.load(), 39u) << "39 < 4 x 10";
    // The 40th active page reaches the ratio, 40 >= 4 x 10, so the next call moves 16: active 24,
    // inactive 26.
    cache_page(49 * AR_PAGE_SIZE, AR_PAGE_TYPE_CI);
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        balance_active_inactive(cache_, 16);
    }
    EXPECT_EQ(cache_->active.load(), 24u);
    EXPECT_EQ(cache_->inactive.load(), 26u);
}

// A page revived from the active list keeps its place there; when it
// reaches the tail it goes back to the head once instead of to the
// inactive list, as if it had been moved to the head at its put.
TEST_F(PageCache, RevivedActivePageGetsASecondChanceAtTheTail) {
    // One inactive page is enough for the ratio, as 40 active pages are well over 4 x 1, so the
    // balancer is sure to act.
    cache_page(0, AR_PAGE_TYPE_DATA);
    for (uint64_t i = 1; i <= 40; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);  // page 1 is the oldest
    for (uint64_t i : {1, 2, 3}) {
        ar_page *p = ar_page_cache_lookup(fpi_, i * AR_PAGE_SIZE);
        EXPECT_EQ(cache_->active.load(), 39u) << "in use, so not counted active";
        EXPECT_EQ(cache_->locked.load(), 1u);
        ar_page_put(p);
        EXPECT_EQ(ar_page_state(p), AR_PAGE_ACTIVE);
    }
    EXPECT_EQ(cache_->active.load(), 40u);
    EXPECT_EQ(cache_->locked.load(), 0u);
    EXPECT_EQ(cache_->lru_bytes.load(), 41 * AR_PAGE_SIZE);
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        // The tail is visited oldest first. Pages 1, 2 and 3 were revived, so they go back to the
        // head and do not count as moved. The 16 moves then fall on pages 4 to 19, leaving 40 - 16
        // = 24 active and 1 + 16 = 17 inactive.
        balance_active_inactive(cache_, 16);
    }
    EXPECT_EQ(cache_->active.load(), 24u);
    EXPECT_EQ(cache_->inactive.load(), 17u);
    for (uint64_t i = 1; i <= 40; i++) {
        std::lock_guard<std::mutex> g(cache_->lock);
        bool moved = i >= 4 && i <= 19;
        // The index is searched directly under the lock instead of through ar_page_cache_lookup,
        // which would take a reference and change the very state being checked.
        EXPECT_EQ(ar_page_state(fpi_->pages.find(i * AR_PAGE_SIZE)), moved ? AR_PAGE_INACTIVE : AR_PAGE_ACTIVE) << i;
    }
    // Oldest first, the active list is now what moving 1, 2 and 3 to the
    // head at their puts would have made it.
    std::vector<uint64_t> oldest_first, want;
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        // New pages enter at the head, so walking the list backwards yields the oldest first.
        for (auto it = cache_->active_list.rbegin(); it != cache_->active_list.rend(); ++it)
            oldest_first.push_back(it->offset / AR_PAGE_SIZE);
    }
    // Pages 20 to 40 are 21 entries, and the three revived ones behind them make up the 24 active
    // pages counted above.
    for (uint64_t i = 20; i <= 40; i++)
        want.push_back(i);
    for (uint64_t i : {1, 2, 3})
        want.push_back(i);
    EXPECT_EQ(oldest_first, want);
}

// A page in use while the balancer passes over it leaves the list and is
// linked at the head by its put; one invalidated while in use is freed by
// its put; dropping the lists leaves it to its holder.
TEST_F(PageCache, RevivedActivePageInUseIsSkippedAndFreedOrRelinkedByItsPut) {
    cache_page(0, AR_PAGE_TYPE_DATA);
    for (uint64_t i = 1; i <= 20; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_DIR);
    ar_page *held = ar_page_cache_lookup(fpi_, 1 * AR_PAGE_SIZE);  // the oldest, in use
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        // Page 1 is at the tail but held, so it is passed over without using up one of the 4
        // moves. Active was 19 with page 1 in use, so moving pages 2 to 5 leaves 15, and inactive
        // grows from 1 to 5.
        balance_active_inactive(cache_, 4);
    }
    EXPECT_EQ(cache_->active.load(), 15u) << "pages 2 to 5 moved";
    EXPECT_EQ(cache_->inactive.load(), 5u);
    EXPECT_EQ(cache_->locked.load(), 1u);
    ar_page_put(held);
    EXPECT_EQ(ar_page_state(held), AR_PAGE_ACTIVE);
    EXPECT_EQ(cache_->active.load(), 16u);

    ar_page *gone = ar_page_cache_lookup(fpi_, 10 * AR_PAGE_SIZE);
    // All 21 pages are known at this point, one data page and 20 index nodes. The invalidation
    // takes page 10 out of the index, but its descriptor lives until the put below, which frees it
    // instead of listing it.
    ar_page_cache_invalidate_page(gone);
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 10 * AR_PAGE_SIZE));
    EXPECT_EQ(cache_->known.load(), 21u) << "still held";
    ar_page_put(gone);
    EXPECT_EQ(cache_->known.load(), 20u);
    EXPECT_EQ(cache_->active.load(), 15u);

    ar_page *kept = ar_page_cache_lookup(fpi_, 11 * AR_PAGE_SIZE);
    // Dropping everything frees the 19 unreferenced pages and empties the counters. Page 11 is in
    // use, so it is the one page left, and its put starts the active list and the byte count
    // afresh.
    ar_page_cache_drop_all(cache_);
    EXPECT_EQ(cache_->known.load(), 1u);
    EXPECT_EQ(cache_->active.load(), 0u);
    EXPECT_EQ(cache_->lru_bytes.load(), 0u);
    ar_page_put(kept);
    EXPECT_EQ(ar_page_state(kept), AR_PAGE_ACTIVE);
    EXPECT_EQ(cache_->active.load(), 1u);
    EXPECT_EQ(cache_->lru_bytes.load(), AR_PAGE_SIZE);
}

TEST_F(PageCache, ReclaimDecommitsIndexNodesAndFreesTheRest) {
    // Only leaf and directory nodes are decommitted, and only when the decommit limit is not zero.
    // The third row repeats the leaf type with a limit of 0 and expects it to be freed like the
    // other types.
    const struct {
        uint8_t type;
        uint64_t decommit_limit;
        bool decommitted;
    } cases[] = {
        {AR_PAGE_TYPE_LSM_LEAF, 1ull << 30, true}, {AR_PAGE_TYPE_LSM_DIR, 1ull << 30, true},
        {AR_PAGE_TYPE_LSM_LEAF, 0, false},         {AR_PAGE_TYPE_HDR, 1ull << 30, false},
        {AR_PAGE_TYPE_GOLOMB, 1ull << 30, false},  {AR_PAGE_TYPE_DATA, 1ull << 30, false},
    };
    uint64_t off = 0;
    for (const auto &c : cases) {
        // The limit has to be raised again for each row because the row before left it at 0.
        cache_->size_limit = 1ull << 30;
        cache_->decommit_limit = c.decommit_limit;
        off += AR_PAGE_SIZE;
        ar_page *p = write_page(off, c.type);
        // Lowered while the page is still referenced, so that the put on the next line is what
        // triggers the reclaim.
        cache_->size_limit = 0;
        ar_page_put(p);  // over the limit at once
        EXPECT_EQ(cache_->active.load() + cache_->inactive.load(), 0u);
        // A decommitted page stays in the index and can still be found, while a freed one is gone
        // from it.
        EXPECT_EQ(ar_page_cache_probe(fpi_, off), c.decommitted) << int(c.type);
        EXPECT_EQ(cache_->lru_bytes.load(), 0u);
        // `p` may be read only in this case, since otherwise the put has already freed the
        // descriptor.
        if (c.decommitted) {
            EXPECT_EQ(ar_page_state(p), AR_PAGE_DECOMMITTED);
        }
    }
    EXPECT_EQ(cache_->decommitted.load(), 2u);
    // reset_bytes counts both kinds of reset memory: the two decommitted pages that the cache
    // still knows and the idle buffers that the pool has reset.
    EXPECT_EQ(cache_->pool.reset_bytes.load(), int64_t(2 * AR_PAGE_SIZE + cache_->pool.reset_pages * AR_PAGE_SIZE));
    cache_->size_limit = 1ull << 30;
}

TEST_F(PageCache, DecommittedPageComesBackOnLookupWhenItsContentsSurvive) {
    ar_page *p = write_page(9 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF, 0x5C);
    cache_->size_limit = 0;
    ar_page_put(p);
    ASSERT_EQ(ar_page_state(p), AR_PAGE_DECOMMITTED);
    cache_->size_limit = 1ull << 30;
    // Both outcomes are accepted because the system decides whether the reset memory keeps its
    // contents. The next test forces the loss, so the miss is covered on every run.
    ar_page *back = ar_page_cache_lookup(fpi_, 9 * AR_PAGE_SIZE);
    // The system may have discarded the memory in between; then it is a miss.
    if (back) {
        EXPECT_EQ(back, p);
        EXPECT_EQ(back->buf[2000], 0x5C);
        EXPECT_TRUE(back->flags & AR_PAGE_RESET);
        EXPECT_EQ(cache_->pool.recommitted.load(), 1u);
        EXPECT_EQ(cache_->decommitted.load(), 0u);
        ar_page_put(back);
    } else {
        EXPECT_EQ(cache_->pool.lost.load(), 1u);
    }
}

TEST_F(PageCache, DecommittedPageWhoseContentsWereLostIsAMiss) {
    ar_page *p = write_page(9 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_DIR);
    cache_->size_limit = 0;
    ar_page_put(p);
    ASSERT_EQ(ar_page_state(p), AR_PAGE_DECOMMITTED);
    cache_->size_limit = 1ull << 30;
    // Writes through the buffer of a page the cache regards as decommitted, so the header no
    // longer matches and the lookup has to notice that.
    memset(p->buf, 0, AR_PAGE_SIZE);  // what discarded memory reads as
    uint32_t idle_before = cache_->pool.free_pages + cache_->pool.reset_pages;
    // A loss is more than a miss: the lookup also removes the page from the index and the counters
    // and gives its buffer back to the pool, as the checks below show.
    EXPECT_EQ(ar_page_cache_lookup(fpi_, 9 * AR_PAGE_SIZE), nullptr);
    EXPECT_EQ(cache_->pool.lost.load(), 1u);
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 9 * AR_PAGE_SIZE));
    EXPECT_EQ(cache_->known.load(), 0u);
    EXPECT_EQ(cache_->decommitted.load(), 0u);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, idle_before + 1);
}

TEST_F(PageCache, AccountedBytesCountAgainstTheLimit) {
    for (uint64_t i = 0; i < 20; i++)
        cache_page(i * AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    cache_->size_limit = 20 * AR_PAGE_SIZE;
    // The 20 cached pages alone just meet the limit. The two pages' worth of accounted bytes raise
    // the total to 22 and force a round. It frees 8, and 12 + 2 = 14 is below the limit again.
    ar_page_cache_account(cache_, int64_t(2 * AR_PAGE_SIZE));
    ar_page_cache_shrink(cache_);
    EXPECT_EQ(cache_->known.load(), 12u) << "one round: 16 aged, 8 reclaimed";
    ar_page_cache_account(cache_, -int64_t(2 * AR_PAGE_SIZE));
    EXPECT_EQ(cache_->priv_bytes.load(), 0);
    // A null cache is accepted and ignored.
    ar_page_cache_account(nullptr, 5);
}

// ---- Private data ---------------------------------------------------------------------------------

namespace {

// Shared by the tests below, so each of them sets it to zero before use.
int g_hook_calls;
// The hook takes ownership of the private data and releases it with delete[], so tests that
// install it must allocate with new char[].
void count_hook(ar_page *page) {
    g_hook_calls++;
    delete[] static_cast<char *>(page->priv);
}

}  // namespace

TEST_F(PageCache, PrivateDataIsChargedOnlyWhileUnreferencedAndFreedOnce) {
    g_hook_calls = 0;
    ar_page *p = write_page(AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    ar_page_set_private(p, new char[1000], 1000, count_hook);
    // The 1000 bytes are charged when the last reference goes and taken off again when a lookup
    // revives the page, so priv_bytes swings between 1000 and 0.
    ar_page_put(p);
    EXPECT_EQ(cache_->priv_bytes.load(), 1000);
    ASSERT_EQ(ar_page_cache_lookup(fpi_, AR_PAGE_SIZE), p);
    EXPECT_EQ(cache_->priv_bytes.load(), 0);
    ar_page_put(p);
    EXPECT_EQ(cache_->priv_bytes.load(), 1000);
    // Invalidating the idle page runs the hook exactly once and takes the charge off. The pointer
    // must not be followed after this.
    ar_page_cache_invalidate_page(p);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(cache_->priv_bytes.load(), 0);
}

TEST_F(PageCache, DecommitFreesPrivateData) {
    g_hook_calls = 0;
    ar_page *p = write_page(AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_DIR);
    ar_page_set_private(p, new char[64], 64, count_hook);
    cache_->size_limit = 0;
    // The limit is 0, so this put decommits the page at once. The descriptor survives, which is
    // why its state and its cleared `priv` can still be read, while the hook has already freed the
    // data.
    ar_page_put(p);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_DECOMMITTED);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(p->priv, nullptr);
    EXPECT_EQ(cache_->priv_bytes.load(), 0);
    cache_->size_limit = 1ull << 30;
}

TEST_F(PageCache, DataPageWithPrivateDataGivesItsBufferBack) {
    g_hook_calls = 0;
    ar_page *p = write_page(5 * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    char *decoded = new char[300];
    ar_page_set_private(p, decoded, 300, count_hook);
    uint32_t idle = cache_->pool.free_pages + cache_->pool.reset_pages;
    // For a data page that carries private data, the last put returns the raw buffer to the pool
    // and keeps the descriptor with the private data. Code that looks such a page up must expect a
    // null `buf`.
    ar_page_put(p);
    EXPECT_EQ(p->buf, nullptr);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, idle + 1);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_INACTIVE);
    EXPECT_EQ(cache_->lru_bytes.load(), 0u) << "no committed buffer, no weight";
    EXPECT_EQ(cache_->priv_bytes.load(), 300);
    ar_page *found = ar_page_cache_lookup(fpi_, 5 * AR_PAGE_SIZE);
    ASSERT_EQ(found, p);
    EXPECT_EQ(found->priv, decoded);
    ar_page_put(found);
    // lru_bytes is 0 here, so it is the 300 private bytes alone that exceed the zero limit and
    // make the shrink reclaim the page.
    cache_->size_limit = 0;
    ar_page_cache_shrink(cache_);  // frees the bare descriptor and its data
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(cache_->known.load(), 0u);
    cache_->size_limit = 1ull << 30;
}

// ---- Errors and invalidation -----------------------------------------------------------------------

TEST_F(PageCacheInvalidate, FirstCheckAdoptsTheFileState) {
    log_capture logs;
    // The call returns the index to use from now on, and callers have to go on with that pointer.
    // An index not checked before takes over the sequence and id given and logs nothing.
    EXPECT_EQ(ar_file_page_index_invalidate(fpi_, 5, kUuidA), fpi_);
    EXPECT_EQ(fpi_->checkpoint_seq, 5u);
    EXPECT_EQ(memcmp(fpi_->uuid, kUuidA, 16), 0);
    EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(PageCacheInvalidate, SameArchiveOlderOrEqualSequenceKeepsAllButErrorPages) {
    ASSERT_EQ(ar_file_page_index_invalidate(fpi_, 9, kUuidA), fpi_);
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    cache_page(2 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    // An error page is cached like any other and counted in `errors`, so without the purge below
    // it would keep answering lookups after the error had passed.
    ar_page *bad = read_page(3 * AR_PAGE_SIZE);
    ar_page_set_error(bad, AR_E_CORRUPTED);
    ar_page_put(bad);
    EXPECT_EQ(cache_->errors.load(), 1u);
    log_capture logs;
    // Sequence 7 is older than the known 9 for the same id. Good pages stay and the known sequence
    // remains at 9, but the error page is removed.
    EXPECT_EQ(ar_file_page_index_invalidate(fpi_, 7, kUuidA), fpi_);
    EXPECT_TRUE(ar_page_cache_probe(fpi_, AR_PAGE_SIZE));
    EXPECT_TRUE(ar_page_cache_probe(fpi_, 2 * AR_PAGE_SIZE));
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 3 * AR_PAGE_SIZE)) << "failed reads are retried";
    EXPECT_EQ(cache_->errors.load(), 0u);
    EXPECT_EQ(fpi_->checkpoint_seq, 9u);
    char want[256];
    snprintf(want, sizeof(want),
             "ar#%u: check cache for '/a/one.zepx': known seq 9 uuid a102030405060708090a0b0c0d0e0f10, actual "
             "seq 7 uuid a102030405060708090a0b0c0d0e0f10",
             fpi_->file_nr);
    // The capture starts after the first invalidation, so this one call must account for the whole
    // log.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
    EXPECT_EQ(logs.lines()[0].level, EVL_LOG_DEBUG);
}

TEST_F(PageCacheInvalidate, NewerSequenceDropsEveryPage) {
    ASSERT_EQ(ar_file_page_index_invalidate(fpi_, 5, kUuidA), fpi_);
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    cache_page(2 * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    log_capture logs;
    // The same id with a higher sequence, 6 after 5, means that the cached contents are out of
    // date. The index object is kept, all its pages go, and the log reports how many.
    EXPECT_EQ(ar_file_page_index_invalidate(fpi_, 6, kUuidA), fpi_);
    EXPECT_EQ(cache_->known.load(), 0u);
    EXPECT_EQ(fpi_->checkpoint_seq, 6u);
    char want[256];
    snprintf(want, sizeof(want),
             "ar#%u: invalidate cache for '/a/one.zepx': known seq:uuid 5:a102030405060708090a0b0c0d0e0f10 != "
             "actual 6:a102030405060708090a0b0c0d0e0f10, 2 pages removed",
             fpi_->file_nr);
    EXPECT_EQ(logs.count(want, EVL_LOG_INFO), 1u);
}

TEST_F(PageCacheInvalidate, AnotherArchiveUnderTheNameGetsANewFileId) {
    ASSERT_EQ(ar_file_page_index_invalidate(fpi_, 5, kUuidA), fpi_);
    // This second reference also keeps the old index readable below, after the first invalidation
    // has given up the one held by fpi_.
    ar_file_page_index *other = ar_file_page_index_get(fpi_);  // a second archive object
    // Saved now because the old index is gone by the time the second message is compared.
    uint32_t old_nr = fpi_->file_nr;
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF);
    log_capture logs;
    // A different id leads to a new index registered under the same name. The result carries a
    // reference of its own, and the reference passed in is consumed, so fpi_ must not be put
    // afterwards.
    ar_file_page_index *fresh = ar_file_page_index_invalidate(fpi_, 2, kUuidB);
    ASSERT_NE(fresh, fpi_);
    EXPECT_NE(fresh->file_nr, fpi_->file_nr);
    EXPECT_EQ(memcmp(fresh->uuid, kUuidB, 16), 0);
    EXPECT_EQ(fresh->checkpoint_seq, 2u);
    char want[128];
    snprintf(want, sizeof(want), "ar#%u: set new file_id #%u for '/a/one.zepx'", fpi_->file_nr, fresh->file_nr);
    EXPECT_EQ(logs.count(want, EVL_LOG_INFO), 1u);
    ar_file_page_index *by_name = ar_file_page_index_get_by_name(cache_, "/a/one.zepx");
    EXPECT_EQ(by_name, fresh);
    ar_file_page_index_put(by_name);

    // The other holder still has the old, unnamed index: it is replaced by
    // the current one, which is checked on its own.
    logs.clear();
    // `other` still refers to the index that lost its name. Its reference is consumed too, which
    // frees the old index, and the result is a further reference to `fresh`.
    ar_file_page_index *mine = ar_file_page_index_invalidate(other, 2, kUuidB);
    EXPECT_EQ(mine, fresh);
    snprintf(want, sizeof(want), "ar#%u: file_id was replaced by #%u for '/a/one.zepx'", old_nr, fresh->file_nr);
    EXPECT_EQ(logs.count(want, EVL_LOG_INFO), 1u);
    EXPECT_EQ(cache_->files.count, 1u) << "the old index went with its last reference";
    ar_file_page_index_put(mine);
    // One reference to the new index is left, and TearDown releases it through fpi_.
    fpi_ = fresh;
}

// ---- The file map -------------------------------------------------------------------------------------

TEST_F(PageCacheFiles, SameNameSameIndexAndPagesOutliveItsUsers) {
    ar_file_page_index *again = ar_file_page_index_get_by_name(cache_, "/a/one.zepx");
    EXPECT_EQ(again, fpi_);
    EXPECT_EQ(fpi_->refcnt, 2u);
    ar_file_page_index *two = ar_file_page_index_get_by_name(cache_, "/a/two.zepx");
    EXPECT_NE(two->file_nr, fpi_->file_nr);
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    ar_file_page_index_put(again);
    // The last put only marks the index as unused. It stays in the map with its page, so the flag
    // can be read through the old pointer and the next lookup by name finds the page again.
    ar_file_page_index_put(fpi_);
    EXPECT_TRUE(fpi_->flags & AR_FPI_UNUSED);
    EXPECT_EQ(cache_->known.load(), 1u) << "pages stay with an unused index";
    fpi_ = ar_file_page_index_get_by_name(cache_, "/a/one.zepx");
    ar_page *p = ar_page_cache_lookup(fpi_, AR_PAGE_SIZE);
    EXPECT_NE(p, nullptr);
    ar_page_put(p);
    ar_file_page_index_put(two);
    // Putting a null index is allowed and does nothing.
    ar_file_page_index_put(nullptr);
}

TEST_F(PageCacheFiles, IndexPastTheLimitDropsTheOldestUnused) {
    // This becomes the oldest unused index and is the only one with a page, so its removal shows
    // in `known`.
    ar_file_page_index *first = ar_file_page_index_get_by_name(cache_, "/f/0");
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_HDR, first);
    ar_file_page_index_put(first);
    char name[32];
    // The loop adds AR_FILE_MAP_MAX - 2 names. With /f/0 and the index from SetUp the map is
    // exactly full.
    for (uint32_t i = 1; i < AR_FILE_MAP_MAX - 1; i++) {
        snprintf(name, sizeof(name), "/f/%u", i);
        ar_file_page_index_put(ar_file_page_index_get_by_name(cache_, name));
    }
    ASSERT_EQ(cache_->files.count, AR_FILE_MAP_MAX);  // with fpi_
    EXPECT_EQ(cache_->known.load(), 1u);
    // One name more than fits. The index from SetUp is older than /f/0 but in use, so it is passed
    // over, and /f/0 goes together with its page while /f/1 stays.
    ar_file_page_index *last = ar_file_page_index_get_by_name(cache_, "/f/last");
    EXPECT_EQ(cache_->files.count, AR_FILE_MAP_MAX);
    EXPECT_EQ(cache_->known.load(), 0u) << "the oldest unused index went with its page";
    EXPECT_EQ(cache_->files.by_name.count("/f/0"), 0u);
    EXPECT_EQ(cache_->files.by_name.count("/f/1"), 1u);
    ar_file_page_index_put(last);
}

// ---- Dumps ---------------------------------------------------------------------------------------------

TEST_F(PageCache, DumpLines) {
    cache_->size_limit = 64ull << 20;
    cache_->decommit_limit = 512ull << 20;
    cache_page(AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    cache_page(2 * AR_PAGE_SIZE, AR_PAGE_TYPE_HDR);
    cache_page(3 * AR_PAGE_SIZE, AR_PAGE_TYPE_DATA);
    // One page still being read and, below, one held page with an error. Both count as locked, the
    // first under `rd` and the second under `user`.
    ar_page *reading = read_page(4 * AR_PAGE_SIZE, true);
    ar_page *bad = read_page(5 * AR_PAGE_SIZE);
    ar_page_set_error(bad, AR_E_IO);
    // Charges 3 MB by hand to give the `priv` column a value. The page columns all show 0MB
    // because five pages of 4096 bytes round down to nothing.
    ar_page_cache_account(cache_, 3 << 20);
    log_capture logs;
    ar_page_cache_dump(EVL_LOG_INFO, cache_);
    std::vector<std::string> got;
    for (const auto &l : logs.lines())
        got.push_back(strip_nl(l.text));
    char pool[128];
    // The page counts are taken from the live pool, since the split between free and reset buffers
    // is not what this test is about.
    snprintf(pool, sizeof(pool), "archive cache: pool free (%u/0MB) decommitted (%u/0MB)",
             cache_->pool.free_pages.load(), cache_->pool.reset_pages.load());
    std::vector<std::string> want = {
        "archive cache: size=64MB decommit_limit=512MB free_unused=yes",
        "archive cache:  total (5/0MB) == active (2/0MB) + inactive (1/0MB) + decommit (0/0MB) + locked (2/0MB) "
        "+ priv (3MB) <= limit (64MB)",
        "archive cache: locked (2/0MB) == user (1/0MB) + rd (1/0MB) + wr (0/0MB), error (1/0MB)",
        pool,
        "archive cache: recommitted (0/0MB) lost (0/0MB) limit 512MB",
    };
    EXPECT_EQ(got, want);

    logs.clear();
    // A decommit limit of 0 replaces the last line of the dump with the note that decommitting is
    // not supported.
    cache_->decommit_limit = 0;
    cache_->invalidate_unused = 0;
    ar_page_cache_dump(EVL_LOG_INFO, cache_);
    EXPECT_EQ(logs.count("archive cache: size=64MB decommit_limit=0MB free_unused=no"), 1u);
    EXPECT_EQ(logs.count("archive cache: page decommit not supported"), 1u);
    logs.clear();
    ar_page_cache_dump(EVL_LOG_INFO, nullptr);
    EXPECT_EQ(logs.lines().size(), 0u);

    // Takes back the manual charge and ends the read, as TearDown expects both counters at zero.
    ar_page_cache_account(cache_, -(3 << 20));
    ar_page_cache_io_done(reading);
    ar_page_put(reading);
    ar_page_put(bad);
}

// ---- The pool ------------------------------------------------------------------------------------------

TEST_F(PagePool, FirstPageMapsAChunkOfSixtyFour) {
    ar_page *p = alloc_one();
    // The pool grows by 64 pages at a time, 256 KiB with 4096-byte pages. One page is handed out
    // and 63 stay free, all of them committed.
    EXPECT_EQ(cache_->pool.pages.load(), 64u);
    EXPECT_EQ(cache_->pool.free_pages.load(), 63u);
    EXPECT_EQ(cache_->pool.committed_bytes.load(), int64_t(64 * AR_PAGE_SIZE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->buf) % AR_PAGE_SIZE, 0u);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_NEW);
    ar_page_put(p);
}

TEST_F(PagePool, ShortfallIsRoundedUpToWholeChunks) {
    std::vector<ar_page *> pages(65);
    // 65 pages need two chunks, so 128 pages are mapped and 63 stay free.
    ASSERT_EQ(ar_page_alloc(fpi_, pages.data(), 65), 0);
    EXPECT_EQ(cache_->pool.pages.load(), 128u);
    EXPECT_EQ(cache_->pool.free_pages.load(), 63u);
    std::vector<ar_page *> more(70);
    // The free pages are used first: 70 - 63 = 7 are missing, one chunk supplies 64, and 57
    // remain.
    ASSERT_EQ(ar_page_alloc(fpi_, more.data(), 70), 0);
    EXPECT_EQ(cache_->pool.pages.load(), 192u) << "63 free pages, then one chunk for 7";
    EXPECT_EQ(cache_->pool.free_pages.load(), 57u);
    for (ar_page *p : pages)
        ar_page_put(p);
    for (ar_page *p : more)
        ar_page_put(p);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, 192u);
}

TEST_F(PagePool, BuffersAreReusedLastInFirstOut) {
    ar_page *a[2];
    ASSERT_EQ(ar_page_alloc(fpi_, a, 2), 0);
    uint8_t *second = a[1]->buf;
    ar_page_put(a[0]);
    ar_page_put(a[1]);
    ar_page *p = alloc_one();
    // The buffer put last is handed out first.
    EXPECT_EQ(p->buf, second);
    ar_page_put(p);
}

TEST_F(PagePool, IdleBuffersBeyondAQuarterAreResetOneAtATime) {
    std::vector<ar_page *> pages(256);
    ASSERT_EQ(ar_page_alloc(fpi_, pages.data(), 256), 0);
    ASSERT_EQ(cache_->pool.free_pages.load(), 0u);
    for (int i = 0; i < 63; i++)
        ar_page_put(pages[i]);
    EXPECT_EQ(cache_->pool.reset_pages.load(), 0u) << "fewer than 64 free";
    // The 64th free page meets both conditions, at least 64 free and at least a quarter of the 256
    // committed pages, so one buffer is reset. That leaves 63 free and 255 committed.
    ar_page_put(pages[63]);
    EXPECT_EQ(cache_->pool.reset_pages.load(), 1u) << "64 free >= 256 / 4 committed";
    EXPECT_EQ(cache_->pool.free_pages.load(), 63u);
    EXPECT_EQ(cache_->pool.reset_bytes.load(), int64_t(AR_PAGE_SIZE));
    EXPECT_EQ(cache_->pool.committed_bytes.load(), int64_t(255 * AR_PAGE_SIZE));
    // From here on each put brings the free count back to 64 and one buffer is reset again. At the
    // end 63 pages are free and committed and 193 are reset.
    for (int i = 64; i < 256; i++)
        ar_page_put(pages[i]);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, 256u);
    // Committed pages c = 256 - r, free f = 256 - r: resetting stops at 63 free.
    EXPECT_EQ(cache_->pool.free_pages.load(), 63u);
    EXPECT_EQ(cache_->pool.committed_bytes.load() + cache_->pool.reset_bytes.load(), int64_t(256 * AR_PAGE_SIZE));

    ar_page *p = nullptr;
    // Allocation prefers free buffers to reset ones, so the first 63 pages come without the RESET
    // flag and only the 64th takes a reset buffer.
    for (int i = 0; i < 63; i++) {
        ASSERT_EQ(ar_page_alloc(fpi_, &pages[i], 1), 0);
        EXPECT_FALSE(pages[i]->flags & AR_PAGE_RESET);
    }
    ASSERT_EQ(ar_page_alloc(fpi_, &p, 1), 0);
    EXPECT_TRUE(p->flags & AR_PAGE_RESET) << "free list empty: a reset page";
    ar_page_put(p);
    for (int i = 0; i < 63; i++)
        ar_page_put(pages[i]);
}

TEST_F(PagePool, AtTheDecommitLimitAllocationTakesTheOldestDecommittedPages) {
    // One chunk, every page an index node decommitted by the cache.
    std::vector<ar_page *> pages(64);
    ASSERT_EQ(ar_page_alloc(fpi_, pages.data(), 64), 0);
    for (uint64_t i = 0; i < 64; i++) {
        pages[i]->type = AR_PAGE_TYPE_LSM_LEAF;
        pages[i]->offset = i * AR_PAGE_SIZE;
        ar_page_fill_header(pages[i]);
        ar_page_cache_io_start(pages[i], true);
        ar_page_cache_io_done(pages[i]);
    }
    // With a zero limit each put decommits its page at once, so page 0 is the oldest decommitted
    // one. The pool is left without a single idle buffer.
    cache_->size_limit = 0;
    for (ar_page *p : pages)
        ar_page_put(p);
    ASSERT_EQ(cache_->decommitted.load(), 64u);
    ASSERT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, 0u);

    cache_->decommit_limit = 64 * AR_PAGE_SIZE;  // the chunks hold the limit
    // The pool's 64 pages already reach the limit of 64, so it may not grow. The allocation takes
    // the buffer of page 0 instead, which drops that page from the index.
    ar_page *p = alloc_one();
    EXPECT_EQ(cache_->pool.pages.load(), 64u) << "no new chunk";
    EXPECT_TRUE(p->flags & AR_PAGE_RESET);
    EXPECT_EQ(cache_->decommitted.load(), 63u);
    EXPECT_FALSE(ar_page_cache_probe(fpi_, 0)) << "the oldest went first";
    EXPECT_TRUE(ar_page_cache_probe(fpi_, AR_PAGE_SIZE));
    ar_page_put(p);

    cache_->decommit_limit = 65 * AR_PAGE_SIZE;  // below the limit: a new chunk
    ar_page *q = alloc_one();
    EXPECT_EQ(cache_->decommitted.load(), 63u);
    EXPECT_EQ(cache_->pool.pages.load(), 64u) << "the page just freed is reused first";
    // The pool is below the limit, 64 against 65, so it may grow, and by a whole chunk. The limit
    // is compared before growing, so the pool can end up above it, here at 128.
    ar_page *r = alloc_one();
    EXPECT_EQ(cache_->pool.pages.load(), 128u);
    ar_page_put(q);
    ar_page_put(r);
    cache_->size_limit = 1ull << 30;
}

TEST_F(PagePool, RefusedChunkLeavesThePoolAsItWas) {
    FILE *f = fopen("/proc/sys/vm/overcommit_memory", "r");
    // An unreadable setting is treated like mode 1, in which Linux grants any mapping and no
    // refusal can be provoked, so the test is skipped.
    int mode = f ? fgetc(f) : '1';
    if (f)
        fclose(f);
    if (mode == '1')
        GTEST_SKIP() << "the system grants any mapping";
    ar_page *first[2];
    ASSERT_EQ(ar_page_alloc(fpi_, first, 2), 0);
    // Puts a known buffer on top of the free list, so its order can be compared after the failed
    // call.
    ar_page_put(first[1]);
    uint8_t *top = cache_->pool.free_list.front().buf;
    uint32_t free_pages = cache_->pool.free_pages, pages = cache_->pool.pages;
    int64_t committed = cache_->pool.committed_bytes;
    log_capture logs;
    // 8 TiB: more than the system can commit. Only the 63 free pages are
    // handed out before the chunk is refused.
    std::vector<ar_page *> out(64);
    EXPECT_EQ(ar_page_alloc(fpi_, out.data(), 0x7FFFFFFF), AR_E_NO_MEMORY);
    // The pages already taken for the request go back, and in such an order that the free list has
    // the same top as before.
    EXPECT_EQ(cache_->pool.free_pages.load(), free_pages);
    EXPECT_EQ(cache_->pool.pages.load(), pages);
    EXPECT_EQ(cache_->pool.committed_bytes.load(), committed);
    EXPECT_EQ(cache_->pool.free_list.front().buf, top) << "most recently freed still first";
    char want[96];
    snprintf(want, sizeof(want), "io#%u: failed to allocate %u pages 4096 bytes each", fpi_->file_nr,
             0x7FFFFFC0u);  // the 0x7FFFFFFF - 63 missing pages in whole chunks
    EXPECT_EQ(logs.count(want, EVL_LOG_ERR), 1u);
    ar_page_put(first[0]);
}

TEST_F(PagePool, CommitOfAPageInAnotherStateIsANoOp) {
    ar_page *p = alloc_one();
    {
        std::lock_guard<std::mutex> g(cache_->lock);
        // Only a decommitted page has anything to commit. For a new one the call reports success
        // with 1 and counts neither a recommit nor a loss.
        EXPECT_EQ(ar_page_commit(p), 1);
    }
    EXPECT_EQ(cache_->pool.recommitted.load() + cache_->pool.lost.load(), 0u);
    ar_page_put(p);
    EXPECT_EQ(ar_page_decommit_supported(), 1);
}

// ---- Waiting for reads -----------------------------------------------------------------------------------

namespace {

class io_wait_test : public runtime_fixture {
protected:
    void SetUp() override {
        // The runtime comes up before the cache and goes down after it, because the waiting tests
        // run coroutines against this cache.
        runtime_fixture::SetUp();
        cache_ = new ar_page_cache;
        ar_page_cache_init(cache_);
        fpi_ = ar_file_page_index_get_by_name(cache_, "/a/wait.zepx");
    }
    void TearDown() override {
        ar_file_page_index_put(fpi_);
        ar_page_cache_free(cache_);
        delete cache_;
        runtime_fixture::TearDown();
    }

    // Returns a page whose read is in progress, held by one reference. The buffer is left
    // unfilled, since these tests look only at the reading state.
    ar_page *start_read(uint64_t offset) {
        ar_page *p = nullptr;
        EXPECT_EQ(ar_page_alloc(fpi_, &p, 1), 0);
        p->offset = offset;
        ar_page_cache_io_start(p, false);
        return p;
    }

    ar_page_cache *cache_ = nullptr;
    ar_file_page_index *fpi_ = nullptr;
};

using PageIoWait = io_wait_test;

struct wait_job {
    ar_page *page;
    // Atomic because it is set by the waiting side and checked by the test.
    std::atomic<bool> woke{false};
    // Starts as true so that a waiter that never ran fails the check just as one that woke too
    // early does.
    bool reading_after = true;
};

// Sleeps until the read ends and then records whether the page was still marked as reading. A
// correct wakeup comes after the flag is cleared, so the recorded value must be false.
int wait_for_read(void *arg) {
    auto *job = static_cast<wait_job *>(arg);
    ar_page_io_wait(job->page);
    job->reading_after = job->page->flags & AR_PAGE_READING;
    job->woke = true;
    return 0;
}

// The waiter list can change on another thread, so it is read under the event's own guard.
bool has_waiter(ar_page *page) {
    std::lock_guard<std::mutex> g(page->read_done.guard);
    return page->read_done.waiters.head != nullptr;
}

}  // namespace

TEST_F(PageIoWait, ReaderSleepsUntilTheReadCompletes) {
    ar_page *p = start_read(AR_PAGE_SIZE);
    wait_job job{p};
    // A second reference for the waiter, so the page takes two puts at the end.
    ar_page_get(p);
    int r = run([&] {
        evl_co *waiter = evl_co_create(wait_for_read, &job);
        // Hands control to the waiter, which blocks in ar_page_io_wait and thereby returns control
        // here. `woke` must still be false, and only the completion below lets the join finish.
        evl_co_schedule();
        EXPECT_FALSE(job.woke.load());
        ar_page_cache_io_done(p);
        return evl_co_join(waiter);
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(job.woke.load());
    EXPECT_FALSE(job.reading_after);
    ar_page_put(p);
    ar_page_put(p);
}

TEST_F(PageIoWait, CompletionOnAnotherThreadWakesTheReader) {
    ar_page *p = start_read(2 * AR_PAGE_SIZE);
    wait_job job{p};
    std::thread completer([&] {
        // Completes the read only once the waiter is registered. Otherwise the read could end
        // first, the wait would return immediately, and the wakeup across threads would go
        // untested.
        while (!has_waiter(p))
            std::this_thread::yield();
        ar_page_cache_io_done(p);
    });
    int r = run([&] { return wait_for_read(&job); });
    completer.join();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(job.reading_after);
    ar_page_put(p);
}

TEST_F(PageIoWait, NoWaitWithoutReadOrForAWrite) {
    ar_page *p = nullptr;
    ASSERT_EQ(ar_page_alloc(fpi_, &p, 1), 0);
    p->offset = 0;
    p->type = AR_PAGE_TYPE_HDR;
    ar_page_cache_io_start(p, true);
    int r = run([&] {
        // The write is finished only after run() returns, so if this call waited for it the test
        // would hang.
        ar_page_io_wait(p);  // a write in progress is not waited for
        return 0;
    });
    EXPECT_EQ(r, 0);
    ar_page_cache_io_done(p);
    ar_page_put(p);
}

// ---- Several threads -------------------------------------------------------------------------------------

TEST_F(PageCache, ConcurrentReadersKeepTheCountsConsistent) {
    // 48 pages against 200 offsets keeps the threads reclaiming all the time.
    cache_->size_limit = 48 * AR_PAGE_SIZE;
    constexpr int kThreads = 4;
    constexpr int kOps = 20000;
    constexpr uint64_t kOffsets = 200;
    std::atomic<int> bad_contents{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread has a fixed seed of its own, so its sequence of random numbers repeats
            // from run to run even though the interleaving does not.
            std::mt19937 rng(uint32_t(t) + 1);
            for (int i = 0; i < kOps; i++) {
                uint64_t off = (rng() % kOffsets) * AR_PAGE_SIZE;
                // The type follows from the offset alone, so all threads create the same kind of
                // page at a given offset, about a third of them data pages.
                uint8_t type = (off / AR_PAGE_SIZE) % 3 == 0 ? AR_PAGE_TYPE_DATA : AR_PAGE_TYPE_LSM_LEAF;
                if (rng() % 500 == 0) {
                    ar_page_cache_invalidate_page_range(fpi_, off, off + 8 * AR_PAGE_SIZE);
                    continue;
                }
                ar_page *p = ar_page_cache_lookup(fpi_, off);
                if (p) {
                    // A page still being read may be half filled, and a page without a buffer has
                    // nothing to compare. The page number fits a byte, as it stays below 200, so
                    // any mix-up between offsets shows.
                    if (!(p->flags & AR_PAGE_READING) && p->buf && p->buf[100] != uint8_t(off / AR_PAGE_SIZE))
                        bad_contents++;
                    ar_page_put(p);
                    continue;
                }
                ar_page *n = nullptr;
                ASSERT_EQ(ar_page_alloc(fpi_, &n, 1), 0);
                n->offset = off;
                // Another thread may have cached the same offset since the lookup missed. Starting
                // this read then displaces that page, which is freed or left to its holder.
                ar_page_cache_io_start(n, false);
                memset(n->buf, int(off / AR_PAGE_SIZE), AR_PAGE_SIZE);
                n->buf[1] = type;
                n->type = type;
                ar_page_cache_io_done(n);
                ar_page_put(n);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad_contents.load(), 0);
    EXPECT_EQ(cache_->locked.load(), 0u);
    // With no references left, each known page must be in one of the three unreferenced states.
    EXPECT_EQ(cache_->known.load(), cache_->active + cache_->inactive + cache_->decommitted);
    EXPECT_EQ(cache_->known.load(), uint32_t(fpi_->pages.size()));
    EXPECT_LE(cache_->lru_bytes.load(), 48 * AR_PAGE_SIZE);
    EXPECT_EQ(cache_->lru_bytes.load(), (cache_->active + cache_->inactive) * AR_PAGE_SIZE);
    // Resetting and recommitting only shift bytes between the two counters, so their sum stays
    // equal to the whole pool.
    EXPECT_EQ(cache_->pool.committed_bytes + cache_->pool.reset_bytes, int64_t(cache_->pool.pages * AR_PAGE_SIZE));
}

// ---- The offset map against a std::map model ----------------------------------------------------------

TEST(PageCacheOffsetMap, MatchesAnOrderedModelUnderRandomEdits) {
    ar_page_offset_map map;
    std::map<uint64_t, ar_page *> model;
    // The descriptors serve only as 512 distinct addresses and never enter a cache.
    std::vector<ar_page> pages(512);
    std::mt19937 rng(99);
    for (int step = 0; step < 200000; step++) {
        // Mostly page-aligned offsets in a small space (many collisions),
        // now and then an unaligned one.
        uint64_t off = (rng() % 700) * AR_PAGE_SIZE + (rng() % 50 == 0 ? rng() % AR_PAGE_SIZE : 0);
        ar_page *page = &pages[rng() % pages.size()];
        switch (rng() % 4) {
        case 0:
        case 1: {
            // Like emplace, insert refuses an offset that is already taken and keeps the old
            // entry, so both must report the same result.
            bool inserted = map.insert(off, page);
            EXPECT_EQ(inserted, model.emplace(off, page).second) << step;
            break;
        }
        case 2: {
            auto it = model.find(off);
            // Three times out of four this names the page actually stored, otherwise a random one.
            // Erase must remove the entry only if the page matches, so a stale page cannot remove
            // its successor.
            ar_page *which = it != model.end() && rng() % 4 ? it->second : page;
            map.erase(off, which);
            if (it != model.end() && it->second == which)
                model.erase(it);
            break;
        }
        case 3: {
            auto it = model.find(off);
            ASSERT_EQ(map.find(off), it == model.end() ? nullptr : it->second) << step;
            break;
        }
        }
        ASSERT_EQ(map.size(), model.size()) << step;
        if (step % 5000 == 0) {
            // The start lies off a page boundary half of the time and can lie past the highest
            // offset in use, which makes the expected result empty.
            uint64_t from = (rng() % 800) * AR_PAGE_SIZE + (rng() % 2 ? 0 : 17);
            uint64_t to = from + (rng() % 300) * AR_PAGE_SIZE;
            std::vector<ar_page *> want;
            // The end is exclusive and the order ascending. in_range has to agree on both.
            for (auto it = model.lower_bound(from); it != model.end() && it->first < to; ++it)
                want.push_back(it->second);
            EXPECT_EQ(map.in_range(from, to), want) << step;
            std::vector<ar_page *> all;
            for (auto &[o, p] : model)
                all.push_back(p);
            EXPECT_EQ(map.in_range(0, UINT64_MAX), all) << step;
        }
    }
    // Emptying the map entry by entry checks that erase leaves nothing behind, and that any()
    // returns null once the map is empty.
    while (!model.empty()) {
        map.erase(model.begin()->first, model.begin()->second);
        model.erase(model.begin());
    }
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.any(), nullptr);
}
