// Reopen of the I/O object after failures on network storage: failed writes,
// reads and syncs retried after a reopen, refusals and time limits, the
// delay schedule on a fake clock, the no-progress test, verification of
// recently written pages, and the write-protection tests.
#include "io/archive_io_reopen.h"

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_timer.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// AR_DIR_NETWORK is the flag the tests depend on: with only the other two set, a failed write
// returns its error at once, without a callback and without a ring of written pages.
constexpr uint32_t kNetFlags = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN | AR_DIR_NETWORK;
// The back end is told to fail with the positive runtime number, while callers and log lines show
// this negative translation of it.
const int kNetErr = ar_evl_error(EVL_ENETUNREACH);  // -5017

// Payload byte `i` of the page stored at `offset` in generation `gen`.
uint8_t pattern(uint64_t offset, size_t i, uint8_t gen) { return uint8_t((offset / AR_PAGE_SIZE) * 31 + i * 7 + 1 + gen); }

// A valid page for `offset` (header, pattern payload, CRC).
void fill_page(uint8_t *buf, uint64_t offset, uint8_t gen = 0) {
    // Header bytes that no later line sets have to be zero, because the caller's buffer is reused
    // from page to page.
    std::memset(buf, 0, AR_PAGE_HDR_SIZE);
    buf[0] = AR_PAGE_MAGIC;
    buf[1] = AR_PAGE_TYPE_DATA;
    for (size_t i = AR_PAGE_HDR_SIZE; i < AR_PAGE_SIZE; i++)
        buf[i] = pattern(offset, i, gen);
    // The CRC is taken once the payload is in place and stored in bytes 4 to 7 with the high byte
    // first: 0x12345678 would become 12 34 56 78.
    uint32_t crc = ar_page_calc_crc(buf);
    for (int i = 0; i < 4; i++)
        buf[4 + i] = uint8_t(crc >> (24 - 8 * i));
}

// Compares the payload with generation 0 and ignores the header, so a page written with another
// generation counts as a mismatch even though its own CRC is valid.
bool page_matches(const uint8_t *buf, uint64_t offset) {
    for (size_t i = AR_PAGE_HDR_SIZE; i < AR_PAGE_SIZE; i++)
        if (buf[i] != pattern(offset, i, 0))
            return false;
    return true;
}

// CPU time used by all threads of the process, in microseconds. Unlike wall time it stands still
// while the process sleeps, which is what the idle check needs.
uint64_t process_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Fixture: an I/O object on a network-like directory of the memory back
// end, with a reopen callback that counts its calls, notes their (fake)
// times and answers what the test says.
class io_reopen_fixture : public io_store_fixture {
public:
    // Tests that loop over cases call TearDown and SetUp by hand on the same object, so whatever a
    // case leaves in the members has to be reset here and not only in a constructor.
    void SetUp() override {
        io_store_fixture::SetUp();
        ar_reset_global_page_cache();
        open_store(store_kind::memory, "ro");
        self_ = this;
        cb_times_.clear();
        on_reopen_ = nullptr;
    }

    // Must work when nothing was opened and when called twice, since looping tests call it before
    // their first case and the framework calls it again at the end. `bound_` guards the finish of
    // the I/O object, which runs before the store underneath it is taken down.
    void TearDown() override {
        if (bound_)
            co([&] { (void)ar_io_fini(&io_, nullptr); });
        bound_ = false;
        self_ = nullptr;
        // Only some tests switch to the fake clock. It has to go off here, or the next case would
        // start with a clock that moves only when told to.
        if (evl_fake_clock_enabled())
            evl_fake_clock_disable();
        io_store_fixture::TearDown();
        ar_reset_global_page_cache();
    }

    // Binds `io_` to the store in the given mode. The directory flags are set before the bind so
    // that the object is opened on a directory that already has them; `split` is the volume size,
    // with 0 as the default.
    void open_net(uint32_t mode, uint32_t flags = kNetFlags, uint64_t split = 0) {
        tb_->set_dir_flags(flags);
        co([&] {
            bind(&io_, mode, split);
            io_.reopen_cb = reopen_cb;
        });
        bound_ = true;
    }

    // The callback receives only the I/O object, so it finds the running test through `self_`. The
    // time is noted before the handler is asked, so a handler can count its own call: on the third
    // attempt it already sees three entries.
    static int reopen_cb(ar_io *io) {
        io_reopen_fixture *f = self_;
        f->cb_times_.push_back(get_abs_time_ms());
        return f->on_reopen_ ? f->on_reopen_(io) : 0;
    }

    // Queues `n` pages from `offset`; returns the first failure.
    int queue(uint64_t offset, uint64_t n, uint8_t gen = 0) {
        // A failure does not stop the loop: the remaining pages are still queued and the first
        // error is kept. A storage failure normally shows up later, at the sync, so tests expect 0
        // here even when the write is set to fail.
        int first = 0;
        for (uint64_t i = 0; i < n; i++) {
            ar_page *p = nullptr;
            EXPECT_EQ(ar_page_alloc(io_.fpi, &p, 1), 0);
            p->offset = offset + i * AR_PAGE_SIZE;
            p->type = AR_PAGE_TYPE_DATA;
            for (size_t b = AR_PAGE_HDR_SIZE; b < AR_PAGE_SIZE; b++)
                p->buf[b] = pattern(p->offset, b, gen);
            ar_page_fill_header(p);
            int r = ar_page_write(&io_, 0, p);
            ar_page_put(p);
            if (r && !first)
                first = r;
        }
        return first;
    }

    // Waits until the write queue is idle (no sync).
    void wait_writes() {
        // The limit on turns keeps a stuck queue from hanging the test; the assertion below then
        // reports it. Nothing here starts a write, so callers first lower `kick_threshold` to the
        // number of bytes they queue.
        for (int i = 0; i < 10000 && (io_.in_progress || io_.write_co); i++)
            evl_co_schedule();
        ASSERT_EQ(io_.in_progress, 0u);
    }

    // Opens a file of the store through a fresh root handle.
    ar_io_file *open_file(const std::string &name, uint32_t flags = AR_O_RDWR | AR_O_CREAT) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, name.c_str(), flags, &f, nullptr), 0) << name;
        ar_io_dir_put(dir);
        return f;
    }

    // Writes `n` pages from `offset` into volume file `index` starting at `vol_start`.
    void put_pages(uint64_t offset, uint32_t n, uint32_t index = 0, uint64_t vol_start = 0, uint8_t gen = 0) {
        // `offset` is a position in the archive and `vol_start` is subtracted to get the one in
        // the file: the first page at the split goes to file offset 0 of volume 1. The payload
        // still follows the archive offset. The name is allocated and must be freed.
        char *fname = vol_file_name(name_.c_str(), index);
        ar_io_file *f = open_file(fname);
        evl_free(fname);
        std::vector<uint8_t> buf(AR_PAGE_SIZE);
        for (uint32_t i = 0; i < n; i++) {
            fill_page(buf.data(), offset + i * AR_PAGE_SIZE, gen);
            ASSERT_EQ(ar_io_file_pwrite(f, 0, buf.data(), uint32_t(AR_PAGE_SIZE), offset + i * AR_PAGE_SIZE - vol_start, nullptr),
                      int64_t(AR_PAGE_SIZE));
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    }

    // True when pages [offset, offset + n pages) of volume 0 are as written.
    bool stored(uint64_t offset, uint32_t n) {
        // Flags 0 leave out AR_O_CREAT, so the check cannot create the file it is looking for.
        // Archive offsets are used directly as file offsets, which holds for volume 0 only.
        ar_io_file *f = open_file(name_, 0);
        std::vector<uint8_t> buf(AR_PAGE_SIZE);
        bool ok = true;
        // Stops at the first short read or differing page, but falls through to the close so that
        // the handle is not leaked on a mismatch.
        for (uint32_t i = 0; i < n && ok; i++)
            ok = ar_io_file_pread(f, buf.data(), uint32_t(AR_PAGE_SIZE), offset + i * AR_PAGE_SIZE, nullptr) == int64_t(AR_PAGE_SIZE) &&
                 page_matches(buf.data(), offset + i * AR_PAGE_SIZE);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        return ok;
    }

    void turn() {
        run([] {
            settle(20);
            return 0;
        });
    }
    // Turns the loop until `done` holds, or for `ms` milliseconds. `done`
    // runs in the context: it reads what the coroutines write.
    void turn_until(const std::function<bool()> &done, int ms = 2000) {
        // `ms` counts rounds, each with a sleep of at least one millisecond, so the real wait can
        // be longer. Running out of rounds is not reported; callers have to check the condition
        // themselves afterwards.
        for (int i = 0; i < ms && !run([&] { return int(done()); }); i++) {
            turn();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Reads `v`, which coroutines write, in the context.
    template <class T> T in_ctx(const T &v) {
        // The copy is made inside the context, so the test thread never reads a value while a
        // coroutine is changing it.
        T out{};
        run([&] {
            out = v;
            return 0;
        });
        return out;
    }
    // Prefix of the object's log lines. Counting with it keeps lines of other I/O objects out of
    // the result.
    std::string io_tag() { return "io#" + std::to_string(io_.nr) + ": "; }
    // Lines that end with `tail`.
    static size_t ending(log_capture &logs, const std::string &tail) {
        // Matching the end of the line matters for "reopen: successful", which is also the
        // beginning of "reopen: successfully validated".
        size_t n = 0;
        for (const log_capture::line &l : logs.lines())
            n += l.text.size() >= tail.size() && l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    }
    using io_store_fixture::name_;

    // The fixture whose test is running, set in SetUp and cleared in TearDown. Only one can be
    // active at a time.
    static inline io_reopen_fixture *self_ = nullptr;
    ar_io io_;
    // True from open_net until TearDown, which finishes `io_` only in that case.
    bool bound_ = false;
    // One entry per reopen attempt, so its size is the number of attempts. The values are fake
    // times when the fake clock is on.
    std::vector<uint64_t> cb_times_;
    // The answer to a reopen attempt: 0 lets it go on, an error refuses it. Left empty, each
    // attempt is accepted.
    std::function<int(ar_io *)> on_reopen_;
};

// ---------------------------------------------------------------------------
// Retries after a successful reopen

class IoReopenRetry : public io_reopen_fixture {};

// One storage call that fails once, with the mode the archive is open in at that moment.
struct write_case {
    const char *name;
    uint32_t mode;
    test_op failing;  // the call that fails once
};

// Picked up by the test framework through argument lookup, so a failing case is shown by its name
// and not as raw bytes.
void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

const write_case kWriteCases[] = {
    {"AppendWrite", AR_MODE_APPEND, test_op::pwritev},
    {"RewriteWrite", AR_MODE_REWRITE, test_op::pwritev},
    {"AppendSync", AR_MODE_APPEND, test_op::sync},
};

class IoReopenRetryWrite : public io_reopen_fixture, public ::testing::WithParamInterface<write_case> {};

// The caller must not notice the failure: the queueing and the sync both return 0, and the traces
// of the reopen are looked for in the call counts and the log.
TEST_P(IoReopenRetryWrite, FailedWriteOrSyncIsRetriedAfterTheReopenAndLands) {
    const write_case &c = GetParam();
    open_net(c.mode);
    log_capture logs;
    // Only the first call of the chosen kind fails, so the retry goes through.
    tb_->fail(c.failing, 1, EVL_ENETUNREACH);
    co([&] {
        EXPECT_EQ(queue(0, 8), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        // The volume was closed and opened again for the retry.
        EXPECT_EQ(tb_->calls(test_op::open_file), 2u);
        EXPECT_EQ(io_.write_error, 0);
        EXPECT_EQ(io_.reopen_result, 0);
        EXPECT_EQ(io_.reopen_co, nullptr);
        // Comes after the count of opened files above, since this check opens the file itself.
        EXPECT_TRUE(stored(0, 8));
    });
    EXPECT_EQ(cb_times_.size(), 1u);
    // The failed call and its one retry. The eight pages travel as a single request, hence the
    // range 0:32768 (8 * 4096) in the log line below.
    EXPECT_EQ(calls_of(c.failing).size(), 2u);
    EXPECT_EQ(logs.count(io_tag() + "reopen: started, timeout 0, previous error " + std::to_string(kNetErr),
                         EVL_LOG_INFO),
              1u);
    EXPECT_EQ(ending(logs, io_tag() + "reopen: successful"), 1u);
    // A failed sync has no range to report, so its log line differs from that of a failed write.
    if (c.failing == test_op::sync) {
        EXPECT_EQ(logs.count(io_tag() + "reopen: sync failed with err " + std::to_string(kNetErr)), 1u);
    } else {
        EXPECT_EQ(logs.count(io_tag() + "reopen: waiting for I/O to finish", EVL_LOG_DEBUG7), 1u);
        EXPECT_EQ(logs.count(io_tag() + "reopen: write 0:32768 failed with err " + std::to_string(kNetErr),
                             EVL_LOG_INFO),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(IoReopen, IoReopenRetryWrite, ::testing::ValuesIn(kWriteCases),
                         [](const ::testing::TestParamInfo<write_case> &i) { return std::string(i.param.name); });

class IoReopenRetryRead : public io_reopen_fixture, public ::testing::WithParamInterface<uint32_t> {};

// The pages are put into the store before the archive is opened, so the read has something to find
// without any write going through the I/O object.
TEST_P(IoReopenRetryRead, FailedReadIsRetriedAfterTheReopen) {
    const uint32_t mode = GetParam();
    co([&] { put_pages(0, 4); });
    open_net(mode);
    log_capture logs;
    tb_->fail(test_op::preadv, 1, EVL_ENETUNREACH);
    co([&] {
        // The four pages did not pass through this object, so its idea of the file and archive end
        // is set by hand to cover them.
        io_.file_size = io_.archive_size = 4 * AR_PAGE_SIZE;
        ar_page *page = nullptr;
        ASSERT_EQ(ar_page_read(&io_, AR_PAGE_SIZE, 0, &page), 0);
        EXPECT_TRUE(page_matches(page->buf, AR_PAGE_SIZE));
        ar_page_put(page);
        // The read may return while the reopen coroutine is still finishing. Waiting for it,
        // within a limit, makes the counts and log lines checked below final.
        for (int i = 0; i < 100 && io_.reopen_co; i++)
            evl_co_schedule();
    });
    EXPECT_EQ(cb_times_.size(), 1u);
    EXPECT_EQ(logs.count(io_tag() + "reopen: read 4096:"), 1u);
    // Readonly keeps no ring, so nothing is verified there.
    EXPECT_EQ(io_.written_ring != nullptr, mode != AR_MODE_READONLY);
    EXPECT_EQ(logs.count("successfully validated"), 0u);
}

INSTANTIATE_TEST_SUITE_P(IoReopen, IoReopenRetryRead,
                         ::testing::Values(uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)), mode_case_name);

TEST_F(IoReopenRetry, RequestsInFlightFinishBeforeTheReopenAndWaitersRunAfterIt) {
    co([&] { put_pages(0, 8); });
    // Read-ahead is off so that the two reads below are the only ones; the count of three calls at
    // the end depends on it.
    open_net(AR_MODE_READONLY, kNetFlags | AR_DIR_NO_READAHEAD);
    tb_->fail(test_op::preadv, 1, EVL_ENETUNREACH);
    // The delay keeps the first read from ending before the second is issued.
    tb_->delay(test_op::preadv, 20);
    ar_page *a = nullptr;
    ar_page *b = nullptr;
    // Each starts as the opposite of what is expected, so the test also fails if the callback
    // never looks at the pages.
    bool a_reading = false, b_reading = true;
    // `a` and `b` are captured by reference because they are assigned only later, when the reads
    // are issued.
    on_reopen_ = [&](ar_io *) {
        a_reading = a->flags & AR_PAGE_READING;
        b_reading = b->flags & AR_PAGE_READING;
        return 0;
    };
    co([&] {
        io_.file_size = io_.archive_size = 8 * AR_PAGE_SIZE;
        // Two reads in flight at once; the first fails.
        a = ar_page_read_async(&io_, 0, 0);
        b = ar_page_read_async(&io_, 4 * AR_PAGE_SIZE, 0);
        ar_page_io_wait(a);
        ar_page_io_wait(b);
        // The first read failed on storage, yet its page carries no error: the waiter is woken
        // only after the retry has filled it.
        EXPECT_EQ(a->error.load(), 0);
        EXPECT_EQ(b->error.load(), 0);
        EXPECT_TRUE(page_matches(a->buf, 0));
        EXPECT_TRUE(page_matches(b->buf, 4 * AR_PAGE_SIZE));
        ar_page_put(a);
        ar_page_put(b);
    });
    ASSERT_EQ(cb_times_.size(), 1u);
    // b had completed before the reopen took the lock; a waited for it.
    EXPECT_FALSE(b_reading);
    EXPECT_TRUE(a_reading);
    // The two original reads and the retry of the one that failed; the completed read is not
    // repeated.
    EXPECT_EQ(calls_of(test_op::preadv).size(), 3u);
}

TEST_F(IoReopenRetry, ShortWriteDuringAReopenIsRetriedWithTheReopensError) {
    open_net(AR_MODE_REWRITE);
    log_capture logs;
    // The delay holds both writes in flight together, so the short result of the second arrives
    // while the failure of the first is being handled.
    tb_->delay(test_op::pwritev, 10);
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
    tb_->short_io(test_op::pwritev, 2, uint32_t(AR_PAGE_SIZE));
    co([&] {
        // Two requests in flight at once: the first fails, the second ends short.
        EXPECT_EQ(queue(0, 2), 0);
        // The gap after the first two pages keeps the runs from merging, which gives two separate
        // requests. This one starts at 4 * 4096 = 16384, the offset in the warning below.
        EXPECT_EQ(queue(4 * AR_PAGE_SIZE, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        EXPECT_TRUE(stored(0, 2));
        EXPECT_TRUE(stored(4 * AR_PAGE_SIZE, 2));
    });
    // The short write joins the reopen already under way and does not cause one of its own.
    EXPECT_EQ(cb_times_.size(), 1u);
    EXPECT_EQ(logs.count(io_tag() + "partial write 4096/8192 to 16384 result replaced with retry error=" +
                             std::to_string(kNetErr),
                         EVL_LOG_WARN),
              1u);
    // Two original writes and a retry of each. The short one stored 4096 of its 8192 bytes, and
    // the check of the stored pages shows that both of its pages arrive in the end.
    EXPECT_EQ(calls_of(test_op::pwritev).size(), 4u);
}

// ---------------------------------------------------------------------------
// Reopens that fail

class IoReopenFail : public io_reopen_fixture {};

// An answer of the callback, with the time limit under which it must still end the reopen after a
// single attempt.
struct refusal_case {
    int refusal;
    int32_t timeout_ms;
};

TEST_F(IoReopenFail, RefusedReopenFailsTheRequestAndEveryLaterOneWithTheRefusal) {
    // With the default limit one attempt; incurable refusals end at once
    // however long the limit.
    const refusal_case cases[] = {
        {AR_E_ACCESS, 0}, {AR_E_NETWORK, 0}, {AR_E_CHANGED, 600000}, {AR_E_NO_SPACE, 600000}, {AR_E_CANCELED, 600000},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.refusal);
        // Each case needs a fresh store and I/O object, because a refusal stays in `reopen_result`
        // and fails whatever comes next.
        TearDown();
        SetUp();
        co([&] { put_pages(0, 4); });
        open_net(AR_MODE_APPEND);
        io_.reopen_timeout_ms = c.timeout_ms;
        on_reopen_ = [&](ar_io *) { return c.refusal; };
        log_capture logs;
        tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
        co([&] {
            io_.file_size = io_.archive_size = 4 * AR_PAGE_SIZE;
            EXPECT_EQ(queue(4 * AR_PAGE_SIZE, 2), 0);
            EXPECT_EQ(ar_io_write_sync(&io_), c.refusal);
            EXPECT_EQ(io_.reopen_result, c.refusal);
            // With the refusal kept, the read must fail before it reaches the storage, so the
            // number of read calls may not change.
            uint64_t reads = tb_->calls(test_op::preadv);
            ar_page *page = nullptr;
            EXPECT_EQ(ar_page_read(&io_, 0, 0, &page), c.refusal);
            EXPECT_EQ(tb_->calls(test_op::preadv), reads);
            EXPECT_EQ(ar_io_write_sync(&io_), c.refusal);
        });
        EXPECT_EQ(cb_times_.size(), 1u);
        // No waiting line at all, even with a limit of 600000 ms: the errors used with that limit
        // are final and not worth another attempt.
        EXPECT_EQ(logs.count("before retry"), 0u);
        EXPECT_EQ(logs.count(io_tag() + "reopen failed (time left ", EVL_LOG_ERR), 1u);
        EXPECT_EQ(logs.count(std::string("ms): ") + std::to_string(c.refusal) + " (" + ar_strerror(c.refusal) + ")"),
                  1u);
    }
}

// Failures that a reopen cannot cure go straight to the caller, and so does a curable read failure
// once a write error is already recorded. The callback must not run in any of these cases.
TEST_F(IoReopenFail, UncurableErrorsAndStickyErrorsAreNotTakenOver) {
    struct pass_case {
        const char *name;
        bool read;          // a read fails, else a write
        int evl_err;
        int sticky;         // sticky write error set before
        int result;
    };
    const pass_case cases[] = {
        {"write: no space", false, 5, 0, AR_E_NO_SPACE},
        {"write: canceled", false, EVL_ECANCELED, 0, AR_E_CANCELED},
        {"read: no space", true, 5, 0, AR_E_NO_SPACE},
        {"read after a sticky write error", true, EVL_ENETUNREACH, AR_E_IO, kNetErr},
    };
    for (const pass_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        co([&] { put_pages(0, 1); });
        open_net(AR_MODE_APPEND, kNetFlags | AR_DIR_NO_READAHEAD);
        tb_->fail(c.read ? test_op::preadv : test_op::pwritev, 1, c.evl_err);
        co([&] {
            io_.file_size = io_.archive_size = AR_PAGE_SIZE;
            // Stands in for an earlier failed write. The read must then return its own network
            // error, not this older one.
            io_.write_error = c.sticky;
            if (c.read) {
                ar_page *page = nullptr;
                EXPECT_EQ(ar_page_read(&io_, 0, 0, &page), c.result);
            } else {
                EXPECT_EQ(queue(AR_PAGE_SIZE, 2), 0);
                EXPECT_EQ(ar_io_write_sync(&io_), c.result);
            }
            // Cleared so that the sticky error set by hand is gone before TearDown finishes the
            // object.
            io_.write_error = 0;
        });
        EXPECT_TRUE(cb_times_.empty());
        EXPECT_EQ(io_.reopen_co, nullptr);
    }
}

TEST_F(IoReopenFail, WithoutTheNetworkFlagFailuresPassAtOnce) {
    open_net(AR_MODE_APPEND, AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN);
    log_capture logs;
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
    co([&] {
        EXPECT_EQ(queue(0, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), kNetErr);
    });
    EXPECT_TRUE(cb_times_.empty());
    // The ring serves only the check after a reopen, so a directory without the network flag does
    // not get one.
    EXPECT_EQ(io_.written_ring, nullptr);
}

TEST_F(IoReopenFail, SameErrorWithoutProgressAfterARecoveryFailsWithoutRetrying) {
    open_net(AR_MODE_APPEND);
    // A generous limit shows that the end comes from the lack of progress and not from running out
    // of time.
    io_.reopen_timeout_ms = 600000;
    log_capture logs;
    // The last argument makes the failure permanent: the first write and its retry both fail.
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH, true);
    co([&] {
        EXPECT_EQ(queue(0, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), kNetErr);
        EXPECT_EQ(io_.reopen_result, kNetErr);
    });
    // One recovery, then the resubmitted write failed the same way.
    EXPECT_EQ(cb_times_.size(), 1u);
    EXPECT_EQ(ending(logs, io_tag() + "reopen: successful"), 1u);
    EXPECT_EQ(logs.count(io_tag() + "reopen: no progress since last error", EVL_LOG_ERR), 1u);
    EXPECT_EQ(calls_of(test_op::pwritev).size(), 2u);
}

// Here the writes succeed and only the sync fails, again and again. Without the progress test each
// reopen would succeed, the sync would fail anew and the loop would never end.
TEST_F(IoReopenFail, SyncThatKeepsFailingAfterARecoveryEndsInsteadOfLooping) {
    open_net(AR_MODE_APPEND);
    log_capture logs;
    tb_->fail(test_op::sync, 1, EVL_ENETUNREACH, true);
    co([&] {
        EXPECT_EQ(queue(0, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), kNetErr);
    });
    EXPECT_EQ(cb_times_.size(), 1u);
    EXPECT_EQ(calls_of(test_op::sync).size(), 2u);
    EXPECT_EQ(logs.count(io_tag() + "reopen: no progress since last error", EVL_LOG_ERR), 1u);
}

// Counterpart of the two tests above: an error equal to the last one still earns a reopen if data
// got through in between.
TEST_F(IoReopenFail, NewErrorOrNewTrafficAfterARecoveryReopensAgain) {
    open_net(AR_MODE_APPEND);
    co([&] {
        tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
        EXPECT_EQ(queue(0, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        // The same error again, but pages were written since.
        tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
        EXPECT_EQ(queue(2 * AR_PAGE_SIZE, 2), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        EXPECT_TRUE(stored(0, 4));
    });
    EXPECT_EQ(cb_times_.size(), 2u);
}

// ---------------------------------------------------------------------------
// Attempts, delays and the time limit, on the fake clock

class IoReopenSchedule : public io_reopen_fixture {};

TEST_F(IoReopenSchedule, AttemptsFollowTheDelaysUntilTheTimeLimitWithoutBusyWaiting) {
    // Enabled before the archive is opened and before `t0` is taken, so that all times in the test
    // come from the same clock.
    evl_fake_clock_enable(1000000, 1700000000000ull);
    open_net(AR_MODE_APPEND);
    io_.reopen_timeout_ms = 15000;
    on_reopen_ = [](ar_io *) { return AR_E_NETWORK; };
    log_capture logs;
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
    uint64_t t0 = get_abs_time_ms();
    // 1 means that the coroutine has not finished; the loops below turn until it changes.
    int result = 1;
    // Started without waiting for it, since the test thread has to move the clock on while the
    // coroutine sleeps between attempts.
    evl_co *c = spawn_here([&] {
        queue(0, 2);
        result = ar_io_write_sync(&io_);
        return 0;
    });
    turn_until([&] { return cb_times_.size() == 1; });
    ASSERT_EQ(cb_times_.size(), 1u);

    // While the reopen sleeps the loop is idle.
    uint64_t cpu = process_cpu_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(process_cpu_us() - cpu, 100000u);
    EXPECT_EQ(cb_times_.size(), 1u);

    // Forty steps of 500 ms make 20 s, enough to pass the 15 s limit. The expected times are
    // multiples of the step, so attempts land on them exactly. A step that brings neither an
    // attempt nor the end gives up after 20 rounds.
    for (int s = 0; s < 40 && in_ctx(result) == 1; s++) {
        size_t before = in_ctx(cb_times_).size();
        evl_fake_clock_advance_us(500 * 1000);
        turn_until([&] { return cb_times_.size() > before || result != 1; }, 20);
    }
    join(c);
    EXPECT_EQ(result, AR_E_NETWORK);
    std::vector<uint64_t> at;
    for (uint64_t t : cb_times_)
        at.push_back(t - t0);
    // Waits of 3000, 5000 and 7000 ms add up to the limit of 15000. The time left falls from 15000
    // to 12000 to 7000, so the third wait uses up the rest and the last attempt takes place right
    // at the limit.
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 3000, 8000, 15000}));
    std::string err = " " + std::to_string(AR_E_NETWORK) + " (" + ar_strerror(AR_E_NETWORK) + ")";
    EXPECT_EQ(logs.count(io_tag() + "reopen failed, wait 3000/15000ms before retry: -5017 (", EVL_LOG_WARN), 1u);
    EXPECT_EQ(logs.count(io_tag() + "reopen failed, wait 5000/12000ms before retry:", EVL_LOG_WARN), 1u);
    EXPECT_EQ(logs.count(io_tag() + "reopen failed, wait 7000/7000ms before retry:", EVL_LOG_WARN), 1u);
    EXPECT_EQ(logs.count(io_tag() + "reopen failed (time left 0/15000ms):" + err, EVL_LOG_ERR), 1u);
}

TEST_F(IoReopenSchedule, AttemptThatSucceedsAfterRetriesLetsTheWriteLand) {
    evl_fake_clock_enable(1000000, 1700000000000ull);
    open_net(AR_MODE_APPEND);
    io_.reopen_timeout_ms = 60000;
    // The storage is back from the third attempt on.
    on_reopen_ = [&](ar_io *) { return cb_times_.size() < 3 ? AR_E_TIMEOUT : 0; };
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
    int result = 1;
    evl_co *c = spawn_here([&] {
        queue(0, 3);
        result = ar_io_write_sync(&io_);
        return 0;
    });
    // Forty steps of one second stay below the limit of 60 s, so the time limit cannot be what
    // ends this loop.
    for (int s = 0; s < 40 && in_ctx(result) == 1; s++) {
        size_t before = in_ctx(cb_times_).size();
        evl_fake_clock_advance_us(1000 * 1000);
        turn_until([&] { return cb_times_.size() > before || result != 1; }, 20);
    }
    join(c);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(cb_times_.size(), 3u);
    co([&] { EXPECT_TRUE(stored(0, 3)); });
}

// The clock is never moved on in this test, so neither the next attempt nor the limit can come
// due: only the cancel can end the wait.
TEST_F(IoReopenSchedule, CancelingDuringTheWaitEndsTheReopenWithCanceled) {
    evl_fake_clock_enable(1000000, 1700000000000ull);
    open_net(AR_MODE_APPEND);
    io_.reopen_timeout_ms = 600000;
    on_reopen_ = [](ar_io *) { return AR_E_NETWORK; };
    tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
    int result = 1;
    evl_co *c = spawn_here([&] {
        queue(0, 1);
        result = ar_io_write_sync(&io_);
        return 0;
    });
    turn_until([&] { return cb_times_.size() == 1; });
    ASSERT_EQ(cb_times_.size(), 1u);
    co([&] { ar_io_cancel(&io_); });
    turn_until([&] { return result != 1; });
    join(c);
    EXPECT_EQ(result, AR_E_CANCELED);
    // The cancel ends the wait without a last attempt.
    EXPECT_EQ(cb_times_.size(), 1u);
}

// ---------------------------------------------------------------------------
// A local network share: the directory's credentials are re-established
// before the archive's callback on every attempt

class IoReopenLocalShare : public io_store_fixture {};

TEST_F(IoReopenLocalShare, TokenReconnectRunsFirstAndItsFailureEndsTheAttempt) {
    // Result of the token's reconnect, what the reopen must return for it, and whether the
    // archive's callback still gets its turn (1) or not (0).
    struct token_case {
        int reconnect;  // positive runtime number, or 0
        int result;
        size_t archive_calls;
    };
    const token_case cases[] = {{0, 0, 1}, {EVL_ENETUNREACH, kNetErr, 0}, {EVL_EACCES, AR_E_ACCESS, 0}};
    ASSERT_FALSE(tmp_.create("zepx-share-").empty());
    // Declares every path to be on a network, so that a plain temporary directory gets
    // AR_DIR_NETWORK. The probe is global and is therefore removed at the end.
    ar_io_local_set_network_probe([](const char *) { return true; });
    log_capture logs;
    // Static so that the two callbacks, which capture nothing, can both append to it. The sequence
    // of entries is the order of the calls.
    static std::vector<std::string> order;
    for (const token_case &c : cases) {
        SCOPED_TRACE(c.reconnect);
        order.clear();
        ar_io_token_desc desc = {};
        // The descriptor takes a plain pointer, hence the cast; the callback only reads the case,
        // which outlives the directory.
        desc.context = const_cast<token_case *>(&c);
        desc.reconnect = [](void *ctx, ar_error *) {
            order.push_back("token");
            return static_cast<token_case *>(ctx)->reconnect;
        };
        desc.release = [](void *) {};  // a token is kept only with credentials or a release
        co([&] {
            ar_io_dir *dir = nullptr;
            ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), &desc, &dir, nullptr), 0);
            EXPECT_TRUE(dir->flags & AR_DIR_NETWORK);
            ar_io io;
            ar_io_init(&io);
            ar_io_set_dir(&io, dir, next_name("share").c_str(), AR_MODE_APPEND);
            ar_io_dir_put(dir);
            io.reopen_cb = [](ar_io *) {
                order.push_back("archive");
                return 0;
            };
            // do_reopen is called directly here, so the test itself supplies what a failed request
            // would have brought about: the write lock on the requests and the error that led to
            // the reopen.
            evl_co_write_lock(&io.req_lock);
            io.reopen_error = kNetErr;
            EXPECT_EQ(do_reopen(&io), c.result);
            EXPECT_EQ(io.reopen_result, c.result);
            evl_co_write_unlock(&io.req_lock);
            // A kept refusal would fail later work on the object, so it is cleared to let the
            // finish below return 0.
            io.reopen_result = 0;
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
        std::vector<std::string> expected{"token"};
        if (c.archive_calls)
            expected.push_back("archive");
        EXPECT_EQ(order, expected);
    }
    ar_io_local_set_network_probe(nullptr);
}

// ---------------------------------------------------------------------------
// Verification of recently written pages

class IoReopenVerify : public io_reopen_fixture {};

// A change made to the storage from inside the reopen callback, which runs before the pages are
// checked, and what the check must make of it.
struct verify_case {
    const char *name;
    std::function<void(io_reopen_fixture *)> other_process;  // changes the storage during the reopen
    int result;
    const char *line;
};

TEST_F(IoReopenVerify, PagesWrittenSinceTheLastSyncAreCheckedAfterTheReopen) {
    // The rewritten page is valid in itself, with a matching CRC, but built from generation 9. It
    // is found only because its CRC differs from the one remembered when the page was written.
    const verify_case cases[] = {
        {"untouched", nullptr, 0, "reopen: successfully validated 4 pages"},
        {"page rewritten", [](io_reopen_fixture *f) { f->put_pages(2 * AR_PAGE_SIZE, 1, 0, 0, 9); }, AR_E_CHANGED,
         "page 8192 verification failed: crc "},
        {"file truncated", [](io_reopen_fixture *f) {
             // Two of the four pages are cut off, so the single read of 16384 bytes gets 8192, the
             // numbers in the expected line.
             ar_io_file *file = f->open_file(f->name_);
             EXPECT_EQ(ar_io_file_truncate(file, 2 * AR_PAGE_SIZE, nullptr), 0);
             EXPECT_EQ(ar_io_file_close(file, nullptr), 0);
         },
         AR_E_CHANGED,
         "unable to verify page 0: incomplete read 8192/16384, file size 8192 is less than read size, tail is "
         "truncated"},
    };
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_net(AR_MODE_APPEND);
        on_reopen_ = [&](ar_io *) {
            if (c.other_process)
                c.other_process(this);
            return 0;
        };
        log_capture logs;
        co([&] {
            // Four pages written (no sync yet), then a failing write.
            io_.kick_threshold = 4 * AR_PAGE_SIZE;
            EXPECT_EQ(queue(0, 4), 0);
            wait_writes();
            EXPECT_EQ(io_.written_count, 4u);
            tb_->fail(test_op::pwritev, 1, EVL_ENETUNREACH);
            EXPECT_EQ(queue(4 * AR_PAGE_SIZE, 2), 0);
            // Changed pages fail the sync even though the reopen itself worked: writing on after
            // data that somebody else altered would damage the archive.
            EXPECT_EQ(ar_io_write_sync(&io_), c.result);
            if (c.result == 0) {
                // Four pages from before the failure and the two that were retried.
                EXPECT_TRUE(stored(0, 6));
                EXPECT_EQ(io_.written_count, 0u);
            }
        });
        EXPECT_EQ(logs.count(io_tag() + c.line), 1u);
        if (c.result) {
            EXPECT_EQ(logs.count(io_tag() + c.line, EVL_LOG_ERR), 1u);
        }
    }
}

// The verification itself, on a ring filled by hand.
struct ring_case {
    // Contents of the ring and the exact reads the check must issue for them. Expecting the reads
    // as well as the result shows how pages are grouped into runs.
    const char *name;
    std::vector<ar_io_written_page> ring;  // in write order; crc 0 = the stored page's
    int result;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // {file offset, length} per volume file, in order
    const char *line;
};

TEST_F(IoReopenVerify, RunsOfPagesAreReadPerVolumeAndCompared) {
    // Volume 0 holds 1100 pages, more than the 1024 that make up 4 MiB, so the limit on a run can
    // be reached before the end of the volume.
    constexpr uint64_t split = 1100 * AR_PAGE_SIZE;
    const uint32_t bad = 0x12345678;
    // The CRC stays 0, which tells the loop below to fill in the one of the stored page.
    auto pages = [](uint64_t first, uint64_t n) {
        std::vector<ar_io_written_page> v;
        for (uint64_t i = 0; i < n; i++)
            v.push_back({(first + i) * AR_PAGE_SIZE, 0});
        return v;
    };
    auto concat = [](std::vector<ar_io_written_page> a, const std::vector<ar_io_written_page> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // More writes than the ring holds: the oldest are overwritten, and of
    // page 1 the write that wrapped around is the latest.
    std::vector<ar_io_written_page> wrapped{{AR_PAGE_SIZE, bad}, {AR_PAGE_SIZE, bad}, {AR_PAGE_SIZE, bad}};
    // Leads to two writes more than the ring has slots. Slots 0 and 1 are overwritten, the latter
    // by the good write of page 1, while slot 2 still holds a bad, older one. A check that walked
    // the slots from 0 up would take slot 2 for the latest and fail.
    while (wrapped.size() < AR_IO_WRITTEN_RING + 1)
        wrapped.push_back({0, 0});
    wrapped.push_back({AR_PAGE_SIZE, 0});
    // Examples of the grouping: 1030 pages are read as 1024 and 6, and pages 1098 to 1101 as two
    // at the end of volume 0 and two at the start of volume 1. In the last case, page 1110
    // (4546560 / 4096) lies at 40960 in a volume of only 16384 bytes.
    const ring_case cases[] = {
        {"a wrapped ring in write order", wrapped, 0, {{0, 2 * AR_PAGE_SIZE}}, "reopen: successfully validated 2 pages"},
        {"out of order pages make runs", {{3 * AR_PAGE_SIZE, 0}, {0, 0}, {AR_PAGE_SIZE, 0}, {7 * AR_PAGE_SIZE, 0}}, 0, {{0, 2 * AR_PAGE_SIZE}, {3 * AR_PAGE_SIZE, AR_PAGE_SIZE}, {7 * AR_PAGE_SIZE, AR_PAGE_SIZE}},
         "reopen: successfully validated 4 pages"},
        {"a run stops at 4 MiB", pages(0, 1030), 0, {{0, 1024 * AR_PAGE_SIZE}, {1024 * AR_PAGE_SIZE, 6 * AR_PAGE_SIZE}},
         "reopen: successfully validated 1030 pages"},
        {"a run stops at the end of a volume", pages(1098, 4), 0, {{1098 * AR_PAGE_SIZE, 2 * AR_PAGE_SIZE}, {0, 2 * AR_PAGE_SIZE}},
         "reopen: successfully validated 4 pages"},
        {"the latest write of a page counts", {{AR_PAGE_SIZE, bad}, {0, 0}, {AR_PAGE_SIZE, 0}}, 0, {{0, 2 * AR_PAGE_SIZE}},
         "reopen: successfully validated 2 pages"},
        {"a page that differs", {{0, 0}, {AR_PAGE_SIZE, bad}}, AR_E_CHANGED, {{0, 2 * AR_PAGE_SIZE}},
         "page 4096 verification failed: crc "},
        {"a run past the end of the file", concat(pages(8, 1), {{split + 10 * AR_PAGE_SIZE, 0}}), AR_E_CHANGED,
         {{8 * AR_PAGE_SIZE, AR_PAGE_SIZE}, {10 * AR_PAGE_SIZE, AR_PAGE_SIZE}},
         "unable to verify page 4546560 in vol:1:40960: incomplete read 0/4096, file size 16384 is less than read "
         "size, tail is truncated"},
    };
    for (const ring_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        co([&] {
            put_pages(0, 1100);
            put_pages(split, 4, 1, split);
        });
        open_net(AR_MODE_APPEND, kNetFlags, split);
        log_capture logs;
        co([&] {
            // Both volumes are made known to the object first, because the check has to turn
            // archive offsets into a volume and an offset in it.
            vol_by_index(&io_, 0);
            vol_start_new(&io_, 1, split);
            std::vector<uint8_t> buf(AR_PAGE_SIZE);
            io_.written_count = 0;
            for (ar_io_written_page w : c.ring) {
                if (w.crc == 0) {
                    fill_page(buf.data(), w.offset);
                    w.crc = ar_page_calc_crc(buf.data());
                }
                // The count goes up with each write and is never wrapped; only the slot is taken
                // modulo the ring size. That is how the check can tell where the oldest entry is.
                io_.written_ring[io_.written_count++ % AR_IO_WRITTEN_RING] = w;
            }
            // Drops the calls made while preparing the files, so that the reads compared below are
            // those of the check alone.
            tb_->clear_log();
            EXPECT_EQ(check_recently_written_pages(&io_), c.result);
            // A check that passes empties the ring. One that fails leaves the count as it was.
            EXPECT_EQ(io_.written_count, c.result ? c.ring.size() : 0u);
        });
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        for (const test_call &call : calls_of(test_op::pread))
            reads.push_back({call.offset, call.length});
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(logs.count(io_tag() + c.line), 1u);
    }
}

TEST_F(IoReopenVerify, UnreadableStorageFailsWithAnIoErrorAndKeepsTheRing) {
    co([&] { put_pages(0, 2); });
    open_net(AR_MODE_APPEND);
    log_capture logs;
    co([&] {
        std::vector<uint8_t> buf(AR_PAGE_SIZE);
        fill_page(buf.data(), 0);
        io_.written_ring[0] = {0, ar_page_calc_crc(buf.data())};
        io_.written_count = 1;
        // Only the first read fails. Not being able to read says nothing about the pages, so the
        // result is an I/O error and not AR_E_CHANGED, and the entry stays for the second check.
        tb_->fail(test_op::pread, 1, EVL_EIO);
        EXPECT_EQ(check_recently_written_pages(&io_), AR_E_IO);
        EXPECT_EQ(io_.written_count, 1u);
        // Then the storage reads again.
        EXPECT_EQ(check_recently_written_pages(&io_), 0);
        EXPECT_EQ(io_.written_count, 0u);
    });
    EXPECT_EQ(logs.count(io_tag() + "unable to verify page 0: read failed -6 ", EVL_LOG_ERR), 1u);
}

// Pages covered by a complete sync need no check after a reopen, so the ring is emptied and a
// check that follows returns 0 without reading anything.
TEST_F(IoReopenVerify, ACompleteSyncEmptiesTheRing) {
    open_net(AR_MODE_APPEND);
    co([&] {
        io_.kick_threshold = 2 * AR_PAGE_SIZE;
        EXPECT_EQ(queue(0, 2), 0);
        wait_writes();
        EXPECT_EQ(io_.written_count, 2u);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        EXPECT_EQ(io_.written_count, 0u);
        EXPECT_EQ(check_recently_written_pages(&io_), 0);
    });
    EXPECT_TRUE(calls_of(test_op::pread).empty());
}

// ---------------------------------------------------------------------------
// Write-protected storage

TEST(IoWriteProtected, AccessDeniedIsRecognisedOnlyOnAppendModeFileStorageWithReadOnlyVolumes) {
    // `could` looks only at the I/O object, `denied` at the error too. In no row is an error
    // denied when the object could not be write-protected.
    struct wp_case {
        const char *name;
        uint32_t mode;
        uint32_t dir_flags;
        uint32_t io_flags;
        int code;
        int32_t kind;
        int32_t os_code;
        bool could;     // could_be_write_protected
        bool denied;    // err_is_access_denied
    };
    const uint32_t ro = AR_IO_RO_VOLUMES;
    const int32_t os = AR_ERROR_KIND_OS;
    // The first two rows are the only ones that qualify. The rows after them each change one
    // condition: first mode, volume support and storage type, which turn off both answers, then
    // result code, record kind and OS error, which turn off only the second.
    const wp_case cases[] = {
        {"append, EACCES", AR_MODE_APPEND, AR_DIR_VOLUMES, ro, AR_E_ACCESS, os, EACCES, true, true},
        {"append, EPERM", AR_MODE_APPEND, AR_DIR_VOLUMES, ro, AR_E_ACCESS, os, EPERM, true, true},
        {"rewrite mode", AR_MODE_REWRITE, AR_DIR_VOLUMES, ro, AR_E_ACCESS, os, EACCES, false, false},
        {"readonly mode", AR_MODE_READONLY, AR_DIR_VOLUMES, ro, AR_E_ACCESS, os, EACCES, false, false},
        {"no read-only volume support", AR_MODE_APPEND, AR_DIR_VOLUMES, 0, AR_E_ACCESS, os, EACCES, false, false},
        {"object storage", AR_MODE_APPEND, AR_DIR_OBJECT_STORAGE, ro, AR_E_ACCESS, os, EACCES, false, false},
        {"another code", AR_MODE_APPEND, AR_DIR_VOLUMES, ro, AR_E_IO, os, EACCES, true, false},
        {"not an OS record", AR_MODE_APPEND, AR_DIR_VOLUMES, ro, AR_E_ACCESS, AR_ERROR_KIND_OTHER, EACCES, true, false},
        {"another OS error", AR_MODE_APPEND, AR_DIR_VOLUMES, ro, AR_E_ACCESS, os, EIO, true, false},
    };
    for (const wp_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Neither opened nor finished: the three fields set below are enough for the two
        // functions.
        ar_io io;
        io.mode = c.mode;
        io.dir_flags = c.dir_flags;
        io.flags = c.io_flags;
        ar_error err = {};
        err.kind = c.kind;
        err.code = c.os_code;
        EXPECT_EQ(could_be_write_protected(&io), c.could);
        EXPECT_EQ(err_is_access_denied(c.code, &io, &err), c.denied);
        // Without an error record the OS error is unknown, so the answer is no even for
        // AR_E_ACCESS.
        EXPECT_FALSE(err_is_access_denied(c.code, &io, nullptr));
    }
}

}  // namespace
