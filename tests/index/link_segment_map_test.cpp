#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Found by argument lookup: the record types live in the global namespace.
static bool operator==(const ar_segment_info &a, const ar_segment_info &b) {
    return a.first_page == b.first_page && a.ref_count == b.ref_count && a.nr_pages == b.nr_pages &&
           a.cache_level == b.cache_level && memcmp(a.hash, b.hash, SEGMENT_HASH_SIZE) == 0;
}

static std::ostream &operator<<(std::ostream &os, const ar_segment_info &s) {
    return os << "{first " << s.first_page << ", refs " << s.ref_count << ", pages " << s.nr_pages << ", level "
              << unsigned(s.cache_level) << ", hash " << testing::PrintToString(std::vector<int>(s.hash, s.hash + SEGMENT_HASH_SIZE)) << "}";
}

namespace {

ar_name N(std::string &&) = delete;
ar_name N(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }

std::string hex(const uint8_t *p, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string strip(std::string s) {
    std::erase(s, ' ');
    return s;
}

struct key_free {
    void operator()(lsm_key *k) const { evl_free(k); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

key_ptr link(uint64_t id, uint32_t slice, const std::string &name) {
    ar_name n = N(name);
    return key_ptr(lsm_alloc_link_key(id, slice, &n));
}

struct decoded_link {
    uint64_t id;
    uint32_t slice;
    std::string name;
    bool operator==(const decoded_link &) const = default;
};

std::ostream &operator<<(std::ostream &os, const decoded_link &l) {
    return os << "(" << l.id << ", " << l.slice << ", " << l.name << ")";
}

decoded_link decode(const lsm_key *k) {
    link_key l = {};
    EXPECT_EQ(lsm_key2link_key(k, &l), 0);
    return {l.id, l.slice_id, std::string(l.name.data ? l.name.data : "", l.name.len)};
}

struct log_capture {
    std::vector<std::string> lines;
    log_capture() {
        evl_log_set_sink([this](int, const std::string &line) { lines.push_back(line); });
    }
    ~log_capture() { evl_log_set_sink({}); }
};

// ===================== hard-link keys =====================

TEST(LinkMapKey, ToTheByteAndBack) {
    const struct {
        uint64_t id;
        uint32_t slice;
        const char *name;
        const char *hex;
    } rows[] = {
        {5, 9, "b", "0000000000000005 00000009 62"},
        {0x0102030405060708, 0xA1A2A3A4, "d/x", "0102030405060708 a1a2a3a4 642f78"},
        {UINT64_MAX, UINT32_MAX, "", "ffffffffffffffff ffffffff"},
    };
    for (const auto &r : rows) {
        key_ptr k = link(r.id, r.slice, r.name);
        EXPECT_EQ(hex(k->data, k->len), strip(r.hex));
        EXPECT_EQ(k->data, reinterpret_cast<uint8_t *>(k.get() + 1)) << "descriptor and bytes in one block";
        EXPECT_EQ(decode(k.get()), (decoded_link{r.id, r.slice, r.name}));
    }
    key_ptr k = link(1, 2, "name");
    link_key l;
    ASSERT_EQ(lsm_key2link_key(k.get(), &l), 0);
    EXPECT_EQ(l.name.data, reinterpret_cast<char *>(k->data) + 12) << "the name points into the key";
}

TEST(LinkMapKey, LongestName) {
    std::string name(LINK_KEY_NAME_MAX, 'n');
    key_ptr k = link(1, 1, name);
    EXPECT_EQ(k->len, LSM_KEY_MAX);
    EXPECT_EQ(decode(k.get()).name, name);
}

TEST(LinkMapKey, ShortKeysAreDamaged) {
    log_capture log;
    uint8_t buf[12] = {};
    for (uint32_t len = 0; len < 12; len++) {
        lsm_key k = {buf, len, 0};
        link_key l = {3, 3, {nullptr, 0}};
        EXPECT_EQ(lsm_key2link_key(&k, &l), AR_E_CORRUPTED) << len;
        EXPECT_EQ(l.id, 3u);
    }
    EXPECT_EQ(log.lines.size(), 12u);
}

TEST(LinkMapOrder, OneItemsLinksNewestSliceFirst) {
    std::vector<key_ptr> keys;
    keys.push_back(link(5, 7, "a"));
    keys.push_back(link(6, 1, "a"));
    keys.push_back(link(5, 9, "aa"));
    keys.push_back(link(4, 9, "zzz"));
    keys.push_back(link(5, 9, "b"));
    keys.push_back(link(0x100000000, 1, "a"));
    std::sort(keys.begin(), keys.end(), [](auto &a, auto &b) { return ar_link_key_cmp(a.get(), b.get()) < 0; });
    std::vector<decoded_link> order;
    for (auto &k : keys)
        order.push_back(decode(k.get()));
    EXPECT_EQ(order, (std::vector<decoded_link>{
                         {4, 9, "zzz"}, {5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}, {6, 1, "a"}, {0x100000000, 1, "a"}}));
}

TEST(LinkMapOrder, NameOrder) {
    const struct {
        const char *a, *b;
        int expect;
    } rows[] = {
        {"b", "aa", -1},  // shorter first
        {"aa", "ab", -1}, {"B", "a", -1}, {"a\xFF", "a\x01", 1},  // bytes unsigned
        {"", "a", -1},    {"same", "same", 0},
    };
    for (const auto &r : rows) {
        std::string a = r.a, b = r.b;
        ar_name na = N(a), nb = N(b);
        EXPECT_EQ(ar_link_name_cmp(&na, &nb), r.expect) << a << " vs " << b;
        EXPECT_EQ(ar_link_name_cmp(&nb, &na), -r.expect) << a << " vs " << b;
        key_ptr ka = link(1, 1, a), kb = link(1, 1, b);
        EXPECT_EQ(ar_link_key_cmp(ka.get(), kb.get()), r.expect) << a << " vs " << b;
    }
}

TEST(LinkMapOrder, EmptyAndShortKeys) {
    uint8_t buf[12] = {};
    lsm_key e1 = {nullptr, 0, 0}, e2 = {nullptr, 0, 0}, short_key = {buf, 11, 0};
    key_ptr whole = link(0, 0, "");
    EXPECT_EQ(ar_link_key_cmp(&e1, &e2), 0);
    EXPECT_EQ(ar_link_key_cmp(&e1, whole.get()), -1);
    EXPECT_EQ(ar_link_key_cmp(whole.get(), &e1), 1);
    EXPECT_EQ(ar_link_key_cmp(&short_key, whole.get()), -1);
    EXPECT_EQ(ar_link_key_cmp(whole.get(), &short_key), 1);
    EXPECT_EQ(ar_link_key_cmp(&e1, &short_key), -1);
}

// The links an item has in slices [lo, hi]: from (id, hi, "") on, while at
// or before (id, lo - 1, ""), lo staying 0 when it is 0.
std::vector<decoded_link> link_range(const std::vector<key_ptr> &sorted, uint64_t id, uint32_t lo, uint32_t hi) {
    key_ptr from = link(id, hi, ""), bound = link(id, lo ? lo - 1 : 0, "");
    std::vector<decoded_link> out;
    for (const auto &k : sorted) {
        if (ar_link_key_cmp(k.get(), from.get()) < 0)
            continue;
        if (ar_link_key_cmp(k.get(), bound.get()) > 0)
            break;
        out.push_back(decode(k.get()));
    }
    return out;
}

TEST(LinkMapOrder, RangeOfOneItem) {
    std::vector<key_ptr> keys;
    for (auto [id, slice, name] : std::vector<std::tuple<uint64_t, uint32_t, std::string>>{
             {5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}, {5, 1, "x"}, {4, 8, "y"}, {6, 8, "z"}, {5, 10, "c"}})
        keys.push_back(link(id, slice, name));
    std::sort(keys.begin(), keys.end(), [](auto &a, auto &b) { return ar_link_key_cmp(a.get(), b.get()) < 0; });
    EXPECT_EQ(link_range(keys, 5, 8, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 9, "aa"}}));
    EXPECT_EQ(link_range(keys, 5, 0, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}, {5, 1, "x"}}));
    EXPECT_EQ(link_range(keys, 5, 7, 7), (std::vector<decoded_link>{{5, 7, "a"}}));
    EXPECT_EQ(link_range(keys, 5, 2, 6), (std::vector<decoded_link>{}));
}

// ===================== segment map =====================

struct stored_value {
    uint8_t bytes[SEGMENT_VAL_SIZE];
    lsm_key val() { return {bytes, SEGMENT_VAL_SIZE, 0}; }
};

ar_segment_info seg(uint64_t first, uint32_t refs, uint32_t pages, uint8_t level, uint8_t hash_byte) {
    ar_segment_info s = {first, refs, pages, {}, level};
    for (uint32_t i = 0; i < SEGMENT_HASH_SIZE; i++)
        s.hash[i] = uint8_t(hash_byte + i);
    return s;
}

TEST(SegmentMapValue, ToTheByteAndBack) {
    const struct {
        ar_segment_info info;
        const char *hex;
    } rows[] = {
        {seg(0x123456, 7, 3, 1, 0), "03 00000000123456 40000007 000102030405060708090a0b0c0d0e0f10111213"},
        // every field at its widest: no bit bleeds into its neighbour
        {seg((1ull << 56) - 1, 0x3FFFFFFF, 255, 3, 0xEC),
         "ff ffffffffffffff ffffffff ecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
        {seg((1ull << 56) - 1, 0, 0, 0, 0), "00 ffffffffffffff 00000000 000102030405060708090a0b0c0d0e0f10111213"},
        {seg(0, 0x3FFFFFFF, 0, 0, 0), "00 00000000000000 3fffffff 000102030405060708090a0b0c0d0e0f10111213"},
        {seg(0, 0, 255, 0, 0), "ff 00000000000000 00000000 000102030405060708090a0b0c0d0e0f10111213"},
        {seg(0, 0, 0, 3, 0), "00 00000000000000 c0000000 000102030405060708090a0b0c0d0e0f10111213"},
        {seg(0, 0, 0, 2, 0), "00 00000000000000 80000000 000102030405060708090a0b0c0d0e0f10111213"},
    };
    for (const auto &r : rows) {
        stored_value v;
        segment_info2ondisk(v.bytes, &r.info);
        EXPECT_EQ(hex(v.bytes, sizeof v.bytes), strip(r.hex)) << r.info;
        ar_segment_info back = {};
        lsm_key lv = v.val();
        ASSERT_EQ(lsm_val2segment_info(&back, &lv), 0);
        EXPECT_EQ(back, r.info);
    }
}

TEST(SegmentMapValue, WrongLengthsAreDamaged) {
    log_capture log;
    uint8_t buf[40] = {};
    for (uint32_t len : {0u, 8u, 31u, 33u}) {
        lsm_key v = {buf, len, 0};
        ar_segment_info info = seg(1, 1, 1, 1, 1);
        EXPECT_EQ(lsm_val2segment_info(&info, &v), AR_E_CORRUPTED) << len;
        EXPECT_EQ(info, seg(1, 1, 1, 1, 1));
    }
    for (uint32_t len : {0u, 7u, 9u}) {
        lsm_key k = {buf, len, 0};
        uint64_t id = 3;
        EXPECT_EQ(lsm_key2segment_id(&id, &k), AR_E_CORRUPTED) << len;
        EXPECT_EQ(id, 3u);
    }
    EXPECT_EQ(log.lines.size(), 7u);
}

TEST(SegmentMapValue, FieldsWiderThanTheirBitsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ar_segment_info bad[] = {
        seg(1ull << 56, 0, 1, 0, 0),
        seg(0, 0x40000000, 1, 0, 0),
        seg(0, 0, 256, 0, 0),
        seg(0, 0, 1, 4, 0),
    };
    for (const auto &info : bad) {
        uint8_t buf[SEGMENT_VAL_SIZE];
        EXPECT_DEATH(segment_info2ondisk(buf, &info), "assertion failed") << info;
    }
    uint8_t key[SEGMENT_KEY_SIZE];
    EXPECT_DEATH(segment_id2ondisk(key, 0), "assertion failed");
}

TEST(SegmentMapKey, ToTheByteAndBack) {
    for (uint64_t id : {uint64_t(1), uint64_t(0x0102030405060708), UINT64_MAX}) {
        uint8_t buf[SEGMENT_KEY_SIZE];
        segment_id2ondisk(buf, id);
        uint64_t be = __builtin_bswap64(id);
        EXPECT_EQ(memcmp(buf, &be, 8), 0) << id;
        lsm_key k = {buf, SEGMENT_KEY_SIZE, 0};
        uint64_t back = 0;
        ASSERT_EQ(lsm_key2segment_id(&back, &k), 0);
        EXPECT_EQ(back, id);
    }
}

int seg_cmp(uint64_t a, uint64_t b) {
    uint64_t be_a = __builtin_bswap64(a), be_b = __builtin_bswap64(b);
    uint8_t ka[8], kb[8];
    memcpy(ka, &be_a, 8);
    memcpy(kb, &be_b, 8);
    lsm_key x = {ka, 8, 0}, y = {kb, 8, 0};
    return lsm_segment_cmp_fn(&x, &y);
}

TEST(SegmentMapOrder, LowHalfFirst) {
    const struct {
        uint64_t a, b;  // a sorts before b
    } rows[] = {
        {0x200000001, 0x100000002},  // low halves 1 < 2
        {1, 2},
        {0xFFFFFFFE, 0xFFFFFFFF},
        {0x100000005, 0x200000005},  // equal low halves: high halves decide
        {0x7FFFFFFF00000001, 0x80000000},
        {0x7FFFFFFF, 0x80000000},    // unsigned halves
        {0xFFFFFFFF00000001, 0x0000000100000002},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(seg_cmp(r.a, r.b), -1) << std::hex << r.a << " < " << r.b;
        EXPECT_EQ(seg_cmp(r.b, r.a), 1) << std::hex << r.a << " < " << r.b;
    }
    EXPECT_EQ(seg_cmp(0x123456789, 0x123456789), 0);

    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; i++) {
        uint64_t a = rng() % 4 ? rng() : rng() % 8, b = rng() % 2 ? rng() : (a & 0xFFFFFFFF) | rng() << 32;
        auto ref = [](uint64_t x) { return std::make_pair(uint32_t(x), uint32_t(x >> 32)); };
        int expect = ref(a) < ref(b) ? -1 : ref(b) < ref(a) ? 1 : 0;
        ASSERT_EQ(seg_cmp(a, b), expect) << std::hex << a << " vs " << b;
    }
}

TEST(SegmentMapOrder, KeysOfOtherLengthsOrderByLength) {
    uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 1}, junk[9] = {};
    lsm_key e1 = {nullptr, 0, 0}, e2 = {nullptr, 0, 0}, k8 = {id, 8, 0}, k9 = {junk, 9, 0}, k4 = {junk, 4, 0};
    EXPECT_EQ(lsm_segment_cmp_fn(&e1, &e2), 0);
    EXPECT_EQ(lsm_segment_cmp_fn(&e1, &k8), -1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k8, &e1), 1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k4, &k8), -1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k8, &k9), -1);
}

}  // namespace
