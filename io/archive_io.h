// The per-archive I/O object `ar_io`: one archive as a linear space of
// 4096-byte pages spread over volumes (io/archive_volume.h), on top of a
// directory and its file handles (io/archive_io_dir.h).
//
// Writers hand pages to the write queue with ar_page_write. A write
// coroutine ("write.co ar_io=%p(%s)") gathers queued pages into requests of
// consecutive pages and passes them to the back end; metadata pages (below
// the data/metadata boundary) go before data pages. In append mode one
// request is in flight at a time, strictly in queue order; in rewrite mode
// every submission hands the write-coroutine role to a fresh coroutine, so
// several requests run at once and ar_io_write_barrier orders them. Reads,
// read-ahead and rate limits are in io/archive_io_read.h.
//
// Failures: the first failing write or sync becomes the sticky write error
// (-5006 may be replaced by a later different error). From then on
// ar_page_write fails pages with it, queued requests complete with it and
// syncs return it. The first detailed back-end failure is kept in
// `last_error`.
//
// Concurrency: all work runs in coroutines of the object's own runtime
// context `ctx`, which lives on the loop of the coroutine that called
// ar_io_init; callers of the write, sync, truncation and volume functions
// must run on that loop. Queue state takes no lock (the cooperative
// guarantee covers it between wait points). Every read and write submission
// holds `req_lock` shared until its completion; reopen takes it exclusively.
// `cancel_lock` guards the canceled flag; each volume's mutex serialises its
// opening.
#pragma once

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/evl.h>

#include "io/archive_io_read.h"
#include "io/page.h"
#include "runtime/evl_sync.h"
#include "runtime/perf_stat.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

struct archive;
struct ar_page_cache;
struct ar_file_page_index;
struct ar_volume;

// Modes (AR_MODE_*) and directory flags (AR_DIR_*) are in <zepx/ar_io.h>.

// I/O object flags.
enum : uint32_t {
    AR_IO_IGNORE_CRC = 0x2,      // use pages that fail verification
    AR_IO_DIRECT = 0x4,          // direct I/O for local volumes
    AR_IO_RO_VOLUMES = 0x8,      // support write-protected volumes
    AR_IO_WRITE_CLOSED = 0x10,   // write queue draining or closed
    AR_IO_CANCELED = 0x20,
    AR_IO_UNLINK_ON_FINI = 0x40, // delete the archive's files when finished
};

constexpr uint64_t AR_IO_MAX_REQ = 0x400000;        // 4 MiB
constexpr uint64_t AR_IO_GROW_STEP = 0x8000000;     // 128 MiB: growth ahead of rewrite-mode writes
constexpr uint32_t AR_IO_WRITTEN_RING = 4096;       // entries of the written-page ring

// Bytes queued for writing in all I/O objects ("io_write_queue"); the
// archive layer throttles writers on it. Defined with the archive object.
extern std::atomic<uint64_t> ar_io_write_queue;

// Pages of a write queue or of one request, linked through
// ar_page::queue_link, in offset order within a request.
using ar_io_page_list = boost::intrusive::list<
    ar_page, boost::intrusive::member_hook<ar_page, ar_page_link, &ar_page::queue_link>,
    boost::intrusive::constant_time_size<false>>;

// ar_io_get_stats: nine counters, in this order.
struct ar_io_stats {
    uint64_t sync_time_us;
    uint64_t pages_read;
    uint64_t pages_written;
    uint64_t read_reqs;
    uint64_t write_reqs;
    uint64_t sync_reqs;
    uint64_t cache_hits;
    uint64_t ra_hits;
    uint64_t ra_pages;
};

// One entry of the written-page ring: a completed page write, checked again
// after a reopen.
struct ar_io_written_page {
    uint64_t offset;
    uint32_t crc;  // bytes 4-7 of the page as written
};

// The volume tree: volumes by start offset (volume 0 at 0; indexes grow
// with starts). The I/O object owns the volumes.
using ar_vol_tree = std::map<uint64_t, ar_volume *>;

struct ar_io {
    // The member initializers are the defaults (ar_io_init starts from
    // them). Page cache (ar_io_init: the global one) and this archive's file
    // page index in it.
    ar_page_cache *cache = nullptr;
    ar_file_page_index *fpi = nullptr;
    uint32_t nr = 0;                  // the index's file number: "io#%u"
    uint64_t file_size = 0;           // end of the data on storage ("file_sz")
    uint64_t archive_size = 0;        // end of the linear space in use ("alloced")
    uint64_t meta_tail = 0;           // object storage: metadata tail ("meta_area_end")
    uint64_t data_meta_boundary = 0;  // pages at or above go to the data list
    uint32_t flags = AR_IO_DIRECT;    // AR_IO_*
    evl_co_mutex cancel_lock;         // guards AR_IO_CANCELED
    ar_error last_error = {};         // first detailed failure

    // Write queue.
    ar_io_page_list write_list;       // data pages
    uint64_t write_bytes = 0;
    ar_io_page_list meta_list;        // metadata pages
    uint64_t meta_bytes = 0;
    evl_co_waitqueue drain_wq;        // waiting for the queues to drain
    uint64_t in_progress = 0;         // bytes in submitted write requests
    uint64_t kick_threshold = AR_IO_MAX_REQ;
    int32_t write_error = 0;          // sticky write error
    uint8_t names_dirty = 0;          // file storage: volume names created or deleted since the last sync
    evl_co *write_co = nullptr;       // the write coroutine, none when not running
    void (*write_done_cb)(ar_io *io) = nullptr;  // after every write completion

    // Rates, read queue and read-ahead (io/archive_io_read.h).
    ar_io_rate write_rate;
    ar_io_adapt_rate adapt;
    ar_io_read_queue rq;
    ar_io_rate read_rate;
    ar_io_rd_flows rd_flows;
    evl_co_waitqueue readers_wq;
    evl_co_waitqueue writers_wq;

    // Time during which at least one read, or one write, is in flight.
    ar_perf_time_stat read_time = {};
    ar_perf_time_stat write_time = {};

    // Reopen after failures (io/archive_io_reopen.h).
    int32_t reopen_result = 0;        // once set, every request completes with it
    int32_t reopen_error = 0;         // the error that started the running reopen
    int32_t reopen_timeout_ms = 0;    // 0 allows one attempt
    ar_io_req *reopen_req = nullptr;  // the request whose failure started it
    evl_co *reopen_co = nullptr;
    // Re-checks the archive's files after the volumes were closed, installed
    // by the archive: 0 or a library code. It runs with `req_lock` held
    // exclusively, so it must not read or write through the object's queues.
    int (*reopen_cb)(ar_io *io) = nullptr;
    uint64_t reopen_pages_read = 0;   // at the last successful reopen
    uint64_t reopen_pages_written = 0;
    int32_t reopen_last_error = 0;    // the error that started the last successful reopen
    ar_error reopen_err = {};
    evl_co_rwlock req_lock;           // shared by every submission, exclusive for reopen
    ar_io_written_page *written_ring = nullptr;  // AR_IO_WRITTEN_RING entries, or none
    uint64_t written_count = 0;       // page writes since the ring was last emptied

    // Closing of object-storage volumes (io/archive_volume.h).
    evl_co *close_co = nullptr;       // "close volumes for ar_io=%p(%s)"
    evl_co_waitqueue close_wq;        // joiners of close_co

    ar_io_stats stats = {};

    ar_io_dir *dir = nullptr;         // bound directory (one reference), or none
    char *name = nullptr;             // archive name, or none
    char *path = nullptr;             // "%s%c%s" of directory path, separator, name
    uint32_t mode = AR_MODE_READONLY; // AR_MODE_* without AR_MODE_CREATE
    uint32_t dir_flags = 0;           // AR_DIR_*, copied from the directory
    uint64_t split_size = UINT64_MAX; // volume size; all ones = no split
    uint64_t open_time_ms = 0;        // monotonic

    ar_vol_tree vols;
    std::deque<ar_volume *> vols_closing;

    evl_context *ctx = nullptr;       // context of the object's coroutines
    ar_io_file *lock_file = nullptr;  // archive lock file (".lock"), or none
    archive *owner = nullptr;         // archive that embeds it, or none
    ar_page_vol_locator vol_locator = nullptr;  // volume positions in page dumps, or none

    ar_io() = default;
    ar_io(const ar_io &) = delete;
    ar_io &operator=(const ar_io &) = delete;
};

// One read or write request.
struct ar_io_req {
    ar_io *io = nullptr;
    ar_io_read_queue *rq = nullptr;   // reads: the queue it came from
    ar_volume *vol = nullptr;
    ar_io_page_list pages;            // in offset order; each holds the queue's reference
    ar_error err = {};                // the back end's details
    uint64_t offset = 0;              // in the linear space
    uint32_t len = 0;                 // bytes, 4096 per page
    uint32_t nr_pages = 0;
    uint8_t tag = 0;                  // write tag
    uint32_t write = 0;               // 1 for a write
    int32_t result = 0;
    ar_io_vec *vec = nullptr;         // one {buffer, 4096} per page, allocated with the record
};

// ---- Life cycle -----------------------------------------------------------------

// Resets the object to the defaults of its member initializers (mode
// readonly, flag AR_IO_DIRECT, no split, kick threshold and largest requests
// 4 MiB), then gives it the global page cache, its own read queue and rate
// state, a new runtime context on the calling coroutine's loop (none
// outside coroutines) and the volume locator of page dumps.
// REQUIRES: the object holds nothing (new, or finished with ar_io_fini).
void ar_io_init(ar_io *io);

// Finishes the object: logs its state at level 4, closes the write queue
// (draining it), finishes the read queue, unlocks the lock file, sets the
// canceled flag, joins the volume-closing coroutine, with AR_IO_UNLINK_ON_FINI
// on file storage deletes volume 0's file (a failure is logged, not
// returned), then frees volumes, lock file, texts, file page index and
// written-page ring and drops the directory and the context. The last error
// moves into `error` (NULL drops it). Returns 0, the unlock failure, or else
// the first failure of closing the volumes. Suspends. A finished object (no
// context) is left alone and gives 0.
// REQUIRES: no sync running, no reopen running.
[[nodiscard]] int ar_io_fini(ar_io *io, ar_error *error);

// Once: marks the object canceled, cancels its context (its cancelable
// waits end with -19, mapped to -5012), clears the adaptive write state and
// wakes throttled readers and writers.
void ar_io_cancel(ar_io *io);

// AR_E_CANCELED once the context was canceled, else 0.
int ar_io_is_canceled(const ar_io *io);

// ---- Write queue ------------------------------------------------------------------

// Queues `page` (offset set, state new, with buffer and header filled) for
// writing with `tag`: the page enters the cache as under write and the
// queue takes a reference. A list reaching the kick threshold starts the
// write coroutine. With a sticky write error the page gets that error and
// it is returned, nothing queued. Returns 0 or the sticky write error.
// REQUIRES: the queue is not draining or closed; called on the object's loop.
[[nodiscard]] int ar_page_write(ar_io *io, uint8_t tag, ar_page *page);

// True when the queue is not draining and both lists hold less than the
// kick threshold.
bool ar_io_write_has_room(const ar_io *io);

// Drains the queue (kicking the write coroutine) and makes every written
// volume durable through its sync slot with `flags` (bit 0: flush on
// commit). When volume files were created (opened with create) or deleted
// since the last complete pass, the first volume synced also gets
// AR_IO_SYNC_DIR (with no written volume, the newest volume that opens), so
// that the directory's names are durable before the sync returns. Returns
// 0, or the sticky write error: at once when one is set,
// else the first write failure while draining, a failed close of a written
// volume, or the failure of the sync pass, which becomes the sticky error.
// Logs "io#%u: data sync (file size %llu/allocated %llu)" at level 8 and
// "io#%u: sync result %d". Suspends.
// REQUIRES: the queue is not draining or closed.
[[nodiscard]] int ar_io_write_sync_ex(ar_io *io, uint32_t flags);
int ar_io_write_sync(ar_io *io);

// Rewrite mode: ar_io_write_sync (requests may complete out of order
// there). Other modes: 0 at once.
[[nodiscard]] int ar_io_write_barrier(ar_io *io);

// Closes the queue for good and drains it; afterwards both lists are empty
// and no write coroutine runs. Suspends.
// REQUIRES: the queue is not draining or closed.
void ar_io_write_queue_fini(ar_io *io);

// ---- Requests (shared with the read side) ----------------------------------------------

// A zeroed request on `io` with room for `nr_pages` buffer entries.
ar_io_req *ar_io_req_alloc(ar_io *io, uint32_t nr_pages);
// Frees a request whose page list is empty.
void ar_io_req_free(ar_io_req *req);
// Appends `page` (its list reference moves to the request) with its buffer
// entry; length and page count grow. REQUIRES: room for one more entry.
void ar_io_req_add_page(ar_io_req *req, ar_page *page);

// Completes a request with `req->result` (bytes, or a negative code): logs
// "io#%u: done %s %u at offs %llu%s" at level 9 or
// "io#%u: %s %u err %d, offs %llu%s" at error level; then per page records
// a failure (ar_page_set_error), enters a successful write in the
// written-page ring, ends the page's I/O (waking its readers) and puts the
// queue's reference. The request's details go to the object's last error
// when that is empty, the timing record of its kind stops, the record is
// freed and the shared hold of `req_lock` is released.
// REQUIRES: the submission took `req_lock` shared and started the timing
// record of its kind.
void ar_io_req_complete(ar_io_req *req);

// ---- Reopen (io/archive_io_reopen.h) ------------------------------------------------------

// Offered every failed read or write request before it completes: true when
// reopen took the request over (completion then stops). With permission
// (not canceled, directory flag 0x200, no reopen result, no sticky write
// error, `err` none of -5019, -5012, -5006) the request's hold of
// `req_lock` is released and its timing section ended, the reopen
// coroutine is started unless one runs (remembering `err` and the
// request), and a new coroutine submits the request again; it waits for
// the reopen on the request lock and then runs or completes with the
// reopen result.
bool ar_io_reopen_req(ar_io_req *req, int err);

// Offered a failed sync pass: with the same permission, under `req_lock`
// held exclusively, logs "io#%u: reopen: sync failed with err %d" and
// reopens (do_reopen) unless a reopen result is set; returns the reopen
// result (0: the pass may run again). The same error again with no page
// read or written since the last successful reopen fails at once ("no
// progress since last error"). Without permission: `err`. Suspends.
[[nodiscard]] int ar_io_reopen_sync(ar_io *io, int err);

// True when directory flag 0x200 is set.
bool ar_io_reopen_enabled(const ar_io *io);

// Carries a write request to the back end and completes it (reopen submits
// a failed request again with it). Returns true when the calling write
// coroutine handed its role to a new one (rewrite mode). Suspends.
bool ar_io_submit_write(ar_io_req *req);

// ---- Truncation and hole punching -------------------------------------------------------------

// Cuts the archive at `size`: volumes starting beyond it are closed and
// dropped, the files of the volume indexes from the former last down to the
// new last + 1 are deleted (missing ones passed over), the new last volume
// is opened (created when missing) and truncated; success marks it written
// and sets the file and archive sizes. Returns 0, -5004 where the storage
// cannot truncate (also on object storage), or the mapped failure with
// `err` filled. Suspends. REQUIRES: size is a multiple of 4096.
[[nodiscard]] int ar_io_trunc(ar_io *io, uint64_t size, ar_error *err);

// Releases the storage of [offset, offset + length) with one punch_hole
// call per volume it touches; each volume touched is marked written.
// Returns 0, -5004 without a punch_hole slot (and on object storage), or
// the mapped failure. Suspends.
[[nodiscard]] int ar_io_punch_hole(ar_io *io, uint64_t length, uint64_t offset, ar_error *err);

// True when offset + length is the archive size.
bool ar_io_is_file_tail(const ar_io *io, uint64_t offset, uint64_t length);

// ---- Settings and getters -------------------------------------------------------------------

// The split size (volume size); see io/archive_volume.h. Rate setters:
// io/archive_io_read.h.
[[nodiscard]] int ar_io_set_split_size(ar_io *io, uint64_t size);

uint64_t ar_io_get_bytes_read(const ar_io *io);     // pages read x 4096
uint64_t ar_io_get_bytes_written(const ar_io *io);  // pages written x 4096
uint64_t ar_io_get_archive_size(const ar_io *io);
const ar_io_stats *ar_io_get_stats(const ar_io *io);
const char *ar_io_get_path(const ar_io *io);        // full path, or NULL when unbound

// ---- Dumps -------------------------------------------------------------------------------------

// "io#%d: mode=%s path=%s", then ar_io_write_dump, at `level`.
void ar_io_dump(int level, const ar_io *io);
// "io#%d: write.queue=%llu, write.meta_queue=%llu, write.in_progress=%llu,
// read.queue=%llu, file_sz=%llu (alloced %llu), meta_area_end=%#llx,
// write.error=%d" at `level`.
void ar_io_write_dump(int level, const ar_io *io);
// Request, page and time counters since the open, two lines at `level`.
void ar_io_stats_dump(int level, const ar_io *io);
