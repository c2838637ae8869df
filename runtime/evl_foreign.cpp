// Foreign-thread entry. A foreign thread keeps its own stack: a small proxy
// coroutine holds the loop thread while the foreign thread runs, and the
// foreign thread's suspensions are the proxy's.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <cstdio>

namespace ctx = boost::context;

// ---------------------------------------------------------------------------
// Foreign-thread proxies

// Runs on the loop thread as the proxy coroutine's body: lends the loop to
// the foreign thread, and performs its suspensions.
int proxy_body(void *arg) {
    evl_co *co = static_cast<evl_co *>(arg);
    evl_proxy *px = co->proxy;
    for (;;) {
        evl_co_after req;
        {
            std::unique_lock<std::mutex> g(px->lock);
            px->thread_turn = true;
            px->cv.notify_all();
            g.unlock();
            spin_until([&] { return px->loop_turn.load(std::memory_order_acquire); });
            g.lock();
            px->cv.wait(g, [&] { return px->loop_turn.load(); });
            px->loop_turn = false;
            req = px->request;
            px->request = evl_co_after::none;
        }
        if (req == evl_co_after::finish)
            return 0;
        // The foreign thread suspends (or releases the loop): suspend the
        // proxy fiber; when resumed, hand the loop back.
        co->after = req == evl_co_after::proxy_migrate ? evl_co_after::proxy_migrate : evl_co_after::none;
        ctx::fiber &caller = co->caller;
        asan_before_switch(&co->asan_fake_stack, ts_get()->stack_bottom, ts_get()->stack_size);
        tsan_switch_to(ts_get()->tsan_fiber);
        caller = std::move(caller).resume();
        asan_after_switch(co->asan_fake_stack);
    }
}

// Foreign thread side: give the loop back to the proxy fiber and wait until
// the proxy is resumed again.
void proxy_handoff(evl_co *co, evl_co_after req, bool wait) {
    evl_proxy *px = co->proxy;
    thread_state &ts = *ts_get();
    ts.tls.loop = nullptr;
    std::unique_lock<std::mutex> g(px->lock);
    px->request = req;
    px->thread_turn = false;
    px->loop_turn = true;
    px->cv.notify_all();
    if (!wait)
        return;
    g.unlock();
    spin_until([&] { return px->thread_turn.load(std::memory_order_acquire); });
    g.lock();
    px->cv.wait(g, [&] { return px->thread_turn.load(); });
    ts.tls.loop = co->loop;
}

// ---------------------------------------------------------------------------
// Foreign-thread entry

extern "C" ZEPX_API int evl_move_to_coroutine(evl_context *c) {
    if (!c || ts_get()->tls.co)
        return -EVL_EINVAL;
    if (!ts_get()->stack_bottom)
        thread_stack_bounds(ts_get());
    evl_co *co = co_alloc(c, nullptr, nullptr);
    co->fn = proxy_body;
    co->arg = co;
    co->proxy = new evl_proxy;
    co->loop->live.fetch_sub(1, std::memory_order_relaxed);  // a thread, not a coroutine of the loop
    co->join.store(kJoinDetached, std::memory_order_relaxed);
    snprintf(co->name, sizeof(co->name), "foreign thread");
    evl_proxy *px = co->proxy;
    evl_co_make_ready(co);
    spin_until([&] { return px->thread_turn.load(std::memory_order_acquire); });
    {
        std::unique_lock<std::mutex> g(px->lock);
        px->cv.wait(g, [&] { return px->thread_turn.load(); });
    }
    ts_get()->tls.co = co;
    ts_get()->tls.loop = co->loop;
    ts_get()->tls.worker = false;
    return 0;
}

extern "C" ZEPX_API void evl_move_from_coroutine(void) {
    evl_co *co = ts_get()->tls.co;
    if (!co || !co->proxy) {
        evl_log(EVL_LOG_ERR, "evl_move_from_coroutine without evl_move_to_coroutine");
        return;
    }
    if (co->on_worker)
        evl_co_migrate_from_thread();
    evl_proxy *px = co->proxy;
    ts_get()->tls.co = nullptr;
    ts_get()->tls.worker = false;
    // The proxy body returns; the record is freed on the loop (detached).
    // The proxy record itself is freed here once the loop has taken its turn.
    {
        std::unique_lock<std::mutex> g(px->lock);
        px->request = evl_co_after::finish;
        px->thread_turn = false;
        px->loop_turn = true;
        px->cv.notify_all();
    }
    ts_get()->tls.loop = nullptr;
}

extern "C" ZEPX_API int evl_run_in_context(evl_context *c, evl_co_fn fn, void *arg) {
    int r = evl_move_to_coroutine(c);
    if (r)
        return r;
    r = fn(arg);
    evl_move_from_coroutine();
    return r;
}

