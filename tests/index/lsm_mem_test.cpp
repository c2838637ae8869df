/*
 * Checks the in-memory trees of sorted entries in red-black, array and sealed-array form against
 * literal expectations and std::map models. Test data travels as string entries that small helpers
 * turn into lsm_key arguments, and nodes filled by walks and lookups are turned back into entries
 * for comparison. A tree goes through init, adds in an order its form accepts, optional sealing,
 * reads and then a free, which the wrapper structs do in their destructors. Expected lookup
 * answers come from lower_bound and upper_bound on a map sorted by the same order as the tree.
 * Accounting by allocation name shows whether a free gave back what the adds took.
 */
#include "index/lsm_mem.h"

#include "runtime/evl_alloc.h"
#include "support/lsm_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// One key/value pair as the tests expect it. The strings hold their own bytes, so an entry stays
// valid after the node it was read from moves on or the tree is freed.
struct entry {
    std::string key, val;
    bool deleted;
    bool operator==(const entry &) const = default;
};

// Found by gtest through the argument's namespace when an assertion fails. PrintToString escapes
// unprintable bytes, which matters for binary keys such as the two-byte ranges.
std::ostream &operator<<(std::ostream &os, const entry &e) {
    return os << "{" << testing::PrintToString(e.key) << ", " << testing::PrintToString(e.val)
              << (e.deleted ? ", deleted}" : "}");
}

// A zero key length is how a cleared node is recognised, so an entry with an empty key would look
// like a miss. The tests therefore store no empty keys, though they do probe with them.
std::optional<entry> at(const lsm_mem_node &n) {
    if (n.key.len == 0)
        return std::nullopt;
    return entry{str(n.key), str(n.val), n.key.deleted != 0};
}

// A memtree freed at scope exit.
struct mem_tree {
    lsm_mem_tree mt;
    mem_tree(uint8_t type, lsm_cmp_fn cmp = nullptr) { lsm_mem_tree_init(&mt, type, cmp); }
    // Wraps the two sizes so that the array constructor cannot be mistaken for the one taking a
    // tree type. Sizes {0, 0} choose the variable layout, nonzero key sizes the fixed one.
    struct arr {
        uint32_t key_size, val_size;
    };
    explicit mem_tree(arr a, lsm_cmp_fn cmp = nullptr) { arr_mem_tree_init(&mt, a.key_size, a.val_size, cmp); }
    ~mem_tree() { lsm_mem_tree_free(&mt); }
    lsm_mem_tree *operator->() { return &mt; }
    lsm_mem_tree *get() { return &mt; }

    // The deleted flag travels on the key, not on the value, so a tombstone is an ordinary add
    // with K(k, true) and usually an empty value. This differs from del, which removes the entry
    // itself.
    void add(const std::string &k, const std::string &v, bool deleted = false) {
        lsm_key key = K(k, deleted), val = K(v);
        lsm_mem_tree_add(&mt, &key, &val);
    }
    void del(const std::string &k) {
        lsm_key key = K(k);
        lsm_mem_tree_del(&mt, &key);
    }
};

// Collects entries until next returns 0. The final check also covers an empty tree, where first
// returns 0 straight away and must leave the node cleared in the same way.
std::vector<entry> walk_forward(lsm_mem_tree *mt) {
    std::vector<entry> v;
    lsm_mem_node n;
    for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n))
        v.push_back(*at(n));
    EXPECT_EQ(n.mt, nullptr);
    return v;
}

std::vector<entry> walk_backward(lsm_mem_tree *mt) {
    std::vector<entry> v;
    lsm_mem_node n;
    // Going from last to first and inserting at the front gives the entries in tree order again,
    // so both walks can be compared with the same expected list.
    for (int r = lsm_mem_node_last(mt, &n); r; r = lsm_mem_node_prev(&n))
        v.insert(v.begin(), *at(n));
    EXPECT_EQ(n.mt, nullptr);
    return v;
}

using lookup_fn = int (*)(lsm_mem_tree *, const lsm_key *, lsm_mem_node *);
struct lookup_op {
    const char *name;
    lookup_fn fn;
};
// The model tests use one index both for this table and for the result of want_lookups, so the
// rows must stay in the order ge, gt, le, lt. The eq lookup is left out because its miss may be
// -1, while find() accepts just 0 or 1.
const lookup_op kLookups[] = {
    {"ge", lsm_mem_tree_lookup_ge},
    {"gt", lsm_mem_tree_lookup_gt},
    {"le", lsm_mem_tree_lookup_le},
    {"lt", lsm_mem_tree_lookup_lt},
};

// What an eq lookup answers: the entry, or a miss with 0 when a greater
// entry exists and -1 when none does; a miss clears the node.
struct eq_answer {
    int r;
    std::optional<entry> e;
    bool operator==(const eq_answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const eq_answer &a) {
    return os << a.r << " " << testing::PrintToString(a.e);
}

// The node starts with a stale length of 99, so a lookup that misses without clearing it is
// caught. Both kinds of miss, 0 and -1, go through the same check.
eq_answer find_eq(lsm_mem_tree *mt, const std::string &probe) {
    lsm_mem_node n;
    n.key.len = 99;
    lsm_key k = K(probe);
    int r = lsm_mem_tree_lookup_eq(mt, &k, &n);
    if (r != 1) {
        EXPECT_EQ(n.key.len, 0u);
        EXPECT_EQ(n.mt, nullptr);
    }
    return {r, r == 1 ? at(n) : std::nullopt};
}

// Computes the eq answer from the first model entry not before the probe. With keys b and d, probe
// "c" stops at d and gives 0, "d" gives 1, and "e" reaches the end and gives -1. Under a reversed
// order "greater" means later in that order.
template <class Map> eq_answer want_eq(const Map &model, const std::string &probe) {
    auto ge = model.lower_bound(probe);
    if (ge == model.end())
        return {-1, std::nullopt};
    if (ge->first != probe)
        return {0, std::nullopt};
    return {1, entry{ge->first, ge->second.first, ge->second.second}};
}

// What ge, gt, le and lt (the order of kLookups) find in the model.
template <class Map> std::array<std::optional<entry>, 4> want_lookups(const Map &model, const std::string &probe) {
    // le is the entry just before upper_bound and lt the one just before lower_bound. With keys b,
    // d, f and probe "d", ge is d, gt is f, le is d and lt is b. With probe "c" both bounds stop
    // at d, so ge and gt are d while le and lt are b.
    auto ge = model.lower_bound(probe), gt = model.upper_bound(probe);
    // The explicit return type is needed: nullopt and a plain entry have no common type for the
    // conditional expressions below, but nullopt converts to an optional entry.
    auto as_entry = [](auto it) -> std::optional<entry> {
        return entry{it->first, it->second.first, it->second.second};
    };
    return {
        ge == model.end() ? std::nullopt : as_entry(ge),
        gt == model.end() ? std::nullopt : as_entry(gt),
        gt == model.begin() ? std::nullopt : as_entry(std::prev(gt)),
        ge == model.begin() ? std::nullopt : as_entry(std::prev(ge)),
    };
}

// The entry a lookup finds, checking that a miss clears the node.
std::optional<entry> find(lsm_mem_tree *mt, lookup_fn fn, const std::string &probe) {
    lsm_mem_node n;
    n.key.len = 99;  // must be cleared on a miss
    lsm_key k = K(probe);
    int r = fn(mt, &k, &n);
    if (r == 0) {
        EXPECT_EQ(n.key.len, 0u);
        EXPECT_EQ(n.mt, nullptr);
        return std::nullopt;
    }
    // A hit must return exactly 1 and bind the node to the searched tree; next and prev receive
    // nothing but the node.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(n.mt, mt);
    return at(n);
}

// Sums the bytes held under account names that begin with "lsm_mem.cpp:"; rfind with position 0
// tests for a prefix. Tests take the sum before and after their work, and equal sums mean the
// memory was given back.
int64_t lsm_mem_alloc_bytes() {
    int64_t n = 0;
    for (const auto &a : evl_alloc_accounts())
        if (a.name.rfind("lsm_mem.cpp:", 0) == 0)
            n += a.bytes;
    return n;
}

// Comparators promise a sign, not a magnitude, so results are folded to -1, 0 or 1 before they are
// compared.
int sign(int v) { return v < 0 ? -1 : v > 0; }

TEST(LsmMemKeyCmp, DefaultOrderIsMemcmpThenShorterFirst) {
    struct {
        // Strings rather than char pointers, because one case holds a zero byte inside the key and
        // needs its length given explicitly. The cases with \xff and \x80 show that bytes compare
        // as unsigned and that length decides only when one key is a prefix of the other.
        std::string a, b;
        int expected;
    } cases[] = {
        {"", "", 0},         {"", "a", -1},         {"a", "", 1},        {"abc", "abc", 0},
        {"a", "ab", -1},     {"ab", "b", -1},       {"b", "ab", 1},      {"\xff", "\x01\x02", 1},
        {std::string("ab\0c", 4), "ab", 1},  {"\x7f", "\x80", -1},
    };
    for (const auto &c : cases) {
        lsm_key a = K(c.a), b = K(c.b);
        EXPECT_EQ(sign(lsm_key_cmp(&a, &b)), c.expected) << testing::PrintToString(c.a) << " vs "
                                                         << testing::PrintToString(c.b);
    }
    mem_tree t(LSM_MEM_RB);
    // A null comparator given to init is replaced by the default one, so the tree's cmp can be
    // called without a null check.
    EXPECT_EQ(t->cmp, &lsm_key_cmp);
}

// The three shapes of memtree, filled with the same entries.
struct shape {
    const char *name;
    std::function<void(lsm_mem_tree *)> init;
};
// The fixed shape takes 1-byte keys and 2-byte values, so entries put through the whole table must
// fit that. A tombstone may leave its value empty.
const shape kShapes[] = {
    {"red-black", [](lsm_mem_tree *mt) { lsm_mem_tree_init(mt, LSM_MEM_RB, nullptr); }},
    {"array variable", [](lsm_mem_tree *mt) { arr_mem_tree_init(mt, 0, 0, nullptr); }},
    {"array fixed", [](lsm_mem_tree *mt) { arr_mem_tree_init(mt, 1, 2, nullptr); }},
};

// Callers pass entries already sorted in the tree's own order and without duplicates. An array
// appends them as they come, and its lookups depend on that order; a red-black tree would accept
// any order.
void fill(lsm_mem_tree *mt, const std::vector<entry> &entries) {
    for (const auto &e : entries) {
        lsm_key k = K(e.key, e.deleted), v = K(e.val);
        lsm_mem_tree_add(mt, &k, &v);
    }
}

TEST(LsmMemLookup, BoundsAgreeOnEveryType) {
    // The tombstone d is expected from walks and lookups like a live entry, with its flag set.
    // Skipping deleted entries is left to the caller.
    const std::vector<entry> entries = {{"b", "B1", false}, {"d", "", true}, {"f", "F1", false}};
    const entry b = entries[0], d = entries[1], f = entries[2];
    const std::optional<entry> none;
    struct {
        std::string probe;
        std::optional<entry> ge, gt, le, lt;
    } cases[] = {
        {"a", b, b, none, none},  // le below the first entry finds nothing
        {"b", b, d, b, none},    {"c", d, d, b, b}, {"d", d, f, d, b},
        {"e", f, f, d, d},       {"f", f, none, f, d},
        {"g", none, none, f, f},  // ge above the last entry finds nothing
    };
    for (const auto &s : kShapes) {
        lsm_mem_tree mt;
        s.init(&mt);
        fill(&mt, entries);
        EXPECT_EQ(walk_forward(&mt), entries) << s.name;
        EXPECT_EQ(walk_backward(&mt), entries) << s.name;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(s.name) + " probe " + c.probe);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_ge, c.probe), c.ge);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_gt, c.probe), c.gt);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_le, c.probe), c.le);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_lt, c.probe), c.lt);
        }
        lsm_mem_tree_free(&mt);
    }
}

// Keys of two bytes {offset, end} ordered as ranges: overlapping ranges
// compare equal, as in the unused-space map.
int range_cmp(const lsm_key *a, const lsm_key *b) {
    if (a->data[0] >= b->data[1])
        return 1;
    if (a->data[1] > b->data[0])
        return 0;
    return -1;
}

// The braces build a string of exactly two bytes, one per offset, so offsets must fit in a byte.
std::string range(int off, int end) { return {char(off), char(end)}; }

TEST(LsmMemLookup, OverlapOrderFindsTheEdgesOfEqualRuns) {
    // When several entries compare equal to the probe, ge must return the first of them and le the
    // last, while gt and lt step outside the run. Probe [3,6) overlaps b and c, so ge is b, le is
    // c, gt finds nothing and lt is a.
    const std::vector<entry> entries = {
        {range(0, 2), "", false}, {range(2, 4), "", false}, {range(5, 8), "", false}};
    const entry a = entries[0], b = entries[1], c = entries[2];
    const std::optional<entry> none;
    struct {
        std::string probe;
        std::optional<entry> ge, gt, le, lt;
    } cases[] = {
        {range(1, 6), a, none, c, none},  // overlaps all three
        {range(3, 3), b, c, b, a},        // an empty probe inside [2, 4)
        {range(2, 2), b, b, a, a},        // an empty probe where [2, 4) begins
        {range(4, 5), c, c, b, b},        // the gap
        {range(3, 6), b, none, c, a},
    };
    // Type 0 is the red-black tree and type 1 a fixed array with 2-byte keys and no value bytes.
    // Both must choose the same edge of an equal run although their searches work on different
    // structures.
    for (int type = 0; type < 2; type++) {
        lsm_mem_tree mt;
        if (type == 0)
            lsm_mem_tree_init(&mt, LSM_MEM_RB, range_cmp);
        else
            arr_mem_tree_init(&mt, 2, 0, range_cmp);
        fill(&mt, entries);
        for (const auto &x : cases) {
            SCOPED_TRACE(std::string(type ? "array" : "red-black") + " probe " + testing::PrintToString(x.probe));
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_ge, x.probe), x.ge);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_gt, x.probe), x.gt);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_le, x.probe), x.le);
            EXPECT_EQ(find(&mt, lsm_mem_tree_lookup_lt, x.probe), x.lt);
        }
        lsm_mem_tree_free(&mt);
    }
}

// A tree that was initialised but has held nothing must answer lookups, first and last with 0, and
// must be accepted by free.
TEST(LsmMemLookup, EmptyTreeFindsNothing) {
    for (const auto &s : kShapes) {
        lsm_mem_tree mt;
        s.init(&mt);
        EXPECT_TRUE(lsm_mem_tree_empty(&mt));
        for (const auto &op : kLookups)
            EXPECT_EQ(find(&mt, op.fn, "a"), std::nullopt) << s.name << " " << op.name;
        lsm_mem_node n;
        EXPECT_EQ(lsm_mem_node_first(&mt, &n), 0) << s.name;
        EXPECT_EQ(lsm_mem_node_last(&mt, &n), 0) << s.name;
        lsm_mem_tree_free(&mt);
    }
}

TEST(LsmMemNode, WalkEndsClearTheNode) {
    for (const auto &s : kShapes) {
        SCOPED_TRACE(s.name);
        lsm_mem_tree mt;
        s.init(&mt);
        fill(&mt, {{"b", "B1", false}, {"c", "C1", false}});
        lsm_mem_node n;
        ASSERT_EQ(lsm_mem_node_first(&mt, &n), 1);
        EXPECT_EQ(lsm_mem_node_prev(&n), 0);
        EXPECT_EQ(n.key.len, 0u);
        EXPECT_EQ(n.mt, nullptr);
        EXPECT_EQ(lsm_mem_node_next(&n), 0);  // a cleared node stays cleared
        EXPECT_EQ(lsm_mem_node_prev(&n), 0);
        // last fills the node anew, so a node cleared by the end of one walk can be used for
        // another.
        ASSERT_EQ(lsm_mem_node_last(&mt, &n), 1);
        EXPECT_EQ(str(n.key), "c");
        EXPECT_EQ(lsm_mem_node_next(&n), 0);
        EXPECT_EQ(n.key.len, 0u);
        lsm_mem_tree_free(&mt);
    }
}

TEST(LsmMemRb, AddingAKeyTwiceKeepsTheSecondValue) {
    struct {
        // The pairs cover a value that grows, one that shrinks, one that starts empty and one that
        // becomes empty.
        std::string first, second;
    } cases[] = {{"1", "22222"}, {"55555", "1"}, {"", "xy"}, {"xy", ""}};
    for (const auto &c : cases) {
        mem_tree t(LSM_MEM_RB);
        t.add("key", c.first);
        t.add("key", c.second);
        EXPECT_EQ(t->nr, 1u);
        // The replaced value must leave the count completely. Going from "1" to "22222" takes the
        // tree from 3 + 1 + 40 = 44 bytes to 3 + 5 + 40 = 48, where 40 is the fixed charge per
        // red-black entry.
        EXPECT_EQ(t->bytes, 3 + c.second.size() + 40);
        EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"key", c.second, false}}));
    }
}

TEST(LsmMemRb, TombstoneReplacesLiveEntryAndCounts) {
    mem_tree t(LSM_MEM_RB);
    t.add("k", "value");
    // The tombstone takes the place of the live entry, so the count stays at 1 while the bytes
    // fall from 1 + 5 + 40 = 46 to 41. The key must remain visible as deleted until a later add
    // brings it back.
    t.add("k", "", true);
    EXPECT_EQ(t->nr, 1u);
    EXPECT_EQ(t->bytes, 1u + 40);
    EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"k", "", true}}));
    t.add("k", "v2");
    EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"k", "v2", false}}));
}

// Orders by the first byte only: distinct keys may compare equal.
int first_byte_cmp(const lsm_key *a, const lsm_key *b) {
    int x = a->len ? a->data[0] : -1, y = b->len ? b->data[0] : -1;
    return x - y;
}

TEST(LsmMemRb, ReplacementTakesTheNewKeyBytes) {
    mem_tree t(LSM_MEM_RB, first_byte_cmp);
    t.add("a1", "x");
    t.add("b", "y");
    // Under this comparator "a22" equals "a1", so it replaces that entry, key bytes included. The
    // total becomes 45 + 42 = 87 bytes; keeping the old key bytes would leave both the count and
    // the walk wrong.
    t.add("a22", "zz");
    EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"a22", "zz", false}, {"b", "y", false}}));
    EXPECT_EQ(t->bytes, (3 + 2 + 40) + (1 + 1 + 40u));
    // Deletion also goes by the comparator: "a" removes "a22" although their bytes differ.
    t.del("a");
    EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"b", "y", false}}));
}

TEST(LsmMemRb, DeletingAnAbsentKeyChangesNothing) {
    mem_tree t(LSM_MEM_RB);
    t.del("x");  // on a tree that never held an entry
    EXPECT_TRUE(lsm_mem_tree_empty(t.get()));
    t.add("b", "1");
    t.add("d", "2");
    uint32_t bytes = t->bytes;
    // These fall before the first key, between the two, after the last, just past "b" as a longer
    // key, and at the empty key. None may remove a neighbour or alter the counts.
    for (const char *k : {"a", "c", "e", "bb", ""})
        t.del(k);
    EXPECT_EQ(t->nr, 2u);
    EXPECT_EQ(t->bytes, bytes);
    t.del("b");
    EXPECT_EQ(t->nr, 1u);
    EXPECT_EQ(t->bytes, 1 + 1 + 40u);
    t.del("d");
    EXPECT_TRUE(lsm_mem_tree_empty(t.get()));
    EXPECT_EQ(t->bytes, 0u);
}

TEST(LsmMemRb, MoveFreezesEntriesIntoAnEmptyTree) {
    mem_tree c0(LSM_MEM_RB), c1(LSM_MEM_RB);
    c0.add("a", "1");
    c0.add("b", "2");
    uint32_t bytes = c0->bytes;
    // Entries, count and bytes pass to the target, leaving the source empty and ready for adds.
    // The target must be empty and the source red-black; the death test below shows that breaking
    // either condition aborts.
    lsm_mem_tree_move(c0.get(), c1.get());
    EXPECT_TRUE(lsm_mem_tree_empty(c0.get()));
    EXPECT_EQ(c0->bytes, 0u);
    EXPECT_EQ(c1->nr, 2u);
    EXPECT_EQ(c1->bytes, bytes);
    EXPECT_EQ(walk_forward(c1.get()), (std::vector<entry>{{"a", "1", false}, {"b", "2", false}}));
    // The source takes updates again without touching the frozen entries.
    c0.add("a", "3");
    EXPECT_EQ(walk_forward(c0.get()), (std::vector<entry>{{"a", "3", false}}));
    EXPECT_EQ(find(c1.get(), lsm_mem_tree_lookup_ge, "a"), (entry{"a", "1", false}));
    // Moving again into a tree emptied by free works too.
    lsm_mem_tree_free(c1.get());
    lsm_mem_tree_move(c0.get(), c1.get());
    EXPECT_EQ(walk_forward(c1.get()), (std::vector<entry>{{"a", "3", false}}));
}

TEST(LsmMemRb, FreeReleasesEveryEntryAndAllowsReuse) {
    int64_t before = lsm_mem_alloc_bytes();
    lsm_mem_tree mt;
    lsm_mem_tree_init(&mt, LSM_MEM_RB, nullptr);
    for (int i = 0; i < 1000; i++) {
        // Value lengths run from 0 to 49, so the accounting check covers entries with no value as
        // well as longer ones.
        std::string k = "key" + std::to_string(i), v(i % 50, 'v');
        lsm_key key = K(k), val = K(v);
        lsm_mem_tree_add(&mt, &key, &val);
    }
    EXPECT_GT(lsm_mem_alloc_bytes(), before);
    lsm_mem_tree_free(&mt);
    EXPECT_EQ(lsm_mem_alloc_bytes(), before);
    EXPECT_TRUE(lsm_mem_tree_empty(&mt));
    EXPECT_EQ(mt.bytes, 0u);
    // Free keeps the tree's type, so the same tree can take entries again without another init.
    EXPECT_EQ(mt.type, LSM_MEM_RB);
    std::string k = "again", v = "x";
    lsm_key key = K(k), val = K(v);
    lsm_mem_tree_add(&mt, &key, &val);
    EXPECT_EQ(walk_forward(&mt), (std::vector<entry>{{"again", "x", false}}));
    lsm_mem_tree_free(&mt);
    lsm_mem_tree_init(&mt, LSM_MEM_RB, nullptr);
    EXPECT_TRUE(lsm_mem_tree_empty(&mt));
    lsm_mem_tree_free(&mt);
}

TEST(LsmMemArray, FixedTombstoneReportsNoValueButTakesFullWidth) {
    mem_tree t(mem_tree::arr{4, 3});
    t.add("aaaa", "111");
    t.add("bbbb", "", true);
    t.add("cccc", "333");
    // In the fixed layout an entry takes 4 + 3 = 7 bytes, tombstone included, giving 21. The equal
    // width lets an entry's place be computed from its index.
    EXPECT_EQ(t->bytes, 3 * 7u);
    EXPECT_EQ(walk_forward(t.get()),
              (std::vector<entry>{{"aaaa", "111", false}, {"bbbb", "", true}, {"cccc", "333", false}}));
    // The third entry starts at 2 * 7 = 14, which shows that the tombstone before it reserved its
    // 3 value bytes even though it reports none.
    EXPECT_EQ(memcmp(t->data + 14, "cccc333", 7), 0);
}

TEST(LsmMemArray, FixedLiveEntryWithoutValueReadsZeros) {
    mem_tree t(mem_tree::arr{2, 4});
    // A live value may be left empty in a fixed array and then reads as zeros of the full width. A
    // value that is neither empty nor full width aborts, as the death test shows.
    t.add("ab", "");
    EXPECT_EQ(walk_forward(t.get()), (std::vector<entry>{{"ab", std::string(4, '\0'), false}}));
}

TEST(LsmMemArray, VariableValueLengthsComeFromOffsets) {
    mem_tree t(mem_tree::arr{0, 0});
    const std::vector<entry> entries = {
        {"a", "123", false}, {"bb", "", false}, {"ccc", "", true}, {"d", "12345", false}};
    fill(t.get(), entries);
    // Just key and value bytes are counted, 15 here, without the 40 per entry that a red-black
    // tree adds.
    EXPECT_EQ(t->bytes, 1 + 3 + 2 + 3 + 1 + 5u);
    EXPECT_EQ(walk_forward(t.get()), entries);  // the last value's length comes from the bytes in use
    EXPECT_EQ(walk_backward(t.get()), entries);
}

TEST(LsmMemArray, GrowsGeometricallyFromItsInitialCapacities) {
    mem_tree t(mem_tree::arr{0, 0});
    t.add("k0000", "v");
    EXPECT_EQ(t->data_cap, 4096u);
    EXPECT_EQ(t->entry_cap, 128u);
    std::vector<entry> model = {{"k0000", "v", false}};
    for (int i = 1; i < 1000; i++) {
        char k[8];
        // Zero padding makes byte order agree with numeric order, which appending to a sorted
        // array requires. The text is 5 characters and a terminator, so it fits the buffer.
        snprintf(k, sizeof(k), "k%04d", i);
        model.push_back({k, std::string(i % 17, char('a' + i % 26)), i % 5 == 0});
        t.add(model.back().key, model.back().val, model.back().deleted);
    }
    // The entry capacity doubles from 128 to 1024 to hold 1000 entries. The data is 5000 key bytes
    // and 7980 value bytes, 12980 together, so its capacity doubles twice from 4096 to 16384.
    EXPECT_EQ(t->entry_cap, 1024u);
    EXPECT_EQ(t->data_cap, 16384u);
    // An entry larger than twice the capacity takes exactly what it needs.
    std::string big(40000, 'x');
    model.push_back({"zz", big, false});
    t.add("zz", big);
    // The new total is 12980 + 40002 = 52982 bytes, above twice the old capacity of 16384, so the
    // buffer is sized to the total instead of being doubled.
    EXPECT_EQ(t->data_cap, t->bytes);
    EXPECT_EQ(walk_forward(t.get()), model);
    for (size_t i = 0; i < model.size(); i += 37)
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_ge, model[i].key), model[i]);
}

TEST(LsmMemArray, PresizedArrayAppendsInPlace) {
    mem_tree t(mem_tree::arr{8, 8});
    arr_mem_tree_allocate(t.get(), 300, 300 * 16);
    // The address is remembered because equal capacities alone would not show that the buffer
    // stayed where it was during the 300 appends.
    const uint8_t *data = t->data;
    for (int i = 0; i < 300; i++) {
        char k[9];
        snprintf(k, sizeof(k), "%08d", i);
        t.add(k, "vvvvvvvv");
    }
    EXPECT_EQ(t->data, data);
    EXPECT_EQ(t->entry_cap, 300u);
    EXPECT_EQ(t->data_cap, 300 * 16u);
    arr_mem_tree_allocate(t.get(), 10, 10);  // never shrinks
    EXPECT_EQ(t->entry_cap, 300u);
    EXPECT_EQ(t->data_cap, 300 * 16u);
    // A probe need not have the fixed key size. This 9-byte probe sorts directly after "00000150",
    // so le must return that key.
    EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_le, "00000150x"), (entry{"00000150", "vvvvvvvv", false}));
}

// Swapping the arguments reverses the order without negating a result, which could overflow for
// the smallest int.
int reverse_cmp(const lsm_key *a, const lsm_key *b) { return lsm_key_cmp(b, a); }

// A red-black memtree and a std::map side by side under seeded random
// updates; at every step arrays built from the model must answer every
// lookup as the red-black tree does.
struct model_run {
    bool fixed;           // 4-byte keys, 3-byte values: the fixed array layout applies
    bool reversed;        // descending order
    uint32_t seed;
};

class LsmMemModel : public testing::TestWithParam<model_run> {};

TEST_P(LsmMemModel, RandomUpdatesMatchStdMap) {
    const model_run p = GetParam();
    std::mt19937 rng(p.seed);
    // The map must sort exactly as the tree's comparator does. std::string compares bytes as
    // unsigned and puts a prefix first, as lsm_key_cmp does, and swapping the operands matches
    // reverse_cmp.
    auto less = [&](const std::string &a, const std::string &b) { return p.reversed ? b < a : a < b; };
    std::map<std::string, std::pair<std::string, bool>, decltype(less)> model(less);
    lsm_cmp_fn cmp = p.reversed ? reverse_cmp : nullptr;
    mem_tree t(LSM_MEM_RB, cmp);

    // Few distinct keys are possible, 81 fixed ones or 120 variable ones, so 600 steps often
    // replace or delete a key that is present. A generated key is never empty, which at() would
    // read as a miss.
    auto random_key = [&] {
        if (p.fixed) {
            std::string k(4, 'a');
            for (auto &c : k)
                c = char('a' + rng() % 3);
            return k;
        }
        std::string k(1 + rng() % 4, 'a');
        for (auto &c : k)
            c = char('a' + rng() % 3);
        return k;
    };
    auto random_val = [&] { return p.fixed ? std::string(3, char('0' + rng() % 10)) : std::string(rng() % 6, 'v'); };

    // Compares counts, both walks and lookups with the model. The ASSERT macros return from this
    // lambda alone, so the step loop has to look for a fatal failure itself.
    auto check = [&](int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<entry> expected;
        uint64_t bytes = 0;
        for (const auto &[k, v] : model) {
            expected.push_back({k, v.first, v.second});
            bytes += k.size() + v.first.size() + 40;
        }
        ASSERT_EQ(t->nr, model.size());
        ASSERT_EQ(t->bytes, bytes);
        ASSERT_EQ(walk_forward(t.get()), expected);
        ASSERT_EQ(walk_backward(t.get()), expected);

        // The arrays are rebuilt from the model at each check, already sorted. The fixed one stays
        // empty unless the run uses 4-byte keys, because an add of another size aborts.
        mem_tree var(mem_tree::arr{0, 0}, cmp), fix(mem_tree::arr{4, 3}, cmp);
        fill(var.get(), expected);
        if (p.fixed)
            fill(fix.get(), expected);
        for (int i = 0; i < 20; i++) {
            std::string probe = random_key();
            const auto want = want_lookups(model, probe);
            for (int op = 0; op < 4; op++) {
                SCOPED_TRACE(std::string(kLookups[op].name) + " " + probe);
                ASSERT_EQ(find(t.get(), kLookups[op].fn, probe), want[op]);
                ASSERT_EQ(find(var.get(), kLookups[op].fn, probe), want[op]);
                if (p.fixed) {
                    ASSERT_EQ(find(fix.get(), kLookups[op].fn, probe), want[op]);
                }
            }
            SCOPED_TRACE("eq " + probe);
            eq_answer eq = want_eq(model, probe);
            ASSERT_EQ(find_eq(t.get(), probe), eq);
            ASSERT_EQ(find_eq(var.get(), probe), eq);
            if (p.fixed) {
                ASSERT_EQ(find_eq(fix.get(), probe), eq);
            }
        }
    };

    for (int step = 0; step < 600; step++) {
        std::string k = random_key();
        // Half of the steps store a live value, a quarter a tombstone and a quarter remove the
        // key. A tombstone stays in the model with its flag set, whereas a removal erases the key
        // from it.
        switch (rng() % 4) {
        case 0:
        case 1: {
            std::string v = random_val();
            t.add(k, v);
            model[k] = {v, false};
            break;
        }
        case 2:
            t.add(k, "", true);
            model[k] = {"", true};
            break;
        case 3:
            t.del(k);
            model.erase(k);
            break;
        }
        // The full comparison is costly, so it runs on multiples of 20 and on steps 581 to 599.
        if (step % 20 == 0 || step > 580)
            check(step);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(LsmMem, LsmMemModel,
                         testing::Values(model_run{false, false, 1}, model_run{false, false, 2},
                                         model_run{true, false, 3}, model_run{false, true, 4},
                                         model_run{true, true, 5}),
                         [](const testing::TestParamInfo<model_run> &i) {
                             // gtest needs a unique name per parameter made of letters, digits and
                             // underscores. The seed keeps them apart, as in
                             // "fixed_reversed_seed5".
                             return std::string(i.param.fixed ? "fixed" : "variable") +
                                    (i.param.reversed ? "_reversed" : "") + "_seed" +
                                    std::to_string(i.param.seed);
                         });

// ---- Sealed arrays ------------------------------------------------------------------------------

// Key sets that stress the search words of a sealed array: random fixed
// keys, keys shorter than a word, keys sharing a long prefix, keys that
// are prefixes of others or end in zero bytes (a word pads with zeros),
// and long runs of entries with equal words.
struct sealed_shape {
    const char *name;
    uint32_t key_size;  // 0: variable layout
    // Read just for shapes with a nonzero key_size; the variable shape draws value lengths from 0
    // to 3 instead.
    uint32_t val_size;
    // Number of distinct keys to generate. The generator must be able to produce that many or the
    // filling loop will not end: the shared-prefix shape has 1 + 3 + 9 + ... + 729 = 1093 possible
    // keys for its 700.
    uint32_t count;
    std::function<std::string(std::mt19937 &)> key;
};

const sealed_shape kSealedShapes[] = {
    {"fixed9", 9, 0, 400,
     [](std::mt19937 &r) {
         std::string k(9, 0);
         for (auto &c : k)
             c = char(r());
         return k;
     }},
    {"fixed2", 2, 3, 300,
     [](std::mt19937 &r) {
         return std::string{char(r() % 40), char(r())};
     }},
    {"shared_prefix_variable", 0, 0, 700,
     [](std::mt19937 &r) {
         static const char alphabet[] = {'\0', 'a', 'b'};
         std::string k = "same/prefix/";
         for (uint32_t n = r() % 7; n; n--)
             k += alphabet[r() % 3];
         return k;
     }},
    {"equal_words_fixed12", 12, 8, 3000,
     [](std::mt19937 &r) {
         std::string k(12, 'w');
         // Bytes 0 to 7 take just two different values, so about 1500 entries share each of them
         // and the last four bytes must decide the search.
         k[0] = char(r() % 2);  // the word after the shared bytes takes few values
         for (int i = 8; i < 12; i++)
             k[i] = char(r());
         return k;
     }},
};

// A sorted array on the heap, as the page loader makes them, sealed.
struct sealed_tree {
    // Owns a heap tree from allocation to lsm_mem_tree_delete. Sealing comes after filling, and
    // from then on the pointer that seal returned is the one to use.
    lsm_mem_tree *mt;
    sealed_tree(uint32_t key_size, uint32_t val_size, const std::vector<entry> &entries, lsm_cmp_fn cmp = nullptr) {
        mt = static_cast<lsm_mem_tree *>(evl_malloc(sizeof(lsm_mem_tree)));
        arr_mem_tree_init(mt, key_size, val_size, cmp);
        fill(mt, entries);
        mt = arr_mem_tree_seal(mt);
    }
    ~sealed_tree() { lsm_mem_tree_delete(mt); }
    // A copy would hold the same pointer, and both destructors would delete the tree.
    sealed_tree(const sealed_tree &) = delete;
    sealed_tree &operator=(const sealed_tree &) = delete;
    lsm_mem_tree *operator->() { return mt; }
    lsm_mem_tree *get() { return mt; }
    void add(const std::string &k, const std::string &v) {
        lsm_key key = K(k), val = K(v);
        lsm_mem_tree_add(mt, &key, &val);
    }
};

// A sealed array answers every lookup as a std::map of the same entries,
// for probes on, beside, inside and outside the keys and their prefix.
TEST(LsmMemSealed, LookupsMatchAnOrderedModel) {
    for (const sealed_shape &sh : kSealedShapes) {
        SCOPED_TRACE(sh.name);
        std::mt19937 rng(7);
        std::map<std::string, std::pair<std::string, bool>> model;
        while (model.size() < sh.count) {
            std::string k = sh.key(rng);
            // at() treats an empty key as no entry, so the model must not contain one.
            if (k.empty())
                continue;
            bool del = rng() % 5 == 0;
            std::string v = del ? "" : std::string(sh.key_size ? sh.val_size : rng() % 4, char('0' + rng() % 10));
            model[k] = {v, del};
        }
        std::vector<entry> entries;
        for (const auto &[k, v] : model)
            entries.push_back({k, v.first, v.second});
        sealed_tree t(sh.key_size, sh.val_size, entries);
        // Ensures that the lookups below really run on an array with search words; without them
        // the test could pass while exercising the plain search.
        ASSERT_NE(t->words, nullptr);
        EXPECT_EQ(t->nr, entries.size());

        // The empty probe lies below the stored keys and twenty 0xff bytes lie above them, so both
        // ends where a lookup finds nothing are covered.
        std::vector<std::string> probes = {"", std::string(1, '\0'), std::string(20, '\xff')};
        for (const auto &[k, v] : model) {
            probes.push_back(k);
            probes.push_back(k.substr(0, k.size() - 1));
            // Appending a zero byte gives the very next string after k, with nothing possible in
            // between. A search that pads words with zeros cannot tell the two apart by the word
            // and has to look at the length.
            probes.push_back(k + std::string(1, '\0'));
            std::string up = k, down = k;
            // The last byte wraps from 0xff to 0 and back, so "up" is not necessarily greater than
            // k. That does no harm, since the expected answer is worked out from the model for
            // each probe.
            up.back() = char(uint8_t(up.back()) + 1);
            down.back() = char(uint8_t(down.back()) - 1);
            probes.push_back(up);
            probes.push_back(down);
        }
        const std::string &first = model.begin()->first;
        // Takes the prefixes of the smallest key from length 0 to its full length, so some probes
        // end inside the bytes that the keys share.
        for (size_t n = 0; n <= first.size(); n++)
            probes.push_back(first.substr(0, n));
        for (const std::string &probe : probes) {
            const auto want = want_lookups(model, probe);
            lsm_key pk = K(probe);
            lsm_mem_tree_prefetch(t.get());
            // The side value 9 is a marker that shows whether the prefetch wrote a position. Step
            // 0 precedes step 1 for both eq settings, and the position left at the end serves the
            // ge, gt and eq lookups below.
            lsm_mem_pos pos = {~0u, 9};
            for (bool eq : {false, true})
                for (int step : {0, 1})
                    lsm_mem_tree_prefetch_lookup(t.get(), &pk, step, eq, &pos);
            SCOPED_TRACE(testing::PrintToString(probe));
            for (int op = 0; op < 4; op++) {
                SCOPED_TRACE(kLookups[op].name);
                ASSERT_EQ(find(t.get(), kLookups[op].fn, probe), want[op]);
            }
            ASSERT_EQ(find_eq(t.get(), probe), want_eq(model, probe));
            // The lookups given the position step 1 found agree.
            ASSERT_NE(pos.side, 9) << "step 1 gives the position";
            auto at_pos = [&](auto fn) -> std::optional<entry> {
                lsm_mem_node n;
                n.key.len = 99;
                int r = fn(t.get(), &pk, &n, &pos);
                return r == 1 ? at(n) : std::nullopt;
            };
            EXPECT_EQ(at_pos(lsm_mem_tree_lookup_ge_at), want[0]);
            EXPECT_EQ(at_pos(lsm_mem_tree_lookup_gt_at), want[1]);
            lsm_mem_node n;
            int r = lsm_mem_tree_lookup_eq_at(t.get(), &pk, &n, &pos);
            ASSERT_EQ((eq_answer{r, r == 1 ? at(n) : std::nullopt}), want_eq(model, probe));
        }
        EXPECT_EQ(walk_forward(t.get()), entries);
    }
}

// Only filled arrays in the default order get words; an append moves the
// entries to buffers of their own and lookups go on over every entry.
TEST(LsmMemSealed, WordsNeedTheDefaultOrderAndEnoughEntriesAndAnAppendUnseals) {
    auto keys = [](int n, int from = 0) {
        std::vector<entry> v;
        for (int i = from; i < from + n; i++) {
            char k[8];
            snprintf(k, sizeof k, "k%04d", i);
            v.push_back({k, "v", false});
        }
        return v;
    };
    // The trees live in inner scopes, so their destructors have run by the closing comparison and
    // a buffer left behind would show there.
    int64_t before = lsm_mem_alloc_bytes();
    {
        sealed_tree t(0, 0, keys(15));
        EXPECT_EQ(t->words, nullptr) << "too few entries";
        EXPECT_EQ(walk_forward(t.get()), keys(15));
    }
    {
        std::vector<entry> v = keys(40);
        // An array must be filled in its own order, which is descending under reverse_cmp. That is
        // also why gt "k0020" finds k0019 below.
        std::reverse(v.begin(), v.end());
        sealed_tree t(0, 0, v, reverse_cmp);
        EXPECT_EQ(t->words, nullptr) << "another order";
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_ge, "k0020"), (entry{"k0020", "v", false}));
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_gt, "k0020"), (entry{"k0019", "v", false}));
    }
    for (uint32_t key_size : {0u, 5u}) {
        sealed_tree t(key_size, key_size ? 1 : 0, keys(40));
        ASSERT_NE(t->words, nullptr);
        // The keys run from k0000 to k0039, so the fourth byte, '0' to '3', is the first that
        // differs.
        EXPECT_EQ(t->word_skip, 3u) << "\"k00\" is shared";
        EXPECT_EQ(t->all_live, 1);
        uint32_t bytes = t->bytes;
        // The added keys k0100 to k0299 share just "k0" with the sealed ones, so the skip of 3
        // bytes no longer fits the array. Each adds 5 + 1 = 6 bytes.
        for (int i = 100; i < 300; i++)  // grows past the sealed buffers
            t.add("k0" + std::to_string(i), "w");
        EXPECT_EQ(t->words, nullptr);
        EXPECT_EQ(t->bytes, bytes + 200 * 6);
        // These lookups look on both sides of the joint between the 40 sealed entries and the 200
        // appended ones, and then before the first: "k0" is a prefix of the keys and sorts below
        // them.
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_ge, "k0099"), (entry{"k0100", "w", false}));
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_le, "k0039"), (entry{"k0039", "v", false}));
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_lt, "k0"), std::nullopt);
        EXPECT_EQ(walk_backward(t.get()).size(), 240u);
    }
    EXPECT_EQ(lsm_mem_alloc_bytes(), before) << "everything freed";
}

// A sealed array small enough lies in the arena of sealed arrays, a larger
// one in memory of its own; both answer lookups the same.
TEST(LsmMemSealed, LargeArraysLieOutsideTheArena) {
    // At 9 + 8 = 17 bytes per entry the sizes hold 1700 and 68000 bytes of data, which fall on
    // either side of what the arena takes.
    for (int n : {100, 4000}) {
        std::vector<entry> v;
        for (int i = 0; i < n; i++) {
            char k[16];
            snprintf(k, sizeof k, "key%06d", i);
            v.push_back({k, std::string(8, char('a' + i % 26)), i % 7 == 0});
            // A fixed tombstone reports no value, so the expected entry must have an empty one
            // too.
            if (v.back().deleted)
                v.back().val.clear();
        }
        sealed_tree t(9, 8, v);
        EXPECT_EQ(t->in_arena, n == 100) << n;
        // Entry 0 and every seventh after it are tombstones, so the flag must be 0; the 40 live
        // entries of the previous test gave 1.
        EXPECT_EQ(t->all_live, 0);
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_ge, "key000070"), v[70]);
        // The probe extends key 69 by one byte and still sorts below key 70, so le returns the
        // live entry 69. The ge probe before it hits entry 70, a tombstone.
        EXPECT_EQ(find(t.get(), lsm_mem_tree_lookup_le, "key000069~"), v[69]);
        EXPECT_EQ(walk_forward(t.get()), v);
    }
}

TEST(LsmMemDeathTest, ContractViolationsAbort) {
    // This style runs the test binary again for the child process instead of continuing after a
    // bare fork, which is more reliable when threads have been in use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *name;
        std::function<void()> fn;
    } cases[] = {
        {"key over 32768 bytes",
         [] {
             // One byte above the limit; SizesAreTheDocumentedAccounting shows that exactly 32768
             // is accepted for key and value.
             mem_tree t(LSM_MEM_RB);
             t.add(std::string(32769, 'k'), "v");
         }},
        {"value over 32768 bytes",
         [] {
             mem_tree t(LSM_MEM_RB);
             t.add("k", std::string(32769, 'v'));
         }},
        {"byte count over 2 GiB",
         [] {
             mem_tree t(LSM_MEM_RB);
             // Sets the count by hand to 2^31 + 1, one byte past 2 GiB, so the limit is reached
             // without storing that much data.
             t->bytes = 0x80000001u;
             t.add("k", "v");
         }},
        {"delete from an array",
         [] {
             mem_tree t(mem_tree::arr{0, 0});
             t.del("k");
         }},
        {"fixed key of the wrong size",
         [] {
             mem_tree t(mem_tree::arr{4, 2});
             t.add("abc", "12");
         }},
        {"fixed value of the wrong size",
         [] {
             mem_tree t(mem_tree::arr{4, 2});
             t.add("abcd", "1");
         }},
        {"move into a non-empty tree",
         [] {
             mem_tree a(LSM_MEM_RB), b(LSM_MEM_RB);
             a.add("a", "1");
             b.add("b", "2");
             lsm_mem_tree_move(a.get(), b.get());
         }},
        {"move from an array",
         [] {
             mem_tree a(mem_tree::arr{0, 0}), b(LSM_MEM_RB);
             lsm_mem_tree_move(a.get(), b.get());
         }},
    };
    // Each closure runs in a child process that is expected to die, so its trees and forged counts
    // do not reach the other tests. The child's error output must contain the given text, so dying
    // for another reason does not pass.
    for (const auto &c : cases)
        EXPECT_DEATH(c.fn(), "assertion failed") << c.name;
}

TEST(LsmMemRb, SizesAreTheDocumentedAccounting) {
    EXPECT_EQ(LSM_MEM_RB_NODE_SIZE, 40u);
    mem_tree t(LSM_MEM_RB);
    t.add(std::string(32768, 'k'), std::string(32768, 'v'));  // both at the limit
    // The total of 65576 does not fit in 16 bits, so this also shows that the byte count is wider
    // than that.
    EXPECT_EQ(t->bytes, 65536u + 40);
}

}  // namespace
