// Reads of the I/O object: read queues and their reader coroutines,
// read-ahead flows, read completion, and the read and write rate limits
// with the adaptive write rate.
//
// A read that misses the page cache allocates a page, enters it into the
// cache as being read and queues it by offset. A reader coroutine gathers
// consecutive queued pages into requests of up to the largest read request
// and submits them; without directory flag 0x20 every submitting reader
// hands its role to a fresh coroutine and carries out its request itself,
// so several requests of one queue run at once. A threshold lets a caller
// queue many pages before the first request, so that they merge.
//
// Concurrency: everything here runs in coroutines of the I/O object's
// context (one loop), so queue, flow and rate state take no lock: the
// cooperative guarantee covers them between wait points. Pages are shared
// with other loops through the page cache, which locks itself.
//
// The I/O object (io/archive_io.h) embeds, in this order:
//   ar_io_rate       write_rate;  // fixed write rate, also the adaptive
//                                 // write's start time and bytes sum
//   ar_io_adapt_rate adapt;       // adaptive write rate
//   ar_io_read_queue rq;          // the object's own read queue
//   ar_io_rate       read_rate;
//   ar_io_rd_flows   rd_flows;    // read-ahead flows
//   evl_co_waitqueue readers_wq;  // readers throttled by the read rate
//   evl_co_waitqueue writers_wq;  // writers throttled by either write rate
// and calls ar_io_read_init / ar_io_read_fini from ar_io_init / ar_io_fini,
// ar_io_read_cancel from ar_io_cancel, ar_io_write_rate_wait and
// ar_io_adapt_write_start when submitting a write and ar_io_adapt_write_rate
// when a write completes.
#pragma once

#include "io/page.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"

#include <boost/intrusive/set.hpp>

#include <cstdint>

struct ar_io;
struct ar_io_req;
struct ar_page;

constexpr uint32_t AR_IO_MAX_READ_REQ = 0x400000;  // 4 MiB

// ---- Read queues -------------------------------------------------------------------

struct ar_page_offset_less {
    bool operator()(const ar_page &a, const ar_page &b) const { return a.offset < b.offset; }
};

// Queued pages by offset (each holds one reference taken by the queue).
using ar_io_read_tree = boost::intrusive::set<
    ar_page, boost::intrusive::member_hook<ar_page, ar_page_rb_node, &ar_page::queue_node>,
    boost::intrusive::compare<ar_page_offset_less>, boost::intrusive::constant_time_size<false>>;

struct ar_io_read_queue {
    ar_io *io = nullptr;         // owner of the queued pages
    evl_co *reader = nullptr;    // the reader coroutine, none when not running
    ar_io_read_tree pages;       // queued pages by offset
    evl_co_waitqueue wq;         // ar_io_read_queue_fini waits here
    uint64_t queued = 0;         // bytes queued
    uint64_t in_flight = 0;      // bytes in submitted requests
    uint64_t threshold = 1;      // queued bytes that start the reader; 1 = at once
    uint8_t read_ahead = 0;      // open read-ahead flows on misses

    ar_io_read_queue() = default;
    ar_io_read_queue(const ar_io_read_queue &) = delete;
    ar_io_read_queue &operator=(const ar_io_read_queue &) = delete;
};

// Empty, threshold 1, read-ahead off, on `io`.
void ar_io_read_queue_init(ar_io_read_queue *q, ar_io *io);

// Waits (suspends) until nothing is queued or in flight. Afterwards the tree
// is empty and no reader runs. REQUIRES: threshold 1.
void ar_io_read_queue_fini(ar_io_read_queue *q);

// Stores the threshold and starts the reader when the queued bytes already
// reach it. REQUIRES: bytes > 0.
void ar_io_read_queue_set_threshold(ar_io_read_queue *q, uint64_t bytes);

// Joins `co`, a coroutine that reads through `q`, and returns its result
// (0 for a null coroutine, which is ignored). With a threshold above 1 a
// one-shot 1000 ms timer guards the join: when it fires, the line
// "io#%u: deadlock detected - disabling read queue threshold" is logged at
// level 7 and the threshold drops to 1, starting the reader. The previous
// threshold is set again afterwards. Suspends.
[[nodiscard]] int ar_io_read_queue_join(ar_io_read_queue *q, evl_co *co);

// ---- Page reads --------------------------------------------------------------------

// The page of `offset` with one reference, possibly still being read: a
// cache hit, else a page queued on `q`. On cancellation or when no memory
// is left, a bare descriptor carrying -5012 or -5009. Never null.
ar_page *ar_page_read_lookup(ar_io_read_queue *q, uint64_t offset, uint8_t tag);

// Miss: queues a new page of `offset` (and, with read-ahead, opens a flow).
// Returns it referenced (or a bare descriptor with the error, as above).
ar_page *ar_page_cache_read(ar_io_read_queue *q, uint64_t offset, uint8_t tag);

// Hit on `page` (referenced by the caller): counts it and, for a read-ahead
// page, grows its flow and reads further ahead.
void ar_page_cache_read_hit(ar_io_read_queue *q, ar_page *page);

// ar_page_read_lookup on the object's own queue.
ar_page *ar_page_read_async(ar_io *io, uint64_t offset, uint8_t tag);

// After a lookup of `page` that queued more pages (read-ahead) while the
// page itself is ready, yields once so that the reader issues them now and
// they are read while the caller works; otherwise nothing. Suspends.
void ar_io_read_queue_kick(ar_io_read_queue *q, uint64_t queued_before, const ar_page *page);

// Reads the page of `offset` and waits (suspends) for it; a hit that read
// further ahead yields once (ar_io_read_queue_kick). Returns 0 with *out
// referenced, or the page's error with *out null. The page is not verified
// here (ar_page_parse_header does that).
[[nodiscard]] int ar_page_read(ar_io *io, uint64_t offset, uint8_t tag, ar_page **out);

// ---- Reader and completion ------------------------------------------------------------

// Submits a read request built from `req->rq` (also used by reopen to
// submit a failed request again): takes the request lock shared, waits for
// the read rate, opens the volume and issues the read. Every path ends in
// ar_io_read_done (or a hand-over to reopen). Suspends.
void ar_io_submit_read(ar_io_req *req);

// Completes a read with `result` (bytes read or a negative code): short
// reads fail the pages not fully read with -5003, then the request
// completes and the queue's in-flight bytes drop.
void ar_io_read_done(ar_io_req *req, int64_t result);

// ---- Read-ahead flows ------------------------------------------------------------------

constexpr uint32_t AR_IO_RD_FLOWS = 8;
constexpr uint32_t AR_IO_RA_FIRST_WINDOW = 0x1f000;  // 31 pages after the miss
constexpr uint32_t AR_IO_RA_MIN_GROW = 0x20000;      // 128 KiB
constexpr uint32_t AR_IO_RA_MAX_WINDOW = 0x40000;    // 256 KiB

struct ar_io_rd_flow {
    uint64_t start = 0;    // offset of the miss that opened it
    uint64_t end = 0;      // window end
    uint64_t next = 0;     // next offset to read ahead
    uint32_t window = 0;   // bytes
};

// At most 8 flows, most recently used first.
struct ar_io_rd_flows {
    ar_io_rd_flow *slots = nullptr;   // AR_IO_RD_FLOWS, allocated on first use
    uint8_t mru[AR_IO_RD_FLOWS] = {}; // slot numbers, most recent first
    uint32_t count = 0;
};

// A flow for a new miss: a fresh slot while fewer than 8 are in use, else
// the least recently used one; either way in front of the list.
ar_io_rd_flow *ar_io_rd_flow_get(ar_io_rd_flows *flows);

// Moves `flow` to the front of the list.
void ar_io_rd_flow_touch(ar_io_rd_flows *flows, ar_io_rd_flow *flow);

// Frees the slots; the list is empty afterwards.
void ar_io_rd_flows_free(ar_io_rd_flows *flows);

// Clips `flow` at the file size and at the end of the volume of `offset`
// (steps 1 and 2 of continuing read-ahead), without queuing anything.
void ar_io_ra_clip(const ar_io *io, uint64_t offset, ar_io_rd_flow *flow);

// Continues read-ahead of `flow` from its next offset (unless canceled):
// clips it, then queues pages with the read-ahead flag until a cached page,
// an allocation failure or the window end; the window shrinks to what was
// queued.
void ar_io_ra_continue(ar_io_read_queue *q, uint64_t offset, ar_io_rd_flow *flow);

// "io#%u: rd flow nr=%d", then per flow in list order
// "io#%u: rd flow %7llu -> %7llu (%3u) ra wnd %u" (start, window end, pages
// from start to window end, window), when `level` is enabled.
void ar_io_ra_dump(int level, const ar_io *io);

// ---- Rate limits ------------------------------------------------------------------------

struct ar_io_rate {
    uint32_t rate = 0;                      // bytes per second, 0 = no limit
    uint32_t max_req = AR_IO_MAX_READ_REQ;  // largest request in bytes
    uint64_t window_start_ms = 0;           // 0 = no window
    uint64_t bytes = 0;                     // bytes sent in the window
};

constexpr uint32_t AR_IO_RATE_WINDOW_MS = 30000;

// Milliseconds to wait before sending `n` bytes; accounts them in the
// window. A window older than 30 s is closed first.
uint64_t ar_io_rate_delay(ar_io_rate *r, uint64_t n);

// Largest request for a rate: min(max(rate / 4, 4096), 4 MiB); 4 MiB for 0.
uint32_t ar_io_rate_max_req(uint32_t rate);

struct ar_io_write_sample {
    uint32_t duration_ms;
    uint32_t bytes;
};

constexpr uint32_t AR_IO_WRITE_SAMPLES = 8;

// Adaptive write rate: writes take at most `percent` of the time. The start
// time of the write in progress lives in write_rate.window_start_ms and the
// sum of sample bytes in write_rate.bytes (a fixed rate and a percent are
// never set together).
struct ar_io_adapt_rate {
    uint32_t percent = 0;            // 0 = off, else below 100
    uint64_t pause_until_ms = 0;     // next write waits until then
    uint64_t duration_sum = 0;       // ms, over the samples
    ar_io_write_sample samples[AR_IO_WRITE_SAMPLES] = {};
    uint32_t pos = 0;                // next sample to replace
};

// Samples of at least this duration do not size the requests.
constexpr uint64_t AR_IO_ADAPT_MAX_SAMPLE_MS = 3600000;
// Longest pause after a write.
constexpr uint64_t AR_IO_ADAPT_MAX_PAUSE_MS = 10000;

// Rates in bytes per second; 0 removes the limit. Setting a fixed write
// rate clears an adaptive one (and wakes throttled writers). On object
// storage writes are not rate limited and a write request is one object.
// Logs "ar#%u: set max %s req size %u rate=%u B/s" at information level
// when the rate changed.
void ar_io_set_read_rate(ar_io *io, uint32_t rate);
void ar_io_set_write_rate(ar_io *io, uint32_t rate);
// Writes follow an adaptive rate leaving (100 - percent)% of the time to
// others; 0 turns it off. Clears a fixed write rate. REQUIRES: percent < 100.
void ar_io_set_write_rate_percent(ar_io *io, uint32_t percent);

// Before a write request of `len` bytes: waits (suspends, cancelable) for
// the fixed write rate, or while another adaptive write is in progress or
// the pause after the last one lasts. Returns 0, or -5012 when canceled.
[[nodiscard]] int ar_io_write_rate_wait(ar_io *io, uint32_t len);

// Records the start of a write when an adaptive rate is on.
void ar_io_adapt_write_start(ar_io *io);

// After a write of `len` bytes completes (or is handed to reopen): takes
// the sample, sizes later requests, sets the pause and wakes throttled
// writers. Nothing happens when no start is recorded.
void ar_io_adapt_write_rate(ar_io *io, uint32_t len);

// ---- Set-up and teardown -------------------------------------------------------------------

// Own read queue (read-ahead off until a directory is bound), no rates,
// largest read and write requests 4 MiB, no flows, the waitqueues.
void ar_io_read_init(ar_io *io);

// Finishes the own read queue (waits for its reads, suspends) and frees the
// flows.
void ar_io_read_fini(ar_io *io);

// Clears the adaptive write state (start, percent, pause) and wakes every
// throttled reader and writer. Called once the object is canceled.
void ar_io_read_cancel(ar_io *io);
