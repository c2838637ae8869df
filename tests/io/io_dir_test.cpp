// Directory and file handles: reference counts, contexts, empty slots, the
// vector fallbacks, mode and lock texts, and the binders that need no more
// of the I/O object than its fields.
#include <zepx/ar_io.h>

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Texts

TEST(IoDirText, ModesRoundTripExactly) {
    // Matching is exact: another case, a trailing space or an empty text gives -1, and so does
    // "none", which is a text for a lock level and not for a mode.
    struct {
        const char *text;
        int mode;
    } cases[] = {
        {"append", 0}, {"rewrite", 1}, {"readonly", 2}, {"Append", -1}, {"READONLY", -1},
        {"readonly ", -1}, {"", -1}, {"none", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ar_mode_from_string(c.text), c.mode);
        // -1 marks a refused text and is no mode, so only the accepted rows are turned back into
        // text.
        if (c.mode >= 0) {
            EXPECT_STREQ(ar_mode_to_string(uint32_t(c.mode)), c.text);
        }
    }
    EXPECT_EQ(ar_mode_from_string(nullptr), -1);
    // The create flag is ignored when the text is chosen, so rewrite with create still reads
    // "rewrite".
    EXPECT_STREQ(ar_mode_to_string(AR_MODE_REWRITE | AR_MODE_CREATE), "rewrite");
}

TEST(IoDirText, ModesGiveTheirLockLevelAndLevelsTheirText) {
    EXPECT_EQ(ar_mode_to_lock(AR_MODE_READONLY), AR_LOCK_READ);
    EXPECT_EQ(ar_mode_to_lock(AR_MODE_APPEND), AR_LOCK_WRITE);
    EXPECT_EQ(ar_mode_to_lock(AR_MODE_REWRITE), AR_LOCK_WRITE);
    EXPECT_STREQ(ar_lock_to_string(AR_LOCK_NONE), "none");
    EXPECT_STREQ(ar_lock_to_string(AR_LOCK_READ), "read");
    EXPECT_STREQ(ar_lock_to_string(AR_LOCK_WRITE), "write");
    EXPECT_STREQ(ar_lock_to_string(AR_LOCK_EXCL), "excl");
}

// Unknown modes and levels from the host are refused with an error line.
TEST(IoDirText, InvalidModeIsRefused) {
    // The capture has to exist before the calls, since the counts at the end cover their lines.
    // Three refused modes, two through ar_mode_to_string and one through ar_mode_to_lock, give 3;
    // the two refused lock levels give 2.
    log_capture log;
    EXPECT_EQ(ar_mode_to_string(3), nullptr);
    // The create flag does not make an unknown mode acceptable: what remains beside it is still 3.
    EXPECT_EQ(ar_mode_to_string(AR_MODE_CREATE | 3), nullptr);
    EXPECT_EQ(ar_mode_to_lock(uint32_t(-1)), AR_E_INVALID);
    EXPECT_EQ(ar_lock_to_string(3), nullptr);
    EXPECT_EQ(ar_lock_to_string(-2), nullptr);
    EXPECT_EQ(log.count("unknown archive mode", EVL_LOG_ERR), 3u);
    EXPECT_EQ(log.count("ar_lock_to_string: unknown lock level", EVL_LOG_ERR), 2u);
}

TEST(IoDirText, SeparatorFollowsTheBackslashFlag) {
    ar_io io;
    ar_io_init(&io);
    io.dir_flags = 0;  // depot
    EXPECT_EQ(ar_io_path_sep(&io), '/');
    // Other flag bits leave the separator alone; the backslash appears once AR_DIR_BACKSLASH is
    // set.
    io.dir_flags = 0x403;  // local
    EXPECT_EQ(ar_io_path_sep(&io), '/');
    io.dir_flags = AR_DIR_BACKSLASH;
    EXPECT_EQ(ar_io_path_sep(&io), '\\');
    EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Fixture: runtime plus a temporary directory.

class IoDir : public runtime_fixture {
protected:
    // The runtime comes up before the directory is made, and TearDown goes the other way round. A
    // failed assertion here makes gtest skip the test body, so no test runs without its directory.
    void SetUp() override {
        runtime_fixture::SetUp();
        ASSERT_FALSE(tmp_.create("zepx-dir-").empty());
    }

    void TearDown() override {
        tmp_.remove();
        runtime_fixture::TearDown();
    }

    temp_dir tmp_;
    // Bound when the fixture is constructed, which is before SetUp creates the directory. It has
    // to stay a reference declared after tmp_: a copy would keep the path as it was before
    // create().
    const std::string &root_ = tmp_.path();
};

int g_destroyed = 0;
// Stands in for the destroy slot and still passes the handle on to ar_io_dir_destroy, so counting
// does not leak it. The slot receives nothing but the handle, hence the global counter.
void count_destroy(ar_io_dir *dir) {
    g_destroyed++;
    ar_io_dir_destroy(dir);
}

TEST_F(IoDir, DirectoryHandleCountsReferencesAndKeepsItsContext) {
    // The counter is global and keeps its value when the test is repeated in one process.
    g_destroyed = 0;
    ar_io_dir *outside = ar_io_dir_create("/x");
    EXPECT_EQ(outside->ctx, nullptr) << "no context outside coroutines";
    EXPECT_EQ(outside->refs, 1);
    ar_io_dir_put(outside);

    // Inside a coroutine a new handle records the context it was created in, here the fixture's
    // ctx_, while the handle made above had none to record.
    co([&] {
        ar_io_dir *dir = ar_io_dir_create("/some/path");
        EXPECT_STREQ(dir->path, "/some/path");
        EXPECT_EQ(dir->ctx, ctx_);
        EXPECT_EQ(dir->refs, 1);
        EXPECT_EQ(dir->flags, 0u);
        EXPECT_EQ(dir->priv, nullptr);
        dir->ops.destroy = count_destroy;
        // The count goes 1, 2, 1, 0: get returns the same handle with one more reference, the
        // first put only lowers the count, and the second one reaches zero and calls the destroy
        // slot.
        EXPECT_EQ(ar_io_dir_get(dir), dir);
        EXPECT_EQ(dir->refs, 2);
        ar_io_dir_put(dir);
        EXPECT_EQ(g_destroyed, 0);
        ar_io_dir_put(dir);
        EXPECT_EQ(g_destroyed, 1);
        // Putting a null handle is allowed and does nothing.
        ar_io_dir_put(nullptr);

        ar_io_file *f = ar_io_file_create("/f");
        EXPECT_EQ(f->ctx, ctx_);
        EXPECT_STREQ(f->path, "/f");
        ar_io_file_free(f);
    });
}

// A handle without references is neither revived nor destroyed twice, and
// one still referenced is not destroyed: each call is refused with a line.
TEST_F(IoDir, CountMisuseIsRefused) {
    log_capture log;
    ar_io_dir *dir = ar_io_dir_create("/x");
    // The count is forged by hand while the memory stays allocated, so the handle can still be
    // inspected after each refused call. Put must leave 0 and not go to -1, and get must not raise
    // it to 1.
    dir->refs = 0;
    ar_io_dir_put(dir);
    EXPECT_EQ(dir->refs, 0);
    EXPECT_EQ(ar_io_dir_get(dir), nullptr);
    EXPECT_EQ(dir->refs, 0);
    dir->refs = 2;
    ar_io_dir_destroy(dir);
    EXPECT_EQ(dir->refs, 2);
    // A null handle gives null back without adding to the "no reference left" lines, which stay at
    // 2: one from the put and one from the get on the zero count.
    EXPECT_EQ(ar_io_dir_get(nullptr), nullptr);
    EXPECT_EQ(log.count("has no reference left", EVL_LOG_ERR), 2u);
    EXPECT_EQ(log.count("is still referenced", EVL_LOG_ERR), 1u);
    // With a true count of one again, the ordinary put can release the handle.
    dir->refs = 1;
    ar_io_dir_put(dir);
}

// Every empty slot answers "not supported" in the one place that calls
// slots; commit_unlinks has nothing to commit.
TEST_F(IoDir, EmptySlotsAnswerNotSupported) {
    co([&] {
        ar_io_dir *dir = ar_io_dir_create("/empty");
        ar_io_file *file = ar_io_file_create("/empty/f");
        // The one slot that is filled, so that the close at the end of the test can free the file.
        // All others stay as ar_io_file_create left them.
        file->ops.close = [](ar_io_file *f, ar_error *) {
            ar_io_file_free(f);
            return 0;
        };
        char buf[8];
        ar_io_vec vec[] = {{buf, 4}, {buf + 4, 4}};
        ar_io_range range = {0, 4096};
        ar_io_stat st = {};
        // The output pointers start out non-null so that the checks after the loop can tell that a
        // refused call cleared them. The value 1 is a mere marker and must not be dereferenced.
        ar_io_listing *listing = reinterpret_cast<ar_io_listing *>(1);
        ar_io_dir *sub = dir;
        ar_io_file *opened = file;
        uint64_t size = 0;
        struct {
            const char *slot;
            // The calls return different integer types; int64_t holds them all, so one loop can
            // compare every result.
            std::function<int64_t()> call;
        } cases[] = {
            {"opendir", [&] { return ar_io_dir_opendir(dir, 0, &listing, nullptr); }},
            {"readdir", [&] { return ar_io_dir_readdir(dir, nullptr, nullptr); }},
            {"open_dir", [&] { return ar_io_dir_open_dir(dir, "x", &sub, nullptr); }},
            {"open_file", [&] { return ar_io_dir_open_file(dir, "x", 0, &opened, nullptr); }},
            {"rename", [&] { return ar_io_dir_rename(dir, "a", "b", nullptr); }},
            {"unlink", [&] { return ar_io_dir_unlink(dir, "a", nullptr); }},
            {"stat", [&] { return ar_io_dir_stat(dir, "a", 0, &st, nullptr); }},
            {"mkdir", [&] { return ar_io_dir_mkdir(dir, "a", nullptr); }},
            {"rmdir", [&] { return ar_io_dir_rmdir(dir, "a", 1, nullptr); }},
            {"get_size", [&] { return ar_io_file_get_size(file, &size, nullptr); }},
            {"pread", [&] { return ar_io_file_pread(file, buf, 8, 0, nullptr); }},
            {"pwrite", [&] { return ar_io_file_pwrite(file, 0, buf, 8, 0, nullptr); }},
            {"preadv", [&] { return ar_io_file_preadv(file, 2, vec, 0, nullptr); }},
            {"pwritev", [&] { return ar_io_file_pwritev(file, 0, 2, vec, 0, nullptr); }},
            {"sync", [&] { return ar_io_file_sync(file, 0, nullptr); }},
            {"truncate", [&] { return ar_io_file_truncate(file, 0, nullptr); }},
            {"punch_hole", [&] { return ar_io_file_punch_hole(file, 1, &range, nullptr); }},
            {"file stat", [&] { return ar_io_file_stat(file, &st, nullptr); }},
            {"lock", [&] { return ar_io_file_lock(file, AR_LOCK_READ, nullptr); }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.slot);
            EXPECT_EQ(c.call(), -EVL_ENOTSUP);
        }
        // A refused open leaves null in its output, so a caller cannot mistake an old pointer for
        // a new handle.
        EXPECT_EQ(listing, nullptr);
        EXPECT_EQ(sub, nullptr);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(ar_io_dir_commit_unlinks(dir, nullptr), 0);
        // The listing here is a bogus address, so this call also shows that an empty closedir slot
        // leaves the listing untouched.
        ar_io_dir_closedir(dir, reinterpret_cast<ar_io_listing *>(1));  // nothing to call
        ar_io_file_set_log_tag(file, 1);                                 // nothing to call
        EXPECT_EQ(ar_io_file_close(file, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// Without preadv/pwritev a vector goes through one pread/pwrite of its
// whole length.
TEST_F(IoDir, VectorCallsFallBackToOneBounceBuffer) {
    test_backend tb;
    tb.drop_slot(test_op::preadv);
    tb.drop_slot(test_op::pwritev);
    co([&] {
        ar_io_dir *dir = tb.open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, "v", AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
        char a[] = "abc", b[] = "defgh";
        ar_io_vec wv[] = {{a, 3}, {b, 5}};
        // The parts of 3 and 5 bytes are joined and written as 8 bytes at offset 100, so the file
        // ends at 108.
        EXPECT_EQ(ar_io_file_pwritev(f, 7, 2, wv, 100, nullptr), 8);

        // Each buffer is one byte longer than its part of the vector and zeroed, so the texts stay
        // terminated for the string comparisons.
        char x[4] = {}, y[8] = {};
        ar_io_vec rv[] = {{x, 3}, {y, 7}};
        // The parts ask for 3 + 7 = 10 bytes at 100, but only 8 exist. The first 3 go to x and the
        // remaining 5 to y, whose tail is left zero.
        EXPECT_EQ(ar_io_file_preadv(f, 2, rv, 100, nullptr), 8) << "short at the end of the file";
        EXPECT_STREQ(x, "abc");
        EXPECT_STREQ(y, "defgh");

        // Counted before the empty and oversized vectors below are tried, so those cannot change
        // the numbers.
        EXPECT_EQ(tb.calls(test_op::pwrite), 1u);
        EXPECT_EQ(tb.calls(test_op::pread), 1u);
        EXPECT_EQ(ar_io_file_preadv(f, 0, rv, 0, nullptr), 0) << "an empty vector";
        // Two parts of 3 GiB make 6 GiB, a sum that would wrap to 2 GiB in 32 bits. The real
        // buffers hold a few bytes, so the length must be refused before any data is moved.
        ar_io_vec huge[] = {{x, size_t(3) << 30}, {y, size_t(3) << 30}};
        EXPECT_EQ(ar_io_file_preadv(f, 2, huge, 0, nullptr), -EVL_EINVAL) << "over one transfer";
        EXPECT_EQ(ar_io_file_pwritev(f, 0, 2, huge, 0, nullptr), -EVL_EINVAL);
        // The backend saw the whole vector in one call: 8 bytes for the write and the full 10
        // requested for the read, although that read came back short. Calls of zero length are
        // passed over.
        for (const auto &c : tb.log()) {
            if ((c.op == test_op::pwrite || c.op == test_op::pread) && c.length) {
                EXPECT_EQ(c.offset, 100u);
                EXPECT_EQ(c.length, c.op == test_op::pwrite ? 8u : 10u);
            }
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoDir, TemporaryFileIsNamedBy32HexDigitsAndGoneFromTheDirectory) {
    co([&] {
        // A null directory selects the one from evl_get_temp_dir(), so both rounds expect the same
        // form of path under different parents.
        for (const char *dir : {root_.c_str(), static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(dir ? dir : "runtime temporary directory");
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_open_temp_file(dir, &f, nullptr), 0);
            std::string path = f->path;
            std::string want_dir = dir ? dir : evl_get_temp_dir();
            ASSERT_EQ(path.substr(0, want_dir.size() + 1), want_dir + "/");
            std::string name = path.substr(want_dir.size() + 1);
            EXPECT_EQ(name.size(), 32u);
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
            EXPECT_FALSE(fs::exists(path)) << "unlinked right after opening";
            // The name is gone, but the open handle still reaches the data, so writing and reading
            // back must work until the close.
            EXPECT_EQ(ar_io_file_pwrite(f, 0, "tmp", 3, 0, nullptr), 3);
            char buf[4] = {};
            EXPECT_EQ(ar_io_file_pread(f, buf, 3, 0, nullptr), 3);
            EXPECT_STREQ(buf, "tmp");
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        // Checked for the test's own directory alone, since the runtime's temporary directory may
        // hold files of others.
        EXPECT_TRUE(fs::is_empty(root_));
    });
}

TEST_F(IoDir, TemporaryFileInAMissingDirectoryFails) {
    co([&] {
        ar_error err;
        ar_error_init(&err);
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_open_temp_file((root_ + "/missing").c_str(), &f, &err), AR_E_FILE_NOT_FOUND);
        EXPECT_EQ(f, nullptr);
        // The error object names the runtime call that failed, while the return value carries the
        // archive error code.
        EXPECT_STREQ(err.operation, "evl_sync_open");
        ar_error_fini(&err);
    });
}

// An I/O object with just the fields the lock binders read.
struct bound_io {
    ar_io io;
    // Takes its own reference on the directory and its own copy of the name, so the object does
    // not depend on how long the caller keeps either.
    bound_io(ar_io_dir *dir, const char *name, uint32_t mode, uint32_t nr) {
        ar_io_init(&io);
        io.dir = ar_io_dir_get(dir);
        io.name = evl_strdup(name);
        io.mode = mode;
        io.nr = nr;
    }
    ~bound_io() {
        ar_io_dir *dir = io.dir;
        // Detached first, so ar_io_fini finds no directory in the object; the put afterwards
        // returns the reference taken in the constructor.
        io.dir = nullptr;
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        ar_io_dir_put(dir);
    }
};

TEST_F(IoDir, LockFileIsOpenedUnderTheArchiveName) {
    fs::create_directory(root_ + "/arch");
    co([&] {
        ar_io_dir *dir = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &dir, nullptr), 0);
        {
            // The order of the three blocks matters. This one needs the lock file to be absent,
            // the second creates it, and the third opens the file the second left behind.
            bound_io ro(dir, "arch", AR_MODE_READONLY, 1);
            EXPECT_EQ(ar_io_open_lock_file(&ro.io, false, nullptr), AR_E_FILE_NOT_FOUND) << "no create";
            EXPECT_EQ(ro.io.lock_file, nullptr);
        }
        {
            bound_io rw(dir, "arch", AR_MODE_APPEND, 2);
            EXPECT_EQ(ar_io_open_lock_file(&rw.io, true, nullptr), 0);
            ASSERT_NE(rw.io.lock_file, nullptr);
            EXPECT_EQ(std::string(rw.io.lock_file->path), root_ + "/arch/.lock");
            EXPECT_NE(rw.io.lock_file->ops.pwrite, nullptr) << "read and write outside readonly";
        }
        {
            bound_io ro(dir, "arch", AR_MODE_READONLY, 3);
            EXPECT_EQ(ar_io_open_lock_file(&ro.io, false, nullptr), 0);
            ASSERT_NE(ro.io.lock_file, nullptr);
            EXPECT_EQ(ro.io.lock_file->ops.pwrite, nullptr) << "read only in readonly mode";
        }
        ar_io_dir_put(dir);
    });
}

TEST_F(IoDir, LockFailuresAreLoggedAtTheLevelOfTheLock) {
    co([&] {
        ar_io_dir *dir = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &dir, nullptr), 0);
        ar_io_file *holder = nullptr, *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, "arch", AR_O_RDWR | AR_O_CREAT, &holder, nullptr), 0);
        // A second handle on the same file: the write lock taken through holder must conflict with
        // requests through this one, even within one process.
        ASSERT_EQ(ar_io_dir_open_file(dir, "arch", AR_O_RDWR, &f, nullptr), 0);
        ASSERT_EQ(ar_io_file_lock(holder, AR_LOCK_WRITE, nullptr), 0);
        bound_io b(dir, "arch", AR_MODE_APPEND, 7);
        std::string path = root_ + "/arch";
        struct {
            int32_t level;
            // A refused exclusive lock is expected as an information line, a refused write lock as
            // an error.
            int log_level;
        } cases[] = {{AR_LOCK_EXCL, EVL_LOG_INFO}, {AR_LOCK_WRITE, EVL_LOG_ERR}};
        for (const auto &c : cases) {
            SCOPED_TRACE(ar_lock_to_string(c.level));
            // A fresh capture for each round keeps the lines of one level out of the count for the
            // other.
            log_capture logs;
            EXPECT_EQ(ar_io_lock_file(&b.io, f, c.level, nullptr), AR_E_LOCKED);
            // Unlocking succeeds even though this handle never obtained a lock.
            EXPECT_EQ(ar_io_lock_file(&b.io, f, AR_LOCK_NONE, nullptr), 0);
            // The line carries the number given to bound_io, 7, as "io#7" and the runtime's own
            // error code, whereas the caller gets AR_E_LOCKED.
            std::string line = std::string("io#7: failed to acquire ") + ar_lock_to_string(c.level) + " lock on \"" +
                               path + "\" (evl_err=-22)";
            EXPECT_EQ(logs.count(line, c.log_level), 1u) << line;
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(holder, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoDir, FailedUnlockIsLoggedAtErrorLevel) {
    test_backend tb;
    co([&] {
        ar_io_dir *dir = tb.open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, "arch", AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
        bound_io b(dir, "arch", AR_MODE_APPEND, 9);
        EXPECT_EQ(ar_io_lock_file(&b.io, f, AR_LOCK_WRITE, nullptr), 0);
        // Armed after the write lock has succeeded, so the failure hits the next call of the lock
        // slot, which is the unlock: releasing goes through the same slot as locking.
        tb.fail(test_op::lock, 1, EVL_EIO);
        log_capture logs;
        EXPECT_EQ(ar_io_lock_file(&b.io, f, AR_LOCK_NONE, nullptr), AR_E_IO);
        EXPECT_EQ(logs.count("io#9: failed to unlock \"/mem/arch\" (evl_err=-6)", EVL_LOG_ERR), 1u);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoDir, LogTagCarriesTheIoNumber) {
    test_backend tb;
    co([&] {
        ar_io_dir *dir = tb.open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, "t", AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
        ar_io_file_set_log_tag(f, 42);
        // This has to hold before the log's last entry is read. The close comes later, so that
        // entry is still the tag call, and it shows the number 42 already turned into text.
        ASSERT_EQ(tb.calls(test_op::set_log_tag), 1u);
        EXPECT_EQ(tb.log().back().detail, "io#42");
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

}  // namespace
