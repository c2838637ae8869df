// Fixture for LSM trees over real I/O: a runtime, an in-memory test back
// end, an I/O object bound to its root, and a page store whose allocations
// write through to that object, so that disk levels are read back through
// the page cache. The global page cache is reset before and after each case.
//
// Threads: everything runs on the fixture's one context; co() and run()
// execute test code as its coroutines.
#pragma once

#include <zepx/ar_io.h>

#include "index/lsm.h"
#include "index/lsm_mem.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

class lsm_store_fixture : public runtime_fixture {
protected:
    // The back end's root directory gets `dir_flags`.
    explicit lsm_store_fixture(uint32_t dir_flags = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN | AR_DIR_NO_READAHEAD)
        : tb_(dir_flags) {}

    void SetUp() override {
        runtime_fixture::SetUp();
        ar_reset_global_page_cache();
        co([&] {
            dir_ = tb_.open_root();
            ar_io_init(&io_);
            ar_io_set_dir(&io_, dir_, "lsm.zepx", AR_MODE_REWRITE);
        });
        store_.set_write_through([](pagevec *v, uint64_t offset) { return pagevec_write(v, offset, LSM_IO_TAG); });
    }

    void TearDown() override {
        co([&] {
            (void)ar_io_fini(&io_, nullptr);
            ar_io_dir_put(dir_);
        });
        ar_reset_global_page_cache();
        runtime_fixture::TearDown();
    }

    // A descriptor named `name` with `tag`, its page callbacks on the store.
    lsm_desc make_desc(const char *name, uint8_t tag) {
        lsm_desc d = {};
        d.name = name;
        d.tag = tag;
        store_.install(&d);
        return d;
    }

    // Pages of the disk level `level` tree under the node at `offset`.
    static void walk_pages(lsm_tree *t, uint32_t level, uint64_t offset, std::set<uint64_t> *pages,
                           uint32_t depth = 0) {
        ASSERT_LT(depth, 16u);
        ar_page *page = nullptr;
        ASSERT_EQ(lsm_page_read(t, level, &page, offset), 0) << level << " " << offset;
        for (uint32_t i = 0; i < lsm_page_nr_pages(page); i++)
            EXPECT_TRUE(pages->insert(lsm_page_first_page(page) + i).second) << "page in two trees";
        if (lsm_page_is_dir(page)) {
            lsm_mem_node n;
            for (int r = lsm_mem_node_first(lsm_page_memtree(page), &n); r; r = lsm_mem_node_next(&n))
                walk_pages(t, level, lsm_val2dirval(&n.val), pages, depth + 1);
        }
        ar_page_put(page);
    }

    // Pages of every disk level's tree, walked from the roots; trees that
    // keep pages elsewhere add them.
    virtual std::set<uint64_t> reachable(lsm_tree *t) {
        std::set<uint64_t> pages;
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
            if (t->levels[l].root >= 0)
                walk_pages(t, l, uint64_t(t->levels[l].root), &pages);
        return pages;
    }

    // Every page allocated from `first_page` on is reachable from a root
    // (and persisted once) or was freed exactly once; with `failed_ok`,
    // pages of merges that failed may stay, never persisted nor freed.
    void expect_conserved(lsm_tree *t, bool failed_ok = false, uint64_t first_page = 0) {
        std::set<uint64_t> live = reachable(t);
        for (const std::string &problem : store_.check(live)) {
            size_t at = problem.find("page ");
            uint64_t p = at == std::string::npos ? 0 : std::stoull(problem.substr(at + 5));
            if (p < first_page)
                continue;
            bool leaked = problem.size() > 6 && problem.compare(problem.size() - 6, 6, "leaked") == 0;
            if (failed_ok && leaked && store_.page(p)->persists == 0)
                continue;
            ADD_FAILURE() << problem;
        }
        for (uint64_t p : live)
            EXPECT_EQ(store_.page(p)->persists, 1u) << "page " << p;
    }

    test_backend tb_;
    ar_io_dir *dir_ = nullptr;
    ar_io io_;
    page_store store_;
};
