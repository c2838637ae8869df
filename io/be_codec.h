// Big-endian loads and stores: every multi-byte integer stored in an
// archive is big-endian. Unaligned buffers are fine. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <cstring>

inline void be16_put(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void be24_put(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

inline void be32_put(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline void be64_put(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

inline uint16_t be16_get(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t be24_get(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

inline uint32_t be32_get(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t be64_get(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
