// The witness tree on a map of its own: ids, hashes and known answers,
// proofs checked by the tests' own checker, sealing, references, stored
// values, state records, copies into another map and the dump.
#include "witness/witness_map.h"

#include <zepx/ar_error.h>
#include <zepx/ar_witness.h>

#include "io/be_codec.h"
#include "support/runtime_fixture.h"
#include "witness/witness_check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct map_deleter {
    void operator()(lsm_witness_map *m) const {
        lsm_witness_map_fini(m);
        lsm_witness_map_free(m);
    }
};
using map_ptr = std::unique_ptr<lsm_witness_map, map_deleter>;

map_ptr new_map() {
    lsm_desc d = {};
    d.name = "witness";
    d.tag = 'n';
    return map_ptr(lsm_witness_map_create(nullptr, &d));
}

uint64_t add(lsm_witness_map *m, const std::string &hash) {
    uint64_t id = 0;
    EXPECT_EQ(lsm_witness_item_add(m, hash.data(), uint16_t(hash.size()), &id), 0);
    return id;
}

// Hash of item k of a test: SHA-256 of a 4-byte counter and a salt.
std::string item_hash(uint32_t k, char salt = 'a') { return wcheck::sha256(std::to_string(k) + salt); }

struct proof_view {
    int rc = 0;
    std::string item, root, info;
    std::vector<std::string> path;
    uint8_t status = 0;
};

proof_view proof_of(lsm_witness_map *m, uint64_t id) {
    proof_view v;
    lsm_witness_proof *p = nullptr;
    v.rc = lsm_witness_item_proof_query(m, id, &p);
    if (v.rc)
        return v;
    v.item.assign(reinterpret_cast<char *>(p->item_hash), p->hash_size);
    v.root.assign(reinterpret_cast<char *>(p->root_hash), p->hash_size);
    for (uint32_t i = 0; i < p->depth; i++)
        v.path.emplace_back(reinterpret_cast<char *>(p->path[i]), p->hash_size);
    v.status = p->status;
    if (p->info_len)
        v.info.assign(reinterpret_cast<char *>(p->info), p->info_len);
    lsm_witness_proof_free(p);
    return v;
}

struct stored_node {
    int rc = 0;
    uint64_t parent = 0;
    uint32_t refc = 0;
    bool has_root = false;
    lsm_witness_root root;
};

stored_node stored(lsm_witness_map *m, uint64_t node) {
    stored_node s;
    lsm_witness_node_buf nb;
    s.rc = lsm_witness_node_find_emplace(m, node, &nb.node, &s.root, &s.has_root);
    s.parent = nb.node.parent;
    s.refc = nb.node.refc;
    return s;
}

// Writes a raw value under node `id`.
void put_raw(lsm_witness_map *m, uint64_t id, const std::string &val) {
    uint8_t k[8];
    be64_put(k, id);
    lsm_key key = {k, 8, 0}, v = {(uint8_t *)val.data(), uint32_t(val.size()), 0};
    ASSERT_EQ(lsm_add(&m->tree, &key, &v), 0);
}

std::string raw_node(uint64_t parent, uint32_t refc) {
    std::string v(268, '\0');
    be64_put((uint8_t *)v.data(), parent);
    be32_put((uint8_t *)v.data() + 8, refc);
    return v;
}

class WitnessTree : public runtime_fixture {};

// Ids as items are added: leaves take aligned blocks of eight ids, a new
// root level opens above a full top, node ids go top-down so that the new
// leaf gets the highest one.
TEST_F(WitnessTree, IdAllocationByItemCount) {
    const struct {
        uint32_t count;
        uint64_t last_id;
        uint64_t leaf_parent;  // parent slot id of the last leaf
        uint32_t levels;
    } cases[] = {
        {1, 8, 0, 1},  {7, 14, 0, 1},   {8, 15, 0, 1},    {9, 24, 17, 2},   {16, 31, 17, 2},
        {17, 32, 18, 2}, {64, 79, 23, 2}, {65, 96, 88, 3}, {72, 103, 88, 3}, {73, 104, 89, 3},
    };
    for (const auto &c : cases) {
        co([&] {
            map_ptr m = new_map();
            uint64_t last = 0;
            for (uint32_t k = 0; k < c.count; k++) {
                uint64_t id = add(m.get(), item_hash(k));
                EXPECT_GT(id, last) << "ids grow";
                last = id;
            }
            EXPECT_EQ(last, c.last_id) << c.count;
            EXPECT_EQ(m->last_id, c.last_id) << c.count;
            EXPECT_EQ(m->draft_cnt, c.levels) << c.count;
            EXPECT_EQ(m->drafts[0].node_id, c.last_id & ~7ull) << c.count;
            EXPECT_EQ(m->drafts[0].node.parent, c.leaf_parent) << c.count;
        });
    }
}

// The known answers: eight items whose hashes are SHA-256 of the bytes 0
// to 7 fill one node exactly, so the root has no filler; the proof of the
// item of byte 5 has depth 3 and folds back to that root.
TEST_F(WitnessTree, KnownRootAndProofOfEightItems) {
    co([&] {
        map_ptr m = new_map();
        std::vector<uint64_t> ids;
        for (uint8_t k = 0; k < 8; k++)
            ids.push_back(add(m.get(), wcheck::sha256_byte(k)));
        uint8_t root[32];
        ASSERT_EQ(lsm_witness_tree_root(m.get(), root, 32), 0);
        const std::string want_root = "6990a3352282e015e0931fa3d6d7d71e5a0ba7f1f16d3f653d10e6f62fb2e9a8";
        EXPECT_EQ(wcheck::hex(std::string((char *)root, 32)), want_root);
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 7, "tx", 2), 0);

        proof_view p = proof_of(m.get(), ids[5]);
        ASSERT_EQ(p.rc, 0);
        ASSERT_EQ(p.path.size(), 3u);
        EXPECT_EQ(wcheck::hex(p.path[0]), "e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71");
        EXPECT_EQ(wcheck::hex(p.path[1]), "6163a6fb7b41d729f127e8c72d82988cb44b50f90348b52beb9e6974dd8e28e3");
        EXPECT_EQ(wcheck::hex(p.path[2]), "a932f0ce28c9f994df39eed8956600a00e64cff2aa2a0675032a7b6cf28ce6a3");
        EXPECT_EQ(p.item, wcheck::sha256_byte(5));
        EXPECT_EQ(wcheck::hex(p.root), want_root);
        EXPECT_EQ(p.status, 7);
        EXPECT_EQ(p.info, "tx");
        EXPECT_TRUE(wcheck::verify(p.item, p.path, p.root));

        // The checker refuses what it should.
        std::vector<std::string> flipped = p.path;
        flipped[1][7] ^= 0x01;
        EXPECT_FALSE(wcheck::verify(p.item, flipped, p.root)) << "a flipped path byte";
        EXPECT_FALSE(wcheck::verify(wcheck::sha256_byte(4), p.path, p.root)) << "another item's hash";
        EXPECT_FALSE(wcheck::verify(p.item, {}, p.item)) << "depth 0";

        // The library's own fold agrees.
        lsm_witness_proof *lp = nullptr;
        ASSERT_EQ(lsm_witness_item_proof_query(m.get(), ids[5], &lp), 0);
        uint8_t out[32] = {};
        lsm_witness_proof_calc(lp, lp->item_hash, out, 32);
        EXPECT_EQ(memcmp(out, lp->root_hash, 32), 0);
        lp->depth = 0;
        uint8_t untouched[32] = {1};
        lsm_witness_proof_calc(lp, lp->item_hash, untouched, 32);
        EXPECT_EQ(untouched[0], 1) << "depth 0 leaves the output";
        lsm_witness_proof_free(lp);
    });
}

// Every item of sealed trees of several shapes proves its membership;
// proofs need no side bits, and the depth is three hashes per level.
TEST_F(WitnessTree, ProofsOfEveryItemOfSealedTrees) {
    for (uint32_t count : {1u, 3u, 9u, 30u, 65u, 200u}) {
        co([&] {
            map_ptr m = new_map();
            std::vector<std::pair<uint64_t, std::string>> items;
            for (uint32_t k = 0; k < count; k++) {
                std::string h = item_hash(k);
                items.emplace_back(add(m.get(), h), h);
            }
            uint32_t levels = m->draft_cnt;
            ASSERT_EQ(lsm_witness_tree_complete(m.get(), 1, nullptr, 0), 0);
            std::string root;
            std::map<uint64_t, std::vector<std::string>> first_paths;
            for (const auto &[id, h] : items) {
                proof_view p = proof_of(m.get(), id);
                ASSERT_EQ(p.rc, 0) << count << " " << id;
                EXPECT_EQ(p.path.size(), 3u * levels) << count;
                EXPECT_EQ(p.item, h);
                EXPECT_TRUE(wcheck::verify(h, p.path, p.root)) << count << " " << id;
                if (root.empty())
                    root = p.root;
                EXPECT_EQ(p.root, root) << "one root per tree";
                uint8_t st = 0;
                EXPECT_EQ(lsm_witness_item_status_query(m.get(), id, &st), 0);
                EXPECT_EQ(st, 1);
                first_paths[id] = p.path;
            }
            // Again, with the upper nodes cached, and after count changes
            // that store nodes again.
            for (const auto &[id, h] : items) {
                ASSERT_EQ(lsm_witness_item_add_ref(m.get(), id), 0);
                ASSERT_EQ(lsm_witness_item_del(m.get(), id), 0);
                EXPECT_EQ(proof_of(m.get(), id).path, first_paths[id]) << count << " " << id;
            }
        });
    }
}

// Nine items: leaves 8 and 24 under root 16; the proof of item 24 has
// depth 6, and its root-level hashes include the filler of the root's
// unused slots.
TEST_F(WitnessTree, NineItemsProofThroughTheRoot) {
    co([&] {
        map_ptr m = new_map();
        for (uint32_t k = 0; k < 9; k++)
            add(m.get(), item_hash(k));
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 0, nullptr, 0), 0);
        proof_view p = proof_of(m.get(), 24);
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(p.path.size(), 6u);
        EXPECT_TRUE(wcheck::verify(item_hash(8), p.path, p.root));
        stored_node leaf = stored(m.get(), 24), root = stored(m.get(), 16);
        EXPECT_EQ(leaf.parent, 17u);
        EXPECT_EQ(leaf.refc, 1u) << "one item, no current-leaf reference after sealing";
        EXPECT_EQ(root.refc, 2u);
        ASSERT_TRUE(root.has_root);
        EXPECT_EQ(root.root.first_id, 8u);
        EXPECT_EQ(root.root.last_id, 24u);
        EXPECT_FALSE(stored(m.get(), 8).has_root) << "the old top lost its root part";
    });
}

// Unused slots hold random bytes: two maps with equal items give
// different roots while a node is not full, equal ones when it is.
TEST_F(WitnessTree, FillerMakesRootsOfEqualItemSetsDiffer) {
    co([&] {
        for (uint32_t count : {1u, 5u, 9u}) {
            map_ptr a = new_map(), b = new_map();
            for (uint32_t k = 0; k < count; k++) {
                add(a.get(), item_hash(k));
                add(b.get(), item_hash(k));
            }
            uint8_t ra[32], rb[32];
            ASSERT_EQ(lsm_witness_tree_root(a.get(), ra, 32), 0);
            ASSERT_EQ(lsm_witness_tree_root(b.get(), rb, 32), 0);
            EXPECT_NE(memcmp(ra, rb, 32), 0) << count;
        }
        map_ptr a = new_map(), b = new_map();
        for (uint32_t k = 0; k < 8; k++) {
            add(a.get(), item_hash(k));
            add(b.get(), item_hash(k));
        }
        uint8_t ra[32], rb[32];
        ASSERT_EQ(lsm_witness_tree_root(a.get(), ra, 32), 0);
        ASSERT_EQ(lsm_witness_tree_root(b.get(), rb, 32), 0);
        EXPECT_EQ(memcmp(ra, rb, 32), 0) << "a full node has no filler";
    });
}

// Sealing: an empty tree is refused, a second seal without new items too;
// the next tree starts at the next aligned id after the last one.
TEST_F(WitnessTree, SealingTwiceAndTheNextTree) {
    co([&] {
        map_ptr m = new_map();
        EXPECT_EQ(lsm_witness_tree_complete(m.get(), 1, nullptr, 0), AR_E_NOT_FOUND);
        uint64_t last = 0;
        for (uint32_t k = 0; k < 15; k++)
            last = add(m.get(), item_hash(k));
        ASSERT_EQ(last, 30u);
        EXPECT_EQ(proof_of(m.get(), 30).rc, AR_E_NOT_FOUND) << "an item of the open tree";
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 3, "abc", 3), 0);
        EXPECT_EQ(lsm_witness_tree_complete(m.get(), 4, nullptr, 0), AR_E_NOT_FOUND);
        EXPECT_EQ(m->first_id, 32u);
        EXPECT_EQ(proof_of(m.get(), 30).rc, 0);
        EXPECT_EQ(proof_of(m.get(), 30).info, "abc");
        EXPECT_EQ(add(m.get(), item_hash(99)), 32u);
        uint8_t st = 0;
        EXPECT_EQ(lsm_witness_item_status_query(m.get(), 8, &st), 0);
        EXPECT_EQ(st, 3);
        EXPECT_EQ(lsm_witness_item_status_query(m.get(), 32, &st), AR_E_NOT_FOUND);
        EXPECT_EQ(proof_of(m.get(), 0).rc, AR_E_INVALID) << "item id 0";
    });
}

// References: add-ref and delete on the current leaf and on stored nodes;
// a node at 0 goes with its reference on the parent; the open tree ends
// when only the current leaf's own chain is left, and its ids come again.
TEST_F(WitnessTree, ReferenceCounts) {
    co([&] {
        map_ptr m = new_map();
        uint64_t a = add(m.get(), item_hash(1));
        EXPECT_EQ(a, 8u);
        EXPECT_EQ(m->drafts[0].node.refc, 2u) << "one item and the current leaf";
        ASSERT_EQ(lsm_witness_item_del(m.get(), a), 0);
        EXPECT_EQ(m->last_id, 0u);
        EXPECT_EQ(m->drafts, nullptr) << "the open tree ended";
        EXPECT_EQ(stored(m.get(), 8).rc, 0);
        EXPECT_EQ(add(m.get(), item_hash(2)), 8u) << "the same id again";

        // A sealed tree of nine items: leaf 8 (eight items), leaf 24 (one).
        for (uint32_t k = 0; k < 8; k++)
            add(m.get(), item_hash(10 + k));
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 0, nullptr, 0), 0);
        ASSERT_EQ(lsm_witness_item_add_ref(m.get(), 24), 0);
        EXPECT_EQ(stored(m.get(), 24).refc, 2u);
        EXPECT_TRUE(stored(m.get(), 16).has_root);
        ASSERT_EQ(lsm_witness_item_del(m.get(), 24), 0);
        ASSERT_EQ(lsm_witness_item_del(m.get(), 24), 0);
        EXPECT_EQ(stored(m.get(), 24).rc, 0) << "the leaf went";
        stored_node root = stored(m.get(), 16);
        EXPECT_EQ(root.refc, 1u);
        EXPECT_TRUE(root.has_root) << "a count change keeps the root part";
        for (uint64_t id = 8; id < 16; id++)
            ASSERT_EQ(lsm_witness_item_del(m.get(), id), 0);
        EXPECT_EQ(stored(m.get(), 8).rc, 0);
        EXPECT_EQ(stored(m.get(), 16).rc, 0) << "the root went with its last child";
        EXPECT_EQ(lsm_witness_item_add_ref(m.get(), 9), AR_E_INTERNAL);
        EXPECT_EQ(lsm_witness_item_del(m.get(), 9), 0) << "a missing node ends the walk";

        // Open tree with a stored full leaf: deleting its items reaches the
        // root draft; the tree stays while the current leaf has items.
        m = new_map();
        for (uint32_t k = 0; k < 10; k++)
            add(m.get(), item_hash(k));
        ASSERT_EQ(lsm_witness_tree_flush(m.get()), 0);
        for (uint64_t id = 8; id < 16; id++)
            ASSERT_EQ(lsm_witness_item_del(m.get(), id), 0);
        EXPECT_EQ(stored(m.get(), 8).rc, 0);
        EXPECT_EQ(m->drafts[1].node.refc, 1u);
        EXPECT_EQ(m->last_id, 25u);
        ASSERT_EQ(lsm_witness_item_del(m.get(), 24), 0);
        EXPECT_NE(m->drafts, nullptr);
        ASSERT_EQ(lsm_witness_item_del(m.get(), 25), 0);
        EXPECT_EQ(m->drafts, nullptr) << "nothing but the current chain was left";
        EXPECT_EQ(m->first_id, 8u);
    });
}

// A top draft changed only in its count is stored with its root part, so
// the open tree can be rebuilt from storage.
TEST_F(WitnessTree, CountOnlyChangeOfTheTopKeepsTheRootPart) {
    co([&] {
        map_ptr m = new_map();
        uint64_t a = add(m.get(), item_hash(1));
        add(m.get(), item_hash(2));
        ASSERT_EQ(lsm_witness_tree_flush(m.get()), 0);
        ASSERT_EQ(lsm_witness_item_add_ref(m.get(), a), 0);
        EXPECT_EQ(m->drafts[0].flags, WITNESS_DRAFT_STORE);
        ASSERT_EQ(lsm_witness_tree_flush(m.get()), 0);
        stored_node n = stored(m.get(), 8);
        EXPECT_EQ(n.refc, 4u);
        ASSERT_TRUE(n.has_root);
        EXPECT_EQ(n.root.last_id, 9u);

        uint8_t state[WITNESS_STATE_SIZE];
        lsm_witness_map_state_save(m.get(), state);
        uint8_t want_root[32];
        memcpy(want_root, m->root_hash, 32);
        // The same map object loads the state back from its stored nodes.
        ASSERT_EQ(lsm_witness_map_state_load(m.get(), state), 0);
        EXPECT_EQ(m->draft_cnt, 1);
        EXPECT_EQ(m->last_id, 9u);
        EXPECT_EQ(m->drafts[0].node.refc, 4u);
        EXPECT_EQ(memcmp(m->root_hash, want_root, 32), 0);
        EXPECT_EQ(add(m.get(), item_hash(3)), 10u);
    });
}

// Stored values: exactly the node part, or the node part and a root part
// whose length field says how long it is; anything else is damaged.
TEST_F(WitnessTree, StoredValueSizes) {
    co([&] {
        map_ptr m = new_map();
        lsm_witness_node_buf nb;
        lsm_witness_root root;
        bool has_root = true;
        auto parse = [&](const std::string &v) {
            lsm_key k = {(uint8_t *)v.data(), uint32_t(v.size()), 0};
            return lsm_val2witness_node(m.get(), &nb.node, &root, &has_root, &k);
        };
        std::string node = raw_node(17, 3);
        EXPECT_EQ(parse(node), 0);
        EXPECT_FALSE(has_root);
        EXPECT_EQ(nb.node.parent, 17u);
        EXPECT_EQ(nb.node.refc, 3u);
        for (uint32_t len : {0u, 12u, 267u, 269u, 300u, 321u})
            EXPECT_EQ(parse(std::string(len, '\0')), AR_E_CORRUPTED) << len;
        std::string rp(54, '\0');
        rp[0] = 1;
        rp[1] = 9;
        be32_put((uint8_t *)rp.data() + 2, 4);
        be64_put((uint8_t *)rp.data() + 6, 8);
        be64_put((uint8_t *)rp.data() + 14, 12);
        rp[22] = 'R';
        EXPECT_EQ(parse(node + rp + "info"), 0);
        EXPECT_TRUE(has_root);
        EXPECT_EQ(root.status, 9);
        EXPECT_EQ(root.first_id, 8u);
        EXPECT_EQ(root.last_id, 12u);
        EXPECT_EQ(root.hash[0], 'R');
        EXPECT_EQ(std::string(root.info.begin(), root.info.end()), "info");
        EXPECT_EQ(parse(node + rp + "inf"), AR_E_CORRUPTED);
        EXPECT_EQ(parse(node + rp + "info!"), AR_E_CORRUPTED);
        be32_put((uint8_t *)rp.data() + 2, 0xFFFFFFFF);
        EXPECT_EQ(parse(node + rp), AR_E_CORRUPTED) << "a length past any value";
    });
}

// State records: what is saved and what a load refuses.
TEST_F(WitnessTree, StateRecords) {
    co([&] {
        map_ptr m = new_map();
        uint8_t st[WITNESS_STATE_SIZE];
        lsm_witness_map_state_save(m.get(), st);
        EXPECT_EQ(wcheck::hex(std::string((char *)st, sizeof(st))), "0202010000000000000007");
        for (uint32_t k = 0; k < 3; k++)
            add(m.get(), item_hash(k));
        ASSERT_EQ(lsm_witness_tree_flush(m.get()), 0);
        lsm_witness_map_state_save(m.get(), st);
        EXPECT_EQ(wcheck::hex(std::string((char *)st, sizeof(st))), "020200000000000000000a");
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 0, nullptr, 0), 0);
        lsm_witness_map_state_save(m.get(), st);
        EXPECT_EQ(wcheck::hex(std::string((char *)st, sizeof(st))), "020201000000000000000f");

        const struct {
            const char *what, *hex;
            int rc;
        } cases[] = {
            {"degree 6", "0602010000000000000007", AR_E_CORRUPTED},
            {"algorithm 1", "0201010000000000000007", AR_E_CORRUPTED},
            {"unaligned first id", "0202010000000000000008", AR_E_CORRUPTED},
            {"open tree without last id", "0202000000000000000000", AR_E_CORRUPTED},
            {"open tree whose leaf is missing", "0202000000000000000101", AR_E_CORRUPTED},
            {"no tree, next at 16", "020201000000000000000f", 0},
            {"degree 3, next at 32", "030201000000000000001f", 0},
        };
        for (const auto &c : cases) {
            std::string s = wcheck::unhex(c.hex);
            EXPECT_EQ(lsm_witness_map_state_load(m.get(), (const uint8_t *)s.data()), c.rc) << c.what;
        }
        EXPECT_EQ(m->fanout, 16);
        EXPECT_EQ(m->first_id, 32u);
        EXPECT_EQ(add(m.get(), item_hash(1)), 32u);
    });
}

// Walks along stored parent links stop after 64 levels: a chain of 70
// nodes without a root (or a loop) is damaged data, not a hang.
TEST_F(WitnessTree, ParentChainsStopAfter64Levels) {
    co([&] {
        map_ptr m = new_map();
        for (uint64_t k = 1; k <= 70; k++)
            put_raw(m.get(), 8 * k, raw_node(k < 70 ? 8 * (k + 1) : 0, 1));
        m->first_id = 8 * 100;
        const lsm_witness_root *r = nullptr;
        EXPECT_EQ(lsm_witness_cache_root_query(m.get(), 9, &r), AR_E_CORRUPTED);
        EXPECT_EQ(proof_of(m.get(), 9).rc, AR_E_CORRUPTED);
        uint8_t st = 0;
        EXPECT_EQ(lsm_witness_item_status_query(m.get(), 9, &st), AR_E_CORRUPTED);
        std::string state = wcheck::unhex("0202000000000000000008");
        EXPECT_EQ(lsm_witness_map_state_load(m.get(), (const uint8_t *)state.data()), AR_E_CORRUPTED);
        EXPECT_EQ(m->drafts, nullptr);

        // A loop of two nodes.
        map_ptr l = new_map();
        put_raw(l.get(), 8, raw_node(17, 2));
        put_raw(l.get(), 16, raw_node(9, 2));
        l->first_id = 64;
        EXPECT_EQ(lsm_witness_cache_root_query(l.get(), 8, &r), AR_E_CORRUPTED);
        EXPECT_EQ(proof_of(l.get(), 8).rc, AR_E_CORRUPTED);
        EXPECT_EQ(lsm_witness_item_del(l.get(), 8), 0) << "counts stay positive: the walk ends";
        std::string loop_state = wcheck::unhex("0202000000000000000008");
        EXPECT_EQ(lsm_witness_map_state_load(l.get(), (const uint8_t *)loop_state.data()), AR_E_CORRUPTED);

        // A delete walk down a chain of 70 nodes of count 1.
        map_ptr d = new_map();
        for (uint64_t k = 1; k <= 70; k++)
            put_raw(d.get(), 8 * k, raw_node(k < 70 ? 8 * (k + 1) : 0, 1));
        d->first_id = 8 * 100;
        EXPECT_EQ(lsm_witness_item_del(d.get(), 8), AR_E_CORRUPTED);

        // A top node without root part.
        map_ptr t = new_map();
        put_raw(t.get(), 8, raw_node(0, 1));
        t->first_id = 16;
        EXPECT_EQ(proof_of(t.get(), 8).rc, AR_E_INTERNAL);
        EXPECT_EQ(lsm_witness_cache_root_query(t.get(), 8, &r), AR_E_INTERNAL);
    });
}

// Copies into another map: each source tree gets an aligned base at the
// destination's first id, which then moves past it; the destination never
// gets an open tree; shared nodes are copied once.
TEST_F(WitnessTree, CopiedTreesGetAlignedBases) {
    co([&] {
        map_ptr src = new_map(), dst = new_map();
        std::vector<std::string> h;
        for (uint32_t k = 0; k < 20; k++)
            h.push_back(item_hash(k, 's'));
        for (uint32_t k = 0; k < 3; k++)
            add(src.get(), h[k]);  // tree 1: 8..10
        ASSERT_EQ(lsm_witness_tree_complete(src.get(), 5, "one", 3), 0);
        for (uint32_t k = 3; k < 12; k++)
            add(src.get(), h[k]);  // tree 2: 16..23, 32
        ASSERT_EQ(lsm_witness_tree_complete(src.get(), 6, "two", 3), 0);
        for (uint32_t k = 0; k < 5; k++)
            add(dst.get(), item_hash(k, 'd'));  // the destination's own tree: 8..12
        lsm_witness_export_ctx *ctx = nullptr;
        EXPECT_EQ(lsm_witness_export_ctx_init(dst.get(), src.get(), &ctx), AR_E_INVALID) << "open destination tree";
        ASSERT_EQ(lsm_witness_tree_complete(dst.get(), 0, nullptr, 0), 0);
        ASSERT_EQ(dst->first_id, 16u);
        ASSERT_EQ(lsm_witness_export_ctx_init(dst.get(), src.get(), &ctx), 0);

        const struct {
            uint64_t src_id, dst_id, dst_first_after;
            std::string hash;
        } copies[] = {
            {9, 17, 24, h[1]},  {10, 18, 24, h[2]},   {32, 40, 48, h[11]},
            {17, 25, 48, h[4]}, {8, 16, 48, h[0]},
        };
        for (const auto &c : copies) {
            uint64_t id = 0;
            archive *failed = reinterpret_cast<archive *>(1);
            ASSERT_EQ(lsm_witness_copy_item(ctx, c.src_id, &id, &failed), 0) << c.src_id;
            EXPECT_EQ(id, c.dst_id) << c.src_id;
            EXPECT_EQ(dst->first_id, c.dst_first_after) << c.src_id;
            EXPECT_EQ(dst->last_id, 0u) << "no open tree in the destination";
            proof_view p = proof_of(dst.get(), id);
            ASSERT_EQ(p.rc, 0) << c.src_id;
            EXPECT_EQ(p.item, c.hash);
            EXPECT_TRUE(wcheck::verify(c.hash, p.path, p.root)) << c.src_id;
            EXPECT_EQ(p.root, proof_of(src.get(), c.src_id).root);
        }
        EXPECT_EQ(stored(dst.get(), 16).refc, 3u) << "three items share the copied leaf";
        stored_node root2 = stored(dst.get(), 32);  // tree 2's root 24 + 8
        ASSERT_TRUE(root2.has_root);
        EXPECT_EQ(root2.refc, 2u);
        EXPECT_EQ(root2.root.first_id, 24u);
        EXPECT_EQ(root2.root.last_id, 40u);
        EXPECT_EQ(root2.root.status, 6);
        EXPECT_EQ(stored(dst.get(), 40).parent, 33u);
        uint8_t st = 0;
        EXPECT_EQ(lsm_witness_item_status_query(dst.get(), 18, &st), 0);
        EXPECT_EQ(st, 5);

        uint64_t id = 0;
        archive *failed = nullptr;
        EXPECT_EQ(lsm_witness_copy_item(ctx, 48, &id, &failed), AR_E_NOT_FOUND) << "an id of the open tree";
        lsm_witness_export_ctx_free(ctx);
        uint8_t state[WITNESS_STATE_SIZE];
        lsm_witness_map_state_save(dst.get(), state);
        EXPECT_EQ(wcheck::hex(std::string((char *)state, sizeof(state))), "020201000000000000002f");
        EXPECT_EQ(add(dst.get(), item_hash(0, 'n')), 48u);

        map_ptr other = new_map();
        std::string deg3 = wcheck::unhex("030201000000000000000f");
        ASSERT_EQ(lsm_witness_map_state_load(other.get(), (const uint8_t *)deg3.data()), 0);
        EXPECT_EQ(lsm_witness_export_ctx_init(other.get(), src.get(), &ctx), AR_E_INVALID) << "another degree";
    });
}

// The dump lists the geometry and every stored node with its root part.
TEST_F(WitnessTree, Dump) {
    co([&] {
        map_ptr m = new_map();
        for (uint8_t k = 0; k < 8; k++)
            add(m.get(), wcheck::sha256_byte(k));
        ASSERT_EQ(lsm_witness_tree_complete(m.get(), 4, "\x01\xff", 2), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(lsm_witness_dump(m.get()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("{\"degree\": 2, \"id_mask\": 7, \"hash_alg\": 2, \"hash_size\": 32, \"nodes\": [\n{\"id\": 8, "
                            "\"parent\": 0, \"refc\": 8, \"items\": [\"" +
                                wcheck::hex(wcheck::sha256_byte(0)) + "\",",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find("],\"root\": {\"status\": 4, \"first_id\": 8, \"last_id\": 15, \"hash\": "
                           "\"6990a3352282e015e0931fa3d6d7d71e5a0ba7f1f16d3f653d10e6f62fb2e9a8\",\"info\": \"01ff\"}}]}\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(lsm_witness_dump(nullptr), AR_E_INVALID);
        EXPECT_EQ(lsm_witness_map_hash_alg(m.get()), 2);
        EXPECT_EQ(lsm_witness_map_hash_size(m.get()), 32);
    });
}

// Proof blocks: one allocation with its buffers; refused hash sizes.
TEST(WitnessProofBlock, AllocationAndRefusals) {
    lsm_witness_proof *p = archive_witness_proof_alloc(5, 32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->depth, 5);
    EXPECT_EQ(p->hash_size, 32);
    for (uint32_t i = 0; i < 5; i++) {
        for (uint32_t j = 0; j < 32; j++)
            EXPECT_EQ(p->path[i][j], 0);
        memset(p->path[i], int(i), 32);
    }
    memset(p->item_hash, 0xAA, 32);
    memset(p->root_hash, 0xBB, 32);
    EXPECT_EQ(p->path[4][31], 4) << "buffers do not overlap";
    archive_witness_proof_free(p);
    archive_witness_proof_free(nullptr);
    EXPECT_EQ(archive_witness_proof_alloc(3, 0), nullptr);
    EXPECT_EQ(archive_witness_proof_alloc(3, 33), nullptr);
    lsm_witness_proof *empty = archive_witness_proof_alloc(0, 20);
    ASSERT_NE(empty, nullptr);
    archive_witness_proof_free(empty);
}

}  // namespace
