// Fixture of the black-box tests, which see the public headers and the
// shared library only: a fresh directory of the test's own, a runtime loop
// and context, coroutine runs in it and archives opened in the directory.
#pragma once

#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

// A name over the bytes of `s`, which must outlive it.
inline ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }

class blackbox_fixture : public ::testing::Test {
protected:
    // The directory is <tmp>/<dir_prefix><pid>; `loop_name` names the loop.
    blackbox_fixture(const char *dir_prefix, const char *loop_name) : dir_prefix_(dir_prefix), loop_name_(loop_name) {}

    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / (dir_prefix_ + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        loop_ = evl_loop_create(loop_name_);
        ctx_ = evl_context_alloc(loop_);
    }
    void TearDown() override {
        evl_context_put(ctx_);
        evl_loop_destroy(loop_);
        std::filesystem::remove_all(root_);
    }

    // Runs `fn` in a coroutine of the test's context.
    void run(std::function<void()> fn) {
        ASSERT_EQ(evl_run_in_context(
                      ctx_,
                      [](void *arg) {
                          (*static_cast<std::function<void()> *>(arg))();
                          return 0;
                      },
                      &fn),
                  0);
    }

    // Archive `file` of the directory opened in `mode`; *r is the open's result.
    archive *open_file(const char *file, uint32_t mode, int *r) {
        ar_io_dir *dir = nullptr;
        EXPECT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &dir, nullptr), 0);
        archive *ar = archive_alloc();
        *r = archive_open(ar, dir, file, mode, nullptr);
        ar_io_dir_put(dir);
        EXPECT_EQ(*r, 0);
        return ar;
    }

    std::filesystem::path root_;
    evl_loop *loop_ = nullptr;
    evl_context *ctx_ = nullptr;

private:
    std::string dir_prefix_;
    const char *loop_name_;
};
