// The slice lifecycle: creation, finishing, deleted marks, statistics and
// the chain-state log lines.
#include "content/archive_slice.h"

#include "core/archive.h"
#include "core/archive_commit.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include <cstring>

namespace {

// The named write lock of one slice id in the slice lock tree.
class slice_write_lock {
public:
    slice_write_lock(archive *ar, uint32_t sid) : ar_(ar) {
        uint8_t key[4];
        be32_put(key, sid);
        // The key is the id in the same 4-byte big-endian form the slice map uses. The returned
        // entry is kept because the destructor needs it to unlock.
        entry_ = ar_lock_write(ar, &ar->slice_lock_tree, key, sizeof(key));
    }
    ~slice_write_lock() { ar_unlock_write(ar_, entry_); }
    // A copy would release the same lock entry twice.
    slice_write_lock(const slice_write_lock &) = delete;
    slice_write_lock &operator=(const slice_write_lock &) = delete;

private:
    archive *ar_;
    ar_lock_entry *entry_;
};

// After a slice other than the current one changed: the archive's last
// slice follows, and a cached copy of it is dropped.
void follow_saved(archive *ar, const ar_slice_info *info) {
    if (info->sid == ar->last_slice.sid)
        ar->last_slice = *info;
    // The cached copy is cleared to sid 0 instead of being overwritten, since the change may mean
    // it no longer counts as the last complete slice.
    if (info->sid == ar->last_complete_slice.sid)
        ar->last_complete_slice = {};
}

// An empty total gives 0 instead of a division by zero; 1 of 8 gives 12.5.
float pct(uint64_t part, uint64_t total) { return total ? 100.0f * float(part) / float(total) : 0.0f; }

}  // namespace

int slice_init(archive *ar, ar_slice_info *info, uint8_t type, uint8_t user_type, uint32_t features,
               const uint8_t *uuid, uint64_t ctime, uint32_t sid, uint32_t last_full_sid) {
    evl_assert(sid != 0);
    *info = {};
    info->sid = sid;
    info->type = type;
    info->user_type = user_type;
    info->features = features;
    info->last_full_sid = last_full_sid;
    info->base_full_sid = 0;
    // The assignment above zeroed the whole struct, so counters, marks, ftime and last_segment_id
    // start at 0 and only the fields set here differ.
    info->ctime = ctime ? ctime : ar_get_time_ms(ar);
    if (uuid)
        memcpy(info->uuid, uuid, sizeof(info->uuid));
    else if (evl_get_urandom(info->uuid, sizeof(info->uuid)) != 0)
        return AR_E_INTERNAL;
    return 0;
}

// ---- Creation ---------------------------------------------------------------

extern "C" ZEPX_API int archive_slice_create(archive *ar, uint8_t type) {
    uint8_t user_type = type;
    // An increment requested on top of a differential slice is stored as an increment but keeps
    // the differential user type. Other requests use the same value for both.
    if (type == AR_SLICE_INC && ar->last_slice.type == AR_SLICE_DIFF)
        user_type = AR_SLICE_DIFF;
    // Logged before the call, so the line shows the chain as it was before the new slice.
    ar_slice_dump_chain_state(ar, "create");
    return archive_slice_create_ex(ar, type, user_type, 0, nullptr, 0);
}

// Arguments, archive type and write gate are checked before anything changes. Then, under the
// slice mutex and in one transaction, a still open slice is finished and marked deleted, the new
// slice is initialised and saved, and the archive's counters advance if all of that succeeded.
extern "C" ZEPX_API int archive_slice_create_ex(archive *ar, uint8_t type, uint8_t user_type, uint32_t features,
                                                const uint8_t *uuid, uint64_t ctime) {
    // A full slice is always a full backup: a diff chain takes it as its base.
    if (type < AR_SLICE_FULL || type > AR_SLICE_DIFF || user_type > AR_SLICE_DIFF ||
        (type == AR_SLICE_FULL && user_type != AR_SLICE_FULL)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_create: bad type %u or user type %u, rc=%d", ar->file_id, type,
                user_type, AR_E_INVALID);
        return AR_E_INVALID;
    }
    evl_log(EVL_LOG_INFO,
            "ar#%u: archive_slice_create(sid=%u,type=%s,user_type=%s,features=%u,uuid=%s,ctime=%llu); "
            "archive_type=%s",
            ar->file_id, ar->next_slice_id, slice_type2str(type), slice_type2str(user_type), features,
            ar_uuid_hex(uuid).str,
            (unsigned long long)ctime, archive_get_meta(ar, AR_META_TYPE));
    if (!ar->meta[AR_META_TYPE]) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_create: archive has no type, rc=%d", ar->file_id, AR_E_INVALID);
        return AR_E_INVALID;
    }
    if (int r = archive_check_write(ar))
        return r;

    int r = 0;
    // This commit runs before the slice mutex is taken and outside the transaction opened below.
    // If it fails, no slice is touched.
    if ((ar->io.flags & AR_IO_UNLINK_ON_FINI) && !(ar->io.dir_flags & AR_DIR_SERIAL_READS))
        r = commit(ar, "new", 0);
    if (r == 0) {
        // Slices marked deleted are purged here (ar_slice_purge_deleted) once removal exists.
        uint32_t run = ar->next_slice_id;
        ar_slice_stats_delta delta = {};
        // The first slice has nothing to build on, so a requested increment or differential
        // becomes full here.
        if (ar->slice_cnt == 0)
            type = user_type = AR_SLICE_FULL;
        // From here on, type steers the bookkeeping (last full id, item counters, segment ranges)
        // while stored_type goes into the record. They part when an interrupted full slice is
        // continued: type is then an increment but the record says full.
        uint8_t stored_type = type;

        evl_mutex_guard slice_lock(&ar->slice_mutex);
        ar_transaction_start(ar);
        if (ar->cur_slice.sid) {
            // The value passes from an interrupted slice to its successor. If slice 5 started with
            // 5 and was left open, slice 6 also gets 5; after a regular finish the next slice
            // starts again with its own id.
            run = ar->cur_slice_hdr_val32;
            r = archive_slice_finish_locked(ar, 0);
            if (r == 0) {
                // The finish has just moved the open slice into last_slice and cleared cur_slice,
                // so its final counters are read from there.
                const ar_slice_info &done = ar->last_slice;
                delta.user_bytes = int64_t(done.user_size);
                delta.compr_bytes = int64_t(done.compr_size);
                delta.data_bytes = int64_t(done.data_size);
                delta.items_added = int32_t(done.items_added);
                delta.items_changed = int32_t(done.items_changed);
                delta.items_removed = int32_t(done.items_removed);
                // Example: full slice 1 was left open and an increment is requested. Slice 2 is
                // then stored as full with user type full, yet inherits last_full_sid 1 and the
                // item counters, and full_begin_seg_id stays where slice 1 set it.
                if ((type == AR_SLICE_INC || type == AR_SLICE_DIFF) && done.type == AR_SLICE_FULL) {
                    // The new slice continues the interrupted full slice.
                    type = AR_SLICE_INC;
                    stored_type = user_type = AR_SLICE_FULL;
                    ar->full_end_seg_id = done.last_segment_id;
                } else if (type == AR_SLICE_INC) {
                    // Example: an interrupted increment with user type differential passes that
                    // user type on, so its replacement stays in the same kind of backup.
                    user_type = done.user_type;
                }
                // The slice is no longer current, so this saves its record again with the deleted
                // mark. It must follow the finish, which sets the complete mark that is cleared
                // here.
                r = ar_slice_mark_deleted(ar, &ar->last_slice);
            }
        } else if (type == AR_SLICE_DIFF && ar->last_slice.type == AR_SLICE_FULL) {
            // The first differential after a finished full slice is stored as an increment and
            // shows its kind in the user type alone. After full slice 4, slice 5 therefore
            // inherits last_full_sid 4.
            type = stored_type = AR_SLICE_INC;
            user_type = AR_SLICE_DIFF;
        }
        if (r == 0) {
            uint32_t sid = ar->next_slice_id;
            // Anything but an increment refers to itself: a full slice 7 gets 7. An increment
            // copies the value from the last slice, so it passes unchanged along a run of
            // increments.
            uint32_t last_full = type != AR_SLICE_INC ? sid : ar->last_slice.last_full_sid;
            r = slice_init(ar, &ar->cur_slice, stored_type, user_type, features, uuid, ctime, sid, last_full);
            if (r == 0) {
                // Byte sizes taken over from an interrupted slice are kept in either case, but its
                // item counters carry over only when the new slice continues it. Without an
                // interrupted slice the delta is all zero.
                if (type != AR_SLICE_INC)
                    delta.items_added = delta.items_changed = delta.items_removed = 0;
                ar_slice_apply_stats(&ar->cur_slice, &delta);
                ar->cur_slice_hdr_val32 = run;
                r = ar_slice_save(ar, &ar->cur_slice);
            }
        }
        // The id is used up only after the record was saved, so a failed creation leaves
        // next_slice_id and slice_cnt unchanged.
        if (r == 0) {
            ar->cur_slice_hdr_val64 = 0;  // the data-map extent sequence restarts
            ar->next_slice_id++;
            ar->slice_cnt++;
            if (type == AR_SLICE_FULL) {
                // The range of a new full slice begins after the newest segment: with last segment
                // 41 it begins at 42. The end stays 0 until archive_slice_finish_ex, or a creation
                // that interrupts the slice, sets it.
                ar->full_begin_seg_id = ar->last_segment_id + 1;
                ar->full_end_seg_id = ar->diff_begin_seg_id = 0;
            } else if (type == AR_SLICE_DIFF) {
                ar->diff_begin_seg_id = ar->last_segment_id + 1;
            }
        }
        // Reached on success and failure alike, so the transaction is closed with the result while
        // the slice mutex is still held.
        ar_transaction_finish(ar, r);
    }
    if (r)
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_create(sid=%u,type=%s) failed. err=%d (%s)", ar->file_id,
                ar->next_slice_id, slice_type2str(type), r, ar_strerror(r));
    return r;
}

// ---- Finishing --------------------------------------------------------------

extern "C" ZEPX_API int archive_slice_finish(archive *ar) {
    ar->autocommit_fail_countdown = 0;
    int r = archive_slice_finish_ex(ar, 0);
    // Logged even when finishing failed; the returned code is still that of the finish.
    ar_slice_space_usage_log(ar, "finish");
    return r;
}

int archive_slice_finish_ex(archive *ar, uint64_t ftime) {
    // Kept in a local because a successful finish clears cur_slice and the error line below still
    // needs the id.
    uint32_t sid = ar->cur_slice.sid;
    evl_log(EVL_LOG_INFO, "ar#%u: archive_slice_finish(sid=%u)", ar->file_id, sid);
    // Stays the result when no slice is open.
    int r = AR_E_NOT_FOUND;
    if (sid) {
        if (int gate = archive_check_write(ar))
            return gate;
        {
            evl_mutex_guard slice_lock(&ar->slice_mutex);
            ar_transaction_start(ar);
            r = archive_slice_finish_locked(ar, ftime);
            // Set on this path alone: a creation that closes an interrupted slice through the same
            // helper leaves slice_finished as it is.
            if (r == 0)
                ar->slice_finished = 1;
            ar_transaction_finish(ar, r);
        }
        if (r == 0) {
            // Slices marked deleted are purged here (ar_slice_purge_deleted) once removal exists.
            if (ar->last_slice.type == AR_SLICE_FULL && ar->full_end_seg_id != ar->last_segment_id) {
                // Closes the segment range opened at creation: a full slice with end 0 and last
                // segment 57 gets end 57. The header is marked dirty because this happens after
                // the transaction has finished.
                ar->full_end_seg_id = ar->last_segment_id;
                ar->hdr_dirty = 1;
            }
            // Holes are punched here (ar_punch_holes) once hole punching exists; its result is the result.
        }
    }
    if (r)
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_finish(sid=%u) failed. err %d (%s)", ar->file_id, sid, r,
                ar_strerror(r));
    return r;
}

int archive_slice_finish_locked(archive *ar, uint64_t ftime) {
    evl_assert(ar_in_transaction(ar));
    evl_assert(ar->cur_slice.sid != 0);
    // The flush comes first because it can still write data. Its failure shows up as the kept
    // write error, and last_segment_id is final only afterwards.
    archive_flush_items(ar, true);
    if (int r = archive_get_write_error(ar))
        return r;
    ar->cur_slice.ftime = ftime;
    ar->cur_slice.complete = 1;
    ar->cur_slice.last_segment_id = ar->last_segment_id;
    return ar_slice_reset_cur(ar);
}

int ar_slice_reset_cur(archive *ar) {
    evl_assert(ar_in_transaction(ar));
    // The lock holds its own entry, so clearing cur_slice below does not disturb the unlock.
    // slice_change takes the same lock, so an update of this slice waits until the hand-over is
    // done.
    slice_write_lock lock(ar, ar->cur_slice.sid);
    if (!ar->cur_slice.ftime)
        ar->cur_slice.ftime = ar_get_time_ms(ar);
    // The record is saved before the memory state moves, so on an error the slice is still current
    // and last_slice is untouched.
    int r = ar_slice_save(ar, &ar->cur_slice);
    if (r == 0) {
        ar->last_slice = ar->cur_slice;
        ar->cur_slice = {};
        // A newer complete slice exists now: the cached one is stale.
        ar->last_complete_slice = {};
    }
    return r;
}

// ---- Deleted marks ----------------------------------------------------------

int ar_slice_mark_deleted(archive *ar, ar_slice_info *info) {
    evl_assert(ar_in_transaction(ar));
    evl_assert(info->sid != 0 && info->sid != AR_SLICE_ID_END);
    // The caller's struct is changed before the save and keeps the marks even if the save fails.
    // It may be ar->last_slice itself, as in slice creation.
    info->deleted = 1;
    info->complete = 0;
    int r = 0;
    if (info->sid == ar->cur_slice.sid) {
        // Nothing is written for the current slice; the mark reaches its record with the next save
        // of cur_slice.
        ar->cur_slice.deleted = 1;
        ar->cur_slice.complete = 0;
    } else {
        r = ar_slice_save(ar, info);
    }
    if (r == 0) {
        // Needed when info is a separate copy of the last slice; when it is last_slice itself,
        // this repeats the marks harmlessly.
        if (info->sid == ar->last_slice.sid) {
            ar->last_slice.deleted = 1;
            ar->last_slice.complete = 0;
        }
        if (info->sid == ar->last_complete_slice.sid)
            ar->last_complete_slice = {};
        ar->deleted_slice_cnt++;
    }
    return r;
}

// ---- Statistics and fields --------------------------------------------------

void ar_slice_apply_stats(ar_slice_info *info, const ar_slice_stats_delta *delta) {
    // Sizes are clamped at zero: 100 with a delta of -150 becomes 0, not a huge unsigned number.
    auto size = [](uint64_t v, int64_t d) {
        int64_t sum = int64_t(v) + d;
        return sum > 0 ? uint64_t(sum) : 0;
    };
    auto count = [](uint32_t v, int32_t d) {
        // Item counters are not clamped but asserted: 5 with a delta of -3 gives 2, while -6 is
        // fatal. The delta is widened before negation because the lowest 32-bit value has no
        // positive counterpart.
        evl_assert(d >= 0 || uint32_t(-int64_t(d)) <= v);
        return uint32_t(int64_t(v) + d);
    };
    info->user_size = size(info->user_size, delta->user_bytes);
    info->compr_size = size(info->compr_size, delta->compr_bytes);
    info->data_size = size(info->data_size, delta->data_bytes);
    info->items_added = count(info->items_added, delta->items_added);
    info->items_changed = count(info->items_changed, delta->items_changed);
    info->items_removed = count(info->items_removed, delta->items_removed);
}

int ar_slice_update_stats(archive *ar, ar_slice_info *info, const ar_slice_stats_delta *delta) {
    evl_assert(delta->user_bytes >= 0 || uint64_t(-delta->user_bytes) <= ar->user_bytes);
    evl_assert(delta->compr_bytes >= 0 || uint64_t(-delta->compr_bytes) <= ar->compressed_bytes);
    // A negative delta converted to unsigned wraps modulo 2^64, so the addition subtracts: 1000
    // with -200 gives 800. The assertions above keep the total from going below zero. data_bytes
    // has no archive total here and goes to the slice alone.
    ar->user_bytes += uint64_t(delta->user_bytes);
    ar->compressed_bytes += uint64_t(delta->compr_bytes);
    return ar_slice_update_stats_to_lsm(ar, info, delta);
}

namespace {

// Changes a slice under its named write lock: the current slice in memory
// (the caller's info receives a copy), another slice in its re-read record.
template <class Change> int slice_change(archive *ar, ar_slice_info *info, Change change) {
    evl_assert(info->sid != 0);
    // This id stands for no slice record, so it succeeds before any lock is taken.
    if (info->sid == AR_SLICE_ID_END)
        return 0;
    // The lock is taken before the test for the current slice. An update that waited while
    // ar_slice_reset_cur finished the slice then finds it no longer current and changes the saved
    // record instead.
    slice_write_lock lock(ar, info->sid);
    if (info->sid == ar->cur_slice.sid) {
        change(&ar->cur_slice);
        if (info != &ar->cur_slice)
            *info = ar->cur_slice;
        return 0;
    }
    ar_slice_info rec;
    // The record is read again under the lock, so changes others made since the caller filled info
    // are not lost. The caller's info is left as it was in this branch.
    int r = ar_slice_query(ar, info->sid, &rec);
    if (r < 0)
        return r;
    evl_assert(r > 0);
    change(&rec);
    r = ar_slice_save(ar, &rec);
    if (r == 0)
        follow_saved(ar, &rec);
    return r;
}

}  // namespace

int ar_slice_update_stats_to_lsm(archive *ar, ar_slice_info *info, const ar_slice_stats_delta *delta) {
    return slice_change(ar, info, [&](ar_slice_info *s) { ar_slice_apply_stats(s, delta); });
}

int ar_slice_update_type(archive *ar, ar_slice_info *info, uint8_t type, uint8_t user_type) {
    return slice_change(ar, info, [&](ar_slice_info *s) {
        s->type = type;
        s->user_type = user_type;
    });
}

int ar_slice_update_last_segment(archive *ar) {
    // Skips the map write when no slice is open or the segment id has not moved.
    if (!ar->cur_slice.sid || ar->cur_slice.last_segment_id == ar->last_segment_id)
        return 0;
    ar->cur_slice.last_segment_id = ar->last_segment_id;
    // Saves the whole current slice, so the counters held in memory reach the record as well.
    return ar_slice_save(ar, &ar->cur_slice);
}

int ar_slice_compat_set_last_segment(archive *ar) {
    evl_assert(ar_in_transaction(ar));
    // The copies in memory are changed along with the records, because a later save of either
    // would otherwise write the old segment id back.
    if (ar->last_slice.sid)
        ar->last_slice.last_segment_id = ar->last_segment_id;
    if (ar->cur_slice.sid)
        ar->cur_slice.last_segment_id = ar->last_segment_id;
    ar->last_complete_slice = {};
    ar->full_begin_seg_id = 0;
    ar->full_end_seg_id = ar->last_segment_id;
    ar_slice_list list = {};
    list.start_sid = 0;
    // Deleted and hidden slices are included so that no record keeps its old segment id.
    list.flags = AR_SLICE_LIST_SHOW_DELETED | AR_SLICE_LIST_SHOW_HIDDEN;
    int r = ar_slice_list_start(ar, &list);
    while (r > 0) {
        list.cur.last_segment_id = ar->last_segment_id;
        r = ar_slice_save(ar, &list.cur);
        // A successful save returns 0, which would end the loop, so the result is replaced by that
        // of the next step: positive to go on, 0 at the end, negative on error.
        if (r == 0)
            r = ar_slice_list_next(&list);
    }
    ar_slice_list_release(&list);
    return r;
}

int ar_slice_size_fix(archive *ar, ar_slice_info *info, uint64_t size) {
    if (info->user_size == size)
        return 0;
    // The unsigned difference is printed as signed, so a correction from 100 to 80 shows as -20.
    evl_log(EVL_LOG_INFO, "ar#%u: slice %u size %llu should be %llu (%lld)", ar->file_id, info->sid,
            (unsigned long long)info->user_size, (unsigned long long)size,
            (long long)(size - info->user_size));
    if (info->sid == ar->cur_slice.sid) {
        ar->cur_slice.user_size = size;
        *info = ar->cur_slice;
        return 0;
    }
    // The caller's info is saved as a whole, not re-read as in slice_change, so it must be an
    // up-to-date copy of the record.
    info->user_size = size;
    int r = ar_slice_save(ar, info);
    if (r == 0)
        follow_saved(ar, info);
    return r;
}

// ---- Texts and log lines ----------------------------------------------------

int ar_slice_fmt(char *buf, size_t size, const archive *ar, const ar_slice_info *info) {
    if (info->sid == 0)
        return evl_snprintf(buf, size, "none");
    // The deleted mark wins when the current slice is also deleted.
    const char *mark = info->deleted ? "d" : info->sid == ar->cur_slice.sid ? "c" : "";
    return evl_snprintf(buf, size, "%c/%c:%s:%llu:%s", slice_type2char(info->type),
                        slice_type2char(info->user_type), mark, (unsigned long long)info->sid,
                        ar_uuid_hex(info->uuid).str);
}

void ar_slice_dump_chain_state(archive *ar, const char *tag) {
    // With a 32-bit id at most 17 characters precede the uuid text, which leaves room for 46 more
    // and the terminator.
    char last[64], cur[64];
    ar_slice_fmt(last, sizeof(last), ar, &ar->last_slice);
    ar_slice_fmt(cur, sizeof(cur), ar, &ar->cur_slice);
    evl_log(EVL_LOG_INFO, "ar#%u: %s: last=%s current=%s total=%u", ar->file_id, tag, last, cur, ar->slice_cnt);
    ar_slice_space_usage_log(ar, tag);
}

void ar_slice_space_usage_log(archive *ar, const char *tag) {
    ar_space_usage u;
    archive_get_space_usage(ar, &u);
    // The shift by 20 rounds down to whole units of 1048576 bytes, so 1572864 bytes print as 1 MB.
    // The percentages use the exact byte counts.
    evl_log(EVL_LOG_INFO, "ar#%u: %s: unused=%llu MB (%.2f%%) deallocated=%llu MB (%.2f%%)", ar->file_id, tag,
            (unsigned long long)(u.unused >> 20), double(pct(u.unused, u.total)),
            (unsigned long long)(u.deallocated >> 20), double(pct(u.deallocated, u.total)));
    ar_page_cache_dump(EVL_LOG_INFO, ar->io.cache);
}

void ar_space_usage_log(const archive *ar, const char *tag, const ar_space_usage *u) {
    // The caller supplies the usage figures, so this line can describe numbers gathered earlier;
    // ar_slice_space_usage_log fetches its own.
    evl_log(EVL_LOG_INFO, "ar#%u: %s: archive size=%llu MB, data=%llu MB (%.2f%%), meta=%llu MB (%.2f%%)",
            ar->file_id, tag, (unsigned long long)(u->total >> 20), (unsigned long long)(u->data >> 20),
            double(pct(u->data, u->total)), (unsigned long long)(u->meta >> 20), double(pct(u->meta, u->total)));
}
