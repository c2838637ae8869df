// Coroutines: stacks, fiber switches, creation and join, waits and
// wake-ups, migration to workers and cancelable waits.
//
// Each coroutine is a Boost.Context fiber. A loop thread resumes ready
// coroutines one at a time; a coroutine suspends back to whoever resumed it
// (the loop's scheduler or a worker thread). Migration hands the suspended
// fiber to a worker and back.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <boost/context/stack_context.hpp>

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ctx = boost::context;

// ---------------------------------------------------------------------------
// Thread state

static thread_local thread_state t_state_storage;

// Being noinline with an asm barrier, each call computes the thread-local address afresh. A
// coroutine can resume on another thread, where an address the compiler had kept from before the
// switch would still point at the old thread's state.
__attribute__((noinline)) thread_state *ts_get() {
    thread_state *ts = &t_state_storage;
    asm volatile("" : "+r"(ts) : : "memory");
    return ts;
}

// Records the calling thread's native stack, lowest address first, for the ASan switch
// annotations. Without ASan it does nothing, and when the attributes can't be read both fields
// stay as they were.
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

// The pointer is good only until the next switch; fetch it again after a wait or a migration.
evl_tls *evl_thread_tls() { return &ts_get()->tls; }

// ---------------------------------------------------------------------------
// Stacks: mmap'd with a guard page, recycled through a small pool.

#if EVL_ASAN || EVL_TSAN
static std::atomic<size_t> g_stack_size{1024 * 1024};
#else
static std::atomic<size_t> g_stack_size{256 * 1024};
#endif

namespace {
struct stack_pool {
    std::mutex lock;
    // The base is the lowest address of the mapping and the size includes the guard page, which
    // stays protected while the stack is pooled.
    std::vector<std::pair<void *, size_t>> free;  // base, total size
};
}  // namespace

// Never destroyed, because the thread_stacks destructors still use the pool when threads end.
static stack_pool &pool() {
    static stack_pool *p = new stack_pool;
    return *p;
}

constexpr size_t kStackPoolMax = 256;
constexpr size_t kGuard = 4096;
// Stacks each thread keeps for itself, in front of the shared pool: a
// coroutine made and ended on one loop takes no lock for its stack.
constexpr size_t kThreadStacks = 8;

namespace {
struct thread_stacks {
    size_t n = 0;
    std::pair<void *, size_t> s[kThreadStacks];
    // Stacks cached by an ending thread go to the shared pool for other threads, and are unmapped
    // once that pool is full.
    ~thread_stacks() {
        std::lock_guard<std::mutex> g(pool().lock);
        for (size_t i = 0; i < n; i++) {
            if (pool().free.size() < kStackPoolMax)
                pool().free.push_back(s[i]);
            else
                munmap(s[i].first, s[i].second);
        }
    }
};

thread_local thread_stacks t_stacks;

// Through a call, as ts_get(): the caller may have moved to another thread
// since it last looked.
__attribute__((noinline)) thread_stacks *stacks_get() {
    thread_stacks *t = &t_stacks;
    asm volatile("" : "+r"(t) : : "memory");
    return t;
}

struct pooled_stack {
    size_t size;

    // Looks in the thread's own cache, then in the shared pool, and maps a new stack only when
    // neither has one. Sizes must match exactly, so after a change of the default size the older
    // stacks stay cached but are not handed out for new sizes. A recycled stack keeps its guard
    // page and its old contents.
    ctx::stack_context allocate() {
        size_t total = size + kGuard;
        void *base = nullptr;
        thread_stacks *ts = stacks_get();
        for (size_t i = ts->n; i-- > 0;) {
            if (ts->s[i].second == total) {
                base = ts->s[i].first;
                // The last entry fills the hole: with n = 3 and i = 0, s[2] moves to s[0] and n
                // becomes 2. When i is the last entry it is copied onto itself.
                ts->s[i] = ts->s[--ts->n];
                break;
            }
        }
        if (!base) {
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
            // The stack grows down from its top, so the guard is the lowest page of the mapping,
            // where an overflow runs into it.
            mprotect(base, kGuard, PROT_NONE);
        }
        ctx::stack_context sc;
        // The size given to the fiber leaves out the guard, and sp is the top end. With 262144
        // usable bytes the mapping is 266240 bytes; deallocate() gets the base back as sp - 262144
        // - 4096, so both must agree on this layout.
        sc.size = size;
        sc.sp = static_cast<char *>(base) + total;
        return sc;
    }

    void deallocate(ctx::stack_context &sc) noexcept {
        void *base = static_cast<char *>(sc.sp) - sc.size - kGuard;
        size_t total = sc.size + kGuard;
        thread_stacks *ts = stacks_get();
        // The order mirrors allocate(): the lock-free thread cache first, then the shared pool,
        // then munmap. The stack goes to the cache of the thread that runs this, which need not be
        // the one that allocated it.
        if (ts->n < kThreadStacks) {
            ts->s[ts->n++] = {base, total};
            return;
        }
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
    // Rounds up to whole 4096-byte pages: 10000 becomes 14095 and is then masked to 12288.
    // Existing coroutines keep the stacks they have.
    g_stack_size.store((bytes + 4095) & ~size_t(4095), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Fiber switches with sanitizer annotations.

// ---------------------------------------------------------------------------
// Coroutines

static evl_co *current_or_bug(const char *what) {
    evl_co *co = ts_get()->tls.co;
    if (!co)
        evl_bug("%s called outside a coroutine", what);
    return co;
}

static void co_entry(evl_co *co) {
    // The result goes into the record, which outlives the fiber and its stack, so that
    // evl_co_join() can read it later.
    co->result = co->fn(co->arg);
}

// Records of ended coroutines kept by each thread for the next ones (not
// with sanitizers, which must see every use after free).
#if EVL_ASAN || EVL_TSAN
constexpr size_t kThreadRecords = 0;
#else
constexpr size_t kThreadRecords = 32;
#endif

namespace {
struct thread_records {
    size_t n = 0;
    // One slot remains when caching is off, since an array of length zero is not standard C++.
    evl_co *r[kThreadRecords ? kThreadRecords : 1];
    ~thread_records() {
        for (size_t i = 0; i < n; i++)
            delete r[i];
    }
};

thread_local thread_records t_records;

__attribute__((noinline)) thread_records *records_get() {
    thread_records *t = &t_records;
    asm volatile("" : "+r"(t) : : "memory");
    return t;
}

// A record as new: its fibers are empty once the coroutine ended.
void record_reset(evl_co *co) {
    // The fields not reset here are either filled in by co_alloc(), as ctx, loop, fn, arg and
    // fiber are, or unchanged by reuse: proxy needs no reset because co_free() deletes proxied
    // records and never caches them. A new field of evl_co needs a place in one of the two
    // functions, or it leaks from one coroutine into the next.
    co->result = 0;
    co->state.store(evl_co_state::ready, std::memory_order_relaxed);
    co->wake_pending = false;
    co->generic_wait = false;
    co->generic_result = 0;
    co->after = evl_co_after::none;
    co->on_worker = false;
    co->join.store(kJoinRunning, std::memory_order_relaxed);
    co->name[0] = 0;
    co->log_id.clear();
    co->deadline_us = 0;
    co->asan_fake_stack = nullptr;
    co->stack_bottom = nullptr;
    co->stack_size = 0;
    co->tsan_fiber = nullptr;
}
}  // namespace

// Builds a coroutine that is not queued yet; the caller passes it to evl_co_make_ready(). It holds
// a reference to the context and counts as live in the loop until co_free() undoes both.
evl_co *co_alloc(evl_context *c, evl_co_fn fn, void *arg) {
    thread_records *tr = records_get();
    evl_co *co;
    if (tr->n) {
        co = tr->r[--tr->n];
        record_reset(co);
    } else {
        co = new evl_co;
    }
    co->ctx = evl_context_get(c);
    co->loop = c->loop;
    co->fn = fn;
    co->arg = arg;
    // Read once, so that the allocated stack and the stack_size recorded below agree even if the
    // default changes meanwhile.
    size_t stack_size = g_stack_size.load(std::memory_order_relaxed);
    pooled_stack alloc{stack_size};
    // Making the fiber enters its first frame on the new stack: do it on the
    // coroutine's own TSan fiber.
    co->tsan_fiber = tsan_fiber_create();
    void *creator = tsan_current_fiber();
    tsan_switch_to(co->tsan_fiber);
    // The body runs at the first resume, not here. `caller` is whoever resumed the coroutine, and
    // each later suspension goes back through co->caller.
    co->fiber = ctx::fiber(std::allocator_arg, alloc, [co](ctx::fiber &&caller) {
        co->caller = std::move(caller);
        asan_after_switch(nullptr);
        co_entry(co);
        // Set before the fiber returns, because no code of the coroutine runs afterwards: the
        // resumer sees `finish` and calls finish_coroutine().
        co->after = evl_co_after::finish;
        co->state.store(evl_co_state::finished, std::memory_order_relaxed);
#if EVL_ASAN
        // A null save slot tells ASan that this stack is being left for good, so its fake stack
        // can be released.
        __sanitizer_start_switch_fiber(nullptr, ts_get()->stack_bottom, ts_get()->stack_size);
#endif
        return std::move(co->caller);
    });
    tsan_switch_to(creator);
    co->stack_size = stack_size;
    co->loop->live.fetch_add(1, std::memory_order_relaxed);
    return co;
}

// Runs once per coroutine, by the side that the `join` handshake leaves as the last user: the
// joiner, the detacher or finish_coroutine(). The record may be reused at once, so the pointer is
// dead afterwards.
void co_free(evl_co *co) {
    if (!co->proxy)
        co->loop->live.fetch_sub(1, std::memory_order_relaxed);
    evl_context_put(co->ctx);
    tsan_fiber_destroy(co->tsan_fiber);
    if (co->proxy) {
        delete co->proxy;
        delete co;
        return;
    }
    thread_records *tr = records_get();
    if (tr->n < kThreadRecords)
        tr->r[tr->n++] = co;
    else
        delete co;
}

// Called by whoever resumed `co` when its body returned.
void finish_coroutine(evl_co *co) {
    // The exchange settles the race with join and detach in one step. If nobody had come yet, the
    // old value is kJoinRunning and the record stays for a later join or detach; from then on
    // another thread may free it, so `co` must not be touched. If it was detached, it is freed
    // here. Otherwise the old value is the address of the waiting joiner. The release side also
    // makes `result` visible to whoever reads kJoinDone.
    uintptr_t j = co->join.exchange(kJoinDone, std::memory_order_acq_rel);
    if (j == kJoinDetached)
        co_free(co);
    else if (j != kJoinRunning)
        evl_co_make_ready(reinterpret_cast<evl_co *>(j));
}

// Only the party that won the wake-up calls this (see evl_co::state).
void evl_co_make_ready(evl_co *co) {
    // The state is set before the push, since the loop may resume the coroutine as soon as it is
    // queued. The local queue is used only on a thread that holds this loop and is not a worker;
    // other threads go through the remote queue.
    co->state.store(evl_co_state::ready, std::memory_order_relaxed);
    evl_tls &tls = ts_get()->tls;
    if (tls.loop == co->loop && !tls.worker)
        loop_push_local(co->loop, co);
    else
        loop_push_remote(co->loop, {co, nullptr, nullptr});
}

// The caller has already set the state to waiting and arranged its wake-up, so the coroutine may
// be queued as ready before this switch happens.
void evl_co_block() {
    evl_co *co = current_or_bug("evl_co_block");
    if (co->on_worker)
        evl_bug("coroutine \"%s\" waits on a worker thread", co->name);
    evl_co_switch_out(co);
}

// The new coroutine shares the caller's context and so its loop. It must later be joined or
// detached: without that, finish_coroutine() leaves the record in place and the live count never
// drops.
extern "C" ZEPX_API evl_co *evl_co_create(evl_co_fn fn, void *arg) {
    if (!ts_get()->tls.co) {
        evl_log(EVL_LOG_ERR, "evl_co_create: must be called inside a coroutine");
        return nullptr;
    }
    evl_co *self = current_or_bug("evl_co_create");
    evl_co *co = co_alloc(self->ctx, fn, arg);
    evl_co_make_ready(co);
    return co;
}

// Needs no calling coroutine, as the context gives the loop; evl_co_make_ready() picks the queue
// that suits the calling thread.
extern "C" ZEPX_API evl_co *evl_co_create_in(evl_context *c, evl_co_fn fn, void *arg) {
    if (!c)
        return nullptr;
    evl_co *co = co_alloc(c, fn, arg);
    evl_co_make_ready(co);
    return co;
}

// Returns the body's result and frees the record, so `co` must not be used again. Refused calls
// return -EVL_EINVAL and free nothing.
extern "C" ZEPX_API int evl_co_join(evl_co *co) {
    // Refusals of the host's call order; the runtime's own invalid number.
    evl_co *self = ts_get()->tls.co;
    if (!co || !self || co == self) {
        evl_log(EVL_LOG_ERR, "evl_co_join: %s", !co ? "no coroutine given" : !self ? "must be called inside a coroutine"
                                                                                     : "a coroutine joins itself");
        return -EVL_EINVAL;
    }
    // Waiting before the handshake publishes us: finish_coroutine() may make
    // us ready at once, from another thread.
    self->state.store(evl_co_state::waiting, std::memory_order_relaxed);
    uintptr_t j = kJoinRunning;
    // On success our address is in `join` and finish_coroutine() will queue us. On failure `j`
    // receives the actual value: kJoinDone means that the body has already returned, and the
    // result is taken without suspending. Another value means that the coroutine was detached or
    // has a joiner, so the record isn't ours to free.
    if (co->join.compare_exchange_strong(j, reinterpret_cast<uintptr_t>(self), std::memory_order_acq_rel)) {
        evl_co_block();  // finish_coroutine() makes us ready
    } else {
        self->state.store(evl_co_state::running, std::memory_order_relaxed);
        if (j != kJoinDone) {
            evl_log(EVL_LOG_ERR, "evl_co_join: coroutine \"%s\" joined twice or after detach", co->name);
            return -EVL_EINVAL;
        }
    }
    int r = co->result;
    co_free(co);
    return r;
}

extern "C" ZEPX_API void evl_co_detach(evl_co *co) {
    if (!co)
        return;
    // The same handshake as in join: whichever of the detacher and finish_coroutine() comes second
    // frees the record.
    uintptr_t j = kJoinRunning;
    if (co->join.compare_exchange_strong(j, kJoinDetached, std::memory_order_acq_rel))
        return;  // finish_coroutine() frees it
    if (j == kJoinDone)
        co_free(co);
    else
        evl_log(EVL_LOG_ERR, "evl_co_detach: coroutine \"%s\" %s", co->name,
                j == kJoinDetached ? "detached twice" : "detached while joined");
}

// Yields to the other ready coroutines of the loop. Outside a coroutine or on a worker it returns
// at once.
extern "C" ZEPX_API void evl_co_schedule(void) {
    thread_state &ts = *ts_get();
    evl_co *co = ts.tls.co;
    if (!co || co->on_worker)
        return;
    co->state.store(evl_co_state::ready, std::memory_order_relaxed);
    // The local queue needs no thread check here, because a coroutine that is not on a worker runs
    // on its loop's thread.
    loop_push_local(co->loop, co);
    evl_co_switch_out(co, ts);
}

extern "C" ZEPX_API evl_co *evl_co_current(void) { return ts_get()->tls.co; }

extern "C" ZEPX_API void evl_co_set_name(evl_co *co, const char *fmt, ...) {
    if (!co)
        co = ts_get()->tls.co;
    if (!co)
        return;
    va_list ap;
    va_start(ap, fmt);
    // Longer names are clipped to the field, terminator included.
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
    // The new reference is taken before the old one is dropped: if `c` is already the current
    // context, dropping first could release the last reference to it.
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
        // Testing the flag and entering the waiting state happen under one lock, so a waker either
        // sees the coroutine waiting or leaves the flag for it. The flag doesn't count: after two
        // early wake-ups the first wait returns at once and the second suspends.
        if (co->wake_pending) {
            co->wake_pending = false;
            return;
        }
        co->generic_wait = true;
        co->generic_result = 0;
        co->state.store(evl_co_state::waiting, std::memory_order_relaxed);
    }
    evl_co_block();
}

// Wakes `co` out of a generic wait with `result`; returns false when it was
// not in one (the wake-up is then kept when `keep` is set).
static bool co_generic_wake(evl_co *co, int result, bool keep) {
    {
        std::lock_guard<std::mutex> g(co->lock);
        // The waiting state alone isn't enough, as a coroutine blocked in evl_co_join() has it
        // too; generic_wait tells the two apart.
        if (!(co->state.load(std::memory_order_relaxed) == evl_co_state::waiting && co->generic_wait)) {
            if (keep)
                co->wake_pending = true;
            return false;
        }
        // Clearing the flag under the lock picks a single winner among completion, time-out and
        // cancellation. Later wakers get false and don't queue the coroutine a second time.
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
    // The coroutine can't hand itself over while it still runs on this stack. It leaves the
    // request in `after`, and the resumer acts on it once the fiber is suspended.
    co->after = evl_co_after::migrate;
    thread_state &ts = *ts_get();
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    tsan_switch_to(ts.tsan_fiber);
    // When resume() returns, this code is on the worker thread and the returned fiber is the
    // worker's, to which the next suspension goes. `ts` belongs to the old thread and must not be
    // used below this line.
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
            // Cleared before the coroutine is made ready: the loop may grant the turn right after
            // that, and clearing it later would erase the grant and leave this thread waiting.
            px->thread_turn = false;
        }
        co->loop->away.fetch_sub(1, std::memory_order_release);
        evl_co_make_ready(co);
        // Spins on the flag first, so that a quick grant costs no sleep; the condition variable
        // then covers longer waits.
        spin_until([&] { return px->thread_turn.load(std::memory_order_acquire); });
        std::unique_lock<std::mutex> g(px->lock);
        px->cv.wait(g, [&] { return px->thread_turn.load(); });
        ts_get()->tls.loop = co->loop;
        return;
    }
    // As in the other direction, the worker acts on `after` once the fiber is suspended, and
    // resume() returns on the loop's thread.
    co->after = evl_co_after::unmigrate;
    thread_state &ts = *ts_get();
    asan_before_switch(&co->asan_fake_stack, ts.stack_bottom, ts.stack_size);
    tsan_switch_to(ts.tsan_fiber);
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
}  // namespace

// A cancellation that comes too late is dropped instead of kept, so it can't end a later,
// unrelated wait.
static void generic_expire(evl_waiter *w, int result) { co_generic_wake(w->co, result, false); }

static void generic_timer_fn(timer_list *t) {
    auto *gw = static_cast<generic_timed_wait *>(t->data);
    // Taken off the context first, so that a cancellation can't reach this waiter again after the
    // time-out.
    evl_ctx_unregister_cancelable(gw->w.co->ctx, &gw->w);
    co_generic_wake(gw->w.co, -EVL_ETIMEDOUT, false);
}

int evl_cancelable_prepare_wait() {
    evl_co *co = current_or_bug("evl_cancelable_prepare_wait");
    if (evl_context_is_canceled(co->ctx))
        return -EVL_ECANCELED;
    std::lock_guard<std::mutex> g(co->lock);
    // Drops a wake-up left by an earlier operation, which would otherwise pass for the completion
    // of the next one. This must come before the operation starts, or its real completion could be
    // erased.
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
    // Rounds up to whole milliseconds: 1500 us left give 2 ms, and 1 us gives 1 ms. Rounding down
    // would turn the last fraction into 0, which means already expired.
    uint64_t left = (co->deadline_us - now + 999) / 1000;
    // With 20 ms left and a time-out of 50 ms the result is 20. The cap keeps a very distant
    // deadline from equalling EVL_NO_TIMEOUT.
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
        // Tested before the time-out, so an operation that has already completed returns 0 even
        // when `timeout_ms` is 0 or the deadline has passed.
        if (co->wake_pending) {
            co->wake_pending = false;
            return 0;
        }
        if (timeout_ms == 0)
            return -EVL_ETIMEDOUT;
        co->generic_wait = true;
        co->generic_result = 0;
        co->state.store(evl_co_state::waiting, std::memory_order_relaxed);
    }
    // Lives on the coroutine's stack while the context and the timer point to it, so both must let
    // go of it before this function returns.
    generic_timed_wait gw;
    gw.w.co = co;
    gw.w.expire = generic_expire;
    evl_ctx_register_cancelable(co->ctx, &gw.w);
    if (timeout_ms != EVL_NO_TIMEOUT) {
        init_timer_on(&gw.timer, co->loop, generic_timer_fn, &gw);
        mod_timer(&gw.timer, timeout_ms);
    }
    evl_co_block();
    // Done whatever ended the wait, since a plain wake-up leaves both the waiter and the timer
    // registered.
    evl_ctx_unregister_cancelable(co->ctx, &gw.w);
    if (timeout_ms != EVL_NO_TIMEOUT)
        del_timer_sync(&gw.timer);
    return co->generic_result;
}

void evl_co_ctx_set_timeout_(uint32_t timeout_ms) {
    evl_co *co = current_or_bug("evl_co_ctx_set_timeout_");
    // Stored as an absolute time, so successive waits share one budget instead of each getting the
    // full time. The multiplication is 64-bit because 5000000 ms in microseconds no longer fits 32
    // bits.
    co->deadline_us = timeout_ms ? get_abs_time_us() + uint64_t(timeout_ms) * 1000 : 0;
}

void evl_co_ctx_clear_timeout_() {
    evl_co *co = current_or_bug("evl_co_ctx_clear_timeout_");
    co->deadline_us = 0;
}

void evl_co_ctx_id(const char *fmt, ...) {
    evl_co *co = current_or_bug("evl_co_ctx_id");
    // Formatted into a local buffer first, so the arguments may include the current log id; the
    // text is clipped to 255 characters.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    co->log_id = buf;
}

const char *evl_co_log_id() {
    evl_co *co = ts_get()->tls.co;
    // The pointer lasts until the coroutine sets its id again or its record is freed or reused.
    return co ? co->log_id.c_str() : "";
}

