// Internal records of the runtime core, shared by its source files only.
#pragma once

#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"

#include <boost/context/fiber.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A wait record on the waiter's stack, queued on a primitive's list.
struct evl_waiter {
    evl_waiter *next = nullptr;
    evl_waiter *prev = nullptr;
    evl_co *co = nullptr;
    int kind = 0;          // primitive specific (rwlock: 0 reader, 1 writer)
    bool queued = false;   // still on the primitive's list
    int result = 0;        // 0 granted/woken, -13 timed out, -19 canceled
    // Cancelable waits: how to pull this record off its list (loop thread).
    void (*expire)(evl_waiter *w, int result) = nullptr;
    std::mutex *guard = nullptr;     // the primitive's guard
    evl_wait_list *list = nullptr;   // the primitive's list
    evl_waiter *cnext = nullptr;  // link in the context's cancelable list
    evl_waiter *cprev = nullptr;
};

void evl_wait_list_push(evl_wait_list *l, evl_waiter *w);
void evl_wait_list_remove(evl_wait_list *l, evl_waiter *w);
evl_waiter *evl_wait_list_pop(evl_wait_list *l);

enum class evl_co_state { ready, running, waiting, finished };
enum class evl_co_after { none, migrate, unmigrate, finish, proxy_migrate };

struct evl_proxy;

struct evl_co {
    boost::context::fiber fiber;   // suspended continuation of the coroutine
    boost::context::fiber caller;  // continuation of whoever resumed it
    evl_context *ctx = nullptr;
    evl_loop *loop = nullptr;
    evl_co_fn fn = nullptr;
    void *arg = nullptr;
    int result = 0;

    std::mutex lock;  // state, wake_pending, generic_wait, joiner, detached
    evl_co_state state = evl_co_state::ready;
    bool wake_pending = false;
    bool generic_wait = false;
    int generic_result = 0;
    evl_co_after after = evl_co_after::none;
    bool on_worker = false;

    evl_co *joiner = nullptr;
    bool detached = false;
    bool done = false;  // ended and switched away from for good

    char name[96] = {0};
    std::string log_id;
    uint64_t deadline_us = 0;

    evl_proxy *proxy = nullptr;  // foreign thread running as this coroutine

    // Sanitizer bookkeeping.
    void *asan_fake_stack = nullptr;
    const void *stack_bottom = nullptr;
    size_t stack_size = 0;
};

struct evl_loop_item {
    evl_co *co;
    void (*fn)(void *);
    void *arg;
};

struct evl_loop {
    std::string name;
    std::thread thread;
    int epfd = -1;
    int evfd = -1;

    // Touched only by the thread that owns the loop (its own thread, or a
    // foreign thread holding it).
    std::deque<evl_co *> ready;
    uint64_t now_us = 0;

    std::mutex remote_lock;
    std::vector<evl_loop_item> remote;
    std::atomic<bool> remote_pending{false};
    std::atomic<unsigned> away{0};  // coroutines on workers or lent to foreign threads
    bool sleeping = false;
    bool stop = false;

    std::mutex timer_lock;
    std::condition_variable timer_cv;
    std::map<std::pair<uint64_t, uint64_t>, timer_list *> timers;
    timer_list *running_timer = nullptr;  // callback in progress

    std::atomic<unsigned> live{0};
};

struct evl_context {
    std::atomic<int> refs{1};
    evl_loop *loop = nullptr;
    std::atomic<bool> canceled{false};
    // Cancelable waiters; touched on the loop thread only.
    evl_waiter *cancel_head = nullptr;
};

// Scheduling.
void evl_co_make_ready(evl_co *co);       // co is waiting: queue it
void evl_co_block();                       // caller set its state to waiting
void evl_co_switch_out(evl_co *co);
uint32_t evl_co_effective_timeout(evl_co *co, uint32_t timeout_ms);

// Cancelable wait support (loop thread).
void evl_ctx_register_cancelable(evl_context *ctx, evl_waiter *w);
void evl_ctx_unregister_cancelable(evl_context *ctx, evl_waiter *w);

// Loop internals used by timers.
void evl_loop_wake(evl_loop *loop);
void evl_loop_run_timers(evl_loop *loop);
int evl_loop_timer_timeout_ms(evl_loop *loop);
void evl_loops_wake_all();
