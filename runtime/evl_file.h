// File services of the runtime: loop jobs, file jobs, coroutine file calls,
// blocking path calls and directory listings (internal interface).
//
// Results: >= 0 on success (a byte count where said), else a negated
// runtime number (evl_err.h) mapped from errno with evl_errno_to_err().
//
// Threads:
// - evl_co_* calls suspend the calling coroutine, run the system call on a
//   worker thread (evl_co_migrate_to_thread) and return on the coroutine's
//   loop thread. Buffers and records passed in must stay valid until the
//   call returns (they live on the coroutine's stack, which goes with it).
//   Called outside a coroutine, or by a coroutine already on a worker, they
//   run the blocking call in place: on a loop thread that blocks the loop.
// - evl_sync_* and the plain listing calls always block in place; they are
//   for code that already runs on a worker.
// - Jobs run their function on their loop's thread, outside any coroutine:
//   it must not wait (start a coroutine with evl_co_create_in for that).
#pragma once

#include "runtime/evl_co.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Jobs

// A function run on a loop thread on demand. Wake-ups coalesce: any number
// of evl_job_wakeup() calls before the function starts give one run; a
// wake-up while it runs gives exactly one more run after it.
struct evl_job {
    evl_loop *loop = nullptr;
    void (*fn)(evl_job *job) = nullptr;
    void *data = nullptr;
    std::atomic<uint32_t> state{0};  // internal: idle or posted
};

// Binds `job` to the calling thread's loop (evl_loop_current()).
// REQUIRES: called on a loop thread or inside a coroutine; the job is idle.
void evl_job_init(evl_job *job, void (*fn)(evl_job *job), void *data);
// Binds `job` to `loop`, from any thread.
void evl_job_init_on(evl_job *job, evl_loop *loop, void (*fn)(evl_job *job), void *data);

// Makes fn(job) run on the job's loop soon. Any thread, also from fn itself.
// A run does not touch the job once fn has returned, so fn may free it.
// REQUIRES: the job stays allocated while a run is queued.
void evl_job_wakeup(evl_job *job);

// True while a run is queued and has not started. Call on the job's loop
// thread (elsewhere the answer may be stale at once).
bool evl_job_busy(const evl_job *job);

// A blocking function run on a file-job thread, then a completion run on
// the loop the job was bound to.
struct evl_file_job {
    evl_job done;  // runs done_fn on the loop
    void (*work_fn)(evl_file_job *fjob) = nullptr;
    void (*done_fn)(evl_file_job *fjob) = nullptr;
    void *data = nullptr;
    int result = 0;  // free for work_fn to hand a result to done_fn
};

// Binds `fjob` to the calling thread's loop. `done_fn` may be null: then
// nothing runs on the loop and the job is not touched after work_fn returned
// (work_fn may free it). REQUIRES: as evl_job_init when done_fn is set.
void evl_file_job_init(evl_file_job *fjob, void (*work_fn)(evl_file_job *fjob),
                       void (*done_fn)(evl_file_job *fjob), void *data);

// Queues work_fn(fjob) on a file-job thread; done_fn(fjob) follows on the
// loop. Any thread; done_fn may submit the job again or free it.
// REQUIRES: the job is not queued or running work_fn already.
void evl_file_job_submit(evl_file_job *fjob);

// ---------------------------------------------------------------------------
// Open flags: the runtime's values (not the O_* numbers). Other bits are
// refused with -30.
constexpr uint32_t EVL_O_WRONLY = 0x1;
constexpr uint32_t EVL_O_RDWR = 0x2;
constexpr uint32_t EVL_O_CREAT = 0x100;
constexpr uint32_t EVL_O_TRUNC = 0x200;
constexpr uint32_t EVL_O_EXCL = 0x400;
constexpr uint32_t EVL_O_DIRECT = 0x40000000;

// Bit of a successful open's result: EVL_O_DIRECT was asked, the file system
// refused it (EINVAL) and the file was opened buffered.
constexpr int EVL_OPEN_DIRECT_OFF = 0x1;

// evl_co_file_sync flag: data only (fdatasync); without it fsync.
constexpr uint32_t EVL_SYNC_DATA = 0x1;

// evl_sync_rename flag: fail with -70 when the new name exists.
constexpr uint32_t EVL_RENAME_NOREPLACE = 0x1;

// evl_sync_stat flag: do not follow a final symbolic link (lstat).
constexpr uint32_t EVL_STAT_NOFOLLOW = 0x1;

// ---------------------------------------------------------------------------
// Coroutine file calls (see the thread rules above)

// Opens a regular file with close-on-exec; `mode` applies when it is created.
// Returns 0 or EVL_OPEN_DIRECT_OFF with *fd set, or -30 for bad flags, -25
// for a directory, -30 for any other non-regular file, a mapped error else.
[[nodiscard]] int evl_co_file_open(const char *path, uint32_t flags, mode_t mode, int *fd);

// Reads up to `len` bytes at `off`. Returns the bytes read, fewer than `len`
// only at the end of the file.
int64_t evl_co_file_read(int fd, void *buf, size_t len, uint64_t off);
int64_t evl_co_file_readv(int fd, const struct iovec *iov, unsigned cnt, uint64_t off);

// Writes all bytes at `off`: returns their count, or an error (some bytes
// may have been written then).
int64_t evl_co_file_write(int fd, const void *buf, size_t len, uint64_t off);
int64_t evl_co_file_writev(int fd, const struct iovec *iov, unsigned cnt, uint64_t off);

// fsync, or fdatasync with EVL_SYNC_DATA. Returns 0 or an error.
[[nodiscard]] int evl_co_file_sync(int fd, uint32_t flags);
int evl_co_file_ftruncate(int fd, uint64_t size);
[[nodiscard]] int evl_co_file_getfsize(int fd, uint64_t *size);
int evl_co_file_fstat(int fd, struct stat *st);
// Closes `fd` (also when the result is an error: never close it again).
[[nodiscard]] int evl_co_file_close(int fd);

// Takes or drops a byte-range lock without waiting: `type` F_RDLCK, F_WRLCK
// or F_UNLCK over [offset, offset + len) (len 0: to the end of any size).
// Locks belong to the open file description, so two descriptors opened
// separately conflict even in one process. Returns 0, -22 on a conflict,
// -30 for a bad type or range.
[[nodiscard]] int evl_co_file_lock(int fd, uint64_t offset, uint64_t len, int type);

// Checks that holes can be punched in the file (probes a punch just past its
// end). Returns 0, or -38 when the file system cannot.
[[nodiscard]] int evl_co_file_make_sparse(int fd);
// Frees the storage of [off, off + len) keeping the size; reads there return
// zeros. Returns 0, -38 when not supported. len 0 does nothing.
[[nodiscard]] int evl_co_file_punch_hole(int fd, uint64_t off, uint64_t len);

[[nodiscard]] int evl_co_file_unlink(const char *path);

// File reads of a coroutine on its loop go through the loop's io_uring when
// the kernel offers one, so that they need no worker each; elsewhere, and
// without a ring, they run on a worker. Each loop makes its ring when it is
// created. Off for the whole process with the environment variable
// ZEPX_IO_URING=0, or from the next read on with this call (tests,
// benchmarks).
void evl_io_uring_set_enabled(bool on);
// True when the calling coroutine's loop reads through io_uring.
bool evl_io_uring_active();
// Reads of the calling coroutine's loop in flight through its io_uring.
unsigned evl_io_uring_in_flight();

// ---------------------------------------------------------------------------
// Blocking calls (same results as the coroutine forms)

[[nodiscard]] int evl_sync_open(const char *path, uint32_t flags, mode_t mode, int *fd);
int evl_sync_mkdir(const char *path, mode_t mode);
[[nodiscard]] int evl_sync_rmdir(const char *path);
// Renames; with EVL_RENAME_NOREPLACE an existing new name gives -70.
[[nodiscard]] int evl_sync_rename(const char *oldpath, const char *newpath, uint32_t flags);
// stat, or lstat with EVL_STAT_NOFOLLOW.
[[nodiscard]] int evl_sync_stat(const char *path, uint32_t flags, struct stat *st);
// Removes a name that is not a directory (-25 for a directory).
[[nodiscard]] int evl_sync_unlink(const char *path);
int evl_sync_punch_hole(int fd, uint64_t off, uint64_t len);

// ---------------------------------------------------------------------------
// Directory listings

// One entry. The type comes from the entry itself: a symbolic link is
// reported as a link, never as what it points to.
struct evl_dirent {
    std::string name;
    uint32_t mode = 0;        // st_mode (type and permission bits)
    uint64_t size = 0;        // bytes
    uint64_t alloc_size = 0;  // bytes taken on storage (st_blocks * 512)
    uint64_t mtime_ns = 0;    // modification time, ns since the epoch
    bool is_dir = false;
    bool is_symlink = false;
};

// evl_dirent_first flag: names and types only (from the listing itself;
// mode then holds the type bits, sizes and time are 0).
constexpr uint32_t EVL_DIRENT_NAMES = 0x1;

struct evl_dir;

// Opens a listing of `path` and reads its first entry ("." and ".." are
// skipped). Returns 1 with *dir open and *ent filled; 0 for an empty
// directory and a negative error, both with *dir null.
[[nodiscard]] int evl_dirent_first(const char *path, uint32_t flags, evl_dir **dir, evl_dirent *ent);
// Reads the next entry: 1 with *ent filled, 0 at the end, or an error for
// this entry (the listing stays open; the next call goes on after it).
[[nodiscard]] int evl_dirent_next(evl_dir *dir, evl_dirent *ent);
// Ends a listing; null is ignored.
void evl_dirent_close(evl_dir *dir);

// Coroutine forms.
[[nodiscard]] int evl_co_dirent_first(const char *path, uint32_t flags, evl_dir **dir, evl_dirent *ent);
int evl_co_dirent_next(evl_dir *dir, evl_dirent *ent);
void evl_co_dirent_close(evl_dir *dir);
