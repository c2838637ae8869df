// Opening, creating and reopening an archive.
#include "core/archive_open.h"

#include "core/archive.h"
#include "core/archive_content.h"
#include "core/archive_encr.h"
#include "core/archive_commit.h"
#include "core/archive_hdr.h"
#include "core/archive_maps.h"
#include "core/archive_stats.h"
#include "core/archive_witness.h"
#include "core/commit_info.h"
#include "core/write_gate.h"
#include "index/lsm_umap.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_reopen.h"
#include "io/archive_volume.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <zepx/ar_io_depot.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using ull = unsigned long long;

// Lower bound that archive_open_at puts on the punch size of directories with coarse punching.
constexpr uint64_t kMiB = 1024 * 1024;
// As a scan limit this admits commits at all offsets.
constexpr uint64_t kNoLimit = UINT64_MAX;

bool readonly(const archive *ar) { return ar->io.mode == AR_MODE_READONLY; }

// A volume record outside the tree, for the scan of one volume.
struct scan_volume : ar_volume {
    explicit scan_volume(uint32_t idx) {
        evl_co_mutex_init(&lock);
        index = idx;
    }
};

// Feature 0x4 and directory flag 0x80 must agree.
int check_storage_type(archive *ar) {
    // The conversion to bool turns the masked bit into 0 or 1, so that it compares correctly with
    // the bool below.
    bool feature = ar->features & AR_FEATURE_OBJECT_STORAGE;
    if (feature != ar_is_object_storage(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: object storage flag does not match to actual storage type", ar->file_id);
        return AR_E_CORRUPTED;
    }
    return 0;
}

// What the read header sets up in both open paths: the encryption
// callbacks of the index pages, then the witness state (version 7 on).
int after_header_read(archive *ar) {
    // The callbacks go in before the witness state is loaded, because that load reads pages of the
    // witness map, which may be encrypted.
    archive_encr_install_lsm_crypt(ar);
    return ar->version >= 7 ? ar_witness_state_load(ar->witness_map, ar->witness_state) : 0;
}

// Deletes the volume files written after the last commit: those newer than
// the header's last volume.
int unlink_stray_volumes(archive *ar, const uint32_t *indexes, uint32_t found_pos, bool requested) {
    ar_io *io = &ar->io;
    uint32_t last = vol_last(io)->index;
    std::vector<uint32_t> stray;
    if (!requested) {
        // The search lists volumes newest first and found_pos is where the commit was found. With
        // indexes 7, 6, 5, found_pos 2 and last volume 5, volumes 7 and 6 are collected.
        for (uint32_t i = 0; i < found_pos && indexes[i] > last; i++)
            stray.push_back(indexes[i]);
    } else {
        std::vector<ar_vol_dirent> list;
        // For a requested volume or offset the search list has only one element, so the directory
        // is listed anew. This list is walked from its back, highest index first, down to the
        // header's last volume.
        if (int r = vol_enum_dir(io, &list, UINT32_MAX, &io->last_error))
            return r;
        for (auto it = list.rbegin(); it != list.rend() && it->index > last; ++it)
            stray.push_back(it->index);
    }
    for (uint32_t index : stray) {
        int r = vol_unlink(io, index, &io->last_error);
        // A file that is already gone is as good as deleted; other errors stop the open.
        if (r && r != AR_E_FILE_NOT_FOUND)
            return r;
    }
    return 0;
}

// The existing-archive path of the open after the search.
int open_existing(archive *ar, const uint32_t *indexes, uint32_t found_pos, bool requested) {
    // Each step runs only if the ones before it returned 0. The header read comes first because
    // the storage check, the witness state and the list of volumes depend on it.
    ar_io *io = &ar->io;
    int r = archive_hdr_read(ar);
    if (r == 0)
        r = check_storage_type(ar);
    if (r == 0)
        r = after_header_read(ar);
    if (r == 0 && !readonly(ar)) {
        r = unlink_stray_volumes(ar, indexes, found_pos, requested);
        if (r == 0 && vol_last(io)->index != 0)
            r = vol_open(io, vol_by_index(io, 0), true, &io->last_error);
        if (r == 0) {
            // The archive was opened at a chosen commit instead of the newest one. The dirty
            // header makes sure there is something to commit even if nothing else changes.
            if (requested)
                ar->hdr_dirty = 1;
            ar_space_cache_kick(ar);
        }
    }
    if (r == 0)
        r = archive_open_check_upgrade(ar);
    if (r == 0) {
        // The result is 1 when a commit info was written or a new volume was started, and 0 when
        // there was nothing to refresh.
        r = start_new_volume_ro(ar_refresh_ci(ar), ar);
        // The probe is needed only while nothing has been written yet. If the storage denies it,
        // start_new_volume_ro moves the archive on to a fresh volume.
        if (r == 0 && could_be_write_protected(io)) {
            evl_log(EVL_LOG_INFO, "ar#%u: R/O: writing checkpoint to make sure archive is writable...",
                    ar->file_id);
            r = start_new_volume_ro(write_checkpoint(ar), ar);
        }
    }
    // Positive results only say that something was written; the caller expects 0.
    return r < 0 ? r : 0;
}

// The new-archive path of the open after the search.
int open_new(archive *ar) {
    // A read-only open of an empty single volume also gets here. It skips the identity and gets
    // only its maps, as an empty archive.
    if (!readonly(ar)) {
        // Set before the first step that can fail, so an open that breaks off already carries the
        // flag when archive_fini runs.
        ar->io.flags |= AR_IO_UNLINK_ON_FINI;
        ar->hdr_dirty = 1;
        ar->ctime_ms = ar_get_time_ms(ar);
        if (evl_get_urandom(ar->uuid, sizeof(ar->uuid)) != 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: failed to generate archive uuid", ar->file_id);
            return AR_E_INTERNAL;
        }
        (void)ar_io_set_split_size(&ar->io, ar->io.split_size);  // cannot fail: the value the setter accepted
    }
    archive_io_bind_page_cache(ar);
    archive_maps_create(ar);
    // A new archive normally has no header offset yet, in which case this returns 0 without
    // writing.
    int r = ar_refresh_ci(ar);
    return r < 0 ? r : 0;
}

// Both paths: the space check, merges of the unused-space map, the periodic
// timer, the counts and the opened flag.
void open_complete(archive *ar) {
    ar_space_usage usage;
    archive_get_space_usage(ar, &usage);
    (void)check_space_usage(ar, &usage);  // the mismatch is logged; the open goes on
    // archive_maps_create left the automatic merges of this map suspended; they start only now
    // that the open has succeeded.
    lsm_automerge_resume(ar->unused_map);
    ar_update_bottleneck(ar);
    ar_opened_archives++;
    if (!readonly(ar))
        ar_writable_list_add(ar);
    ar->opened = 1;
}

// Moves the calling coroutine into the I/O object's context; returns the
// caller's own (referenced).
evl_context *enter_io_context(archive *ar) {
    // The reference keeps the caller's context alive while the coroutine runs elsewhere.
    // archive_open_finish switches back and drops it, so each path after this call must end there.
    evl_context *caller = evl_context_get(evl_context_current());
    evl_co_set_ctx(ar->io.ctx);
    return caller;
}

// Guards the list below and the pinned archive. It is a thread mutex, so no coroutine may suspend
// while holding it.
std::mutex writable_lock;
std::list<archive *> &writable_list() {
    static auto *list = new std::list<archive *>;  // never destroyed: closes may run during exit
    return *list;
}

}  // namespace

// ---- Volume search and commit scan ---------------------------------------------------

int ar_vol_find_range(ar_io *io, std::vector<uint32_t> *indexes, ar_error *err) {
    int r = vol_enum(io, indexes, UINT32_MAX, err);
    if (r < 0)
        return r;
    // An empty directory is reported as volume 0, which lets the search treat a new archive and a
    // lone volume 0 in the same way. Callers can rely on at least one element.
    if (indexes->empty())
        indexes->push_back(0);
    return 0;
}

int archive_open_search(archive *ar, std::vector<uint32_t> *list, bool create, uint32_t *found_pos,
                        int32_t volume, int64_t offset, ar_error *err) {
    ar_io *io = &ar->io;
    // A volume of -1 means none was chosen. Choosing one limits the search to that volume and
    // rules out creation.
    bool requested = volume != -1;
    if (!requested) {
        int r = ar_vol_find_range(io, list, err);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: failed to find archive files: %d %s", ar->file_id, r, ar_strerror(r));
            return r;
        }
    } else {
        list->assign(1, uint32_t(volume));
    }
    const uint32_t *indexes = list->data();
    *found_pos = 0;
    // An offset alone names no volume, so it is accepted only if there is just one. From then on
    // it counts as a request.
    if (offset != -1 && !requested) {
        if (list->size() > 1) {
            evl_log(EVL_LOG_ERR, "ar#%u: archive volume for open_at is undefined", ar->file_id);
            return AR_E_INVALID;
        }
        requested = true;
    }
    const uint64_t limit = offset >= 0 ? uint64_t(offset) : kNoLimit;
    const uint32_t n = uint32_t(list->size());
    const bool object = ar_is_object_storage(ar);
    const bool single = n == 1 && indexes[0] == 0;
    // Creation is allowed only where no other volume exists: the list must be volume 0 alone, the
    // mode writable, and no volume or offset requested.
    create = create && single && !readonly(ar) && !requested;

    if (object) {
        // Object storage is locked before the first volume is read, so the scan does not look at
        // an archive that another holder of the lock is changing.
        int r = ar_io_open_lock_file(io, create, err);
        if (r == 0)
            r = ar_io_lock(io, ar_mode_to_lock(io->mode), err);
        if (r < 0)
            return r;
    }

    // Volumes are tried newest first and the first usable commit wins. The result is 0 with
    // found_pos set for an existing archive, 1 for a new one, and negative for an error.
    for (uint32_t i = 0; i < n; i++) {
        scan_volume vol(indexes[i]);
        int r = vol_open(io, &vol, create && !object, err);
        if (r == 0) {
            int sr = ar_scan_last_good_ci(ar, &vol, requested ? limit : kNoLimit, hdr_check_candidate);
            // The scan's file is closed on all outcomes, before the results are looked at. If both
            // fail, the error of the scan is returned.
            int cr = vol.file ? vol_close(&vol, err) : 0;
            if (sr < 0)
                return sr;
            if (cr < 0)
                return cr;
            // An empty lone volume 0 counts as a new archive, and the scan's own result is passed
            // on. A non-empty one without a commit goes on to the error after the loop.
            if (sr == 0 || (single && io->file_size == 0 && !object)) {
                *found_pos = i;
                return sr;
            }
            continue;
        }
        if (r == AR_E_FILE_NOT_FOUND) {
            // Nothing is created in object storage at this point: only the sizes and boundaries of
            // the new archive are set up in memory.
            if (object && create) {
                ar->features |= AR_FEATURE_OBJECT_STORAGE;
                vol_by_index(io, 0);
                (void)ar_io_set_split_size(io, io->split_size);  // cannot fail: the value the setter accepted
                const uint64_t split = io->split_size;
                io->meta_tail = split;
                // Data objects are named from page 2^48 on.
                io->data_meta_boundary = (0x0FFFFFFFFFFFFFFFull / split + 1) * split;
                io->file_size = io->archive_size = io->data_meta_boundary;
                *found_pos = i;
                return 1;
            }
            if (requested)
                evl_log(EVL_LOG_ERR, "ar#%u: archive volume %u is not found", ar->file_id, indexes[i]);
            // With several volumes listed, one that disappeared since the listing is passed over.
            // A requested or lone volume has no substitute, so its error is returned.
            if (!requested && !single)
                continue;
        }
        return r;
    }
    // Reached when volumes could be read but none held a commit. The list runs downwards, so its
    // last element is the oldest volume tried.
    evl_log(EVL_LOG_ERR, "ar#%u: can't find header in %u volumes (last=%u, create=%d), aborting", ar->file_id, n,
            indexes[n - 1], int(create));
    return AR_E_CORRUPTED;
}

// ---- Format gate ---------------------------------------------------------------------

int archive_open_check_upgrade(archive *ar) {
    if (ar->version == AR_VERSION)
        return 0;
    // Done ahead of the read-only return, because readers need the totals as well.
    if (ar->version < 2) {
        // Older formats kept no totals: they are the sums over the slices.
        if (int r = ar_slice_compat_sum_sizes(ar, &ar->user_bytes, &ar->compressed_bytes))
            return r;
    }
    if (readonly(ar))
        return 0;
    // Version 7 can be written as it is: without permission to upgrade it simply stays at 7.
    // Versions up to 6 cannot, so a writable open of them fails without that permission.
    if (ar->version == 7) {
        if (ar->flags & AR_FLAG_ALLOW_UPGRADE)
            ar->flags |= AR_FLAG_UPGRADE_PENDING;
        return 0;
    }
    if (ar->version <= 6) {
        if (!(ar->flags & AR_FLAG_ALLOW_UPGRADE)) {
            evl_log(EVL_LOG_ERR, "Upgrade is not allowed (archive version %d)", int(ar->version));
            return AR_E_READ_ONLY;
        }
        // The conversion itself is left to archive_format_upgrade. Until then the flag also keeps
        // ar_refresh_ci from writing.
        ar->flags |= AR_FLAG_UPGRADE_PENDING;
    }
    return 0;
}

int archive_format_upgrade(archive *ar) {
    if (!(ar->flags & AR_FLAG_UPGRADE_PENDING))
        return 0;
    // Cleared before any work, so the conversion is entered once and the commit at the end no
    // longer sees it pending.
    ar->flags &= ~AR_FLAG_UPGRADE_PENDING;
    ar_transaction_start(ar);
    // Below version 3 the has-links flags of the current slice's items
    // (set_has_links_compat) join here with the item layer.
    if (ar->version < 6) {
        if (int r = ar_slice_compat_set_last_segment(ar)) {
            // Both error exits finish the transaction with their error, which releases the lock
            // and keeps the error as the archive's write error.
            ar_transaction_finish(ar, r);
            return r;
        }
    }
    if (ar->version < 8 && ar->dedup) {
        evl_log(EVL_LOG_INFO, "ar#%u: Upgrade ver.7: create golomb filter", ar->file_id);
        // Every level written anew gets its filter.
        if (int r = ar_move_tree_locked(ar, ar->dedup_map)) {
            ar_transaction_finish(ar, r);
            return r;
        }
    }
    // Raised only after all conversion steps have succeeded; the steps above choose their work by
    // the old number.
    ar->version = archive_hdr_version(ar);
    ar->hdr_dirty = 1;
    ar_transaction_finish(ar, 0);
    // The commit needs the transaction lock exclusively, so the shared hold has to be released
    // first or it would wait for itself.
    return commit(ar, "open_compat", 0);
}

// ---- Commit info at open and write-protected storage --------------------------------------

int write_checkpoint(archive *ar) {
    // The mutex covers only the writing of the commit info. The sync follows after the release, so
    // other writers are not held up by it.
    evl_co_mutex_lock(&ar->space.write_lock);
    int r = ar_ci_commit(ar);
    evl_co_mutex_unlock(&ar->space.write_lock);
    if (r == 0)
        r = ar_io_write_sync(&ar->io);
    // Success is 1, not 0, so that callers can tell a written checkpoint from the 0 of
    // ar_refresh_ci, which means that none was needed.
    return r < 0 ? r : 1;
}

int ar_refresh_ci(archive *ar) {
    // Four cases need no refresh: a directory not on a network, a read-only archive, one without a
    // header so far, and one waiting for its format upgrade.
    if (!(ar->io.dir_flags & AR_DIR_NETWORK) || readonly(ar) || ar->cur_hdr_offs == AR_OFFS_NONE ||
        (ar->flags & AR_FLAG_UPGRADE_PENDING))
        return 0;
    return write_checkpoint(ar);
}

void reset_write_error(archive *ar) {
    ar_io *io = &ar->io;
    // Forgetting an error is sound only when no write is queued or running and no reopen is under
    // way; otherwise a late failure would land in the cleared state.
    evl_assert(!io->write_bytes && !io->meta_bytes && !io->in_progress && !io->reopen_co);
    ar->write_error = 0;
    io->write_error = 0;
    io->reopen_result = 0;
    ar_error_fini(&io->last_error);
    ar_error_fini(&io->reopen_err);
    if (!io->vols.empty())
        vol_last(io)->written = 0;
}

// Wraps the result of a write: success and unrelated errors pass through unchanged. Only an
// access-denied error is turned into a new volume at the tail, reported as 1.
int start_new_volume_ro(int result, archive *ar) {
    if (result >= 0 || !err_is_access_denied(result, &ar->io, &ar->io.last_error))
        return result;
    // The test above reads last_error and this call clears it, so the order cannot be swapped. The
    // old error has to go before the new volume can be started.
    reset_write_error(ar);
    evl_log(EVL_LOG_INFO, "ar#%u: R/O: archive is write protected, starting new volume", ar->file_id);
    if (int r = vol_start_new_at_tail(&ar->io, &ar->io.last_error))
        return r;
    // The chain belonged to the volume that refused the write, so it starts anew with the new
    // volume.
    ar_space_reset_chain(ar);
    return 1;
}

// ---- Entry points ----------------------------------------------------------------------------

int archive_open_finish(int result, archive *ar, uint32_t mode, evl_context *caller_ctx, ar_error *error) {
    // Success and failure both end here. The coroutine returns to its caller's context before
    // anything else, and the reference from enter_io_context is dropped.
    evl_co_set_ctx(caller_ctx);
    evl_context_put(caller_ctx);
    if (result < 0) {
        // Logged before archive_fini, because the line takes path and uuid from the archive. The
        // path can still be null if the open failed early.
        evl_log(EVL_LOG_ERR, "ar#%u: failed to open archive path=\"%s\" mode=%s uuid=%s, err=%d (%s)",
                ar->file_id, ar->io.path ? ar->io.path : "", ar_mode_to_string(mode), ar_uuid_hex(ar->uuid).str,
                result, ar_strerror(result));
        (void)archive_fini(ar, error);  // the open's error is the one returned
        return result;
    }
    evl_log(EVL_LOG_INFO, "ar#%u: opened archive path=\"%s\"", ar->file_id, ar->io.path);
    char desc[512];
    archive_desc_str(desc, sizeof(desc), ar);
    evl_log(EVL_LOG_INFO, "ar#%u: archive %s", ar->file_id, desc);
    ar_show_space_usage(EVL_LOG_INFO, ar);
    return result;
}

namespace {

// Why an open is refused before anything is touched, or NULL. A refused open
// leaves the archive as it was: it can still be opened or freed.
const char *open_refusal(const archive *ar, uint32_t mode) {
    if (ar->opened)
        return "the archive is open already";
    // A set path shows an earlier attempt, even a failed one. Such an archive cannot be used for a
    // second open.
    if (!ar->io.ctx || ar->io.path)
        return "the archive was opened before, free it";
    // The create flag is masked out first; what is left must be a known mode. Any other high bit
    // makes the number too large and is refused as well.
    if ((mode & ~uint32_t(AR_MODE_CREATE)) > AR_MODE_READONLY)
        return "unknown mode";
    if (!evl_context_current())
        return "must be called inside a runtime coroutine";
    return nullptr;
}

int refuse_open(const archive *ar, const char *func, const char *why, uint32_t mode) {
    // Accepts a null archive, which is logged as number 0. Unlike the failures after the checks, a
    // refusal does not call archive_fini.
    evl_log(EVL_LOG_ERR, "ar#%u: %s: %s (mode=%#x), rc=%d", ar ? ar->file_id : 0, func, why, mode, AR_E_INVALID);
    return AR_E_INVALID;
}

}  // namespace

extern "C" ZEPX_API int archive_open_at(archive *ar, ar_io_dir *dir, const char *name, uint32_t mode, int32_t volume,
                                        int64_t offset, ar_error *error) {
    if (!ar || !dir || !name)
        return refuse_open(ar, __func__, !ar ? "no archive given" : !dir ? "no directory given" : "no name given", mode);
    if (const char *why = open_refusal(ar, mode))
        return refuse_open(ar, __func__, why, mode);
    // The flag is read before the next line cuts the mode down to its low byte.
    const bool create = mode & AR_MODE_CREATE;
    mode &= 0xFF;
    // From here on a failure ends in archive_fini, and the archive cannot be opened again.
    if (mode == AR_MODE_REWRITE) {
        // Append-only storage (the depot) cannot rewrite in place either.
        if ((dir->flags & (AR_DIR_OBJECT_STORAGE | AR_DIR_SERIAL_READS)) || ar_io_is_depot_dir(dir)) {
            evl_log(EVL_LOG_ERR, "rewrite mode is not supported by \"%s\", rc=%d", dir->path, AR_E_NOT_SUPPORTED);
            (void)archive_fini(ar, error);  // the refusal is the error returned
            return AR_E_NOT_SUPPORTED;
        }
        if (ar->io.flags & AR_IO_RO_VOLUMES) {
            evl_log(EVL_LOG_ERR, "rewrite mode is not supported on write-protected storage \"%s\", rc=%d", dir->path,
                    AR_E_NOT_SUPPORTED);
            (void)archive_fini(ar, error);  // the refusal is the error returned
            return AR_E_NOT_SUPPORTED;
        }
    }
    ar_io *io = &ar->io;
    ar_io_set_dir(io, dir, name, mode);
    ar->file_id = io->nr;
    // Storage that frees space only in large units gains nothing from small holes, so the minimum
    // is raised to 1 MiB. A larger configured value stays.
    if ((io->dir_flags & AR_DIR_COARSE_PUNCH) && ar->punch_min_range < kMiB)
        ar->punch_min_range = kMiB;

    evl_context *caller = enter_io_context(ar);
    evl_log(EVL_LOG_INFO, "ar#%u: opening archive path=\"%s\" in %s mode%s", ar->file_id, io->path,
            ar_mode_to_string(mode), create && mode != AR_MODE_READONLY ? " (create)" : "");
    evl_assert(!ar->opened);

    std::vector<uint32_t> indexes;
    uint32_t found_pos = 0;
    int r = archive_open_search(ar, &indexes, create, &found_pos, volume, offset, &io->last_error);
    if (r < 0)
        return archive_open_finish(r, ar, mode, caller, error);
    if (ar_is_object_storage(ar))
        cumulo_history_create(ar);
    // The search result picks the path: 1 builds a new archive, 0 reads the one found. The last
    // argument uses the same test for a request as the search does.
    r = r == 1 ? open_new(ar) : open_existing(ar, indexes.data(), found_pos, volume != -1 || offset != -1);
    if (r == 0)
        open_complete(ar);
    return archive_open_finish(r, ar, mode, caller, error);
}

extern "C" ZEPX_API int archive_open(archive *ar, ar_io_dir *dir, const char *name, uint32_t mode, ar_error *error) {
    // With -1 for both volume and offset the newest commit is opened.
    return archive_open_at(ar, dir, name, mode, -1, -1, error);
}

extern "C" ZEPX_API int archive_open_single_file(archive *ar, ar_io_file *file, int64_t offset, ar_error *error) {
    if (!ar || !file)
        return refuse_open(ar, __func__, !ar ? "no archive given" : "no file given", AR_MODE_READONLY);
    if (const char *why = open_refusal(ar, AR_MODE_READONLY))
        return refuse_open(ar, __func__, why, AR_MODE_READONLY);
    evl_log(EVL_LOG_INFO, "ar#%u: opening archive path=\"%s\"", ar->file_id, file->path ? file->path : "");
    ar_io *io = &ar->io;
    evl_context *caller = enter_io_context(ar);
    int r = ar_io_set_file(io, AR_MODE_READONLY, file);
    ar->file_id = io->nr;
    if (r == 0) {
        // There is no volume search: the given file is volume 0, and the offset, if not negative,
        // limits the scan.
        r = ar_scan_last_good_ci(ar, vol_by_index(io, 0), offset >= 0 ? uint64_t(offset) : kNoLimit,
                                 hdr_check_candidate);
        // No commit is an error here even for an empty file, since a read-only single file can
        // never become a new archive.
        if (r == 1) {
            evl_log(EVL_LOG_ERR, "ar#%u: no commit info found in \"%s\"", ar->file_id, io->path);
            r = AR_E_CORRUPTED;
        }
    }
    if (r == 0)
        r = archive_hdr_read(ar);
    if (r == 0)
        r = check_storage_type(ar);
    if (r == 0)
        r = after_header_read(ar);
    // In read-only mode this can only add up the totals of formats below version 2; no upgrade is
    // scheduled.
    if (r == 0)
        r = archive_open_check_upgrade(ar);
    if (r == 0)
        open_complete(ar);
    return archive_open_finish(r, ar, AR_MODE_READONLY, caller, error);
}

// ---- Reopen callback -------------------------------------------------------------------------

namespace {

// A zero-filled archive object that receives one commit info.
struct scratch_archive {
    archive *ar;
    // The reopen reads a commit info into this object, so the live archive stays untouched until
    // the comparison has passed. Only file id, mode, directory flags and number are copied.
    explicit scratch_archive(const archive *from) : ar(new (evl_zmalloc(sizeof(archive))) archive()) {
        ar->file_id = from->file_id;
        ar->io.mode = from->io.mode;
        ar->io.dir_flags = from->io.dir_flags;
        ar->io.nr = from->io.nr;
    }
    ~scratch_archive() {
        (void)vol_free_all(&ar->io);  // scratch volumes are only read
        ar_error_fini(&ar->io.last_error);
        // The object was built in memory from evl_zmalloc, so it is destroyed by hand and then
        // given back with evl_free.
        ar->~archive();
        evl_free(ar);
    }
    scratch_archive(const scratch_archive &) = delete;
    scratch_archive &operator=(const scratch_archive &) = delete;
};

// The checks of a commit info found by the reopen: 0 or -5019 (logged).
int reopen_check(const archive *ar, const archive *found) {
    const int rc = AR_E_CHANGED;
    // A different uuid means that another archive now lies under the same path, whatever the mode.
    if (memcmp(found->uuid, ar->uuid, sizeof(ar->uuid)) != 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: uuid changed: was %s now %s, error: %d %s", ar->file_id,
                ar_uuid_hex(ar->uuid).str, ar_uuid_hex(found->uuid).str, rc, ar_strerror(rc));
        return rc;
    }
    if (readonly(ar)) {
        uint64_t seq = found->next_hdr_reuse_seq;
        // A reader accepts its current sequence or the announced next one, where 0 means none is
        // announced. With 5 and 6 known, 5 and 6 pass and 7 fails; with 5 and 0 only 5 passes.
        if (seq != ar->next_hdr_reuse_seq && !(ar->next_reuse_seq && seq == ar->next_reuse_seq)) {
            evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: reuse_seq changed: was %llu/%llu current %llu, error: %d %s",
                    ar->file_id, ull(ar->next_hdr_reuse_seq), ull(ar->next_reuse_seq), ull(seq), rc, ar_strerror(rc));
            return rc;
        }
        return 0;
    }
    const uint8_t *wid = found->prev_write_id;
    // A writer accepts its own write id or the one before it, as its last commit may not have
    // reached the storage. Any other id comes from a different writer.
    if (memcmp(wid, ar->write_ids, 16) != 0 && memcmp(wid, ar->prev_write_id, 16) != 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: reopen failed: write id changed: was %s/%s current %s, error: %d %s", ar->file_id,
                ar_uuid_hex(ar->write_ids).str, ar_uuid_hex(ar->prev_write_id).str, ar_uuid_hex(wid).str, rc,
                ar_strerror(rc));
        return rc;
    }
    // An equal or older sequence fits a lost last write. A newer one was not written by this
    // archive object.
    if (found->ci_seq > ar->ci_seq) {
        evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: current ci_seq %llu is too new (must be %llu), error: %d %s",
                ar->file_id, ull(found->ci_seq), ull(ar->ci_seq), rc, ar_strerror(rc));
        return rc;
    }
    return 0;
}

}  // namespace

int archive_io_reopen(ar_io *io) {
    archive *ar = io->owner;
    std::vector<uint32_t> indexes;
    int r = ar_vol_find_range(io, &indexes, &io->reopen_err);
    const uint32_t count = uint32_t(indexes.size());
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: failed to find archive files: %d %s", ar->file_id, r,
                ar_strerror(r));
        return r;
    }
    scratch_archive scratch(ar);
    // The result that stands if no volume holds a checkpoint.
    r = AR_E_CORRUPTED;
    uint32_t i = 0;
    // As in the open, newest volume first. Only a volume without a checkpoint leads to the next
    // one; other outcomes end the loop.
    for (; i < count; i++) {
        const uint32_t index = indexes[i];
        scan_volume vol(index);
        int orc = vol_open(io, &vol, false, &io->reopen_err);
        if (orc < 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: failed to open volume %u: %d %s", ar->file_id, index, orc,
                    ar_strerror(orc));
            r = orc;
            break;
        }
        int sr = ar_scan_last_ci(scratch.ar, &vol, kNoLimit);
        if (sr < 0) {
            // Losing write access to a volume is reported as a changed archive, not as a read-only
            // one.
            if (sr == AR_E_READ_ONLY) {
                sr = AR_E_CHANGED;
                evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: can't open volume %u for write", ar->file_id, index);
            } else {
                evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: failed to read volume %u: %d %s", ar->file_id, index, sr,
                        ar_strerror(sr));
            }
            (void)vol_close(&vol, nullptr);  // read-only: a failed close loses nothing
            r = sr;
            break;
        }
        if (sr == 1) {
            evl_log(EVL_LOG_DEBUG7, "ar#%u: reopen: failed to find checkpoint in volume %u", ar->file_id, index);
            (void)vol_close(&vol, nullptr);  // read-only: a failed close loses nothing
            r = AR_E_CORRUPTED;
            continue;
        }
        r = reopen_check(ar, scratch.ar);
        if (r == 0) {
            ar_volume *last = vol_last(io);
            // The checkpoint lies in a volume newer than the last one this object knows, so the
            // scanned file has no record to go to. The known last volume is opened instead.
            if (index > last->index) {
                r = vol_open(io, last, false, &io->reopen_err);
                if (r < 0)
                    evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: failed to open volume %u: %d %s", ar->file_id,
                            last->index, r, ar_strerror(r));
            } else {
                ar_volume *own = vol_by_index(io, index);
                evl_assert(!own->file);
                // The file just checked is handed over, not opened a second time, so nothing can
                // change between check and use. Clearing the scan's pointer keeps the close below
                // from closing it.
                own->file = vol.file;
                vol.file = nullptr;
            }
        }
        if (vol.file)
            (void)vol_close(&vol, nullptr);  // read-only: a failed close loses nothing
        break;
    }
    // The counter reaches the end only if no volume had a checkpoint; the breaks above have logged
    // their own failures.
    if (i == count)
        evl_log(EVL_LOG_ERR, "ar#%u: reopen failed: archive header not found: %d %s", ar->file_id, r,
                ar_strerror(r));
    return r;
}

// ---- Punching the deallocated space again -----------------------------------------------------

namespace {

constexpr uint32_t kResparseBatch = 1024;

// Gathers holes of one volume so that they are punched in groups of up to 1024. Offsets are
// relative to the volume, so the batch must be flushed before vol changes.
struct hole_batch {
    ar_io *io = nullptr;
    ar_volume *vol = nullptr;
    ar_io_range ranges[kResparseBatch];
    uint32_t count = 0;
    uint64_t end = UINT64_MAX;  // of the last range, in the volume
};

int batch_flush(hole_batch *b) {
    // Also covers the first flush of a new batch, when no volume is set yet.
    if (b->count == 0)
        return 0;
    ar_io *io = b->io;
    ar_volume *vol = b->vol;
    int r = vol_open(io, vol, false, &io->last_error);
    // A volume whose file is gone has no space left to give back, so this counts as success.
    if (r == AR_E_NOT_FOUND || r == AR_E_FILE_NOT_FOUND) {
        r = 0;
    } else if (r == 0) {
        if (!vol->file->ops.punch_hole) {
            r = AR_E_NOT_SUPPORTED;
        } else {
            uint64_t size = 0;
            int sr = ar_io_file_get_size(vol->file, &size, &io->last_error);
            if (sr < 0) {
                r = ar_evl_error(-sr);
            } else {
                uint32_t n = b->count;
                // Ranges are in ascending order, so those beyond the end of the file are at the
                // back. With size 12288 and ranges 0+4096, 8192+8192 and 20480+4096, the third is
                // dropped and the second is cut to 4096.
                while (n && b->ranges[n - 1].offset >= size)
                    n--;
                if (n && b->ranges[n - 1].offset + b->ranges[n - 1].length > size)
                    b->ranges[n - 1].length = size - b->ranges[n - 1].offset;
                if (n) {
                    int pr = ar_io_file_punch_hole(vol->file, n, b->ranges, &io->last_error);
                    r = pr < 0 ? ar_evl_error(-pr) : 0;
                    vol->written = 1;
                }
                if (r == 0)
                    evl_log(EVL_LOG_INFO, "punched %u holes in vol %u", n, vol->index);
            }
        }
    }
    // The batch is emptied on errors too, so a failed group is not tried again by the final flush.
    b->count = 0;
    b->end = UINT64_MAX;
    return r;
}

// Adds [offset, offset + len) of the linear space, inside b->vol.
int batch_add(hole_batch *b, uint64_t offset, uint64_t len) {
    uint64_t at = offset - b->vol->start;
    // Touching holes become one range. In a volume starting at 1048576, a hole at 1056768 of 4096
    // bytes ends at 12288; the next at 1060864 starts right there and makes the range 8192 long.
    if (b->count && at == b->end) {
        b->ranges[b->count - 1].length += len;
        b->end += len;
        return 0;
    }
    if (b->count == kResparseBatch)
        if (int r = batch_flush(b))
            return r;
    b->ranges[b->count++] = {at, len};
    b->end = at + len;
    return 0;
}

}  // namespace

extern "C" ZEPX_API int archive_resparse(archive *ar) {
    if (ar && ar_is_object_storage(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't resparse object storage", ar->file_id);
        return AR_E_INVALID;
    }
    if (!ar || !ar->opened) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_resparse: the archive is not open, rc=%d", ar ? ar->file_id : 0,
                AR_E_INVALID);
        return AR_E_INVALID;
    }
    ar_io *io = &ar->io;
    // On the heap, because 1024 ranges are a lot for a coroutine stack.
    auto batch = std::make_unique<hole_batch>();
    batch->io = io;
    int first = 0;
    // Held from before the iterator is set up until the last hole is punched and the iterator
    // released.
    evl_co_mutex_lock(&ar->space.lock);
    lsm_umap_iter it;
    lsm_umap_iter_init(ar->unused_map, &it);
    // Positive means an extent was found, 0 the end of the map, negative an error.
    int lr = lsm_umap_lookup_ge(&it, 0);
    while (lr > 0 && first == 0) {
        const umap_ext p = it.ext;
        if (p.flag == UMAP_FLAG_DEALLOCATED) {
            uint64_t offset = p.offset * 4096;
            // Widened before the multiplication, so the byte count is computed in 64 bits.
            uint64_t len = uint64_t(p.len) * 4096;
            while (len && first == 0) {
                ar_volume *vol = vol_find(io, offset);
                // Holes gathered so far belong to the old volume and are punched before the
                // switch.
                if (batch->vol != vol) {
                    first = batch_flush(batch.get());
                    batch->vol = vol;
                }
                const ar_volume *next = vol_next(io, vol);
                // An extent can run across a volume border and is cut there. With the next volume
                // at 1048576, an extent at 1040384 of 16384 bytes gives a piece of 8192, and the
                // other 8192 follow in the next round.
                uint64_t piece = next && offset + len > next->start ? next->start - offset : len;
                if (first == 0)
                    first = batch_add(batch.get(), offset, piece);
                if (piece < len) {
                    if (first == 0)
                        first = batch_flush(batch.get());
                    evl_assert(next != vol && next->start == offset + piece);
                }
                offset += piece;
                len -= piece;
            }
        }
        if (first == 0)
            lr = lsm_umap_lookup_next(&it);
    }
    if (lr < 0 && first == 0)
        first = lr;
    // What is still gathered is punched even after an error, but the first error is the one
    // returned.
    int fr = batch->vol ? batch_flush(batch.get()) : 0;
    if (first == 0)
        first = fr;
    lsm_umap_iter_release(&it);
    evl_co_mutex_unlock(&ar->space.lock);
    return first;
}

// ---- The list of writable archives ---------------------------------------------------------------

namespace {

// The archive the global flusher is visiting (guarded by writable_lock), and
// an event signaled while it visits none.
archive *writable_pinned;
evl_co_event &unpinned_event() {
    // Starts out signaled, because nothing is pinned at first. The static initializer runs once,
    // even with several threads.
    static evl_co_event *ev = [] {
        auto *e = new evl_co_event;  // never destroyed, as the list
        evl_co_event_init(e, false);
        evl_co_event_signal(e);
        return e;
    }();
    return *ev;
}

}  // namespace

void ar_writable_list_add(archive *ar) {
    std::lock_guard<std::mutex> g(writable_lock);
    writable_list().push_back(ar);
}

void ar_writable_list_remove(archive *ar) {
    // The pin can be taken again between the wake-up and the lock, so the test is repeated. The
    // wait lies outside the guard: ar_writable_list_unpin needs the mutex to end it.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(writable_lock);
            if (writable_pinned != ar) {
                // Does nothing for an archive that is not in the list, such as one opened
                // read-only.
                writable_list().remove(ar);
                return;
            }
        }
        (void)evl_co_event_wait_timeout(&unpinned_event(), EVL_NO_TIMEOUT);  // no time-out: always 0
    }
}

archive *ar_writable_list_pin_first() {
    std::lock_guard<std::mutex> g(writable_lock);
    evl_assert(!writable_pinned);
    if (writable_list().empty())
        return nullptr;
    // The pin outlasts the mutex: ar_writable_list_remove of this archive waits until it is
    // undone, so the archive stays listed during the visit. Only one pin can exist at a time.
    writable_pinned = writable_list().front();
    evl_co_event_reset(&unpinned_event());
    return writable_pinned;
}

size_t ar_writable_list_unpin(archive *ar) {
    std::lock_guard<std::mutex> g(writable_lock);
    evl_assert(writable_pinned == ar);
    std::list<archive *> &list = writable_list();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == ar) {
            // The visited archive moves to the back, so repeated visits go round all of them: A,
            // B, C becomes B, C, A after A. Splicing relinks the node without allocating.
            list.splice(list.end(), list, it);
            break;
        }
    }
    // Cleared before the signal and under the same mutex, so a woken remover finds the archive
    // free.
    writable_pinned = nullptr;
    evl_co_event_signal(&unpinned_event());
    return list.size();
}

bool ar_writable_list_empty() {
    std::lock_guard<std::mutex> g(writable_lock);
    return writable_list().empty();
}
