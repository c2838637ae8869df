// Loop jobs and file jobs.
//
// A job is idle or posted. A wake-up that finds it idle marks it posted and
// posts one run to the loop; the run marks it idle again before it calls the
// function, so a wake-up during the run posts the next one, and the run never
// touches the job after the function returned (the function may free it).
//
// File jobs run their work on a small pool of dedicated threads, separate
// from the coroutine workers, so blocking work cannot starve migrations.

#include "runtime/evl_file.h"
#include "runtime/evl_log.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kJobIdle = 0;
constexpr uint32_t kJobPosted = 1;

void job_run(void *arg) {
    auto *job = static_cast<evl_job *>(arg);
    // acq_rel: sees everything written before the wake-ups this run serves.
    job->state.exchange(kJobIdle, std::memory_order_acq_rel);
    job->fn(job);
}

}  // namespace

void evl_job_init_on(evl_job *job, evl_loop *loop, void (*fn)(evl_job *job), void *data) {
    if (!loop || !fn)
        evl_bug("evl_job_init: no loop or no function");
    job->loop = loop;
    job->fn = fn;
    job->data = data;
    job->state.store(kJobIdle, std::memory_order_relaxed);
}

void evl_job_init(evl_job *job, void (*fn)(evl_job *job), void *data) {
    evl_loop *loop = evl_loop_current();
    if (!loop)
        evl_bug("evl_job_init called outside a loop");
    evl_job_init_on(job, loop, fn, data);
}

void evl_job_wakeup(evl_job *job) {
    evl_loop *loop = job->loop;
    if (job->state.exchange(kJobPosted, std::memory_order_acq_rel) == kJobIdle)
        evl_loop_post(loop, job_run, job);
}

bool evl_job_busy(const evl_job *job) {
    return job->state.load(std::memory_order_acquire) != kJobIdle;
}

// ---------------------------------------------------------------------------
// File jobs

namespace {

struct file_job_pool {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<evl_file_job *> queue;
    bool started = false;
};

file_job_pool &file_pool() {
    static file_job_pool *p = new file_job_pool;  // lives for the process
    return *p;
}

void file_job_thread() {
    evl_thread_tls()->worker = true;
    file_job_pool &p = file_pool();
    for (;;) {
        evl_file_job *fjob;
        {
            std::unique_lock<std::mutex> g(p.lock);
            p.cv.wait(g, [&] { return !p.queue.empty(); });
            fjob = p.queue.front();
            p.queue.pop_front();
        }
        // Without a completion the job may be gone once work_fn returned;
        // with one, once it is woken.
        bool done = fjob->done_fn != nullptr;
        fjob->work_fn(fjob);
        if (done)
            evl_job_wakeup(&fjob->done);
    }
}

void file_pool_start_locked(file_job_pool &p) {
    if (p.started)
        return;
    unsigned hc = std::thread::hardware_concurrency();
    unsigned n = std::clamp(hc / 2, 2u, 8u);
    for (unsigned i = 0; i < n; i++) {
        std::thread t(file_job_thread);
        pthread_setname_np(t.native_handle(), "evl-filejob");
        t.detach();
    }
    p.started = true;
}

void file_job_done(evl_job *job) {
    auto *fjob = static_cast<evl_file_job *>(job->data);
    fjob->done_fn(fjob);
}

}  // namespace

void evl_file_job_init(evl_file_job *fjob, void (*work_fn)(evl_file_job *fjob),
                       void (*done_fn)(evl_file_job *fjob), void *data) {
    if (!work_fn)
        evl_bug("evl_file_job_init without a work function");
    fjob->work_fn = work_fn;
    fjob->done_fn = done_fn;
    fjob->data = data;
    fjob->result = 0;
    if (done_fn)
        evl_job_init(&fjob->done, file_job_done, fjob);
}

void evl_file_job_submit(evl_file_job *fjob) {
    file_job_pool &p = file_pool();
    {
        std::lock_guard<std::mutex> g(p.lock);
        file_pool_start_locked(p);
        p.queue.push_back(fjob);
    }
    p.cv.notify_one();
}
