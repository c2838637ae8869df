// Opened items: the archive's opened-items tree, their life, sync and
// flush, and the stream handles.
#include "content/item.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

void ar_item_inc_ext_gen(archive *ar, uint64_t data_id) {
    auto it = ar->opened_items.find({data_id, ar->cur_slice.sid});
    if (it != ar->opened_items.end())
        it->second->ext_gen++;
}

// Exported calls not yet built.
extern "C" ZEPX_API int archive_item_get_read_stream(ar_item *, uint8_t, ar_stream **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_get_write_stream(ar_item *, uint8_t, ar_stream **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_stream_close(ar_stream *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_stream_flush(ar_stream *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API ar_item * archive_stream_get_item(const ar_stream *) { return nullptr; }
extern "C" ZEPX_API archive * archive_stream_get_ar(const ar_stream *) { return nullptr; }
extern "C" ZEPX_API const ar_stream_info * archive_stream_get_info(const ar_stream *) { return nullptr; }
extern "C" ZEPX_API evl_context * archive_stream_get_proc(const ar_stream *) { return nullptr; }
extern "C" ZEPX_API uint64_t archive_stream_get_size(const ar_stream *) { return 0; }
