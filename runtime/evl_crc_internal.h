// The two CRC-32C engines behind evl_crc32, exposed so that tests and
// benchmarks can compare them. Both take and return a finished CRC (the same
// convention as evl_crc32up).
#pragma once

#include <cstddef>
#include <cstdint>

// Slicing-by-8 tables; runs everywhere.
uint32_t evl_crc32c_table(uint32_t crc, const void *data, size_t len);

// SSE4.2 crc32 instruction, three interleaved streams.
// REQUIRES: evl_crc32c_hw_available().
uint32_t evl_crc32c_hw(uint32_t crc, const void *data, size_t len);

// True when the CPU has the crc32 instruction (and evl_crc32 uses it).
bool evl_crc32c_hw_available();
