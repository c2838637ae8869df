// The worker pool: threads that run migrated coroutines until they return
// to their loops.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <pthread.h>

// ---------------------------------------------------------------------------
// Worker pool

namespace {
// Runs coroutines away from their loops on one shared set of detached threads. workers_submit()
// starts the threads on first use, queues the coroutine and raises `queued`; a worker claims one
// count, spinning first and then sleeping on `cv`, and pops the front entry. When resume_fiber()
// returns, `co->after` decides whether the coroutine is made ready on its loop again or finished.
// `lock` guards the queue and the start, while the counters are atomic so that a claim can be made
// without it.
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
}  // namespace

static worker_pool &workers() {
    static worker_pool *w = new worker_pool;  // lives for the process
    return *w;
}

static void worker_main() {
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
                // The predicate itself takes the claim, so a worker leaving the wait owns exactly
                // one item.
                wp.cv.wait(g, try_claim);
                wp.idle--;
            }
            // The queue cannot be empty here: a count is added only after its push, under this
            // lock, and each claim pops one entry.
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

static void workers_start_locked(worker_pool &wp) {
    if (wp.started)
        return;
    unsigned n = wp.wanted;
    if (n == 0) {
        // 8 hardware threads give 7 workers; 1, or 0 when the number is unknown, gives one.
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

void evl_workers_set_count(unsigned n) {
    worker_pool &wp = workers();
    std::lock_guard<std::mutex> g(wp.lock);
    // The count is fixed once the threads run, so later calls change nothing. 0 is stored as 1
    // because `wanted` == 0 selects the default.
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

