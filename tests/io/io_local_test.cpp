// Local-disk back end on a real directory: paths, listings, files, lock
// levels, hole punching, removal, credentials and error conversion.
#include <zepx/ar_io.h>

#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Takes ownership of a string returned by the library: the bytes are copied first and the original
// is then handed to evl_free, so an expectation can compare the result in one expression without
// leaking. A null pointer reads as an empty string, so a call that returned nothing shows up as a
// mismatch instead of a crash.
std::string take(char *s) {
    std::string out = s ? s : "";
    evl_free(s);
    return out;
}

// ---------------------------------------------------------------------------
// Path helpers (no runtime needed: they run in place outside coroutines)

TEST(IoLocalPath, AbsoluteFormIsCwdPlusPathNormalisedLexically) {
    // Relative inputs are resolved against the current directory, so their expected values have to
    // be built at run time. For "../x" the leading ".." cancels the last component of cwd, which
    // leaves parent + "/x".
    std::string cwd = fs::current_path().string();
    std::string parent = fs::current_path().parent_path().string();
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"/a/b", "/a/b"},
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/../..", "/"},
        {"/", "/"},
        {"rel/x", cwd + "/rel/x"},
        {".", cwd},
        {"../x", parent + "/x"},
    };
    // The inputs are resolved as text, without looking at the disk: "/a/b/../c" becomes "/a/c"
    // although no such directory needs to exist. A ".." at the root has nothing left to remove, so
    // "/../.." stays "/", and doubled or trailing slashes and "." components vanish.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *out = nullptr;
        EXPECT_EQ(ar_io_make_local_abs_path(c.in, &out, nullptr), 0);
        EXPECT_EQ(take(out), c.out);
    }
}

TEST(IoLocalPath, EmptyPathIsNotFound) {
    ar_error err;
    ar_error_init(&err);
    char *out = nullptr;
    // The failure is reported in two number spaces: the return value is the negated runtime
    // number, while the record keeps the positive system errno. The output pointer must stay null,
    // so there is nothing for the caller to free.
    EXPECT_EQ(ar_io_make_local_abs_path("", &out, &err), -EVL_ENOENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err.code, ENOENT);
    EXPECT_EQ(err.kind, AR_ERROR_KIND_OS);
    ar_error_fini(&err);
}

TEST(IoLocalPath, JoinAddsOneSlash) {
    struct {
        const char *dir, *name, *out;
    } cases[] = {
        {"/d", "a/b", "/d/a/b"},
        {"/d/", "a/b", "/d/a/b"},
        {"/d", "", "/d"},
        {"/", "x", "/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        // The slash goes in only when the directory does not already end in one and the name is
        // not empty. "/d" with an empty name therefore stays "/d", and "/" with "x" gives "/x"
        // rather than "//x".
        EXPECT_EQ(take(ar_io_append_local_path(c.dir, c.name)), c.out);
    }
}

TEST(IoLocalPath, DirectoryPartSplitsAtTheLastSeparator) {
    struct {
        const char *in;
        uint32_t backslash;
        const char *dir, *name;
    } cases[] = {
        {"/x", 0, "/", "x"},
        {"/a/b/c", 0, "/a/b", "c"},
        {"x", 0, ".", "x"},
        {"a\\b", 0, ".", "a\\b"},
        {"D:\\file", 1, "D:\\", "file"},
        {"file", 1, ".", "file"},
        {"D:file", 1, "D:", "file"},
        {"\\x", 1, "\\", "x"},
        {"a/b\\c", 1, "a/b", "c"},
        {"a\\b/c", 1, "a\\b", "c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const char *p = c.in;
        // The function returns the directory as a new string and leaves p at the name part, which
        // is why p is a copy of c.in. With backslash set, both kinds of slash separate and the
        // later one wins: "a/b\c" splits at the backslash, "a\b/c" at the slash. A root or a drive
        // prefix keeps its separator, so "D:\file" gives "D:\" while "D:file" gives "D:". Without
        // any separator the directory is ".".
        EXPECT_EQ(take(ar_io_get_dir_path(&p, c.backslash)), c.dir);
        EXPECT_STREQ(p, c.name);
    }
}

// ---------------------------------------------------------------------------
// Fixture: a runtime and a fresh directory under the temporary directory.

class IoLocal : public runtime_fixture {
protected:
    // The base class goes first because the directory handles opened by the tests belong to its
    // runtime context; the directory must exist before any test can open it.
    void SetUp() override {
        runtime_fixture::SetUp();
        ASSERT_FALSE(tmp_.create("zepx-local-").empty());
        ar_error_init(&err_);
    }

    // Undoes SetUp in reverse, so the runtime is still up while the record and the directory are
    // released.
    void TearDown() override {
        ar_error_fini(&err_);
        tmp_.remove();
        runtime_fixture::TearDown();
    }

    // Gives the full path of a name below the temporary directory. Tests also compare it with the
    // path in error records and log lines, since the library reports the joined path and not the
    // relative name it was given.
    std::string at(const std::string &rel) const { return root_ + "/" + rel; }

    // Writes the file through the standard library, so the setup does not depend on the code under
    // test. The temporary stream is closed at the end of the statement, so the data is in the file
    // when put returns. An existing file is replaced.
    void put(const std::string &rel, const std::string &data) {
        std::ofstream(at(rel), std::ios::binary) << data;
    }

    // Opens the temporary directory and passes the reference to the caller, who must give it back
    // with ar_io_dir_put. A failure is recorded as a non-fatal expectation and null is returned.
    ar_io_dir *open_root(const ar_io_token_desc *token = nullptr) {
        ar_io_dir *dir = nullptr;
        EXPECT_EQ(ar_io_open_local_dir(root_.c_str(), token, &dir, nullptr), 0);
        return dir;
    }

    // Opens a file relative to dir, expecting success; the caller closes it with ar_io_file_close.
    // Because the expectation is non-fatal, the result can be null, and tests that go on to look
    // inside the handle assert on it first.
    ar_io_file *open(ar_io_dir *dir, const char *name, uint32_t flags, ar_error *err = nullptr) {
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, name, flags, &f, err), 0) << name;
        return f;
    }

    temp_dir tmp_;
    // A reference, not a copy: it is bound when the fixture is constructed, before SetUp creates
    // the directory, and so shows the path chosen later. tmp_ has to be declared above it, because
    // members are initialised in declaration order.
    const std::string &root_ = tmp_.path();
    ar_error err_;
};

TEST_F(IoLocal, DirectoryFlagsAreLocalOrNetwork) {
    co([&] {
        ar_io_dir *dir = open_root();
        EXPECT_EQ(dir->flags, 0x403u);
        EXPECT_TRUE(ar_io_dir_is_local(dir));
        EXPECT_STREQ(dir->path, root_.c_str());
        EXPECT_EQ(dir->ctx, ctx_);
        EXPECT_FALSE(ar_io_local_path_is_network(root_.c_str()));

        // The probe decides by path whether a directory counts as a network one. The two expected
        // flag values differ in the single bit 0x200: 0x403 before, 0x603 for "share". The bit has
        // to appear both when the directory is reached through its parent and when it is opened
        // directly.
        ar_io_local_set_network_probe([](const char *p) { return std::strstr(p, "/share") != nullptr; });
        fs::create_directory(at("share"));
        ar_io_dir *sub = nullptr;
        EXPECT_EQ(ar_io_dir_open_dir(dir, "share", &sub, nullptr), 0);
        EXPECT_EQ(sub->flags, 0x603u);
        ar_io_dir *again = nullptr;
        EXPECT_EQ(ar_io_open_local_dir(at("share").c_str(), nullptr, &again, nullptr), 0);
        EXPECT_EQ(again->flags, 0x603u);
        // The setter takes no directory handle, so the probe is not tied to this test's objects
        // and has to be taken out again before other tests open paths.
        ar_io_local_set_network_probe(nullptr);

        ar_io_dir_put(again);
        ar_io_dir_put(sub);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, FileIsCreatedWrittenReadAndStatted) {
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_file *f = open(dir, "a", AR_O_RDWR | AR_O_CREAT);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->path, at("a"));
        EXPECT_EQ(f->ctx, ctx_);

        EXPECT_EQ(ar_io_file_pwrite(f, 0, "hello", 5, 0, nullptr), 5);
        char a[] = "AB", b[] = "CDE";
        ar_io_vec wv[] = {{a, 2}, {b, 3}};
        // The vectors land directly behind the first write: "hello" fills offsets 0 to 4, then
        // "AB" and "CDE" go to 5 to 9, ten bytes in total. The read below asks for 16 and gets 10.
        EXPECT_EQ(ar_io_file_pwritev(f, 0, 2, wv, 5, nullptr), 5);

        char buf[16] = {};
        EXPECT_EQ(ar_io_file_pread(f, buf, sizeof(buf), 0, nullptr), 10) << "short only at the end";
        EXPECT_STREQ(buf, "helloABCDE");
        // Each buffer is one byte longer than the part that is read into it, so the zero fill
        // terminates the string for the comparison. Reading 5 bytes from offset 3 of "helloABCDE"
        // gives "loABC", split into "lo" and "ABC".
        char x[3] = {}, y[4] = {};
        ar_io_vec rv[] = {{x, 2}, {y, 3}};
        EXPECT_EQ(ar_io_file_preadv(f, 2, rv, 3, nullptr), 5);
        EXPECT_STREQ(x, "lo");
        EXPECT_STREQ(y, "ABC");

        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        EXPECT_EQ(size, 10u);
        EXPECT_EQ(ar_io_file_sync(f, 1, nullptr), 0);
        EXPECT_EQ(ar_io_file_truncate(f, 4, nullptr), 0);

        ar_io_stat st = {};
        EXPECT_EQ(ar_io_file_stat(f, &st, nullptr), 0);
        // The mask 0xF000 selects the file type bits of a POSIX mode: 0x8000 is a regular file and
        // 0x4000, checked further down for ".", a directory. The permission bits must be 0600
        // although the open call names no mode.
        EXPECT_EQ(st.mode & 0xF000, 0x8000u);
        EXPECT_EQ(st.mode & 0777, 0600u);
        EXPECT_EQ(st.size, 4u);
        EXPECT_GT(st.mtime_ns, 0u);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);

        ar_io_stat ds = {};
        EXPECT_EQ(ar_io_dir_stat(dir, "a", 0, &ds, nullptr), 0);
        EXPECT_EQ(ds.size, 4u);
        EXPECT_EQ(ar_io_dir_stat(dir, ".", 0, &ds, nullptr), 0);
        EXPECT_EQ(ds.mode & 0xF000, 0x4000u);
        ar_io_dir_put(dir);
    });
}

// AR_IO_SYNC_DIR syncs the directory that holds the file as well: a
// directory that is gone makes the sync fail with its path.
TEST_F(IoLocal, SyncWithTheDirectoryFlagSyncsTheDirectory) {
    co([&] {
        ar_io_dir *dir = open_root();
        ASSERT_EQ(ar_io_dir_mkdir(dir, "sub", nullptr), 0);
        ar_io_file *f = open(dir, "sub/a", AR_O_RDWR | AR_O_CREAT);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(ar_io_file_pwrite(f, 0, "hello", 5, 0, nullptr), 5);
        EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_DIR, nullptr), 0);
        EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_FLUSH | AR_IO_SYNC_DIR, nullptr), 0);

        // Recursive removal takes away the name "sub/a" while f is still open. The file itself
        // lives on until the handle is closed, so a plain sync still works. Syncing the directory
        // has to go through its path, which no longer exists, and the record therefore names "sub"
        // and not the file.
        ASSERT_EQ(ar_io_dir_rmdir(dir, "sub", 1, nullptr), 0);
        EXPECT_EQ(ar_io_file_sync(f, 0, nullptr), 0) << "the open file itself still syncs";
        ar_error err;
        ar_error_init(&err);
        EXPECT_EQ(ar_io_file_sync(f, AR_IO_SYNC_DIR, &err), -EVL_ENOENT);
        EXPECT_STREQ(err.path, at("sub").c_str());
        EXPECT_STREQ(err.operation, "fsync");
        ar_error_fini(&err);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, AbsoluteNamesAreNotJoined) {
    put("abs", "12345");
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_stat st = {};
        // There is no directory "x", so handing this path to the system unchanged would fail with
        // ENOENT. It succeeds because the name is normalised as text first, to the path of "abs",
        // and is not put behind the directory's own path.
        EXPECT_EQ(ar_io_dir_stat(dir, at("x/../abs").c_str(), 0, &st, nullptr), 0);
        EXPECT_EQ(st.size, 5u);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, ReadOnlyOpenOffersNoWriteSlots) {
    put("ro", "data");
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_file *f = open(dir, "ro", 0);
        ASSERT_NE(f, nullptr);
        // What a handle can do is shown by its operation slots, and a read-only open leaves the
        // modifying ones null. Callers may test a slot before use; the wrapper called below turns
        // an empty slot into -EVL_ENOTSUP. Locking stays available because a reader needs it too.
        EXPECT_EQ(f->ops.pwrite, nullptr);
        EXPECT_EQ(f->ops.pwritev, nullptr);
        EXPECT_EQ(f->ops.sync, nullptr);
        EXPECT_EQ(f->ops.truncate, nullptr);
        EXPECT_EQ(f->ops.punch_hole, nullptr);
        EXPECT_NE(f->ops.pread, nullptr);
        EXPECT_NE(f->ops.preadv, nullptr);
        EXPECT_NE(f->ops.lock, nullptr);
        EXPECT_NE(f->ops.set_log_tag, nullptr);
        EXPECT_EQ(ar_io_file_pwrite(f, 0, "x", 1, 0, nullptr), -EVL_ENOTSUP);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);

        ar_io_file *w = open(dir, "ro", AR_O_WRONLY);
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w->ops.pwrite, nullptr);
        EXPECT_EQ(ar_io_file_close(w, nullptr), 0);
        EXPECT_EQ(dir->ops.commit_unlinks, nullptr) << "nothing is batched locally";
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, ListingShowsEveryEntryWithItsType) {
    put("f1", "1");
    put("f2", "22");
    fs::create_directory(at("d"));
    fs::create_directory_symlink(at("d"), at("l"));
    co([&] {
        ar_io_dir *dir = open_root();
        // A set is used because the order of directory entries is unspecified. The exact
        // comparison also proves that "." and ".." are not reported.
        std::set<std::pair<std::string, uint32_t>> seen;
        ar_io_listing *l = nullptr;
        // Opening the listing already delivers the first entry, so the loop body has to run before
        // the first readdir. A positive result means that l holds an entry, 0 is the end and a
        // negative value an error, hence the check for exactly 0 afterwards. The link "l" must
        // appear as 0xA000, its own type, and not as the 0x4000 of its target.
        int r = ar_io_dir_opendir(dir, 0, &l, nullptr);
        for (; r > 0; r = ar_io_dir_readdir(dir, l, nullptr))
            seen.insert({l->name, l->mode & 0xF000});
        EXPECT_EQ(r, 0);
        ar_io_dir_closedir(dir, l);
        std::set<std::pair<std::string, uint32_t>> want = {
            {"f1", 0x8000}, {"f2", 0x8000}, {"d", 0x4000}, {"l", 0xA000}};
        EXPECT_EQ(seen, want);

        ar_io_dir *sub = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir, "d", &sub, nullptr), 0);
        // With no entries the first call already returns the end value and sets l to null, so
        // there is no listing to close. Code that loops as above must be ready for a null listing
        // here.
        EXPECT_EQ(ar_io_dir_opendir(sub, 0, &l, nullptr), 0) << "empty directory";
        EXPECT_EQ(l, nullptr);
        ar_io_dir_put(sub);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, RenameAndUnlinkMoveAndRemoveNames) {
    put("a", "x");
    co([&] {
        ar_io_dir *dir = open_root();
        EXPECT_EQ(ar_io_dir_rename(dir, "a", "b", nullptr), 0);
        EXPECT_FALSE(fs::exists(at("a")));
        EXPECT_TRUE(fs::exists(at("b")));
        EXPECT_EQ(ar_io_dir_unlink(dir, "b", nullptr), 0);
        int r = ar_io_dir_unlink(dir, "b", nullptr);
        EXPECT_EQ(r, -EVL_ENOENT);
        // Runtime results are negative while ar_evl_error takes the positive number, so the sign
        // is turned before converting.
        EXPECT_EQ(ar_evl_error(-r), AR_E_FILE_NOT_FOUND);
        EXPECT_EQ(ar_io_dir_mkdir(dir, "m", nullptr), 0);
        EXPECT_EQ(fs::status(at("m")).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(ar_io_dir_rmdir(dir, "m", 0, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// ---------------------------------------------------------------------------
// Lock levels: two handles on one file conflict as two processes would.

struct lock_case {
    int32_t held;   // by the first handle
    int32_t asked;  // by the second
    int result;     // of the second
};

// A write lock tolerates readers but no second writer, and excl tolerates neither. Two bytes
// explain the pattern: write holds the write byte, read shares the read byte, and excl needs both
// for itself. With read held and excl asked, the second handle gets the write byte and then fails
// at the read byte.
const lock_case k_lock_cases[] = {
    {AR_LOCK_NONE, AR_LOCK_EXCL, 0},
    {AR_LOCK_READ, AR_LOCK_READ, 0},
    {AR_LOCK_READ, AR_LOCK_WRITE, 0},
    {AR_LOCK_WRITE, AR_LOCK_READ, 0},
    {AR_LOCK_WRITE, AR_LOCK_WRITE, -EVL_ELOCKED},
    {AR_LOCK_READ, AR_LOCK_EXCL, -EVL_ELOCKED},
    {AR_LOCK_WRITE, AR_LOCK_EXCL, -EVL_ELOCKED},
    {AR_LOCK_EXCL, AR_LOCK_READ, -EVL_ELOCKED},
    {AR_LOCK_EXCL, AR_LOCK_WRITE, -EVL_ELOCKED},
    {AR_LOCK_EXCL, AR_LOCK_EXCL, -EVL_ELOCKED},
};

TEST_F(IoLocal, LockLevelsConflictBetweenHandles) {
    put("arch", "");
    co([&] {
        ar_io_dir *dir = open_root();
        for (const auto &c : k_lock_cases) {
            SCOPED_TRACE(std::string(ar_lock_to_string(c.held)) + " then " + ar_lock_to_string(c.asked));
            // Both handles are opened anew for each case, so no lock is carried over from the
            // previous one. Traditional fcntl locks belong to the process and would not conflict
            // between two handles of one process; the results expected here need locks that belong
            // to the open file.
            ar_io_file *a = open(dir, "arch", AR_O_RDWR);
            ar_io_file *b = open(dir, "arch", AR_O_RDWR);
            EXPECT_EQ(ar_io_file_lock(a, c.held, nullptr), 0);
            EXPECT_EQ(ar_io_file_lock(b, c.asked, nullptr), c.result);
            if (c.result != 0) {
                // A failed excl may keep the write byte: drop to none first.
                EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_NONE, nullptr), 0);
                EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_NONE, nullptr), 0);
                EXPECT_EQ(ar_io_file_lock(b, c.asked, nullptr), 0) << "free once the holder unlocks";
            }
            EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
            EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
        }
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, LockLevelsChangeWithinOneHandle) {
    put("arch", "");
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_file *a = open(dir, "arch", AR_O_RDWR);
        ar_io_file *b = open(dir, "arch", AR_O_RDWR);
        ar_io_file *c = open(dir, "arch", AR_O_RDWR);

        // Three roles: a changes its level, b is the reader and c a competing writer. The steps
        // build on each other, since each one relies on the locks left by those before it. In
        // particular, b keeps the read lock it gets beside the writer, and that lock makes the
        // later excl request of a fail.
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_WRITE, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_EXCL, nullptr), 0) << "write upgrades to excl";
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_EXCL, nullptr), 0) << "excl again is nothing";
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_READ, nullptr), -EVL_ELOCKED);
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_WRITE, nullptr), 0) << "excl drops to write";
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_READ, nullptr), 0) << "readers beside the writer";
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_NONE, nullptr), 0);

        // Excl failing at the read byte leaves the write byte held.
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_EXCL, nullptr), -EVL_ELOCKED);
        // c is refused although the excl request of a failed, because a still owns the write byte.
        // A caller whose excl attempt fails must therefore drop to none, or it goes on blocking
        // other writers.
        EXPECT_EQ(ar_io_file_lock(c, AR_LOCK_WRITE, nullptr), -EVL_ELOCKED);
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_NONE, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(c, AR_LOCK_WRITE, nullptr), 0);

        // Closing a handle drops its locks.
        EXPECT_EQ(ar_io_file_close(c, nullptr), 0);
        // This can succeed only because closing c gave up its write lock; c never unlocked
        // explicitly.
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_WRITE, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, LockConflictFillsTheRecordAndMapsToLocked) {
    put("arch", "");
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_file *a = open(dir, "arch", AR_O_RDWR);
        ar_io_file *b = open(dir, "arch", AR_O_RDWR);
        EXPECT_EQ(ar_io_file_lock(a, AR_LOCK_WRITE, nullptr), 0);
        // One conflict shows up in three forms: -EVL_ELOCKED as the return value, AR_E_LOCKED
        // after conversion for the library's callers, and EAGAIN from fcntl in the record.
        int r = ar_io_file_lock(b, AR_LOCK_WRITE, &err_);
        EXPECT_EQ(r, -EVL_ELOCKED);
        EXPECT_EQ(ar_evl_error(-r), AR_E_LOCKED);
        EXPECT_EQ(err_.kind, AR_ERROR_KIND_OS);
        EXPECT_EQ(err_.code, EAGAIN);
        EXPECT_STREQ(err_.operation, "fcntl");
        EXPECT_STREQ(err_.path, at("arch").c_str());
        EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// ---------------------------------------------------------------------------
// Holes

TEST_F(IoLocal, PunchedRangeReadsZerosKeepsSizeAndFreesBlocks) {
    co([&] {
        ar_io_dir *dir = open_root();
        ar_io_file *f = open(dir, "sparse", AR_O_RDWR | AR_O_CREAT);
        ASSERT_NE(f, nullptr);
        // A null slot on a writable handle means that the file system lacks support. GTEST_SKIP
        // returns from the enclosing lambda, so the file and the directory have to be released
        // before it.
        if (!f->ops.punch_hole) {
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            ar_io_dir_put(dir);
            GTEST_SKIP() << "the file system cannot punch holes";
        }
        constexpr uint32_t k_size = 1 << 20;
        // The fill byte is not zero, so a zero read back later can only come from a hole.
        std::vector<char> data(k_size, char(0xAB));
        EXPECT_EQ(ar_io_file_pwrite(f, 0, data.data(), k_size, 0, nullptr), k_size);
        // File systems may delay allocating blocks until data is written out. Syncing first makes
        // alloc_size a meaningful starting point for the comparison at the end.
        EXPECT_EQ(ar_io_file_sync(f, 0, nullptr), 0);
        ar_io_stat before = {};
        EXPECT_EQ(ar_io_file_stat(f, &before, nullptr), 0);

        // Each range is an offset and a length: 64K + 256K covers 64K up to 320K, and 512K + 128K
        // covers 512K up to 640K. Together they free 384K of the 1M file.
        ar_io_range ranges[] = {{64 << 10, 256 << 10}, {512 << 10, 128 << 10}};
        EXPECT_EQ(ar_io_file_punch_hole(f, 2, ranges, nullptr), 0);

        std::vector<char> back(k_size);
        EXPECT_EQ(ar_io_file_pread(f, back.data(), k_size, 0, nullptr), k_size);
        for (uint32_t i = 0; i < k_size; i += 4096) {
            bool hole = (i >= (64u << 10) && i < (320u << 10)) || (i >= (512u << 10) && i < (640u << 10));
            ASSERT_EQ(back[i], hole ? 0 : char(0xAB)) << "offset " << i;
        }
        ar_io_stat after = {};
        EXPECT_EQ(ar_io_file_stat(f, &after, nullptr), 0);
        EXPECT_EQ(after.size, k_size);
        // At least the 384K that were punched must have been given back, while the size stays at
        // 1M. The amount is added to the left side because subtracting unsigned values could wrap
        // around.
        EXPECT_LE(after.alloc_size + (384u << 10), before.alloc_size);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    });
}

// ---------------------------------------------------------------------------
// Recursive removal

TEST_F(IoLocal, RecursiveRmdirNeverFollowsSymlinks) {
    // The "outside" tree stands for data that must survive. Links to it sit directly in "victim",
    // one level deeper, and as a link to a file, so both the top level and the recursion are
    // tested.
    fs::create_directories(at("outside/keep"));
    put("outside/keep/file", "precious");
    put("outside/file", "precious");
    fs::create_directories(at("victim/sub/deeper"));
    put("victim/f", "1");
    put("victim/sub/g", "2");
    put("victim/sub/deeper/h", "3");
    fs::create_directory_symlink(at("outside"), at("victim/link"));
    fs::create_directory_symlink(at("outside"), at("victim/sub/link"));
    fs::create_symlink(at("outside/file"), at("victim/filelink"));
    fs::create_directory_symlink(at("outside"), at("dirlink"));
    co([&] {
        ar_io_dir *dir = open_root();
        int r = ar_io_dir_rmdir(dir, "victim", 0, nullptr);
        EXPECT_EQ(r, -EVL_EBUSY) << "not empty";
        EXPECT_EQ(ar_io_dir_rmdir(dir, "victim", 1, nullptr), 0);
        // symlink_status looks at the name itself, so even a dangling link left under "victim"
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at("victim"))));

        // A link given as the name itself is not entered either.
        EXPECT_LT(ar_io_dir_rmdir(dir, "dirlink", 1, nullptr), 0);
        ar_io_dir_put(dir);
    });
    EXPECT_TRUE(fs::exists(at("outside/keep/file")));
    EXPECT_TRUE(fs::exists(at("outside/file")));
}

// ---------------------------------------------------------------------------
// Error conversion

struct conversion_case {
    const char *what;
    std::function<int(ar_io_dir *, ar_error *)> call;
    int evl;             // runtime result
    int lib;             // ar_evl_error of it
    int sys;             // errno in the record
    const char *op;      // operation in the record
    const char *path;    // relative to the root
    int level;           // of the conversion line
};

TEST_F(IoLocal, FailuresConvertAndFillTheRecord) {
    put("file", "x");
    fs::create_directory(at("full"));
    put("full/x", "x");
    fs::create_directory(at("d"));
    // Builds a table entry for an open that should fail. The inner lambda copies name and flags,
    // since it runs long after open_file has returned. If the open succeeds against expectation,
    // the file is closed so that the failing test does not leak it.
    auto open_file = [](const char *name, uint32_t flags) {
        return [=](ar_io_dir *dir, ar_error *err) {
            ar_io_file *f = nullptr;
            int r = ar_io_dir_open_file(dir, name, flags, &f, err);
            if (f) {
                EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            }
            return r;
        };
    };
    // The results are written as plain numbers, so a change to the value behind a constant fails
    // here. For "open missing" the call returns -8, ar_evl_error(8) gives -5022, and the record
    // keeps ENOENT. In this table missing names are logged at level 8 and the other failures at
    // level 2.
    const conversion_case cases[] = {
        {"open missing", open_file("missing", AR_O_RDWR), -8, -5022, ENOENT, "evl_sync_open", "missing", 8},
        {"open in missing dir", open_file("no/x", AR_O_RDWR | AR_O_CREAT), -8, -5022, ENOENT, "evl_sync_open",
         "no/x", 8},
        {"exclusive create", open_file("file", AR_O_RDWR | AR_O_CREAT | AR_O_EXCL), -70, -5005, EEXIST,
         "evl_sync_open", "file", 2},
        {"open a directory", open_file("d", 0), -25, -5005, EISDIR, "evl_sync_open", "d", 2},
        {"stat missing",
         [](ar_io_dir *dir, ar_error *err) {
             ar_io_stat st = {};
             return ar_io_dir_stat(dir, "missing", 0, &st, err);
         },
         -8, -5022, ENOENT, "evl_sync_stat", "missing", 8},
        {"unlink missing", [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_unlink(dir, "missing", err); },
         -8, -5022, ENOENT, "evl_sync_unlink", "missing", 8},
        {"unlink a directory", [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_unlink(dir, "d", err); },
         -25, -5005, EISDIR, "evl_sync_unlink", "d", 2},
        {"mkdir existing", [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_mkdir(dir, "d", err); },
         -70, -5005, EEXIST, "evl_sync_mkdir", "d", 2},
        {"rmdir missing",
         [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_rmdir(dir, "missing", 1, err); }, -8,
         -5022, ENOENT, "evl_sync_rmdir", "missing", 8},
        {"rmdir not empty", [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_rmdir(dir, "full", 0, err); },
         -26, -5005, ENOTEMPTY, "evl_sync_rmdir", "full", 2},
        {"rename missing",
         [](ar_io_dir *dir, ar_error *err) { return ar_io_dir_rename(dir, "missing", "x", err); }, -8,
         -5022, ENOENT, "evl_sync_rename", "missing", 8},
        {"list missing",
         [](ar_io_dir *dir, ar_error *err) {
             ar_io_dir *sub = nullptr;
             EXPECT_EQ(ar_io_dir_open_dir(dir, "gone", &sub, nullptr), 0) << "the directory is not touched";
             ar_io_listing *l = nullptr;
             int r = ar_io_dir_opendir(sub, 0, &l, err);
             // The reference is dropped before the record is examined, so the path in the record
             // has to remain valid without the directory handle.
             ar_io_dir_put(sub);
             return r;
         },
         -8, -5022, ENOENT, "evl_dirent_first", "gone", 8},
    };
    co([&] {
        ar_io_dir *dir = open_root();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            // A new capture for each case keeps lines logged by earlier cases out of the count, so
            // exactly one match is a fair demand.
            log_capture logs;
            ar_error err;
            ar_error_init(&err);
            int r = c.call(dir, &err);
            EXPECT_EQ(r, c.evl);
            EXPECT_EQ(ar_evl_error(-r), c.lib);
            EXPECT_EQ(err.kind, AR_ERROR_KIND_OS);
            EXPECT_EQ(err.code, c.sys);
            EXPECT_STREQ(err.message, strerror(c.sys));
            EXPECT_STREQ(err.path, at(c.path).c_str());
            EXPECT_STREQ(err.operation, c.op);
            // For "stat missing" the expected text is "evl_sync_stat(", the full path, then ")
            // failed: ", the positive errno, and "(evl_err=8)". c.evl is negative and is turned
            // positive for the text.
            std::string line = std::string(c.op) + "(" + at(c.path) + ") failed: " + std::to_string(c.sys) +
                               " (evl_err=" + std::to_string(-c.evl) + ")";
            EXPECT_EQ(logs.count(line, c.level), 1u) << line;
            ar_error_fini(&err);
        }
        ar_io_dir_put(dir);
    });
}

TEST_F(IoLocal, FirstFailureIsKeptAndOpenFailureIsLogged) {
    co([&] {
        ar_io_dir *dir = open_root();
        log_capture logs;
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, "one", 0, &f, &err_), -EVL_ENOENT);
        // The parent "no" does not exist, so this call fails with the same number as the first
        // one. The record must still describe "one": once it is filled, a later failure does not
        // overwrite it, and reusing a record over several calls keeps the first cause.
        EXPECT_EQ(ar_io_dir_mkdir(dir, "no/two", &err_), -EVL_ENOENT);
        EXPECT_STREQ(err_.path, at("one").c_str());
        EXPECT_STREQ(err_.operation, "evl_sync_open");
        std::string line = "io: failed to open '" + at("one") + "' (errno=" + std::to_string(ENOENT) + ")";
        EXPECT_EQ(logs.count(line, EVL_LOG_ERR), 1u);
        ar_io_dir_put(dir);
    });
}

TEST(IoLocalConvert, SystemErrorsMapToRuntimeNumbers) {
    struct {
        int neg_errno;
        int result;
        int level;
    } cases[] = {
        {-ENOENT, -EVL_ENOENT, 8},   {-ENOSPC, -EVL_ENOSPC, 8}, {-ETIMEDOUT, -EVL_ETIMEDOUT, 8},
        {-EROFS, -EVL_EROFS, 8},     {-EACCES, -EVL_EACCES, 2}, {-EPERM, -EVL_EACCES, 2},
        {-EAGAIN, -EVL_ELOCKED, 2},  {-EIO, -EVL_EIO, 2},       {-EXDEV, -EVL_EIO, 2},
    };
    // The mapping is not one to one. EPERM and EACCES both become -EVL_EACCES, EAGAIN means a lock
    // conflict, and EXDEV ends up as -EVL_EIO like a real I/O error. The exact cause therefore
    // survives only in the record's code and in the log line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.neg_errno);
        log_capture logs;
        ar_error err;
        ar_error_init(&err);
        EXPECT_EQ(ar_io_convert_sys_err(c.neg_errno, "op", "/p", &err), c.result);
        EXPECT_EQ(err.code, -c.neg_errno);
        EXPECT_EQ(err.kind, AR_ERROR_KIND_OS);
        EXPECT_STREQ(err.message, strerror(-c.neg_errno));
        EXPECT_STREQ(err.operation, "op");
        std::string line =
            "op(/p) failed: " + std::to_string(-c.neg_errno) + " (evl_err=" + std::to_string(-c.result) + ")";
        EXPECT_EQ(logs.count(line, c.level), 1u) << line;
        ar_error_fini(&err);
    }
    ar_error err;
    ar_error_init(&err);
    // Success passes through as 0 and leaves the record untouched, so the same record can still
    // take the failure that follows. That failure has no path, and the record's path stays null
    // rather than becoming an empty string.
    EXPECT_EQ(ar_io_convert_sys_err(0, "op", "/p", &err), 0);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(ar_io_convert_sys_err(-ENOENT, "op", nullptr, &err), -EVL_ENOENT);
    EXPECT_EQ(err.path, nullptr);
    ar_error_fini(&err);
}

// ---------------------------------------------------------------------------
// Tokens

struct token_probe {
    // Counts the callbacks of a token. The descriptor carries the probe's address as context, so
    // the probe must outlive the last directory that holds the token; the tests declare it outside
    // the coroutine for that reason. answer is what the reconnect callback returns.
    int released = 0;
    int reconnects = 0;
    int answer = 0;
    static void release(void *ctx) { static_cast<token_probe *>(ctx)->released++; }
    static int reconnect(void *ctx, ar_error *) {
        auto *p = static_cast<token_probe *>(ctx);
        p->reconnects++;
        return p->answer;
    }
    ar_io_token_desc desc(const ar_io_creds *creds = nullptr) { return {creds, this, reconnect, release}; }
};

TEST_F(IoLocal, FailedDirectoryOpenReleasesTheTokenOnce) {
    token_probe probe;
    auto desc = probe.desc();
    co([&] {
        ar_io_dir *dir = nullptr;
        // The open takes over the token even when it fails, and releases it itself. A caller must
        // not release it again after an error; the count of 1 below covers both a leak and a
        // double release.
        EXPECT_EQ(ar_io_open_local_dir("", &desc, &dir, nullptr), -EVL_ENOENT);
        EXPECT_EQ(dir, nullptr);
    });
    EXPECT_EQ(probe.released, 1);
}

TEST_F(IoLocal, TokenIsSharedBySubdirectoriesAndReleasedAfterTheLast) {
    fs::create_directory(at("sub"));
    token_probe probe;
    // A non-zero answer proves that the callback's result is handed back unchanged by
    // ar_io_dir_token_call. Without a token, as for bare below, the call returns 0.
    probe.answer = EVL_ENET;
    auto desc = probe.desc();
    co([&] {
        ar_io_dir *dir = open_root(&desc);
        ar_io_dir *sub = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir, "sub", &sub, nullptr), 0);
        EXPECT_EQ(ar_io_dir_token_call(sub, nullptr), EVL_ENET);
        EXPECT_EQ(probe.reconnects, 1);
        // The parent goes first on purpose. sub shares the token, so the release count must stay 0
        // until sub is put as well.
        ar_io_dir_put(dir);
        EXPECT_EQ(probe.released, 0);
        ar_io_dir_put(sub);
        EXPECT_EQ(probe.released, 1);

        ar_io_dir *bare = open_root();
        EXPECT_EQ(ar_io_dir_token_call(bare, nullptr), 0) << "no token";
        ar_io_dir_put(bare);
    });
    // With neither credentials nor a release callback no token is created, even though a reconnect
    // callback is given.
    ar_io_token_desc reconnect_only = {nullptr, &probe, token_probe::reconnect, nullptr};
    EXPECT_EQ(ar_io_token_create(&reconnect_only), nullptr);
    EXPECT_EQ(ar_io_token_create(nullptr), nullptr);
}

TEST_F(IoLocal, TokenCredentialsApplyToPathCallsOnly) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching the file-system identity needs root";
    // The switched identity owns nothing here, so it needs the execute bit on the root to reach
    // the entries below. "shared" is open to everyone and "private" only to its owner, root. The
    // modes are set separately because the umask would trim them at creation.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(at("shared"));
    fs::permissions(at("shared"), fs::perms::all);
    fs::create_directory(at("private"));
    fs::permissions(at("private"), fs::perms::owner_all);
    const ar_io_creds creds = {12345, 23456};
    token_probe probe;
    auto desc = probe.desc(&creds);
    co([&] {
        ar_io_dir *dir = open_root(&desc);
        ar_io_file *f = open(dir, "shared/mine", AR_O_RDWR | AR_O_CREAT);
        EXPECT_EQ(ar_io_dir_mkdir(dir, "shared/sub", nullptr), 0);
        ar_io_file *denied = nullptr;
        int r = ar_io_dir_open_file(dir, "private/x", AR_O_RDWR | AR_O_CREAT, &denied, &err_);
        EXPECT_EQ(r, -EVL_EACCES);
        EXPECT_EQ(ar_evl_error(-r), AR_E_ACCESS);
        EXPECT_EQ(err_.code, EACCES);
        if (f) {
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        ar_io_dir_put(dir);

        // A directory without a token creates its file as root. If the identity had stayed
        // switched after the calls above, this file would belong to 12345 and the check for owner
        // 0 would fail.
        ar_io_dir *plain = open_root();
        ar_io_file *g = open(plain, "shared/root", AR_O_RDWR | AR_O_CREAT);
        EXPECT_EQ(ar_io_file_close(g, nullptr), 0);
        ar_io_dir_put(plain);
    });
    struct stat st;
    ASSERT_EQ(::stat(at("shared/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    ASSERT_EQ(::stat(at("shared/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    ASSERT_EQ(::stat(at("shared/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the identity was restored after each call";
    // setfsuid returns the previous identity, and the invalid id -1 changes nothing, so this call
    // is a pure query.
    EXPECT_EQ(setfsuid(uid_t(-1)), 0) << "the test thread never switched";
}

// ---------------------------------------------------------------------------
// Direct I/O

TEST_F(IoLocal, DirectIoIsKeptWhereTheFileSystemAcceptsIt) {
    std::string path = at("direct");
    // Finds out with a plain open whether this file system accepts O_DIRECT, as some refuse it.
    // The library's open below must succeed in both cases: it reports a direct file where the flag
    // was accepted, and otherwise falls back to ordinary I/O.
    int probe = ::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    bool accepted = probe >= 0;
    if (probe >= 0)
        ::close(probe);
    co([&] {
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_open_local_file(path.c_str(), AR_O_RDWR | AR_O_CREAT | AR_O_DIRECT, nullptr, &f, nullptr),
                  0);
        EXPECT_EQ(ar_io_file_local_is_direct(f), accepted);
        EXPECT_GE(ar_io_file_local_get_file(f), 0);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
}

}  // namespace
