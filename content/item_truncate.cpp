// Truncation and hole punching of an opened stream, and its write queue
// size.
//
// Both hold the item's mutex, so they are ordered with the stream's writes,
// and run inside a transaction.
#include "content/archive_slice.h"
#include "content/item.h"
#include "content/item_ops.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

using ull = unsigned long long;

// Changes the size of an open stream, punches holes in it and reports its unwritten bytes. The
// exported calls refuse an item whose slice is no longer current, then start the transaction and
// take the item's mutex inside it; new code must keep that order. Shrinking removes data past the
// new size, and growing punches the added range.
int archive_item_truncate(ar_item *item, ar_stream *handle, uint64_t size) {
    archive *ar = item->ar;
    evl_mutex_guard g(&item->mutex);
    uint64_t old = item->stream->size;
    int r = 0;
    if (size < old) {
        size_t buffered = bufqueue_len(&item->buf);
        // Buffered bytes beyond the new size are flushed first, so the removal below can cover
        // them. With buf_start 4096 and 1000 bytes buffered, a size of 5000 flushes because 5096
        // is greater, while 6000 leaves the buffer alone.
        if (buffered && item->buf_start + buffered > size)
            (void)ar_item_flush_data(item, true);
        (void)ar_item_flush_segments(item);
        // Extents of older slices stay; reads stop at the size.
        ar_slice_stats_delta d = {};
        uint32_t sid = item->info.slice_id;
        // The slice range is the item's own slice at both ends, so data that older slices refer to
        // is not removed.
        r = archive_item_rm_data(ar, item->info.id, item->info.stream_id, size, sid, sid, &d);
        if (r == 0)
            r = ar_slice_update_stats(ar, &ar->cur_slice, &d);
    } else if (size > old) {
        // A handle is needed for growing alone; a caller that only shrinks may pass null. Growing
        // from 100 to 300 punches 200 bytes at offset 100.
        evl_assert(handle);
        r = ar_stream_punch_range(handle, old, size - old);
    }
    // Both copies of the size change together, and just on success. An unchanged size also gets
    // here and marks the main item dirty.
    if (r == 0) {
        item->stream->size = size;
        item->info.size = size;
        ar_item_main(item)->dirty = 1;
    }
    return r;
}

extern "C" ZEPX_API int archive_stream_truncate(ar_stream *stream, uint64_t size) {
    if (null_arg(nullptr, "archive_stream_truncate", !stream))
        return AR_E_INVALID;
    ar_item *item = stream->item;
    archive *ar = item->ar;
    const ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_stream_truncate(sid=%u,name=\"%.*s\",size=%llu,stream=%u,item=%llu)",
            ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(size), unsigned(i.stream_id), ull(i.id));
    if (i.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_stream_truncate(sid=%u,name=\"%.*s\",size=%llu,stream=%u,item=%llu), cur_slice=%u: "
                "slice has changed since item open",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(size), unsigned(i.stream_id),
                ull(i.id), ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int e = archive_get_write_error(ar))
        return e;
    ar_transaction_start(ar);
    int r = archive_item_truncate(item, stream, size);
    ar_transaction_finish(ar, r);
    return archive_get_write_error(ar);
}

extern "C" ZEPX_API int archive_stream_punch_hole(ar_stream *stream, uint64_t offset, uint64_t size) {
    if (null_arg(nullptr, "archive_stream_punch_hole", !stream))
        return AR_E_INVALID;
    ar_item *item = stream->item;
    archive *ar = item->ar;
    const ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8,
            "ar#%u: archive_stream_punch_hole(sid=%u,name=\"%.*s\",offset=%llu,size=%llu,stream=%u,item=%llu)",
            ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(offset), ull(size),
            unsigned(i.stream_id), ull(i.id));
    if (i.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_stream_punch_hole(sid=%u,name=\"%.*s\",offset=%llu,size=%llu,stream=%u,item=%llu), "
                "cur_slice=%u: slice has changed since item open",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(offset), ull(size),
                unsigned(i.stream_id), ull(i.id), ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int e = archive_check_write(ar))
        return e;
    // An empty hole is a success, but only after the slice and write checks, so their errors are
    // still reported.
    if (size == 0)
        return 0;
    ar_transaction_start(ar);
    int r;
    {
        // The inner scope drops the mutex before the transaction finishes.
        evl_mutex_guard g(&item->mutex);
        r = ar_stream_punch_range(stream, offset, size);
    }
    ar_transaction_finish(ar, r);
    return r;
}

extern "C" ZEPX_API uint64_t archive_stream_get_write_queue_size(const ar_stream *stream) {
    if (!stream)
        return 0;
    const ar_item *item = stream->item;
    // Adds the bytes still in the buffer to those counted as pending. The mutex is not taken, so
    // the sum is a momentary value.
    return bufqueue_len(&item->buf) + item->pending_bytes;
}
