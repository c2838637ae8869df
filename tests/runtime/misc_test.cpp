/*
 * Checks runtime helpers against known answers: random bytes, memory sizes, an LZ4 compressibility
 * test, UTF-8 and UTF-16 conversion, and the choice of the temporary directory. Tables of cases
 * drive much of it, with the failing case's text added to many of the messages. The conversions
 * are tested three ways: chosen encodings, malformed input, and a round trip over the scalar
 * values. The directory test changes the process environment, which a scoped guard puts back.
 */
#include "runtime/evl_misc.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets an environment variable for the lifetime of the object.
struct env_guard {
    std::string name;
    // Empty optional means the variable was unset, which differs from set to an empty string; the
    // destructor unsets it in that case.
    std::optional<std::string> saved;
    env_guard(const char *n, const char *value) : name(n) {
        // Copied before the change below, because setenv or unsetenv may invalidate the pointer
        // getenv returned.
        if (const char *v = getenv(n))
            saved = v;
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~env_guard() {
        if (saved)
            setenv(name.c_str(), saved->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace

TEST(EvlMisc, UrandomFillsWholeBuffer) {
    std::vector<uint8_t> a(64), b(64);
    ASSERT_EQ(evl_get_urandom(a.data(), a.size()), 0);
    ASSERT_EQ(evl_get_urandom(b.data(), b.size()), 0);
    // Two independent 64-byte fills match with a chance of 2^-512, so equality means the bytes
    // aren't random.
    EXPECT_NE(a, b);
    // Every byte of a large buffer is written: the tail is not left at its fill.
    std::vector<uint8_t> big(3 << 20, 0);
    ASSERT_EQ(evl_get_urandom(big.data(), big.size()), 0);
    EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(evl_get_urandom(nullptr, 0), 0);
}

TEST(EvlMisc, MemorySizes) {
    uint64_t phys = evl_phys_memory_size();
    // A plausibility bound of 64 MiB, as the real size depends on the machine.
    EXPECT_GT(phys, uint64_t(64) << 20);
    EXPECT_GE(evl_commit_limit(), phys);
}

// The compressibility rule: LZ4 over the first 64 KiB, accept when the saving
// is at least `ratio` of the sample.
TEST(EvlMisc, Lz4CompressibleRule) {
    std::vector<uint8_t> zeros(1 << 20, 0);
    auto noise = random_bytes(1 << 20, 1);
    std::vector<uint8_t> half(noise.begin(), noise.begin() + 65536);  // 32 KiB noise, then 32 KiB zeros
    std::fill(half.begin() + 32768, half.end(), 0);
    // 64 KiB of noise, then 960 KiB of zeros. Taken whole it would shrink to about a sixteenth, so
    // a rejection shows that the zeros past the sample don't count.
    std::vector<uint8_t> noise_then_zeros(noise.begin(), noise.begin() + 65536);
    noise_then_zeros.resize(1 << 20, 0);
    struct {
        const char *what;
        const std::vector<uint8_t> &data;
        size_t len;
        // For `half`, 32 of 64 KiB are zeros, so the saving is a little under 0.5: it passes 0.40
        // and fails 0.60. Noise fails even at 0.0, because LZ4 doesn't shrink it.
        double ratio;
        bool want;
    } cases[] = {
        {"zeros", zeros, zeros.size(), 0.01, true},
        {"zeros, high ratio", zeros, zeros.size(), 0.95, true},
        {"short zeros", zeros, 100, 0.01, true},
        {"random", noise, noise.size(), 0.01, false},
        {"random, ratio 0", noise, noise.size(), 0.0, false},
        {"half random", half, half.size(), 0.40, true},
        {"half random, ratio above saving", half, half.size(), 0.60, false},
        {"only the first 64 KiB are sampled", noise_then_zeros, noise_then_zeros.size(), 0.01, false},
        {"empty", zeros, 0, 0.0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lz4_data_compressible(c.data.data(), c.len, c.ratio), c.want) << c.what;
}

TEST(EvlMisc, Utf8Utf16KnownEncodings) {
    // The cases sit on both sides of each length change: U+07FF is the last two-byte form and
    // U+0800 the first of three, U+FFFF the last of three and U+10000 the first of four, which
    // also needs a surrogate pair. The "a\0b" entry passes its length, or the string would end at
    // the NUL.
    struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"\xC3\xA9", u"\u00E9"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF0\x9F\x98\x80x", u"\U0001F600x"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto &c : cases) {
        // The old content must be replaced, not appended to, even when the input is empty.
        std::u16string w = u"junk";
        ASSERT_EQ(evl_utf8_to_utf16(c.utf8.data(), c.utf8.size(), &w), 0) << c.utf8;
        EXPECT_EQ(w, c.utf16) << c.utf8;
        std::string s = "junk";
        ASSERT_EQ(evl_utf16_to_utf8(c.utf16.data(), c.utf16.size(), &s), 0) << c.utf8;
        EXPECT_EQ(s, c.utf8);
    }
}

TEST(EvlMisc, Utf8InvalidInputRejected) {
    const std::string bad[] = {
        "\x80",                 // lone continuation
        "a\xBF",                // continuation after ASCII
        "\xC0\x80",             // overlong NUL
        "\xC1\xBF",             // overlong
        "\xE0\x80\x80",         // overlong 3-byte
        "\xE0\x9F\xBF",         // overlong U+07FF
        "\xF0\x80\x80\x80",     // overlong 4-byte
        "\xF0\x8F\xBF\xBF",     // overlong U+FFFF
        "\xED\xA0\x80",         // U+D800 surrogate
        "\xED\xBF\xBF",         // U+DFFF surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF8\x88\x80\x80\x80", // 5-byte form
        "\xFF",
        "\xE2\x82",             // truncated
        "\xC3",                 // truncated at the end
        "\xE2\x28\xA1",         // bad continuation
    };
    for (const auto &b : bad) {
        // A rejected input must leave the output untouched, including when valid characters came
        // before the bad byte, as in "a\xBF".
        std::u16string w = u"kept";
        EXPECT_EQ(evl_utf8_to_utf16(b.data(), b.size(), &w), -30) << testing::PrintToString(b);
        EXPECT_EQ(w, u"kept");
    }
    const std::u16string bad16[] = {
        std::u16string(1, char16_t(0xD800)),                     // high at the end
        std::u16string(1, char16_t(0xDC00)),                     // lone low
        std::u16string({char16_t(0xD83D), u'a'}),                // high then not low
        std::u16string({char16_t(0xDE00), char16_t(0xD83D)}),    // reversed pair
    };
    for (const auto &b : bad16) {
        std::string s = "kept";
        EXPECT_EQ(evl_utf16_to_utf8(b.data(), b.size(), &s), -30);
        EXPECT_EQ(s, "kept");
    }
}

// Every scalar value goes UTF-16 -> UTF-8 -> UTF-16 unchanged, with the
// UTF-8 length its range gives.
TEST(EvlMisc, Utf16RoundTripsAllScalarValues) {
    std::u16string all;
    size_t want_utf8 = 0;
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
        // Surrogates aren't scalar values, and unpaired ones would make the conversion fail.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x10000) {
            all.push_back(char16_t(cp));
        } else {
            // U+1F600 minus 0x10000 is 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower
            // ten, 0x200, give 0xDE00.
            all.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        // Adds up to 4382592 bytes over the whole range.
        want_utf8 += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    std::string utf8;
    ASSERT_EQ(evl_utf16_to_utf8(all.data(), all.size(), &utf8), 0);
    EXPECT_EQ(utf8.size(), want_utf8);
    std::u16string back;
    ASSERT_EQ(evl_utf8_to_utf16(utf8.data(), utf8.size(), &back), 0);
    // A plain bool check keeps a failure from printing both huge strings.
    EXPECT_TRUE(back == all);
}

TEST(EvlMisc, TempDir) {
    // Unset and empty both fall back to /tmp. Trailing slashes are dropped, but a path of slashes
    // alone keeps one.
    struct {
        const char *tmpdir;  // nullptr: unset
        const char *want;
    } cases[] = {
        {nullptr, "/tmp"}, {"", "/tmp"}, {"/var/tmp", "/var/tmp"}, {"/var/tmp//", "/var/tmp"}, {"/", "/"}, {"///", "/"},
    };
    for (const auto &c : cases) {
        // Lives for one iteration, so TMPDIR is back to its old state before the next case saves
        // it.
        env_guard g("TMPDIR", c.tmpdir);
        EXPECT_EQ(evl_get_temp_dir(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}
