// Stream reads: extent lookups through the handle's view, the serving
// order (write buffer, in flight, cached decoded segment, stored segment)
// and the asynchronous read with its join.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

// Stubs until stream reads land.
void ar_stream_drop_cache(ar_stream *stream) { (void)stream; }

// Exported calls not yet built.
extern "C" ZEPX_API int ar_stream_read_async(ar_stream *, uint64_t, void *, uint32_t, uint32_t, ar_stream_read_ctx *, uint32_t *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int ar_stream_read_join(ar_stream_read_ctx *, uint32_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API void ar_stream_read_cancel(ar_stream_read_ctx *) {}
extern "C" ZEPX_API int ar_stream_read(ar_stream *, uint64_t, void *, uint32_t, uint32_t, uint32_t *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_stream_read(ar_stream *, uint64_t, void *, uint32_t, uint32_t *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_stream_read_simple(ar_stream *, uint64_t, void *, uint32_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_read_simple(ar_item *, uint8_t, uint64_t, void *, uint32_t) { return AR_E_NOT_SUPPORTED; }
