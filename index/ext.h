// Extents of the data map: the decoded key and value (`dmap_ext`,
// `dmap_ext_info`, declared in <zepx/lsm_item.h>) and their stored layout.
//
// Stored on disk: do not change. Big-endian, fixed sizes.
//
// Key, 31 bytes:
//   offset 0   u64  stream data id
//   offset 8   u64  offset in the stream
//   offset 16  u24  length (bits 23..0)
//   offset 19  u32  slice id
//   offset 23  u64  write sequence
//
// Value, 10 bytes:
//   offset 0   u64  segment id
//   offset 8   u16  slot: 16-byte units into a packed segment's decoded
//                   data, or DMAP_SLOT_DEDICATED
#pragma once

#include <zepx/lsm_item.h>

#include <cstddef>
#include <cstdint>

struct dmap_ext_ondisk {
    uint8_t id[8];
    uint8_t offset[8];
    uint8_t len[3];
    uint8_t slice_id[4];
    uint8_t seq[8];
};

struct dmap_ext_info_ondisk {
    uint8_t segment_id[8];
    uint8_t slot[2];
};

constexpr size_t DMAP_EXT_OFF_ID = 0;
constexpr size_t DMAP_EXT_OFF_OFFSET = 8;
constexpr size_t DMAP_EXT_OFF_LEN = 16;
constexpr size_t DMAP_EXT_OFF_SLICE = 19;
constexpr size_t DMAP_EXT_OFF_SEQ = 23;

constexpr size_t DMAP_INFO_OFF_SEGMENT = 0;
constexpr size_t DMAP_INFO_OFF_SLOT = 8;

// Bytes per slot unit: byte position in the segment = slot x 16.
constexpr uint32_t DMAP_SLOT_UNIT = 16;

// The map's maximum extent length when its descriptor gives none; a
// descriptor's value must not exceed DMAP_EXT_LEN_LIMIT.
constexpr uint32_t DMAP_MAX_EXT_LEN_DEFAULT = 0x100000;

static_assert(sizeof(dmap_ext_ondisk) == DMAP_EXT_ONDISK_SIZE);
static_assert(offsetof(dmap_ext_ondisk, id) == DMAP_EXT_OFF_ID);
static_assert(offsetof(dmap_ext_ondisk, offset) == DMAP_EXT_OFF_OFFSET);
static_assert(offsetof(dmap_ext_ondisk, len) == DMAP_EXT_OFF_LEN);
static_assert(offsetof(dmap_ext_ondisk, slice_id) == DMAP_EXT_OFF_SLICE);
static_assert(offsetof(dmap_ext_ondisk, seq) == DMAP_EXT_OFF_SEQ);
static_assert(sizeof(dmap_ext_info_ondisk) == DMAP_EXT_INFO_ONDISK_SIZE);
static_assert(offsetof(dmap_ext_info_ondisk, segment_id) == DMAP_INFO_OFF_SEGMENT);
static_assert(offsetof(dmap_ext_info_ondisk, slot) == DMAP_INFO_OFF_SLOT);
static_assert(DMAP_EXT_LEN_LIMIT == (1u << 24) - 1, "the length field has 24 bits");
static_assert(DMAP_MAX_EXT_LEN_DEFAULT <= DMAP_EXT_LEN_LIMIT);
