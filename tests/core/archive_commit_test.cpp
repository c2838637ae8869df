// Commits over an opened archive: what a commit writes, when one is needed,
// the injected failure countdown, the autocommit on a fake clock and the
// close.
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_commit.h"
#include "core/commit_info.h"
#include "index/lsm.h"
#include "core/write_gate.h"
#include "runtime/evl_timer.h"
#include "support/open_archive_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives commits through an archive in an in-memory store and judges them from outside: by the
// number of write calls the back end counted and by how far next_hdr_commit_seq moved. Archive
// calls run inside co() blocks, as coroutines. The AutocommitTimer fixture adds a fake clock; its
// tests arm the timer in one block, move the clock from outside and close the archive in a later
// block, so the archive pointer lives in the test body between them. Log lines tell an automatic
// commit from a closing one.
class ArchiveCommit : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "commit");
    }

    // Adds both write calls so that a commit counts whichever of the two it uses. The counters run
    // on through the test, so a caller keeps a value from before the step and compares.
    uint64_t writes() { return tb_->calls(test_op::pwrite) + tb_->calls(test_op::pwritev); }
};

// A commit with nothing changed writes nothing; a change is written once.
TEST_F(ArchiveCommit, nothing_changed_writes_nothing) {
    co([&] {
        create_committed();
        for (uint32_t mode : {uint32_t(AR_MODE_APPEND), uint32_t(AR_MODE_REWRITE), uint32_t(AR_MODE_READONLY)}) {
            SCOPED_TRACE(mode);
            archive *ar = opened(mode);
            ASSERT_NE(ar, nullptr);
            uint64_t seq = ar->next_hdr_commit_seq;
            uint64_t w = writes();
            EXPECT_EQ(archive_commit(ar), 0);
            EXPECT_EQ(archive_commit(ar), 0);
            EXPECT_EQ(writes(), w);
            EXPECT_EQ(ar->next_hdr_commit_seq, seq);
            if (mode != AR_MODE_READONLY) {
                ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_LOW), 0);
                EXPECT_EQ(archive_commit(ar), 0);
                EXPECT_GT(writes(), w);
                EXPECT_EQ(ar->next_hdr_commit_seq, seq + 1);
                w = writes();
                EXPECT_EQ(archive_commit(ar), 0);
                EXPECT_EQ(writes(), w);
            }
            EXPECT_EQ(close(ar), 0);
        }
    });
}

// Which commits have work to do.
TEST_F(ArchiveCommit, commit_is_needed_table) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_commit(ar), 0);
        enum busy_map { none, name, unused };
        // Three things make a commit needed: a dirty header, a busy merge together with
        // AR_COMMIT_FLUSH, or AR_COMMIT_FORCE in append mode. The other rows are near misses: a
        // busy name map with flags 0 gives false, and the same map with the flush flag gives true.
        const struct {
            const char *what;
            uint32_t mode;
            bool dirty;
            uint32_t flags;
            busy_map busy;
            bool needed;
        } cases[] = {
            {"clean", AR_MODE_APPEND, false, 0, none, false},
            {"dirty", AR_MODE_APPEND, true, 0, none, true},
            {"merge without flag", AR_MODE_APPEND, false, 0, name, false},
            {"merge of the name map", AR_MODE_APPEND, false, AR_COMMIT_FLUSH, name, true},
            {"merge of the unused map", AR_MODE_APPEND, false, AR_COMMIT_FLUSH, unused, true},
            {"flush, no merge", AR_MODE_APPEND, false, AR_COMMIT_FLUSH, none, false},
            {"forced in append mode", AR_MODE_APPEND, false, AR_COMMIT_FORCE, none, true},
            {"forced in rewrite mode", AR_MODE_REWRITE, false, AR_COMMIT_FORCE, none, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ar->io.mode = c.mode;
            ar->hdr_dirty = c.dirty;
            lsm_tree *t = c.busy == name ? ar->name_map : c.busy == unused ? ar->unused_map : nullptr;
            // A busy mark on one level is enough to count as a running merge. It is taken back
            // after the check, or the later row without a merge would still find it set.
            if (t)
                t->levels[3].busy = 1;
            EXPECT_EQ(commit_is_needed(ar, c.flags), c.needed);
            if (t)
                t->levels[3].busy = 0;
        }
        ar->io.mode = AR_MODE_APPEND;
        ar->hdr_dirty = 0;
        EXPECT_EQ(close(ar), 0);
    });
}

// With a countdown of 2 the first commit works, the second fails with
// -5013, and every later change and commit returns it.
TEST_F(ArchiveCommit, injected_failure_countdown) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        // The threshold of 16 MiB and the delay of 300000 ms are out of reach here, so only the
        // explicit commits use up the countdown of 2.
        ASSERT_EQ(archive_set_autocommit_params(ar, 16 << 20, 300000, 2), 0);
        EXPECT_EQ(archive_commit(ar), 0);
        // Taken after the commit that works, so the equal counts below prove that neither the
        // failed commits nor the close wrote.
        uint64_t w = writes();
        ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_LOW), 0);
        EXPECT_EQ(archive_commit(ar), AR_E_FAULT_INJECTED);
        EXPECT_EQ(log_.count("autocommit failed (fail was injected)", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_check_write(ar), AR_E_FAULT_INJECTED);
        EXPECT_EQ(log_.count("archive write disallowed by previous error: -5013"), 1u);
        EXPECT_EQ(archive_commit(ar), AR_E_FAULT_INJECTED);
        EXPECT_EQ(writes(), w);
        EXPECT_EQ(close(ar), AR_E_FAULT_INJECTED);
        EXPECT_EQ(writes(), w);
    });
}

// The autocommit: armed once the bytes since the last commit reach the
// threshold, it commits after the delay unless a commit came first.
class AutocommitTimer : public ArchiveCommit {
protected:
    void SetUp() override {
        // The clock is faked before the base sets up and restored after it is torn down, so the
        // fixture sees one clock for its whole life.
        evl_fake_clock_enable(1'000'000, 1'700'000'000'000ull);
        ArchiveCommit::SetUp();
    }
    void TearDown() override {
        ArchiveCommit::TearDown();
        evl_fake_clock_disable();
    }

    // Accounts `bytes` written as the allocator would.
    static int account(archive *ar, uint32_t bytes) {
        evl_co_mutex_lock(&ar->space.write_lock);
        int r = ar_autocommit_account(&ar->io, bytes);
        evl_co_mutex_unlock(&ar->space.write_lock);
        return r;
    }

    // Opens a co() block of its own, so it is called between the blocks of a test. Moving the
    // clock alone is not enough: settle gives the timer and the commit it starts the chance to
    // run.
    void advance_ms(uint64_t ms) {
        evl_fake_clock_advance_us(ms * 1000);
        co([] { settle(50); });
    }

    // A new committed archive with an autocommit threshold of 1 MiB and a
    // delay of 1 s, changed since (header dirty). Runs in a coroutine.
    archive *opened_with_autocommit() {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        EXPECT_NE(ar, nullptr);
        if (!ar)
            return nullptr;
        EXPECT_EQ(archive_set_autocommit_params(ar, 1 << 20, 1000, 0), 0);
        EXPECT_EQ(archive_commit(ar), 0);
        // Set by hand after the commit, which would otherwise clear it; without a dirty header the
        // autocommit would have nothing to write.
        ar->hdr_dirty = 1;
        return ar;
    }
};

TEST_F(AutocommitTimer, fires_after_the_delay) {
    archive *ar = nullptr;
    co([&] {
        ar = opened_with_autocommit();
        ASSERT_NE(ar, nullptr);
        // 1048576 - 4096 = 1044480 bytes stay below the threshold; the next 4096 reach it exactly,
        // which is enough to arm the timer.
        ASSERT_EQ(account(ar, (1 << 20) - 4096), 0);
        EXPECT_FALSE(timer_pending(&ar->autocommit_timer));
        ASSERT_EQ(account(ar, 4096), 0);
        EXPECT_TRUE(timer_pending(&ar->autocommit_timer));
    });
    // Checked again because a failed ASSERT inside the lambda leaves only the lambda, not the
    // test.
    ASSERT_NE(ar, nullptr);
    uint64_t seq = ar->next_hdr_commit_seq;
    advance_ms(999);
    EXPECT_EQ(ar->next_hdr_commit_seq, seq);
    advance_ms(1);
    EXPECT_EQ(ar->next_hdr_commit_seq, seq + 1);
    EXPECT_EQ(ar->autocommit_co, nullptr);
    EXPECT_EQ(ar->hdr_dirty, 0);
    EXPECT_EQ(ar->written_since_commit, 0u);
    EXPECT_EQ(log_.count("commit: type=auto: finished"), 1u);
    co([&] { EXPECT_EQ(close(ar), 0); });
}

TEST_F(AutocommitTimer, commit_first_stops_the_timer) {
    archive *ar = nullptr;
    co([&] {
        ar = opened_with_autocommit();
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(account(ar, 1 << 20), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        EXPECT_FALSE(timer_pending(&ar->autocommit_timer));
    });
    ASSERT_NE(ar, nullptr);
    uint64_t seq = ar->next_hdr_commit_seq;
    // Five times the delay, so a timer that was merely put off would show. The log check leaves
    // out the word finished to catch an autocommit that only began.
    advance_ms(5000);
    EXPECT_EQ(ar->next_hdr_commit_seq, seq);
    EXPECT_EQ(log_.count("commit: type=auto"), 0u);
    co([&] { EXPECT_EQ(close(ar), 0); });
}

// A timer that fires while the autocommit is suspended commits nothing.
TEST_F(AutocommitTimer, suspended) {
    archive *ar = nullptr;
    co([&] {
        ar = opened_with_autocommit();
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(account(ar, 1 << 20), 0);
        // Suspended after the timer was armed, so it is the firing that has to be refused, not the
        // arming.
        ar_autocommit_suspend(ar);
    });
    ASSERT_NE(ar, nullptr);
    uint64_t seq = ar->next_hdr_commit_seq;
    advance_ms(1000);
    EXPECT_EQ(ar->next_hdr_commit_seq, seq);
    EXPECT_EQ(ar->autocommit_co, nullptr);
    co([&] {
        ar_autocommit_resume(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// The close commits a change; the archive is then only to be freed.
TEST_F(ArchiveCommit, close_commits) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_commit(ar), 0);
        ASSERT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, "nightly"), 0);
        // Calls archive_close itself rather than the fixture's helper, to look at the archive
        // between the close and the free.
        EXPECT_EQ(archive_close(ar, nullptr), 0);
        EXPECT_FALSE(archive_is_opened(ar));
        EXPECT_EQ(log_.count("commit: type=close: finished"), 1u);
        EXPECT_EQ(archive_free(ar), 0);
        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_STREQ(archive_get_meta(ar, AR_META_DESCRIPTION), "nightly");
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
