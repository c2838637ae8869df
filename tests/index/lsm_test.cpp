// The LSM tree: descriptor, levels, updates, throttling, merge scheduling,
// flush, clean, roots, statistics; and the page store the LSM tests share.

#include "index/lsm.h"

#include <zepx/ar_error.h>

#include "io/archive_io.h"
#include "io/page.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "runtime/evl_sync.h"
#include "support/lsm_keys.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Formats a pointer with %p, so a test can rebuild the function address that the tree puts into
// the name of a merge coroutine.
std::string fn_ptr(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// The descriptor's merge function in these tests: records each call, waits
// while the gate is closed, fails with `result` (made sticky as a real merge
// does) or, for a merge of level 0, moves c0 into level 2.
struct fake_merges {
    // One record for each call of fake_merge, made before the gate, so a merge that is still held
    // there already counts as started.
    struct call {
        uint32_t lo, hi;
        std::string co_name;
    };
    std::vector<call> calls;
    // The constructor signals the gate, so merges pass straight through unless a test calls
    // close() before it starts one.
    evl_co_event gate;
    int result = 0;
    // When false, a merge of level 0 succeeds without touching c0, which lets a test show that
    // something else emptied it.
    bool move_c0 = true;
    uint32_t running = 0;

    fake_merges() {
        evl_co_event_init(&gate, false);
        evl_co_event_signal(&gate);
    }
    void close() { evl_co_event_reset(&gate); }
    void open() { evl_co_event_signal(&gate); }
};

// The merge callback gets no user argument, so fake_merge reaches the fixture's state through this
// pointer. The fixture sets it in SetUp and clears it in TearDown, and fake_merge uses it
// unchecked, so every merge has to end in between.
fake_merges *g_merges;

int fake_merge(lsm_tree *t, uint32_t lo, uint32_t hi) {
    fake_merges &f = *g_merges;
    f.calls.push_back({lo, hi, evl_co_get_name(nullptr)});
    f.running++;
    (void)evl_co_event_wait_timeout(&f.gate, EVL_NO_TIMEOUT);
    f.running--;
    // The abort mark is read after the wait, not before: lsm_fini raises it while the merge is
    // held at the gate, and the merge must notice on waking. Cancellation takes precedence over a
    // configured result.
    int rc = t->abort ? AR_E_CANCELED : f.result;
    if (rc) {
        lsm_set_error(t, rc);
        return rc;
    }
    // The target is fixed at level 2 and `hi` is not consulted. Merges of deeper levels return 0
    // and change no level, so a level at its threshold stays there after its merge.
    if (lo == 0 && f.move_c0) {
        // The mutex is taken before the lock, and both are held to the end of the block, so
        // emptying c0 and installing the new root form one step. lsm_set_root also asserts that
        // the lock is held.
        evl_mutex_guard m(&t->mutex);
        evl_write_guard g(&t->lock);
        // The totals must be taken before c0 is freed, because they are added to level 2 below.
        uint64_t bytes = t->c0.bytes, nr = t->c0.nr;
        lsm_mem_tree_free(&t->c0);
        // Emptying c0 changes level 0, so its generation moves on, just as it does for an
        // insertion or a clean.
        t->levels[0].gen++;
        const lsm_level &l2 = t->levels[2];
        // The root is a made-up offset with no page behind it: the first call gives 4096, the
        // second 8192. Size and entry count add up over merges, as if no key were ever replaced.
        lsm_set_root(t, 2, ++t->seq, int64_t(4096 * f.calls.size()), l2.size + bytes, l2.nr + nr);
    }
    return 0;
}


// Gives other coroutines `n` turns. Tests call it before asserting that a coroutine is blocked or
// has started, so the number of turns has to cover all the steps up to that point.
void yield(int n = 8) {
    while (n--)
        evl_co_schedule();
}

// Adds `key` with a value that brings the entry to `bytes` accounted bytes.
int add_sized(lsm_tree *t, const std::string &key, uint32_t bytes) {
    // Accounted bytes are key plus value plus LSM_MEM_RB_NODE_SIZE. `bytes` must be at least the
    // key length plus that constant, since the subtraction is unsigned and would wrap.
    std::string val(bytes - key.size() - LSM_MEM_RB_NODE_SIZE, 'v');
    lsm_key k = K(key), v = K(val);
    return lsm_add(t, &k, &v);
}

// Fills c0 with entries of 100 bytes until it holds at least `bytes`.
void fill_c0(lsm_tree *t, uint32_t bytes) {
    // c0.bytes is the only exit condition, so the updates have to succeed and c0 must not be
    // emptied meanwhile. Asking for 300 bytes in an empty c0 adds three entries. The index starts
    // at 0 on each call, so a second fill of the same tree begins by replacing earlier keys.
    for (int i = 0; t->c0.bytes < bytes; i++) {
        char key[16];
        snprintf(key, sizeof key, "fill%06d", i);
        EXPECT_EQ(add_sized(t, key, 100), 0);
    }
}

// Lists c0 from its first node to its last and marks tombstones with "(del)", so that a deleted
// key cannot compare equal to a key added with an empty value.
std::vector<std::pair<std::string, std::string>> c0_entries(lsm_tree *t) {
    std::vector<std::pair<std::string, std::string>> out;
    lsm_mem_node n;
    for (int r = lsm_mem_node_first(&t->c0, &n); r; r = lsm_mem_node_next(&n))
        out.push_back({str(n.key) + (n.key.deleted ? "(del)" : ""), str(n.val)});
    return out;
}

class Lsm : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        // The archive number shows up in log lines and fatal messages as "lsm#7", which several
        // tests match literally.
        io_.nr = 7;
        g_merges = &merges_;
    }
    void TearDown() override {
        g_merges = nullptr;
        runtime_fixture::TearDown();
    }

    // Builds a fresh descriptor on every call, so a test can change fields without affecting the
    // next case. Sizes and max_levels stay 0, which means keys and values of varying length and
    // the default of 12 levels. The name "tmap" is matched in coroutine names and log lines.
    lsm_desc desc() {
        lsm_desc d = {};
        d.name = "tmap";
        d.tag = 'T';
        d.merge = fake_merge;
        store_.install(&d);
        return d;
    }

    // Runs `fn` in a coroutine on a new tree from `d`, then finishes the tree.
    int with_tree(const lsm_desc &d, const std::function<int(lsm_tree *)> &fn) {
        return run([&] { return on_new_tree(&io_, d, fn); });
    }
    int with_tree(const std::function<int(lsm_tree *)> &fn) { return with_tree(desc(), fn); }

    ar_io io_;
    page_store store_;
    fake_merges merges_;
};

// ---- Descriptor and life cycle ------------------------------------------------------------

TEST_F(Lsm, InitTakesMaxLevelsFromDescriptor) {
    struct {
        // A given 0 selects the default of 12; other values are taken as they are.
        uint32_t given, expected;
    } cases[] = {{0, 12}, {3, 3}, {7, 7}, {12, 12}};
    for (auto c : cases) {
        lsm_desc d = desc();
        d.max_levels = c.given;
        with_tree(d, [&](lsm_tree *t) {
            EXPECT_EQ(t->max_levels, c.expected) << c.given;
            // The levels in use start at 3 (c0, c1 and level 2) whatever the maximum is;
            // lsm_set_root raises the count later.
            EXPECT_EQ(t->nr_levels, 3u);
            return 0;
        });
    }
}

// 0 is absent from the list because it selects the default. The bounds are tested just outside: 2
// is too few, since levels 0 to 2 must exist, and 13 is one too many.
TEST_F(Lsm, InitRefusesMaxLevelsOutside3To12) {
    // In this style the child process runs the test binary afresh instead of going on from a plain
    // fork, which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint32_t bad : {1u, 2u, 13u}) {
        lsm_desc d = desc();
        d.max_levels = bad;
        EXPECT_DEATH(lsm_create(&io_, &d), "assertion failed") << bad;
    }
}

// The descriptor carries no callbacks here, so the tree has to fall back to its defaults.
// persist_pages has no default and stays null, so code that calls it must check first.
TEST_F(Lsm, InitSetsEmptyLevelsDefaultsAndThresholds) {
    lsm_desc d = {};
    d.name = "bare";
    d.max_ext_len = 77;
    d.key_size = 8;
    d.val_size = 4;
    with_tree(d, [&](lsm_tree *t) {
        EXPECT_EQ(t->ar_nr, 7u);
        EXPECT_EQ(t->alloc_pages, lsm_default_alloc_pages);
        EXPECT_EQ(t->free_pages, lsm_default_free_pages);
        EXPECT_EQ(t->persist_pages, nullptr);
        EXPECT_EQ(t->merge_fn, lsm_merge_default);
        EXPECT_EQ(t->cmp, lsm_key_cmp);
        EXPECT_EQ(t->c0.max_ext_len, 77u);
        EXPECT_EQ(t->key_size, 8u);
        EXPECT_EQ(t->val_size, 4u);
        // -1 marks a level without a root page. It also stands in levels 0 and 1, whose contents
        // live in c0 and c1, so it does not prove a memory level empty.
        for (uint32_t l = 0; l < LSM_MAX_LEVELS; l++)
            EXPECT_EQ(t->levels[l].root, -1) << l;
        // Levels 0 and 1 share the base of 1 MiB and each deeper level doubles it: level l gets 1
        // MiB << (l - 1), so level 11 gets 1 GiB.
        uint64_t expected[LSM_MAX_LEVELS] = {1ull << 20, 1ull << 20, 2ull << 20, 4ull << 20, 8ull << 20,
                                             16ull << 20, 32ull << 20, 64ull << 20, 128ull << 20,
                                             256ull << 20, 512ull << 20, 1ull << 30};
        for (uint32_t l = 0; l < LSM_MAX_LEVELS; l++)
            EXPECT_EQ(t->levels[l].threshold, expected[l]) << l;
        EXPECT_EQ(t->throttle_limit, 4u << 20);
        return 0;
    });
}

// From level 1 on, the threshold is base x factor^(l - 1). With base 0x40000 and factor 8, level 2
// gets 0x200000 and level 3 gets 0x1000000. The throttle limit is four times the base.
TEST_F(Lsm, MergeThresholdsFollowBaseAndFactor) {
    with_tree([&](lsm_tree *t) {
        lsm_set_merge_thresholds(t, 0x40000, 8);
        EXPECT_EQ(t->levels[0].threshold, 0x40000u);
        EXPECT_EQ(t->levels[1].threshold, 0x40000u);
        EXPECT_EQ(t->levels[2].threshold, 0x200000u);
        EXPECT_EQ(t->levels[3].threshold, 0x1000000u);
        // Ten steps of factor 8 shift the base by 30 bits, to 2^48, so thresholds need 64 bits
        // although the base and the throttle limit are 32-bit values.
        EXPECT_EQ(t->levels[11].threshold, 0x40000ull << 30);
        EXPECT_EQ(t->throttle_limit, 0x100000u);
        lsm_set_merge_thresholds(t, 0x40000000, 2);  // 4 x base wraps as a u32
        EXPECT_EQ(t->throttle_limit, 0u);
        return 0;
    });
}

TEST_F(Lsm, MemoryLevelsArePseudoPages) {
    with_tree([&](lsm_tree *t) {
        for (uint32_t l : {0u, 1u}) {
            ar_page *p = lsm_get_root(t, l);
            EXPECT_NE(p, nullptr);
            // The page only wraps the memory tree in `priv`. It has the type of a disk leaf but a
            // null `buf`, so code that is handed a root must tell the two apart before it reads
            // page data.
            EXPECT_EQ(p->priv, l == 0 ? &t->c0 : &t->c1);
            EXPECT_EQ(p->type.load(), AR_PAGE_TYPE_LSM_LEAF);
            EXPECT_EQ(p->buf, nullptr);
            // lsm_get_root hands out a reference, which the caller has to put back.
            ar_page_put(p);
        }
        EXPECT_EQ(lsm_get_root(t, 2), nullptr);  // empty disk level
        EXPECT_EQ(lsm_get_root(t, 11), nullptr);
        return 0;
    });
}

TEST_F(Lsm, FiniWithOpenIteratorsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_tree([&](lsm_tree *t) {
                     // No iterator is opened; the counter is raised by hand, and finishing the
                     // tree after this function returns trips over it.
                     t->open_iters = 2;
                     return 0;
                 }),
                 "lsm#7: tmap lsm tmap: 2 pending iterators on lsm fini");
}

// Creates the tree directly instead of using with_tree, because lsm_fini has to run in a coroutine
// of its own and the tree is examined between lsm_fini and lsm_free.
TEST_F(Lsm, FiniAbortsRunningMerge) {
    run([&] {
        lsm_tree *t = lsm_create(&io_, ptr(desc()));
        fill_c0(t, 300);
        merges_.close();
        lsm_merge_async(t, 0);
        bool done = false;
        // lsm_fini blocks until the merge ends. Called from this coroutine it would wait forever,
        // as nobody would be left to open the gate.
        evl_co *fin = spawn([&] {
            lsm_fini(t);
            done = true;
            return 0;
        });
        yield();
        EXPECT_FALSE(done);  // waits for the merge
        // The mark is raised before the wait begins, so a merge that is released afterwards finds
        // it and gives up.
        EXPECT_EQ(t->abort, 1);
        merges_.open();
        evl_co_join(fin);
        EXPECT_TRUE(done);
        EXPECT_EQ(t->error, AR_E_CANCELED);
        EXPECT_EQ(t->levels[2].root, -1);  // nothing installed
        lsm_free(t);
        return 0;
    });
}

// ---- Updates ----------------------------------------------------------------------------------

TEST_F(Lsm, DeleteOfAbsentKeyInsertsTombstone) {
    with_tree([&](lsm_tree *t) {
        std::string k = "abc";
        EXPECT_EQ(lsm_del(t, ptr(K(k))), 0);
        // The tombstone is stored although c0 lacks the key: a deeper level may still hold it, and
        // only a newer tombstone hides that entry from readers.
        EXPECT_EQ(t->c0.nr, 1u);
        EXPECT_EQ(t->c0.bytes, 3u + LSM_MEM_RB_NODE_SIZE);
        lsm_mem_node n;
        EXPECT_EQ(lsm_mem_node_first(&t->c0, &n), 1);
        EXPECT_EQ(n.key.deleted, 1);
        EXPECT_EQ(n.val.len, 0u);
        return 0;
    });
}

TEST_F(Lsm, SecondAddReplacesTheFirst) {
    with_tree([&](lsm_tree *t) {
        std::string k = "k", v1 = "first", v2 = "2nd";
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v1))), 0);
        EXPECT_EQ(lsm_add(t, ptr(K(k, true)), ptr(K(v2))), 0);  // the call clears the flag
        EXPECT_EQ(t->c0.nr, 1u);
        // Only the entry that remains is accounted: 1 byte of key, 3 of "2nd" and the node. The 5
        // bytes of "first" have been given back.
        EXPECT_EQ(t->c0.bytes, 1u + 3u + LSM_MEM_RB_NODE_SIZE);
        EXPECT_EQ(c0_entries(t), (std::vector<std::pair<std::string, std::string>>{{"k", "2nd"}}));
        EXPECT_EQ(lsm_del(t, ptr(K(k))), 0);
        EXPECT_EQ(c0_entries(t), (std::vector<std::pair<std::string, std::string>>{{"k(del)", ""}}));
        // The entry count stayed at 1 throughout, but both adds and the delete each moved the
        // generation, so it tells of replacements that the count hides.
        EXPECT_EQ(t->levels[0].gen, 3u);  // one per insertion
        return 0;
    });
}

TEST_F(Lsm, UpdateContractViolationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `big` is one byte over LSM_KEY_MAX and serves as a key and as a value, as both are refused
    // at that length. `k7` and `v3` are one byte short of the fixed sizes 8 and 4.
    std::string empty, big(LSM_KEY_MAX + 1, 'x'), k8 = "12345678", k7 = "1234567", v4 = "abcd", v3 = "abc";
    struct {
        const char *name;
        uint32_t key_size, val_size;
        // The table keeps references, so the strings have to be declared before it and outlive it.
        const std::string &key, &val;
    } cases[] = {
        {"empty key", 0, 0, empty, v4},        {"key too long", 0, 0, big, v4},
        {"value too long", 0, 0, k8, big},     {"wrong fixed key size", 8, 4, k7, v4},
        {"wrong fixed value size", 8, 4, k8, v3},
    };
    for (const auto &c : cases) {
        lsm_desc d = desc();
        d.key_size = c.key_size;
        d.val_size = c.val_size;
        EXPECT_DEATH(with_tree(d, [&](lsm_tree *t) { return lsm_add(t, ptr(K(c.key)), ptr(K(c.val))); }),
                     "assertion failed")
            << c.name;
    }
    lsm_desc d = desc();
    d.key_size = 8;
    d.val_size = 4;
    EXPECT_EQ(with_tree(d, [&](lsm_tree *t) { return lsm_del(t, ptr(K(k8))); }), 0);  // tombstone: no value
}

// With a base of 1000 the tenth entry of 100 bytes starts the merge, which fails. From then on
// adds, deletes and flushes return the same error, and updates are turned away before they touch
// c0, so its count and generation stand still.
TEST_F(Lsm, FailedMergeIsStickyAndLeavesC0Alone) {
    merges_.result = AR_E_IO;
    with_tree([&](lsm_tree *t) {
        lsm_set_merge_thresholds(t, 1000, 2);
        fill_c0(t, 1000);  // the crossing update starts the merge
        EXPECT_EQ(lsm_merge_wait(t, 0), AR_E_IO);
        uint32_t nr = t->c0.nr;
        uint64_t gen = t->levels[0].gen;
        std::string k = "late", v = "v";
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), AR_E_IO);
        EXPECT_EQ(lsm_del(t, ptr(K(k))), AR_E_IO);
        EXPECT_EQ(t->c0.nr, nr);
        EXPECT_EQ(t->levels[0].gen, gen);
        EXPECT_EQ(lsm_flush(t), AR_E_IO);
        return 0;
    });
}

// ---- Merge scheduling --------------------------------------------------------------------------

TEST_F(Lsm, ThresholdStartsNamedMergeWithoutWaiting) {
    with_tree([&](lsm_tree *t) {
        lsm_set_merge_thresholds(t, 1000, 2);
        merges_.close();
        // One byte under the threshold of 1000, so no merge may start however long the test
        // yields.
        add_sized(t, "a", 999);
        yield();
        EXPECT_TRUE(merges_.calls.empty());
        add_sized(t, "b", 100);  // 1099 >= 1000: returns before the merge runs
        // Starting a merge only creates its coroutine, which does not run until this one gives up
        // its turn. The busy marks, however, are already set when the update returns.
        EXPECT_TRUE(merges_.calls.empty());
        // A merge of level 0 goes to level 2 and passes through c1, so it claims all three levels.
        // Level 3 remains free for other merges.
        EXPECT_TRUE(t->levels[0].busy && t->levels[1].busy && t->levels[2].busy);
        EXPECT_FALSE(t->levels[3].busy);
        yield();
        EXPECT_EQ(merges_.calls.size(), 1u);
        EXPECT_EQ(merges_.calls[0].lo, 0u);
        EXPECT_EQ(merges_.calls[0].hi, 2u);
        EXPECT_EQ(merges_.calls[0].co_name,
                  "merge lsm tmap lvl 0 to 2, merge_fn " + fn_ptr(reinterpret_cast<const void *>(fake_merge)));
        merges_.open();
        EXPECT_EQ(lsm_merge_wait(t, 0), 0);
        EXPECT_FALSE(t->levels[0].busy || t->levels[1].busy || t->levels[2].busy);
        EXPECT_EQ(t->c0.nr, 0u);
        // The fake merge added both entries of c0 to a level 2 that was empty.
        EXPECT_EQ(t->levels[2].nr, 2u);
        EXPECT_EQ(t->merge_stat.count, 1u);
        return 0;
    });
}

// Suspension is a count, not a switch. After two suspends the first resume leaves it at 1, so
// adding "x" starts nothing; only after the second resume does adding "y" start a merge.
TEST_F(Lsm, SuspendedAutomergeStartsNoMerge) {
    with_tree([&](lsm_tree *t) {
        lsm_set_merge_thresholds(t, 1000, 2);
        lsm_automerge_suspend(t);
        lsm_automerge_suspend(t);
        fill_c0(t, 20000);  // beyond every threshold and the throttle limit
        yield();
        EXPECT_TRUE(merges_.calls.empty());
        lsm_automerge_resume(t);
        add_sized(t, "x", 100);
        yield();
        EXPECT_TRUE(merges_.calls.empty());
        lsm_automerge_resume(t);
        add_sized(t, "y", 100);
        yield();
        EXPECT_EQ(merges_.calls.size(), 1u);
        return lsm_merge_wait_all(t);
    });
}

// A fresh tree has a suspend count of 0, so a resume without its suspend is caught at once rather
// than driving the count negative.
TEST_F(Lsm, ResumeWithoutSuspendIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_tree([&](lsm_tree *t) {
                     lsm_automerge_resume(t);
                     return 0;
                 }),
                 "assertion failed");
}

// The search runs from the deepest level up and skips a level whose target is busy. With levels 2
// and 3 at their thresholds and level 4 busy, 3 is passed over and 2 is returned. The last
// permitted level has no target, so with at most four levels the size of level 3 does not count,
// however large.
TEST_F(Lsm, NeedMergeFindsDeepestLevelAtThreshold) {
    // Base 1000, factor 2: level 0 at 1000, level 2 at 2000, 3 at 4000, 4 at 8000.
    struct level_set {
        uint32_t level;
        uint64_t size;
    };
    struct {
        const char *name;
        uint32_t max_levels;
        uint32_t c0;
        // The order matters: lsm_set_root can raise the levels in use by one at a time, so level 4
        // can be installed only after level 3.
        std::vector<level_set> sizes;  // installed in order, raising the levels in use
        std::vector<uint32_t> busy;
        int expected;
    } cases[] = {
        {"empty", 0, 0, {}, {}, -1},
        {"c0 below", 0, 900, {}, {}, -1},
        {"c0 at threshold", 0, 1000, {}, {}, 0},
        {"c0 with level 2 busy", 0, 1000, {}, {2}, -1},
        {"level 2 into level 3 not yet in use", 0, 0, {{2, 2000}}, {}, 2},
        {"deepest first", 0, 1000, {{2, 2000}, {3, 4000}}, {}, 3},
        {"target busy", 0, 0, {{2, 1999}, {3, 4000}, {4, 0}}, {4}, -1},
        {"target busy, next level up", 0, 1000, {{2, 2000}, {3, 4000}, {4, 0}}, {4}, 2},
        {"last level never merges", 4, 0, {{2, 2000}, {3, 1 << 20}}, {}, 2},
        {"three levels", 3, 1000, {{2, 1 << 20}}, {}, 0},
    };
    for (const auto &c : cases) {
        lsm_desc d = desc();
        d.max_levels = c.max_levels;
        with_tree(d, [&](lsm_tree *t) {
            lsm_set_merge_thresholds(t, 1000, 2);
            // Keeps add_sized from starting a merge of its own. lsm_need_merge still gives its
            // answer while automerge is suspended.
            lsm_automerge_suspend(t);
            if (c.c0)
                add_sized(t, "k", c.c0);
            {
                // lsm_set_root requires the write lock. The inner block releases it again before
                // lsm_need_merge is called.
                evl_write_guard g(&t->lock);
                for (const auto &s : c.sizes)
                    lsm_set_root(t, s.level, 1, s.size ? 4096 : -1, s.size, 1);
            }
            for (uint32_t l : c.busy)
                t->levels[l].busy = 1;
            EXPECT_EQ(lsm_need_merge(t), c.expected) << c.name;
            // No merge coroutine stands behind these marks to clear them, so they are taken back
            // before the tree is finished.
            for (uint32_t l : c.busy)
                t->levels[l].busy = 0;
            return 0;
        });
    }
}

// Level 3 is at its threshold of 4000, so 3 to 4 is chosen first. With c0 at 1000 the update stops
// there. With c0 at 4000, the throttle limit, it looks again and also starts 0 to 2, whose levels
// are disjoint from the first merge.
TEST_F(Lsm, UpdateStartsMoreMergesOnlyAboveThrottleLimit) {
    struct {
        uint32_t c0;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    } cases[] = {
        {1000, {{3, 4}}},          // c0 reached level 0's threshold but not the throttle limit
        {4000, {{3, 4}, {0, 2}}},  // at the throttle limit the update goes on scheduling
    };
    for (const auto &c : cases) {
        // The fixture's record outlives each tree, so calls of the previous case must be dropped.
        // The closed gate then keeps the started merges busy, so that a finished one cannot change
        // what gets scheduled.
        merges_.calls.clear();
        merges_.close();
        with_tree([&](lsm_tree *t) {
            lsm_set_merge_thresholds(t, 1000, 2);
            lsm_automerge_suspend(t);
            // Stops 100 bytes short, so that the single update after the resume is the one that
            // brings c0 to exactly 1000 or 4000.
            fill_c0(t, c.c0 - 100);
            {
                evl_write_guard g(&t->lock);
                lsm_set_root(t, 2, 1, -1, 0, 0);
                lsm_set_root(t, 3, 1, 4096, 4000, 1);
            }
            lsm_automerge_resume(t);
            add_sized(t, "last", 100);
            yield();
            std::vector<std::pair<uint32_t, uint32_t>> got;
            for (const auto &call : merges_.calls)
                got.push_back({call.lo, call.hi});
            EXPECT_EQ(got, c.ranges) << c.c0;
            merges_.open();
            return lsm_merge_wait_all(t);
        });
    }
}

// A merge job with a caller's argument: `arg` is the vector that collects the range and the
// coroutine name, and it has to stay alive until the merge is done.
int job_fn(lsm_tree *, uint32_t lo, uint32_t hi, void *arg) {
    auto *seen = static_cast<std::vector<std::string> *>(arg);
    seen->push_back(std::to_string(lo) + ".." + std::to_string(hi) + " " + evl_co_get_name(nullptr));
    return 0;
}

TEST_F(Lsm, MergeStartWaitsForBusyLevels) {
    with_tree([&](lsm_tree *t) {
        merges_.close();
        lsm_merge_async(t, 2);  // levels 2 and 3 busy
        std::vector<std::string> seen;
        // lsm_merge_async_start blocks while level 3 is busy, so it runs in a coroutine of its own
        // and leaves this one free to open the gate.
        evl_co *starter = spawn([&] {
            lsm_merge_async_start(t, 3, 4, job_fn, &seen);
            return 0;
        });
        yield();
        EXPECT_TRUE(seen.empty());
        EXPECT_FALSE(t->levels[4].busy);  // levels are taken in order: 3 is not free yet
        merges_.open();
        // Joining first makes sure that the second merge has been started; only then does waiting
        // for all merges include it.
        evl_co_join(starter);
        EXPECT_EQ(lsm_merge_wait_all(t), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"3..4 merge lsm tmap lvl 3 to 4, merge_fn " +
                                                   fn_ptr(reinterpret_cast<const void *>(job_fn))}));
        return 0;
    });
}

// ---- Throttle ------------------------------------------------------------------------------------

TEST_F(Lsm, ThrottleWaitsForLevel2MergeAtLimit) {
    // A writer waits only if c0 has reached four times the base and level 2 is merging. When level
    // 2 is idle there is no running merge whose end could wake the writer, so the update goes
    // ahead even at the limit.
    struct {
        const char *name;
        uint32_t c0;
        bool level2_busy;
        bool waits;
    } cases[] = {
        {"at limit, level 2 merging", 4000, true, true},
        {"below limit", 3900, true, false},
        {"at limit, level 2 idle", 4000, false, false},
    };
    for (const auto &c : cases) {
        with_tree([&](lsm_tree *t) {
            lsm_set_merge_thresholds(t, 1000, 2);
            // Suspended automerge does not switch the throttle off. It only makes sure that the
            // merge of level 2, where a case wants one, is started by hand below.
            lsm_automerge_suspend(t);
            fill_c0(t, c.c0);
            merges_.close();
            if (c.level2_busy)
                lsm_merge_async(t, 2);
            bool done = false;
            evl_co *writer = spawn([&] {
                int rc = add_sized(t, "zz", 50);
                done = true;
                return rc;
            });
            yield();
            EXPECT_EQ(done, !c.waits) << c.name;
            // `depth` is the number of writers waiting at this moment, while `count`, checked
            // after the join, keeps the total.
            EXPECT_EQ(t->throttle_stat.depth, c.waits ? 1u : 0u) << c.name;
            merges_.open();
            EXPECT_EQ(evl_co_join(writer), 0);
            EXPECT_EQ(t->throttle_stat.count, c.waits ? 1u : 0u) << c.name;
            lsm_automerge_resume(t);
            return lsm_merge_wait_all(t);
        });
    }
}

// ---- Flush -----------------------------------------------------------------------------------------

int fake_encrypt(ar_io *, void *, const void *, uint32_t len) { return int(len); }

// The limit is inclusive: 16384 bytes stay in c0 and 16385 are merged. With an encrypt callback
// and no LSM_FLAG_ENCR_C0 even 100 bytes are merged, though an empty c0 never needs it. With the
// flag set the size alone decides again.
TEST_F(Lsm, FlushKeepsSmallC0AndMergesTheRest) {
    struct {
        const char *name;
        uint32_t bytes;
        bool encrypt, flag;
        size_t merges;
    } cases[] = {
        {"16384 bytes", 16384, false, false, 0},
        {"16385 bytes", 16385, false, false, 1},
        {"encrypted, no flag", 100, true, false, 1},
        {"encrypted, flag", 100, true, true, 0},
        {"encrypted, flag, 16385 bytes", 16385, true, true, 1},
        {"empty, encrypted, no flag", 0, true, false, 0},
    };
    for (const auto &c : cases) {
        merges_.calls.clear();
        with_tree([&](lsm_tree *t) {
            if (c.encrypt)
                t->encrypt = fake_encrypt;
            if (c.flag)
                t->flags |= LSM_FLAG_ENCR_C0;
            if (c.bytes)
                add_sized(t, "key", c.bytes);
            // Guards the test itself: the boundary cases mean something only if c0 holds exactly
            // the intended number of bytes.
            EXPECT_EQ(t->c0.bytes, c.bytes) << c.name;
            EXPECT_EQ(lsm_flush(t), 0) << c.name;
            EXPECT_EQ(merges_.calls.size(), c.merges) << c.name;
            // After a merge c0 must have no entries; without one its bytes must be unchanged. The
            // counter is chosen to fit the case.
            EXPECT_EQ(c.merges ? t->c0.nr : t->c0.bytes, c.merges ? 0u : c.bytes) << c.name;
            return 0;
        });
    }
}

TEST_F(Lsm, FlushWaitsForRunningMergeAndReturnsItsError) {
    with_tree([&](lsm_tree *t) {
        // 200 bytes are far below the limit for keeping c0, so a flush would start no merge of its
        // own; it has to wait all the same because one is running.
        add_sized(t, "k", 200);
        merges_.close();
        merges_.result = AR_E_IO;
        lsm_merge_async(t, 0);
        bool done = false;
        // Starts at a value that is neither success nor the expected error, so a flush that never
        // stored its result would be noticed.
        int rc = 1;
        evl_co *flusher = spawn([&] {
            rc = lsm_flush(t);
            done = true;
            return 0;
        });
        yield();
        EXPECT_FALSE(done);
        merges_.open();
        evl_co_join(flusher);
        EXPECT_EQ(rc, AR_E_IO);
        return 0;
    });
}

// ---- Clean --------------------------------------------------------------------------------------------

TEST_F(Lsm, CleanEmptiesLevelsWithNewSeq) {
    with_tree([&](lsm_tree *t) {
        fill_c0(t, 500);
        std::string c1k = "frozen", v = "v";
        // Filled directly, since updates go to c0 alone. This does not touch the generation of
        // level 1.
        lsm_mem_tree_add(&t->c1, ptr(K(c1k)), ptr(K(v)));
        {
            evl_write_guard g(&t->lock);
            lsm_set_root(t, 3, 4, -1, 0, 0);  // four levels in use, all disk levels empty
        }
        t->seq = 5;
        uint64_t gen0 = t->levels[0].gen, gen1 = t->levels[1].gen;
        EXPECT_EQ(lsm_clean(t), 0);
        // Disk levels take the new sequence number, 6, as their generation, while the memory
        // levels each step their own by one.
        EXPECT_EQ(t->seq, 6u);
        EXPECT_TRUE(lsm_mem_tree_empty(&t->c0));
        EXPECT_TRUE(lsm_mem_tree_empty(&t->c1));
        EXPECT_EQ(t->c0.bytes, 0u);
        EXPECT_EQ(t->levels[0].gen, gen0 + 1);
        EXPECT_EQ(t->levels[1].gen, gen1 + 1);
        for (uint32_t l : {2u, 3u}) {
            EXPECT_EQ(t->levels[l].root, -1);
            EXPECT_EQ(t->levels[l].gen, 6u);
        }
        // Once the clean is over automerge must not be left suspended, or later updates would
        // never start a merge.
        EXPECT_EQ(t->automerge_suspend, 0);
        // The disk levels had no roots, so there were no pages to give back.
        EXPECT_EQ(store_.calls(store_op::free), 0u);
        std::string k = "again";
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), 0);
        EXPECT_EQ(t->c0.nr, 1u);
        return 0;
    });
}

TEST_F(Lsm, CleanWaitsForRunningMerges) {
    // Leaves c0 full after the merge, so that its being empty at the end is the work of lsm_clean
    // alone.
    merges_.move_c0 = false;
    with_tree([&](lsm_tree *t) {
        fill_c0(t, 300);
        merges_.close();
        lsm_merge_async(t, 0);
        bool done = false;
        evl_co *cleaner = spawn([&] {
            int rc = lsm_clean(t);
            done = true;
            return rc;
        });
        yield();
        EXPECT_FALSE(done);
        // The wait comes before any change: while the merge may still be reading c0, the clean
        // leaves it intact.
        EXPECT_NE(t->c0.nr, 0u);
        merges_.open();
        EXPECT_EQ(evl_co_join(cleaner), 0);
        EXPECT_EQ(t->c0.nr, 0u);
        return 0;
    });
}

// A tree with an error refuses to be cleaned, so cleaning is no way to reset it. Contents and
// sequence number both stay as they were.
TEST_F(Lsm, CleanReturnsStickyErrorAndKeepsContents) {
    with_tree([&](lsm_tree *t) {
        fill_c0(t, 300);
        lsm_set_error(t, AR_E_NO_SPACE);
        lsm_set_error(t, AR_E_IO);  // the first error stays
        uint32_t nr = t->c0.nr;
        EXPECT_EQ(lsm_clean(t), AR_E_NO_SPACE);
        EXPECT_EQ(t->c0.nr, nr);
        EXPECT_EQ(t->seq, 0u);
        return 0;
    });
}

// ---- Roots -------------------------------------------------------------------------------------------

TEST_F(Lsm, SetRootInstallsLevelsAndRaisesCount) {
    with_tree([&](lsm_tree *t) {
        // Held for the whole test, since each lsm_set_root call below requires it.
        evl_write_guard g(&t->lock);
        lsm_set_root(t, 2, 9, 8192, 300, 3);
        EXPECT_EQ(t->nr_levels, 3u);
        lsm_set_root(t, 3, 11, 40960, 700, 5);
        EXPECT_EQ(t->nr_levels, 4u);
        EXPECT_EQ(t->levels[3].gen, 11u);
        EXPECT_EQ(t->levels[3].root, 40960);
        // The totals are sums over the levels: 3 + 5 entries and 300 + 700 bytes, with both memory
        // levels still empty.
        EXPECT_EQ(lsm_get_tree_nr(t), 8u);
        EXPECT_EQ(lsm_get_tree_sz(t), 1000u);
        lsm_set_root(t, 3, 12, -1, 0, 0);
        EXPECT_EQ(t->nr_levels, 4u);  // an emptied level stays in use
        EXPECT_EQ(lsm_get_tree_sz(t), 300u);

        std::string k = "frozen", v = "v";
        lsm_mem_tree_add(&t->c1, ptr(K(k)), ptr(K(v)));
        uint64_t gen1 = t->levels[1].gen;
        // For level 1 the call only means emptying c1. The generation passed in, 0, is ignored and
        // the old one steps by one.
        lsm_set_root(t, 1, 0, -1, 0, 0);
        EXPECT_TRUE(lsm_mem_tree_empty(&t->c1));
        EXPECT_EQ(t->levels[1].gen, gen1 + 1);
        return 0;
    });
}

// Level 0 is refused even with root -1, and level 1 accepts nothing but -1. With three levels in
// use level 4 would leave a gap at 3, and with a maximum of 3 the highest valid index is 2.
TEST_F(Lsm, SetRootContractViolationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *name;
        uint32_t max_levels, level;
        int64_t root;
        bool locked;
    } cases[] = {
        {"level 0", 0, 0, -1, true},
        {"level 1 not empty", 0, 1, 4096, true},
        {"beyond levels in use", 0, 4, 4096, true},
        {"beyond max levels", 3, 3, 4096, true},
        {"lock not held", 0, 2, 4096, false},
    };
    for (const auto &c : cases) {
        lsm_desc d = desc();
        d.max_levels = c.max_levels;
        EXPECT_DEATH(with_tree(d,
                               [&](lsm_tree *t) {
                                   // There is no matching unlock, because the assertion ends the
                                   // child process first.
                                   if (c.locked)
                                       evl_co_write_lock(&t->lock);
                                   lsm_set_root(t, c.level, 1, c.root, 1, 1);
                                   return 0;
                               }),
                     "assertion failed")
            << c.name;
    }
}

// ---- Default space callbacks ---------------------------------------------------------------------------

TEST_F(Lsm, DefaultCallbacksPlaceAtEndAndIgnoreMissingPunch) {
    lsm_desc d = {};
    d.name = "bare";
    with_tree(d, [&](lsm_tree *t) {
        io_.archive_size = 5 * 4096;
        io_.write_error = AR_E_IO;  // the write queue refuses at once
        pagevec v;
        pagevec_init(&v, &io_);
        // Two full payloads make exactly two pages, which the checks below rely on.
        std::vector<uint8_t> buf(2 * PAGEVEC_PAYLOAD, 1);
        EXPECT_EQ(pagevec_from_buf(&v, AR_PAGE_TYPE_LSM_LEAF, buf.data(), uint32_t(buf.size())), 0);
        EXPECT_EQ(t->alloc_pages(t, &v), AR_E_IO);
        EXPECT_EQ(v.pages[0]->offset, 5 * 4096u);
        // The pages are placed and the archive grown from 5 to 7 pages before the write is tried,
        // so a refused write does not take the space back.
        EXPECT_EQ(io_.archive_size, 7 * 4096u);
        pagevec_fini(&v);
        io_.write_error = 0;

        io_.dir_flags = AR_DIR_OBJECT_STORAGE;  // no hole punching there
        // Freeing reports success even though the space cannot be returned, so a merge on such
        // storage does not fail for it.
        EXPECT_EQ(t->free_pages(t, 5, 2), 0);
        io_.dir_flags = 0;
        return 0;
    });
}

// ---- Statistics and dumps ----------------------------------------------------------------------------------

TEST_F(Lsm, StatsDumpLogsOnlyWhatHappened) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        // All counters are still 0, and a dump leaves out every line that would have nothing to
        // report.
        lsm_stats_dump(2, t);
        lsm_rd_stats_dump(2, t);
        EXPECT_EQ(logs.count("lsm#7: tmap"), 0u);

        *lsm_get_wr_stats(t) = 5;
        add_sized(t, "k", 100);
        EXPECT_EQ(lsm_merge(t, 0), 0);
        lsm_stats_dump(2, t);
        EXPECT_EQ(logs.count("lsm#7: tmap writes: 5 pgs", 2), 1u);
        EXPECT_EQ(logs.count("lsm#7: tmap merges: 1 times, ", 2), 1u);
        EXPECT_EQ(logs.count("throttles"), 0u);

        lsm_rd_stats *rd = lsm_get_rd_stats(t);
        *rd = {3, 1, 1};  // leaf, dir, read-ahead
        // Pins the layout: the struct can be read as an array of 64-bit counters with the leaf
        // count first, so reordering its fields would break this.
        EXPECT_EQ(reinterpret_cast<uint64_t *>(rd)[0], 3u);
        lsm_rd_stats_dump(4, t);
        // The share of read-ahead is 1 in 4. Dividing by the sum of all three counters would have
        // given 20%.
        EXPECT_EQ(logs.count("lsm#7: tmap reads: dir=1 leaf=3 ra=1 (25.00%) pgs", 4), 1u);
        return 0;
    });
}

TEST_F(Lsm, DumpCtreesListsC0AndDiskLevels) {
    log_capture logs;
    with_tree([&](lsm_tree *t) {
        add_sized(t, "k", 43);
        {
            evl_write_guard g(&t->lock);
            lsm_set_root(t, 2, 1, 4096, 100, 1);
            lsm_set_root(t, 3, 1, 8192, 200, 1);
        }
        lsm_dump_ctrees(4, t, "after merge");
        return 0;
    });
    EXPECT_EQ(logs.count("after merge"), 1u);
    // The line holds level:bytes pairs. The empty c1 is left out rather than shown as 1:0.
    EXPECT_EQ(logs.count("after merge 0:43 2:100 3:200", 4), 1u);
}

// ---- Page store ---------------------------------------------------------------------------------------------

// A vector of `n` leaf pages, each payload starting with its index.
void make_vec(pagevec *v, ar_io *io, uint32_t n) {
    // The vector is handed back initialized, so each caller has to end it with pagevec_fini.
    pagevec_init(v, io);
    std::vector<uint8_t> buf(size_t(n) * PAGEVEC_PAYLOAD);
    // The mark is the index plus one, so that the first page also differs from the zero fill. It
    // is a single byte and repeats after 255 pages.
    for (uint32_t i = 0; i < n; i++)
        buf[size_t(i) * PAGEVEC_PAYLOAD] = uint8_t(i + 1);
    EXPECT_EQ(pagevec_from_buf(v, AR_PAGE_TYPE_LSM_LEAF, buf.data(), uint32_t(buf.size())), 0);
}

TEST_F(Lsm, PageStoreKeepsLedgerAndChecksConservation) {
    with_tree([&](lsm_tree *t) {
        pagevec v;
        make_vec(&v, &io_, 3);
        EXPECT_EQ(t->alloc_pages(t, &v), 0);
        // The store numbers pages from 1, and a page's offset is its number times 4096.
        EXPECT_EQ(v.pages[0]->offset, 4096u);
        EXPECT_EQ(v.pages[2]->offset, 3 * 4096u);
        pagevec_fini(&v);
        make_vec(&v, &io_, 1);
        EXPECT_EQ(t->alloc_pages(t, &v), 0);
        pagevec_fini(&v);
        // Each pair is the first page and the page count of one allocation; the second one carries
        // on where the first ended.
        EXPECT_EQ(store_.allocations(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 3}, {4, 1}}));
        EXPECT_EQ(store_.page(2)->type, AR_PAGE_TYPE_LSM_LEAF);
        // The payload starts 8 bytes into the page, after its header. Page 2 was the second of its
        // vector, so it carries the mark 2.
        EXPECT_EQ(store_.page(2)->data[8], 2);
        EXPECT_EQ(store_.page(4)->alloc_call, 2u);

        uint8_t buf[4096];
        EXPECT_EQ(store_.read(3 * 4096, buf), 0);
        EXPECT_EQ(ar_page_verify(buf, sizeof buf, 3 * 4096, true), 0);
        EXPECT_EQ(store_.read(9 * 4096, buf), AR_E_NOT_FOUND);

        EXPECT_EQ(t->persist_pages(t, 1, 3), 0);
        EXPECT_EQ(t->free_pages(t, 1, 2), 0);
        EXPECT_EQ(store_.pages_persisted(), 3u);
        EXPECT_EQ(store_.pages_freed(), 2u);
        // check() takes the pages that are still reachable and compares them with those allocated
        // and not freed. Of pages 1 to 4 the first two were freed, so {3, 4} balances.
        EXPECT_TRUE(store_.check({3, 4}).empty());
        EXPECT_EQ(store_.check({4}), (std::vector<std::string>{"page 3 leaked"}));
        EXPECT_EQ(store_.check({2, 3, 4}), (std::vector<std::string>{"reachable page 2 was freed"}));

        // These three calls break the rules on purpose. The callbacks still return 0; the
        // violations are only noted, and check() reports them in the order of the calls, followed
        // by what the final comparison finds.
        EXPECT_EQ(t->free_pages(t, 2, 1), 0);
        EXPECT_EQ(t->free_pages(t, 9, 1), 0);
        EXPECT_EQ(t->persist_pages(t, 1, 1), 0);
        EXPECT_EQ(store_.check({3, 4}),
                  (std::vector<std::string>{"page 2 freed again", "free of page 9 never allocated",
                                            "persist of page 1 after its free", "page 2 freed 2 times"}));
        return 0;
    });
}

TEST_F(Lsm, PageStoreInjectsFaultsAndBlocks) {
    with_tree([&](lsm_tree *t) {
        // The number picks the call that fails, counted per operation: here the second free.
        // Without the last argument the fault strikes once, and with it every later call fails
        // too.
        store_.fail(store_op::free, 2, AR_E_IO);
        store_.fail(store_op::persist, 1, AR_E_NO_SPACE, true);
        pagevec v;
        make_vec(&v, &io_, 2);
        EXPECT_EQ(t->alloc_pages(t, &v), 0);
        pagevec_fini(&v);
        EXPECT_EQ(t->free_pages(t, 1, 1), 0);
        EXPECT_EQ(t->free_pages(t, 2, 1), AR_E_IO);  // once
        EXPECT_EQ(t->free_pages(t, 2, 1), 0);
        EXPECT_EQ(t->persist_pages(t, 1, 1), AR_E_NO_SPACE);
        EXPECT_EQ(t->persist_pages(t, 1, 1), AR_E_NO_SPACE);  // from then on
        // The failed call counts as a call as well, whereas the failed persists below add nothing
        // to the pages persisted.
        EXPECT_EQ(store_.calls(store_op::free), 3u);
        EXPECT_EQ(store_.pages_persisted(), 0u);

        store_.fail(store_op::read, 1, AR_E_CORRUPTED);
        uint8_t buf[4096];
        EXPECT_EQ(store_.read(4096, buf), AR_E_CORRUPTED);

        store_.block(store_op::read);
        store_.delay(store_op::read, 3);
        int rc = 1;
        // A blocked read would stop this coroutine before it reached release(), so another one
        // does the reading. `rc` and `buf` are shared by reference and must last until the join.
        evl_co *reader = spawn([&] {
            rc = store_.read(2 * 4096, buf);
            return 0;
        });
        yield(10);
        EXPECT_EQ(store_.blocked(store_op::read), 1u);
        EXPECT_EQ(rc, 1);
        store_.release(store_op::read);
        evl_co_join(reader);
        EXPECT_EQ(rc, 0);
        // Needed for the last call: the persist fault was set to go on striking, and it would fail
        // this one too.
        store_.clear_faults();
        EXPECT_EQ(t->persist_pages(t, 2, 1), 0);
        return 0;
    });
}

}  // namespace
