// Loops and contexts. A loop is one thread: it fires due timers, takes in
// what other threads queued for it, runs ready coroutines and sleeps in
// epoll on an eventfd until there is more.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

// ---------------------------------------------------------------------------
// Loops

std::mutex g_loops_lock;
// Guarded by g_loops_lock. A loop is entered before its thread starts and leaves after that thread
// is joined but before its eventfd is closed, so evl_loops_wake_all, which writes under the same
// lock, reaches open descriptors only.
std::set<evl_loop *> g_loops;

static void loop_main(evl_loop *loop);

// Adds 1 to the eventfd counter, which makes the loop's epoll_wait return. The counter stays
// readable until it is read, so a wake sent just before the loop sleeps still counts.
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

// Queues an item from any thread. The first pusher that finds the loop sleeping clears the flag
// and pays for the eventfd write; later pushers see false and skip it. With three pushes to a
// sleeping loop, one write is made.
void loop_push_remote(evl_loop *loop, evl_loop_item item) {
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

// An item without a coroutine is a plain call: loop_main runs fn(arg) on the loop's thread,
// outside remote_lock, so fn may post again.
void evl_loop_post(evl_loop *loop, void (*fn)(void *), void *arg) {
    loop_push_remote(loop, {nullptr, fn, arg});
}

// Returns null when the descriptors or the thread cannot be made, after undoing the steps already
// taken. The descriptors, the ring and the registry entry are set up before the thread starts
// because loop_main uses the loop at once.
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
    // A null pointer marks the eventfd in epoll results; loop_main takes a non-null one to be the
    // ring.
    ev.data.ptr = nullptr;
    epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->evfd, &ev);
    loop->now_us = get_abs_time_us();
    uring_open(loop);
    {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.insert(loop);
    }
    try {
        loop->thread = std::thread(loop_main, loop);
    } catch (...) {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.erase(loop);
        uring_close(loop);
        close(loop->evfd);
        close(loop->epfd);
        delete loop;
        return nullptr;
    }
    // Linux limits thread names to 16 bytes with the terminator and refuses longer ones, so the
    // name is cut here: "evl-loop-network" becomes "evl-loop-networ".
    char tname[16];
    snprintf(tname, sizeof(tname), "%s", loop->name.c_str());
    pthread_setname_np(loop->thread.native_handle(), tname);
    return loop;
}

// Stops the thread, joins it and only then frees what it used. The loop looks at the stop flag
// only once its ready and remote queues are empty, so work queued earlier still runs. Null is
// ignored.
extern "C" ZEPX_API void evl_loop_destroy(evl_loop *loop) {
    if (!loop)
        return;
    if (ts_get()->tls.loop == loop) {
        // Joining its own thread could never return.
        evl_log(EVL_LOG_ERR, "evl_loop_destroy called from inside its own loop");
        return;
    }
    {
        // loop_main tests stop and sets sleeping under this same lock, so the request cannot slip
        // in between its last check and its sleep.
        std::lock_guard<std::mutex> g(loop->remote_lock);
        loop->stop = true;
    }
    evl_loop_wake(loop);
    loop->thread.join();
    {
        std::lock_guard<std::mutex> g(g_loops_lock);
        g_loops.erase(loop);
    }
    // Coroutines that still wait are only reported; destruction goes ahead without them.
    unsigned live = loop->live.load();
    if (live)
        evl_log(EVL_LOG_WARN, "evl loop \"%s\" destroyed with %u coroutines still waiting", loop->name.c_str(), live);
    uring_close(loop);
    close(loop->evfd);
    close(loop->epfd);
    delete loop;
}

unsigned evl_loop_live_coroutines(const evl_loop *loop) { return loop->live.load(); }

// For a coroutine this is the loop it belongs to, even while it runs on a worker thread; otherwise
// it is the loop whose thread this is, or null.
evl_loop *evl_loop_current() {
    evl_co *co = ts_get()->tls.co;
    if (co)
        return co->loop;
    return ts_get()->tls.loop;
}

// On the loop's own thread this is the time cached at the start of the turn, so it stands still
// while coroutines run. now_us is a value the loop thread keeps rewriting, so workers and foreign
// threads read the clock instead.
uint64_t evl_loop_time_us() {
    evl_loop *loop = ts_get()->tls.loop;
    if (loop && !ts_get()->tls.worker)
        return loop->now_us;
    return get_abs_time_us();
}

// Resumes the coroutine until it switches back, then acts on the request it left in co->after.
// Finishing it or handing it to a worker waits until here, when its stack is no longer the one in
// use.
static inline __attribute__((always_inline)) void run_coroutine(evl_co *co) {
    co->state.store(evl_co_state::running, std::memory_order_relaxed);
    co->after = evl_co_after::none;
    resume_fiber(co);
    switch (co->after) {
    case evl_co_after::none:
    case evl_co_after::proxy_migrate:
        break;
    case evl_co_after::migrate:
        co->after = evl_co_after::none;
        // Counted before the hand-over, so that the loop already sees the coroutine as away when a
        // worker can first pick it up. The count makes the loop poll briefly before it sleeps.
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

// The order of a turn is timers, remote items, ring completions, ready coroutines, ring
// submission, and then sleep if nothing is left. The thread ends only from the check made just
// before sleeping.
void loop_main(evl_loop *loop) {
    thread_stack_bounds(ts_get());
    ts_get()->tls.loop = loop;
    std::vector<evl_loop_item> incoming;
    for (;;) {
        loop->now_us = get_abs_time_us();
        evl_loop_run_timers(loop);

        bool remote_work = false;
        // The flag avoids taking the lock on turns without remote work. A push missed here is not
        // lost, because the queue itself is checked under the lock before sleeping.
        if (loop->remote_pending.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> g(loop->remote_lock);
            // Swapping keeps the lock short and lets the items run without it. incoming is empty
            // at this point, so the queue gets an empty vector back along with its old capacity.
            incoming.swap(loop->remote);
            loop->remote_pending.store(false, std::memory_order_relaxed);
            remote_work = !incoming.empty();
        }
        for (const evl_loop_item &it : incoming) {
            if (it.co)
                loop_push_local(loop, it.co);
            else
                it.fn(it.arg);
        }
        incoming.clear();
        uring_reap(loop);

        // Run ready coroutines, at least those ready now, then give timers
        // and remote items their turn. Reads they queued go out together.
        size_t n = std::max<size_t>(loop->ready.size(), kBatch);
        for (size_t i = 0; i < n && !loop->ready.empty(); i++) {
            evl_co *co = loop->ready.front();
            loop->ready.pop_front();
            run_coroutine(co);
        }
        uring_submit(loop);
        if (!loop->ready.empty() || uring_has_completions(loop))
            continue;

        // Before sleeping, poll a moment for more from other threads while
        // coroutines are away on them, or after this turn served them (a
        // foreign thread that calls in once tends to call again): the next
        // hand-over then needs no wake-up through the eventfd.
        int timeout = evl_loop_timer_timeout_ms(loop);
        if (timeout != 0 && (remote_work || loop->away.load(std::memory_order_acquire) != 0))
            spin_until([&] { return loop->remote_pending.load(std::memory_order_acquire); });
        {
            // Checking the queue and setting sleeping form one step under the lock. A pusher
            // either comes first and its item is seen here, or comes later, finds sleeping set and
            // writes the eventfd.
            std::lock_guard<std::mutex> g(loop->remote_lock);
            if (!loop->remote.empty())
                continue;
            if (loop->stop)
                break;
            loop->sleeping = true;
        }
        if (timeout != 0) {
            epoll_event evs[2];
            int r = epoll_wait(loop->epfd, evs, 2, timeout);
            for (int i = 0; i < r; i++) {
                if (evs[i].data.ptr)
                    continue;  // the ring: reaped at the next turn
                // One read returns the whole counter and resets it to zero, so three wakes give v
                // = 3 and are cleared together. Left unread, the eventfd would make each later
                // epoll_wait return at once.
                uint64_t v;
                ssize_t rr = read(loop->evfd, &v, sizeof(v));
                (void)rr;
            }
        }
        // A timer or the ring may have ended the sleep with the flag still set; clearing it spares
        // the next pusher a needless eventfd write.
        std::lock_guard<std::mutex> g(loop->remote_lock);
        loop->sleeping = false;
    }
    ts_get()->tls.loop = nullptr;
}

// ---------------------------------------------------------------------------
// Contexts

extern "C" ZEPX_API evl_context *evl_context_alloc(evl_loop *loop) {
    if (!loop)
        return nullptr;
    auto *c = new evl_context;
    c->loop = loop;
    return c;
}

// Relaxed order is enough, since the caller must already hold a reference that keeps the context
// alive.
extern "C" ZEPX_API evl_context *evl_context_get(evl_context *c) {
    if (c)
        c->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}

// The thread that drops the last reference deletes the context. Acquire-release order makes the
// other holders' earlier writes visible to it before the delete.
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

// Pushes at the head of a doubly linked list. The list has no lock of its own; cancel_on_loop
// walks it on the context's loop.
void evl_ctx_register_cancelable(evl_context *c, evl_waiter *w) {
    w->cprev = nullptr;
    w->cnext = c->cancel_head;
    if (c->cancel_head)
        c->cancel_head->cprev = w;
    c->cancel_head = w;
}

// Does nothing for a record that is not on the list, so the time-out, the cancellation and the
// woken waiter may each call it. A record without cprev counts as registered only when it is the
// head.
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

// Runs on the context's loop: ends every cancelable wait of the context.
static void cancel_on_loop(void *arg) {
    evl_context *c = static_cast<evl_context *>(arg);
    // The head is read afresh each round and unlinked before expire runs, because expire may make
    // the coroutine ready and its record lives on that coroutine's stack.
    while (evl_waiter *w = c->cancel_head) {
        evl_ctx_unregister_cancelable(c, w);
        w->expire(w, -EVL_ECANCELED);
    }
    evl_context_put(c);
}

// Only the first call gets past the exchange; later ones do nothing. The flag is set before the
// waits are ended, so a cancelable wait begun afterwards fails at its own check.
extern "C" ZEPX_API void evl_context_cancel(evl_context *c) {
    if (!c || c->canceled.exchange(true))
        return;
    // This reference belongs to cancel_on_loop, which drops it at its end; the caller may release
    // its own while the call is still queued.
    evl_context_get(c);
    if (ts_get()->tls.loop == c->loop && !ts_get()->tls.worker)
        cancel_on_loop(c);
    else
        evl_loop_post(c->loop, cancel_on_loop, c);
}

