// Page vectors: runs of pages of one I/O object at consecutive 4096-byte
// offsets whose payloads (bytes 8 to 4095 of each page) form one byte
// stream. Headers, index nodes, segments and Golomb filters travel as page
// vectors: built from a buffer or a buffer queue, copied out, read as a run
// of pages and written at an offset.
//
// Each slot holds one reference on its page. The first 129 slots are inline;
// more move the array to the heap. A vector is used by one coroutine at a
// time; reads and writes run in coroutines of the I/O object's context and
// suspend where they say so.
#pragma once

#include <cstdint>

struct ar_io;
struct ar_io_read_queue;
struct ar_page;
struct bufqueue;

constexpr uint32_t PAGEVEC_INLINE = 129;
constexpr uint32_t PAGEVEC_MAX_SLOTS = 0x7FFFF;  // exclusive
constexpr uint32_t PAGEVEC_PAYLOAD = 4088;

struct pagevec {
    int32_t count = 0;
    uint32_t cap = PAGEVEC_INLINE;
    ar_io *io = nullptr;
    ar_io_read_queue *rq = nullptr;   // reads go through it; the object's own by default
    ar_page **pages = inline_pages;   // inline_pages, or a heap array
    ar_page *inline_pages[PAGEVEC_INLINE] = {};

    pagevec() = default;
    pagevec(const pagevec &) = delete;
    pagevec &operator=(const pagevec &) = delete;
};

// Pages for `n` payload bytes: ceil(n / 4088).
inline uint32_t pagevec_pages_for(uint64_t n) {
    return uint32_t((n + PAGEVEC_PAYLOAD - 1) / PAGEVEC_PAYLOAD);
}

// The payload of a page (buffer + 8). REQUIRES: the page has a buffer.
uint8_t *page_data(ar_page *page);

// Empty, capacity 129, reads through the object's own queue.
void pagevec_init(pagevec *v, ar_io *io);

// Puts every page (last first), frees a heap array; the vector is empty and
// inline afterwards, still on its I/O object and queue.
void pagevec_fini(pagevec *v);

// Grows the array to hold at least `cap` slots. REQUIRES: cap < 0x7FFFF.
void pagevec_reserve(pagevec *v, uint32_t cap);

// Appends `page`; the caller's reference passes to the vector. A full array
// grows by 129 slots.
void pagevec_add(pagevec *v, ar_page *page);

// Fills the empty vector with `n` new pages. Returns 0, or -5009 with the
// vector still empty. REQUIRES: the vector is empty.
[[nodiscard]] int pagevec_alloc_pages(pagevec *v, uint32_t n);

// Puts the pages beyond `n` (last first) or appends new pages up to `n`.
// Returns 0, or -5009 with the count unchanged. REQUIRES: n >= 0.
[[nodiscard]] int pagevec_resize(pagevec *v, int32_t n);

// Initialises `dst` on the source's I/O object and adds every page of `src`
// with a new reference.
void pagevec_clone(pagevec *dst, const pagevec *src);

// Copies `src` page by page (cached type and 4096 bytes) into new pages of
// the empty `dst`. Returns 0 or -5009 (dst stays empty).
// REQUIRES: dst empty; every source page has a buffer and no error.
[[nodiscard]] int pagevec_copy(pagevec *dst, const pagevec *src);

// Builds pages of `type` from `len` bytes of `buf`: ceil(len / 4088) new
// pages, the last payload zero-padded, each header and CRC filled. Returns 0
// (also for len 0, which allocates nothing) or -5009 (the vector stays
// empty). REQUIRES: the vector is empty.
[[nodiscard]] int pagevec_from_buf(pagevec *v, uint8_t type, const void *buf, uint32_t len);

// Fills the vector's pages in order from the first `len` bytes of `q`
// (consumed), as pagevec_from_buf does; stops when the pages or the bytes
// run out. Returns the number of pages filled.
[[nodiscard]] int pagevec_copy_from_bufqueue(pagevec *v, uint8_t type, bufqueue *q, uint32_t len);

// pagevec_from_buf from a buffer queue, consuming `len` bytes of it.
// REQUIRES: the vector is empty; len <= the bytes queued.
[[nodiscard]] int pagevec_from_bufqueue(pagevec *v, uint8_t type, bufqueue *q, uint32_t len);

// Copies `len` payload bytes starting `skip` bytes into the payload stream
// to `buf`. With a non-zero `type`, a page of another cached type fails the
// copy; so do pages that run out before `len` bytes. Both log at error level
// and return -5003. REQUIRES: the pages visited have buffers.
[[nodiscard]] int pagevec_copy_to_buf(const pagevec *v, uint8_t type, void *buf, uint32_t skip, uint32_t len);

// The whole payload stream in a new buffer of count x 4088 bytes (free with
// evl_free). Returns 0, or the copy's error with *out null.
[[nodiscard]] int pagevec_to_buf(const pagevec *v, uint8_t type, uint8_t **out);

// Reads the ceil(len / 4088) pages at offset, offset + 4096, ... through the
// vector's queue: starts every read, appends the pages, then waits for each
// in order and verifies it (honouring the object's ignore-CRC setting).
// Returns 0 or the first error; the pages stay in the vector either way.
// Suspends. REQUIRES: the vector is empty.
[[nodiscard]] int pagevec_read(pagevec *v, uint64_t offset, uint32_t len, uint8_t tag);

// pagevec_read, then every page the cache gave back without a buffer (a
// DATA page whose buffer was returned) is dropped from the cache, read
// again, replaced in the vector and verified. Returns 0 or the first error.
// Suspends.
[[nodiscard]] int pagevec_read_full(pagevec *v, uint64_t offset, uint32_t len, uint8_t tag);

// Sets the pages' offsets to offset, offset + 4096, ... and queues each for
// writing with `tag`. Returns 0 or the first error; pages queued before it
// stay queued.
[[nodiscard]] int pagevec_write(pagevec *v, uint64_t offset, uint8_t tag);
