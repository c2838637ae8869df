// Internal records of the runtime core, shared by its source files only.
#pragma once

#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"

#include <boost/context/fiber.hpp>

#include <ctime>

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
struct evl_uring;
struct iovec;

struct evl_co {
    boost::context::fiber fiber;   // suspended continuation of the coroutine
    boost::context::fiber caller;  // continuation of whoever resumed it
    evl_context *ctx = nullptr;
    evl_loop *loop = nullptr;
    evl_co_fn fn = nullptr;
    void *arg = nullptr;
    int result = 0;

    std::mutex lock;  // wake_pending, generic_wait, and entering a wait
    // Entering a wait (-> waiting) happens under `lock`; the other changes
    // are made by the one party that may make them (the waker that won the
    // wake-up, the loop, the coroutine itself). A waker only tells waiting
    // from not waiting, and wakes a generic wait only with `generic_wait`
    // set, which it clears under `lock`.
    std::atomic<evl_co_state> state{evl_co_state::ready};
    bool wake_pending = false;
    bool generic_wait = false;
    int generic_result = 0;
    evl_co_after after = evl_co_after::none;
    bool on_worker = false;

    // Join handshake: kJoinRunning, kJoinDone once it ended and was switched
    // away from for good, kJoinDetached, or the coroutine waiting to join.
    std::atomic<uintptr_t> join{0};

    char name[96] = {0};
    std::string log_id;
    uint64_t deadline_us = 0;

    evl_proxy *proxy = nullptr;  // foreign thread running as this coroutine

    // Sanitizer bookkeeping.
    void *asan_fake_stack = nullptr;
    const void *stack_bottom = nullptr;
    size_t stack_size = 0;
    void *tsan_fiber = nullptr;
};

constexpr uintptr_t kJoinRunning = 0;
constexpr uintptr_t kJoinDone = 1;
constexpr uintptr_t kJoinDetached = 2;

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

    // File reads in flight through io_uring (evl_uring.cpp); loop thread only.
    evl_uring *uring = nullptr;  // none: reads use the workers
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
uint32_t evl_co_effective_timeout(evl_co *co, uint32_t timeout_ms);

// Cancelable wait support (loop thread).
void evl_ctx_register_cancelable(evl_context *ctx, evl_waiter *w);
void evl_ctx_unregister_cancelable(evl_context *ctx, evl_waiter *w);

// Loop internals used by timers.
void evl_loop_wake(evl_loop *loop);
void evl_loop_run_timers(evl_loop *loop);
int evl_loop_timer_timeout_ms(evl_loop *loop);
void evl_loops_wake_all();

// Per-thread state behind evl_thread_tls().
struct thread_state {
    evl_tls tls{nullptr, nullptr, false};
    const void *stack_bottom = nullptr;
    size_t stack_size = 0;
    void *fake_stack = nullptr;
    void *tsan_fiber = nullptr;  // the thread's own (native stack) fiber
};

// The calling thread's state. Every access goes through this call: code after
// a fiber switch or a migration may run on another thread, and the compiler
// must not reuse a thread-local address computed before it.
thread_state *ts_get();
// Records the native stack of the calling thread (for sanitizer annotations).
void thread_stack_bounds(thread_state *ts);

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EVL_ASAN 1
#endif

#if defined(__SANITIZE_THREAD__)
#define EVL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EVL_TSAN 1
#endif
#endif
#if EVL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// Fiber switches with sanitizer annotations.
inline void asan_before_switch(void **fake_save, const void *bottom, size_t size) {
#if EVL_ASAN
    __sanitizer_start_switch_fiber(fake_save, bottom, size);
#else
    (void)fake_save; (void)bottom; (void)size;
#endif
}

inline void asan_after_switch(void *fake_save) {
#if EVL_ASAN
    __sanitizer_finish_switch_fiber(fake_save, nullptr, nullptr);
#else
    (void)fake_save;
#endif
}

// ThreadSanitizer keeps one fiber per coroutine and one per thread for its
// native stack; a switch is announced right before the stack changes and
// orders what came before it with what runs after it. A coroutine migrates
// by being resumed by another thread: it then switches back to that
// thread's own fiber. Each fiber's frames must enter and leave on it (TSan
// keeps a shadow call stack per fiber).
inline void *tsan_fiber_create() {
#if EVL_TSAN
    return __tsan_create_fiber(0);
#else
    return nullptr;
#endif
}

inline void tsan_fiber_destroy(void *fiber) {
#if EVL_TSAN
    if (fiber)
        __tsan_destroy_fiber(fiber);
#else
    (void)fiber;
#endif
}

inline void *tsan_current_fiber() {
#if EVL_TSAN
    return __tsan_get_current_fiber();
#else
    return nullptr;
#endif
}

inline void tsan_switch_to(void *fiber) {
#if EVL_TSAN
    __tsan_switch_to_fiber(fiber, 0);
#else
    (void)fiber;
#endif
}

// The calling thread's own fiber; call on its native stack first.
inline void *tsan_thread_fiber(thread_state *ts) {
#if EVL_TSAN
    if (!ts->tsan_fiber)
        ts->tsan_fiber = __tsan_get_current_fiber();
#endif
    return ts->tsan_fiber;
}

// A thread about to sleep for work first polls for this long: hand-offs
// between a loop and the workers then cost a cache miss, not a wake-up.
constexpr uint64_t kSpinNs = 30000;

inline void cpu_relax() { __builtin_ia32_pause(); }

inline uint64_t spin_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Polls `ready` for up to kSpinNs; true when it became true.
template <typename F>
inline bool spin_until(F ready) {
    uint64_t start = spin_clock_ns();
    for (unsigned i = 1;; i++) {
        if (ready())
            return true;
        cpu_relax();
        if ((i & 63) == 0 && spin_clock_ns() - start > kSpinNs)
            return false;
    }
}

struct evl_proxy {
    std::mutex lock;
    std::condition_variable cv;
    // Changed under `lock`; read without it while spinning.
    std::atomic<bool> thread_turn{false};  // the foreign thread may run
    std::atomic<bool> loop_turn{false};    // the proxy fiber on the loop thread may run
    evl_co_after request = evl_co_after::none;
};

// Core pieces shared by the runtime's source files.
evl_co *co_alloc(evl_context *ctx, evl_co_fn fn, void *arg);
void co_free(evl_co *co);
void finish_coroutine(evl_co *co);  // by whoever resumed it when its body returned
void workers_submit(evl_co *co);
void loop_push_remote(evl_loop *loop, evl_loop_item item);
int proxy_body(void *arg);

// io_uring reads (evl_uring.cpp). uring_readv queues a read for the calling
// coroutine on its loop's ring and waits for it: true with *res set (bytes
// or a negated errno), false when the ring cannot take it (no coroutine on
// its loop thread, no ring, ring full). The rest run on the loop thread.
bool uring_readv(int fd, const struct iovec *iov, unsigned cnt, uint64_t off, int *res);
void uring_open(evl_loop *loop);                  // at loop creation; none when refused
void uring_submit(evl_loop *loop);                // hands queued reads to the kernel
bool uring_reap(evl_loop *loop);                  // completes finished reads; true when any
bool uring_has_completions(const evl_loop *loop);
void uring_close(evl_loop *loop);
void proxy_handoff(evl_co *co, evl_co_after req, bool wait);

inline void loop_push_local(evl_loop *loop, evl_co *co) { loop->ready.push_back(co); }

// Switches are inlined into their callers: after a stack switch every
// return pops a prediction made on the other stack, so each call level
// around a switch costs a mispredicted return.

// Resumes `co` from the current thread's native stack; returns when it
// suspends or ends. The native stack never changes threads, so `ts` stays
// this thread's across the switch.
__attribute__((always_inline)) inline void resume_fiber(evl_co *co) {
    thread_state &ts = *ts_get();
    evl_co *prev = ts.tls.co;
    ts.tls.co = co;
    tsan_thread_fiber(&ts);
    asan_before_switch(&ts.fake_stack, co->stack_bottom, co->stack_size);
    tsan_switch_to(co->tsan_fiber);
    co->fiber = std::move(co->fiber).resume();
    // A coroutine that ended returned through its fiber's frames to here
    // without a switch of its own.
    if (!co->fiber)
        tsan_switch_to(ts.tsan_fiber);
    asan_after_switch(ts.fake_stack);
    ts.tls.co = prev;
}

// Suspends the calling coroutine back to whoever resumed it (a foreign
// thread's proxy hands the loop back instead).
// `ts` is the calling thread's state.
__attribute__((always_inline)) inline void evl_co_switch_out(evl_co *co, thread_state &ts) {
    if (co->proxy) {
        proxy_handoff(co, evl_co_after::none, true);
        return;
    }
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    tsan_switch_to(ts.tsan_fiber);
    co->caller = std::move(co->caller).resume();
    asan_after_switch(co->asan_fake_stack);
}

__attribute__((always_inline)) inline void evl_co_switch_out(evl_co *co) { evl_co_switch_out(co, *ts_get()); }
