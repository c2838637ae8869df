// Stream writes: the write buffer, chunk cutting, packing, the hand-over of
// segments to the writer, extents and hole overlays.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_content.h"
#include "runtime/evl_log.h"

#include "index/lsm_data_map.h"

#include <zepx/ar_error.h>

using ull = unsigned long long;

int ar_ext_add(archive *ar, uint64_t data_id, uint64_t seq, uint64_t offset, uint32_t len, uint16_t slot,
               uint64_t segment_id) {
    dmap_ext ext = {data_id, offset, len, ar->cur_slice.sid, seq};
    dmap_ext_info info = {segment_id, slot};
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ext: %llu:%u:%llu:(%llu:%llu), val=%llu:%llu", ar->file_id, ull(data_id),
            ext.slice_id, ull(seq), ull(offset), ull(offset + len), ull(segment_id), ull(slot));
    return lsm_dmap_add(ar->data_map, &ext, &info);
}

// Stubs until the write road lands.
int ar_item_flush_data(ar_item *item, bool final) {
    (void)final;
    evl_assert(bufqueue_len(&item->buf) == 0);
    return 0;
}

int ar_item_flush_segments(ar_item *item) {
    evl_assert(item->pending_bytes == 0);
    return 0;
}

int ar_stream_punch_range(ar_stream *, uint64_t, uint64_t) { return AR_E_NOT_SUPPORTED; }

void archive_flush_items(archive *ar, bool final) {
    (void)final;
    evl_assert(ar->opened_items_cnt == 0);
}

// Exported calls not yet built.
extern "C" ZEPX_API int archive_stream_write_shbuf(ar_stream *, uint64_t, const void *, uint32_t, evl_shbuf *, uint8_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_stream_write(ar_stream *, uint64_t, const void *, uint32_t, uint8_t) { return AR_E_NOT_SUPPORTED; }
