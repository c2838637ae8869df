// The configurable test back end: its in-memory tree, forwarding to a local
// directory, and each injection.
#include "support/test_backend.h"

#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives the configurable back end through the ordinary directory and file calls and checks its
// results, its call log and the faults it was told to inject. Most tests open an in-memory root,
// create files under it, set a rule for one kind of call and watch which calls it hits. One test
// wraps a real local directory instead, and the last group tracks what was synced, cuts the power
// and inspects what is left. Rules and log belong to the back end object, not to a handle, so they
// reach handles that are already open.
class TestBackend : public runtime_fixture {
protected:
    // Opens (creating) `name` under the root for reading and writing.
    ar_io_file *create(ar_io_dir *dir, const char *name) {
        // Stays null when the open fails, so a caller that goes on to use the handle's fields
        // checks it first.
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, name, AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0) << name;
        return f;
    }

    // A positive result from opendir means the first entry is already in the listing, so the name
    // is taken before readdir is called. Zero ends the loop normally and a negative value is an
    // error. Returning a set makes the comparison independent of the listing order.
    std::set<std::string> list(ar_io_dir *dir) {
        std::set<std::string> names;
        ar_io_listing *l = nullptr;
        int r = ar_io_dir_opendir(dir, 0, &l, nullptr);
        for (; r > 0; r = ar_io_dir_readdir(dir, l, nullptr))
            names.insert(l->name);
        EXPECT_EQ(r, 0);
        // Also called when the directory was empty and the loop body never ran.
        ar_io_dir_closedir(dir, l);
        return names;
    }

    test_backend tb_;
};

TEST_F(TestBackend, InMemoryTreeBehavesLikeADirectory) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        EXPECT_EQ(dir->flags, uint32_t(AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN));
        EXPECT_EQ(ar_io_dir_mkdir(dir, "sub", nullptr), 0);
        EXPECT_EQ(ar_io_dir_mkdir(dir, "sub", nullptr), -EVL_EEXIST);
        ar_io_file *f = create(dir, "sub/a");
        ASSERT_NE(f, nullptr);
        // Starts at 8192 in an empty file, leaving two unwritten blocks in front. The size becomes
        // 8192 + 10 = 8202, while the space in use is one block of 4096.
        EXPECT_EQ(ar_io_file_pwrite(f, 0, "0123456789", 10, 8192, nullptr), 10);
        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        EXPECT_EQ(size, 8202u);
        char buf[4] = {};
        // Offset 8195 is three bytes into the data, hence "345". The fourth byte of buf stays zero
        // and ends the string.
        EXPECT_EQ(ar_io_file_pread(f, buf, 3, 8195, nullptr), 3);
        EXPECT_STREQ(buf, "345");
        // Reading beyond the end gives 0 bytes, not an error.
        EXPECT_EQ(ar_io_file_pread(f, buf, 3, 9000, nullptr), 0);
        ar_io_stat st = {};
        EXPECT_EQ(ar_io_file_stat(f, &st, nullptr), 0);
        EXPECT_EQ(st.alloc_size, 4096u) << "only the written block";
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);

        ar_io_dir *sub = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir, "sub", &sub, nullptr), 0);
        EXPECT_EQ(list(sub), (std::set<std::string>{"a"}));
        EXPECT_EQ(ar_io_dir_rename(sub, "a", "b", nullptr), 0);
        EXPECT_EQ(list(sub), (std::set<std::string>{"b"}));
        EXPECT_EQ(ar_io_dir_unlink(sub, "a", nullptr), -EVL_ENOENT);
        ar_io_file *missing = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(sub, "a", AR_O_RDWR, &missing, nullptr), -EVL_ENOENT);
        // With 0 a directory that still holds "b" is refused; with 1 it is removed together with
        // its content.
        EXPECT_EQ(ar_io_dir_rmdir(dir, "sub", 0, nullptr), -EVL_EBUSY);
        EXPECT_EQ(ar_io_dir_rmdir(dir, "sub", 1, nullptr), 0);
        EXPECT_EQ(list(dir), std::set<std::string>{});
        // This handle was open while its directory was removed, and it still has to be put.
        ar_io_dir_put(sub);
        ar_io_dir_put(dir);
    });
}

// Two handles on one file show that data and locks belong to the file: what one handle does is
// seen through the other.
TEST_F(TestBackend, InMemoryHolesAndLocksFollowTheLocalRules) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        ar_io_file *a = create(dir, "arch");
        ar_io_file *b = create(dir, "arch");
        std::vector<char> data(3 * 4096, 'x');
        EXPECT_EQ(ar_io_file_pwrite(a, 0, data.data(), uint32_t(data.size()), 0, nullptr), int64_t(data.size()));
        // Both numbers are 4096, so the hole is the middle one of three blocks.
        ar_io_range r = {4096, 4096};
        EXPECT_EQ(ar_io_file_punch_hole(a, 1, &r, nullptr), 0);
        // Starts as 'x' so that the zero found below must come from the read. Offset 5000 lies
        // inside the hole, which spans 4096 to 8191.
        char c = 'x';
        EXPECT_EQ(ar_io_file_pread(b, &c, 1, 5000, nullptr), 1);
        EXPECT_EQ(c, 0);
        ar_io_stat st = {};
        EXPECT_EQ(ar_io_file_stat(b, &st, nullptr), 0);
        // A hole frees space without shortening the file: the size stays 12288 and 8192 bytes
        // remain allocated.
        EXPECT_EQ(st.size, data.size());
        EXPECT_EQ(st.alloc_size, 2 * 4096u);

        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_READ, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_WRITE, nullptr), 0) << "readers beside one writer";
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_NONE, nullptr), 0);
        // The reader held through the other handle blocks an exclusive lock, although it let a
        // writer in just before.
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_EXCL, nullptr), -EVL_ELOCKED);
        EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
        // The refused request is followed by an unlock, which succeeds, before the exclusive lock
        // is tried again.
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_NONE, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_EXCL, nullptr), 0) << "closing dropped the reader";
        EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// Dropping the last directory reference is logged as well, as destroy, which is why the list ends
// with an operation the test does not call by name.
TEST_F(TestBackend, RecordsEveryCall) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        ar_io_file *f = create(dir, "rec");
        EXPECT_EQ(ar_io_file_pwrite(f, 0, "abc", 3, 10, nullptr), 3);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        EXPECT_EQ(ar_io_dir_rename(dir, "rec", "new", nullptr), 0);
        ar_io_dir_put(dir);
    });
    // A copy, so the entries can still be examined whatever happens to the back end's own log.
    auto log = tb_.log();
    std::vector<test_op> ops;
    for (const auto &c : log)
        ops.push_back(c.op);
    EXPECT_EQ(ops, (std::vector<test_op>{test_op::open_file, test_op::pwrite, test_op::close, test_op::rename,
                                         test_op::destroy}));
    EXPECT_EQ(log[0].path, "/mem/rec");
    EXPECT_EQ(log[1].offset, 10u);
    EXPECT_EQ(log[1].length, 3u);
    EXPECT_EQ(log[1].result, 3);
    // A rename logs its old name as the path and the new one as the detail.
    EXPECT_EQ(log[3].detail, "new");
    EXPECT_EQ(tb_.calls(test_op::pwrite), 1u);
    // The per-operation counts start over together with the log.
    tb_.clear_log();
    EXPECT_EQ(tb_.calls(test_op::pwrite), 0u);
}

// The count starts when the rule is set, not when the file is opened. With nth 3, calls 1 and 2
// succeed, call 3 fails and calls 4 and 5 succeed again; with nth 2 and from_then_on, calls 2 to 5
// fail.
TEST_F(TestBackend, FailsTheNthCallOnceOrFromThenOn) {
    struct {
        uint64_t nth;
        bool from_then_on;
        std::vector<bool> fails;  // of calls 1..5
    } cases[] = {
        {1, false, {true, false, false, false, false}},
        {3, false, {false, false, true, false, false}},
        {2, true, {false, true, true, true, true}},
    };
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        // The file stays empty, so a read that gets through returns 0 and is easily told from the
        // injected error.
        ar_io_file *f = create(dir, "n");
        char buf[1];
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "nth " << c.nth << (c.from_then_on ? " and later" : " once"));
            // Removes the previous rule, so that it cannot add failures to this case.
            tb_.clear_faults();
            tb_.fail(test_op::pread, c.nth, EVL_EIO, c.from_then_on);
            for (size_t i = 0; i < c.fails.size(); i++) {
                // A fresh error object for each call, so that details left by an earlier failure
                // cannot satisfy the checks.
                ar_error err;
                ar_error_init(&err);
                int64_t r = ar_io_file_pread(f, buf, 1, 0, &err);
                EXPECT_EQ(r, c.fails[i] ? -EVL_EIO : 0) << "call " << i + 1;
                if (c.fails[i]) {
                    EXPECT_EQ(err.kind, AR_ERROR_KIND_OTHER);
                    EXPECT_STREQ(err.operation, "pread");
                    EXPECT_STREQ(err.message, "injected fault");
                }
                ar_error_fini(&err);
            }
        }
        tb_.clear_faults();
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// The two faults act on different sides of the real call. A failed open is reported instead of
// opening, so no file appears; a failed close is reported although the handle has been closed.
TEST_F(TestBackend, InjectedOpenFailureMakesNoHandleAndFailedCloseStillFrees) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        tb_.fail(test_op::open_file, 1, EVL_EMFILE);
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, "x", AR_O_RDWR | AR_O_CREAT, &f, nullptr), -EVL_EMFILE);
        EXPECT_EQ(f, nullptr);
        ar_io_stat st = {};
        EXPECT_EQ(ar_io_dir_stat(dir, "x", 0, &st, nullptr), -EVL_ENOENT) << "the inner open never ran";

        // The open rule was for one call, so this open goes through.
        f = create(dir, "x");
        tb_.fail(test_op::close, 1, EVL_EIO);
        // The handle is used up despite the error and must not be touched or closed again.
        EXPECT_EQ(ar_io_file_close(f, nullptr), -EVL_EIO);
        // The inner handle was closed too: its locks are gone.
        ar_io_file *g = create(dir, "x");
        EXPECT_EQ(ar_io_file_lock(g, AR_LOCK_EXCL, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(g, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(TestBackend, ShortensReadsAndWrites) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        ar_io_file *f = create(dir, "s");
        std::vector<char> data(1000, 'd');
        // A short write stores exactly what it reports: of 1000 bytes, 300 reach the file. The
        // rule covers one call, so the repeat writes all 1000.
        tb_.short_io(test_op::pwrite, 1, 300);
        EXPECT_EQ(ar_io_file_pwrite(f, 0, data.data(), 1000, 0, nullptr), 300);
        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        EXPECT_EQ(size, 300u) << "only what was reported was written";
        EXPECT_EQ(ar_io_file_pwrite(f, 0, data.data(), 1000, 0, nullptr), 1000) << "once only";

        // The last argument makes the limit permanent for pread. It does not touch preadv, which
        // has its own operation and gets its own rule below.
        tb_.short_io(test_op::pread, 1, 100, true);
        EXPECT_EQ(ar_io_file_pread(f, data.data(), 1000, 0, nullptr), 100);
        EXPECT_EQ(ar_io_file_pread(f, data.data(), 1000, 0, nullptr), 100) << "from then on";

        char a[60], b[60];
        ar_io_vec vec[] = {{a, 60}, {b, 60}};
        // The limit counts bytes over the whole vector: 70 fills the first buffer of 60 and puts
        // 10 in the second. The file holds 1000 bytes, so the full 120 were there to read.
        tb_.short_io(test_op::preadv, 1, 70);
        EXPECT_EQ(ar_io_file_preadv(f, 2, vec, 0, nullptr), 70);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(TestBackend, DroppedSlotIsNotSupported) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        ar_io_file *f = create(dir, "p");
        // Makes the null check below meaningful: the slot was there before it was dropped.
        ASSERT_NE(f->ops.punch_hole, nullptr);
        tb_.drop_slot(test_op::punch_hole);
        tb_.drop_slot(test_op::commit_unlinks);
        EXPECT_EQ(f->ops.punch_hole, nullptr) << "live handles lose the slot";
        ar_io_range r = {0, 4096};
        EXPECT_EQ(ar_io_file_punch_hole(f, 1, &r, nullptr), -EVL_ENOTSUP);
        // The missing slot is noticed before the back end is reached, so the attempt leaves no
        // entry in the log.
        EXPECT_EQ(tb_.calls(test_op::punch_hole), 0u);
        ar_io_file *g = create(dir, "q");
        EXPECT_EQ(g->ops.punch_hole, nullptr) << "and later ones never get it";
        EXPECT_NE(g->ops.pwrite, nullptr);
        EXPECT_EQ(ar_io_file_close(g, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// New flags apply to a root that is already open, and a subdirectory opened afterwards takes them
// over. The literal 0x82 also pins the numeric values of the two flags.
TEST_F(TestBackend, SetsDirectoryFlags) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        tb_.set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
        EXPECT_EQ(dir->flags, 0x82u);
        ar_io_dir *sub = nullptr;
        EXPECT_EQ(ar_io_dir_mkdir(dir, "s", nullptr), 0);
        EXPECT_EQ(ar_io_dir_open_dir(dir, "s", &sub, nullptr), 0);
        EXPECT_EQ(sub->flags, 0x82u);
        ar_io_dir_put(sub);
        ar_io_dir_put(dir);
    });
}

// Arguments and results of a read made on another coroutine. The object lives on the test's stack,
// so the coroutine has to be joined before the test's scope ends. result starts at 1, which is
// neither the expected 3 nor an error, and the fourth byte of buf keeps the text terminated.
struct blocked_read {
    ar_io_file *file;
    char buf[4] = {};
    int64_t result = 1;
    bool done = false;
    // Matches the entry signature evl_co_create expects. The returned 0 is what evl_co_join hands
    // back; the outcome of the read itself travels in result.
    static int run(void *arg) {
        auto *b = static_cast<blocked_read *>(arg);
        b->result = ar_io_file_pread(b->file, b->buf, 3, 0, nullptr);
        b->done = true;
        return 0;
    }
};

TEST_F(TestBackend, BlockedCallWaitsUntilTheTestReleasesIt) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        ar_io_file *f = create(dir, "b");
        EXPECT_EQ(ar_io_file_pwrite(f, 0, "abc", 3, 0, nullptr), 3);
        // Set before the coroutine exists, so its read cannot slip through first.
        tb_.block(test_op::pread);
        blocked_read reader{f};
        evl_co *co = evl_co_create(blocked_read::run, &reader);
        // Yields until the reader has really arrived at the block. Checking done any earlier would
        // prove nothing, since the coroutine might not have started.
        while (tb_.blocked(test_op::pread) == 0)
            evl_co_schedule();
        // Ten more turns give a read that is not properly held the chance to finish and be caught.
        for (int i = 0; i < 10; i++)
            evl_co_schedule();
        EXPECT_FALSE(reader.done);
        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0) << "other calls go on";
        tb_.release(test_op::pread);
        // The join comes before the result is looked at, because releasing the call does not mean
        // that it has finished.
        EXPECT_EQ(evl_co_join(co), 0);
        EXPECT_TRUE(reader.done);
        EXPECT_EQ(reader.result, 3);
        EXPECT_STREQ(reader.buf, "abc");
        EXPECT_EQ(tb_.blocked(test_op::pread), 0u);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// Checks that a delayed call still does its work and returns its normal result, not how long it
// took.
TEST_F(TestBackend, DelayedCallCompletes) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        tb_.delay(test_op::mkdir, 1);
        EXPECT_EQ(ar_io_dir_mkdir(dir, "late", nullptr), 0);
        tb_.delay(test_op::mkdir, 0);
        EXPECT_EQ(list(dir), (std::set<std::string>{"late"}));
        ar_io_dir_put(dir);
    });
}

// Adds a temporary directory on disk to the fixture. It is removed before the base TearDown runs.
class TestBackendOverLocal : public TestBackend {
protected:
    void SetUp() override {
        TestBackend::SetUp();
        ASSERT_FALSE(tmp_.create("zepx-tb-").empty());
    }
    void TearDown() override {
        tmp_.remove();
        TestBackend::TearDown();
    }
    temp_dir tmp_;
    // Declared after tmp_ because members are initialized in order of declaration. It is bound
    // before SetUp creates the directory, and as a reference it shows the path chosen then.
    const std::string &root_ = tmp_.path();
};

TEST_F(TestBackendOverLocal, ForwardsToTheLocalBackEnd) {
    co([&] {
        ar_io_dir *local = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &local, nullptr), 0);
        {
            test_backend tb(local);
            // The wrapper keeps the inner directory alive by itself, so the test can drop its own
            // reference at once.
            ar_io_dir_put(local);
            ar_io_dir *dir = tb.open_root();
            EXPECT_EQ(dir->flags, 0x403u) << "the inner flags by default";
            EXPECT_EQ(dir->ops.commit_unlinks, nullptr) << "only slots the inner handle has";
            EXPECT_FALSE(ar_io_dir_is_local(dir));
            EXPECT_EQ(ar_io_dir_token_call(dir, nullptr), 0) << "a wrapper has no token";
            ar_io_file *f = create(dir, "on-disk");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ar_io_file_pwrite(f, 0, "disk", 4, 0, nullptr), 4);
            // The injected error carries the real path on disk, so an error from a wrapped
            // directory names the file just as the inner back end would.
            tb.fail(test_op::sync, 1, EVL_ENOSPC);
            ar_error err;
            ar_error_init(&err);
            EXPECT_EQ(ar_io_file_sync(f, 0, &err), -EVL_ENOSPC);
            EXPECT_STREQ(err.path, (root_ + "/on-disk").c_str());
            ar_error_fini(&err);
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            // Asks the file system directly, past the wrapper, to show that the four bytes really
            // reached the disk.
            EXPECT_EQ(fs::file_size(root_ + "/on-disk"), 4u);
            ar_io_dir_put(dir);
        }
    });
}

}  // namespace

// ---- Power cuts ---------------------------------------------------------------------

namespace {

// Helpers for the power cut tests. Each test turns on crash tracking before its first write, since
// what survives depends on which data and which names had been synced by then.
class TestBackendPowerCut : public TestBackend {
protected:
    // One block of a single letter, so that a file's content tells which write each block came
    // from.
    static std::string block(char c, size_t n = 4096) { return std::string(n, c); }

    static void write(ar_io_file *f, const std::string &data, uint64_t off) {
        EXPECT_EQ(ar_io_file_pwrite(f, 0, data.data(), uint32_t(data.size()), off, nullptr), int64_t(data.size()));
    }

    // The bytes of `name`, or "-" when it does not exist.
    std::string content(ar_io_dir *dir, const char *name) {
        ar_io_file *f = nullptr;
        // Opens without the create flag; otherwise looking for a missing file would make one.
        if (ar_io_dir_open_file(dir, name, 0, &f, nullptr) < 0)
            return "-";
        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        std::string out(size, '\0');
        // An empty file is returned as an empty string without a read, which keeps it distinct
        // from "-".
        if (size) {
            EXPECT_EQ(ar_io_file_pread(f, out.data(), uint32_t(size), 0, nullptr), int64_t(size));
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        return out;
    }

    // "a": block A synced with its name, then C over it and B after it;
    // "b": created after the directory sync, its data synced without it.
    // Then the power goes off at the next storage call.
    void prepare(test_backend *tb) {
        ar_io_dir *dir = tb->open_root();
        tb->crash_track();
        ar_io_file *a = create(dir, "a");
        write(a, block('A'), 0);
        // With AR_IO_SYNC_DIR the name becomes durable along with the data. The sync of "b" below
        // passes 0, so its data is durable while its name is not.
        EXPECT_EQ(ar_io_file_sync(a, AR_IO_SYNC_DIR, nullptr), 0);
        write(a, block('C'), 0);
        write(a, block('B'), 4096);
        ar_io_file *b = create(dir, "b");
        write(b, block('D'), 0);
        EXPECT_EQ(ar_io_file_sync(b, 0, nullptr), 0);
        // Two opens, four writes and two syncs. Opens count as storage calls, which matters when
        // choosing a number for cut_power_at.
        EXPECT_EQ(tb->storage_calls(), 8u);
        // Arms the cut for the next call and does nothing yet, as the check below shows. The write
        // of "x" sets it off, fails and must leave no trace in the file.
        tb->cut_power_at(1);
        EXPECT_FALSE(tb->power_is_cut());
        EXPECT_EQ(ar_io_file_pwrite(a, 0, "x", 1, 0, nullptr), -EVL_EIO);
        EXPECT_TRUE(tb->power_is_cut());
        char c;
        EXPECT_EQ(ar_io_file_pread(a, &c, 1, 0, nullptr), -EVL_EIO) << "every call fails once the power is off";
        // Closing still returns 0 with the power off, so handles can be released as usual before
        // the restore.
        EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
        ar_io_dir_put(dir);
    }
};

// Data and names are decided separately. When unsynced data is dropped, "a" goes back from C and B
// to its synced block A. File "b" has synced data but an unsynced name, so it is either complete
// or missing, whatever happens to the data of "a".
TEST_F(TestBackendPowerCut, KeepsWhatWasSyncedAndDecidesTheRest) {
    const struct {
        const char *name;
        test_cut how;
        std::string a, b;
    } cases[] = {
        {"dropped", {test_cut_data::drop, true, 0}, block('A'), "-"},
        {"dropped, names kept", {test_cut_data::drop, false, 0}, block('A'), block('D')},
        {"kept", {test_cut_data::keep, false, 0}, block('C') + block('B'), block('D')},
        {"kept, names dropped", {test_cut_data::keep, true, 0}, block('C') + block('B'), "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh back end for each case, because prepare counts storage calls from zero and
        // leaves the power off.
        test_backend tb;
        co([&] {
            prepare(&tb);
            // Ends the cut and applies the chosen outcome. The handles from before were closed in
            // prepare, so the root is opened again.
            tb.restore_after_cut(c.how);
            EXPECT_FALSE(tb.power_is_cut());
            ar_io_dir *dir = tb.open_root();
            EXPECT_EQ(content(dir, "a"), c.a);
            EXPECT_EQ(content(dir, "b"), c.b);
            ar_io_dir_put(dir);
        });
    }
}

// Each unsynced block and the new file size survive or vanish on their own. The first block is A
// or C; the second is missing, B, or zeros when the size was kept but the data was not. That makes
// 2 * 3 = 6 outcomes, which the 32 seeds together have to reach.
TEST_F(TestBackendPowerCut, PiecesKeepOrDropEachBlockAndTheSize) {
    std::set<std::string> seen;
    for (uint64_t seed = 0; seed < 32; seed++) {
        test_backend tb;
        co([&] {
            prepare(&tb);
            tb.restore_after_cut({test_cut_data::pieces, false, seed});
            ar_io_dir *dir = tb.open_root();
            std::string a = content(dir, "a");
            EXPECT_EQ(content(dir, "b"), block('D')) << "synced data stays";
            ar_io_dir_put(dir);
            // Has to stop here on a bad size, since substr(4096) throws for a shorter string.
            ASSERT_TRUE(a.size() == 4096 || a.size() == 8192) << a.size();
            std::string first = a.substr(0, 4096), second = a.substr(4096);
            EXPECT_TRUE(first == block('A') || first == block('C'));
            EXPECT_TRUE(second.empty() || second == block('B') || second == block('\0'));
            // Records the outcome as two characters: "A-" for the old block alone, "CB" for
            // everything kept, "C0" for a second block of zeros.
            seen.insert(std::string(1, first[0]) + (second.empty() ? '-' : second[0] ? second[0] : '0'));
        });
    }
    EXPECT_EQ(seen.size(), 6u) << "every combination of blocks and sizes turns up";
}

// Without a directory sync, the unlink of "x" and the rename of "y" are undone and both files
// return with their content. With it, "x" stays gone and the content of "y" is found under "z".
TEST_F(TestBackendPowerCut, UnlinksAndRenamesComeBackUnlessTheirDirectoryWasSynced) {
    for (bool dir_synced : {false, true}) {
        SCOPED_TRACE(dir_synced);
        test_backend tb;
        co([&] {
            ar_io_dir *dir = tb.open_root();
            tb.crash_track();
            for (const char *n : {"x", "y"}) {
                ar_io_file *f = create(dir, n);
                write(f, block(n[0]), 0);
                EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_DIR, nullptr), 0);
                EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            }
            EXPECT_EQ(ar_io_dir_unlink(dir, "x", nullptr), 0);
            EXPECT_EQ(ar_io_dir_rename(dir, "y", "z", nullptr), 0);
            if (dir_synced) {
                ar_io_file *f = nullptr;
                ASSERT_EQ(ar_io_dir_open_file(dir, "z", AR_O_RDWR, &f, nullptr), 0);
                // Syncing one file with AR_IO_SYNC_DIR settles its whole directory, so the unlink
                // of "x" becomes durable too, not just the name "z".
                EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_DIR, nullptr), 0);
                EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            }
            tb.cut_power_at(1);
            // This call sets off the cut. It fails and must not take effect: in the synced case
            // "z" is still expected afterwards.
            EXPECT_EQ(ar_io_dir_unlink(dir, "z", nullptr), -EVL_EIO);
            ar_io_dir_put(dir);
            tb.restore_after_cut({test_cut_data::drop, true, 0});
            dir = tb.open_root();
            EXPECT_EQ(content(dir, "x"), dir_synced ? "-" : block('x'));
            EXPECT_EQ(content(dir, "y"), dir_synced ? "-" : block('y'));
            EXPECT_EQ(content(dir, "z"), dir_synced ? block('y') : "-");
            ar_io_dir_put(dir);
        });
    }
}

// A failed sync loses the unsynced writes but leaves the storage running, unlike a power cut. Both
// B over the first block and C after it vanish, and the file is back at 4096 bytes of A.
TEST_F(TestBackendPowerCut, FailingSyncDropsItsPagesAndLaterCallsGoOn) {
    co([&] {
        ar_io_dir *dir = tb_.open_root();
        tb_.crash_track();
        ar_io_file *f = create(dir, "f");
        write(f, block('A'), 0);
        EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_DIR, nullptr), 0);
        write(f, block('B'), 0);
        write(f, block('C'), 4096);
        tb_.fail_sync_dropping(1);
        EXPECT_EQ(ar_io_file_sync(f, 0, nullptr), -EVL_EIO);
        EXPECT_EQ(content(dir, "f"), block('A')) << "the pages of the failed sync are gone";
        write(f, block('E'), 4096);
        // The next sync succeeds for the new write alone. The result is A and E, so B does not
        // return and a repeated sync cannot bring lost data back.
        EXPECT_EQ(ar_io_file_sync(f, 0, nullptr), 0);
        EXPECT_EQ(content(dir, "f"), block('A') + block('E'));
        EXPECT_FALSE(tb_.power_is_cut());
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

}  // namespace
