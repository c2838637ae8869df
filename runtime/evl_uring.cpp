// File reads through io_uring: each loop gets its own ring, made with the
// loop. A coroutine on its loop queues a read and
// waits; the loop submits what its coroutines queued after each batch of
// ready coroutines, reaps completions at every turn and sleeps in epoll on
// the ring's descriptor. So a loop keeps as many reads in flight as its
// coroutines ask for, without a thread per read.
//
// Only the loop thread touches its ring: coroutines lent to foreign threads
// or running on workers read with blocking calls. Where the ring cannot be
// made (seccomp, old kernels, the memlock limit) or is full, reads go to
// the worker pool as before.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <linux/io_uring.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kRingEntries = 256;
constexpr unsigned kSubmitBatch = 4;

// -1 off (set by a test or ZEPX_IO_URING=0), 1 on.
std::atomic<int> g_uring_mode{0};

bool uring_enabled() {
    int m = g_uring_mode.load(std::memory_order_relaxed);
    if (m == 0) {
        const char *env = getenv("ZEPX_IO_URING");
        m = env && env[0] == '0' ? -1 : 1;
        int expected = 0;
        g_uring_mode.compare_exchange_strong(expected, m, std::memory_order_relaxed);
        m = g_uring_mode.load(std::memory_order_relaxed);
    }
    return m > 0;
}

int sys_uring_setup(unsigned entries, io_uring_params *p) {
    return int(syscall(__NR_io_uring_setup, entries, p));
}

int sys_uring_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
    return int(syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0));
}

unsigned load_acquire(const unsigned *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_release(unsigned *p, unsigned v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace

struct evl_uring {
    int fd = -1;
    void *sq_map = MAP_FAILED;
    size_t sq_map_len = 0;
    void *cq_map = MAP_FAILED;  // same as sq_map with a single mapping
    size_t cq_map_len = 0;
    io_uring_sqe *sqes = static_cast<io_uring_sqe *>(MAP_FAILED);
    size_t sqes_len = 0;

    unsigned *sq_head = nullptr;
    unsigned *sq_tail = nullptr;
    unsigned sq_mask = 0;
    unsigned sq_entries = 0;
    unsigned *sq_array = nullptr;
    unsigned *cq_head = nullptr;
    unsigned *cq_tail = nullptr;
    unsigned cq_mask = 0;
    unsigned cq_entries = 0;
    io_uring_cqe *cqes = nullptr;

    unsigned sq_local_tail = 0;  // next free slot; published at submit
    unsigned unsubmitted = 0;    // queued, not yet taken by the kernel
    unsigned in_flight = 0;      // queued and not completed
};

namespace {

// A coroutine waiting for its read.
struct uring_wait {
    evl_co *co = nullptr;
    int res = 0;
    bool done = false;
};

void ring_unmap(evl_uring *u) {
    if (u->sqes != MAP_FAILED)
        munmap(u->sqes, u->sqes_len);
    if (u->cq_map != MAP_FAILED && u->cq_map != u->sq_map)
        munmap(u->cq_map, u->cq_map_len);
    if (u->sq_map != MAP_FAILED)
        munmap(u->sq_map, u->sq_map_len);
    if (u->fd >= 0)
        close(u->fd);
}

evl_uring *ring_create(evl_loop *loop) {
    io_uring_params p;
    memset(&p, 0, sizeof p);
    int fd = sys_uring_setup(kRingEntries, &p);
    if (fd < 0) {
        int e = errno;
        evl_log(EVL_LOG_INFO, "evl loop \"%s\": io_uring_setup failed (%s), file reads use the worker pool",
                loop->name.c_str(), strerror(e));
        return nullptr;
    }
    auto *u = new evl_uring;
    u->fd = fd;
    u->sq_map_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    u->cq_map_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    bool single = p.features & IORING_FEAT_SINGLE_MMAP;
    if (single)
        u->sq_map_len = u->cq_map_len = std::max(u->sq_map_len, u->cq_map_len);
    u->sq_map = mmap(nullptr, u->sq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
    if (u->sq_map != MAP_FAILED)
        u->cq_map = single ? u->sq_map
                           : mmap(nullptr, u->cq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                  IORING_OFF_CQ_RING);
    u->sqes_len = p.sq_entries * sizeof(io_uring_sqe);
    if (u->cq_map != MAP_FAILED)
        u->sqes = static_cast<io_uring_sqe *>(
            mmap(nullptr, u->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES));
    if (u->sqes == MAP_FAILED) {
        int e = errno;
        evl_log(EVL_LOG_INFO, "evl loop \"%s\": io_uring mmap failed (%s), file reads use the worker pool",
                loop->name.c_str(), strerror(e));
        ring_unmap(u);
        delete u;
        return nullptr;
    }
    auto *sq = static_cast<char *>(u->sq_map);
    auto *cq = static_cast<char *>(u->cq_map);
    u->sq_head = reinterpret_cast<unsigned *>(sq + p.sq_off.head);
    u->sq_tail = reinterpret_cast<unsigned *>(sq + p.sq_off.tail);
    u->sq_mask = *reinterpret_cast<unsigned *>(sq + p.sq_off.ring_mask);
    u->sq_entries = p.sq_entries;
    u->sq_array = reinterpret_cast<unsigned *>(sq + p.sq_off.array);
    u->cq_head = reinterpret_cast<unsigned *>(cq + p.cq_off.head);
    u->cq_tail = reinterpret_cast<unsigned *>(cq + p.cq_off.tail);
    u->cq_mask = *reinterpret_cast<unsigned *>(cq + p.cq_off.ring_mask);
    u->cq_entries = p.cq_entries;
    u->cqes = reinterpret_cast<io_uring_cqe *>(cq + p.cq_off.cqes);
    u->sq_local_tail = *u->sq_tail;

    // The loop sleeps in epoll; the ring's descriptor is readable while
    // completions wait to be reaped.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = u;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        evl_log(EVL_LOG_INFO, "evl loop \"%s\": epoll_ctl on the io_uring failed (%s), file reads use the worker pool",
                loop->name.c_str(), strerror(e));
        ring_unmap(u);
        delete u;
        return nullptr;
    }
    return u;
}

}  // namespace

void uring_open(evl_loop *loop) {
    if (uring_enabled())
        loop->uring = ring_create(loop);
}

void evl_io_uring_set_enabled(bool on) { g_uring_mode.store(on ? 1 : -1, std::memory_order_relaxed); }

bool uring_readv(int fd, const iovec *iov, unsigned cnt, uint64_t off, int *res) {
    thread_state &ts = *ts_get();
    evl_co *co = ts.tls.co;
    if (!co || co->on_worker || co->proxy || ts.tls.worker || ts.tls.loop != co->loop)
        return false;
    evl_uring *u = co->loop->uring;
    // The completion queue has room for every read in flight. A read of
    // the ring's own descriptor (a stale number) would never complete.
    if (!u || !uring_enabled() || fd == u->fd || u->in_flight >= u->cq_entries ||
        u->sq_local_tail - load_acquire(u->sq_head) >= u->sq_entries)
        return false;
    uring_wait w;
    w.co = co;
    unsigned idx = u->sq_local_tail & u->sq_mask;
    io_uring_sqe *sqe = &u->sqes[idx];
    memset(sqe, 0, sizeof *sqe);
    sqe->opcode = IORING_OP_READV;
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<uintptr_t>(iov);
    sqe->len = cnt;
    sqe->off = off;
    sqe->user_data = reinterpret_cast<uintptr_t>(&w);
    u->sq_array[idx] = idx;
    u->sq_local_tail++;
    u->unsubmitted++;
    u->in_flight++;
    // A few reads go out at once, before the loop has run its whole batch:
    // the device starts on them while the rest are prepared.
    if (u->unsubmitted >= kSubmitBatch)
        uring_submit(co->loop);
    // The loop submits after its batch of ready coroutines (uring_submit)
    // and makes us ready when the read completes (uring_reap).
    while (!w.done) {
        {
            std::lock_guard<std::mutex> g(co->lock);
            co->state.store(evl_co_state::waiting, std::memory_order_relaxed);
        }
        evl_co_block();
    }
    *res = w.res;
    return true;
}

void uring_submit(evl_loop *loop) {
    evl_uring *u = loop->uring;
    if (!u || !u->unsubmitted)
        return;
    store_release(u->sq_tail, u->sq_local_tail);
    while (u->unsubmitted) {
        int n = sys_uring_enter(u->fd, u->unsubmitted, 0, 0);
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            // EAGAIN/EBUSY: the kernel is short of resources now; the
            // entries stay queued for the next turn.
            if (e != EAGAIN && e != EBUSY)
                evl_log(EVL_LOG_ERR, "evl loop \"%s\": io_uring_enter failed: %s", loop->name.c_str(), strerror(e));
            return;
        }
        if (n == 0)
            return;
        u->unsubmitted -= std::min<unsigned>(unsigned(n), u->unsubmitted);
    }
}

bool uring_reap(evl_loop *loop) {
    evl_uring *u = loop->uring;
    if (!u || !u->in_flight)
        return false;
    unsigned head = *u->cq_head;
    unsigned tail = load_acquire(u->cq_tail);
    if (head == tail)
        return false;
    for (; head != tail; head++) {
        const io_uring_cqe &cqe = u->cqes[head & u->cq_mask];
        auto *w = reinterpret_cast<uring_wait *>(uintptr_t(cqe.user_data));
        w->res = cqe.res;
        w->done = true;
        u->in_flight--;
        evl_co_make_ready(w->co);
    }
    store_release(u->cq_head, head);
    return true;
}

bool uring_has_completions(const evl_loop *loop) {
    const evl_uring *u = loop->uring;
    return u && u->in_flight && *u->cq_head != load_acquire(u->cq_tail);
}


void uring_close(evl_loop *loop) {
    evl_uring *u = loop->uring;
    if (!u)
        return;
    // Closing the ring cancels reads still in flight (a pipe nobody writes
    // to). Their coroutines never run again, as those left on workers, and
    // keep their stacks, so the kernel never writes into freed memory.
    ring_unmap(u);
    delete u;
    loop->uring = nullptr;
}

bool evl_io_uring_active() {
    evl_co *co = ts_get()->tls.co;
    evl_loop *loop = co ? co->loop : ts_get()->tls.loop;
    return loop && loop->uring && uring_enabled();
}

unsigned evl_io_uring_in_flight() {
    evl_co *co = ts_get()->tls.co;
    evl_loop *loop = co ? co->loop : ts_get()->tls.loop;
    return loop && loop->uring ? loop->uring->in_flight : 0;
}
