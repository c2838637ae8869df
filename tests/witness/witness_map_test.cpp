// Witness map object and key order.
#include "witness/witness_map.h"

#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The key points at the bytes of `s` without copying them, so `s` must outlive it.
lsm_key key_of(const std::string &s) { return {(uint8_t *)s.data(), uint32_t(s.size()), 0}; }

// The highest byte comes first, so comparing bytes gives the numeric order: 0x100 ends in 01 00
// and 0xFF in 00 FF, and the seventh byte decides.
std::string be64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++)
        s[i] = char(v >> (56 - 8 * i));
    return s;
}

TEST(WitnessMapOrder, NodeIdsNumericallyAndDamagedKeysWithoutAbort) {
    const struct {
        std::string a, b;
        int expect;
    } cases[] = {
        {be64(8), be64(16), -1},
        {be64(0x100), be64(0xFF), 1},
        {be64(1ull << 63), be64(1), 1},
        {be64(24), be64(24), 0},
        {"", be64(0), -1},                  // the empty key first
        {std::string(7, '\xff'), be64(0), -1}, // shorter first (damaged)
        {"abcdefghi", be64(~0ull), 1},      // longer last (damaged)
        {"abc", "abd", -1},                 // equal damaged lengths: bytes
        {"", "", 0},
    };
    for (const auto &c : cases) {
        lsm_key a = key_of(c.a), b = key_of(c.b);
        // The result must be exactly -1, 0 or 1. The swapped call must give the opposite sign,
        // since an order that is not symmetric would break sorted storage.
        EXPECT_EQ(lsm_witness_map_cmp_fn(&a, &b), c.expect) << c.a.size() << " " << c.b.size();
        EXPECT_EQ(lsm_witness_map_cmp_fn(&b, &a), -c.expect) << c.a.size() << " " << c.b.size();
    }
}

class WitnessMap : public runtime_fixture {};

TEST_F(WitnessMap, NewMapStoresNodesInIdOrder) {
    run([&] {
        lsm_desc d = {};
        d.name = "witness";
        d.tag = 'n';
        d.key_size = 8;  // the map decides its own sizes and order
        d.val_size = 268;
        lsm_witness_map *map = lsm_witness_map_create(nullptr, &d);
        lsm_tree *t = &map->tree;
        EXPECT_EQ(t->key_size, 0u);
        EXPECT_EQ(t->val_size, 0u);
        EXPECT_EQ(lsm_witness_hash_size(map->hash_alg), map->hash_size);
        EXPECT_EQ(lsm_witness_hash_size(1), 0);

        std::string v = "node";
        // The ids are added out of order, so the sorted result below can only come from the map's
        // own comparison.
        for (uint64_t id : {0x1000ull, 16ull, 8ull, 0x100ull}) {
            std::string k = be64(id);
            lsm_key key = key_of(k), val = key_of(v);
            EXPECT_EQ(lsm_add(t, &key, &val), 0);
        }
        std::vector<uint64_t> ids;
        lsm_mem_node n;
        // Walks the tree's in-memory part and puts each id together again from its eight key
        // bytes.
        for (int r = lsm_mem_node_first(&t->c0, &n); r > 0; r = lsm_mem_node_next(&n)) {
            uint64_t id = 0;
            for (uint32_t i = 0; i < 8; i++)
                id = id << 8 | n.key.data[i];
            ids.push_back(id);
        }
        EXPECT_EQ(ids, (std::vector<uint64_t>{8, 16, 0x100, 0x1000}));
        // The map's contents are released first, then the object itself.
        lsm_witness_map_fini(map);
        lsm_witness_map_free(map);
        return 0;
    });
}

}  // namespace
