// Loops, contexts, coroutines, the worker pool and foreign-thread entry.
//
// Each coroutine is a Boost.Context fiber. A loop thread resumes ready
// coroutines one at a time; a coroutine suspends back to whoever resumed it
// (the loop's scheduler or a worker thread). Migration hands the suspended
// fiber to a worker and back. A foreign thread entering a context keeps its
// own stack: a small proxy coroutine holds the loop thread while the foreign
// thread runs, and its suspensions are the proxy's.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <boost/context/stack_context.hpp>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EVL_ASAN 1
#endif

namespace ctx = boost::context;

// ---------------------------------------------------------------------------
// Thread state

namespace {

struct thread_state {
    evl_tls tls{nullptr, nullptr, false};
    const void *stack_bottom = nullptr;
    size_t stack_size = 0;
    void *fake_stack = nullptr;
};

thread_local thread_state t_state_storage;

// Every access goes through this call: code after a fiber switch or a
// migration may run on another thread, and the compiler must not reuse a
// thread-local address computed before it.
__attribute__((noinline)) thread_state *ts_get() {
    thread_state *ts = &t_state_storage;
    asm volatile("" : "+r"(ts) : : "memory");
    return ts;
}

void thread_stack_bounds(thread_state *ts) {
#if EVL_ASAN
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        ts->stack_bottom = addr;
        ts->stack_size = size;
        pthread_attr_destroy(&attr);
    }
#else
    (void)ts;
#endif
}

}  // namespace

evl_tls *evl_thread_tls() { return &ts_get()->tls; }

// ---------------------------------------------------------------------------
// Stacks: mmap'd with a guard page, recycled through a small pool.

namespace {

#if EVL_ASAN
size_t g_stack_size = 1024 * 1024;
#else
size_t g_stack_size = 256 * 1024;
#endif

struct stack_pool {
    std::mutex lock;
    std::vector<std::pair<void *, size_t>> free;  // base, total size
};

stack_pool &pool() {
    static stack_pool *p = new stack_pool;
    return *p;
}

constexpr size_t kStackPoolMax = 256;
constexpr size_t kGuard = 4096;

struct pooled_stack {
    size_t size;

    ctx::stack_context allocate() {
        size_t total = size + kGuard;
        void *base = nullptr;
        {
            std::lock_guard<std::mutex> g(pool().lock);
            auto &fl = pool().free;
            for (size_t i = fl.size(); i-- > 0;) {
                if (fl[i].second == total) {
                    base = fl[i].first;
                    fl[i] = fl.back();
                    fl.pop_back();
                    break;
                }
            }
        }
        if (!base) {
            base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (base == MAP_FAILED)
                evl_bug("coroutine stack: mmap of %zu bytes failed: %s", total, strerror(errno));
            mprotect(base, kGuard, PROT_NONE);
        }
        ctx::stack_context sc;
        sc.size = size;
        sc.sp = static_cast<char *>(base) + total;
        return sc;
    }

    void deallocate(ctx::stack_context &sc) noexcept {
        void *base = static_cast<char *>(sc.sp) - sc.size - kGuard;
        size_t total = sc.size + kGuard;
        {
            std::lock_guard<std::mutex> g(pool().lock);
            if (pool().free.size() < kStackPoolMax) {
                pool().free.emplace_back(base, total);
                return;
            }
        }
        munmap(base, total);
    }
};

}  // namespace

void evl_co_set_default_stack_size(size_t bytes) {
    g_stack_size = (bytes + 4095) & ~size_t(4095);
}

// ---------------------------------------------------------------------------
// Fiber switches with sanitizer annotations.

namespace {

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

// Resumes `co` from the current thread's native stack; returns when it
// suspends or ends.
void resume_fiber(evl_co *co) {
    thread_state &ts = *ts_get();
    evl_co *prev = ts.tls.co;
    ts.tls.co = co;
    asan_before_switch(&ts.fake_stack, co->stack_bottom, co->stack_size);
    co->fiber = std::move(co->fiber).resume();
    asan_after_switch(ts.fake_stack);
    ts_get()->tls.co = prev;
}

}  // namespace

// ---------------------------------------------------------------------------
// Worker pool

namespace {

// A thread about to sleep for work first polls for this long: hand-offs
// between a loop and the workers then cost a cache miss, not a wake-up.
constexpr uint64_t kSpinNs = 30000;

inline void cpu_relax() { __builtin_ia32_pause(); }

uint64_t spin_clock_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Polls `ready` for up to kSpinNs; true when it became true.
template <typename F>
bool spin_until(F ready) {
    uint64_t start = spin_clock_ns();
    for (unsigned i = 1;; i++) {
        if (ready())
            return true;
        cpu_relax();
        if ((i & 63) == 0 && spin_clock_ns() - start > kSpinNs)
            return false;
    }
}

struct worker_pool {
    std::atomic<size_t> queued{0};
    std::atomic<unsigned> idle{0};
    std::atomic<unsigned> spinning{0};
    std::mutex lock;
    std::condition_variable cv;
    std::deque<evl_co *> queue;
    std::vector<std::thread> threads;
    unsigned wanted = 0;
    bool started = false;
};

worker_pool &workers() {
    static worker_pool *w = new worker_pool;  // lives for the process
    return *w;
}

void finish_coroutine(evl_co *co);

void worker_main() {
    thread_stack_bounds(ts_get());
    ts_get()->tls.worker = true;
    worker_pool &wp = workers();
    for (;;) {
        // `queued` counts items nobody has claimed yet; a worker claims one
        // before it takes the lock, so spinning workers do not crowd it.
        auto try_claim = [&] {
            size_t q = wp.queued.load(std::memory_order_acquire);
            while (q)
                if (wp.queued.compare_exchange_weak(q, q - 1, std::memory_order_acq_rel))
                    return true;
            return false;
        };
        wp.spinning.fetch_add(1, std::memory_order_acq_rel);
        bool claimed = spin_until(try_claim);
        wp.spinning.fetch_sub(1, std::memory_order_acq_rel);
        evl_co *co;
        {
            std::unique_lock<std::mutex> g(wp.lock);
            if (!claimed) {
                wp.idle++;
                wp.cv.wait(g, try_claim);
                wp.idle--;
            }
            co = wp.queue.front();
            wp.queue.pop_front();
        }
        co->after = evl_co_after::none;
        resume_fiber(co);
        switch (co->after) {
        case evl_co_after::unmigrate:
            co->after = evl_co_after::none;
            co->loop->away.fetch_sub(1, std::memory_order_release);
            evl_co_make_ready(co);
            break;
        case evl_co_after::finish:
            co->loop->away.fetch_sub(1, std::memory_order_release);
            finish_coroutine(co);
            break;
        default:
            evl_bug("coroutine \"%s\" suspended on a worker thread", co->name);
        }
    }
}

void workers_start_locked(worker_pool &wp) {
    if (wp.started)
        return;
    unsigned n = wp.wanted;
    if (n == 0) {
        unsigned hc = std::thread::hardware_concurrency();
        n = hc > 1 ? hc - 1 : 1;
    }
    for (unsigned i = 0; i < n; i++) {
        wp.threads.emplace_back(worker_main);
        pthread_setname_np(wp.threads.back().native_handle(), "evl-worker");
        wp.threads.back().detach();
    }
    wp.wanted = n;
    wp.started = true;
}

void workers_submit(evl_co *co) {
    worker_pool &wp = workers();
    bool wake;
    {
        std::lock_guard<std::mutex> g(wp.lock);
        workers_start_locked(wp);
        wp.queue.push_back(co);
        size_t unclaimed = wp.queued.fetch_add(1, std::memory_order_acq_rel) + 1;
        // Spinning workers take what they can; wake a sleeping one for the rest.
        wake = wp.idle != 0 && unclaimed > wp.spinning.load(std::memory_order_acquire);
    }
    if (wake)
        wp.cv.notify_one();
}

}  // namespace

void evl_workers_set_count(unsigned n) {
    worker_pool &wp = workers();
    std::lock_guard<std::mutex> g(wp.lock);
    if (!wp.started)
        wp.wanted = n ? n : 1;
}

unsigned evl_workers_count() {
    worker_pool &wp = workers();
    std::lock_guard<std::mutex> g(wp.lock);
    if (wp.wanted)
        return wp.wanted;
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 1 ? hc - 1 : 1;
}

// ---------------------------------------------------------------------------
// Foreign-thread proxies

struct evl_proxy {
    std::mutex lock;
    std::condition_variable cv;
    // Changed under `lock`; read without it while spinning.
    std::atomic<bool> thread_turn{false};  // the foreign thread may run
    std::atomic<bool> loop_turn{false};    // the proxy fiber on the loop thread may run
    evl_co_after request = evl_co_after::none;
};

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// Loops

namespace {

std::mutex g_loops_lock;
std::set<evl_loop *> g_loops;

void loop_push_local(evl_loop *loop, evl_co *co) { loop->ready.push_back(co); }

void loop_main(evl_loop *loop);

}  // namespace

void evl_loop_wake(evl_loop *loop) {
    uint64_t one = 1;
    ssize_t r = write(loop->evfd, &one, sizeof(one));
    (void)r;
}

void evl_loops_wake_all() {
    std::lock_guard<std::mutex> g(g_loops_lock);
    for (evl_loop *l : g_loops)
        evl_loop_wake(l);
}

static void loop_push_remote(evl_loop *loop, evl_loop_item item) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(loop->remote_lock);
        loop->remote.push_back(item);
        loop->remote_pending.store(true, std::memory_order_release);
        wake = loop->sleeping;
        loop->sleeping = false;
    }
    if (wake)
        evl_loop_wake(loop);
}

void evl_loop_post(evl_loop *loop, void (*fn)(void *), void *arg) {
    loop_push_remote(loop, {nullptr, fn, arg});
}

extern "C" ZEPX_API evl_loop *evl_loop_create(const char *name) {
    auto *loop = new evl_loop;
    loop->name = name ? name : "evl-loop";
    loop->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (loop->evfd < 0 || loop->epfd < 0) {
        evl_log(EVL_LOG_ERR, "evl_loop_create: eventfd/epoll_create1 failed: %s", strerror(errno));
        if (loop->evfd >= 0) close(loop->evfd);
        if (loop->epfd >= 0) close(loop->epfd);
        delete loop;
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->evfd, &ev);
    loop->now_us = get_abs_time_us();
    {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.insert(loop);
    }
    try {
        loop->thread = std::thread(loop_main, loop);
    } catch (...) {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.erase(loop);
        close(loop->evfd);
        close(loop->epfd);
        delete loop;
        return nullptr;
    }
    char tname[16];
    snprintf(tname, sizeof(tname), "%s", loop->name.c_str());
    pthread_setname_np(loop->thread.native_handle(), tname);
    return loop;
}

extern "C" ZEPX_API void evl_loop_destroy(evl_loop *loop) {
    if (!loop)
        return;
    if (ts_get()->tls.loop == loop)
        evl_bug("evl_loop_destroy called from inside its own loop");
    {
        std::lock_guard<std::mutex> g(loop->remote_lock);
        loop->stop = true;
    }
    evl_loop_wake(loop);
    loop->thread.join();
    {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.erase(loop);
    }
    unsigned live = loop->live.load();
    if (live)
        evl_log(EVL_LOG_WARN, "evl loop \"%s\" destroyed with %u coroutines still waiting", loop->name.c_str(), live);
    close(loop->evfd);
    close(loop->epfd);
    delete loop;
}

unsigned evl_loop_live_coroutines(const evl_loop *loop) { return loop->live.load(); }

evl_loop *evl_loop_current() {
    evl_co *co = ts_get()->tls.co;
    if (co)
        return co->loop;
    return ts_get()->tls.loop;
}

uint64_t evl_loop_time_us() {
    evl_loop *loop = ts_get()->tls.loop;
    if (loop && !ts_get()->tls.worker)
        return loop->now_us;
    return get_abs_time_us();
}

namespace {

void run_coroutine(evl_co *co) {
    co->state = evl_co_state::running;
    co->after = evl_co_after::none;
    resume_fiber(co);
    switch (co->after) {
    case evl_co_after::none:
    case evl_co_after::proxy_migrate:
        break;
    case evl_co_after::migrate:
        co->after = evl_co_after::none;
        co->loop->away.fetch_add(1, std::memory_order_relaxed);
        workers_submit(co);
        break;
    case evl_co_after::finish:
        finish_coroutine(co);
        break;
    case evl_co_after::unmigrate:
        evl_bug("coroutine \"%s\" left a worker it was not on", co->name);
    }
}

// Coroutines run per loop turn, at least.
constexpr size_t kBatch = 256;

void loop_main(evl_loop *loop) {
    thread_stack_bounds(ts_get());
    ts_get()->tls.loop = loop;
    std::vector<evl_loop_item> incoming;
    for (;;) {
        loop->now_us = get_abs_time_us();
        evl_loop_run_timers(loop);

        if (loop->remote_pending.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> g(loop->remote_lock);
            incoming.swap(loop->remote);
            loop->remote_pending.store(false, std::memory_order_relaxed);
        }
        for (const evl_loop_item &it : incoming) {
            if (it.co)
                loop_push_local(loop, it.co);
            else
                it.fn(it.arg);
        }
        incoming.clear();

        // Run ready coroutines, at least those ready now, then give timers
        // and remote items their turn.
        size_t n = std::max<size_t>(loop->ready.size(), kBatch);
        for (size_t i = 0; i < n && !loop->ready.empty(); i++) {
            evl_co *co = loop->ready.front();
            loop->ready.pop_front();
            run_coroutine(co);
        }
        if (!loop->ready.empty())
            continue;

        int timeout = evl_loop_timer_timeout_ms(loop);
        if (timeout != 0 && loop->away.load(std::memory_order_acquire) != 0)
            spin_until([&] { return loop->remote_pending.load(std::memory_order_acquire); });
        {
            std::lock_guard<std::mutex> g(loop->remote_lock);
            if (!loop->remote.empty())
                continue;
            if (loop->stop)
                break;
            loop->sleeping = true;
        }
        if (timeout != 0) {
            epoll_event ev;
            int r = epoll_wait(loop->epfd, &ev, 1, timeout);
            if (r > 0) {
                uint64_t v;
                ssize_t rr = read(loop->evfd, &v, sizeof(v));
                (void)rr;
            }
        }
        std::lock_guard<std::mutex> g(loop->remote_lock);
        loop->sleeping = false;
    }
    ts_get()->tls.loop = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

extern "C" ZEPX_API evl_context *evl_context_alloc(evl_loop *loop) {
    if (!loop)
        return nullptr;
    auto *c = new evl_context;
    c->loop = loop;
    return c;
}

extern "C" ZEPX_API evl_context *evl_context_get(evl_context *c) {
    if (c)
        c->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}

extern "C" ZEPX_API void evl_context_put(evl_context *c) {
    if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete c;
}

extern "C" ZEPX_API evl_context *evl_context_current(void) {
    evl_co *co = ts_get()->tls.co;
    return co ? co->ctx : nullptr;
}

evl_loop *evl_context_loop(const evl_context *c) { return c ? c->loop : nullptr; }

extern "C" ZEPX_API int evl_context_is_canceled(const evl_context *c) {
    return c && c->canceled.load(std::memory_order_acquire);
}

void evl_ctx_register_cancelable(evl_context *c, evl_waiter *w) {
    w->cprev = nullptr;
    w->cnext = c->cancel_head;
    if (c->cancel_head)
        c->cancel_head->cprev = w;
    c->cancel_head = w;
}

void evl_ctx_unregister_cancelable(evl_context *c, evl_waiter *w) {
    if (w->cprev)
        w->cprev->cnext = w->cnext;
    else if (c->cancel_head == w)
        c->cancel_head = w->cnext;
    else
        return;  // not registered
    if (w->cnext)
        w->cnext->cprev = w->cprev;
    w->cnext = w->cprev = nullptr;
}

namespace {

// Runs on the context's loop: ends every cancelable wait of the context.
void cancel_on_loop(void *arg) {
    evl_context *c = static_cast<evl_context *>(arg);
    while (evl_waiter *w = c->cancel_head) {
        evl_ctx_unregister_cancelable(c, w);
        w->expire(w, -EVL_ECANCELED);
    }
    evl_context_put(c);
}

}  // namespace

extern "C" ZEPX_API void evl_context_cancel(evl_context *c) {
    if (!c || c->canceled.exchange(true))
        return;
    evl_context_get(c);
    if (ts_get()->tls.loop == c->loop && !ts_get()->tls.worker)
        cancel_on_loop(c);
    else
        evl_loop_post(c->loop, cancel_on_loop, c);
}

// ---------------------------------------------------------------------------
// Coroutines

namespace {

evl_co *current_or_bug(const char *what) {
    evl_co *co = ts_get()->tls.co;
    if (!co)
        evl_bug("%s called outside a coroutine", what);
    return co;
}

void co_entry(evl_co *co) {
    co->result = co->fn(co->arg);
}

evl_co *co_alloc(evl_context *c, evl_co_fn fn, void *arg) {
    auto *co = new evl_co;
    co->ctx = evl_context_get(c);
    co->loop = c->loop;
    co->fn = fn;
    co->arg = arg;
    pooled_stack alloc{g_stack_size};
    co->fiber = ctx::fiber(std::allocator_arg, alloc, [co](ctx::fiber &&caller) {
        co->caller = std::move(caller);
        asan_after_switch(nullptr);
        co_entry(co);
        co->after = evl_co_after::finish;
        {
            std::lock_guard<std::mutex> g(co->lock);
            co->state = evl_co_state::finished;
        }
#if EVL_ASAN
        __sanitizer_start_switch_fiber(nullptr, ts_get()->stack_bottom, ts_get()->stack_size);
#endif
        return std::move(co->caller);
    });
    co->stack_size = g_stack_size;
    co->loop->live.fetch_add(1, std::memory_order_relaxed);
    return co;
}

void co_free(evl_co *co) {
    if (!co->proxy)
        co->loop->live.fetch_sub(1, std::memory_order_relaxed);
    evl_context_put(co->ctx);
    delete co->proxy;
    delete co;
}

// Called by whoever resumed `co` when its body returned.
void finish_coroutine(evl_co *co) {
    evl_co *joiner;
    bool detached;
    {
        std::lock_guard<std::mutex> g(co->lock);
        co->done = true;
        joiner = co->joiner;
        detached = co->detached;
    }
    if (detached) {
        co_free(co);
        return;
    }
    if (joiner)
        evl_co_make_ready(joiner);
}

}  // namespace

void evl_co_make_ready(evl_co *co) {
    {
        std::lock_guard<std::mutex> g(co->lock);
        co->state = evl_co_state::ready;
    }
    evl_tls &tls = ts_get()->tls;
    if (tls.loop == co->loop && !tls.worker)
        loop_push_local(co->loop, co);
    else
        loop_push_remote(co->loop, {co, nullptr, nullptr});
}

void evl_co_switch_out(evl_co *co) {
    if (co->proxy) {
        proxy_handoff(co, evl_co_after::none, true);
        return;
    }
    thread_state &ts = *ts_get();
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    co->caller = std::move(co->caller).resume();
    asan_after_switch(co->asan_fake_stack);
}

void evl_co_block() {
    evl_co *co = current_or_bug("evl_co_block");
    if (co->on_worker)
        evl_bug("coroutine \"%s\" waits on a worker thread", co->name);
    evl_co_switch_out(co);
}

extern "C" ZEPX_API evl_co *evl_co_create(evl_co_fn fn, void *arg) {
    evl_co *self = current_or_bug("evl_co_create");
    evl_co *co = co_alloc(self->ctx, fn, arg);
    evl_co_make_ready(co);
    return co;
}

extern "C" ZEPX_API evl_co *evl_co_create_in(evl_context *c, evl_co_fn fn, void *arg) {
    if (!c)
        return nullptr;
    evl_co *co = co_alloc(c, fn, arg);
    evl_co_make_ready(co);
    return co;
}

extern "C" ZEPX_API int evl_co_join(evl_co *co) {
    evl_co *self = current_or_bug("evl_co_join");
    if (co == self)
        evl_bug("coroutine \"%s\" joins itself", co->name);
    bool wait;
    {
        std::lock_guard<std::mutex> g(co->lock);
        if (co->detached || co->joiner)
            evl_bug("coroutine \"%s\" joined twice or after detach", co->name);
        wait = !co->done;
        if (wait) {
            co->joiner = self;
            std::lock_guard<std::mutex> sg(self->lock);
            self->state = evl_co_state::waiting;
        }
    }
    if (wait)
        evl_co_block();  // finish_coroutine() makes us ready
    int r = co->result;
    co_free(co);
    return r;
}

extern "C" ZEPX_API void evl_co_detach(evl_co *co) {
    if (!co)
        return;
    bool free_now;
    {
        std::lock_guard<std::mutex> g(co->lock);
        co->detached = true;
        free_now = co->done;
    }
    if (free_now)
        co_free(co);
}

extern "C" ZEPX_API void evl_co_schedule(void) {
    evl_co *co = ts_get()->tls.co;
    if (!co || co->on_worker)
        return;
    {
        std::lock_guard<std::mutex> g(co->lock);
        co->state = evl_co_state::ready;
    }
    loop_push_local(co->loop, co);
    evl_co_switch_out(co);
}

extern "C" ZEPX_API evl_co *evl_co_current(void) { return ts_get()->tls.co; }

extern "C" ZEPX_API void evl_co_set_name(evl_co *co, const char *fmt, ...) {
    if (!co)
        co = ts_get()->tls.co;
    if (!co)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(co->name, sizeof(co->name), fmt, ap);
    va_end(ap);
}

extern "C" ZEPX_API const char *evl_co_get_name(const evl_co *co) {
    if (!co)
        co = ts_get()->tls.co;
    return co ? co->name : "";
}

void evl_co_set_ctx(evl_context *c) {
    evl_co *co = current_or_bug("evl_co_set_ctx");
    if (c->loop != co->loop)
        evl_bug("evl_co_set_ctx: context of another loop");
    evl_context_get(c);
    evl_context_put(co->ctx);
    co->ctx = c;
}

evl_context *evl_co_get_ctx(const evl_co *co) { return co ? co->ctx : nullptr; }

// Generic wait and wake-up -------------------------------------------------

void evl_co_wait() {
    evl_co *co = current_or_bug("evl_co_wait");
    {
        std::lock_guard<std::mutex> g(co->lock);
        if (co->wake_pending) {
            co->wake_pending = false;
            return;
        }
        co->generic_wait = true;
        co->generic_result = 0;
        co->state = evl_co_state::waiting;
    }
    evl_co_block();
}

// Wakes `co` out of a generic wait with `result`; returns false when it was
// not in one (the wake-up is then kept when `keep` is set).
static bool co_generic_wake(evl_co *co, int result, bool keep) {
    {
        std::lock_guard<std::mutex> g(co->lock);
        if (!(co->state == evl_co_state::waiting && co->generic_wait)) {
            if (keep)
                co->wake_pending = true;
            return false;
        }
        co->generic_wait = false;
        co->generic_result = result;
    }
    evl_co_make_ready(co);
    return true;
}

void evl_co_wakeup(evl_co *co) {
    if (co)
        co_generic_wake(co, 0, true);
}

// Migration ----------------------------------------------------------------

void evl_co_migrate_to_thread() {
    evl_co *co = current_or_bug("evl_co_migrate_to_thread");
    if (co->on_worker)
        return;
    co->on_worker = true;
    if (co->proxy) {
        // A foreign thread is its own worker: it only lets the loop go on.
        co->loop->away.fetch_add(1, std::memory_order_relaxed);
        proxy_handoff(co, evl_co_after::proxy_migrate, false);
        ts_get()->tls.worker = true;
        return;
    }
    co->after = evl_co_after::migrate;
    thread_state &ts = *ts_get();
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    co->caller = std::move(co->caller).resume();
    asan_after_switch(co->asan_fake_stack);
}

void evl_co_migrate_from_thread() {
    evl_co *co = current_or_bug("evl_co_migrate_from_thread");
    if (!co->on_worker)
        return;
    co->on_worker = false;
    if (co->proxy) {
        ts_get()->tls.worker = false;
        evl_proxy *px = co->proxy;
        {
            std::lock_guard<std::mutex> g(px->lock);
            px->thread_turn = false;
        }
        co->loop->away.fetch_sub(1, std::memory_order_release);
        evl_co_make_ready(co);
        spin_until([&] { return px->thread_turn.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> g(px->lock);
        px->cv.wait(g, [&] { return px->thread_turn.load(); });
        ts_get()->tls.loop = co->loop;
        return;
    }
    co->after = evl_co_after::unmigrate;
    thread_state &ts = *ts_get();
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    co->caller = std::move(co->caller).resume();
    asan_after_switch(co->asan_fake_stack);
}

bool evl_co_on_worker() {
    evl_co *co = ts_get()->tls.co;
    return co && co->on_worker;
}

// Cancelable waits ---------------------------------------------------------

namespace {

struct generic_timed_wait {
    evl_waiter w;
    timer_list timer;
};

void generic_expire(evl_waiter *w, int result) { co_generic_wake(w->co, result, false); }

void generic_timer_fn(timer_list *t) {
    auto *gw = static_cast<generic_timed_wait *>(t->data);
    evl_ctx_unregister_cancelable(gw->w.co->ctx, &gw->w);
    co_generic_wake(gw->w.co, -EVL_ETIMEDOUT, false);
}

}  // namespace

int evl_cancelable_prepare_wait() {
    evl_co *co = current_or_bug("evl_cancelable_prepare_wait");
    if (evl_context_is_canceled(co->ctx))
        return -EVL_ECANCELED;
    std::lock_guard<std::mutex> g(co->lock);
    co->wake_pending = false;
    return 0;
}

// Effective time-out of a cancelable wait: the smaller of `timeout_ms` and the
// time left to the coroutine's per-call deadline; EVL_NO_TIMEOUT for none,
// 0 when the deadline has passed.
uint32_t evl_co_effective_timeout(evl_co *co, uint32_t timeout_ms) {
    if (!co->deadline_us)
        return timeout_ms;
    uint64_t now = get_abs_time_us();
    if (now >= co->deadline_us)
        return 0;
    uint64_t left = (co->deadline_us - now + 999) / 1000;
    if (timeout_ms == EVL_NO_TIMEOUT || left < timeout_ms)
        return left > 0xFFFFFFFEu ? 0xFFFFFFFEu : uint32_t(left);
    return timeout_ms;
}

int evl_co_io_wait_cancelable(uint32_t timeout_ms) {
    evl_co *co = current_or_bug("evl_co_io_wait_cancelable");
    if (evl_context_is_canceled(co->ctx))
        return -EVL_ECANCELED;
    timeout_ms = evl_co_effective_timeout(co, timeout_ms);
    {
        std::lock_guard<std::mutex> g(co->lock);
        if (co->wake_pending) {
            co->wake_pending = false;
            return 0;
        }
        if (timeout_ms == 0)
            return -EVL_ETIMEDOUT;
        co->generic_wait = true;
        co->generic_result = 0;
        co->state = evl_co_state::waiting;
    }
    generic_timed_wait gw;
    gw.w.co = co;
    gw.w.expire = generic_expire;
    evl_ctx_register_cancelable(co->ctx, &gw.w);
    if (timeout_ms != EVL_NO_TIMEOUT) {
        init_timer_on(&gw.timer, co->loop, generic_timer_fn, &gw);
        mod_timer(&gw.timer, timeout_ms);
    }
    evl_co_block();
    evl_ctx_unregister_cancelable(co->ctx, &gw.w);
    if (timeout_ms != EVL_NO_TIMEOUT)
        del_timer_sync(&gw.timer);
    return co->generic_result;
}

void evl_co_ctx_set_timeout_(uint32_t timeout_ms) {
    evl_co *co = current_or_bug("evl_co_ctx_set_timeout_");
    co->deadline_us = timeout_ms ? get_abs_time_us() + uint64_t(timeout_ms) * 1000 : 0;
}

void evl_co_ctx_clear_timeout_() {
    evl_co *co = current_or_bug("evl_co_ctx_clear_timeout_");
    co->deadline_us = 0;
}

void evl_co_ctx_id(const char *fmt, ...) {
    evl_co *co = current_or_bug("evl_co_ctx_id");
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    co->log_id = buf;
}

const char *evl_co_log_id() {
    evl_co *co = ts_get()->tls.co;
    return co ? co->log_id.c_str() : "";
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
    co->detached = true;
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
    if (!co || !co->proxy)
        evl_bug("evl_move_from_coroutine without evl_move_to_coroutine");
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
