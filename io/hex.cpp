/*
 * Writes bytes as hex text into a caller's buffer, NUL-terminated whenever the size is not 0; a
 * shortened result can be marked with dots.
 */
#include "io/hex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

size_t hex_encode(const void *bytes, size_t length, char *out, size_t size) {
    static const char digits[] = "0123456789abcdef";
    if (size == 0)
        return 0;
    // An odd spare character stays unused: size 8 gives (8 - 1) / 2 = 3 bytes, 6 digits and the
    // NUL.
    length = std::min(length, (size - 1) / 2);
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * length] = '\0';
    return 2 * length;
}

size_t hex_abbrev(const void *bytes, size_t length, char *out, size_t size) {
    size_t n = hex_encode(bytes, length, out, size);
    if (size == 0 || length <= (size - 1) / 2)
        return n;
    if (size < 4) {
        memset(out, '.', size - 1);
        out[size - 1] = '\0';
        return size - 1;
    }
    size_t pos = std::min(n, size - 4);
    memcpy(out + pos, "...", 4);
    return pos + 3;
}
