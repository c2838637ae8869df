// Local-disk back end: directory and file slots over the runtime's file
// calls, absolute paths, network detection, credentials, archive lock levels
// and the conversion of system errors into runtime numbers and ar_error
// records (kind 1).
//
// The runtime reports failures as runtime numbers; the record wants the
// errno value. Every call therefore runs inside one worker migration of our
// own (the runtime's coroutine calls then run in place) and errno is read on
// the worker right after the call. When errno does not match the runtime
// number (the runtime refused the call itself), the record gets an errno
// that stands for that number.
#include "io/archive_io_local.h"

#include "io/archive_io_dir.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_file.h"
#include "runtime/evl_log.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

struct ar_io_token {
    ar_io_creds creds;
    bool has_creds;
    void *context;
    int (*reconnect)(void *context, ar_error *err);
    void (*release)(void *context);
    std::atomic<int32_t> refs;
};

namespace {

// Private data of a local file.
struct local_file {
    int fd;
    uint32_t open_flags;  // as opened; AR_O_DIRECT cleared when refused
    int read_lock;        // F_RDLCK, F_WRLCK or F_UNLCK: state of the read byte
    int write_lock;       // the same for the write byte
};

// Listing of a local directory; the public entry comes first.
struct local_listing {
    ar_io_listing entry;
    evl_dir *dir;
    evl_dirent cur;
};

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

std::atomic<ar_io_local_network_probe> g_network_probe{nullptr};

local_file *rec(const ar_io_file *file) { return static_cast<local_file *>(file->priv); }
ar_io_token *dir_token(const ar_io_dir *dir) { return static_cast<ar_io_token *>(dir->priv); }

// ---------------------------------------------------------------------------
// Errors

// An errno value that stands for a runtime number.
int errno_of_runtime(int r) {
    switch (r) {
    case EVL_ENOMEM: return ENOMEM;
    case EVL_ENOSPC: return ENOSPC;
    case EVL_ENOENT: return ENOENT;
    case EVL_ETIMEDOUT: return ETIMEDOUT;
    case EVL_ELOCKED: return EAGAIN;
    case EVL_EISDIR: return EISDIR;
    case EVL_EBUSY: return EBUSY;
    case EVL_EINVAL: return EINVAL;
    case EVL_EMFILE: return EMFILE;
    case EVL_EROFS: return EROFS;
    case EVL_EACCES: return EACCES;
    case EVL_ENOTSUP: return EOPNOTSUPP;
    case EVL_EEXIST: return EEXIST;
    default: return EIO;
    }
}

// Fills an empty record: errno as code, kind 1, strerror text, path, call.
void local_set_err(ar_error *err, int e, const char *operation, const char *path) {
    if (!err || err->code != 0)
        return;
    char buf[1024];
    const char *text = strerror_r(e, buf, sizeof(buf));
    err->code = e;
    err->kind = AR_ERROR_KIND_OS;
    err->message = text && *text ? evl_strdup(text) : nullptr;
    err->path = path ? evl_strdup(path) : nullptr;
    err->operation = operation;
}

// Logs and records a failure with errno `e` and runtime number `r` (both
// positive); returns -r.
int report(int e, int r, const char *operation, const char *path, ar_error *err) {
    bool quiet = r == EVL_ENOSPC || r == EVL_ENOENT || r == EVL_ETIMEDOUT || r == EVL_EROFS;
    evl_log(quiet ? EVL_LOG_DEBUG8 : EVL_LOG_INFO, "%s(%s) failed: %d (evl_err=%d)", operation,
            path ? path : "", e, r);
    local_set_err(err, e, operation, path);
    return -r;
}

// Outcome of a call made on the worker.
struct worker_result {
    int64_t r;       // the runtime's result
    int sys;         // errno read right after a failure
    const char *op;  // the failed call
};

// The errno value recorded for a failure.
int failed_errno(const worker_result &w) {
    int r = int(-w.r);
    return w.sys > 0 && evl_errno_to_err(w.sys) == r ? w.sys : errno_of_runtime(r);
}

// Turns a failed worker_result into its negated runtime number, logged and
// recorded.
int fail(const worker_result &w, const char *path, ar_error *err) {
    return report(failed_errno(w), int(-w.r), w.op, path, err);
}

// ---------------------------------------------------------------------------
// Credentials

// Switches the calling thread to the token's identity. Returns 0 or a
// negated errno value with *op naming the call that failed.
int impersonate(const ar_io_token *token, ar_io_creds *saved, const char **op) {
    if (!token || !token->has_creds)
        return 0;
    saved->uid = uint32_t(setfsuid(uid_t(-1)));
    saved->gid = uint32_t(setfsgid(gid_t(-1)));
    // setfsuid/setfsgid report no error: read the identity back.
    setfsgid(gid_t(token->creds.gid));
    if (uint32_t(setfsgid(gid_t(-1))) != token->creds.gid) {
        *op = "setfsgid";
        return -EPERM;
    }
    setfsuid(uid_t(token->creds.uid));
    if (uint32_t(setfsuid(uid_t(-1))) != token->creds.uid) {
        setfsgid(gid_t(saved->gid));
        *op = "setfsuid";
        return -EPERM;
    }
    return 0;
}

// False when the thread could not go back to the saved identity.
bool undo_impersonate(const ar_io_token *token, const ar_io_creds *saved) {
    if (!token || !token->has_creds)
        return true;
    setfsuid(uid_t(saved->uid));
    setfsgid(gid_t(saved->gid));
    return uint32_t(setfsuid(uid_t(-1))) == saved->uid && uint32_t(setfsgid(gid_t(-1))) == saved->gid;
}

// Runs `f` (a call returning a runtime result) on a worker thread when
// called by a coroutine on its loop, in place otherwise, under the token's
// identity when given; errno is read there right after a failure.
template <typename F>
worker_result on_worker(const ar_io_token *token, const char *op, F &&f) {
    bool migrate = evl_in_coroutine() && !evl_co_on_worker();
    if (migrate)
        evl_co_migrate_to_thread();
    worker_result w{0, 0, op};
    ar_io_creds saved;
    int ir = impersonate(token, &saved, &w.op);
    if (ir < 0) {
        w.sys = -ir;
        w.r = -evl_errno_to_err(w.sys);
    } else {
        errno = 0;
        w.r = f();
        if (w.r < 0)
            w.sys = errno;
        // The identity saved a moment ago on this thread must come back.
        if (!undo_impersonate(token, &saved))
            evl_bug("%s: failed to restore the file-system identity %u:%u", op, saved.uid, saved.gid);
    }
    if (migrate)
        evl_co_migrate_from_thread();
    return w;
}

// Runs `f`, a runtime file read that finds its own way off the loop
// (io_uring or a worker) and leaves errno set on failure, in place.
template <typename F>
worker_result read_call(const char *op, F &&f) {
    worker_result w{0, 0, op};
    errno = 0;
    w.r = f();
    if (w.r < 0)
        w.sys = errno;
    return w;
}

void fill_stat(ar_io_stat *out, const struct stat &st) {
    out->mode = uint32_t(st.st_mode);
    out->size = uint64_t(st.st_size);
    out->alloc_size = uint64_t(st.st_blocks) * 512;
    out->flags = 0;
    out->mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}

// ---------------------------------------------------------------------------
// Paths

// `path` made absolute against `cwd` and normalised lexically: no empty, "."
// or ".." components, no trailing slash (except the root).
std::string normalise(const std::string &cwd, const char *path) {
    std::string full = path[0] == '/' ? std::string(path) : cwd + "/" + path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool statfs_is_network(const char *abs_path) {
    std::string p = abs_path;
    for (;;) {
        struct statfs sf;
        if (statfs(p.c_str(), &sf) == 0) {
            switch (static_cast<unsigned long>(sf.f_type)) {
            case NFS_SUPER_MAGIC:
            case SMB_SUPER_MAGIC:
            case 0xFF534D42ul:  // CIFS
            case 0xFE534D42ul:  // SMB2
            case 0x65735546ul:  // FUSE
                return true;
            default:
                return false;
            }
        }
        // Not there yet: the nearest existing ancestor tells the file system.
        if ((errno != ENOENT && errno != ENOTDIR) || p == "/")
            return false;
        size_t slash = p.rfind('/');
        p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
    }
}

uint32_t local_dir_flags(const char *abs_path) {
    return AR_LOCAL_DIR_FLAGS | (ar_io_local_path_is_network(abs_path) ? AR_LOCAL_NETWORK_FLAGS : 0);
}

// A name against the directory: absolute names are made absolute, others
// joined to the directory's path. Returns 0 with *out owned, or an error.
int resolve_path(const ar_io_dir *dir, const char *name, char **out, ar_error *err) {
    if (name[0] == '/')
        return ar_io_make_local_abs_path(name, out, err);
    *out = ar_io_append_local_path(dir->path, name);
    return 0;
}

// Owns a resolved path.
class resolved {
public:
    resolved(const ar_io_dir *dir, const char *name, ar_error *err) { r_ = resolve_path(dir, name, &p_, err); }
    ~resolved() { evl_free(p_); }
    resolved(const resolved &) = delete;
    resolved &operator=(const resolved &) = delete;
    int result() const { return r_; }
    const char *get() const { return p_; }

private:
    char *p_ = nullptr;
    int r_;
};

// ---------------------------------------------------------------------------
// Recursive removal

// Removes what lies below `root` (best effort, failures ignored). Runs on
// the worker. Never follows a symbolic link: a link is unlinked, and a
// directory is entered only when lstat still finds a directory there.
void rm_tree(const std::string &root) {
    struct frame {
        std::string path;
        evl_dir *dir = nullptr;
        bool started = false;
    };
    struct stat st;
    if (evl_sync_stat(root.c_str(), EVL_STAT_NOFOLLOW, &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::vector<frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
        frame &f = stack.back();
        evl_dirent ent;
        int r = 0;
        if (!f.started) {
            f.started = true;
            r = evl_dirent_first(f.path.c_str(), EVL_DIRENT_NAMES, &f.dir, &ent);
        } else if (f.dir) {
            r = evl_dirent_next(f.dir, &ent);
        }
        if (r <= 0) {
            // The end, or a listing failure: leave this directory as it is
            // (a failing stream could fail again at every call).
            evl_dirent_close(f.dir);
            std::string done = std::move(f.path);
            stack.pop_back();
            if (!stack.empty())
                (void)evl_sync_rmdir(done.c_str());  // a directory left behind fails the rmdir of its parent
            continue;
        }
        char *child = ar_io_append_local_path(f.path.c_str(), ent.name.c_str());
        std::string path = child;
        evl_free(child);
        if (!ent.is_dir && evl_sync_unlink(path.c_str()) != -EVL_EISDIR)
            continue;
        if (evl_sync_stat(path.c_str(), EVL_STAT_NOFOLLOW, &st) == 0 && S_ISDIR(st.st_mode))
            stack.push_back({std::move(path)});  // invalidates f
    }
}

// ---------------------------------------------------------------------------
// File slots

int local_get_size(ar_io_file *file, uint64_t *size, ar_error *err) {
    auto w = on_worker(nullptr, "evl_co_file_getfsize", [&] { return evl_co_file_getfsize(rec(file)->fd, size); });
    return w.r < 0 ? fail(w, file->path, err) : 0;
}

int64_t local_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err) {
    auto w = read_call("evl_co_file_read", [&] { return evl_co_file_read(rec(file)->fd, buf, len, off); });
    return w.r < 0 ? fail(w, file->path, err) : w.r;
}

int64_t local_pwrite(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off, ar_error *err) {
    auto w = on_worker(nullptr, "evl_co_file_write", [&] { return evl_co_file_write(rec(file)->fd, buf, len, off); });
    return w.r < 0 ? fail(w, file->path, err) : w.r;
}

int64_t local_preadv(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *err) {
    auto *iov = reinterpret_cast<const struct iovec *>(vec);
    auto w = read_call("evl_co_file_readv", [&] { return evl_co_file_readv(rec(file)->fd, iov, count, off); });
    return w.r < 0 ? fail(w, file->path, err) : w.r;
}

int64_t local_pwritev(ar_io_file *file, uint8_t tag, uint32_t count, const ar_io_vec *vec, uint64_t off,
                      ar_error *err) {
    auto *iov = reinterpret_cast<const struct iovec *>(vec);
    auto w =
        on_worker(nullptr, "evl_co_file_writev", [&] { return evl_co_file_writev(rec(file)->fd, iov, count, off); });
    return w.r < 0 ? fail(w, file->path, err) : w.r;
}

// The flush-on-commit bit is ignored: every sync is a full fsync. With
// AR_IO_SYNC_DIR the directory holding the file is synced too, so that
// files created, renamed or deleted there survive a power cut.
int local_sync(ar_io_file *file, uint32_t flags, ar_error *err) {
    auto w = on_worker(nullptr, "evl_co_file_sync", [&] { return evl_co_file_sync(rec(file)->fd, 0); });
    if (w.r < 0)
        return fail(w, file->path, err);
    if (!(flags & AR_IO_SYNC_DIR))
        return 0;
    std::string dir = file->path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    auto d = on_worker(nullptr, "fsync", [&] {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return -evl_errno_to_err(errno);
        int r = ::fsync(fd) == 0 || errno == EINVAL ? 0 : -evl_errno_to_err(errno);  // EINVAL: nothing to sync
        int saved = errno;
        ::close(fd);
        errno = saved;
        return r;
    });
    return d.r < 0 ? fail(d, dir.c_str(), err) : 0;
}

int local_truncate(ar_io_file *file, uint64_t size, ar_error *err) {
    auto w = on_worker(nullptr, "evl_co_file_ftruncate", [&] { return evl_co_file_ftruncate(rec(file)->fd, size); });
    return w.r < 0 ? fail(w, file->path, err) : 0;
}

// All ranges in one migration, in order, stopping at the first failure.
int local_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err) {
    auto w = on_worker(nullptr, "evl_sync_punch_hole", [&] {
        for (uint32_t i = 0; i < count; i++) {
            int r = evl_sync_punch_hole(rec(file)->fd, ranges[i].offset, ranges[i].length);
            if (r < 0)
                return r;
        }
        return 0;
    });
    return w.r < 0 ? fail(w, file->path, err) : 0;
}

int local_fstat(ar_io_file *file, ar_io_stat *st, ar_error *err) {
    struct stat s;
    auto w = on_worker(nullptr, "evl_co_file_fstat", [&] { return evl_co_file_fstat(rec(file)->fd, &s); });
    if (w.r < 0)
        return fail(w, file->path, err);
    fill_stat(st, s);
    return 0;
}

int local_close(ar_io_file *file, ar_error *err) {
    auto w = on_worker(nullptr, "evl_co_file_close", [&] { return evl_co_file_close(rec(file)->fd); });
    int r = w.r < 0 ? fail(w, file->path, err) : 0;
    delete rec(file);
    ar_io_file_free(file);
    return r;
}

// Takes (or drops, F_UNLCK) one lock byte without waiting.
int lock_byte(ar_io_file *file, uint64_t offset, int type, int *state, ar_error *err) {
    auto w = on_worker(nullptr, "fcntl", [&] { return evl_co_file_lock(rec(file)->fd, offset, 1, type); });
    if (w.r < 0)
        return fail(w, file->path, err);
    *state = type;
    return 0;
}

// A lock level the file cannot take from the one it holds (read does not
// go up, write and excl do not go down to read), or an unknown level.
int bad_lock_change(const ar_io_file *file, int32_t level) {
    evl_log(EVL_LOG_ERR, "io: can't change the lock of \"%s\" to level %d, rc=%d", file->path, level, AR_E_INVALID);
    return AR_E_INVALID;
}

// The lock levels as combinations of the read byte and the write byte:
// read = read byte shared; write = write byte exclusive; excl = both
// exclusive. Readers share the file with one writer; excl excludes all.
int locf_lock(ar_io_file *file, int32_t level, ar_error *err) {
    local_file *f = rec(file);
    switch (level) {
    case AR_LOCK_NONE: {
        int r = 0;
        if (f->read_lock != F_UNLCK)
            r = lock_byte(file, AR_LOCAL_LOCK_READ_BYTE, F_UNLCK, &f->read_lock, err);
        if (r == 0 && f->write_lock != F_UNLCK)
            r = lock_byte(file, AR_LOCAL_LOCK_WRITE_BYTE, F_UNLCK, &f->write_lock, err);
        return r;
    }
    case AR_LOCK_READ:
        // Write and excl do not go down to read: drop the lock first.
        if (f->write_lock != F_UNLCK || f->read_lock == F_WRLCK)
            return bad_lock_change(file, level);
        if (f->read_lock == F_RDLCK)
            return 0;
        return lock_byte(file, AR_LOCAL_LOCK_READ_BYTE, F_RDLCK, &f->read_lock, err);
    case AR_LOCK_WRITE:
        if (f->read_lock == F_RDLCK)
            return bad_lock_change(file, level);
        if (f->read_lock == F_WRLCK)  // excl held: drop to write
            return lock_byte(file, AR_LOCAL_LOCK_READ_BYTE, F_UNLCK, &f->read_lock, err);
        if (f->write_lock == F_WRLCK)
            return 0;
        return lock_byte(file, AR_LOCAL_LOCK_WRITE_BYTE, F_WRLCK, &f->write_lock, err);
    case AR_LOCK_EXCL: {
        if (f->read_lock == F_RDLCK)
            return bad_lock_change(file, level);
        if (f->write_lock != F_WRLCK) {
            int r = lock_byte(file, AR_LOCAL_LOCK_WRITE_BYTE, F_WRLCK, &f->write_lock, err);
            if (r < 0)
                return r;
        }
        if (f->read_lock == F_WRLCK)
            return 0;
        // A failure here leaves the write byte held: the file holds write.
        return lock_byte(file, AR_LOCAL_LOCK_READ_BYTE, F_WRLCK, &f->read_lock, err);
    }
    }
    return bad_lock_change(file, level);
}

void local_set_log_tag(ar_io_file *, const char *, ...) {}

// ---------------------------------------------------------------------------
// Directory slots

void local_dir_destroy(ar_io_dir *dir);

int local_opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **out, ar_error *err) {
    *out = nullptr;
    evl_dir *d = nullptr;
    evl_dirent ent;
    auto w = on_worker(dir_token(dir), "evl_dirent_first", [&] { return evl_dirent_first(dir->path, flags, &d, &ent); });
    if (w.r < 0)
        return fail(w, dir->path, err);
    if (w.r == 0)
        return 0;
    auto *l = new local_listing;
    l->dir = d;
    l->cur = std::move(ent);
    l->entry.name = l->cur.name.c_str();
    l->entry.mode = l->cur.mode;
    *out = &l->entry;
    return 1;
}

int local_readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err) {
    auto *l = reinterpret_cast<local_listing *>(listing);
    evl_dirent ent;
    auto w = on_worker(nullptr, "evl_co_dirent_next", [&] { return evl_dirent_next(l->dir, &ent); });
    if (w.r < 0)
        return fail(w, dir->path, err);
    if (w.r == 0)
        return 0;
    l->cur = std::move(ent);
    l->entry.name = l->cur.name.c_str();
    l->entry.mode = l->cur.mode;
    return 1;
}

void local_closedir(ar_io_dir *dir, ar_io_listing *listing) {
    auto *l = reinterpret_cast<local_listing *>(listing);
    evl_co_dirent_close(l->dir);
    delete l;
}

ar_io_dir *new_local_dir(const char *abs_path, ar_io_token *token);

int local_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err) {
    *out = nullptr;
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    ar_io_token *token = dir_token(dir);
    if (token)
        token->refs.fetch_add(1, std::memory_order_relaxed);
    *out = new_local_dir(path.get(), token);
    return 0;
}

int local_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err) {
    resolved from(dir, old_name, err);
    if (from.result() < 0)
        return from.result();
    resolved to(dir, new_name, err);
    if (to.result() < 0)
        return to.result();
    auto w = on_worker(dir_token(dir), "evl_sync_rename", [&] { return evl_sync_rename(from.get(), to.get(), 0); });
    if (w.r >= 0)
        return 0;
    evl_log(EVL_LOG_DEBUG, "evl_sync_rename('%s', '%s') failed: %s=%d", from.get(), to.get(), "errno",
            failed_errno(w));
    return fail(w, from.get(), err);
}

int local_unlink(ar_io_dir *dir, const char *name, ar_error *err) {
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    return ar_io_local_unlink_path(path.get(), dir_token(dir), err);
}

int local_stat(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err) {
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    struct stat s;
    auto w = on_worker(dir_token(dir), "evl_sync_stat", [&] { return evl_sync_stat(path.get(), flags, &s); });
    if (w.r < 0)
        return fail(w, path.get(), err);
    fill_stat(st, s);
    return 0;
}

int local_mkdir(ar_io_dir *dir, const char *name, ar_error *err) {
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    auto w = on_worker(dir_token(dir), "evl_sync_mkdir", [&] { return evl_sync_mkdir(path.get(), kDirMode); });
    return w.r < 0 ? fail(w, path.get(), err) : 0;
}

int local_rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err) {
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    auto w = on_worker(dir_token(dir), "evl_sync_rmdir", [&] {
        if (recursive)
            rm_tree(path.get());
        return evl_sync_rmdir(path.get());
    });
    return w.r < 0 ? fail(w, path.get(), err) : 0;
}

void local_dir_destroy(ar_io_dir *dir) {
    ar_io_token_put(dir_token(dir));
    dir->priv = nullptr;
    ar_io_dir_destroy(dir);
}

const ar_io_dir_ops kLocalDirOps = {
    local_opendir,
    local_readdir,
    local_closedir,
    local_open_dir,
    ar_io_local_dir_open_file,
    local_rename,
    local_unlink,
    nullptr,  // commit_unlinks: nothing is batched
    local_stat,
    local_mkdir,
    local_rmdir,
    local_dir_destroy,
};

// A local directory handle on an absolute path, owning a token reference.
ar_io_dir *new_local_dir(const char *abs_path, ar_io_token *token) {
    uint32_t flags = local_dir_flags(abs_path);
    ar_io_dir *dir = ar_io_dir_create(abs_path);
    dir->flags = flags;
    dir->ops = kLocalDirOps;
    dir->priv = token;
    return dir;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported

namespace {

// Bad host input to an exported call: logged, -5099.
int bad_arg(const char *func, const char *what) {
    evl_log(EVL_LOG_ERR, "%s: %s, rc=%d", func, what, AR_E_INVALID);
    return AR_E_INVALID;
}

}  // namespace

extern "C" ZEPX_API int ar_io_convert_sys_err(int neg_errno, const char *operation, const char *path, ar_error *err) {
    if (neg_errno == 0)
        return 0;
    int e = neg_errno < 0 ? -neg_errno : neg_errno;
    return report(e, evl_errno_to_err(e), operation, path, err);
}

extern "C" ZEPX_API int ar_io_make_local_abs_path(const char *path, char **out, ar_error *err) {
    if (!out)
        return bad_arg("ar_io_make_local_abs_path", "no place for the path");
    *out = nullptr;
    if (!path || !*path) {
        int r = evl_errno_to_err(ENOENT);
        evl_log(EVL_LOG_ERR, "ar_io_make_local_abs_path: empty path (errno=%d, evl_err=%d)", ENOENT, r);
        local_set_err(err, ENOENT, "ar_io_make_local_abs_path", path);
        return -r;
    }
    std::string cwd;
    if (path[0] != '/') {
        auto w = on_worker(nullptr, "getcwd", [&] {
            char buf[PATH_MAX];
            if (!getcwd(buf, sizeof(buf)))
                return -evl_errno_to_err(errno);
            cwd = buf;
            return 0;
        });
        if (w.r < 0) {
            int r = int(-w.r);
            evl_log(EVL_LOG_ERR, "ar_io_make_local_abs_path: getcwd(path='%s') failed (errno=%d, evl_err=%d)", path,
                    w.sys, r);
            local_set_err(err, w.sys ? w.sys : EIO, "getcwd", path);
            return -r;
        }
    }
    *out = evl_strdup(normalise(cwd, path).c_str());
    return 0;
}

extern "C" ZEPX_API char *ar_io_append_local_path(const char *dir, const char *name) {
    if (!dir || !name || name[0] == '/') {
        evl_log(EVL_LOG_ERR, "ar_io_append_local_path: %s", !dir || !name ? "no path given" : "the name is absolute");
        return nullptr;
    }
    if (!*name)
        return evl_strdup(dir);
    size_t n = std::strlen(dir);
    return n && dir[n - 1] == '/' ? evl_asprintf("%s%s", dir, name) : evl_asprintf("%s/%s", dir, name);
}

extern "C" ZEPX_API char *ar_io_get_dir_path(const char **path, uint32_t backslash) {
    if (!path || !*path) {
        evl_log(EVL_LOG_ERR, "ar_io_get_dir_path: no path given");
        return nullptr;
    }
    const char *p = *path;
    const char *sep = std::strrchr(p, '/');
    if (backslash) {
        const char *bs = std::strrchr(sep ? sep : p, '\\');
        if (bs)
            sep = bs;
    }
    if (sep) {
        *path = sep + 1;
        size_t n = size_t(sep - p);
        if (n == 0 || (backslash && n == 2 && p[1] == ':'))
            n++;  // "/", "\" and "D:\" keep their separator
        return evl_strndup(p, n);
    }
    if (backslash && p[0] && p[1] == ':') {
        *path = p + 2;
        return evl_strndup(p, 2);
    }
    return evl_strdup(".");
}

extern "C" ZEPX_API bool ar_io_local_path_is_network(const char *path) {
    if (ar_io_local_network_probe probe = g_network_probe.load())
        return probe(path);
    bool net = false;
    on_worker(nullptr, "statfs", [&] {
        net = statfs_is_network(path);
        return 0;
    });
    return net;
}

extern "C" ZEPX_API ar_io_token *ar_io_token_create(const ar_io_token_desc *desc) {
    if (!desc || (!desc->creds && !desc->release))
        return nullptr;
    auto *t = new ar_io_token;
    t->has_creds = desc->creds != nullptr;
    t->creds = desc->creds ? *desc->creds : ar_io_creds{0, 0};
    t->context = desc->context;
    t->reconnect = desc->reconnect;
    t->release = desc->release;
    t->refs.store(1, std::memory_order_relaxed);
    return t;
}

extern "C" ZEPX_API void ar_io_token_put(ar_io_token *token) {
    if (!token)
        return;
    int32_t before = token->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0) {
        token->refs.fetch_add(1, std::memory_order_relaxed);
        evl_log(EVL_LOG_ERR, "ar_io_token_put: the token has no reference left (refs=%d)", before);
        return;
    }
    if (before != 1)
        return;
    if (token->release)
        token->release(token->context);
    delete token;
}

extern "C" ZEPX_API int ar_io_impersonate_token(const char *path, const ar_io_token *token, ar_io_creds *saved,
                                                ar_error *err) {
    const char *op = nullptr;
    int r = impersonate(token, saved, &op);
    if (r < 0)
        local_set_err(err, -r, op, path);
    return r;
}

extern "C" ZEPX_API void ar_io_undo_impersonate_token(const ar_io_token *token, const ar_io_creds *saved) {
    if (token && token->has_creds && !saved) {
        evl_log(EVL_LOG_ERR, "ar_io_undo_impersonate_token: no saved identity given");
        return;
    }
    if (!undo_impersonate(token, saved))
        evl_log(EVL_LOG_ERR, "ar_io_undo_impersonate_token: failed to restore the file-system identity %u:%u",
                saved->uid, saved->gid);
}

extern "C" ZEPX_API int ar_io_open_local_file(const char *path, uint32_t flags, ar_io_token *token, ar_io_file **out,
                                              ar_error *err) {
    if (!out || !path)
        return bad_arg("ar_io_open_local_file", !out ? "no place for the file" : "no path given");
    *out = nullptr;
    int fd = -1;
    auto w = on_worker(token, "evl_sync_open", [&] { return evl_sync_open(path, flags, kFileMode, &fd); });
    if (w.r < 0) {
        evl_log(EVL_LOG_ERR, "io: failed to open '%s' (%s=%d)", path, "errno", failed_errno(w));
        return fail(w, path, err);
    }
    auto *f = new local_file;
    f->fd = fd;
    f->open_flags = w.r & EVL_OPEN_DIRECT_OFF ? flags & ~uint32_t(AR_O_DIRECT) : flags;
    f->read_lock = F_UNLCK;
    f->write_lock = F_UNLCK;
    ar_io_file *file = ar_io_file_create(path);
    file->priv = f;
    ar_io_file_ops &ops = file->ops;
    ops.get_size = local_get_size;
    ops.pread = local_pread;
    ops.preadv = local_preadv;
    ops.stat = local_fstat;
    ops.close = local_close;
    ops.lock = locf_lock;
    ops.set_log_tag = local_set_log_tag;
    if (flags & (AR_O_WRONLY | AR_O_RDWR)) {
        ops.pwrite = local_pwrite;
        ops.pwritev = local_pwritev;
        ops.sync = local_sync;
        ops.truncate = local_truncate;
        if (evl_co_file_make_sparse(fd) == 0)
            ops.punch_hole = local_punch_hole;
    }
    *out = file;
    return 0;
}

extern "C" ZEPX_API int ar_io_open_local_dir(const char *path, const ar_io_token_desc *desc, ar_io_dir **out,
                                             ar_error *err) {
    if (!out) {
        if (desc && desc->release)
            desc->release(desc->context);
        return bad_arg("ar_io_open_local_dir", "no place for the directory");
    }
    *out = nullptr;
    char *abs;
    int r = ar_io_make_local_abs_path(path, &abs, err);
    if (r < 0) {
        if (desc && desc->release)
            desc->release(desc->context);
        return r;
    }
    *out = new_local_dir(abs, ar_io_token_create(desc));
    evl_free(abs);
    return 0;
}

extern "C" ZEPX_API int ar_io_local_dir_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out,
                                                  ar_error *err) {
    if (!out || !dir || !name || !ar_io_dir_is_local(dir))
        return bad_arg("ar_io_local_dir_open_file", !out   ? "no place for the file"
                                                    : !dir ? "no directory given"
                                                    : !name ? "no name given"
                                                            : "not a local directory");
    *out = nullptr;
    resolved path(dir, name, err);
    if (path.result() < 0)
        return path.result();
    return ar_io_open_local_file(path.get(), flags, dir_token(dir), out, err);
}

extern "C" ZEPX_API bool ar_io_dir_is_local(const ar_io_dir *dir) {
    return dir && dir->ops.destroy == local_dir_destroy;
}

extern "C" ZEPX_API int ar_io_file_local_get_file(const ar_io_file *file) {
    if (!file || file->ops.close != local_close)
        return bad_arg("ar_io_file_local_get_file", "not a local file");
    return rec(file)->fd;
}

// ---------------------------------------------------------------------------
// Internal

int ar_io_dir_token_call(ar_io_dir *dir, ar_error *err) {
    if (!ar_io_dir_is_local(dir))
        return 0;
    ar_io_token *token = dir_token(dir);
    return token && token->reconnect ? token->reconnect(token->context, err) : 0;
}

int ar_io_local_unlink_path(const char *path, ar_io_token *token, ar_error *err) {
    auto w = on_worker(token, "evl_sync_unlink", [&] { return evl_sync_unlink(path); });
    return w.r < 0 ? fail(w, path, err) : 0;
}

bool ar_io_file_local_is_direct(const ar_io_file *file) {
    evl_assert(file->ops.close == local_close);
    return rec(file)->open_flags & AR_O_DIRECT;
}

void ar_io_local_set_network_probe(ar_io_local_network_probe probe) { g_network_probe.store(probe); }
