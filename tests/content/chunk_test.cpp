// Chunk lengths: content-defined cuts against a straight model of the rule
// (plain bitwise CRC-32C), over buffers made of many pieces and from
// misaligned stream offsets; fixed-size cuts.
#include "content/item.h"
#include "runtime/bufqueue.h"
#include "support/chunk_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A queue over `data` cut into pieces of random lengths (1 byte to 9 KiB),
// so that windows cross piece borders.
void fill_pieces(bufqueue *q, const std::vector<uint8_t> &data, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 9216);
        __bufqueue_put_reference(q, data.data() + pos, n);
        pos += n;
    }
}

// Cuts of a whole stream of `data` written from stream offset `start`,
// queued in pieces.
std::vector<uint32_t> cuts(const std::vector<uint8_t> &data, uint64_t start, chunk_settings s, uint32_t seed) {
    bufqueue q{};
    fill_pieces(&q, data, seed);
    std::vector<uint32_t> out = queue_cuts(&q, start, s);
    bufqueue_fini(&q);
    return out;
}

TEST(Chunking, PlainCrcMatchesTheKnownValues) {
    std::vector<uint8_t> zeros(4096);
    EXPECT_EQ(plain_crc32c(zeros.data(), zeros.size()), 0x98F94189u);
    EXPECT_EQ(plain_crc32c(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xE3069283u);
    std::vector<uint8_t> data = random_bytes(10000, 1);
    EXPECT_EQ(plain_crc32c(data.data(), data.size()), crc32c_bitwise(0, data.data(), data.size()));
}

TEST(Chunking, ContentDefinedCutsFollowTheRule) {
    // Data with long repeats too, so that some windows repeat.
    std::vector<uint8_t> data = random_bytes(3 << 20, 11);
    for (size_t i = 1 << 20; i < (1 << 20) + 300000; i++)
        data[i] = uint8_t(i % 97);
    const chunk_settings cases[] = {
        {4096, 4096, 6},  // the defaults
        {4096, 4096, 1},  {1, 1, 16},    {48, 512, 4},     {4096, 65536, 2},
        {4096, 4096, 16}, {100, 7, 9},   {4096, 3000, 5},
    };
    for (const chunk_settings &s : cases) {
        for (uint64_t start : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(123456789), uint64_t(1) << 40}) {
            SCOPED_TRACE(testing::Message() << "width " << s.width << " step " << s.step << " bits " << s.bits
                                            << " start " << start);
            std::vector<uint32_t> got = cuts(data, start, s, uint32_t(start + s.step));
            EXPECT_EQ(got, model_cuts(data, start, s));
            size_t sum = 0;
            for (uint32_t n : got)
                sum += n;
            EXPECT_EQ(sum, data.size());
            for (size_t i = 0; i + 1 < got.size(); i++) {
                EXPECT_GE(got[i], 0x10000u);
                EXPECT_LE(got[i], 0x80000u);
            }
        }
    }
}

TEST(Chunking, ShortBuffersWaitUnlessFinal) {
    std::vector<uint8_t> data = random_bytes(0x80000 + 1, 3);
    struct row {
        size_t len;
        bool final;
        uint32_t want;  // ~0u: decided by content
    } rows[] = {
        {1, false, 0},          {1, true, 1},
        {0x7FFFF, false, 0},    {0x7FFFF, true, 0x7FFFF},
        {0x80000, true, 0x80000}, {0x80000, false, ~0u},
        {0x80001, true, ~0u},
    };
    for (const row &r : rows) {
        bufqueue q{};
        __bufqueue_put_reference(&q, data.data(), r.len);
        uint32_t n = ar_hb_chunk_size(&q, 0, r.final, 4096, 4096, 6);
        uint32_t want = r.want == ~0u ? model_chunk(data.data(), r.len, 0, r.final, {4096, 4096, 6}) : r.want;
        EXPECT_EQ(n, want) << r.len << (r.final ? " final" : "");
        bufqueue_fini(&q);
    }
}

// The CRC of a window of 4096 zero bytes (0x98F94189) has low bits 001001,
// so zeros never qualify under the default six bits: 512 KiB chunks.
TEST(Chunking, ZerosCutAtTheMaximum) {
    std::vector<uint8_t> zeros(1 << 20);
    EXPECT_EQ(cuts(zeros, 0, {4096, 4096, 6}, 1), (std::vector<uint32_t>{0x80000, 0x80000}));
    // Started 100 bytes into a step, the first chunk ends on a step boundary.
    EXPECT_EQ(cuts(zeros, 100, {4096, 4096, 6}, 1), (std::vector<uint32_t>{0x80000 - 100, 0x80000, 100}));
}

// The maximum with the largest step: the cap stays positive and every
// candidate lies inside it.
TEST(Chunking, LargestStepKeepsTheCapPositive) {
    std::vector<uint8_t> zeros(0x100000);
    for (uint64_t start : {uint64_t(0), uint64_t(1), uint64_t(65535), uint64_t(65536 + 4096)}) {
        std::vector<uint32_t> got = cuts(zeros, start, {4096, 65536, 6}, 2);
        EXPECT_EQ(got, model_cuts(zeros, start, {4096, 65536, 6})) << start;
        EXPECT_EQ(got.front(), 0x80000 - start % 65536) << start;
    }
}

TEST(Chunking, FixedChunks) {
    const uint32_t hdr = 36;
    const uint32_t chunk = 0x3FE00 - hdr;
    struct row {
        size_t len;
        bool final;
        uint32_t want;
    } rows[] = {
        {1, false, 0},
        {1, true, 1},
        {chunk, false, 0},
        {chunk, true, chunk},
        {size_t(chunk) + 65535, false, 0},
        {size_t(chunk) + 65535, true, chunk + 65535},
        {size_t(chunk) + 65536, false, chunk},
        {size_t(chunk) + 65536, true, chunk},
        {size_t(10) << 20, false, chunk},
    };
    for (const row &r : rows)
        EXPECT_EQ(ar_fixed_chunk_size(r.len, r.final, hdr), r.want) << r.len << (r.final ? " final" : "");
    // An encrypted archive's larger header shortens the chunk.
    EXPECT_EQ(ar_fixed_chunk_size(size_t(10) << 20, false, 36 + 32), 0x3FE00u - 68);
}

}  // namespace
