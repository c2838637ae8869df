// Archives on several loops at once: the process-wide state they share (the
// page cache and its file indexes, the list of writable archives, the count
// of opened archives, the worker pool) stays consistent. Under
// ThreadSanitizer (ZEPX_SANITIZE=thread) a race in that state fails the test.
#include <zepx/archive.h>
#include <zepx/evl.h>

#include "core/archive.h"
#include "io/archive_io_local.h"
#include "runtime/evl_misc.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fn_t = std::function<int()>;

int call_fn(void *arg) { return (*static_cast<fn_t *>(arg))(); }

class ArchiveLoops : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = evl_get_temp_dir() + "/zepx-loops-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        for (int i = 0; i < kLoops; i++) {
            loops_.push_back(evl_loop_create("test-loop"));
            ASSERT_NE(loops_.back(), nullptr);
            ctxs_.push_back(evl_context_alloc(loops_.back()));
        }
    }

    void TearDown() override {
        for (evl_context *c : ctxs_)
            evl_context_put(c);
        for (evl_loop *l : loops_)
            evl_loop_destroy(l);
        std::filesystem::remove_all(root_);
    }

    // Runs `fn` in context `i` from the calling thread.
    int run(int i, fn_t fn) { return evl_run_in_context(ctxs_[i], call_fn, &fn); }

    // Opens `name` in `mode`, then (when writable) changes and commits it,
    // and closes it; the first failure.
    int cycle(const std::string &name, uint32_t mode) {
        ar_io_dir *dir = nullptr;
        int r = ar_io_open_local_dir(root_.c_str(), nullptr, &dir, nullptr);
        if (r)
            return r;
        archive *ar = archive_alloc();
        r = archive_open(ar, dir, name.c_str(), mode, nullptr);
        ar_io_dir_put(dir);
        if (r == 0 && (mode & ~AR_MODE_CREATE) != AR_MODE_READONLY) {
            r = archive_set_meta(ar, AR_META_DISPLAY_NAME, name.c_str());
            if (r == 0)
                r = archive_commit(ar);
        }
        if (archive_is_opened(ar)) {
            int rc = archive_close(ar, nullptr);
            if (r == 0)
                r = rc;
        }
        int rf = archive_free(ar);
        return r ? r : rf;
    }

    static constexpr int kLoops = 4;
    std::string root_;
    std::vector<evl_loop *> loops_;
    std::vector<evl_context *> ctxs_;
};

// Each loop's host thread creates, commits and reopens archives of its own
// and reads one archive that every loop opens at the same time.
TEST_F(ArchiveLoops, ArchivesOpenCommitAndCloseOnSeveralLoopsAtOnce) {
    constexpr int kRounds = 3;
    ASSERT_EQ(run(0, [&] { return cycle("shared.zepx", AR_MODE_APPEND | AR_MODE_CREATE); }), 0);

    std::vector<int> results(kLoops * kRounds * 3, 1);
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kLoops; t++)
        hosts.emplace_back([&, t] {
            ready++;
            while (ready.load() < kLoops)
                std::this_thread::yield();
            for (int k = 0; k < kRounds; k++) {
                std::string own = "own-" + std::to_string(t) + "-" + std::to_string(k) + ".zepx";
                int *res = &results[(t * kRounds + k) * 3];
                res[0] = run(t, [&] { return cycle(own, AR_MODE_APPEND | AR_MODE_CREATE); });
                res[1] = run(t, [&] { return cycle(own, AR_MODE_APPEND); });
                res[2] = run(t, [&] { return cycle("shared.zepx", AR_MODE_READONLY); });
            }
        });
    for (std::thread &h : hosts)
        h.join();
    EXPECT_EQ(results, std::vector<int>(results.size(), 0));
    EXPECT_EQ(ar_opened_archives.load(), 0u);
}

}  // namespace
