// Item deletion: by name (with the items below a directory name), by batch
// of records, of one stream; undo of a version; and the removal of data-map
// extents with the segment references they hold.
//
// Lock order: the name lock (archive_item_del only), the transaction lock,
// the item-id lock, the data-id lock, the segment lock. A removal that
// meets a segment still in flight waits, with the transaction and data-id
// locks held, until the segment's last reference can be dropped in the
// segment map (the last reference of a segment is never dropped in memory).
#include "content/archive_slice.h"
#include "content/item.h"
#include "content/item_ops.h"
#include "content/item_witness.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "core/write_gate.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using ull = unsigned long long;

namespace {

// Caps how many copied records ar_item_del_chidren holds at once: when the 1001st live name turns
// up, the 1000 before it are deleted first.
constexpr uint32_t kChildBatch = 1000;

// The data-id lock of `id` for the guard's life.
class data_id_lock {
public:
    // The comma expression writes the big-endian id into key_ while the arguments are evaluated,
    // so the bytes are in place before the constructor of lock_ runs with them.
    data_id_lock(archive *ar, uint64_t id)
        : key_{}, lock_((be64_put(key_, id), ar), &ar->data_lock_tree, key_, sizeof(key_)) {}

private:
    // Must stay declared above lock_. Members are initialised in declaration order, so with the
    // two swapped key_{} would zero the key after lock_ had been built from it; key_ also outlives
    // lock_ on destruction.
    uint8_t key_[8];
    item_named_lock lock_;
};

// Compares the fields that identify an extent. The length is left out, and several extents may
// share an offset while differing in slice or seq.
bool same_ext(const dmap_ext &a, const dmap_ext &b) {
    return a.id == b.id && a.offset == b.offset && a.slice_id == b.slice_id && a.seq == b.seq;
}

// Both callers run this inside their transaction, so the count and the record change end with the
// same result code.
int count_removed(archive *ar) {
    ar_slice_stats_delta d = {};
    d.items_removed = 1;
    return ar_slice_update_stats_to_lsm(ar, &ar->cur_slice, &d);
}

// Deletes one record: a record of the current slice is removed, an older
// one gets a deletion marker.
int del_record(archive *ar, const ar_item_info &rec) {
    uint32_t cur = ar->cur_slice.sid;
    if (rec.slice_id == cur) {
        // Writes still coming would land in the removed version.
        if (const ar_item *open = opened_item_peek(ar, rec.id, cur); open && open->write_streams) {
            evl_log(EVL_LOG_DEBUG7, "ar#%u: attempt to delete item '%.*s' that has %d write streams opened",
                    ar->file_id, name_len(&rec.name), rec.name.data, int(open->write_streams));
            // Returned before anything is changed, so the caller can close the write handles and
            // try again.
            return AR_E_INVALID;
        }
        // __archive_item_rm starts its own transaction, so none is opened on this path.
        return __archive_item_rm(ar, &rec);
    }
    // The older version belongs to an earlier slice and keeps its record and extents. Deleting a
    // slice 3 record while slice 5 is current adds a marker in slice 5, and a lookup as of slice 3
    // still finds the item.
    ar_transaction_start(ar);
    int r = lsm_imap_add_deleted(ar, &rec.name, cur);
    if (r == 0)
        r = count_removed(ar);
    ar_transaction_finish(ar, r);
    return r;
}

// A record the host filled: deletes what its name shows now, when that is
// the same item (the map's record, not the host's copy, says which streams
// and slice it has).
int del_host_record(archive *ar, const ar_item_info &rec, uint32_t i) {
    const uint32_t cur = ar->cur_slice.sid;
    auto refuse = [&](const char *why, int err) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_del_batch: record %u (\"%.*s\", sid=%u, item=%llu) %s, err=%d (%s)",
                ar->file_id, i, rec.name.data ? name_len(&rec.name) : 0, rec.name.data ? rec.name.data : "",
                rec.slice_id, ull(rec.id), why, err, ar_strerror(err));
        return err;
    };
    // Runs before the name lock because the lock is built from the host's name. The refuse lambda
    // tolerates a null name for the same reason: it also reports records that fail this check.
    if (rec.slice_id > cur || !rec.name.len || rec.name.len > AR_ITEM_NAME_MAX || !rec.name.data)
        return refuse("is not a record of this archive", AR_E_INVALID);
    // Held from the lookup through the deletion, so that the record compared below is the one
    // deleted.
    name_lock lock(ar, &rec.name);
    info_guard now;
    int r = ar_item_query_at_slice(ar, &rec.name, AR_SLICE_ID_END, &now.info);
    if (r < 0)
        return r;
    if (r == 0)
        return refuse("shows no item", AR_E_NOT_FOUND);
    // A newer record of the same item is accepted: a host copy from slice 3 still matches when the
    // name now shows slice 5. The reverse, a copy claiming slice 5 while the map shows slice 3, is
    // refused.
    if (now.info.id != rec.id || now.info.slice_id < rec.slice_id)
        return refuse("does not match the item its name shows", AR_E_INVALID);
    return del_record(ar, now.info);
}

// The records in `recs`, each in its own transaction; *handled: the count
// before the first failure.
int del_records(archive *ar, const ar_item_info *recs, uint32_t n, bool from_host, uint32_t *handled) {
    uint32_t i = 0;
    int r = 0;
    // i is also incremented after a failing call, hence the i - 1 below: if the third of five
    // records fails, i ends at 3 and *handled is 2. An empty batch gives 0 and success.
    for (; i < n && r == 0; i++)
        r = from_host ? del_host_record(ar, recs[i], i) : del_record(ar, recs[i]);
    *handled = r ? i - 1 : i;
    return r;
}

// Step 1 of removing a current-slice record: the buffered data of its open
// streams becomes extents, their pending segments go to the writer.
void flush_opened_streams(archive *ar, const ar_item_info *rec) {
    uint32_t cur = ar->cur_slice.sid;
    for (ar_stream_info *s = ar_streams_first(&rec->streams); s; s = ar_streams_next(&rec->streams, s)) {
        // Takes a reference, which keeps the object alive while the flush runs; a stream that
        // nobody has open has nothing buffered and is skipped.
        ar_item *oi = opened_item_find(ar, s->data_id, cur);
        if (!oi)
            continue;
        {
            // Both flush calls rely on this mutex. The final flag makes the cut take a tail
            // shorter than a normal chunk too; otherwise it would stay in the buffer and become an
            // extent after the removal.
            evl_mutex_guard g(&oi->mutex);
            (void)ar_item_flush_data(oi, true);
            (void)ar_item_flush_segments(oi);
        }
        // Comes after the guard's scope has ended, because dropping the last reference releases
        // the item together with its mutex.
        ar_item_put(oi);
    }
}

// Detaches the opened items of every stream of `rec` in the current slice.
void detach_opened(archive *ar, const ar_item_info *rec) {
    // Walks the streams of the record and not the registry, so erasing registry entries on the way
    // does not disturb the loop.
    uint32_t cur = ar->cur_slice.sid;
    for (ar_stream_info *s = ar_streams_first(&rec->streams); s; s = ar_streams_next(&rec->streams, s))
        if (ar_item *oi = opened_item_peek(ar, s->data_id, cur))
            opened_item_detach(oi);
}

// True when the segment of `info` is not in flight (any more); false when
// one chunk reference was dropped in memory.
bool __drop_inflight_ref(archive *ar, const dmap_ext *, const dmap_ext_info *info) {
    // Every pass looks the segment up afresh, since after a wait the pointer from the previous
    // pass may refer to a segment that has been written and freed.
    for (;;) {
        ar_segment *seg = ar_segment_find_inflight(ar, info->segment_id);
        if (!seg)
            return true;
        // The writer records the head of the queue with the count it reads
        // then: its reference count is no longer ours to change.
        bool being_written = seg->queued && ar->sg_writer && ar->sg_queue.front() == seg;
        // The last reference stays in memory until the write is over. With three chunks in a
        // finished segment that is not yet being written, two removals lower refs from 3 to 1, and
        // the third waits and then drops the stored count.
        if (seg->done && seg->refs > 1 && !being_written) {
            seg->refs--;
            return false;
        }
        // A packing segment still open in its slot may not be written until more chunks arrive, so
        // waiting for it could last forever. It is submitted here and its state is looked at
        // again.
        if (seg->data_id == 0 && ar->pack_slots[seg->slot] == seg) {
            archive_small_segment_flush(ar, seg->slot);
            continue;
        }
        if (!seg->queued && seg->data_id != 0) {
            // Still on an item's pending list: hand it over, so that its
            // write (and the wake-up after it) comes.
            if (ar_item *owner = opened_item_peek(ar, seg->data_id, ar->cur_slice.sid))
                (void)ar_item_flush_segments(owner);
        }
        // A wake-up does not say which segment finished, so the loop starts over and tests
        // everything again.
        evl_co_waitqueue_wait(&ar->throttle_wq);
    }
}

// 1: no segment-map reference to drop; 0: drop one; < 0 error. With
// deduplication the extent may have been pointed at another segment while
// its own was in flight: `ext` and `info` then receive the extent as it is
// now.
int __relookup_ext_from_cur_slice(archive *ar, dmap_ext *ext, dmap_ext_info *info) {
    // An extent of another slice skips the in-flight search and has its reference dropped in the
    // segment map.
    if (ext->slice_id != ar->cur_slice.sid)
        return 0;
    if (!__drop_inflight_ref(ar, ext, info))
        return 1;
    // Only dedicated segments are deduplicated (ar_segment_may_dedup): a
    // packed chunk's extent is never pointed elsewhere.
    if (!ar->dedup || info->slot != AR_SLOT_DEDICATED)
        return 0;
    // While the segment was in flight, ar_segment_dedup may have added an extent with the same key
    // that points to a duplicate. The values the caller read earlier could then name the wrong
    // segment, so the extent is read again.
    map_iter g(ar->data_map);
    int r = lsm_dmap_lookup_raw(&g.it, ext->id, ext->offset);
    dmap_ext e{};
    dmap_ext_info v{};
    for (; r > 0; r = lsm_lookup_next(&g.it)) {
        if (int d = lsm_key2dmap_ext(&g.it.key, &e); d < 0)
            return d;
        // The walk has left the extents that start at this offset, so the wanted one is gone; r =
        // 0 leads to the internal error below.
        if (e.offset != ext->offset) {
            r = 0;
            break;
        }
        if (same_ext(e, *ext))
            break;
    }
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: extent %llu:%llu (sid=%u, seq=%llu) vanished while it was removed",
                ar->file_id, ull(ext->id), ull(ext->offset), ext->slice_id, ull(ext->seq));
        return AR_E_INTERNAL;
    }
    if ((r = lsm_val2dmap_ext_info(&g.it.val, &v)) < 0)
        return r;
    // The extent was not redirected, and its segment has left the in-flight set: the caller drops
    // the reference in the segment map.
    if (v.segment_id == info->segment_id)
        return 0;
    *ext = e;
    *info = v;
    if (v.segment_id == 0)
        return 1;
    // The duplicate may itself be in flight. If it has two references, one is dropped in memory
    // and the result is 1; if it is already stored, the result is 0 and the caller drops the
    // stored reference.
    return __drop_inflight_ref(ar, ext, info) ? 0 : 1;
}

// Carries the arguments of __rm_ext through the untyped callback pointer of the data-map view.
struct invisible_ctx {
    archive *ar;
    ar_slice_stats_delta *delta;
};

// Works on copies because __rm_ext may overwrite the extent and its value when deduplication has
// redirected them, while the view hands out const data.
int rm_retired(const dmap_ext *ext, const dmap_ext_info *info, void *arg) {
    auto *c = static_cast<invisible_ctx *>(arg);
    dmap_ext e = *ext;
    dmap_ext_info v = *info;
    return __rm_ext(c->ar, &e, &v, c->delta);
}

// A copy of every hard-link name of item `id` in slice `sid`.
int link_names(archive *ar, uint64_t id, uint32_t sid, std::vector<std::string> *out) {
    // The names are copied into strings so that archive_item_undo can delete the entries after
    // this iterator is gone. On an error *out may hold part of the names.
    map_iter g(ar->nlink_map);
    int r = lsm_link_lookup_range(&g.it, id, sid, sid);
    for (; r > 0; r = lsm_lookup_next(&g.it)) {
        link_key lk;
        if ((r = lsm_key2link_key(&g.it.key, &lk)) < 0)
            return r;
        if (lk.slice_id != sid || lk.id != id)
            break;
        out->emplace_back(lk.name.data, lk.name.len);
    }
    return r < 0 ? r : 0;
}

}  // namespace

// ---- Extents and segment references ---------------------------------------------------

int archive_item_unref_segment(archive *ar, uint64_t id, ar_segment_info *info) {
    evl_assert(ar_in_transaction(ar));
    // Covers the read, the decrement and the write-back. take_stored_ref raises the same count
    // under the same lock; without it one of the two updates could be lost.
    ar_lock_entry *lock = ar_segment_lock_id(ar, id);
    int r = ar_segment_get_info(ar, id, info);
    // The count is unsigned, so decrementing zero would wrap to a huge value and the segment would
    // never be deleted.
    if (r == 0 && info->ref_count == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: segment %llu has no reference to drop", ar->file_id, ull(id));
        r = AR_E_CORRUPTED;
    }
    if (r == 0) {
        info->ref_count--;
        // A count of 3 is written back as 2, while a count of 1 becomes 0 and deletes the segment.
        // The caller reads the lowered count from *info to decide which totals shrink.
        r = info->ref_count ? lsm_segment_add(ar->segment_map, id, info) : ar_segment_delete(ar, id, info);
    }
    ar_unlock(ar, lock);
    return r;
}

int __rm_ext(archive *ar, dmap_ext *ext, dmap_ext_info *info, ar_slice_stats_delta *delta) {
    // A hole refers to no segment and leaves the byte totals in delta as they are.
    if (info->segment_id == 0)
        return lsm_dmap_del(ar->data_map, ext);
    // Has to precede the deletion of the key, because the second lookup expects to find the extent
    // in the map. It may also replace *ext and *info, which the steps below then use.
    int r = __relookup_ext_from_cur_slice(ar, ext, info);
    if (r < 0)
        return r;
    if (int e = lsm_dmap_del(ar->data_map, ext))
        return e;
    if (r == 0) {
        ar_segment_info seg;
        if (int e = archive_item_unref_segment(ar, info->segment_id, &seg))
            return e;
        int64_t bytes = int64_t(seg.nr_pages) * 4096;
        // A shared dedicated segment counts in compr_bytes once per reference but in data_bytes
        // once. With 10 pages and two references, the first drop takes 40960 from compr_bytes and
        // the last takes 40960 from both. A packed segment changes neither until its last chunk
        // goes.
        if (seg.ref_count == 0) {
            delta->compr_bytes -= bytes;
            delta->data_bytes -= bytes;
        } else if (info->slot == AR_SLOT_DEDICATED) {
            delta->compr_bytes -= bytes;
        }
    }
    // Applies whether the reference was dropped in memory or in the segment map, since the user
    // data of the extent is gone either way.
    delta->user_bytes -= ext->len;
    return 0;
}

int archive_item_rm_data(archive *ar, uint64_t data_id, uint8_t, uint64_t offset, uint32_t first, uint32_t last,
                         ar_slice_stats_delta *delta) {
    evl_assert(ar_in_transaction(ar));
    evl_log(EVL_LOG_DEBUG8, "ar#%u: rm exts for item=%llu", ar->file_id, ull(data_id));
    data_id_lock lock(ar, data_id);
    bool removed = false;
    int r;
    {
        map_iter g(ar->data_map);
        // The step count is handed to the iterator and stored back after the loop, also on
        // failure, so it runs on across calls that share one delta.
        g.it.steps = delta->steps;
        r = lsm_dmap_lookup_raw(&g.it, data_id, offset);
        for (; r > 0; r = lsm_lookup_next(&g.it)) {
            dmap_ext ext;
            dmap_ext_info info;
            if ((r = lsm_key2dmap_ext(&g.it.key, &ext)) < 0)
                break;
            // Extents of other slices are passed over and not treated as the end, because slices
            // are mixed along the offsets.
            if (ext.slice_id < first || ext.slice_id > last)
                continue;
            if ((r = lsm_val2dmap_ext_info(&g.it.val, &info)) < 0)
                break;
            if ((r = __rm_ext(ar, &ext, &info, delta)) < 0)
                break;
            removed = true;
        }
        delta->steps = g.it.steps;
    }
    // Also done after a failure, since some extents may already be gone: handles compare this
    // generation with the one their cached view was built at.
    if (removed)
        ar_item_inc_ext_gen(ar, data_id);
    return r < 0 ? r : 0;
}

int archive_item_rm_invisible_data(archive *ar, uint64_t data_id, uint64_t stop, uint32_t lo, uint32_t hi,
                                   ar_slice_stats_delta *delta) {
    evl_log(EVL_LOG_DEBUG8, "ar#%u: rm invisible exts for item=%llu", ar->file_id, ull(data_id));
    data_id_lock lock(ar, data_id);
    invisible_ctx ctx = {ar, delta};
    int r;
    {
        dmap_iter v;
        lsm_dmap_iter_init(ar->data_map, &v, data_id, lo, hi);
        v.stop = stop;
        // The view calls this for the extents it retires, so all removal happens inside the
        // callback and the loop below has no work of its own.
        v.retired_fn = rm_retired;
        v.retired_ctx = &ctx;
        v.it.steps = delta->steps;
        r = lsm_dmap_lookup(&v, 0);
        while (r > 0)
            r = lsm_dmap_lookup_next(&v);
        delta->steps = v.it.steps;
        lsm_dmap_iter_release(&v);
    }
    // Raised without checking whether anything was retired; at worst a handle rebuilds its cached
    // view needlessly.
    ar_item_inc_ext_gen(ar, data_id);
    return r;
}

// ---- Names and records -------------------------------------------------------------------

int archive_item_rm_name(archive *ar, const ar_name *name, uint32_t slice_id, uint64_t id) {
    evl_assert(ar_in_transaction(ar));
    int r = ar_nlink_del(ar, id, slice_id, name);
    if (r)
        return r;
    lsm_key *key = lsm_alloc_item_name_key(slice_id, name);
    // The key is freed on either outcome. A failure here comes after the link entry was removed,
    // so the caller must finish its transaction with the error.
    r = lsm_del(ar->name_map, key);
    evl_free(key);
    return r;
}

// Handles one object, and a repeated call does nothing; detach_opened calls it for each stream.
void opened_item_detach(ar_item *item) {
    if (item->detached)
        return;
    archive *ar = item->ar;
    // The registry key is made from info.slice_id, so the erase has to come before that field is
    // overwritten below.
    size_t erased = ar->opened_items.erase({item->info.id, item->info.slice_id});
    evl_assert(erased == 1);
    item->detached = 1;
    // Without this the sync at close would write the deleted record back.
    item->dirty = 0;
    // No longer equal to the current slice, so a later archive_item_del_stream or
    // archive_item_undo on this object is refused.
    item->info.slice_id = AR_SLICE_ID_END;
}

int __archive_item_rm(archive *ar, const ar_item_info *rec) {
    const uint32_t cur = ar->cur_slice.sid;
    evl_assert(rec->slice_id == cur);
    // Buffered data has to become extents now: the removal below walks the data map and would miss
    // bytes still waiting in a buffer.
    flush_opened_streams(ar, rec);
    ar_transaction_start(ar);
    int r;
    {
        item_id_lock lock(ar, rec->id);
        // The name goes first so that the link lookup after it finds just the remaining names of
        // the item.
        r = archive_item_rm_name(ar, &rec->name, cur, rec->id);
        uint32_t n = 0;
        if (r == 0) {
            r = ar_item_lookup_link(ar, rec->id, AR_SLICE_ID_END, &n);
            if (r == 0)
                n = 0;
            r = r < 0 ? r : 0;
        }
        // n is the newest slice in which another name still bears the item. With n = 3 and current
        // slice 5, extents from slice 4 on go and those up to 3 stay; with n = 5 the data is still
        // in use and is kept. No link at all gives n = 0 and removal from slice 1.
        if (r == 0 && n < cur) {
            // No other name bears the item in this slice: its data goes.
            ar_slice_stats_delta d = {};
            for (ar_stream_info *s = ar_streams_first(&rec->streams); s && r == 0;
                 s = ar_streams_next(&rec->streams, s))
                r = archive_item_rm_data(ar, s->data_id, s->stream_id, 0, n + 1, AR_SLICE_ID_END, &d);
            if (r == 0)
                r = ar_slice_update_stats(ar, &ar->cur_slice, &d);
            if (r == 0 && rec->witness_id)
                r = lsm_witness_item_del(ar, rec->witness_id);
            // Reached when the data went too. If another name keeps the item in this slice, its
            // opened objects stay registered and usable.
            if (r == 0)
                detach_opened(ar, rec);
        }
        bool counted = true;
        // The current record is already gone, so this finds what would show through. With full
        // slice 4 and current slice 6, a record from slice 4 needs a marker in 6 and is counted;
        // an item created in 6 needs neither.
        if (r == 0 && cur > ar->cur_slice.last_full_sid) {
            info_guard older;
            r = ar_item_query_in_range(ar, &rec->name, ar->cur_slice.last_full_sid, cur, &older.info);
            if (r == 0)
                counted = false;
            else if (r > 0)
                r = lsm_imap_add_deleted(ar, &rec->name, cur);
        }
        if (r == 0 && counted)
            r = count_removed(ar);
    }
    ar_transaction_finish(ar, r);
    return r;
}

int ar_item_del_chidren(archive *ar, const ar_name *name, uint64_t *count) {
    std::string prefix(name->data, name->len);
    // The slash keeps siblings out: for "dir" the walk covers "dir/a" but not "dir2".
    prefix += '/';
    const ar_name pfx = {prefix.data(), uint32_t(prefix.size())};
    const uint32_t cur = ar->cur_slice.sid;
    const uint32_t lo = std::min(ar->cur_slice.last_full_sid, cur);
    std::vector<ar_item_info> batch;
    batch.reserve(kChildBatch);
    auto clear = [&] {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            ar_item_info_free(&*it);
        batch.clear();
    };
    // Adds the records that were deleted even when a later one fails, then frees the whole batch,
    // so no record is attempted twice.
    auto flush = [&]() -> int {
        uint32_t handled = 0;
        int r = del_records(ar, batch.data(), uint32_t(batch.size()), false, &handled);
        *count += handled;
        clear();
        return r;
    };

    int r;
    int walk = 0;
    {
        map_iter g(ar->name_map);
        // The highest slice id puts the start at the newest record; records of one name follow
        // from newest to oldest, which the decided check relies on.
        lsm_key *start = lsm_alloc_item_name_key(AR_SLICE_ID_END, &pfx);
        walk = lsm_lookup_ge(&g.it, start, nullptr);
        evl_free(start);
        std::string decided;
        bool have_decided = false;
        r = 0;
        for (; walk > 0; walk = lsm_lookup_next(&g.it)) {
            ar_item_info k;
            ar_item_info_init(&k);
            if ((walk = lsm_key2item_info_nocopy(&g.it.key, &k)) < 0)
                break;
            if (!ar_path_is_prefix(&pfx, &k.name, false))
                break;
            if (have_decided && decided.size() == k.name.len && memcmp(decided.data(), k.name.data, k.name.len) == 0)
                continue;  // an older record of a name already decided
            // Does not decide the name, so an older record of it that is visible in the current
            // slice still gets its turn.
            if (k.slice_id > cur)
                continue;
            // Set before the test for markers, so that a deletion marker in slice 5 also hides a
            // live record of the same name in slice 3. The name is copied because k points into
            // the iterator's key.
            decided.assign(k.name.data, k.name.len);
            have_decided = true;
            if (k.slice_id < lo || k.deleted)
                continue;
            ar_item_info rec;
            ar_item_info_init(&rec);
            if ((walk = lsm_key2item_info(&g.it.key, &rec)) < 0 || (walk = lsm_val2item_info(&g.it.val, &rec)) < 0) {
                ar_item_info_free(&rec);
                break;
            }
            if (!ar_streams_find(&rec, 0)) {
                evl_log(EVL_LOG_ERR, "ar#%u: item record without stream 0: \"%.*s\" (slice %u)", ar->file_id,
                        name_len(&rec.name), rec.name.data, rec.slice_id);
                ar_item_info_free(&rec);
                walk = AR_E_CORRUPTED;
                break;
            }
            // rec is not yet in the batch here, so a failed flush frees the batch and rec has to
            // be freed separately.
            if (batch.size() == kChildBatch && (r = flush()) != 0) {
                ar_item_info_free(&rec);
                break;
            }
            // Hands the record's memory to the batch; clear frees it later.
            batch.push_back(rec);
        }
    }
    // After a failed walk the records still waiting in the batch are not deleted, just freed by
    // the final clear. Batches flushed earlier stay deleted.
    if (r == 0 && walk < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: ar_item_del_chidren(name=\"%.*s\") failed due to child iteration err %d (%s)",
                ar->file_id, name_len(name), name->data, walk, ar_strerror(walk));
        r = walk;
    }
    if (r == 0 && !batch.empty())
        r = flush();
    clear();
    return r;
}

// ---- Exported calls ------------------------------------------------------------------------

extern "C" ZEPX_API int archive_item_del(archive *ar, const ar_name *name, uint8_t recursive) {
    if (null_arg(ar, "archive_item_del", !ar))
        return AR_E_INVALID;
    if (!item_name_arg_ok(ar, name, "archive_item_del", true))
        return AR_E_INVALID;
    const uint32_t cur = ar->cur_slice.sid;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_del(sid=%u,name=\"%.*s\",recursive=%u)", ar->file_id, cur,
            name_len(name), name->data, unsigned(recursive));
    if (recursive && (ar->features & AR_FEATURE_PLAIN_SORT)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_del(): recursive calls with PLAIN_SORT archives are disabled",
                ar->file_id);
        return AR_E_INVALID;
    }
    if (cur == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_del(sid=%u,name=\"%.*s\",recursive=%u): no pending slice that is being written, "
                "create slice before adding items to it",
                ar->file_id, cur, name_len(name), name->data, unsigned(recursive));
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int e = archive_check_write(ar))
        return e;
    if (!archive_item_name_is_valid(ar, name))
        return AR_E_INVALID;

    uint64_t deleted = 0;
    int r;
    {
        // The scope ends before the children are handled, so the name lock is not held during the
        // long walk.
        name_lock lock(ar, name);
        info_guard rec;
        r = ar_item_query_at_slice(ar, name, AR_SLICE_ID_END, &rec.info);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "ar#%u: item del failed due to lookup err %d (%s) (name=%.*s)", ar->file_id, r,
                    ar_strerror(r), name_len(name), name->data);
        } else if (r == 0) {
            evl_log(EVL_LOG_DEBUG7, "ar#%u: attempt to delete item '%.*s' that doesn't exist", ar->file_id,
                    name_len(name), name->data);
            r = AR_E_NOT_FOUND;
        } else {
            uint32_t handled = 0;
            r = del_records(ar, &rec.info, 1, false, &handled);
            deleted += handled;
        }
    }
    // Children are touched only after the item itself was deleted. Each deletion has its own
    // transaction, so an error midway leaves the earlier ones in place.
    if (r == 0 && recursive)
        r = ar_item_del_chidren(ar, name, &deleted);
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_del(name=\"%.*s\"): done: rc=%d, items deleted=%llu", ar->file_id,
            name_len(name), name->data, r, ull(deleted));
    return r;
}

extern "C" ZEPX_API int archive_item_del_batch(archive *ar, const ar_item_batch *batch, uint32_t *count) {
    // Zeroed before any check so that the host reads a defined count on the refusals too.
    if (count)
        *count = 0;
    if (null_arg(ar, "archive_item_del_batch", !ar || !batch))
        return AR_E_INVALID;
    if (batch->count > batch->capacity) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_del_batch: %u records in a batch of %u, err=%d (%s)",
                ar->file_id, batch->count, batch->capacity, AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    if (ar->cur_slice.sid == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_del_batch(count=%u): no pending slice that is being written, create slice "
                "before adding items to it",
                ar->file_id, batch->count);
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int e = archive_check_write(ar))
        return e;
    uint32_t handled = 0;
    int r = del_records(ar, batch->items, batch->count, true, &handled);
    // Set on failure as well: the value is then the index of the record that failed.
    if (count)
        *count = handled;
    return r;
}

extern "C" ZEPX_API int archive_item_del_stream(ar_item *item, uint8_t stream_id) {
    if (null_arg(nullptr, "archive_item_del_stream", !item))
        return AR_E_INVALID;
    archive *ar = item->ar;
    ar_item_info &i = item->info;
    const uint32_t cur = ar->cur_slice.sid;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_del_stream(name=\"%.*s\",item=%llu,stream=%u)", ar->file_id,
            name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id));
    if (ar_item_is_stream(item)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_del_stream(name=\"%.*s\",stream=%u): not an item, err=%d (%s)",
                ar->file_id, name_len(&i.name), i.name.data, unsigned(stream_id), AR_E_INVALID,
                ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    if (stream_id == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_del_stream(name=\"%.*s\", stream=0): to delete main stream use archive_item_del()",
                ar->file_id, name_len(&i.name), i.name.data);
        return AR_E_INVALID;
    }
    if (i.slice_id != cur) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_del_stream(sid=%u,name=\"%.*s\",stream=%u), cur_slice = %u: item is not from "
                "current slice",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, unsigned(stream_id), cur);
        return AR_E_NOT_CURRENT_SLICE;
    }
    if (int e = archive_check_write(ar))
        return e;
    ar_stream_info *rec = ar_streams_find(&i, stream_id);
    if (!rec) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_del_stream(name=\"%.*s\",item=%llu,stream=%u) failed: no such stream",
                ar->file_id, name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id));
        return AR_E_NOT_FOUND;
    }
    // The lookup adds a reference when it finds the stream, which is given back once the message
    // has read the id.
    if (ar_item *si = opened_item_find(ar, rec->data_id, cur)) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_del_stream(name=\"%.*s\",item=%llu,stream=%u) failed: can't delete opened stream "
                "(item=%llu)",
                ar->file_id, name_len(&i.name), i.name.data, ull(i.id), unsigned(stream_id), ull(si->info.id));
        ar_item_put(si);
        return AR_E_INVALID;
    }
    // Saved first, because rec is invalid once its entry is deleted from the list.
    const uint64_t data_id = rec->data_id;
    ar_streams_del(&i.streams, rec);
    // Looked up again because deleting an entry may have moved the others.
    item->stream = ar_streams_find(&i, 0);
    i.complete = 0;
    // Marked before the data is removed, so that if a later step fails the changed record still
    // counts as unwritten.
    item->dirty = 1;
    ar_transaction_start(ar);
    uint32_t n = 0;
    // Searches the slices before the current one, since all names in this slice lose the stream
    // together. A link in slice 3 with current slice 5 keeps extents up to 3 and removes those
    // from 4 on. The test of cur avoids wrapping cur - 1.
    int r = cur > 0 ? ar_item_lookup_link(ar, i.id, cur - 1, &n) : 0;
    if (r == 0)
        n = 0;
    r = r < 0 ? r : 0;
    if (r == 0) {
        ar_slice_stats_delta d = {};
        r = archive_item_rm_data(ar, data_id, stream_id, 0, n + 1, AR_SLICE_ID_END, &d);
        if (r == 0)
            r = ar_slice_update_stats(ar, &ar->cur_slice, &d);
    }
    if (r == 0) {
        // Cleared ahead of the write, so a change made while the write is suspended can mark the
        // record dirty again.
        item->dirty = 0;
        r = ar_item_update(ar, &i);
    }
    ar_transaction_finish(ar, r);
    return r;
}

extern "C" ZEPX_API int archive_item_undo(ar_item *item) {
    if (null_arg(nullptr, "archive_item_undo", !item))
        return AR_E_INVALID;
    archive *ar = item->ar;
    if (ar_item_is_stream(item)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_undo(item=%llu): not an item, err=%d (%s)", ar->file_id,
                ull(item->info.id), AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    // Read before the close, which may free the item; the record is copied below for the same
    // reason.
    const uint32_t refs = item->refs;
    info_guard rec;
    ar_item_info_copy(&rec.info, &item->info);
    rec.info.witness_id = item->info.witness_id;
    evl_log(EVL_LOG_DEBUG7, "ar#%u: archive_item_undo(item=%llu)", ar->file_id, ull(rec.info.id));
    const ar_name *name = &rec.info.name;
    // Puts buffered data and the record into the maps so that the steps below can find and remove
    // them. The handle is used up from here on, even when a later check refuses the undo.
    int r = archive_item_close(item);
    if (r) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_undo(name=\"%.*s\",item=%llu) failed: close finished with error %d",
                ar->file_id, name_len(name), name->data, ull(rec.info.id), r);
        return r;
    }
    const uint32_t cur = ar->cur_slice.sid;
    if (refs != 1) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_undo(name=\"%.*s\",item=%llu) failed: must have single owner, actual: %d",
                ar->file_id, name_len(name), name->data, ull(rec.info.id), int(refs));
        return AR_E_INVALID;
    }
    if (rec.info.slice_id != cur || cur == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_undo(name=\"%.*s\",item=%llu) failed: item slice_id %u is not equal to current %u",
                ar->file_id, name_len(name), name->data, ull(rec.info.id), rec.info.slice_id, cur);
        return AR_E_NOT_CURRENT_SLICE;
    }
    // No deletion marker is written and no removed item is counted, so an older version of the
    // name shows again afterwards.
    ar_transaction_start(ar);
    {
        item_id_lock lock(ar, rec.info.id);
        r = archive_item_rm_name(ar, name, cur, rec.info.id);
        if (r == 0) {
            ar_slice_stats_delta d = {};
            // Starts at the current slice, so extents that earlier versions of the item own are
            // untouched.
            for (ar_stream_info *s = ar_streams_first(&rec.info.streams); s && r == 0;
                 s = ar_streams_next(&rec.info.streams, s))
                r = archive_item_rm_data(ar, s->data_id, s->stream_id, 0, cur, AR_SLICE_ID_END, &d);
            if (r == 0)
                r = ar_slice_update_stats(ar, &ar->cur_slice, &d);
        }
        if (r == 0 && rec.info.has_links) {
            std::vector<std::string> names;
            // Runs after the item's own name was removed, so it gathers the remaining links of
            // this slice. They are collected first and deleted once the iterator has been
            // released.
            r = link_names(ar, rec.info.id, cur, &names);
            for (size_t k = 0; k < names.size() && r == 0; k++) {
                const ar_name other = {names[k].data(), uint32_t(names[k].size())};
                r = archive_item_rm_name(ar, &other, cur, rec.info.id);
            }
        }
        if (r == 0 && rec.info.witness_id)
            r = lsm_witness_item_del(ar, rec.info.witness_id);
    }
    ar_transaction_finish(ar, r);
    return r;
}
