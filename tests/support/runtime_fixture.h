// Test fixtures: a runtime loop with one context, and a log capture.
//
// runtime_fixture creates a loop and a context in SetUp and destroys them in
// TearDown; run() executes a callable as a coroutine of the context and
// returns its result, co() the same for a callable returning nothing, and
// co_on_loop() in a coroutine on the loop's thread. spawn_here() starts a
// coroutine of the context from the test thread, join() waits for it.
// spawn() starts a callable in a new coroutine of the current context,
// settle() lets the loop's runnable coroutines run.
// log_capture installs the log sink for its lifetime and keeps every line
// with its level.
#pragma once

#include <zepx/evl.h>

#include "runtime/evl_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

class runtime_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = evl_loop_create("test");
        ASSERT_NE(loop_, nullptr);
        ctx_ = evl_context_alloc(loop_);
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override {
        if (ctx_)
            evl_context_put(ctx_);
        if (loop_)
            evl_loop_destroy(loop_);
        ctx_ = nullptr;
        loop_ = nullptr;
    }

    // Runs `fn` as a coroutine of ctx_ and returns its result.
    int run(std::function<int()> fn) { return run_in(ctx_, std::move(fn)); }
    // The same in context `ctx`.
    static int run_in(evl_context *ctx, std::function<int()> fn) { return evl_run_in_context(ctx, trampoline, &fn); }

    // Runs `fn` as a coroutine of ctx_.
    void co(const std::function<void()> &fn) {
        run([&] {
            fn();
            return 0;
        });
    }

    // Runs `fn` in a new coroutine of ctx_, which runs on the loop's thread
    // (run() itself executes on the test thread).
    void co_on_loop(std::function<void()> fn) {
        run([&] {
            return evl_co_join(evl_co_create(
                [](void *arg) {
                    (*static_cast<std::function<void()> *>(arg))();
                    return 0;
                },
                &fn));
        });
    }

    // Starts `fn` as a coroutine of ctx_ from the test thread; the fixture
    // keeps the callable until it is destroyed.
    evl_co *spawn_here(std::function<int()> fn) {
        fns_.push_back(std::move(fn));
        return evl_co_create_in(ctx_, trampoline, &fns_.back());
    }
    // Waits for a coroutine of spawn_here() and returns its result.
    int join(evl_co *c) {
        return run([&] { return evl_co_join(c); });
    }

    evl_loop *loop_ = nullptr;
    evl_context *ctx_ = nullptr;

private:
    static int trampoline(void *arg) { return (*static_cast<std::function<int()> *>(arg))(); }

    std::list<std::function<int()>> fns_;
};

// Starts `fn` in a new coroutine of context `ctx`, which owns the callable;
// evl_co_join gives its result (0 for a callable returning nothing).
// REQUIRES: called inside a coroutine.
template <class F> evl_co *spawn_in(evl_context *ctx, F fn) {
    auto *owned = new std::function<int()>([f = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
            f();
            return 0;
        } else {
            return int(f());
        }
    });
    evl_co_fn body = [](void *p) {
        std::unique_ptr<std::function<int()>> g(static_cast<std::function<int()> *>(p));
        return (*g)();
    };
    return ctx ? evl_co_create_in(ctx, body, owned) : evl_co_create(body, owned);
}

// The same in the current context.
template <class F> evl_co *spawn(F fn) { return spawn_in(nullptr, std::move(fn)); }

// Lets the runnable coroutines of the current loop run `rounds` turns.
inline void settle(int rounds = 20) {
    while (rounds--)
        evl_co_schedule();
}

class log_capture {
public:
    struct line {
        int level;
        std::string text;
    };

    log_capture() {
        evl_log_set_sink([this](int level, const std::string &text) {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back({level, text});
        });
    }
    ~log_capture() { evl_log_set_sink({}); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<line> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }

    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }

    // Lines containing `needle` (at `level`, or at any level when -1).
    size_t count(const std::string &needle, int level = -1) {
        std::lock_guard<std::mutex> g(lock_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const line &l) {
            return (level < 0 || l.level == level) && l.text.find(needle) != std::string::npos;
        });
    }

private:
    std::mutex lock_;
    std::vector<line> lines_;
};
