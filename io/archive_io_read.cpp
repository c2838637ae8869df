// Reads of the I/O object: read queues, the reader coroutine, read
// completion, read-ahead flows and the page read functions.
#include "io/archive_io_read.h"

#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/perf_stat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Turns page lookups into merged reads. A miss enters a page into the cache and into a queue
// ordered by offset; once enough bytes are queued, a reader coroutine takes the lowest run of
// consecutive pages as one request, reads it and completes it. The bytes move from queued to
// in_flight and leave at completion, and teardown waits for both to reach zero. A hit on a
// read-ahead page moves its flow's window forward and queues further pages through the same path.
constexpr uint64_t kDeadlockMs = 1000;

bool is_object_storage(const ar_io *io) { return io->dir_flags & AR_DIR_OBJECT_STORAGE; }

int read_co(void *arg);

// Starts the reader unless one runs.
void start_reader(ar_io_read_queue *q) {
    // q->reader marks who holds the reader role. It is set below by the creator, so a second call
    // made before the new coroutine has run does not create another one.
    if (q->reader)
        return;
    ar_io *io = q->io;
    evl_co *co = io->ctx ? evl_co_create_in(io->ctx, read_co, q) : evl_co_create(read_co, q);
    evl_co_set_name(co, "read for ar_io=%p(%s)", (void *)io, io->path ? io->path : "");
    evl_co_detach(co);
    q->reader = co;
}

// Enters a new page with its offset set into the cache as being read and
// queues it; the queue takes a reference.
void queue_page(ar_io_read_queue *q, ar_page *page) {
    ar_page_cache_io_start(page, false);
    q->io->stats.pages_read++;
    q->queued += AR_PAGE_SIZE;
    ar_page_get(page);
    // An offset can be queued only once; a duplicate trips the assertion, which is why callers
    // look in the cache first.
    bool inserted = q->pages.insert_unique(*page).second;
    evl_assert(inserted);
    if (q->queued >= q->threshold)
        start_reader(q);
}

// The descriptor is neither queued nor entered into the cache here, so the failure concerns this
// caller alone and is found in page->error like that of a failed read.
ar_page *error_page(ar_io *io, uint64_t offset, int err) {
    ar_page *page = ar_page_alloc_nodata(io->fpi);
    page->offset = offset;
    ar_page_set_error(page, err);
    return page;
}

// The first request of the queue: its lowest page and the consecutive pages
// after it, up to the largest read request within one volume (one object on
// object storage).
ar_io_req *build_read_request(ar_io_read_queue *q) {
    ar_io *io = q->io;
    evl_assert(!q->pages.empty());
    uint64_t offset = q->pages.begin()->offset;
    ar_volume *vol;
    uint64_t limit;
    if (is_object_storage(io)) {
        vol = vol_alloc_aligned(io, offset);
        // The rest of the object from `offset` on: with a start of 0, a split size of 1 MiB and an
        // offset of 256 KiB, 768 KiB remain.
        limit = vol->start + io->split_size - offset;
    } else {
        vol = vol_lookup(io, offset);
        if (!vol)
            vol = vol_by_index(io, 0);
        limit = vol_io_bytes(io, vol, io->read_rate.max_req, offset);
    }
    // The lower bound lets at least one page through, so the queue advances even when the limit is
    // smaller than a page. The upper bound keeps the length within 32 bits and a multiple of the
    // page size.
    limit = std::clamp<uint64_t>(limit, AR_PAGE_SIZE, UINT32_MAX & ~(AR_PAGE_SIZE - 1));

    uint32_t count = 0;
    uint64_t len = 0;
    // Stops at the first gap: pages at 0, 4096 and 12288 give a request of 8192 bytes, and the
    // third page stays queued for the next one.
    for (auto it = q->pages.begin(); it != q->pages.end() && len < limit && it->offset == offset + len; ++it) {
        count++;
        len += AR_PAGE_SIZE;
    }
    ar_io_req *req = ar_io_req_alloc(io, count);
    req->rq = q;
    req->vol = vol;
    req->offset = offset;
    // The queue's reference is not dropped here but goes along with the page into the request.
    for (uint32_t i = 0; i < count; i++) {
        ar_page &page = *q->pages.begin();
        q->pages.erase(q->pages.begin());
        ar_io_req_add_page(req, &page);
    }
    return req;
}

int read_co(void *arg) {
    ar_io_read_queue *q = static_cast<ar_io_read_queue *>(arg);
    evl_co *self = evl_co_current();
    // Pages that do not reach the threshold stay queued until more arrive or the threshold is
    // lowered; both of those paths start a reader again.
    while (q->queued && q->queued >= q->threshold) {
        ar_io_req *req = build_read_request(q);
        // Both counters change before the submit, which can suspend, so ar_io_read_queue_fini does
        // not find both at zero while this request is on its way.
        q->queued -= req->len;
        q->in_flight += req->len;
        q->io->stats.read_reqs++;
        ar_io_submit_read(req);
        // During the submit the role may have passed to another coroutine. Going on would put two
        // readers on the queue, and the reset below would wipe out the new reader's claim.
        if (q->reader != self)
            return 0;  // the role went to a new reader
    }
    q->reader = nullptr;
    return 0;
}

// Bounce buffers of the largest read request, kept for reuse (at most
// kBounceKeep) so that their memory is faulted in once. Shared by all loops.
constexpr size_t kBounceKeep = 4;
std::mutex g_bounce_lock;
std::vector<void *> g_bounce_free;

void *bounce_get(uint32_t len) {
    if (len <= AR_IO_MAX_READ_REQ) {
        std::lock_guard<std::mutex> g(g_bounce_lock);
        if (!g_bounce_free.empty()) {
            void *buf = g_bounce_free.back();
            g_bounce_free.pop_back();
            return buf;
        }
    }
    // Small requests get a full-size buffer too, so whatever bounce_put keeps fits any later
    // request of up to AR_IO_MAX_READ_REQ. The page alignment suits direct I/O.
    return std::aligned_alloc(AR_PAGE_SIZE, std::max<size_t>(len, AR_IO_MAX_READ_REQ));
}

// `len` must be the length given to bounce_get, as it alone decides whether the buffer may be
// kept. Larger buffers, and those beyond kBounceKeep, are freed.
void bounce_put(void *buf, uint32_t len) {
    if (len <= AR_IO_MAX_READ_REQ) {
        std::lock_guard<std::mutex> g(g_bounce_lock);
        if (g_bounce_free.size() < kBounceKeep) {
            g_bounce_free.push_back(buf);
            return;
        }
    }
    std::free(buf);
}

// Direct reads into page buffers scattered through the pool reach the
// device as many small segments and split into several device requests;
// a multi-page direct read goes through one contiguous buffer instead.
bool read_through_bounce(const ar_io *io, const ar_io_req *req) {
    // A single page is contiguous already, so it needs neither preadv nor a copy.
    if (req->nr_pages < 2)
        return false;
    if (!req->vol->file->ops.preadv)
        return true;
    return io->dir && ar_io_dir_is_local(io->dir) && ar_io_file_local_is_direct(req->vol->file);
}

// Carries out a read: preadv into the pages (pread of a single page without
// preadv) or, for several pages of a direct or preadv-less file, pread into
// a bounce buffer copied out page by page on a worker thread. Bytes read or
// a library code.
int64_t do_read(ar_io_req *req) {
    ar_io_file *file = req->vol->file;
    uint64_t off = req->offset - req->vol->start;
    int64_t r;
    if (!read_through_bounce(req->io, req)) {
        r = file->ops.preadv ? ar_io_file_preadv(file, req->nr_pages, req->vec, off, &req->err)
                             : ar_io_file_pread(file, req->vec[0].buf, uint32_t(AR_PAGE_SIZE), off, &req->err);
    } else {
        void *bounce = bounce_get(req->len);
        if (!bounce)
            return AR_E_NO_MEMORY;
        r = ar_io_file_pread(file, bounce, req->len, off, &req->err);
        if (r > 0) {
            // Copying up to several megabytes on a worker keeps the loop free for other
            // coroutines. The way back must come before anything touches queue state, which has no
            // lock and belongs to the loop.
            evl_co_migrate_to_thread();
            // For a result of 6000 the first page gets 4096 bytes, the second 1904 and the third
            // none; fail_short_read later fails the last two.
            for (uint32_t i = 0; i < req->nr_pages && int64_t(i * AR_PAGE_SIZE) < r; i++)
                memcpy(req->vec[i].buf, static_cast<uint8_t *>(bounce) + i * AR_PAGE_SIZE,
                       std::min<uint64_t>(AR_PAGE_SIZE, uint64_t(r) - i * AR_PAGE_SIZE));
            evl_co_migrate_from_thread();
        }
        bounce_put(bounce, req->len);
    }
    return r < 0 ? ar_evl_error(int(-r)) : r;
}

// Fails the pages of a short read that were not fully read.
void fail_short_read(ar_io_req *req, int64_t result) {
    ar_io *io = req->io;
    uint64_t pos = 0;
    for (ar_page &page : req->pages) {
        // With a result of 6000 the page at position 0 passes, the one at 4096 would end at 8192
        // and is partial, and the one at 8192 lies beyond the end.
        if (pos + AR_PAGE_SIZE > uint64_t(result)) {
            // The queue's reference is the only one for an unwanted read-ahead page.
            int level = page.refcnt.load(std::memory_order_relaxed) > 1 ? EVL_LOG_ERR : EVL_LOG_DEBUG9;
            char vs[64];
            evl_log(level, "io#%u: %s page read at %llu%s, file size %llu (allocated %llu)", io->nr,
                    pos < uint64_t(result) ? "partial" : "beyond eof", (unsigned long long)page.offset,
                    vol_offs_str(level, vs, sizeof vs, io, req->vol, page.offset),
                    (unsigned long long)io->file_size, (unsigned long long)io->archive_size);
            ar_page_set_error(&page, AR_E_CORRUPTED);
        }
        pos += AR_PAGE_SIZE;
    }
}

void deadlock_timer_fn(timer_list *t) {
    ar_io_read_queue *q = static_cast<ar_io_read_queue *>(t->data);
    evl_log(EVL_LOG_DEBUG7, "io#%u: deadlock detected - disabling read queue threshold", q->io->nr);
    ar_io_read_queue_set_threshold(q, 1);
}

// The flow whose read-ahead range [next, end] holds `offset`.
ar_io_rd_flow *flow_of(ar_io_rd_flows *flows, uint64_t offset) {
    // Goes through the flows from the most recently used on, so where ranges overlap the latest
    // one wins.
    for (uint32_t i = 0; i < flows->count; i++) {
        ar_io_rd_flow *f = &flows->slots[flows->mru[i]];
        if (f->next <= offset && offset <= f->end)
            return f;
    }
    return nullptr;
}

}  // namespace

// ---- Read queues -------------------------------------------------------------------

void ar_io_read_queue_init(ar_io_read_queue *q, ar_io *io) {
    q->io = io;
    q->reader = nullptr;
    q->pages.clear();
    evl_co_waitqueue_init(&q->wq);
    q->queued = 0;
    q->in_flight = 0;
    q->threshold = 1;
    q->read_ahead = 0;
}

void ar_io_read_queue_fini(ar_io_read_queue *q) {
    // With a higher threshold, pages below it would have no reader and the wait that follows would
    // not end.
    evl_assert(q->threshold == 1);
    while (q->queued || q->in_flight)
        evl_co_waitqueue_wait(&q->wq);
    evl_assert(q->pages.empty() && !q->reader);
}

void ar_io_read_queue_set_threshold(ar_io_read_queue *q, uint64_t bytes) {
    evl_assert(bytes);
    q->threshold = bytes;
    // Pages queued under a higher threshold did not start a reader, so lowering it has to do that
    // here.
    if (q->queued && q->queued >= q->threshold)
        start_reader(q);
}

int ar_io_read_queue_join(ar_io_read_queue *q, evl_co *co) {
    if (!co)
        return 0;
    uint64_t prev = q->threshold;
    // At threshold 1 each queued page starts a reader at once, so the join needs no guard.
    if (prev <= 1)
        return evl_co_join(co);
    timer_list timer;
    init_timer(&timer, deadlock_timer_fn, q);
    // `co` may be waiting for a page that sits in the queue below the threshold, where no reader
    // picks it up; the timer breaks that standstill.
    mod_timer(&timer, kDeadlockMs);
    int r = evl_co_join(co);
    // The timer lives on this stack frame, so it must be gone before the return. Stopping it
    // before the threshold is restored also keeps a late firing from lowering it again.
    del_timer_sync(&timer);
    ar_io_read_queue_set_threshold(q, prev);
    return r;
}

// ---- Page reads --------------------------------------------------------------------

ar_page *ar_page_read_lookup(ar_io_read_queue *q, uint64_t offset, uint8_t tag) {
    if (ar_page *page = ar_page_cache_lookup(q->io->fpi, offset)) {
        ar_page_cache_read_hit(q, page);
        return page;
    }
    return ar_page_cache_read(q, offset, tag);
}

ar_page *ar_page_cache_read(ar_io_read_queue *q, uint64_t offset, uint8_t tag) {
    ar_io *io = q->io;
    if (evl_log_lvl(EVL_LOG_DEBUG9)) {
        char vs[64];
        evl_log(EVL_LOG_DEBUG9, "io#%u: ar_page_cache_read: offs=%llu%s", io->nr, (unsigned long long)offset,
                vol_offs_str(EVL_LOG_DEBUG9, vs, sizeof vs, io, nullptr, offset));
    }
    if (ar_io_is_canceled(io))
        return error_page(io, offset, AR_E_CANCELED);
    ar_page *page;
    if (ar_page_alloc(io->fpi, &page, 1))
        return error_page(io, offset, AR_E_NO_MEMORY);
    page->offset = offset;
    page->tag = tag;
    queue_page(q, page);
    // A miss at 0 sets next to 0x1000 and end to 0x20000, which makes 32 pages with the missed
    // one. That page is queued first, so all of them can merge into one request.
    if (q->read_ahead) {
        ar_io_rd_flow *flow = ar_io_rd_flow_get(&io->rd_flows);
        flow->start = offset;
        flow->next = offset + AR_PAGE_SIZE;
        flow->window = AR_IO_RA_FIRST_WINDOW;
        flow->end = flow->next + flow->window;
        ar_io_ra_continue(q, offset, flow);
    }
    return page;
}

void ar_page_cache_read_hit(ar_io_read_queue *q, ar_page *page) {
    ar_io *io = q->io;
    io->stats.cache_hits++;
    if (!(page->flags & AR_PAGE_READ_AHEAD))
        return;
    // The atomic fetch_or lets only the first hit on a page count, even when other loops hit it at
    // the same time.
    if (!(page->flags.fetch_or(AR_PAGE_RA_HIT) & AR_PAGE_RA_HIT))
        io->stats.ra_hits++;
    // A queue without read-ahead (a sequential map's, validation's) reads
    // only what it asks for.
    if (!q->read_ahead)
        return;
    // Later hits in a window that has already been advanced usually find no flow, so one window
    // triggers one extension.
    ar_io_rd_flow *flow = flow_of(&io->rd_flows, page->offset);
    if (!flow)
        return;
    // With the present constants this gives 0x40000 for any window: even 0x1000 is first raised to
    // 0x20000 and then doubled. The new range begins at the old end, and clipping may shorten it.
    flow->window = std::min(2 * std::max(flow->window, AR_IO_RA_MIN_GROW), AR_IO_RA_MAX_WINDOW);
    flow->next = flow->end;
    flow->end += flow->window;
    ar_io_rd_flow_touch(&io->rd_flows, flow);
    ar_io_ra_continue(q, page->offset, flow);
}

ar_page *ar_page_read_async(ar_io *io, uint64_t offset, uint8_t tag) {
    return ar_page_read_lookup(&io->rq, offset, tag);
}

void ar_io_read_queue_kick(ar_io_read_queue *q, uint64_t queued_before, const ar_page *page) {
    // A page still being read makes the caller suspend anyway, which lets the reader run; only a
    // ready page needs the extra yield.
    if (q->queued > queued_before && !(page->flags & AR_PAGE_READING))
        evl_co_schedule();
}

int ar_page_read(ar_io *io, uint64_t offset, uint8_t tag, ar_page **out) {
    // Taken before the lookup, because growth beyond this value is how the kick recognizes newly
    // queued read-ahead.
    uint64_t queued = io->rq.queued;
    ar_page *page = ar_page_read_async(io, offset, tag);
    ar_io_read_queue_kick(&io->rq, queued, page);
    ar_page_io_wait(page);
    if (int err = page->error.load(std::memory_order_acquire)) {
        // On failure the reference is given back here, so the caller has nothing to release.
        ar_page_put(page);
        *out = nullptr;
        return err;
    }
    *out = page;
    return 0;
}

// ---- Reader and completion ------------------------------------------------------------

void ar_io_submit_read(ar_io_req *req) {
    ar_io *io = req->io;
    ar_io_read_queue *q = req->rq;
    // No path in this function releases the lock itself; it is still held when ar_io_read_done is
    // called.
    evl_co_read_lock(&io->req_lock);
    ar_perf_time_stat_start(&io->read_time);
    // A stored reopen failure ends the request before it waits for the rate or opens a volume.
    if (io->reopen_result) {
        ar_io_read_done(req, io->reopen_result);
        return;
    }
    if (uint64_t delay = ar_io_rate_delay(&io->read_rate, req->len)) {
        // The cap stays one below EVL_NO_TIMEOUT, so a very long delay cannot turn into a wait
        // without end.
        int r = evl_co_io_wait_cancelable_wq(&io->readers_wq, uint32_t(std::min<uint64_t>(delay, EVL_NO_TIMEOUT - 1)));
        if (r == -EVL_ECANCELED || ar_io_is_canceled(io)) {
            ar_io_read_done(req, AR_E_CANCELED);
            return;
        }
    }
    if (int r = vol_open(io, req->vol, false, &req->err)) {
        ar_io_read_done(req, r);
        return;
    }
    // Without serial reads the role of reader passes on, so that requests of
    // one queue run in parallel.
    if (!(io->dir_flags & AR_DIR_SERIAL_READS) && q->reader == evl_co_current()) {
        // Must be null first, since start_reader does nothing while a reader is set.
        q->reader = nullptr;
        if (q->queued && q->queued >= q->threshold)
            start_reader(q);
    }
    ar_io_read_done(req, do_read(req));
}

void ar_io_read_done(ar_io_req *req, int64_t result) {
    ar_io *io = req->io;
    ar_io_read_queue *q = req->rq;
    // build_read_request got this volume from vol_alloc_aligned for the request, so it is queued
    // for closing whatever the result.
    if (is_object_storage(io))
        vol_queue_close(io, req->vol);
    if (result < 0) {
        // A request taken over by reopen is not finished: its bytes stay in in_flight, and
        // teardown goes on waiting for it.
        if (ar_io_reopen_req(req, int(result)))
            return;
        req->result = int32_t(result);
    } else {
        // A short read does not fail the request as a whole; pages read in full stay valid and the
        // result remains the byte count.
        if (result < int64_t(req->len))
            fail_short_read(req, result);
        req->result = int32_t(result);
    }
    // Copied first, because the request must not be touched once it has been completed.
    uint32_t len = req->len;
    ar_io_req_complete(req);  // also stops the read timer
    q->in_flight -= len;
    if (!q->queued && !q->in_flight)
        evl_co_waitqueue_wakeup_all(&q->wq);
}

// ---- Read-ahead flows ------------------------------------------------------------------

ar_io_rd_flow *ar_io_rd_flow_get(ar_io_rd_flows *flows) {
    if (!flows->slots)
        flows->slots = static_cast<ar_io_rd_flow *>(evl_zmalloc(AR_IO_RD_FLOWS * sizeof(ar_io_rd_flow)));
    uint8_t slot;
    // Slots stay in place and only their numbers move in `mru`, so flow pointers survive
    // reordering. When all 8 are taken, the last number is reused and its flow is reset, so an
    // older pointer to it then refers to the new flow.
    if (flows->count < AR_IO_RD_FLOWS) {
        slot = uint8_t(flows->count);
        memmove(flows->mru + 1, flows->mru, flows->count);
        flows->count++;
    } else {
        slot = flows->mru[AR_IO_RD_FLOWS - 1];
        memmove(flows->mru + 1, flows->mru, AR_IO_RD_FLOWS - 1);
    }
    flows->mru[0] = slot;
    flows->slots[slot] = ar_io_rd_flow{};
    return &flows->slots[slot];
}

void ar_io_rd_flow_touch(ar_io_rd_flows *flows, ar_io_rd_flow *flow) {
    uint8_t slot = uint8_t(flow - flows->slots);
    uint32_t i = 0;
    while (i < flows->count && flows->mru[i] != slot)
        i++;
    evl_assert(i < flows->count);
    // Shifts only the entries in front of the flow: touching slot 1 in {2, 0, 1} gives {1, 2, 0}.
    memmove(flows->mru + 1, flows->mru, i);
    flows->mru[0] = slot;
}

void ar_io_rd_flows_free(ar_io_rd_flows *flows) {
    evl_free(flows->slots);
    flows->slots = nullptr;
    flows->count = 0;
}

void ar_io_ra_clip(const ar_io *io, uint64_t offset, ar_io_rd_flow *flow) {
    auto distance = [](uint64_t from, uint64_t to) { return uint32_t(to > from ? to - from : 0); };
    // With next 0x1000, end 0x20000 and a file size of 0x9000, the end becomes 0x9000 and the
    // window 0x8000. A next beyond the file gives window 0 and is pulled back to the end.
    if (flow->end > io->file_size) {
        flow->end = io->file_size;
        flow->window = distance(flow->next, flow->end);
        flow->next = flow->end - flow->window;
    }
    if (const ar_volume *vol = vol_lookup(io, offset)) {
        const ar_volume *nv = vol_next(io, vol);
        // Read-ahead does not cross into the next volume; a flow that already reached the boundary
        // gets window 0, and ar_io_ra_continue then queues nothing.
        if (nv && flow->end > nv->start) {
            flow->end = nv->start;
            flow->window = distance(flow->next, flow->end);
        }
    }
}

void ar_io_ra_continue(ar_io_read_queue *q, uint64_t offset, ar_io_rd_flow *flow) {
    ar_io *io = q->io;
    if (ar_io_is_canceled(io))
        return;
    ar_io_ra_clip(io, offset, flow);
    if (flow->window < AR_PAGE_SIZE)
        return;
    uint64_t pos = flow->next;
    // Only whole pages are read ahead, so a partial page at the end of the file is left out.
    while (pos + AR_PAGE_SIZE <= flow->end) {
        // A cached page needs no read, and queuing its offset again could trip the assertion in
        // queue_page.
        if (ar_page_cache_probe(io->fpi, pos))
            break;
        ar_page *page;
        if (ar_page_alloc(io->fpi, &page, 1))
            break;
        page->offset = pos;
        page->flags |= AR_PAGE_READ_AHEAD;
        io->stats.ra_pages++;
        queue_page(q, page);
        // Nobody has asked for this page yet, so the allocation's reference is dropped and the
        // queue's own keeps it alive until it is read.
        ar_page_put(page);
        pos += AR_PAGE_SIZE;
    }
    // Cuts the range to what was really queued, so that flow_of matches these pages and the next
    // extension begins where this one stopped. Stopping after three pages leaves a window of
    // 0x3000.
    flow->end = pos;
    flow->window = uint32_t(pos - flow->next);
}

void ar_io_ra_dump(int level, const ar_io *io) {
    if (!evl_log_lvl(level))
        return;
    const ar_io_rd_flows *flows = &io->rd_flows;
    evl_log(level, "io#%u: rd flow nr=%d", io->nr, int(flows->count));
    for (uint32_t i = 0; i < flows->count; i++) {
        const ar_io_rd_flow *f = &flows->slots[flows->mru[i]];
        evl_log(level, "io#%u: rd flow %7llu -> %7llu (%3u) ra wnd %u", io->nr, (unsigned long long)f->start,
                (unsigned long long)f->end, unsigned(f->end > f->start ? (f->end - f->start) / AR_PAGE_SIZE : 0),
                f->window);
    }
}

// ---- Set-up and teardown -------------------------------------------------------------------

void ar_io_read_init(ar_io *io) {
    io->write_rate = ar_io_rate{};
    io->adapt = ar_io_adapt_rate{};
    ar_io_read_queue_init(&io->rq, io);
    io->read_rate = ar_io_rate{};
    io->rd_flows = ar_io_rd_flows{};
    evl_co_waitqueue_init(&io->readers_wq);
    evl_co_waitqueue_init(&io->writers_wq);
}

void ar_io_read_fini(ar_io *io) {
    // Waits for outstanding reads first; the flows are freed only once the queue is idle.
    ar_io_read_queue_fini(&io->rq);
    ar_io_rd_flows_free(&io->rd_flows);
}
