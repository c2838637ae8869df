// Timers on loop threads, the clocks and the fake clock for tests.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <ctime>

namespace {

// Armed timers sit in their loop's `timers` map, ordered by deadline and then by sequence number,
// under that loop's `timer_lock`. mod_timer() inserts an entry, evl_loop_timer_timeout_ms() turns
// the earliest one into a wait length, and evl_loop_run_timers() takes out due entries and calls
// them with the lock released. A timer must be bound to a loop before it is armed. Deadlines are
// read from the monotonic clock, or from process-wide fake values while `g_fake` is set.
std::atomic<bool> g_fake{false};
std::atomic<uint64_t> g_fake_us{0};
std::atomic<uint64_t> g_fake_real_ms{0};
// Shared by all loops. It keeps map keys distinct, so timers with the same deadline fire in the
// order they were armed.
std::atomic<uint64_t> g_timer_seq{0};

uint64_t clock_us(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

}  // namespace

uint64_t get_abs_time_us() {
    if (g_fake.load(std::memory_order_acquire))
        return g_fake_us.load(std::memory_order_acquire);
    return clock_us(CLOCK_MONOTONIC);
}

uint64_t get_abs_time_ms() { return get_abs_time_us() / 1000; }

uint64_t get_real_time_ms() {
    if (g_fake.load(std::memory_order_acquire))
        return g_fake_real_ms.load(std::memory_order_acquire);
    return clock_us(CLOCK_REALTIME) / 1000;
}

void evl_fake_clock_enable(uint64_t start_us, uint64_t real_start_ms) {
    g_fake_us.store(start_us);
    g_fake_real_ms.store(real_start_ms);
    // Set last, with release: a reader that sees the flag also sees both start values.
    g_fake.store(true, std::memory_order_release);
    evl_loops_wake_all();
}

void evl_fake_clock_disable() {
    g_fake.store(false, std::memory_order_release);
    evl_loops_wake_all();
}

bool evl_fake_clock_enabled() { return g_fake.load(std::memory_order_acquire); }

void evl_fake_clock_advance_us(uint64_t us) {
    g_fake_us.fetch_add(us);
    g_fake_real_ms.fetch_add(us / 1000);
    evl_loops_wake_all();
}

void init_timer_on(timer_list *t, evl_loop *loop, evl_timer_fn fn, void *data) {
    t->function = fn;
    t->data = data;
    t->loop = loop;
    t->expires_us = 0;
    t->seq = 0;
    t->pending = false;
}

void init_timer(timer_list *t, evl_timer_fn fn, void *data) {
    evl_loop *loop = evl_loop_current();
    if (!loop)
        evl_bug("init_timer outside a loop");
    init_timer_on(t, loop, fn, data);
}

bool mod_timer(timer_list *t, uint64_t timeout_ms) {
    evl_loop *loop = t->loop;
    if (!loop)
        evl_bug("mod_timer on a timer that was never initialised");
    bool was_pending;
    bool first;
    {
        std::lock_guard<std::mutex> g(loop->timer_lock);
        was_pending = t->pending;
        // The map key is built from the timer's own fields, so the old entry must go before they
        // are overwritten.
        if (was_pending)
            loop->timers.erase({t->expires_us, t->seq});
        t->expires_us = get_abs_time_us() + timeout_ms * 1000;
        t->seq = g_timer_seq.fetch_add(1, std::memory_order_relaxed);
        t->pending = true;
        auto it = loop->timers.emplace(std::make_pair(t->expires_us, t->seq), t).first;
        first = it == loop->timers.begin();
    }
    // Another thread changed the earliest deadline: the loop recomputes its wait.
    if (first && evl_thread_tls()->loop != loop)
        evl_loop_wake(loop);
    return was_pending;
}

bool del_timer_sync(timer_list *t) {
    evl_loop *loop = t->loop;
    if (!loop)
        return false;
    std::unique_lock<std::mutex> g(loop->timer_lock);
    bool was_pending = t->pending;
    if (was_pending) {
        loop->timers.erase({t->expires_us, t->seq});
        t->pending = false;
    }
    // A callback cannot run concurrently on its own loop's thread; elsewhere
    // wait for it to end.
    evl_tls *tls = evl_thread_tls();
    // `running_timer` is cleared only after the callback returns, so a callback that stops its own
    // timer would wait forever here.
    if (!(tls->loop == loop && !tls->worker))
        loop->timer_cv.wait(g, [&] { return loop->running_timer != t; });
    return was_pending;
}

bool timer_pending(const timer_list *t) {
    if (!t->loop)
        return false;
    std::lock_guard<std::mutex> g(t->loop->timer_lock);
    return t->pending;
}

void evl_loop_run_timers(evl_loop *loop) {
    // Read once for the whole pass: a callback that re-arms its timer with 1 ms gets a deadline
    // past `now`, so the pass still ends.
    uint64_t now = get_abs_time_us();
    std::unique_lock<std::mutex> g(loop->timer_lock);
    while (!loop->timers.empty()) {
        auto it = loop->timers.begin();
        if (it->first.first > now)
            break;
        timer_list *t = it->second;
        loop->timers.erase(it);
        // Cleared before the call so that the callback can re-arm the timer. `t` is not
        // dereferenced after the call; `running_timer` lets del_timer_sync() on another thread
        // wait for the end.
        t->pending = false;
        loop->running_timer = t;
        g.unlock();
        t->function(t);  // may free or re-arm the timer
        g.lock();
        loop->running_timer = nullptr;
        loop->timer_cv.notify_all();
    }
}

int evl_loop_timer_timeout_ms(evl_loop *loop) {
    std::lock_guard<std::mutex> g(loop->timer_lock);
    if (loop->timers.empty())
        return -1;
    if (g_fake.load(std::memory_order_acquire)) {
        // Fake time moves only when a test advances it (which wakes us).
        return loop->timers.begin()->first.first <= get_abs_time_us() ? 0 : -1;
    }
    uint64_t now = get_abs_time_us();
    uint64_t at = loop->timers.begin()->first.first;
    if (at <= now)
        return 0;
    // Rounds up so the loop does not wake before the deadline: 1 us left gives 1 ms, 1001 us gives
    // 2 ms. Longer waits are cut to 60000 ms, which also keeps the result within an int.
    uint64_t ms = (at - now + 999) / 1000;
    return ms > 60000 ? 60000 : int(ms);
}
