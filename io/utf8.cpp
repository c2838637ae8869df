/*
 * Decodes multi-byte UTF-8 sequences with range checks and maps code points to uppercase through a
 * displacement table; both functions keep no state.
 */
#include "io/utf8.h"

#include "runtime/evl_log.h"

#include "io/unicode_upper_table.inc"

const char *ar_utf8_tounicode_slow(const char *text, size_t avail, uint32_t *out) {
    evl_assert(avail != 0);
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    uint32_t c = p[0];
    size_t len;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, c &= 0x07;
    } else {
        return nullptr;
    }
    if (avail < len)
        return nullptr;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return nullptr;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms: E0 80 80 yields 0, below the three-byte minimum 0x800.
    if (c < min || c >= 0x110000)
        return nullptr;
    *out = c;
    return text + len;
}

uint32_t ar_unicode_toupper(uint32_t c) {
    // The low 11 bits pick a displacement, whose low four bits also set the shift.
    uint32_t d = upper_displacement[c & 0x7FF];
    const uint32_t *slot = upper_slots[((c >> (d & 15)) ^ d) & 0x7FF];
    return slot[0] == c ? slot[1] : c;
}
