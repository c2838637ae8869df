// Checksums: CRC-32C (hardware instruction with a table fallback) and
// CRC-64/XZ. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C of `len` bytes. 4096 zero bytes give 0x98F94189, "123456789"
// gives 0xE3069283.
uint32_t evl_crc32(const void *data, size_t len);

// Continues a CRC-32C: evl_crc32up(evl_crc32(a), b) == evl_crc32(a || b);
// evl_crc32up(0, b) == evl_crc32(b).
uint32_t evl_crc32up(uint32_t crc, const void *data, size_t len);

// CRC-64/XZ (ECMA-182, reflected, init and final XOR all ones inside).
// `crc` 0 starts a new CRC; passing a previous result continues it.
// "123456789" gives 0x995DC9BBDF1939FA.
uint64_t evl_crc64(uint64_t crc, const void *data, size_t len);
