// The write gate, write errors, the per-archive limit and the global limit.
#include <zepx/archive.h>

#include <zepx/ar_error.h>

#include "core/archive.h"
#include "core/write_gate.h"
#include "runtime/evl_co.h"
#include "core/archive_lock.h"
#include "support/archive_fixture.h"
#include "support/open_archive_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

class WriteGate : public archive_fixture {
protected:
    void TearDown() override {
        archive_set_global_memory_limit(UINT64_MAX);
        ar_sg_write_queue = 0;
        archive_fixture::TearDown();
    }

    // A fresh writable archive numbered 3.
    void with_archive(const std::function<void(archive *)> &fn) { archive_fixture::with_archive(fn, AR_MODE_APPEND, 3); }
};

// A coroutine that throttles once and records that it went on.
struct writer {
    archive *ar;
    bool done = false;
    evl_co *co = nullptr;

    static int body(void *arg) {
        auto *w = static_cast<writer *>(arg);
        archive_throttle_write(w->ar);
        w->done = true;
        return 0;
    }
    void start() {
        co = evl_co_create(body, this);
        evl_co_schedule();
    }
    int join() { return evl_co_join(co); }
};

TEST_F(WriteGate, GateRefusesAfterAnErrorAndOnReadonlyArchives) {
    with_archive([&](archive *ar) {
        log_capture cap;
        EXPECT_EQ(archive_check_write(ar), 0);

        // The I/O object's sticky error counts while the archive keeps none.
        ar->io.write_error = AR_E_IO;
        EXPECT_EQ(archive_get_write_error(ar), AR_E_IO);
        archive_set_write_error(ar, AR_E_NO_SPACE);
        archive_set_write_error(ar, AR_E_CANCELED);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_NO_SPACE);
        EXPECT_EQ(archive_check_write(ar), AR_E_NO_SPACE);
        EXPECT_EQ(cap.count("ar#3: archive write disallowed by previous error: -5006", 0), 1u);
        ar->write_error = 0;
        ar->io.write_error = 0;

        // A thread outside the runtime cannot make changes.
        int outside = 0;
        std::thread([&] { outside = archive_check_write(ar); }).join();
        EXPECT_EQ(outside, AR_E_INVALID);
        EXPECT_EQ(cap.count("ar#3: changes must be made inside a runtime coroutine, rc=-5099", 0), 1u);

        ar->io.mode = AR_MODE_READONLY;
        EXPECT_EQ(archive_check_write(ar), AR_E_READ_ONLY);
        EXPECT_EQ(cap.count("ar#3: can't write to read-only archive", 0), 1u);
    });
}

TEST_F(WriteGate, PerArchiveLimit) {
    const uint64_t mib = 1 << 20;
    with_archive([&](archive *ar) {
        // Default kick threshold 4 MiB: 32 MiB over both kinds of queued bytes.
        ar->sg_write_queue_bytes = uint32_t(16 * mib);
        ar->io.write_bytes = 8 * mib;
        ar->io.meta_bytes = 4 * mib;
        ar->io.in_progress = 4 * mib - 1;
        EXPECT_FALSE(write_queue_over_limit(ar));
        ar->io.in_progress++;
        EXPECT_TRUE(write_queue_over_limit(ar));
        ar->sg_write_queue_bytes = 0;
        ar->io.write_bytes = ar->io.meta_bytes = ar->io.in_progress = 0;
    });
    // A global limit set before the allocation makes the threshold one byte.
    ASSERT_EQ(archive_set_global_memory_limit(1ull << 40), 0);
    with_archive([&](archive *ar) {
        ar->sg_write_queue_bytes = uint32_t(16 * mib + 3);
        EXPECT_FALSE(write_queue_over_limit(ar));
        ar->sg_write_queue_bytes++;
        EXPECT_TRUE(write_queue_over_limit(ar));
        ar->sg_write_queue_bytes = 0;
    });
}

TEST_F(WriteGate, ThrottledWriterWaitsUntilTheArchiveIsUnderItsLimit) {
    with_archive([&](archive *ar) {
        log_capture cap;
        ar->sg_write_queue_bytes = 40u << 20;
        writer w{ar};
        w.start();
        EXPECT_FALSE(w.done);
        EXPECT_EQ(cap.count("ar#3: throttle write (sg_write_queue=40960KB, io_write_queue=0KB)"), 1u);

        // Still over the limit: the writer stays.
        archive_unthrottle_write(ar);
        evl_co_schedule();
        EXPECT_FALSE(w.done);

        ar->sg_write_queue_bytes = 0;
        archive_unthrottle_write(ar);
        EXPECT_EQ(w.join(), 0);
        EXPECT_TRUE(w.done);
        EXPECT_EQ(cap.count("ar#3: unthrottle write (sg_write_queue=0KB, io_write_queue=0KB)"), 1u);
    });
}

TEST_F(WriteGate, TreeWritersWakeWhenTheQueuesHaveRoomEvenOverTheLimit) {
    with_archive([&](archive *ar) {
        ar->sg_write_queue_bytes = 40u << 20;  // over the limit, I/O queues empty
        bool woken = false;
        struct tree_writer {
            archive *ar;
            bool *woken;
            static int body(void *arg) {
                auto *t = static_cast<tree_writer *>(arg);
                evl_co_waitqueue_wait(&t->ar->io_room_wq);
                *t->woken = true;
                return 0;
            }
        } tw{ar, &woken};
        evl_co *co = evl_co_create(tree_writer::body, &tw);
        evl_co_schedule();
        EXPECT_FALSE(woken);
        archive_unthrottle_write(ar);
        EXPECT_EQ(evl_co_join(co), 0);
        EXPECT_TRUE(woken);
        ar->sg_write_queue_bytes = 0;
    });
}

TEST_F(WriteGate, WriterWithAKeptErrorIsNotThrottled) {
    with_archive([&](archive *ar) {
        ar->sg_write_queue_bytes = 40u << 20;
        ar->write_error = AR_E_IO;
        writer w{ar};
        w.start();
        EXPECT_EQ(w.join(), 0);
        EXPECT_TRUE(w.done);
        ar->sg_write_queue_bytes = 0;
    });
}

TEST_F(WriteGate, GlobalLimitHoldsWritersAtHalfTheSetLimit) {
    const uint64_t gib = 1ull << 30;
    ASSERT_EQ(archive_set_global_memory_limit(gib), 0);
    with_archive([&](archive *ar) {
        ar_sg_write_queue = gib / 2 - 1;
        writer below{ar};
        below.start();
        EXPECT_EQ(below.join(), 0);

        ar_sg_write_queue = gib / 2;
        writer held{ar};
        held.start();
        EXPECT_FALSE(held.done);
        ar_global_flush_wakeup();  // still at the limit
        evl_co_schedule();
        EXPECT_FALSE(held.done);
        ar_sg_write_queue = gib / 2 - 1;
        ar_global_flush_wakeup();
        EXPECT_EQ(held.join(), 0);
        EXPECT_TRUE(held.done);
        ar_sg_write_queue = 0;
    });
}

TEST(WriteGateGlobals, TooSmallGlobalLimitIsRefused) {
    log_capture cap;
    for (uint64_t bytes : {0ull, 1ull, 3ull})
        EXPECT_EQ(archive_set_global_memory_limit(bytes), AR_E_INVALID) << bytes;
    EXPECT_EQ(ar_global_limit.load(), UINT64_MAX);
    EXPECT_EQ(archive_set_global_memory_limit(4), 0);
    EXPECT_EQ(ar_global_limit.load(), 2u);
    archive_set_global_memory_limit(UINT64_MAX);
}

// The global flusher on opened archives.
class GlobalFlusher : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "flusher");
    }
    void TearDown() override {
        archive_set_global_memory_limit(UINT64_MAX);
        ar_items_write_queue = 0;
        open_archive_fixture::TearDown();
    }
};

// An archive that closes while the flusher visits it waits for the visit
// to end; a round that frees nothing ends the flusher, and the last close
// joins it.
TEST_F(GlobalFlusher, CloseWaitsForTheVisitOfItsArchive) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_global_memory_limit(1 << 20), 0);
        ar_items_write_queue = 1 << 20;  // over the limit, and the flusher is needed

        ar_transaction_start(ar);  // holds the visit back
        bool wrote = false, closed = false;
        int close_rc = 1;
        evl_co *writer = spawn([&] {
            archive_throttle_write(ar);
            wrote = true;
        });
        settle();
        EXPECT_EQ(ar->trans_lock.writers_waiting, 1u) << "the visit waits for the transaction lock";
        EXPECT_FALSE(wrote);
        evl_co *closer = spawn([&] {
            close_rc = archive_close(ar, nullptr);
            closed = true;
        });
        settle();
        EXPECT_FALSE(closed) << "the close waits for the visit";
        EXPECT_TRUE(ar->opened);

        ar_items_write_queue = 0;
        ar_global_flush_wakeup();
        ar_transaction_finish_readonly(ar, 0);
        EXPECT_EQ(evl_co_join(closer), 0);
        EXPECT_TRUE(closed);
        EXPECT_EQ(close_rc, 0);
        EXPECT_EQ(evl_co_join(writer), 0);
        EXPECT_TRUE(wrote);
        ar_global_flush_join();
        EXPECT_EQ(archive_free(ar), 0);
    });
}

// Bytes the flush cannot cut (nothing is buffered in any item) end the
// flusher after one idle round instead of spinning.
TEST_F(GlobalFlusher, IdleRoundEndsTheFlusher) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_global_memory_limit(1 << 20), 0);
        ar_items_write_queue = 1 << 20;
        evl_co *writer = spawn([&] { archive_throttle_write(ar); });
        settle();
        ar_global_flush_join();  // ended by itself, with the bytes still counted
        EXPECT_EQ(ar_items_write_queue.load(), 1u << 20);
        ar_items_write_queue = 0;
        ar_global_flush_wakeup();
        EXPECT_EQ(evl_co_join(writer), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
