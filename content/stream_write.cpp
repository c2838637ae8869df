// Stream writes: the write buffer, chunk cutting, packing, the hand-over of
// segments to the writer, extents and hole overlays.
//
// Queue counters: a written byte enters "items_write_queue" at the write and
// leaves it when its chunk is packed, when its dedicated segment is handed
// to the write queue, or when the buffer is dropped by a write error. An
// open packing segment counts AR_PACK_SEG_SIZE in "sg_delayed_queue" until
// it is submitted; queued segments count their length in "sg_write_queue"
// (ar_segment_queue) until the writer frees them.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_content.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include "index/lsm.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <cstring>

using ull = unsigned long long;

namespace {

// Subtracts `n` from a queue counter that must hold at least `n`.
void counter_sub(std::atomic<uint64_t> &c, uint64_t n) {
    uint64_t old = c.fetch_sub(n, std::memory_order_relaxed);
    evl_assert(old >= n);
}

// The error path of cutting: keeps the error, drops the buffered bytes and
// wakes throttled writers.
void flush_data_failed(ar_item *item, int err) {
    archive *ar = item->ar;
    archive_set_write_error(ar, err);
    counter_sub(ar_items_write_queue, bufqueue_len(&item->buf));
    bufqueue_fini(&item->buf);
    archive_unthrottle_write(ar);
}

// Chunking settings out of range cannot be cut with (the header stores
// them unchecked): -5003.
int check_chunking(const archive *ar) {
    if (ar->chunking_alg == 1)
        return 0;
    if (ar->hash_window_width >= 1 && ar->hash_window_width <= 4096 && ar->hash_window_step >= 1 &&
        ar->hash_window_step <= 0x10000 && ar->hash_bits >= 1 && ar->hash_bits <= 16)
        return 0;
    evl_log(EVL_LOG_ERR, "ar#%u: invalid chunking parameters: width=%u step=%u bits=%u", ar->file_id,
            ar->hash_window_width, ar->hash_window_step, ar->hash_bits);
    return AR_E_CORRUPTED;
}

// Cuts a dedicated chunk of `n` bytes at the head of the buffer. 0 or the
// extent's error (the segment is then freed).
int cut_dedicated(ar_item *item, uint32_t n, uint64_t seq) {
    archive *ar = item->ar;
    ar_segment *seg = ar_segment_new(ar);
    seg->nr_chunks = 1;
    seg->refs = 1;
    seg->data_id = item->info.id;
    seg->seq = seq;
    seg->offset = item->buf_start;
    seg->ext_len = n;
    seg->len = n;
    seg->slot = item->info.stream_id;
    seg->cache_level = item->attr;
    const uint8_t *data = nullptr;
    if (evl_shbuf *b = bufqueue_peek_shbuf(&item->buf, n, &data)) {
        seg->shbuf = b;
        seg->raw = const_cast<uint8_t *>(data);
    } else {
        seg->raw = static_cast<uint8_t *>(evl_malloc(n));
        seg->raw_owned = 1;
        seg->raw_cap = n;
        size_t got = bufqueue_peek(&item->buf, 0, seg->raw, n);
        evl_assert(got == n);
    }
    item->large_chunks = 1;
    if (int r = ar_ext_add(ar, item->info.id, seq, item->buf_start, n, AR_SLOT_DEDICATED, seg->id)) {
        ar_segment_free(seg);
        return r;
    }
    item->pending.push_back(seg);
    item->pending_bytes += n;
    ar_segment_compress(seg);
    return 0;
}

// Packs a chunk of `n` bytes at the head of the buffer into the packing
// segment of the item's stream id. 0 or the extent's error (the chunk is
// then taken out of the segment again).
int cut_packed(ar_item *item, uint32_t n, uint64_t seq) {
    archive *ar = item->ar;
    ar_segment *seg = ar_get_pack_buffer(ar, item->info.stream_id, item->attr, n);
    uint32_t pos = seg->len;
    evl_assert(pos % 16 == 0 && pos + n <= seg->raw_cap);
    size_t got = bufqueue_peek(&item->buf, 0, seg->raw + pos, n);
    evl_assert(got == n);
    seg->nr_chunks++;
    seg->refs++;
    seg->len += n;
    if (int r = ar_ext_add(ar, item->info.id, seq, item->buf_start, n, uint16_t(pos / 16), seg->id)) {
        seg->nr_chunks--;
        seg->refs--;
        seg->len = pos;
        return r;
    }
    counter_sub(ar_items_write_queue, n);
    return 0;
}

// Where a data piece may begin again after a hole that ends at `from`: the
// offset of the first extent of stream `id` beginning at or after
// from - max_len (no earlier extent reaches `from`), when that lies past
// `from`; else `from` itself. UINT64_MAX when the stream has no extent
// there. Lets a write far past the size skip an empty stretch at once.
int next_data_start(archive *ar, uint64_t id, uint64_t from, uint64_t *out) {
    uint32_t max_len = ar->data_map->max_ext_len;
    lsm_iter it;
    lsm_iter_init(ar->data_map, &it);
    int r = lsm_dmap_lookup_raw(&it, id, from > max_len ? from - max_len : 0);
    *out = UINT64_MAX;
    if (r > 0) {
        dmap_ext e{};
        r = lsm_key2dmap_ext(&it.key, &e);
        if (r == 0)
            *out = std::max(e.offset, from);
    }
    lsm_iter_release(&it);
    return r < 0 ? r : 0;
}

}  // namespace

int ar_ext_add(archive *ar, uint64_t data_id, uint64_t seq, uint64_t offset, uint32_t len, uint16_t slot,
               uint64_t segment_id) {
    dmap_ext ext = {data_id, offset, len, ar->cur_slice.sid, seq};
    dmap_ext_info info = {segment_id, slot};
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ext: %llu:%u:%llu:(%llu:%llu), val=%llu:%llu", ar->file_id, ull(data_id),
            ext.slice_id, ull(seq), ull(offset), ull(offset + len), ull(segment_id), ull(slot));
    return lsm_dmap_add(ar->data_map, &ext, &info);
}

// ---- Cutting and handing over ------------------------------------------------------------

int ar_item_flush_data(ar_item *item, bool final) {
    archive *ar = item->ar;
    int cut = 0;
    if (bufqueue_len(&item->buf)) {
        if (int r = check_chunking(ar)) {
            flush_data_failed(item, r);
            return 0;
        }
    }
    while (bufqueue_len(&item->buf)) {
        uint32_t n = ar_item_chunk_size(item, final);
        if (!n)
            break;
        if (int err = archive_get_write_error(ar)) {
            flush_data_failed(item, err);
            break;
        }
        ar->user_bytes += n;
        ar->cur_slice.user_size += n;
        uint64_t seq = ++ar->cur_slice_hdr_val64;
        int r = n > AR_PACKED_CHUNK_MAX || item->large_chunks ? cut_dedicated(item, n, seq)
                                                               : cut_packed(item, n, seq);
        if (r) {
            flush_data_failed(item, r);
            break;
        }
        bufqueue_consume(&item->buf, n);
        item->buf_start += n;
        item->ext_gen++;
        cut = 1;
    }
    int handed = 0;
    if (item->pending_bytes &&
        (item->pending_bytes >= AR_ITEM_PENDING_FLUSH || ar->last_flush_data_id == item->info.id))
        handed = ar_item_flush_segments(item);
    return cut + handed;
}

int ar_item_flush_segments(ar_item *item) {
    if (!item->pending_bytes)
        return 0;
    archive *ar = item->ar;
    for (ar_segment *seg : item->pending)
        ar_segment_queue(ar, seg);
    item->pending.clear();
    counter_sub(ar_items_write_queue, item->pending_bytes);
    item->pending_bytes = 0;
    ar->last_flush_data_id = item->info.id;
    ar_write_segments(ar);
    return 1;
}

ar_segment *ar_get_pack_buffer(archive *ar, uint8_t slot, uint8_t attr, uint32_t len) {
    evl_assert(len > 0 && len <= AR_PACKED_CHUNK_MAX);
    while (ar_segment *seg = ar->pack_slots[slot]) {
        uint32_t pos = (seg->len + 15) & ~uint32_t(15);
        if (seg->cache_level == attr && pos + len <= AR_PACK_SEG_SIZE && seg->nr_chunks < AR_PACK_SEG_CHUNKS) {
            memset(seg->raw + seg->len, 0, pos - seg->len);
            seg->len = pos;
            return seg;
        }
        archive_small_segment_flush(ar, slot);
    }
    ar_segment *seg = ar_segment_new(ar);
    seg->raw = static_cast<uint8_t *>(evl_malloc(AR_PACK_SEG_SIZE));
    seg->raw_owned = 1;
    seg->raw_cap = AR_PACK_SEG_SIZE;
    seg->slot = slot;
    seg->cache_level = attr;
    ar->pack_slots[slot] = seg;
    ar_sg_delayed_queue += AR_PACK_SEG_SIZE;
    return seg;
}

void archive_small_segment_flush(archive *ar, uint8_t slot) {
    ar_segment *seg = ar->pack_slots[slot];
    if (!seg)
        return;
    ar->pack_slots[slot] = nullptr;
    counter_sub(ar_sg_delayed_queue, AR_PACK_SEG_SIZE);
    // A segment whose only chunk lost its extent holds nothing to write.
    if (!seg->nr_chunks) {
        ar_segment_free(seg);
        return;
    }
    ar_segment_queue(ar, seg);
    ar->last_flush_data_id = 0;
    ar_segment_compress(seg);
    ar_write_segments(ar);
}

void archive_flush_items(archive *ar, bool final) {
    // The tree may change while a flush waits: the next item is found from
    // the key of the one still referenced.
    ar_item *prev = nullptr;
    std::pair<uint64_t, uint32_t> key{};
    for (;;) {
        auto it = prev ? ar->opened_items.upper_bound(key) : ar->opened_items.begin();
        if (it == ar->opened_items.end())
            break;
        ar_item *item = it->second;
        key = it->first;
        ar_item_get(item);
        if (prev)
            ar_item_put(prev);
        prev = item;
        (void)ar_item_flush(item, final);
    }
    if (prev)
        ar_item_put(prev);
    for (unsigned slot = 0; slot < 256; slot++)
        archive_small_segment_flush(ar, uint8_t(slot));
    if (final)
        ar_write_segments_wait(ar);
}

// ---- Hole overlays ------------------------------------------------------------------------

int ar_stream_punch_range(ar_stream *stream, uint64_t offset, uint64_t len) {
    ar_item *item = stream->item;
    archive *ar = item->ar;
    uint64_t end = len > UINT64_MAX - offset ? UINT64_MAX : offset + len;
    size_t buffered = bufqueue_len(&item->buf);
    if (buffered && item->buf_start < end && item->buf_start + buffered > offset)
        (void)ar_item_flush_data(item, true);

    uint32_t max_len = ar->data_map->max_ext_len;
    evl_assert(max_len > 0);
    uint64_t pos = offset;
    while (pos < end) {
        ar_stream_piece piece;
        int r = lookup_stream_ext(stream, pos, end, &piece);
        if (r <= 0)
            return r;
        if (piece.segment_id == 0) {
            uint64_t next = piece.offset + piece.len;
            evl_assert(next > pos);
            if (next < end) {
                if (int e = next_data_start(ar, item->info.id, next, &next))
                    return e;
            }
            pos = next;
            continue;
        }
        pos = std::max(pos, piece.offset);
        if (pos >= end)
            break;
        uint32_t n = uint32_t(std::min<uint64_t>(end - pos, max_len));
        if (int e = ar_ext_add(ar, item->info.id, ++ar->cur_slice_hdr_val64, pos, n, 0, 0))
            return e;
        item->ext_gen++;
        pos += n;
    }
    return 0;
}

// ---- Writes --------------------------------------------------------------------------------

extern "C" ZEPX_API int archive_stream_write_shbuf(ar_stream *stream, uint64_t offset, const void *data,
                                                   uint32_t len, evl_shbuf *shbuf, uint8_t attr) {
    if (!stream || (len && !data)) {
        evl_log(EVL_LOG_ERR, "archive_stream_write: %s, rc=%d", !stream ? "no stream given" : "no data given",
                AR_E_INVALID);
        return AR_E_INVALID;
    }
    ar_item *item = stream->item;
    archive *ar = item->ar;
    const ar_name &name = item->info.name;
    evl_log(EVL_LOG_DEBUG8,
            "ar#%u: archive_stream_write(sid=%u,name=\"%.*s\",offset=%llu,size=%u,stream=%u,item=%llu)",
            ar->file_id, item->info.slice_id, int(name.len), name.data, ull(offset), len, item->info.stream_id,
            ull(item->info.id));
    if (item->info.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_stream_write(sid=%u,name=\"%.*s\",offset=%llu,size=%u,stream=%u,item=%llu), "
                "cur_slice=%u: slice has changed since item open",
                ar->file_id, item->info.slice_id, int(name.len), name.data, ull(offset), len,
                item->info.stream_id, ull(item->info.id), ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int err = archive_get_write_error(ar))
        return err;
    if (!len)
        return 0;
    if (offset > UINT64_MAX - len) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_stream_write: offset %llu + size %u is past the end of a stream, rc=%d",
                ar->file_id, ull(offset), len, AR_E_INVALID);
        return AR_E_INVALID;
    }
    if (shbuf) {
        auto *p = static_cast<const uint8_t *>(data);
        uint8_t *b = evl_shbuf_data(shbuf);
        if (p < b || len > evl_shbuf_size(shbuf) || size_t(p - b) > evl_shbuf_size(shbuf) - len) {
            evl_log(EVL_LOG_ERR, "ar#%u: archive_stream_write: data does not lie in the shared buffer, rc=%d",
                    ar->file_id, AR_E_INVALID);
            return AR_E_INVALID;
        }
    }

    archive_throttle_write(ar);
    ar_items_write_queue += len;
    ar->user_bytes_written += len;

    ar_transaction_start(ar);
    evl_co_mutex_lock(&item->mutex);
    size_t buffered = bufqueue_len(&item->buf);
    if (buffered && (offset != item->buf_start + buffered || attr != item->attr)) {
        item->large_chunks = 1;
        (void)ar_item_flush_data(item, true);
    }
    if (!bufqueue_len(&item->buf))
        item->buf_start = offset;
    item->attr = attr;
    if (shbuf)
        __bufqueue_put_shbuf(&item->buf, shbuf, data, len);
    else
        __bufqueue_put_reference(&item->buf, data, len);
    (void)ar_item_flush_data(item, false);
    __bufqueue_copy_referenced(&item->buf);

    int r = 0;
    ar_stream_info *si = item->stream;
    if (si->size < offset)
        r = ar_stream_punch_range(stream, si->size, offset - si->size);
    ar_item *main = ar_item_main(item);
    if (r == 0 && (offset + len > si->size || main->info.complete)) {
        si->size = std::max(si->size, offset + len);
        item->info.size = si->size;
        // A write to a completed item reopens it: the record written at the
        // next sync is an incomplete one, as after a new user value (a
        // completed record is never dirty). Taking a write handle reopens
        // the item already; this holds whatever handle the write comes by.
        main->info.complete = 0;
        main->dirty = 1;
    }
    evl_co_mutex_unlock(&item->mutex);
    ar_transaction_finish(ar, r);
    return archive_get_write_error(ar);
}

extern "C" ZEPX_API int archive_stream_write(ar_stream *stream, uint64_t offset, const void *data, uint32_t len,
                                             uint8_t attr) {
    return archive_stream_write_shbuf(stream, offset, data, len, nullptr, attr);
}
