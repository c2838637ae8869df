// Stored format of the tree nodes of the LSM index's disk levels.
//
// Stored on disk: do not change. All integers are big-endian.
//
// A node fills the 4088-byte payloads of one or more consecutive archive
// pages of type 3 (leaf) or 4 (directory): a 52-byte node header, then zlen
// bytes of packed entries (index/lsm_sb.h), the last page zero-padded. A
// node of 52 + zlen bytes takes ceil((52 + zlen) / 4088) pages and is
// addressed by the offset of its first page.
//
//   offset 0   4   magic "LEAF" (page type 3) or "LDIR" (page type 4)
//   offset 4   1   version, 1
//   offset 5   1   encoding: 1 LZ4, bit 7 encrypted (0 plain is read too)
//   offset 6   2   entry count
//   offset 8   4   len: packed entries before compression
//   offset 12  4   zlen: payload bytes after the header
//   offset 16  4   seq: generation of the level the tree was written for
//   offset 20  1   id: the map tag (0 is accepted on read)
//   offset 21  31  zero
//
// Leaves hold keys with their values or tombstones, with deleted-map words
// and the tree's key and value sizes. Directory entries hold the last key
// of a child node and the child's offset as an 8-byte value, without
// deleted-map words: fixed layout (key, then 8 bytes) when the map's keys
// have a fixed size, else the variable layout with value length 8.
//
// A writer fills a node with compressed entries up to one page; when fewer
// than 32 entries fit, it adds entries without that limit until the node
// holds 32, so that a node spans at most LSM_NODE_MAX_PAGES pages.
#pragma once

#include "index/lsm_key.h"
#include "index/lsm_sb.h"

#include <lz4.h>

#include <cstddef>
#include <cstdint>

constexpr uint8_t LSM_NODE_MAGIC_LEAF[4] = {'L', 'E', 'A', 'F'};
constexpr uint8_t LSM_NODE_MAGIC_DIR[4] = {'L', 'D', 'I', 'R'};
constexpr uint8_t LSM_NODE_VERSION = 1;
constexpr uint32_t LSM_NODE_HDR_SIZE = 52;

// Page payload bytes (4096 - the 8-byte page header).
constexpr uint32_t LSM_NODE_PAGE_PAYLOAD = 4088;
// Payload of a node that fits into one page.
constexpr uint32_t LSM_NODE_PAYLOAD_MAX = LSM_NODE_PAGE_PAYLOAD - LSM_NODE_HDR_SIZE;
// Entries a node is filled to, beyond one page if need be.
constexpr uint32_t LSM_NODE_MIN_FILL = 32;
constexpr uint32_t LSM_NODE_MAX_ENTRIES = 65535;
// Value of a directory entry: the child's offset.
constexpr uint32_t LSM_DIR_VAL_SIZE = 8;

// Bounds a node never exceeds. Raw bytes: one page of compressed entries
// (LZ4 expands at most 255 times) plus the fill of 32 entries of the
// largest key and value with their varints and one word each.
constexpr uint32_t LSM_NODE_ENTRY_MAX = 2 * 3 + 2 * LSM_KEY_MAX;
constexpr uint32_t LSM_NODE_FILL_RAW_MAX = LSM_NODE_MIN_FILL * (LSM_NODE_ENTRY_MAX + LSM_DMAP_WORD_SIZE);
constexpr uint32_t LSM_NODE_MAX_LEN = 0x400000;
// Room a node keeps for the encryption overhead beyond its entries.
constexpr uint32_t LSM_NODE_CRYPT_MAX = 0x8000;
constexpr uint32_t LSM_NODE_MAX_PAGES = 530;
constexpr uint32_t LSM_NODE_MAX_ZLEN = LSM_NODE_MAX_PAGES * LSM_NODE_PAGE_PAYLOAD - LSM_NODE_HDR_SIZE;

static_assert(255u * LSM_NODE_PAYLOAD_MAX + LSM_NODE_FILL_RAW_MAX <= LSM_NODE_MAX_LEN);
static_assert(LSM_NODE_PAYLOAD_MAX + LZ4_COMPRESSBOUND(LSM_NODE_FILL_RAW_MAX) + 2 * LSM_LZ4_BLOCK_HDR +
                  LSM_LZ4_BLOCK_SLACK + LSM_NODE_CRYPT_MAX <=
              LSM_NODE_MAX_ZLEN);

struct lsm_node_hdr_disk {
    uint8_t magic[4];
    uint8_t version;
    uint8_t encoding;
    uint8_t count_be[2];
    uint8_t len_be[4];
    uint8_t zlen_be[4];
    uint8_t seq_be[4];
    uint8_t id;
    uint8_t zero[31];
};

static_assert(sizeof(lsm_node_hdr_disk) == LSM_NODE_HDR_SIZE);
static_assert(offsetof(lsm_node_hdr_disk, version) == 4);
static_assert(offsetof(lsm_node_hdr_disk, encoding) == 5);
static_assert(offsetof(lsm_node_hdr_disk, count_be) == 6);
static_assert(offsetof(lsm_node_hdr_disk, len_be) == 8);
static_assert(offsetof(lsm_node_hdr_disk, zlen_be) == 12);
static_assert(offsetof(lsm_node_hdr_disk, seq_be) == 16);
static_assert(offsetof(lsm_node_hdr_disk, id) == 20);
static_assert(offsetof(lsm_node_hdr_disk, zero) == 21);
static_assert(LSM_NODE_MAX_ENTRIES == UINT16_MAX, "the entry count is a u16");
