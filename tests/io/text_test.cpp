/*
 * Checks hex formatting, multi-byte UTF-8 decoding and the uppercase lookup against fixed tables,
 * printf output and a small encoder written in the test itself. The hex tests share one byte array
 * and a buffer type whose guard bytes reveal writes past the stated size. The UTF-8 tests check
 * both the returned end pointer and the code point, and that a refused sequence gives null. The
 * uppercase tests read the generated table as well as calling the lookup, then sweep the whole
 * code point range, so the table and the function are checked against each other.
 */
#include "io/hex.h"
#include "io/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The generated table, read directly to check every pair it holds.
#include "io/unicode_upper_table.inc"

namespace {

const uint8_t kBytes[10] = {0x01, 0xAB, 0xFF, 0x00, 0x10, 0x7F, 0x80, 0xC3, 0x9E, 0x42};
// The full encoding of kBytes, two digits per byte. Change both together, since the expected
// strings in the size table are prefixes of this one.
const char kDigits[] = "01abff00107f80c39e42";

// One input length and output size with the text both functions must leave. The size counts the
// terminator, so size 7 is an exact fit for 3 bytes: six digits and the zero.
struct HexCase {
    size_t length;
    size_t size;
    const char *encoded;
    const char *abbrev;
};

// Output buffer with guard bytes past `size`: nothing may be written there.
struct GuardedBuf {
    static constexpr size_t kGuard = 8;
    std::vector<char> buf;
    size_t size;
    // The vector is longer than the size passed to the function under test, so an overrun of up to
    // 8 bytes lands in owned memory and shows up as a changed '#'. With size 0 the pointer is
    // still valid and every byte is guard.
    explicit GuardedBuf(size_t size) : buf(size + kGuard, '#'), size(size) {}
    char *data() { return buf.data(); }
    bool guard_intact() const {
        for (size_t i = size; i < buf.size(); i++)
            if (buf[i] != '#')
                return false;
        return true;
    }
};

// hex_encode stops at whole bytes: size 20 leaves 19 characters, so 9 bytes give 18 digits.
// hex_abbrev fills all 19 with 16 digits and three dots. It may cut within a byte, as size 5 gives
// "0...", and below size 4 only the dots that fit remain.
TEST(TextHex, EncodeAndAbbrevBySize) {
    const HexCase cases[] = {
        {3, 16, "01abff", "01abff"},
        {3, 7, "01abff", "01abff"},        // exact fit
        {3, 6, "01ab", "01..."},            // one short
        {10, 8, "01abff", "01ab..."},
        {10, 21, kDigits, kDigits},
        {10, 20, "01abff00107f80c39e", "01abff00107f80c3..."},
        {10, 5, "01ab", "0..."},
        {10, 4, "01", "..."},
        {10, 3, "01", ".."},
        {10, 2, "", "."},
        {10, 1, "", ""},
        {1, 3, "01", "01"},
        {1, 2, "", "."},
        {0, 1, "", ""},
        {0, 16, "", ""},
    };
    for (const HexCase &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " size " + std::to_string(c.size));
        GuardedBuf e(c.size);
        // The return value is the number of characters written without the terminator, also when
        // the output was cut short.
        EXPECT_EQ(hex_encode(kBytes, c.length, e.data(), c.size), strlen(c.encoded));
        EXPECT_STREQ(e.data(), c.encoded);
        EXPECT_TRUE(e.guard_intact());

        GuardedBuf a(c.size);
        EXPECT_EQ(hex_abbrev(kBytes, c.length, a.data(), c.size), strlen(c.abbrev));
        EXPECT_STREQ(a.data(), c.abbrev);
        EXPECT_TRUE(a.guard_intact());
    }
}

// With no room even for a terminator, the functions must return 0 and leave the buffer as it was,
// whatever the input length.
TEST(TextHex, SizeZeroWritesNothing) {
    for (size_t length : {0, 1, 10}) {
        GuardedBuf e(0), a(0);
        EXPECT_EQ(hex_encode(kBytes, length, e.data(), 0), 0u);
        EXPECT_EQ(hex_abbrev(kBytes, length, a.data(), 0), 0u);
        EXPECT_TRUE(e.guard_intact());
        EXPECT_TRUE(a.guard_intact());
    }
}

TEST(TextHex, EveryByteValueMatchesPrintf) {
    uint8_t all[256];
    std::string expect;
    for (int i = 0; i < 256; i++) {
        all[i] = uint8_t(i);
        char two[3];
        snprintf(two, sizeof two, "%02x", i);
        expect += two;
    }
    // Odd lengths and offsets so that partial 8-byte groups are covered.
    for (size_t off : {0, 3}) {
        for (size_t len : {7, 8, 9, 17, 253}) {
            // Room for exactly the digits and the terminator. The string built from this buffer
            // ends at the first zero, so the comparison also depends on hex_encode terminating its
            // output. Offset 3 with length 253 ends on the last byte, 0xFF.
            std::vector<char> out(2 * len + 1, '#');
            EXPECT_EQ(hex_encode(all + off, len, out.data(), out.size()), 2 * len);
            EXPECT_EQ(std::string(out.data()), expect.substr(2 * off, 2 * len));
        }
    }
}

TEST(TextHex, UuidIsItsTwoBigEndianHalves) {
    const uint8_t id[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0xf8, 0xe9, 0xda, 0xcb, 0xbc, 0xad, 0x9e, 0x8f};
    char want[33];
    // Each half prints as 16 digits with the first byte most significant, which makes 32 digits
    // plus the terminator. A null id must give 32 zeros.
    snprintf(want, sizeof want, "%016llx%016llx", 0x0001020304050607ull, 0xf8e9dacbbcad9e8full);
    EXPECT_STREQ(ar_uuid_hex(id).str, want);
    EXPECT_STREQ(ar_uuid_hex(nullptr).str, "00000000000000000000000000000000");
}

struct Utf8Case {
    std::vector<uint8_t> bytes;
    size_t avail;    // 0: all of bytes
    size_t advance;  // 0: no valid sequence
    // Compared only when advance is not 0; rows that expect a refusal leave it at 0.
    uint32_t cp;
};

TEST(TextUtf8, DecodesOneSequence) {
    const Utf8Case cases[] = {
        // Valid, at the bounds of each form.
        {{0xC3, 0xA9}, 0, 2, 0xE9},
        {{0xC2, 0x80}, 0, 2, 0x80},
        {{0xDF, 0xBF}, 0, 2, 0x7FF},
        {{0xE0, 0xA0, 0x80}, 0, 3, 0x800},
        {{0xE2, 0x82, 0xAC}, 0, 3, 0x20AC},
        {{0xEF, 0xBF, 0xBF}, 0, 3, 0xFFFF},
        {{0xF0, 0x90, 0x80, 0x80}, 0, 4, 0x10000},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, 4, 0x10FFFF},
        // Surrogates are accepted.
        {{0xED, 0xA0, 0x80}, 0, 3, 0xD800},
        {{0xED, 0xBF, 0xBF}, 0, 3, 0xDFFF},
        // Trailing bytes after the sequence are not consumed.
        {{0xC3, 0xA9, 0x41}, 0, 2, 0xE9},
        {{0xF0, 0x9F, 0x98, 0x80, 0x80}, 0, 4, 0x1F600},
        // Overlong.
        {{0xC0, 0x80}, 0, 0, 0},
        {{0xC1, 0xBF}, 0, 0, 0},
        {{0xE0, 0x9F, 0xBF}, 0, 0, 0},
        {{0xF0, 0x8F, 0xBF, 0xBF}, 0, 0, 0},
        // Beyond U+10FFFF.
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0, 0},
        {{0xF7, 0xBF, 0xBF, 0xBF}, 0, 0, 0},
        // First bytes that start no multi-byte form.
        {{0x41}, 0, 0, 0},
        {{0x00}, 0, 0, 0},
        {{0x80, 0x80}, 0, 0, 0},
        {{0xBF, 0x80}, 0, 0, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 0, 0, 0},
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0, 0, 0},
        {{0xFF, 0xBF, 0xBF, 0xBF}, 0, 0, 0},
        // Bad continuation bytes.
        {{0xC3, 0x41}, 0, 0, 0},
        {{0xC3, 0xC3}, 0, 0, 0},
        {{0xE2, 0x82, 0x41}, 0, 0, 0},
        {{0xE2, 0x02, 0xAC}, 0, 0, 0},
        {{0xF0, 0x90, 0x80, 0xC0}, 0, 0, 0},
        // Truncated: valid bytes follow but are not available.
        {{0xE2, 0x82}, 0, 0, 0},
        {{0xE2, 0x82, 0xAC}, 2, 0, 0},
        {{0xC3, 0xA9}, 1, 0, 0},
        {{0xF0, 0x90, 0x80, 0x80}, 3, 0, 0},
        {{0xF0, 0x90, 0x80, 0x80}, 1, 0, 0},
    };
    for (const Utf8Case &c : cases) {
        std::string hex;
        for (uint8_t b : c.bytes) {
            char two[4];
            snprintf(two, sizeof two, "%02X ", b);
            hex += two;
        }
        SCOPED_TRACE("bytes " + hex + "avail " + std::to_string(c.avail));
        const char *text = reinterpret_cast<const char *>(c.bytes.data());
        // A smaller avail hides bytes that are really there, so a decoder that reads on past its
        // limit would accept the sequence and fail the row.
        size_t avail = c.avail ? c.avail : c.bytes.size();
        // A value no sequence can decode to, so the check after a refusal proves the output was
        // left untouched.
        uint32_t cp = 0xDEADBEEF;
        const char *end = ar_utf8_tounicode_slow(text, avail, &cp);
        if (c.advance == 0) {
            EXPECT_EQ(end, nullptr);
            EXPECT_EQ(cp, 0xDEADBEEFu);
        } else {
            EXPECT_EQ(end, text + c.advance);
            EXPECT_EQ(cp, c.cp);
        }
    }
}

// Every scalar value encoded by a reference encoder decodes back.
TEST(TextUtf8, RoundTripsEveryMultiByteValue) {
    // Starts at 0x80 because the decoder refuses one-byte forms. The surrogates 0xD800 to 0xDFFF
    // are part of the sweep and must decode too.
    for (uint32_t v = 0x80; v < 0x110000; v++) {
        uint8_t b[4];
        size_t n;
        if (v < 0x800) {
            b[0] = uint8_t(0xC0 | v >> 6), b[1] = uint8_t(0x80 | (v & 0x3F)), n = 2;
        } else if (v < 0x10000) {
            // For 0x20AC the top four bits give 0xE2, the middle six 0x82 and the low six 0xAC.
            b[0] = uint8_t(0xE0 | v >> 12), b[1] = uint8_t(0x80 | (v >> 6 & 0x3F));
            b[2] = uint8_t(0x80 | (v & 0x3F)), n = 3;
        } else {
            b[0] = uint8_t(0xF0 | v >> 18), b[1] = uint8_t(0x80 | (v >> 12 & 0x3F));
            b[2] = uint8_t(0x80 | (v >> 6 & 0x3F)), b[3] = uint8_t(0x80 | (v & 0x3F)), n = 4;
        }
        const char *text = reinterpret_cast<const char *>(b);
        uint32_t cp = 0;
        const char *end = ar_utf8_tounicode_slow(text, n, &cp);
        // Stops at the first mismatch, as a broken decoder could otherwise report over a million
        // failures.
        if (end != text + n || cp != v) {
            ADD_FAILURE() << "U+" << std::hex << v;
            return;
        }
    }
}

TEST(TextUtf8DeathTest, ZeroAvailableIsABug) {
    // This style runs the test binary again for the death test instead of continuing in a bare
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char text[] = "\xC3\xA9";
    uint32_t cp;
    EXPECT_DEATH(ar_utf8_tounicode_slow(text, 0, &cp), "assertion failed");
}

// A code point without a mapping comes back unchanged, even 0xFFFFFFFF, which lies outside
// Unicode. 0xDF stays as it is because its full uppercase is two letters and the function returns
// a single code point.
TEST(TextUpper, KnownMappings) {
    const struct {
        uint32_t c, upper;
    } cases[] = {
        {0x61, 0x41},        // first mapped code point
        {0x7A, 0x5A},
        {0xE9, 0xC9},
        {0xFF, 0x178},
        {0xB5, 0x39C},       // micro sign
        {0x131, 0x49},       // dotless i
        {0x1C5, 0x1C4},      // titlecase digraph
        {0x345, 0x399},
        {0x3C2, 0x3A3},      // final sigma
        {0x1F80, 0x1F88},
        {0x1FB3, 0x1FBC},
        {0x24D0, 0x24B6},
        {0x2D00, 0x10A0},
        {0x13F8, 0x13F0},    // Cherokee small letters, new in 8.0
        {0xAB70, 0x13A0},
        {0xFF41, 0xFF21},
        {0x10428, 0x10400},
        {0x10CC0, 0x10C80},
        {0x118DF, 0x118BF},  // last mapped code point
        // No mapping.
        {0x41, 0x41},
        {0xDF, 0xDF},
        {0x0, 0x0},
        {0x40, 0x40},
        {0x60, 0x60},
        {0x7B, 0x7B},
        {0x130, 0x130},
        {0x1E9E, 0x1E9E},
        {0x4E00, 0x4E00},
        {0xFFFF, 0xFFFF},
        {0x10FFFF, 0x10FFFF},
        {0xFFFFFFFF, 0xFFFFFFFF},
        // Mappings that appeared after 8.0.
        {0x10D0, 0x10D0},    // Georgian; capitals in 11.0
        {0x10FF, 0x10FF},
        {0x26A, 0x26A},      // capital in 9.0
        {0x1C80, 0x1C80},    // itself 9.0
        {0x1E922, 0x1E922},  // Adlam, 9.0
        {0xA7C1, 0xA7C1},    // 14.0
    };
    for (const auto &c : cases)
        EXPECT_EQ(ar_unicode_toupper(c.c), c.upper) << "U+" << std::hex << c.c;
}

TEST(TextUpper, EveryTablePairRoundTrips) {
    size_t pairs = 0;
    for (const auto &slot : upper_slots) {
        // A zero key marks an empty slot. That costs no mapping, since code point 0 maps to
        // itself.
        if (slot[0] == 0) {
            EXPECT_EQ(slot[1], 0u);
            continue;
        }
        pairs++;
        // A pair mapping to itself would look the same as no mapping, and the sweep in the next
        // test would not count it.
        EXPECT_NE(slot[0], slot[1]);
        EXPECT_EQ(ar_unicode_toupper(slot[0]), slot[1]) << "U+" << std::hex << slot[0];
    }
    EXPECT_EQ(pairs, 1241u);
    for (uint32_t d : upper_displacement)
        EXPECT_LT(d, 2048u);
}

// Covers the direction the pair test cannot: a code point absent from the table that still gets
// mapped pushes the count past 1241.
TEST(TextUpper, ExactlyTheTableIsMapped) {
    size_t mapped = 0;
    uint32_t first = 0, last = 0;
    for (uint32_t c = 0; c <= 0x10FFFF; c++) {
        if (ar_unicode_toupper(c) == c)
            continue;
        // The old value of the counter is 0 only at the first hit, so first is set once, while
        // last is overwritten on each hit and ends at the highest one.
        if (mapped++ == 0)
            first = c;
        last = c;
    }
    EXPECT_EQ(mapped, 1241u);
    EXPECT_EQ(first, 0x61u);
    EXPECT_EQ(last, 0x118DFu);
}

}  // namespace
