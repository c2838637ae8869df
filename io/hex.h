// Hexadecimal text of byte strings for log lines and JSON (digests, uuids,
// witness hashes). Pure functions, safe from any thread.
#pragma once

#include <cstddef>

// Writes two lowercase hex digits per byte, in byte order, and a NUL into
// `out` (`size` bytes). When 2 * length + 1 characters do not fit, only the
// first (size - 1) / 2 bytes are encoded. Returns the digits written
// (2 x bytes encoded); with size 0 nothing is written and the result is 0.
size_t hex_encode(const void *bytes, size_t length, char *out, size_t size);

// hex_encode, but a cut output ends in "...": with size >= 4 the dots and a
// NUL go at min(n, size - 4), n being the digits written, and the result is
// that position + 3; with size 1 to 3 the output is size - 1 dots. An uncut
// output returns hex_encode's result; size 0 gives 0.
size_t hex_abbrev(const void *bytes, size_t length, char *out, size_t size);
