// Transactions, named locks and progress reports.
#include <zepx/ar_error.h>
#include <zepx/ar_lock.h>

#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/progress.h"
#include "runtime/evl_co.h"
#include "runtime/evl_timer.h"
#include "support/archive_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Gives the keys in the order the tree itself iterates. The length comes from the entry, not from
// a terminator, so an empty key and a key holding a zero byte come through unchanged.
std::vector<std::string> tree_keys(const ar_lock_tree &tree) {
    std::vector<std::string> keys;
    for (const ar_lock_entry *e : tree.entries)
        keys.emplace_back(reinterpret_cast<const char *>(e->key()), e->len);
    return keys;
}

class ArchiveLock : public archive_fixture {
protected:

    // Runs `fn` in a coroutine with an empty lock tree, which it must leave
    // empty.
    void with_tree(const std::function<void(ar_lock_tree *)> &fn) {
        // The tree lives on this coroutine's stack and `fn` hands out references to its own
        // locals, so `fn` has to join what it spawns before it returns.
        run([&] {
            ar_lock_tree tree;
            ar_lock_tree_init(&tree);
            fn(&tree);
            EXPECT_TRUE(tree.entries.empty());
            ar_lock_tree_fini(&tree);
            return 0;
        });
    }
};

// ---- Named locks ----------------------------------------------------------------

TEST_F(ArchiveLock, ReadersShareOneEntryUntilTheLastUnlock) {
    with_tree([&](ar_lock_tree *tree) {
        ar_lock_entry *first = nullptr, *second = nullptr;
        // Both coroutines end without unlocking. A read hold belongs to the entry and not to the
        // coroutine that took it, so the test body can release both below.
        evl_co *a = spawn([&] { first = ar_lock_read(nullptr, tree, "name", 4); });
        evl_co *b = spawn([&] { second = ar_lock_read(nullptr, tree, "name", 4); });
        evl_co_join(a);
        evl_co_join(b);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, second) << "one entry per key";
        EXPECT_EQ(first->refs, 2u);
        EXPECT_EQ(tree->entries.size(), 1u);

        // `first` and `second` are the same pointer. It stays valid here because one of the two
        // references is left; after the second unlock the entry is out of the tree and neither
        // pointer is used again.
        ar_unlock_read(nullptr, first);
        ASSERT_EQ(tree->entries.size(), 1u) << "the second reader still holds it";
        EXPECT_EQ(second->refs, 1u);
        ar_unlock_read(nullptr, second);
        EXPECT_TRUE(tree->entries.empty());
    });
}

TEST_F(ArchiveLock, KeysOrderByLengthThenBytes) {
    with_tree([&](ar_lock_tree *tree) {
        // Inserted out of order; prefixes of each other are distinct keys.
        const std::vector<std::string> keys = {"ab", "b", std::string("\xff", 1), "abc", "a", "ba",
                                               "aa", std::string("\0", 1), ""};
        std::vector<ar_lock_entry *> held;
        for (const std::string &k : keys)
            held.push_back(ar_lock(nullptr, tree, k.data(), uint32_t(k.size())));
        // Length decides first: the empty key, then the one-byte keys 00, 61, 62, ff, then the
        // two-byte keys, then "abc". Plain string order would put "aa" before "b". That ff comes
        // last shows that bytes compare as unsigned values.
        EXPECT_EQ(tree_keys(*tree), (std::vector<std::string>{"", std::string("\0", 1), "a", "b",
                                                              std::string("\xff", 1), "aa", "ab", "ba", "abc"}));
        for (ar_lock_entry *e : held)
            EXPECT_EQ(e->refs, 1u);
        // Released in the order of insertion, which differs from the tree order, so entries leave
        // from the middle of the tree as well as from its ends.
        for (ar_lock_entry *e : held)
            ar_unlock(nullptr, e);
    });
}

TEST_F(ArchiveLock, WriterExcludesOthersAndWaitersKeepTheEntry) {
    with_tree([&](ar_lock_tree *tree) {
        std::vector<std::string> order;
        ar_lock_entry *w = ar_lock_write(nullptr, tree, "k", 1);
        // The reader is spawned before the writer, and the order expected at the end relies on it:
        // they queue on the entry in this sequence.
        evl_co *reader = spawn([&] {
            ar_lock_entry *e = ar_lock_read(nullptr, tree, "k", 1);
            order.push_back("reader");
            ar_unlock_read(nullptr, e);
        });
        evl_co *writer = spawn([&] {
            ar_lock_entry *e = ar_lock_write(nullptr, tree, "k", 1);
            order.push_back("writer");
            ar_unlock_write(nullptr, e);
        });
        // Another key is not held up.
        evl_co *other = spawn([&] {
            ar_lock_entry *e = ar_lock_write(nullptr, tree, "j", 1);
            order.push_back("other");
            ar_unlock_write(nullptr, e);
        });
        settle();
        EXPECT_EQ(order, std::vector<std::string>{"other"});
        // One reference for the holder `w` and one for each of the two blocked coroutines. The
        // writer of "j" counts on an entry of its own.
        EXPECT_EQ(w->refs, 3u) << "waiters hold references";

        // The count drops from 3 to 2, so the entry must survive the unlock; removing it here
        // would leave the two waiters blocked on an entry that is gone.
        ar_unlock_write(nullptr, w);
        ASSERT_EQ(tree->entries.size(), 1u) << "the waiters keep the entry";
        evl_co_join(reader);
        evl_co_join(writer);
        evl_co_join(other);
        EXPECT_EQ(order, (std::vector<std::string>{"other", "reader", "writer"}));
    });
}

// ---- Transactions ---------------------------------------------------------------

TEST_F(ArchiveLock, FinishKeepsTheFirstErrorAndMarksTheHeader) {
    // `kept` is the write error present before the change starts and `rc` the result handed to the
    // finish. With AR_E_NO_SPACE kept and AR_E_IO passed in, AR_E_NO_SPACE stays. Both kinds of
    // finish record an error; they differ only in the dirty mark, which the normal finish sets
    // even when `rc` is a failure.
    const struct {
        int kept, rc;
        bool readonly;
        int expect_error;
        uint8_t expect_dirty;
    } cases[] = {
        {0, 0, false, 0, 1},
        {0, AR_E_NOT_FOUND, false, AR_E_NOT_FOUND, 1},
        {AR_E_NO_SPACE, AR_E_IO, false, AR_E_NO_SPACE, 1},
        {0, 0, true, 0, 0},
        {0, AR_E_IO, true, AR_E_IO, 0},
        {AR_E_NO_SPACE, AR_E_IO, true, AR_E_NO_SPACE, 0},
    };
    // Each row has its own with_archive call, since the error and the dirty mark left by one row
    // would spoil the next.
    for (const auto &c : cases) {
        with_archive([&](archive *ar) {
            ar->write_error = c.kept;
            EXPECT_FALSE(ar_in_transaction(ar));
            ar_transaction_start(ar);
            EXPECT_TRUE(ar_in_transaction(ar));
            if (c.readonly)
                ar_transaction_finish_readonly(ar, c.rc);
            else
                ar_transaction_finish(ar, c.rc);
            EXPECT_EQ(ar->write_error, c.expect_error) << c.kept << " " << c.rc << " " << c.readonly;
            EXPECT_EQ(ar->hdr_dirty, c.expect_dirty) << c.kept << " " << c.rc << " " << c.readonly;
            EXPECT_FALSE(ar_in_transaction(ar)) << "the shared lock is released";
        });
    }
}

TEST_F(ArchiveLock, ExclusiveStartWaitsForChangesAndHoldsNewOnesBack) {
    with_archive([&](archive *ar) {
        std::vector<std::string> order;
        ar_transaction_start(ar);  // a running change
        evl_co *excl = spawn([&] {
            ar_exclusive_start(ar);
            order.push_back("exclusive");
            // The exclusive side does not count as being in a transaction: ar_in_transaction
            // answers for the shared hold only.
            EXPECT_FALSE(ar_in_transaction(ar));
            // Gives the late coroutines a chance to run while the lock is held exclusively. If one
            // got in, its entry would land between "exclusive" and "exclusive end" and the check
            // of order[1] would fail.
            settle();
            order.push_back("exclusive end");
            ar_exclusive_end(ar);
        });
        // Lets the exclusive start queue up before the late ones are spawned; otherwise they could
        // join the running change and finish ahead of it.
        settle();
        evl_co *late_change = spawn([&] {
            ar_transaction_start(ar);
            order.push_back("late change");
            ar_transaction_finish_readonly(ar, 0);
        });
        evl_co *late_group = spawn([&] {
            archive_transaction_start(ar);
            order.push_back("late group");
            archive_transaction_finish(ar);
        });
        settle();
        EXPECT_TRUE(order.empty()) << "the exclusive start waits, new ones wait behind it";

        // The read-only finish, here and in the late change, is what lets the last check expect a
        // clean header.
        ar_transaction_finish_readonly(ar, 0);
        evl_co_join(excl);
        evl_co_join(late_change);
        evl_co_join(late_group);
        // Only the first two places are checked. The late change and the late group both take the
        // lock shared, so their order is left open.
        ASSERT_EQ(order.size(), 4u);
        EXPECT_EQ(order[0], "exclusive");
        EXPECT_EQ(order[1], "exclusive end");
        EXPECT_EQ(ar->hdr_dirty, 0);
    });
}

TEST_F(ArchiveLock, ExclusiveStartWaitsForHostGroups) {
    with_archive([&](archive *ar) {
        bool exclusive = false;
        EXPECT_EQ(archive_transaction_start(ar), 0);
        // The same coroutine starts a second group while the first is open. It must return at
        // once, and each start needs a finish of its own before the exclusive side gets in.
        EXPECT_EQ(archive_transaction_start(ar), 0) << "host groups overlap";
        evl_co *excl = spawn([&] {
            ar_exclusive_start(ar);
            exclusive = true;
            ar_exclusive_end(ar);
        });
        settle();
        EXPECT_FALSE(exclusive);
        EXPECT_EQ(archive_transaction_finish(ar), 0);
        settle();
        EXPECT_FALSE(exclusive) << "one group is still open";
        EXPECT_EQ(archive_transaction_finish(ar), 0);
        evl_co_join(excl);
        EXPECT_TRUE(exclusive);
    });
}

// ---- Progress -------------------------------------------------------------------

class Progress : public ::testing::Test {
protected:
    // The clock starts at 10,000,000 microseconds, which is the 10,000 ms that the check of
    // last_time_ms builds on.
    void SetUp() override { evl_fake_clock_enable(10'000'000, 0); }
    void TearDown() override { evl_fake_clock_disable(); }

    // `user` must point to a vector that outlives the progress object. The callback reads the
    // permille from the object, so the new value has to be stored before the call.
    static void count_call(ar_progress *p) { static_cast<std::vector<uint32_t> *>(p->user)->push_back(p->permille); }
};

TEST_F(Progress, ReportsAdvanceOnlyAndAtMostOnceASecond) {
    struct step {
        uint64_t advance_ms;
        uint64_t current;
        uint64_t expect_current;
        uint32_t expect_permille;
        size_t expect_calls;
    };
    // The clock moves by advance_ms before each report. The total is 1000, so the permille equals
    // the position up to the end. A skipped report still stores the position but leaves the
    // permille: after position 3 it is still 1. Past the total, 1001 is stored as the position
    // while the permille stays at 1000, and no call follows.
    const step steps[] = {
        {0, 1, 1, 1, 1},          // first report
        {0, 1, 1, 1, 1},          // no advance: ignored
        {0, 2, 2, 1, 1},          // within the second: skipped
        {999, 3, 3, 1, 1},        // still within it
        {1, 4, 4, 4, 2},          // a second after the report
        {0, 0, 4, 4, 2},          // going back: ignored
        {0, 1000, 1000, 1000, 3}, // the final report comes at once
        {5000, 1001, 1001, 1000, 3},
        {0, 5000, 5000, 1000, 3},
    };
    std::vector<uint32_t> calls;
    ar_progress p = {};
    p.cb = count_call;
    p.user = &calls;
    ar_progress_set_total(&p, 1000);
    for (const step &s : steps) {
        evl_fake_clock_advance_us(s.advance_ms * 1000);
        ar_progress_report(&p, s.current);
        EXPECT_EQ(p.current, s.expect_current) << s.current;
        EXPECT_EQ(p.permille, s.expect_permille) << s.current;
        EXPECT_EQ(calls.size(), s.expect_calls) << s.current;
    }
    EXPECT_EQ(calls, (std::vector<uint32_t>{1, 4, 1000}));
    // The last call came after 999 + 1 ms. The later 5000 ms do not show, because the reports
    // after them made no call.
    EXPECT_EQ(p.last_time_ms, 10'000 + 1000);
}

TEST_F(Progress, WithoutTotalOrCallback) {
    std::vector<uint32_t> calls;
    ar_progress p = {};
    p.cb = count_call;
    p.user = &calls;
    ar_progress_report(&p, 10);
    ar_progress_advance(&p, 5);
    EXPECT_EQ(p.current, 15u) << "the position is recorded without a total";
    EXPECT_EQ(p.permille, 0u);
    EXPECT_TRUE(calls.empty());

    // Without a callback every new permille is recorded, unthrottled.
    ar_progress q = {};
    ar_progress_set_total(&q, 100);
    ar_progress_report(&q, 1);
    // The clock has not moved since the first report, so with a callback this one would be skipped
    // and the permille would stay at 10.
    ar_progress_report(&q, 2);
    EXPECT_EQ(q.permille, 20u);
    ar_progress_done(&q);
    EXPECT_EQ(q.current, 100u);
    EXPECT_EQ(q.permille, 1000u);

    // A position near the top of the range still gives its permille.
    ar_progress r = {};
    // The product 2^61 * 1000 does not fit in 64 bits, so multiplying before dividing by the total
    // would wrap and miss the expected 500.
    ar_progress_set_total(&r, uint64_t(1) << 62);
    ar_progress_report(&r, uint64_t(1) << 61);
    EXPECT_EQ(r.permille, 500u);
}

TEST_F(Progress, ResetStartsOverButKeepsTheReportTime) {
    std::vector<uint32_t> calls;
    ar_progress p = {};
    p.cb = count_call;
    p.user = &calls;
    ar_progress_set_total(&p, 10);
    // Non-zero counters, so that the zeros after the reset show that it cleared them.
    ar_progress_add_read(&p, 7);
    ar_progress_add_written(&p, 9);
    ar_progress_done(&p);
    ASSERT_EQ(calls.size(), 1u);

    ar_progress_reset(&p);
    EXPECT_EQ(p.bytes_read, 0u);
    EXPECT_EQ(p.bytes_written, 0u);
    EXPECT_EQ(p.current, 0u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.permille, 0u);
    // The reset cleared the total too, and without one no permille is worked out.
    ar_progress_set_total(&p, 10);
    ar_progress_report(&p, 5);
    EXPECT_EQ(calls.size(), 1u) << "within a second of the last report";
    // Reaching the total gets past the one-second limit. The second 1000 counts as new because the
    // reset took the permille back to 0.
    ar_progress_done(&p);
    EXPECT_EQ(calls, (std::vector<uint32_t>{1000, 1000}));

    ar_progress_report(nullptr, 5);  // no sink: nothing happens
    ar_progress_done(nullptr);
}

}  // namespace
