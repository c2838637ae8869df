// The default space callbacks of a tree without its own: pages placed at the
// end of the I/O object's space, freed pages punched out of the volumes.

#include "index/lsm.h"
#include "index/lsm_iter.h"

#include <zepx/ar_error.h>

#include "io/archive_io.h"
#include "io/page_cache.h"
#include "support/io_store_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class LsmDefaultSpace : public io_store_fixture {
protected:
    void SetUp() override {
        io_store_fixture::SetUp();
        ar_reset_global_page_cache();
        open_store(store_kind::memory, "lsm-space-");
    }

    void TearDown() override {
        ar_reset_global_page_cache();
        io_store_fixture::TearDown();
    }

    // A tree with the default callbacks; merges are started by the test.
    lsm_tree *create(ar_io *io) {
        lsm_desc d = {};
        d.name = "smap";
        d.tag = 'S';
        lsm_tree *t = lsm_create(io, &d);
        lsm_automerge_suspend(t);
        return t;
    }

    // Adds keys [from, to) and merges c0 into the disk levels.
    static int add_merge(lsm_tree *t, int from, int to) {
        for (int i = from; i < to; i++) {
            char key[16];
            snprintf(key, sizeof key, "key%06d", i);
            lsm_key k = {reinterpret_cast<uint8_t *>(key), 9, 0}, v = k;
            if (int rc = lsm_add(t, &k, &v))
                return rc;
        }
        return lsm_merge(t, 0);
    }

    static int count_live(lsm_tree *t) {
        lsm_iter it;
        lsm_iter_init(t, &it);
        uint8_t none = 0;
        lsm_key first = {&none, 0, 0};
        int n = 0, rc = lsm_lookup_ge(&it, &first, nullptr);
        for (; rc == 1; rc = lsm_lookup_next(&it))
            n++;
        lsm_iter_release(&it);
        return rc < 0 ? rc : n;
    }
};

// A merge frees the tree it replaced while that tree's pages may still wait
// in the write queue, before any volume of the I/O object exists: nothing
// is on storage yet, so there is nothing to punch.
TEST_F(LsmDefaultSpace, FreeBeforeAnyVolumeExistsPunchesNothing) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE | AR_MODE_CREATE);
        lsm_tree *t = create(&io);
        EXPECT_EQ(add_merge(t, 0, 100), 0);
        EXPECT_EQ(add_merge(t, 100, 200), 0);  // frees the first tree
        EXPECT_EQ(t->error, 0);
        EXPECT_EQ(count_live(t), 200);
        EXPECT_EQ(tb_->calls(test_op::punch_hole), 0u);
        lsm_fini(t);
        lsm_free(t);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Once the pages are on storage, the replaced tree's range is punched; a
// back end that cannot punch keeps the bytes and the merge still succeeds.
TEST_F(LsmDefaultSpace, FreeAfterWritesPunchesTheRangeOrKeepsItWithoutPunching) {
    for (bool can_punch : {true, false}) {
        SCOPED_TRACE(can_punch ? "punch_hole" : "no punch_hole");
        if (!can_punch)
            tb_->drop_slot(test_op::punch_hole);
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_REWRITE | AR_MODE_CREATE, 0, next_name("lsm-space-"));
            lsm_tree *t = create(&io);
            EXPECT_EQ(add_merge(t, 0, 100), 0);
            int64_t old_root = t->levels[2].root;
            EXPECT_EQ(ar_io_write_sync(&io), 0);
            tb_->clear_log();
            EXPECT_EQ(add_merge(t, 100, 200), 0);
            EXPECT_EQ(t->error, 0);
            EXPECT_EQ(count_live(t), 200);
            uint64_t punched = 0;
            for (const test_call &c : tb_->log())
                if (c.op == test_op::punch_hole && c.offset == uint64_t(old_root))
                    punched++;
            EXPECT_EQ(punched, can_punch ? 1u : 0u);
            lsm_fini(t);
            lsm_free(t);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

}  // namespace
