// The write path of the I/O object: queueing pages, the write coroutine,
// building, submitting and completing write requests, draining and syncs.
#include "io/archive_io.h"

#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>

namespace {

// Takes pages off the two lists, builds requests and submits them until too little is queued. At
// most one coroutine holds this role, recorded in io->write_co, but in rewrite mode the role
// passes to a new coroutine before each write, so that several writes can overlap.
int ar_io_write_co(void *arg);

// in_progress covers a request from its building to its completion, including the time it waits
// for a reopen. The coroutine is tested as well, since a running one may still change the
// counters.
bool write_idle(const ar_io *io) {
    return io->write_bytes == 0 && io->meta_bytes == 0 && io->in_progress == 0 && !io->write_co;
}

// Called both when a request completes and when the write coroutine ends, because either can be
// the last event.
void wake_drain_if_idle(ar_io *io) {
    if (write_idle(io))
        evl_co_waitqueue_wakeup_all(&io->drain_wq);
}

// Starts a write coroutine in the object's context and makes it the write
// coroutine.
void start_write_co(ar_io *io) {
    evl_co *co = io->ctx ? evl_co_create_in(io->ctx, ar_io_write_co, io) : evl_co_create(ar_io_write_co, io);
    evl_co_set_name(co, "write.co ar_io=%p(%s)", static_cast<void *>(io), io->path ? io->path : "");
    // During a handover this replaces the running coroutine, which must then leave without
    // clearing the field.
    io->write_co = co;
    evl_co_detach(co);
}

void kick_write_co(ar_io *io) {
    if (!io->write_co)
        start_write_co(io);
}

// Moves the pages that form the next request from the head of `list` into
// a new request: consecutive offsets, below the limit, one tag per request
// with directory flag 0x40.
ar_io_req *build_write_request(ar_io *io, ar_io_page_list &list, uint64_t *list_bytes) {
    // The list must not be empty.
    ar_page *first = &list.front();
    uint64_t offset = first->offset;
    ar_volume *vol;
    uint64_t limit;
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE) {
        vol = vol_alloc_aligned(io, offset);
        evl_assert(offset == vol->start || io->write_error);
        limit = vol->start + io->split_size - offset;
    } else {
        vol = io->vols.empty() ? vol_by_index(io, 0) : vol_find(io, offset);
        // Appended data has to continue exactly at the end of the file. After a write error this
        // no longer holds, since failing requests leave file_size where it was.
        evl_assert(io->mode != AR_MODE_APPEND || offset == io->file_size || io->write_error);
        limit = vol_io_bytes(io, vol, io->write_rate.max_req ? io->write_rate.max_req : AR_IO_MAX_REQ, offset);
    }
    limit = std::max<uint64_t>(limit, AR_PAGE_SIZE);
    bool one_tag = io->dir_flags & AR_DIR_ONE_TAG_PER_WRITE;

    uint32_t n = 1;
    uint64_t len = AR_PAGE_SIZE;
    auto it = list.begin();
    // Only counts, because the request is allocated for a known number of pages. With a limit of
    // four pages, six consecutive ones give a request of four; pages at 0, P and 3P give a request
    // of two.
    for (++it; it != list.end() && len < limit && it->offset == offset + len && (!one_tag || it->tag == first->tag);
         ++it) {
        n++;
        len += AR_PAGE_SIZE;
    }

    ar_io_req *req = ar_io_req_alloc(io, n);
    req->vol = vol;
    req->offset = offset;
    req->tag = first->tag;
    req->write = 1;
    for (uint32_t i = 0; i < n; i++) {
        ar_page *page = &list.front();
        list.pop_front();
        ar_io_req_add_page(req, page);
    }
    *list_bytes -= req->len;
    return req;
}

// Rewrite mode with directory flag 0x100: extends the volume file ahead of
// the write in 128 MiB steps (at most the split size). Returns 0 or a code.
int grow_volume(ar_io *io, ar_io_req *req, uint64_t end) {
    ar_volume *vol = req->vol;
    evl_mutex_guard guard(&vol->lock);
    // The caller compared without the lock, so another request may have extended the file while
    // this one waited for it.
    if (end <= io->file_size)
        return 0;
    uint64_t in_vol = end - vol->start;
    // For a write ending 130 MiB into the volume this gives 256 MiB, which a split size of 200 MiB
    // cuts to 200 MiB. The size never falls below the end of the write itself.
    uint64_t size = (in_vol + AR_IO_GROW_STEP - 1) / AR_IO_GROW_STEP * AR_IO_GROW_STEP;
    size = std::max(std::min(size, io->split_size), in_vol);
    evl_assert(vol->start + size > io->file_size);
    int r = ar_io_file_truncate(vol->file, size, &req->err);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "io#%u: failed to increase vol %u size to %llu evl_err=%d", io->nr, vol->index,
                (unsigned long long)size, r);
        return ar_evl_error(-r);
    }
    // A request in another volume holds a different lock and may have raised file_size during the
    // truncate, hence the maximum.
    io->file_size = std::max(io->file_size, vol->start + size);
    evl_log(EVL_LOG_DEBUG9, "io#%u: increased vol %u size to %llu", io->nr, vol->index, (unsigned long long)size);
    return 0;
}

int64_t ar_io_do_write(ar_io_req *req) {
    int64_t r = ar_io_file_pwritev(req->vol->file, req->tag, req->nr_pages, req->vec, req->offset - req->vol->start,
                                   &req->err);
    // A non-negative result is the byte count and may be short; ar_io_write_done deals with that.
    return r < 0 ? ar_evl_error(int(-r)) : r;
}

void ar_io_write_done(ar_io_req *req, int64_t result) {
    ar_io *io = req->io;
    // Copied like io, so that nothing is read from the request after its completion.
    uint32_t len = req->len;
    if (result >= 0 && result != len) {
        char vs[64];
        vol_offs_str(EVL_LOG_WARN, vs, sizeof(vs), io, req->vol, req->offset);
        // While a reopen is pending, a short write is blamed on the same failure and gets the
        // error that started it, so the whole request can be submitted again. Otherwise it counts
        // as a full disk, which no reopen cures.
        if (io->reopen_co) {
            evl_log(EVL_LOG_WARN, "io#%u: partial write %d/%u to %llu%s result replaced with retry error=%d", io->nr,
                    int(result), len, (unsigned long long)req->offset, vs, io->reopen_error);
            result = io->reopen_error;
        } else {
            evl_log(EVL_LOG_WARN, "io#%u: partial write %d/%u to %llu%s result replaced with out of space error=%d",
                    io->nr, int(result), len, (unsigned long long)req->offset, vs, AR_E_NO_SPACE);
            result = AR_E_NO_SPACE;
        }
    }
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE) {
        vol_queue_close(io, req->vol);
        req->vol = nullptr;
    }
    if (result < 0) {
        // Returning here keeps the byte counters raised, since the request is still alive and will
        // come back through this function.
        if (ar_io_reopen_req(req, int(result)))
            return;
        // The first error sticks, except that a later one may replace AR_E_NO_SPACE.
        if (!io->write_error || io->write_error == AR_E_NO_SPACE)
            io->write_error = int(result);
    }
    ar_io_adapt_write_rate(io, len);
    req->result = int32_t(result);
    ar_io_req_complete(req);
    io->in_progress -= len;
    ar_io_write_queue -= len;
    wake_drain_if_idle(io);
    // Called last, when the counters no longer include this request.
    if (io->write_done_cb)
        io->write_done_cb(io);
}

}  // namespace

// Returns true when the write coroutine's role went to a new coroutine; the caller must then exit
// without touching io->write_co. The request must not be used after the call in either case.
bool ar_io_submit_write(ar_io_req *req) {
    ar_io *io = req->io;
    // Blocks while a reopen holds the lock exclusively.
    evl_co_read_lock(&io->req_lock);
    ar_perf_time_stat_start(&io->write_time);
    if (io->reopen_result) {
        ar_io_write_done(req, io->reopen_result);
        return false;
    }
    int r = ar_io_write_rate_wait(io, req->len);
    // The rate wait can suspend, so an error set by another request in the meantime is picked up
    // here.
    if (r == 0 && io->write_error)
        r = io->write_error;
    if (r == 0)
        r = vol_open(io, req->vol, true, &req->err);
    uint64_t end = req->offset + req->len;
    if (r == 0 && end > io->file_size) {
        if (io->mode == AR_MODE_REWRITE && (io->dir_flags & AR_DIR_GROW_AHEAD))
            r = grow_volume(io, req, end);
        else
            io->file_size = end;
    }
    if (r < 0) {
        ar_io_write_done(req, r);
        return false;
    }
    // Set before the write, so that sync_pass visits the volume.
    req->vol->written = 1;
    ar_io_adapt_write_start(io);
    bool handed = false;
    // The successor can build the next request while this write is still running. In append mode
    // there is no handover, so the write coroutine issues its requests one after another.
    if (io->mode == AR_MODE_REWRITE && io->write_co == evl_co_current()) {
        start_write_co(io);
        handed = true;
    }
    ar_io_write_done(req, ar_io_do_write(req));
    return handed;
}

namespace {

int ar_io_write_co(void *arg) {
    auto *io = static_cast<ar_io *>(arg);
    for (;;) {
        // Read anew in each round, because a sync may set the flag while a write is suspended.
        bool draining = io->flags & AR_IO_WRITE_CLOSED;
        ar_io_req *req;
        // Pages below the data boundary go first. With a threshold of 1 MiB and 1.5 MiB queued, a
        // 1 MiB request leaves 0.5 MiB, which stays on the list until more pages arrive or a drain
        // flushes it.
        if (!io->meta_list.empty() && (io->meta_bytes >= io->kick_threshold || draining)) {
            req = build_write_request(io, io->meta_list, &io->meta_bytes);
        } else if (io->write_list.empty() || (io->write_bytes < io->kick_threshold && !draining)) {
            break;
        } else {
            // Passes the end of the last queued page, not just of this request, and does so before
            // the request looks up its volume.
            if (io->dir_flags & AR_DIR_VOLUMES)
                vol_prepare_grow(io, io->write_list.back().offset + AR_PAGE_SIZE);
            req = build_write_request(io, io->write_list, &io->write_bytes);
        }
        io->in_progress += req->len;
        io->stats.write_reqs++;
        // The role has moved on, so write_co now names the successor and must not be cleared.
        if (ar_io_submit_write(req))
            return 0;
    }
    // Cleared before the wakeup, as write_idle requires it to be null.
    io->write_co = nullptr;
    wake_drain_if_idle(io);
    return 0;
}

// Waits until both lists are empty, nothing is in progress and no write
// coroutine runs. REQUIRES: AR_IO_WRITE_CLOSED set.
void ar_io_write_drain(ar_io *io) {
    while (!write_idle(io)) {
        // Pages left below the threshold may have no coroutine to write them. It writes them only
        // because AR_IO_WRITE_CLOSED is set; without the flag it would exit at once.
        if (!io->write_list.empty() || !io->meta_list.empty())
            kick_write_co(io);
        evl_co_waitqueue_wait(&io->drain_wq);
    }
}

// Syncs `vol` (opened first) with `flags`, adding AR_IO_SYNC_DIR while
// volume names are not durable yet. Returns 0 or the mapped failure.
int sync_volume(ar_io *io, ar_volume *vol, uint32_t flags, ar_error *err) {
    int r = vol_open(io, vol, false, err);
    if (r < 0)
        return r;
    // Remembered so that names_dirty is cleared only when this very sync included the directory. A
    // failure leaves it set for the next pass.
    bool names = io->names_dirty;
    r = ar_io_file_sync(vol->file, names ? flags | AR_IO_SYNC_DIR : flags, err);
    if (r < 0)
        return ar_evl_error(-r);
    if (names)
        io->names_dirty = 0;
    return 0;
}

// Syncs every written volume. Returns 0 or the mapped failure, which stops
// the pass.
int sync_pass(ar_io *io, uint32_t flags, ar_error *err) {
    for (auto &[start, vol] : io->vols) {
        if (!vol->written)
            continue;
        if (int r = sync_volume(io, vol, flags, err))
            return r;
        // Cleared volume by volume, so a pass repeated after a reopen skips those already synced.
        vol->written = 0;
    }
    // Names changed with nothing written (a volume deleted): the directory
    // is synced through the newest volume that is there.
    for (auto it = io->vols.rbegin(); io->names_dirty && it != io->vols.rend(); ++it) {
        int r = sync_volume(io, it->second, flags, err);
        // A volume whose file is missing is passed over for the next older one; any other result,
        // including success, ends the search.
        if (r != AR_E_FILE_NOT_FOUND && r != AR_E_NOT_FOUND)
            return r;
    }
    return 0;
}

}  // namespace

// A return of 0 means queued, not written; a later failure shows up in io->write_error. Must not
// be called while a sync or the final drain has the queue closed.
int ar_page_write(ar_io *io, uint8_t tag, ar_page *page) {
    evl_assert(!(io->flags & AR_IO_WRITE_CLOSED));
    if (io->write_error) {
        ar_page_set_error(page, io->write_error);
        return io->write_error;
    }
    ar_page_cache_io_start(page, true);
    // Counted when queued; do_reopen saves this counter for its no-progress test.
    io->stats.pages_written++;
    ar_io_write_queue += AR_PAGE_SIZE;
    page->tag = tag;
    // The queue holds its own reference to the page.
    ar_page_get(page);
    bool data = page->offset >= io->data_meta_boundary;
    ar_io_page_list &list = data ? io->write_list : io->meta_list;
    uint64_t &bytes = data ? io->write_bytes : io->meta_bytes;
    list.push_back(*page);
    bytes += AR_PAGE_SIZE;
    if (bytes >= io->kick_threshold)
        kick_write_co(io);
    return 0;
}

// A hint for callers: ar_page_write does not check the thresholds itself and queues beyond them.
bool ar_io_write_has_room(const ar_io *io) {
    return !(io->flags & AR_IO_WRITE_CLOSED) && io->write_bytes < io->kick_threshold &&
           io->meta_bytes < io->kick_threshold;
}

int ar_io_write_sync_ex(ar_io *io, uint32_t flags) {
    evl_assert(!(io->flags & AR_IO_WRITE_CLOSED));
    if (io->write_error)
        return io->write_error;
    evl_log(EVL_LOG_DEBUG8, "io#%u: data sync (file size %llu/allocated %llu)", io->nr,
            (unsigned long long)io->file_size, (unsigned long long)io->archive_size);
    uint64_t start_us = get_abs_time_us();
    // Closes the queue to new pages and makes the write coroutine ignore the threshold, so that
    // the drain can finish.
    io->flags |= AR_IO_WRITE_CLOSED;
    io->stats.sync_reqs++;
    ar_io_write_drain(io);
    vol_join_closing(io);

    // A write that failed while draining, or a written volume that failed to
    // close, decides the result: the volumes are not synced over it.
    int r = io->write_error;
    ar_error err;
    ar_error_init(&err);
    if (r == 0) {
        // A failed pass is repeated as long as ar_io_reopen_sync returns 0. Its no-progress test
        // keeps a sync that fails the same way again from looping.
        for (;;) {
            r = sync_pass(io, flags, &err);
            if (r == 0) {
                // The pages are now durable, so a later reopen need not verify them.
                io->written_count = 0;
                break;
            }
            r = ar_io_reopen_sync(io, r);
            if (r != 0)
                break;
        }
        if (r && (!io->write_error || io->write_error == AR_E_NO_SPACE))
            io->write_error = r;
    }
    evl_log(r ? EVL_LOG_ERR : EVL_LOG_DEBUG9, "io#%u: sync result %d", io->nr, r);
    io->flags &= ~AR_IO_WRITE_CLOSED;
    uint64_t end_us = get_abs_time_us();
    // A clock that stepped back adds nothing instead of wrapping to a huge value.
    io->stats.sync_time_us += end_us > start_us ? end_us - start_us : 0;
    ar_error_keep_first(&io->last_error, &err);
    return r;
}

int ar_io_write_sync(ar_io *io) { return ar_io_write_sync_ex(io, 0); }

// Outside rewrite mode this returns 0 at once, and pages may still be queued.
int ar_io_write_barrier(ar_io *io) { return io->mode == AR_MODE_REWRITE ? ar_io_write_sync(io) : 0; }

void ar_io_write_queue_fini(ar_io *io) {
    evl_assert(!(io->flags & AR_IO_WRITE_CLOSED));
    // The flag stays set, so no page can be queued afterwards. The queue is written out but not
    // synced.
    io->flags |= AR_IO_WRITE_CLOSED;
    ar_io_write_drain(io);
    evl_assert(io->write_list.empty() && io->meta_list.empty() && !io->write_co);
}
