// The write gate, write errors and throttling of writers.
#include "core/write_gate.h"

#include "core/archive.h"
#include "core/archive_content.h"
#include "core/archive_encr.h"
#include "core/archive_open.h"
#include "runtime/evl_log.h"
#include "runtime/evl_sync.h"

#include <zepx/ar_error.h>

#include <mutex>

namespace {

constexpr uint64_t kLimitSlack = 0x1000000;  // 16 MiB

// A writer at the global limit waits at most this long for a wake-up: a
// completion on another loop may come between its check and its wait.
constexpr uint32_t kGlobalWaitMs = 1000;

uint64_t io_queued_bytes(const ar_io *io) { return io->write_bytes + io->meta_bytes + io->in_progress; }

evl_co_waitqueue &global_wq() {
    static evl_co_waitqueue *wq = [] {
        auto *q = new evl_co_waitqueue;  // never destroyed: waiters may outlive static destructors
        evl_co_waitqueue_init(q);
        return q;
    }();
    return *wq;
}

bool over_global_limit() {
    uint64_t limit = ar_global_limit.load(std::memory_order_relaxed);
    if (limit == UINT64_MAX)
        return false;
    uint64_t total = ar_items_write_queue.load(std::memory_order_relaxed) +
                     ar_sg_delayed_queue.load(std::memory_order_relaxed) +
                     ar_sg_write_queue.load(std::memory_order_relaxed) +
                     ar_io_write_queue.load(std::memory_order_relaxed);
    return total >= limit;
}

uint64_t flusher_load() {
    return ar_items_write_queue.load(std::memory_order_relaxed) + ar_sg_delayed_queue.load(std::memory_order_relaxed);
}

// The item and delayed bytes reach half the stored limit.
bool flusher_needed() {
    uint64_t limit = ar_global_limit.load(std::memory_order_relaxed);
    return limit != UINT64_MAX && flusher_load() >= limit / 2;
}

// The global flusher: at most one runs in the process; `idle` is signaled
// while none runs, for the join of the last close.
struct flusher_state {
    std::mutex lock;
    bool running = false;
    evl_co_event idle;
};

flusher_state &flusher() {
    static flusher_state *f = [] {
        auto *s = new flusher_state;  // never destroyed, as the wait queue
        evl_co_event_init(&s->idle, false);
        evl_co_event_signal(&s->idle);
        return s;
    }();
    return *f;
}

// One visit, in a coroutine of the archive's own context: its opened items
// are flushed under its transaction lock held exclusively.
int flush_archive_co(void *arg) {
    auto *ar = static_cast<archive *>(arg);
    evl_write_guard g(&ar->trans_lock);
    archive_flush_items(ar, false);
    return 0;
}

void start_flusher() {
    flusher_state &f = flusher();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.running)
        return;
    evl_co *co = evl_co_create(ar_flush_items_co, nullptr);
    if (!co)
        return;
    f.running = true;
    evl_co_event_reset(&f.idle);
    evl_co_set_name(co, "archive flush items coroutine");
    evl_co_detach(co);  // ar_global_flush_join waits for its end
}

void log_queues(const archive *ar, const char *what) {
    evl_log(EVL_LOG_DEBUG8, "ar#%u: %s write (sg_write_queue=%lluKB, io_write_queue=%lluKB)", ar->file_id, what,
            (unsigned long long)(ar->sg_write_queue_bytes >> 10),
            (unsigned long long)(io_queued_bytes(&ar->io) >> 10));
}

}  // namespace

int archive_get_write_error(const archive *ar) {
    if (ar->write_error)
        return ar->write_error;
    return ar->io.write_error;
}

void archive_set_write_error(archive *ar, int error) {
    if (!ar->write_error)
        ar->write_error = error;
}

int archive_check_write(archive *ar) {
    if (int err = archive_get_write_error(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive write disallowed by previous error: %d %s", ar->file_id, err,
                ar_strerror(err));
        return err;
    }
    if (ar->io.mode == AR_MODE_READONLY) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't write to read-only archive", ar->file_id);
        return AR_E_READ_ONLY;
    }
    // The tear-down of a close or a failed open ends the I/O object.
    if (!ar->io.ctx) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't write to a closed archive, rc=%d", ar->file_id, AR_E_INVALID);
        return AR_E_INVALID;
    }
    // Changes wait on locks and I/O: only a coroutine can make them.
    if (!evl_context_current()) {
        evl_log(EVL_LOG_ERR, "ar#%u: changes must be made inside a runtime coroutine, rc=%d", ar->file_id,
                AR_E_INVALID);
        return AR_E_INVALID;
    }
    if (int r = archive_encr_check_write(ar))
        return r;
    return archive_format_upgrade(ar);
}

bool write_queue_over_limit(const archive *ar) {
    uint64_t queued = ar->sg_write_queue_bytes + io_queued_bytes(&ar->io);
    return queued >= 4 * ar->io.kick_threshold + kLimitSlack;
}

void archive_throttle_write(archive *ar) {
    if (!archive_get_write_error(ar) && write_queue_over_limit(ar)) {
        if (!evl_co_waitqueue_has_waiters(&ar->throttle_wq))
            log_queues(ar, "throttle");
        evl_co_waitqueue_wait(&ar->throttle_wq);
    }
    if (!archive_get_write_error(ar))
        ar_global_flush_wait();
}

void archive_unthrottle_write(archive *ar) {
    if (!write_queue_over_limit(ar)) {
        if (evl_co_waitqueue_has_waiters(&ar->throttle_wq))
            log_queues(ar, "unthrottle");
        evl_co_waitqueue_wakeup_all(&ar->throttle_wq);
        evl_co_waitqueue_wakeup_all(&ar->io_room_wq);
    } else if (ar_io_write_has_room(&ar->io)) {
        evl_co_waitqueue_wakeup_all(&ar->io_room_wq);
    }
    ar_global_flush_wakeup();
}

void ar_global_flush_wait() {
    if (!over_global_limit())
        return;
    if (flusher_needed())
        start_flusher();
    (void)evl_co_io_wait_cancelable_wq(&global_wq(), kGlobalWaitMs);  // a timeout or cancel only ends the wait early
}

void ar_global_flush_wakeup() {
    if (!over_global_limit())
        evl_co_waitqueue_wakeup_all(&global_wq());
}

int ar_flush_items_co(void *) {
    // A round over every writable archive that freed nothing ends the
    // flusher too (what is left cannot be cut yet); the next writer that
    // waits starts it again.
    size_t idle = 0;
    while (flusher_needed()) {
        archive *ar = ar_writable_list_pin_first();
        if (!ar)
            break;  // the last archives closed meanwhile
        uint64_t before = flusher_load();
        int r = evl_co_join(evl_co_create_in(ar->ctx, flush_archive_co, ar));
        evl_assert(r == 0);
        size_t listed = ar_writable_list_unpin(ar);
        if (flusher_load() < before)
            idle = 0;
        else if (++idle >= listed)
            break;
    }
    flusher_state &f = flusher();
    std::lock_guard<std::mutex> g(f.lock);
    f.running = false;
    evl_co_event_signal(&f.idle);
    return 0;
}

void ar_global_flush_join() {
    flusher_state &f = flusher();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(f.lock);
            if (!f.running)
                return;
        }
        (void)evl_co_event_wait_timeout(&f.idle, EVL_NO_TIMEOUT);  // no time-out: always 0
    }
}

void io_unthrottle(ar_io *io) {
    if (io->owner)
        archive_unthrottle_write(io->owner);
}
