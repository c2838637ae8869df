// Hexadecimal text of byte strings for log lines and JSON (digests, uuids,
// witness hashes). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The 32 hex digits of a 16-byte id (a uuid, a write id): the text that
// "%016llx%016llx" gives for its two big-endian halves; a null id gives 32
// zeros. For log arguments: ar_uuid_hex(id).str lives to the end of the
// full expression.
struct ar_uuid_hex {
    char str[33];
    explicit ar_uuid_hex(const uint8_t *id) {
        static const uint8_t zero[16] = {};
        hex_encode(id ? id : zero, 16, str, sizeof str);
    }
};
