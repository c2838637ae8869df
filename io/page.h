// Pages in memory: the `ar_page` descriptor, reference counting, the check
// of a page read back (with single-bit repair), diagnosis and dumps, and the
// page memory pool.
//
// Concurrency: descriptors are shared by every loop that uses the
// process-wide page cache (io/page_cache.h). The reference count and the
// flags are atomics; state, lists, the file page index and the pool are
// changed only under the owning cache's mutex, which no function here holds
// across a coroutine wait. A page's private data is guarded by its
// coroutine mutex `priv_lock`. Buffer functions (verify, diagnose, JSON)
// touch only the buffer they are given.
//
// Where the I/O object passes itself, functions here take its file page
// index: the index carries the cache, the pool and the file number that the
// I/O object uses as its number ("io#%u").
#pragma once

#include <zepx/page.h>

#include "io/page_format.h"
#include "runtime/evl_sync.h"

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

struct ar_file_page_index;
struct ar_mempool;

// Page states: the low nibble of `ar_page::state`. The high nibble keeps the
// previous one for dumps: AR_PAGE_PREV_READ for a page started for reading,
// AR_PAGE_NEW for one started for writing.
enum : uint8_t {
    AR_PAGE_NEW = 1,          // allocated, not yet under I/O or cached
    AR_PAGE_IN_USE = 2,       // locked: referenced or under I/O
    AR_PAGE_ACTIVE = 3,       // unreferenced, on the active list
    AR_PAGE_INACTIVE = 4,     // unreferenced, on the inactive list
    AR_PAGE_DECOMMITTED = 5,  // unreferenced, memory reset, still indexed
    AR_PAGE_FREE_RESET = 6,   // in the pool, memory reset
    AR_PAGE_FREE = 7,         // in the pool
    AR_PAGE_PREV_READ = 8,    // previous state only: started for reading
};

// Page flags.
enum : uint8_t {
    AR_PAGE_READING = 0x1,
    AR_PAGE_WRITING = 0x2,
    AR_PAGE_INDEXED = 0x4,     // in its file page index
    AR_PAGE_READ_AHEAD = 0x8,
    AR_PAGE_RA_HIT = 0x10,     // read-ahead hit counted
    AR_PAGE_RESET = 0x20,      // buffer memory was reset and reused
    AR_PAGE_ERR_COUNTED = 0x40,  // counted among the cache's error pages
};

constexpr uint64_t AR_PAGE_NO_OFFSET = UINT64_MAX;

using ar_page_link =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;
using ar_page_rb_node =
    boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// Called with the page when the page or its private data is freed; it
// releases `page->priv`. Runs under the cache's mutex with the page
// unreferenced: it must not wait nor call back into the page cache.
using ar_page_free_fn = void (*)(ar_page *page);

struct ar_page {
    uint64_t offset = AR_PAGE_NO_OFFSET;  // in the archive's linear space
    std::atomic<uint8_t> type{0};         // cached page type, 0 until verified or written
    std::atomic<uint8_t> state{0};        // current state | previous state << 4
    uint8_t tag = 0;                      // write tag
    std::atomic<uint8_t> flags{0};        // AR_PAGE_READING ...
    std::atomic<int32_t> error{0};        // first error recorded, 0 if none
    std::atomic<uint32_t> refcnt{0};
    uint32_t priv_size = 0;               // bytes of private data charged to the cache

    ar_page_link pool_link;   // free lists of the pool
    ar_page_link cache_link;  // active, inactive, decommitted or locked list
    ar_page_link err_link;    // error list of its file page index

    ar_page_free_fn free_hook = nullptr;
    evl_co_mutex priv_lock;   // guards the private data
    void *priv = nullptr;

    ar_file_page_index *fpi = nullptr;  // index it belongs to, or none
    ar_mempool *pool = nullptr;         // pool it came from

    // Signaled while no read is in progress: readers of a page being read
    // wait here (an event, so that a completion on another loop between the
    // check and the wait is not lost).
    evl_co_event read_done;

    // For the I/O object: a read queue's tree node, or the link of a write
    // queue or request.
    ar_page_rb_node queue_node;
    ar_page_link queue_link;

    uint8_t *buf = nullptr;  // 4096 bytes from the pool, or none

    ar_page() { evl_co_event_init(&read_done, false); evl_co_event_signal(&read_done); }
    ar_page(const ar_page &) = delete;
    ar_page &operator=(const ar_page &) = delete;
};

inline uint8_t ar_page_state(const ar_page *page) { return page->state & 0xF; }
inline uint8_t ar_page_prev_state(const ar_page *page) { return page->state >> 4; }
inline void ar_page_set_state(ar_page *page, uint8_t s) {
    page->state.store(uint8_t((page->state.load(std::memory_order_relaxed) & 0xF0) | s),
                      std::memory_order_relaxed);
}

using ar_page_list = boost::intrusive::list<
    ar_page, boost::intrusive::member_hook<ar_page, ar_page_link, &ar_page::cache_link>,
    boost::intrusive::constant_time_size<false>>;
using ar_page_pool_list = boost::intrusive::list<
    ar_page, boost::intrusive::member_hook<ar_page, ar_page_link, &ar_page::pool_link>,
    boost::intrusive::constant_time_size<false>>;
using ar_page_err_list = boost::intrusive::list<
    ar_page, boost::intrusive::member_hook<ar_page, ar_page_link, &ar_page::err_link>,
    boost::intrusive::constant_time_size<false>>;

// ---- Header and checks -------------------------------------------------------

// Writes 'A', the descriptor's type, 0, 0 into bytes 0-3 and zero into the
// CRC field. REQUIRES: the page has a buffer.
void ar_page_prepare_header(ar_page *page);

// Prepares the header and stores the CRC of the 4096 bytes big-endian in
// bytes 4-7. Writers call it just before a page is written.
// REQUIRES: the page has a buffer.
void ar_page_fill_header(ar_page *page);

// Checks the CRC of the 4096 bytes at `buf` and repairs a single flipped bit
// (in the CRC field or anywhere else), logging the repair at error level.
// Returns 0 when the CRC matches, 1 after a repair, -5003 when no single bit
// explains the mismatch (the buffer is then unchanged).
[[nodiscard]] int ar_page_check_crc(void *buf, uint64_t offset);

// CRC of the 4096 bytes at `buf` taken with the CRC field as zero.
uint32_t ar_page_calc_crc(const void *buf);
// The CRC stored in bytes 4-7.
uint32_t ar_page_stored_crc(const void *buf);

// Verifies a page that was read: returns the page's recorded error if it has
// one, 0 at once when its type is already cached, else checks the buffer
// with its CRC. A failure dumps the page and logs
// "io#%u: failed to verify page %llu: %d %s" at error level; without
// `ignore_errors` the error is recorded on the page and returned. On success
// (or when errors are ignored) byte 1 becomes the cached type and 0 is
// returned. `io` only serves the dump. REQUIRES: the page has a buffer.
[[nodiscard]] int ar_page_parse_header(ar_page *page, const ar_io *io, uint32_t io_nr, bool ignore_errors);

// ---- Descriptors and references -----------------------------------------------

// Zeroes the descriptor keeping only its previous state and its reset flag:
// offset unset, state new, one reference, the index `fpi` (may be NULL) and
// the pool of its cache (the global cache without an index). A given buffer
// gets its first 8 bytes zeroed and is attached. REQUIRES: the page is on no
// list.
void ar_page_init(ar_file_page_index *fpi, ar_page *page, void *buf);

// Fills `out` with `n` new pages with buffers (state new, one reference
// each). Returns 0, or -5009 when the system refuses memory (logged; the
// pool is left as before).
[[nodiscard]] int ar_page_alloc(ar_file_page_index *fpi, ar_page **out, uint32_t n);

// A descriptor without buffer in state new, for handing back an error.
ar_page *ar_page_alloc_nodata(ar_file_page_index *fpi);

// Frees a page that is not in the cache: runs the free hook and returns the
// page with its buffer to the pool; a bare descriptor is freed. NULL is
// ignored.
void ar_page_free(ar_page *page);

// Holds one reference to a page and puts it when it goes out of scope.
class ar_page_ref {
public:
    ar_page_ref() = default;
    // Adopts a reference the caller owns (NULL allowed).
    explicit ar_page_ref(ar_page *page) : page_(page) {}
    ~ar_page_ref() { ar_page_put(page_); }
    ar_page_ref(ar_page_ref &&o) noexcept : page_(o.release()) {}
    ar_page_ref &operator=(ar_page_ref &&o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ar_page_ref(const ar_page_ref &) = delete;
    ar_page_ref &operator=(const ar_page_ref &) = delete;

    ar_page *get() const { return page_; }
    ar_page *operator->() const { return page_; }
    explicit operator bool() const { return page_ != nullptr; }
    // Gives the reference up to the caller.
    ar_page *release() {
        ar_page *p = page_;
        page_ = nullptr;
        return p;
    }
    // Puts the held reference and adopts `page`.
    void reset(ar_page *page = nullptr) {
        ar_page_put(page_);
        page_ = page;
    }

private:
    ar_page *page_ = nullptr;
};

// Records `code` on the page unless an error is already recorded; counts it
// among the cache's error pages and, when indexed, lists it on its index.
void ar_page_set_error(ar_page *page, int code);

// Reads (ar_page_read, ar_page_read_async) go through the I/O object's read
// queue: it looks the offset up (ar_page_cache_lookup), on a miss allocates
// a page, enters it with ar_page_cache_io_start(page, false), reads it,
// records failures with ar_page_set_error and ends the read with
// ar_page_cache_io_done, which wakes the page's readers.

// Waits (suspends) while a read of the page is in progress; a write is not
// waited for. REQUIRES: the page is referenced, in use or carries an error;
// called in a coroutine when a read may be in progress.
void ar_page_io_wait(ar_page *page);

// Attaches private data charged with `size` bytes while the page is
// unreferenced in the cache; `hook` frees it. REQUIRES: the page is
// referenced; the caller holds `priv_lock` when others may share the page.
void ar_page_set_private(ar_page *page, void *priv, uint32_t size, ar_page_free_fn hook);

// For a DATA page with a buffer: the buffer goes back to the pool and the
// descriptor stays without one. Other pages are unchanged.
void ar_page_strip_data(ar_page *page);

// The cached type, else byte 1 of the buffer. REQUIRES: one of the two.
uint8_t get_page_type(const ar_page *page);

// ---- Pool -------------------------------------------------------------------------

struct ar_mempool_chunk {
    void *base;
    size_t size;  // bytes
};

// The page memory pool: 4096-byte buffers from mmap'd chunks of at least 64
// pages. Lives inside the page cache, whose mutex guards it; counters may be
// read without it.
struct ar_mempool {
    ar_page_pool_list free_list;   // state 7, most recently freed first
    ar_page_pool_list reset_list;  // state 6, most recently freed first
    std::vector<ar_mempool_chunk> chunks;
    std::atomic<int64_t> committed_bytes{0};  // buffers whose memory is committed
    std::atomic<int64_t> reset_bytes{0};      // buffers whose memory was reset
    std::atomic<uint32_t> pages{0};           // pages in all chunks
    std::atomic<uint32_t> free_pages{0};
    std::atomic<uint32_t> reset_pages{0};
    std::atomic<uint64_t> recommitted{0};     // decommitted pages whose contents survived
    std::atomic<uint64_t> lost{0};            // decommitted pages whose contents were lost
    ar_page_cache *cache = nullptr;           // owner
};

// Chunks hold a multiple of this many pages.
constexpr uint32_t AR_MEMPOOL_CHUNK_PAGES = 64;

void ar_mempool_init(ar_mempool *pool, ar_page_cache *cache);

// Frees the descriptors of both free lists and unmaps every chunk.
// REQUIRES: every page is back (pages in chunks == free + reset).
void ar_mempool_fini(ar_mempool *pool);

// Resets the buffer's memory (MADV_FREE: the system may discard it) and
// moves 4096 bytes from the committed to the reset account.
// REQUIRES: the cache's mutex is held; the page has a buffer.
void ar_page_decommit(ar_page *page);

// Makes a decommitted page (state 5) usable again: returns 1 when its
// contents survived, 0 when they were lost (the page then leaves the cache
// for the pool's free list). Pages in other states give 1.
// REQUIRES: the cache's mutex is held.
[[nodiscard]] int ar_page_commit(ar_page *page);

// Returns a page with its buffer to the pool: a decommitted page to the
// reset list, any other to the free list; then resets the memory of at most
// one idle free page when free pages exceed a quarter of the committed ones.
// REQUIRES: the cache's mutex is held; the page has a buffer and is on no
// cache list.
void __ar_page_free(ar_mempool *pool, ar_page *page);

// ---- Dumps ---------------------------------------------------------------------------

// Volume position of `offset` for log suffixes and the JSON description:
// true with the volume index and the offset inside the volume when the
// offset lies in a volume other than volume 0 of file storage with volumes.
// The I/O object carries it (ar_io.vol_locator); without one no volume
// position is printed.
using ar_page_vol_locator = bool (*)(const ar_io *io, uint64_t offset, uint32_t *vol,
                                     uint64_t *vol_offs);

// " in vol:%u:%llu" for `offset`, or "" (level disabled, no I/O object, no
// locator on it, volume 0). Returns `buf`.
const char *ar_page_vol_suffix(int level, char *buf, size_t size, const ar_io *io, uint64_t offset);
