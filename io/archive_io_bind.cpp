// Binding an I/O object to a directory, to a file opened by the caller or
// to a temporary file, the archive lock file and taking the archive lock.
#include "io/archive_io_bind.h"

#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_local.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_timer.h"

#include <string>

namespace {

// Binds the page cache's file index of the object's path; its file number
// becomes the object's number.
void bind_file_index(ar_io *io) {
    // Log lines print this number as io#%u and ar_io_set_file makes it the file's log tag, so
    // io->path has to be set before this call and io->nr is meaningful only after it.
    evl_assert(!io->fpi);
    io->fpi = ar_file_page_index_get_by_name(io->cache, io->path);
    io->nr = io->fpi->file_nr;
}

}  // namespace

void ar_io_set_dir(ar_io *io, ar_io_dir *dir, const char *name, uint32_t mode) {
    evl_assert(!io->dir && !io->name && !io->path);
    io->dir = ar_io_dir_get(dir);
    io->name = evl_strdup(name);
    io->mode = mode & ~uint32_t(AR_MODE_CREATE);
    io->open_time_ms = get_abs_time_ms();
    io->dir_flags = dir->flags;
    // Object storage loses both flags before the tests below. An archive there therefore keeps its
    // name whole, because the volume suffix is stripped only while AR_DIR_VOLUMES is still set.
    if (io->dir_flags & AR_DIR_OBJECT_STORAGE)
        io->dir_flags &= ~uint32_t(AR_DIR_VOLUMES | AR_DIR_ONE_TAG_PER_WRITE);
    if (io->dir_flags & AR_DIR_VOLUMES)
        vol_strip_index(io->name);
    // The ring records written pages for the check after a reopen, so a readonly archive or a
    // directory without AR_DIR_NETWORK does without it. A ring that already exists is kept.
    if ((io->dir_flags & AR_DIR_NETWORK) && io->mode != AR_MODE_READONLY && !io->written_ring)
        io->written_ring =
            static_cast<ar_io_written_page *>(evl_zmalloc(AR_IO_WRITTEN_RING * sizeof(ar_io_written_page)));
    io->rq.read_ahead = !(io->dir_flags & AR_DIR_NO_READAHEAD);
    // This has to follow the flag copy and the suffix stripping: the separator is chosen from
    // io->dir_flags, and the file index below is looked up by this path.
    io->path = evl_asprintf("%s%c%s", dir->path, ar_io_path_sep(io), io->name);
    if (!io->adapt.percent)
        ar_io_set_write_rate(io, io->write_rate.rate);
    bind_file_index(io);
}

int ar_io_set_file(ar_io *io, uint32_t mode, ar_io_file *file) {
    evl_assert(!io->path);
    io->path = evl_strdup(file->path);
    io->mode = mode & ~uint32_t(AR_MODE_CREATE);
    io->open_time_ms = get_abs_time_ms();
    io->rq.read_ahead = 1;
    bind_file_index(io);
    ar_io_file_set_log_tag(file, io->nr);
    uint64_t size = 0;
    // On a failure here no volume refers to the file yet, so it still belongs to the caller.
    // ar_io_set_temp_file relies on that when it closes the file itself.
    int r = ar_io_file_get_size(file, &size, &io->last_error);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "io#%u: failed to obtain size of \"%s\" (evl_err=%d)", io->nr, file->path, r);
        return ar_evl_error(-r);
    }
    ar_io_set_file_vol(io, file, size, 0);
    return 0;
}

void ar_io_set_file_vol(ar_io *io, ar_io_file *file, uint64_t size, uint32_t index) {
    ar_volume *vol = vol_by_index(io, index);
    evl_assert(!vol->file);
    vol->file = file;
    // Both sizes count from the start of the linear space, not of the file: a 10 MiB file on a
    // volume starting at 1 GiB gives 1034 MiB. They are overwritten rather than raised, so with
    // several volumes the last call decides them.
    io->file_size = vol->start + size;
    io->archive_size = vol->start + size;
}

int ar_io_set_temp_file(ar_io *io, const char *dir_path) {
    ar_io_file *file;
    int r = ar_io_open_temp_file(dir_path, &file, &io->last_error);
    if (r < 0)
        return r;
    r = ar_io_set_file(io, AR_MODE_REWRITE, file);
    if (r < 0)
        (void)ar_io_file_close(file, nullptr);  // error path: the failure is already returned
    return r;
}

int ar_io_lock(ar_io *io, int32_t level, ar_error *err) {
    if (io->lock_file)
        return ar_io_lock_file(io, io->lock_file, level, err);
    ar_volume *vol = vol_by_index(io, 0);
    int r = vol_open(io, vol, false, err);
    if (r < 0)
        return r;
    return ar_io_lock_file(io, vol->file, level, err);
}

char ar_io_path_sep(const ar_io *io) { return io->dir_flags & AR_DIR_BACKSLASH ? '\\' : '/'; }

int ar_io_open_temp_file(const char *dir_path, ar_io_file **out, ar_error *err) {
    *out = nullptr;
    uint64_t rnd[2];
    if (evl_get_urandom(rnd, sizeof(rnd)) != 0)
        return AR_E_INTERNAL;
    // Two 64-bit values at 16 hex digits each take 32 characters, plus one for the terminating
    // zero.
    char name[33];
    evl_snprintf(name, sizeof(name), "%016llx%016llx", (unsigned long long)rnd[0], (unsigned long long)rnd[1]);
    std::string tmp_dir = dir_path ? dir_path : evl_get_temp_dir();
    char *path = ar_io_append_local_path(tmp_dir.c_str(), name);
    ar_io_file *file;
    // AR_O_EXCL turns a name that already exists into an error, so the unlink below can only
    // remove the file created here.
    int r = ar_io_open_local_file(path, AR_O_RDWR | AR_O_CREAT | AR_O_EXCL, nullptr, &file, err);
    if (r == 0) {
        r = ar_io_local_unlink_path(path, nullptr, err);
        if (r < 0)
            (void)ar_io_file_close(file, nullptr);  // error path: the failure is already returned
        else
            *out = file;
    }
    // Both outcomes come through here: the path text is needed until the unlink is done and is
    // freed once, whether or not the open succeeded.
    evl_free(path);
    return ar_evl_error(-r);
}

int ar_io_open_lock_file(ar_io *io, bool create, ar_error *err) {
    evl_assert(!io->lock_file && io->dir && io->name);
    char *name = evl_asprintf("%s/%s", io->name, ".lock");
    uint32_t flags = (create ? AR_O_CREAT : 0) | (io->mode != AR_MODE_READONLY ? AR_O_RDWR : 0);
    int r = ar_io_dir_open_file(io->dir, name, flags, &io->lock_file, err);
    evl_free(name);
    return ar_evl_error(-r);
}

int ar_io_lock_file(ar_io *io, ar_io_file *file, int32_t level, ar_error *err) {
    int r = ar_io_file_lock(file, level, err);
    // Any non-negative back-end result counts as success and is flattened to 0. Failures are
    // negative and are negated at the end, since ar_evl_error takes the positive code.
    if (r >= 0)
        return 0;
    if (level == AR_LOCK_NONE)
        evl_log(EVL_LOG_ERR, "io#%u: failed to unlock \"%s\" (evl_err=%d)", io->nr, file->path, r);
    else
        evl_log(level == AR_LOCK_EXCL ? EVL_LOG_INFO : EVL_LOG_ERR,
                "io#%u: failed to acquire %s lock on \"%s\" (evl_err=%d)", io->nr, ar_lock_to_string(level),
                file->path, r);
    return ar_evl_error(-r);
}
