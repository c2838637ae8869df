// Byte queues of owned, referenced and shared pieces.
//
// Pieces live in one array; the queued ones are [first, first + count).
// Consumption advances `first`, appends fill the end; when the end is
// reached the live pieces slide down if at least half the array is dead,
// else the array doubles. Each piece records the stream position of its
// first byte, so an offset is found by binary search.

#include "runtime/bufqueue.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Small copies get at least this much room so that later ones can join them.
constexpr size_t kMinOwnedBlock = 512;

// Reference pieces fall through, since their bytes belong to the caller. The queue's indices are
// left to the caller to update.
void release_piece(bufqueue_piece &p) {
    if (p.kind == BUFQUEUE_OWNED)
        evl_free(p.block);
    else if (p.kind == BUFQUEUE_SHBUF)
        evl_shbuf_put(p.shbuf);
}

bufqueue_piece *last_piece(bufqueue *q) { return q->count ? &q->pieces[q->first + q->count - 1] : nullptr; }

// Appends a piece of `len` bytes at the tail and returns it.
bufqueue_piece *push_piece(bufqueue *q, uint8_t kind, const void *data, size_t len) {
    if (q->first + q->count == q->cap) {
        // With cap 8, first 5 and count 3, the three live pieces slide to slot 0 and leave five
        // free slots; with first 3 and count 5 the array doubles to 16. Either way, piece pointers
        // obtained before the call become stale.
        if (q->first && q->first >= q->count) {
            memmove(q->pieces, q->pieces + q->first, q->count * sizeof(bufqueue_piece));
            q->first = 0;
        } else {
            uint32_t cap = q->cap ? q->cap * 2 : 8;
            q->pieces = static_cast<bufqueue_piece *>(evl_realloc(q->pieces, cap * sizeof(bufqueue_piece)));
            q->cap = cap;
        }
    }
    bufqueue_piece *p = &q->pieces[q->first + q->count++];
    p->data = static_cast<const uint8_t *>(data);
    p->len = len;
    // Each piece starts where the previous one ended, and lengths are never 0, so positions
    // strictly increase; find_piece depends on that order.
    p->pos = q->tail;
    p->block = nullptr;
    p->kind = kind;
    q->tail += len;
    return p;
}

// Index of the piece holding stream position `pos`. REQUIRES: head <= pos < tail.
uint32_t find_piece(const bufqueue *q, size_t pos) {
    const bufqueue_piece *begin = q->pieces + q->first;
    const bufqueue_piece *end = begin + q->count;
    const bufqueue_piece *it =
        std::upper_bound(begin, end, pos, [](size_t v, const bufqueue_piece &p) { return v < p.pos; });
    // upper_bound gives the first piece starting after pos, so the one before it holds the byte.
    // With first 0 and pieces at positions 0, 100 and 250, pos 100 finds index 2 and returns 1.
    return uint32_t(it - q->pieces) - 1;
}

void free_shbuf(evl_shbuf *b) {
    // The callback and its arguments are read out first because the header is gone by the time the
    // callback runs. A buffer from evl_shbuf_alloc has no callback: its bytes share the header's
    // block and go with it.
    void (*release)(void *, void *) = b->release;
    void *data = b->data, *arg = b->release_arg;
    b->~evl_shbuf();
    evl_free(b);
    if (release)
        release(data, arg);
}

}  // namespace

extern "C" ZEPX_API evl_shbuf *evl_shbuf_alloc(size_t size) {
    // Rounds the header up to a multiple of 16, so the data has the same 16-byte alignment as the
    // block; a 40-byte header would put the data at offset 48.
    constexpr size_t kHead = (sizeof(evl_shbuf) + 15) & ~size_t(15);
    if (size > SIZE_MAX - kHead)
        evl_bug("evl_shbuf_alloc: %zu bytes overflow", size);
    void *mem = evl_malloc(kHead + size);
    auto *b = new (mem) evl_shbuf{};
    b->refs.store(1, std::memory_order_relaxed);
    b->data = static_cast<uint8_t *>(mem) + kHead;
    b->size = size;
    return b;
}

extern "C" ZEPX_API evl_shbuf *evl_shbuf_wrap(void *data, size_t size, void (*release)(void *data, void *arg), void *arg) {
    // Only the header is allocated here. The bytes stay where they are, and with a null release
    // they are left alone when the last reference goes.
    auto *b = new (evl_malloc(sizeof(evl_shbuf))) evl_shbuf{};
    b->refs.store(1, std::memory_order_relaxed);
    b->data = static_cast<uint8_t *>(data);
    b->size = size;
    b->release = release;
    b->release_arg = arg;
    return b;
}

extern "C" ZEPX_API evl_shbuf *evl_shbuf_get(evl_shbuf *b) {
    // Relaxed order is enough because the caller must already hold a reference, which keeps the
    // buffer alive during the increment.
    int32_t old = b->refs.fetch_add(1, std::memory_order_relaxed);
    if (old <= 0)
        evl_bug("evl_shbuf_get on a released buffer %p (refs %d)", static_cast<void *>(b), old);
    return b;
}

extern "C" ZEPX_API void evl_shbuf_put(evl_shbuf *b) {
    if (!b)
        return;
    // Release order publishes this holder's writes, and acquire order lets the last holder see
    // everyone's before it frees the buffer.
    int32_t old = b->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1)
        free_shbuf(b);
    else if (old <= 0)
        evl_bug("evl_shbuf_put on a released buffer %p (refs %d)", static_cast<void *>(b), old);
}

extern "C" ZEPX_API uint8_t *evl_shbuf_data(const evl_shbuf *b) { return b->data; }
extern "C" ZEPX_API size_t evl_shbuf_size(const evl_shbuf *b) { return b->size; }

void bufqueue_init(bufqueue *q) { *q = bufqueue{}; }

void bufqueue_fini(bufqueue *q) {
    for (uint32_t i = q->first; i < q->first + q->count; i++)
        release_piece(q->pieces[i]);
    evl_free(q->pieces);
    bufqueue_init(q);
}

void bufqueue_put_copy(bufqueue *q, const void *data, size_t len) {
    if (!len)
        return;
    bufqueue_piece *last = last_piece(q);
    if (last && last->kind == BUFQUEUE_OWNED) {
        // Room is measured to the end of the allocation, not to the length asked for. After a
        // 100-byte copy into a 512-byte block, a 300-byte copy still fits in the 412 bytes left.
        // Blocks handed over through bufqueue_put_owned are filled up the same way.
        auto *end = static_cast<const uint8_t *>(last->block) + evl_alloc_size(last->block);
        uint8_t *at = const_cast<uint8_t *>(last->data + last->len);
        if (size_t(end - at) >= len) {
            memcpy(at, data, len);
            last->len += len;
            q->tail += len;
            return;
        }
    }
    void *block = evl_malloc(std::max(len, kMinOwnedBlock));
    memcpy(block, data, len);
    push_piece(q, BUFQUEUE_OWNED, block, len)->block = block;
}

void bufqueue_put_owned(bufqueue *q, void *block, size_t len) {
    evl_assert(len > 0 && len <= evl_alloc_size(block));
    push_piece(q, BUFQUEUE_OWNED, block, len)->block = block;
}

void __bufqueue_put_reference(bufqueue *q, const void *data, size_t len) {
    if (len)
        push_piece(q, BUFQUEUE_REFERENCE, data, len);
}

void __bufqueue_put_shbuf(bufqueue *q, evl_shbuf *b, const void *data, size_t len) {
    auto *p = static_cast<const uint8_t *>(data);
    // Comparing by subtraction avoids overflow in offset + len: at offset 60 of a 100-byte buffer,
    // len may be at most 40.
    evl_assert(p >= b->data && len <= b->size && size_t(p - b->data) <= b->size - len);
    if (len)
        push_piece(q, BUFQUEUE_SHBUF, data, len)->shbuf = evl_shbuf_get(b);
}

void __bufqueue_copy_referenced(bufqueue *q) {
    for (uint32_t i = q->first; i < q->first + q->count; i++) {
        bufqueue_piece &p = q->pieces[i];
        if (p.kind != BUFQUEUE_REFERENCE)
            continue;
        void *block = evl_malloc(p.len);
        memcpy(block, p.data, p.len);
        // Length and stream position stay as they were, so offsets into the queue remain valid.
        p.data = static_cast<const uint8_t *>(block);
        p.block = block;
        p.kind = BUFQUEUE_OWNED;
    }
}

void bufqueue_iter_init(bufqueue_iter *it, const bufqueue *q, size_t offset, size_t len) {
    size_t avail = bufqueue_len(q);
    it->q = q;
    // find_piece needs a position before the tail, so an empty range stops here; with left at 0
    // the iterator never looks at idx.
    if (offset >= avail || !len) {
        it->idx = 0;
        it->skip = 0;
        it->left = 0;
        return;
    }
    size_t pos = q->head + offset;
    it->idx = find_piece(q, pos);
    // With head 30 and a second piece of 50 bytes at position 100, offset 90 means position 120:
    // idx names that piece, skip is 20 and left is at most 30.
    it->skip = pos - q->pieces[it->idx].pos;
    it->left = std::min(len, avail - offset);
}

bool bufqueue_iter_next(bufqueue_iter *it, const uint8_t **data, size_t *len) {
    if (!it->left)
        return false;
    const bufqueue_piece &p = it->q->pieces[it->idx];
    size_t n = std::min(p.len - it->skip, it->left);
    *data = p.data + it->skip;
    *len = n;
    it->left -= n;
    it->idx++;
    // Only the first span can start inside a piece; later ones begin at the piece's first byte.
    it->skip = 0;
    return true;
}

size_t bufqueue_peek(const bufqueue *q, size_t offset, void *dst, size_t len) {
    auto *out = static_cast<uint8_t *>(dst);
    size_t done = 0;
    bufqueue_for_each(q, offset, len, [&](const uint8_t *p, size_t n) {
        memcpy(out + done, p, n);
        done += n;
    });
    return done;
}

void bufqueue_consume(bufqueue *q, size_t len) {
    evl_assert(len <= bufqueue_len(q));
    q->head += len;
    while (len) {
        bufqueue_piece &p = q->pieces[q->first];
        if (p.len > len) {
            // Data, length and position move together, so the piece's position still equals head.
            // The block pointer stays put, as it is what must be freed later.
            p.data += len;
            p.len -= len;
            p.pos += len;
            break;
        }
        len -= p.len;
        release_piece(p);
        q->first++;
        q->count--;
    }
    // Restarting at slot 0 lets the next appends use the whole array. Head and tail are not reset;
    // stream positions just keep counting.
    if (!q->count)
        q->first = 0;
}

size_t bufqueue_pull(bufqueue *q, void *dst, size_t len) {
    // Peek clips the count to what is queued, so the consume that follows cannot trip its
    // assertion.
    size_t n = bufqueue_peek(q, 0, dst, len);
    bufqueue_consume(q, n);
    return n;
}

evl_shbuf *bufqueue_peek_shbuf(const bufqueue *q, size_t len, const uint8_t **data) {
    if (!len || !q->count)
        return nullptr;
    // Only the first piece is examined: a range that continues into a second piece gives null,
    // even if both lie in the same shared buffer.
    const bufqueue_piece &p = q->pieces[q->first];
    if (p.kind != BUFQUEUE_SHBUF || p.len < len)
        return nullptr;
    *data = p.data;
    return evl_shbuf_get(p.shbuf);
}

uint32_t bufqueue_crc32(const bufqueue *q, size_t offset, size_t len) {
    // The iterator would silently clip a range that is too long and give the checksum of fewer
    // bytes, hence the check up front.
    evl_assert(offset <= bufqueue_len(q) && len <= bufqueue_len(q) - offset);
    uint32_t crc = 0;
    bufqueue_for_each(q, offset, len, [&](const uint8_t *p, size_t n) { crc = evl_crc32up(crc, p, n); });
    return crc;
}

void bufqueue_move(bufqueue *dst, bufqueue *src) {
    evl_assert(dst != src);
    if (!src->count)
        return;
    if (!dst->count) {
        // An emptied queue can still own its array, which is freed before the source's array, head
        // and tail are taken over whole.
        evl_free(dst->pieces);
        *dst = *src;
        bufqueue_init(src);
        return;
    }
    for (uint32_t i = src->first; i < src->first + src->count; i++) {
        bufqueue_piece piece = src->pieces[i];
        bufqueue_piece *p = push_piece(dst, piece.kind, piece.data, piece.len);
        // Keeps the position push_piece assigned in dst, then copies the rest, including the block
        // or shared-buffer pointer. Ownership moves with it, so no reference count changes.
        piece.pos = p->pos;
        *p = piece;
    }
    // Frees the array alone; bufqueue_fini would also release the pieces that dst now owns.
    evl_free(src->pieces);
    bufqueue_init(src);
}
