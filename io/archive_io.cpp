// The per-archive I/O object: set-up and teardown, cancellation, request
// records and their completion, truncation, hole punching, getters and
// dumps. The write path is in archive_io_write.cpp.
#include "io/archive_io.h"

#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

// The volume locator of page dumps.
bool vol_locate(const ar_io *io, uint64_t offset, uint32_t *index, uint64_t *vol_offs) {
    // The outputs are written only when the result is true; a page in volume 0, like one in an
    // archive without volumes, gets no location.
    if (!(io->dir_flags & AR_DIR_VOLUMES) || (io->dir_flags & AR_DIR_OBJECT_STORAGE))
        return false;
    const ar_volume *vol = vol_lookup(io, offset);
    if (!vol || vol->index == 0)
        return false;
    *index = vol->index;
    *vol_offs = offset - vol->start;
    return true;
}

// Turns a negative runtime result into a library code and any other result, positive ones
// included, into 0.
int map_result(int r) { return r < 0 ? ar_evl_error(-r) : 0; }

}  // namespace

// ---- Life cycle -----------------------------------------------------------------

void ar_io_init(ar_io *io) {
    // The member initializers hold the defaults: start afresh from them,
    // then take what only the runtime gives.
    std::destroy_at(io);
    // Rebuilding in place frees nothing behind raw pointers such as name and path, so an object in
    // use must go through ar_io_fini first. The assignments below have to follow, or the defaults
    // would overwrite them.
    std::construct_at(io);
    io->cache = ar_get_global_page_cache();
    evl_co_mutex_init(&io->cancel_lock);
    ar_error_init(&io->last_error);
    evl_co_waitqueue_init(&io->drain_wq);
    ar_io_read_init(io);
    ar_error_init(&io->reopen_err);
    evl_co_rwlock_init(&io->req_lock);
    evl_co_waitqueue_init(&io->close_wq);
    evl_loop *loop = evl_context_loop(evl_context_current());
    // Without a current loop ctx stays null, and ar_io_fini then treats the object as having
    // nothing to tear down.
    io->ctx = loop ? evl_context_alloc(loop) : nullptr;
    io->vol_locator = vol_locate;
}

int ar_io_fini(ar_io *io, ar_error *error) {
    // A non-null ctx marks a live object. It is cleared as the last step, so a second call returns
    // 0 here and leaves *error untouched.
    if (!io->ctx)
        return 0;
    evl_assert(!io->reopen_co);
    ar_io_dump(EVL_LOG_DEBUG, io);
    if (!(io->flags & AR_IO_WRITE_CLOSED))
        ar_io_write_queue_fini(io);
    // The volumes are closed further down, so no queued or running write may remain from here on.
    evl_assert(io->write_list.empty() && io->meta_list.empty() && !io->write_co && !io->in_progress);
    ar_io_read_fini(io);

    // An unlock failure does not stop the teardown; it is kept and returned at the end.
    int unlock_r = 0;
    if (io->lock_file)
        unlock_r = ar_io_lock_file(io, io->lock_file, AR_LOCK_NONE, nullptr);
    {
        // Set under the lock that ar_io_cancel takes, so a later cancel sees the flag and returns
        // before it touches the context or the read side, which are going away.
        evl_mutex_guard guard(&io->cancel_lock);
        io->flags |= AR_IO_CANCELED;
    }
    vol_join_closing(io);
    evl_assert(io->vols_closing.empty());

    if ((io->flags & AR_IO_UNLINK_ON_FINI) && io->dir && io->name && !(io->dir_flags & AR_DIR_OBJECT_STORAGE)) {
        // Where the directory cannot unlink an open file, the first volume must be closed
        // beforehand; otherwise vol_free_all closes it later. A failed unlink is only logged and
        // does not change the result.
        if (!(io->dir_flags & AR_DIR_UNLINK_OPEN) && !io->vols.empty())
            (void)vol_close(vol_first(io), nullptr);  // the file is unlinked next
        int r = ar_io_dir_unlink(io->dir, io->name, nullptr);
        if (r < 0) {
            int code = ar_evl_error(-r);
            evl_log(EVL_LOG_WARN, "io#%u: failed to unlink archive path=\"%s%c%s\", err=%d (%s)", io->nr,
                    io->dir->path, ar_io_path_sep(io), io->name, code, ar_strerror(code));
        }
    }

    if (io->fpi) {
        ar_file_page_index_put(io->fpi);
        io->fpi = nullptr;
    }
    evl_free(io->written_ring);
    io->written_ring = nullptr;
    io->written_count = 0;
    int close_r = vol_free_all(io);
    if (io->lock_file) {
        (void)ar_io_file_close(io->lock_file, nullptr);  // closing releases the lock either way
        io->lock_file = nullptr;
    }
    evl_free(io->name);
    io->name = nullptr;
    evl_free(io->path);
    io->path = nullptr;
    // Hands the recorded failure to the caller, or frees it when error is null. Old strings in
    // *error are freed first, so it must be an initialised record.
    ar_error_move(error, &io->last_error);
    ar_error_fini(&io->reopen_err);
    // Dropped only now because the unlink and its log line above use the directory.
    ar_io_dir_put(io->dir);
    io->dir = nullptr;
    evl_context_put(io->ctx);
    io->ctx = nullptr;
    // The unlock failure takes precedence over a close failure.
    return unlock_r ? unlock_r : close_r;
}

void ar_io_cancel(ar_io *io) {
    evl_mutex_guard guard(&io->cancel_lock);
    // Only the first call acts; repeated calls, and calls after ar_io_fini has set the flag, do
    // nothing.
    if (io->flags & AR_IO_CANCELED)
        return;
    io->flags |= AR_IO_CANCELED;
    if (io->ctx)
        evl_context_cancel(io->ctx);
    ar_io_read_cancel(io);
}

// Answers from the context's state, not from AR_IO_CANCELED, so the flag that ar_io_fini sets does
// not count here.
int ar_io_is_canceled(const ar_io *io) {
    return io->ctx && evl_context_is_canceled(io->ctx) ? AR_E_CANCELED : 0;
}

// ---- Requests ---------------------------------------------------------------------

ar_io_req *ar_io_req_alloc(ar_io *io, uint32_t nr_pages) {
    // The request and its vector share one block. The request's size is rounded up to the vector's
    // alignment, a power of two: size 100 with alignment 8 gives (100 + 7) & ~7 = 104, where the
    // vector starts.
    size_t head = (sizeof(ar_io_req) + alignof(ar_io_vec) - 1) & ~(alignof(ar_io_vec) - 1);
    void *mem = evl_malloc(head + size_t(nr_pages) * sizeof(ar_io_vec));
    auto *req = new (mem) ar_io_req();
    req->io = io;
    req->vec = reinterpret_cast<ar_io_vec *>(static_cast<char *>(mem) + head);
    return req;
}

// The pages must have been taken off the list already, since no page reference is dropped here.
// The destructor is called by hand because the request was built by placement new in an evl_malloc
// block, which also holds the vector.
void ar_io_req_free(ar_io_req *req) {
    evl_assert(req->pages.empty());
    ar_error_fini(&req->err);
    req->~ar_io_req();
    evl_free(req);
}

// Keeps the list and the vector in the same order, so entry i describes the i-th page. REQUIRES:
// no more calls than the nr_pages given to ar_io_req_alloc, which sized the vector.
void ar_io_req_add_page(ar_io_req *req, ar_page *page) {
    req->pages.push_back(*page);
    req->vec[req->nr_pages++] = ar_io_vec{page->buf, AR_PAGE_SIZE};
    req->len += uint32_t(AR_PAGE_SIZE);
}

// Consumes the request: its pages are finished and released, its error is merged into the
// archive's, and it is freed. REQUIRES: req_lock held for reading on the request's behalf; it is
// released here.
void ar_io_req_complete(ar_io_req *req) {
    ar_io *io = req->io;
    // Any result of 0 or more counts as success.
    int err = req->result < 0 ? req->result : 0;
    const char *kind = req->write ? "write" : "read";
    int level = err ? EVL_LOG_ERR : EVL_LOG_DEBUG9;
    // Tested before the volume location is formatted, so the common silent case skips that work.
    if (evl_log_lvl(level)) {
        char vs[64];
        vol_offs_str(level, vs, sizeof(vs), io, req->vol, req->offset);
        if (err)
            evl_log(level, "io#%u: %s %u err %d, offs %llu%s", io->nr, kind, req->len, err,
                    (unsigned long long)req->offset, vs);
        else
            evl_log(level, "io#%u: done %s %u at offs %llu%s", io->nr, kind, req->len,
                    (unsigned long long)req->offset, vs);
    }
    while (!req->pages.empty()) {
        ar_page *page = &req->pages.front();
        // Unlinked first because the list link lives inside the page, which may be gone after
        // ar_page_put.
        req->pages.pop_front();
        // The outcome is stored before ar_page_cache_io_done, so whoever that call lets proceed
        // finds it in place.
        if (err)
            ar_page_set_error(page, err);
        else if (req->write && io->written_ring) {
            // The count only grows and its remainder picks the slot, so new entries overwrite the
            // oldest: in a ring of 8, write number 10 lands in slot 2. Failed writes are not
            // recorded.
            io->written_ring[io->written_count % AR_IO_WRITTEN_RING] =
                ar_io_written_page{page->offset, ar_page_stored_crc(page->buf)};
            io->written_count++;
        }
        ar_page_cache_io_done(page);
        ar_page_put(page);
    }
    ar_error_keep_first(&io->last_error, &req->err);
    // Picks its timer from the request, so it must run before the free.
    ar_perf_time_stat_stop(req->write ? &io->write_time : &io->read_time);
    ar_io_req_free(req);
    // Released last and through the saved io, as req no longer exists; a waiter for the exclusive
    // lock then finds this request completely finished.
    evl_co_read_unlock(&io->req_lock);
}

// ---- Truncation and hole punching ---------------------------------------------------

int ar_io_trunc(ar_io *io, uint64_t size, ar_error *err) {
    evl_assert(size % AR_PAGE_SIZE == 0);
    evl_assert(!io->in_progress);  // no request may hold a volume that is dropped
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE)
        return AR_E_NOT_SUPPORTED;
    // The steps below need at least one volume: vol_last must return one, and a count of 0 minus 1
    // would wrap around.
    if (io->vols.empty())
        vol_by_index(io, 0);
    // Taken before volumes are erased, because the files to unlink are numbered up to the old last
    // index.
    uint32_t old_last = vol_count(io) - 1;
    // upper_bound skips a volume that starts exactly at size. With volumes at 0, 100 and 200 and
    // size 100, only the one at 200 is dropped; the one at 100 stays and is cut to length 0.
    for (auto it = io->vols.upper_bound(size); it != io->vols.end();) {
        ar_volume *drop = it->second;
        it = io->vols.erase(it);
        (void)vol_close(drop, nullptr);  // volumes past the new size are dropped
        vol_free(drop);
    }
    ar_volume *vol = vol_last(io);
    // Runs from the highest index down, so a failure leaves no gap in the numbering: with old last
    // 4 and kept last 1 it unlinks 4, 3, 2. A file that is already absent is no error.
    for (uint32_t i = old_last; i > vol->index; i--) {
        int r = vol_unlink(io, i, err);
        if (r < 0 && r != AR_E_FILE_NOT_FOUND)
            return r;
    }
    int r = vol_open(io, vol, true, err);
    if (r < 0)
        return r;
    // The file's length counts from the volume's own start: size 300 in a volume starting at 200
    // gives 100.
    r = ar_io_file_truncate(vol->file, size - vol->start, err);
    // EVL_ENOTSUP is picked out first because ar_evl_error would turn it into AR_E_IO.
    if (r < 0)
        return r == -EVL_ENOTSUP ? AR_E_NOT_SUPPORTED : ar_evl_error(-r);
    vol->written = 1;
    // Both sizes change only after the file was truncated; on an earlier error they keep their old
    // values.
    io->file_size = size;
    io->archive_size = size;
    return 0;
}

// Works volume by volume and stops at the first error; holes punched before it stay.
int ar_io_punch_hole(ar_io *io, uint64_t length, uint64_t offset, ar_error *err) {
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE)
        return AR_E_NOT_SUPPORTED;
    while (length) {
        ar_volume *vol = vol_find(io, offset);
        int r = vol_open(io, vol, false, err);
        if (r < 0)
            return r;
        uint64_t n = vol_io_bytes64(io, vol, length, offset);
        // The range is relative to the volume. Offset 80 and length 50 with a volume boundary at
        // 100 give {80, 20} in the first volume, then {0, 30} in the next.
        ar_io_range range{offset - vol->start, n};
        r = ar_io_file_punch_hole(vol->file, 1, &range, err);
        if (r < 0)
            return r == -EVL_ENOTSUP ? AR_E_NOT_SUPPORTED : map_result(r);
        vol->written = 1;
        offset += n;
        length -= n;
    }
    return 0;
}

// True only when the range ends exactly at archive_size, the allocated size, which may differ from
// file_size.
bool ar_io_is_file_tail(const ar_io *io, uint64_t offset, uint64_t length) {
    return offset + length == io->archive_size;
}

// ---- Getters ---------------------------------------------------------------------------

uint64_t ar_io_get_bytes_read(const ar_io *io) { return io->stats.pages_read * AR_PAGE_SIZE; }
uint64_t ar_io_get_bytes_written(const ar_io *io) { return io->stats.pages_written * AR_PAGE_SIZE; }
uint64_t ar_io_get_archive_size(const ar_io *io) { return io->archive_size; }
// Points into the object, so the counters keep changing under the caller and the pointer is valid
// only as long as io.
const ar_io_stats *ar_io_get_stats(const ar_io *io) { return &io->stats; }
// The string belongs to io and is freed by ar_io_fini.
const char *ar_io_get_path(const ar_io *io) { return io->path; }

// ---- Dumps -----------------------------------------------------------------------------

void ar_io_dump(int level, const ar_io *io) {
    if (!evl_log_lvl(level))
        return;
    evl_log(level, "io#%d: mode=%s path=%s", int(io->nr), ar_mode_to_string(io->mode), io->path ? io->path : "");
    ar_io_write_dump(level, io);
}

void ar_io_write_dump(int level, const ar_io *io) {
    // Checked again because this dump can also be called without ar_io_dump.
    if (!evl_log_lvl(level))
        return;
    evl_log(level,
            "io#%d: write.queue=%llu, write.meta_queue=%llu, write.in_progress=%llu, read.queue=%llu, "
            "file_sz=%llu (alloced %llu), meta_area_end=%#llx, write.error=%d",
            int(io->nr), (unsigned long long)io->write_bytes, (unsigned long long)io->meta_bytes,
            (unsigned long long)io->in_progress, (unsigned long long)io->rq.queued,
            (unsigned long long)io->file_size, (unsigned long long)io->archive_size,
            (unsigned long long)io->meta_tail, io->write_error);
}

void ar_io_stats_dump(int level, const ar_io *io) {
    if (!evl_log_lvl(level))
        return;
    const ar_io_stats &s = io->stats;
    uint64_t now = get_abs_time_ms();
    // Gives 0 when the clock reads earlier than the open time, where the unsigned difference would
    // wrap. The seconds are then split for printing: 93784 comes out as 1d02:03:04.
    uint64_t secs = now > io->open_time_ms ? (now - io->open_time_ms) / 1000 : 0;
    evl_log(level,
            "io#%u: time=%ud%02u:%02u:%02u total req=%llu (rd=%llu wr=%llu sync=%llu), pgreq=%llu (rd=%llu "
            "wr=%llu) sync=%.1f ms",
            io->nr, unsigned(secs / 86400), unsigned(secs / 3600 % 24), unsigned(secs / 60 % 60),
            unsigned(secs % 60), (unsigned long long)(s.read_reqs + s.write_reqs + s.sync_reqs),
            (unsigned long long)s.read_reqs, (unsigned long long)s.write_reqs, (unsigned long long)s.sync_reqs,
            (unsigned long long)(s.pages_read + s.pages_written), (unsigned long long)s.pages_read,
            (unsigned long long)s.pages_written, double(s.sync_time_us) / 1000.0);
    // The last figure is the share of read-ahead pages that were hit, 50 of 200 giving 25.00%;
    // with no read-ahead pages it is 0 instead of a division by zero.
    evl_log(level, "io#%u: pg cache hit=%llu ra_hit=%llu ra_pages=%llu ra=%2.2f%%", io->nr,
            (unsigned long long)s.cache_hits, (unsigned long long)s.ra_hits, (unsigned long long)s.ra_pages,
            s.ra_pages ? double(s.ra_hits) * 100.0 / double(s.ra_pages) : 0.0);
}
