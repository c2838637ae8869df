// Segment statistics and the segment-header dump line.
#include "core/segment_stats.h"

#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstdio>

using ull = unsigned long long;

// Adds encoded segments into running totals, turns those totals into one log line, and dumps a
// single segment header as JSON. The caller owns the totals and must start them at zero.
void ar_segstats_update(archive *ar, uint64_t first_page, uint32_t pages, uint32_t zlen, uint32_t len,
                        ar_segstats *st) {
    (void)ar;
    (void)first_page;
    st->segments++;
    st->pages += pages;
    st->len += len;
    st->zlen += zlen;
    // Widened to 64 bits before multiplying. Two pages with zlen 5000 add 2 x 4088 - (5000 + 36) =
    // 3140 bytes; a segment larger than its pages would wrap the unsigned sum.
    st->padding += uint64_t(pages) * AR_SEGMENT_PAGE_PAYLOAD - (uint64_t(zlen) + AR_SEGMENT_HDR_SIZE);
}

void ar_segstats_log(uint32_t level, const archive *ar, const ar_segstats *st) {
    if (st->segments == 0)
        return;
    double bytes = double(st->pages) * 4096.0;
    // The early return above keeps this division from seeing zero segments.
    float avg = float(bytes / 1024.0) / float(st->segments);
    double ratio = st->len ? 100.0 * double(st->zlen) / double(st->len) : 0.0;
    double pad = bytes > 0 ? 100.0 * double(st->padding) / bytes : 0.0;
    evl_log(int(level), "ar#%u: seg=%.2f MB avg=%.2f KB user=%.2f MB ratio=%.2f%% pad=%llu (%.2f%%)", ar->file_id,
            bytes * 1e-6, double(avg), double(st->len) * 1e-6, ratio, ull(st->padding), pad);
}

int ar_segment_print(const char *prefix, uint64_t offset, const uint8_t hdr[AR_SEGMENT_HDR_SIZE]) {
    ar_segment_hdr h;
    ar_segment_hdr_decode(hdr, &h);
    // Checked before any output, so a rejected header leaves the surrounding JSON untouched.
    if (!ar_segment_magic_plain(&h) && !ar_segment_magic_encrypted(&h))
        return AR_E_CORRUPTED;
    printf("%s\"seg\": {\"offset\": %llu, \"magic\": \"%.*s\", \"version\": %u, \"len\": %u, \"zlen\": %u, "
           "\"key_id\": %u, \"compresssion\": %u, \"cache_level\": %u}",
           prefix, ull(offset), 2, h.magic, unsigned(h.version), h.len, h.zlen, h.key_id, unsigned(h.method),
           unsigned(h.cache_level));
    return 0;
}
