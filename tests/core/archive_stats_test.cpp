// Statistics of an archive: the bottleneck estimate of the periodic timer,
// the sections of the statistics dump, the process-wide counters, and the
// space and description lines.
#include <zepx/ar_stats.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/archive_stats.h"
#include "index/lsm.h"
#include "io/archive_volume.h"
#include "runtime/evl_co.h"
#include "runtime/evl_timer.h"
#include "support/archive_fixture.h"
#include "support/runtime_fixture.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Clock values here are in microseconds and 64 bits wide: T0 is 5,000,000,000, which no longer
// fits in 32 bits. T0 is also nonzero, so a check that last_sample_us equals T0 can tell a stored
// sample from a zeroed field.
constexpr uint64_t SEC = 1000000;  // us
constexpr uint64_t T0 = 5000 * SEC;
constexpr uint64_t MiB = 1 << 20;

class ArchiveStats : public archive_fixture {
protected:
    // Several tests leave the fake clock running, so it is switched off here, before the base
    // class tears down and before another test can inherit the frozen time. The check skips tests
    // that never enabled it or have already disabled it.
    void TearDown() override {
        if (evl_fake_clock_enabled())
            evl_fake_clock_disable();
        archive_fixture::TearDown();
    }

    // A wait record holding `us` of finished time.
    static void set_wait(ar_perf_time_stat *st, uint64_t us) {
        *st = {};
        // The time is recorded as one single wait, so total, maximum and average agree: 2500 us
        // later prints as 1 times, 2ms, 2ms, 2ms. With 0 us the count is 0 too, which gives an
        // empty record.
        st->total_us = us;
        st->max_us = us;
        st->count = us ? 1 : 0;
    }

    // Like with_archive(), with the nine maps created and finished.
    void with_maps(const std::function<void(archive *)> &fn, uint32_t mode = AR_MODE_APPEND) {
        with_archive(
            [&](archive *ar) {
                // The maps must exist before fn touches them and must be finished while the
                // archive is still alive. A fatal assertion inside fn returns from fn alone, so
                // finish_maps() still runs after a failed check.
                archive_maps_create(ar);
                fn(ar);
                finish_maps(ar);
            },
            mode, 4);
    }

    // The capture lives as long as the test and collects lines from set-up as well. Tests
    // therefore clear it right before the call whose lines they count.
    log_capture log_;
};

// ---- Periodic timer and bottleneck -----------------------------------------------------

struct wait_case {
    const char *name;
    // The shares are independent waits and need not add up to 100. They feed, in this order, the
    // write, read, compression and decompression windows.
    uint32_t w, r, c, d;  // percent of a 10-second interval
    uint32_t code;
};

// The rows pin down the choice: the largest share wins if it is above 50, otherwise the source is
// the limit. Ties go to read over write, to decompression over compression, and to I/O over CPU
// work. For example, 60/0/90/0 gives compression, while 0/70/70/0 gives read. A share of 150 is
// reported as it is, not capped at 100.
const wait_case k_wait_cases[] = {
    {"compression_above_write", 60, 0, 90, 0, AR_BOTTLENECK_COMPRESSION},
    {"nothing_above_half", 40, 0, 30, 0, AR_BOTTLENECK_SOURCE},
    {"write", 60, 10, 30, 0, AR_BOTTLENECK_WRITE},
    {"read", 10, 60, 0, 0, AR_BOTTLENECK_READ},
    {"equal_io_reads_as_read", 60, 60, 0, 0, AR_BOTTLENECK_READ},
    {"io_wins_a_tie_with_cpu", 0, 70, 70, 0, AR_BOTTLENECK_READ},
    {"decompression", 0, 0, 20, 70, AR_BOTTLENECK_DECOMPRESSION},
    {"equal_cpu_reads_as_decompression", 0, 0, 80, 80, AR_BOTTLENECK_DECOMPRESSION},
    {"exactly_half_is_not_a_limit", 50, 0, 0, 0, AR_BOTTLENECK_SOURCE},
    {"just_above_half", 51, 0, 0, 0, AR_BOTTLENECK_WRITE},
    {"overlapping_waits_above_100", 150, 0, 0, 0, AR_BOTTLENECK_WRITE},
};

TEST_F(ArchiveStats, BottleneckFollowsTheWaitTimesOfTheInterval) {
    for (const wait_case &wc : k_wait_cases) {
        SCOPED_TRACE(wc.name);
        // Enabling the clock anew for every row puts each archive's first sample at exactly T0,
        // whatever the row before advanced to.
        evl_fake_clock_enable(T0, 1700000000000ull);
        with_archive(
            [&](archive *ar) {
                ar->bottleneck_log_level = EVL_LOG_WARN;
                ar_update_bottleneck(ar);  // the first run only samples
                EXPECT_EQ(ar->bottleneck, uint32_t(AR_BOTTLENECK_UNKNOWN));
                EXPECT_EQ(ar->last_sample_us, T0);
                // A run of ar_update_bottleneck() arms the periodic timer again. It has to go
                // before the clock moves by 10 seconds, or the timer would be due and could empty
                // the windows ahead of the explicit call.
                del_timer_sync(&ar->periodic_timer);

                const uint64_t interval = 10 * SEC;
                // Turns a percentage into wait time: 60 becomes 10,000,000 * 60 / 100 = 6,000,000
                // us. The product is computed in 64 bits because interval is.
                auto us = [&](uint32_t pct) { return interval * pct / 100; };
                // The windows are filled after the sampling run and before the clock advances, so
                // their whole content falls into the one interval that the next call measures.
                set_wait(&ar->io.write_time, us(wc.w));
                set_wait(&ar->io.read_time, us(wc.r));
                set_wait(&ar->compr_wait_wnd, us(wc.c));
                set_wait(&ar->decompr_wait_wnd, us(wc.d));
                evl_fake_clock_advance_us(interval);
                log_.clear();
                ar_update_bottleneck(ar);

                // The percentages come back exactly as in the table because the waits were derived
                // from the same 10 seconds that have now passed on the clock.
                EXPECT_EQ(ar->bottleneck, wc.code);
                EXPECT_EQ(ar->pct_write, wc.w);
                EXPECT_EQ(ar->pct_read, wc.r);
                EXPECT_EQ(ar->pct_compr, wc.c);
                EXPECT_EQ(ar->pct_decompr, wc.d);
                char line[256];
                // The number in "ar#4" is the last argument of with_archive() below, and the level
                // is the one set in bottleneck_log_level above.
                snprintf(line, sizeof(line),
                         "ar#4: bottleneck = '%s' (write = %u%%, read = %u%%, compression/encryption = %u%%, "
                         "decompression/decryption = %u%%)",
                         archive_get_bottleneck_str(wc.code), wc.w, wc.r, wc.c, wc.d);
                EXPECT_EQ(log_.count(line, EVL_LOG_WARN), 1u) << line;

                // The windows moved into the totals and start empty.
                EXPECT_EQ(ar->write_wait.total_us, us(wc.w));
                // The totals equal one interval's waits, since the windows were still empty when
                // the first run sampled them.
                EXPECT_EQ(ar->read_wait.total_us, us(wc.r));
                EXPECT_EQ(ar->compr_wait.total_us, us(wc.c));
                EXPECT_EQ(ar->decompr_wait.total_us, us(wc.d));
                for (const ar_perf_time_stat *w :
                     {&ar->io.write_time, &ar->io.read_time, &ar->compr_wait_wnd, &ar->decompr_wait_wnd})
                    EXPECT_EQ(w->total_us, 0u);

                // The same code again is kept without a line.
                del_timer_sync(&ar->periodic_timer);
                // The previous call emptied the windows, so the same waits go in again. Without
                // them a row such as write at 60% would fall back to the source code, and that
                // change would be logged.
                set_wait(&ar->io.write_time, us(wc.w));
                set_wait(&ar->io.read_time, us(wc.r));
                set_wait(&ar->compr_wait_wnd, us(wc.c));
                set_wait(&ar->decompr_wait_wnd, us(wc.d));
                evl_fake_clock_advance_us(interval);
                log_.clear();
                ar_update_bottleneck(ar);
                EXPECT_EQ(ar->bottleneck, wc.code);
                EXPECT_EQ(log_.count("bottleneck = "), 0u);
            },
            AR_MODE_APPEND, 4);
        evl_fake_clock_disable();
    }
}

TEST_F(ArchiveStats, AnIntervalWithoutTimeKeepsThePercentages) {
    evl_fake_clock_enable(T0, 1700000000000ull);
    with_archive([&](archive *ar) {
        ar_update_bottleneck(ar);
        del_timer_sync(&ar->periodic_timer);
        // 6 of the 10 seconds make the 60% that the last call must leave untouched.
        set_wait(&ar->io.write_time, 6 * SEC);
        evl_fake_clock_advance_us(10 * SEC);
        ar_update_bottleneck(ar);
        del_timer_sync(&ar->periodic_timer);
        ASSERT_EQ(ar->pct_write, 60u);
        // No time passed: waits count as above half, the percentages stay.
        set_wait(&ar->io.read_time, 1000);
        // The clock has not moved since the last sample, so there is no interval to divide by. The
        // 1000 us of reading still make read the bottleneck, while pct_read keeps its old 0 and
        // pct_write its old 60.
        ar_update_bottleneck(ar);
        EXPECT_EQ(ar->bottleneck, uint32_t(AR_BOTTLENECK_READ));
        EXPECT_EQ(ar->pct_write, 60u);
        EXPECT_EQ(ar->pct_read, 0u);
    });
}

TEST_F(ArchiveStats, TimerRearmsAfterTenSecondsThenEveryThirty) {
    evl_fake_clock_enable(T0, 1700000000000ull);
    archive *ar = nullptr;
    // The archive is made with run() instead of with_archive() because it has to outlive several
    // coroutine runs, between which the loop gets its chance to fire the timer.
    run([&] {
        ar = archive_alloc();
        ar_update_bottleneck(ar);
        return 0;
    });
    ASSERT_NE(ar, nullptr);
    EXPECT_TRUE(timer_pending(&ar->periodic_timer));
    EXPECT_EQ(ar->periodic_timer.expires_us, T0 + 10 * SEC);
    // The loop fires due timers between coroutine runs.
    auto advance = [&](uint64_t us) {
        // Moving the clock only makes the timer due. The run that follows, with its yield, is what
        // lets the loop notice this and call it.
        evl_fake_clock_advance_us(us);
        run([] {
            evl_co_schedule();
            return 0;
        });
    };
    // One millisecond short of the deadline nothing may fire, so the sample time is still T0. The
    // next millisecond reaches it exactly.
    advance(10 * SEC - 1000);
    EXPECT_EQ(ar->last_sample_us, T0);
    advance(1000);
    EXPECT_EQ(ar->last_sample_us, T0 + 10 * SEC);
    // The delay grows from 10 to 30 seconds after the first firing: 10 + 30 gives 40 here, and the
    // next one lands at 70.
    EXPECT_EQ(ar->periodic_timer.expires_us, T0 + 40 * SEC);
    advance(30 * SEC);
    EXPECT_EQ(ar->last_sample_us, T0 + 40 * SEC);
    EXPECT_EQ(ar->periodic_timer.expires_us, T0 + 70 * SEC);
    // The timer is still armed for T0 + 70 s at this point, so this also covers freeing an archive
    // with a pending timer. Freeing runs inside a coroutine, as the allocation did.
    EXPECT_EQ(run([&] { return archive_free(ar); }), 0);
}

TEST_F(ArchiveStats, ActivityLinesFollowThePageCounters) {
    evl_fake_clock_enable(T0, 1700000000000ull);
    with_archive([&](archive *ar) {
        ar_update_bottleneck(ar);
        struct step {
            // The page counts are running totals, not increments, so the order of the steps
            // matters. From {5, 0} to {5, 3} only the written count grows, which calls for the
            // space line without the items line. The first step shows that passing time alone
            // prints neither.
            uint64_t read, written;
            bool items, space;
        } steps[] = {{0, 0, false, false}, {5, 0, true, false}, {5, 3, false, true}, {9, 4, true, true}};
        for (const step &s : steps) {
            SCOPED_TRACE(testing::Message() << s.read << "/" << s.written);
            del_timer_sync(&ar->periodic_timer);
            ar->io.stats.pages_read = s.read;
            ar->io.stats.pages_written = s.written;
            evl_fake_clock_advance_us(30 * SEC);
            log_.clear();
            ar_update_bottleneck(ar);
            EXPECT_EQ(log_.count("ar#4: items: opened=0 ", EVL_LOG_INFO), s.items ? 1u : 0u);
            EXPECT_EQ(log_.count("lsm#4: pgs r/w/s: name=0/0/0 ", EVL_LOG_INFO), s.items ? 1u : 0u);
            // The I/O statistics may take several lines, so this asks for their presence and not
            // for a count. They go with activity of either kind.
            EXPECT_EQ(log_.count("io#", EVL_LOG_INFO) > 0, s.items || s.space);
            EXPECT_EQ(log_.count("ar#4: slices=0 ", EVL_LOG_INFO), s.space ? 1u : 0u);
            // The samples must catch up with the counters even when nothing was printed, as the
            // next step is compared against them.
            EXPECT_EQ(ar->sample_pages_read, s.read);
            EXPECT_EQ(ar->sample_pages_written, s.written);
        }
    }, AR_MODE_APPEND, 4);
}

// ---- Statistics dump ---------------------------------------------------------------------

// The section a line of the dump belongs to.
std::string section_of(const std::string &line) {
    // The prefix is tested first, so a line starting with "io#" counts as I/O whatever text
    // follows. The later tests search anywhere in the line, because a map's name can stand before
    // the words.
    if (line.rfind("io#", 0) == 0)
        return "io";
    if (line.find(" reads: ") != std::string::npos)
        return "map_reads";
    if (line.find("umap allocations=") != std::string::npos)
        return "alloc";
    if (line.find(": commits: ") != std::string::npos)
        return "commits";
    if (line.find(": wait stats: ") != std::string::npos)
        return "waits";
    if (line.find(" writes: ") != std::string::npos)
        return "map_writes";
    // An unknown line is returned with its text, so a failed comparison of section lists shows
    // which line was unexpected.
    return "other: " + line;
}

TEST_F(ArchiveStats, MaskSelectsSectionsInTheirOrder) {
    struct mask_case {
        // The single-bit rows show the meaning: 0x01 I/O, 0x02 allocation, 0x04 commits, 0x08
        // waits and 0x10 both map sections. With 0x3F the map writes still come last, apart from
        // the reads. A readonly archive drops everything but I/O and map reads, so 0x0A, which is
        // 0x08 plus 0x02, leaves nothing.
        uint32_t mask;
        uint32_t mode;
        std::vector<std::string> sections;  // consecutive repeats folded
    } cases[] = {
        {0x3F, AR_MODE_APPEND, {"io", "map_reads", "alloc", "commits", "waits", "map_writes"}},
        {0x3F, AR_MODE_READONLY, {"io", "map_reads"}},
        {0x01, AR_MODE_APPEND, {"io"}},
        {0x02, AR_MODE_APPEND, {"alloc"}},
        {0x04, AR_MODE_APPEND, {"commits"}},
        {0x08, AR_MODE_APPEND, {"waits"}},
        {0x10, AR_MODE_APPEND, {"map_reads", "map_writes"}},
        {0x0A, AR_MODE_READONLY, {}},
        {0x00, AR_MODE_APPEND, {}},
    };
    for (const mask_case &mc : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << mc.mask << " mode " << mc.mode);
        with_maps(
            [&](archive *ar) {
                // Three maps get both reads and writes, so a map section has more than one line to
                // fold.
                for (lsm_tree *t : {ar->name_map, ar->data_map, ar->unused_map}) {
                    t->rd_stats.leaf = 2;
                    t->pages_written = 3;
                }
                set_wait(&ar->space.alloc_stat, 1500);
                set_wait(&ar->commit_stat, 2000);
                log_.clear();
                archive_stats_dump(EVL_LOG_INFO, ar, mc.mask);
                std::vector<std::string> got;
                for (const auto &l : log_.lines()) {
                    std::string s = section_of(l.text);
                    // Only neighbouring repeats are folded. A section that was interrupted and
                    // resumed, or reads and writes printed alternately per map, would appear twice
                    // and fail the comparison.
                    if (got.empty() || got.back() != s)
                        got.push_back(s);
                }
                EXPECT_EQ(got, mc.sections);
            },
            mc.mode);
    }
}

TEST_F(ArchiveStats, MapSectionsFollowTheMapOrder) {
    with_maps([&](archive *ar) {
        // This array is the order the dump has to follow. Each map gets a read and a write count,
        // so both lists must name all nine.
        lsm_tree *order[] = {ar->name_map,   ar->data_map,  ar->segment_map, ar->dedup_map, ar->nlink_map,
                             ar->unused_map, ar->slice_map, ar->key_map,     ar->witness_map};
        for (lsm_tree *t : order) {
            t->rd_stats.dir = 1;
            t->pages_written = 1;
        }
        log_.clear();
        archive_stats_dump(EVL_LOG_INFO, ar, AR_STATS_MAPS);
        std::vector<std::string> reads, writes, want;
        for (const auto &l : log_.lines()) {
            // The map name is the word after the first ": ". From "x: abc reads: 1" the rest is
            // "abc reads: 1", and cutting at the space leaves "abc".
            size_t at = l.text.find(": ");
            std::string rest = l.text.substr(at + 2);
            std::string name = rest.substr(0, rest.find(' '));
            (l.text.find(" reads: ") != std::string::npos ? reads : writes).push_back(name);
        }
        for (lsm_tree *t : order)
            want.push_back(t->name);
        EXPECT_EQ(reads, want);
        EXPECT_EQ(writes, want);
    });
}

TEST_F(ArchiveStats, SectionTexts) {
    with_maps([&](archive *ar) {
        set_wait(&ar->space.alloc_stat, 2500);
        // Clears whatever creating the archive and its maps has counted, so the numbers below are
        // the only ones in the line.
        ar->space.stats = {};
        ar->space.stats.reuse_cnt = 7;
        ar->space.stats.reused_pgs = 70;
        ar->space.stats.populate_passes = 2;
        ar->space.stats.skipped_kicks = 1;
        ar->space.stats.failed_searches = 4;
        // The average is pages per extent, with one decimal: 10 / 4 = 2.5.
        ar->space.stats.dropped_exts = 4;
        ar->space.stats.dropped_pgs = 10;
        // These are the accumulated waits, not the windows of the current interval. Milliseconds
        // are cut, not rounded: 12345678 us prints 12345 and 999 us prints 0.
        set_wait(&ar->write_wait, 12345678);
        set_wait(&ar->read_wait, 999);
        set_wait(&ar->compr_wait, 2000);
        set_wait(&ar->decompr_wait, 0);
        archive_stats_dump(EVL_LOG_INFO, ar, AR_STATS_ALLOC | AR_STATS_WAITS);
        EXPECT_EQ(log_.count("ar#4: umap allocations=1 times, 2ms total, 2ms max, 2ms average nr=7 pgs=70 runs=2 "
                             "skip=1 skip/find=4; left exts=4 pgs=10 (avg=2.5)"),
                  1u);
        EXPECT_EQ(log_.count("ar#4: wait stats: wr 12345 rd 0 compr 2 decompr 0 (ms)"), 1u);

        // Extents never dropped: no division by zero.
        ar->space.stats.dropped_exts = 0;
        ar->space.stats.dropped_pgs = 0;
        log_.clear();
        archive_stats_dump(EVL_LOG_INFO, ar, AR_STATS_ALLOC);
        EXPECT_EQ(log_.count("left exts=0 pgs=0 (avg=0.0)"), 1u);
    });
}

TEST_F(ArchiveStats, GlobalCounters) {
    run([&] {
        // The counters are shared by the whole process, so the two changed here are saved first
        // and put back at the end, or later tests would see them.
        uint64_t saved_items = ar_items_write_queue.load(), saved_limit = ar_global_limit.load();
        // Adds 3 KB to the present value instead of overwriting it. The expected line below is
        // likewise built from the live counters, which need not be zero.
        ar_items_write_queue += 3 << 10;
        // The largest limit checks that the conversion to KB stays unsigned and 64 bits wide:
        // (2^64 - 1) >> 10 is 2^54 - 1 = 18014398509481983.
        ar_global_limit = UINT64_MAX;
        archive_stat_dump(EVL_LOG_INFO);
        char line[256];
        snprintf(line, sizeof(line),
                 "archive stat: items_write_queue (%lluKB) + sg_delayed_queue (%lluKB) + sg_write_queue (%lluKB) + "
                 "io_write_queue (%lluKB) <= limit (18014398509481983KB)",
                 (unsigned long long)(ar_items_write_queue.load() >> 10),
                 (unsigned long long)(ar_sg_delayed_queue.load() >> 10),
                 (unsigned long long)(ar_sg_write_queue.load() >> 10),
                 (unsigned long long)(ar_io_write_queue.load() >> 10));
        EXPECT_EQ(log_.count(line), 1u) << line;
        ar_global_limit = 64 * MiB;
        archive_stat_dump(EVL_LOG_INFO);
        EXPECT_EQ(log_.count("<= limit (65536KB)"), 1u);
        ar_items_write_queue = saved_items;
        ar_global_limit = saved_limit;
        // Two dumps ran since the test began and the log was not cleared between them, hence two
        // lines.
        EXPECT_EQ(log_.count("archive stat: opened: archives="), 2u);
        return 0;
    });
}

// ---- Space and description lines --------------------------------------------------------------

TEST_F(ArchiveStats, SpaceLine) {
    with_archive(
        [&](archive *ar) {
            ar->slice_cnt = 3;
            // The 5 extra bytes vanish when the size is cut to whole megabytes. The other figures
            // are chosen for round shares: 3 MB and 1 MB of 10 MB are 30.00% and 10.00%.
            ar->user_bytes = 10 * MiB + 5;
            ar->data_bytes = 6 * MiB;
            ar->space.unused_bytes = 3 * MiB;
            ar->space.deallocated_bytes = 1 * MiB;
            ar_show_space_usage(EVL_LOG_WARN, ar);
            EXPECT_EQ(log_.count("ar#7: slices=3 user=10MB data=6MB meta=0MB unused=3MB/30.00% "
                                 "deallocated=1MB/10.00%",
                                 EVL_LOG_WARN),
                      1u);
            // An empty archive prints zero shares.
            ar->slice_cnt = 0;
            // With every size at zero there is nothing to divide by, and the shares must still
            // print as 0.00% and not as an invalid number.
            ar->user_bytes = ar->data_bytes = ar->space.unused_bytes = ar->space.deallocated_bytes = 0;
            ar_show_space_usage(EVL_LOG_INFO, ar);
            EXPECT_EQ(log_.count("ar#7: slices=0 user=0MB data=0MB meta=0MB unused=0MB/0.00% deallocated=0MB/0.00%"),
                      1u);
        },
        AR_MODE_APPEND, 7);
}

std::string desc_of(archive *ar) {
    char buf[512];
    int n = archive_desc_str(buf, sizeof(buf), ar);
    // The returned length leaves out the terminating zero. This also guards the buffer size: a
    // line longer than 511 characters would return more than strlen() finds.
    EXPECT_EQ(size_t(n), strlen(buf));
    return buf;
}

TEST_F(ArchiveStats, DescriptionLine) {
    struct desc_case {
        const char *name;
        // Applied to a fresh archive in each case, so a row lists just its differences from the
        // defaults and the cases cannot affect one another.
        std::function<void(archive *)> set;
        const char *want;
    } cases[] = {
        {"defaults", [](archive *) {},
         "mode=append reopen=0:0 commit=0/0 size=0/0 uuid=00000000000000000000000000000000 type= "
         "features=---au----"},
        {"readonly_all_features_off",
         [](archive *ar) {
             ar->io.mode = AR_MODE_READONLY;
             // Autocommit and permission to upgrade are the two features on by default, shown as
             // "a" and "u". Clearing them leaves nine dashes.
             ar->autocommit_on = 0;
             ar->flags &= ~AR_FLAG_ALLOW_UPGRADE;
         },
         "mode=readonly reopen=0:0 commit=0/0 size=0/0 uuid=00000000000000000000000000000000 type= "
         "features=---------"},
        {"every_letter",
         [](archive *ar) {
             ar->dedup = 1;
             ar->encr_alg = 2;
             ar->commit_flags |= AR_COMMIT_FLUSH;
             // Here clearing a flag turns a letter on. The six changes of this case add six
             // letters to the default "au", and the third place stays a dash.
             ar->io.flags &= ~AR_IO_DIRECT;
             ar->io.flags |= AR_IO_RO_VOLUMES;
             ar->io.dir_flags = AR_DIR_COARSE_PUNCH;
         },
         "mode=append reopen=0:0 commit=0/0 size=0/0 uuid=00000000000000000000000000000000 type= "
         "features=de-aumbhp"},
        {"sequences_uuid_type",
         [](archive *ar) {
             // The reuse sequence comes before the commit sequence, giving commit=4/9.
             ar->last_reuse_seq = 4;
             ar->last_commit_seq = 9;
             for (int i = 0; i < 16; i++)
                 ar->uuid[i] = uint8_t(0xF0 + i);
             // Both sizes print in bytes: the chain start is a page number, 5 * 4096 = 20480, and
             // the archive size is 123 * 4096 = 503808.
             ar->io.archive_size = 123 * 4096;
             ar->chain_start_pg = 5;
             archive_set_meta(ar, AR_META_TYPE, "vm");
         },
         "mode=append reopen=0:0 commit=4/9 size=20480/503808 uuid=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff type=vm "
         "features=---au----"},
        {"network_split_and_rates",
         [](archive *ar) {
             // The network flag is the 1 in reopen=1:5000, and the timeout in milliseconds follows
             // it.
             ar->io.dir_flags = AR_DIR_NETWORK;
             ar->io.reopen_timeout_ms = 5000;
             ar->io.split_size = 64 * MiB;
             // Rates are held in bytes and printed in KB: 8 << 20 gives 8192KB and 2048 gives 2KB.
             // The defaults show no wr= or rd= part at all.
             ar->io.write_rate.rate = 8 << 20;
             ar->io.read_rate.rate = 2048;
         },
         "mode=append reopen=1:5000 commit=0/0 size=0/0 split=64MB wr=8192KB rd=2KB "
         "uuid=00000000000000000000000000000000 type= features=---au----"},
        {"adaptive_write_rate",
         [](archive *ar) {
             // An adaptive rate takes the place of the fixed one in wr= and prints as a
             // percentage.
             ar->io.adapt.percent = 30;
             // The largest multiple of 4096 stands for an unlimited volume size, so split= is left
             // out.
             ar->io.split_size = UINT64_MAX & ~uint64_t(4095);  // no split
         },
         "mode=append reopen=0:0 commit=0/0 size=0/0 wr=30% uuid=00000000000000000000000000000000 type= "
         "features=---au----"},
        {"chain_start_in_a_later_volume",
         [](archive *ar) {
             ar->io.dir_flags = AR_DIR_VOLUMES;
             vol_alloc(&ar->io, 0, 0);
             vol_alloc(&ar->io, 1, 40960);
             // Page 12 is byte 49152. Volume 1 begins at 40960, so the chain starts 8192 bytes
             // into it, which the line appends as ":1:8192".
             ar->chain_start_pg = 12;
             ar->io.archive_size = 81920;
         },
         "mode=append reopen=0:0 commit=0/0 size=49152:1:8192/81920 uuid=00000000000000000000000000000000 type= "
         "features=---au----"},
        {"no_volume_suffix_on_object_storage",
         [](archive *ar) {
             // A volume is present here too, but with this directory flag the chain start stays a
             // plain offset: page 1 is 4096, with no volume number after it.
             ar->io.dir_flags = AR_DIR_OBJECT_STORAGE;
             vol_alloc(&ar->io, 0, 0);
             ar->chain_start_pg = 1;
         },
         "mode=append reopen=0:0 commit=0/0 size=4096/0 uuid=00000000000000000000000000000000 type= "
         "features=---au----"},
    };
    for (const desc_case &dc : cases) {
        SCOPED_TRACE(dc.name);
        with_archive([&](archive *ar) {
            dc.set(ar);
            EXPECT_EQ(desc_of(ar), dc.want);
        });
    }
}

TEST_F(ArchiveStats, DescriptionLineIsCutToTheBuffer) {
    with_archive([&](archive *ar) {
        char buf[12];
        // Filling the buffer first means that the terminating zero found below must have been
        // written by the call.
        memset(buf, 'x', sizeof(buf));
        char full[512];
        int n = archive_desc_str(full, sizeof(full), ar);
        // A short buffer still returns the length of the full line, so a caller can detect the cut
        // by comparing it with the buffer size. Of the 12 bytes, 11 hold "mode=append" and the
        // last one holds the terminator.
        EXPECT_EQ(archive_desc_str(buf, sizeof(buf), ar), n);
        EXPECT_STREQ(buf, "mode=append");
    });
}

}  // namespace
