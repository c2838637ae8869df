/*
 * Checks the stored form, the sort order and the tree behaviour of two maps: hard links keyed by
 * item id, slice and name, and segments keyed by id with a fixed-size value. The first tests work
 * on bare keys and values, compare them with bytes written out by hand, and confirm that wrong
 * lengths are refused with the output untouched. The tree tests then place entries on chosen
 * levels with sink, so that scans, lookups, replacements and deletions have to combine c0 with
 * levels 2 and 3. The range scans rest on the comparator's order, which the earlier tests fix.
 */
#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"

#include "core/archive.h"
#include "core/archive_maps.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Found by argument lookup: the record types live in the global namespace.
static bool operator==(const ar_segment_info &a, const ar_segment_info &b) {
    // Comparing field by field keeps any padding between the fields out of the result.
    return a.first_page == b.first_page && a.ref_count == b.ref_count && a.nr_pages == b.nr_pages &&
           a.cache_level == b.cache_level && memcmp(a.hash, b.hash, SEGMENT_HASH_SIZE) == 0;
}

static std::ostream &operator<<(std::ostream &os, const ar_segment_info &s) {
    // Level and hash bytes are widened to integers, since a stream prints a uint8_t as a
    // character.
    return os << "{first " << s.first_page << ", refs " << s.ref_count << ", pages " << s.nr_pages << ", level "
              << unsigned(s.cache_level) << ", hash " << testing::PrintToString(std::vector<int>(s.hash, s.hash + SEGMENT_HASH_SIZE)) << "}";
}

namespace {

// An ar_name points into the string it is made from, so a temporary would leave it dangling.
// Deleting this overload turns that mistake into a compile error.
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

// One evl_free is enough, because the key's bytes lie in the same block as the descriptor.
struct key_free {
    void operator()(lsm_key *k) const { evl_free(k); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

// n borrows name for the call; the key that comes back holds its own copy of the bytes.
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

// Copies the name out, since link_key merely points into the key and an iterator's key may change
// with the next step. The fallback to an empty literal avoids building a string from a null
// pointer.
decoded_link decode(const lsm_key *k) {
    link_key l = {};
    EXPECT_EQ(lsm_key2link_key(k, &l), 0);
    return {l.id, l.slice_id, std::string(l.name.data ? l.name.data : "", l.name.len)};
}

struct log_capture {
    std::vector<std::string> lines;
    log_capture() {
        // The sink holds a pointer to this object, so the destructor has to remove it before the
        // object is gone.
        evl_log_set_sink([this](int, const std::string &line) { lines.push_back(line); });
    }
    ~log_capture() { evl_log_set_sink({}); }
};

// ===================== hard-link keys =====================

TEST(LinkMapKey, ToTheByteAndBack) {
    // The hex is spaced as id, slice and name. Both numbers are big-endian, and an empty name
    // leaves a valid key of just 8 + 4 = 12 bytes.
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
    // The longest name fills exactly what LSM_KEY_MAX leaves after the 12 bytes of id and slice.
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
        // l starts out non-zero so that a partial write on the error path would show.
        link_key l = {3, 3, {nullptr, 0}};
        EXPECT_EQ(lsm_key2link_key(&k, &l), AR_E_CORRUPTED) << len;
        EXPECT_EQ(l.id, 3u);
    }
    EXPECT_EQ(log.lines.size(), 12u);
}

TEST(LinkMapOrder, OneItemsLinksNewestSliceFirst) {
    // Ids ascend, slices descend within an id, and the name decides last.
    std::vector<key_ptr> keys;
    keys.push_back(link(5, 7, "a"));
    keys.push_back(link(6, 1, "a"));
    keys.push_back(link(5, 9, "aa"));
    keys.push_back(link(4, 9, "zzz"));
    keys.push_back(link(5, 9, "b"));
    // The low half of this id is 0: comparing just 32 bits would put it first instead of last.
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
        // Swapping the arguments must negate the result exactly, so the function has to return -1,
        // 0 or 1 and not merely a value of the right sign.
        EXPECT_EQ(ar_link_name_cmp(&nb, &na), -r.expect) << a << " vs " << b;
        key_ptr ka = link(1, 1, a), kb = link(1, 1, b);
        // With id and slice equal, the key order must come down to the name order.
        EXPECT_EQ(ar_link_key_cmp(ka.get(), kb.get()), r.expect) << a << " vs " << b;
    }
}

TEST(LinkMapOrder, EmptyAndShortKeys) {
    // Keys too short to decode still need a fixed place in the order: the empty key first, then
    // the short one, then whole keys. Eleven bytes are one less than id and slice take.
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
    // Slices descend, so the scan starts at hi and the bound lies in the slice below lo. For item
    // 5 and slices 8 to 9 it starts at (5, 9, ""), passes over (5, 10, "c") as earlier, takes "b"
    // and "aa", and stops at (5, 7, "a"), which sorts after the bound (5, 7, "").
    key_ptr from = link(id, hi, ""), bound = link(id, lo ? lo - 1 : 0, "");
    std::vector<decoded_link> out;
    for (const auto &k : sorted) {
        if (ar_link_key_cmp(k.get(), from.get()) < 0)
            continue;
        // Stopping at the first key past the bound is right only because the input is sorted by
        // the same comparator.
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

// The hash counts up from hash_byte and wraps at 256. 0xEC is the highest start that does not
// wrap, as 0xEC + 19 = 0xFF.
ar_segment_info seg(uint64_t first, uint32_t refs, uint32_t pages, uint8_t level, uint8_t hash_byte) {
    ar_segment_info s = {first, refs, pages, {}, level};
    for (uint32_t i = 0; i < SEGMENT_HASH_SIZE; i++)
        s.hash[i] = uint8_t(hash_byte + i);
    return s;
}

TEST(SegmentMapValue, ToTheByteAndBack) {
    // The 32 bytes are one for the page count, seven for the first page, four that pack the level
    // into the top two bits above a 30-bit reference count, and 20 of hash. Level 1 with 7
    // references gives 0x40000007. The rows with one wide field show which bits that field owns.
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
        // Filled beforehand, so that the comparison after the call shows that a refused value
        // writes nothing.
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
    // Four value lengths and three key lengths, one log line each.
    EXPECT_EQ(log.lines.size(), 7u);
}

TEST(SegmentMapValue, FieldsWiderThanTheirBitsAreFatal) {
    // This style runs each death test in a freshly started process instead of a bare fork, which
    // stays reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each entry is one step past what a field can hold: 56 bits for the first page, 30 for the
    // references, 8 for the pages and 2 for the level.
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
    // Id 0 cannot be stored as a key. The update and find tests at the end rely on the same rule.
    EXPECT_DEATH(segment_id2ondisk(key, 0), "assertion failed");
}

TEST(SegmentMapKey, ToTheByteAndBack) {
    for (uint64_t id : {uint64_t(1), uint64_t(0x0102030405060708), UINT64_MAX}) {
        uint8_t buf[SEGMENT_KEY_SIZE];
        segment_id2ondisk(buf, id);
        // On a little-endian host the swapped integer lies in memory as the big-endian bytes the
        // key must have.
        uint64_t be = __builtin_bswap64(id);
        EXPECT_EQ(memcmp(buf, &be, 8), 0) << id;
        lsm_key k = {buf, SEGMENT_KEY_SIZE, 0};
        uint64_t back = 0;
        ASSERT_EQ(lsm_key2segment_id(&back, &k), 0);
        EXPECT_EQ(back, id);
    }
}

// Builds the key bytes by hand instead of calling segment_id2ondisk, which stops on id 0: the
// random pairs below can draw a 0.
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
        // Independent 64-bit draws would almost never share a low half, so half the time b copies
        // it from a and redraws the high half. A quarter of the a values stay below 8.
        uint64_t a = rng() % 4 ? rng() : rng() % 8, b = rng() % 2 ? rng() : (a & 0xFFFFFFFF) | rng() << 32;
        // The expected order compares the pair (low half, high half), both unsigned, so
        // 0x200000001 becomes (1, 2) and precedes 0x100000002, which is (2, 1).
        auto ref = [](uint64_t x) { return std::make_pair(uint32_t(x), uint32_t(x >> 32)); };
        int expect = ref(a) < ref(b) ? -1 : ref(b) < ref(a) ? 1 : 0;
        ASSERT_EQ(seg_cmp(a, b), expect) << std::hex << a << " vs " << b;
    }
}

TEST(SegmentMapOrder, KeysOfOtherLengthsOrderByLength) {
    // The junk bytes are zeros and would sort before id 1 by content. That k8 still precedes k9
    // shows that length is compared before bytes.
    uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 1}, junk[9] = {};
    lsm_key e1 = {nullptr, 0, 0}, e2 = {nullptr, 0, 0}, k8 = {id, 8, 0}, k9 = {junk, 9, 0}, k4 = {junk, 4, 0};
    EXPECT_EQ(lsm_segment_cmp_fn(&e1, &e2), 0);
    EXPECT_EQ(lsm_segment_cmp_fn(&e1, &k8), -1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k8, &e1), 1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k4, &k8), -1);
    EXPECT_EQ(lsm_segment_cmp_fn(&k8, &k9), -1);
}

// ===================== the maps in trees =====================

// Moves what c0 holds down to disk level 2, then on to level 3 when asked
// (`level` 0 leaves it in c0).
void sink(lsm_tree *t, uint32_t level) {
    if (level == 0)
        return;
    // A failing ASSERT leaves just this helper, not the test that called it.
    ASSERT_EQ(lsm_merge(t, 0), 0);
    if (level == 3) {
        // This takes along whatever level 2 already held, so tests have to fill the deepest level
        // first: 3, then 2, then c0.
        ASSERT_EQ(lsm_merge(t, 2), 0);
    }
}

// Fixture: a runtime, trees on an in-memory back end whose pages are
// written and read back through the page cache, automatic merges
// suspended so that only the tests move entries down; for the hard-link
// map an archive holding the tree.
class LinkSegmentTree : public lsm_store_fixture {
protected:
    void with_link_map(const std::function<void(archive *, lsm_tree *)> &fn) {
        int rc = run([&] {
            archive *ar = archive_alloc();
            // The lambda returns an int, so ASSERT, which returns nothing, cannot be used; the
            // check below ends the run by hand.
            EXPECT_NE(ar, nullptr);
            if (!ar)
                return -1;
            lsm_desc d = make_desc("nlink_map", 'L');
            // The link map gets its comparator through the descriptor, while the segment map
            // passes its own create function, which sets it.
            d.cmp = ar_link_key_cmp;
            on_new_tree(
                &io_, d,
                [&](lsm_tree *t) {
                    ar->nlink_map = t;
                    fn(ar, t);
                },
                automerge::suspended);
            // The archive merely borrowed the tree for the callback, so the pointer is cleared
            // before archive_free can see it.
            ar->nlink_map = nullptr;
            return archive_free(ar);
        });
        EXPECT_EQ(rc, 0);
    }

    void with_segment_map(const std::function<void(lsm_tree *)> &fn) {
        int rc = run([&] {
            on_new_tree(&io_, make_desc("segment_map", 'S'), fn, automerge::suspended, lsm_segment_map_create);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
};

// What lsm_link_lookup_range and the steps after it give; every entry has
// an empty value.
std::vector<decoded_link> links_in(lsm_tree *t, uint64_t id, uint32_t lo, uint32_t hi) {
    lsm_iter it;
    lsm_iter_init(t, &it);
    std::vector<decoded_link> out;
    int rc = lsm_link_lookup_range(&it, id, lo, hi);
    // A positive result means the iterator stands on an entry, 0 that the range is finished, and a
    // negative one is an error. The check after the loop tells the last two apart.
    for (; rc > 0; rc = lsm_lookup_next(&it)) {
        out.push_back(decode(&it.key));
        EXPECT_EQ(it.val.len, 0u);
    }
    EXPECT_EQ(rc, 0);
    lsm_iter_release(&it);
    return out;
}

int add_link(archive *ar, const decoded_link &l) {
    ar_name n = N(l.name);
    return ar_nlink_add(ar, l.id, l.slice, &n);
}

TEST_F(LinkSegmentTree, LinkRangesAcrossLevels) {
    const std::vector<decoded_link> links = {{5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}, {5, 1, "x"},
                                             {4, 9, "zzz"}, {6, 8, "z"}, {5, 10, "c"}, {4, 8, "y"}};
    // Each link on level 3, level 2 or in c0, in three arrangements.
    for (uint32_t shift = 0; shift < 3; shift++) {
        SCOPED_TRACE("arrangement " + std::to_string(shift));
        with_link_map([&](archive *ar, lsm_tree *t) {
            const uint32_t levels[] = {3, 2, 0};
            for (uint32_t level : levels) {
                for (size_t i = 0; i < links.size(); i++) {
                    // In arrangement 0, links 0, 3 and 6 go to level 3, links 1, 4 and 7 to level
                    // 2, and 2 and 5 stay in c0. Item 5 in slices 7 to 9 then takes "b" from level
                    // 3, "aa" from level 2 and "a" from c0, so the scan has to merge the three in
                    // key order.
                    if (levels[(i + shift) % 3] == level) {
                        ASSERT_EQ(add_link(ar, links[i]), 0);
                    }
                }
                sink(t, level);
            }
            // An empty level would leave the merging of that level untested, whatever the scans
            // return.
            EXPECT_GT(t->levels[3].nr, 0u);
            EXPECT_GT(t->levels[2].nr, 0u);
            EXPECT_GT(t->c0.nr, 0u);

            const struct {
                uint64_t id;
                uint32_t lo, hi;
                std::vector<decoded_link> expect;
            } ranges[] = {
                {5, 8, 9, {{5, 9, "b"}, {5, 9, "aa"}}},
                {5, 7, 9, {{5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}}},
                {5, 0, UINT32_MAX, {{5, 10, "c"}, {5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}, {5, 1, "x"}}},
                {5, 1, 1, {{5, 1, "x"}}},
                {5, 7, 7, {{5, 7, "a"}}},
                {5, 2, 6, {}},
                {5, 11, 20, {}},
                {4, 0, 8, {{4, 8, "y"}}},
                {6, 0, UINT32_MAX, {{6, 8, "z"}}},
                {7, 0, UINT32_MAX, {}},
            };
            for (const auto &r : ranges)
                EXPECT_EQ(links_in(t, r.id, r.lo, r.hi), r.expect) << r.id << " [" << r.lo << ", " << r.hi << "]";
        });
    }
}

TEST_F(LinkSegmentTree, DeletedLinkIsGoneOnEveryLevel) {
    with_link_map([&](archive *ar, lsm_tree *t) {
        for (const decoded_link &l : {decoded_link{5, 9, "b"}, {5, 9, "aa"}, {5, 7, "a"}}) {
            ASSERT_EQ(add_link(ar, l), 0);
        }
        sink(t, 3);
        // The string is a named variable because n points into it until the end of the test.
        std::string aa = "aa";
        ar_name n = N(aa);
        // The link already lies on level 3, so the deletion starts as a newer entry in c0 that
        // hides it. Sinking moves that entry to level 2, and lsm_merge_all brings it together with
        // the old link; the scan must give the same answer at each stage.
        ASSERT_EQ(ar_nlink_del(ar, 5, 9, &n), 0);
        EXPECT_EQ(links_in(t, 5, 0, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 7, "a"}}));
        sink(t, 2);
        EXPECT_EQ(links_in(t, 5, 0, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 7, "a"}}));
        ASSERT_EQ(lsm_merge_all(t), 0);
        EXPECT_EQ(links_in(t, 5, 0, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 7, "a"}}));
        // The same key added again must not stay hidden by the earlier deletion.
        ASSERT_EQ(ar_nlink_add(ar, 5, 9, &n), 0);
        EXPECT_EQ(links_in(t, 5, 8, 9), (std::vector<decoded_link>{{5, 9, "b"}, {5, 9, "aa"}}));
    });
}

TEST_F(LinkSegmentTree, SegmentMapCreateSetsSizesAndOrder) {
    with_segment_map([&](lsm_tree *t) {
        EXPECT_EQ(t->key_size, SEGMENT_KEY_SIZE);
        EXPECT_EQ(t->val_size, SEGMENT_VAL_SIZE);
        EXPECT_EQ(t->cmp, lsm_segment_cmp_fn);
        EXPECT_STREQ(t->name, "segment_map");
        EXPECT_EQ(t->tag, 'S');
        EXPECT_EQ(t->cb_ctx, &store_) << "the descriptor's callbacks are kept";
    });
}

TEST_F(LinkSegmentTree, SegmentIdsInTreeOrderAndFoundOnEveryLevel) {
    // (id, level it is added on); the expected scan order is by low half,
    // then high half.
    const std::vector<std::pair<uint64_t, uint32_t>> ids = {
        {0x100000002, 3}, {0x200000001, 2}, {3, 0}, {0xFFFFFFFF, 3}, {0x100000001, 0}, {0xFFFFFFFF00000003, 2}};
    with_segment_map([&](lsm_tree *t) {
        for (uint32_t level : {3u, 2u, 0u}) {
            for (const auto &[id, at] : ids) {
                if (at == level) {
                    // The fields are computed from the id so that the lookups below can rebuild
                    // them. The mask and the remainders keep them within their 56, 30, 8 and 2
                    // bits, past which encoding the value asserts.
                    ar_segment_info info = seg(id & 0xFFFFFF, uint32_t(id % 1000), uint32_t(id % 256), uint8_t(id % 4),
                                               uint8_t(id));
                    ASSERT_EQ(lsm_segment_add(t, id, &info), 0);
                }
            }
            sink(t, level);
        }
        lsm_iter it;
        lsm_iter_init(t, &it);
        // The empty key sorts before each real one, so a lookup from it visits the whole tree in
        // order.
        lsm_key first = {nullptr, 0, 0};
        std::vector<uint64_t> order;
        for (int rc = lsm_lookup_ge(&it, &first, nullptr); rc > 0; rc = lsm_lookup_next(&it)) {
            uint64_t id = 0;
            EXPECT_EQ(lsm_key2segment_id(&id, &it.key), 0);
            order.push_back(id);
        }
        lsm_iter_release(&it);
        EXPECT_EQ(order, (std::vector<uint64_t>{0x100000001, 0x200000001, 0x100000002, 3, 0xFFFFFFFF00000003,
                                                0xFFFFFFFF}));
        for (const auto &[id, at] : ids) {
            ar_segment_info got = {};
            ASSERT_EQ(lsm_segment_find(t, id, &got), 1) << std::hex << id;
            EXPECT_EQ(got, seg(id & 0xFFFFFF, uint32_t(id % 1000), uint32_t(id % 256), uint8_t(id % 4), uint8_t(id)));
        }
        ar_segment_info untouched = seg(1, 1, 1, 1, 1), got = untouched;
        // Each of these shares its low half with a stored id, for instance 2 with 0x100000002, so
        // a lookup that ignored the high half would wrongly find something.
        for (uint64_t absent : {uint64_t(2), uint64_t(0x200000002), uint64_t(0x300000001), UINT64_MAX}) {
            EXPECT_EQ(lsm_segment_find(t, absent, &got), 0) << std::hex << absent;
            EXPECT_EQ(got, untouched);
        }
    });
}

TEST_F(LinkSegmentTree, WidestSegmentValueSurvivesTheTreePages) {
    with_segment_map([&](lsm_tree *t) {
        const ar_segment_info widest = seg((1ull << 56) - 1, 0x3FFFFFFF, 255, 3, 0xEC);
        ASSERT_EQ(lsm_segment_add(t, UINT64_MAX, &widest), 0);
        sink(t, 3);
        ar_segment_info got = {};
        ASSERT_EQ(lsm_segment_find(t, UINT64_MAX, &got), 1);
        EXPECT_EQ(got, widest);
    });
}

TEST_F(LinkSegmentTree, SegmentReplacedAndDeletedAcrossLevels) {
    with_segment_map([&](lsm_tree *t) {
        ar_segment_info got = {};
        // Segment 7 ends up as `one` on level 3, `two` on level 2 and a deletion in c0, and a
        // lookup must go by the newest. Segment 8 is never changed and shows that merging removes
        // no more than it should.
        const ar_segment_info one = seg(100, 1, 2, 0, 1), two = seg(100, 2, 2, 0, 1), moved = seg(900, 2, 2, 1, 1);
        ASSERT_EQ(lsm_segment_add(t, 7, &one), 0);
        ASSERT_EQ(lsm_segment_add(t, 8, &one), 0);
        sink(t, 3);
        ASSERT_EQ(lsm_segment_add(t, 7, &two), 0);
        sink(t, 2);
        ASSERT_EQ(lsm_segment_find(t, 7, &got), 1);
        EXPECT_EQ(got, two) << "the newer level wins";
        ASSERT_EQ(lsm_segment_del(t, 7), 0);
        EXPECT_EQ(lsm_segment_find(t, 7, &got), 0) << "the tombstone in c0 hides both levels";
        ASSERT_EQ(lsm_merge_all(t), 0);
        EXPECT_EQ(lsm_segment_find(t, 7, &got), 0) << "and stays gone after merging";
        ASSERT_EQ(lsm_segment_find(t, 8, &got), 1);
        EXPECT_EQ(got, one);
        ASSERT_EQ(lsm_segment_add(t, 7, &moved), 0);
        ASSERT_EQ(lsm_segment_find(t, 7, &got), 1);
        EXPECT_EQ(got, moved);
    });
}

// With c0 still encrypted and no decrypt callback, every lookup fails:
// the find of id 0 answers without one.
TEST_F(LinkSegmentTree, FindOfSegmentZeroTouchesNoLevel) {
    with_segment_map([&](lsm_tree *t) {
        const ar_segment_info one = seg(100, 1, 2, 0, 1);
        ASSERT_EQ(lsm_segment_add(t, 1, &one), 0);
        sink(t, 2);
        // A non-null c0_image marks c0 as still encrypted. Segment 1 lies on level 2, yet its
        // lookup must fail too, because c0 could hold a newer entry for it.
        t->c0_image = static_cast<lsm_c0_image *>(evl_zmalloc(sizeof(lsm_c0_image)));
        ar_segment_info untouched = seg(5, 5, 5, 1, 5), got = untouched;
        // Find answers "not there" for id 0, whereas add and delete stop on it.
        EXPECT_EQ(lsm_segment_find(t, 0, &got), 0);
        EXPECT_EQ(lsm_segment_find(t, 1, &got), AR_E_PASSWORD_REQUIRED) << "the lookup's error comes back unchanged";
        EXPECT_EQ(got, untouched);
        EXPECT_EQ(t->open_iters, 0u) << "the iterator was released on the error";
    });
}

TEST(SegmentMapUpdate, SegmentZeroIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ar_segment_info info = seg(1, 1, 1, 0, 0);
    // The null tree shows that the id is checked before the tree is touched: a crash on the
    // pointer would not print the expected text.
    EXPECT_DEATH((void)lsm_segment_add(nullptr, 0, &info), "assertion failed");
    EXPECT_DEATH((void)lsm_segment_del(nullptr, 0), "assertion failed");
}

}  // namespace
