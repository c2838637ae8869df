// Commits, the autocommit, closing an archive and tearing its state down.
#include "core/archive_commit.h"

#include "core/archive.h"
#include "core/archive_content.h"
#include "core/archive_hdr.h"
#include "core/archive_maps.h"
#include "core/archive_open.h"
#include "core/archive_stats.h"
#include "core/archive_encr.h"
#include "core/archive_witness.h"
#include "core/write_gate.h"
#include "index/lsm.h"
#include "index/lsm_umap.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <zepx/ar_stats.h>

#include <array>
#include <cstdlib>
#include <initializer_list>

namespace {

using ull = unsigned long long;

// The eight maps flushed before the unused-space map, in lock order.
std::array<lsm_tree *, 8> flushed_maps(const archive *ar) {
    return {ar->name_map, ar->data_map, ar->segment_map, ar->nlink_map,
            ar->dedup_map, ar->slice_map, ar->key_map, ar->witness_map};
}

// Section mask of the close statistics: AR_STATS_DUMP (decimal, 0x hex or
// leading-0 octal), all sections when unset.
uint32_t stats_dump_mask() {
    const char *v = getenv("AR_STATS_DUMP");
    if (!v)
        return UINT32_MAX;
    return uint32_t(strtoul(v, nullptr, 0));
}

}  // namespace

bool commit_is_needed(archive *ar, uint32_t flags) {
    if (ar->hdr_dirty)
        return true;
    if (flags & AR_COMMIT_FLUSH) {
        for (lsm_tree *t : flushed_maps(ar))
            if (lsm_tree_merging(t))
                return true;
        if (lsm_tree_merging(ar->unused_map))
            return true;
    }
    return (flags & AR_COMMIT_FORCE) && ar->io.mode == AR_MODE_APPEND;
}

int commit(archive *ar, const char *type, uint32_t flags) {
    if (ar->io.mode == AR_MODE_READONLY) {
        evl_assert(!ar->hdr_dirty);
        return 0;
    }
    if (ar->autocommit_fail_countdown && --ar->autocommit_fail_countdown == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: autocommit failed (fail was injected)", ar->file_id);
        archive_set_write_error(ar, AR_E_FAULT_INJECTED);
        return AR_E_FAULT_INJECTED;
    }
    evl_log(EVL_LOG_DEBUG7, "ar#%u: commit: type=%s: started", ar->file_id, type);
    ar_exclusive_start(ar);
    int r = commit_is_needed(ar, flags) ? commit_locked(ar, flags) : archive_get_write_error(ar);
    ar_exclusive_end(ar);
    evl_log(EVL_LOG_DEBUG7, "ar#%u: commit: type=%s: finished", ar->file_id, type);
    return r;
}

extern "C" ZEPX_API int archive_commit(archive *ar) {
    // A closed archive or one whose open failed has no maps to flush; a
    // never opened one counts as readonly (0).
    const char *why = !ar                                             ? "no archive given"
                      : !ar->opened && ar->io.mode != AR_MODE_READONLY ? "the archive is not open"
                      : ar->opened && !evl_context_current()          ? "must be called inside a runtime coroutine"
                                                                      : nullptr;
    if (why) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_commit: %s, rc=%d", ar ? ar->file_id : 0, why, AR_E_INVALID);
        return AR_E_INVALID;
    }
    return commit(ar, "user", 0);
}

int archive_cleanup_empty(archive *ar) {
    evl_assert(ar->slice_cnt == 0);
    const std::initializer_list<lsm_tree *> maps = {ar->name_map, ar->data_map, ar->segment_map, ar->dedup_map,
                                                    ar->nlink_map, ar->slice_map, ar->witness_map};
    for (lsm_tree *t : maps)
        if (int r = lsm_merge_all(t))
            return r;
    for (lsm_tree *t : maps)
        evl_assert(lsm_nonempty(t) == 0);
    return 0;
}

int unuse_cur_hdr(archive *ar) {
    if (ar->cur_hdr_offs == AR_OFFS_NONE || ar->cur_hdr_offs == ar->first_hdr_offs)
        return 0;
    evl_assert(ar->cur_hdr_size && ar->cur_hdr_size % 4096 == 0 && ar->cur_hdr_offs % 4096 == 0);
    return ar_space_free(ar, ar->cur_hdr_offs / 4096, ar->cur_hdr_size / 4096);
}

int commit_locked(archive *ar, uint32_t flags) {
    ar_autocommit_suspend(ar);
    flags |= ar->commit_flags;
    ar_perf_time_stat_start(&ar->commit_stat);

    // An encrypted archive whose key no record holds is never committed:
    // the host may still set a password and commit again.
    int r = archive_encr_check_commit(ar);
    if (r == 0)
        r = ar_witness_tree_flush(ar->witness_map);
    if (r == 0) {
        archive_flush_items(ar, true);
        r = archive_get_write_error(ar);
    }
    if (r == 0)
        r = ar_slice_update_last_segment(ar);
    for (lsm_tree *t : flushed_maps(ar))
        if (r == 0)
            r = lsm_flush(t);
    if (r == 0 && ar->slice_cnt == 0)
        r = archive_cleanup_empty(ar);
    if (r == 0)
        r = unuse_cur_hdr(ar);
    if (r == 0 && (flags & AR_COMMIT_FLUSH))
        r = archive_merge_wait_all(ar);

    if (r == 0) {
        for (lsm_tree *t : flushed_maps(ar))
            evl_co_mutex_lock(&t->mutex);
        r = lsm_flush(ar->unused_map);
        if (r == 0) {
            evl_assert(ar->unused_map->c0.nr <= 10000);
            evl_co_mutex_lock(&ar->space.write_lock);
            evl_co_mutex_lock(&ar->unused_map->mutex);
            ar->hdr_dirty = 0;
            ar_witness_state_save(ar->witness_map, ar->witness_state);
            r = archive_hdr_write(ar, flags);
            evl_co_mutex_unlock(&ar->unused_map->mutex);
            evl_co_mutex_unlock(&ar->space.write_lock);
        }
        const auto maps = flushed_maps(ar);
        for (auto it = maps.rbegin(); it != maps.rend(); ++it)
            evl_co_mutex_unlock(&(*it)->mutex);
    }

    ar_perf_time_stat_stop(&ar->commit_stat);
    ar_autocommit_resume(ar);
    return r;
}

// ---- Autocommit ----------------------------------------------------------------

void ar_autocommit_suspend(archive *ar) { ar->autocommit_suspend++; }

void ar_autocommit_resume(archive *ar) {
    evl_assert(ar->autocommit_suspend > 0);
    ar->autocommit_suspend--;
}

int ar_autocommit_co(archive *ar) {
    int r = 0;
    if (ar->autocommit_on && ar->autocommit_suspend == 0) {
        r = commit(ar, "auto", 0);
        if (r)
            evl_log(EVL_LOG_ERR, "ar#%u: autocommit failed (err: %d, %s)", ar->file_id, r, ar_strerror(r));
    }
    ar->autocommit_co = nullptr;
    evl_co_waitqueue_wakeup_all(&ar->autocommit_wq);
    return r;
}

void ar_autocommit_timer(archive *ar) {
    if (ar->autocommit_co)
        return;
    evl_co *co = evl_co_create_in(
        ar->ctx, [](void *arg) { return ar_autocommit_co(static_cast<archive *>(arg)); }, ar);
    evl_co_set_name(co, "archive (%p) autocommit", static_cast<void *>(ar));
    // Nobody joins it: archive_fini waits for the handle to clear.
    ar->autocommit_co = co;
    evl_co_detach(co);
}

void ar_autocommit_join(archive *ar) {
    while (ar->autocommit_co)
        evl_co_waitqueue_wait(&ar->autocommit_wq);
}

// ---- Close and tear-down ----------------------------------------------------------

int archive_fini(archive *ar, ar_error *error) {
    // The close's commit flushed the packing segments and waited for the
    // segment writer; a commit that stopped early (nothing to do, an
    // injected failure) did not, so drain the pipeline here. Afterwards no
    // packing segment is open and nothing is queued or in flight.
    if (ar->io.mode != AR_MODE_READONLY)
        archive_flush_items(ar, true);
    for (const ar_segment *slot : ar->pack_slots)
        evl_assert(slot == nullptr);
    evl_assert(ar->sg_writer == nullptr && ar->sg_queue.empty());
    evl_assert(ar->inflight.empty());
    evl_assert(ar->sg_write_queue_bytes == 0);
    // Compaction's finish (ar_compact_fini) joins here.
    del_timer_sync(&ar->periodic_timer);

    for (lsm_tree *t : {ar->name_map, ar->data_map, ar->segment_map, ar->dedup_map, ar->nlink_map, ar->slice_map,
                        ar->key_map})
        if (t)
            lsm_fini(t);
    if (ar->witness_map)
        ar_witness_map_fini(ar->witness_map);
    if (ar->unused_map)
        lsm_merge_abort(ar->unused_map);
    ar_alloc_fini(ar);
    if (ar->unused_map)
        lsm_fini(ar->unused_map);

    del_timer_sync(&ar->autocommit_timer);
    ar_autocommit_join(ar);
    return ar_io_fini(&ar->io, error);
}

extern "C" ZEPX_API int archive_close(archive *ar, ar_error *error) {
    // Closing an archive that is not open (never opened, failed to open or
    // closed already) or that still has items open is refused: nothing
    // changes.
    const char *why = !ar                       ? "no archive given"
                      : !ar->opened             ? "the archive is not open"
                      : ar->opened_items_cnt    ? "items of the archive are still open"
                      : !evl_context_current() ? "must be called inside a runtime coroutine"
                                                : nullptr;
    if (why) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_close: %s, rc=%d", ar ? ar->file_id : 0, why, AR_E_INVALID);
        return AR_E_INVALID;
    }
    evl_log(EVL_LOG_INFO, "ar#%u: archive closing %s", ar->file_id, ar->io.path ? ar->io.path : "");
    // The wait for a running compaction (archive_compact_wait) joins here.

    bool readonly = ar->io.mode == AR_MODE_READONLY;
    if (!readonly)
        ar_writable_list_remove(ar);
    ar_autocommit_suspend(ar);

    int r = commit(ar, "close", AR_COMMIT_FLUSH);
    ar_space_usage usage;
    archive_get_space_usage(ar, &usage);
    if (r == 0)
        r = check_space_usage(ar, &usage);
    // The description reads the maps and volumes, which the tear-down ends.
    char desc[512];
    archive_desc_str(desc, sizeof(desc), ar);
    int fr = archive_fini(ar, error);
    if (r == 0)
        r = fr;

    ar_autocommit_resume(ar);
    ar->opened = 0;
    if (--ar_opened_archives == 0) {
        evl_assert(ar_opened_items == 0 && ar_items_write_queue == 0 && ar_sg_delayed_queue == 0 &&
                   ar_sg_write_queue == 0 && ar_io_write_queue == 0);
        evl_assert(ar_writable_list_empty());
        ar_global_flush_join();
    }

    int level = r ? 0 : 2;
    archive_stats_dump(level, ar, stats_dump_mask());
    if (!readonly)
        ar_show_space_usage(level, ar);
    evl_log(level, "ar#%u: archive %s", ar->file_id, desc);
    evl_log(level, "ar#%u: archive close (user read=%lluMB write=%lluMB) rc=%d (%s)", ar->file_id,
            ull(ar->user_bytes_read >> 20), ull(ar->user_bytes_written >> 20), r, ar_strerror(r));
    return r;
}
