// Test data and plain references: seeded random bytes and CRC-32C worked
// out from the polynomial, independent of the library's tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// `n` bytes from a generator seeded with `seed`: the same bytes every run.
inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Eight steps of the reflected CRC-32C division.
inline uint32_t crc32c_shift8(uint32_t c) {
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    return c;
}

// CRC-32C one bit at a time, continuing from `crc`.
inline uint32_t crc32c_bitwise(uint32_t crc, const uint8_t *p, size_t len) {
    crc = ~crc;
    while (len--)
        crc = crc32c_shift8(crc ^ *p++);
    return ~crc;
}

// CRC-32C of `p`, one byte at a time through a table made from the
// polynomial: the bitwise reference, fast enough for many windows.
inline uint32_t plain_crc32c(const uint8_t *p, size_t n) {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t b = 0; b < 256; b++)
            t[b] = crc32c_shift8(b);
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}
