/*
 * Exercises the logging runtime by catching its output in three ways: through an installed sink,
 * through captured stderr, and through the death message of a child process. The sink and the
 * level outlive a single test, so scoped guards or an explicit reset undo them. Sink lines are
 * compared without time or level letter, while stderr lines carry both. Coroutine id prefixes,
 * parallel writers and a sink that calls back into the logger are covered too.
 */
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Installs a capture sink for the lifetime of the object.
struct log_capture {
    // Guards `lines` against sink calls from several threads. The tests read `lines` without it,
    // once logging has ended.
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;

    log_capture() {
        // The lambda holds `this`, so the object must stay alive and in place until the destructor
        // removes the sink.
        evl_log_set_sink([this](int level, const std::string &line) {
            std::lock_guard<std::mutex> g(lock);
            lines.emplace_back(level, line);
        });
    }
    // Installs an empty sink, not the previous one, so captures don't nest: the end of an inner
    // one would silence the outer one too.
    ~log_capture() { evl_log_set_sink({}); }
};

// Restores the log level at the end of a test.
struct level_guard {
    // Read when the guard is constructed, so declare the guard before changing the level.
    int saved = evl_log_get_level();
    ~level_guard() { evl_log_set_level(saved); }
};

}  // namespace

TEST(EvlLog, SinkGetsBareLinesOfEveryLevel) {
    level_guard lg;
    // At this level stderr would drop the INFO and DEBUG9 lines, yet the sink must receive all
    // four.
    evl_log_set_level(EVL_LOG_ERR);
    log_capture cap;
    evl_log(EVL_LOG_ERR, "error %d", 1);
    evl_log(EVL_LOG_INFO, "info with newline\n");
    evl_log(EVL_LOG_DEBUG9, "debug %s", "nine");
    // The "|end" after 3000 characters shows that a long line isn't cut.
    std::string big(3000, 'x');
    evl_log(EVL_LOG_WARN, "%s|end", big.c_str());
    ASSERT_EQ(cap.lines.size(), 4u);
    EXPECT_EQ(cap.lines[0], std::make_pair(0, std::string("error 1")));
    EXPECT_EQ(cap.lines[1], std::make_pair(2, std::string("info with newline")));
    EXPECT_EQ(cap.lines[2], std::make_pair(9, std::string("debug nine")));
    EXPECT_EQ(cap.lines[3], std::make_pair(1, big + "|end"));
}

TEST(EvlLog, LevelFiltersStderrAndLvl) {
    level_guard lg;
    EXPECT_EQ(evl_log_get_level(), 2) << "default level";
    EXPECT_TRUE(evl_log_lvl(EVL_LOG_INFO));
    EXPECT_FALSE(evl_log_lvl(EVL_LOG_DEBUG));

    testing::internal::CaptureStderr();
    evl_log(EVL_LOG_INFO, "shown %d", 2);
    evl_log(EVL_LOG_DEBUG, "hidden");
    evl_log_set_level(EVL_LOG_DEBUG7);
    evl_log(EVL_LOG_DEBUG7, "now shown");
    evl_log(EVL_LOG_DEBUG8, "still hidden");
    std::string err = testing::internal::GetCapturedStderr();
    // The pattern must match the entire capture, so either hidden line would fail it.
    EXPECT_THAT(err, testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} I shown 2\n"
                                           "[0-9:.]+ D7 now shown\n"));

    {
        log_capture cap;
        EXPECT_TRUE(evl_log_lvl(EVL_LOG_DEBUG9)) << "a sink wants every level";
        testing::internal::CaptureStderr();
        evl_log(EVL_LOG_ERR, "to the sink only");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // With the capture gone, the level set above, DEBUG7, decides again.
    EXPECT_FALSE(evl_log_lvl(EVL_LOG_DEBUG9));
}

TEST(EvlLog, SyserrorAndCoroutineIdFormats) {
    log_capture cap;
    evl_log_syserror(EVL_LOG_ERR, ENOENT, "open '%s'", "/nope");
    evl_co_log(EVL_LOG_INFO, "outside %d", 1);

    struct body {
        static int run(void *) {
            evl_co_log(EVL_LOG_INFO, "before id");
            // The id marks only lines logged after this call: "before id" stays bare, the next
            // line gets "[io#7] ".
            evl_co_ctx_id("io#%d", 7);
            evl_co_log(EVL_LOG_WARN, "inside %s", "co");
            return 0;
        }
    };
    evl_loop *loop = evl_loop_create("log-test");
    ASSERT_NE(loop, nullptr);
    evl_context *ctx = evl_context_alloc(loop);
    EXPECT_EQ(evl_run_in_context(ctx, body::run, nullptr), 0);
    evl_context_put(ctx);
    evl_loop_destroy(loop);

    ASSERT_EQ(cap.lines.size(), 4u);
    EXPECT_EQ(cap.lines[0].second, "open '/nope': No such file or directory (errno=2)");
    EXPECT_EQ(cap.lines[1].second, "outside 1");
    EXPECT_EQ(cap.lines[2].second, "before id");
    EXPECT_EQ(cap.lines[3], std::make_pair(1, std::string("[io#7] inside co")));
}

TEST(EvlLog, ConcurrentLinesArriveWhole) {
    log_capture cap;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                evl_log(EVL_LOG_DEBUG, "thread %d line %d %s", t, i, std::string(100, char('a' + t)).c_str());
        });
    for (auto &th : threads)
        th.join();
    ASSERT_EQ(cap.lines.size(), size_t(kThreads * kLines));
    // Next expected line number per thread. Threads may interleave, but each must count from 0 to
    // 499 without a gap.
    std::vector<int> next(kThreads, 0);
    for (const auto &[level, line] : cap.lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, char('a' + t)));
    }
}

// A sink may log (re-entering the logger) and replace itself.
TEST(EvlLog, SinkMayLogAndReplaceItself) {
    std::vector<std::string> seen;
    evl_log_set_sink([&seen](int, const std::string &line) {
        seen.push_back(line);
        if (line == "first") {
            // Runs while the outer sink call is still active, so a non-recursive lock held around
            // the sink would deadlock here.
            evl_log(EVL_LOG_INFO, "nested");
            evl_log_set_sink([&seen](int, const std::string &l) { seen.push_back("new:" + l); });
        }
    });
    evl_log(EVL_LOG_INFO, "first");
    evl_log(EVL_LOG_INFO, "second");
    // The sink refers to the local `seen`, so it must go before the test returns.
    evl_log_set_sink({});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "nested", "new:second"}));
}

namespace {

// The function must stay on the very next line, since the expected line number is computed from
// here.
constexpr int kBugLine = __LINE__ + 1;
[[noreturn]] void trip_bug(int v) { evl_bug("value %d is wrong", v); }

constexpr int kAssertLine = __LINE__ + 1;
void trip_assert(int v) { evl_assert(v == 3); }

}  // namespace

TEST(EvlLogDeathTest, BugNamesFileLineAndFunction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(trip_bug(5), "BUG at [^ ]*log_test\\.cpp:" + std::to_string(kBugLine) +
                                  " trip_bug\\(\\): value 5 is wrong");
    EXPECT_DEATH(trip_assert(4), "BUG at [^ ]*log_test\\.cpp:" + std::to_string(kAssertLine) +
                                     " trip_assert\\(\\): assertion failed: v == 3");
    // With a sink installed the line still reaches stderr.
    EXPECT_DEATH(
        {
            log_capture cap;
            trip_bug(6);
        },
        "value 6 is wrong");
}
