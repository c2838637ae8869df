// Unused-space map: key layout and range order, the write path that glues
// and splits, extent memtrees, header records and their dump, the overlay
// iterator across levels, merges with glue around the reuse sequence, a
// per-page model over random writes, walks and merges with conservation of
// space, and writes that wait for lookups stuck on page reads.

#include "index/lsm_umap.h"

#include <zepx/ar_error.h>

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_sync.h"
#include "support/lsm_store_fixture.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Drives an extent map stored in an LSM tree and compares its state as short text such as "[10,20)
// s1 del", so that a failed check prints the pieces themselves. Extents enter through the write
// path, straight into c0 or c1, or as a finished disk level, and come back either raw from one
// level or through the overlay iterator across levels. The tests on a real map run in a coroutine
// that creates the tree, holds automerge back unless asked, runs the body and then finishes and
// frees the tree. Writes take their sequence from m->commit_seq, so it has to be set before each
// write that depends on it. The randomized tests keep the expected state of every page beside the
// map and hold each walk against it.
umap_ext X(uint64_t offset, uint32_t len, uint64_t seq = 0, bool deleted = false, uint8_t flag = 0) {
    return {offset, len, seq, uint8_t(deleted), flag};
}
// The same extent as a tombstone: an entry of its own that hides free pages in deeper levels, not
// the mere absence of an entry.
umap_ext D(uint64_t offset, uint32_t len, uint64_t seq = 0) { return X(offset, len, seq, true); }

// Prints the exclusive end instead of the length, so X(10, 5, 3, true) gives "[10,15) s3 del". The
// flag shows only as zero or not zero; a test that needs its exact value must compare the field.
std::string show(const umap_ext &e) {
    std::string s = "[" + std::to_string(e.offset) + "," + std::to_string(e.offset + e.len) + ") s" +
                    std::to_string(e.seq);
    if (e.deleted)
        s += " del";
    if (e.flag)
        s += " dealloc";
    return s;
}

std::vector<std::string> shown(const std::vector<umap_ext> &es) {
    std::vector<std::string> out;
    for (const umap_ext &e : es)
        out.push_back(show(e));
    return out;
}

// Entries of a memtree in order.
std::vector<umap_ext> entries(lsm_mem_tree *mt) {
    std::vector<umap_ext> out;
    lsm_mem_node n;
    // Both calls return nonzero while n holds a node, so an empty memtree gives an empty list.
    for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n)) {
        umap_ext e;
        EXPECT_EQ(lsm_key2umap_ext(&n.key, &e), 0);
        out.push_back(e);
    }
    return out;
}

// Puts entries into c0 or c1 as they are, bypassing the write path.
void put_mem_level(lsm_tree *t, uint32_t level, const std::vector<umap_ext> &es) {
    // The entries and the step of the level's generation belong to one write section, so a reader
    // that takes the tree lock finds both or neither.
    evl_write_guard g(&t->lock);
    lsm_mem_tree *mt = level == 0 ? &t->c0 : &t->c1;
    for (const umap_ext &e : es)
        lsm_mem_tree_ext_add(mt, &e);
    // Raised by hand because these entries did not come through the write path.
    t->levels[level].gen++;
}

// Writes `es` (ascending) as the tree of disk level `level` with the merge
// toolkit's writer and installs it; levels in between become empty.
int write_level(lsm_tree *t, uint32_t level, const std::vector<umap_ext> &es) {
    {
        evl_write_guard g(&t->lock);
        // Each call appends one empty level with root -1, and the loop ends because nr_levels
        // grows with it. With nr_levels 2 and level 4 this makes levels 2 and 3; the target itself
        // is installed by lsm_merge_fini below. The guard ends with this block, before the merge
        // calls.
        while (t->nr_levels < level)
            lsm_set_root(t, t->nr_levels, t->seq, -1, 0, 0);
    }
    lsm_merge_state ms;
    lsm_merge_state_init(t, level, level, &ms);
    for (const umap_ext &e : es) {
        lsm_key *k = lsm_alloc_umap_key(&e);
        // The value stays empty because an extent lives wholly in its key: offset, sequence,
        // length and flag in the bytes, the deleted state in the tombstone mark.
        lsm_key none = {};
        lsm_mem_tree_add(&ms.batch[0], k, &none);
        // The key belongs to this loop, not to the batch, and is freed in each round.
        evl_free(k);
    }
    return lsm_merge_fini(t, &ms, 0);
}

// Raw entries of one level through the plain iterator, tombstones kept.
std::vector<umap_ext> level_entries(lsm_tree *t, uint32_t level) {
    std::vector<umap_ext> out;
    lsm_iter it;
    // First and last level are the same, so nothing of the levels above hides or cuts an entry
    // here, unlike in walk().
    lsm_iter_init_ex(t, &it, level, level, 0, nullptr, nullptr);
    // Keys of different lengths order by length, so the empty key comes before each real one and
    // "greater than" it is the first entry of the level.
    lsm_key empty = {};
    int r = lsm_lookup_gt(&it, &empty, nullptr);
    for (; r > 0; r = lsm_lookup_next(&it)) {
        umap_ext e;
        EXPECT_EQ(lsm_key2umap_ext(&it.key, &e), 0);
        out.push_back(e);
    }
    // The loop ends with 0 at the end of the level and with a negative code on a failed read;
    // without this check an error would pass as a shorter list.
    EXPECT_EQ(r, 0);
    lsm_iter_release(&it);
    return out;
}

// Every piece of an overlay walk from `page` in [from, to); an error ends
// the list with "error N".
std::vector<std::string> walk(lsm_tree *t, bool skip_deleted, uint64_t page = 0, uint64_t from = 0,
                              uint64_t to = UINT64_MAX) {
    std::vector<std::string> out;
    lsm_umap_iter it;
    // Takes in each level the tree may ever have, not only those that exist now.
    lsm_umap_iter_init_ex(t, &it, 0, t->max_levels - 1, skip_deleted, nullptr, nullptr);
    int r = lsm_umap_lookup_ge_in_range(&it, page, from, to);
    for (; r > 0; r = lsm_umap_lookup_next_in_range(&it, from, to))
        out.push_back(show(it.ext));
    if (r < 0)
        out.push_back("error " + std::to_string(r));
    lsm_umap_iter_release(&it);
    return out;
}

// Gives the other coroutines n turns. The loop counts down to 0, so n must not be negative.
void yield(int n = 8) {
    while (n--)
        evl_co_schedule();
}


// ---- Codecs and order (no runtime) -------------------------------------------------------------

TEST(UmapCodec, KeyIsBigEndianWithTheFlagInTheTopBitOfTheLength) {
    umap_ext e = X(0x0102030405060708ull, 0x12345, 0x1112131415161718ull, true, 1);
    uint8_t buf[UMAP_EXT_ONDISK_SIZE];
    umap_ext2ondisk(&e, buf);
    // Bytes 0 to 7 hold the offset, 8 to 15 the sequence and 16 to 19 the length. The length
    // 0x00012345 with the flag in its top bit reads 80 01 23 45. The extent is deleted as well,
    // and no byte shows it.
    const uint8_t want[UMAP_EXT_ONDISK_SIZE] = {1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12,
                                                0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x80, 0x01, 0x23, 0x45};
    EXPECT_EQ(memcmp(buf, want, sizeof want), 0);

    lsm_key *k = lsm_alloc_umap_key(&e);
    ASSERT_EQ(k->len, UMAP_EXT_ONDISK_SIZE);
    EXPECT_EQ(k->deleted, 1);
    EXPECT_EQ(memcmp(k->data, want, sizeof want), 0);
    umap_ext back = {};
    ASSERT_EQ(lsm_key2umap_ext(k, &back), 0);
    EXPECT_EQ(show(back), show(e));
    EXPECT_EQ(back.flag, 1);
    // The deleted state is the key's tombstone mark, not a key byte.
    k->deleted = 0;
    ASSERT_EQ(lsm_key2umap_ext(k, &back), 0);
    EXPECT_EQ(back.deleted, 0);
    evl_free(k);

    uint8_t longest[UMAP_EXT_ONDISK_SIZE];
    // The largest length the mask allows, with flag 0: its first byte stays 7F, so even this
    // length cannot be read back as a set flag.
    umap_ext big = X(0, UMAP_LEN_MASK);
    umap_ext2ondisk(&big, longest);
    EXPECT_EQ(longest[16], 0x7F);
    EXPECT_EQ(longest[19], 0xFF);
}

TEST(UmapCodec, KeyOfAnotherLengthIsCorrupt) {
    // One byte more than a key, so that the 21-byte case below still points at real memory.
    uint8_t bytes[21] = {};
    umap_ext e = X(7, 7, 7);
    for (uint32_t len : {0u, 19u, 21u}) {
        lsm_key k = {bytes, len, 0};
        EXPECT_EQ(lsm_key2umap_ext(&k, &e), AR_E_CORRUPTED) << len;
        // The output was seeded with known values, which shows that a refused key leaves it as it
        // was and not half decoded.
        EXPECT_EQ(show(e), show(X(7, 7, 7))) << "unchanged";
    }
}

// Zero means overlap, not identity: [15,25) and [20,30) compare equal. The relation is not
// transitive, so it orders a set of extents only while they are disjoint, and entries must be cut
// free of each other before they are stored together.
TEST(UmapCodec, RangeOrderTable) {
    struct tcase {
        umap_ext a, b;
        int want;
    } cases[] = {
        {X(0, 10), X(20, 10), -1},   // disjoint
        {X(10, 10), X(20, 10), -1},  // a ends where b begins
        {X(15, 10), X(20, 10), 0},   // overlap
        {X(21, 2), X(20, 10), 0},    // contained
        {X(0, 100), X(20, 10), 0},   // contains
        {X(30, 5), X(20, 10), 1},    // begins at b's end
        {X(25, 0), X(20, 10), 0},    // probe strictly inside
        {X(20, 0), X(20, 10), -1},   // probe at the start
        {X(30, 0), X(20, 10), 1},    // probe at the end
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
        EXPECT_EQ(umap_ext_cmp(&c.a, &c.b), c.want);
        // Swapping the sides has to negate the result, probes of length 0 included, because a
        // sorted structure may compare a pair either way round.
        EXPECT_EQ(umap_ext_cmp(&c.b, &c.a), -c.want);
        // Attributes take no part.
        umap_ext a2 = c.a;
        a2.seq = 99;
        a2.flag = 1;
        lsm_key *ka = lsm_alloc_umap_key(&a2), *kb = lsm_alloc_umap_key(&c.b);
        EXPECT_EQ(lsm_umap_key_cmp(ka, kb), c.want);
        EXPECT_EQ(lsm_umap_key_cmp(kb, ka), -c.want);
        evl_free(ka);
        evl_free(kb);
    }
    // Keys of different lengths order by length: the empty key first.
    umap_ext any = X(0, 1);
    lsm_key *k = lsm_alloc_umap_key(&any);
    lsm_key empty = {};
    EXPECT_EQ(lsm_umap_key_cmp(&empty, k), -1);
    EXPECT_EQ(lsm_umap_key_cmp(k, &empty), 1);
    EXPECT_EQ(lsm_umap_key_cmp(&empty, &empty), 0);
    evl_free(k);
}


// Glue needs Q to begin at P's end, equal flag and deleted state, a joined length within the
// maximum, and both sequences on the same side of reuse_seq. The result takes the larger sequence.
// Joining 3 and 9 around reuse sequence 5 would lift P's pages from below it to above it, which is
// why that pair is refused, while 2 or 10 as the reuse sequence allow it.
TEST(UmapGlue, TryToGlueTable) {
    struct tcase {
        const char *what;
        umap_ext p, q;
        uint64_t reuse;
        const char *want;  // the glued P, or "" when refused
    } cases[] = {
        {"touching, both below the reuse sequence", X(0, 10, 3), X(10, 10, 9), 10, "[0,20) s9"},
        {"touching, both at or above it", X(0, 10, 3), X(10, 10, 9), 2, "[0,20) s9"},
        {"on both sides of it", X(0, 10, 3), X(10, 10, 9), 5, ""},
        {"a sequence equal to it counts as above", X(0, 10, 5), X(10, 10, 9), 5, "[0,20) s9"},
        {"the larger sequence is kept either way", X(0, 10, 9), X(10, 10, 3), 2, "[0,20) s9"},
        {"a gap", X(0, 10, 3), X(11, 10, 3), 0, ""},
        {"another flag", X(0, 10, 3), X(10, 10, 3, false, 1), 0, ""},
        {"deleted onto free", X(0, 10, 3), D(10, 10, 3), 0, ""},
        {"both deleted", D(0, 10, 3), D(10, 10, 4), 0, "[0,20) s4 del"},
        {"both deallocated", X(0, 10, 3, false, 1), X(10, 10, 4, false, 1), 0, "[0,20) s4 dealloc"},
        {"exactly the maximum", X(0, 60, 1), X(60, 40, 1), 0, "[0,100) s1"},
        {"past the maximum", X(0, 60, 1), X(60, 41, 1), 0, ""},
    };
    lsm_umap m{};
    // Only this setting and reuse_seq are filled in. The tree behind them is not initialised, so
    // the decision must rest on the two extents and these settings alone.
    m.tree.max_ext_len = 100;
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        m.reuse_seq = c.reuse;
        umap_ext p = c.p;
        bool glued = try_to_glue_extents(&m, &p, &c.q);
        EXPECT_EQ(glued, *c.want != 0);
        EXPECT_EQ(show(p), glued ? std::string(c.want) : show(c.p)) << "a refusal leaves P alone";
    }
}

// ---- Extent memtrees ------------------------------------------------------------------------------

TEST(UmapMemTree, AddDelAndLookupGe) {
    lsm_mem_tree mt;
    // With a maximum of 8 the 20 pages added below are stored as 8, 8 and 4.
    umap_mem_tree_init(&mt, 8);
    umap_ext a = X(0, 20, 4);
    umap_mem_tree_add(&mt, &a);
    EXPECT_EQ(shown(entries(&mt)), (std::vector<std::string>{"[0,8) s4", "[8,16) s4", "[16,20) s4"}));
    umap_ext d = X(5, 2, 4, false, 0);  // deleted by the call
    // Cuts [0,8) around [5,7) and leaves a tombstone in the gap instead of nothing. The other
    // pieces of the first add are not touched.
    umap_mem_tree_del(&mt, &d);
    EXPECT_EQ(shown(entries(&mt)),
              (std::vector<std::string>{"[0,5) s4", "[5,7) s4 del", "[7,8) s4", "[8,16) s4", "[16,20) s4"}));

    struct tcase {
        uint64_t page, from, to;
        const char *want;  // "" for 0
    } cases[] = {
        {0, 0, 100, "[0,5) s4"},
        {3, 0, 4, "[3,4) s4"},      // clipped at both ends
        {5, 0, 100, "[7,8) s4"},    // the deleted entry is passed over
        {6, 0, 7, ""},              // the next free one begins at the range's end
        {16, 0, 100, "[16,20) s4"},  // an entry that begins at the page
        {20, 0, 100, ""},           // past the last
        {2, 5, 10, ""},             // page before the range
        {10, 5, 10, ""},            // page at the range's end
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " in [" + std::to_string(c.from) + "," + std::to_string(c.to) + ")");
        umap_ext out = {};
        // Finds the first free extent at or after the page and clips it to the page and to the
        // range's end. The page itself must lie in [from, to): page 2 with the range [5,10) gives
        // 0, although [7,8) is free in there.
        int r = umap_mem_tree_lookup_ge(&mt, c.page, c.from, c.to, &out);
        EXPECT_EQ(r, *c.want ? 1 : 0);
        if (r == 1) {
            EXPECT_EQ(show(out), c.want);
        }
    }
    // Adding over the hole with the neighbours' attributes joins them again
    // (then split at the maximum).
    umap_ext fill = X(5, 2, 4);
    umap_mem_tree_add(&mt, &fill);
    EXPECT_EQ(shown(entries(&mt)), (std::vector<std::string>{"[0,8) s4", "[8,16) s4", "[16,20) s4"}));
    lsm_mem_tree_free(&mt);
}

// ---- Header records (pure) ------------------------------------------------------------------------

TEST(UmapRecords, PackAndDump) {
    // Preset to a value other than 0, so that the check after the call proves that the size is
    // stored for an empty list too.
    uint32_t size = 7;
    EXPECT_EQ(lsm_umap_mem_tree_pack(nullptr, 0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ext_ondisk_size(3), 63u);

    umap_ext es[] = {X(10, 20, 3), X(40, 5, 4, false, 1), D(50, 2, 5)};
    uint8_t *buf = lsm_umap_mem_tree_pack(es, 3, &size);
    ASSERT_EQ(size, 63u);
    // The second record, which begins at byte 21: offset 40, sequence 4, length 5 with the flag as
    // 80 00 00 05, then the deleted byte 0. A record is the 20-byte key with this one byte behind
    // it, since the key cannot carry the deleted state.
    const uint8_t rec1[UMAP_EXT_REC_SIZE] = {0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 4, 0x80, 0, 0, 5, 0};
    EXPECT_EQ(memcmp(buf + 21, rec1, sizeof rec1), 0);
    // Two records of 21 bytes and the 20 key bytes of the third come before it: 42 + 20 = 62.
    EXPECT_EQ(buf[62], 1) << "the deleted byte";

    testing::internal::CaptureStdout();
    // The dump prints the length field as stored, flag bit included: the deallocated extent of 5
    // pages shows 0x80000005, which is 2147483653.
    EXPECT_EQ(lsm_umap_dump(buf, size), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[{\"offset\": 10, \"length\": 20, \"commit_seq\": 3, \"deleted\": 0},"
              "{\"offset\": 40, \"length\": 2147483653, \"commit_seq\": 4, \"deleted\": 0},"
              "{\"offset\": 50, \"length\": 2, \"commit_seq\": 5, \"deleted\": 1}]");

    // A cut buffer still gives a closed array: the whole records first, then the error as its last
    // element. Of 22 bytes the first record takes 21, so the message speaks of 1 available.
    struct tcase {
        uint32_t size;
        int rc;
        const char *want;
    } cases[] = {
        {0, 0, "[]"},
        {3, AR_E_CORRUPTED, "[{\"error\": \"not enough data left: 3 available, 21 needed\"}]"},
        {22, AR_E_CORRUPTED,
         "[{\"offset\": 10, \"length\": 20, \"commit_seq\": 3, \"deleted\": 0},"
         "{\"error\": \"not enough data left: 1 available, 21 needed\"}]"},
    };
    for (const tcase &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(lsm_umap_dump(buf, c.size), c.rc) << c.size;
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << c.size;
    }
    evl_free(buf);
}

// ---- Fixture --------------------------------------------------------------------------------------

// A runtime, an in-memory back end with an I/O object bound to it, and a
// page store whose allocations write through to that object, so that the
// map's disk levels are read back through the page cache.
class Umap : public lsm_store_fixture {
protected:
    // A maximum of 0 leaves the choice to the map, which then uses 0x3FFFFFFF.
    lsm_desc desc(uint32_t max_len = 0) {
        lsm_desc d = make_desc("umap", 'U');
        d.max_ext_len = max_len;
        return d;
    }

    // Runs `fn` in a coroutine on a new map, automerge suspended unless
    // asked for, then finishes it.
    void with_map(const lsm_desc &d, const std::function<void(lsm_umap *, lsm_tree *)> &fn,
                  bool automerge = false) {
        // The descriptor and the function are captured by reference, so both have to outlive the
        // coroutine.
        co([&] {
            lsm_umap *m = lsm_umap_create(&io_, &d);
            // Done before fn runs, so that entries stay in the level where a test put them until
            // it calls for a merge itself.
            if (!automerge)
                lsm_automerge_suspend(&m->tree);
            // A fatal assertion inside fn returns from fn alone, so the tree is still finished and
            // freed below when a test body stops early.
            fn(m, &m->tree);
            lsm_fini(&m->tree);
            lsm_free(&m->tree);
        });
    }
    void with_map(const std::function<void(lsm_umap *, lsm_tree *)> &fn) { with_map(desc(), fn); }
};

TEST_F(Umap, InitAppliesTheMapSettings) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        // 8 bytes of offset, 8 of sequence and 4 of length with the flag; there is no value beside
        // them.
        EXPECT_EQ(t->key_size, 20u);
        EXPECT_EQ(t->val_size, 0u);
        // Two extents of this length add up to 0x7FFFFFFE, which still fits below the flag bit of
        // the length field.
        EXPECT_EQ(t->max_ext_len, 0x3FFFFFFFu);
        EXPECT_EQ(t->cmp, lsm_umap_key_cmp);
        EXPECT_EQ(t->merge_fn, lsm_umap_merge);
        // The first two levels share one threshold, and from level 1 on each checked one is eight
        // times the one before: 0x40000, 0x200000, 0x1000000.
        EXPECT_EQ(t->levels[0].threshold, 0x40000u);
        EXPECT_EQ(t->levels[1].threshold, 0x40000u);
        EXPECT_EQ(t->levels[2].threshold, 0x200000u);
        EXPECT_EQ(t->levels[3].threshold, 0x1000000u);
        EXPECT_EQ(t->throttle_limit, 0xFFFFFFFFu);
        EXPECT_EQ(t->c0.max_ext_len, 0x3FFFFFFFu);
        EXPECT_EQ(m->commit_seq, 0u);
        EXPECT_EQ(m->reuse_seq, 0u);
        // The tree is embedded in the map, and this call leads back from the one to the other.
        EXPECT_EQ(lsm_umap_of(t), m);
    });
    with_map(desc(64), [&](lsm_umap *, lsm_tree *t) { EXPECT_EQ(t->max_ext_len, 64u); });
}

// ---- Write path -------------------------------------------------------------------------------------

// One write of a table case: an add of [a, b) or a delete of [a, b), with
// the map's commit sequence set to `seq` first.
struct op {
    bool del;
    uint64_t a, b;
    uint64_t seq;
    uint8_t flag = 0;
};
op add(uint64_t a, uint64_t b, uint64_t seq, uint8_t flag = 0) { return {false, a, b, seq, flag}; }
op del(uint64_t a, uint64_t b, uint64_t seq) { return {true, a, b, seq}; }

int apply(lsm_umap *m, const op &o) {
    // Set first, because both calls below stamp their entries with the sequence the map holds at
    // that moment.
    m->commit_seq = o.seq;
    if (!o.del)
        return lsm_umap_add(m, o.a, o.b, o.flag);
    // Passed as a free extent with sequence 0: the delete call supplies the tombstone mark and the
    // commit sequence itself. The length is cut to 32 bits, so b - a has to stay below 2^32.
    umap_ext e = X(o.a, uint32_t(o.b - o.a));
    return lsm_umap_del(m, &e);
}

TEST_F(Umap, WritePathGluesAndCutsTable) {
    // A write wins over whatever it overlaps, and the old entries keep only the parts outside it.
    // In the case of a delete across cut pieces, [6,10) shortens [0,8) to [0,6) and [8,16) to
    // [10,16). The latter then touches [16,20) with equal attributes, but the two stay apart
    // because 10 pages would exceed the maximum of 8.
    struct tcase {
        const char *what;
        uint32_t max_len;
        std::vector<op> ops;
        std::vector<std::string> c0;
    } cases[] = {
        {"touching, same sequence: one entry", 0, {add(10, 20, 1), add(20, 30, 1)}, {"[10,30) s1"}},
        {"touching, other sequences: two", 0, {add(10, 20, 1), add(20, 30, 2)}, {"[10,20) s1", "[20,30) s2"}},
        {"touching, other flag: two",
         0,
         {add(10, 20, 1), add(20, 30, 1, 1)},
         {"[10,20) s1", "[20,30) s1 dealloc"}},
        {"a gap is not glued", 0, {add(10, 20, 1), add(21, 30, 1)}, {"[10,20) s1", "[21,30) s1"}},
        {"overlap with the same attributes", 0, {add(10, 20, 1), add(15, 25, 1)}, {"[10,25) s1"}},
        {"delete in the middle",
         0,
         {add(10, 30, 1), del(15, 20, 1)},
         {"[10,15) s1", "[15,20) s1 del", "[20,30) s1"}},
        {"filling the hole again joins all three", 0, {add(10, 40, 1), del(20, 30, 1), add(20, 30, 1)},
         {"[10,40) s1"}},
        {"free in the middle of a deleted range",
         0,
         {del(0, 100, 1), add(40, 50, 2)},
         {"[0,40) s1 del", "[40,50) s2", "[50,100) s1 del"}},
        {"a newer range over several entries replaces them",
         0,
         {add(10, 20, 1), add(30, 40, 1), add(5, 50, 2)},
         {"[5,50) s2"}},
        {"a range cut at the maximum", 8, {add(0, 20, 1)}, {"[0,8) s1", "[8,16) s1", "[16,20) s1"}},
        {"a delete across cut pieces",
         8,
         {add(0, 20, 1), del(6, 10, 1)},
         {"[0,6) s1", "[6,10) s1 del", "[10,16) s1", "[16,20) s1"}},
        {"an empty range writes nothing", 0, {add(10, 10, 1)}, {}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        with_map(desc(c.max_len), [&](lsm_umap *m, lsm_tree *t) {
            for (const op &o : c.ops)
                EXPECT_EQ(apply(m, o), 0);
            EXPECT_EQ(shown(entries(&t->c0)), c.c0);
            // With c0 alone the walk yields its free entries as they are.
            std::vector<std::string> free_entries;
            for (const std::string &e : c.c0)
                if (e.find(" del") == std::string::npos)
                    free_entries.push_back(e);
            EXPECT_EQ(walk(t, true), free_entries);
        });
    }
}

TEST_F(Umap, RangeOverTheMaximumBecomesTwoEntries) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        m->commit_seq = 3;
        uint64_t start = 1000;
        // Five pages more than one entry may hold, so the first piece is filled to the maximum and
        // the second gets the rest.
        ASSERT_EQ(lsm_umap_add(m, start, start + 0x3FFFFFFFull + 5, 0), 0);
        std::vector<umap_ext> es = entries(&t->c0);
        ASSERT_EQ(es.size(), 2u);
        EXPECT_EQ(es[0].offset, start);
        EXPECT_EQ(es[0].len, 0x3FFFFFFFu);
        EXPECT_EQ(es[1].offset, start + 0x3FFFFFFF);
        EXPECT_EQ(es[1].len, 5u);
        EXPECT_EQ(es[1].seq, 3u);
        // The overlay shows them as two pieces and so does a merge to disk.
        EXPECT_EQ(walk(t, true).size(), 2u);
        // Carries c0 down to level 2, the first level on disk; level 1 is the memtree c1.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        // The two touch and have equal attributes, yet the merge cannot join them without passing
        // the maximum.
        EXPECT_EQ(level_entries(t, 2).size(), 2u);
    });
}

TEST_F(Umap, WriteOnAFailedTreeLeavesC0Alone) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        ASSERT_EQ(lsm_umap_add(m, 10, 30, 0), 0);
        // The error stays on the tree, and later writes return the same code.
        lsm_set_error(t, -6);
        umap_ext e = X(15, 5);
        EXPECT_EQ(lsm_umap_del(m, &e), -6);
        // The delete would have cut this entry in three; that it is whole shows that the error is
        // looked at before c0 is edited.
        EXPECT_EQ(shown(entries(&t->c0)), (std::vector<std::string>{"[10,30) s0"}));
    });
}

// ---- Header records into a map ----------------------------------------------------------------------

TEST_F(Umap, HeaderRecordsReplayThroughTheWritePath) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        // Touching records of equal attributes glue, a deleted one cuts.
        umap_ext es[] = {X(10, 10, 3), X(20, 10, 3), D(25, 2, 4), X(40, 5, 3, false, 1)};
        uint32_t size = 0;
        uint8_t *buf = lsm_umap_mem_tree_pack(es, 4, &size);
        // The records keep their own sequences: the map's commit sequence is still 0 here, yet the
        // entries read s3 and s4. [10,20) and [20,30) join to [10,30), and then the deleted
        // [25,27) cuts that into [10,25) and [27,30), so the order of the records matters.
        ASSERT_EQ(lsm_umap_mem_tree_read(m, buf, size), 0);
        EXPECT_EQ(shown(entries(&t->c0)), (std::vector<std::string>{"[10,25) s3", "[25,27) s4 del", "[27,30) s3",
                                                                    "[40,45) s3 dealloc"}));
        evl_free(buf);
        EXPECT_EQ(lsm_umap_mem_tree_read(m, nullptr, 0), 0);
        EXPECT_EQ(t->c0.nr, 4u) << "an empty buffer adds nothing";
    });
}

TEST_F(Umap, DamagedHeaderRecordsAreRefusedWhole) {
    log_capture logs;
    with_map([&](lsm_umap *m, lsm_tree *t) {
        umap_ext good[] = {X(10, 10, 3), X(30, 10, 3)};
        uint32_t size = 0;
        uint8_t *buf = lsm_umap_mem_tree_pack(good, 2, &size);
        uint8_t bytes[64] = {};
        memcpy(bytes, buf, size);
        evl_free(buf);

        // 22 bytes are one whole record and one byte more; the size is refused before the valid
        // first record is used.
        EXPECT_EQ(lsm_umap_mem_tree_read(m, bytes, 22), AR_E_CORRUPTED);
        EXPECT_EQ(logs.count("lsm#" + std::to_string(t->ar_nr) +
                                 ": umap Invalid umap mem tree size 22: must be a multiple of 21",
                             EVL_LOG_ERR),
                  1u);

        // The second record damaged: nothing of the buffer is written.
        struct tcase {
            const char *what;
            // Gets the start of one record: the offset is at byte 0, the length with the flag in
            // its top bit at 16, the deleted byte at 20. An offset of all ones with the length 10
            // ends past 64 bits.
            std::function<void(uint8_t *)> damage;
        } cases[] = {
            {"length 0", [](uint8_t *r) { memset(r + 16, 0, 4); }},
            {"deleted and deallocated", [](uint8_t *r) { r[16] |= 0x80, r[20] = 1; }},
            {"an end past 64 bits", [](uint8_t *r) { memset(r, 0xFF, 8); }},
        };
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.what);
            uint8_t copy[64];
            memcpy(copy, bytes, sizeof copy);
            // Skips the first record and leaves it valid, so that only a check of the whole buffer
            // before the first write can keep c0 empty.
            c.damage(copy + 21);
            logs.clear();
            EXPECT_EQ(lsm_umap_mem_tree_read(m, copy, 42), AR_E_CORRUPTED);
            EXPECT_EQ(logs.count("Invalid umap mem tree record 1", EVL_LOG_ERR), 1u);
            EXPECT_EQ(t->c0.nr, 0u);
        }
    });
}

// ---- Overlay iterator -------------------------------------------------------------------------------

TEST_F(Umap, OverlayTable) {
    // For each page the entry in the level with the lowest number decides, whatever the sequences
    // say. In the case with levels 2 and 4, the pages [20,30) come from level 2 with sequence 1,
    // although level 4 covers them with sequence 2. Where an entry is hidden in part, only the
    // rest shows: [28,32) in level 2 begins at 30 because the tombstone [20,30) in level 1 lies
    // over it.
    struct level_data {
        uint32_t level;
        std::vector<umap_ext> es;
    };
    struct tcase {
        const char *what;
        std::vector<level_data> levels;
        bool skip_deleted;
        uint64_t page, from, to;
        std::vector<std::string> want;
    } cases[] = {
        {"a deleted level-0 entry hides a free level-2 entry", {{0, {D(0, 100, 2)}}, {2, {X(50, 10, 1)}}}, true,
         0, 0, UINT64_MAX, {}},
        {"... and shows as one deleted piece", {{0, {D(0, 100, 2)}}, {2, {X(50, 10, 1)}}}, false, 0, 0,
         UINT64_MAX, {"[0,100) s2 del"}},
        {"a newer small free entry over an older big one",
         {{0, {X(40, 10, 5)}}, {3, {X(0, 100, 1)}}},
         true,
         0,
         0,
         UINT64_MAX,
         {"[0,40) s1", "[40,50) s5", "[50,100) s1"}},
        {"page before the range", {{0, {X(0, 100, 1)}}}, true, 5, 10, 20, {}},
        {"clipped to the range", {{0, {X(0, 100, 1)}}}, true, 12, 10, 20, {"[12,20) s1"}},
        {"positioned inside entries of two levels",
         {{2, {X(0, 30, 1)}}, {4, {X(10, 50, 2)}}},
         true,
         20,
         0,
         UINT64_MAX,
         {"[20,30) s1", "[30,60) s2"}},
        {"an entry that ends at the page is passed", {{0, {X(0, 10, 1), X(20, 5, 1)}}}, true, 10, 0, UINT64_MAX,
         {"[20,25) s1"}},
        {"four levels interleaved",
         {{0, {X(5, 5, 9)}}, {1, {D(20, 10, 8)}}, {2, {X(0, 15, 7), X(28, 4, 7)}}, {3, {X(0, 50, 1)}}},
         false,
         0,
         0,
         UINT64_MAX,
         {"[0,5) s7", "[5,10) s9", "[10,15) s7", "[15,20) s1", "[20,30) s8 del", "[30,32) s7", "[32,50) s1"}},
        {"the same, free pieces in a sub-range",
         {{0, {X(5, 5, 9)}}, {1, {D(20, 10, 8)}}, {2, {X(0, 15, 7), X(28, 4, 7)}}, {3, {X(0, 50, 1)}}},
         true,
         8,
         8,
         40,
         {"[8,10) s9", "[10,15) s7", "[15,20) s1", "[30,32) s7", "[32,40) s1"}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        with_map([&](lsm_umap *, lsm_tree *t) {
            for (const level_data &l : c.levels) {
                if (l.level < LSM_FIRST_DISK_LEVEL) {
                    put_mem_level(t, l.level, l.es);
                } else {
                    // A case that skips a level, such as 2 and then 4, gets an empty level between
                    // them, which the walk has to pass over.
                    ASSERT_EQ(write_level(t, l.level, l.es), 0);
                }
            }
            EXPECT_EQ(walk(t, c.skip_deleted, c.page, c.from, c.to), c.want);
        });
    }
}

TEST_F(Umap, NextStopsAtTheRangeEnd) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        ASSERT_EQ(lsm_umap_add(m, 0, 100, 0), 0);
        lsm_umap_iter it;
        lsm_umap_iter_init(t, &it);
        // The entry covers [0,100), but the piece starts at the requested page and stops at the
        // range's end.
        ASSERT_EQ(lsm_umap_lookup_ge_in_range(&it, 12, 10, 20), 1);
        EXPECT_EQ(show(it.ext), "[12,20) s0");
        EXPECT_EQ(lsm_umap_lookup_next_in_range(&it, 10, 20), 0);
        // A null key marks an iterator that stands on no piece; the next step then has nothing to
        // go on from and returns 0 too.
        EXPECT_EQ(it.key, nullptr);
        EXPECT_EQ(lsm_umap_lookup_next(&it), 0) << "no piece, no step";
        // The iterator can be positioned again after it ran out. Page 5 lies before the range, so
        // this finds nothing.
        EXPECT_EQ(lsm_umap_lookup_ge_in_range(&it, 5, 10, 20), 0);
        // Reaching the end does not close the iterator; it counts as open until it is released.
        EXPECT_EQ(t->open_iters, 1u);
        lsm_umap_iter_release(&it);
        EXPECT_EQ(t->open_iters, 0u);
        lsm_umap_iter_release(&it);  // a second release does nothing
    });
}

TEST_F(Umap, DamagedEntriesGiveCorruptNotACrash) {
    log_capture logs;
    // The last entry breaks only one rule: its length is within the maximum of 64, but UINT64_MAX
    // - 2 + 10 wraps around to 7.
    struct tcase {
        const char *what;
        umap_ext bad;
    } cases[] = {
        {"length 0", X(10, 0, 1)},
        {"longer than the map's maximum", X(10, 100, 1)},
        {"an end past 64 bits", X(UINT64_MAX - 2, 10, 1)},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        with_map(desc(64), [&](lsm_umap *, lsm_tree *t) {
            // The level is written without the map's write path, so the bad entry reaches the
            // disk. The good one before it has a valid key, and the walk must still end in the
            // error.
            ASSERT_EQ(write_level(t, 2, {X(0, 5, 1), c.bad}), 0);
            std::vector<std::string> got = walk(t, true);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), "error " + std::to_string(AR_E_CORRUPTED));
            EXPECT_GE(logs.count("damaged extent", EVL_LOG_ERR), 1u);
            // A merge through the level ends with the same error and keeps it.
            put_mem_level(t, 0, {X(200, 5, 2)});
            // The merge has to read level 2 to combine it with the new entry of c0, and so it
            // meets the damaged extent.
            EXPECT_EQ(lsm_merge(t, 0), AR_E_CORRUPTED);
            EXPECT_EQ(t->error, AR_E_CORRUPTED);
        });
    }
    // Settings a damaged superblock gave the tree.
    with_map([&](lsm_umap *m, lsm_tree *t) {
        // A range cut into pieces of 0 pages would make no progress, so a write has to refuse this
        // setting before it starts cutting.
        t->max_ext_len = 0;
        logs.clear();
        EXPECT_EQ(lsm_umap_add(m, 0, 10, 0), AR_E_CORRUPTED);
        umap_ext e = X(0, 10);
        EXPECT_EQ(lsm_umap_write(m, &e), AR_E_CORRUPTED);
        // One message from each of the two write calls.
        EXPECT_EQ(logs.count("invalid unused map settings", EVL_LOG_ERR), 2u);
        EXPECT_EQ(t->c0.nr, 0u);
    });
}

TEST_F(Umap, LongWalkYields) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        const uint64_t n = 12000;
        // A gap of one page after each entry keeps them from being glued, so the walk really has
        // 12000 pieces to step over.
        for (uint64_t i = 0; i < n; i++)
            ASSERT_EQ(lsm_umap_add(m, 2 * i, 2 * i + 1, 0), 0);
        // All entries are in c0, so no page read hands over control during the walk. The flag can
        // turn true inside the loop only if the walk itself gives the other coroutine a turn.
        bool ran = false;
        evl_co *other = spawn([&] {
            ran = true;
            return 0;
        });
        lsm_umap_iter it;
        lsm_umap_iter_init(t, &it);
        uint64_t count = 0;
        bool ran_during = false;
        for (int r = lsm_umap_lookup_ge(&it, 0); r > 0; r = lsm_umap_lookup_next(&it)) {
            count++;
            // Sampled at each piece, since a run of the other coroutine after the loop would prove
            // nothing.
            ran_during = ran_during || ran;
        }
        lsm_umap_iter_release(&it);
        EXPECT_EQ(count, n);
        EXPECT_TRUE(ran_during) << "the walk never yielded";
        // Joined before the body ends, because the coroutine writes to a local variable of it.
        evl_co_join(other);
    });
}

// ---- Merges ---------------------------------------------------------------------------------------------

TEST_F(Umap, MergeGluesOnOneSideOfTheReuseSequence) {
    struct tcase {
        uint64_t reuse;
        std::vector<std::string> level2;
    } cases[] = {
        {2, {"[0,20) s9"}},
        {5, {"[0,10) s3", "[10,20) s9"}},
        {10, {"[0,20) s9"}},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.reuse);
        with_map([&](lsm_umap *m, lsm_tree *t) {
            m->reuse_seq = c.reuse;
            EXPECT_EQ(apply(m, add(0, 10, 3)), 0);
            EXPECT_EQ(apply(m, add(10, 20, 9)), 0);
            EXPECT_EQ(t->c0.nr, 2u) << "the write path glues only equal sequences";
            // The merge glues sequences that differ, as long as the reuse sequence does not part
            // them: 3 and 9 become one entry with 9 for reuse sequences 2 and 10, and stay two for
            // 5.
            ASSERT_EQ(lsm_merge(t, 0), 0);
            EXPECT_EQ(shown(level_entries(t, 2)), c.level2);
            EXPECT_EQ(t->c0.nr, 0u);
        });
    }
}

TEST_F(Umap, MergeKeepsDeletedPiecesAboveDeeperTreesAndDropsThemAtTheBottom) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        ASSERT_EQ(write_level(t, 3, {X(0, 100, 1)}), 0);
        EXPECT_EQ(apply(m, del(40, 50, 2)), 0);
        EXPECT_EQ(apply(m, add(100, 150, 1)), 0);
        // The tombstone has to survive this merge: level 3 still holds [0,100), and without the
        // tombstone in level 2 the pages [40,50) would show as free again.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(shown(level_entries(t, 2)), (std::vector<std::string>{"[40,50) s2 del", "[100,150) s1"}));
        std::vector<std::string> free_pieces = {"[0,40) s1", "[50,100) s1", "[100,150) s1"};
        EXPECT_EQ(walk(t, true), free_pieces);
        // Into the deepest tree: the deleted piece goes, the touching free
        // extents of the two levels become one.
        ASSERT_EQ(lsm_merge(t, 2), 0);
        EXPECT_EQ(t->levels[2].root, -1);
        // The gap [40,50) is now simply absent. [50,100) from level 3 and [100,150) from level 2
        // have equal attributes and touch, so they are joined.
        EXPECT_EQ(shown(level_entries(t, 3)), (std::vector<std::string>{"[0,40) s1", "[50,150) s1"}));
        EXPECT_EQ(walk(t, false), (std::vector<std::string>{"[0,40) s1", "[50,150) s1"}));
        expect_conserved(t);
    });
}

TEST_F(Umap, MergeOfOnlyDeletedPiecesAtTheBottomLeavesTheLevelEmpty) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        EXPECT_EQ(apply(m, del(0, 50, 1)), 0);
        // No deeper tree exists, so the tombstone has nothing left to hide. The merge ends with no
        // entries at all and has to install an empty level, not a tree without content.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_EQ(t->levels[2].size, 0u);
        EXPECT_TRUE(walk(t, false).empty());
    });
}

// ---- Levels changed between steps ---------------------------------------------------------------

TEST_F(Umap, NextRepositionsLevelsChangedSinceTheLastStep) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        for (uint64_t a : {0, 20, 40})
            EXPECT_EQ(apply(m, add(a, a + 10, 1)), 0);
        lsm_umap_iter it;
        lsm_umap_iter_init(t, &it);
        ASSERT_EQ(lsm_umap_lookup_ge(&it, 0), 1);
        EXPECT_EQ(show(it.ext), "[0,10) s1");
        // The entry under the walk is replaced by one reaching past the
        // piece, and the next entry is deleted.
        EXPECT_EQ(apply(m, add(5, 15, 2)), 0);
        EXPECT_EQ(apply(m, del(20, 30, 2)), 0);
        ASSERT_EQ(lsm_umap_lookup_next(&it), 1);
        // The step goes on from page 10, the end of the last piece. Of the new [5,15) only the
        // part from there on appears, and pages already reported are not shown again.
        EXPECT_EQ(show(it.ext), "[10,15) s2");
        ASSERT_EQ(lsm_umap_lookup_next(&it), 1);
        // [20,30) is now a tombstone, and an iterator from the plain init passes over those.
        EXPECT_EQ(show(it.ext), "[40,50) s1");
        // c0 goes to disk under the walk, glued into an extent that reaches
        // over the piece's end; c0 takes a new entry and a deeper level
        // appears.
        EXPECT_EQ(apply(m, add(50, 70, 2)), 0);
        EXPECT_EQ(apply(m, add(80, 90, 2)), 0);
        // In level 2 the pages [50,70) are now part of [40,70), so the next step has to enter that
        // extent in the middle and give only its part from 50 on.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(apply(m, add(70, 75, 3)), 0);
        // This level did not exist when the iterator was opened, and its entry still has to appear
        // at the end of the walk.
        ASSERT_EQ(write_level(t, 3, {X(95, 5, 1)}), 0);
        std::vector<std::string> rest;
        int r;
        for (r = lsm_umap_lookup_next(&it); r > 0; r = lsm_umap_lookup_next(&it))
            rest.push_back(show(it.ext));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(rest, (std::vector<std::string>{"[50,70) s2", "[70,75) s3", "[80,90) s2", "[95,100) s1"}));
        lsm_umap_iter_release(&it);
        // Level 2 was the deepest tree when c0 was merged, so the tombstone of [20,30) is gone.
        // The joined extents carry the larger sequence: [0,5) s1 and [5,15) s2 gave [0,15) s2.
        EXPECT_EQ(shown(level_entries(t, 2)), (std::vector<std::string>{"[0,15) s2", "[40,70) s2", "[80,90) s2"}));
    });
}

// ---- Writes and lookups waiting on reads -----------------------------------------------------------

// A write waits for the read lock of a lookup that stands on c0 while a
// disk level is read: c0 is never edited under it.
TEST_F(Umap, WriteWaitsForALookupWaitingOnARead) {
    with_map([&](lsm_umap *m, lsm_tree *t) {
        ASSERT_EQ(write_level(t, 2, {X(100, 10, 1)}), 0);
        // The level must be on the back end before the cached pages are dropped, since the lookup
        // will read it from there.
        ASSERT_EQ(ar_io_write_sync(&io_), 0);
        {
            // Installs the same root once more under the lock. With the page cache emptied after
            // it, the coming lookup has to go to the back end for level 2.
            evl_write_guard g(&t->lock);
            const lsm_level &lv = t->levels[2];
            lsm_set_root(t, 2, lv.gen, lv.root, lv.size, lv.nr);
        }
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        EXPECT_EQ(apply(m, add(10, 30, 1)), 0);

        // Both kinds of read are held, and their counts are added below, so it does not matter
        // which one the lookup issues.
        tb_.block(test_op::pread);
        tb_.block(test_op::preadv);
        std::vector<std::string> seen;
        int rc = 9;
        evl_co *reader = spawn([&] {
            lsm_umap_iter it;
            lsm_umap_iter_init(t, &it);
            for (rc = lsm_umap_lookup_ge(&it, 0); rc > 0; rc = lsm_umap_lookup_next(&it))
                seen.push_back(show(it.ext));
            lsm_umap_iter_release(&it);
            return 0;
        });
        // Hands out turns only until the read is stuck. The limit turns a lookup that does not
        // read at all into a failed check instead of a hang.
        for (int i = 0; i < 1000 && tb_.blocked(test_op::pread) + tb_.blocked(test_op::preadv) == 0; i++)
            yield(1);
        ASSERT_EQ(tb_.blocked(test_op::pread) + tb_.blocked(test_op::preadv), 1u);

        // No result yet: 9 stays until the write returns, which tells a waiting write from a
        // finished one.
        int wrc = 9;
        evl_co *writer = spawn([&] {
            wrc = apply(m, del(15, 20, 2));
            return 0;
        });
        // Turns enough for a write that does not wait to finish and be caught by the checks below.
        yield(50);
        EXPECT_EQ(wrc, 9) << "the write did not wait for the lookup";
        EXPECT_EQ(shown(entries(&t->c0)), (std::vector<std::string>{"[10,30) s1"}))
            << "c0 changed under a lookup";
        tb_.release(test_op::pread);
        tb_.release(test_op::preadv);
        // Both coroutines refer to local variables here, so they have to end before those are read
        // or go away.
        evl_co_join(reader);
        evl_co_join(writer);
        EXPECT_EQ(rc, 0);
        // The lookup sees [10,30) whole, as it was before the delete: the write took effect only
        // after the iterator was released.
        EXPECT_EQ(seen, (std::vector<std::string>{"[10,30) s1", "[100,110) s1"}));
        EXPECT_EQ(wrc, 0);
        EXPECT_EQ(shown(entries(&t->c0)), (std::vector<std::string>{"[10,15) s1", "[15,20) s2 del", "[20,30) s1"}));
    });
}

// ---- Model ----------------------------------------------------------------------------------------

// The reference: the state of every page as the writes left it.
struct page_model {
    // A page that was not written differs from a deleted one only in what a walk may show: a
    // tombstone piece has to lie on deleted pages. The reverse does not hold, as a merge into the
    // deepest tree drops tombstones, so a deleted page may be missing from a walk without error.
    enum kind : uint8_t { none, free, deleted };
    struct page {
        kind k = none;
        uint8_t flag = 0;
        uint64_t seq = 0;
    };
    std::vector<page> pages;

    explicit page_model(size_t n) : pages(n) {}
    // Covers [a, b) and replaces the old state whole, like a write to the map. The end is not
    // checked here, so b must not exceed the number of pages.
    void set(uint64_t a, uint64_t b, kind k, uint8_t flag, uint64_t seq) {
        for (uint64_t p = a; p < b; p++)
            pages[p] = {k, flag, seq};
    }
    // Pages past the end count as not free, which lets a caller ask without a check of its own.
    bool is_free(uint64_t p) const { return p < pages.size() && pages[p].k == free; }
};

// One piece of a walk against the model, and the pages skipped before it
// (from *prev on); false once something disagrees.
bool check_piece(const page_model &md, const umap_ext &e, bool skip, uint64_t *prev, uint32_t max_len) {
    EXPECT_GE(e.offset, *prev) << show(e);
    EXPECT_GT(e.len, 0u);
    EXPECT_LE(e.len, max_len);
    // The checks above only record a failure and go on; this return keeps the loops below from
    // reading pages outside the model.
    if (e.offset < *prev || e.offset + e.len > md.pages.size())
        return false;
    for (uint64_t p = *prev; p < e.offset; p++)
        EXPECT_FALSE(md.is_free(p)) << "free page " << p << " missed before " << show(e);
    EXPECT_FALSE(skip && e.deleted) << show(e);
    for (uint64_t p = e.offset; p < e.offset + e.len; p++) {
        const page_model::page &mp = md.pages[p];
        if (e.deleted) {
            EXPECT_EQ(mp.k, page_model::deleted) << "page " << p << " in " << show(e);
        } else {
            EXPECT_EQ(mp.k, page_model::free) << "page " << p << " in " << show(e);
            EXPECT_EQ(mp.flag, e.flag) << "page " << p << " in " << show(e);
            // Glue gives the joined extent the larger sequence, so a page may show a later one
            // than it was written with: 3 joined to 9 reads 9. An earlier one is wrong, as the
            // page would pass the reuse sequence before its time.
            EXPECT_GE(e.seq, mp.seq) << "page " << p << " in " << show(e) << ": reusable too early";
        }
    }
    *prev = e.offset + e.len;
    // Looks at the whole running test, so a failure from an earlier check also ends the walk.
    return !::testing::Test::HasFailure();
}

// A walk from `page` in [from, to) against the model.
void check_walk(lsm_tree *t, const page_model &md, bool skip, uint64_t page, uint64_t from, uint64_t to,
                uint32_t max_len) {
    SCOPED_TRACE("walk skip=" + std::to_string(skip) + " from page " + std::to_string(page) + " in [" +
                 std::to_string(from) + "," + std::to_string(to) + ")");
    lsm_umap_iter it;
    lsm_umap_iter_init_ex(t, &it, 0, t->max_levels - 1, skip, nullptr, nullptr);
    // Free pages count as missed from here on. The page has to lie within the range: for a page
    // before it the lookup returns nothing, and all free pages of the range would be reported.
    uint64_t prev = std::max(page, from);
    int r = lsm_umap_lookup_ge_in_range(&it, page, from, to);
    for (; r > 0; r = lsm_umap_lookup_next_in_range(&it, from, to)) {
        if (!check_piece(md, it.ext, skip, &prev, max_len))
            break;
    }
    EXPECT_GE(r, 0);
    // Bounded by the model as well, because callers pass UINT64_MAX for a walk without an end.
    for (uint64_t p = prev; p < std::min<uint64_t>(md.pages.size(), to); p++)
        EXPECT_FALSE(md.is_free(p)) << "free page " << p << " missed at the end";
    lsm_umap_iter_release(&it);
}

// c0 never holds overlapping entries.
void check_c0(lsm_tree *t, uint32_t max_len) {
    uint64_t end = 0;
    // The entries come in the memtree's own order, so checking each start against the previous end
    // finds overlaps and wrong order alike.
    for (const umap_ext &e : entries(&t->c0)) {
        EXPECT_GE(e.offset, end) << "overlap at " << show(e);
        EXPECT_LE(e.len, max_len);
        end = e.offset + e.len;
    }
}

class UmapModel : public Umap, public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {
protected:
    static constexpr uint64_t N = 4096;
    // Less than the longest random write of 40 pages, so cutting at the maximum happens all the
    // time.
    static constexpr uint32_t MAX_LEN = 16;
};

TEST_P(UmapModel, RandomWritesWalksAndMergesAgreeWithPerPageModel) {
    auto [seed, automerge] = GetParam();
    with_map(
        desc(MAX_LEN),
        [&](lsm_umap *m, lsm_tree *t) {
            // Far below the map's own 0x40000, so that automerge finds work within the 800 steps.
            if (automerge)
                lsm_set_merge_thresholds(t, 2048, 2);
            // The seed is the test parameter, so a failing run draws the same numbers again. An
            // added or removed draw changes all that follow.
            std::mt19937 rng(seed);
            auto rnd = [&](uint64_t n) { return uint64_t(rng() % n); };
            page_model md(N);
            m->commit_seq = 1;

            auto write = [&] {
                // Half of the writes cover 1 to 6 pages, the others 1 to 40. The start is below N
                // and the end is clipped to N, so no range is empty.
                uint64_t a = rnd(N), b = std::min<uint64_t>(N, a + 1 + rnd(rnd(2) ? 6 : 40));
                if (rnd(10) < 6) {
                    uint8_t flag = rnd(10) == 0 ? 1 : 0;
                    // On a failure the assertion leaves only this lambda, before the model is
                    // changed; the main loop then stops at its HasFailure check.
                    ASSERT_EQ(lsm_umap_add(m, a, b, flag), 0);
                    md.set(a, b, page_model::free, flag, m->commit_seq);
                } else {
                    umap_ext e = X(a, uint32_t(b - a));
                    ASSERT_EQ(lsm_umap_del(m, &e), 0);
                    md.set(a, b, page_model::deleted, 0, m->commit_seq);
                }
            };
            auto merge = [&] {
                uint32_t choice = uint32_t(rnd(4));
                if (choice == 3) {
                    ASSERT_EQ(lsm_merge_all(t), 0);
                    return;
                }
                // Choice 0 merges c0, while 1 and 2 aim at the first two disk levels but are held
                // to the last level that exists.
                uint32_t level = choice == 0 ? 0 : std::min(LSM_FIRST_DISK_LEVEL + choice - 1, t->nr_levels - 1);
                // The deepest level the tree may have has none below it to merge into, so c0 is
                // merged instead.
                if (level + 1 >= t->max_levels)
                    level = 0;
                ASSERT_EQ(lsm_merge(t, level), 0);
            };
            auto full_checks = [&] {
                check_c0(t, MAX_LEN);
                check_walk(t, md, true, 0, 0, UINT64_MAX, MAX_LEN);
                check_walk(t, md, false, 0, 0, UINT64_MAX, MAX_LEN);
                // Keeps from < to <= N, and the page drawn below lies in [from, to), as check_walk
                // needs.
                uint64_t from = rnd(N), to = from + 1 + rnd(N - from);
                check_walk(t, md, rnd(2) == 0, from + rnd(to - from), from, to, MAX_LEN);
            };
            // A walk with writes and merges between its steps: each step
            // answers for the pages from the previous piece's end on as the
            // map is at that step.
            auto interleaved_walk = [&] {
                bool skip = rnd(2) == 0;
                lsm_umap_iter it;
                lsm_umap_iter_init_ex(t, &it, 0, t->max_levels - 1, skip, nullptr, nullptr);
                uint64_t prev = 0;
                int r = lsm_umap_lookup_ge(&it, 0);
                for (; r > 0; r = lsm_umap_lookup_next(&it)) {
                    if (!check_piece(md, it.ext, skip, &prev, MAX_LEN))
                        break;
                    if (rnd(4) == 0) {
                        // Up to three writes, which may hit pages before or after the current
                        // position. The next piece is checked against the model as these writes
                        // leave it, from prev on.
                        for (uint64_t n = 1 + rnd(3); n--;)
                            write();
                    }
                    if (rnd(12) == 0)
                        merge();
                }
                EXPECT_GE(r, 0);
                // Uses the model in its final state: writes behind the walk's position do not
                // count, as the check begins at the end of the last piece.
                for (uint64_t p = prev; p < N; p++)
                    EXPECT_FALSE(md.is_free(p)) << "free page " << p << " missed at the end";
                lsm_umap_iter_release(&it);
            };

            // Of 100 steps about 70 write, 6 raise the commit sequence, 3 move the reuse sequence
            // up to it, 9 merge, 7 check whole walks and 5 change the map during a walk. The
            // commit sequence only grows, so a later write does not carry a smaller one than an
            // earlier write.
            for (int step = 0; step < 800 && !HasFailure(); step++) {
                uint64_t r = rnd(100);
                if (r < 70) {
                    write();
                } else if (r < 76) {
                    m->commit_seq++;
                } else if (r < 79) {
                    m->reuse_seq = m->commit_seq;
                } else if (r < 88) {
                    merge();
                } else if (r < 95) {
                    full_checks();
                } else {
                    interleaved_walk();
                }
            }
            full_checks();
            // Merges already under way have to end first. Then everything left is pushed down, so
            // that c0 is empty and the space can be accounted for.
            ASSERT_EQ(lsm_merge_wait_all(t), 0);
            ASSERT_EQ(lsm_merge_all(t), 0);
            full_checks();
            EXPECT_EQ(t->c0.nr, 0u);
            expect_conserved(t);
        },
        automerge);
}

// Six runs: each of the three seeds once without automerge and once with it.
INSTANTIATE_TEST_SUITE_P(Umap, UmapModel,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Bool()));

// Levels of many nodes: walks cross leaves and directories of three levels
// at once, and merges of them free every old page.
TEST_F(Umap, LevelsOfManyNodesWalkAndMergeLikeTheModel) {
    const uint64_t n = 30000;
    const uint32_t max_len = 64;
    with_map(desc(max_len), [&](lsm_umap *m, lsm_tree *t) {
        page_model md(n);
        std::vector<umap_ext> l3, l2;
        // Gives 10000 entries of two pages with a gap of one, so nothing is glued and the tree
        // needs many nodes.
        for (uint64_t p = 0; p + 3 <= n; p += 3) {
            l3.push_back(X(p, 2, 1));
            md.set(p, p + 2, page_model::free, 0, 1);
        }
        for (uint64_t p = 1; p + 5 <= n; p += 5) {
            // The kinds take turns: a tombstone, a deallocated extent, a plain free one. With a
            // period of 5 over the 3 of the level below, the edges meet in changing ways.
            uint64_t kind = (p / 5) % 3;
            l2.push_back(kind == 0 ? D(p, 3, 2) : X(p, 3, 2, false, uint8_t(kind == 1)));
            // Set after the pages of level 3, so the model keeps what level 2 says wherever both
            // hold an entry.
            md.set(p, p + 3, kind == 0 ? page_model::deleted : page_model::free, uint8_t(kind == 1), 2);
        }
        // The deeper level goes first, which also creates level 2 as an empty one; the second call
        // then fills it.
        ASSERT_EQ(write_level(t, 3, l3), 0);
        ASSERT_EQ(write_level(t, 2, l2), 0);
        std::mt19937 rng(7);
        // Later than the sequences 1 and 2 of the disk levels, as suits entries that will lie
        // above them in c0.
        m->commit_seq = 3;
        for (int i = 0; i < 300; i++) {
            // From 1 to 200 pages, so many of these are cut at the maximum of 64 and reach over
            // dozens of entries below.
            uint64_t a = rng() % n, b = std::min<uint64_t>(n, a + 1 + rng() % 200);
            if (rng() % 2) {
                ASSERT_EQ(lsm_umap_add(m, a, b, 0), 0);
                md.set(a, b, page_model::free, 0, 3);
            } else {
                umap_ext e = X(a, uint32_t(b - a));
                ASSERT_EQ(lsm_umap_del(m, &e), 0);
                md.set(a, b, page_model::deleted, 0, 3);
            }
        }
        EXPECT_GT(reachable(t).size(), 10u) << "levels of several nodes";
        // Run before and after each merge with the same model: a merge may move, join or drop
        // entries but must not change what a walk says about a free page. The last two walks start
        // in the middle of a range and close to the end of the map.
        auto checks = [&] {
            check_walk(t, md, true, 0, 0, UINT64_MAX, max_len);
            check_walk(t, md, false, 0, 0, UINT64_MAX, max_len);
            check_walk(t, md, true, 12345, 10000, 20000, max_len);
            check_walk(t, md, false, 29990, 0, n, max_len);
        };
        checks();
        // Merges c0 into level 2 only. Level 3 still lies below, so the tombstones have to be kept
        // until the next merge takes level 2 down into it.
        ASSERT_EQ(lsm_merge(t, 0), 0);
        checks();
        ASSERT_EQ(lsm_merge(t, 2), 0);
        EXPECT_EQ(t->levels[2].root, -1);
        checks();
        expect_conserved(t);
    });
}

}  // namespace
