// Small runtime services: random bytes, machine facts, a compressibility
// test, UTF-8/UTF-16 conversion, the temporary directory. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Fills `buf` with `len` bytes from the system's random source (getrandom).
// Returns 0, or a negated runtime number.
[[nodiscard]] int evl_get_urandom(void *buf, size_t len);

// Physical memory of the machine in bytes (sysinfo).
uint64_t evl_phys_memory_size();
// Commit limit: physical memory plus swap in bytes (sysinfo).
uint64_t evl_commit_limit();

// Compresses a sample of up to 64 KiB taken from the buffer with LZ4 and
// returns true when the saving is at least `ratio` (0.0 .. 1.0) of the sample.
bool lz4_data_compressible(const void *data, size_t len, double ratio);

// UTF-8 <-> UTF-16 (host byte order). Invalid input gives -30 (EVL_EINVAL).
int evl_utf8_to_utf16(const char *s, size_t len, std::u16string *out);
int evl_utf16_to_utf8(const char16_t *s, size_t len, std::string *out);

// The directory for temporary files: $TMPDIR when set and non-empty, else
// "/tmp". Never ends with '/' (unless it is "/").
std::string evl_get_temp_dir();
