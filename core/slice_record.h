// The slice record: the 132-byte stored form of a slice, kept as the value
// of the slice map (key: the slice id as a 4-byte big-endian number) and
// twice in the archive header (current and last slice), with its codec and
// JSON print. The in-memory record and the type and feature texts are in
// <zepx/ar_slice.h>.
//
// Pure functions on caller buffers, safe from any thread; none suspends.
// Broken REQUIRES lines are fatal.
#pragma once

#include <zepx/ar_slice.h>

#include <cstddef>
#include <cstdint>

struct archive;

// Stored on disk: do not change. Big-endian.
struct ar_slice_disk {
    uint8_t uuid[16];             // 0
    uint8_t ctime[8];             // 16  ms
    uint8_t ftime[8];             // 24  ms
    uint8_t user_size[8];         // 32
    uint8_t compr_size[8];        // 40
    uint8_t last_full_sid[4];     // 48
    uint8_t base_full_sid[4];     // 52
    uint8_t items_added[4];       // 56
    uint8_t items_changed[4];     // 60
    uint8_t items_removed[4];     // 64
    uint8_t flags;                // 68  AR_SLICE_DISK_*
    uint8_t last_segment_id[8];   // 69  unaligned
    uint8_t features[4];          // 77  unaligned
    uint8_t data_size[8];         // 81  unaligned
    uint8_t zero[43];             // 89
};
constexpr size_t AR_SLICE_DISK_SIZE = 132;
static_assert(sizeof(ar_slice_disk) == AR_SLICE_DISK_SIZE);
static_assert(offsetof(ar_slice_disk, last_full_sid) == 48);
static_assert(offsetof(ar_slice_disk, items_removed) == 64);
static_assert(offsetof(ar_slice_disk, flags) == 68);
static_assert(offsetof(ar_slice_disk, last_segment_id) == 69);
static_assert(offsetof(ar_slice_disk, features) == 77);
static_assert(offsetof(ar_slice_disk, data_size) == 81);
static_assert(offsetof(ar_slice_disk, zero) == 89);

// ar_slice_disk.flags
enum : uint8_t {
    AR_SLICE_DISK_TYPE_MASK = 0x3,
    AR_SLICE_DISK_USER_INC = 0x4,
    AR_SLICE_DISK_USER_DIFF = 0x8,
    AR_SLICE_DISK_DELETED = 0x80,
    AR_SLICE_DISK_DECODE_TYPE = 0x73,  // what the decoder keeps as the type
};

// Encodes `info` (its sid and complete mark are not stored); bytes 89 to
// 131 are zeroed.
void ar_slice_to_disk(const ar_slice_info *info, ar_slice_disk *rec);

// Decodes a record into `info`; sid and complete are left as they are.
void ar_slice_from_disk(const ar_slice_disk *rec, ar_slice_info *info);

// Decodes a slice-map value. REQUIRES: len >= 132.
void lsm_val2slice_meta(const uint8_t *val, uint32_t len, ar_slice_info *info);

// True when the slice is not deleted and is not the archive's current slice.
bool slice_is_complete(const archive *ar, const ar_slice_info *info);

// Prints `"name": {...}` of a record to standard output; `sid_be` is the
// slice id in big-endian byte order. Returns printf's result.
int archive_hdr_slice_print(const char *name, const uint8_t sid_be[4], const ar_slice_disk *rec);
