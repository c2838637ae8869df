// Coroutine file calls, blocking path calls and directory listings.
//
// Each system call lives in a sys_* function that is never inlined: errno is
// reached through a const function whose result the compiler may keep, and
// it must be read on the thread that made the call, after the migration.

#include "runtime/evl_file.h"
#include "runtime/evl_err.h"
#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// File operations are built in two layers: system call wrappers that check arguments, retry
// interrupted calls where needed and return negated runtime numbers, and public calls that either
// run them in place or carry them to a worker thread. Reads made by a coroutine on its loop try
// io_uring first and fall back to a worker. Transfers continue after short counts, using a private
// copy of the iovec array to track what is left. Directory listings keep an open stream in a
// handle that the first call creates and the close call frees.
#define EVL_NOINLINE __attribute__((noinline))

namespace {

// Largest value a signed 64-bit off_t can hold; offsets and lengths are compared with it before
// they are cast.
constexpr uint64_t kMaxOff = uint64_t(INT64_MAX);

// Negated runtime number of an errno value (never 0).
int neg_err(int e) { return e ? -evl_errno_to_err(e) : -EVL_EIO; }

// errno of the calling thread, through a call the compiler cannot merge
// with one made on another thread.
EVL_NOINLINE int get_errno() { return errno; }
// Not inlined for the same reason as get_errno: the store has to reach the errno of the thread
// running now, not an address worked out before a migration.
EVL_NOINLINE void set_errno(int e) { errno = e; }

// Runs `f` on a worker when called by a coroutine on its loop; in place
// otherwise. errno, read on the worker right after the call, is set again
// on the thread that returns.
template <typename F>
auto co_blocking(F &&f) -> decltype(f()) {
    // Code already on a worker, or outside any coroutine, may block where it is, so no migration
    // takes place and errno is simply left as the call set it.
    if (!evl_in_coroutine() || evl_co_on_worker())
        return f();
    evl_co_migrate_to_thread();
    auto r = f();
    // This has to come before the migration back, because afterwards errno would be that of a
    // different thread.
    int e = get_errno();
    evl_co_migrate_from_thread();
    set_errno(e);
    return r;
}

// The offset is tested first so that the subtraction cannot wrap. With off = kMaxOff - 10, a len
// of 10 passes and 11 fails, although off + len itself is never computed.
bool range_ok(uint64_t off, uint64_t len) { return off <= kMaxOff && len <= kMaxOff - off; }

// Copy of an iovec array that can be advanced past transferred bytes.
class iov_cursor {
public:
    // The caller's array is const and stays untouched; advance() edits only this copy.
    iov_cursor(const struct iovec *iov, unsigned cnt) : v_(iov, iov + cnt) {}
    bool done() const { return i_ == v_.size(); }
    struct iovec *cur() { return &v_[i_]; }
    // One preadv or pwritev accepts at most IOV_MAX entries, so a longer array is transferred in
    // several rounds.
    int count() const { return int(std::min<size_t>(v_.size() - i_, IOV_MAX)); }
    // Drops n transferred bytes from the front. With lengths 100, 0 and 50, advance(120) uses up
    // the first entry, leaving 20, steps over the empty one, and moves the third base by 20,
    // leaving 30 bytes there.
    void advance(size_t n) {
        // Empty entries are skipped even when n is 0. Otherwise done() would stay false with no
        // bytes left, and the zero returned by the next call would be taken for end of file on a
        // read or an error on a write.
        while (i_ < v_.size() && (n || v_[i_].iov_len == 0)) {
            if (n >= v_[i_].iov_len) {
                n -= v_[i_].iov_len;
                i_++;
            } else {
                v_[i_].iov_base = static_cast<char *>(v_[i_].iov_base) + n;
                v_[i_].iov_len -= n;
                n = 0;
            }
        }
    }

private:
    std::vector<struct iovec> v_;
    size_t i_ = 0;
};

// Sum of the lengths, or -30 when it does not fit a byte count.
int64_t iov_total(const struct iovec *iov, unsigned cnt) {
    uint64_t total = 0;
    for (unsigned i = 0; i < cnt; i++) {
        // Compared before adding, so total never exceeds kMaxOff and the subtraction never wraps.
        if (iov[i].iov_len > kMaxOff - total)
            return -EVL_EINVAL;
        total += iov[i].iov_len;
    }
    return int64_t(total);
}

// ---------------------------------------------------------------------------
// System calls

EVL_NOINLINE int sys_open(const char *path, uint32_t flags, mode_t mode, int *fd) {
    constexpr uint32_t known = EVL_O_WRONLY | EVL_O_RDWR | EVL_O_CREAT | EVL_O_TRUNC | EVL_O_EXCL | EVL_O_DIRECT;
    // Set before the argument check, so a caller that passed a valid pointer sees -1 after every
    // failure.
    if (fd)
        *fd = -1;
    if (!path || !fd || (flags & ~known) || ((flags & EVL_O_WRONLY) && (flags & EVL_O_RDWR)))
        return -EVL_EINVAL;
    // O_NONBLOCK keeps a FIFO from blocking the open; cleared below.
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Having neither write flag means read-only; having both was refused above.
    oflags |= flags & EVL_O_RDWR ? O_RDWR : flags & EVL_O_WRONLY ? O_WRONLY : O_RDONLY;
    if (flags & EVL_O_CREAT)
        oflags |= O_CREAT;
    if (flags & EVL_O_TRUNC)
        oflags |= O_TRUNC;
    if (flags & EVL_O_EXCL)
        oflags |= O_EXCL;
    if (flags & EVL_O_DIRECT)
        oflags |= O_DIRECT;
    int result = 0;
    int f;
    // Repeats after an interrupted open, and once more without O_DIRECT if the first attempt was
    // refused for it.
    for (;;) {
        f = open(path, oflags, mode);
        if (f >= 0)
            break;
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EINVAL && (oflags & O_DIRECT)) {
            // The check for direct I/O comes after the lookup and creation:
            // an exclusive create that got here made the file, so the retry
            // opens it as it is.
            if (oflags & O_EXCL)
                oflags &= ~(O_EXCL | O_CREAT);
            // With the bit gone, a further EINVAL no longer matches the test above and is
            // returned, so this fallback cannot loop.
            oflags &= ~O_DIRECT;
            // A successful open can therefore return this flag instead of 0, and callers must not
            // take every nonzero result for a failure.
            result |= EVL_OPEN_DIRECT_OFF;
            evl_log(EVL_LOG_DEBUG, "evl_sync_open(%s): no direct I/O here, opened buffered", path);
            continue;
        }
        return neg_err(e);
    }
    struct stat st;
    // Examining the descriptor rather than the path guarantees that the type checked is that of
    // the file actually opened.
    if (fstat(f, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        int e = errno;
        close(f);
        return neg_err(e);
    }
    if (!S_ISREG(st.st_mode)) {
        close(f);
        return S_ISDIR(st.st_mode) ? -EVL_EISDIR : -EVL_EINVAL;
    }
    // Clears just the one bit in the flags read back, so O_DIRECT, if it is in force, survives.
    int fl = fcntl(f, F_GETFL);
    if (fl < 0 || fcntl(f, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(f);
        return neg_err(e);
    }
    *fd = f;
    return result;
}

// Reads until len bytes have arrived or the file ends, so a count below len is a normal result and
// not an error. A len of 0 returns 0 without a system call.
EVL_NOINLINE int64_t sys_pread(int fd, void *buf, size_t len, uint64_t off) {
    if (!range_ok(off, len))
        return -EVL_EINVAL;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, off_t(off + done));
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            // Direct I/O after a short read: the rest starts unaligned, at
            // the end of the file.
            if (e == EINVAL && done)
                break;
            // A real error wins over bytes already read: if 4096 bytes arrived and the next pread
            // fails with EIO, the caller gets -6 and not 4096.
            return neg_err(e);
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return int64_t(done);
}

EVL_NOINLINE int64_t sys_preadv(int fd, const struct iovec *iov, unsigned cnt, uint64_t off) {
    int64_t total = iov_total(iov, cnt);
    if (total < 0 || !range_ok(off, uint64_t(total)))
        return -EVL_EINVAL;
    // A single buffer needs no cursor, which saves the heap copy of the array.
    if (cnt == 1)
        return sys_pread(fd, iov[0].iov_base, iov[0].iov_len, off);
    iov_cursor c(iov, cnt);
    // Steps over leading empty entries; if nothing but empty entries was given, the loop below
    // does not run and the result is 0.
    c.advance(0);
    uint64_t done = 0;
    while (!c.done()) {
        ssize_t n = preadv(fd, c.cur(), c.count(), off_t(off + done));
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            if (e == EINVAL && done)
                break;
            return neg_err(e);
        }
        if (n == 0)
            break;
        // File offset and cursor must move by the same amount, or the next round would put bytes
        // from one position into the buffer meant for another.
        done += uint64_t(n);
        c.advance(size_t(n));
    }
    return int64_t(done);
}

// Unlike the read, this has no short result: it returns either the full len or a negative number,
// and after a failure part of the data may already be in the file.
EVL_NOINLINE int64_t sys_pwrite(int fd, const void *buf, size_t len, uint64_t off) {
    if (!range_ok(off, len))
        return -EVL_EINVAL;
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, static_cast<const char *>(buf) + done, len - done, off_t(off + done));
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            return neg_err(e);
        }
        // No progress while bytes remain is reported as an I/O error; continuing could loop
        // forever.
        if (n == 0)
            return -EVL_EIO;
        done += size_t(n);
    }
    return int64_t(done);
}

// Keeps the all-or-error result of sys_pwrite for several buffers, advancing through them as
// sys_preadv does.
EVL_NOINLINE int64_t sys_pwritev(int fd, const struct iovec *iov, unsigned cnt, uint64_t off) {
    int64_t total = iov_total(iov, cnt);
    if (total < 0 || !range_ok(off, uint64_t(total)))
        return -EVL_EINVAL;
    if (cnt == 1)
        return sys_pwrite(fd, iov[0].iov_base, iov[0].iov_len, off);
    iov_cursor c(iov, cnt);
    c.advance(0);
    uint64_t done = 0;
    while (!c.done()) {
        ssize_t n = pwritev(fd, c.cur(), c.count(), off_t(off + done));
        if (n < 0) {
            int e = errno;
            if (e == EINTR)
                continue;
            return neg_err(e);
        }
        if (n == 0)
            return -EVL_EIO;
        done += uint64_t(n);
        c.advance(size_t(n));
    }
    return int64_t(done);
}

EVL_NOINLINE int sys_sync(int fd, uint32_t flags) {
    if (flags & ~EVL_SYNC_DATA)
        return -EVL_EINVAL;
    for (;;) {
        // fdatasync may leave out metadata that is not needed to read the data back, such as
        // timestamps; fsync flushes that too.
        int r = flags & EVL_SYNC_DATA ? fdatasync(fd) : fsync(fd);
        if (r == 0)
            return 0;
        int e = errno;
        if (e != EINTR)
            return neg_err(e);
    }
}

EVL_NOINLINE int sys_ftruncate(int fd, uint64_t size) {
    // A larger value would turn negative in the cast to off_t.
    if (size > kMaxOff)
        return -EVL_EINVAL;
    for (;;) {
        if (ftruncate(fd, off_t(size)) == 0)
            return 0;
        int e = errno;
        if (e != EINTR)
            return neg_err(e);
    }
}

EVL_NOINLINE int sys_fstat(int fd, struct stat *st) {
    if (fstat(fd, st) == 0)
        return 0;
    return neg_err(errno);
}

EVL_NOINLINE int sys_close(int fd) {
    // Linux releases the descriptor even when close() reports EINTR.
    if (close(fd) == 0)
        return 0;
    int e = errno;
    // Calling close() again after EINTR could hit a descriptor number that another thread has been
    // given in the meantime, so the interruption counts as success.
    return e == EINTR ? 0 : neg_err(e);
}

// Sets or releases a byte-range lock owned by the open file description rather than the process,
// so two separate opens within one process can conflict with each other.
EVL_NOINLINE int sys_lock(int fd, uint64_t offset, uint64_t len, int type) {
    if ((type != F_RDLCK && type != F_WRLCK && type != F_UNLCK) || !range_ok(offset, len))
        return -EVL_EINVAL;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));  // l_pid must be 0 for descriptor locks
    fl.l_type = short(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    // A length of 0 has a special meaning to fcntl: the range runs from the offset to the end of
    // the file, however far it grows.
    fl.l_len = off_t(len);
    for (;;) {
        // This command does not wait for a holder to let go; a conflict comes back at once.
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return 0;
        int e = errno;
        if (e == EINTR)
            continue;
        // Either value can signal a conflict here. The general mapping would turn EACCES into 37,
        // access denied, so it is caught first.
        if (e == EAGAIN || e == EACCES)
            return -EVL_ELOCKED;
        return neg_err(e);
    }
}

// Does no range check of its own; both callers make sure that offset and length fit off_t. The
// keep-size flag is mandatory with hole punching and leaves the file length alone.
EVL_NOINLINE int sys_fallocate_punch(int fd, uint64_t off, uint64_t len) {
    for (;;) {
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) == 0)
            return 0;
        int e = errno;
        if (e != EINTR)
            return neg_err(e);
    }
}

EVL_NOINLINE int sys_make_sparse(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return neg_err(errno);
    // One block past the end: nothing is freed, the file system only says
    // whether it can.
    uint64_t off = (uint64_t(st.st_size) + 4095) & ~uint64_t(4095);
    // The offset is the size rounded up to 4096: 5000 gives 8192 and 4096 stays 4096. A file so
    // large that the probe range would not fit is reported as unsupported.
    if (!range_ok(off, 4096))
        return -EVL_ENOTSUP;
    int r = sys_fallocate_punch(fd, off, 4096);
    // The probe's arguments were built here and not by the caller, so a complaint about them is
    // passed on as a lack of support.
    if (r == -EVL_EINVAL)
        r = -EVL_ENOTSUP;
    return r;
}

EVL_NOINLINE int sys_punch_hole(int fd, uint64_t off, uint64_t len) {
    if (!range_ok(off, len))
        return -EVL_EINVAL;
    // fallocate rejects a zero length with EINVAL, while here an empty range counts as done.
    if (len == 0)
        return 0;
    return sys_fallocate_punch(fd, off, len);
}

EVL_NOINLINE int sys_unlink(const char *path) {
    if (unlink(path) == 0)
        return 0;
    return neg_err(errno);
}

EVL_NOINLINE int sys_mkdir(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0)
        return 0;
    return neg_err(errno);
}

EVL_NOINLINE int sys_rmdir(const char *path) {
    if (rmdir(path) == 0)
        return 0;
    return neg_err(errno);
}

EVL_NOINLINE int sys_rename(const char *oldpath, const char *newpath, uint32_t flags) {
    if (flags & ~EVL_RENAME_NOREPLACE)
        return -EVL_EINVAL;
    // Plain rename replaces an existing target; the flagged form fails with EEXIST instead, which
    // becomes -70. The check and the move are one atomic step in the kernel.
    int r = flags & EVL_RENAME_NOREPLACE ? renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, RENAME_NOREPLACE)
                                         : rename(oldpath, newpath);
    if (r == 0)
        return 0;
    return neg_err(errno);
}

EVL_NOINLINE int sys_stat(const char *path, uint32_t flags, struct stat *st) {
    if (flags & ~EVL_STAT_NOFOLLOW)
        return -EVL_EINVAL;
    // lstat describes a symbolic link itself, stat the file it leads to.
    int r = flags & EVL_STAT_NOFOLLOW ? lstat(path, st) : stat(path, st);
    if (r == 0)
        return 0;
    return neg_err(errno);
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocking calls

int evl_sync_open(const char *path, uint32_t flags, mode_t mode, int *fd) { return sys_open(path, flags, mode, fd); }
// This group calls the wrappers directly and blocks the current thread even inside a coroutine,
// where the evl_co_ calls would move to a worker.
int evl_sync_mkdir(const char *path, mode_t mode) { return sys_mkdir(path, mode); }
int evl_sync_rmdir(const char *path) { return sys_rmdir(path); }
int evl_sync_rename(const char *oldpath, const char *newpath, uint32_t flags) {
    return sys_rename(oldpath, newpath, flags);
}
int evl_sync_stat(const char *path, uint32_t flags, struct stat *st) { return sys_stat(path, flags, st); }
int evl_sync_unlink(const char *path) { return sys_unlink(path); }
int evl_sync_punch_hole(int fd, uint64_t off, uint64_t len) { return sys_punch_hole(fd, off, len); }

// ---------------------------------------------------------------------------
// Coroutine file calls

int evl_co_file_open(const char *path, uint32_t flags, mode_t mode, int *fd) {
    return co_blocking([&] { return sys_open(path, flags, mode, fd); });
}

// A read of a coroutine: through the loop's io_uring when it takes it
// (short reads go on for the rest as preadv does), else on a worker. errno
// is left set to the failure's value on the returning thread.
static int64_t co_readv(int fd, const struct iovec *iov, unsigned cnt, uint64_t off) {
    int64_t total = iov_total(iov, cnt);
    if (total < 0 || !range_ok(off, uint64_t(total)))
        return -EVL_EINVAL;
    int res;
    // The order matters: uring_readv comes last because it performs the read, and res is looked at
    // only if it returned true. Arrays longer than IOV_MAX go to sys_preadv, which splits them.
    if (!evl_in_coroutine() || evl_co_on_worker() || cnt > IOV_MAX || !uring_readv(fd, iov, cnt, off, &res))
        return co_blocking([&] { return sys_preadv(fd, iov, cnt, off); });
    // A complete read ends here without the cost of copying the array.
    if (res == int64_t(total))
        return res;
    iov_cursor c(iov, cnt);
    c.advance(0);
    uint64_t done = 0;
    // Each round first handles the result in res, then submits the remainder. The first round uses
    // the result obtained above.
    for (;;) {
        if (res < 0) {
            if (res == -EINTR || res == -EAGAIN) {
                // Zero set in this branch does not reach the end-of-file test below; nothing is
                // added to done and the same remainder is submitted again.
                res = 0;
            } else {
                // Direct I/O after a short read: the rest starts unaligned,
                // at the end of the file.
                if (res == -EINVAL && done)
                    break;
                // The ring delivers failures as negated errno values in res and leaves errno
                // alone, so it is set by hand to match the worker path.
                set_errno(-res);
                return neg_err(-res);
            }
        } else if (res == 0) {
            break;
        }
        done += uint64_t(res);
        c.advance(size_t(res));
        if (c.done())
            break;
        // If the ring declines partway, one worker call finishes the job, since sys_preadv loops
        // by itself. Of 10000 bytes with 4096 done, it is asked for the remaining 5904 at off +
        // 4096.
        if (!uring_readv(fd, c.cur(), unsigned(c.count()), off + done, &res)) {
            int64_t r = co_blocking([&] { return sys_preadv(fd, c.cur(), unsigned(c.count()), off + done); });
            if (r < 0)
                return r;
            done += uint64_t(r);
            break;
        }
    }
    return int64_t(done);
}

int64_t evl_co_file_read(int fd, void *buf, size_t len, uint64_t off) {
    struct iovec iov = {buf, len};
    return co_readv(fd, &iov, 1, off);
}

int64_t evl_co_file_readv(int fd, const struct iovec *iov, unsigned cnt, uint64_t off) {
    return co_readv(fd, iov, cnt, off);
}

int64_t evl_co_file_write(int fd, const void *buf, size_t len, uint64_t off) {
    // Writes do not try the ring; from a loop they always go through a worker.
    return co_blocking([&] { return sys_pwrite(fd, buf, len, off); });
}

int64_t evl_co_file_writev(int fd, const struct iovec *iov, unsigned cnt, uint64_t off) {
    return co_blocking([&] { return sys_pwritev(fd, iov, cnt, off); });
}

int evl_co_file_sync(int fd, uint32_t flags) {
    return co_blocking([&] { return sys_sync(fd, flags); });
}

int evl_co_file_ftruncate(int fd, uint64_t size) {
    return co_blocking([&] { return sys_ftruncate(fd, size); });
}

int evl_co_file_getfsize(int fd, uint64_t *size) {
    struct stat st;
    int r = co_blocking([&] { return sys_fstat(fd, &st); });
    // On failure the caller's variable is left unchanged.
    if (r == 0)
        *size = uint64_t(st.st_size);
    return r;
}

int evl_co_file_fstat(int fd, struct stat *st) {
    return co_blocking([&] { return sys_fstat(fd, st); });
}

int evl_co_file_close(int fd) {
    return co_blocking([&] { return sys_close(fd); });
}

int evl_co_file_lock(int fd, uint64_t offset, uint64_t len, int type) {
    return co_blocking([&] { return sys_lock(fd, offset, len, type); });
}

int evl_co_file_make_sparse(int fd) {
    return co_blocking([&] { return sys_make_sparse(fd); });
}

int evl_co_file_punch_hole(int fd, uint64_t off, uint64_t len) {
    return co_blocking([&] { return sys_punch_hole(fd, off, len); });
}

int evl_co_file_unlink(const char *path) {
    return co_blocking([&] { return sys_unlink(path); });
}

// ---------------------------------------------------------------------------
// Directory listings

struct evl_dir {
    // Owned by the handle and closed in evl_dirent_close.
    DIR *d = nullptr;
    // Kept from the first call, so later reads return the same level of detail.
    uint32_t flags = 0;
};

namespace {

// Turns the type reported by readdir into the matching st_mode bits. The result 0 means the file
// system did not tell, which makes sys_dir_read ask with fstatat.
uint32_t dtype_mode(unsigned char t) {
    switch (t) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
    }
}

void fill_entry(evl_dirent *ent, uint32_t mode) {
    ent->mode = mode;
    ent->is_dir = S_ISDIR(mode);
    ent->is_symlink = S_ISLNK(mode);
}

// Returns 1 with an entry filled in, 0 at the end of the listing, or a negated runtime number.
EVL_NOINLINE int sys_dir_read(evl_dir *dir, evl_dirent *ent) {
    for (;;) {
        // readdir returns NULL both at the end and on failure, and only a changed errno tells the
        // two apart.
        errno = 0;
        struct dirent *de = readdir(dir->d);
        if (!de) {
            int e = errno;
            return e ? neg_err(e) : 0;
        }
        const char *n = de->d_name;
        // Matches exactly "." and ".."; names such as ".a" or "..a" are kept.
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        ent->name = n;
        ent->size = ent->alloc_size = ent->mtime_ns = 0;
        uint32_t mode = dtype_mode(de->d_type);
        // A names-only listing avoids one system call per entry whenever the type is already
        // known.
        if ((dir->flags & EVL_DIRENT_NAMES) && mode) {
            fill_entry(ent, mode);
            return 1;
        }
        struct stat st;
        // Looking the name up relative to the open directory keeps working if its path is renamed
        // meanwhile, and a symbolic link is described rather than followed.
        if (fstatat(dirfd(dir->d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            if (e == ENOENT)
                continue;  // removed since it was listed
            fill_entry(ent, mode);
            return neg_err(e);
        }
        if (dir->flags & EVL_DIRENT_NAMES) {
            fill_entry(ent, st.st_mode & S_IFMT);
            return 1;
        }
        fill_entry(ent, st.st_mode);
        ent->size = uint64_t(st.st_size);
        // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
        // 4096 bytes.
        ent->alloc_size = uint64_t(st.st_blocks) * 512;
        // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005.
        ent->mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
        return 1;
    }
}

EVL_NOINLINE int sys_dir_open(const char *path, DIR **d) {
    *d = opendir(path);
    return *d ? 0 : neg_err(errno);
}

}  // namespace

// Opens the directory and fetches its first entry. Only a return of 1 hands over a handle, which
// the caller must pass to evl_dirent_close.
int evl_dirent_first(const char *path, uint32_t flags, evl_dir **dir, evl_dirent *ent) {
    *dir = nullptr;
    if (!path || (flags & ~EVL_DIRENT_NAMES))
        return -EVL_EINVAL;
    DIR *d;
    int r = sys_dir_open(path, &d);
    if (r < 0)
        return r;
    auto *ld = new evl_dir;
    ld->d = d;
    ld->flags = flags;
    r = sys_dir_read(ld, ent);
    // An empty directory and a failed read both close the handle here, and *dir stays null, so the
    // caller has nothing to release.
    if (r <= 0) {
        evl_dirent_close(ld);
        return r;
    }
    *dir = ld;
    return 1;
}

// Needs a handle from evl_dirent_first. Reaching the end or an error does not free it; closing
// remains the caller's task.
int evl_dirent_next(evl_dir *dir, evl_dirent *ent) { return sys_dir_read(dir, ent); }

void evl_dirent_close(evl_dir *dir) {
    if (!dir)
        return;
    closedir(dir->d);
    delete dir;
}

int evl_co_dirent_first(const char *path, uint32_t flags, evl_dir **dir, evl_dirent *ent) {
    // Open and first read share one trip to the worker instead of migrating twice.
    return co_blocking([&] { return evl_dirent_first(path, flags, dir, ent); });
}

int evl_co_dirent_next(evl_dir *dir, evl_dirent *ent) {
    return co_blocking([&] { return sys_dir_read(dir, ent); });
}

void evl_co_dirent_close(evl_dir *dir) {
    // Tested here as well, so a null handle does not cost a thread migration.
    if (!dir)
        return;
    // co_blocking stores the callable's result in a variable, which void does not allow, hence the
    // dummy 0.
    co_blocking([&] {
        evl_dirent_close(dir);
        return 0;
    });
}
