// Loop jobs, file jobs, coroutine file calls, path calls and listings.

#include "runtime/evl_file.h"

#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Kernel thread id; pthread_self() may be reused by the compiler across a
// migration.
long current_tid() { return syscall(SYS_gettid); }

// Counter that a test thread can wait on.
struct counter {
    // Guards n; a test that stores a value in n directly instead of calling bump() has to take
    // this lock and notify cv itself.
    std::mutex lock;
    std::condition_variable cv;
    int n = 0;

    // Notifies while the lock is still held. A waiter such as drain_loop() destroys its counter
    // soon after wait_for() returns, and wait_for() cannot return before the lock is released, so
    // cv is still alive during the call.
    void bump() {
        std::lock_guard<std::mutex> g(lock);
        n++;
        cv.notify_all();
    }
    int get() {
        std::lock_guard<std::mutex> g(lock);
        return n;
    }
    // Waits until the count reaches `want`; the time limit only keeps a
    // broken build from hanging.
    bool wait_for(int want) {
        // The predicate is checked before sleeping, so bumps made earlier count and the call may
        // return at once. An overshoot also passes, so tests that need an exact number call get()
        // afterwards, once the loop is drained. A timeout returns false.
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return n >= want; });
    }
};

// Gives each test its own temporary directory, made after the base fixture is up and removed
// before the base is torn down. The two aliases below reuse it, so that listing and job tests run
// under suite names of their own.
class EvlFile : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        ASSERT_FALSE(tmp_.create("evl_file_test.").empty());
    }
    void TearDown() override {
        tmp_.remove();
        runtime_fixture::TearDown();
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Waits until everything posted to the loop so far has run.
    void drain_loop() {
        // Posts a marker and blocks until it has run, so it relies on the loop running posts in
        // order. Calling it on the loop thread would leave nobody to run the marker. A failed
        // assertion here returns from this helper only, not from the calling test.
        counter c;
        evl_loop_post(loop_, [](void *arg) { static_cast<counter *>(arg)->bump(); }, &c);
        ASSERT_TRUE(c.wait_for(1));
    }

    long loop_tid() {
        // Filled in through the reference capture, so co_on_loop() has to finish the function
        // before it returns.
        long tid = 0;
        co_on_loop([&] { tid = current_tid(); });
        return tid;
    }

    void put_file(const std::string &name, const std::string &data) {
        // Uses plain system calls, so that the test data does not depend on the calls under test.
        // O_TRUNC makes a second put_file() on the same name replace the old content completely.
        int fd = open(path(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }

    // Opens without EVL_O_EXCL, so calling it twice with one name gives two separate descriptors
    // of the same file. On failure it records the error and returns the failed fd, which callers
    // catch with their own ASSERT_GE.
    int open_rw(const std::string &name) {
        int fd = -1;
        int r = evl_sync_open(path(name).c_str(), EVL_O_RDWR | EVL_O_CREAT, 0600, &fd);
        EXPECT_EQ(r, 0);
        return fd;
    }

    temp_dir tmp_;
    // Bound while the fixture is constructed, before SetUp() creates the directory. It shows the
    // real path later only because it refers to the string inside tmp_, and tmp_ has to stay
    // declared first, since members are initialised in declaration order.
    const std::string &dir_ = tmp_.path();
};

using EvlDirent = EvlFile;
using EvlJob = EvlFile;

// ---------------------------------------------------------------------------
// Reads and writes

TEST_F(EvlFile, WriteThenReadBackPlainAndVectored) {
    // A failed ASSERT inside the lambda leaves the lambda only; the test body goes on after
    // co_on_loop().
    co_on_loop([&] {
        int fd = -1;
        ASSERT_EQ(evl_co_file_open(path("f").c_str(), EVL_O_RDWR | EVL_O_CREAT | EVL_O_EXCL, 0600, &fd), 0);
        ASSERT_GE(fd, 0);

        const std::string a = "hello, world";
        EXPECT_EQ(evl_co_file_write(fd, a.data(), a.size(), 0), int64_t(a.size()));

        // Three pieces at 100, one of them empty.
        char p1[] = "abc", p3[] = "defgh";
        struct iovec wv[3] = {{p1, 3}, {nullptr, 0}, {p3, 5}};
        // 3 + 0 + 5 bytes land at offsets 100 to 107, which makes the file 108 bytes long. The
        // null vector of length 0 has to be accepted and add nothing.
        EXPECT_EQ(evl_co_file_writev(fd, wv, 3, 100), 8);

        uint64_t size = 0;
        EXPECT_EQ(evl_co_file_getfsize(fd, &size), 0);
        EXPECT_EQ(size, 108u);

        char buf[32] = {};
        EXPECT_EQ(evl_co_file_read(fd, buf, a.size(), 0), int64_t(a.size()));
        EXPECT_EQ(std::string(buf, a.size()), a);

        // Split differently from the write: 2 + 6 bytes.
        char r1[2], r2[6];
        struct iovec rv[2] = {{r1, 2}, {r2, 6}};
        EXPECT_EQ(evl_co_file_readv(fd, rv, 2, 100), 8);
        EXPECT_EQ(std::string(r1, 2) + std::string(r2, 6), "abcdefgh");

        // The gap between the two writes reads as zeros.
        char gap[88];
        // The first write ends at 12 and the second starts at 100, so 100 - 12 = 88 bytes were
        // never written.
        EXPECT_EQ(evl_co_file_read(fd, gap, sizeof(gap), 12), 88);
        EXPECT_EQ(std::count(gap, gap + 88, 0), 88);

        EXPECT_EQ(evl_co_file_sync(fd, 0), 0);
        EXPECT_EQ(evl_co_file_sync(fd, EVL_SYNC_DATA), 0);
        EXPECT_EQ(evl_co_file_close(fd), 0);
    });
}

TEST_F(EvlFile, ReadsAreShortOnlyAtEndOfFile) {
    put_file("f", std::string(5000, 'x'));
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    // The expected count is what is left of the 5000 bytes after the offset, capped by the length:
    // at 4096 a request for 4096 gets 5000 - 4096 = 904. At or past the end, and for length 0, the
    // result is 0 and not an error.
    struct {
        uint64_t off;
        size_t len;
        int64_t want;
    } cases[] = {
        {0, 5000, 5000}, {0, 8192, 5000}, {4096, 4096, 904}, {4999, 2, 1}, {5000, 10, 0}, {1 << 20, 10, 0},
        {0, 0, 0},
    };
    std::vector<char> buf(8192);
    co_on_loop([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "off " << c.off << " len " << c.len);
            EXPECT_EQ(evl_co_file_read(fd, buf.data(), c.len, c.off), c.want);
            // The same through three vectors.
            size_t a = c.len / 3, b = c.len / 3;
            // The last vector takes the remainder: 8192 splits into 2730, 2730 and 2732. Small
            // lengths give empty vectors, since 2 becomes 0, 0 and 2.
            struct iovec v[3] = {{buf.data(), a}, {buf.data() + a, b}, {buf.data() + a + b, c.len - a - b}};
            EXPECT_EQ(evl_co_file_readv(fd, v, 3, c.off), c.want);
        }
    });
    close(fd);
}

TEST_F(EvlFile, ManyVectorsBeyondTheSystemLimit) {
    // More vectors than one preadv/pwritev takes.
    constexpr unsigned n = 3000;
    // 3000 pieces of 3 bytes make 9000 bytes. Linux accepts at most 1024 vectors in one call, so
    // at least three transfers are needed, yet the caller must get one total back.
    std::vector<char> src(n * 3), dst(n * 3, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = char(i * 7 + 1);
    std::vector<struct iovec> wv(n), rv(n);
    for (unsigned i = 0; i < n; i++) {
        wv[i] = {src.data() + i * 3, 3};
        rv[i] = {dst.data() + i * 3, 3};
    }
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    co_on_loop([&] {
        EXPECT_EQ(evl_co_file_writev(fd, wv.data(), n, 7), int64_t(src.size()));
        EXPECT_EQ(evl_co_file_readv(fd, rv.data(), n, 7), int64_t(dst.size()));
    });
    EXPECT_EQ(src, dst);
    close(fd);
}

TEST_F(EvlFile, ReadsGoOnAfterShortTransfers) {
    // Files of /proc hand out about a page per read call, far from their end.
    constexpr size_t kLen = 65536;
    int fd = -1;
    if (evl_sync_open("/proc/kallsyms", 0, 0, &fd) < 0)
        GTEST_SKIP() << "no /proc/kallsyms";
    std::string want;
    char chunk[kLen];
    ssize_t n;
    // Builds the reference copy with plain pread, each call starting where the last one ended,
    // because a single call on this file returns only part of the request. A result of 0 or -1
    // ends the loop and leaves want short, which skips the test below.
    while (want.size() < kLen && (n = pread(fd, chunk, kLen - want.size(), off_t(want.size()))) > 0)
        want.append(chunk, size_t(n));
    if (want.size() < kLen) {
        close(fd);
        GTEST_SKIP() << "/proc/kallsyms is short";
    }
    // Pieces larger than one transfer, apart from each other: a transfer
    // ends inside a piece, and the gaps must stay untouched.
    constexpr size_t kPiece = 5003;
    // One spare byte follows each piece. 65536 bytes in pieces of 5003 are 13 full pieces and a
    // last one of 497, so 14 spare bytes are needed: 65536 / 5003 + 1 = 14, for 65550 in all.
    std::vector<char> got(kLen), gotv(kLen + kLen / kPiece + 1, '#');
    std::vector<struct iovec> v;
    // The file position moves by the piece size and the memory position by one more, which leaves
    // a '#' between neighbours. The last piece starts at 13 * 5004 = 65052 in memory and ends
    // before index 65549, the final spare byte.
    for (size_t off = 0, at = 0; off < kLen; off += kPiece, at += kPiece + 1)
        v.push_back({gotv.data() + at, std::min(kPiece, kLen - off)});
    co_on_loop([&] {
        EXPECT_EQ(evl_co_file_read(fd, got.data(), kLen, 0), int64_t(kLen));
        EXPECT_EQ(evl_co_file_readv(fd, v.data(), unsigned(v.size()), 0), int64_t(kLen));
    });
    EXPECT_EQ(std::string(got.data(), kLen), want);
    std::string gathered;
    for (const auto &iv : v) {
        gathered.append(static_cast<char *>(iv.iov_base), iv.iov_len);
        char *gap = static_cast<char *>(iv.iov_base) + iv.iov_len;
        // Keeps the look at the spare byte inside gotv if the sizes above are ever changed.
        if (gap < gotv.data() + gotv.size()) {
            EXPECT_EQ(*gap, '#') << "gap after piece at " << gathered.size();
        }
    }
    EXPECT_EQ(gathered, want);
    close(fd);
}

// Reads of a coroutine go through the loop's io_uring where the kernel has
// one and through a worker otherwise; both give the same bytes, counts,
// results and errno.
TEST_F(EvlFile, ReadsThroughTheRingAndThroughWorkersAgree) {
    std::string data(5000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13 + 5);
    put_file("f", data);
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    // Yields a descriptor number that differs from fd and is no longer open. Any descriptor opened
    // between the close and the reads could take the number again, and the EBADF case would then
    // read from it.
    int closed = open_rw("f");
    ASSERT_GE(closed, 0);
    close(closed);
    struct result {
        int64_t r;
        int err;
        std::string bytes;
        // Compares the whole buffer as well as the count and errno, so a difference in the bytes
        // past the returned count shows up too.
        bool operator==(const result &) const = default;
    };
    struct {
        uint64_t off;
        size_t len;
        unsigned pieces;
        bool bad_fd;
    } cases[] = {
        {0, 5000, 1, false}, {100, 4096, 4, false}, {4000, 4096, 3, false}, {5000, 8, 1, false},
        {1 << 20, 8, 2, false}, {0, 0, 1, false}, {0, 16, 1, true},
    };
    // Runs all the cases on one of the two routes and collects the outcomes in order, so that
    // entry i of both runs belongs to case i. It leaves the ring enabled at the end, whichever
    // route was asked for.
    auto read_all = [&](bool ring) {
        evl_io_uring_set_enabled(ring);
        std::vector<result> out;
        co_on_loop([&] {
            for (const auto &c : cases) {
                std::string buf(c.len, '#');
                std::vector<struct iovec> v;
                for (unsigned i = 0; i < c.pieces; i++) {
                    // Each bound is computed from the full length, so the pieces join without gaps
                    // and the last one ends exactly at c.len. For 4096 in 3 pieces the bounds are
                    // 0, 1365, 2730 and 4096.
                    size_t a = c.len * i / c.pieces, b = c.len * (i + 1) / c.pieces;
                    v.push_back({buf.data() + a, b - a});
                }
                errno = 0;
                int64_t r = c.pieces == 1 ? evl_co_file_read(c.bad_fd ? closed : fd, buf.data(), c.len, c.off)
                                          : evl_co_file_readv(fd, v.data(), c.pieces, c.off);
                // errno means something only after a failure, so success is recorded as 0 and a
                // leftover value cannot make the two runs differ. errno is kept per thread, so on
                // the worker route it has to reach the thread where the coroutine goes on.
                int err = r < 0 ? errno : 0;
                out.push_back({r, err, buf});
            }
        });
        evl_io_uring_set_enabled(true);
        return out;
    };
    std::vector<result> ring = read_all(true), workers = read_all(false);
    ASSERT_EQ(ring.size(), std::size(cases));
    for (size_t i = 0; i < ring.size(); i++) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        EXPECT_EQ(ring[i], workers[i]);
        const auto &c = cases[i];
        // The return value carries only the general -EVL_EIO; the exact cause is left in errno.
        // The length checks below do not fit a failed read, so this case stops here.
        if (c.bad_fd) {
            EXPECT_EQ(ring[i].r, -EVL_EIO);
            EXPECT_EQ(ring[i].err, EBADF);
            continue;
        }
        // At offset 4000 a request for 4096 expects 1000 bytes; at 5000 or beyond it expects 0.
        // The first branch also keeps the subtraction from wrapping around.
        size_t want = c.off >= data.size() ? 0 : std::min(c.len, data.size() - size_t(c.off));
        EXPECT_EQ(ring[i].r, int64_t(want));
        // The start is clamped because substr() throws when the position lies past the end; for
        // the case at 1 << 20 it becomes 5000 and yields an empty string.
        EXPECT_EQ(ring[i].bytes.substr(0, want), data.substr(std::min<size_t>(c.off, data.size()), want));
        EXPECT_EQ(ring[i].bytes.substr(want), std::string(c.len - want, '#'));
    }
    close(fd);
}

// With the ring, every reading coroutine has its read in flight at once, as
// many as there are readers (the worker pool would hold one per worker).
TEST_F(EvlFile, EveryReaderHasItsReadInFlight) {
    constexpr int kReaders = 48;
    // Pads each message to 16 bytes, the size of the reader's buffer, so that one message
    // completes one read.
    auto message = [](int i) {
        std::string m = "pipe " + std::to_string(i);
        m.resize(16, '.');
        return m;
    };
    int pipes[kReaders][2];
    for (auto &p : pipes)
        ASSERT_EQ(pipe(p), 0);
    bool ring = false;
    unsigned seen = 0;
    std::vector<std::string> got(kReaders);
    co_on_loop([&] {
        // Only noted here, because GTEST_SKIP returns from the function that contains it: inside
        // the lambda it would not end the test, and the pipes still have to be closed.
        ring = evl_io_uring_active();
        if (!ring)
            return;
        struct reader {
            int fd;
            std::string *out;
        };
        // Filled completely before any coroutine is created. The coroutines are given addresses of
        // its elements, and a later push_back could move them.
        std::vector<reader> rs;
        for (int i = 0; i < kReaders; i++)
            rs.push_back({pipes[i][0], &got[i]});
        std::vector<evl_co *> cos;
        for (reader &r : rs)
            cos.push_back(evl_co_create(
                [](void *arg) {
                    auto *r = static_cast<reader *>(arg);
                    // Lives on the coroutine's own stack and is filled while the coroutine is
                    // suspended, so the coroutine has to stay alive until its read is done.
                    char b[16];
                    int64_t n = evl_co_file_read(r->fd, b, sizeof b, 0);
                    if (n > 0)
                        r->out->assign(b, size_t(n));
                    return 0;
                },
                &r));
        // Nothing has been written yet: every read waits in the kernel.
        for (int i = 0; i < 100 && evl_io_uring_in_flight() < unsigned(kReaders); i++)
            evl_co_schedule();
        // Sampled before anything is written, since finished reads would no longer be counted. The
        // loop above gives up after 100 rounds, so reads that are not all in flight show up as a
        // wrong number at the end and not as a hang.
        seen = evl_io_uring_in_flight();
        // A read is short only at the end of a file: fill each buffer.
        for (int i = kReaders; i-- > 0;) {
            // The pipes are written from the last to the first, so the data does not arrive in the
            // order in which the readers were created.
            std::string msg = message(i);
            EXPECT_EQ(write(pipes[i][1], msg.data(), msg.size()), ssize_t(msg.size()));
        }
        // The join has to come before the lambda ends, because the readers use rs, which is local
        // to it.
        for (evl_co *c : cos)
            evl_co_join(c);
    });
    // Closed only after the readers have been joined, and also when there was no ring, which is
    // why the skip comes after this loop.
    for (auto &p : pipes) {
        close(p[0]);
        close(p[1]);
    }
    if (!ring)
        GTEST_SKIP() << "no io_uring here";
    EXPECT_EQ(seen, unsigned(kReaders));
    for (int i = 0; i < kReaders; i++)
        EXPECT_EQ(got[i], message(i));
}

TEST_F(EvlFile, TruncateChangesSizeAndFstatAgrees) {
    put_file("f", std::string(10000, 'y'));
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    co_on_loop([&] {
        // The sizes take the file down from 10000 to 4096 and to 0, up to 1 MiB and down again to
        // 12345, so both shrinking and growing are covered.
        for (uint64_t want : {uint64_t(4096), uint64_t(0), uint64_t(1) << 20, uint64_t(12345)}) {
            SCOPED_TRACE(want);
            EXPECT_EQ(evl_co_file_ftruncate(fd, want), 0);
            // Starts at a value that no case expects, so a call that succeeds without storing the
            // size is noticed, even when the size is 0.
            uint64_t size = 1;
            EXPECT_EQ(evl_co_file_getfsize(fd, &size), 0);
            EXPECT_EQ(size, want);
            struct stat st;
            EXPECT_EQ(evl_co_file_fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(uint64_t(st.st_size), want);
        }
        // Grown space reads as zeros.
        char b[16];
        // Bytes 12000 to 12015 lie inside the final 12345 bytes but past the 10000 that were first
        // written.
        EXPECT_EQ(evl_co_file_read(fd, b, sizeof(b), 12000), 16);
        EXPECT_EQ(std::count(b, b + 16, 0), 16);
        // 2^63 is one more than a signed 64-bit file offset can hold, so the size has to be
        // refused and not passed on as a negative number.
        EXPECT_EQ(evl_co_file_ftruncate(fd, uint64_t(1) << 63), -EVL_EINVAL);
    });
    close(fd);
}

TEST_F(EvlFile, CallsOnAClosedDescriptorFail) {
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    close(fd);
    char b[4];
    uint64_t size;
    struct stat st;
    // Only the sign of the results is checked here; the ring test above pins down the exact error
    // for a read.
    co_on_loop([&] {
        EXPECT_LT(evl_co_file_read(fd, b, 4, 0), 0);
        EXPECT_LT(evl_co_file_write(fd, b, 4, 0), 0);
        EXPECT_LT(evl_co_file_getfsize(fd, &size), 0);
        EXPECT_LT(evl_co_file_fstat(fd, &st), 0);
        EXPECT_LT(evl_co_file_sync(fd, 0), 0);
        EXPECT_LT(evl_co_file_close(fd), 0);
    });
}

// ---------------------------------------------------------------------------
// Opens and errors

TEST_F(EvlFile, OpenAndPathErrorsMapToRuntimeNumbers) {
    put_file("exists", "e");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    // A plain read-only open of a FIFO waits for a writer. None ever comes here, so an open that
    // blocked would stop the whole test.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct {
        const char *name;
        uint32_t flags;
        int want;
    } opens[] = {
        {"missing", 0, -EVL_ENOENT},
        {"missing", EVL_O_RDWR, -EVL_ENOENT},
        {"nodir/x", EVL_O_RDWR | EVL_O_CREAT, -EVL_ENOENT},
        {"dir", 0, -EVL_EISDIR},
        {"dir", EVL_O_RDWR, -EVL_EISDIR},
        {"exists", EVL_O_RDWR | EVL_O_CREAT | EVL_O_EXCL, -EVL_EEXIST},
        {"fifo", 0, -EVL_EINVAL},  // not a regular file, and no hang
        {"exists", EVL_O_WRONLY | EVL_O_RDWR, -EVL_EINVAL},
        {"exists", 0x40 /* O_CREAT's own number */, -EVL_EINVAL},
    };
    co_on_loop([&] {
        for (const auto &c : opens) {
            SCOPED_TRACE(testing::Message() << c.name << " flags 0x" << std::hex << c.flags);
            // Neither a valid result nor the -1 expected below, which shows that a failed open
            // overwrites the output and does not leave it alone.
            int fd = 123;
            EXPECT_EQ(evl_co_file_open(path(c.name).c_str(), c.flags, 0600, &fd), c.want);
            EXPECT_EQ(fd, -1);
        }
        EXPECT_EQ(evl_co_file_unlink(path("missing").c_str()), -EVL_ENOENT);
        // The directory must survive this: unlink reports that it is one and leaves its removal to
        // rmdir.
        EXPECT_EQ(evl_co_file_unlink(path("dir").c_str()), -EVL_EISDIR);
        EXPECT_EQ(evl_co_file_unlink(path("exists").c_str()), 0);
        EXPECT_EQ(evl_co_file_unlink(path("exists").c_str()), -EVL_ENOENT);
    });
}

TEST_F(EvlFile, OpenFlagsReachTheDescriptor) {
    put_file("f", "0123456789");
    struct {
        uint32_t flags;
        int access;
        uint64_t size_after;
    } cases[] = {
        {0, O_RDONLY, 10},
        {EVL_O_WRONLY, O_WRONLY, 10},
        {EVL_O_RDWR, O_RDWR, 10},
        {EVL_O_RDWR | EVL_O_TRUNC, O_RDWR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        // Restores the ten bytes for each case, so the expected size does not depend on what an
        // earlier case did to the file.
        put_file("f", "0123456789");
        int fd = -1;
        ASSERT_EQ(evl_sync_open(path("f").c_str(), c.flags, 0600, &fd), 0);
        int fl = fcntl(fd, F_GETFL);
        // The access mode has to be compared under its mask, because O_RDONLY is 0 and cannot be
        // tested as a bit.
        EXPECT_EQ(fl & O_ACCMODE, c.access);
        EXPECT_EQ(fl & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), c.size_after);
        close(fd);
    }
    // A created file gets the mode asked (under the umask).
    mode_t old = umask(022);
    int fd = -1;
    // With the umask fixed at 022 the outcome does not depend on the environment. 022 removes
    // write permission for group and others, which 0640 does not grant, so all the bits asked for
    // remain.
    ASSERT_EQ(evl_sync_open(path("new").c_str(), EVL_O_RDWR | EVL_O_CREAT, 0640, &fd), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    close(fd);
}

TEST_F(EvlFile, DirectIoIsDroppedOnlyWhereRefused) {
    // Here direct I/O may or may not work; the result bit must tell which.
    int fd = -1;
    int r = evl_sync_open(path("d").c_str(), EVL_O_RDWR | EVL_O_CREAT | EVL_O_EXCL | EVL_O_DIRECT, 0600, &fd);
    ASSERT_GE(r, 0);
    // Asks the kernel what the descriptor really has. The result bit and this flag must be exact
    // opposites, whichever way the file system decides. For the same reason the open is checked
    // with ASSERT_GE: a success may carry the bit and be above 0.
    bool direct = (fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    EXPECT_EQ((r & EVL_OPEN_DIRECT_OFF) != 0, !direct);
    close(fd);

    // Files of /proc refuse it: the open falls back and says so.
    fd = -1;
    r = evl_sync_open("/proc/self/stat", EVL_O_DIRECT, 0, &fd);
    if (r == -EVL_ENOENT)
        GTEST_SKIP() << "no /proc";
    // Success with exactly the one bit set, so the fallback is reported in the result and not as
    // an error.
    ASSERT_EQ(r, EVL_OPEN_DIRECT_OFF);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_DIRECT, 0);
    char b[8];
    EXPECT_GT(evl_co_file_read(fd, b, sizeof(b), 0), 0);
    close(fd);
}

// ---------------------------------------------------------------------------
// Locks

constexpr uint64_t kReadByte = 0x7FFFFFFFFFFFFFFEull;
// Together with the byte above it, this sits at the very top of the signed 64-bit offset range,
// far past the file's data. A lock may cover bytes that do not exist, so the empty lock file is
// enough.
constexpr uint64_t kWriteByte = 0x7FFFFFFFFFFFFFFDull;

TEST_F(EvlFile, DescriptorLocksConflictInsideOneProcess) {
    struct {
        int first, second, want;
    } cases[] = {
        {F_RDLCK, F_RDLCK, 0},
        {F_RDLCK, F_WRLCK, -EVL_ELOCKED},
        {F_WRLCK, F_RDLCK, -EVL_ELOCKED},
        {F_WRLCK, F_WRLCK, -EVL_ELOCKED},
    };
    // Two separate opens are needed. Classic fcntl locks belong to the process and never conflict
    // within it, whereas the refusals expected below require that each open owns its locks.
    int a = open_rw("lock");
    int b = open_rw("lock");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    co_on_loop([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
            ASSERT_EQ(evl_co_file_lock(a, kReadByte, 1, c.first), 0);
            EXPECT_EQ(evl_co_file_lock(b, kReadByte, 1, c.second), c.want);
            // Another byte is free whatever is held on this one.
            EXPECT_EQ(evl_co_file_lock(b, kWriteByte, 1, F_WRLCK), 0);
            EXPECT_EQ(evl_co_file_lock(b, kWriteByte, 1, F_UNLCK), 0);
            // Releasing lets the other descriptor take it.
            EXPECT_EQ(evl_co_file_lock(a, kReadByte, 1, F_UNLCK), 0);
            EXPECT_EQ(evl_co_file_lock(b, kReadByte, 1, c.second), 0);
            // Both bytes must be free again when a round ends, or a lock left on b could make the
            // next case's first lock on a fail.
            EXPECT_EQ(evl_co_file_lock(b, kReadByte, 1, F_UNLCK), 0);
        }
        // One descriptor converts its own lock freely.
        EXPECT_EQ(evl_co_file_lock(a, kReadByte, 1, F_RDLCK), 0);
        // Going from a shared to an exclusive lock works here because b holds nothing on this
        // byte. The step back to shared is what then lets b take its own read lock.
        EXPECT_EQ(evl_co_file_lock(a, kReadByte, 1, F_WRLCK), 0);
        EXPECT_EQ(evl_co_file_lock(a, kReadByte, 1, F_RDLCK), 0);
        EXPECT_EQ(evl_co_file_lock(b, kReadByte, 1, F_RDLCK), 0);
        // Unlocking what is not held succeeds.
        EXPECT_EQ(evl_co_file_lock(b, kWriteByte, 1, F_UNLCK), 0);

        EXPECT_EQ(evl_co_file_lock(a, 0, 1, 77), -EVL_EINVAL);
        // kReadByte + 2 is 2^63, which no longer fits a signed 64-bit offset, so the range is
        // refused before any question of conflict. The call above it fails for its lock type, as
        // 77 is none of the three.
        EXPECT_EQ(evl_co_file_lock(a, kReadByte, 2, F_RDLCK), -EVL_EINVAL);
    });
    // Closing a descriptor drops its locks.
    close(b);
    // b still had its read lock on this byte when it was closed. Had the lock outlived the
    // descriptor, this change from shared to exclusive would return -EVL_ELOCKED.
    co_on_loop([&] { EXPECT_EQ(evl_co_file_lock(a, kReadByte, 1, F_WRLCK), 0); });
    close(a);
}

// ---------------------------------------------------------------------------
// Holes

TEST_F(EvlFile, PunchedRangeReadsZerosAndFreesBlocks) {
    constexpr size_t kSize = 1 << 20;
    int fd = open_rw("sparse");
    ASSERT_GE(fd, 0);
    // Filled with a non-zero byte, so a zero read back later can only come from a punched range.
    std::vector<char> data(kSize, char(0xAB));
    int sparse = 0;
    struct stat before, after;
    co_on_loop([&] {
        ASSERT_EQ(evl_co_file_write(fd, data.data(), kSize, 0), int64_t(kSize));
        // Many file systems allocate blocks only when data is written back. Without the sync, the
        // block count taken below could be too low to compare with.
        ASSERT_EQ(evl_co_file_sync(fd, 0), 0);
        // The result is carried out of the lambda because skipping the test has to happen in the
        // test body.
        sparse = evl_co_file_make_sparse(fd);
    });
    if (sparse == -EVL_ENOTSUP) {
        close(fd);
        GTEST_SKIP() << "no hole punching on " << dir_;
    }
    ASSERT_EQ(sparse, 0);
    ASSERT_EQ(fstat(fd, &before), 0);
    EXPECT_EQ(uint64_t(before.st_size), kSize);  // the probe changes nothing

    co_on_loop([&] {
        // The two holes cover 65536 to 327679 and 524288 to 655359. Their edges are multiples of
        // 4096, so with blocks of that size whole blocks can be given back.
        EXPECT_EQ(evl_co_file_punch_hole(fd, 65536, 262144), 0);
        EXPECT_EQ(evl_sync_punch_hole(fd, 524288, 131072), 0);
        EXPECT_EQ(evl_co_file_punch_hole(fd, 0, 0), 0);
        // The offset alone is valid, but adding 4096 goes past the largest signed 64-bit offset.
        // The empty range one line up, in contrast, is a success that does nothing.
        EXPECT_EQ(evl_co_file_punch_hole(fd, kReadByte, 4096), -EVL_EINVAL);
        std::vector<char> back(kSize);
        ASSERT_EQ(evl_co_file_read(fd, back.data(), kSize, 0), int64_t(kSize));
        // Looks at the first and last byte of each 4096-byte step, which catches an edge that is
        // off by one. The step at 323584 is the last inside the first hole, and the one at 327680
        // must hold data again.
        for (size_t i = 0; i < kSize; i += 4096) {
            bool hole = (i >= 65536 && i < 65536 + 262144) || (i >= 524288 && i < 524288 + 131072);
            ASSERT_EQ(back[i], hole ? 0 : char(0xAB)) << "at " << i;
            ASSERT_EQ(back[i + 4095], hole ? 0 : char(0xAB)) << "at " << i + 4095;
        }
        ASSERT_EQ(evl_co_file_fstat(fd, &after), 0);
    });
    EXPECT_EQ(uint64_t(after.st_size), kSize);
    // st_blocks counts units of 512 bytes. The holes add up to 393216 bytes, or 768 units, and the
    // file system may free more than that but not less.
    EXPECT_LE(uint64_t(after.st_blocks) * 512, uint64_t(before.st_blocks) * 512 - (262144 + 131072));
    close(fd);
}

TEST_F(EvlFile, MakeSparseKeepsContentAndSize) {
    put_file("f", std::string(5000, 'z'));
    int fd = open_rw("f");
    ASSERT_GE(fd, 0);
    int r = evl_co_file_make_sparse(fd);  // outside a coroutine: in place
    // Either answer is fine, as support depends on the file system; the content and size checks
    // below hold for both.
    EXPECT_TRUE(r == 0 || r == -EVL_ENOTSUP) << r;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    char b[5000];
    EXPECT_EQ(evl_co_file_read(fd, b, sizeof(b), 0), 5000);
    EXPECT_EQ(std::count(b, b + 5000, 'z'), 5000);
    close(fd);
}

// ---------------------------------------------------------------------------
// Path calls

TEST_F(EvlFile, PathCalls) {
    const std::string d = path("d"), f = path("d/f"), g = path("d/g");
    EXPECT_EQ(evl_sync_mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(evl_sync_mkdir(d.c_str(), 0700), -EVL_EEXIST);
    EXPECT_EQ(evl_sync_mkdir(path("x/y").c_str(), 0700), -EVL_ENOENT);
    put_file("d/f", "F");
    put_file("d/g", "G");

    // No-replace keeps both; plain rename replaces.
    EXPECT_EQ(evl_sync_rename(f.c_str(), g.c_str(), EVL_RENAME_NOREPLACE), -EVL_EEXIST);
    struct stat st;
    EXPECT_EQ(evl_sync_stat(f.c_str(), 0, &st), 0);
    EXPECT_EQ(evl_sync_rename(f.c_str(), g.c_str(), 0), 0);
    EXPECT_EQ(evl_sync_stat(f.c_str(), 0, &st), -EVL_ENOENT);
    EXPECT_EQ(evl_sync_stat(g.c_str(), 0, &st), 0);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(evl_sync_rename(g.c_str(), f.c_str(), EVL_RENAME_NOREPLACE), 0);
    // The rename just above moved the file from g back to f, so g no longer exists as a source.
    EXPECT_EQ(evl_sync_rename(g.c_str(), f.c_str(), 0), -EVL_ENOENT);
    // An unknown flag has to be refused without moving anything: f is still needed under its name
    // by the links and by the removals below.
    EXPECT_EQ(evl_sync_rename(f.c_str(), g.c_str(), 0x80), -EVL_EINVAL);

    // stat follows links unless told not to.
    ASSERT_EQ(symlink("f", path("d/link").c_str()), 0);
    // The targets are relative, and a relative target is resolved from the link's own directory:
    // "f" in d/link means d/f, while "nowhere" matches nothing in d.
    ASSERT_EQ(symlink("nowhere", path("d/dangling").c_str()), 0);
    EXPECT_EQ(evl_sync_stat(path("d/link").c_str(), 0, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(evl_sync_stat(path("d/link").c_str(), EVL_STAT_NOFOLLOW, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(evl_sync_stat(path("d/dangling").c_str(), 0, &st), -EVL_ENOENT);
    EXPECT_EQ(evl_sync_stat(path("d/dangling").c_str(), EVL_STAT_NOFOLLOW, &st), 0);

    // The system's "directory not empty" error comes back under the runtime's busy number, so
    // callers have to test for that one.
    EXPECT_EQ(evl_sync_rmdir(d.c_str()), -EVL_EBUSY);  // not empty
    EXPECT_EQ(evl_sync_rmdir(f.c_str()), -evl_errno_to_err(ENOTDIR));
    // Removing d/f first leaves d/link without a target. It can still be removed, because unlink
    // acts on the link itself.
    for (const char *n : {"d/f", "d/link", "d/dangling"})
        EXPECT_EQ(evl_sync_unlink(path(n).c_str()), 0) << n;
    EXPECT_EQ(evl_sync_unlink(path("d/f").c_str()), -EVL_ENOENT);
    EXPECT_EQ(evl_sync_rmdir(d.c_str()), 0);
    EXPECT_EQ(evl_sync_rmdir(d.c_str()), -EVL_ENOENT);
}

// ---------------------------------------------------------------------------
// Listings

using listing = std::map<std::string, evl_dirent>;

// Lists `p` with the blocking calls.
int list_blocking(const std::string &p, uint32_t flags, listing *out) {
    // An invalid non-null value, so the check below proves that the call cleared the pointer. When
    // the first call returns 0 or an error there is no handle, and nothing has to be closed.
    evl_dir *dir = reinterpret_cast<evl_dir *>(1);
    evl_dirent ent;
    int r = evl_dirent_first(p.c_str(), flags, &dir, &ent);
    if (r <= 0) {
        EXPECT_EQ(dir, nullptr);
        return r;
    }
    do {
        // Each name may turn up only once; the map on its own would hide a repeated entry by
        // overwriting it.
        EXPECT_EQ(out->count(ent.name), 0u) << ent.name;
        (*out)[ent.name] = ent;
    } while ((r = evl_dirent_next(dir, &ent)) == 1);
    // Reached at the end of the listing and also after an error part way through, so the handle is
    // released in both cases. r is then 0 or the negative error.
    evl_dirent_close(dir);
    return r;
}

TEST_F(EvlDirent, ListingSkipsDotsAndDoesNotFollowLinks) {
    put_file("a", "abc");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    put_file("sub/inner", "i");
    ASSERT_EQ(symlink("sub", path("to_dir").c_str()), 0);
    ASSERT_EQ(symlink("a", path("to_file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);

    // A link to a directory counts as a link and not as a directory, so code that walks a tree by
    // is_dir does not descend through it.
    struct want {
        const char *name;
        bool dir, link;
        uint32_t type;
    } wants[] = {
        {"a", false, false, S_IFREG},
        {"sub", true, false, S_IFDIR},
        {"to_dir", false, true, S_IFLNK},
        {"to_file", false, true, S_IFLNK},
        {"dangling", false, true, S_IFLNK},
    };
    listing full, names, in_co;
    EXPECT_EQ(list_blocking(dir_, 0, &full), 0);
    EXPECT_EQ(list_blocking(dir_, EVL_DIRENT_NAMES, &names), 0);
    co_on_loop([&] {
        evl_dir *dir = nullptr;
        evl_dirent ent;
        int r = evl_co_dirent_first(dir_.c_str(), 0, &dir, &ent);
        ASSERT_EQ(r, 1);
        do
            in_co[ent.name] = ent;
        while ((r = evl_co_dirent_next(dir, &ent)) == 1);
        EXPECT_EQ(r, 0);
        evl_co_dirent_close(dir);
    });
    for (listing *l : {&full, &names, &in_co}) {
        // An equal size together with a hit for each expected name leaves no room for extra
        // entries such as "." and "..", or "inner" from the subdirectory.
        EXPECT_EQ(l->size(), std::size(wants));
        for (const want &w : wants) {
            SCOPED_TRACE(w.name);
            auto it = l->find(w.name);
            ASSERT_NE(it, l->end());
            EXPECT_EQ(it->second.is_dir, w.dir);
            EXPECT_EQ(it->second.is_symlink, w.link);
            EXPECT_EQ(it->second.mode & S_IFMT, w.type);
        }
    }
    EXPECT_EQ(full["a"].size, 3u);
    EXPECT_GT(full["a"].mtime_ns, 0u);
    EXPECT_EQ(full["a"].mode & 0777, 0600u);
    EXPECT_EQ(full["to_dir"].size, 3u);  // the link itself: "sub"
    // With EVL_DIRENT_NAMES the size is left at 0, although the type bits checked above are still
    // filled in.
    EXPECT_EQ(names["a"].size, 0u);
    EXPECT_EQ(in_co["a"].size, 3u);
}

TEST_F(EvlDirent, ListingOfEmptyMissingAndNonDirectory) {
    ASSERT_EQ(mkdir(path("empty").c_str(), 0700), 0);
    put_file("file", "x");
    struct {
        const char *name;
        int want;
    } cases[] = {
        {"empty", 0},
        {"missing", -EVL_ENOENT},
        {"file", -evl_errno_to_err(ENOTDIR)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        listing l;
        // An empty directory gives 0, the same value that ends a normal listing, so callers need
        // no special case for it.
        EXPECT_EQ(list_blocking(path(c.name), 0, &l), c.want);
        EXPECT_TRUE(l.empty());
        co_on_loop([&] {
            evl_dir *dir = reinterpret_cast<evl_dir *>(1);
            evl_dirent ent;
            EXPECT_EQ(evl_co_dirent_first(path(c.name).c_str(), 0, &dir, &ent), c.want);
            EXPECT_EQ(dir, nullptr);
            evl_co_dirent_close(dir);  // null is ignored
        });
    }
    evl_dirent_close(nullptr);
}

TEST_F(EvlDirent, ListingSeesEveryEntryOfALargeDirectory) {
    for (int i = 0; i < 300; i++)
        put_file("n" + std::to_string(i), "");
    listing l;
    EXPECT_EQ(list_blocking(dir_, 0, &l), 0);
    // list_blocking() rejects repeated names and the map counts distinct ones, so 300 means that
    // each file was seen exactly once.
    EXPECT_EQ(l.size(), 300u);
}

// ---------------------------------------------------------------------------
// Threads: file calls leave the coroutine on its loop

TEST_F(EvlFile, FileCallsReturnToTheLoopThread) {
    put_file("f", "content");
    put_file("g", "");
    const long loop = loop_tid();
    // If the test itself ran on the loop thread, the comparisons of thread ids below would say
    // nothing.
    ASSERT_NE(loop, current_tid());
    co_on_loop([&] {
        // The entries run in order and share the locals below by reference, so they depend on each
        // other: the opens must come before the calls that use fd and fd2, and dirent_first before
        // dirent_next.
        std::vector<std::pair<const char *, std::function<int64_t()>>> calls;
        int fd = -1, fd2 = -1;
        char b[16];
        struct stat st;
        uint64_t size;
        evl_dir *dir = nullptr;
        evl_dirent ent;
        // Each entry returns a value of at least 0 when it behaved. Expected errors, and the 1 of
        // dirent_first, are therefore turned into 0 or -1. For make_sparse and punch_hole only
        // -EVL_EIO counts as a failure, so a file system without holes still passes.
        calls = {
            {"open", [&] { return evl_co_file_open(path("f").c_str(), EVL_O_RDWR, 0, &fd); }},
            {"open2", [&] { return evl_co_file_open(path("f").c_str(), 0, 0, &fd2); }},
            {"read", [&] { return evl_co_file_read(fd, b, sizeof(b), 0); }},
            {"write", [&] { return evl_co_file_write(fd, "more", 4, 7); }},
            {"readv", [&] {
                 struct iovec v = {b, sizeof(b)};
                 return evl_co_file_readv(fd, &v, 1, 0);
             }},
            {"writev", [&] {
                 struct iovec v = {b, 2};
                 return evl_co_file_writev(fd, &v, 1, 0);
             }},
            {"sync", [&] { return evl_co_file_sync(fd, 0); }},
            {"ftruncate", [&] { return evl_co_file_ftruncate(fd, 11); }},
            {"getfsize", [&] { return evl_co_file_getfsize(fd, &size); }},
            {"fstat", [&] { return evl_co_file_fstat(fd, &st); }},
            {"lock", [&] { return evl_co_file_lock(fd, kWriteByte, 1, F_WRLCK); }},
            {"lock conflict", [&] { return evl_co_file_lock(fd2, kWriteByte, 1, F_RDLCK) == -EVL_ELOCKED ? 0 : -1; }},
            {"make_sparse", [&] { return evl_co_file_make_sparse(fd) == -EVL_EIO ? -1 : 0; }},
            {"punch_hole", [&] { return evl_co_file_punch_hole(fd, 0, 4096) == -EVL_EIO ? -1 : 0; }},
            {"close", [&] { return evl_co_file_close(fd); }},
            {"close2", [&] { return evl_co_file_close(fd2); }},
            {"unlink", [&] { return evl_co_file_unlink(path("g").c_str()); }},
            {"unlink missing", [&] { return evl_co_file_unlink(path("g").c_str()) == -EVL_ENOENT ? 0 : -1; }},
            {"dirent_first", [&] { return evl_co_dirent_first(dir_.c_str(), 0, &dir, &ent) == 1 ? 0 : -1; }},
            {"dirent_next", [&] { return evl_co_dirent_next(dir, &ent); }},
            {"dirent_close", [&] {
                 evl_co_dirent_close(dir);
                 return 0;
             }},
        };
        for (auto &[name, call] : calls) {
            SCOPED_TRACE(name);
            // Checked before as well as after the call, so a coroutine that did not come back is
            // blamed on the right entry.
            EXPECT_EQ(current_tid(), loop);
            EXPECT_GE(call(), 0);
            EXPECT_EQ(current_tid(), loop);
            EXPECT_FALSE(evl_co_on_worker());
        }
    });
}

TEST_F(EvlFile, FileCallsWorkOutsideCoroutinesAndOnWorkers) {
    put_file("f", "abcdef");
    // Outside any coroutine: in place on the test thread.
    int fd = -1;
    ASSERT_EQ(evl_co_file_open(path("f").c_str(), EVL_O_RDWR, 0, &fd), 0);
    char b[6];
    EXPECT_EQ(evl_co_file_read(fd, b, 6, 0), 6);
    // A coroutine already on a worker stays there.
    co_on_loop([&] {
        // From here until the move back the coroutine runs on a worker. The read must neither
        // return it to the loop nor disturb the matching call below.
        evl_co_migrate_to_thread();
        EXPECT_EQ(evl_co_file_read(fd, b, 3, 3), 3);
        EXPECT_TRUE(evl_co_on_worker());
        evl_co_migrate_from_thread();
    });
    // b held "abc" at its start after the first read, so "def" can only come from the read on the
    // worker.
    EXPECT_EQ(std::string(b, 3), "def");
    // A foreign thread inside the context is its own worker: the call runs
    // on it and it keeps running as the context's coroutine afterwards.
    const long me = current_tid();
    run([&] {
        EXPECT_EQ(evl_co_file_read(fd, b, 2, 0), 2);
        EXPECT_EQ(current_tid(), me);
        EXPECT_EQ(evl_context_current(), ctx_);
        // The thread stands in as a worker for the length of the call only; once it returns, it no
        // longer counts as one.
        EXPECT_FALSE(evl_co_on_worker());
        return 0;
    });
    EXPECT_EQ(evl_co_file_close(fd), 0);
}

// ---------------------------------------------------------------------------
// Jobs

struct job_probe {
    evl_job job;
    counter runs;
    // Written on the loop and read by the test thread, hence atomic, like the flag below.
    std::atomic<long> tid{0};
    std::atomic<bool> in_co{false};
    // Optional step that runs inside the job before the run is counted, so during the first run it
    // sees a count of 0.
    std::function<void(job_probe *)> extra;
};

void probe_fn(evl_job *job) {
    auto *p = static_cast<job_probe *>(job->data);
    p->tid = current_tid();
    p->in_co = evl_co_current() != nullptr;
    if (p->extra)
        p->extra(p);
    // Has to stay last. The bump releases the waiting test, which then reads tid and in_co and may
    // destroy the probe.
    p->runs.bump();
}

TEST_F(EvlJob, JobWakeupFromAForeignThreadRunsOnTheLoop) {
    const long loop = loop_tid();
    job_probe p;
    run([&] {
        // This form names no loop, so it is called inside run(), where a context is current; the
        // check below confirms that the job was tied to that context's loop.
        evl_job_init(&p.job, probe_fn, &p);
        return 0;
    });
    EXPECT_EQ(p.job.loop, loop_);
    std::thread([&] { evl_job_wakeup(&p.job); }).join();
    ASSERT_TRUE(p.runs.wait_for(1));
    EXPECT_EQ(p.tid.load(), loop);
    EXPECT_FALSE(p.in_co.load());
}

TEST_F(EvlJob, JobWakeupsBeforeTheRunCoalesce) {
    job_probe p;
    evl_job_init_on(&p.job, loop_, probe_fn, &p);
    // While run() holds the loop, nothing posted to it can run.
    run([&] {
        // Five wake-ups come from another thread and five from this one, all before the loop can
        // run the job. Together they must give a single run.
        std::thread([&] {
            for (int i = 0; i < 5; i++)
                evl_job_wakeup(&p.job);
        }).join();
        for (int i = 0; i < 5; i++)
            evl_job_wakeup(&p.job);
        EXPECT_TRUE(evl_job_busy(&p.job));
        EXPECT_EQ(p.runs.get(), 0);
        return 0;
    });
    ASSERT_TRUE(p.runs.wait_for(1));
    // A surplus run would already be queued ahead of the marker, so once the loop is drained the
    // count is final. Without this the test could pass before a second run had happened.
    drain_loop();
    EXPECT_EQ(p.runs.get(), 1);
    EXPECT_FALSE(evl_job_busy(&p.job));
}

TEST_F(EvlJob, JobWakeupDuringTheRunGivesOneMoreRun) {
    job_probe p;
    evl_job_init_on(&p.job, loop_, probe_fn, &p);
    p.extra = [](job_probe *p) {
        // Only the first run wakes the job; doing so in each run would keep it going for ever.
        // Joining the thread here guarantees that its three wake-ups arrive while the function is
        // still running, so they must give one further run and a total of 2.
        if (p->runs.get() == 0)
            std::thread([p] {
                for (int i = 0; i < 3; i++)
                    evl_job_wakeup(&p->job);
            }).join();
    };
    evl_job_wakeup(&p.job);
    ASSERT_TRUE(p.runs.wait_for(2));
    drain_loop();
    EXPECT_EQ(p.runs.get(), 2);
}

TEST_F(EvlJob, ConcurrentJobWakeupsAreNeverLost) {
    // Every wake-up is followed by a run that starts after it: the last run
    // sees all of them.
    constexpr int kThreads = 4, kEach = 2000;
    struct state {
        evl_job job;
        std::atomic<int> issued{0};
        counter seen;  // n: wake-ups seen by the latest run
        std::atomic<int> runs{0};
    } s;
    evl_job_init_on(&s.job, loop_, [](evl_job *job) {
        auto *st = static_cast<state *>(job->data);
        st->runs++;
        // Read after the run has begun. A run caused by the final wake-up therefore sees the full
        // count of 4 * 2000 = 8000.
        int v = st->issued.load();
        // Stores the latest total and does not add to it, because one run may stand for many
        // wake-ups. That is why it takes the lock itself and does not use bump().
        std::lock_guard<std::mutex> g(st->seen.lock);
        st->seen.n = v;
        st->seen.cv.notify_all();
    }, &s);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                // The count goes up before the wake-up. In the other order a run could start in
                // between and miss it, and no later run would be owed.
                s.issued++;
                evl_job_wakeup(&s.job);
            }
        });
    for (auto &t : ts)
        t.join();
    ASSERT_TRUE(s.seen.wait_for(kThreads * kEach));
    // The wait may end while the last run is still under way or another is queued. Draining lets
    // them finish before the busy check and before s leaves scope.
    drain_loop();
    EXPECT_GE(s.runs.load(), 1);
    // How many wake-ups are merged depends on timing, so only the bounds are fixed: at least one
    // run and at most one for each wake-up.
    EXPECT_LE(s.runs.load(), kThreads * kEach);
    EXPECT_FALSE(evl_job_busy(&s.job));
}

TEST_F(EvlJob, JobFunctionMayFreeItsJob) {
    counter done;
    struct owned {
        evl_job job;
        counter *done;
    };
    auto *o = new owned;
    o->done = &done;
    evl_job_init_on(&o->job, loop_, [](evl_job *job) {
        auto *self = static_cast<owned *>(job->data);
        // Copied out first, because the object that holds the pointer is deleted on the next line.
        counter *d = self->done;
        delete self;
        d->bump();
    }, o);
    evl_job_wakeup(&o->job);
    ASSERT_TRUE(done.wait_for(1));
    // Lets the loop go on past the freed job, so that any later use of it by the loop would fall
    // within this test.
    drain_loop();
}

// File jobs: work off the loop, completion on it, in a chain of resubmits.
struct chain {
    evl_file_job fjob;
    long loop_tid = 0;
    // Rounds still to do. It needs no atomic, because within one chain work and completion take
    // turns: each submit comes after the last change to it.
    int left = 0;
    std::atomic<int> bad_work_thread{0}, bad_done_thread{0};
    counter *finished = nullptr;
};

TEST_F(EvlJob, FileJobsRunWorkOffTheLoopAndCompleteOnIt) {
    constexpr int kJobs = 50, kRounds = 4;
    const long loop = loop_tid();
    counter finished;
    std::vector<chain *> chains;
    auto work = [](evl_file_job *fj) {
        auto *c = static_cast<chain *>(fj->data);
        if (current_tid() == c->loop_tid)
            c->bad_work_thread++;
        // The result differs from round to round, so the completion can tell whether it was handed
        // the value of its own round.
        fj->result = c->left;
    };
    auto done = [](evl_file_job *fj) {
        auto *c = static_cast<chain *>(fj->data);
        if (current_tid() != c->loop_tid || fj->result != c->left)
            c->bad_done_thread++;
        // With four rounds, left goes 4, 3, 2, 1, 0: three resubmits and one final bump. After a
        // resubmit the work may already be running on another thread, so the function returns at
        // once and touches nothing more.
        if (--c->left > 0) {
            evl_file_job_submit(fj);
            return;
        }
        c->finished->bump();
    };
    run([&] {
        for (int i = 0; i < kJobs; i++) {
            auto *c = new chain;
            c->loop_tid = loop;
            c->left = kRounds;
            c->finished = &finished;
            evl_file_job_init(&c->fjob, work, done, c);
            chains.push_back(c);
        }
        // Submitted in a second pass, when all the jobs are initialised, so that many of them are
        // waiting at the same time.
        for (chain *c : chains)
            evl_file_job_submit(&c->fjob);
        return 0;
    });
    ASSERT_TRUE(finished.wait_for(kJobs));
    // The last bump is made inside a completion function that may still be returning on the loop.
    // Draining lets it finish before the chains are deleted.
    drain_loop();
    EXPECT_EQ(finished.get(), kJobs);
    for (chain *c : chains) {
        EXPECT_EQ(c->left, 0);
        EXPECT_EQ(c->bad_work_thread.load(), 0);
        EXPECT_EQ(c->bad_done_thread.load(), 0);
        delete c;
    }
}

TEST_F(EvlJob, FileJobWithoutCompletionOnlyWorks) {
    counter worked;
    evl_file_job fj;
    run([&] {
        // With a null completion there is no callback on the loop to wait for, so the work
        // function itself has to signal that it ran.
        evl_file_job_init(&fj, [](evl_file_job *j) { static_cast<counter *>(j->data)->bump(); }, nullptr, &worked);
        evl_file_job_submit(&fj);
        return 0;
    });
    ASSERT_TRUE(worked.wait_for(1));
}

}  // namespace
