// Directory and file handles, the calls through their tables, mode and lock
// texts.
#include "io/archive_io_dir.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// An array of ar_io_vec can be handed over as struct iovec without converting it, so size and both
// field offsets have to match. Reordering or widening a field stops the build here instead of
// corrupting transfers.
static_assert(sizeof(ar_io_vec) == sizeof(struct iovec) && offsetof(ar_io_vec, buf) == offsetof(struct iovec, iov_base) &&
                  offsetof(ar_io_vec, len) == offsetof(struct iovec, iov_len),
              "ar_io_vec is passed to the runtime as struct iovec");

namespace {

// Returns a counted reference to the current context, or null when there is none. The create
// functions store it in the handle, and ar_io_dir_destroy and ar_io_file_free give it back with
// evl_context_put.
evl_context *current_ctx_ref() {
    evl_context *ctx = evl_context_current();
    return ctx ? evl_context_get(ctx) : nullptr;
}

// Bounce buffer for the vector fallbacks: page-aligned, so that it also
// serves files opened for direct I/O.
class bounce_buffer {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up
    // to whole 4096-byte pages: 1 gives 4096, 4097 gives 8192. A length of 0 counts as 1 and still
    // yields one page.
    explicit bounce_buffer(size_t len)
        : p_(static_cast<char *>(std::aligned_alloc(4096, (std::max<size_t>(len, 1) + 4095) & ~size_t(4095)))) {
        if (!p_)
            evl_bug("out of memory for a %zu-byte bounce buffer", len);
    }
    ~bounce_buffer() { std::free(p_); }
    // The destructor frees p_, so a copy would free the same buffer twice.
    bounce_buffer(const bounce_buffer &) = delete;
    bounce_buffer &operator=(const bounce_buffer &) = delete;
    char *get() { return p_; }

private:
    char *p_;
};

// Total length of a vector, or -1 when it does not fit one u32 transfer.
int64_t vec_total(uint32_t count, const ar_io_vec *vec) {
    // The sum is kept in 64 bits and tested after each element: two lengths of 0x80000000 add up
    // to 0x100000000 and give -1, where a 32-bit sum would read 0. An empty vector gives 0.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) {
        total += vec[i].len;
        if (total > UINT32_MAX)
            return -1;
    }
    return int64_t(total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

extern "C" ZEPX_API ar_io_dir *ar_io_dir_create(const char *path) {
    // The zeroed memory leaves every slot of the table null, which the call wrappers below take as
    // "not supported" until a back end fills it in. A null path is stored as "", so the log calls
    // always have a string to print.
    auto *dir = static_cast<ar_io_dir *>(evl_zmalloc(sizeof(ar_io_dir)));
    dir->ctx = current_ctx_ref();
    dir->path = evl_strdup(path ? path : "");
    // This first reference belongs to the caller, who gives it up with ar_io_dir_put.
    dir->refs = 1;
    return dir;
}

// Adds a reference and returns the same handle. The caller must already hold one, because the
// counter lives in the handle's own memory; that held reference is also why relaxed ordering is
// enough for the increment.
extern "C" ZEPX_API ar_io_dir *ar_io_dir_get(ar_io_dir *dir) {
    if (!dir) {
        evl_log(EVL_LOG_ERR, "ar_io_dir_get: no directory given");
        return nullptr;
    }
    int32_t before = __atomic_fetch_add(&dir->refs, 1, __ATOMIC_RELAXED);
    // The fetch returns the count before the addition. A value of 0 or less means the last
    // reference was already dropped, so the increment is taken back and null returned rather than
    // reviving the handle.
    if (before <= 0) {
        __atomic_fetch_sub(&dir->refs, 1, __ATOMIC_RELAXED);
        evl_log(EVL_LOG_ERR, "ar_io_dir_get: directory \"%s\" has no reference left (refs=%d)", dir->path, before);
        return nullptr;
    }
    return dir;
}

extern "C" ZEPX_API void ar_io_dir_put(ar_io_dir *dir) {
    if (!dir)
        return;
    // Release ordering publishes what this thread wrote to the handle, and acquire lets the thread
    // dropping the last reference see all of it before it tears the handle down.
    int32_t before = __atomic_fetch_sub(&dir->refs, 1, __ATOMIC_ACQ_REL);
    if (before <= 0) {
        // One put too many: the handle is not destroyed a second time.
        __atomic_fetch_add(&dir->refs, 1, __ATOMIC_RELAXED);
        evl_log(EVL_LOG_ERR, "ar_io_dir_put: directory \"%s\" has no reference left (refs=%d)", dir->path, before);
        return;
    }
    // Only the caller that takes the count from 1 to 0 goes on, so teardown runs once even when
    // several threads put at the same time.
    if (before != 1)
        return;
    // A back end's destroy slot replaces the default teardown entirely, so the slot itself has to
    // see to the release of the path, the context reference and the handle.
    if (dir->ops.destroy)
        dir->ops.destroy(dir);
    else
        ar_io_dir_destroy(dir);
}

// Releases the base handle once its count is 0. Any other count, negative ones included, is logged
// and leaves the handle untouched, so a freshly created directory has to go through ar_io_dir_put.
extern "C" ZEPX_API void ar_io_dir_destroy(ar_io_dir *dir) {
    if (!dir)
        return;
    if (int32_t refs = __atomic_load_n(&dir->refs, __ATOMIC_ACQUIRE)) {
        evl_log(EVL_LOG_ERR, "ar_io_dir_destroy: directory \"%s\" is still referenced (refs=%d)", dir->path, refs);
        return;
    }
    evl_free(dir->path);
    if (dir->ctx)
        evl_context_put(dir->ctx);
    evl_free(dir);
}

// Unlike a directory, a file handle has no reference count here: it has one owner and ends with a
// single ar_io_file_free.
ar_io_file *ar_io_file_create(const char *path) {
    auto *file = static_cast<ar_io_file *>(evl_zmalloc(sizeof(ar_io_file)));
    file->ctx = current_ctx_ref();
    file->path = evl_strdup(path ? path : "");
    return file;
}

// Releases only the memory and the context reference; the close slot is not called from here.
void ar_io_file_free(ar_io_file *file) {
    if (!file)
        return;
    evl_free(file->path);
    if (file->ctx)
        evl_context_put(file->ctx);
    evl_free(file);
}

// ---------------------------------------------------------------------------
// Mode and lock texts

extern "C" ZEPX_API const char *ar_mode_to_string(uint32_t mode) {
    // The create bit is masked out, so a mode gives the same text with or without it. The texts
    // are literals and must not be freed.
    switch (mode & ~uint32_t(AR_MODE_CREATE)) {
    case AR_MODE_APPEND: return "append";
    case AR_MODE_REWRITE: return "rewrite";
    case AR_MODE_READONLY: return "readonly";
    }
    evl_log(EVL_LOG_ERR, "ar_mode_to_string: unknown archive mode %u", mode);
    return nullptr;
}

// Matches whole, case-sensitive words, so "Append" gives -1, as does null. The create bit has no
// text and is never part of the result.
extern "C" ZEPX_API int ar_mode_from_string(const char *text) {
    if (!text)
        return -1;
    if (std::strcmp(text, "rewrite") == 0)
        return AR_MODE_REWRITE;
    if (std::strcmp(text, "append") == 0)
        return AR_MODE_APPEND;
    if (std::strcmp(text, "readonly") == 0)
        return AR_MODE_READONLY;
    return -1;
}

// Append and rewrite both modify the archive and share the write lock. An unknown mode returns
// AR_E_INVALID in place of a level, so check the result before using it as one.
extern "C" ZEPX_API int32_t ar_mode_to_lock(uint32_t mode) {
    switch (mode & ~uint32_t(AR_MODE_CREATE)) {
    case AR_MODE_READONLY: return AR_LOCK_READ;
    case AR_MODE_APPEND:
    case AR_MODE_REWRITE: return AR_LOCK_WRITE;
    }
    evl_log(EVL_LOG_ERR, "ar_mode_to_lock: unknown archive mode %u", mode);
    return AR_E_INVALID;
}

extern "C" ZEPX_API const char *ar_lock_to_string(int32_t level) {
    switch (level) {
    case AR_LOCK_NONE: return "none";
    case AR_LOCK_READ: return "read";
    case AR_LOCK_WRITE: return "write";
    case AR_LOCK_EXCL: return "excl";
    }
    evl_log(EVL_LOG_ERR, "ar_lock_to_string: unknown lock level %d", level);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Directory calls

int ar_io_dir_opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **listing, ar_error *err) {
    *listing = nullptr;
    if (!dir->ops.opendir)
        return -EVL_ENOTSUP;
    int r = dir->ops.opendir(dir, flags, listing, err);
    // The caller owns a listing only when the result is positive. On 0 or an error, a listing the
    // slot left behind is closed here and the pointer cleared. The closedir slot is called without
    // a test, so a table with opendir must supply it too.
    if (r <= 0 && *listing) {
        dir->ops.closedir(dir, *listing);
        *listing = nullptr;
    }
    return r;
}

int ar_io_dir_readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err) {
    // As in the other wrappers, a missing slot returns -EVL_ENOTSUP and leaves `err` unfilled, so
    // callers must go by the result.
    return dir->ops.readdir ? dir->ops.readdir(dir, listing, err) : -EVL_ENOTSUP;
}

void ar_io_dir_closedir(ar_io_dir *dir, ar_io_listing *listing) {
    if (listing && dir->ops.closedir)
        dir->ops.closedir(dir, listing);
}

int ar_io_dir_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err) {
    *out = nullptr;
    return dir->ops.open_dir ? dir->ops.open_dir(dir, name, out, err) : -EVL_ENOTSUP;
}

int ar_io_dir_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err) {
    *out = nullptr;
    return dir->ops.open_file ? dir->ops.open_file(dir, name, flags, out, err) : -EVL_ENOTSUP;
}

int ar_io_dir_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err) {
    return dir->ops.rename ? dir->ops.rename(dir, old_name, new_name, err) : -EVL_ENOTSUP;
}

int ar_io_dir_unlink(ar_io_dir *dir, const char *name, ar_error *err) {
    return dir->ops.unlink ? dir->ops.unlink(dir, name, err) : -EVL_ENOTSUP;
}

int ar_io_dir_commit_unlinks(ar_io_dir *dir, ar_error *err) {
    // A missing slot counts as success here, unlike in the neighbouring calls, so callers can
    // commit without knowing whether the back end has anything to do.
    return dir->ops.commit_unlinks ? dir->ops.commit_unlinks(dir, err) : 0;
}

int ar_io_dir_stat(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err) {
    return dir->ops.stat ? dir->ops.stat(dir, name, flags, st, err) : -EVL_ENOTSUP;
}

int ar_io_dir_mkdir(ar_io_dir *dir, const char *name, ar_error *err) {
    return dir->ops.mkdir ? dir->ops.mkdir(dir, name, err) : -EVL_ENOTSUP;
}

int ar_io_dir_rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err) {
    return dir->ops.rmdir ? dir->ops.rmdir(dir, name, recursive, err) : -EVL_ENOTSUP;
}

// ---------------------------------------------------------------------------
// File calls

int ar_io_file_get_size(ar_io_file *file, uint64_t *size, ar_error *err) {
    return file->ops.get_size ? file->ops.get_size(file, size, err) : -EVL_ENOTSUP;
}

int64_t ar_io_file_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err) {
    return file->ops.pread ? file->ops.pread(file, buf, len, off, err) : -EVL_ENOTSUP;
}

int64_t ar_io_file_pwrite(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off,
                          ar_error *err) {
    return file->ops.pwrite ? file->ops.pwrite(file, tag, buf, len, off, err) : -EVL_ENOTSUP;
}

// Uses the back end's own vector read if present, otherwise one plain pread through a bounce
// buffer whose bytes are then scattered over the elements.
int64_t ar_io_file_preadv(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *err) {
    if (file->ops.preadv)
        return file->ops.preadv(file, count, vec, off, err);
    if (!file->ops.pread)
        return -EVL_ENOTSUP;
    int64_t total = vec_total(count, vec);
    if (total < 0)
        return -EVL_EINVAL;
    // A single element needs no bounce buffer; the caller's own buffer goes straight to the slot,
    // with whatever alignment it has.
    if (count == 1)
        return file->ops.pread(file, vec[0].buf, uint32_t(total), off, err);
    bounce_buffer bounce{size_t(total)};
    int64_t r = file->ops.pread(file, bounce.get(), uint32_t(total), off, err);
    if (r <= 0)
        return r;
    // A read may be short, so only r bytes are handed out. With elements of 100 and 200 bytes and
    // r = 150, the first gets 100, the second 50, and the rest stays untouched.
    size_t done = 0;
    for (uint32_t i = 0; i < count && done < size_t(r); i++) {
        size_t n = std::min(vec[i].len, size_t(r) - done);
        std::memcpy(vec[i].buf, bounce.get() + done, n);
        done += n;
    }
    return r;
}

int64_t ar_io_file_pwritev(ar_io_file *file, uint8_t tag, uint32_t count, const ar_io_vec *vec, uint64_t off,
                           ar_error *err) {
    if (file->ops.pwritev)
        return file->ops.pwritev(file, tag, count, vec, off, err);
    if (!file->ops.pwrite)
        return -EVL_ENOTSUP;
    int64_t total = vec_total(count, vec);
    if (total < 0)
        return -EVL_EINVAL;
    if (count == 1)
        return file->ops.pwrite(file, tag, vec[0].buf, uint32_t(total), off, err);
    bounce_buffer bounce{size_t(total)};
    // Gathers the elements back to back, so that one pwrite with one tag and offset covers them
    // all: lengths 512 and 1024 land at 0 and 512, and 1536 bytes are written.
    size_t done = 0;
    for (uint32_t i = 0; i < count; i++) {
        std::memcpy(bounce.get() + done, vec[i].buf, vec[i].len);
        done += vec[i].len;
    }
    return file->ops.pwrite(file, tag, bounce.get(), uint32_t(total), off, err);
}

int ar_io_file_sync(ar_io_file *file, uint32_t flags, ar_error *err) {
    return file->ops.sync ? file->ops.sync(file, flags, err) : -EVL_ENOTSUP;
}

int ar_io_file_truncate(ar_io_file *file, uint64_t size, ar_error *err) {
    return file->ops.truncate ? file->ops.truncate(file, size, err) : -EVL_ENOTSUP;
}

int ar_io_file_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err) {
    return file->ops.punch_hole ? file->ops.punch_hole(file, count, ranges, err) : -EVL_ENOTSUP;
}

int ar_io_file_stat(ar_io_file *file, ar_io_stat *st, ar_error *err) {
    return file->ops.stat ? file->ops.stat(file, st, err) : -EVL_ENOTSUP;
}

int ar_io_file_close(ar_io_file *file, ar_error *err) {
    // Close is the one file slot a back end must provide; its absence is asserted, not reported as
    // unsupported.
    evl_assert(file->ops.close);
    return file->ops.close(file, err);
}

int ar_io_file_lock(ar_io_file *file, int32_t level, ar_error *err) {
    return file->ops.lock ? file->ops.lock(file, level, err) : -EVL_ENOTSUP;
}

void ar_io_file_set_log_tag(ar_io_file *file, uint32_t io_nr) {
    // The slot takes a format and its argument, so number 7 becomes "io#7". Without the slot the
    // tag is silently dropped.
    if (file->ops.set_log_tag)
        file->ops.set_log_tag(file, "io#%u", io_nr);
}
