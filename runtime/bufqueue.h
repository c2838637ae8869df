// Byte queues built of pieces, and refcounted shared buffers.
//
// A bufqueue is a FIFO of bytes kept as a sequence of pieces, each one
//  - owned memory, allocated by the queue and freed once consumed;
//  - a reference to the caller's bytes, not owned: they must stay unchanged
//    until consumed or until __bufqueue_copy_referenced() copied them;
//  - a counted reference into an evl_shbuf, put once consumed.
// Appends are amortised O(1); reads at an offset find their piece by binary
// search. A queue has no lock: one thread or coroutine uses it at a time.
// A zero-filled bufqueue is a valid empty queue, as is one after
// bufqueue_init(); it may be moved with memcpy. Lengths and offsets are in
// bytes from the head of the queue.
//
// Shared buffers may be held from any thread (the count is atomic); their
// bytes are not protected, holders agree on who writes.
#pragma once

#include <zepx/evl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct evl_shbuf {
    std::atomic<int32_t> refs;
    uint8_t *data;
    size_t size;
    void (*release)(void *data, void *arg);  // evl_shbuf_wrap only
    void *release_arg;
};

// evl_shbuf_alloc, _wrap, _get, _put, _data and _size are declared in
// <zepx/evl.h>.
inline int32_t evl_shbuf_refs(const evl_shbuf *b) { return b->refs.load(std::memory_order_acquire); }

enum bufqueue_piece_kind : uint8_t {
    BUFQUEUE_OWNED = 1,
    BUFQUEUE_REFERENCE = 2,
    BUFQUEUE_SHBUF = 3,
};

struct bufqueue_piece {
    const uint8_t *data;  // first queued byte of the piece
    size_t len;           // queued bytes of the piece, never 0
    size_t pos;           // stream position of data[0]
    union {
        void *block;       // BUFQUEUE_OWNED: the evl_malloc block holding data
        evl_shbuf *shbuf;  // BUFQUEUE_SHBUF: the reference held
    };
    uint8_t kind;
};

struct bufqueue {
    bufqueue_piece *pieces;  // pieces[first .. first + count) are queued
    uint32_t first;
    uint32_t count;
    uint32_t cap;
    size_t head;  // stream position of the first queued byte
    size_t tail;  // stream position after the last queued byte
};

void bufqueue_init(bufqueue *q);
// Drops every piece; the queue is empty (and usable) afterwards.
void bufqueue_fini(bufqueue *q);

inline size_t bufqueue_len(const bufqueue *q) { return q->tail - q->head; }

// Appends a copy of `len` bytes (small copies share the last owned piece).
void bufqueue_put_copy(bufqueue *q, const void *data, size_t len);
// Appends the first `len` bytes of `block` (from evl_malloc) and takes
// ownership of the block. REQUIRES: len <= evl_alloc_size(block), len > 0.
void bufqueue_put_owned(bufqueue *q, void *block, size_t len);
// Appends a reference to `len` bytes of the caller, who keeps them unchanged
// until they are consumed or __bufqueue_copy_referenced() ran.
void __bufqueue_put_reference(bufqueue *q, const void *data, size_t len);
// Appends `len` bytes at `data` inside `b`, taking a reference on `b`.
// REQUIRES: [data, data + len) lies within b's bytes.
void __bufqueue_put_shbuf(bufqueue *q, evl_shbuf *b, const void *data, size_t len);
// Replaces every reference piece by an owned copy; afterwards the caller may
// reuse the bytes it passed to __bufqueue_put_reference.
void __bufqueue_copy_referenced(bufqueue *q);

// Copies up to `len` bytes starting `offset` bytes into the queue without
// consuming them. Returns the number copied (0 when offset >= length).
size_t bufqueue_peek(const bufqueue *q, size_t offset, void *dst, size_t len);
// Drops the first `len` bytes. REQUIRES: len <= bufqueue_len(q).
void bufqueue_consume(bufqueue *q, size_t len);
// bufqueue_peek at offset 0, then consumes what it copied. Returns that count.
size_t bufqueue_pull(bufqueue *q, void *dst, size_t len);

// When the first `len` (> 0) bytes lie in one shared-buffer piece: sets
// *data to their address and returns the shared buffer with a new reference
// (the caller puts it). Otherwise returns NULL and leaves *data alone.
evl_shbuf *bufqueue_peek_shbuf(const bufqueue *q, size_t len, const uint8_t **data);

// CRC-32C (evl_crc32up chained from 0) of bytes [offset, offset + len).
// REQUIRES: offset + len <= bufqueue_len(q).
uint32_t bufqueue_crc32(const bufqueue *q, size_t offset, size_t len);

// Appends all of `src` to `dst`; `src` is left empty. REQUIRES: dst != src.
void bufqueue_move(bufqueue *dst, bufqueue *src);

// Walks the contiguous spans of bytes [offset, offset + len) of a queue
// (clipped to its length). Any change to the queue invalidates the iterator.
struct bufqueue_iter {
    const bufqueue *q;
    uint32_t idx;  // index into q->pieces of the next span
    size_t skip;   // bytes of that piece before the span
    size_t left;   // bytes still to visit
};
void bufqueue_iter_init(bufqueue_iter *it, const bufqueue *q, size_t offset, size_t len);
// Returns the next span in *data, *len; false when the range is exhausted.
bool bufqueue_iter_next(bufqueue_iter *it, const uint8_t **data, size_t *len);

// Calls fn(const uint8_t *data, size_t len) for each span of the range.
template <typename F>
void bufqueue_for_each(const bufqueue *q, size_t offset, size_t len, F &&fn) {
    bufqueue_iter it;
    bufqueue_iter_init(&it, q, offset, len);
    const uint8_t *p;
    size_t n;
    while (bufqueue_iter_next(&it, &p, &n))
        fn(p, n);
}
