/*
 * Compares the CRC-32C and CRC-64 routines with published check values and with slow bit-by-bit
 * references. Every CRC-32 engine usable on the running machine goes through the same cases, over
 * lengths near block boundaries and at all alignments. Further tests cut a buffer in pieces and
 * feed each result into the next call, which must give the value of one pass over the whole.
 */
#include "runtime/evl_crc.h"
#include "runtime/evl_crc_internal.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit-at-a-time reference, independent of the tables (crc32c_bitwise is
// the CRC-32C one).
uint64_t crc64_bitwise(uint64_t crc, const uint8_t *p, size_t len) {
    // The register is inverted on entry and again on return, so a returned value can be passed
    // back in to continue: the second inversion restores the register. With length 0 the two
    // cancel and the input comes back.
    crc = ~crc;
    while (len--) {
        // The byte enters at the low end and the bits leave from there, one shift per bit; the
        // constant is mixed in when the bit shifted out was 1.
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ull : crc >> 1;
    }
    return ~crc;
}

using crc32_fn = uint32_t (*)(uint32_t, const void *, size_t);

// Puts the implementations behind one signature, with the running CRC first, so a test can loop
// over them and name the one that failed.
struct crc32_engine {
    const char *name;
    crc32_fn fn;
};

std::vector<crc32_engine> crc32_engines() {
    std::vector<crc32_engine> e = {{"evl_crc32up", evl_crc32up}, {"table", evl_crc32c_table}};
    // The hardware routine is listed only when the CPU offers it, since calling it elsewhere would
    // execute instructions the CPU lacks.
    if (evl_crc32c_hw_available())
        e.push_back({"hw", evl_crc32c_hw});
    return e;
}

}  // namespace

TEST(EvlCrc32, KnownVectors) {
    std::vector<uint8_t> inc(32), dec(32);
    for (int i = 0; i < 32; i++) {
        inc[i] = uint8_t(i);
        dec[i] = uint8_t(31 - i);
    }
    struct {
        const char *what;
        std::vector<uint8_t> data;
        uint32_t crc;
    } cases[] = {
        {"empty", {}, 0},
        {"123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u},
        {"4096 zeros", std::vector<uint8_t>(4096, 0), 0x98F94189u},
        {"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AAu},
        {"32 x 0xff", std::vector<uint8_t>(32, 0xff), 0x62A8AB43u},
        {"0..31", inc, 0x46DD794Eu},
        {"31..0", dec, 0x113FDB5Cu},
    };
    for (const auto &c : cases) {
        // For the empty case data() may be null, so a null pointer with length 0 has to be
        // accepted and give 0.
        EXPECT_EQ(evl_crc32(c.data.data(), c.data.size()), c.crc) << c.what;
        for (const auto &e : crc32_engines())
            EXPECT_EQ(e.fn(0, c.data.data(), c.data.size()), c.crc) << c.what << " via " << e.name;
    }
}

TEST(EvlCrc32, HardwareAvailableOnX86) {
#if defined(__x86_64__)
    // Fills in the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    EXPECT_EQ(evl_crc32c_hw_available(), bool(__builtin_cpu_supports("sse4.2")));
#else
    EXPECT_FALSE(evl_crc32c_hw_available());
#endif
}

// Lengths around every stream block boundary and odd alignments, checked
// against the bitwise reference with a non-trivial seed.
TEST(EvlCrc32, EnginesMatchBitwiseReference) {
    // Large enough for the longest length at the largest offset: 49152 + 9 + 8 is 49169 of 49216
    // bytes, and the random lengths below stay at least 16 short of the end.
    auto buf = random_bytes(3 * 8192 * 2 + 64, 7);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 72; n++)
        lengths.push_back(n);
    for (size_t base : {3 * 256, 3 * 1360, 4096, 3 * 8192, 2 * 3 * 8192})
        for (size_t d : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9)}) {
            // Each base is approached from both sides: 768 gives 768, 769, 775, 776 and 777, then
            // 767, 766, 760, 759 and 758.
            lengths.push_back(base + d);
            lengths.push_back(base - d - 1);
        }
    std::mt19937 rng(11);
    for (int i = 0; i < 200; i++)
        lengths.push_back(rng() % (buf.size() - 16));
    for (size_t len : lengths)
        for (size_t off = 0; off < 9; off++) {
            // Cut to 32 bits, the product gives every length its own seed; only length 0 starts
            // from seed 0.
            uint32_t seed = uint32_t(len * 2654435761u);
            uint32_t want = crc32c_bitwise(seed, buf.data() + off, len);
            for (const auto &e : crc32_engines())
                ASSERT_EQ(e.fn(seed, buf.data() + off, len), want) << e.name << " len=" << len << " off=" << off;
        }
}

TEST(EvlCrc32, ContinuationEqualsWhole) {
    auto buf = random_bytes(20000, 3);
    uint32_t whole = evl_crc32(buf.data(), buf.size());
    EXPECT_EQ(evl_crc32up(0, buf.data(), buf.size()), whole);
    // Cuts at 0 and at the full size leave one half empty, which must pass the other half's value
    // through unchanged.
    for (size_t cut : {size_t(0), size_t(1), size_t(5), size_t(768), size_t(4095), size_t(12345), buf.size()}) {
        uint32_t a = evl_crc32(buf.data(), cut);
        EXPECT_EQ(evl_crc32up(a, buf.data() + cut, buf.size() - cut), whole) << "cut " << cut;
    }
    // Many small pieces of varying size.
    std::mt19937 rng(5);
    uint32_t crc = 0;
    for (size_t at = 0; at < buf.size();) {
        // A piece may be 0 bytes long; it leaves the CRC as it is and the loop simply draws again.
        size_t n = std::min<size_t>(rng() % 100, buf.size() - at);
        crc = evl_crc32up(crc, buf.data() + at, n);
        at += n;
    }
    EXPECT_EQ(crc, whole);
}

TEST(EvlCrc64, KnownVectorsAndReference) {
    EXPECT_EQ(evl_crc64(0, "123456789", 9), 0x995DC9BBDF1939FAull);
    EXPECT_EQ(evl_crc64(0, "", 0), 0u);
    // The 8 spare bytes keep the longest read, 4999 bytes from offset 8, inside the buffer.
    auto buf = random_bytes(5000 + 8, 9);
    for (size_t len : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(63), size_t(512), size_t(4999)})
        for (size_t off = 0; off < 9; off++)
            ASSERT_EQ(evl_crc64(0, buf.data() + off, len), crc64_bitwise(0, buf.data() + off, len))
                << "len=" << len << " off=" << off;
}

TEST(EvlCrc64, ContinuationEqualsWhole) {
    auto buf = random_bytes(3000, 4);
    uint64_t whole = evl_crc64(0, buf.data(), buf.size());
    // Steps of 37 bytes place the cut at every alignment within a word.
    for (size_t cut = 0; cut <= buf.size(); cut += 37) {
        uint64_t a = evl_crc64(0, buf.data(), cut);
        ASSERT_EQ(evl_crc64(a, buf.data() + cut, buf.size() - cut), whole) << "cut " << cut;
    }
}
