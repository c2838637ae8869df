// The archive object: allocation, release, settings, getters, metadata,
// cancellation and space accounting.
#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/archive_encr.h"
#include "core/archive_witness.h"

#include "core/archive_commit.h"
#include "core/archive_hdr.h"
#include "core/archive_open.h"
#include "core/archive_stats.h"
#include "core/write_gate.h"

#include "index/lsm_golomb.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

// Builds, configures, queries and frees the archive object, and adds up the space it uses.
// archive_alloc fills in the defaults, setters check range, mode or open state before they store a
// value, and archive_free takes the object apart once it is closed. Setters whose value belongs in
// the header set hdr_dirty, which is what makes the next commit write a header. At the close,
// archive_get_space_usage sums the parts and check_space_usage compares that sum with the size
// kept by the I/O object. The counters below are shared by every archive in the process, and
// archive_close asserts that the item and queue counters are back at zero when the last archive
// closes.
std::atomic<uint32_t> ar_opened_archives{0};
std::atomic<uint32_t> ar_opened_items{0};
std::atomic<uint64_t> ar_items_write_queue{0};
std::atomic<uint64_t> ar_sg_delayed_queue{0};
std::atomic<uint64_t> ar_sg_write_queue{0};
std::atomic<uint64_t> ar_io_write_queue{0};
// Holds half of the configured limit, not the limit itself: a limit of 1 GiB is stored as 512 MiB.
// UINT64_MAX means that no limit is set.
std::atomic<uint64_t> ar_global_limit{UINT64_MAX};

// The position of a key is the index that archive_set_meta and archive_get_meta take, so
// reordering entries changes what callers read. A new key needs AR_META_NR raised with it.
extern "C" ZEPX_API const char *const ar_meta_keys[AR_META_NR] = {
    "type",
    "display_name",
    "description",
    "agent_machine_id",
    "agent_machine_name",
    "agent_version",
    "cluster_id",
    "cluster_name",
    "owner_id",
    "owner_name",
    "resource_id",
    "resource_type",
    "archiver_version",
    "resource_name",
    "tenant_id",
    "tenant_name",
    "backup_plan",
    "backup_plan_id",
    "centralized_plan_id",
};

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// Logs why a setting was refused and returns AR_E_INVALID.
__attribute__((format(printf, 3, 4))) int refuse(const archive *ar, const char *func,
                                                 const char *fmt, ...) {
    // A longer reason is cut to 255 characters; vsnprintf still terminates it.
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof(why), fmt, ap);
    va_end(ap);
    evl_log(EVL_LOG_ERR, "ar#%u: %s: %s", ar->file_id, func, why);
    return AR_E_INVALID;
}

int refuse_open(const archive *ar, const char *func) {
    return refuse(ar, func, "must be called before the archive is opened");
}

// archive_commit counts an archive that was never opened as readonly, so the setters that test
// this refuse before the open as well.
bool is_readonly(const archive *ar) { return ar->io.mode == AR_MODE_READONLY; }

// Timer callbacks: the periodic statistics sample and the autocommit start.
void periodic_timer_fn(timer_list *t) { ar_update_bottleneck(static_cast<archive *>(t->data)); }
// Does not commit by itself: ar_autocommit_timer starts a coroutine in the archive's context, and
// does nothing while an earlier one is still running.
void autocommit_timer_fn(timer_list *t) { ar_autocommit_timer(static_cast<archive *>(t->data)); }

// Until an open creates the maps they take no space.
bool maps_exist(const archive *ar) {
    for (const lsm_tree *t : {ar->name_map, ar->slice_map, ar->data_map, ar->segment_map,
                              ar->dedup_map, ar->nlink_map, ar->unused_map, ar->key_map,
                              ar->witness_map})
        if (t)
            return true;
    return false;
}
// The on-disk sizes of the nine maps and the dedup map's filter pages.
uint64_t maps_disk_size(const archive *ar) {
    uint64_t bytes = lsm_golomb_space_usage(ar);
    // A map that was not created yet is skipped and adds nothing.
    for (const lsm_tree *t : {ar->name_map, ar->slice_map, ar->data_map, ar->segment_map, ar->dedup_map,
                              ar->nlink_map, ar->unused_map, ar->key_map, ar->witness_map})
        if (t)
            bytes += lsm_get_tree_sz(t);
    return bytes;
}

// Tells whether a disk level of the name map holds a tree; a negative root marks a level without
// one. Entries that are still in memory do not count, so archive_set_plain_sort accepts a name map
// that has not been flushed.
bool name_map_has_disk_trees(const archive *ar) {
    const lsm_tree *t = ar->name_map;
    if (!t)
        return false;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
        if (t->levels[l].root >= 0)
            return true;
    return false;
}
// Releases the maps (finished by the close) and checks that no named lock
// is left.
void maps_free(archive *ar) {
    // The list holds addresses of the fields so that each pointer can be cleared after the free;
    // maps_exist then reports false again.
    for (lsm_tree **t : {&ar->name_map, &ar->data_map, &ar->segment_map, &ar->dedup_map, &ar->nlink_map,
                         &ar->slice_map, &ar->unused_map, &ar->key_map}) {
        lsm_free(*t);
        *t = nullptr;
    }
    // The witness map has its own free function and so stays out of the list above.
    ar_witness_map_free(ar->witness_map);
    ar->witness_map = nullptr;
    for (ar_lock_tree *lt : {&ar->name_lock_tree, &ar->slice_lock_tree, &ar->data_lock_tree, &ar->segment_lock_tree,
                             &ar->dedup_lock_tree, &ar->nlink_lock_tree})
        ar_lock_tree_fini(lt);
}

// Stores `value` in `*cur`, marking the header dirty when it changes.
template <class T, class U> void set_dirty(archive *ar, T *cur, U value) {
    // The comparison is made in the field's own type, as the value would be stored. For a uint8_t
    // field 300 would compare and be stored as 44, so callers check the range first.
    if (*cur != static_cast<T>(value)) {
        *cur = static_cast<T>(value);
        // commit_is_needed looks at this flag, and commit_locked clears it just before it writes
        // the header. Storing an equal value leaves it alone and so causes no commit.
        ar->hdr_dirty = 1;
    }
}

}  // namespace

// Gives a string for every input, so the result can go straight into a log format.
const char *compat_mode2str(uint32_t mode) {
    switch (mode) {
    case AR_COMPAT_CURRENT: return "current";
    case AR_COMPAT_STABLE_1_7: return "stable-1.7";
    case AR_COMPAT_2: return "compat-2";
    default: return "unknown";
    }
}

// ---- Lifecycle --------------------------------------------------------------

extern "C" ZEPX_API archive *archive_alloc(void) {
    // The context is kept in the archive, and autocommit coroutines are created in it later. It is
    // checked before the allocation, so a refusal has nothing to undo.
    evl_context *ctx = evl_context_current();
    if (!ctx) {
        evl_log(EVL_LOG_ERR, "archive_alloc: must be called inside a runtime coroutine");
        return nullptr;
    }
    // The object is built in place in memory from evl_zmalloc, so archive_free has to run the
    // destructor by hand and then call evl_free; delete would not match.
    archive *ar = new (evl_zmalloc(sizeof(archive))) archive();

    ar->version = AR_VERSION;
    ar->flags = AR_FLAG_ALLOW_UPGRADE | AR_FLAG_ALLOW_MODE_CHANGE;
    ar->punch_ratio = 50;
    ar->punch_threshold = 1 * kGiB;
    ar->punch_min_range = 4096;
    ar->features = AR_FEATURE_SLICE_DATA_SIZE;
    // Must equal the mask that archive_set_compatibility sets for AR_COMPAT_CURRENT, the default
    // mode.
    ar->compat_mask = 63;
    ar->compat_mode = AR_COMPAT_CURRENT;

    // The owner and the callbacks are filled in after this call, since it sets up the object that
    // holds them.
    ar_io_init(&ar->io);
    ar->io.owner = ar;
    ar->io.write_done_cb = io_unthrottle;
    ar->io.reopen_cb = archive_io_reopen;
    // The random source joins with the I/O object.
    if (ar_global_limit.load() != UINT64_MAX)
        ar->io.kick_threshold = 1;

    // This reference is dropped by the evl_context_put in archive_free.
    ar->ctx = evl_context_get(ctx);

    // Zeroed memory would read as offset 0, so "not written yet" needs its own mark.
    // ar_hdr_ci_space and unuse_cur_hdr test for it.
    ar->first_ci_offs = AR_OFFS_NONE;
    ar->first_hdr_offs = AR_OFFS_NONE;
    ar->cur_hdr_offs = AR_OFFS_NONE;
    uint64_t seed = 0;
    // The second read is skipped when the first one fails. The time then goes into the seed, which
    // keeps it from staying 0 when the random source gives nothing.
    if (evl_get_urandom(ar->write_ids, 8) != 0 || evl_get_urandom(&seed, sizeof(seed)) != 0)
        seed ^= get_abs_time_us();
    ar->rnd.seed(seed);

    ar->next_slice_id = 1;
    ar->ci_write_mode = AR_MODE_READONLY;

    // Both queues are woken by archive_cancel, so they must be ready before the archive is handed
    // out.
    evl_co_waitqueue_init(&ar->throttle_wq);
    evl_co_waitqueue_init(&ar->io_room_wq);
    // The timer gets the archive as its data and is not armed here. It has to be stopped before
    // the archive is freed.
    init_timer(&ar->periodic_timer, periodic_timer_fn, ar);
    ar->bottleneck = AR_BOTTLENECK_UNKNOWN;
    ar->bottleneck_log_level = 6;

    ar_alloc_init(ar);
    ar_compact_init(ar);

    ar->last_ci_offs = AR_OFFS_NONE;
    ar->prev_ci_offs = AR_OFFS_NONE;

    evl_co_rwlock_init(&ar->trans_lock);
    evl_co_rwlock_init(&ar->api_lock);

    init_timer(&ar->autocommit_timer, autocommit_timer_fn, ar);
    evl_co_waitqueue_init(&ar->autocommit_wq);
    // On by default; ar_autocommit_co tests this flag and the suspend count again each time it
    // runs.
    ar->autocommit_on = 1;
    ar->autocommit_threshold = 16 * kMiB;
    // 300000 ms are five minutes.
    ar->autocommit_delay_ms = 300000;

    ar->compr_lvl = AR_COMPR_NORMAL;
    // This is also the largest width archive_set_hash_window_width accepts; the step may go up to
    // 65536.
    ar->hash_window_width = 4096;
    ar->hash_window_step = 4096;
    ar->hash_bits = 6;
    return ar;
}

// Null is accepted and returns 0. An open archive is refused before anything is released, so the
// caller still owns it and can close it and try again.
extern "C" ZEPX_API int archive_free(archive *ar) {
    if (!ar)
        return 0;
    if (ar->opened)
        return refuse(ar, __func__, "archive is open, close it first");
    // commit_locked and archive_close raise this count while they run and lower it at their end; a
    // count above zero means that one of them is still at work.
    evl_assert(ar->autocommit_suspend == 0);

    // Both callbacks use the archive, so the timers stop before anything is released. After a
    // close, archive_fini has already stopped the timers and called ar_alloc_fini and ar_io_fini,
    // so all of these must cope with a second call.
    del_timer_sync(&ar->periodic_timer);
    del_timer_sync(&ar->autocommit_timer);
    // The populate pass reads the unused-space map: stop it first.
    ar_alloc_fini(ar);
    maps_free(ar);
    // The loop variable is a reference, so the null lands in the archive's own slot.
    for (char *&m : ar->meta) {
        evl_free(m);
        m = nullptr;
    }
    archive_encr_fini(ar);
    cumulo_history_free(ar);
    evl_free(ar->hdr_buf);
    // An archive that was never opened still holds its I/O object's context.
    (void)ar_io_fini(&ar->io, nullptr);  // an archive that is freed has no one to report to
    // Follows ar_io_fini because the I/O object may still hold the context until then.
    evl_context_put(ar->ctx);
    ar->~archive();
    evl_free(ar);
    return 0;
}

// Puts the archive into the canceled state without closing it; the caller still has to close and
// free it. The result is the write error from before the call: 0 says that this call canceled it,
// while a second call returns AR_E_CANCELED.
extern "C" ZEPX_API int archive_cancel(archive *ar) {
    int prev = ar->write_error;
    evl_log(EVL_LOG_INFO, "ar#%u: archive cancel, write_error=%d io.write_error=%d, opened=%d",
            ar->file_id, ar->write_error, ar->io.write_error, ar->opened);
    // An earlier error is kept, so the first cause of a failure is not hidden by the cancel.
    if (ar->write_error == 0)
        ar->write_error = AR_E_CANCELED;
    if (ar->io.write_error == 0)
        ar->io.write_error = AR_E_CANCELED;
    // The errors are set before the wakeups. A waiter that woke and found no error could go back
    // to sleep with nobody left to wake it.
    evl_co_waitqueue_wakeup_all(&ar->throttle_wq);
    evl_co_waitqueue_wakeup_all(&ar->io_room_wq);
    ar_io_cancel(&ar->io);
    return prev;
}

// The id is kept in the archive and in its I/O object, and this setter keeps the two equal.
extern "C" ZEPX_API int archive_set_file_id(archive *ar, uint32_t id) {
    if (maps_exist(ar))
        return refuse(ar, __func__, "the archive's maps exist already");
    ar->file_id = id;
    ar->io.nr = id;
    return 0;
}

extern "C" ZEPX_API bool archive_is_opened(const archive *ar) { return ar->opened; }

// While this is true, archive_close refuses to run.
extern "C" ZEPX_API bool archive_has_opened_items(const archive *ar) {
    return ar->opened_items_cnt > 0;
}

// archive_fini asserts that the sum is back at 0, so an amount that was added must be taken off
// again by a negative delta of the same size.
extern "C" ZEPX_API void archive_write_queue_account(archive *ar, int32_t delta) {
    ar->sg_write_queue_bytes += static_cast<uint32_t>(delta);
}

// ---- Settings ---------------------------------------------------------------

extern "C" ZEPX_API int archive_set_allow_upgrade(archive *ar, bool allow) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    ar->flags = allow ? ar->flags | AR_FLAG_ALLOW_UPGRADE : ar->flags & ~AR_FLAG_ALLOW_UPGRADE;
    return 0;
}

extern "C" ZEPX_API int archive_set_allow_write_mode_change(archive *ar, bool allow) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    ar->flags = allow ? ar->flags | AR_FLAG_ALLOW_MODE_CHANGE : ar->flags & ~AR_FLAG_ALLOW_MODE_CHANGE;
    return 0;
}

extern "C" ZEPX_API int archive_set_autocommit(archive *ar, bool on) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    ar->autocommit_on = on;
    return 0;
}

// Can be called on an open archive too. The countdown serves error tests and counts every commit
// of a writable archive, not just the automatic ones: with 3, two commits run and the third fails
// with AR_E_FAULT_INJECTED. 0 turns it off.
extern "C" ZEPX_API int archive_set_autocommit_params(archive *ar, uint64_t threshold,
                                                      uint32_t delay_ms, uint32_t fail_countdown) {
    ar->autocommit_threshold = threshold;
    ar->autocommit_delay_ms = delay_ms;
    ar->autocommit_fail_countdown = fail_countdown;
    return 0;
}

extern "C" ZEPX_API int archive_set_compatibility(archive *ar, uint32_t mode) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    switch (mode) {
    case AR_COMPAT_CURRENT:
        ar->compat_mask = 63;
        break;
    case AR_COMPAT_STABLE_1_7:
        // 15 keeps the four lowest feature bits, 31 in the next case keeps five and 63 above keeps
        // six.
        ar->compat_mask = 15;
        break;
    case AR_COMPAT_2:
        ar->compat_mask = 31;
        break;
    default:
        evl_log(EVL_LOG_ERR, "Unknown compatibility mode %d", (int)mode);
        // Returns before anything is stored, so an unknown mode leaves the archive as it was.
        return AR_E_INVALID;
    }
    ar->version = AR_VERSION;
    if (mode != AR_COMPAT_CURRENT) {
        // Drops the feature bits outside the mask: a bit worth 16 survives AR_COMPAT_2 but not
        // AR_COMPAT_STABLE_1_7. Going back to AR_COMPAT_CURRENT restores the mask, but not the
        // bits dropped here or the upgrade flag.
        ar->features &= ar->compat_mask;
        ar->flags &= ~AR_FLAG_ALLOW_UPGRADE;
    }
    ar->compat_mode = mode;
    return 0;
}

extern "C" ZEPX_API int archive_set_compr_lvl(archive *ar, uint8_t level) {
    if (level > AR_COMPR_HIGH)
        return refuse(ar, __func__, "level %u out of range 0..3", level);
    // Callers see AR_E_READ_ONLY here, while the dedup, chunking and hash setters report a
    // readonly archive as AR_E_INVALID.
    if (is_readonly(ar))
        return AR_E_READ_ONLY;
    ar->compr_lvl = level;
    // Set even when the level stays the same, so each successful call makes the next commit write
    // a header.
    ar->hdr_dirty = 1;
    return 0;
}

extern "C" ZEPX_API int archive_set_dedup(archive *ar, bool on) {
    // A readonly archive accepts the value it already has; a real change is refused.
    bool change = ar->dedup != (on ? 1 : 0);
    if (change && is_readonly(ar))
        return refuse(ar, __func__, "readonly archive");
    evl_log(EVL_LOG_INFO, "ar#%u: set dedup %s", ar->file_id, on ? "on" : "off");
    if (change) {
        ar->dedup = on;
        // The hash algorithm follows the dedup switch and has no setter of its own here.
        ar->hash_alg = on ? 1 : 0;
        ar->hdr_dirty = 1;
    }
    return 0;
}

extern "C" ZEPX_API int archive_set_chunking_alg(archive *ar, uint8_t alg) {
    // Tested before the mode, so repeating the current value succeeds on a readonly archive too.
    if (alg == ar->chunking_alg)
        return 0;
    if (alg > 1)
        return refuse(ar, __func__, "algorithm %u out of range 0..1", alg);
    if (is_readonly(ar))
        return refuse(ar, __func__, "readonly archive");
    set_dirty(ar, &ar->chunking_alg, alg);
    return 0;
}

extern "C" ZEPX_API int archive_set_hash_bits(archive *ar, uint32_t bits) {
    if (bits < 1 || bits > 16)
        return refuse(ar, __func__, "%u out of range 1..16", bits);
    if (is_readonly(ar))
        return refuse(ar, __func__, "readonly archive");
    // Setting the current value again leaves the header clean.
    set_dirty(ar, &ar->hash_bits, bits);
    return 0;
}

extern "C" ZEPX_API int archive_set_hash_window_step(archive *ar, uint32_t step) {
    if (step < 1 || step > 65536)
        return refuse(ar, __func__, "%u out of range 1..65536", step);
    if (is_readonly(ar))
        return refuse(ar, __func__, "readonly archive");
    set_dirty(ar, &ar->hash_window_step, step);
    return 0;
}

extern "C" ZEPX_API int archive_set_hash_window_width(archive *ar, uint32_t width) {
    if (width < 1 || width > 4096)
        return refuse(ar, __func__, "%u out of range 1..4096", width);
    if (is_readonly(ar))
        return refuse(ar, __func__, "readonly archive");
    set_dirty(ar, &ar->hash_window_width, width);
    return 0;
}

// Null and the empty string both clear the entry. A value longer than AR_META_MAX_LEN is cut
// without an error.
extern "C" ZEPX_API int archive_set_meta(archive *ar, uint32_t index, const char *value) {
    if (index >= AR_META_NR)
        return refuse(ar, __func__, "index %u out of range 0..%u", index, AR_META_NR - 1);
    if (is_readonly(ar))
        return AR_E_READ_ONLY;
    const char *v = value ? value : "";
    // The cut length is used for the comparison as well, so setting the same overlong value twice
    // counts as no change. strnlen also keeps the read within that limit when no terminator comes
    // earlier.
    size_t len = strnlen(v, AR_META_MAX_LEN);
    const char *cur = ar->meta[index] ? ar->meta[index] : "";
    // The lengths are compared first, so memcmp stays within both strings: "abc" against "abcd"
    // differs by length and is not compared further.
    if (strlen(cur) == len && memcmp(cur, v, len) == 0)
        return 0;
    evl_log(EVL_LOG_INFO, "ar#%u: set meta %s='%s'", ar->file_id, ar_meta_keys[index],
            value ? value : "(null)");
    evl_free(ar->meta[index]);
    // An empty value is stored as null, which archive_get_meta turns back into "".
    ar->meta[index] = len ? evl_strndup(v, len) : nullptr;
    ar->hdr_dirty = 1;
    return 0;
}

extern "C" ZEPX_API int archive_set_plain_sort(archive *ar) {
    if (name_map_has_disk_trees(ar))
        return refuse(ar, __func__, "the name map has disk trees already");
    ar->features |= AR_FEATURE_PLAIN_SORT;
    return 0;
}

extern "C" ZEPX_API int archive_set_split_size(archive *ar, uint64_t bytes) {
    if (ar_is_object_storage(ar))
        return refuse(ar, __func__, "not settable on object storage");
    // 0 passes this check and the next one. 4095 is refused here, while 4096 still has to reach
    // the smallest split size.
    if (bytes > 0 && bytes < 4096)
        return refuse(ar, __func__, "%llu below one page", (unsigned long long)bytes);
    // A volume must hold the largest header and its commit info, or a
    // commit could not place them.
    if (bytes > 0 && bytes < archive_min_split_size(ar))
        return refuse(ar, __func__, "%llu below the smallest split size %llu", (unsigned long long)bytes,
                      (unsigned long long)archive_min_split_size(ar));
    evl_log(EVL_LOG_INFO, "ar#%u: set split size %llu", ar->file_id, (unsigned long long)bytes);
    (void)ar_io_set_split_size(&ar->io, bytes);  // cannot fail: above the smallest split size
    return 0;
}

extern "C" ZEPX_API int archive_set_flush_on_commit(archive *ar, bool on) {
    // commit_locked adds these flags after commit has decided whether a commit is needed. The
    // setting therefore makes a commit that runs wait for the merges, but does not start one on an
    // unchanged archive.
    ar->commit_flags = on ? ar->commit_flags | AR_COMMIT_FLUSH : ar->commit_flags & ~AR_COMMIT_FLUSH;
    return 0;
}

extern "C" ZEPX_API int archive_set_reuse_delay(archive *ar, uint32_t seconds) {
    ar->reuse_delay_s = seconds;
    return 0;
}

extern "C" ZEPX_API int archive_set_time_shift(archive *ar, uint64_t ms) {
    ar->time_shift_ms = ms;
    return 0;
}

extern "C" ZEPX_API int archive_set_cold_storage(archive *ar, uint32_t first_day, uint32_t last_day) {
    ar->cold_first_day = first_day;
    ar->cold_last_day = last_day;
    return 0;
}

extern "C" ZEPX_API int archive_set_bottleneck_log_level(archive *ar, uint32_t level) {
    ar->bottleneck_log_level = level;
    return 0;
}

extern "C" ZEPX_API int archive_set_read_rate_limit(archive *ar, uint32_t rate) {
    ar_io_set_read_rate(&ar->io, rate);
    return 0;
}

extern "C" ZEPX_API int archive_set_write_rate_limit(archive *ar, uint32_t rate) {
    ar_io_set_write_rate(&ar->io, rate);
    return 0;
}

extern "C" ZEPX_API int archive_set_write_rate_percent(archive *ar, uint32_t percent) {
    // 0 is accepted, 100 is not.
    if (percent >= 100)
        return refuse(ar, __func__, "%u out of range 0..99", percent);
    ar_io_set_write_rate_percent(&ar->io, percent);
    return 0;
}

extern "C" ZEPX_API int archive_io_set_direct(archive *ar, bool on) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    ar->io.flags = on ? ar->io.flags | AR_IO_DIRECT : ar->io.flags & ~AR_IO_DIRECT;
    return 0;
}

extern "C" ZEPX_API int archive_io_enable_support_for_ro_volumes(archive *ar, bool on) {
    if (ar->opened)
        return refuse_open(ar, __func__);
    ar->io.flags = on ? ar->io.flags | AR_IO_RO_VOLUMES : ar->io.flags & ~AR_IO_RO_VOLUMES;
    return 0;
}

// Unlike the two I/O flags above, this one can be switched while the archive is open.
extern "C" ZEPX_API int archive_io_set_ignore_crc_errors(archive *ar, bool on) {
    ar->io.flags = on ? ar->io.flags | AR_IO_IGNORE_CRC : ar->io.flags & ~AR_IO_IGNORE_CRC;
    return 0;
}

extern "C" ZEPX_API int archive_io_set_reopen_timeout(archive *ar, uint32_t ms) {
    // The timeout is kept as a signed number, so UINT32_MAX is stored as -1.
    ar->io.reopen_timeout_ms = static_cast<int32_t>(ms);
    return 0;
}

extern "C" ZEPX_API int archive_set_global_memory_limit(uint64_t bytes) {
    // Below 4 bytes a quarter of the limit is 0: writers would wait at every
    // write and the flusher could never end.
    if (bytes < 4) {
        evl_log(EVL_LOG_ERR, "archive_set_global_memory_limit: limit of %llu bytes is too small",
                (unsigned long long)bytes);
        return AR_E_INVALID;
    }
    // Writers wait at half the limit; all ones stays "no limit".
    ar_global_limit = bytes == UINT64_MAX ? UINT64_MAX : bytes / 2;
    return 0;
}

// A field of UINT64_MAX means "leave this limit as it is". To lift the global limit again, call
// archive_set_global_memory_limit with UINT64_MAX directly.
extern "C" ZEPX_API int archive_set_memory_limits(const ar_memory_limits *limits) {
    if (!limits) {
        evl_log(EVL_LOG_ERR, "archive_set_memory_limits: no limits given");
        return AR_E_INVALID;
    }
    if (limits->page_cache_limit != UINT64_MAX)
        ar_set_global_page_cache_limit(limits->page_cache_limit);
    if (limits->global_limit != UINT64_MAX)
        archive_set_global_memory_limit(limits->global_limit);
    // Where pages cannot be decommitted, the limit is stored as 0 whatever was asked for.
    if (limits->page_cache_reserve != UINT64_MAX)
        ar_get_global_page_cache()->decommit_limit =
            ar_page_decommit_supported() ? limits->page_cache_reserve : 0;
    return 0;
}

// Acts on the page cache shared by the whole process, not on one archive.
extern "C" ZEPX_API int archive_cache_set_invalidate_unused(bool on) {
    ar_get_global_page_cache()->invalidate_unused = on ? 1 : 0;
    return 0;
}

// ---- Getters ----------------------------------------------------------------

extern "C" ZEPX_API uint32_t archive_get_bottleneck(const archive *ar) { return ar->bottleneck; }

// A code outside the list gives null, unlike AR_BOTTLENECK_UNKNOWN, so check the result before
// printing it.
extern "C" ZEPX_API const char *archive_get_bottleneck_str(uint32_t code) {
    switch (code) {
    case AR_BOTTLENECK_UNKNOWN: return "unknown";
    case AR_BOTTLENECK_SOURCE: return "source";
    case AR_BOTTLENECK_COMPRESSION: return "compression/encryption";
    case AR_BOTTLENECK_DECOMPRESSION: return "decompression/decryption";
    case AR_BOTTLENECK_WRITE: return "write";
    case AR_BOTTLENECK_READ: return "read";
    default: return nullptr;
    }
}

extern "C" ZEPX_API uint64_t archive_get_bytes_read(const archive *ar) {
    return ar_io_get_bytes_read(&ar->io);
}

extern "C" ZEPX_API uint64_t archive_get_bytes_written(const archive *ar) {
    return ar_io_get_bytes_written(&ar->io);
}

extern "C" ZEPX_API uint8_t archive_get_chunking_alg(const archive *ar) { return ar->chunking_alg; }
extern "C" ZEPX_API uint8_t archive_get_compr_lvl(const archive *ar) { return ar->compr_lvl; }
extern "C" ZEPX_API uint8_t archive_get_hash_alg(const archive *ar) { return ar->hash_alg; }
extern "C" ZEPX_API bool archive_get_dedup(const archive *ar) { return ar->dedup; }

extern "C" ZEPX_API bool archive_get_plain_sort(const archive *ar) {
    return ar->features & AR_FEATURE_PLAIN_SORT;
}

extern "C" ZEPX_API uint64_t archive_get_commit_seq(const archive *ar) { return ar->last_commit_seq; }
extern "C" ZEPX_API uint64_t archive_get_ctime(const archive *ar) { return ar->ctime_ms; }
extern "C" ZEPX_API uint64_t archive_get_mtime(const archive *ar) { return ar->mtime_ms; }
// Points into the archive itself, so it must not be used after archive_free.
extern "C" ZEPX_API const uint8_t *archive_get_uuid(const archive *ar) { return ar->uuid; }
// Null until an open has created the maps. The archive keeps ownership, and archive_free releases
// the map.
extern "C" ZEPX_API lsm_tree *archive_get_data_map(const archive *ar) { return ar->data_map; }
extern "C" ZEPX_API lsm_tree *archive_get_segment_map(const archive *ar) { return ar->segment_map; }

extern "C" ZEPX_API uint64_t archive_get_deallocated_space(const archive *ar) {
    return ar->space.deallocated_bytes;
}

extern "C" ZEPX_API ar_io_dir *archive_get_dir(const archive *ar) { return ar->io.dir; }
extern "C" ZEPX_API uint32_t archive_get_dir_features(const archive *ar) { return ar->io.dir_flags; }
extern "C" ZEPX_API const char *archive_get_name(const archive *ar) { return ar->io.name; }
extern "C" ZEPX_API const char *archive_get_path(const archive *ar) { return ar->io.path; }
extern "C" ZEPX_API uint32_t archive_get_mode(const archive *ar) { return ar->io.mode; }
extern "C" ZEPX_API uint64_t archive_get_split_size(const archive *ar) { return ar->io.split_size; }

extern "C" ZEPX_API uint64_t archive_get_size(const archive *ar) {
    return ar_io_get_archive_size(&ar->io);
}

// The address of a field, so it is there even when no error occurred; it ends with the archive.
extern "C" ZEPX_API ar_error *archive_get_io_error(archive *ar) { return &ar->io.last_error; }
extern "C" ZEPX_API uint32_t archive_get_file_id(const archive *ar) { return ar->file_id; }
extern "C" ZEPX_API uint64_t archive_get_last_item_id(const archive *ar) { return ar->last_item_id; }
// No reference is taken for the caller; the archive's own one ends in archive_free.
extern "C" ZEPX_API evl_context *archive_get_proc(const archive *ar) { return ar->ctx; }
extern "C" ZEPX_API uint32_t archive_get_slice_cnt(const archive *ar) { return ar->slice_cnt; }

// Null comes back for a bad index, while an unset entry gives "". The string belongs to the
// archive and is gone after the entry is changed or the archive is freed.
extern "C" ZEPX_API const char *archive_get_meta(const archive *ar, uint32_t index) {
    if (index >= AR_META_NR) {
        refuse(ar, __func__, "index %u out of range 0..%u", index, AR_META_NR - 1);
        return nullptr;
    }
    return ar->meta[index] ? ar->meta[index] : "";
}

// The sum wraps, so a shift can also set the clock back: 2^64 - 1000 gives a time one second
// earlier.
uint64_t ar_get_time_ms(const archive *ar) { return get_real_time_ms() + ar->time_shift_ms; }

// ---- Space accounting -------------------------------------------------------

uint64_t ar_hdr_ci_space(const archive *ar) {
    // Without a first commit info, no commit has placed anything to count.
    if (ar->first_ci_offs == AR_OFFS_NONE)
        return 0;
    // Here one header and one 4096-byte commit info are counted, with no first copy beside them.
    if (ar_is_object_storage(ar))
        return ar->cur_hdr_size + 4096ull;
    uint64_t space = 0;
    // The first header and the first commit info are taken as one span. With the header at 0 and
    // the commit info at 8192 it is 8192 + 4096 - 0 = 12288 bytes.
    if (ar->first_hdr_offs != AR_OFFS_NONE)
        space = ar->first_ci_offs + 4096 - ar->first_hdr_offs;
    // After a single commit both offsets are equal and the header is already in the span. A later
    // header of 8192 bytes raises 12288 to 20480; the ones in between were given back by
    // unuse_cur_hdr.
    if (ar->cur_hdr_offs != ar->first_hdr_offs)
        space += ar->cur_hdr_size;
    // The same test for the commit info: a later one adds its page, 20480 + 4096 = 24576.
    if (ar->last_ci_offs != AR_OFFS_NONE && ar->last_ci_offs != ar->first_ci_offs)
        space += 4096;
    return space;
}

extern "C" ZEPX_API ar_space_usage *archive_get_space_usage(archive *ar, ar_space_usage *u) {
    u->meta = maps_disk_size(ar) + ar_hdr_ci_space(ar);
    u->data = ar->data_bytes;
    u->deallocated = ar->space.deallocated_bytes;
    u->unused = ar->space.unused_bytes;
    // These four parts must cover the archive without overlap, since check_space_usage compares
    // the sum byte for byte. compressed and user are reported beside it and are not part of the
    // total.
    u->total = u->meta + u->data + u->deallocated + u->unused;
    u->compressed = ar->compressed_bytes;
    u->user = ar->user_bytes;
    return u;
}

int check_space_usage(archive *ar, const ar_space_usage *usage) {
    uint64_t extra = 0;
    // On object storage the archive size also covers bytes that no counter holds: the gap from the
    // metadata tail to the data boundary, and what the header and commit info leave of one split
    // size. With a gap of 400, a split size of 400 and 100 bytes of header space, 700 bytes are
    // taken off.
    if (ar_is_object_storage(ar))
        extra = ar->io.data_meta_boundary - ar->io.meta_tail + ar->io.split_size - ar_hdr_ci_space(ar);
    uint64_t expected = ar->io.archive_size - extra;
    if (expected == usage->total)
        return 0;
    // The cast turns a wrapped difference into a signed one: 4096 expected against a total of 8192
    // prints -4096. A positive number means bytes that no counter holds.
    evl_log(EVL_LOG_ERR, "ar#%u: space usage mismatch (%+lld bytes)", ar->file_id,
            (long long)(expected - usage->total));
    return AR_E_INTERNAL;
}

// ---- Global helpers ---------------------------------------------------------

extern "C" ZEPX_API bool archive_check_file_ext(const char *name) {
    if (!name)
        return false;
    // The last dot decides, so "a.zepx.bak" is compared by "bak" and fails.
    const char *dot = strrchr(name, '.');
    if (!dot)
        return false;
    static const char ext[] = "zepx";
    const char *p = dot + 1;
    // A shorter extension reaches its terminator inside the loop; that differs from the expected
    // letter and returns before anything past the end is read.
    for (size_t i = 0; i < sizeof(ext) - 1; i++, p++) {
        char c = *p;
        // Only ASCII letters are folded, by hand, so "ZEPX" matches whatever the locale is.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i])
            return false;
    }
    // Rejects longer endings such as "zepxx", and a last dot that belongs to a directory, as in
    // "d.zepx/file".
    return *p == '\0';
}

namespace {
// Indexed by compression level, so the order must follow the AR_COMPR_ values, with AR_COMPR_HIGH
// as the last entry.
const char *const kComprNames[] = {"none", "low", "normal", "high"};
}

// The match is exact and case matters: "high" gives 3, "High" gives -1, as does null.
extern "C" ZEPX_API int archive_get_compr_from_str(const char *text) {
    if (!text)
        return -1;
    for (int i = 0; i <= AR_COMPR_HIGH; i++)
        if (strcmp(text, kComprNames[i]) == 0)
            return i;
    return -1;
}

// Takes an int, so the -1 of archive_get_compr_from_str can be passed on and gives null.
extern "C" ZEPX_API const char *archive_get_compr_str(int level) {
    return level >= 0 && level <= AR_COMPR_HIGH ? kComprNames[level] : nullptr;
}

namespace {

// The escape of byte `c`, or NULL when it is copied as it is.
const char *json_short_escape(unsigned char c) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 8: return "\\b";
    case 9: return "\\t";
    case 10: return "\\n";
    case 12: return "\\f";
    case 13: return "\\r";
    default: return nullptr;
    }
}

// Must agree with the writing loop of archive_json_escape_string, which sizes its buffer by this.
// The long form takes 6 bytes, a backslash, u and four hex digits; bytes from 32 up, UTF-8
// sequences included, count as 1 unless they have a short escape.
size_t json_escaped_len(unsigned char c) {
    if (json_short_escape(c))
        return 2;
    return c < 32 ? 6 : 1;
}

}  // namespace

extern "C" ZEPX_API char *archive_json_escape_string(const void *bytes, size_t n) {
    const auto *in = static_cast<const unsigned char *>(bytes);
    size_t len = 0;
    for (size_t i = 0; i < n; i++)
        len += json_escaped_len(in[i]);
    char *out = static_cast<char *>(evl_malloc(len + 1));
    char *p = out;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        if (const char *esc = json_short_escape(c)) {
            memcpy(p, esc, 2);
            p += 2;
        } else if (c < 32) {
            // The size of 7 leaves room for the terminator snprintf adds. The next character or
            // the final terminator overwrites it, and the extra byte of the allocation holds it
            // when this is the last character.
            snprintf(p, 7, "\\u%04x", c);
            p += 6;
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    // Catches a difference between the measured and the written length, which would mean that the
    // two loops no longer agree.
    evl_assert(static_cast<size_t>(p - out) == len);
    *p = '\0';
    return out;
}

// The strings come from evl_malloc, so a host must return them here and not to its own allocator.
extern "C" ZEPX_API void archive_str_free(char *s) { evl_free(s); }
