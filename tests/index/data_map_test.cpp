/*
 * Tests the data map, an LSM tree whose keys are extents, at three levels: the byte encoding of
 * keys and values, the key order, and the map itself on a page store. The codec and order tests
 * need no runtime; they encode through `encode` and hand the bytes to the library as an `lsm_key`.
 * The map tests run inside `with_map`, fill the tree with `add` and read it back through
 * `keys_from`. They build on the order: id and offset ascend, slice and sequence descend, and
 * length takes no part, which decides what a lookup meets first and which keys replace each other.
 */
#include "index/lsm_data_map.h"

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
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
#include <random>
#include <string>
#include <tuple>
#include <vector>

// Found by argument lookup: the record types live in the global namespace.
static bool operator==(const dmap_ext &a, const dmap_ext &b) {
    // Length is compared here although dmap_ext_cmp ignores it, so a lookup that returns the right
    // key with the wrong length still fails its test.
    return std::tie(a.id, a.offset, a.len, a.slice_id, a.seq) == std::tie(b.id, b.offset, b.len, b.slice_id, b.seq);
}

// Lets a failed expectation print the fields of an extent instead of its raw bytes.
static std::ostream &operator<<(std::ostream &os, const dmap_ext &e) {
    return os << "{id " << e.id << ", off " << e.offset << ", len " << e.len << ", slice " << e.slice_id << ", seq "
              << e.seq << "}";
}

namespace {

// Two lower-case digits per byte, high half first: 0xAB gives "ab".
std::string hex(const uint8_t *p, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The expected strings have spaces between their fields for reading; `hex` writes none, so they
// are taken out before comparing.
std::string strip(std::string s) {
    std::erase(s, ' ');
    return s;
}

// The key points into `bytes` and copies nothing, so the stored_key has to outlive each lsm_key
// taken from it. That is why the tests keep it in a named variable instead of calling key() on a
// temporary.
struct stored_key {
    uint8_t bytes[DMAP_EXT_ONDISK_SIZE];
    lsm_key key() { return {bytes, DMAP_EXT_ONDISK_SIZE, 0}; }
};

// Only for extents that can be encoded: a failure is recorded but does not stop the test, and the
// bytes then hold nothing useful.
stored_key encode(const dmap_ext &e) {
    stored_key k;
    EXPECT_EQ(dmap_ext2ondisk(k.bytes, &e), 0);
    return k;
}

// Collects log lines while it lives. The sink holds this object's address, so the destructor
// replaces it before `lines` goes away.
struct line_capture {
    std::vector<std::string> lines;
    line_capture() {
        evl_log_set_sink([this](int, const std::string &line) { lines.push_back(line); });
    }
    ~line_capture() { evl_log_set_sink({}); }
};

// ===================== codecs =====================

TEST(DataMapCodec, KeyToTheByte) {
    // Fields are big-endian without padding: 8 bytes id, 8 offset, 3 length, 4 slice, 8 sequence,
    // 31 in all. The second row gives each byte within a field its own value, so swapped bytes
    // show; the third shows that the length limit fills its three bytes exactly.
    const struct {
        dmap_ext ext;
        const char *hex;
    } rows[] = {
        {{1, 2, 3, 4, 5}, "0000000000000001 0000000000000002 000003 00000004 0000000000000005"},
        {{0x0102030405060708, 0x1112131415161718, 0xABCDEF, 0x21222324, 0x3132333435363738},
         "0102030405060708 1112131415161718 abcdef 21222324 3132333435363738"},
        {{UINT64_MAX, UINT64_MAX, DMAP_EXT_LEN_LIMIT, UINT32_MAX, UINT64_MAX},
         "ffffffffffffffff ffffffffffffffff ffffff ffffffff ffffffffffffffff"},
        {{0, 0, 0, 0, 0}, "0000000000000000 0000000000000000 000000 00000000 0000000000000000"},
    };
    for (const auto &r : rows) {
        stored_key k = encode(r.ext);
        EXPECT_EQ(hex(k.bytes, sizeof k.bytes), strip(r.hex));
        dmap_ext back = {};
        lsm_key lk = k.key();
        ASSERT_EQ(lsm_key2dmap_ext(&lk, &back), 0);
        EXPECT_EQ(back, r.ext);
    }
}

// Ten bytes, big-endian: the segment id in 8 and the slot in 2. The slots 0x090A,
// DMAP_SLOT_DEDICATED and 0 must all survive the round trip unchanged.
TEST(DataMapCodec, ValueToTheByte) {
    const struct {
        dmap_ext_info info;
        const char *hex;
    } rows[] = {
        {{0x0102030405060708, 0x090A}, "0102030405060708 090a"},
        {{7, DMAP_SLOT_DEDICATED}, "0000000000000007 ffff"},
        {{UINT64_MAX, 0}, "ffffffffffffffff 0000"},
    };
    for (const auto &r : rows) {
        uint8_t buf[DMAP_EXT_INFO_ONDISK_SIZE];
        dmap_ext_info2ondisk(buf, &r.info);
        EXPECT_EQ(hex(buf, sizeof buf), strip(r.hex));
        dmap_ext_info back = {};
        lsm_key v = {buf, sizeof buf, 0};
        ASSERT_EQ(lsm_val2dmap_ext_info(&v, &back), 0);
        EXPECT_EQ(back.segment_id, r.info.segment_id);
        EXPECT_EQ(back.slot, r.info.slot);
    }
}

// 0x1000005 would turn into a plausible 5 if the upper byte were merely cut off, so the encoder
// has to refuse it. The 0xAA fill shows that it checks the length before writing any field.
TEST(DataMapCodec, LengthBeyondTwentyFourBitsIsRefused) {
    for (uint32_t len : {DMAP_EXT_LEN_LIMIT + 1, 0x1000000u | 5u, UINT32_MAX}) {
        uint8_t buf[DMAP_EXT_ONDISK_SIZE];
        memset(buf, 0xAA, sizeof buf);
        dmap_ext e = {1, 2, len, 3, 4};
        EXPECT_EQ(dmap_ext2ondisk(buf, &e), AR_E_INVALID) << len;
        for (uint8_t b : buf)
            ASSERT_EQ(b, 0xAA) << "nothing written";
    }
}

// Lengths next to the right ones matter most: 30 and 32 around a 31-byte key, 9 and 11 around a
// 10-byte value. The output keeps its nines, so a caller never sees a half-decoded record.
TEST(DataMapCodec, WrongLengthsAreDamaged) {
    line_capture log;
    uint8_t buf[40] = {};
    for (uint32_t len : {0u, 1u, 30u, 32u, 40u}) {
        lsm_key k = {buf, len, 0};
        dmap_ext e = {9, 9, 9, 9, 9};
        EXPECT_EQ(lsm_key2dmap_ext(&k, &e), AR_E_CORRUPTED) << len;
        EXPECT_EQ(e, (dmap_ext{9, 9, 9, 9, 9})) << "unchanged";
    }
    for (uint32_t len : {0u, 9u, 11u}) {
        lsm_key v = {buf, len, 0};
        dmap_ext_info i = {9, 9};
        EXPECT_EQ(lsm_val2dmap_ext_info(&v, &i), AR_E_CORRUPTED) << len;
        EXPECT_EQ(i.segment_id, 9u);
    }
    // One line for each refusal: five key lengths and three value lengths.
    EXPECT_EQ(log.lines.size(), 8u);
}

// ===================== order =====================

TEST(DataMapOrder, Table) {
    // In most rows the fields after the deciding one point the other way, so a comparison in the
    // wrong sequence of fields fails: slice 7 with sequence 1 still sorts before slice 5 with
    // sequence 9. The high-byte rows pair 0x00FF... with 0x0100..., which a comparison starting at
    // the low byte would get backwards.
    const struct {
        const char *what;
        dmap_ext a, b;  // a sorts before b
    } rows[] = {
        {"data id ascending", {1, 500, 10, 9, 9}, {2, 0, 10, 1, 1}},
        {"data id above 2^32", {0xFFFFFFFF, 0, 1, 1, 1}, {0x100000000, 0, 1, 1, 1}},
        {"offset ascending", {1, 100, 10, 1, 1}, {1, 200, 10, 9, 9}},
        {"offset in the high byte", {1, 0x00FFFFFFFFFFFFFF, 1, 1, 1}, {1, 0x0100000000000000, 1, 1, 1}},
        {"newer slice first", {1, 100, 10, 7, 1}, {1, 100, 10, 5, 9}},
        {"slice in the high byte", {1, 100, 10, 0x01000000, 1}, {1, 100, 10, 0x00FFFFFF, 1}},
        {"higher sequence first", {1, 100, 10, 5, 8}, {1, 100, 10, 5, 3}},
        {"sequence in the high byte", {1, 100, 10, 5, 0x0100000000000000}, {1, 100, 10, 5, 0x00FFFFFFFFFFFFFF}},
    };
    // Both comparators, on decoded extents and on stored bytes, must agree in both directions and
    // return exactly -1 or 1, not just the right sign.
    for (const auto &r : rows) {
        EXPECT_EQ(dmap_ext_cmp(&r.a, &r.b), -1) << r.what;
        EXPECT_EQ(dmap_ext_cmp(&r.b, &r.a), 1) << r.what;
        stored_key ka = encode(r.a), kb = encode(r.b);
        lsm_key a = ka.key(), b = kb.key();
        EXPECT_EQ(lsm_dmap_key_cmp(&a, &b), -1) << r.what;
        EXPECT_EQ(lsm_dmap_key_cmp(&b, &a), 1) << r.what;
    }
}

// Extents that differ only in length are the same key to the tree. Deleting with another length,
// as in DelHidesTheKey, depends on this.
TEST(DataMapOrder, LengthTakesNoPart) {
    dmap_ext a = {1, 100, 10, 5, 5}, b = {1, 100, 0xFFFFFF, 5, 5};
    EXPECT_EQ(dmap_ext_cmp(&a, &b), 0);
    stored_key ka = encode(a), kb = encode(b);
    lsm_key x = ka.key(), y = kb.key();
    EXPECT_EQ(lsm_dmap_key_cmp(&x, &y), 0);
}

TEST(DataMapOrder, StoredKeysSortAsDecodedExtents) {
    // A fixed seed, so a failing pair comes up again on the next run.
    std::mt19937_64 rng(5);
    // About half the values are tiny, so ids and offsets often tie and the later fields get to
    // decide; the others span all 64 bits and exercise the high bytes.
    auto small = [&](uint64_t n) { return rng() % 2 ? rng() % n : rng(); };
    std::vector<dmap_ext> exts(3000);
    for (auto &e : exts)
        e = {small(3), small(4), uint32_t(rng() & 0xFFFFFF), uint32_t(small(3)), small(3)};
    for (size_t i = 0; i + 1 < exts.size(); i++)
        for (size_t j : {i + 1, size_t(rng() % exts.size())}) {
            stored_key ka = encode(exts[i]), kb = encode(exts[j]);
            lsm_key a = ka.key(), b = kb.key();
            // Complementing an unsigned field reverses its order: ~7 is less than ~5, so slice 7
            // comes first, as the map wants. Length is left out of the tuple on purpose.
            auto ref = [](const dmap_ext &e) { return std::make_tuple(e.id, e.offset, ~e.slice_id, ~e.seq); };
            int expect = ref(exts[i]) < ref(exts[j]) ? -1 : ref(exts[j]) < ref(exts[i]) ? 1 : 0;
            ASSERT_EQ(lsm_dmap_key_cmp(&a, &b), expect) << exts[i] << " vs " << exts[j];
            ASSERT_EQ(dmap_ext_cmp(&exts[i], &exts[j]), expect) << exts[i] << " vs " << exts[j];
        }
}

// An empty key sorts before a whole one, and keys of a wrong size still get a definite order. The
// whole key encodes to 31 zero bytes and `buf` is zero too, so only the size can decide: 30 before
// 31 before 32.
TEST(DataMapOrder, EmptyAndDamagedKeys) {
    uint8_t buf[40] = {};
    lsm_key empty1 = {nullptr, 0, 0}, empty2 = {nullptr, 0, 0};
    stored_key k = encode({0, 0, 0, 0, 0});
    lsm_key whole = k.key(), short_key = {buf, 30, 0}, long_key = {buf, 32, 0};
    EXPECT_EQ(lsm_dmap_key_cmp(&empty1, &empty2), 0);
    EXPECT_EQ(lsm_dmap_key_cmp(&empty1, &whole), -1);
    EXPECT_EQ(lsm_dmap_key_cmp(&whole, &empty1), 1);
    EXPECT_EQ(lsm_dmap_key_cmp(&short_key, &whole), -1);
    EXPECT_EQ(lsm_dmap_key_cmp(&whole, &long_key), -1);
    EXPECT_EQ(lsm_dmap_key_cmp(&long_key, &long_key), 0);
}

// The bounds of the raw lookups: (id, offset, 0, slice max, sequence max)
// is the first key at an offset, (id, UINT64_MAX, 0, 0, 0) the last key a
// stream can have, and (id, 0, 0, slice max, sequence max) its first.
TEST(DataMapOrder, LookupBoundsEncloseTheirKeys) {
    const uint64_t id = 7;
    // Includes the extremes of the stream. {id, 0, 1, UINT32_MAX, UINT64_MAX} equals the lower
    // bound and {id, UINT64_MAX, 1, 0, 0} the upper one, as length does not count, so the checks
    // below allow equality.
    std::vector<dmap_ext> inside = {{id, 0, 1, 0, 0},       {id, 0, 1, UINT32_MAX, UINT64_MAX},
                                    {id, 100, 5, 3, 0},     {id, 100, 5, 0, 0},
                                    {id, 100, 5, 9, 12},    {id, UINT64_MAX, 1, 0, 0},
                                    {id, UINT64_MAX - 1, 1, UINT32_MAX, 1}};
    // The nearest possible neighbours: the very last key of stream 6 and the very first of stream
    // 8.
    std::vector<dmap_ext> outside = {{id - 1, UINT64_MAX, 1, 0, 0}, {id + 1, 0, 1, UINT32_MAX, UINT64_MAX}};
    dmap_ext first = {id, 0, 0, UINT32_MAX, UINT64_MAX}, last = {id, UINT64_MAX, 0, 0, 0};
    for (const auto &e : inside) {
        EXPECT_LE(dmap_ext_cmp(&first, &e), 0) << e;
        EXPECT_LE(dmap_ext_cmp(&e, &last), 0) << e;
    }
    for (const auto &e : outside)
        EXPECT_TRUE(dmap_ext_cmp(&e, &first) < 0 || dmap_ext_cmp(&last, &e) < 0) << e;

    // The same pair of bounds narrowed to one offset: keys at 100 lie between them, and keys at
    // another offset fall strictly outside.
    dmap_ext at100 = {id, 100, 0, UINT32_MAX, UINT64_MAX}, end100 = {id, 100, 0, 0, 0};
    for (const auto &e : inside) {
        if (e.offset == 100) {
            EXPECT_LE(dmap_ext_cmp(&at100, &e), 0) << e;
            EXPECT_LE(dmap_ext_cmp(&e, &end100), 0) << e;
        } else if (e.offset > 100) {
            EXPECT_GT(dmap_ext_cmp(&e, &end100), 0) << e;
        } else {
            EXPECT_LT(dmap_ext_cmp(&e, &at100), 0) << e;
        }
    }
}

// ===================== the map =====================

// Fixture: a runtime, an in-memory back end with an I/O object, and a page
// store writing through to it.
class DataMap : public lsm_store_fixture {
protected:
    // Runs `fn` on a new data map with maximum extent length `max_len`,
    // then finishes it.
    void with_map(uint32_t max_len, const std::function<void(lsm_tree *)> &fn) {
        // A `max_len` of 0 leaves the choice to lsm_dmap_create, which
        // CreateSetsShapeAndMaximumLength shows to be 0x100000.
        run([&] {
            lsm_desc d = make_desc("dmap", 'D');
            d.max_ext_len = max_len;
            on_new_tree(
                &io_, d,
                [&](lsm_tree *t) {
                    // Merges are waited for inside the callback, while the tree is still at hand,
                    // and one that failed fails the test.
                    fn(t);
                    EXPECT_EQ(lsm_merge_wait_all(t), 0);
                },
                automerge::on, lsm_dmap_create);
            return 0;
        });
    }
};

// The value is filler, as the map tests check keys and end offsets only.
void add(lsm_tree *t, const dmap_ext &e) {
    dmap_ext_info info = {e.offset + 1, 0};
    EXPECT_EQ(lsm_dmap_add(t, &e, &info), 0) << e;
}

// The keys of a walk from a raw positioning, as extents.
std::vector<dmap_ext> keys_from(lsm_iter *it, int rc) {
    // A positive `rc` means the iterator stands on a key, 0 means the end, and a negative one ends
    // the loop and fails the check after it. The direction comes from the positioning call; the
    // step is the same for both.
    std::vector<dmap_ext> out;
    for (; rc > 0; rc = lsm_lookup_next(it)) {
        dmap_ext e = {};
        EXPECT_EQ(lsm_key2dmap_ext(&it->key, &e), 0);
        out.push_back(e);
    }
    EXPECT_EQ(rc, 0);
    return out;
}

TEST_F(DataMap, CreateSetsShapeAndMaximumLength) {
    for (uint32_t asked : {0u, 77u, DMAP_EXT_LEN_LIMIT}) {
        with_map(asked, [&](lsm_tree *t) {
            EXPECT_EQ(t->max_ext_len, asked ? asked : 0x100000u);
            EXPECT_EQ(t->key_size, 31u);
            EXPECT_EQ(t->val_size, 10u);
            EXPECT_EQ(t->cmp, lsm_dmap_key_cmp);
            EXPECT_EQ(std::string(t->name), "dmap");
            EXPECT_EQ(t->tag, 'D');
        });
    }
}

TEST(DataMapDeathTest, Invariants) {
    // The threadsafe style starts the test program afresh for the child instead of going on from a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    lsm_desc d = {};
    d.name = "dmap";
    d.max_ext_len = DMAP_EXT_LEN_LIMIT + 1;
    // The pattern names the function, so dying in some other way, say on the null pointer, does
    // not pass for the assertion.
    EXPECT_DEATH(
        {
            alignas(lsm_tree) static unsigned char raw[sizeof(lsm_tree)];
            lsm_dmap_init(reinterpret_cast<lsm_tree *>(raw), nullptr, &d);
        },
        "lsm_dmap_init.*assertion failed");
    EXPECT_DEATH(
        {
            static dmap_iter v;
            lsm_dmap_iter_init(nullptr, &v, 1, 3, 2);
        },
        "lsm_dmap_iter_init.*assertion failed");
}

// Extents the view could not rely on are refused with -5099 and a line;
// nothing reaches the map.
TEST_F(DataMap, AddRefusesExtentsTheViewCannotUse) {
    // With a maximum of 1000, length 1000 fits and 1001 does not. An extent's end must fit in 64
    // bits as well: UINT64_MAX - 10 plus 10 is just UINT64_MAX, while plus 11 would wrap to 0.
    const struct {
        const char *name;
        dmap_ext ext;
        int rc;
    } rows[] = {
        {"empty", {7, 100, 0, 1, 1}, AR_E_INVALID},
        {"longer than the maximum", {7, 100, 1001, 1, 1}, AR_E_INVALID},
        {"longer than 24 bits", {7, 100, DMAP_EXT_LEN_LIMIT + 1, 1, 1}, AR_E_INVALID},
        {"past the offset space", {7, UINT64_MAX - 10, 11, 1, 1}, AR_E_INVALID},
        {"as long as the maximum", {7, 100, 1000, 1, 1}, 0},
        {"ending at the last offset", {7, UINT64_MAX - 10, 10, 1, 1}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row, so lines of earlier rows are not counted.
        log_capture logs;
        with_map(1000, [&](lsm_tree *t) {
            dmap_ext_info info = {5, 0};
            EXPECT_EQ(lsm_dmap_add(t, &r.ext, &info), r.rc);
            EXPECT_EQ(lsm_nonempty(t), r.rc ? 0 : 1);
        });
        EXPECT_EQ(logs.count("out of range", EVL_LOG_ERR), r.rc ? 1u : 0u);
    }
}

// A tombstone hides the extent whatever length it names; a later add of
// the key brings it back.
TEST_F(DataMap, DelHidesTheKey) {
    with_map(0, [&](lsm_tree *t) {
        add(t, {7, 100, 50, 2, 9});
        add(t, {7, 100, 50, 2, 8});
        // Length 1 instead of 50 still names the same key; sequence 8 is a different key and stays
        // visible.
        dmap_ext gone = {7, 100, 1, 2, 9};
        EXPECT_EQ(lsm_dmap_del(t, &gone), 0);
        lsm_iter it;
        lsm_iter_init(t, &it);
        EXPECT_EQ(keys_from(&it, lsm_dmap_lookup_raw(&it, 7, 0)), (std::vector<dmap_ext>{{7, 100, 50, 2, 8}}));
        // Merging first takes the tombstone out of c0, so the add that follows cannot simply
        // replace it there.
        EXPECT_EQ(lsm_merge(t, 0), 0);
        add(t, {7, 100, 60, 2, 9});
        EXPECT_EQ(keys_from(&it, lsm_dmap_lookup_raw(&it, 7, 0)),
                  (std::vector<dmap_ext>{{7, 100, 60, 2, 9}, {7, 100, 50, 2, 8}}));
        lsm_iter_release(&it);
        log_capture logs;
        // Length plays no part in finding the key, but it is still encoded into the tombstone and
        // so has to fit.
        dmap_ext too_long = {7, 100, DMAP_EXT_LEN_LIMIT + 1, 2, 9};
        EXPECT_EQ(lsm_dmap_del(t, &too_long), AR_E_INVALID);
        EXPECT_EQ(logs.count("over 24 bits", EVL_LOG_ERR), 1u);
    });
}

// Raw positionings stay inside their stream, forwards from the first key at
// an offset, backwards from the last key at an offset.
TEST_F(DataMap, RawLookupsStayInTheStream) {
    with_map(0, [&](lsm_tree *t) {
        // Streams 6 and 8 lie directly on either side of 7, so a walk that runs over the edge
        // picks up one of their keys.
        for (const dmap_ext &e : std::vector<dmap_ext>{{6, 500, 10, 1, 1},
                                                       {7, 0, 10, 1, 1},
                                                       {7, 100, 10, 1, 1},
                                                       {7, 100, 10, 3, 2},
                                                       {7, 100, 10, 3, 1},
                                                       {7, 200, 10, 2, 1},
                                                       {8, 0, 10, 1, 1}})
            add(t, e);
        EXPECT_EQ(lsm_merge(t, 0), 0);
        add(t, {7, 150, 10, 1, 4});  // in c0 beside the disk level
        // Positioning goes by start offset, not by coverage: from 101 the extents covering 100 to
        // 109 are skipped. Backwards from 100 the walk begins at slice 1, the last key at that
        // offset, and then meets slice 3 with sequence 1 before 2.
        const struct {
            bool backwards;
            uint64_t offset;
            std::vector<dmap_ext> keys;
        } rows[] = {
            {false, 100, {{7, 100, 10, 3, 2}, {7, 100, 10, 3, 1}, {7, 100, 10, 1, 1}, {7, 150, 10, 1, 4},
                          {7, 200, 10, 2, 1}}},
            {false, 101, {{7, 150, 10, 1, 4}, {7, 200, 10, 2, 1}}},
            {false, 201, {}},
            {false, 0, {{7, 0, 10, 1, 1}, {7, 100, 10, 3, 2}, {7, 100, 10, 3, 1}, {7, 100, 10, 1, 1},
                        {7, 150, 10, 1, 4}, {7, 200, 10, 2, 1}}},
            {true, 100, {{7, 100, 10, 1, 1}, {7, 100, 10, 3, 1}, {7, 100, 10, 3, 2}, {7, 0, 10, 1, 1}}},
            {true, 99, {{7, 0, 10, 1, 1}}},
            {true, UINT64_MAX, {{7, 200, 10, 2, 1}, {7, 150, 10, 1, 4}, {7, 100, 10, 1, 1}, {7, 100, 10, 3, 1},
                                {7, 100, 10, 3, 2}, {7, 0, 10, 1, 1}}},
        };
        for (const auto &r : rows) {
            lsm_iter it;
            lsm_iter_init(t, &it);
            int rc = r.backwards ? lsm_dmap_lookup_raw_le(&it, 7, r.offset) : lsm_dmap_lookup_raw(&it, 7, r.offset);
            EXPECT_EQ(keys_from(&it, rc), r.keys) << (r.backwards ? "le " : "ge ") << r.offset;
            lsm_iter_release(&it);
        }
    });
}

TEST_F(DataMap, EndOffsets) {
    // The end is offset plus length of the last key in map order whose slice is at least
    // `min_slice`, not the furthest end: {0, 100} and {50, 10} give 60, not 100. At offset 40 with
    // minimum 2, slice 1 is passed over and slice 2 decides, since older slices sort later: 40 +
    // 10 = 50.
    const struct {
        const char *name;
        std::vector<dmap_ext> exts;
        uint32_t min_slice;
        uint64_t end;
    } rows[] = {
        {"the extent with the greatest offset decides", {{7, 0, 100, 1, 1}, {7, 50, 10, 1, 2}}, 1, 60},
        {"older slices do not count", {{7, 0, 100, 3, 1}, {7, 200, 10, 1, 1}}, 2, 100},
        {"none qualifies", {{7, 0, 100, 1, 1}}, 2, 0},
        {"empty stream", {{6, 0, 100, 1, 1}, {8, 0, 100, 1, 1}}, 0, 0},
        {"other streams do not count", {{6, 900, 100, 1, 1}, {7, 10, 5, 1, 1}, {8, 900, 1, 1, 1}}, 0, 15},
        {"at one offset the oldest qualifying one", {{7, 40, 30, 4, 1}, {7, 40, 10, 2, 1}, {7, 40, 20, 1, 1}}, 2,
         50},
        {"ending at the last offset", {{7, UINT64_MAX - 10, 10, 1, 1}}, 0, UINT64_MAX},
    };
    for (const auto &r : rows) {
        with_map(0, [&](lsm_tree *t) {
            for (const dmap_ext &e : r.exts)
                add(t, e);
            // A value no row expects, so the rows ending at 0 show that the function stores the 0
            // itself.
            uint64_t end = 12345;
            EXPECT_EQ(lsm_dmap_end_offs(t, 7, r.min_slice, &end), 0) << r.name;
            EXPECT_EQ(end, r.end) << r.name;
        });
    }
}

}  // namespace
