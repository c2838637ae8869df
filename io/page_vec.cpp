// Page vectors.
#include "io/page_vec.h"

#include "io/archive_io.h"
#include "io/archive_io_read.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kPayload = PAGEVEC_PAYLOAD;

// Sets the type, zero-pads the payload after `used` bytes and fills the
// header with its CRC.
void finish_page(ar_page *page, uint8_t type, uint32_t used) {
    page->type = type;
    memset(page_data(page) + used, 0, kPayload - used);
    ar_page_fill_header(page);
}

int verify(const pagevec *v, ar_page *page) {
    const ar_io *io = v->io;
    return ar_page_parse_header(page, io, io->nr, io->flags & AR_IO_IGNORE_CRC);
}

}  // namespace

uint8_t *page_data(ar_page *page) {
    evl_assert(page->buf);
    return page->buf + AR_PAGE_HDR_SIZE;
}

// `pages` points into `v` itself, so a pagevec must not be copied or moved byte by byte. Nothing
// held before is released.
void pagevec_init(pagevec *v, ar_io *io) {
    v->count = 0;
    v->cap = PAGEVEC_INLINE;
    v->io = io;
    v->rq = &io->rq;
    v->pages = v->inline_pages;
}

// Puts one reference per page and returns to the inline array, so the vector can be filled again
// with the same io.
void pagevec_fini(pagevec *v) {
    while (v->count > 0)
        ar_page_put(v->pages[--v->count]);
    if (v->pages != v->inline_pages)
        evl_free(v->pages);
    v->pages = v->inline_pages;
    v->cap = PAGEVEC_INLINE;
}

// Only grows, and to exactly `cap` slots. The inline array is part of the struct and cannot be
// reallocated, so the first growth copies the pointers to the heap.
void pagevec_reserve(pagevec *v, uint32_t cap) {
    evl_assert(cap < PAGEVEC_MAX_SLOTS);
    if (cap <= v->cap)
        return;
    if (v->pages == v->inline_pages) {
        auto heap = static_cast<ar_page **>(evl_malloc(cap * sizeof(ar_page *)));
        memcpy(heap, v->inline_pages, v->count * sizeof(ar_page *));
        v->pages = heap;
    } else {
        v->pages = static_cast<ar_page **>(evl_realloc(v->pages, cap * sizeof(ar_page *)));
    }
    v->cap = cap;
}

// Takes over the caller's reference, which pagevec_fini puts later. Growth is by a fixed step, so
// callers that know the number of pages reserve it first.
void pagevec_add(pagevec *v, ar_page *page) {
    if (uint32_t(v->count) == v->cap)
        pagevec_reserve(v, v->cap + PAGEVEC_INLINE);
    v->pages[v->count++] = page;
}

int pagevec_alloc_pages(pagevec *v, uint32_t n) {
    evl_assert(v->count == 0);
    if (!n)
        return 0;
    pagevec_reserve(v, n);
    if (int r = ar_page_alloc(v->io->fpi, v->pages, n))
        return r;
    // Set only after success: a failed allocation leaves the count at 0, and pagevec_fini then
    // puts none of the stale pointers in the array.
    v->count = int32_t(n);
    return 0;
}

// Shrinking puts pages from the tail. Growing from 3 to 5 allocates two pages into slots 3 and 4,
// whose contents are not set; if that fails, the first three stay as they were.
int pagevec_resize(pagevec *v, int32_t n) {
    evl_assert(n >= 0);
    if (n <= v->count) {
        while (v->count > n)
            ar_page_put(v->pages[--v->count]);
        return 0;
    }
    pagevec_reserve(v, uint32_t(n));
    if (int r = ar_page_alloc(v->io->fpi, v->pages + v->count, uint32_t(n - v->count)))
        return r;
    v->count = n;
    return 0;
}

// Shares the pages by taking a reference on each, where pagevec_copy duplicates their contents.
// `dst` is initialised here, so pages it already held would be leaked.
void pagevec_clone(pagevec *dst, const pagevec *src) {
    pagevec_init(dst, src->io);
    pagevec_reserve(dst, uint32_t(src->count));
    for (int32_t i = 0; i < src->count; i++)
        pagevec_add(dst, ar_page_get(src->pages[i]));
}

// `dst` must be initialised and empty. Whole pages are copied, header included, so the CRC stays
// valid and is not computed again.
int pagevec_copy(pagevec *dst, const pagevec *src) {
    if (int r = pagevec_alloc_pages(dst, uint32_t(src->count)))
        return r;
    for (int32_t i = 0; i < src->count; i++) {
        const ar_page *s = src->pages[i];
        evl_assert(s->buf && !s->error);
        dst->pages[i]->type = s->type.load();
        memcpy(dst->pages[i]->buf, s->buf, AR_PAGE_SIZE);
    }
    return 0;
}

int pagevec_from_buf(pagevec *v, uint8_t type, const void *buf, uint32_t len) {
    uint32_t n = pagevec_pages_for(len);
    if (int r = pagevec_alloc_pages(v, n))
        return r;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < n; i++) {
        // With payloads of 4088 bytes, a `len` of 5000 puts 4088 bytes in the first page and 912
        // in the second, which finish_page pads with zeros.
        uint32_t used = std::min(kPayload, len - i * kPayload);
        memcpy(page_data(v->pages[i]), p + size_t(i) * kPayload, used);
        finish_page(v->pages[i], type, used);
    }
    return 0;
}

// Fills the pages `v` already has and returns how many were filled; the vector is not shortened to
// that number. Whatever one pull returns closes the page, so a short pull leaves padding after it
// and the next bytes start a new page.
int pagevec_copy_from_bufqueue(pagevec *v, uint8_t type, bufqueue *q, uint32_t len) {
    int filled = 0;
    while (filled < v->count && len) {
        ar_page *page = v->pages[filled];
        uint32_t used = uint32_t(bufqueue_pull(q, page_data(page), std::min(kPayload, len)));
        if (!used)
            break;
        finish_page(page, type, used);
        len -= used;
        filled++;
    }
    return filled;
}

int pagevec_from_bufqueue(pagevec *v, uint8_t type, bufqueue *q, uint32_t len) {
    // Enough queued bytes are required up front because the pages are allocated for the full `len`
    // and all of them must be filled.
    evl_assert(len <= bufqueue_len(q));
    if (int r = pagevec_alloc_pages(v, pagevec_pages_for(len)))
        return r;
    int filled = pagevec_copy_from_bufqueue(v, type, q, len);
    evl_assert(filled == v->count);
    return 0;
}

// `skip` and `len` count payload bytes, with headers left out. A `type` of 0 accepts any page;
// otherwise skipped pages are checked too. On an error `buf` may already be partly written.
int pagevec_copy_to_buf(const pagevec *v, uint8_t type, void *buf, uint32_t skip, uint32_t len) {
    const ar_io *io = v->io;
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    for (int32_t i = 0; i < v->count && done < len; i++) {
        ar_page *page = v->pages[i];
        uint8_t t = page->type;
        if (type && t != type) {
            char vs[64];
            evl_log(EVL_LOG_ERR, "io#%u: pagevec_copy_to_buf: wrong page type (type=%d, offs=%llu%s), expected %d",
                    io->nr, t, (unsigned long long)page->offset,
                    vol_offs_str(EVL_LOG_ERR, vs, sizeof vs, io, nullptr, page->offset), type);
            return AR_E_CORRUPTED;
        }
        // With 4088-byte payloads, a skip of 5000 passes over the first page and starts 912 bytes
        // into the second.
        if (skip >= kPayload) {
            skip -= kPayload;
            continue;
        }
        uint32_t n = std::min(kPayload - skip, len - done);
        memcpy(out + done, page_data(page) + skip, n);
        done += n;
        skip = 0;
    }
    if (done < len) {
        uint64_t first = v->count ? v->pages[0]->offset : AR_PAGE_NO_OFFSET;
        char vs[64];
        evl_log(EVL_LOG_ERR, "io#%u: pagevec_copy_to_buf: read %u bytes from %d pages at offs=%llu%s, but still need %u/%u",
                io->nr, done, v->count, (unsigned long long)first,
                v->count ? vol_offs_str(EVL_LOG_ERR, vs, sizeof vs, io, nullptr, first) : "", len - done, len);
        return AR_E_CORRUPTED;
    }
    return 0;
}

// The result covers whole payloads, so it includes the zero padding of the last page; the real
// length must come from elsewhere. The caller frees the buffer with evl_free.
int pagevec_to_buf(const pagevec *v, uint8_t type, uint8_t **out) {
    uint32_t len = uint32_t(v->count) * kPayload;
    auto buf = static_cast<uint8_t *>(evl_malloc(std::max<uint32_t>(len, 1)));
    if (int r = pagevec_copy_to_buf(v, type, buf, 0, len)) {
        evl_free(buf);
        *out = nullptr;
        return r;
    }
    *out = buf;
    return 0;
}

// `v` must be empty. On an error it keeps all its pages, including later ones that were not waited
// for, and the caller still has to call pagevec_fini.
int pagevec_read(pagevec *v, uint64_t offset, uint32_t len, uint8_t tag) {
    ar_io *io = v->io;
    if (evl_log_lvl(EVL_LOG_DEBUG8)) {
        char vs[64];
        evl_log(EVL_LOG_DEBUG8, "io#%u: pagevec_read offs=%llu%s, len=%d", io->nr, (unsigned long long)offset,
                vol_offs_str(EVL_LOG_DEBUG8, vs, sizeof vs, io, nullptr, offset), int(len));
    }
    evl_assert(v->count == 0);
    uint32_t n = pagevec_pages_for(len);
    pagevec_reserve(v, n);
    // Start every read before waiting, so that neighbours merge into requests.
    uint64_t queued = v->rq->queued;
    for (uint32_t i = 0; i < n; i++)
        pagevec_add(v, ar_page_read_lookup(v->rq, offset + uint64_t(i) * AR_PAGE_SIZE, tag));
    // With no pages there is no pages[0] to pass.
    if (n)
        ar_io_read_queue_kick(v->rq, queued, v->pages[0]);
    for (uint32_t i = 0; i < n; i++) {
        ar_page_io_wait(v->pages[i]);
        if (int r = verify(v, v->pages[i]))
            return r;
    }
    return 0;
}

// A page can come back without a buffer, for instance after ar_page_strip_data. Such pages are
// read again so that every page has its data on success.
int pagevec_read_full(pagevec *v, uint64_t offset, uint32_t len, uint8_t tag) {
    if (int r = pagevec_read(v, offset, len, tag))
        return r;
    for (int32_t i = 0; i < v->count; i++) {
        ar_page *old = v->pages[i];
        if (old->buf)
            continue;
        // The bare page has to leave the index first, or the new read could find it again. The
        // reference held in `v` keeps it alive, so its offset can still be read.
        ar_page_cache_invalidate_page(old);
        ar_page *page;
        if (int r = ar_page_read(v->io, old->offset, tag, &page))
            return r;
        // Put only once the replacement has arrived: if the read fails, `v` still owns the old
        // page and pagevec_fini puts it once.
        ar_page_put(old);
        // Stored before the check so that a page failing it is also released by pagevec_fini.
        v->pages[i] = page;
        if (int r = verify(v, page))
            return r;
    }
    return 0;
}

// Pages go to consecutive offsets: starting at 8192, the third page is written at 16384. The first
// error ends the loop, with the earlier pages already handed to ar_page_write.
int pagevec_write(pagevec *v, uint64_t offset, uint8_t tag) {
    for (int32_t i = 0; i < v->count; i++) {
        v->pages[i]->offset = offset + uint64_t(i) * AR_PAGE_SIZE;
        if (int r = ar_page_write(v->io, tag, v->pages[i]))
            return r;
    }
    return 0;
}
