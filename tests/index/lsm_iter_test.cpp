// Iterators and lookups: positioning of every kind on memory and disk
// levels, the newest level winning, tombstones, bounds, stepping across
// nodes, cursors repaired after a level changed, page visits, parallel
// descents and the corruption messages.

#include "index/lsm_iter.h"

#include <zepx/ar_error.h>

#include "index/lsm.h"
#include "index/lsm_node.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_sync.h"
#include "support/lsm_keys.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// An entry of a level; `del` makes it a tombstone.
struct ent {
    // The helpers write a tombstone without a value: `add_c0` calls `lsm_del` with the key alone,
    // and the writers below pass an empty value, so `val` is ignored once `del` is set.
    std::string key, val;
    bool del = false;
};

// Directory entries hold the offset of their child in this form, which `lsm_val2dirval` reads
// back. The corruption cases use it to build directories by hand. For example, 4096 (0x1000) gives
// six zero bytes, then 0x10 and 0x00.
std::string be64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; i--, v >>= 8)
        s[size_t(i)] = char(v & 0xFF);
    return s;
}

// What an iterator shows: "key=value" or "key(del)".
std::string shown(const lsm_iter &it) {
    return str(it.key) + (it.key.deleted ? "(del)" : "=" + str(it.val));
}

// Everything from a positioning result on to the end.
std::vector<std::string> drain(lsm_iter *it, int rc) {
    std::vector<std::string> out;
    for (; rc > 0; rc = lsm_lookup_next(it))
        out.push_back(shown(*it));
    // A failure becomes the last string of the list, so a comparison with the expected entries
    // fails and prints the code instead of looking like an early end of the scan.
    if (rc < 0)
        out.push_back("error " + std::to_string(rc));
    return out;
}

// The order matters: `kind_name` uses the value as an index into its table, and
// `DeepTreeMatchesMapFromEveryKindOfStart` casts 0 to 4 to a kind.
enum class kind { eq, ge, gt, le, lt };

const char *kind_name(kind k) {
    static const char *names[] = {"eq", "ge", "gt", "le", "lt"};
    return names[int(k)];
}

// `bound` reaches the four range lookups only. An eq lookup takes none, because the key it looks
// for already ends it.
int lookup(lsm_iter *it, kind k, const lsm_key *key, const lsm_key *bound = nullptr) {
    switch (k) {
    case kind::eq:
        return lsm_lookup_eq(it, key);
    case kind::ge:
        return lsm_lookup_ge(it, key, bound);
    case kind::gt:
        return lsm_lookup_gt(it, key, bound);
    case kind::le:
        return lsm_lookup_le(it, key, bound);
    case kind::lt:
        return lsm_lookup_lt(it, key, bound);
    }
    return 0;
}

// Gives the other coroutines up to `n` turns. Scheduling is cooperative, so a spawned coroutine
// makes progress only while the test gives up its own turn like this or waits.
void yield(int n = 8) {
    while (n--)
        evl_co_schedule();
}


// Fixture: trees over lsm_store_fixture, whose disk levels are read back
// through the page cache.
class LsmIter : public lsm_store_fixture {
protected:
    // With both sizes left at 0, keys and values may differ in length within one tree, which the
    // tests use when they mix keys such as "b" and "bb".
    lsm_desc desc(uint32_t key_size = 0, uint32_t val_size = 0) {
        lsm_desc d = make_desc("tmap", 'T');
        d.key_size = key_size;
        d.val_size = val_size;
        return d;
    }

    // Runs `fn` in a coroutine on a new tree from `d`, then finishes it.
    int with_tree(const lsm_desc &d, const std::function<int(lsm_tree *)> &fn) {
        // Automatic merges stay suspended because the tests check which level an entry is in,
        // through level masks and roots. A merge running on its own would move entries between
        // their steps.
        return run([&] { return on_new_tree(&io_, d, fn, automerge::suspended); });
    }
    int with_tree(const std::function<int(lsm_tree *)> &fn) { return with_tree(desc(), fn); }
};

// Goes through the tree's own add and delete calls, so adding a key that is already in c0 replaces
// its entry. `UpdatesBetweenStepsNeitherRepeatNorSkip` depends on that.
void add_c0(lsm_tree *t, const std::vector<ent> &es) {
    for (const ent &e : es) {
        lsm_key k = K(e.key);
        if (e.del) {
            EXPECT_EQ(lsm_del(t, &k), 0);
        } else {
            lsm_key v = K(e.val);
            EXPECT_EQ(lsm_add(t, &k, &v), 0);
        }
    }
}

void add_c1(lsm_tree *t, const std::vector<ent> &es) {
    // The entries go straight into the memory tree of c1, past `lsm_add`, so the lock that
    // `lsm_add` callers need not think about has to be taken here.
    evl_write_guard g(&t->lock);
    for (const ent &e : es) {
        lsm_key k = K(e.key, e.del), none = {};
        lsm_key v = e.del ? none : K(e.val);
        lsm_mem_tree_add(&t->c1, &k, &v);
    }
    // Nothing else records that c1 was changed directly, so the level's generation is advanced by
    // hand, still under the lock.
    t->levels[1].gen++;
}

// Writes `es` (in key order) as the tree of disk level `level` with the
// merge toolkit's writer and installs it; levels in between become empty.
int write_level(lsm_tree *t, uint32_t level, const std::vector<ent> &es) {
    {
        evl_write_guard g(&t->lock);
        // Each call adds the next level with root -1, which means no tree. With `nr_levels` at 2
        // and `level` at 5, levels 2, 3 and 4 are set up empty. The guard ends with this block and
        // is not held while batches are written.
        while (t->nr_levels < level)
            lsm_set_root(t, t->nr_levels, t->seq, -1, 0, 0);
    }
    lsm_merge_state ms;
    lsm_merge_state_init(t, level, level, &ms);
    for (const ent &e : es) {
        lsm_key k = K(e.key, e.del), none = {};
        lsm_key v = e.del ? none : K(e.val);
        lsm_mem_tree_add(&ms.batch[0], &k, &v);
        // Flushing a full batch keeps the memory in use bounded however many entries are given.
        // This error path has to free the merge state itself, because it returns before
        // `lsm_merge_fini`.
        if (ms.batch[0].bytes >= LSM_MERGE_BATCH_BYTES) {
            if (int rc = lsm_merge_flush_batch(t, &ms, 0)) {
                lsm_merge_state_free(t, &ms);
                return rc;
            }
        }
    }
    return lsm_merge_fini(t, &ms, 0);
}

// Writes one node of batch level `b` (0 leaf, above directory) holding
// `es` with node seq `seq`; returns its offset.
uint64_t write_node(lsm_tree *t, uint32_t b, const std::vector<ent> &es, uint64_t seq) {
    // Builds a node without making it part of the tree: the state is freed without
    // `lsm_merge_fini`, and no level root is set. The caller passes the returned offset to
    // `install` or puts it into a parent directory.
    lsm_merge_state ms;
    lsm_merge_state_init(t, 2, 2, &ms);
    // Replaces the sequence number chosen by the init call, so the node carries exactly the one
    // the caller wants. It must equal the generation given to `install` unless a mismatch is what
    // the test is about.
    ms.seq = seq;
    for (const ent &e : es) {
        lsm_key k = K(e.key, e.del), none = {};
        lsm_key v = e.del ? none : K(e.val);
        lsm_mem_tree_add(&ms.batch[b], &k, &v);
    }
    // Writing batch `b` leaves one entry per written node in batch `b + 1`, whose value is the
    // node's offset. That is how the offset is found below, and why the entries must be few enough
    // to fit one node.
    EXPECT_EQ(lsm_level_write(t, &ms, b), 0);
    lsm_mem_node n;
    EXPECT_EQ(lsm_mem_node_first(&ms.batch[b + 1], &n), 1);
    EXPECT_EQ(ms.batch[b + 1].nr, 1u) << "one node";
    uint64_t offset = lsm_val2dirval(&n.val);
    lsm_merge_state_free(t, &ms);
    return offset;
}

// A leaf of `count` entries and node seq `seq`, made by hand (an empty
// payload: no writer makes such a node). Returns its offset.
uint64_t write_raw_leaf(lsm_tree *t, uint16_t count, uint32_t seq) {
    // Only the header is written, with no entries behind it, so `count` 0 is the one value that
    // agrees with the content. Both callers pass 0.
    lsm_node_hdr_disk h = {};
    memcpy(h.magic, LSM_NODE_MAGIC_LEAF, 4);
    h.version = LSM_NODE_VERSION;
    h.encoding = LSM_ENC_PLAIN;
    // The count and the sequence number are stored with the high byte first. A count of 0x0102
    // becomes the bytes 01 02, and a sequence number of 5 becomes 00 00 00 05.
    h.count_be[0] = uint8_t(count >> 8);
    h.count_be[1] = uint8_t(count);
    for (int i = 0; i < 4; i++)
        h.seq_be[i] = uint8_t(seq >> (24 - 8 * i));
    h.id = t->tag;
    pagevec v;
    pagevec_init(&v, t->io);
    EXPECT_EQ(pagevec_from_buf(&v, AR_PAGE_TYPE_LSM_LEAF, &h, sizeof h), 0);
    // The page gets its place in the store here, so the offset can be read only after this call,
    // and before `pagevec_fini` lets go of the pages.
    EXPECT_EQ(t->alloc_pages(t, &v), 0);
    uint64_t offset = v.pages[0]->offset;
    pagevec_fini(&v);
    return offset;
}

// Valid only for trees whose callbacks come from the fixture's `page_store`, since the context
// pointer is cast without a check. The result counts pages: multiply it by `AR_PAGE_SIZE` to get
// the offset of the next node written.
uint64_t store_tail(lsm_tree *t) { return static_cast<page_store *>(t->cb_ctx)->tail(); }

// Makes the node at `root` the tree of `level`, first filling the levels in between with empty
// ones. `gen` has to match the sequence number in the nodes for the level to be readable. The size
// and entry count are fixed values and do not follow the node's content.
void install(lsm_tree *t, uint32_t level, uint64_t gen, uint64_t root) {
    evl_write_guard g(&t->lock);
    while (t->nr_levels < level)
        lsm_set_root(t, t->nr_levels, t->seq, -1, 0, 0);
    lsm_set_root(t, level, gen, int64_t(root), 4096, 1);
}

// n keys "k00000", "k00002", ... (even numbers), values "v<n>".
std::vector<ent> even_keys(int n, int width = 5, const std::string &val_prefix = "v") {
    // The zero padding makes byte order equal to number order, so the result is already sorted as
    // `write_level` requires. With n = 3 it holds k00000, k00002 and k00004 with the values v0, v2
    // and v4. Odd numbers stay free for keys that must be absent or are added later.
    std::vector<ent> es;
    for (int i = 0; i < n; i++) {
        char key[32];
        snprintf(key, sizeof key, "k%0*d", width, 2 * i);
        es.push_back({key, val_prefix + std::to_string(2 * i)});
    }
    return es;
}

// ---- One level, every lookup kind -----------------------------------------------------------------

// Where the table's keys live.
enum class where { c0, c1, disk2, disk5 };

// Indexed by the value of `where`, so the table must keep the order of the enum.
const char *where_name(where w) {
    static const char *names[] = {"c0", "c1", "disk2", "disk5"};
    return names[int(w)];
}

void put(lsm_tree *t, where w, const std::vector<ent> &es) {
    switch (w) {
    case where::c0:
        add_c0(t, es);
        break;
    case where::c1:
        add_c1(t, es);
        break;
    case where::disk2:
        EXPECT_EQ(write_level(t, 2, es), 0);
        break;
    case where::disk5:
        // Levels 2 to 4 stay empty here, so lookups also have to pass over levels without a tree.
        EXPECT_EQ(write_level(t, 5, es), 0);
        break;
    }
}

// The same tables run once for each place the keys can live in, so memory levels and disk levels
// are held to identical results.
class LsmIterLevels : public LsmIter, public ::testing::WithParamInterface<where> {};

TEST_P(LsmIterLevels, LookupsOfEveryKindFindTheRightKey) {
    // The tree holds b, d and f, which leaves a gap below, between and above the keys for probes
    // to fall into. "bb" sorts after "b" and before "d". Results of le and lt run downwards: le
    // "e" gives d, then b.
    struct {
        kind k;
        std::string key;
        std::vector<std::string> want;  // the key found, then what next gives
    } cases[] = {
        {kind::ge, "a", {"b=1", "d=2", "f=3"}},
        {kind::ge, "b", {"b=1", "d=2", "f=3"}},
        {kind::ge, "c", {"d=2", "f=3"}},
        {kind::ge, "g", {}},
        {kind::gt, "b", {"d=2", "f=3"}},
        {kind::gt, "f", {}},
        {kind::gt, "bb", {"d=2", "f=3"}},
        {kind::le, "a", {}},
        {kind::le, "b", {"b=1"}},
        {kind::le, "e", {"d=2", "b=1"}},
        {kind::le, "z", {"f=3", "d=2", "b=1"}},
        {kind::lt, "b", {}},
        {kind::lt, "c", {"b=1"}},
        {kind::lt, "f", {"d=2", "b=1"}},
        {kind::eq, "d", {"d=2"}},
        {kind::eq, "c", {}},  // greater keys exist
        {kind::eq, "dd", {}},
        {kind::eq, "g", {}},
    };
    with_tree([&](lsm_tree *t) {
        put(t, GetParam(), {{"b", "1"}, {"d", "2"}, {"f", "3"}});
        lsm_iter it;
        lsm_iter_init(t, &it);
        // One iterator serves all cases, so each lookup also has to work from whatever state the
        // previous one left, including a scan that ran to its end. For eq, the drain checks as
        // well that nothing follows the key found.
        for (const auto &c : cases) {
            lsm_key k = K(c.key);
            EXPECT_EQ(drain(&it, lookup(&it, c.k, &k)), c.want) << kind_name(c.k) << " " << c.key;
        }
        lsm_iter_release(&it);
        return 0;
    });
}

TEST_P(LsmIterLevels, BoundIsInclusiveInBothDirections) {
    // The bound lies in the direction of travel: an upper limit for ge and gt, a lower one for le
    // and lt. From "a" with bound "c" only b is returned, as d is past c. Going down from "c" with
    // bound "d" gives nothing, as b is already beyond d.
    struct {
        kind k;
        std::string key, bound;
        std::vector<std::string> want;
    } cases[] = {
        {kind::ge, "a", "d", {"b=1", "d=2"}},
        {kind::ge, "a", "c", {"b=1"}},
        {kind::ge, "d", "d", {"d=2"}},  // a bound equal to the key still returns it
        {kind::ge, "e", "d", {}},
        {kind::gt, "b", "z", {"d=2", "f=3"}},
        {kind::le, "z", "d", {"f=3", "d=2"}},
        {kind::le, "z", "e", {"f=3"}},
        {kind::lt, "f", "b", {"d=2", "b=1"}},
        {kind::lt, "c", "d", {}},
    };
    with_tree([&](lsm_tree *t) {
        put(t, GetParam(), {{"b", "1"}, {"d", "2"}, {"f", "3"}});
        lsm_iter it;
        lsm_iter_init(t, &it);
        for (const auto &c : cases) {
            lsm_key k = K(c.key), b = K(c.bound);
            EXPECT_EQ(drain(&it, lookup(&it, c.k, &k, &b)), c.want) << kind_name(c.k) << " " << c.key << " to "
                                                                   << c.bound;
        }
        lsm_iter_release(&it);
        return 0;
    });
}

// The place becomes the suffix of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(LsmIter, LsmIterLevels, ::testing::Values(where::c0, where::c1, where::disk2, where::disk5),
                         [](const auto &info) { return std::string(where_name(info.param)); });

// ---- Levels together ------------------------------------------------------------------------------

TEST_F(LsmIter, SameKeyInThreeLevelsShowsOnceWithTheNewestValue) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 5, {{"a", "5"}, {"k", "5"}, {"z", "5"}}), 0);
        EXPECT_EQ(write_level(t, 2, {{"k", "2"}, {"m", "2"}}), 0);
        add_c0(t, {{"k", "0"}});
        lsm_iter it;
        lsm_iter_init(t, &it);
        // An `lsm_key` points at its bytes and does not hold them, so the string is a named
        // variable that outlives the lookup. The other tests do the same.
        std::string k = "k";
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(k)), nullptr), 1);
        EXPECT_EQ(shown(it), "k=0");
        // The mask has one bit for every level whose cursor stands on the current key, here 1 + 4
        // + 32. The value shown comes from the lowest of these levels, which is the newest.
        EXPECT_EQ(it.level_mask, (1u << 0) | (1u << 2) | (1u << 5));
        // All three cursors step past "k": the next key comes from level 2.
        EXPECT_EQ(lsm_lookup_next(&it), 1);
        EXPECT_EQ(shown(it), "m=2");
        EXPECT_EQ(it.level_mask, 1u << 2);
        EXPECT_EQ(lsm_lookup_next(&it), 1);
        EXPECT_EQ(shown(it), "z=5");
        EXPECT_EQ(lsm_lookup_next(&it), 0);
        EXPECT_EQ(it.level_mask, 0u);
        // Stepping again after the end is allowed and keeps returning 0.
        EXPECT_EQ(lsm_lookup_next(&it), 0);

        // The older copies of "k" must be skipped in the downward direction too, so "a" from level
        // 5 follows directly.
        EXPECT_EQ(drain(&it, lsm_lookup_le(&it, ptr(K(k)), nullptr)), (std::vector<std::string>{"k=0", "a=5"}));
        lsm_iter_release(&it);
        return 0;
    });
}

TEST_F(LsmIter, TombstoneHidesOlderValueUnlessTombstonesAreShown) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 3, {{"a", "3"}, {"k", "3"}, {"z", "3"}}), 0);
        add_c0(t, {{"k", "", true}});
        add_c1(t, {{"a", "", true}, {"b", "1"}});
        std::string k = "k", empty;
        lsm_iter hide, show;
        lsm_iter_init(t, &hide);
        // This range covers all levels, and the 0 after it makes the iterator show tombstones.
        // `lsm_iter_init` gives one that hides them.
        lsm_iter_init_ex(t, &show, 0, t->max_levels - 1, 0, nullptr, nullptr);
        EXPECT_EQ(lsm_lookup_eq(&hide, ptr(K(k))), 0);
        EXPECT_EQ(lsm_lookup_eq(&show, ptr(K(k))), 1);
        EXPECT_EQ(shown(show), "k(del)");
        EXPECT_EQ(show.val.len, 0u);
        // The c1 tombstone hides "a" of level 3 and the c0 tombstone hides "k", which leaves "b"
        // and "z". Both tombstones have to suppress the older entry as well as themselves.
        EXPECT_EQ(drain(&hide, lsm_lookup_ge(&hide, ptr(K(empty)), nullptr)),
                  (std::vector<std::string>{"b=1", "z=3"}));
        EXPECT_EQ(drain(&show, lsm_lookup_ge(&show, ptr(K(empty)), nullptr)),
                  (std::vector<std::string>{"a(del)", "b=1", "k(del)", "z=3"}));
        EXPECT_EQ(drain(&hide, lsm_lookup_le(&hide, ptr(K(k)), nullptr)), (std::vector<std::string>{"b=1"}));
        lsm_iter_release(&hide);
        lsm_iter_release(&show);
        EXPECT_EQ(lsm_nonempty(t), 1);
        return 0;
    });
}

// An eq lookup that hides tombstones ends at the newest level holding the
// key: older levels stay unpositioned and out of the level mask, and the
// next positioning of any kind finds them again. With tombstones shown
// every level holding the key is positioned and marked.
TEST_F(LsmIter, EqStopsAtTheNewestLevelThatHoldsTheKey) {
    with_tree([&](lsm_tree *t) {
        // Holds the even numbers from 0 to 5998, so every key looked up below except k00401 is
        // also in level 5. A mask without bit 5 therefore shows that the lookup stopped earlier.
        EXPECT_EQ(write_level(t, 5, even_keys(3000)), 0);
        EXPECT_EQ(write_level(t, 3, {{"k00100", "3"}, {"k00200", "", true}, {"k00300", "3"}}), 0);
        EXPECT_EQ(write_level(t, 2, {{"k00300", "2"}}), 0);
        add_c0(t, {{"k00500", "0"}});
        const struct {
            std::string key;
            int found;
            std::string shown;
            uint32_t mask;
        } cases[] = {
            {"k00100", 1, "k00100=3", 1u << 3},
            {"k00200", 0, "", 0},  // the tombstone in level 3 hides level 5's entry
            {"k00300", 1, "k00300=2", 1u << 2},
            {"k00400", 1, "k00400=v400", 1u << 5},
            {"k00500", 1, "k00500=0", 1u << 0},
            {"k00401", 0, "", 0},
        };
        lsm_iter it;
        lsm_iter_init(t, &it);
        // The second round starts from the cursors that the first one left behind, so a level
        // skipped by one lookup has to be found again by the next.
        for (int round = 0; round < 2; round++) {
            for (const auto &c : cases) {
                SCOPED_TRACE(c.key);
                EXPECT_EQ(lsm_lookup_eq(&it, ptr(K(c.key))), c.found);
                if (c.found) {
                    EXPECT_EQ(shown(it), c.shown);
                    EXPECT_EQ(it.level_mask, c.mask);
                }
                // Checked after misses too: neither a hidden tombstone nor an absent key may leave
                // the iterator on a neighbour.
                EXPECT_EQ(lsm_lookup_next(&it), 0) << "the key is its own bound";
            }
        }
        std::string k = "k00100";
        EXPECT_EQ(lsm_lookup_eq(&it, ptr(K(k))), 1);
        EXPECT_EQ(it.cursors[5].cur.mt, nullptr) << "level 5 was left";
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(k)), nullptr), 1);
        // A ge lookup needs the next key of every level, so level 5 is positioned again and its
        // copy of the key is marked. Level 2 is positioned too, but on the greater k00300, and so
        // has no bit.
        EXPECT_EQ(it.level_mask, (1u << 3) | (1u << 5));
        std::vector<std::string> first;
        for (int rc = 1; rc > 0 && first.size() < 3; rc = lsm_lookup_next(&it))
            first.push_back(shown(it));
        EXPECT_EQ(first, (std::vector<std::string>{"k00100=3", "k00102=v102", "k00104=v104"}));
        lsm_iter_release(&it);

        lsm_iter show;
        lsm_iter_init_ex(t, &show, 0, t->max_levels - 1, 0, nullptr, nullptr);
        EXPECT_EQ(lsm_lookup_eq(&show, ptr(K(k))), 1);
        EXPECT_EQ(show.level_mask, (1u << 3) | (1u << 5));
        std::string del = "k00200";
        EXPECT_EQ(lsm_lookup_eq(&show, ptr(K(del))), 1);
        EXPECT_EQ(shown(show), "k00200(del)");
        // Level 3 holds the tombstone and level 5 the value beneath it. Both cursors stand on the
        // key, so both bits are set.
        EXPECT_EQ(show.level_mask, (1u << 3) | (1u << 5));
        lsm_iter_release(&show);
        return 0;
    });
}

TEST_F(LsmIter, NonemptyCountsOnlyLiveEntries) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(lsm_nonempty(t), 0);
        // Tombstones alone, in a disk level and in c0, must not make the tree count as nonempty.
        // The live "zz" in c1 then does, though it sorts after all of them.
        EXPECT_EQ(write_level(t, 2, {{"a", "", true}, {"b", "", true}}), 0);
        add_c0(t, {{"c", "", true}});
        EXPECT_EQ(lsm_nonempty(t), 0);
        add_c1(t, {{"zz", "1"}});
        EXPECT_EQ(lsm_nonempty(t), 1);
        // `lsm_nonempty` may not leave an iterator open on the tree.
        EXPECT_EQ(t->open_iters, 0u);
        return 0;
    });
}

TEST_F(LsmIter, IteratorsAreCountedAndReleasedOnce) {
    with_tree([&](lsm_tree *t) {
        lsm_iter a, b;
        lsm_iter_init(t, &a);
        lsm_iter_init_ex(t, &b, 2, 4, 0, nullptr, nullptr);
        EXPECT_EQ(t->open_iters, 2u);
        EXPECT_EQ(b.first_level, 2u);
        EXPECT_EQ(b.last_level, 4u);
        lsm_iter_release(&a);
        lsm_iter_release(&a);  // no longer initialised: nothing
        EXPECT_EQ(t->open_iters, 1u);
        lsm_iter_release(&b);
        EXPECT_EQ(t->open_iters, 0u);
        return 0;
    });
}

TEST_F(LsmIter, RangeLeavesOtherLevelsOut) {
    with_tree([&](lsm_tree *t) {
        add_c0(t, {{"a", "0"}});
        add_c1(t, {{"b", "1"}});
        EXPECT_EQ(write_level(t, 2, {{"c", "2"}}), 0);
        EXPECT_EQ(write_level(t, 3, {{"a", "3"}, {"d", "3"}}), 0);
        lsm_iter it;
        // The range starts at level 1, so c0's "a" is not seen and the older value of level 3
        // shows through as "a=3".
        lsm_iter_init_ex(t, &it, 1, 3, 1, nullptr, nullptr);
        std::string empty;
        EXPECT_EQ(drain(&it, lsm_lookup_ge(&it, ptr(K(empty)), nullptr)),
                  (std::vector<std::string>{"a=3", "b=1", "c=2", "d=3"}));
        lsm_iter_release(&it);
        return 0;
    });
}

TEST_F(LsmIter, ResetDropsTheKeyAndAnotherPositioningWorks) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 2, even_keys(2000)), 0);
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string k = "k00100";
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(k)), nullptr), 1);
        // The tree has more than one node level, so the reset has pages on the cursor's path to
        // give up and the depth of 0 below means something.
        EXPECT_GT(it.cursors[2].depth, 1u);
        lsm_iter_reset(&it);
        EXPECT_EQ(it.cursors[2].depth, 0u);
        // Without a position there is no next key: the call returns 0 and does not start from the
        // beginning.
        EXPECT_EQ(lsm_lookup_next(&it), 0);
        EXPECT_EQ(lsm_lookup_lt(&it, ptr(K(k)), nullptr), 1);
        EXPECT_EQ(shown(it), "k00098=v98");
        lsm_iter_release(&it);
        return 0;
    });
}

TEST_F(LsmIter, OwnKeyMayBeTheLookupKey) {
    with_tree([&](lsm_tree *t) {
        add_c0(t, even_keys(10));
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string k = "k00004";
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(k)), nullptr), 1);
        // The key passed in is the iterator's own, which the lookup is about to overwrite. This
        // works only if the lookup is done with it, or has copied it, before that happens.
        EXPECT_EQ(lsm_lookup_gt(&it, &it.key, nullptr), 1);
        EXPECT_EQ(shown(it), "k00006=v6");
        // The iterator is on k00006, so the nearest key below is k00004. Going down, that is
        // already past the bound k00006, and nothing is found.
        EXPECT_EQ(lsm_lookup_lt(&it, &it.key, &it.key), 0);  // beyond its own bound
        lsm_iter_release(&it);
        return 0;
    });
}

// ---- Disk trees of several node levels --------------------------------------------------------------

// Keys of 600 random bytes make directory nodes of 32 entries, so that a
// few thousand keys give a tree of three node levels.
std::vector<ent> wide_keys(size_t n, uint32_t seed) {
    // The fixed seed gives the same keys on every run. The map sorts them and drops repeats, and
    // since it compares bytes as unsigned values, its order is the one `write_level` needs. Each
    // value is the number of keys present before it was added, so values are distinct.
    std::mt19937 rng(seed);
    std::map<std::string, std::string> m;
    while (m.size() < n) {
        std::string k(600, '\0');
        for (char &c : k)
            c = char(rng());
        m[k] = std::to_string(m.size());
    }
    std::vector<ent> es;
    for (auto &[k, v] : m)
        es.push_back({k, v});
    return es;
}

TEST_F(LsmIter, DeepTreeMatchesMapFromEveryKindOfStart) {
    with_tree([&](lsm_tree *t) {
        std::vector<ent> es = wide_keys(3000, 1);
        std::map<std::string, std::string> model;
        for (size_t i = 0; i < es.size(); i++) {
            // Entries 1, 4, 7 and so on become tombstones: 1000 of the 3000. The model leaves them
            // out, because the iterator used here hides them.
            if (i % 3 == 1)
                es[i].del = true;  // tombstones inside the tree
            else
                model[es[i].key] = es[i].val;
        }
        EXPECT_EQ(write_level(t, 2, es), 0);
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string first = es.front().key;
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(first)), nullptr), 1);
        // At least two directory levels lie above the leaves, so the scans below also cross from
        // one directory node to the next.
        EXPECT_GE(it.cursors[2].depth, 3u);

        std::mt19937 rng(7);
        for (int round = 0; round < 60; round++) {
            std::string probe = es[rng() % es.size()].key;
            // Flipping the lowest bit of the last byte gives a close neighbour of a stored key.
            // Even rounds probe a stored key, which may be one of the tombstones.
            if (round % 2)
                probe.back() ^= 1;  // mostly absent
            // 60 rounds over five kinds give 12 rounds each, half of them with a changed probe,
            // since 2 and 5 share no factor.
            kind k = kind(round % 5);
            lsm_key pk = K(probe);
            std::vector<std::string> want;
            auto take = [&](auto from, auto to) {
                // The limit of 80 has to be the same as in the loop that collects `got`, or the
                // lists would differ in length. Four bytes of each key are enough to compare, as
                // the value identifies the entry.
                for (int n = 0; from != to && n < 80; ++from, n++)
                    want.push_back(from->first.substr(0, 4) + "=" + from->second);
            };
            if (k == kind::eq) {
                if (model.count(probe))
                    want.push_back(probe.substr(0, 4) + "=" + model[probe]);
            } else if (k == kind::ge || k == kind::gt) {
                take(k == kind::ge ? model.lower_bound(probe) : model.upper_bound(probe), model.end());
            } else {
                // A reverse iterator refers to the element before its base. Made from
                // `upper_bound` it starts at the greatest key not above the probe, which is le,
                // and made from `lower_bound` at the greatest key below it, which is lt.
                auto from = std::make_reverse_iterator(k == kind::le ? model.upper_bound(probe)
                                                                     : model.lower_bound(probe));
                take(from, model.rend());
            }
            std::vector<std::string> got;
            for (int rc = lookup(&it, k, &pk); rc > 0 && got.size() < 80; rc = lsm_lookup_next(&it))
                got.push_back(str(it.key).substr(0, 4) + "=" + str(it.val));
            EXPECT_EQ(got, want) << "round " << round << " " << kind_name(k);
        }
        lsm_iter_release(&it);
        return 0;
    });
}

// Point lookups keep the children of a level's root referenced on the
// tree; each kept page is the child its root entry names, a root that
// changes drops them, and lookups go on finding every key.
TEST_F(LsmIter, RootChildrenKeptByLookupsFollowTheRoot) {
    with_tree([&](lsm_tree *t) {
        std::vector<ent> es = wide_keys(3000, 3);
        EXPECT_EQ(write_level(t, 2, es), 0);
        // Looks up every key and returns how many came back with the right value. The lookups are
        // also what causes children of the root to be kept, so the order of `all_found` and `kept`
        // calls below matters.
        auto all_found = [&] {
            lsm_iter it;
            lsm_iter_init(t, &it);
            size_t found = 0;
            for (const ent &e : es) {
                lsm_key k = K(e.key);
                found += lsm_lookup_eq(&it, &k) == 1 && str(it.val) == e.val;
            }
            std::string absent = es[7].key;
            // The changed key falls next to a stored one, so the descent goes through the same
            // kind of path and still has to end without a match.
            absent.back() ^= 1;
            lsm_key ka = K(absent);
            EXPECT_EQ(lsm_lookup_eq(&it, &ka), 0);
            lsm_iter_release(&it);
            return found;
        };
        // The children of `level`'s root that are kept, each checked against
        // the root's entry.
        auto kept = [&](uint32_t level) {
            // The lock is held for the whole check, so the root and the children kept for it
            // cannot be exchanged between reading an entry and comparing its page.
            evl_read_guard g(&t->lock);
            ar_page *root = lsm_get_root(t, level);
            if (!root)
                return size_t(0);
            EXPECT_EQ(lsm_page_load(t, level, root), 0);
            lsm_mem_tree *mt = lsm_page_memtree(root);
            size_t n = 0;
            lsm_mem_node e;
            int more = lsm_mem_node_first(mt, &e);
            for (uint32_t i = 0; more; i++, more = lsm_mem_node_next(&e)) {
                // Slot `i` belongs to entry `i` of the root, and a null result means that child is
                // not kept. The page comes with a reference, which must be put, as must the one on
                // the root.
                if (ar_page *p = lsm_root_child(t, level, i)) {
                    EXPECT_EQ(p->offset, lsm_val2dirval(&e.val)) << "entry " << i;
                    ar_page_put(p);
                    n++;
                }
            }
            EXPECT_EQ(lsm_root_child(t, level, mt->nr), nullptr) << "past the root's entries";
            ar_page_put(root);
            return n;
        };
        EXPECT_EQ(kept(2), 0u) << "nothing kept before a lookup";
        EXPECT_EQ(all_found(), es.size());
        size_t n2 = kept(2);
        // More than one, so the comparison with the slots is tested beyond slot 0.
        EXPECT_GT(n2, 1u);
        EXPECT_EQ(all_found(), es.size()) << "through the kept children";

        EXPECT_EQ(lsm_merge(t, 2), 0);  // the tree moves down to level 3
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->levels[2].kids.load(), nullptr) << "dropped with the root";
        EXPECT_EQ(all_found(), es.size());
        // Level 3 was empty, so the merge moved the tree without rewriting it. The same lookups
        // then pass through the same children, and the same number is kept.
        EXPECT_EQ(kept(3), n2);
        return 0;
    });
}

// Collects what the page visit callback reports: the offset of a node's first page and its number
// of pages. The object itself is handed over as the callback's argument and has to outlive the
// iterator or cursor.
struct visits {
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    static void cb(uint64_t first, uint32_t count, void *arg) {
        static_cast<visits *>(arg)->seen.push_back({first, count});
    }
};

TEST_F(LsmIter, WalkReportsEveryNodeOnceWhenItLeavesIt) {
    with_tree([&](lsm_tree *t) {
        std::vector<ent> es = wide_keys(1500, 2);
        // The store's allocation list also covers earlier writes, so the entries up to this count
        // are cut off and `nodes` holds only what `write_level` placed.
        size_t before = store_.allocations().size();
        EXPECT_EQ(write_level(t, 3, es), 0);
        std::vector<std::pair<uint64_t, uint32_t>> nodes = store_.allocations();
        nodes.erase(nodes.begin(), nodes.begin() + long(before));
        // A memory level has no pages. This entry adds one to the number of keys but nothing to
        // the visits.
        add_c0(t, {{"x", "0"}});

        for (int backwards = 0; backwards < 2; backwards++) {
            visits v;
            lsm_iter it;
            lsm_iter_init_ex(t, &it, 0, 3, 0, visits::cb, &v);
            // 601 bytes of 0xff sort after any key of 600 bytes, even one made of 0xff alone,
            // which would be a prefix. The backward scan thus starts at the last key, and an empty
            // key does the same for the forward scan.
            std::string edge = backwards ? std::string(601, '\xff') : std::string();
            int rc = backwards ? lsm_lookup_le(&it, ptr(K(edge)), nullptr) : lsm_lookup_ge(&it, ptr(K(edge)), nullptr);
            size_t n = drain(&it, rc).size();
            EXPECT_EQ(n, es.size() + 1);
            lsm_iter_release(&it);
            // The order of visits depends on the direction, so it is ignored, while a multiset
            // still notices a node that was reported twice.
            std::multiset<std::pair<uint64_t, uint32_t>> got(v.seen.begin(), v.seen.end());
            std::multiset<std::pair<uint64_t, uint32_t>> want(nodes.begin(), nodes.end());
            EXPECT_EQ(got, want) << (backwards ? "backwards" : "forwards");
        }

        // A release in the middle reports nothing more.
        visits v;
        lsm_iter it;
        lsm_iter_init_ex(t, &it, 2, 3, 0, visits::cb, &v);
        std::string empty;
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(empty)), nullptr), 1);
        EXPECT_TRUE(v.seen.empty());
        lsm_iter_release(&it);
        EXPECT_TRUE(v.seen.empty());
        return 0;
    });
}

TEST_F(LsmIter, LevelCursorWalksBothWaysAndHandsPagesBack) {
    with_tree([&](lsm_tree *t) {
        std::vector<ent> es = wide_keys(200, 3);
        EXPECT_EQ(write_level(t, 2, es), 0);
        visits v;
        lsm_ctree_cursor c;
        lsm_ctree_iter_init(&c, t, 2, visits::cb, &v);
        // Held across all calls on the cursor, because it works on the level directly and there is
        // no iterator around it to take the lock.
        evl_read_guard g(&t->lock);
        for (int32_t dir : {LSM_DIR_GE, LSM_DIR_LE}) {
            std::string edge = dir > 0 ? std::string() : std::string(601, '\xff');
            lsm_key ek = K(edge);
            lsm_ctree_batch b;
            // The steps belong together: the batch carries the key and the direction,
            // `lsm_ctree_lookup` adds the cursor to it, and only after `lsm_ctree_lookup_wait` may
            // `c.cur` be read.
            lsm_ctree_batch_init(&b, &ek, dir);
            lsm_ctree_lookup(&b, &c);
            EXPECT_EQ(lsm_ctree_lookup_wait(&b), 0);
            // `dir` is also the step of the index. Downwards, adding `size_t(-1)` wraps and so
            // subtracts 1. The index wraps once more after entry 0, where the check on `n` keeps
            // it from being used.
            size_t n = 0, i = dir > 0 ? 0 : es.size() - 1;
            for (; c.cur.mt; n++, i += size_t(dir)) {
                if (n < es.size()) {
                    EXPECT_EQ(str(c.cur.key), es[i].key) << n;
                }
                EXPECT_EQ(lsm_ctree_next(&c, dir), 0);
            }
            EXPECT_EQ(n, es.size());
            EXPECT_EQ(c.depth, 0u);
            EXPECT_EQ(lsm_ctree_next(&c, dir), 0);  // stays without entry
        }
        // Pages popped by hand are reported too; the caller puts them.
        size_t seen = v.seen.size();
        lsm_key first = K(es[0].key);
        lsm_ctree_batch b;
        lsm_ctree_batch_init(&b, &first, LSM_DIR_GE);
        lsm_ctree_lookup(&b, &c);
        EXPECT_EQ(lsm_ctree_lookup_wait(&b), 0);
        // One root and one leaf are on the path, which is why popping them by hand adds exactly
        // two visits below.
        EXPECT_EQ(c.depth, 2u);
        while (ar_page *p = lsm_ctree_pop_page(&c))
            ar_page_put(p);
        EXPECT_EQ(v.seen.size(), seen + 2);
        lsm_ctree_iter_release(&c);
        return 0;
    });
}

// ---- Changes between two steps ------------------------------------------------------------------

TEST_F(LsmIter, UpdatesBetweenStepsNeitherRepeatNorSkip) {
    with_tree([&](lsm_tree *t) {
        add_c0(t, even_keys(10));  // k00000 .. k00018
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string k = "k00004";
        EXPECT_EQ(lsm_lookup_ge(&it, ptr(K(k)), nullptr), 1);
        // Replace the current key, add before and just after it.
        add_c0(t, {{"k00004", "new"}, {"k00001", "x"}, {"k00005", "x"}});
        EXPECT_EQ(lsm_lookup_next(&it), 1);
        EXPECT_EQ(shown(it), "k00005=x");
        // Delete the key that would come next.
        add_c0(t, {{"k00006", "", true}});
        EXPECT_EQ(lsm_lookup_next(&it), 1);
        EXPECT_EQ(shown(it), "k00008=v8");
        // Backwards the same.
        EXPECT_EQ(lsm_lookup_le(&it, ptr(K(k)), nullptr), 1);
        EXPECT_EQ(shown(it), "k00004=new");
        add_c0(t, {{"k00003", "y"}, {"k00002", "", true}});
        // k00003 was added and k00002 deleted after the position was taken. k00001 comes from the
        // earlier change, since this scan passes it for the first time.
        EXPECT_EQ(drain(&it, lsm_lookup_next(&it)), (std::vector<std::string>{"k00003=y", "k00001=x", "k00000=v0"}));
        lsm_iter_release(&it);
        return 0;
    });
}

TEST_F(LsmIter, MergeBetweenStepsRepositionsFromTheCopiedKey) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 2, even_keys(3000)), 0);
        std::vector<ent> odd;
        // The 3000 odd numbers up to 5999 go to c0 and fill the gaps of level 2, so the scan
        // alternates between both levels and has to return 6000 keys.
        for (int i = 1; i < 6000; i += 2) {
            char key[16];
            snprintf(key, sizeof key, "k%05d", i);
            odd.push_back({key, "o"});
        }
        add_c0(t, odd);
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string empty;
        std::vector<std::string> got;
        int rc = lsm_lookup_ge(&it, ptr(K(empty)), nullptr);
        for (int n = 0; rc > 0; n++) {
            got.push_back(str(it.key));
            // The iterator stands on k01000 here, in the middle of both levels. The merge replaces
            // the nodes its cursors point into, so the next step has to find k01001 from the key
            // alone.
            if (n == 1000) {
                EXPECT_EQ(lsm_merge(t, 0), 0);  // c0 and level 2 become one tree
            }
            if (n == 3000) {
                EXPECT_EQ(lsm_merge(t, 2), 0);  // moved down to level 3
                EXPECT_EQ(t->levels[2].root, -1);
            }
            rc = lsm_lookup_next(&it);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got.size(), 6000u);
        // Every number has to appear once and in order. The second condition keeps a scan that
        // ended early from reading past the list; the size check above has already reported it.
        for (int i = 0; i < 6000 && size_t(i) < got.size(); i++) {
            char key[16];
            snprintf(key, sizeof key, "k%05d", i);
            EXPECT_EQ(got[size_t(i)], key);
        }
        lsm_iter_release(&it);
        return 0;
    });
}

// ---- Reads -------------------------------------------------------------------------------------------

TEST_F(LsmIter, LevelsWaitingForReadsDescendInParallel) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 3, even_keys(3000, 5, "three")), 0);
        EXPECT_EQ(write_level(t, 2, even_keys(3000, 5, "two")), 0);
        // The pages must be on storage before the cache lets go of them, as the lookup has to read
        // them back.
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        // Forget every cached page, the roots included.
        {
            evl_write_guard g(&t->lock);
            for (uint32_t l : {2u, 3u}) {
                const lsm_level &lv = t->levels[l];
                // Setting a root to its present values changes nothing in the level but makes the
                // tree drop the root page it holds, which invalidating the cache alone would not
                // reach.
                lsm_set_root(t, l, lv.gen, lv.root, lv.size, lv.nr);
            }
        }
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        add_c0(t, {{"k00003", "zero"}});

        // A read may arrive as either call, so both are blocked and their counts are added up.
        tb_.block(test_op::pread);
        tb_.block(test_op::preadv);
        std::string k = "k00002";
        std::string found;
        // No lookup returns 9, so finding it unchanged later shows that the reader is still
        // waiting.
        int rc = 9;
        evl_co *reader = spawn([&] {
            lsm_iter it;
            lsm_iter_init(t, &it);
            rc = lsm_lookup_ge(&it, ptr(K(k)), nullptr);
            found = shown(it);
            lsm_iter_release(&it);
            return 0;
        });
        // The limit ends the wait if the second read does not come. Descending one level after the
        // other would leave a single read blocked, and the check below would then fail instead of
        // hanging.
        for (int i = 0; i < 1000 && tb_.blocked(test_op::pread) + tb_.blocked(test_op::preadv) < 2; i++)
            yield(1);
        // Both roots are being read at once.
        EXPECT_EQ(tb_.blocked(test_op::pread) + tb_.blocked(test_op::preadv), 2u);
        EXPECT_EQ(rc, 9);
        tb_.release(test_op::pread);
        tb_.release(test_op::preadv);
        evl_co_join(reader);
        EXPECT_EQ(rc, 1);
        // Level 3 has the same key with "three2", so the newer level has to win whichever read
        // finishes first. c0 holds only the greater k00003.
        EXPECT_EQ(found, "k00002=two2");
        EXPECT_GT(t->rd_stats.leaf, 0u);
        EXPECT_GT(t->rd_stats.dir, 0u);
        return 0;
    });
}

TEST_F(LsmIter, ReadErrorIsReturnedAndClearsTheKey) {
    with_tree([&](lsm_tree *t) {
        EXPECT_EQ(write_level(t, 2, even_keys(3000)), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        lsm_iter it;
        lsm_iter_init(t, &it);
        std::string k = "k00000";
        // Every read fails from now on.
        tb_.fail(test_op::pread, 1, 6, true);
        tb_.fail(test_op::preadv, 1, 6, true);
        int rc = lsm_lookup_ge(&it, ptr(K(k)), nullptr);
        EXPECT_LT(rc, 0);
        // After an error the iterator has no position: no level is marked, and stepping returns 0
        // and not the error again.
        EXPECT_EQ(it.level_mask, 0u);
        EXPECT_EQ(lsm_lookup_next(&it), 0);
        // Reads have to work again before the tree and its I/O object are finished, after this
        // function returns.
        tb_.clear_faults();
        lsm_iter_release(&it);
        return 0;
    });
}

// ---- Yielding ----------------------------------------------------------------------------------------

TEST_F(LsmIter, LongScansYieldAndShortOnesDoNot) {
    with_tree([&](lsm_tree *t) {
        // All entries are in c0, so no step waits for a read. A turn of the other coroutine can
        // then come only from a yield made by the scan itself.
        add_c0(t, even_keys(10050));
        uint32_t turns = 0;
        bool stop = false;
        // Counts how often it gets to run. As long as the test coroutine does not give up its
        // turn, `turns` cannot change.
        evl_co *spectator = spawn([&] {
            while (!stop) {
                turns++;
                evl_co_schedule();
            }
            return 0;
        });
        yield(2);
        struct {
            uint32_t steps;
            bool yields;
        } cases[] = {{100, false}, {10050, true}};
        for (auto c : cases) {
            lsm_iter it;
            lsm_iter_init(t, &it);
            std::string empty;
            uint32_t before = turns;
            int rc = lsm_lookup_ge(&it, ptr(K(empty)), nullptr);
            // The positioning counts as the first step, so `n` starts at 1: 100 steps are one
            // lookup and 99 calls of `lsm_lookup_next`.
            for (uint32_t n = 1; rc > 0 && n < c.steps; n++)
                rc = lsm_lookup_next(&it);
            EXPECT_EQ(turns != before, c.yields) << c.steps;
            lsm_iter_release(&it);
        }
        // Has to be set before the join, or the spectator would loop on and the join would not
        // return.
        stop = true;
        evl_co_join(spectator);
        return 0;
    });
}

// ---- Encrypted c0 ------------------------------------------------------------------------------------

TEST_F(LsmIter, PendingEncryptedC0FailsLookupsThatIncludeIt) {
    with_tree([&](lsm_tree *t) {
        add_c1(t, {{"b", "1"}});
        // Stands for a c0 that was loaded but is still encrypted: a header and 16 bytes of data in
        // one allocation. The test hands it to the tree and does not free it.
        t->c0_image = static_cast<lsm_c0_image *>(evl_malloc(sizeof(lsm_c0_image) + 16));
        *t->c0_image = {16, 16, 1, LSM_ENC_LZ4};
        memset(t->c0_image->data(), 0, 16);
        lsm_iter all, older;
        lsm_iter_init(t, &all);
        // Starts at level 1 and so does not include c0. Its lookups work without a password, while
        // those of `all` fail.
        lsm_iter_init_ex(t, &older, 1, 2, 1, nullptr, nullptr);
        std::string empty;
        EXPECT_EQ(lsm_lookup_ge(&all, ptr(K(empty)), nullptr), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(lsm_lookup_next(&all), 0);
        EXPECT_EQ(drain(&older, lsm_lookup_ge(&older, ptr(K(empty)), nullptr)), (std::vector<std::string>{"b=1"}));
        lsm_iter_release(&all);
        lsm_iter_release(&older);
        return 0;
    });
}

// ---- Corrupt trees -----------------------------------------------------------------------------------

TEST_F(LsmIter, CorruptTreesGiveTheirMessages) {
    struct corrupt_case {
        const char *name;
        // Builds level 2 of `t`.
        std::function<void(lsm_tree *t)> build;
        kind k;
        std::string key;
        uint32_t steps;  // lsm_lookup_next calls after the positioning
        std::string message;
    };
    // A valid leaf whose last key is "b". Most cases are built by putting a directory above it
    // that does not agree with it.
    auto leaf_ab = [](lsm_tree *t, uint64_t gen) { return write_node(t, 0, {{"a", "1"}, {"b", "2"}}, gen); };
    std::vector<corrupt_case> cases = {
        {"directory pointing at itself", [](lsm_tree *t) {
             // Takes a fresh sequence number, which the node and the level share, so the check on
             // generations passes and the intended fault is the one that gets reported.
             uint64_t gen = ++t->seq;
             // A node that names itself needs its offset before it is written. The store places
             // the next node at its tail, so the offset is worked out from there, and the check
             // below confirms it. The descent then meets directories without end and stops at the
             // depth limit.
             uint64_t self = store_tail(t) * AR_PAGE_SIZE;
             EXPECT_EQ(write_node(t, 1, {{"z", be64(self)}}, gen), self);
             install(t, 2, gen, self);
         }, kind::ge, "a", 0, "tmap max ctree depth exceeded. corruption?"},
        {"child below its directory key", [&](lsm_tree *t) {
             // The directory key is the last key its child should hold. "z" promises keys up to z,
             // but the leaf ends at "b", so ge "c" goes down into it and finds nothing.
             uint64_t gen = ++t->seq;
             uint64_t leaf = leaf_ab(t, gen);
             install(t, 2, gen, write_node(t, 1, {{"z", be64(leaf)}}, gen));
         }, kind::ge, "c", 0, "tmap non-root entries not found on deeper levels. corruption?"},
        {"child below its directory key, backwards", [&](lsm_tree *t) {
             // Going down, a leaf could answer le "c" with "b", so the disagreement sits one level
             // higher: the middle directory ends at "b" although the root promises "z", and has no
             // entry to follow for "c".
             uint64_t gen = ++t->seq;
             uint64_t dir = write_node(t, 1, {{"b", be64(leaf_ab(t, gen))}}, gen);
             install(t, 2, gen, write_node(t, 2, {{"z", be64(dir)}}, gen));
         }, kind::le, "c", 0, "tmap non-root entries not found on deeper levels. corruption?"},
        {"empty node reached by a step", [&](lsm_tree *t) {
             // The lookup finds "a", the first step gives "b", and the second leaves the leaf and
             // enters the empty node, hence two steps.
             uint64_t gen = ++t->seq;
             uint64_t leaf = leaf_ab(t, gen);
             uint64_t empty = write_raw_leaf(t, 0, uint32_t(gen));
             install(t, 2, gen, write_node(t, 1, {{"b", be64(leaf)}, {"z", be64(empty)}}, gen));
         }, kind::ge, "a", 2, "tmap empty ctree page. corruption?"},
        {"empty node reached by a descent", [&](lsm_tree *t) {
             // The same tree as in the case before, but "c" lies between "b" and "z", so the
             // descent itself enters the empty node. It is reported as a missing entry and not as
             // an empty page.
             uint64_t gen = ++t->seq;
             uint64_t leaf = leaf_ab(t, gen);
             uint64_t empty = write_raw_leaf(t, 0, uint32_t(gen));
             install(t, 2, gen, write_node(t, 1, {{"b", be64(leaf)}, {"z", be64(empty)}}, gen));
         }, kind::ge, "c", 0, "tmap non-root entries not found on deeper levels. corruption?"},
        {"node of another generation", [&](lsm_tree *t) {
             // The leaf carries `gen` while the level is installed with `gen + 1`, so the node is
             // refused although its content is in order.
             uint64_t gen = ++t->seq;
             install(t, 2, gen + 1, leaf_ab(t, gen));
         }, kind::ge, "a", 0, "tmap sequence"},
    };
    for (const corrupt_case &c : cases) {
        // Made anew for each case, so the count of 1 below covers the messages of this case only.
        log_capture logs;
        with_tree([&](lsm_tree *t) {
            c.build(t);
            lsm_iter it;
            lsm_iter_init(t, &it);
            lsm_key k = K(c.key);
            int rc = lookup(&it, c.k, &k);
            // Stops at the first result that is not a found key, so `rc` keeps the error and is
            // not overwritten by the 0 of a later step.
            for (uint32_t i = 0; i < c.steps && rc > 0; i++)
                rc = lsm_lookup_next(&it);
            EXPECT_EQ(rc, AR_E_CORRUPTED) << c.name;
            EXPECT_EQ(it.level_mask, 0u) << c.name;
            EXPECT_EQ(lsm_lookup_next(&it), 0) << c.name;
            EXPECT_EQ(logs.count("lsm#" + std::to_string(io_.nr) + ": " + c.message), 1u) << c.name;
            lsm_iter_release(&it);
            return 0;
        });
    }
}

}  // namespace
