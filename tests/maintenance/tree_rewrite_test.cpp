// Map tree rewrite on an open archive: every disk level of a map written
// anew with the same entries (tombstones included) into pages disjoint from
// the old ones, levels outside the page range and the memory levels left
// alone, filters rebuilt so that every digest is still found, and the
// filters a version-7 archive gains when it is upgraded.
#include "maintenance/maintenance.h"

#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "index/lsm_iter.h"
#include "index/lsm_segment_map.h"
#include "support/open_archive_fixture.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct entry {
    std::string key, val;
    bool deleted;
    bool operator==(const entry &o) const { return key == o.key && val == o.val && deleted == o.deleted; }
};

void collect_pages(uint64_t first, uint32_t count, void *arg) {
    auto *s = static_cast<std::set<uint64_t> *>(arg);
    for (uint32_t i = 0; i < count; i++)
        s->insert(first + i);
}

// The entries of `level` (tombstones included) and the tree pages it spans.
struct level_image {
    std::vector<entry> entries;
    std::set<uint64_t> pages;
    int64_t root = -1;
};

level_image image(lsm_tree *t, uint32_t level) {
    level_image im;
    im.root = t->levels[level].root;
    if (level >= t->nr_levels)
        return im;
    lsm_iter it;
    lsm_iter_init_ex(t, &it, level, level, 0, collect_pages, &im.pages);
    lsm_key empty = {};
    for (int r = lsm_lookup_gt(&it, &empty, nullptr); r > 0; r = lsm_lookup_next(&it))
        im.entries.push_back({std::string(reinterpret_cast<const char *>(it.key.data), it.key.len),
                              std::string(reinterpret_cast<const char *>(it.val.data), it.val.len),
                              it.key.deleted != 0});
    lsm_iter_release(&it);
    return im;
}

ar_segment_info seg(uint64_t id) {
    ar_segment_info s = {};
    s.first_page = 1000 + id;
    s.ref_count = 1;
    s.nr_pages = 1;
    memset(s.hash, int(id & 0xFF), sizeof(s.hash));
    return s;
}

class TreeRewrite : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "rewrite");
    }

    // Segment records [first, first + n) and, for every `del_every`-th id
    // of [0, del_to), a tombstone; then level 0 is merged to disk.
    static void fill(archive *ar, uint64_t first, uint64_t n, uint64_t del_every = 0, uint64_t del_to = 0) {
        lsm_tree *t = ar->segment_map;
        ar_transaction_start(ar);
        for (uint64_t id = first; id < first + n; id++) {
            ar_segment_info s = seg(id);
            ASSERT_EQ(lsm_segment_add(t, id, &s), 0);
        }
        for (uint64_t id = 1; del_every && id < del_to; id += del_every)
            ASSERT_EQ(lsm_segment_del(t, id), 0);
        ar_transaction_finish(ar, 0);
        ASSERT_EQ(lsm_merge(t, 0), 0);
    }

    // Level 3 holds older records, level 2 newer ones with tombstones over
    // some of level 3's keys; c0 holds a few unmerged records.
    static void two_levels(archive *ar) {
        lsm_tree *t = ar->segment_map;
        fill(ar, 1, 30000);
        ASSERT_EQ(lsm_merge(t, 2), 0);  // moves down to the empty level 3
        fill(ar, 30000, 20000, 7, 30000);
        ASSERT_GE(t->nr_levels, 4u);
        ASSERT_GT(t->levels[2].nr, 0u);
        ASSERT_GT(t->levels[3].nr, 0u);
        ar_transaction_start(ar);
        for (uint64_t id = 90000; id < 90010; id++) {
            ar_segment_info s = seg(id);
            ASSERT_EQ(lsm_segment_add(t, id, &s), 0);
        }
        ar_transaction_finish(ar, 0);
    }
};

// ar_move_tree: every disk level gets a new root and new pages, none of
// them shared with the old trees, and shows the same entries, tombstones
// included; the memory levels keep theirs.
TEST_F(TreeRewrite, MoveTreeRewritesEveryDiskLevel) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        lsm_tree *t = ar->segment_map;
        two_levels(ar);
        if (HasFatalFailure())
            return;
        std::map<uint32_t, level_image> before;
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
            before[l] = image(t, l);
        size_t tombstones = 0;
        for (const entry &e : before[2].entries)
            tombstones += e.deleted;
        ASSERT_GT(tombstones, 0u) << "level 2 keeps tombstones above level 3";
        uint64_t c0_nr = t->c0.nr, c0_gen = t->levels[0].gen;

        ASSERT_EQ(ar_move_tree(ar, t), 0);

        EXPECT_EQ(t->c0.nr, c0_nr) << "level 0 is not rewritten";
        EXPECT_EQ(t->levels[0].gen, c0_gen);
        for (auto &[l, old] : before) {
            SCOPED_TRACE(l);
            if (old.root < 0)
                continue;
            level_image now = image(t, l);
            EXPECT_NE(now.root, old.root);
            EXPECT_EQ(now.entries.size(), old.entries.size());
            EXPECT_TRUE(now.entries == old.entries);
            EXPECT_EQ(t->levels[l].nr, old.entries.size());
            for (uint64_t p : now.pages)
                EXPECT_EQ(old.pages.count(p), 0u) << "page " << p << " of the old tree";
        }
        // The newest view of every key is unchanged as well.
        ar_segment_info s;
        EXPECT_EQ(lsm_segment_find(t, 8, &s), 0) << "deleted by a tombstone of level 2";
        EXPECT_EQ(lsm_segment_find(t, 9, &s), 1);
        EXPECT_EQ(lsm_segment_find(t, 90005, &s), 1) << "from c0";
        EXPECT_EQ(close(ar), 0);

        // The rewritten levels are what the next open reads.
        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(lsm_segment_find(ar->segment_map, 8, &s), 0);
        EXPECT_EQ(lsm_segment_find(ar->segment_map, 45000, &s), 1);
        EXPECT_EQ(s.first_page, 46000u);
        EXPECT_EQ(close(ar), 0);
    });
}

// ar_compact_trees rewrites only the levels with a tree page in the range:
// a range over level 3's pages leaves level 2 (pages outside it) as it is;
// an empty range or one past every page rewrites nothing.
TEST_F(TreeRewrite, OnlyLevelsWithPagesInRange) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        lsm_tree *t = ar->segment_map;
        two_levels(ar);
        if (HasFatalFailure())
            return;
        level_image l2 = image(t, 2), l3 = image(t, 3);
        uint64_t lo = *l3.pages.begin(), hi = *l3.pages.rbegin() + 1;
        for (uint64_t p : l2.pages)
            ASSERT_TRUE(p < lo || p >= hi) << "level 2 was written after level 3";

        for (auto [from, to] : {std::pair<uint64_t, uint64_t>{lo, lo}, {hi + 1000000, UINT64_MAX}}) {
            ASSERT_EQ(ar_compact_trees(ar, from, to), 0);
            EXPECT_EQ(t->levels[2].root, l2.root);
            EXPECT_EQ(t->levels[3].root, l3.root);
        }
        // The last page of level 3 is enough.
        ASSERT_EQ(ar_compact_trees(ar, hi - 1, hi), 0);
        EXPECT_EQ(t->levels[2].root, l2.root) << "its pages lie outside the range";
        EXPECT_NE(t->levels[3].root, l3.root);
        level_image n3 = image(t, 3);
        EXPECT_TRUE(n3.entries == l3.entries);
        for (uint64_t p : n3.pages)
            EXPECT_EQ(l3.pages.count(p), 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

// The rewrite of a level with a kept error returns it and changes
// nothing; a map whose abort flag is set gives -5012; a cancelled
// compaction gives -5098.
TEST_F(TreeRewrite, StickyErrorAndAbort) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        lsm_tree *t = ar->segment_map;
        fill(ar, 1, 5000);
        if (HasFatalFailure())
            return;
        int64_t root = t->levels[2].root;
        t->error = AR_E_IO;
        EXPECT_EQ(ar_move_tree(ar, t), AR_E_IO);
        EXPECT_EQ(t->levels[2].root, root);
        t->error = 0;
        t->abort = 1;
        EXPECT_EQ(ar_move_tree(ar, t), AR_E_CANCELED);
        EXPECT_EQ(t->levels[2].root, root);
        t->abort = 0;
        t->error = 0;
        // A cancelled compaction stops the rewrite after the level at hand.
        ar->compact.target_pgs = UINT64_MAX - 1;
        ar->compact.canceled = 1;
        EXPECT_EQ(ar_compact_trees(ar, 0, UINT64_MAX), AR_E_SPACE_ALLOC);
        EXPECT_EQ(t->levels[2].root, root) << "the name map's levels come first";
        ar->compact.canceled = 0;
        ar->compact.target_pgs = UINT64_MAX;
        ASSERT_EQ(ar_move_tree(ar, t), 0);
        EXPECT_NE(t->levels[2].root, root);
        EXPECT_EQ(close(ar), 0);
    });
}

// Digests whose dedup entries sit on two disk levels: after the rewrite
// each level has a new filter on new pages and every digest is still found
// through the filters.
TEST_F(TreeRewrite, FiltersFindEveryDigest) {
    co([&] {
        archive *ar = writable(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        lsm_tree *t = ar->dedup_map;
        ASSERT_NE(t->golomb, nullptr);
        auto digest = [](uint32_t i, uint8_t *d) {
            for (int k = 0; k < 20; k++)
                d[k] = uint8_t((i * 2654435761u) >> ((k % 4) * 8)) ^ uint8_t(k * 31);
        };
        auto add = [&](uint32_t from, uint32_t n) {
            ar_transaction_start(ar);
            for (uint32_t i = from; i < from + n; i++) {
                uint8_t d[20];
                digest(i, d);
                ASSERT_EQ(dedup_map_add(t, d, i + 1), 0);
            }
            ar_transaction_finish(ar, 0);
            ASSERT_EQ(lsm_merge(t, 0), 0);
        };
        add(0, 20000);
        ASSERT_EQ(lsm_merge(t, 2), 0);
        add(20000, 10000);
        if (HasFatalFailure())
            return;
        std::map<uint32_t, std::set<uint64_t>> old_filter_pages;
        for (uint32_t l : {2u, 3u}) {
            const lsm_golomb_level &g = t->golomb->levels[l - LSM_FIRST_DISK_LEVEL];
            ASSERT_GT(g.nr, 0u) << "level " << l;
            for (uint32_t i = 0; i < g.exts.nr; i++)
                collect_pages(g.exts.ext[i].first, g.exts.ext[i].count, &old_filter_pages[l]);
        }

        ASSERT_EQ(ar_move_tree(ar, t), 0);

        for (uint32_t l : {2u, 3u}) {
            const lsm_golomb_level &g = t->golomb->levels[l - LSM_FIRST_DISK_LEVEL];
            EXPECT_GT(g.nr, 0u) << "level " << l;
            for (uint32_t i = 0; i < g.exts.nr; i++)
                for (uint32_t k = 0; k < g.exts.ext[i].count; k++)
                    EXPECT_EQ(old_filter_pages[l].count(g.exts.ext[i].first + k), 0u);
        }
        uint32_t missing = 0;
        for (uint32_t i = 0; i < 30000; i++) {
            uint8_t d[20];
            digest(i, d);
            dedup_map_iter it;
            dedup_map_iter_init(t, &it);
            int r = dedup_map_lookup_ge(&it, d);
            bool found = false;
            for (; r > 0 && !found; r = dedup_map_lookup_next(&it))
                found = it.id == i + 1;
            dedup_map_iter_release(&it);
            missing += !found;
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

// A version-7 archive with dedup entries on disk has no filters; its
// upgrade at the first change writes the dedup map's levels anew with
// filters, and the reopened version-8 archive finds every digest.
TEST_F(TreeRewrite, Version7UpgradeBuildsFilters) {
    co([&] {
        archive *ar = alloc();
        ASSERT_EQ(archive_set_allow_upgrade(ar, false), 0);
        ar->version = 7;
        ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        ASSERT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        ASSERT_EQ(archive_set_dedup(ar, true), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);  // an archive without slices has empty maps
        ASSERT_EQ(ar->dedup_map->golomb, nullptr) << "version 7 keeps no filters";
        ar_transaction_start(ar);
        for (uint32_t i = 0; i < 5000; i++) {
            uint8_t d[20] = {};
            memcpy(d, &i, sizeof(i));
            d[4] = uint8_t(i * 7);
            ASSERT_EQ(dedup_map_add(ar->dedup_map, d, i + 1), 0);
        }
        ar_transaction_finish(ar, 0);
        ASSERT_EQ(lsm_merge(ar->dedup_map, 0), 0);
        int64_t root = ar->dedup_map->levels[2].root;
        ASSERT_GE(root, 0);
        ASSERT_EQ(close(ar), 0);

        ar = alloc();
        ASSERT_EQ(archive_set_allow_upgrade(ar, true), 0);
        ASSERT_EQ(open(ar, AR_MODE_APPEND), 0);
        ASSERT_NE(ar->dedup_map->golomb, nullptr);
        EXPECT_EQ(ar->dedup_map->golomb->levels[0].nr, 0u) << "no filter before the upgrade";
        log_.clear();
        ASSERT_EQ(archive_check_write(ar), 0);
        EXPECT_EQ(ar->version, 8u);
        EXPECT_EQ(log_.count("Upgrade ver.7: create golomb filter"), 1u);
        EXPECT_NE(ar->dedup_map->levels[2].root, root);
        EXPECT_GT(ar->dedup_map->golomb->levels[0].nr, 0u);
        ASSERT_EQ(close(ar), 0);

        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(ar->version, 8u);
        EXPECT_GT(ar->dedup_map->golomb->levels[0].nr, 0u) << "the filter record was committed";
        uint32_t missing = 0;
        for (uint32_t i = 0; i < 5000; i++) {
            uint8_t d[20] = {};
            memcpy(d, &i, sizeof(i));
            d[4] = uint8_t(i * 7);
            dedup_map_iter it;
            dedup_map_iter_init(ar->dedup_map, &it);
            int r = dedup_map_lookup_ge(&it, d);
            bool found = false;
            for (; r > 0 && !found; r = dedup_map_lookup_next(&it))
                found = it.id == i + 1;
            dedup_map_iter_release(&it);
            missing += !found;
        }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
