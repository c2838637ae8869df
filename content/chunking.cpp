// Chunk lengths: content-defined cuts over the write buffer, and fixed-size
// cuts sized so that a chunk and its segment header fill whole pages.
//
// Content-defined cuts are taken only at candidate positions
// c = d + 64 KiB + k * step from the buffer start, where d aligns the
// candidates to multiples of the hash window step in stream offsets. A
// candidate qualifies when the CRC-32C of the window of `width` bytes ending
// at it has its low `bits` bits clear. A chunk is at most 512 KiB less the
// start's misalignment, so a chunk of maximum length ends on a step
// boundary too and the cuts of one content do not depend on how the host
// split its writes.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <algorithm>

uint32_t ar_hb_chunk_size(const bufqueue *q, uint64_t start, bool final, uint32_t width, uint32_t step,
                          uint32_t bits) {
    size_t len = bufqueue_len(q);
    evl_assert(len > 0);
    evl_assert(step >= 1 && step <= 0x10000 && width >= 1 && width <= AR_CHUNK_MIN && bits >= 1 && bits <= 32);
    if (len < AR_CHUNK_MAX || (final && len == AR_CHUNK_MAX))
        return final ? uint32_t(len) : 0;

    uint32_t skew = uint32_t(start % step);
    uint32_t limit = uint32_t(std::min<size_t>(len, AR_CHUNK_MAX - skew));
    uint32_t first = (skew ? step - skew : 0) + AR_CHUNK_MIN;
    uint32_t mask = bits >= 32 ? UINT32_MAX : (uint32_t(1) << bits) - 1;
    for (uint32_t c = first; c < limit; c += step)
        if ((bufqueue_crc32(q, c - width, width) & mask) == 0)
            return c;
    return limit;
}

uint32_t ar_fixed_chunk_size(size_t len, bool final, uint32_t hdr_size) {
    uint32_t chunk = AR_FIXED_CHUNK_BASE - hdr_size;
    if (len >= size_t(chunk) + AR_CHUNK_MIN)
        return chunk;
    return final ? uint32_t(len) : 0;
}

uint32_t ar_item_chunk_size(ar_item *item, bool final) {
    archive *ar = item->ar;
    if (ar->chunking_alg == 1)
        return ar_fixed_chunk_size(bufqueue_len(&item->buf), final, get_segment_header_size(ar));
    return ar_hb_chunk_size(&item->buf, item->buf_start, final, ar->hash_window_width, ar->hash_window_step,
                            ar->hash_bits);
}
