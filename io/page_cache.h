// The process-wide page cache.
//
// One cache serves the process: every I/O object finds its pages through a
// per-file page index keyed by the archive file's path, so pages read or
// written once are found again by later readers, also by other archive
// objects opened on the same file. Unreferenced pages wait on an active
// (metadata) and an inactive (data) list; the cache ages active pages to
// inactive and frees or decommits inactive ones while it is over its size
// limit. It owns the page memory pool.
//
// Pages in use (referenced or under I/O) are counted as locked and linked
// on no list, except a page revived from the active list: it keeps its
// place there, marked AR_PAGE_LRU_HIT once it is put again, and the
// balancer moves a marked page that reaches the tail back to the head in
// place of moving it to the inactive list (a second chance). This stands
// for moving the page to the head at its last put, without touching the
// descriptors of its neighbours on every hit.
//
// Concurrency: usable from coroutines of any loop. `lock` (a std::mutex)
// guards the lists, the file map, the page indexes, the pool and page
// states; it is never held across a coroutine wait. Counters and settings
// are atomics that dumps and setters touch without it; the counters change
// only under `lock`, except the private bytes (ar_page_cache_account).
// Functions named *_locked REQUIRE `lock` held; every other function takes
// it itself.
#pragma once

#include <zepx/page.h>

#include "io/page.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

using ar_fpi_link =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// Page flag of the cache's own (beside the flags of io/page.h): the page
// was revived from the active list and kept its place there.
constexpr uint8_t AR_PAGE_LRU_HIT = 0x80;
static_assert((AR_PAGE_LRU_HIT & (AR_PAGE_READING | AR_PAGE_WRITING | AR_PAGE_INDEXED | AR_PAGE_READ_AHEAD |
                                  AR_PAGE_RA_HIT | AR_PAGE_RESET | AR_PAGE_ERR_COUNTED)) == 0);

// Flags of a file page index.
enum : uint32_t {
    AR_FPI_NAMED = 0x1,   // present in the map's name tree
    AR_FPI_UNUSED = 0x2,  // on the unused list (else on the used list)
};

// Memory for large arrays read at random: from 2 MiB on, on 2 MiB
// boundaries with transparent huge pages asked for, so that reaching any
// element needs no page-table walk; smaller ones from operator new.
void *ar_huge_alloc(size_t bytes);
void ar_huge_free(void *p, size_t bytes);

template <class T> struct ar_huge_allocator {
    using value_type = T;
    ar_huge_allocator() = default;
    template <class U> ar_huge_allocator(const ar_huge_allocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(ar_huge_alloc(n * sizeof(T))); }
    void deallocate(T *p, size_t n) { ar_huge_free(p, n * sizeof(T)); }
    bool operator==(const ar_huge_allocator &) const { return true; }
};

// Pages of one file by offset: open addressing with linear probing, so that
// a lookup costs one or two cache lines whatever the number of pages.
// Ordered walks go through in_range(). Not synchronised (the cache's mutex
// guards it).
class ar_page_offset_map {
public:
    ar_page *find(uint64_t offset) const;
    // False (and nothing changes) when the offset is present.
    bool insert(uint64_t offset, ar_page *page);
    // Removes the entry when it holds `page`.
    void erase(uint64_t offset, const ar_page *page);
    // Starts fetching the slot where a lookup of `offset` begins into the
    // processor's caches. A hint that reads only atomics: callable without
    // the cache's mutex, it may then fetch a stale place.
    void prefetch(uint64_t offset) const;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Some page of the map, or NULL.
    ar_page *any() const;
    // The pages with from <= offset < to, in offset order.
    std::vector<ar_page *> in_range(uint64_t from, uint64_t to) const;

private:
    struct slot {
        uint64_t offset;
        ar_page *page;  // NULL: empty
    };
    size_t home(uint64_t offset) const;
    void rehash(size_t capacity);

    std::vector<slot, ar_huge_allocator<slot>> slots_;
    size_t size_ = 0;
    unsigned shift_ = 64;
    size_t unaligned_ = 0;  // offsets that are not multiples of 4096
    // Copies of the slots' address and of the shift for prefetch().
    std::atomic<uintptr_t> hint_base_{0};
    std::atomic<unsigned> hint_shift_{64};
};

// The cached pages of one archive file.
struct ar_file_page_index {
    ar_fpi_link link;                    // used or unused list of the map
    ar_page_cache *cache = nullptr;      // owner
    ar_page_offset_map pages;            // by offset
    ar_page_err_list errors;             // indexed pages that carry an error
    uint32_t refcnt = 0;
    uint32_t flags = 0;                  // AR_FPI_*
    uint64_t checkpoint_seq = 0;         // pages known valid up to this commit sequence
    uint8_t uuid[16] = {};               // archive uuid
    uint32_t file_nr = 0;                // unique in the process; the I/O number
    char *name = nullptr;                // NUL-terminated, allocated with the index
};

using ar_fpi_list = boost::intrusive::list<
    ar_file_page_index,
    boost::intrusive::member_hook<ar_file_page_index, ar_fpi_link, &ar_file_page_index::link>,
    boost::intrusive::constant_time_size<false>>;

// The file page indexes of the cache.
struct ar_file_map {
    ar_fpi_list used;    // referenced indexes
    ar_fpi_list unused;  // unreferenced, least recently put last
    std::map<std::string_view, ar_file_page_index *> by_name;  // keys point into the indexes
    uint32_t next_file_nr = 0;
    uint32_t count = 0;
};

// At most this many file page indexes are kept while unused ones exist.
constexpr uint32_t AR_FILE_MAP_MAX = 65536;

struct ar_page_cache {
    // Page counts.
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> inactive{0};
    std::atomic<uint32_t> decommitted{0};
    std::atomic<uint32_t> locked{0};     // in use
    std::atomic<uint32_t> reading{0};
    std::atomic<uint32_t> writing{0};
    std::atomic<uint32_t> errors{0};
    std::atomic<uint32_t> known{0};      // indexed or in use

    std::atomic<uint8_t> invalidate_unused{1};  // drop cached pages of unused ranges
    std::atomic<uint64_t> lru_bytes{0};         // 4096 per unreferenced page with committed buffer
    std::atomic<int64_t> priv_bytes{0};         // private data and other users' charges
    std::atomic<uint64_t> decommit_limit{0};    // bytes; 0 = decommitting off
    std::atomic<uint64_t> size_limit{0};        // bytes

    std::mutex lock;
    ar_page_list active_list;       // most recently used first
    ar_page_list inactive_list;
    ar_page_list decommitted_list;
    ar_file_map files;
    ar_mempool pool;
};

// ---- The process-wide cache (exported calls in <zepx/page.h>) --------------------
//
// ar_get_global_page_cache: created on first use with ar_page_cache_init.
// ar_set_global_page_cache_limit, ar_reset_global_page_cache,
// ar_page_cache_dump, ar_page_cache_account.

// Resets `cache`: size limit max(physical memory / 64, 32 MiB); decommit
// limit min(commit limit, physical memory / 2); invalidate-unused on; empty
// lists, map and pool. REQUIRES: a cache that holds nothing.
void ar_page_cache_init(ar_page_cache *cache);

// The limits ar_page_cache_init sets for a machine of `phys` bytes of
// physical memory and `commit` bytes of commit limit.
uint64_t ar_page_cache_default_size_limit(uint64_t phys);
uint64_t ar_page_cache_default_decommit_limit(uint64_t phys, uint64_t commit);

// Frees what the cache holds (logs its state at level 4 first). NULL is
// ignored. REQUIRES: no page locked, read or written; no private bytes
// charged. The cache object itself stays (its owner deletes it).
void ar_page_cache_free(ar_page_cache *cache);

// Frees every page of the active, inactive and decommitted lists.
void ar_page_cache_drop_all(ar_page_cache *cache);

// ---- File page indexes ----------------------------------------------------------------

// The index of `name` with one more reference; created (next file number,
// sequence 0, zero uuid) when the name has none. Creating may first drop
// the least recently put unused indexes with their pages.
ar_file_page_index *ar_file_page_index_get_by_name(ar_page_cache *cache, const char *name);

// Adds a reference and returns `fpi`.
ar_file_page_index *ar_file_page_index_get(ar_file_page_index *fpi);

// Drops a reference (NULL is ignored). At 0 a named index moves to the
// unused list with its pages; an unnamed one is freed with its pages.
void ar_file_page_index_put(ar_file_page_index *fpi);

// Records the commit sequence up to which the index's pages are valid.
void ar_file_page_index_checkpoint(ar_file_page_index *fpi, uint64_t seq);

// Checks the index against the file's actual commit sequence and uuid (at
// open and reopen) and returns the index to use from now on, referenced in
// place of `fpi` (which may have been put). Pages that cannot be trusted are
// invalidated; pages with errors always are.
ar_file_page_index *ar_file_page_index_invalidate(ar_file_page_index *fpi, uint64_t seq,
                                                  const uint8_t uuid[16]);

void ar_file_map_init(ar_file_map *map);
// Frees every index. REQUIRES: the cache's pages are gone.
void ar_file_map_fini(ar_page_cache *cache);

// ---- Pages -------------------------------------------------------------------------------

// The page at `offset` of the index with one more reference, or NULL. A
// decommitted page whose contents were lost is a miss.
ar_page *ar_page_cache_lookup(ar_file_page_index *fpi, uint64_t offset);

// Whether a page of `offset` is indexed; no reference is taken.
bool ar_page_cache_probe(ar_file_page_index *fpi, uint64_t offset);

// Hints for a lookup of `offset` soon after: they start fetching into the
// processor's caches what the lookup reads, and change nothing. Step 0
// fetches the index slot of the offset (without taking the mutex), step 1
// (once the slot is cached) the descriptor of the page found there.
void ar_page_cache_prefetch(ar_file_page_index *fpi, uint64_t offset, int step);

// Enters a new page into the cache under read (`write` false) or write: in
// use, on the locked list, indexed under its offset (a write replaces the
// page cached there). REQUIRES: state new, offset set, no I/O in progress.
void ar_page_cache_io_start(ar_page *page, bool write);

// Ends the page's read or write and wakes its readers.
// REQUIRES: in use, referenced, exactly one I/O flag set.
void ar_page_cache_io_done(ar_page *page);

// The last reference of `page` was put: keeps it on an LRU list or frees it,
// then shrinks the cache.
void ar_page_cache_add_lru(ar_page *page);

// Takes an unreferenced page (on an LRU or the decommitted list, no I/O)
// out of the cache; the caller frees it.
void ar_page_cache_remove(ar_page *page);

// Frees an unreferenced cached page; a page in use only leaves its index
// (it is freed when its last reference is put).
void ar_page_cache_invalidate_page(ar_page *page);

// Invalidates every indexed page of `fpi` with from <= offset < to, in
// offset order. Returns the number of pages.
uint64_t ar_page_cache_invalidate_page_range(ar_file_page_index *fpi, uint64_t from, uint64_t to);

// Frees or decommits unreferenced pages while the cache is over its limit.
void ar_page_cache_shrink(ar_page_cache *cache);

// ---- Internal (REQUIRE cache->lock) -------------------------------------------------------

ar_page_cache *ar_page_cache_of(const ar_page *page);

void ar_page_cache_add_lru_locked(ar_page_cache *cache, ar_page *page);
void ar_page_cache_remove_locked(ar_page_cache *cache, ar_page *page);
void ar_page_cache_invalidate_page_locked(ar_page_cache *cache, ar_page *page);
void ar_page_cache_shrink_locked(ar_page_cache *cache);
// Moves up to `n` of the oldest active pages to the inactive list when the
// active ones are at least 4 times the inactive ones. On the way, a page
// in use leaves the list and a page marked AR_PAGE_LRU_HIT goes back to
// the head unmarked; at most 4 x `n` pages are looked at.
void balance_active_inactive(ar_page_cache *cache, uint32_t n);
// Frees or decommits up to `n` of the oldest inactive pages.
void ar_page_cache_shrink_inactive(ar_page_cache *cache, uint32_t n);
// Frees a page that is in no cache list: uncounts its error, frees its
// private data and returns it to the pool (a bare descriptor is deleted).
void ar_page_release_locked(ar_page_cache *cache, ar_page *page);
// Frees the page's private data (hook, pointer, charge).
void page_free_priv(ar_page_cache *cache, ar_page *page);
void ar_page_set_error_locked(ar_page_cache *cache, ar_page *page, int code);
void ar_page_strip_data_locked(ar_page_cache *cache, ar_page *page);
// Takes the oldest decommitted page out of the cache for reuse, or NULL.
ar_page *ar_page_cache_take_decommitted_locked(ar_page_cache *cache);
