/*
 * Checks a variable-length bit code for 64-bit integers and the searchable index built over a
 * sorted set that is coded as deltas. A second, plain-string writing of the code rules serves as
 * reference: encoded buffers are compared with it bit by bit and decoded back. For the index, a
 * std::set is turned into deltas, encoded and handed to golomb_index_create, which takes the
 * buffer over on success and leaves it with the context on failure. Lookups are then compared with
 * the set, except that 0 is found in each non-empty index. Bad buffers and misuse must be refused.
 */
#include "index/golomb.h"

#include "runtime/evl_alloc.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Expected patterns are spaced by field for reading, and the spaces go before comparing. The
// argument is a copy, so the table's text stays as written.
std::string strip(std::string s) {
    std::erase(s, ' ');
    return s;
}

// Reads bytes in address order and each byte from its top bit down. That is the order of the
// code's bits only because the 64-bit words are stored big-endian, which WordsAreBigEndian pins
// down.
std::string bits_of(const uint8_t *buf, uint64_t len) {
    std::string s;
    for (uint64_t i = 0; i < len; i++)
        for (int b = 7; b >= 0; b--)
            s += (buf[i] >> b) & 1 ? '1' : '0';
    return s;
}

// Keeps leading zeros: binary(5, 8) gives 00000101. The counter is signed so that the loop can end
// below 0.
std::string binary(uint64_t v, unsigned width) {
    std::string s;
    for (int b = int(width) - 1; b >= 0; b--)
        s += (v >> b) & 1 ? '1' : '0';
    return s;
}

// The code of a value written out from the rules, as a string of bits.
std::string reference_code(uint64_t v) {
    // The value splits into a quotient q and its 8 low bits. Below 8, q is written in unary: 0x3A5
    // has q = 3 and gives 1110, then 10100101.
    uint64_t q = v >> 8;
    if (q < 8)
        return std::string(q, '1') + "0" + binary(v & 0xFF, 8);
    // From q = 8 on, eight ones and a zero mark the escape, and three bits hold n - 1 for a
    // quotient of n bytes. As n is 1, 2, 4 or 8, q = 65536 takes four bytes although three would
    // hold it. The code has 20 + 8n bits: 28, 36, 52 or 84.
    unsigned n = q < (1ull << 8) ? 1 : q < (1ull << 16) ? 2 : q < (1ull << 32) ? 4 : 8;
    return "111111110" + binary(n - 1, 3) + binary(q, 8 * n) + binary(v & 0xFF, 8);
}

// An encoded buffer, owned.
struct encoded {
    golomb_ctx ctx;
    explicit encoded(const std::vector<uint64_t> &values) {
        golomb_init_encode_ctx(&ctx);
        for (uint64_t v : values)
            golomb_encode_mod256(&ctx, v);
        // Closes the stream: afterwards used is a whole number of 8-byte words padded with zero
        // bits, and cap equals used. Read buf and used after this call, not before.
        golomb_fini_encode_ctx(&ctx);
    }
    // The context owns buf until an index takes it over. A test that gives the buffer away through
    // another context has to null ctx.buf before this runs, or it would be freed twice.
    ~encoded() { golomb_ctx_free(&ctx); }
    std::string bits() const { return bits_of(ctx.buf, ctx.used); }
};

// The buffer is borrowed: callers go on using it after the fini call. The count has to come from
// the caller, because zero padding can itself be read as codes of value 0, nine bits each.
std::vector<uint64_t> decode_all(const uint8_t *buf, uint64_t len, size_t n) {
    golomb_ctx d;
    golomb_init_decode_ctx(&d, buf, len);
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; i++)
        out.push_back(golomb_decode_mod256(&d));
    golomb_fini_decode_ctx(&d);
    return out;
}

// The first delta is taken from 0, so {5, 8, 18} becomes 5, 3, 10. A std::set ascends without
// duplicates, so no subtraction wraps, and a delta of 0 can occur only when the first value is 0.
std::vector<uint64_t> deltas_of(const std::set<uint64_t> &values) {
    std::vector<uint64_t> d;
    uint64_t last = 0;
    for (uint64_t v : values) {
        d.push_back(v - last);
        last = v;
    }
    return d;
}

struct index_deleter {
    void operator()(golomb_index *i) const { golomb_index_free(i); }
};
using index_ptr = std::unique_ptr<golomb_index, index_deleter>;

index_ptr make_index(const std::set<uint64_t> &values, uint32_t step) {
    golomb_ctx ctx;
    golomb_init_encode_ctx(&ctx);
    for (uint64_t d : deltas_of(values))
        golomb_encode_mod256(&ctx, d);
    golomb_fini_encode_ctx(&ctx);
    index_ptr index(golomb_index_create(&ctx, values.size(), step));
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function must return one. A refused index still reaches the caller as null.
    EXPECT_NE(index, nullptr);
    EXPECT_EQ(ctx.buf, nullptr);  // taken over
    return index;
}

TEST(GolombCode, BitPatterns) {
    struct {
        uint64_t value;
        const char *pattern;
    } cases[] = {
        {0, "0 00000000"},
        {1, "0 00000001"},
        {255, "0 11111111"},
        {256, "10 00000000"},
        {0x3A5, "1110 10100101"},
        {2047, "11111110 11111111"},                                    // q = 7: the longest unary form
        {2048, "11111111 0 000 00001000 00000000"},                     // q = 8: escape, n = 1
        {65535, "11111111 0 000 11111111 11111111"},                    // q = 255
        {65536, "11111111 0 001 00000001 00000000 00000000"},           // q = 256: n = 2
        {0xFFFF12, "11111111 0 001 11111111 11111111 00010010"},        // q = 65535
        {0x1000000, "11111111 0 011 00000000 00000001 00000000 00000000 00000000"},  // q = 65536: n = 4
        {0xFFFFFFFF00, "11111111 0 011 11111111 11111111 11111111 11111111 00000000"},
        {0x10000000000, "11111111 0 111 00000000 00000000 00000000 00000001 "
                        "00000000 00000000 00000000 00000000 00000000"},  // q = 2^32: n = 8
        {UINT64_MAX, "11111111 0 111 00000000 11111111 11111111 11111111 11111111 "
                     "11111111 11111111 11111111 11111111"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string want = strip(c.pattern);
        ASSERT_EQ(want, reference_code(c.value));  // the reference agrees with the table
        encoded e({c.value});
        EXPECT_EQ(e.ctx.used % 8, 0u);
        // Rounds up to whole words: the 9 bits of value 0 take 8 bytes, the 84 bits of UINT64_MAX
        // take (84 + 63) / 64 * 8 = 16.
        EXPECT_EQ(e.ctx.used, (want.size() + 63) / 64 * 8);
        EXPECT_EQ(e.ctx.cap, e.ctx.used);
        std::string got = e.bits();
        EXPECT_EQ(got.substr(0, want.size()), want);
        EXPECT_EQ(got.find('1', want.size()), std::string::npos) << "padding is zero";
        EXPECT_EQ(decode_all(e.ctx.buf, e.ctx.used, 1), std::vector<uint64_t>{c.value});
    }
}

TEST(GolombCode, WordsAreBigEndian) {
    encoded e({0x1FF});  // "10 11111111": 0xBFC0 in the top bits of the first word
    ASSERT_EQ(e.ctx.used, 8u);
    const uint8_t want[8] = {0xBF, 0xC0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(e.ctx.buf, want, 8), 0);
}

TEST(GolombCode, NothingEncodedStoresNoWord) {
    encoded e({});
    EXPECT_EQ(e.ctx.used, 0u);
    EXPECT_EQ(e.ctx.cap, 0u);
    EXPECT_EQ(e.ctx.buf, nullptr);
}

TEST(GolombCode, ExactlyFilledWordIsStoredOnce) {
    // 28 + 36 bits fill the first word exactly.
    encoded full({2048, 65536});
    EXPECT_EQ(full.ctx.used, 8u);
    // One more code must open a second word: its nine bits sit at positions 64 to 72, and used
    // goes from 8 to 16.
    encoded more({2048, 65536, 0});
    EXPECT_EQ(more.ctx.used, 16u);
    EXPECT_EQ(more.bits().substr(64, 9), "000000000");
    EXPECT_EQ(decode_all(more.ctx.buf, more.ctx.used, 3), (std::vector<uint64_t>{2048, 65536, 0}));
}

// Values of every code shape at every bit position: the buffer must equal
// the concatenated reference codes, and decode back.
TEST(GolombCode, MatchesReferenceAcrossWordBoundaries) {
    std::mt19937_64 rng(7);
    for (int run = 0; run < 20; run++) {
        std::vector<uint64_t> values;
        std::string want;
        for (int i = 0; i < 500; i++) {
            uint64_t v;
            // The ranges bring in the different code lengths: 9 bits below 256, up to 16 below
            // 2048, 28 from there to 65535, then up to 36, 52 and 84. Mixing them shifts the codes
            // to varied positions within the words.
            switch (rng() % 6) {
            case 0: v = rng() % 256; break;
            case 1: v = rng() % 2048; break;
            case 2: v = 2048 + rng() % (65536 - 2048); break;
            case 3: v = rng() % (1ull << 24); break;
            case 4: v = rng() % (1ull << 40); break;
            default: v = rng(); break;
            }
            values.push_back(v);
            want += reference_code(v);
        }
        encoded e(values);
        std::string got = e.bits();
        ASSERT_EQ(got.size(), (want.size() + 63) / 64 * 64);
        ASSERT_EQ(got.substr(0, want.size()), want) << "run " << run;
        ASSERT_EQ(decode_all(e.ctx.buf, e.ctx.used, values.size()), values);
    }
}

TEST(GolombCode, BufferGrowsPastItsInitialSize) {
    std::vector<uint64_t> values;
    // When i is a multiple of 3 and not 0, the quotient is at least 2^32 and the code takes 84
    // bits. Those 9999 codes alone fill nearly 105,000 bytes.
    for (int i = 0; i < 30000; i++)
        values.push_back(i % 3 ? uint64_t(i) : (uint64_t(i) << 40) | 0xAB);
    encoded e(values);
    EXPECT_GT(e.ctx.used, GOLOMB_ENCODE_INIT);
    EXPECT_EQ(decode_all(e.ctx.buf, e.ctx.used, values.size()), values);
}

TEST(GolombFind, SumsDeltasUpToTheTarget) {
    encoded e({5, 3, 10});  // values 5, 8, 18 from 0
    // count limits how many deltas may be added to start. 0 to 18 with a count of 2 stops at 5 + 3
    // = 8; 0 to 7 ends once the sum 8 has passed the target; 10 to 15 needs just the first delta.
    struct {
        uint64_t start, target, count;
        int found;
    } cases[] = {
        {0, 5, 3, 1},   {0, 8, 3, 1},  {0, 18, 3, 1},
        {0, 18, 2, 0},  // the count ends the search first
        {0, 7, 3, 0},   {0, 19, 3, 0}, {0, 4, 3, 0},
        {10, 15, 1, 1}, {10, 13, 3, 0},
        {9, 3, 3, 0},   // start beyond the target: nothing to add
    };
    for (const auto &c : cases) {
        // A fresh context for each case, because a search consumes the codes it reads. The buffer
        // behind it is shared.
        golomb_ctx d;
        golomb_init_decode_ctx(&d, e.ctx.buf, e.ctx.used);
        EXPECT_EQ(golomb_find_mod256(&d, c.start, c.target, c.count), c.found)
            << c.start << " -> " << c.target << " in " << c.count;
    }
}

TEST(GolombFind, StartAtTheTargetDecodesNothing) {
    golomb_ctx d;
    golomb_init_decode_ctx(&d, nullptr, 0);  // decoding would run past the end
    EXPECT_EQ(golomb_find_mod256(&d, 42, 42, 10), 1);
    // Even with a count of 0, equal start and target give 1.
    EXPECT_EQ(golomb_find_mod256(&d, 0, 0, 0), 1);
    EXPECT_EQ(d.used, 0u);
}

TEST(GolombIndex, EntriesRecordWhereEachGroupStarts) {
    // Twenty deltas of 1 take 9 bits each; groups of 7 start at bits 0, 63
    // and 126.
    std::set<uint64_t> values;
    for (uint64_t v = 1; v <= 20; v++)
        values.insert(v);
    index_ptr index = make_index(values, 7);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->nr, 20u);
    EXPECT_EQ(index->step, 7u);
    EXPECT_EQ(index->len, 24u);
    ASSERT_EQ(index->nr_groups, 3u);
    // offset is the byte position of a word, and unread says how many of its low bits are still to
    // be read, 0 meaning the word is read from its top. Bit 63 is the last bit of word 0: offset
    // 0, unread 1. Bit 126 is bit 62 of word 1: offset 8, unread 64 - 62 = 2. base is the last
    // value of the group before. The fourth row is the zeroed entry that closes the table.
    struct {
        uint64_t base;
        uint32_t offset;
        uint8_t unread;
    } want[] = {{0, 0, 0}, {7, 0, 1}, {14, 8, 2}, {0, 0, 0}};
    for (int g = 0; g < 4; g++) {
        SCOPED_TRACE(g);
        // gtest takes its arguments by reference, which cannot bind to a packed field, so the
        // casts make copies. The memory-size tests count 13 bytes an entry, 8 + 4 + 1, which
        // leaves no room for padding.
        EXPECT_EQ(uint64_t(index->entries[g].base), want[g].base);
        EXPECT_EQ(uint32_t(index->entries[g].offset), want[g].offset);
        EXPECT_EQ(index->entries[g].unread, want[g].unread);
    }
    // Probing up to 22 runs past the last group, which holds six values instead of seven.
    for (uint64_t v = 0; v <= 22; v++)
        EXPECT_EQ(golomb_index_find_mod256(index.get(), v), v <= 20 ? 1 : 0) << v;
}

TEST(GolombIndex, GroupStartingOnAWordBoundary) {
    // 28 + 36 bits fill the first word: group 1 starts at the next word with
    // no unread bit.
    std::set<uint64_t> values = {2048, 2048 + 65536, 2048 + 65536 + 1};
    index_ptr index = make_index(values, 2);
    ASSERT_EQ(index->nr_groups, 2u);
    // The base is the second value, the last of group 0, so group 1 has one delta of 1 left to
    // add.
    EXPECT_EQ(uint64_t(index->entries[1].base), 2048u + 65536);
    EXPECT_EQ(uint32_t(index->entries[1].offset), 8u);
    EXPECT_EQ(index->entries[1].unread, 0);
    for (uint64_t v : values)
        EXPECT_EQ(golomb_index_find_mod256(index.get(), v), 1) << v;
    for (uint64_t v : {1ull, 2047ull, 2049ull, 2048ull + 65535, 2048ull + 65538})
        EXPECT_EQ(golomb_index_find_mod256(index.get(), v), 0) << v;
}

TEST(GolombIndex, SingleZeroAndTheZeroProbe) {
    index_ptr zero = make_index({0}, 128);
    EXPECT_EQ(golomb_index_find_mod256(zero.get(), 0), 1);
    EXPECT_EQ(golomb_index_find_mod256(zero.get(), 1), 0);
    EXPECT_EQ(golomb_index_find_mod256(zero.get(), 256), 0);
    // 0 is admitted by every set: the first group starts from 0.
    index_ptr other = make_index({5, 900}, 128);
    EXPECT_EQ(golomb_index_find_mod256(other.get(), 0), 1);
    EXPECT_EQ(golomb_index_find_mod256(other.get(), 5), 1);
    EXPECT_EQ(golomb_index_find_mod256(other.get(), 6), 0);
}

TEST(GolombIndex, EmptySetHoldsNothing) {
    // Here 0 is not found: without a group there is nothing to start from. A null buffer is
    // accepted because the count is 0 as well.
    index_ptr index = make_index({}, 128);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->nr_groups, 0u);
    EXPECT_EQ(golomb_index_find_mod256(index.get(), 0), 0);
    EXPECT_EQ(golomb_index_find_mod256(index.get(), 1), 0);
}

// first_zero starts the set at 0, which makes the first delta 0; otherwise it is at least 1.
struct set_case {
    size_t size;
    uint32_t step;
    bool first_zero;
    uint32_t seed;
};

class GolombIndexModel : public testing::TestWithParam<set_case> {};

// Random sets against std::set: members, their neighbours, random probes.
// Sizes that are not multiples of the step test the short last group.
TEST_P(GolombIndexModel, AnswersLikeStdSet) {
    const set_case p = GetParam();
    std::mt19937_64 rng(p.seed);
    std::set<uint64_t> values;
    uint64_t v = p.first_zero ? 0 : 1 + rng() % 512;
    // Each gap is at least 1, so each insert adds a new value and the loop ends at exactly p.size.
    while (values.size() < p.size) {
        values.insert(v);
        uint64_t r = rng() % 100;
        // Of the gaps, 90% stay within 512, 8% go up to 100,000 and 2% up to 2^36, so short codes
        // and long escapes meet in one index.
        v += r < 90 ? 1 + rng() % 512 : r < 98 ? 1 + rng() % 100000 : 1 + rng() % (1ull << 36);
    }
    index_ptr index = make_index(values, p.step);
    ASSERT_NE(index, nullptr);
    // Rounds up: 129 values in steps of 128 make two groups, the second with a single value.
    EXPECT_EQ(index->nr_groups, (p.size + p.step - 1) / p.step);
    auto member = [&](uint64_t x) { return x == 0 || values.count(x) ? 1 : 0; };
    for (uint64_t x : values) {
        ASSERT_EQ(golomb_index_find_mod256(index.get(), x), 1) << x;
        ASSERT_EQ(golomb_index_find_mod256(index.get(), x + 1), member(x + 1)) << x + 1;
        // Without this guard, x - 1 would wrap to UINT64_MAX for a set that holds 0.
        if (x > 0) {
            ASSERT_EQ(golomb_index_find_mod256(index.get(), x - 1), member(x - 1)) << x - 1;
        }
    }
    uint64_t max = *values.rbegin();
    for (int i = 0; i < 2000; i++) {
        uint64_t x = rng() % (max + 1000);
        ASSERT_EQ(golomb_index_find_mod256(index.get(), x), member(x)) << x;
    }
    EXPECT_EQ(golomb_index_find_mod256(index.get(), UINT64_MAX), 0);
}

INSTANTIATE_TEST_SUITE_P(Golomb, GolombIndexModel,
                         testing::Values(set_case{1, 128, false, 1}, set_case{2, 1, true, 2},
                                         set_case{127, 128, false, 3}, set_case{128, 128, true, 4},
                                         set_case{129, 128, false, 5}, set_case{1000, 3, false, 6},
                                         set_case{5000, 128, true, 7}, set_case{777, 1, false, 8}),
                         [](const testing::TestParamInfo<set_case> &i) {
                             // Test names have to be unique within the suite and made of letters,
                             // digits and underscores.
                             return "n" + std::to_string(i.param.size) + "_step" + std::to_string(i.param.step) +
                                    (i.param.first_zero ? "_zero" : "");
                         });

// Sets large enough for a bucket table, against std::set. The shapes put
// values on and next to bucket starts, leave gaps wider than a bucket entry
// reaches (those buckets fall back to the groups), and use long escape codes
// that push bucket offsets past their anchor's reach.
struct bucket_case {
    const char *name;
    size_t size;
    bool first_zero;
    uint32_t seed;
    // Called with 0 for a non-zero first value and afterwards with the number of values inserted
    // so far. A gap must be at least 1, or the filling loop would make no progress.
    uint64_t (*gap)(std::mt19937_64 &, size_t i);  // after the i-th value
};

class GolombBucketModel : public testing::TestWithParam<bucket_case> {};

TEST_P(GolombBucketModel, AnswersLikeStdSet) {
    const bucket_case p = GetParam();
    std::mt19937_64 rng(p.seed);
    std::set<uint64_t> values;
    uint64_t v = p.first_zero ? 0 : p.gap(rng, 0);
    while (values.size() < p.size) {
        values.insert(v);
        v += p.gap(rng, values.size());
    }
    index_ptr index = make_index(values, 128);
    ASSERT_NE(index, nullptr);
    const golomb_buckets *b = index->buckets;
    ASSERT_NE(b, nullptr);
    const uint64_t top = *values.rbegin();
    EXPECT_EQ(b->top, top);
    // Bucket j covers the values from j << shift up to the start of the next one, and the table
    // ends with the bucket that holds top.
    EXPECT_EQ(b->nr, (top >> b->shift) + 1);
    // Keeps the table in proportion to the set, however sparse: in a large set a bucket covers on
    // average no less than about half of GOLOMB_BUCKET_VALUES values.
    EXPECT_LE(b->nr, 2 * values.size() / GOLOMB_BUCKET_VALUES + 1);
    EXPECT_EQ(golomb_index_mem_size(index.get()), sizeof(golomb_index) + (index->nr_groups + 1) * 13 +
                                                      index->len + golomb_buckets_size(b->nr, b->anchor_shift));

    auto member = [&](uint64_t x) { return x == 0 || values.count(x) ? 1 : 0; };
    // The prefetch calls go first because they must accept the same probes, even beyond top, and
    // must not change the answer.
    auto check = [&](uint64_t x) {
        golomb_index_prefetch(index.get(), x);
        golomb_index_prefetch_code(index.get(), x);
        return golomb_index_find_mod256(index.get(), x) == member(x);
    };
    for (uint64_t x : values) {
        ASSERT_TRUE(check(x)) << x;
        ASSERT_TRUE(check(x + 1)) << x + 1;
        if (x > 0) {
            ASSERT_TRUE(check(x - 1)) << x - 1;
        }
    }
    // far counts the buckets marked out of reach for either reason, far_offset those whose marker
    // the distance between values cannot explain.
    uint64_t far = 0, far_offset = 0;
    for (uint64_t j = 0; j < b->nr; j++) {
        const uint64_t start = j << b->shift;
        far += b->entries[j].below == GOLOMB_BUCKET_FAR;
        // Out of reach for their offset alone: the value before the start is near.
        auto next = values.lower_bound(start);
        uint64_t before = next == values.begin() ? 0 : *std::prev(next);
        far_offset += b->entries[j].below == GOLOMB_BUCKET_FAR && start - before < GOLOMB_BUCKET_FAR;
        ASSERT_TRUE(check(start)) << "bucket start " << start;
        ASSERT_TRUE(check(start + (1ull << b->shift) - 1)) << "bucket end " << start;
    }
    for (int i = 0; i < 5000; i++) {
        uint64_t x = rng() % (top + 1000);
        ASSERT_TRUE(check(x)) << x;
    }
    for (uint64_t x : {top + 1, top + 256, UINT64_MAX})
        EXPECT_TRUE(check(x)) << x;
    // These checks make sure that the shapes reach the fallback at all. They hang on the case
    // names, so renaming a case can silently drop them.
    if (std::string(p.name).find("far") != std::string::npos) {
        EXPECT_GT(far, 0u) << "the fallback to the groups was not exercised";
    }
    if (std::string(p.name) == "far_offsets") {
        EXPECT_GT(far_offset, 0u) << "no bucket offset out of reach";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Golomb, GolombBucketModel,
    testing::Values(
        // Filter-like: hashes spread one in 256.
        bucket_case{"even", 20000, false, 1, [](std::mt19937_64 &r, size_t) -> uint64_t { return 1 + r() % 511; }},
        bucket_case{"even_zero", 1024, true, 2, [](std::mt19937_64 &r, size_t) -> uint64_t { return 1 + r() % 511; }},
        bucket_case{"dense", 5000, true, 3, [](std::mt19937_64 &r, size_t) -> uint64_t { return 1 + r() % 2; }},
        // Rare gaps of 2^17..2^18: buckets whose first value lies far above their start.
        bucket_case{"far_gaps", 6000, false, 4,
                    [](std::mt19937_64 &r, size_t) -> uint64_t { return r() % 200 ? 1 + r() % 511 : (1ull << 17) + r() % (1ull << 17); }},
        // Mostly escape codes with a few huge gaps: offsets beyond 16 bits of the anchor.
        bucket_case{"far_escapes", 3000, false, 5,
                    [](std::mt19937_64 &r, size_t) -> uint64_t { return r() % 50 ? (1ull << 20) + r() % (1ull << 20) : 1ull << 40; }},
        // A first bucket packed with 8000 codes, the rest sparse: the next buckets
        // start more bits past their anchor than an entry holds.
        bucket_case{"far_offsets", 16000, false, 6, [](std::mt19937_64 &r, size_t i) -> uint64_t {
                        // The first 8000 codes take 9 bits each, 72,000 together and so more than
                        // 16 bits can count. The gaps after them have quotients of 128 to 131 and
                        // codes of 28 bits.
                        return i < 8000 ? 1 : (1ull << 15) + r() % 1024;
                    }}),
    [](const testing::TestParamInfo<bucket_case> &i) { return std::string(i.param.name); });

TEST(GolombIndex, BuiltFromALoadedBuffer) {
    std::set<uint64_t> values = {3, 700, 701, 5000, 1ull << 33};
    encoded e(deltas_of(values));
    // As a filter loader does: a library buffer filled from storage.
    auto *buf = static_cast<uint8_t *>(evl_malloc(e.ctx.used));
    memcpy(buf, e.ctx.buf, e.ctx.used);
    golomb_ctx d;
    golomb_init_decode_ctx(&d, buf, e.ctx.used);
    index_ptr index(golomb_index_create(&d, values.size(), 2));
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(d.buf, nullptr);
    // The same pointer: the buffer is taken over, not copied, which is why it had to come from
    // evl_malloc.
    EXPECT_EQ(index->buf, buf);
    for (uint64_t x : values)
        EXPECT_EQ(golomb_index_find_mod256(index.get(), x), 1) << x;
    EXPECT_EQ(golomb_index_find_mod256(index.get(), 702), 0);
    // Five values in steps of 2 make three groups, four entries with the closing one. Nothing is
    // added for buckets, which this small set does not have.
    EXPECT_EQ(golomb_index_mem_size(index.get()), sizeof(golomb_index) + 4 * 13 + e.ctx.used);
}

TEST(GolombIndex, RefusesBuffersThatDoNotHoldTheirValues) {
    encoded e({1, 2, 3});            // 27 bits: one word
    encoded big({1, UINT64_MAX});    // 93 bits: two words
    uint64_t all_ones = UINT64_MAX;
    // A count is held against what the words can be read as, padding included. big uses 93 of its
    // 128 bits, and the 35 left over read as three zero codes, so 5 values would fit but 6 do not.
    // In e, 8 codes need at least 72 bits and there are 64.
    struct {
        const char *name;
        const void *data;
        uint64_t len;
        uint64_t nr;
    } cases[] = {
        {"code cut off by the end", big.ctx.buf, 8, 2},
        {"more values than coded", big.ctx.buf, 16, 6},  // the padding holds 3 zero codes
        {"more values than bits", e.ctx.buf, 8, 8},
        {"count far beyond the buffer", e.ctx.buf, 8, 1ull << 60},
        {"nine one-bits", &all_ones, 8, 1},
        {"empty buffer", nullptr, 0, 1},
    };
    for (const auto &c : cases) {
        // The extra byte keeps the request above zero for the empty case, so the ownership check
        // below has a real pointer to compare.
        auto *buf = static_cast<uint8_t *>(evl_malloc(c.len + 1));
        if (c.len)
            memcpy(buf, c.data, c.len);
        golomb_ctx d;
        golomb_init_decode_ctx(&d, buf, c.len);
        EXPECT_EQ(golomb_index_create(&d, c.nr, 128), nullptr) << c.name;
        EXPECT_EQ(d.buf, buf) << c.name;  // still owned by the context
        golomb_ctx_free(&d);
    }
    golomb_ctx d;
    golomb_init_decode_ctx(&d, e.ctx.buf, e.ctx.used);
    index_ptr exact(golomb_index_create(&d, 7, 128));  // 3 values and 4 zero codes fit
    EXPECT_NE(exact, nullptr);
    // The index owns this buffer now, through d. Without the reset, the destructor of e would free
    // it a second time.
    e.ctx.buf = nullptr;
}

// Bad buffers and reads past the last code are refused with an error line.
TEST(Golomb, ContractViolationsAreRefused) {
    log_capture log;
    uint8_t words[16] = {};
    golomb_ctx d;
    // 12 bytes are a word and a half. The context is left with cap 0, so the decode that follows
    // finds no code and logs the first of the three errors counted below.
    golomb_init_decode_ctx(&d, words, 12);
    EXPECT_EQ(d.cap, 0u);
    EXPECT_EQ(golomb_decode_mod256(&d), 0u);
    golomb_init_decode_ctx(&d, words, 8);
    for (int i = 0; i < 7; i++)  // 7 codes of 9 bits fit in 64
        EXPECT_EQ(golomb_decode_mod256(&d), 0u);
    // 63 of the 64 bits are used up, and the one left is no code. The 0 returned looks like a
    // decoded 0, so the log count has to tell them apart.
    EXPECT_EQ(golomb_decode_mod256(&d), 0u);
    memset(words, 0xFF, sizeof(words));
    golomb_init_decode_ctx(&d, words, 16);
    EXPECT_EQ(golomb_decode_mod256(&d), 0u);
    EXPECT_EQ(log.count("not a whole number of words", EVL_LOG_ERR), 1u);
    EXPECT_EQ(log.count("no valid code", EVL_LOG_ERR), 3u);
    golomb_init_decode_ctx(&d, words, 16);
    // A refused call leaves the buffer with the context, so passing an array on the stack works
    // here.
    EXPECT_EQ(golomb_index_create(&d, 1, 0), nullptr);
    EXPECT_EQ(log.count("index step 0", EVL_LOG_ERR), 1u);
}

}  // namespace
