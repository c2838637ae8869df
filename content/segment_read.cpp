// Stored-segment reads and decoding, in-flight reads and the segment-map
// bookkeeping.
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

// Stubs until segment reads land.
ar_segment *ar_segment_find_inflight(archive *, uint64_t) { return nullptr; }

// Exported calls not yet built.
extern "C" ZEPX_API int ar_segment_read(ar_io_read_queue *, uint64_t, uint32_t, uint8_t, ar_page **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int ar_segment_read_payload(archive *, uint64_t, uint32_t, uint8_t, uint8_t **) { return AR_E_NOT_SUPPORTED; }
