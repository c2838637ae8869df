// Map set-up: the nine maps, the after-merge callback, waiting for I/O room
// and for all merges.
#include <zepx/ar_error.h>
#include <zepx/ar_lock.h>

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "index/lsm_umap.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "support/archive_fixture.h"
#include "support/test_backend.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The maps in the order archive_merge_wait_all visits them.
std::vector<lsm_tree *> wait_order(archive *ar) {
    // The `rc` lists and the `last` indexes of the merge-wait test refer to this order: 0 is the
    // name map, 1 the data map and 8 the unused-space map. A change of order in
    // archive_merge_wait_all has to be repeated here.
    return {ar->name_map, ar->data_map,  ar->segment_map, ar->nlink_map, ar->dedup_map,
            ar->slice_map, ar->key_map, ar->witness_map, ar->unused_map};
}

class ArchiveMaps : public archive_fixture {
protected:
    // Runs `fn` on a fresh writable archive numbered 3 with the given
    // features and its maps.
    void with_maps(uint64_t features, const std::function<void(archive *)> &fn) {
        // The base class is named because this method hides the base one, which takes the archive
        // number and the features after the function.
        archive_fixture::with_maps(fn, 3, features);
    }

    // A name-map key of slice 1 (freed with the fixture).
    lsm_key name_key(const char *name) {
        // `n` only points at the caller's string. The returned lsm_key is a copy of the struct,
        // and its data pointer still leads to memory owned through keys_, so callers must not free
        // it or use it after the fixture is gone.
        ar_name n = {const_cast<char *>(name), uint32_t(strlen(name))};
        keys_.push_back(lsm_alloc_item_name_key(1, &n));
        return *keys_.back();
    }

    ~ArchiveMaps() override {
        for (lsm_key *k : keys_)
            evl_free(k);
    }

    // Holds pointers, not structs, so that growth of the vector does not move a key.
    std::vector<lsm_key *> keys_;
};

// The table holds what archive set-up must give each map. A size of 0 does not stand for an empty
// key: the tests below put keys of one and of nine bytes into the keymap, which has 0 for both
// sizes.
TEST_F(ArchiveMaps, NineMapsWithTheirNamesTagsAndCallbacks) {
    with_maps(0, [&](archive *ar) {
        const struct {
            lsm_tree *t;
            const char *name;
            uint8_t tag;
            uint32_t key_size, val_size;
        } maps[] = {
            {ar->name_map, "imap", 'N', 0, 0},
            {ar->slice_map, "smap", 's', 4, 132},
            {ar->data_map, "dmap", 'D', 0, 0},
            {ar->segment_map, "segment_map", 'S', 8, 32},
            {ar->dedup_map, "dedup_map", 'd', 9, 0},
            {ar->nlink_map, "nlink_map", 'L', 0, 0},
            {ar->unused_map, "umap", 'U', 20, 0},
            {ar->key_map, "keymap", 'e', 0, 0},
            {ar->witness_map, "witness", 'n', 0, 0},
        };
        for (const auto &m : maps) {
            // Must stop the test on a missing map, as the checks below read through the pointer.
            ASSERT_NE(m.t, nullptr) << m.name;
            EXPECT_STREQ(m.t->name, m.name);
            EXPECT_EQ(m.t->tag, m.tag) << m.name;
            // The data map's sizes are left out of the check, so the zeros in its row say nothing
            // about it.
            if (m.t != ar->data_map) {
                EXPECT_EQ(m.t->key_size, m.key_size) << m.name;
                EXPECT_EQ(m.t->val_size, m.val_size) << m.name;
            }
            EXPECT_EQ(m.t->max_levels, LSM_MAX_LEVELS) << m.name;
            EXPECT_EQ(m.t->alloc_pages, ar_lsm_alloc_pages) << m.name;
            EXPECT_EQ(m.t->persist_pages, ar_lsm_persist_pages) << m.name;
            EXPECT_EQ(m.t->free_pages, ar_lsm_free_pages) << m.name;
            EXPECT_EQ(m.t->after_merge, ar_lsm_after_merge) << m.name;
            EXPECT_EQ(m.t->cb_ctx, ar) << m.name;
            EXPECT_EQ(m.t->ar_nr, 3u) << m.name;
            // The unused-space map is the only one expected to start with automatic merges
            // suspended.
            EXPECT_EQ(m.t->automerge_suspend, m.t == ar->unused_map ? 1 : 0) << m.name;
        }
        EXPECT_EQ(ar->nlink_map->cmp, ar_link_key_cmp);
        EXPECT_NE(ar->dedup_map->golomb, nullptr) << "the dedup map keeps per-level filters";

        lsm_witness_map *wm = lsm_witness_map_of(ar->witness_map);
        EXPECT_EQ(wm->degree, 2);
        EXPECT_EQ(wm->fanout, 8);
        // The mask goes with the fanout: 8 - 1 = 7. A change of one needs the other.
        EXPECT_EQ(wm->id_mask, 7);
        EXPECT_EQ(wm->hash_alg, 2);
        EXPECT_EQ(wm->hash_size, 32);
        EXPECT_EQ(wm->first_id, 8u);
        EXPECT_EQ(wm->last_id, 0u);
    });
}

TEST_F(ArchiveMaps, PlainSortAtCreationDecidesTheNameOrderForGood) {
    // Path order compares case-insensitively; byte order puts 'B' before 'a'.
    for (bool plain : {false, true}) {
        with_maps(plain ? uint64_t(AR_FEATURE_PLAIN_SORT) : 0, [&](archive *ar) {
            lsm_key a = name_key("a"), b = name_key("B");
            // The sign for comparing "a" with "B". By bytes 0x61 is above 0x42, which gives 1;
            // without regard to case "a" comes before "b", which gives -1.
            int expect = plain ? 1 : -1;
            EXPECT_EQ(ar->name_map->cmp(&a, &b), expect) << plain;
            // Flips the flag in either direction, so both a later switch to plain order and one
            // away from it are shown to have no effect on the comparison.
            ar->features ^= AR_FEATURE_PLAIN_SORT;  // later changes do not matter
            EXPECT_EQ(ar->name_map->cmp(&a, &b), expect) << plain;

            // The map itself keeps its entries in that order.
            lsm_key v = {(uint8_t *)"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 19, 0};
            // "B" goes in first, so in the case-insensitive run finding 'a' in front can only come
            // from sorting.
            ASSERT_EQ(lsm_add(ar->name_map, &b, &v), 0);
            ASSERT_EQ(lsm_add(ar->name_map, &a, &v), 0);
            lsm_mem_node n;
            ASSERT_TRUE(lsm_mem_node_first(&ar->name_map->c0, &n));
            // Both keys are of slice 1, so the first byte that tells them apart is the one where
            // the name starts.
            EXPECT_EQ(n.key.data[ITEM_KEY_OFF_NAME], plain ? 'B' : 'a');
        });
    }
}

// ---- After-merge callback ------------------------------------------------------------

int failing_alloc(lsm_tree *, pagevec *) { return AR_E_NO_SPACE; }

TEST_F(ArchiveMaps, OnlyASuccessfulMergeMarksTheHeaderDirty) {
    with_maps(0, [&](archive *ar) {
        // Only tombstones: the merge drops them and writes nothing.
        lsm_key k = name_key("gone");
        // The key was never added, yet the delete still leaves a tombstone for the merge to work
        // on. The delete alone does not touch the header.
        ASSERT_EQ(lsm_del(ar->name_map, &k), 0);
        EXPECT_EQ(ar->hdr_dirty, 0);
        EXPECT_EQ(lsm_merge(ar->name_map, 0), 0);
        EXPECT_EQ(ar->hdr_dirty, 1) << "the next commit records the new roots";

        // Cleared by hand, so that a mark after the next merge could only come from that merge.
        ar->hdr_dirty = 0;
        uint8_t kb[] = {1}, vb[] = {2};
        lsm_key key = {kb, 1, 0}, val = {vb, 1, 0};
        ASSERT_EQ(lsm_add(ar->key_map, &key, &val), 0);
        // Replaced on this one tree after set-up. A live entry has to be written out, unlike the
        // tombstone above, so this merge does reach the allocation and fails there.
        ar->key_map->alloc_pages = failing_alloc;
        EXPECT_EQ(lsm_merge(ar->key_map, 0), AR_E_NO_SPACE) << "the result is passed on";
        EXPECT_EQ(ar->hdr_dirty, 0) << "a failed merge leaves the header as it was";
    });
}

// ---- Waiting for all merges ----------------------------------------------------------

// A merge job that waits for `go`, then ends with `rc` (made sticky).
struct held_merge {
    evl_co_event go;
    int rc = 0;
    held_merge() { evl_co_event_init(&go, false); }
    // Runs as the merge of tree `t`. `arg` must stay at its address until the job has ended,
    // because the job reads `go` and `rc` through it after an open-ended wait.
    static int job(lsm_tree *t, uint32_t, uint32_t, void *arg) {
        auto *m = static_cast<held_merge *>(arg);
        (void)evl_co_event_wait_timeout(&m->go, EVL_NO_TIMEOUT);
        // The error is put on the tree before the job returns, so a waiter that looks only after
        // the end of the merge still finds it. A result of 0 goes the same way.
        lsm_set_error(t, m->rc);
        return m->rc;
    }
};

TEST_F(ArchiveMaps, MergeWaitAllReturnsTheFirstFailingMapAtOnce) {
    // A merge runs on every map; they end one by one in the order of the
    // wait, with these results. The wait returns the first failure without
    // waiting for the maps after it.
    const struct {
        const char *what;
        std::vector<int> rc;  // per map in wait order
        int expect;
        size_t last;          // the map after whose merge the wait returns
    } cases[] = {
        {"all succeed", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 8},
        {"the data map fails", {0, AR_E_IO, 0, 0, 0, 0, 0, 0, 0}, AR_E_IO, 1},
        {"the name map fails first", {AR_E_NO_SPACE, AR_E_IO, 0, 0, 0, 0, 0, 0, 0}, AR_E_NO_SPACE, 0},
        {"the unused-space map fails last", {0, 0, 0, 0, 0, 0, 0, 0, AR_E_CORRUPTED}, AR_E_CORRUPTED, 8},
    };
    for (const auto &c : cases) {
        with_maps(0, [&](archive *ar) {
            std::vector<lsm_tree *> maps = wait_order(ar);
            // Created at full size and never grown: the running jobs hold pointers to the
            // elements.
            std::vector<held_merge> merges(maps.size());
            for (size_t i = 0; i < maps.size(); i++) {
                // Set before the start, since the job may read it as soon as its event is
                // signalled.
                merges[i].rc = c.rc[i];
                lsm_merge_async_start(maps[i], 2, 3, held_merge::job, &merges[i]);
            }
            bool done = false;
            // Starts at 1, a value no row expects, so a wait that never stored its result cannot
            // pass for a success.
            int rc = 1;
            evl_co *waiter = spawn([&] {
                rc = archive_merge_wait_all(ar);
                done = true;
            });
            // Releases one merge per round, up to the one that should end the wait. For the
            // failing data map, `last` is 1: the waiter is still blocked before the name map and
            // before the data map end, then returns AR_E_IO while the other seven merges are still
            // held.
            for (size_t i = 0; i <= c.last; i++) {
                settle();
                EXPECT_FALSE(done) << c.what << ": returned before the merge of " << maps[i]->name << " ended";
                evl_co_event_signal(&merges[i].go);
            }
            settle();
            EXPECT_TRUE(done) << c.what;
            EXPECT_EQ(rc, c.expect) << c.what;
            // The merges after `last` are still waiting for their event. They have to be let go
            // even when the wait returned early, or the drain below would hang.
            for (held_merge &m : merges)
                evl_co_event_signal(&m.go);
            evl_co_join(waiter);
            // Every job must be over before `merges` goes out of scope at the end of the lambda.
            for (lsm_tree *t : maps)
                (void)lsm_merge_wait_all(t);  // drains the released merges; some failed on purpose
        });
    }
}

TEST_F(ArchiveMaps, MergeWaitAllRefusesAnArchiveWithoutMaps) {
    log_capture cap;
    run([&] {
        // An archive that was only allocated has no maps yet, so the wait must refuse it before it
        // looks at any tree. The refusal is logged once.
        archive *ar = archive_alloc();
        EXPECT_EQ(archive_merge_wait_all(ar), AR_E_INVALID);
        archive_free(ar);
        return 0;
    });
    EXPECT_EQ(cap.count("archive_merge_wait_all", 0), 1u);
}

// ---- Waiting for I/O room ------------------------------------------------------------

TEST_F(ArchiveMaps, TreeWritersWaitOnceForIoRoom) {
    // A writer waits only when three things hold together: no write error, no room in the queues
    // and a write queue over its limit. The first row has all three, and each of the others
    // changes just one of them.
    const struct {
        const char *what;
        int write_error;
        bool room;
        bool over_limit;
        bool waits;
    } cases[] = {
        {"no room and over the limit", 0, false, true, true},
        {"a write error", AR_E_IO, false, true, false},
        {"room in the queues", 0, true, true, false},
        {"under the limit", 0, false, false, false},
    };
    for (const auto &c : cases) {
        with_maps(0, [&](archive *ar) {
            ar->write_error = c.write_error;
            // A write count at the kick threshold leaves no room, and 0 leaves room.
            ar->io.write_bytes = c.room ? 0 : ar->io.kick_threshold;
            ar->sg_write_queue_bytes = c.over_limit ? uint32_t(4 * ar->io.kick_threshold + (16u << 20)) : 0;
            // Checks the made-up counters against the real predicates, so that a change of
            // thresholds fails here and does not quietly turn a row into a different case.
            ASSERT_EQ(ar_io_write_has_room(&ar->io), c.room) << c.what;
            ASSERT_EQ(write_queue_over_limit(ar), c.over_limit) << c.what;
            bool done = false;
            evl_co *writer = spawn([&] {
                delay_for_io_room(ar);
                done = true;
            });
            settle();
            EXPECT_EQ(done, !c.waits) << c.what;
            // One wake-up ends the wait, whatever the state then.
            evl_co_waitqueue_wakeup_all(&ar->io_room_wq);
            evl_co_join(writer);
            EXPECT_TRUE(done);
            // The byte counts were made up and no I/O stands behind them, so they go back to zero
            // before the archive is torn down.
            ar->io.write_bytes = 0;
            ar->sg_write_queue_bytes = 0;
        });
    }
}

// ---- Tree pages through the archive's allocator -----------------------------------

// A new archive in append mode on an in-memory back end, its maps created;
// tree pages go through the space callbacks into the real allocator and
// the I/O object.
class ArchiveMapsSpace : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        // The page cache is shared by the whole process. It is reset before and after each test so
        // that no page carries over between archives, and the reset in the tear-down runs while
        // the runtime is still up.
        ar_reset_global_page_cache();
    }
    void TearDown() override {
        ar_reset_global_page_cache();
        runtime_fixture::TearDown();
    }

    void with_archive(const std::function<void(archive *)> &fn) {
        int r = run([&] {
            ar_io_dir *dir = tb_.open_root();
            archive *ar = archive_alloc();
            ar_io_set_dir(&ar->io, dir, "maps.zepx", AR_MODE_APPEND);
            ar->io.flags |= AR_IO_UNLINK_ON_FINI;  // never committed
            archive_maps_create(ar);
            fn(ar);
            // The order of the tear-down matters. These trees go first, while the allocator is
            // still there. The unused-space map records the space the allocator gets back, so it
            // has to outlive ar_alloc_fini and comes last. The witness map is missing from the
            // list because it has its own fini.
            for (lsm_tree *t : {ar->name_map, ar->slice_map, ar->data_map, ar->segment_map, ar->dedup_map,
                                ar->nlink_map, ar->key_map})
                lsm_fini(t);
            lsm_witness_map_fini(lsm_witness_map_of(ar->witness_map));
            // Ends any merge of this map before the allocator goes away, since its tree pages come
            // from that same allocator.
            lsm_merge_abort(ar->unused_map);
            ar_alloc_fini(ar);
            lsm_fini(ar->unused_map);
            int rc = archive_free(ar);
            ar_io_dir_put(dir);
            return rc;
        });
        EXPECT_EQ(r, 0);
    }

    // Pads with zeros to eight digits, so byte order equals number order: 1234 gives "k00001234".
    static std::string key_of(uint32_t i) {
        char b[16];
        snprintf(b, sizeof(b), "k%08u", i);
        return b;
    }

    test_backend tb_;
};

TEST_F(ArchiveMapsSpace, MergedTreesTakeAndReturnArchivePages) {
    with_archive([&](archive *ar) {
        lsm_tree *t = ar->key_map;
        // Keys of 9 bytes and values of 100 make 327,000 bytes, far more than one page of 4096
        // holds, so the tree spans many pages.
        const uint32_t n = 3000;
        std::string value(100, 'v');
        for (uint32_t i = 0; i < n; i++) {
            std::string k = key_of(i);
            lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
            lsm_key val = {(uint8_t *)value.data(), uint32_t(value.size()), 0};
            ASSERT_EQ(lsm_add(t, &key, &val), 0);
        }
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(ar->hdr_dirty, 1);
        EXPECT_TRUE(ar->space.pending.empty()) << "every written page was persisted";
        // The archive is new and only this tree was written, so the tail is also the number of
        // pages the tree took.
        uint64_t pages = ar->space.data_tail;
        EXPECT_GT(pages, 1u);
        EXPECT_EQ(lsm_get_tree_sz(t), pages * 4096) << "the tree holds every page taken from the tail";
        ar_space_usage u;
        archive_get_space_usage(ar, &u);
        EXPECT_EQ(u.meta, pages * 4096) << "the space accounting counts the tree";
        EXPECT_EQ(check_space_usage(ar, &u), 0);

        // The tree reads back from the pages the allocator handed out.
        lsm_iter it;
        lsm_iter_init(t, &it);
        // The first key, one from the middle and the last key, to reach both ends of the tree.
        for (uint32_t i : {0u, 1234u, n - 1}) {
            std::string k = key_of(i);
            lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
            ASSERT_EQ(lsm_lookup_eq(&it, &key), 1) << k;
            EXPECT_EQ(std::string((char *)it.val.data, it.val.len), value);
        }
        // Released before the merge below gives back the pages the iterator read from.
        lsm_iter_release(&it);

        // Deleting everything merges into nothing: the old tree's pages go
        // back to the allocator as unused space.
        for (uint32_t i = 0; i < n; i++) {
            std::string k = key_of(i);
            lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
            ASSERT_EQ(lsm_del(t, &key), 0);
        }
        ar->hdr_dirty = 0;
        ASSERT_EQ(lsm_merge(t, 0), 0);
        EXPECT_EQ(ar->hdr_dirty, 1);
        EXPECT_EQ(lsm_get_tree_sz(t), 0u);
        EXPECT_EQ(ar->space.data_tail, pages) << "nothing new was written";
        // Every page taken from the tail has to turn up as unused, so the space given back equals
        // the tree's former size exactly.
        EXPECT_EQ(ar->space.unused_bytes, pages * 4096);
        EXPECT_GT(lsm_nonempty(ar->unused_map), 0);
        archive_get_space_usage(ar, &u);
        EXPECT_EQ(u.meta, 0u);
        EXPECT_EQ(check_space_usage(ar, &u), 0);
    });
}

TEST_F(ArchiveMapsSpace, PlainSortIsRefusedOnceTheNameMapHasDiskTrees) {
    log_capture cap;
    with_archive([&](archive *ar) {
        // The key is seven zero bytes followed by the name. It is built from a count because a
        // literal would end at its first zero byte.
        std::string k = std::string(7, '\0') + "name", v(19, '\0');
        lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
        lsm_key val = {(uint8_t *)v.data(), uint32_t(v.size()), 0};
        ASSERT_EQ(lsm_add(ar->name_map, &key, &val), 0);
        EXPECT_EQ(archive_set_plain_sort(ar), 0) << "entries in memory only";
        // Takes back the flag that the successful call set, so the last check can tell that the
        // refused call did not set it again.
        ar->features &= ~uint64_t(AR_FEATURE_PLAIN_SORT);
        // Moves the entry from memory into a disk tree, which is the only thing that changes
        // between the accepted call and the refused one.
        ASSERT_EQ(lsm_merge(ar->name_map, 0), 0);
        EXPECT_EQ(archive_set_plain_sort(ar), AR_E_INVALID);
        EXPECT_FALSE(ar->features & AR_FEATURE_PLAIN_SORT);
    });
}

}  // namespace
