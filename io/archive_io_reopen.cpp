// Reopen of the I/O object after failures: taking failed requests and syncs
// over, the reopen coroutine, the attempts with their delays, verification
// of recently written pages, and the write-protection tests.
#include "io/archive_io_reopen.h"

#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "io/archive_volume.h"
#include "io/page.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// This is both the size of the verification buffer and the cap of one run. std::aligned_alloc
// needs a size that is a multiple of the alignment, so it must stay a multiple of AR_PAGE_SIZE.
constexpr uint64_t kVerifyMax = 0x400000;  // 4 MiB: largest verification read
constexpr uint32_t kDelays = sizeof(AR_IO_REOPEN_DELAYS_MS) / sizeof(AR_IO_REOPEN_DELAYS_MS[0]);

// Tested twice: reopen_permitted refuses to take such an error over, and do_reopen stops retrying
// when an attempt ends with one.
bool incurable(int err) { return err == AR_E_CHANGED || err == AR_E_CANCELED || err == AR_E_NO_SPACE; }

bool canceled(const ar_io *io) { return (io->flags & AR_IO_CANCELED) || ar_io_is_canceled(io); }

// A stored reopen_result is final, so a non-zero one refuses every further takeover and the caller
// gets its error back.
bool reopen_permitted(const ar_io *io, int err) {
    return !canceled(io) && ar_io_reopen_enabled(io) && !io->reopen_result && !io->write_error && !incurable(err);
}

// The same error as the one the last successful reopen recovered from, and
// not a page read or written since.
bool no_progress(const ar_io *io, int err) {
    // All three must match. If a reopen cured -5005 at 100 pages read and 40 written, the next
    // -5005 at 100/40 is final, while at 101/40 it starts another reopen.
    return err == io->reopen_last_error && io->stats.pages_read == io->reopen_pages_read &&
           io->stats.pages_written == io->reopen_pages_written;
}

// Sleeps `ms` milliseconds; ends early when the context is canceled.
void reopen_sleep(ar_io *io, uint64_t ms) {
    uint64_t until = get_abs_time_ms() + ms;
    // A wait may end before its time, so each round works out the rest from the fixed end time.
    for (;;) {
        uint64_t now = get_abs_time_ms();
        if (now >= until || canceled(io) || evl_cancelable_prepare_wait() < 0)
            return;
        // Staying below EVL_NO_TIMEOUT keeps a long delay from being taken for an endless wait;
        // the loop waits for any remainder.
        uint64_t left = std::min<uint64_t>(until - now, EVL_NO_TIMEOUT - 1);
        if (evl_co_io_wait_cancelable(uint32_t(left)) == -EVL_ECANCELED)
            return;
    }
}

// One attempt: credentials, the archive's callback, the written pages.
int reopen_attempt(ar_io *io) {
    // A sleep cut short by cancellation leads here, and AR_E_CANCELED then ends the retry loop.
    if (canceled(io))
        return AR_E_CANCELED;
    ar_error err;
    ar_error_init(&err);
    int r = io->dir ? ar_io_dir_token_call(io->dir, &err) : 0;
    if (r) {
        ar_error_move(&io->reopen_err, &err);
        // The code may come with either sign, but ar_evl_error is given the positive one.
        // Returning without closing volumes is enough, since this attempt has not opened any yet.
        return ar_evl_error(r < 0 ? -r : r);
    }
    r = io->reopen_cb ? io->reopen_cb(io) : 0;
    if (r == 0)
        r = check_recently_written_pages(io);
    // The callback or the verification may have opened volumes. They are closed so that the next
    // attempt starts with fresh files.
    if (r)
        vol_close_all(io);
    return r;
}

// What the reopen coroutine logs about the request that started it.
struct reopen_start {
    ar_io *io;
    const char *kind;
    uint64_t offset;
    uint32_t len;
    char vs[64];
};

int ar_io_reopen_co(void *arg) {
    // Takes ownership of the record allocated in ar_io_reopen_req and frees it on return.
    std::unique_ptr<reopen_start> start(static_cast<reopen_start *>(arg));
    ar_io *io = start->io;
    evl_log(EVL_LOG_DEBUG7, "io#%u: reopen: waiting for I/O to finish", io->nr);
    // Requests hold this lock shared, so the exclusive lock is granted once those in flight are
    // done. Requests that fail during this wait find reopen_co set and only queue their own
    // resubmission.
    evl_co_write_lock(&io->req_lock);
    evl_log(EVL_LOG_INFO, "io#%u: reopen: %s %llu:%u%s failed with err %d", io->nr, start->kind,
            (unsigned long long)start->offset, start->len, start->vs, io->reopen_error);
    if (no_progress(io, io->reopen_error)) {
        evl_log(EVL_LOG_ERR, "io#%u: reopen: no progress since last error", io->nr);
        // No attempt is made. The stored error is what the waiting resubmissions complete with
        // once the lock is released.
        io->reopen_result = io->reopen_error;
    } else {
        (void)do_reopen(io);  // the result is kept in reopen_result
    }
    // Cleared while the lock is still held, because after the release the resubmitted request can
    // run and complete.
    io->reopen_req = nullptr;
    evl_co_write_unlock(&io->req_lock);
    io->reopen_co = nullptr;
    return 0;
}

// Submits a request that reopen took over again; it waits for the reopen
// on the request lock.
int ar_io_resubmit_co(void *arg) {
    // The request is still counted in in_progress and ar_io_write_queue, as ar_io_write_done
    // returned before subtracting it. A drain therefore waits for the resubmission too.
    auto *req = static_cast<ar_io_req *>(arg);
    ar_io *io = req->io;
    // An object-storage request's transient volume went to the closing
    // coroutine with the failure.
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE)
        req->vol = vol_alloc_aligned(io, req->offset);
    if (req->write) {
        // ar_io_write_done skips this call for a request that was taken over, so it is made up for
        // here before the request passes the rate wait again.
        ar_io_adapt_write_rate(io, req->len);
        // The result can be ignored: it reports a handover of the write coroutine's role, which
        // this coroutine does not hold.
        ar_io_submit_write(req);
    } else {
        ar_io_submit_read(req);
    }
    return 0;
}

evl_co *start_co(ar_io *io, evl_co_fn fn, void *arg, const char *what) {
    evl_co *co = io->ctx ? evl_co_create_in(io->ctx, fn, arg) : evl_co_create(fn, arg);
    evl_co_set_name(co, "%s ar_io=%p(%s)", what, static_cast<void *>(io), io->path ? io->path : "");
    // Nobody joins these coroutines; they report through the fields of the I/O object and the
    // completion of the request.
    evl_co_detach(co);
    return co;
}

struct aligned_free {
    // Memory from std::aligned_alloc has to go back through free, not delete.
    void operator()(uint8_t *p) const { std::free(p); }
};

}  // namespace

// ---- Taking failures over ----------------------------------------------------------

bool ar_io_reopen_enabled(const ar_io *io) { return io->dir_flags & AR_DIR_NETWORK; }

// On true the request belongs to the resubmission and the caller must not touch it again; on false
// nothing was changed and the caller completes it. The caller must hold req_lock shared and have
// the request's time statistic running, as ar_io_submit_write arranges.
bool ar_io_reopen_req(ar_io_req *req, int err) {
    ar_io *io = req->io;
    if (!reopen_permitted(io, err))
        return false;
    // The shared lock has to go first: the reopen coroutine waits for it exclusively and would
    // never get it. The resubmission takes it again.
    evl_co_read_unlock(&io->req_lock);
    ar_perf_time_stat_stop(req->write ? &io->write_time : &io->read_time);
    ar_error_move(&io->reopen_err, &req->err);
    // The first failure starts the reopen and sets its error. Later ones join it without replacing
    // reopen_error.
    if (!io->reopen_co) {
        io->reopen_error = err;
        io->reopen_req = req;
        auto *start = new reopen_start{io, req->write ? "write" : "read", req->offset, req->len, {}};
        vol_offs_str(EVL_LOG_INFO, start->vs, sizeof start->vs, io, req->vol, req->offset);
        io->reopen_co = start_co(io, ar_io_reopen_co, start, "reopen");
    }
    // Each request taken over gets its own coroutine, also when a reopen was already pending.
    start_co(io, ar_io_resubmit_co, req, req->write ? "resubmit write" : "resubmit read");
    return true;
}

// Runs the reopen in the caller's own coroutine. 0 tells ar_io_write_sync_ex to repeat its sync
// pass; any other value is the final result.
int ar_io_reopen_sync(ar_io *io, int err) {
    if (!reopen_permitted(io, err))
        return err;
    evl_co_write_lock(&io->req_lock);
    // Read again under the lock, since a reopen coroutine may have stored a final error while this
    // call waited.
    int r = io->reopen_result;
    if (!r) {
        evl_log(EVL_LOG_INFO, "io#%u: reopen: sync failed with err %d", io->nr, err);
        io->reopen_error = err;
        // A sync that fails again right after a reopen would loop for ever.
        if (no_progress(io, err)) {
            evl_log(EVL_LOG_ERR, "io#%u: reopen: no progress since last error", io->nr);
            // Storing the error makes it final for later requests as well, not just for this sync.
            io->reopen_result = err;
            r = err;
        } else {
            r = do_reopen(io);
        }
    }
    evl_co_write_unlock(&io->req_lock);
    return r;
}

// ---- Reopening ----------------------------------------------------------------------

int do_reopen(ar_io *io) {
    // Volumes queued for closing are waited for before the rest are closed, so no file from before
    // the failure is still in use when the attempts start.
    vol_join_closing(io);
    vol_close_all(io);
    // A negative timeout counts as 0. The limit is only checked after an attempt, so one is made
    // in any case.
    uint64_t limit = uint64_t(std::max(io->reopen_timeout_ms, 0));
    uint64_t deadline = get_abs_time_ms() + limit;
    evl_log(EVL_LOG_INFO, "io#%u: reopen: started, timeout %d, previous error %d", io->nr, io->reopen_timeout_ms,
            io->reopen_error);
    uint64_t left = limit;
    for (uint32_t attempt = 0;; attempt++) {
        int r = reopen_attempt(io);
        // Each round overwrites the result, so the outcome of the last attempt is what remains.
        io->reopen_result = r;
        uint64_t now = get_abs_time_ms();
        left = deadline > now ? deadline - now : 0;
        if (r == 0 || incurable(r) || left == 0)
            break;
        // With a timeout of 10000 ms and attempts that fail at once, the waits are 3000, 5000 and
        // 2000 ms, the last cut from 10000 to the time left. A fourth attempt then runs at the
        // deadline and ends the loop.
        uint64_t delay = std::min<uint64_t>(AR_IO_REOPEN_DELAYS_MS[std::min(attempt, kDelays - 1)], left);
        evl_log(EVL_LOG_WARN, "io#%u: reopen failed, wait %d/%llums before retry: %d (%s)", io->nr, int(delay),
                (unsigned long long)left, r, ar_strerror(r));
        reopen_sleep(io, delay);
    }
    int r = io->reopen_result;
    if (r) {
        evl_log(EVL_LOG_ERR, "io#%u: reopen failed (time left %llu/%dms): %d (%s)", io->nr, (unsigned long long)left,
                io->reopen_timeout_ms, r, ar_strerror(r));
        return r;
    }
    evl_log(EVL_LOG_INFO, "io#%u: reopen: successful", io->nr);
    // Taken after the attempts, so pages counted during the reopen itself do not pass for progress
    // later.
    io->reopen_last_error = io->reopen_error;
    io->reopen_pages_read = io->stats.pages_read;
    io->reopen_pages_written = io->stats.pages_written;
    return 0;
}

// ---- Verifying recently written pages --------------------------------------------------

int check_recently_written_pages(ar_io *io) {
    if (!io->written_ring || io->written_count == 0)
        return 0;
    // The recorded writes in write order; of one offset only the latest
    // counts (a page rewritten since carries a new CRC).
    uint64_t n = std::min<uint64_t>(io->written_count, AR_IO_WRITTEN_RING);
    std::vector<ar_io_written_page> pages;
    pages.reserve(n);
    // written_count keeps growing while the ring wraps. With 5000 writes and 4096 slots, i = 0
    // reads slot 904, the oldest entry, and i = 4095 reads slot 903, the newest.
    for (uint64_t i = 0; i < n; i++)
        pages.push_back(io->written_ring[(io->written_count - n + i) % AR_IO_WRITTEN_RING]);
    // The sort must be stable: entries of one offset stay in write order, which leaves the latest
    // at the end of its group.
    std::stable_sort(pages.begin(), pages.end(),
                     [](const ar_io_written_page &a, const ar_io_written_page &b) { return a.offset < b.offset; });
    // Going backwards, unique keeps the first entry it meets of each offset, which is the latest
    // write. For A1, A2, B it keeps B and A2 packed at the end of the vector, and last.base()
    // points at A2, so the erase drops the slot before it.
    auto last = std::unique(pages.rbegin(), pages.rend(), [](const ar_io_written_page &a,
                                                              const ar_io_written_page &b) {
        return a.offset == b.offset;
    });
    pages.erase(pages.begin(), last.base());

    std::unique_ptr<uint8_t, aligned_free> buf(static_cast<uint8_t *>(std::aligned_alloc(AR_PAGE_SIZE, kVerifyMax)));
    // This error is not incurable, so do_reopen tries again while time is left.
    if (!buf)
        return AR_E_NO_MEMORY;
    bool object_storage = io->dir_flags & AR_DIR_OBJECT_STORAGE;
    ar_error err;
    ar_error_init(&err);
    int r = 0;
    for (size_t i = 0; i < pages.size() && r == 0;) {
        uint64_t first = pages[i].offset;
        ar_volume *vol;
        if (object_storage)
            vol = vol_alloc_aligned(io, first);
        else
            vol = io->vols.empty() ? vol_by_index(io, 0) : vol_find(io, first);
        char vs[64];
        vol_offs_str(EVL_LOG_ERR, vs, sizeof vs, io, vol, first);
        r = vol_open(io, vol, false, &err);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "io#%u: unable to verify page %llu%s in vol %u: open failed %d %s", io->nr,
                    (unsigned long long)first, vs, vol->index, r, ar_strerror(r));
        } else {
            // The bytes from the first page to the end of its volume. With a start of 64 MiB, a
            // split size of 64 MiB and a first page at 126 MiB, the run may cover 2 MiB.
            uint64_t limit = object_storage ? vol->start + io->split_size - first
                                            : vol_io_bytes64(io, vol, kVerifyMax, first);
            limit = std::min(limit, kVerifyMax);
            size_t j = i + 1;
            uint32_t len = uint32_t(AR_PAGE_SIZE);
            // Of pages at 0, P and 3P, P being the page size, the first two form one run and the
            // third starts the next.
            while (j < pages.size() && pages[j].offset == first + len && len + AR_PAGE_SIZE <= limit) {
                j++;
                len += uint32_t(AR_PAGE_SIZE);
            }
            int64_t got = ar_io_file_pread(vol->file, buf.get(), len, first - vol->start, &err);
            if (got < 0) {
                evl_log(EVL_LOG_ERR, "io#%u: unable to verify page %llu%s: read failed %d %s", io->nr,
                        (unsigned long long)first, vs, int(got), evl_strerror(int(got)));
                // A failed read may be temporary, so this code lets do_reopen retry, while
                // AR_E_CHANGED below ends the reopen.
                r = AR_E_IO;
            } else if (got < len) {
                uint64_t size = 0;
                (void)ar_io_file_get_size(vol->file, &size, nullptr);  // for the log line only: 0 when unknown
                bool truncated = size < first - vol->start + len;
                evl_log(EVL_LOG_ERR, "io#%u: unable to verify page %llu%s: incomplete read %d/%u, file size %llu%s",
                        io->nr, (unsigned long long)first, vs, int(got), len, (unsigned long long)size,
                        truncated ? " is less than read size, tail is truncated" : "");
                r = AR_E_CHANGED;
            } else {
                for (size_t k = i; k < j; k++) {
                    uint32_t crc = ar_page_calc_crc(buf.get() + (k - i) * AR_PAGE_SIZE);
                    if (crc == pages[k].crc)
                        continue;
                    char pvs[64];
                    evl_log(EVL_LOG_ERR, "io#%u: page %llu%s verification failed: crc %08x must be %08x", io->nr,
                            (unsigned long long)pages[k].offset,
                            vol_offs_str(EVL_LOG_ERR, pvs, sizeof pvs, io, vol, pages[k].offset), crc,
                            pages[k].crc);
                    r = AR_E_CHANGED;
                    // One differing page decides the result; the remaining pages and runs are not
                    // checked.
                    break;
                }
            }
            i = j;
        }
        // The transient volume is released after a failure too. Other volumes stay open for the
        // requests that follow, or are closed by reopen_attempt on failure.
        if (object_storage) {
            (void)vol_close(vol, nullptr);  // read-only: a failed close loses nothing
            vol_free(vol);
        }
    }
    if (r) {
        ar_error_move(&io->reopen_err, &err);
        return r;
    }
    ar_error_fini(&err);
    evl_log(EVL_LOG_INFO, "io#%u: reopen: successfully validated %u pages", io->nr, unsigned(pages.size()));
    // Resetting the count is enough to empty the ring, because entries are located through it.
    io->written_count = 0;
    return 0;
}

// ---- Write-protected storage ----------------------------------------------------------

bool could_be_write_protected(const ar_io *io) {
    return io->mode == AR_MODE_APPEND && (io->dir_flags & AR_DIR_VOLUMES) && (io->flags & AR_IO_RO_VOLUMES);
}

bool err_is_access_denied(int code, const ar_io *io, const ar_error *err) {
    // AR_E_ACCESS alone is not enough: without a system error record that names the cause, the
    // answer is false.
    return could_be_write_protected(io) && code == AR_E_ACCESS && err && err->kind == AR_ERROR_KIND_OS &&
           (err->code == EACCES || err->code == EPERM);
}
