// The segment write pipeline: creation, encoding, the ordered writer and
// the statistics of written segments.
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

// Stubs until the segment pipeline lands.

// Exported calls not yet built.
extern "C" ZEPX_API uint32_t get_segment_header_size(const archive *) { return 0; }
