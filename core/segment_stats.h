// Statistics of encoded segments and the segment-header dump line.
//
// The archive keeps one record (`ar_segstats`, core/archive.h) of the
// segments its pipeline encoded; validation keeps one per run. The close
// and the statistics dump log it, the page dump prints segment headers.
//
// Threads: the caller's; nothing here suspends or locks.
#pragma once

#include "core/segment_format.h"

#include <cstdint>

struct archive;
struct ar_segstats;

// Adds one segment of `pages` pages at page `first_page` with stored length
// `zlen` and decoded length `len`: segments + 1, pages, len, zlen and the
// padding pages x 4088 - (zlen + 36).
void ar_segstats_update(archive *ar, uint64_t first_page, uint32_t pages, uint32_t zlen, uint32_t len,
                        ar_segstats *st);

// "ar#%u: seg=%.2f MB avg=%.2f KB user=%.2f MB ratio=%.2f%% pad=%llu
// (%.2f%%)" at `level`; nothing when no segment was counted.
void ar_segstats_log(uint32_t level, const archive *ar, const ar_segstats *st);

// Prints (stdout) the JSON of the 36 header bytes `hdr` of the segment at
// byte `offset`, after `prefix`. 0, or -5003 (nothing printed) when the
// magic is neither "SG" nor "SE".
[[nodiscard]] int ar_segment_print(const char *prefix, uint64_t offset, const uint8_t hdr[AR_SEGMENT_HDR_SIZE]);
