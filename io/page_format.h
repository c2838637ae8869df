// Layout of a page on storage.
//
// Stored on disk: do not change. Every archive page is 4096 bytes: an 8-byte
// header followed by the payload; multi-byte fields are big-endian.
//
//   offset 0  u8   magic 'A'
//   offset 1  u8   page type (never 0 in a valid page)
//   offset 2  u8   order, 0
//   offset 3  u8   0 (written as 0, not checked on read)
//   offset 4  u32  CRC-32C of all 4096 bytes taken with bytes 4-7 zero
//   offset 8       payload
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t AR_PAGE_SIZE = 4096;
constexpr unsigned AR_PAGE_SHIFT = 12;

constexpr uint8_t AR_PAGE_MAGIC = 'A';

constexpr size_t AR_PAGE_OFF_MAGIC = 0;
constexpr size_t AR_PAGE_OFF_TYPE = 1;
constexpr size_t AR_PAGE_OFF_ORDER = 2;
constexpr size_t AR_PAGE_OFF_ZERO = 3;
constexpr size_t AR_PAGE_OFF_CRC = 4;
constexpr size_t AR_PAGE_CRC_SIZE = 4;
constexpr size_t AR_PAGE_HDR_SIZE = 8;
constexpr size_t AR_PAGE_PAYLOAD_SIZE = AR_PAGE_SIZE - AR_PAGE_HDR_SIZE;

// CRC-32C of 4096 zero bytes: the computed CRC of a hole.
constexpr uint32_t AR_PAGE_HOLE_CRC = 0x98F94189u;

// Page types of 254 and above are data; below, metadata (kept longer in the
// cache).
constexpr uint8_t AR_PAGE_TYPE_FIRST_DATA = 254;

struct ar_page_hdr_disk {
    uint8_t magic;
    uint8_t type;
    uint8_t order;
    uint8_t zero;
    uint8_t crc_be[4];
};

static_assert(sizeof(ar_page_hdr_disk) == AR_PAGE_HDR_SIZE);
static_assert(offsetof(ar_page_hdr_disk, magic) == AR_PAGE_OFF_MAGIC);
static_assert(offsetof(ar_page_hdr_disk, type) == AR_PAGE_OFF_TYPE);
static_assert(offsetof(ar_page_hdr_disk, order) == AR_PAGE_OFF_ORDER);
static_assert(offsetof(ar_page_hdr_disk, zero) == AR_PAGE_OFF_ZERO);
static_assert(offsetof(ar_page_hdr_disk, crc_be) == AR_PAGE_OFF_CRC);
static_assert(AR_PAGE_OFF_CRC + AR_PAGE_CRC_SIZE == AR_PAGE_HDR_SIZE);
static_assert(AR_PAGE_HDR_SIZE + AR_PAGE_PAYLOAD_SIZE == 4096);
static_assert(size_t(1) << AR_PAGE_SHIFT == AR_PAGE_SIZE);
static_assert(AR_PAGE_SIZE % 8 == 0, "the repair walks the page in 8-byte words");
