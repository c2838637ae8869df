// Slice chains: full and differential chain starts, the rules that skip a
// start that would add nothing, and the copy of the newest full slice into
// the hidden base copy of a differential chain.
#include "content/archive_slice.h"
#include "content/item.h"
#include "content/item_ops.h"
#include "core/archive.h"
#include "core/archive_commit.h"
#include "core/archive_lock.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "io/archive_volume.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/ar_slice.h>

using ull = unsigned long long;

namespace {

// The text of a slice type for log lines; "?" for a type no slice has.
const char *type_text(uint8_t type) { return type <= AR_SLICE_DIFF ? slice_type2str(type) : "?"; }

// Only these two types can begin a chain. An incremental slice continues one, so the public entry
// points refuse it before the skip rules assert on it.
bool chain_type_ok(uint8_t type) { return type == AR_SLICE_FULL || type == AR_SLICE_DIFF; }

// Links every other name of item `id` in the base slice to `name`, the
// copy just made in the current slice.
int link_other_names(archive *ar, uint64_t id, uint32_t base_sid, const ar_name *name) {
    map_iter g(ar->nlink_map);
    int r = lsm_link_lookup_range(&g.it, id, base_sid, base_sid);
    for (; r > 0; r = lsm_lookup_next(&g.it)) {
        link_key lk;
        if ((r = lsm_key2link_key(&g.it.key, &lk)) < 0)
            break;
        // Leaving the key range of the item is a normal end: r is not negative at this break and
        // the return below turns it into 0.
        if (lk.id != id || lk.slice_id != base_sid)
            break;
        // The name that was just copied has a link key of its own in the base slice and must not
        // be linked to itself.
        if (ar_link_name_cmp(&lk.name, name) == 0)
            continue;
        // The key is copied: the link's own map updates do not move it.
        ar_name link_name;
        ar_name_copy(&link_name, &lk.name);
        r = ar_item_link_in_transaction(ar, &link_name, name);
        ar_name_free(&link_name);
        if (r < 0)
            break;
    }
    return r < 0 ? r : 0;
}

// The copy of one record of the base slice; 1 copied, 0 skipped, < 0 error.
int dup_record(archive *ar, const lsm_iter *it, uint32_t base_sid) {
    info_guard rec;
    int r = lsm_key2item_info(&it->key, &rec.info);
    if (r < 0)
        return r;
    // The copies carry this slice ID, which is how they are told from the base's records in the
    // same maps.
    uint32_t cur = ar->cur_slice.sid;
    // Each name of a linked item has its own record in the name map. For an item with names a and
    // b, the copy of a also links b through link_other_names; when the walk comes to b, the query
    // finds it in the current slice and the record counts as skipped.
    if (rec.info.has_links) {
        // An earlier link already brought this name.
        info_guard there;
        r = ar_item_query_in_range(ar, &rec.info.name, cur, cur, &there.info);
        if (r != 0)
            return r < 0 ? r : 0;
    }
    // The key was enough for the test above. The value is decoded here for the records that really
    // are copied.
    if ((r = lsm_val2item_info(&it->val, &rec.info)) < 0)
        return r;
    // Stream 0 is required of every item that is copied; a record without it ends the whole copy
    // with an error instead of being passed over.
    if (!ar_streams_find(&rec.info, 0)) {
        evl_log(EVL_LOG_ERR, "ar#%u: item record without stream 0: \"%.*s\" (slice %u)", ar->file_id,
                int(rec.info.name.len), rec.info.name.data, base_sid);
        return AR_E_CORRUPTED;
    }
    if ((r = ar_item_dup_to_slice(ar, &rec.info)) < 0)
        return r;
    // This has to follow the copy, since the other names are linked to the name that now exists in
    // the current slice.
    if (rec.info.has_links && (r = link_other_names(ar, rec.info.id, base_sid, &rec.info.name)) < 0)
        return r;
    return 1;
}

// Walks the name map for the live records of slice `base_sid`; `added`
// counts the copies.
int dup_items(archive *ar, uint32_t base_sid, uint32_t *added) {
    // The empty key makes the walk begin at the first entry of the map. All slices share the map,
    // so the cost follows the size of the whole map and not that of the base slice.
    map_iter g(ar->name_map);
    lsm_key empty = {};
    int r = lsm_lookup_gt(&g.it, &empty, nullptr);
    for (; r > 0; r = lsm_lookup_next(&g.it)) {
        ar_item_info k;
        ar_item_info_init(&k);
        if ((r = lsm_key2item_info_nocopy(&g.it.key, &k)) < 0)
            break;
        // The walk also meets the records that dup_record is adding. They have the current slice
        // ID, not `base_sid`, so this test keeps them from being copied again.
        if (k.slice_id != base_sid || k.deleted)
            continue;
        // The result is 1 or 0 here and is added to the counter as it is. A 0 does not end the
        // loop, because the next step overwrites r before it is tested.
        if ((r = dup_record(ar, &g.it, base_sid)) < 0)
            break;
        *added += uint32_t(r);
    }
    return r < 0 ? r : 0;
}

// The newest full slice before the current one, walking back over shown
// slices; 1 found, 0 none, < 0 the list's error.
int find_base(archive *ar, ar_slice_info *base) {
    // With the reversed flag alone the list leaves out deleted slices and slices of type DIFF. The
    // current differential slice is therefore not offered as its own base.
    ar_slice_list list = {};
    list.start_sid = AR_SLICE_ID_END;
    list.flags = AR_SLICE_LIST_REVERSED;
    int r = ar_slice_list_start(ar, &list);
    for (; r > 0; r = ar_slice_list_next(&list)) {
        // Only the type is compared. The search ends at the newest full slice even if its user
        // type is different, and the caller decides whether that slice will do.
        if (list.cur.type == AR_SLICE_FULL) {
            *base = list.cur;
            break;
        }
    }
    // Needed after a hit, where the iterator is still held. At the end of the list or on an error
    // it has been released already and this does nothing.
    ar_slice_list_release(&list);
    return r;
}

// The current slice does not belong to the chain being started: only a
// damaged record gets here.
int chain_mismatch(archive *ar, uint8_t type) {
    evl_log(EVL_LOG_ERR, "ar#%u: %s chain start: current slice %u is %s:%s, err=%d (%s)", ar->file_id,
            type_text(type), ar->cur_slice.sid, type_text(ar->cur_slice.type), type_text(ar->cur_slice.user_type),
            AR_E_CORRUPTED, ar_strerror(AR_E_CORRUPTED));
    return AR_E_CORRUPTED;
}

}  // namespace

// ---- Skip rules --------------------------------------------------------------------------------

int current_chain_has_no_finished_slices(archive *ar, uint8_t type) {
    // Returns 1 to skip the start, 0 to go ahead and a negative code on error. A full start is
    // judged by the open slice alone, a differential one also by the newest closed slice.
    evl_assert(chain_type_ok(type));
    const ar_slice_info &cur = ar->cur_slice;
    // Applies only while a slice is open. With last_full_sid 5, a cur_slice_hdr_val32 of 5 skips
    // the start and a value of 6 lets it go on.
    if (cur.sid && ar->cur_slice_hdr_val32 <= cur.last_full_sid) {
        evl_log(EVL_LOG_INFO, "ar#%u: skip %s chain create: no finished slice since %u, current=%u %s:%s",
                ar->file_id, type_text(type), ar->cur_slice_hdr_val32, cur.sid, type_text(cur.type),
                type_text(cur.user_type));
        return 1;
    }
    if (type == AR_SLICE_FULL)
        return 0;
    ar_slice_info last;
    // Asks for the newest slice that is neither open nor deleted. When the first slice of an
    // archive is still open the answer is AR_E_NOT_FOUND, which skips the start and is not passed
    // on as an error.
    int r = ar_slice_last(ar, &last, 1, 1);
    if (r == AR_E_NOT_FOUND) {
        evl_log(EVL_LOG_INFO, "ar#%u: skip %s chain create: no finished slices found", ar->file_id, type_text(type));
        return 1;
    }
    if (r < 0)
        return r;
    switch (last.type) {
    case AR_SLICE_DIFF:
        evl_log(EVL_LOG_INFO, "ar#%u: skip %s chain create: no finished slice since chain start %u, current=%u %s:%s",
                ar->file_id, type_text(type), last.sid, cur.sid, type_text(cur.type), type_text(cur.user_type));
        return 1;
    // An incremental slice came after the last chain start, so a new differential chain has
    // something to build on.
    case AR_SLICE_INC:
        return 0;
    case AR_SLICE_FULL:
        evl_log(EVL_LOG_INFO, "ar#%u: skip %s chain create: last slice is full=%u %s:%s", ar->file_id,
                type_text(type), last.sid, type_text(last.type), type_text(last.user_type));
        // The start is skipped, but the volume change and the space reset of a real start are
        // still made, so the slice that follows the full one is placed as if a chain had begun.
        if ((r = vol_start_new_at_tail(&ar->io, &ar->io.last_error)))
            return r;
        ar_space_reset_chain(ar);
        return 1;
    default:
        evl_log(EVL_LOG_ERR, "ar#%u: slice %u has type %u, err=%d (%s)", ar->file_id, last.sid, last.type,
                AR_E_CORRUPTED, ar_strerror(AR_E_CORRUPTED));
        return AR_E_CORRUPTED;
    }
}

// ---- Duplication of the full slice ---------------------------------------------------------------

int ar_duplicate_full_slice_locked(archive *ar, const ar_slice_info *base) {
    // The caller holds an open transaction and has a differential slice open. On failure the
    // copies made so far are left in place, and the caller ends its transaction with the error.
    evl_assert(ar_in_transaction(ar));
    evl_assert(ar->cur_slice.sid && ar->cur_slice.type == AR_SLICE_DIFF);
    evl_assert(base->type == AR_SLICE_FULL && base->user_type == AR_SLICE_FULL);
    // The copy enters the segments of the base into this map again, so it must be empty by now.
    // The chain start cleans it before calling.
    if (ar->dedup_map) {
        int r = lsm_nonempty(ar->dedup_map);
        if (r < 0)
            return r;
        evl_assert(r == 0);
    }
    // The open slice may have sizes already, so the growth is measured from here. With 100 bytes
    // before the copy and 1100 after it, 1000 are added to the archive total.
    const uint64_t user_before = ar->cur_slice.user_size;
    const uint64_t compr_before = ar->cur_slice.compr_size;
    uint32_t added = 0;
    int r = dup_items(ar, base->sid, &added);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: diff chain: copy of slice %u failed after %u items, err=%d (%s)", ar->file_id,
                base->sid, added, r, ar_strerror(r));
        return r;
    }
    ar_slice_info &cur = ar->cur_slice;
    // The counters are those of the base slice and not `added`: the hidden copy shows the same
    // figures as the slice it stands for.
    cur.items_added = base->items_added;
    cur.items_changed = base->items_changed;
    cur.items_removed = base->items_removed;
    cur.base_full_sid = base->sid;
    // The sizes a replaced open slice brought along are in the totals already.
    ar->user_bytes += cur.user_size - user_before;
    ar->compressed_bytes += cur.compr_size - compr_before;
    evl_log(EVL_LOG_INFO, "ar#%u: diff chain: added=%u user_size=%llu compr_size=%llu", ar->file_id, added,
            ull(cur.user_size), ull(cur.compr_size));
    return 0;
}

// ---- Chain starts --------------------------------------------------------------------------------

int archive_slice_start_chain_locked(archive *ar, uint8_t type, uint8_t keep_dedup) {
    // Completes a chain start inside the caller's transaction. A full start needs nothing more; a
    // differential one gets the copy of its base or, when there is none, is turned into a full
    // slice.
    const ar_slice_info &cur = ar->cur_slice;
    // A full start needs a full current slice. For a differential start the current slice may be
    // differential or incremental, but not full.
    if (!cur.sid || (type == AR_SLICE_FULL) != (cur.type == AR_SLICE_FULL))
        return chain_mismatch(ar, type);
    if (type != AR_SLICE_DIFF || cur.type != AR_SLICE_DIFF)
        return 0;

    ar_slice_info base = {};
    int r = find_base(ar, &base);
    if (r < 0)
        return r;
    bool found = r > 0;
    char text[64];
    if (found) {
        ar_slice_fmt(text, sizeof(text), ar, &base);
        if (base.user_type != AR_SLICE_FULL) {
            // Such a slice never held a whole backup.
            evl_log(EVL_LOG_WARN, "ar#%u: diff chain: full slice %s has user type %s, not used as base",
                    ar->file_id, text, type_text(base.user_type));
            // No older full slice is tried after this: the start goes on as if there were no base
            // and makes the slice a full one.
            found = false;
        } else {
            evl_log(EVL_LOG_INFO, "ar#%u: diff chain: will use %s base slice", ar->file_id, text);
        }
    }
    // The copy enters the base's segments into the dedup map again: it
    // starts from an empty map even when asked to keep it.
    if (ar->dedup_map && (!keep_dedup || found)) {
        if (keep_dedup)
            evl_log(EVL_LOG_INFO, "ar#%u: diff chain: dedup map emptied for the copy", ar->file_id);
        if ((r = lsm_clean(ar->dedup_map)))
            return r;
    }
    if (found)
        return ar_duplicate_full_slice_locked(ar, &base);

    evl_log(EVL_LOG_INFO, "ar#%u: diff chain: base slice not found, creating full", ar->file_id);
    // The change is made in memory first and then saved. The caller looks at this type again after
    // the transaction, and a slice turned full is left open there.
    ar->cur_slice.type = ar->cur_slice.user_type = AR_SLICE_FULL;
    if ((r = ar_slice_save(ar, &ar->cur_slice)))
        return r;
    // The full range begins with the next segment to be written: after segment 40 it begins at 41.
    // The two zeros clear the marks of the earlier chain.
    ar->full_begin_seg_id = ar->last_segment_id + 1;
    ar->full_end_seg_id = ar->diff_begin_seg_id = 0;
    return 0;
}

// Skip rules first, then a new volume and slice, then the transaction and the commit. Returns 0
// both for a started and for a skipped chain, so success does not prove that a new chain exists.
int archive_slice_start_chain_ex(archive *ar, uint8_t type, uint8_t user_type, uint32_t features, const uint8_t *uuid,
                                 uint64_t ctime, uint8_t keep_dedup) {
    if (!chain_type_ok(type)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_start_chain: bad chain type %u, err=%d (%s)", ar->file_id, type,
                AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    evl_log(EVL_LOG_INFO, "ar#%u: archive_slice_start_chain_ex(type=%s)", ar->file_id, type_text(type));
    if (int gate = archive_check_write(ar))
        return gate;
    int r = current_chain_has_no_finished_slices(ar, type);
    if (r < 0)
        return r;
    if (r > 0) {
        if (type == AR_SLICE_FULL)
            return 0;
        // After a skipped differential start the caller still gets a slice to write to: the open
        // one when its user type fits, else a new incremental slice in the old chain.
        if (ar->cur_slice.sid && ar->cur_slice.user_type == user_type)
            return 0;
        return archive_slice_create_ex(ar, AR_SLICE_INC, user_type, features, uuid, ctime);
    }

    if ((r = vol_start_new_at_tail(&ar->io, &ar->io.last_error)))
        return r;
    ar_space_reset_chain(ar);
    if ((r = archive_slice_create_ex(ar, type, user_type, features, uuid, ctime)))
        return r;

    // From here on there is no early return. Each step runs only if r is still 0, and every path
    // reaches the resume below.
    ar_autocommit_suspend(ar);
    ar_transaction_start(ar);
    r = archive_slice_start_chain_locked(ar, type, keep_dedup);
    // The trees are compacted in the same transaction, after the copy has added its records to
    // them.
    if (r == 0)
        r = ar_compact_trees_locked(ar, 0, ar->chain_start_pg);
    ar_transaction_finish(ar, r);
    // The hidden copy is whole at this point and is closed at once. The test uses the type of the
    // slice and not `type`, because a start without a base has become full and must stay open for
    // its data.
    if (r == 0 && ar->cur_slice.type == AR_SLICE_DIFF)
        r = archive_slice_finish_ex(ar, 0);
    if (r == 0)
        r = commit(ar, "start_chain", 0);
    ar_autocommit_resume(ar);
    if (r)
        evl_log(EVL_LOG_ERR, "ar#%u: %s chain start failed, err=%d (%s)", ar->file_id, type_text(type), r,
                ar_strerror(r));
    return r;
}

// Uses the chain type as user type, gives no UUID, features or time, and does not keep the dedup
// map.
extern "C" ZEPX_API int archive_slice_start_chain(archive *ar, uint8_t type) {
    if (!ar) {
        evl_log(EVL_LOG_ERR, "archive_slice_start_chain: no archive, err=%d (%s)", AR_E_INVALID,
                ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    // Tested here as well as in the call below, so that a bad type is refused before the chain
    // state is dumped.
    if (!chain_type_ok(type)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_slice_start_chain: bad chain type %u, err=%d (%s)", ar->file_id, type,
                AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    ar_slice_dump_chain_state(ar, "chain");
    return archive_slice_start_chain_ex(ar, type, type, 0, nullptr, 0, 0);
}
