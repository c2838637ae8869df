// Reads of the I/O object: read queues on the test and the local back end,
// thresholds and the deadlock timer, parallel and serial readers,
// read-ahead flows, short and failed reads, corrupt pages, and the read,
// write and adaptive write rates on the fake clock.
#include "io/archive_io_read.h"

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_timer.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MiB = 1u << 20;
// Volume 0 of a split archive is stored under this plain name, while volume 1 is a-0001.zepx, so a
// log path containing "a.zepx" identifies the first volume.
const char *kName = "a.zepx";

// Payload byte `i` of the page stored at `offset`.
uint8_t pattern(uint64_t offset, size_t i) { return uint8_t((offset / AR_PAGE_SIZE) * 31 + i * 7 + 1); }

// A valid page of `type` for `offset`: header, pattern payload, CRC.
void fill_page(uint8_t *buf, uint64_t offset, uint8_t type = AR_PAGE_TYPE_DATA) {
    buf[0] = AR_PAGE_MAGIC;
    buf[1] = type;
    buf[2] = 0;
    buf[3] = 0;
    // put_pages reuses one buffer for all its pages, so without this the four checksum bytes would
    // still hold the previous page's CRC while the new one is computed.
    memset(buf + 4, 0, 4);
    for (size_t i = AR_PAGE_HDR_SIZE; i < AR_PAGE_SIZE; i++)
        buf[i] = pattern(offset, i);
    uint32_t crc = ar_page_calc_crc(buf);
    // The CRC is stored big-endian in bytes 4 to 7: a value of 0x11223344 is written as 11 22 33
    // 44.
    for (int i = 0; i < 4; i++)
        buf[4 + i] = uint8_t(crc >> (24 - 8 * i));
}

// Compares the payload only, not the header or the checksum. The page number enters the pattern as
// a multiple of 31 modulo 256, so data from a wrong page is noticed unless the two page numbers
// differ by a multiple of 256.
bool page_matches(const ar_page *page, uint64_t offset) {
    // A page can sit in the cache without its buffer, so this is reported as a mismatch instead of
    // being dereferenced.
    if (!page->buf)
        return false;
    for (size_t i = AR_PAGE_HDR_SIZE; i < AR_PAGE_SIZE; i++)
        if (page->buf[i] != pattern(offset, i))
            return false;
    return true;
}

// Writes `n` valid pages for linear offsets from `first` into file `name`
// of `dir` at file offset `first - vol_start`.
void put_pages(ar_io_dir *dir, const char *name, uint64_t first, uint32_t n, uint64_t vol_start = 0,
               uint8_t type = AR_PAGE_TYPE_DATA) {
    ar_io_file *f = nullptr;
    // A failing ASSERT leaves this function only; the calling coroutine carries on with whatever
    // was stored so far.
    ASSERT_EQ(ar_io_dir_open_file(dir, name, AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
    std::vector<uint8_t> buf(AR_PAGE_SIZE);
    for (uint32_t i = 0; i < n; i++) {
        fill_page(buf.data(), first + i * AR_PAGE_SIZE, type);
        // The pattern follows the linear offset, while the place in the file is relative to the
        // volume. With first and vol_start both at page 4, the second page carries the pattern of
        // page 5 and lands at file offset 4096.
        ASSERT_EQ(ar_io_file_pwrite(f, 0, buf.data(), uint32_t(AR_PAGE_SIZE), first + i * AR_PAGE_SIZE - vol_start, nullptr), int64_t(AR_PAGE_SIZE));
    }
    EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
}

// Waits until nothing is queued or in flight on `q`.
void settle(ar_io_read_queue *q) {
    // Call this from a coroutine, as it parks on the queue's wait queue. Both counters are tested
    // again after each wakeup. Bytes held back by a threshold stay queued, so lower the threshold
    // before settling.
    while (q->queued || q->in_flight)
        evl_co_waitqueue_wait(&q->wq);
}

// One back-end read in bytes. The offset is the one inside the volume's file, which equals the
// linear archive offset only in volume 0.
struct req_seen {
    uint64_t offset;
    uint64_t length;
    bool operator==(const req_seen &o) const { return offset == o.offset && length == o.length; }
};

// GoogleTest uses this to print mismatching lists. Hex makes page multiples easy to read: 0x20000
// is 32 pages of 0x1000 bytes.
std::ostream &operator<<(std::ostream &os, const req_seen &r) {
    return os << "{" << std::hex << "0x" << r.offset << ", 0x" << r.length << "}";
}

// ---------------------------------------------------------------------------
// Fixture: an I/O object bound to a directory of a test back end (or of the
// local back end), a fresh page cache for each test, and helpers to run
// coroutines from the test thread.

class io_read_fixture : public runtime_fixture {
public:
    // The cache is global to the process, so tests that count hits and requests have to start from
    // an empty one. The runtime is brought up first.
    void SetUp() override {
        runtime_fixture::SetUp();
        ar_reset_global_page_cache();
    }

    // The order matters: the object is finished before the directory reference it was bound to is
    // dropped, and the runtime goes last because co() needs it to run both steps.
    void TearDown() override {
        // Only open_io sets this flag. Tests that call ar_io_init themselves also have to call
        // ar_io_fini, or the object would be left open here.
        if (bound_)
            co([&] { (void)ar_io_fini(&io_, nullptr); });
        if (dir_)
            co([&] { ar_io_dir_put(dir_); });
        if (evl_fake_clock_enabled())
            evl_fake_clock_disable();
        ar_reset_global_page_cache();
        runtime_fixture::TearDown();
    }

    // Polls `pred` inside the context until it holds (at most 10 s).
    bool wait_until(const std::function<bool()> &pred) {
        for (int i = 0; i < 10000; i++) {
            // The predicate runs in the runtime's context and not on the test thread, so it may
            // look at wait queues and counters that coroutines change.
            if (run([&] { return pred() ? 1 : 0; }))
                return true;
            // This sleeps on the real clock, so polling does not move the fake clock and cannot
            // make a delay under test expire.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Binds io_ to `dir` (or the test back end's root with `flags`), the
    // archive holding `pages` pages written to storage and `file_size` bytes
    // as far as the object knows (the pages' end by default).
    void open_io(uint32_t pages, uint32_t flags = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN, uint64_t file_size = 0) {
        tb_.set_dir_flags(flags);
        co([&] {
            if (!dir_)
                dir_ = tb_.open_root();
            if (pages)
                put_pages(dir_, kName, 0, pages);
            ar_io_init(&io_);
            ar_io_set_dir(&io_, dir_, kName, AR_MODE_READONLY);
            // The sizes are set by hand, so they can differ from what is stored: open_io(2, flags,
            // MiB) stores 2 pages but lets the object read up to page 255. A file_size of 0
            // selects the default.
            io_.file_size = io_.archive_size = file_size ? file_size : pages * AR_PAGE_SIZE;
        });
        bound_ = true;
        // Drops the calls made while storing the pages, so the log starts with what the test
        // itself causes.
        tb_.clear_log();
    }

    // Reads that reached the back end, in call order.
    std::vector<req_seen> reads() {
        // Both read calls count, because a back end without preadv is served through pread.
        std::vector<req_seen> out;
        for (const test_call &c : tb_.log())
            if (c.op == test_op::preadv || c.op == test_op::pread)
                out.push_back({c.offset, c.length});
        return out;
    }
    // The same by offset, for requests that run in parallel.
    std::vector<req_seen> sorted_reads() {
        std::vector<req_seen> out = reads();
        std::sort(out.begin(), out.end(), [](const req_seen &a, const req_seen &b) { return a.offset < b.offset; });
        return out;
    }

    // Reads the page at `offset` and waits for it; returns its error.
    int read_page(uint64_t offset) {
        ar_page *page = nullptr;
        int r = ar_page_read(&io_, offset, 0, &page);
        // On an error no page is handed out, so there is nothing to put. Wrong contents are
        // reported as a test failure here and do not change the returned code.
        if (!r) {
            EXPECT_TRUE(page_matches(page, offset)) << offset;
            ar_page_put(page);
        }
        return r;
    }

    test_backend tb_;
    // The fixture owns one reference, whichever test opened the directory, and TearDown drops it.
    ar_io_dir *dir_ = nullptr;
    // Public like the other members, since captureless coroutine entry points reach it through a
    // pointer to the fixture.
    ar_io io_;
    bool bound_ = false;
};

// ---------------------------------------------------------------------------
// Reads through the read queue

class IoReadQueue : public io_read_fixture {};

TEST_F(IoReadQueue, PageReadReturnsTheStoredPageAndCountsIt) {
    // Read-ahead is switched off by the flag, so the counters and the log show the requested page
    // and nothing more.
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        EXPECT_EQ(read_page(2 * AR_PAGE_SIZE), 0);
        EXPECT_EQ(io_.stats.pages_read, 1u);
        EXPECT_EQ(io_.stats.read_reqs, 1u);
        // The second read is a cache hit: no request.
        EXPECT_EQ(read_page(2 * AR_PAGE_SIZE), 0);
        EXPECT_EQ(io_.stats.cache_hits, 1u);
        EXPECT_EQ(io_.stats.read_reqs, 1u);
        // Still one page of 4096 bytes after two reads: a cache hit adds nothing to the bytes
        // read.
        EXPECT_EQ(ar_io_get_bytes_read(&io_), AR_PAGE_SIZE);
    });
    EXPECT_EQ(reads(), (std::vector<req_seen>{{2 * AR_PAGE_SIZE, AR_PAGE_SIZE}}));
}

TEST_F(IoReadQueue, PagesQueuedTogetherMergeIntoOneRequest) {
    open_io(16, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        pagevec v;
        pagevec_init(&v, &io_);
        // Ten payloads from offset 0 cover exactly ten pages. They are neighbours and are queued
        // before the reader issues anything, so a single request of 40960 bytes fetches them.
        EXPECT_EQ(pagevec_read(&v, 0, 10 * PAGEVEC_PAYLOAD, 0), 0);
        ASSERT_EQ(v.count, 10);
        for (int i = 0; i < v.count; i++)
            EXPECT_TRUE(page_matches(v.pages[i], i * AR_PAGE_SIZE));
        pagevec_fini(&v);
        EXPECT_EQ(io_.stats.read_reqs, 1u);
    });
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 10 * AR_PAGE_SIZE}}));
}

TEST_F(IoReadQueue, RequestsStopAtTheLargestReadRequest) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        // The cap applies even though no rate is set. Four queued pages then become two requests
        // of 8192 bytes, at 0 and at 8192.
        io_.read_rate.max_req = uint32_t(2 * AR_PAGE_SIZE);
        pagevec v;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, 0, 4 * PAGEVEC_PAYLOAD, 0), 0);
        pagevec_fini(&v);
        // The two requests may run in parallel, so the queue is drained before the log is read,
        // and the log is compared in offset order.
        settle(&io_.rq);
    });
    EXPECT_EQ(sorted_reads(), (std::vector<req_seen>{{0, 2 * AR_PAGE_SIZE}, {2 * AR_PAGE_SIZE, 2 * AR_PAGE_SIZE}}));
}

TEST_F(IoReadQueue, RequestsStopAtTheEndOfAVolume) {
    open_io(0, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        // Volumes of four pages put the boundary in the middle of the read below: linear pages 2
        // and 3 lie in volume 0, pages 4 and 5 in volume 1.
        ASSERT_EQ(ar_io_set_split_size(&io_, 4 * AR_PAGE_SIZE), 0);
        vol_by_index(&io_, 0);
        vol_alloc(&io_, 1, 4 * AR_PAGE_SIZE);
        put_pages(dir_, kName, 0, 4);
        put_pages(dir_, "a-0001.zepx", 4 * AR_PAGE_SIZE, 4, 4 * AR_PAGE_SIZE);
        // open_io(0) left the size at 0, so it has to be raised to cover both volumes before the
        // read.
        io_.file_size = 8 * AR_PAGE_SIZE;
        tb_.clear_log();
        pagevec v;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, 2 * AR_PAGE_SIZE, 4 * PAGEVEC_PAYLOAD, 0), 0);
        for (int i = 0; i < v.count; i++)
            EXPECT_TRUE(page_matches(v.pages[i], (2 + i) * AR_PAGE_SIZE));
        pagevec_fini(&v);
        settle(&io_.rq);
    });
    std::vector<test_call> log;
    for (const test_call &c : tb_.log())
        if (c.op == test_op::preadv)
            log.push_back(c);
    ASSERT_EQ(log.size(), 2u);
    // The requests of the two volumes may reach the back end in either order, so the entry of
    // volume 0 is moved to the front first.
    if (log[0].path.find("a-0001.zepx") != std::string::npos)
        std::swap(log[0], log[1]);
    // "a.zepx" is not a substring of "a-0001.zepx", so this check really tells the two files
    // apart.
    EXPECT_NE(log[0].path.find("a.zepx"), std::string::npos);
    EXPECT_EQ(log[0].offset, 2 * AR_PAGE_SIZE);
    EXPECT_EQ(log[0].length, 2 * AR_PAGE_SIZE);
    EXPECT_NE(log[1].path.find("a-0001.zepx"), std::string::npos);
    EXPECT_EQ(log[1].offset, 0u);  // inside volume 1
    EXPECT_EQ(log[1].length, 2 * AR_PAGE_SIZE);
}

TEST_F(IoReadQueue, WithoutPreadvOnePageGoesStraightAndLongerOnesThroughABounceBuffer) {
    // Done before open_io, so the object is bound to a back end that already lacks the slot.
    tb_.drop_slot(test_op::preadv);
    open_io(8, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        EXPECT_EQ(read_page(7 * AR_PAGE_SIZE), 0);
        pagevec v;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, 0, 3 * PAGEVEC_PAYLOAD, 0), 0);
        for (int i = 0; i < v.count; i++)
            EXPECT_TRUE(page_matches(v.pages[i], i * AR_PAGE_SIZE));
        pagevec_fini(&v);
    });
    EXPECT_EQ(tb_.calls(test_op::preadv), 0u);
    // The three-page read appears as one pread of 12288 bytes, not as three. A pread fills one
    // contiguous range, so the data has to be spread over the separate page buffers afterwards.
    EXPECT_EQ(reads(), (std::vector<req_seen>{{7 * AR_PAGE_SIZE, AR_PAGE_SIZE}, {0, 3 * AR_PAGE_SIZE}}));
}

TEST_F(IoReadQueue, FailedReadGivesTheMappedErrorToEveryPage) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    log_capture logs;
    tb_.fail(test_op::preadv, 1, EVL_EIO);
    co([&] {
        pagevec v;
        pagevec_init(&v, &io_);
        // The vector returns the error but keeps its pages, each with its own error, so
        // pagevec_fini is still needed after a failure.
        EXPECT_EQ(pagevec_read(&v, 0, 2 * PAGEVEC_PAYLOAD, 0), ar_evl_error(EVL_EIO));
        ASSERT_EQ(v.count, 2);
        EXPECT_EQ(v.pages[1]->error.load(), ar_evl_error(EVL_EIO));
        pagevec_fini(&v);
        settle(&io_.rq);
    });
    // One request failed, so there is one log line for its 8192 bytes even though two pages carry
    // the error.
    EXPECT_EQ(logs.count("read 8192 err " + std::to_string(ar_evl_error(EVL_EIO)), EVL_LOG_ERR), 1u);
    // The detailed error of the back end is kept.
    EXPECT_NE(io_.last_error.code, 0);
}

TEST_F(IoReadQueue, CanceledObjectHandsOutErrorPagesWithoutReading) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        ar_io_cancel(&io_);
        ar_page *page = nullptr;
        EXPECT_EQ(ar_page_read(&io_, 0, 0, &page), AR_E_CANCELED);
        // The pointer stays null after a cancel, so the caller has no reference to give back.
        EXPECT_EQ(page, nullptr);
    });
    EXPECT_TRUE(reads().empty());
}

TEST_F(IoReadQueue, SubmissionFailsWhenAReopenHasFailed) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        // A stored reopen error is returned by the read as it is, and the empty log below shows
        // that the back end was not called.
        io_.reopen_result = AR_E_CHANGED;
        EXPECT_EQ(read_page(0), AR_E_CHANGED);
        // Cleared again so that ar_io_fini in TearDown does not run with the planted error.
        io_.reopen_result = 0;
    });
    EXPECT_TRUE(reads().empty());
}

// The local back end: one real file, buffered or direct.
class IoReadLocal : public io_read_fixture {
protected:
    void SetUp() override {
        io_read_fixture::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its directory.
        ASSERT_FALSE(tmp_.create("zepx-read-").empty());
    }
    void TearDown() override {
        // The base class drops the directory reference first; only then are the files beneath it
        // removed.
        io_read_fixture::TearDown();
        tmp_.remove();
    }
    temp_dir tmp_;
    // Declared after tmp_ because it binds to a member of it during construction. As a reference
    // it shows the path that create() fills in later.
    const std::string &root_ = tmp_.path();
};

TEST_F(IoReadLocal, SequentialReadWithReadAheadReturnsEveryPage) {
    constexpr uint32_t kPages = 300;
    co([&] {
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &dir_, nullptr), 0);
        put_pages(dir_, kName, 0, kPages);
    });
    // Both modes read the same stored file. Each pass uses a new I/O object and an empty cache, as
    // pages left from the direct pass would hide the buffered reads.
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "buffered");
        co([&] {
            ar_reset_global_page_cache();
            ar_io_init(&io_);
            // The object starts with direct I/O on. The flag is cleared before the directory is
            // set and before the first read.
            if (!direct)
                io_.flags &= ~AR_IO_DIRECT;
            ar_io_set_dir(&io_, dir_, kName, AR_MODE_READONLY);
            io_.file_size = io_.archive_size = kPages * AR_PAGE_SIZE;
            // The counts below depend on read-ahead, so the pass stops here if binding the local
            // directory did not switch it on.
            ASSERT_EQ(io_.rq.read_ahead, 1);
            for (uint32_t i = 0; i < kPages; i++)
                ASSERT_EQ(read_page(i * AR_PAGE_SIZE), 0) << i;
            // Equal to the size of the file in pages, so no page was fetched twice although the
            // windows follow one another.
            EXPECT_EQ(io_.stats.pages_read, kPages);
            // Only the first page missed; read-ahead brought the others.
            EXPECT_EQ(io_.stats.ra_pages, kPages - 1);
            EXPECT_EQ(io_.stats.cache_hits, kPages - 1);
            // With a first request of 32 pages and windows of 64 after it, six requests would do:
            // 32 + 4 * 64 + 12 = 300.
            EXPECT_LT(io_.stats.read_reqs, 10u);
            EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
        });
    }
}

TEST_F(IoReadLocal, ShortDirectReadFailsOnlyTheMissingPages) {
    co([&] {
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &dir_, nullptr), 0);
        put_pages(dir_, kName, 0, 3);
        ar_io_init(&io_);
        ar_io_set_dir(&io_, dir_, kName, AR_MODE_READONLY);
        // The object expects 256 pages while the file ends after 3, so the five-page request comes
        // back with 12288 bytes.
        io_.file_size = io_.archive_size = MiB;  // more than is stored
        // Has to follow ar_io_set_dir, which turns read-ahead on for this directory. Only the five
        // pages asked for are then requested.
        io_.rq.read_ahead = 0;
        pagevec v;
        pagevec_init(&v, &io_);
        // One bad page is enough for the whole vector to report an error, while the pages that did
        // arrive stay valid and can be used one by one.
        EXPECT_EQ(pagevec_read(&v, 0, 5 * PAGEVEC_PAYLOAD, 0), AR_E_CORRUPTED);
        ASSERT_EQ(v.count, 5);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(v.pages[i]->error.load(), 0) << i;
            EXPECT_TRUE(page_matches(v.pages[i], i * AR_PAGE_SIZE)) << i;
        }
        EXPECT_EQ(v.pages[3]->error.load(), AR_E_CORRUPTED);
        EXPECT_EQ(v.pages[4]->error.load(), AR_E_CORRUPTED);
        pagevec_fini(&v);
        EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
    });
}

// ---------------------------------------------------------------------------
// Thresholds and the deadlock timer

class IoReadThreshold : public io_read_fixture {};

TEST_F(IoReadThreshold, NoRequestBeforeTheThresholdThenOneForAll) {
    open_io(8, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        // 16384 bytes must be queued before a reader starts; the first three pages come to only
        // 12288.
        ar_io_read_queue_set_threshold(&io_.rq, 4 * AR_PAGE_SIZE);
        std::vector<ar_page *> pages;
        for (int i = 0; i < 3; i++)
            pages.push_back(ar_page_read_async(&io_, i * AR_PAGE_SIZE, 0));
        // Gives a reader the chance to run if one had been started, so that the checks after it
        // mean something.
        evl_co_schedule();
        EXPECT_EQ(io_.rq.queued, 3 * AR_PAGE_SIZE);
        EXPECT_EQ(io_.rq.reader, nullptr);
        pages.push_back(ar_page_read_async(&io_, 3 * AR_PAGE_SIZE, 0));
        // The fourth page brings the queue to exactly the threshold, which is enough: the reader
        // is set by the time the call returns.
        EXPECT_NE(io_.rq.reader, nullptr);
        for (ar_page *p : pages) {
            // An asynchronous read hands back the page before its data is there. Its error and
            // buffer may be looked at only after this wait, and its reference is dropped after
            // that.
            ar_page_io_wait(p);
            EXPECT_EQ(p->error.load(), 0);
            ar_page_put(p);
        }
        // With a threshold of 1 any queued byte starts a reader, so nothing is held back when the
        // object is finished.
        ar_io_read_queue_set_threshold(&io_.rq, 1);
    });
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 4 * AR_PAGE_SIZE}}));
}

TEST_F(IoReadThreshold, LoweringTheThresholdStartsTheReader) {
    open_io(8, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        ar_io_read_queue_set_threshold(&io_.rq, 100 * AR_PAGE_SIZE);
        ar_page *a = ar_page_read_async(&io_, 0, 0);
        ar_page *b = ar_page_read_async(&io_, AR_PAGE_SIZE, 0);
        EXPECT_EQ(io_.rq.reader, nullptr);
        // The two waiting pages make 8192 bytes, exactly the new threshold, so the setter itself
        // starts the reader without a further read.
        ar_io_read_queue_set_threshold(&io_.rq, 2 * AR_PAGE_SIZE);
        EXPECT_NE(io_.rq.reader, nullptr);
        ar_page_io_wait(a);
        ar_page_io_wait(b);
        ar_page_put(a);
        ar_page_put(b);
        ar_io_read_queue_set_threshold(&io_.rq, 1);
    });
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 2 * AR_PAGE_SIZE}}));
}

TEST_F(IoReadThreshold, JoinThatNeverReachesTheThresholdDetectsADeadlockAfterOneSecond) {
    open_io(8, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    // The fake clock stands still unless it is advanced, so the deadlock timer cannot fire before
    // the test says so.
    evl_fake_clock_enable(1'000'000'000, 1'000'000);
    log_capture logs;
    std::atomic<bool> joining{false};
    evl_co *joiner = spawn_here([&] {
        ar_io_read_queue_set_threshold(&io_.rq, 64 * AR_PAGE_SIZE);
        // The lambda captures nothing, so the fixture travels as a void pointer. It is cast to
        // io_read_fixture first, because the pointer must be turned back into the very type it was
        // made from.
        evl_co *reader = evl_co_create([](void *a) { return static_cast<io_read_fixture *>(a)->read_page(0); },
                                       static_cast<io_read_fixture *>(this));
        joining = true;
        int r = ar_io_read_queue_join(&io_.rq, reader);
        // The previous threshold is back.
        EXPECT_EQ(io_.rq.threshold, 64 * AR_PAGE_SIZE);
        ar_io_read_queue_set_threshold(&io_.rq, 1);
        return r;
    });
    // Time may move only once the join is under way and its page is queued; otherwise the second
    // could pass before there is a wait to time.
    ASSERT_TRUE(wait_until([&] { return joining && io_.rq.queued == AR_PAGE_SIZE; }));
    // Only 4096 of the 262144 bytes needed are queued, so the page stays unread.
    EXPECT_EQ(tb_.calls(test_op::preadv), 0u);
    EXPECT_EQ(logs.count("deadlock detected"), 0u);
    // One full second. The timer then lifts the threshold for this join, the page is read and the
    // joined coroutine can end.
    evl_fake_clock_advance_us(1'000'000);
    EXPECT_EQ(join(joiner), 0);
    EXPECT_EQ(logs.count("io#" + std::to_string(io_.nr) + ": deadlock detected - disabling read queue threshold",
                         EVL_LOG_DEBUG7),
              1u);
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, AR_PAGE_SIZE}}));
}

TEST_F(IoReadThreshold, JoinThatReachesTheThresholdNeedsNoTimer) {
    open_io(8, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    // The clock is not advanced in this test, so a join that depended on the timer would hang
    // instead of passing unnoticed.
    evl_fake_clock_enable(1'000'000'000, 1'000'000);
    log_capture logs;
    co([&] {
        ar_io_read_queue_set_threshold(&io_.rq, 2 * AR_PAGE_SIZE);
        evl_co *reader = evl_co_create(
            [](void *a) {
                auto *f = static_cast<io_read_fixture *>(a);
                ar_page *x = ar_page_read_async(&f->io_, 0, 0);
                // The second page brings the queue to 8192 bytes, the threshold, so the request
                // starts while the join is waiting.
                ar_page *y = ar_page_read_async(&f->io_, AR_PAGE_SIZE, 0);
                ar_page_io_wait(x);
                ar_page_io_wait(y);
                int r = x->error + y->error;
                ar_page_put(x);
                ar_page_put(y);
                return r;
            },
            static_cast<io_read_fixture *>(this));
        EXPECT_EQ(ar_io_read_queue_join(&io_.rq, reader), 0);
        // Joining no coroutine is allowed and returns 0.
        EXPECT_EQ(ar_io_read_queue_join(&io_.rq, nullptr), 0);
        ar_io_read_queue_set_threshold(&io_.rq, 1);
    });
    EXPECT_EQ(logs.count("deadlock detected"), 0u);
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 2 * AR_PAGE_SIZE}}));
}

// ---------------------------------------------------------------------------
// Parallel readers, and one at a time with directory flag 0x20

class IoReadParallel : public io_read_fixture, public ::testing::WithParamInterface<bool> {};

TEST_P(IoReadParallel, ReaderRoleMovesOnUnlessReadsAreSerial) {
    const bool serial = GetParam();
    open_io(64, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD | (serial ? AR_DIR_SERIAL_READS : 0));
    // Each preadv now waits inside the back end until it is released, which keeps the counters
    // still while they are compared.
    tb_.block(test_op::preadv);
    evl_co *c = spawn_here([&] {
        ar_page *pages[3];
        // The pages are 16 pages apart, so they cannot merge and make three requests.
        for (int i = 0; i < 3; i++)
            pages[i] = ar_page_read_async(&io_, i * 16 * AR_PAGE_SIZE, 0);
        int r = 0;
        for (ar_page *p : pages) {
            ar_page_io_wait(p);
            // The first error is kept, but the loop goes on, so each page is waited for and its
            // reference dropped.
            r = r ? r : p->error.load();
            r = r ? r : (page_matches(p, p->offset) ? 0 : -1);
            ar_page_put(p);
        }
        return r;
    });
    const uint32_t expect_blocked = serial ? 1 : 3;
    ASSERT_TRUE(wait_until([&] { return tb_.blocked(test_op::preadv) == expect_blocked; }));
    co([&] {
        // Serial: the reader waits in its one request, the others stay queued.
        EXPECT_EQ(io_.rq.in_flight, expect_blocked * AR_PAGE_SIZE);
        // Serial: 4096 bytes in flight and 8192 queued. Parallel: 12288 in flight and none queued,
        // because the reader role passed on while each request was waiting.
        EXPECT_EQ(io_.rq.queued, (3 - expect_blocked) * AR_PAGE_SIZE);
    });
    tb_.release(test_op::preadv);
    EXPECT_EQ(join(c), 0);
    // Both modes end up with the same three requests; only their overlap differs.
    EXPECT_EQ(sorted_reads(), (std::vector<req_seen>{{0, AR_PAGE_SIZE}, {16 * AR_PAGE_SIZE, AR_PAGE_SIZE}, {32 * AR_PAGE_SIZE, AR_PAGE_SIZE}}));
    co([&] {
        settle(&io_.rq);
        // Once the queue is empty, the reader role is given up and not kept for later requests.
        EXPECT_EQ(io_.rq.reader, nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(IoRead, IoReadParallel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Serial" : "Parallel"; });

// ---------------------------------------------------------------------------
// Read-ahead

class IoReadAhead : public io_read_fixture {};

// The flow lists start, end, next and window. A miss at 0 gives {0, 0x20000, 0x1000, 0x1f000}: one
// request of 32 pages, 31 of them ahead. A hit at next queues another window from end, and next
// moves to its first page.
struct ra_case {
    const char *name;
    uint32_t file_pages;           // pages stored and file size
    uint64_t split;                // volume size, 0 = one volume
    std::vector<uint64_t> reads;   // pages read in order, each waited for
    ar_io_rd_flow flow;            // the most recent flow afterwards
    // The total over all reads of the case: a miss at 0 and a hit on page 1 bring 31 + 64 = 95
    // pages.
    uint64_t ra_pages;
    // A miss does not count: reading pages 0, 1 and 2 gives two hits.
    uint64_t ra_hits;
    // Compared in call order. Each read is settled before the next one, so the order is fixed.
    std::vector<req_seen> requests;
};

// The window is 256 KiB after the first hit and stays there on the next one. It ends early at the
// end of the file, at the end of the volume and at a page already in the cache. In the last case a
// read at 0 stops at cached page 16, so 31 + 15 = 46 pages are read ahead.
TEST_F(IoReadAhead, WindowArithmetic) {
    const std::vector<ra_case> cases = {
        {"miss_at_0_queues_32_pages", 256, 0, {0}, {0, 0x20000, 0x1000, 0x1f000}, 31, 0, {{0, 0x20000}}},
        {"miss_at_last_page_queues_nothing_more", 256, 0, {0xFF000}, {0xFF000, 0x100000, 0x100000, 0}, 0, 0,
         {{0xFF000, AR_PAGE_SIZE}}},
        {"miss_near_eof_is_clipped", 256, 0, {0xF8000}, {0xF8000, 0x100000, 0xF9000, 0x7000}, 7, 0,
         {{0xF8000, 0x8000}}},
        {"hit_doubles_the_window_to_256k", 256, 0, {0, AR_PAGE_SIZE}, {0, 0x60000, 0x20000, 0x40000}, 95, 1,
         {{0, 0x20000}, {0x20000, 0x40000}}},
        {"hit_below_next_does_not_grow", 256, 0, {0, AR_PAGE_SIZE, 2 * AR_PAGE_SIZE}, {0, 0x60000, 0x20000, 0x40000}, 95, 2,
         {{0, 0x20000}, {0x20000, 0x40000}}},
        {"hit_in_the_new_window_moves_on", 256, 0, {0, AR_PAGE_SIZE, 0x20000}, {0, 0xA0000, 0x60000, 0x40000}, 159, 2,
         {{0, 0x20000}, {0x20000, 0x40000}, {0x60000, 0x40000}}},
        {"grown_window_is_clipped_at_eof", 64, 0, {0, AR_PAGE_SIZE}, {0, 0x40000, 0x20000, 0x20000}, 63, 1,
         {{0, 0x20000}, {0x20000, 0x20000}}},
        {"no_read_ahead_into_the_next_volume", 256, 0x40000, {0x30000}, {0x30000, 0x40000, 0x31000, 0xF000}, 15, 0,
         {{0x30000, 0x10000}}},
        {"cached_page_stops_read_ahead", 256, 0, {0x10000, 0}, {0, 0x10000, 0x1000, 0xF000}, 46, 0,
         {{0x10000, 0x20000}, {0, 0x10000}}},
    };
    for (const ra_case &c : cases) {
        SCOPED_TRACE(c.name);
        tb_.set_dir_flags(AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN);
        // The cases share one directory but build their own object, since open_io knows no volume
        // size. The object is finished at the end of each round.
        co([&] {
            ar_reset_global_page_cache();
            if (!dir_)
                dir_ = tb_.open_root();
            ar_io_init(&io_);
            ar_io_set_dir(&io_, dir_, kName, AR_MODE_READONLY);
            if (c.split) {
                ASSERT_EQ(ar_io_set_split_size(&io_, c.split), 0);
                vol_by_index(&io_, 0);
                // For 256 pages and a split of 0x40000 this creates volumes 1 to 3, at 0x40000,
                // 0x80000 and 0xC0000.
                for (uint64_t s = c.split, i = 1; s < c.file_pages * AR_PAGE_SIZE; s += c.split, i++) {
                    vol_alloc(&io_, uint32_t(i), s);
                    char *n = vol_file_name(kName, uint32_t(i));
                    // The last volume may be shorter than the split size, so the page count is
                    // limited to what is left of the archive.
                    put_pages(dir_, n, s, uint32_t(std::min<uint64_t>(c.split, c.file_pages * AR_PAGE_SIZE - s) / AR_PAGE_SIZE), s);
                    // The name returned by vol_file_name belongs to the caller.
                    evl_free(n);
                }
                put_pages(dir_, kName, 0, uint32_t(c.split / AR_PAGE_SIZE));
            } else {
                put_pages(dir_, kName, 0, c.file_pages);
            }
            // Files are opened without truncation, so one from an earlier case may be longer than
            // this case wants. The end that clips read-ahead is therefore this size, not that of
            // the stored file.
            io_.file_size = io_.archive_size = c.file_pages * AR_PAGE_SIZE;
            tb_.clear_log();
            for (uint64_t off : c.reads) {
                EXPECT_EQ(read_page(off), 0) << off;
                // The read-ahead must have arrived before the next read; that makes the following
                // page a plain cache hit and keeps the log in a fixed order.
                settle(&io_.rq);
            }
            ASSERT_GE(io_.rd_flows.count, 1u);
            // mru holds slot numbers with the most recently used first, so a flow is reached
            // through it and not by its position in slots.
            const ar_io_rd_flow &f = io_.rd_flows.slots[io_.rd_flows.mru[0]];
            EXPECT_EQ(f.start, c.flow.start);
            EXPECT_EQ(f.end, c.flow.end);
            EXPECT_EQ(f.next, c.flow.next);
            EXPECT_EQ(f.window, c.flow.window);
            EXPECT_EQ(io_.stats.ra_pages, c.ra_pages);
            EXPECT_EQ(io_.stats.ra_hits, c.ra_hits);
            EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
        });
        EXPECT_EQ(reads(), c.requests);
    }
}

TEST_F(IoReadAhead, EightFlowsAtMostTheLeastRecentlyUsedIsReused) {
    open_io(0, AR_DIR_VOLUMES, 64 * MiB);
    co([&] {
        io_.rq.read_ahead = 1;
        // No amount of queued data reaches this threshold, so the flow table can be examined
        // without any request being made.
        ar_io_read_queue_set_threshold(&io_.rq, UINT64_MAX);  // queue only
        std::vector<ar_page *> held;
        // Nine misses, 1 MiB apart, each need a flow of their own. The table holds eight, so the
        // flow that started at 0 gives up its slot.
        for (uint64_t i = 0; i < 9; i++)
            held.push_back(ar_page_read_async(&io_, i * MiB, 0));
        EXPECT_EQ(io_.rd_flows.count, AR_IO_RD_FLOWS);
        std::vector<uint64_t> starts;
        for (uint32_t i = 0; i < io_.rd_flows.count; i++)
            starts.push_back(io_.rd_flows.slots[io_.rd_flows.mru[i]].start);
        EXPECT_EQ(starts, (std::vector<uint64_t>{8 * MiB, 7 * MiB, 6 * MiB, 5 * MiB, 4 * MiB, 3 * MiB, 2 * MiB,
                                                 1 * MiB}));
        // A hit on a read-ahead page of the oldest flow moves it to the front.
        ar_page *p = ar_page_read_async(&io_, 1 * MiB + AR_PAGE_SIZE, 0);
        // The page read is the next position of that flow, so besides moving to the front the flow
        // also grows by a window.
        EXPECT_EQ(io_.rd_flows.slots[io_.rd_flows.mru[0]].start, 1 * MiB);
        held.push_back(p);

        log_capture logs;
        ar_io_ra_dump(EVL_LOG_DEBUG, &io_);
        EXPECT_EQ(logs.count("io#" + std::to_string(io_.nr) + ": rd flow nr=8"), 1u);
        char line[128];
        // The first 32 pages plus the new window of 64 make 96 pages, 0x60, which is 0x60000
        // bytes. The current window is 0x40000.
        snprintf(line, sizeof line, "io#%u: rd flow %7llu -> %7llu (%3u) ra wnd %u", io_.nr,
                 (unsigned long long)(1 * MiB), (unsigned long long)(1 * MiB + 0x60000), 0x60u, 0x40000u);
        EXPECT_EQ(logs.count(line), 1u) << line;

        // Read everything that is queued (past the stored data: errors are fine).
        ar_io_read_queue_set_threshold(&io_.rq, 1);
        // The references must be dropped whether or not the page could be read. Each one is waited
        // for first.
        for (ar_page *h : held) {
            ar_page_io_wait(h);
            ar_page_put(h);
        }
        // Waiting for the held pages is not enough, as read-ahead pages nobody holds may still be
        // on their way.
        settle(&io_.rq);
    });
}

TEST_F(IoReadAhead, HitIssuesTheNextWindowBeforeReturning) {
    open_io(256);
    co([&] {
        EXPECT_EQ(read_page(0), 0);
        // The first window has to be in the cache, so that the next read is a hit and not a wait
        // for a page in flight.
        settle(&io_.rq);
        // The hit queues the next window; the read lets the reader issue it
        // before returning, so it is read while the caller works.
        EXPECT_EQ(read_page(AR_PAGE_SIZE), 0);
        // Checked before settling, because settling would let the reader run in any case and prove
        // nothing.
        EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 0x20000}, {0x20000, 0x40000}}));
        settle(&io_.rq);
    });
}

// ---------------------------------------------------------------------------
// Short reads

class IoReadShort : public io_read_fixture {};

TEST_F(IoReadShort, SixThousandBytesForTwoPagesFailTheSecondAsPartial) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    log_capture logs;
    // 6000 bytes cover the first page and 1904 bytes of the second. A page that arrived only in
    // part is as unusable as a missing one.
    tb_.short_io(test_op::preadv, 1, 6000);
    co([&] {
        pagevec v;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, 0, 2 * PAGEVEC_PAYLOAD, 0), AR_E_CORRUPTED);
        ASSERT_EQ(v.count, 2);
        EXPECT_EQ(v.pages[0]->error.load(), 0);
        EXPECT_TRUE(page_matches(v.pages[0], 0));
        EXPECT_EQ(v.pages[1]->error.load(), AR_E_CORRUPTED);
        pagevec_fini(&v);
    });
    char line[160];
    // The logged position is that of the incomplete page, 4096, and not the start of the request.
    // The size is the object's own, 16384.
    snprintf(line, sizeof line, "io#%u: partial page read at %llu, file size %llu (allocated %llu)", io_.nr,
             (unsigned long long)AR_PAGE_SIZE, (unsigned long long)(4 * AR_PAGE_SIZE), (unsigned long long)(4 * AR_PAGE_SIZE));
    EXPECT_EQ(logs.count(line, EVL_LOG_ERR), 1u) << line;
}

TEST_F(IoReadShort, UnwantedReadAheadPagesBeyondEofAreLoggedQuietly) {
    // Two pages stored, but the object believes in 1 MiB.
    open_io(2, AR_DIR_VOLUMES, MiB);
    log_capture logs;
    co([&] {
        // The miss asks for 32 pages of which only 2 are stored, yet it succeeds: errors of pages
        // read ahead do not reach the caller.
        EXPECT_EQ(read_page(0), 0);
        settle(&io_.rq);
        io_.rq.read_ahead = 0;  // hits grow no flow
        EXPECT_EQ(read_page(AR_PAGE_SIZE), 0);
        // A page past the stored end carries the error.
        ar_page *page = nullptr;
        // The failed page stayed in the cache with its error, so this read returns it without
        // going back to storage, as the single request below confirms.
        EXPECT_EQ(ar_page_read(&io_, 5 * AR_PAGE_SIZE, 0, &page), AR_E_CORRUPTED);
    });
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, 32 * AR_PAGE_SIZE}}));
    // 32 pages requested less 2 stored leaves 30, each logged once at debug level since no caller
    // had asked for them.
    EXPECT_EQ(logs.count("beyond eof page read at", EVL_LOG_DEBUG9), 30u);
    EXPECT_EQ(logs.count("page read at", EVL_LOG_ERR), 0u);
    char line[160];
    snprintf(line, sizeof line, "io#%u: beyond eof page read at %llu, file size %llu (allocated %llu)", io_.nr,
             (unsigned long long)(2 * AR_PAGE_SIZE), (unsigned long long)MiB, (unsigned long long)MiB);
    EXPECT_EQ(logs.count(line), 1u) << line;
}

// ---------------------------------------------------------------------------
// Corrupt pages

class IoReadVerify : public io_read_fixture {};

TEST_F(IoReadVerify, CorruptPagesFailUnlessCrcErrorsAreIgnored) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        // Two bits flipped in the payload of pages 1 and 2: no single-bit repair.
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir_, kName, AR_O_RDWR, &f, nullptr), 0);
        for (uint64_t off : {AR_PAGE_SIZE, 2 * AR_PAGE_SIZE}) {
            uint8_t b[2];
            // The bytes are read, changed and written back under the page's old checksum, which
            // then no longer matches the payload.
            ASSERT_EQ(ar_io_file_pread(f, b, 2, off + 100, nullptr), 2);
            b[0] ^= 0x01;
            b[1] ^= 0x80;
            ASSERT_EQ(ar_io_file_pwrite(f, 0, b, 2, off + 100, nullptr), 2);
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
    log_capture logs;
    co([&] {
        pagevec v;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, AR_PAGE_SIZE, PAGEVEC_PAYLOAD, 0), AR_E_CORRUPTED);
        EXPECT_EQ(v.pages[0]->error.load(), AR_E_CORRUPTED);
        pagevec_fini(&v);

        // The second half uses page 2, which has not been read yet because read-ahead is off. It
        // is therefore verified for the first time with the flag set.
        io_.flags |= AR_IO_IGNORE_CRC;
        pagevec_init(&v, &io_);
        EXPECT_EQ(pagevec_read(&v, 2 * AR_PAGE_SIZE, PAGEVEC_PAYLOAD, 0), 0);
        EXPECT_EQ(v.pages[0]->type.load(), AR_PAGE_TYPE_DATA);
        uint8_t b;
        // The copy counts from the start of the payload, so the header size is taken off to reach
        // byte 100 of the page, the first damaged one.
        EXPECT_EQ(pagevec_copy_to_buf(&v, AR_PAGE_TYPE_DATA, &b, 100 - AR_PAGE_HDR_SIZE, 1), 0);
        // For page 2 and byte 100 the pattern is 2 * 31 + 100 * 7 + 1 = 763, or 251 modulo 256.
        // The flipped bit makes it 250.
        EXPECT_EQ(b, uint8_t(pattern(2 * AR_PAGE_SIZE, 100) ^ 0x01));  // used as read
        pagevec_fini(&v);
    });
    EXPECT_EQ(logs.count("failed to verify page " + std::to_string(AR_PAGE_SIZE), EVL_LOG_ERR), 1u);
    // Ignoring checksum errors changes the result of the read, but the failure is still logged.
    EXPECT_EQ(logs.count("failed to verify page " + std::to_string(2 * AR_PAGE_SIZE), EVL_LOG_ERR), 1u);
}

TEST_F(IoReadVerify, ReadFullReplacesPagesTheCacheKeptWithoutBuffer) {
    open_io(4, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    // Static because the callback below captures nothing and could not reach a local variable. It
    // is reset on the next line, since the value outlives a repeated run.
    static int freed;
    freed = 0;
    co([&] {
        // A verified DATA page with private data gives its buffer back when unused.
        ar_page *page = nullptr;
        ASSERT_EQ(ar_page_read(&io_, AR_PAGE_SIZE, 0, &page), 0);
        ASSERT_EQ(ar_page_parse_header(page, &io_, io_.nr, false), 0);
        ar_page_set_private(page, &freed, 0, [](ar_page *) { freed++; });
        // This drops the test's reference, after which the cache keeps the page and its private
        // data but no buffer.
        ar_page_put(page);
        tb_.clear_log();

        pagevec v;
        pagevec_init(&v, &io_);
        // A plain vector read reports success even with such a page in it, so its callers must
        // check buf before using the data.
        EXPECT_EQ(pagevec_read(&v, 0, 3 * PAGEVEC_PAYLOAD, 0), 0);
        ASSERT_EQ(v.count, 3);
        EXPECT_EQ(v.pages[1]->buf, nullptr);  // found without buffer
        pagevec_fini(&v);

        pagevec_init(&v, &io_);
        // The full read does not accept the page without buffer: it fetches page 1 again and the
        // vector ends up with data in all three pages.
        EXPECT_EQ(pagevec_read_full(&v, 0, 3 * PAGEVEC_PAYLOAD, 0), 0);
        ASSERT_EQ(v.count, 3);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(page_matches(v.pages[i], i * AR_PAGE_SIZE)) << i;
        pagevec_fini(&v);
    });
    // The callback for the private data has run exactly once by now, so replacing the page neither
    // lost it nor released it twice.
    EXPECT_EQ(freed, 1);
    // The first vector read pages 0 and 2; the full read fetched page 1 again.
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, AR_PAGE_SIZE}, {2 * AR_PAGE_SIZE, AR_PAGE_SIZE}, {AR_PAGE_SIZE, AR_PAGE_SIZE}}));
}

// ---------------------------------------------------------------------------
// Rate limits on the fake clock

class IoReadRate : public io_read_fixture {
protected:
    void SetUp() override {
        io_read_fixture::SetUp();
        // Started after the runtime is up. The TearDown of the base fixture switches the clock off
        // again.
        evl_fake_clock_enable(1'000'000'000, 1'000'000);
    }
};

TEST_F(IoReadRate, DelayFollowsTheWindow) {
    // The clock moves by advance_ms first, then the bytes are announced. The delay in milliseconds
    // is the time due for the bytes announced before, less the time since the window opened; the
    // new bytes count only for the next call.
    struct step {
        uint64_t advance_ms;
        uint64_t bytes;
        uint64_t delay;
    };
    struct rate_case {
        const char *name;
        uint32_t rate;
        std::vector<step> steps;
    };
    // At 8000 B/s, 4096 bytes take 512 ms. After 8192 bytes and 100 ms the delay is 1024 - 100 =
    // 924; a negative result becomes 0. At exactly 30 s the window still holds: 41000 bytes at
    // 1000 B/s less 30000 ms leaves 11000.
    const std::vector<rate_case> cases = {
        {"no_rate_no_delay", 0, {{0, 4096, 0}, {0, 1 << 30, 0}}},
        {"first_bytes_open_the_window", 8000, {{0, 4096, 0}, {0, 4096, 512}, {100, 4096, 924}}},
        {"late_bytes_are_not_delayed", 8000, {{0, 4096, 0}, {600, 4096, 0}, {0, 4096, 1024 - 600}}},
        {"window_older_than_30s_restarts", 8000, {{0, 4096, 0}, {0, 4096, 512}, {30001, 4096, 0}, {0, 4096, 512}}},
        {"window_of_exactly_30s_stays", 1000, {{0, 1000, 0}, {0, 40000, 1000}, {30000, 1000, 11000}}},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with its own rate state, although the clock runs on from one case to
        // the next.
        ar_io_rate r;
        r.rate = c.rate;
        for (const step &s : c.steps) {
            evl_fake_clock_advance_us(s.advance_ms * 1000);
            EXPECT_EQ(ar_io_rate_delay(&r, s.bytes), s.delay);
        }
    }
}

TEST_F(IoReadRate, LargestRequestFollowsTheRate) {
    // A quarter of the rate, kept between 4096 bytes and 4 MiB: 8000 / 4 = 2000 is raised to 4096,
    // and 16388 / 4 = 4097 is used as it is. Rate 0 means no limit and gives the full 4 MiB.
    const struct {
        uint32_t rate;
        uint32_t max_req;
    } cases[] = {{0, 4 * MiB}, {8000, 4096}, {16387, 4096}, {16388, 4097}, {MiB, MiB / 4}, {100 * MiB, 4 * MiB}};
    for (const auto &c : cases)
        EXPECT_EQ(ar_io_rate_max_req(c.rate), c.max_req) << c.rate;
}

TEST_F(IoReadRate, SettersStoreTheRateAndLogChanges) {
    open_io(0);
    log_capture logs;
    co([&] {
        ar_io_set_read_rate(&io_, 8000);
        // Setting the same rate again changes nothing, and the log count below shows that it is
        // not reported a second time.
        ar_io_set_read_rate(&io_, 8000);
        EXPECT_EQ(io_.read_rate.rate, 8000u);
        EXPECT_EQ(io_.read_rate.max_req, 4096u);
        ar_io_set_write_rate(&io_, 100 * MiB);
        EXPECT_EQ(io_.write_rate.max_req, 4 * MiB);
        ar_io_set_read_rate(&io_, 0);
        EXPECT_EQ(io_.read_rate.max_req, 4 * MiB);
    });
    std::string ar = "ar#" + std::to_string(io_.nr) + ": ";
    EXPECT_EQ(logs.count(ar + "set max read req size 4096 rate=8000 B/s", EVL_LOG_INFO), 1u);
    EXPECT_EQ(logs.count(ar + "set max write req size 4194304 rate=104857600 B/s", EVL_LOG_INFO), 1u);
    EXPECT_EQ(logs.count(ar + "set max read req size 4194304 rate=0 B/s", EVL_LOG_INFO), 1u);
}

TEST_F(IoReadRate, FixedAndAdaptiveWriteRatesExcludeEachOther) {
    open_io(0);
    co([&] {
        ar_io_set_write_rate_percent(&io_, 40);
        // Planted values, to show that choosing a fixed rate wipes the pause and the samples as
        // well as the percentage.
        io_.adapt.pause_until_ms = 12345;
        io_.adapt.samples[0] = {100, 4096};
        ar_io_set_write_rate(&io_, MiB);
        EXPECT_EQ(io_.write_rate.rate, MiB);
        EXPECT_EQ(io_.write_rate.max_req, MiB / 4);
        EXPECT_EQ(io_.adapt.percent, 0u);
        EXPECT_EQ(io_.adapt.pause_until_ms, 0u);
        EXPECT_EQ(io_.adapt.samples[0].bytes, 0u);

        ar_io_set_write_rate_percent(&io_, 30);
        EXPECT_EQ(io_.write_rate.rate, 0u);
        EXPECT_EQ(io_.write_rate.window_start_ms, 0u);
        EXPECT_EQ(io_.adapt.percent, 30u);
        // With the fixed rate gone and no samples yet, the request size returns to its maximum of
        // 4 MiB.
        EXPECT_EQ(io_.write_rate.max_req, 4 * MiB);
    });
}

TEST_F(IoReadRate, ObjectStorageWritesOneObjectPerRequestWithoutLimit) {
    open_io(0);
    co([&] {
        io_.dir_flags |= AR_DIR_OBJECT_STORAGE;
        io_.split_size = 16 * MiB;
        ar_io_set_write_rate(&io_, 8000);
        // Neither setter takes effect on object storage, and the request size follows the 16 MiB
        // volume size, beyond the usual 4 MiB cap.
        EXPECT_EQ(io_.write_rate.rate, 0u);
        EXPECT_EQ(io_.write_rate.max_req, 16 * MiB);
        ar_io_set_write_rate_percent(&io_, 50);
        EXPECT_EQ(io_.adapt.percent, 0u);
        EXPECT_EQ(io_.write_rate.max_req, 16 * MiB);
    });
}

TEST_F(IoReadRate, ReadsWaitForTheReadRate) {
    open_io(64, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] { ar_io_set_read_rate(&io_, 8000); });
    evl_co *c = spawn_here([&] {
        int r = read_page(0);
        return r ? r : read_page(16 * AR_PAGE_SIZE);  // 4096 bytes sent: due 512 ms later
    });
    // The first read passed at once; the second is now parked. The clock is advanced only after
    // that, so the wait is known to have happened.
    ASSERT_TRUE(wait_until([&] { return evl_co_waitqueue_has_waiters(&io_.readers_wq); }));
    EXPECT_EQ(reads().size(), 1u);
    // 4096 bytes at 8000 B/s take exactly 512 ms, so the second read is due at this moment.
    evl_fake_clock_advance_us(512'000);
    EXPECT_EQ(join(c), 0);
    EXPECT_EQ(reads(), (std::vector<req_seen>{{0, AR_PAGE_SIZE}, {16 * AR_PAGE_SIZE, AR_PAGE_SIZE}}));
}

TEST_F(IoReadRate, CancelEndsARateWaitWithCanceled) {
    open_io(64, AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        ar_io_set_read_rate(&io_, 8000);
        ar_io_set_write_rate(&io_, 8000);
    });
    evl_co *rd = spawn_here([&] {
        int r = read_page(0);
        return r ? r : read_page(16 * AR_PAGE_SIZE);
    });
    // The first call opens the window and passes, and the second would have to wait 512 ms.
    evl_co *wr = spawn_here([&] {
        int r = ar_io_write_rate_wait(&io_, 4096);
        return r ? r : ar_io_write_rate_wait(&io_, 4096);
    });
    ASSERT_TRUE(wait_until([&] {
        return evl_co_waitqueue_has_waiters(&io_.readers_wq) && evl_co_waitqueue_has_waiters(&io_.writers_wq);
    }));
    // The clock stands still here, so nothing but the cancel can end the two waits.
    co([&] { ar_io_cancel(&io_); });
    EXPECT_EQ(join(rd), AR_E_CANCELED);
    EXPECT_EQ(join(wr), AR_E_CANCELED);
}

TEST_F(IoReadRate, WritesWaitForTheFixedWriteRate) {
    open_io(0);
    co([&] { ar_io_set_write_rate(&io_, 8000); });
    evl_co *c = spawn_here([&] {
        // No data is written: the wait itself counts the 4096 bytes, and the second call pays for
        // the first.
        int r = ar_io_write_rate_wait(&io_, 4096);
        return r ? r : ar_io_write_rate_wait(&io_, 4096);
    });
    ASSERT_TRUE(wait_until([&] { return evl_co_waitqueue_has_waiters(&io_.writers_wq); }));
    evl_fake_clock_advance_us(512'000);
    EXPECT_EQ(join(c), 0);
}

// ---------------------------------------------------------------------------
// The adaptive write rate

class IoReadAdaptive : public IoReadRate {
protected:
    // One measured write of `len` bytes that takes `ms`.
    void write_took(uint64_t ms, uint32_t len) {
        // The start stamps the current time and the end takes the difference, so the fake time
        // moved in between is the measured duration. Both calls have to come in this order.
        ar_io_adapt_write_start(&io_);
        evl_fake_clock_advance_us(ms * 1000);
        ar_io_adapt_write_rate(&io_, len);
    }
};

TEST_F(IoReadAdaptive, PauseAfterAWrite) {
    // The pause is took * (100 - percent) / percent, rounded down and at most 10 s. For 20 percent
    // and 100 ms that is 400 ms, and for 99 percent and 5000 ms it is 50 ms. Ten percent of 5000
    // ms would give 45000 and is cut to 10000.
    const struct {
        uint32_t percent;
        uint64_t took_ms;
        uint64_t pause_ms;
    } cases[] = {{50, 200, 200}, {50, 60000, 10000}, {20, 100, 400}, {90, 900, 100}, {99, 5000, 50},
                 {10, 5000, 10000}, {50, 0, 0}};
    open_io(0);
    co([&] {
        for (const auto &c : cases) {
            ar_io_set_write_rate_percent(&io_, c.percent);
            write_took(c.took_ms, 4096);
            EXPECT_EQ(io_.adapt.pause_until_ms, get_abs_time_ms() + c.pause_ms) << c.percent << " " << c.took_ms;
            // Zero here means that no write is being measured, so the end of a write has to clear
            // the stamp.
            EXPECT_EQ(io_.write_rate.window_start_ms, 0u);
        }
    });
}

TEST_F(IoReadAdaptive, SamplesSizeTheLargestWriteRequest) {
    open_io(0);
    co([&] {
        ar_io_set_write_rate_percent(&io_, 50);
        write_took(200, MiB);  // 1 MiB in 200 ms: 1310720 bytes per 250 ms
        EXPECT_EQ(io_.write_rate.max_req, 1310720u);
        // The size comes from the sums over the samples and not from the last write: 1052672 * 250
        // / 1200 gives 219306 bytes.
        write_took(1000, 4096);  // sums: 1052672 bytes in 1200 ms
        EXPECT_EQ(io_.write_rate.max_req, 1052672u * 250 / 1200);
        write_took(3600000, 4096);  // an hour: ignored for the size
        EXPECT_EQ(io_.write_rate.max_req, 1052672u * 250 / 1200);
        // The hour is left out of the request size but still leads to a pause, which is cut to the
        // limit of 10 s.
        EXPECT_EQ(io_.adapt.pause_until_ms, get_abs_time_ms() + 10000);
        // Eight more slow samples replace all of the ring: the floor is 4096.
        for (int i = 0; i < 8; i++)
            write_took(1000, 4096);
        // The sums cover just the eight samples in the ring. They would give 32768 * 250 / 8000 =
        // 1024 bytes per request, which is raised to 4096.
        EXPECT_EQ(io_.write_rate.bytes, 8u * 4096);
        EXPECT_EQ(io_.adapt.duration_sum, 8000u);
        EXPECT_EQ(io_.write_rate.max_req, 4096u);
        // Instant writes: no duration, 4 MiB.
        ar_io_set_write_rate(&io_, 0);
        ar_io_set_write_rate_percent(&io_, 50);
        write_took(0, 4096);
        EXPECT_EQ(io_.write_rate.max_req, 4 * MiB);
    });
}

TEST_F(IoReadAdaptive, PercentZeroMeasuresNothing) {
    open_io(0);
    co([&] {
        // With the adaptive rate off, no start time is recorded, so the call that ends the write
        // has nothing to measure.
        ar_io_adapt_write_start(&io_);
        EXPECT_EQ(io_.write_rate.window_start_ms, 0u);
        ar_io_adapt_write_rate(&io_, 4096);
        EXPECT_EQ(io_.adapt.pause_until_ms, 0u);
        EXPECT_EQ(ar_io_write_rate_wait(&io_, 4096), 0);
    });
}

TEST_F(IoReadAdaptive, WritersWaitForTheWriteInProgressThenForThePause) {
    open_io(0);
    co([&] {
        ar_io_set_write_rate_percent(&io_, 50);
        EXPECT_EQ(ar_io_write_rate_wait(&io_, 4096), 0);
        // This write stays in progress until it is ended further down, and writers that arrive
        // meanwhile have to wait.
        ar_io_adapt_write_start(&io_);
    });
    // Atomic because the coroutine sets it while the test thread reads it.
    std::atomic<int> passed{0};
    evl_co *c = spawn_here([&] {
        int r = ar_io_write_rate_wait(&io_, 4096);
        passed = 1;
        return r;
    });
    ASSERT_TRUE(wait_until([&] { return evl_co_waitqueue_has_waiters(&io_.writers_wq); }));
    evl_fake_clock_advance_us(300'000);  // the write in progress takes 300 ms
    // Time alone does not let the writer through while the other write is still running.
    EXPECT_EQ(passed.load(), 0);
    // Ending the write after 300 ms at 50 percent starts a pause of the same length, so the waiter
    // moves from one wait into the next.
    co([&] { ar_io_adapt_write_rate(&io_, 4096); });
    // Now the pause of 300 ms.
    ASSERT_TRUE(wait_until([&] { return evl_co_waitqueue_has_waiters(&io_.writers_wq); }));
    EXPECT_EQ(passed.load(), 0);
    evl_fake_clock_advance_us(300'000);
    EXPECT_EQ(join(c), 0);
}

TEST_F(IoReadAdaptive, CancelClearsTheStateAndWakesWriters) {
    open_io(0);
    co([&] {
        ar_io_set_write_rate_percent(&io_, 50);
        // This write is not ended, so only the cancel below can release the waiting writer.
        ar_io_adapt_write_start(&io_);
    });
    evl_co *c = spawn_here([&] { return ar_io_write_rate_wait(&io_, 4096); });
    ASSERT_TRUE(wait_until([&] { return evl_co_waitqueue_has_waiters(&io_.writers_wq); }));
    co([&] { ar_io_cancel(&io_); });
    EXPECT_EQ(join(c), AR_E_CANCELED);
    EXPECT_EQ(io_.adapt.percent, 0u);
    // The cancel also clears the mark of the write in progress, so no writer is left waiting for
    // its end.
    EXPECT_EQ(io_.write_rate.window_start_ms, 0u);
    EXPECT_EQ(io_.adapt.pause_until_ms, 0u);
}

}  // namespace
