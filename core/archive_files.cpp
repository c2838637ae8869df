// The archives of a directory: search and deletion.
#include "core/archive_stats.h"

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"

#include <zepx/archive.h>

namespace {

// Only volume 0 of an archive counts where volumes are files of their own.
bool is_archive_name(const ar_io_dir *dir, const char *name) {
    if (!archive_check_file_ext(name))
        return false;
    // On object storage the volumes are not files of their own in the listing, so there the
    // extension alone decides.
    bool vol_files = (dir->flags & AR_DIR_VOLUMES) && !(dir->flags & AR_DIR_OBJECT_STORAGE);
    return !vol_files || vol_get_index(name) == 0;
}

// Turns a negative evl result into the library code the callers return, and logs both.
int listing_failed(const char *func, const ar_io_dir *dir, int r) {
    int code = ar_evl_error(-r);
    evl_log(EVL_LOG_ERR, "%s(%s) failed: err=%d (evl_err=%d %s)", func, dir->path, code, r, evl_strerror(r));
    return code;
}

}  // namespace

// Returns 1 with the archive's name in the listing, 0 when there is none, or a negative library
// code.
extern "C" ZEPX_API int archive_find_first(ar_io_dir *dir, ar_io_listing **listing, ar_error *err) {
    if (!dir || !listing) {
        evl_log(EVL_LOG_ERR, "archive_find_first: no directory or place for the listing, rc=%d", AR_E_INVALID);
        return AR_E_INVALID;
    }
    int r = ar_io_dir_opendir(dir, 0, listing, err);
    if (r == 0)
        return 0;
    if (r < 0)
        return listing_failed("archive_find_first", dir, r);
    // Opening the directory already delivers its first entry. It has to be tested here, since
    // archive_find_next begins by reading the following one and would skip it.
    if (is_archive_name(dir, (*listing)->name))
        return 1;
    return archive_find_next(dir, *listing, err);
}

extern "C" ZEPX_API int archive_find_next(ar_io_dir *dir, ar_io_listing *listing, ar_error *err) {
    if (!dir || !listing) {
        evl_log(EVL_LOG_ERR, "archive_find_next: no directory or listing, rc=%d", AR_E_INVALID);
        return AR_E_INVALID;
    }
    // Passes over entries that are not archives, so one call may read many of them before it
    // returns 1, 0 or an error.
    for (;;) {
        int r = ar_io_dir_readdir(dir, listing, err);
        if (r == 0)
            return 0;
        if (r < 0)
            return listing_failed("archive_find_next", dir, r);
        if (is_archive_name(dir, listing->name))
            return 1;
    }
}

// Deletes the archive's volumes through an I/O object of its own, which is closed on success and
// failure alike.
extern "C" ZEPX_API int archive_delete(ar_io_dir *dir, const char *name, ar_error *err) {
    if (!dir || !name) {
        evl_log(EVL_LOG_ERR, "archive_delete: no directory or name, rc=%d", AR_E_INVALID);
        return AR_E_INVALID;
    }
    ar_io io;
    ar_io_init(&io);
    ar_error e;
    ar_error_init(&e);
    ar_io_set_dir(&io, dir, name, AR_MODE_APPEND);
    evl_log(EVL_LOG_INFO, "ar#%u: deleting archive path=\"%s\"", io.nr, io.path);
    int r = 0;
    // Where open files can be deleted, a user of the archive could keep
    // writing into deleted volumes: take the archive from all users first.
    if (io.dir_flags & AR_DIR_UNLINK_OPEN) {
        // The lock needs an open file: the lock file on object storage, volume 0 elsewhere.
        if (io.dir_flags & AR_DIR_OBJECT_STORAGE)
            r = ar_io_open_lock_file(&io, false, &e);
        else
            r = vol_open(&io, vol_by_index(&io, 0), false, &e);
        // With no such file there is nothing to lock. The error is dropped and the deletion still
        // runs, so its result decides.
        if (r == AR_E_FILE_NOT_FOUND) {
            r = 0;
            ar_error_fini(&e);
        } else if (r == 0) {
            // If the exclusive lock is not granted, r stays set and nothing is deleted.
            r = ar_io_lock(&io, AR_LOCK_EXCL, &e);
        }
    }
    if (r == 0)
        r = vol_unlink_all(&io);
    if (r)
        evl_log(EVL_LOG_ERR, "ar#%u: failed to delete archive path=\"%s\", err=%d (%s)", io.nr, io.path, r,
                ar_strerror(r));
    ar_error fin;
    ar_error_init(&fin);
    int f = ar_io_fini(&io, &fin);
    // The close's error is added after the deletion's, matching the returned code, where r goes
    // before f.
    ar_error_keep_first(&e, &fin);
    if (err)
        ar_error_keep_first(err, &e);
    else
        ar_error_fini(&e);
    return r ? r : f;
}
