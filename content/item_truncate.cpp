// Truncation of an opened stream: cutting the buffer, handing segments over
// and setting the size; growth overlays the new range with holes.
#include "content/item.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

int archive_item_truncate(ar_item *item, ar_stream *handle, uint64_t size) {
    evl_mutex_guard g(&item->mutex);
    uint64_t old = item->stream->size;
    int r = 0;
    if (size < old) {
        size_t buffered = bufqueue_len(&item->buf);
        if (buffered && item->buf_start + buffered > size)
            (void)ar_item_flush_data(item, true);
        (void)ar_item_flush_segments(item);
        // TODO(deletion): remove this slice's extents at or past `size` (archive_item_rm_data).
    } else if (size > old) {
        evl_assert(handle);
        r = ar_stream_punch_range(handle, old, size - old);
    }
    if (r == 0) {
        item->stream->size = size;
        item->info.size = size;
        ar_item_main(item)->dirty = 1;
    }
    return r;
}
