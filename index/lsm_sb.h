// Stored formats of the LSM index shared by the map superblock and the tree
// pages: the "L-SB" superblock with its level records, and the packed-entry
// payload (entry layouts, deleted-map words, varints, LZ4 blocks, the
// encoding byte).
//
// Stored on disk: do not change. All integers are big-endian.
//
// Superblock: a 376-byte header, then zlen bytes of c0 image.
//
//   offset 0    4   magic "L-SB"
//   offset 4    1   version, 2
//   offset 5    1   nr_ctree: disk levels in use (levels in use - 2), 0..10
//   offset 6    1   nr_max_ctree: maximum levels - 2
//   offset 7    1   0
//   offset 8    4   seq of the tree
//   offset 12   4   maximum extent length
//   offset 16   4   key size (0 variable)
//   offset 20   4   value size (0 variable)
//   offset 24   320 10 level records for levels 2..11; unused ones zero
//   offset 344  1   c0 encoding
//   offset 345  1   0
//   offset 346  2   c0 entry count
//   offset 348  4   zlen: bytes of c0 image after the header
//   offset 352  4   len: packed c0 entries before compression and encryption
//   offset 356  20  zero
//
// Level record (32 bytes): u64 root page offset (all ones: empty level),
// u64 byte size, u32 generation, u32 zero, u64 entry count.
//
// Encoding byte: bits 0-6 compression (0 plain, 1 LZ4), bit 7 the payload
// was encrypted after compression.
//
// Packed entries: fixed layout (key size not 0) is the key bytes, then the
// value bytes unless the entry is a tombstone; variable layout is varint key
// length, varint value length (0 for a tombstone), key bytes, value bytes.
// A varint holds 7 bits per byte, least significant group first, bit 7 set
// on every byte but the last, at most 4 bytes.
//
// Deleted-map words (c0 images and leaves): before each group of at most 24
// entries, live mask | (entries in the group << 24); bit i clear marks entry
// i of the group a tombstone. A group also ends at the end of every raw
// block; no word is written for an empty group.
//
// LZ4 payload: blocks {u32 zlen, u32 len, zlen bytes} produced on one LZ4
// stream over raw blocks that lie back to back, so that a block may refer to
// the bytes of earlier ones.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t LSM_SB_MAGIC[4] = {'L', '-', 'S', 'B'};
constexpr uint8_t LSM_SB_VERSION = 2;
constexpr uint32_t LSM_SB_HDR_SIZE = 376;
constexpr uint32_t LSM_SB_LEVELS = 10;       // level records: levels 2..11
constexpr uint32_t LSM_SB_LEVEL_SIZE = 32;
constexpr uint64_t LSM_SB_ROOT_NONE = UINT64_MAX;

// Largest c0 (in accounted bytes) kept inside the superblock at a flush, and
// the most entries a c0 image holds.
constexpr uint32_t LSM_SB_C0_MAX = 16384;
constexpr uint32_t LSM_SB_C0_MAX_ENTRIES = 65535;

// Encoding byte.
constexpr uint8_t LSM_ENC_PLAIN = 0;
constexpr uint8_t LSM_ENC_LZ4 = 1;
constexpr uint8_t LSM_ENC_COMPR_MASK = 0x7F;
constexpr uint8_t LSM_ENC_ENCRYPTED = 0x80;

// Deleted-map words.
constexpr uint32_t LSM_DMAP_WORD_SIZE = 4;
constexpr uint32_t LSM_DMAP_GROUP = 24;
constexpr uint32_t LSM_DMAP_MASK = (1u << LSM_DMAP_GROUP) - 1;

// Varints and LZ4 blocks.
constexpr uint32_t LSM_VARINT_MAX = 4;
constexpr uint32_t LSM_LZ4_BLOCK_HDR = 8;  // u32 zlen, u32 len
// Output room kept beside a raw block: its header and LZ4's fixed growth.
// A raw block of b bytes is tried in room r when r > 24, with
// b = r - 24 - (r - 23) / 256, so that the block and its header fit.
constexpr uint32_t LSM_LZ4_BLOCK_SLACK = 24;

struct lsm_sb_level_disk {
    uint8_t root_be[8];
    uint8_t size_be[8];
    uint8_t gen_be[4];
    uint8_t zero[4];
    uint8_t nr_be[8];
};

struct lsm_sb_disk {
    uint8_t magic[4];
    uint8_t version;
    uint8_t nr_ctree;
    uint8_t nr_max_ctree;
    uint8_t zero0;
    uint8_t seq_be[4];
    uint8_t max_ext_len_be[4];
    uint8_t key_size_be[4];
    uint8_t val_size_be[4];
    lsm_sb_level_disk levels[LSM_SB_LEVELS];
    uint8_t c0_encoding;
    uint8_t zero1;
    uint8_t c0_count_be[2];
    uint8_t zlen_be[4];
    uint8_t len_be[4];
    uint8_t zero2[20];
};

static_assert(sizeof(lsm_sb_level_disk) == LSM_SB_LEVEL_SIZE);
static_assert(offsetof(lsm_sb_level_disk, size_be) == 8);
static_assert(offsetof(lsm_sb_level_disk, gen_be) == 16);
static_assert(offsetof(lsm_sb_level_disk, nr_be) == 24);
static_assert(sizeof(lsm_sb_disk) == LSM_SB_HDR_SIZE);
static_assert(offsetof(lsm_sb_disk, version) == 4);
static_assert(offsetof(lsm_sb_disk, nr_ctree) == 5);
static_assert(offsetof(lsm_sb_disk, nr_max_ctree) == 6);
static_assert(offsetof(lsm_sb_disk, seq_be) == 8);
static_assert(offsetof(lsm_sb_disk, max_ext_len_be) == 12);
static_assert(offsetof(lsm_sb_disk, key_size_be) == 16);
static_assert(offsetof(lsm_sb_disk, val_size_be) == 20);
static_assert(offsetof(lsm_sb_disk, levels) == 24);
static_assert(offsetof(lsm_sb_disk, c0_encoding) == 344);
static_assert(offsetof(lsm_sb_disk, c0_count_be) == 346);
static_assert(offsetof(lsm_sb_disk, zlen_be) == 348);
static_assert(offsetof(lsm_sb_disk, len_be) == 352);
static_assert(offsetof(lsm_sb_disk, zero2) == 356);
static_assert(LSM_SB_C0_MAX_ENTRIES == UINT16_MAX, "the c0 count is a u16");
static_assert(LSM_DMAP_GROUP + 8 == 32, "a group word is mask | count << 24");
