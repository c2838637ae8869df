// Coroutines, contexts, loops and the worker pool (internal interface).
//
// The host-facing part is in <zepx/evl.h>. Rules:
// - A coroutine belongs to one context, which belongs to one loop. It runs on
//   the loop's thread, except between evl_co_migrate_to_thread() and
//   evl_co_migrate_from_thread(), when it runs on a worker thread with its
//   stack intact. On a worker it must not wait on runtime primitives.
// - Waits suspend only the calling coroutine. Wake-ups are never lost: a
//   evl_co_wakeup() that arrives before evl_co_wait() makes that wait return
//   at once.
// - Never keep a thread_local address or an errno value across a wait or a
//   migration: the code after it may run on another thread.
#pragma once

#include <zepx/evl.h>

#include <cstdint>

// Per-thread runtime state.
struct evl_tls {
    evl_co *co;      // coroutine running on this thread, or nullptr
    evl_loop *loop;  // loop whose state this thread may touch now, or nullptr
    bool worker;     // a worker-pool thread
};
evl_tls *evl_thread_tls();

// True inside a coroutine.
inline bool evl_in_coroutine() { return evl_thread_tls()->co != nullptr; }

// The loop of a context / of the calling coroutine.
evl_loop *evl_context_loop(const evl_context *ctx);
evl_loop *evl_loop_current();

// Sets the context of the calling coroutine (it must belong to the same loop).
void evl_co_set_ctx(evl_context *ctx);
evl_context *evl_co_get_ctx(const evl_co *co);

// Generic wait and wake-up of one coroutine. evl_co_wakeup may be called from
// any thread; a wake-up given while the coroutine is not in evl_co_wait() is
// kept for its next evl_co_wait().
void evl_co_wait();
void evl_co_wakeup(evl_co *co);

// Moves the calling coroutine to a worker thread, and back to its loop. The
// same coroutine and stack go on; locks held stay held.
void evl_co_migrate_to_thread();
void evl_co_migrate_from_thread();
// True while the calling coroutine runs on a worker thread.
bool evl_co_on_worker();

// Cancelable waits. evl_cancelable_prepare_wait() returns -19 when the
// context is canceled and otherwise forgets earlier wake-ups; the coroutine
// then starts its operation, whose completion calls evl_co_wakeup(), and
// waits with evl_co_io_wait_cancelable(): 0 when woken, -19 when the context
// is canceled, -13 when `timeout_ms` (or the per-call deadline) passes.
// EVL_NO_TIMEOUT waits without a time-out.
constexpr uint32_t EVL_NO_TIMEOUT = 0xFFFFFFFFu;
[[nodiscard]] int evl_cancelable_prepare_wait();
int evl_co_io_wait_cancelable(uint32_t timeout_ms);

// Per-call deadline of the calling coroutine: cancelable waits started while
// it is armed fail with -13 once it passes. 0 disarms it.
void evl_co_ctx_set_timeout_(uint32_t timeout_ms);
void evl_co_ctx_clear_timeout_();

// Log id of the calling coroutine ("" clears it), printed by evl_co_log().
void evl_co_ctx_id(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *evl_co_log_id();

// Stack size of coroutines created from now on (default 256 KiB).
void evl_co_set_default_stack_size(size_t bytes);

// Number of worker threads (cores - 1 by default, at least 1). Set before
// the first migration.
void evl_workers_set_count(unsigned n);
unsigned evl_workers_count();

// Runs `fn(arg)` on the loop thread soon (from any thread). Used for
// completions that arrive on foreign threads.
void evl_loop_post(evl_loop *loop, void (*fn)(void *), void *arg);

// Cached loop time in microseconds (monotonic), refreshed at each loop turn;
// the real monotonic clock outside loops.
uint64_t evl_loop_time_us();

// Number of live coroutines of a loop (tests check that nothing leaks).
unsigned evl_loop_live_coroutines(const evl_loop *loop);
