// Level merges: c0 to disk, moves to empty levels, tombstones kept above
// deeper trees and dropped at the bottom, batch cascades and the root,
// install order, persist and free of extents and their failures, failed and
// aborted merges, merging everything, the filter hooks, and conservation of
// space on the page store over seeded random runs.

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_node.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/be_codec.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "support/lsm_keys.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Zero padding to seven digits makes byte order equal to numeric order for 0 to 9999999:
// key_of(12) is "key0000012" and sorts after key_of(9), "key0000009". Tests rely on this when they
// compare scans with a std::map, and on every such key being 10 bytes long.
std::string key_of(int i) {
    char key[24];
    snprintf(key, sizeof key, "key%07d", i);
    return key;
}

// Formats through "%p" so that the result can be compared with a coroutine name in which the merge
// function's address is printed.
std::string fmt_ptr(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// What a test's callbacks saw, in order.
struct event {
    // Selects the callback in the tests' comparisons, so the spelling must match what the rec_
    // functions pass to note().
    std::string what;      // "persist", "free", "after"
    uint64_t first;
    uint32_t count;
    // Copied when the callback runs, not when the test looks at the event. That is how a test
    // proves that a new root was already installed at the time of a persist or a free.
    int64_t root2, root3;  // roots of levels 2 and 3 at the time
    uint32_t c1_nr;
};

// Collects what the callbacks report for one test or table case. after_rc starts at 1, which is
// neither success (0) nor a negative error, so a test can tell that after_merge was not called at
// all.
struct recorder {
    std::vector<event> events;
    std::string co_name;
    int after_rc = 1;
};
// The tree's callbacks are plain functions without a context argument, so they find the fixture's
// recorder here. It is null outside SetUp and TearDown, and note() and rec_after() then record
// nothing.
recorder *g_rec;

void note(lsm_tree *t, const char *what, uint64_t first, uint32_t count) {
    if (g_rec)
        g_rec->events.push_back({what, first, count, t->levels[2].root, t->levels[3].root, t->c1.nr});
}

// The event is recorded before the call is passed on, so a persist that the store is told to fail
// still appears in the list.
int rec_persist(lsm_tree *t, uint64_t first, uint32_t count) {
    note(t, "persist", first, count);
    return page_store::persist_pages(t, first, count);
}

// Records first, as rec_persist does. A failing free therefore counts as one free seen, which the
// error table of the persist and free test depends on.
int rec_free(lsm_tree *t, uint64_t first, uint32_t count) {
    note(t, "free", first, count);
    return page_store::free_pages(t, first, count);
}

// Takes the coroutine's name while the merge is still running in it, and hands rc back unchanged
// so that recording does not alter the outcome of the merge.
int rec_after(lsm_tree *t, int rc) {
    if (g_rec) {
        note(t, "after", 0, 0);
        g_rec->co_name = evl_co_get_name(nullptr);
        g_rec->after_rc = rc;
    }
    return rc;
}

class LsmMerge : public lsm_store_fixture {
protected:
    void SetUp() override {
        lsm_store_fixture::SetUp();
        g_rec = &rec_;
    }
    void TearDown() override {
        // Cleared before the base class tears down, so a callback that ran that late would record
        // nothing.
        g_rec = nullptr;
        lsm_store_fixture::TearDown();
    }

    // Only the three callbacks below are replaced by recording ones. Persist and free still end in
    // page_store, which keeps the books that expect_conserved() checks.
    lsm_desc desc() {
        lsm_desc d = make_desc("mt", 'M');
        d.persist_pages = rec_persist;
        d.free_pages = rec_free;
        d.after_merge = rec_after;
        return d;
    }

    // Runs `fn` on a new tree, background merges suspended unless `merges`
    // says otherwise.
    void with_tree(const lsm_desc &d, const std::function<void(lsm_tree *)> &fn,
                   automerge merges = automerge::suspended) {
        // fn runs inside a coroutine, and the tree is finished before this returns. Checks about
        // the end of a merge that lsm_fini aborts must therefore come after with_tree, while
        // checks on the tree itself must be inside fn.
        co([&] { on_new_tree(&io_, d, fn, merges); });
    }
    void with_tree(const std::function<void(lsm_tree *)> &fn) { with_tree(desc(), fn); }

    // A failed ASSERT returns only from this helper. The calling test goes on, although it is
    // marked as failed.
    static void add(lsm_tree *t, const std::string &k, const std::string &v) {
        lsm_key kk = K(k), vv = K(v);
        ASSERT_EQ(lsm_add(t, &kk, &vv), 0);
    }
    static void del(lsm_tree *t, const std::string &k) {
        lsm_key kk = K(k);
        ASSERT_EQ(lsm_del(t, &kk), 0);
    }

    // Every entry of the tree in key order; tombstones as "(del)".
    static std::map<std::string, std::string> scan(lsm_tree *t, bool tombstones = false) {
        std::map<std::string, std::string> out;
        lsm_iter it;
        // Covers every level the tree may have, from c0 down, so the result is the merged view
        // that a reader gets. With tombstones false the iterator skips deleted keys; otherwise
        // they are returned with key.deleted set.
        lsm_iter_init_ex(t, &it, 0, t->max_levels - 1, !tombstones, nullptr, nullptr);
        lsm_key empty = {};
        int r = lsm_lookup_gt(&it, &empty, nullptr);
        // A positive result means an entry was found, 0 the end, and a negative value an error.
        // The check after the loop keeps a scan cut short by an error from passing as a short
        // tree, and the iterator is released in both cases.
        for (; r > 0; r = lsm_lookup_next(&it))
            out[str(it.key)] = it.key.deleted ? "(del)" : str(it.val);
        EXPECT_EQ(r, 0);
        lsm_iter_release(&it);
        return out;
    }

    // Cases of a table share the store: pages allocated before the case
    // are not the case's.
    void new_case() {
        // Resetting the recorder also puts after_rc back to 1, so a result from the previous case
        // cannot satisfy a check in this one.
        rec_ = {};
        case_start_ = store_.tail();
    }

    // Every page the case allocated is reachable from a root (and persisted
    // once) or freed exactly once; with `failed_ok`, pages of merges that
    // failed may stay, never persisted nor freed.
    void expect_conserved(lsm_tree *t, bool failed_ok = false) {
        lsm_store_fixture::expect_conserved(t, failed_ok, case_start_);
    }

    // Gives events as text, such as "free 12+3" for three pages from page 12. A null argument
    // selects all kinds.
    std::vector<std::string> events(const char *what = nullptr) {
        std::vector<std::string> out;
        for (const event &e : rec_.events)
            if (!what || e.what == what)
                out.push_back(e.what + " " + std::to_string(e.first) + "+" + std::to_string(e.count));
        return out;
    }

    recorder rec_;
    // Page 1 is the first page a new store hands out, so without new_case() everything allocated
    // in the test is counted.
    uint64_t case_start_ = 1;
};

// ---- c0 to disk -----------------------------------------------------------------------------------------

TEST_F(LsmMerge, MergeOfC0WritesLevel2AndResetsC1) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        std::map<std::string, std::string> model;
        for (int i = 0; i < 2000; i++) {
            add(t, key_of(i), "value" + std::to_string(i));
            model[key_of(i)] = "value" + std::to_string(i);
        }
        // Generations are compared with these values because the adds may already have changed
        // them. Level 0 has to advance at least once and level 1 at least twice, since c1 first
        // takes over the frozen entries and is then emptied.
        uint64_t gen0 = t->levels[0].gen, gen1 = t->levels[1].gen;
        EXPECT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(t->c0.nr, 0u);
        EXPECT_EQ(t->c1.nr, 0u);
        EXPECT_GT(t->levels[0].gen, gen0);
        EXPECT_GE(t->levels[1].gen, gen1 + 2) << "frozen, then reset";
        const lsm_level &l2 = t->levels[2];
        EXPECT_EQ(t->seq, 1u);
        EXPECT_EQ(l2.gen, 1u);
        EXPECT_EQ(l2.nr, 2000u);
        // The equality holds because this is the first merge on a fresh store: each page allocated
        // so far belongs to level 2. Roots are byte offsets, so the page number of the last
        // allocation is multiplied by the page size to compare them.
        EXPECT_EQ(l2.size, store_.pages_allocated() * AR_PAGE_SIZE);
        EXPECT_EQ(uint64_t(l2.root), store_.allocations().back().first * AR_PAGE_SIZE) << "the root is written last";
        EXPECT_EQ(scan(t), model);
        EXPECT_EQ(store_.pages_persisted(), store_.pages_allocated());
        EXPECT_EQ(store_.pages_freed(), 0u);
        expect_conserved(t);
        EXPECT_EQ(rec_.after_rc, 0);
    });
    EXPECT_EQ(logs.count("lsm#" + std::to_string(io_.nr) + ": mt merge start tree=mt:1 (sz=", 7), 1u);
    EXPECT_EQ(logs.count(": mt merge finished tree=mt:1-1->2 at offs=0x", 7), 1u);
    EXPECT_GE(logs.count(": mt merge flush batch_lvl=0", 8), 1u);
}

// The smallest possible output: a single entry needs one leaf and no directory above it. The leaf
// is page 1, so the root is the offset 1 * 4096, logged as 0x1000 with a new size of 4KB.
TEST_F(LsmMerge, SingleLeafTreeHasTheLeafAsRoot) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        add(t, "k", "v");
        EXPECT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(store_.allocations(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 1}}));
        EXPECT_EQ(t->levels[2].root, int64_t(AR_PAGE_SIZE));
        EXPECT_EQ(t->levels[2].size, AR_PAGE_SIZE);
        EXPECT_EQ(t->levels[2].nr, 1u);
        EXPECT_EQ(store_.page(1)->type, AR_PAGE_TYPE_LSM_LEAF);
    });
    std::string nr = std::to_string(io_.nr);
    EXPECT_EQ(logs.count("lsm#" + nr + ": mt merge start tree=mt:1 (sz=0KB, next=0KB)", 7), 1u);
    EXPECT_EQ(logs.count("lsm#" + nr + ": mt merge finished tree=mt:1-1->2 at offs=0x1000 (new sz=4KB)", 7), 1u);
}

TEST_F(LsmMerge, ManyLeavesGetOneDirectoryRoot) {
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 5000; i++)
            add(t, key_of(i), "v");
        EXPECT_EQ(lsm_merge(t, 0), 0);
        auto allocs = store_.allocations();
        ASSERT_GT(allocs.size(), 2u);
        EXPECT_EQ(store_.page(allocs.back().first)->type, AR_PAGE_TYPE_LSM_DIR);
        // Nodes are written bottom up, so everything before the last allocation is a leaf. The
        // root must then hold exactly one entry for each of them, which is why its count is
        // compared with allocs.size() - 1.
        for (size_t i = 0; i + 1 < allocs.size(); i++)
            EXPECT_EQ(store_.page(allocs[i].first)->type, AR_PAGE_TYPE_LSM_LEAF) << i;
        ar_page *root = nullptr;
        ASSERT_EQ(lsm_page_read(t, 2, &root, uint64_t(t->levels[2].root)), 0);
        EXPECT_EQ(lsm_page_memtree(root)->nr, allocs.size() - 1);
        // Gives back the page reference taken by lsm_page_read; the memtree must not be used after
        // this.
        ar_page_put(root);
        EXPECT_EQ(scan(t).size(), 5000u);
    });
}

// Covers both an empty c0 and an empty level on disk. Neither call may use up a seq, and merging
// the empty level 2 must not add a level 3, so nr_levels stays at 3 for levels 0, 1 and 2.
TEST_F(LsmMerge, MergeOfEmptyLevelsChangesNothing) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(lsm_merge(t, 2), 0);
        EXPECT_EQ(t->seq, 0u);
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->nr_levels, 3u);
        EXPECT_TRUE(store_.allocations().empty());
    });
    EXPECT_EQ(rec_.after_rc, 1) << "no merge function ran its finish";
}

TEST_F(LsmMerge, NewerLevelsWinAndOldPagesAreFreedAfterTheInstall) {
    with_tree([&](lsm_tree *t) {
        std::map<std::string, std::string> model;
        for (int i = 0; i < 3000; i++) {
            add(t, key_of(i), "old");
            model[key_of(i)] = "old";
        }
        ASSERT_EQ(lsm_merge(t, 0), 0);
        // The pages of the old tree have to be collected now, because they cannot be reached from
        // any root once the next merge is installed.
        std::set<uint64_t> old_pages = reachable(t);
        int64_t old_root = t->levels[2].root;
        rec_.events.clear();
        for (int i = 0; i < 3000; i += 3) {
            add(t, key_of(i), "new");
            model[key_of(i)] = "new";
        }
        // The deletes overlap the rewrites. Key 15 gets "new" and then a tombstone within c0,
        // while key 1 has only its old value in level 2 below the tombstone. Both must be gone
        // after the merge.
        for (int i = 1; i < 3000; i += 7) {
            del(t, key_of(i));
            model.erase(key_of(i));
        }
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(scan(t), model);
        EXPECT_EQ(scan(t, true), model) << "level 2 is the bottom: no tombstones are kept";
        EXPECT_EQ(t->levels[2].nr, model.size());
        // Every written node is persisted before any old page is freed, and
        // the free sees the new root already installed.
        bool freeing = false;
        std::set<uint64_t> freed;
        for (const event &e : rec_.events) {
            if (e.what == "persist") {
                EXPECT_FALSE(freeing) << "persist after a free";
                // A persist that sees a root other than the old one and an empty c1 shows that the
                // install comes first. The order is install, persist all, free the old pages, then
                // after_merge.
                EXPECT_NE(e.root2, old_root);
                EXPECT_EQ(e.c1_nr, 0u);
            } else if (e.what == "free") {
                freeing = true;
                EXPECT_EQ(e.root2, t->levels[2].root);
                for (uint64_t p = e.first; p < e.first + e.count; p++)
                    freed.insert(p);
            }
        }
        // Comparing sets shows that the whole old tree was freed and nothing else. The number of
        // free calls is checked separately, because runs of neighbouring pages should be joined.
        EXPECT_EQ(freed, old_pages);
        EXPECT_LT(events("free").size(), old_pages.size()) << "neighbouring pages are freed as one extent";
        EXPECT_EQ(rec_.events.back().what, "after");
        expect_conserved(t);
    });
}

// ---- Moves and tombstones ---------------------------------------------------------------------------------

TEST_F(LsmMerge, LevelAboveAnEmptyLevelMovesDownWithoutWriting) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 100; i++)
            add(t, key_of(i), "v");
        ASSERT_EQ(lsm_merge(t, 0), 0);
        lsm_level before = {};
        before.root = t->levels[2].root;
        before.size = t->levels[2].size;
        before.nr = t->levels[2].nr;
        before.gen = t->levels[2].gen;
        size_t allocs = store_.allocations().size();
        // Drops the events of the merge that built the tree, so that the empty persist and free
        // lists below speak for the move alone.
        rec_.events.clear();
        EXPECT_EQ(lsm_merge(t, 2), 0);
        EXPECT_EQ(store_.allocations().size(), allocs);
        EXPECT_EQ(t->nr_levels, 4u);
        EXPECT_EQ(t->levels[3].root, before.root);
        EXPECT_EQ(t->levels[3].size, before.size);
        EXPECT_EQ(t->levels[3].nr, before.nr);
        // Traced through: the first merge raises seq to 1 and level 2 gets gen 1. The move raises
        // seq to 2, level 3 takes over gen 1 together with the pages, and the emptied level 2 gets
        // gen 2.
        EXPECT_EQ(t->levels[3].gen, before.gen) << "the pages keep their seq";
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->levels[2].size, 0u);
        EXPECT_EQ(t->levels[2].gen, t->seq) << "emptied with the new seq";
        EXPECT_EQ(t->seq, before.gen + 1);
        EXPECT_TRUE(events("persist").empty());
        EXPECT_TRUE(events("free").empty());
        EXPECT_EQ(scan(t).size(), 100u) << "the moved tree loads at its new level";
        expect_conserved(t);
    });
    EXPECT_EQ(logs.count("lsm#" + std::to_string(io_.nr) + ": mt move lsm ctree 2 to 3", 7), 1u);
    // The one line found comes from the merge of c0 that set up level 2.
    EXPECT_EQ(logs.count("merge finished"), 1u) << "the move is no merge";
}

// A tombstone may be dropped only when no deeper level can still hold the key, or the old value
// would become visible again. The same deletes are therefore merged twice, first above a tree at
// level 3 and then into it.
TEST_F(LsmMerge, TombstonesStayAboveDeeperTreesAndGoAtTheBottom) {
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 200; i++)
            add(t, key_of(i), "base");
        ASSERT_EQ(lsm_merge(t, 0), 0);
        ASSERT_EQ(lsm_merge(t, 2), 0);  // moved to level 3
        ASSERT_GE(t->levels[3].root, 0);
        for (int i = 0; i < 200; i += 2)
            del(t, key_of(i));
        add(t, key_of(1), "newer");

        // Level 3 holds a tree: the merge into level 2 keeps tombstones.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        // 100 tombstones for the even keys plus the rewritten key 1. With the 99 untouched odd
        // keys of level 3, a scan with tombstones sees 200 keys and a normal scan 100.
        EXPECT_EQ(t->levels[2].nr, 101u);
        std::map<std::string, std::string> all = scan(t, true), live = scan(t);
        EXPECT_EQ(all.size(), 200u);
        EXPECT_EQ(live.size(), 100u);
        EXPECT_EQ(all[key_of(0)], "(del)");
        EXPECT_EQ(live[key_of(1)], "newer");

        // Levels 2 and 3 into the bottom: the tombstones and what they hid go.
        ASSERT_EQ(lsm_merge(t, 2), 0);
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->levels[3].nr, 100u);
        EXPECT_EQ(scan(t, true), live);
        expect_conserved(t);
    });
}

// The merge has input but no output. It must still run to its end, empty c1 and give level 2 the
// new seq, while allocating no page at all.
TEST_F(LsmMerge, OnlyTombstonesAtTheBottomLeaveTheTargetEmpty) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 50; i++)
            del(t, key_of(i));
        EXPECT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->levels[2].size, 0u);
        EXPECT_EQ(t->levels[2].nr, 0u);
        EXPECT_EQ(t->levels[2].gen, t->seq);
        EXPECT_EQ(t->c1.nr, 0u);
        EXPECT_TRUE(store_.allocations().empty());
        EXPECT_TRUE(scan(t, true).empty());
    });
    // The missing root is -1, which prints as sixteen f digits when shown as an unsigned 64-bit
    // offset.
    EXPECT_EQ(logs.count(": mt merge finished tree=mt:1-1->2 at offs=0xffffffffffffffff (new sz=0KB)", 7), 1u);
}

// ---- Batches --------------------------------------------------------------------------------------------------

TEST_F(LsmMerge, FullBatchesCascadeIntoTheLevelAbove) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        // Works on a merge state directly, without lsm_merge, so that batch 1 can be filled to
        // just under its limit. Reaching that through real leaves would take a very large tree.
        // Nothing is installed, so the pages written here belong to no root.
        lsm_merge_state ms;
        lsm_merge_state_init(t, 2, 3, &ms);
        // Batch 1 just below 1 MiB of directory entries (children made up),
        // keys before those of the leaves to come.
        std::string fill(1000, 'a');
        uint8_t off[8];
        be64_put(off, 4096);
        lsm_key v = {off, 8, 0};
        // Each entry takes 1018 bytes: 1000 of fill, 10 from key_of and 8 of child offset. With a
        // limit of 1048576 the loop stops at 1030 entries and 1048540 bytes, 36 short, so an entry
        // for a new leaf takes the batch to the limit.
        for (int i = 0; ms.batch[1].bytes + 1018 < LSM_MERGE_BATCH_BYTES; i++) {
            std::string k = fill + key_of(i);
            lsm_key kk = K(k);
            lsm_mem_tree_add(&ms.batch[1], &kk, &v);
        }
        uint32_t fake = ms.batch[1].nr;
        for (int i = 0; i < 40; i++) {
            std::string k = std::string(1000, 'b') + key_of(i), val = "v";
            lsm_key kk = K(k), vv = K(val);
            lsm_mem_tree_add(&ms.batch[0], &kk, &vv);
        }
        ASSERT_EQ(lsm_merge_flush_batch(t, &ms, 0), 0);
        // Only keys from batch 0 count as entries of the tree. The directory entries that went
        // through batch 1 are not included.
        EXPECT_EQ(ms.entries, 40u);
        EXPECT_EQ(ms.batch_levels, 3u);
        EXPECT_EQ(ms.batch[0].nr, 0u);
        EXPECT_EQ(ms.batch[1].nr, 0u) << "flushed once it held 1 MiB";
        // Batch 2 receives one entry for each directory node written from batch 1, and 1 MiB of
        // entries needs more than one node.
        EXPECT_GE(ms.batch[2].nr, 2u);
        // The directory nodes hold the made-up children and the leaves.
        uint32_t dir_entries = 0, leaves = 0;
        for (auto [first, count] : store_.allocations()) {
            if (store_.page(first)->type == AR_PAGE_TYPE_LSM_DIR)
                dir_entries += be16_get(store_.page(first)->data.data() + AR_PAGE_HDR_SIZE + 6);
            else
                leaves++;
        }
        EXPECT_GE(leaves, 1u);
        EXPECT_EQ(dir_entries, fake + leaves);
        EXPECT_EQ(ms.batch[2].nr, store_.allocations().size() - leaves);
        lsm_merge_state_free(t, &ms);
    });
    std::vector<std::string> flushes;
    for (const auto &l : logs.lines())
        if (l.text.find("merge flush batch_lvl=") != std::string::npos)
            flushes.push_back(l.text.substr(l.text.find("batch_lvl=")));
    EXPECT_EQ(flushes, (std::vector<std::string>{"batch_lvl=0", "batch_lvl=1"}));
}

// 12500 entries of 210 bytes are 2625000 bytes. Two full batches of 1 MiB take 2097152 of them,
// and about 528000 remain for the last flush, which gives the three batch 0 flushes expected
// below.
TEST_F(LsmMerge, LargeMergesFlushBatch0InPiecesAndBuildADirectory) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        std::map<std::string, std::string> model;
        // The fixed seed makes each run build the same tree, so the flush counts do not vary.
        std::mt19937 rng(5);
        for (int i = 0; i < 12500; i++) {  // 2.5 MiB of keys and values
            std::string v(200, char('a' + rng() % 26));
            add(t, key_of(i), v);
            model[key_of(i)] = v;
        }
        ASSERT_GT(t->c0.bytes, 2 * LSM_MERGE_BATCH_BYTES);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(scan(t), model);
        ar_page *root = nullptr;
        ASSERT_EQ(lsm_page_read(t, 2, &root, uint64_t(t->levels[2].root)), 0);
        EXPECT_TRUE(lsm_page_is_dir(root));
        ar_page_put(root);
        expect_conserved(t);
    });
    // Batch 0 at 1 MiB twice and its rest; the leaves' entries once at the
    // end, into a single top entry: the root.
    EXPECT_EQ(logs.count("merge flush batch_lvl=0"), 3u);
    EXPECT_EQ(logs.count("merge flush batch_lvl=1"), 1u);
    EXPECT_EQ(logs.count("merge flush batch_lvl=2"), 0u);
}

// ---- Extents ---------------------------------------------------------------------------------------------------

TEST(LsmMergeExtents, VisitedPagesJoinWhenTheyContinueTheLastExtent) {
    // Only the last extent is considered for joining: {7, 2} would continue {5, 2}, but not once
    // {9, 1} has been added. In the last case a count of 0xFFFFFFFE may grow by one to 0xFFFFFFFF;
    // one more would wrap a 32-bit count to 0, so a new extent begins.
    struct {
        const char *name;
        std::vector<lsm_extent> visits;
        std::vector<lsm_extent> want;
    } cases[] = {
        {"one", {{5, 2}}, {{5, 2}}},
        {"continues", {{5, 2}, {7, 1}, {8, 3}}, {{5, 6}}},
        {"gap", {{5, 2}, {8, 1}}, {{5, 2}, {8, 1}}},
        {"before", {{5, 2}, {3, 2}}, {{5, 2}, {3, 2}}},
        {"only the last joins", {{5, 2}, {9, 1}, {7, 2}}, {{5, 2}, {9, 1}, {7, 2}}},
        {"count stays below 2^32", {{0, 0xFFFFFFFE}, {0xFFFFFFFE, 1}, {0xFFFFFFFF, 1}},
         {{0, 0xFFFFFFFF}, {0xFFFFFFFF, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lsm_merge_state ms;
        for (const lsm_extent &e : c.visits)
            lsm_merge_visit_page(e.first, e.count, &ms);
        ASSERT_EQ(ms.visited.nr, c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(ms.visited.ext[i].first, c.want[i].first) << i;
            EXPECT_EQ(ms.visited.ext[i].count, c.want[i].count) << i;
        }
        lsm_extent_list_free(&ms.visited);
    }
}

// The capacity changes at the 1st, 33rd and 65th add, giving 32, 64 and 128. Pages are two apart,
// so no extent touches the one before it. The free must also reset the list, leaving no count or
// pointer behind.
TEST(LsmMergeExtents, ListsGrowByDoublingFrom32) {
    lsm_extent_list l;
    std::vector<uint32_t> caps;
    for (uint32_t i = 0; i < 70; i++) {
        lsm_extent_list_add(&l, 2 * i, 1);
        if (caps.empty() || caps.back() != l.cap)
            caps.push_back(l.cap);
    }
    EXPECT_EQ(caps, (std::vector<uint32_t>{32, 64, 128}));
    EXPECT_EQ(l.nr, 70u);
    EXPECT_EQ(l.ext[69].first, 138u);
    lsm_extent_list_free(&l);
    EXPECT_EQ(l.nr, 0u);
    EXPECT_EQ(l.ext, nullptr);
}

// ---- Failures ---------------------------------------------------------------------------------------------------

TEST_F(LsmMerge, PersistAndFreeErrorsKeepTheNewTreeAndBecomeSticky) {
    struct {
        const char *name;
        store_op op;
        // Counted from the call to fail(), starting at 1, so calls made while the tree is set up
        // do not matter.
        uint64_t nth;
        size_t frees;  // free calls seen
    } cases[] = {
        {"first persist", store_op::persist, 1, 0},
        {"second persist", store_op::persist, 2, 0},
        {"first free", store_op::free, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        new_case();
        with_tree([&](lsm_tree *t) {
            for (int i = 0; i < 3000; i++)
                add(t, key_of(i), "first");
            ASSERT_EQ(lsm_merge(t, 0), 0);
            for (int i = 0; i < 3000; i++)
                add(t, key_of(i), "second");
            rec_.events.clear();
            store_.fail(c.op, c.nth, AR_E_IO);
            // An error returned here does not mean that the merge was undone. Persisting and
            // freeing come after the install, so the new root is in place and c1 is empty although
            // the call fails.
            EXPECT_EQ(lsm_merge(t, 0), AR_E_IO);
            store_.clear_faults();
            EXPECT_EQ(t->error, AR_E_IO);
            EXPECT_EQ(rec_.after_rc, AR_E_IO);
            // With a failed persist no free may follow, so the count is 0. With a failed free the
            // call itself is recorded, and no second one is made.
            EXPECT_EQ(events("free").size(), c.frees) << "stops at the first error";
            EXPECT_EQ(t->c1.nr, 0u);
            EXPECT_EQ(scan(t).begin()->second, "second") << "the new tree stays installed";
            std::string x = "x", y = "y";
            lsm_key k = K(x), v = K(y);
            // The error stays on the tree: later writes return it even though the store works
            // again, while the scan above still succeeds.
            EXPECT_EQ(lsm_add(t, &k, &v), AR_E_IO);
        });
    }
}

// A failure before the install must leave the old root, its pages and the frozen c1 as they were.
// Lookups then find the new values in c1 above the old tree. The three cases stop the merge at its
// first write, midway and at its very last node.
TEST_F(LsmMerge, FailedWritesInstallNothingAndLeaveTheirPagesAlone) {
    struct {
        const char *name;
        uint64_t nth;  // allocation that fails
    } cases[] = {{"first node", 1}, {"a later node", 3}, {"the root", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        new_case();
        with_tree([&](lsm_tree *t) {
            for (int i = 0; i < 1000; i++)
                add(t, key_of(i), "old");
            ASSERT_EQ(lsm_merge(t, 0), 0);
            std::set<uint64_t> old_pages = reachable(t);
            int64_t old_root = t->levels[2].root;
            for (int i = 0; i < 3000; i++)
                add(t, key_of(i), "new");
            size_t before = store_.allocations().size();
            // Leaves of 3000 entries: fail the root (the last allocation)
            // when asked for 0.
            uint64_t nth = c.nth;
            if (!nth) {
                // Count the nodes of the same merge on a second tree first.
                lsm_desc pd = desc();
                // The probe has an empty level 2 while t has 1000 old entries, yet both merges
                // write the same nodes: the 3000 new entries cover all the old ones, so the output
                // is identical and so is the number of allocations.
                lsm_tree *probe = lsm_create(&io_, &pd);
                lsm_automerge_suspend(probe);
                for (int i = 0; i < 3000; i++) {
                    std::string k = key_of(i), v = "new";
                    lsm_key kk = K(k), vv = K(v);
                    EXPECT_EQ(lsm_add(probe, &kk, &vv), 0);
                }
                size_t b = store_.allocations().size();
                EXPECT_EQ(lsm_merge(probe, 0), 0);
                nth = store_.allocations().size() - b;
                // Frees the probe's persisted pages. They are reachable from no root of t, so
                // expect_conserved() would otherwise count them as lost.
                EXPECT_EQ(lsm_clean(probe), 0);
                lsm_fini(probe);
                lsm_free(probe);
                // Taken again because the probe's own allocations lie between the first value and
                // the merge under test.
                before = store_.allocations().size();
            }
            rec_.events.clear();
            store_.fail(store_op::alloc, nth, AR_E_NO_SPACE);
            EXPECT_EQ(lsm_merge(t, 0), AR_E_NO_SPACE);
            store_.clear_faults();
            EXPECT_EQ(t->error, AR_E_NO_SPACE);
            EXPECT_EQ(t->levels[2].root, old_root);
            EXPECT_EQ(t->c1.nr, 3000u) << "the frozen level stays for lookups";
            EXPECT_EQ(reachable(t), old_pages);
            EXPECT_TRUE(events("persist").empty());
            EXPECT_TRUE(events("free").empty());
            // All allocations before the failing one succeeded, and none was tried after it. If
            // the third fails, two new ones are on the list.
            EXPECT_EQ(store_.allocations().size() - before, nth - 1);
            std::map<std::string, std::string> seen = scan(t);
            EXPECT_EQ(seen.size(), 3000u);
            EXPECT_EQ(seen[key_of(0)], "new");
            expect_conserved(t, true);
        });
        EXPECT_EQ(logs.count(": mt failed to flush merged state (err=-5006)", 0), 1u);
    }
}

TEST_F(LsmMerge, ReadErrorsOfTheSourceLevelsEndTheMerge) {
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 2000; i++)
            add(t, key_of(i), "old");
        ASSERT_EQ(lsm_merge(t, 0), 0);
        int64_t old_root = t->levels[2].root;
        // Pages written by the first merge must reach the backend before the cache is dropped.
        // After that the merge has to read level 2 from the backend, where the faults below wait,
        // and cannot find its nodes in memory.
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        add(t, key_of(5), "new");
        // Both kinds of read are made to fail, so the test does not depend on which one the page
        // cache uses.
        tb_.fail(test_op::preadv, 1, 6, true);
        tb_.fail(test_op::pread, 1, 6, true);
        int rc = lsm_merge(t, 0);
        tb_.clear_faults();
        // Only the sign is checked, together with the tree keeping the same code as its sticky
        // error. The single new entry stays frozen in c1 and the old root is untouched.
        EXPECT_LT(rc, 0);
        EXPECT_EQ(t->error, rc);
        EXPECT_EQ(t->levels[2].root, old_root);
        EXPECT_EQ(t->c1.nr, 1u);
        EXPECT_TRUE(events("free").empty());
    });
}

// The merge is held in its first write while the tree is being finished. 8000 entries of 210 bytes
// are 1680000 bytes, more than one batch, so the merge still has keys left when that write is
// stopped.
TEST_F(LsmMerge, FiniDuringAMergeCancelsItAndInstallsNothing) {
    with_tree([&](lsm_tree *t) {
        for (int i = 0; i < 8000; i++)
            add(t, key_of(i), std::string(200, 'x'));
        ASSERT_GT(t->c0.bytes, LSM_MERGE_BATCH_BYTES);
        // Must be set before the merge starts, or the first allocation could pass unhindered.
        store_.block(store_op::alloc);
        lsm_merge_async(t, 0);
        // Yields until the merge is stuck in the store. The limit of 1000 rounds turns a merge
        // that never gets there into a failed assertion instead of a hang.
        for (int i = 0; i < 1000 && !store_.blocked(store_op::alloc); i++)
            evl_co_schedule();
        ASSERT_EQ(store_.blocked(store_op::alloc), 1u) << "the merge writes its first batch";
        // lsm_fini (at the end of with_tree) aborts and waits; the store
        // lets the write go on meanwhile.
        evl_co *releaser = evl_co_create(
            [](void *p) {
                // Yielding first lets this test return and lsm_fini set its abort before the write
                // goes on. A separate coroutine is needed because lsm_fini waits for the merge, so
                // the code that called it cannot release the store.
                for (int i = 0; i < 10; i++)
                    evl_co_schedule();
                static_cast<page_store *>(p)->release(store_op::alloc);
                return 0;
            },
            &store_);
        evl_co_detach(releaser);
    });
    // Checked after with_tree because the merge ends inside lsm_fini. The event kept the state of
    // that moment: no root at level 2 and all 8000 entries still in c1.
    EXPECT_EQ(rec_.after_rc, AR_E_CANCELED);
    ASSERT_FALSE(rec_.events.empty());
    const event &after = rec_.events.back();
    EXPECT_EQ(after.what, "after");
    EXPECT_EQ(after.root2, -1) << "nothing installed";
    EXPECT_EQ(after.c1_nr, 8000u);
    EXPECT_TRUE(events("persist").empty());
}

// ---- Merging everything ------------------------------------------------------------------------------------------

TEST_F(LsmMerge, MergeAllMergesIntoTheLastLevelOrOneFurther) {
    // The target depends on whether the last level is full. With base 4096 and factor 1 level 3
    // counts as full and everything goes to level 4, but max_levels 4 allows only levels 0 to 3,
    // so there it is merged into level 3 again.
    struct {
        const char *name;
        uint32_t max_levels;
        uint64_t base;        // thresholds: base, then times factor
        uint32_t factor;
        bool fill;
        uint32_t want_level;  // where everything ends up; 0: nothing happens
    } cases[] = {
        {"empty tree", 0, LSM_MERGE_BASE, 2, false, 0},
        {"below the threshold", 0, LSM_MERGE_BASE, 2, true, 3},
        {"last level full", 0, 4096, 1, true, 4},
        {"full, at the maximum", 4, 4096, 1, true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        new_case();
        lsm_desc d = desc();
        d.max_levels = c.max_levels;
        with_tree(d, [&](lsm_tree *t) {
            std::map<std::string, std::string> model;
            if (c.fill) {
                // A tree at level 3 and new entries in c0.
                for (int i = 0; i < 500; i++)
                    add(t, key_of(i), "low");
                ASSERT_EQ(lsm_merge(t, 0), 0);
                ASSERT_EQ(lsm_merge(t, 2), 0);
                for (int i = 0; i < 500; i++)
                    model[key_of(i)] = "low";
                // Keys 250 to 499 exist in both places and must end as "high". Together the ranges
                // 0 to 499 and 250 to 749 give the 750 entries expected at the target.
                for (int i = 250; i < 750; i++) {
                    add(t, key_of(i), "high");
                    model[key_of(i)] = "high";
                }
            }
            // Set after the setup merges, so the levels are built the same way in each case and
            // only lsm_merge_all sees the thresholds under test.
            lsm_set_merge_thresholds(t, c.base, c.factor);
            uint32_t seq = t->seq;
            EXPECT_EQ(lsm_merge_all(t), 0);
            if (!c.want_level) {
                EXPECT_EQ(t->seq, seq);
                // Leaves only the lambda; the loop goes on with the next case.
                return;
            }
            // Exactly one level on disk may have a root afterwards, and it must be the wanted one.
            for (uint32_t l = 2; l < t->nr_levels; l++)
                EXPECT_EQ(t->levels[l].root >= 0, l == c.want_level) << l;
            EXPECT_EQ(t->c0.nr, 0u);
            EXPECT_EQ(t->levels[c.want_level].nr, 750u);
            EXPECT_EQ(scan(t), model);
            expect_conserved(t);
        });
    }
}

// ---- Coroutines and filters -----------------------------------------------------------------------------------------

TEST_F(LsmMerge, MergesRunInNamedCoroutines) {
    with_tree([&](lsm_tree *t) {
        add(t, "k", "v");
        EXPECT_EQ(lsm_merge(t, 0), 0);
    });
    // The level number after "to" is 2, not 1: c1 is only the frozen form of c0, and the merge
    // writes to the first level on disk.
    EXPECT_EQ(rec_.co_name,
              "merge lsm mt lvl 0 to 2, merge_fn " + fmt_ptr(reinterpret_cast<const void *>(lsm_merge_default)));
}

struct filter_log {
    std::vector<std::string> calls;
    // The value f_start returns. 0 lets the merge go on; anything else tests how it ends early.
    int fail_start = 0;
};
// The hooks use this without a null check, so it must be set for as long as kHooks is attached to
// a tree. The tests detach the hooks before the tree is finished and clear this pointer
// afterwards.
filter_log *g_filters;

// Stores the filter state even when it returns an error. f_state_free still runs then and clears
// it.
int f_start(lsm_tree *, lsm_merge_state *ms) {
    g_filters->calls.push_back("start " + std::to_string(ms->hi));
    ms->filter = g_filters;
    return g_filters->fail_start;
}
int f_add(lsm_tree *, lsm_merge_state *, const lsm_key *key) {
    g_filters->calls.push_back("add " + str(*key));
    return 0;
}
int f_flush(lsm_tree *t, lsm_merge_state *ms) {
    g_filters->calls.push_back("flush " + std::to_string(ms->entries));
    return 0;
}
// Records the lock and the target's root at the time of the call. "finish locked root=1" proves
// that the hook runs after the new tree is installed and while the tree lock is still held.
void f_finish(lsm_tree *t, lsm_merge_state *ms) {
    g_filters->calls.push_back(std::string("finish ") + (evl_co_rwlock_is_locked(&t->lock) ? "locked" : "unlocked") +
                               " root=" + std::to_string(t->levels[ms->hi].root >= 0));
}
int f_move(lsm_tree *, uint32_t from, uint32_t to) {
    g_filters->calls.push_back("move " + std::to_string(from) + "->" + std::to_string(to));
    return 0;
}
void f_state_free(lsm_tree *, lsm_merge_state *ms) {
    g_filters->calls.push_back("state_free");
    ms->filter = nullptr;
}
const lsm_filter_ops kHooks = {f_start, f_add, f_flush, f_finish, f_move, f_state_free};

// The second merge reads "a" again from level 2 and "b" from c0. The tombstone of "c" is dropped
// at the bottom, so there are two adds and "flush 2". The move calls start, move and state_free
// only, since no key is read or written.
TEST_F(LsmMerge, FilterHooksSeeEveryMergedKeyInOrder) {
    filter_log log;
    g_filters = &log;
    with_tree([&](lsm_tree *t) {
        // Without filters on the tree the hooks stay silent.
        add(t, "a", "1");
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_TRUE(log.calls.empty());

        t->filter_ops = &kHooks;
        add(t, "b", "2");
        del(t, "c");
        ASSERT_EQ(lsm_merge(t, 0), 0);  // bottom: the tombstone is not merged
        ASSERT_EQ(lsm_merge(t, 2), 0);  // a move
        t->filter_ops = nullptr;
    });
    g_filters = nullptr;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"start 2", "add a", "add b", "flush 2", "finish locked root=1",
                                                   "state_free", "start 3", "move 2->3", "state_free"}));
}

// The start hook runs before c0 is frozen, so its error leaves the entry in c0 and c1 empty.
// state_free must follow even a failed start, while no other hook may be called.
TEST_F(LsmMerge, FilterStartErrorEndsTheMergeBeforeFreezingC0) {
    filter_log log;
    log.fail_start = AR_E_NO_MEMORY;
    g_filters = &log;
    with_tree([&](lsm_tree *t) {
        t->filter_ops = &kHooks;
        add(t, "a", "1");
        EXPECT_EQ(lsm_merge(t, 0), AR_E_NO_MEMORY);
        EXPECT_EQ(t->c0.nr, 1u);
        EXPECT_EQ(t->c1.nr, 0u);
        t->filter_ops = nullptr;
    });
    g_filters = nullptr;
    EXPECT_EQ(log.calls, (std::vector<std::string>{"start 2", "state_free"}));
}

// ---- Conservation -----------------------------------------------------------------------------------------------

TEST_F(LsmMerge, SpaceIsConservedOverRandomBackgroundMerges) {
    struct {
        uint32_t seed;
        uint64_t fail_alloc;  // an allocation that fails, 0: none
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        new_case();
        // An allocation fault left over from an earlier case must not strike in this one.
        store_.clear_faults();
        if (c.fail_alloc)
            store_.fail(store_op::alloc, c.fail_alloc, AR_E_NO_SPACE);
        with_tree(desc(), [&](lsm_tree *t) {
            // Low thresholds make background merges start often and reach several levels within
            // 12000 operations.
            lsm_set_merge_thresholds(t, 16384, 2);
            std::mt19937 rng(c.seed);
            std::map<std::string, std::string> model;
            int rc = 0;
            for (int op = 0; op < 12000 && !rc; op++) {
                std::string k = key_of(int(rng() % 3000));
                // Out of 100 operations about 70 add, 27 delete, 2 flush and 1 merges everything.
                // With only 3000 keys, many are overwritten or deleted while older copies lie in
                // deeper levels.
                uint32_t what = rng() % 100;
                if (what < 70) {
                    // The length is 0 to 119, so empty values occur as well and must not be
                    // mistaken for tombstones.
                    std::string v(rng() % 120, char('a' + rng() % 26));
                    lsm_key kk = K(k), vv = K(v);
                    rc = lsm_add(t, &kk, &vv);
                    // The model follows only operations that succeeded. After a failed background
                    // merge the tree's sticky error comes back here as rc and ends the loop.
                    if (!rc)
                        model[k] = v;
                } else if (what < 97) {
                    lsm_key kk = K(k);
                    rc = lsm_del(t, &kk);
                    if (!rc)
                        model.erase(k);
                } else if (what < 99) {
                    rc = lsm_flush(t);
                } else {
                    rc = lsm_merge_all(t);
                }
            }
            // Merges may still be running when the loop ends, and roots and page counts are stable
            // only after this. The wait returns 0 even if a merge failed; the failure is found in
            // t->error.
            EXPECT_EQ(lsm_merge_wait_all(t), 0);
            if (c.fail_alloc) {
                EXPECT_EQ(t->error, AR_E_NO_SPACE);
                // Pages written by the failed merge may remain unused, but they must be neither
                // persisted nor freed.
                expect_conserved(t, true);
                return;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_GE(t->nr_levels, 4u) << "merges reached several levels";
            EXPECT_GT(store_.pages_freed(), 0u);
            EXPECT_EQ(scan(t), model);
            expect_conserved(t);
            // Dropping the tree frees every page that is left.
            EXPECT_EQ(lsm_clean(t), 0);
            EXPECT_TRUE(reachable(t).empty());
            expect_conserved(t);
        }, automerge::on);
    }
}

}  // namespace
