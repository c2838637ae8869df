// Read and write rate limits and the adaptive write rate.
#include "io/archive_io_read.h"

#include "io/archive_io.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>

namespace {

// Works out how long reads and writes must wait and how large their requests may be. A fixed rate
// counts the bytes of a time window and turns them into a due time, while the adaptive rate times
// each write and derives the next pause and request size. Both write modes share write_rate:
// window_start_ms is a window start in one and the start of the write in progress in the other, so
// switching modes clears it. An adaptive write goes through ar_io_write_rate_wait,
// ar_io_adapt_write_start and ar_io_adapt_write_rate in that order.
constexpr uint32_t kMinReq = 4096;

// Never 0: a window start of 0 means "no window".
uint64_t now_ms() { return std::max<uint64_t>(get_abs_time_ms(), 1); }

bool is_object_storage(const ar_io *io) { return io->dir_flags & AR_DIR_OBJECT_STORAGE; }

// One object per write request on object storage.
uint32_t object_req_size(const ar_io *io) {
    // The cap is the largest multiple of 4096 below 4 GiB, so the narrowing cannot cut off high
    // bits.
    return uint32_t(std::min<uint64_t>(io->split_size, 0xFFFFF000u));
}

void log_rate(const ar_io *io, const char *what, const ar_io_rate *r) {
    evl_log(EVL_LOG_INFO, "ar#%u: set max %s req size %u rate=%u B/s", io->nr, what, r->max_req, r->rate);
}

// Sleeps on `wq` for up to `ms` (cancelable). -5012 when canceled.
int throttle_wait(ar_io *io, evl_co_waitqueue *wq, uint64_t ms) {
    uint32_t t = ms >= EVL_NO_TIMEOUT ? EVL_NO_TIMEOUT : uint32_t(ms);
    int r = evl_co_io_wait_cancelable_wq(wq, t);
    // The flag is checked as well because a wakeup from ar_io_read_cancel can end the wait without
    // a cancel result.
    if (r == -EVL_ECANCELED || ar_io_is_canceled(io))
        return AR_E_CANCELED;
    return 0;
}

void clear_adaptive(ar_io *io) {
    io->write_rate.rate = 0;
    io->write_rate.window_start_ms = 0;
    io->write_rate.bytes = 0;
    io->write_rate.max_req = AR_IO_MAX_READ_REQ;
    io->adapt = ar_io_adapt_rate{};
    // Writers waiting under the old settings look again and, with percent now 0, leave their loop.
    evl_co_waitqueue_wakeup_all(&io->writers_wq);
}

}  // namespace

uint32_t ar_io_rate_max_req(uint32_t rate) {
    if (!rate)
        return AR_IO_MAX_READ_REQ;
    // A rate of 1000000 gives 250000 bytes, 10000 is raised from 2500 to 4096, and 100000000 is
    // cut to 4 MiB.
    return std::min(std::max(rate / 4, kMinReq), AR_IO_MAX_READ_REQ);
}

uint64_t ar_io_rate_delay(ar_io_rate *r, uint64_t n) {
    if (!r->rate)
        return 0;
    uint64_t now = now_ms();
    // The age counts from the first request of the window, not the last, so even steady traffic
    // gets a fresh window and one undelayed request after 30 s.
    if (r->window_start_ms && now - r->window_start_ms > AR_IO_RATE_WINDOW_MS)
        r->window_start_ms = 0;
    if (!r->window_start_ms) {
        r->window_start_ms = now;
        r->bytes = n;
        return 0;
    }
    // Only bytes accounted earlier count, so a request pays for its predecessors and not for
    // itself. At rate 1000 with 2000 bytes in a window begun at 5000, a request at 5500 is due at
    // 7000 and waits 1500 ms.
    uint64_t due = r->window_start_ms + r->bytes * 1000 / r->rate;
    r->bytes += n;
    return now < due ? due - now : 0;
}

void ar_io_set_read_rate(ar_io *io, uint32_t rate) {
    bool changed = io->read_rate.rate != rate;
    io->read_rate.rate = rate;
    io->read_rate.max_req = ar_io_rate_max_req(rate);
    if (changed)
        log_rate(io, "read", &io->read_rate);
}

void ar_io_set_write_rate(ar_io *io, uint32_t rate) {
    if (io->adapt.percent)
        clear_adaptive(io);
    uint32_t old = io->write_rate.rate;
    if (is_object_storage(io)) {
        io->write_rate.rate = 0;
        io->write_rate.max_req = object_req_size(io);
    } else {
        io->write_rate.rate = rate;
        io->write_rate.max_req = ar_io_rate_max_req(rate);
    }
    if (io->write_rate.rate != old)
        log_rate(io, "write", &io->write_rate);
}

void ar_io_set_write_rate_percent(ar_io *io, uint32_t percent) {
    evl_assert(percent < 100);
    if (is_object_storage(io)) {
        io->adapt.percent = 0;
        io->write_rate.max_req = object_req_size(io);
        return;
    }
    // A fixed rate's window start left in place would look like a write in progress and make
    // ar_io_write_rate_wait wait without a timeout. This also zeroes percent, so the new value is
    // stored afterwards.
    if (io->write_rate.rate)
        clear_adaptive(io);
    io->adapt.percent = percent;
    io->write_rate.max_req = AR_IO_MAX_READ_REQ;
}

int ar_io_write_rate_wait(ar_io *io, uint32_t len) {
    if (io->write_rate.rate) {
        uint64_t delay = ar_io_rate_delay(&io->write_rate, len);
        return delay ? throttle_wait(io, &io->writers_wq, delay) : 0;
    }
    // A wakeup reaches all waiting writers, and one of them may have started a write already, so
    // each checks the state again.
    while (io->adapt.percent) {
        if (ar_io_is_canceled(io))
            return AR_E_CANCELED;
        uint64_t wait;
        if (io->write_rate.window_start_ms) {
            wait = EVL_NO_TIMEOUT;  // another write is being measured
        } else {
            uint64_t now = now_ms();
            if (now >= io->adapt.pause_until_ms)
                break;
            wait = io->adapt.pause_until_ms - now;
        }
        if (int r = throttle_wait(io, &io->writers_wq, wait))
            return r;
    }
    return 0;
}

void ar_io_adapt_write_start(ar_io *io) {
    if (io->adapt.percent && !io->write_rate.rate)
        io->write_rate.window_start_ms = now_ms();
}

void ar_io_adapt_write_rate(ar_io *io, uint32_t len) {
    ar_io_rate *wr = &io->write_rate;
    ar_io_adapt_rate *a = &io->adapt;
    if (!wr->window_start_ms || wr->rate)
        return;
    uint64_t now = now_ms();
    uint64_t d = now > wr->window_start_ms ? now - wr->window_start_ms : 0;
    if (d < AR_IO_ADAPT_MAX_SAMPLE_MS) {
        // The oldest sample leaves the sums as the new one enters, so they cover the last 8
        // samples without a loop; unused slots are zero and subtract nothing.
        ar_io_write_sample &s = a->samples[a->pos];
        a->duration_sum -= s.duration_ms;
        wr->bytes -= s.bytes;
        s = {uint32_t(d), len};
        a->duration_sum += s.duration_ms;
        wr->bytes += s.bytes;
        a->pos = (a->pos + 1) % AR_IO_WRITE_SAMPLES;
        // Sizes a request to about 250 ms of measured throughput: 8 MiB over 2000 ms gives 1 MiB.
        // A zero sum, from writes shorter than the clock's step, would divide by zero and takes
        // the maximum instead.
        wr->max_req = a->duration_sum
                          ? uint32_t(std::min<uint64_t>(
                                std::max<uint64_t>(wr->bytes * 250 / a->duration_sum, kMinReq),
                                AR_IO_MAX_READ_REQ))
                          : AR_IO_MAX_READ_REQ;
    }
    wr->window_start_ms = 0;
    // At 25 percent a write of 200 ms is followed by a pause of 600 ms, so it takes 200 of 800 ms.
    // The pause is set before the wakeup so that woken writers see it.
    if (uint32_t p = a->percent)
        a->pause_until_ms = now + std::min<uint64_t>(d * (100 - p) / p, AR_IO_ADAPT_MAX_PAUSE_MS);
    evl_co_waitqueue_wakeup_all(&io->writers_wq);
}

void ar_io_read_cancel(ar_io *io) {
    // State is cleared before the wakeups, so no writer goes back to waiting for a measured write.
    // A fixed rate stays set; its waiters leave through the cancel check in throttle_wait.
    io->write_rate.window_start_ms = 0;
    io->adapt.percent = 0;
    io->adapt.pause_until_ms = 0;
    evl_co_waitqueue_wakeup_all(&io->readers_wq);
    evl_co_waitqueue_wakeup_all(&io->writers_wq);
}
