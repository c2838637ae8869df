// The stored segment header.
//
// Stored on disk: do not change. Big-endian. A segment occupies
// ceil((36 + zlen) / 4088) consecutive DATA pages (type 255); its payload
// stream starts with the 36-byte header
//   offset 0  2  magic "SG" (plain) or "SE" (encrypted)
//   offset 2  2  version 1
//   offset 4  4  len: decoded data length
//   offset 8  4  zlen: stored payload length (after compression, encryption)
//   offset 12 4  key id (the archive's key count when written)
//   offset 16 1  compression method: 0 stored, 1 LZ4, 2 zlib (read only), 3 zstd
//   offset 17 1  cache level 0..3
//   offset 18 18 zero
// and the zlen payload bytes follow directly; the rest of the last page is
// padding.
//
// Pure data and functions on caller buffers: safe from any thread.
#pragma once

#include "io/be_codec.h"

#include <cstdint>
#include <cstring>

constexpr uint32_t AR_SEGMENT_HDR_SIZE = 36;
constexpr uint16_t AR_SEGMENT_VERSION = 1;
constexpr uint32_t AR_SEGMENT_DIGEST_SIZE = 20;
// A segment spans at most this many pages (the segment map keeps 8 bits).
constexpr uint32_t AR_SEGMENT_PAGES_MAX = 255;
// Payload bytes of one page.
constexpr uint32_t AR_SEGMENT_PAGE_PAYLOAD = 4088;
// Longest decoded data of a stored segment.
constexpr uint32_t AR_SEGMENT_LEN_MAX = AR_SEGMENT_PAGES_MAX * AR_SEGMENT_PAGE_PAYLOAD - AR_SEGMENT_HDR_SIZE;

enum ar_segment_method : uint8_t {
    AR_SEG_STORED = 0,
    AR_SEG_LZ4 = 1,
    AR_SEG_ZLIB = 2,
    AR_SEG_ZSTD = 3,
};

constexpr size_t AR_SEGMENT_OFF_MAGIC = 0;
constexpr size_t AR_SEGMENT_OFF_VERSION = 2;
constexpr size_t AR_SEGMENT_OFF_LEN = 4;
constexpr size_t AR_SEGMENT_OFF_ZLEN = 8;
constexpr size_t AR_SEGMENT_OFF_KEY_ID = 12;
constexpr size_t AR_SEGMENT_OFF_METHOD = 16;
constexpr size_t AR_SEGMENT_OFF_CACHE_LEVEL = 17;
constexpr size_t AR_SEGMENT_OFF_ZERO = 18;
static_assert(AR_SEGMENT_OFF_ZERO + 18 == AR_SEGMENT_HDR_SIZE);

// The header, decoded.
struct ar_segment_hdr {
    char magic[2];
    uint16_t version;
    uint32_t len;
    uint32_t zlen;
    uint32_t key_id;
    uint8_t method;
    uint8_t cache_level;
};

inline bool ar_segment_magic_plain(const ar_segment_hdr *h) { return h->magic[0] == 'S' && h->magic[1] == 'G'; }
inline bool ar_segment_magic_encrypted(const ar_segment_hdr *h) {
    return h->magic[0] == 'S' && h->magic[1] == 'E';
}

// Encodes `h` into 36 bytes (zero tail).
inline void ar_segment_hdr_encode(const ar_segment_hdr *h, uint8_t out[AR_SEGMENT_HDR_SIZE]) {
    memset(out, 0, AR_SEGMENT_HDR_SIZE);
    out[AR_SEGMENT_OFF_MAGIC] = uint8_t(h->magic[0]);
    out[AR_SEGMENT_OFF_MAGIC + 1] = uint8_t(h->magic[1]);
    be16_put(out + AR_SEGMENT_OFF_VERSION, h->version);
    be32_put(out + AR_SEGMENT_OFF_LEN, h->len);
    be32_put(out + AR_SEGMENT_OFF_ZLEN, h->zlen);
    be32_put(out + AR_SEGMENT_OFF_KEY_ID, h->key_id);
    out[AR_SEGMENT_OFF_METHOD] = h->method;
    out[AR_SEGMENT_OFF_CACHE_LEVEL] = h->cache_level;
}

// Decodes 36 bytes (the zero tail is not checked).
inline void ar_segment_hdr_decode(const uint8_t in[AR_SEGMENT_HDR_SIZE], ar_segment_hdr *h) {
    h->magic[0] = char(in[AR_SEGMENT_OFF_MAGIC]);
    h->magic[1] = char(in[AR_SEGMENT_OFF_MAGIC + 1]);
    h->version = be16_get(in + AR_SEGMENT_OFF_VERSION);
    h->len = be32_get(in + AR_SEGMENT_OFF_LEN);
    h->zlen = be32_get(in + AR_SEGMENT_OFF_ZLEN);
    h->key_id = be32_get(in + AR_SEGMENT_OFF_KEY_ID);
    h->method = in[AR_SEGMENT_OFF_METHOD];
    h->cache_level = in[AR_SEGMENT_OFF_CACHE_LEVEL];
}
