// Dedup map: key codec and order, prefix lookups listing ids in id order
// wherever the entries live, absent prefixes between neighbours, deletions
// that hide ids across levels, exact pair lookups and the map's shape.

#include "index/dedup_map.h"

#include <zepx/ar_error.h>

#include "index/lsm_golomb.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page_vec.h"
#include "support/lsm_store_fixture.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using digest = std::array<uint8_t, 20>;

// Writes the low 40 bits of `prefix` big-endian into the first five bytes and leaves `fill` in the
// other fifteen. For 0x0102030405, i = 0 shifts by 32 and gives 1, while i = 4 shifts by 0 and
// gives 5. Bits above the fortieth are dropped.
digest dg(uint64_t prefix, uint8_t fill = 0) {
    digest d;
    d.fill(fill);
    for (int i = 0; i < 5; i++)
        d[size_t(i)] = uint8_t(prefix >> (8 * (4 - i)));
    return d;
}

// The key borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile.
lsm_key K(std::vector<uint8_t> &bytes) { return {bytes.data(), uint32_t(bytes.size()), 0}; }

class DedupMap : public lsm_store_fixture {
protected:
    // A fatal assertion inside `fn` returns from `fn` alone, so the map is still finished
    // afterwards.
    void with_map(const std::function<void(lsm_tree *)> &fn) {
        co([&] {
            lsm_desc d = make_desc("dedup", DEDUP_MAP_TAG);
            lsm_tree *t = dedup_map_create(&io_, &d, LSM_GOLOMB_VERSION, false);
            // With automatic merging suspended, entries change level only through a test's
            // explicit merge calls, which the placement checks rely on.
            lsm_automerge_suspend(t);
            fn(t);
            dedup_map_fini(t);
        });
    }

    static void add(lsm_tree *t, uint64_t prefix, uint64_t id, uint8_t fill = 0) {
        digest d = dg(prefix, fill);
        ASSERT_EQ(dedup_map_add(t, d.data(), id), 0);
    }
    static void del(lsm_tree *t, uint64_t prefix, uint64_t id) {
        // The filler differs from the one `add` uses by default, so a deletion takes effect only
        // if prefix and id alone form the key.
        digest d = dg(prefix, 0x5A);
        ASSERT_EQ(dedup_map_del(t, d.data(), id), 0);
    }
    // Collects ids until the lookup returns 0; a negative code also ends the loop but then fails
    // the check on `rc`. The digest's tail of 0xEE matches no stored digest, so it must not
    // influence where the lookup starts.
    static std::vector<uint32_t> ids(lsm_tree *t, uint64_t prefix) {
        std::vector<uint32_t> out;
        dedup_map_iter it;
        dedup_map_iter_init(t, &it);
        digest d = dg(prefix, 0xEE);
        int rc = dedup_map_lookup_ge(&it, d.data());
        EXPECT_EQ(it.it.selective, 0) << "filters are asked by the positioning only";
        for (; rc > 0; rc = dedup_map_lookup_next(&it))
            out.push_back(uint32_t(it.id));
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(dedup_map_lookup_next(&it), 0) << "stays at the end";
        dedup_map_iter_release(&it);
        return out;
    }
    // Returns the lookup's raw result, so callers can tell 1 (present) from 0 (absent) and from an
    // error.
    static int pair(lsm_tree *t, uint64_t prefix, uint64_t id) {
        digest d = dg(prefix, 0x33);
        return dedup_map_lookup_pair(t, d.data(), id);
    }
};

TEST(DedupKey, OrderAndFilterHash) {
    auto key = [](uint64_t prefix, uint32_t id) {
        std::vector<uint8_t> k(9);
        // Filler 0xFF would show up in the expected bytes if anything past the digest's fifth byte
        // reached the key.
        digest d = dg(prefix, 0xFF);
        dedup_map_key(d.data(), id, k.data());
        return k;
    };
    std::vector<uint8_t> k = key(0x0102030405, 0xA0B0C0D0);
    EXPECT_EQ(k, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xA0, 0xB0, 0xC0, 0xD0}));
    // `high` is built here only to get a nine-byte buffer; the call below overwrites it with id
    // 0x100000005, which must encode as 5.
    std::vector<uint8_t> high = key(7, 0), low_id = key(7, 5);
    digest d = dg(7);
    dedup_map_key(d.data(), 0x100000005ull, high.data());
    EXPECT_EQ(high, low_id) << "the low 32 bits of the id";

    // `sign` is the expected order of a against b. The pair 0x7FFFFFFFFF and 0x8000000000 would
    // flip if bytes compared as signed, and the last row would flip if only the low 32 bits of the
    // prefix counted.
    struct {
        uint64_t pa;
        uint32_t ia;
        uint64_t pb;
        uint32_t ib;
        int sign;
    } cases[] = {
        {5, 1, 5, 1, 0},
        {5, 1, 5, 2, -1},
        {5, 0x7FFFFFFF, 5, 0x80000000, -1},  // ids compare unsigned
        {5, 0xFFFFFFFF, 6, 0, -1},           // the prefix first
        {0x7FFFFFFFFF, 0, 0x8000000000, 0, -1},
        {0xFF00000000, 0, 0x00FFFFFFFF, 0xFFFFFFFF, 1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> a = key(c.pa, c.ia), b = key(c.pb, c.ib);
        lsm_key ka = K(a), kb = K(b);
        int r = dedup_map_key_cmp(&ka, &kb), back = dedup_map_key_cmp(&kb, &ka);
        // Results are reduced to -1, 0 or 1 because only their sign matters; swapping the
        // arguments must negate it.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << std::hex << c.pa << "/" << c.ia << " " << c.pb << "/" << c.ib;
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        // Decoded nodes index their keys' words for the default order only:
        // the dedup order must be it.
        int d = lsm_key_cmp(&ka, &kb);
        EXPECT_EQ((d > 0) - (d < 0), c.sign) << "the default order";
    }
    EXPECT_TRUE(lsm_cmp_is_default(dedup_map_key_cmp));
    // An empty vector may have a null data pointer, so the comparison has to settle this case by
    // length without reading bytes.
    std::vector<uint8_t> empty, one = key(0, 0);
    lsm_key ke = K(empty), k1 = K(one);
    EXPECT_LT(dedup_map_key_cmp(&ke, &k1), 0) << "the empty key first";
    EXPECT_GT(dedup_map_key_cmp(&k1, &ke), 0);
    EXPECT_EQ(dedup_map_key_cmp(&ke, &ke), 0);

    // `k` carries a nonzero id, which must not enter the filter value.
    lsm_key kk = K(k);
    EXPECT_EQ(dedup_golomb_val(&kk), 0x0102030405ull);
    // The largest prefix needs all 40 bits; arithmetic in 32 bits would lose its top byte.
    std::vector<uint8_t> top = key(0xFFFFFFFFFF, 0);
    lsm_key kt = K(top);
    EXPECT_EQ(dedup_golomb_val(&kt), 0xFFFFFFFFFFull);
}

TEST_F(DedupMap, CreateSetsTheShapeAndGivesAFilterTable) {
    co([&] {
        lsm_desc d = {};
        d.name = "dedup";
        d.tag = DEDUP_MAP_TAG;
        // Both sizes are deliberately wrong, to show that creation overwrites them in the caller's
        // descriptor as well as in the tree.
        d.key_size = 3;
        d.val_size = 8;
        lsm_tree *t = dedup_map_create(&io_, &d, LSM_GOLOMB_VERSION, false);
        EXPECT_EQ(d.key_size, 9u);
        EXPECT_EQ(d.val_size, 0u);
        EXPECT_EQ(d.cmp, dedup_map_key_cmp);
        EXPECT_EQ(t->key_size, 9u);
        EXPECT_EQ(t->val_size, 0u);
        EXPECT_EQ(t->cmp, dedup_map_key_cmp);
        EXPECT_NE(t->golomb, nullptr);
        dedup_map_fini(t);
        // Finishing a null map must be harmless.
        dedup_map_fini(nullptr);
    });
}

// Where the entries of one lookup live.
struct placement {
    const char *name;
    // Called after each of the six adds of the shared prefix (index 0..5).
    std::function<void(lsm_tree *, int)> after_add;
};

TEST_F(DedupMap, SharedPrefixIsListedInIdOrderWhereverItLives) {
    const uint64_t P = 0x00C0FFEE42;
    const uint64_t added[] = {7, 0x80000000, 3, 0xFFFFFFFF, 0x7FFFFFFF, 0x100000000ull};  // the last is id 0
    const std::vector<uint32_t> sorted = {0, 3, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const placement cases[] = {
        {"c0", [](lsm_tree *, int) {}},
        {"level 2",
         [](lsm_tree *t, int i) {
             // Index 5 is the last add, so one merge moves all six entries out of c0 together.
             if (i == 5) {
                 EXPECT_EQ(lsm_merge(t, 0), 0);
             }
         }},
        {"levels 0, 2 and 3",
         [](lsm_tree *t, int i) {
             // Ids 7 and 0x80000000 end in level 3, 3 and 0xFFFFFFFF in level 2, and 0x7FFFFFFF
             // and 0 stay in c0. Listing in id order therefore has to switch source at each step:
             // c0, 2, 3, c0, 3, 2.
             if (i == 1) {
                 EXPECT_EQ(lsm_merge(t, 0), 0);
                 EXPECT_EQ(lsm_merge(t, 2), 0);
             } else if (i == 3) {
                 EXPECT_EQ(lsm_merge(t, 0), 0);
             }
         }},
    };
    for (const placement &c : cases) {
        SCOPED_TRACE(c.name);
        with_map([&](lsm_tree *t) {
            // Neighbours on both sides, one sharing 4 of the 5 bytes.
            add(t, P - 1, 0xFFFFFFFF);
            // Together with the entry before it, this bounds the shared prefix as tightly as keys
            // allow: the highest id of P - 1 and the lowest of P + 1.
            add(t, P + 1, 0);
            add(t, P ^ 0x0100, 9);
            for (int i = 0; i < 6; i++) {
                add(t, P, added[i], uint8_t(i * 40));  // digests differ beyond the prefix
                c.after_add(t, i);
            }
            EXPECT_EQ(ids(t, P), sorted);
            EXPECT_EQ(ids(t, P - 1), std::vector<uint32_t>{0xFFFFFFFF});
            EXPECT_EQ(ids(t, P + 1), std::vector<uint32_t>{0});
        });
    }
}

TEST_F(DedupMap, AbsentPrefixBetweenNeighboursGivesNothing) {
    const uint64_t P = 0x8000000000;
    // The same lookups run against c0 and then against a disk level.
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk);
        with_map([&](lsm_tree *t) {
            add(t, P - 1, 0xFFFFFFFF);
            add(t, P + 1, 0);
            add(t, P + 2, 4);
            if (on_disk) {
                EXPECT_EQ(lsm_merge(t, 0), 0);
            }
            EXPECT_TRUE(ids(t, P).empty());
            // Every stored key sorts after prefix 0, so positioning finds a later entry that must
            // be rejected; the next lookup instead starts past the last entry.
            EXPECT_TRUE(ids(t, 0).empty());
            EXPECT_TRUE(ids(t, 0xFFFFFFFFFF).empty());
            EXPECT_EQ(pair(t, P, 0), 0);
            EXPECT_EQ(pair(t, P - 1, 0xFFFFFFFF), 1);
        });
    }
}

TEST_F(DedupMap, DeletionHidesTheIdWhileEntryAndTombstoneLieInDifferentLevels) {
    const uint64_t P = 0x1234512345;
    with_map([&](lsm_tree *t) {
        for (uint64_t id : {1, 2, 3})
            add(t, P, id);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        ASSERT_EQ(lsm_merge(t, 2), 0);  // the entries in level 3
        // The live entry stays in level 3, so the id disappears only if the newer tombstone is
        // honoured during the lookup.
        del(t, P, 2);
        EXPECT_EQ(ids(t, P), (std::vector<uint32_t>{1, 3})) << "tombstone in c0";
        EXPECT_EQ(pair(t, P, 2), 0);
        EXPECT_EQ(pair(t, P, 1), 1);

        ASSERT_EQ(lsm_merge(t, 0), 0);  // the tombstone in level 2, above level 3
        // Both levels must hold a tree here, otherwise the next checks would pass without testing
        // a tombstone above its entry.
        ASSERT_GE(t->levels[2].root, 0);
        ASSERT_GE(t->levels[3].root, 0);
        EXPECT_EQ(ids(t, P), (std::vector<uint32_t>{1, 3})) << "tombstone in level 2";
        EXPECT_EQ(pair(t, P, 2), 0);
        // The tombstone is really there, above the live entry.
        lsm_iter it;
        // This plain iterator spans all levels and, unlike the dedup lookups, returns the
        // tombstone as a match with `deleted` set. The mask 4 | 8 = 12 shows that the key was met
        // in levels 2 and 3.
        lsm_iter_init_ex(t, &it, 0, t->max_levels - 1, 0, nullptr, nullptr);
        uint8_t raw[9];
        digest d = dg(P);
        dedup_map_key(d.data(), 2, raw);
        lsm_key k = {raw, 9, 0};
        EXPECT_EQ(lsm_lookup_eq(&it, &k), 1);
        EXPECT_EQ(it.key.deleted, 1);
        EXPECT_EQ(it.level_mask, (1u << 2) | (1u << 3));
        lsm_iter_release(&it);

        ASSERT_EQ(lsm_merge_all(t), 0);
        EXPECT_EQ(ids(t, P), (std::vector<uint32_t>{1, 3})) << "merged away";
        // Adding the pair again must make it visible, with no trace of the earlier deletion hiding
        // it.
        add(t, P, 2);
        EXPECT_EQ(ids(t, P), (std::vector<uint32_t>{1, 2, 3})) << "added again";
    });
}

}  // namespace
