// Random merges for seeded model runs over one LSM tree: forced merges of
// c0, of one disk level or of everything, waits for background merges,
// turns of the loop that let them go on, and dropped cached pages. The
// run's random source is shared, so that a seed replays the whole run.
//
// Threads: calls run in coroutines of the tree's loop.
#pragma once

#include "index/lsm.h"
#include "io/archive_io.h"
#include "io/page_cache.h"
#include "runtime/evl_co.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

class lsm_merge_driver {
public:
    lsm_merge_driver(lsm_tree *t, ar_io *io, std::mt19937_64 &rng) : t_(t), io_(io), rng_(rng) {}

    // A merge of a kind drawn at random.
    void merge() {
        uint32_t r = uint32_t(rng_() % 10);
        if (r == 0) {
            EXPECT_EQ(lsm_merge_all(t_), 0);
        } else if (r < 3 && t_->nr_levels > 3) {
            uint32_t level = 2 + uint32_t(rng_() % (t_->nr_levels - 2));
            if (level < t_->max_levels - 1) {
                EXPECT_EQ(lsm_merge(t_, level), 0);
            }
        } else if (r < 5) {
            EXPECT_EQ(lsm_merge_wait_all(t_), 0);
        } else {
            EXPECT_EQ(lsm_merge(t_, 0), 0);
        }
    }

    // Lets background merges go on for a random number of turns.
    void let_run() {
        for (uint64_t n = rng_() % 20; n; n--)
            evl_co_schedule();
    }

    // Drops cached pages, so that descents wait for reads again.
    void drop_cache() {
        ASSERT_EQ(lsm_merge_wait_all(t_), 0);
        ASSERT_EQ(ar_io_write_sync(io_), 0);
        ar_page_cache_invalidate_page_range(io_->fpi, 0, UINT64_MAX);
    }

private:
    lsm_tree *t_;
    ar_io *io_;
    std::mt19937_64 &rng_;
};
