// The page memory pool: 4096-byte buffers carved from mmap'd chunks, reused
// last-in first-out; idle buffers beyond a quarter of the committed ones are
// reset (MADV_FREE) one at a time so that the system can reclaim them while
// the pool keeps the address range.
#include "io/page.h"

#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <sys/mman.h>

#include <cerrno>
#include <mutex>
#include <new>

namespace {

ar_page *new_descriptor() {
    void *mem = evl_malloc(sizeof(ar_page));
    return new (mem) ar_page;
}

// The destructor is called by hand because the object was placement-constructed in evl_malloc
// memory, which evl_free returns without running it.
void delete_descriptor(ar_page *page) {
    page->~ar_page();
    evl_free(page);
}

// Lets the system discard the page's memory; the next touch makes it usable
// again (reading zeros when it was discarded).
void reset_memory(void *buf) {
    // MADV_FREE leaves the old contents in place until the system needs the memory, which is what
    // gives ar_page_commit a chance to get them back. Where the kernel rejects it with EINVAL,
    // MADV_DONTNEED drops the contents at once.
    if (madvise(buf, AR_PAGE_SIZE, MADV_FREE) != 0 && errno == EINVAL)
        madvise(buf, AR_PAGE_SIZE, MADV_DONTNEED);
}

// A negative `bytes` moves the other way, from reset to committed. The sum of the two counters
// stays the same, so each page must be moved exactly once per change of its memory.
void move_to_reset(ar_mempool *pool, int64_t bytes) {
    pool->committed_bytes -= bytes;
    pool->reset_bytes += bytes;
}

}  // namespace

extern "C" ZEPX_API int ar_page_decommit_supported(void) { return 1; }

// Sets only the owner and the counters. The lists and the chunk vector are left as they are, so
// they must already be empty.
void ar_mempool_init(ar_mempool *pool, ar_page_cache *cache) {
    pool->cache = cache;
    pool->committed_bytes = 0;
    pool->reset_bytes = 0;
    pool->pages = 0;
    pool->free_pages = 0;
    pool->reset_pages = 0;
    pool->recommitted = 0;
    pool->lost = 0;
}

void ar_mempool_fini(ar_mempool *pool) {
    // Every buffer must be back on one of the two pool lists. A page still in use or held by the
    // cache would be left pointing into memory that is unmapped below.
    evl_assert(pool->pages == pool->free_pages + pool->reset_pages);
    auto drain = [](ar_page_pool_list &list) {
        while (!list.empty()) {
            ar_page *p = &list.front();
            list.pop_front();
            delete_descriptor(p);
        }
    };
    drain(pool->free_list);
    drain(pool->reset_list);
    for (const ar_mempool_chunk &c : pool->chunks)
        munmap(c.base, c.size);
    pool->chunks.clear();
    pool->committed_bytes = 0;
    pool->reset_bytes = 0;
    pool->pages = 0;
    pool->free_pages = 0;
    pool->reset_pages = 0;
}

// Changes the memory and the byte counters only; the page state and the cache lists are left to
// the caller. The buffer stays attached, so ar_page_commit can try to revive the page.
void ar_page_decommit(ar_page *page) {
    evl_assert(page->buf);
    reset_memory(page->buf);
    move_to_reset(page->pool, int64_t(AR_PAGE_SIZE));
}

// Returns 1 when the page is usable. Returns 0 when its contents were lost; the page has then left
// the cache and gone back to the pool, so the caller must not touch it again. Needs the cache's
// lock, since it changes pool counters and calls ar_page_cache_remove_locked.
int ar_page_commit(ar_page *page) {
    if (ar_page_state(page) != AR_PAGE_DECOMMITTED)
        return 1;
    // A lost page goes straight to __ar_page_free, which does not release private data, so there
    // must be none.
    evl_assert(page->buf && !page->priv);
    ar_mempool *pool = page->pool;
    page->flags |= AR_PAGE_RESET;
    // Touching the memory makes it usable again; discarded memory reads as
    // zeros, and no valid page has type 0.
    page->buf[AR_PAGE_OFF_MAGIC] = AR_PAGE_MAGIC;
    move_to_reset(pool, -int64_t(AR_PAGE_SIZE));
    // This read must follow the write to the magic byte. The write cancels a pending MADV_FREE, so
    // from then on the type byte is either the old one or zero; reading first would let the system
    // discard the page between the check and the write.
    if (page->buf[AR_PAGE_OFF_TYPE] != 0) {
        pool->recommitted++;
        return 1;
    }
    pool->lost++;
    ar_page_cache *cache = pool->cache;
    ar_page_cache_remove_locked(cache, page);
    ar_page_set_state(page, AR_PAGE_FREE);  // committed again: the free list, not the reset list
    __ar_page_free(pool, page);
    return 0;
}

// Requires the cache's lock. The page must be on no list and keeps its descriptor, which stays
// paired with the buffer while it waits in the pool.
void __ar_page_free(ar_mempool *pool, ar_page *page) {
    evl_assert(page->buf && !page->cache_link.is_linked() && !page->pool_link.is_linked());
    page->fpi = nullptr;
    // The bytes of a decommitted page were already moved by ar_page_decommit, so only the list and
    // the page count change here.
    if (ar_page_state(page) == AR_PAGE_DECOMMITTED) {
        ar_page_set_state(page, AR_PAGE_FREE_RESET);
        pool->reset_list.push_front(*page);
        pool->reset_pages++;
    } else {
        ar_page_set_state(page, AR_PAGE_FREE);
        pool->free_list.push_front(*page);
        pool->free_pages++;
    }
    uint32_t free_pages = pool->free_pages;
    uint32_t committed_pages = pool->pages - pool->reset_pages;
    // With 1000 committed pages, the 250th free one meets the quarter (250 * 4 >= 1000), provided
    // that is at least a chunk's worth. One page is reset, leaving 249 of 999, which is below the
    // limit again. Frees push at the front, so the back holds the page idle longest.
    if (free_pages >= AR_MEMPOOL_CHUNK_PAGES && uint64_t(free_pages) * 4 >= committed_pages) {
        ar_page *oldest = &pool->free_list.back();
        evl_assert(ar_page_state(oldest) == AR_PAGE_FREE);
        pool->free_list.pop_back();
        pool->free_pages--;
        reset_memory(oldest->buf);
        move_to_reset(pool, int64_t(AR_PAGE_SIZE));
        ar_page_set_state(oldest, AR_PAGE_FREE_RESET);
        pool->reset_list.push_front(*oldest);
        pool->reset_pages++;
    }
}

// Fills `out` from the cheapest source first: free pages, reset pages, decommitted pages of the
// cache, then a new mapping. It is all or nothing: on failure the pages taken so far return to the
// pool and the pointers left in `out` are not the caller's.
int ar_page_alloc(ar_file_page_index *fpi, ar_page **out, uint32_t n) {
    ar_page_cache *cache = fpi ? fpi->cache : ar_get_global_page_cache();
    ar_mempool *pool = &cache->pool;
    uint32_t got = 0;
    uint32_t from_free = 0;
    {
        std::unique_lock<std::mutex> g(cache->lock);
        while (got < n && !pool->free_list.empty()) {
            ar_page *p = &pool->free_list.front();
            pool->free_list.pop_front();
            pool->free_pages--;
            out[got++] = p;
        }
        from_free = got;
        while (got < n && !pool->reset_list.empty()) {
            ar_page *p = &pool->reset_list.front();
            pool->reset_list.pop_front();
            pool->reset_pages--;
            p->flags |= AR_PAGE_RESET;
            out[got++] = p;
        }
        // Decommitted pages may still hold recoverable cached data, so they are sacrificed only
        // once the pool has reached the decommit limit. Below it, new memory is mapped instead.
        if (got < n && uint64_t(pool->pages) * AR_PAGE_SIZE >= cache->decommit_limit) {
            while (got < n) {
                ar_page *p = ar_page_cache_take_decommitted_locked(cache);
                if (!p)
                    break;
                p->flags |= AR_PAGE_RESET;
                out[got++] = p;
            }
        }
        // Pages from the free list were already committed and are left out. With got = 10 and
        // from_free = 6, four pages (16384 bytes) move from reset to committed.
        move_to_reset(pool, -int64_t(got - from_free) * int64_t(AR_PAGE_SIZE));

        if (got < n) {
            uint32_t m = n - got;
            // Rounds up to whole chunks: one missing page maps one chunk, and one page more than a
            // chunk maps two.
            uint32_t chunk_pages = (m + AR_MEMPOOL_CHUNK_PAGES - 1) / AR_MEMPOOL_CHUNK_PAGES * AR_MEMPOOL_CHUNK_PAGES;
            size_t bytes = size_t(chunk_pages) * AR_PAGE_SIZE;
            // Other threads may use the pool during the mmap. The pages already taken are on no
            // list, so nobody else can hand them out.
            g.unlock();
            void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            g.lock();
            if (base == MAP_FAILED) {
                evl_log(EVL_LOG_ERR, "io#%u: failed to allocate %u pages %u bytes each", fpi ? fpi->file_nr : 0,
                        chunk_pages, unsigned(AR_PAGE_SIZE));
                // Back where each came from, in the same order; reset pages
                // (decommitted ones taken from the cache too) stay reset.
                for (uint32_t i = got; i-- > 0;) {
                    ar_page *p = out[i];
                    if (i < from_free) {
                        ar_page_set_state(p, AR_PAGE_FREE);
                        pool->free_list.push_front(*p);
                        pool->free_pages++;
                    } else {
                        ar_page_set_state(p, AR_PAGE_FREE_RESET);
                        pool->reset_list.push_front(*p);
                        pool->reset_pages++;
                    }
                }
                move_to_reset(pool, int64_t(got - from_free) * int64_t(AR_PAGE_SIZE));
                return AR_E_NO_MEMORY;
            }
            pool->chunks.push_back({base, bytes});
            pool->pages += chunk_pages;
            pool->committed_bytes += int64_t(bytes);
            auto *mem = static_cast<uint8_t *>(base);
            for (uint32_t i = 0; i < chunk_pages; i++) {
                ar_page *p = new_descriptor();
                p->pool = pool;
                p->buf = mem + size_t(i) * AR_PAGE_SIZE;
                // The first `m` pages complete the request. The surplus goes to the back of the
                // free list, behind recently used buffers.
                if (i < m) {
                    out[got++] = p;
                } else {
                    ar_page_set_state(p, AR_PAGE_FREE);
                    pool->free_list.push_back(*p);
                    pool->free_pages++;
                }
            }
        }
    }
    // The pages now belong to this call alone, so they are set up without the lock.
    for (uint32_t i = 0; i < n; i++)
        ar_page_init(fpi, out[i], out[i]->buf);
    return 0;
}

// Touches neither the pool nor the lock. ar_page_release_locked recognises such a page by its null
// buffer and deletes the descriptor.
ar_page *ar_page_alloc_nodata(ar_file_page_index *fpi) {
    ar_page *p = new_descriptor();
    ar_page_init(fpi, p, nullptr);
    return p;
}

void ar_page_release_locked(ar_page_cache *cache, ar_page *page) {
    evl_assert(!page->cache_link.is_linked());
    // The flag is cleared together with the decrement, so a page is uncounted at most once.
    if (page->flags & AR_PAGE_ERR_COUNTED) {
        page->flags &= uint8_t(~AR_PAGE_ERR_COUNTED);
        cache->errors--;
    }
    page_free_priv(cache, page);
    if (page->buf)
        __ar_page_free(page->pool, page);
    else
        delete_descriptor(page);
}

// Takes the cache's lock, which is not recursive; a caller that already holds it must use
// ar_page_release_locked.
void ar_page_free(ar_page *page) {
    if (!page)
        return;
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_release_locked(cache, page);
}

void ar_page_strip_data_locked(ar_page_cache *cache, ar_page *page) {
    if (!page->buf || get_page_type(page) != AR_PAGE_TYPE_DATA)
        return;
    // The pool tracks buffers through descriptors, so the buffer leaves with a fresh one while
    // `page` keeps its identity without data. The copied state lets __ar_page_free choose the
    // right list: a decommitted buffer must join the reset pages.
    ar_page *bare = new_descriptor();
    bare->pool = page->pool;
    bare->buf = page->buf;
    bare->state.store(page->state.load(std::memory_order_relaxed), std::memory_order_relaxed);
    page->buf = nullptr;
    __ar_page_free(bare->pool, bare);
}

void ar_page_strip_data(ar_page *page) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_strip_data_locked(cache, page);
}
