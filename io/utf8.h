// UTF-8 decoding of one multi-byte sequence and the simple Unicode
// uppercase mapping used by case-insensitive name order. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the multi-byte sequence at `text` (`avail` bytes, never 0):
// 2 bytes for U+0080..U+07FF, 3 for U+0800..U+FFFF (surrogates included),
// 4 for U+10000..U+10FFFF. Returns the position after it and stores the
// code point in *out; returns nullptr (and leaves *out alone) for an ASCII
// or invalid first byte, a bad continuation byte, an overlong or out of
// range value, or a sequence longer than `avail`.
const char *ar_utf8_tounicode_slow(const char *text, size_t avail, uint32_t *out);

// Simple uppercase mapping of Unicode 8.0; `c` itself when it has none.
uint32_t ar_unicode_toupper(uint32_t c);
