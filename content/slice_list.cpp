// Slice records in the slice map, slice lists and the queries built on them.
#include "content/archive_slice.h"

#include "core/archive.h"
#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>

namespace {

// The key of a slice record: the ID in big-endian order, so that comparing bytes gives numeric
// order. 255 is 00 00 00 FF and comes before 256, which is 00 00 01 00. The lists rely on this to
// walk slices by ID.
struct slice_key {
    uint8_t be[4];
    explicit slice_key(uint32_t sid) { be32_put(be, sid); }
    // The result points into this object, which must outlive every use of the key.
    lsm_key key() { return {be, sizeof(be), 0}; }
};

// Fills the list's current slice from the iterator's entry: the archive's
// in-memory copy for the current and the last slice, else the record.
void list_take(ar_slice_list *list) {
    const archive *ar = list->ar;
    const lsm_iter *it = list->it;
    evl_assert(it->key.len == 4);
    uint32_t sid = be32_get(it->key.data);
    // A sid of 0 in cur_slice or last_slice means that there is no such slice, so a record with
    // key 0 must not be matched with them.
    if (sid != 0 && sid == ar->cur_slice.sid) {
        list->cur = ar->cur_slice;
    } else if (sid != 0 && sid == ar->last_slice.sid) {
        list->cur = ar->last_slice;
    } else {
        list->cur = {};
        lsm_val2slice_meta(it->val.data, it->val.len, &list->cur);
        // The ID comes from the key, after the decoded record has filled the other fields.
        list->cur.sid = sid;
    }
    // Worked out anew for each entry, whichever of the three sources it came from.
    list->cur.complete = slice_is_complete(ar, &list->cur);
}

// Without flags a list shows incomplete slices but neither deleted nor differential ones.
// Differential slices are the hidden copies and need SHOW_HIDDEN.
bool list_shows(const ar_slice_list *list) {
    const ar_slice_info &s = list->cur;
    if (s.deleted && !(list->flags & AR_SLICE_LIST_SHOW_DELETED))
        return false;
    if (!s.complete && (list->flags & AR_SLICE_LIST_SHOW_COMPLETE_ONLY))
        return false;
    if (s.type == AR_SLICE_DIFF && !(list->flags & AR_SLICE_LIST_SHOW_HIDDEN))
        return false;
    return true;
}

// From a positioning result `r`: steps on to the first shown slice. Below 1
// the iterator is released.
int list_settle(ar_slice_list *list, int r) {
    while (r > 0) {
        list_take(list);
        // The iterator stays on the shown entry, and ar_slice_list_next goes on from there.
        if (list_shows(list))
            return 1;
        r = lsm_lookup_next(list->it);
    }
    // The end and an error both release the iterator. An error is thus reported once, and further
    // calls of ar_slice_list_next return 0.
    ar_slice_list_release(list);
    return r;
}

}  // namespace

// Writes the record under its sid and leaves the archive's in-memory slices alone. Lists take the
// current and the last slice from memory, so a change to one of those has to be made there too.
int ar_slice_save(archive *ar, const ar_slice_info *info) {
    slice_key k(info->sid);
    ar_slice_disk rec;
    ar_slice_to_disk(info, &rec);
    lsm_key key = k.key();
    lsm_key val = {reinterpret_cast<uint8_t *>(&rec), sizeof(rec), 0};
    return lsm_add(ar->slice_map, &key, &val);
}

// Reads the stored record even for the current slice, unlike the lists, so changes that are not
// saved yet do not show. Returns above 0 when found and 0 when not; `info` is written only on a
// hit.
int ar_slice_query(archive *ar, uint32_t sid, ar_slice_info *info) {
    slice_key k(sid);
    lsm_key key = k.key();
    lsm_iter it;
    lsm_iter_init(ar->slice_map, &it);
    int r = lsm_lookup_eq(&it, &key);
    if (r > 0) {
        *info = {};
        lsm_val2slice_meta(it.val.data, it.val.len, info);
        info->sid = sid;
        info->complete = slice_is_complete(ar, info);
    }
    lsm_iter_release(&it);
    return r;
}

// Takes the first entry of a list that includes hidden slices. With slices 3 and 5 and a sid of 4,
// the reversed search gives 3 and the forward one 5. `info` is left as it was when nothing is
// found.
int ar_slice_query_ex(archive *ar, uint32_t sid, ar_slice_info *info, uint8_t reversed, uint8_t show_deleted) {
    ar_slice_list list = {};
    list.start_sid = sid;
    list.flags = AR_SLICE_LIST_SHOW_HIDDEN | (show_deleted ? AR_SLICE_LIST_SHOW_DELETED : 0) |
                 (reversed ? AR_SLICE_LIST_REVERSED : 0);
    int r = ar_slice_list_start(ar, &list);
    if (r > 0)
        *info = list.cur;
    ar_slice_list_release(&list);
    return r;
}

// ---- Lists ------------------------------------------------------------------

extern "C" ZEPX_API int ar_slice_list_start(archive *ar, ar_slice_list *list) {
    if (!ar || !list || !ar->slice_map) {
        evl_log(EVL_LOG_ERR, "ar#%u: ar_slice_list_start: %s, rc=%d", ar ? ar->file_id : 0,
                !ar || !list ? "no archive or list given" : "the archive is not open", AR_E_INVALID);
        // With no iterator set, a later next or release on the refused list does nothing.
        if (list)
            list->it = nullptr;
        return AR_E_INVALID;
    }
    bool reversed = list->flags & AR_SLICE_LIST_REVERSED;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ar_slice_list_start(sid=%u,show_deleted=%u,show_complete_only=%u,reversed_order=%u)",
            ar->file_id, list->start_sid, (list->flags & AR_SLICE_LIST_SHOW_DELETED) ? 1u : 0u,
            (list->flags & AR_SLICE_LIST_SHOW_COMPLETE_ONLY) ? 1u : 0u, reversed ? 1u : 0u);
    list->ar = ar;
    list->cur.sid = 0;
    // Any iterator already in the list is overwritten here, so a list that is still in use must be
    // released before it is started again.
    list->it = static_cast<lsm_iter *>(evl_malloc(sizeof(lsm_iter)));
    lsm_iter_init(ar->slice_map, list->it);

    uint32_t start = list->start_sid;
    // Going forward, the end marker means the whole list and becomes 0. Going backward it is used
    // as it is, and the search finds the highest ID.
    if (start == AR_SLICE_ID_END && !reversed)
        start = 0;
    slice_key k(start);
    lsm_key key = k.key();
    // Both searches include the start ID itself when it has a record.
    int r = reversed ? lsm_lookup_le(list->it, &key, nullptr) : lsm_lookup_ge(list->it, &key, nullptr);
    return list_settle(list, r);
}

extern "C" ZEPX_API int ar_slice_list_next(ar_slice_list *list) {
    // A list that has ended has no iterator any more, so calling again after the end gives 0.
    if (!list || !list->it)
        return 0;
    return list_settle(list, lsm_lookup_next(list->it));
}

// May be called more than once, and also after the list ended by itself. The list structure and
// its `cur` stay with the caller.
extern "C" ZEPX_API void ar_slice_list_release(ar_slice_list *list) {
    if (!list || !list->it)
        return;
    lsm_iter_release(list->it);
    evl_free(list->it);
    list->it = nullptr;
}

// ---- Queries ----------------------------------------------------------------

int ar_slice_compat_sum_sizes(archive *ar, uint64_t *user_bytes, uint64_t *compr_bytes) {
    // The list has no flags, so deleted and hidden slices are not counted while an incomplete one
    // is. Without this the copy in a differential slice would count its base a second time. The
    // results are stored only after a full walk.
    ar_slice_list list = {};
    list.start_sid = 0;
    uint64_t user = 0, compr = 0;
    int r = ar_slice_list_start(ar, &list);
    for (; r == 1; r = ar_slice_list_next(&list)) {
        user += list.cur.user_size;
        compr += list.cur.compr_size;
    }
    ar_slice_list_release(&list);
    if (r < 0)
        return r;
    *user_bytes = user;
    *compr_bytes = compr;
    return 0;
}

namespace {

// The queries read the slice map: refused (-5099, logged) before an open
// and after a close, and without a record to fill.
int query_refusal(const archive *ar, const void *out, const char *func) {
    // The null tests come first, since the second condition reads through `ar`.
    const char *why = !ar || !out                    ? "no archive or record given"
                      : !ar->slice_map || !ar->io.ctx ? "the archive is not open"
                                                       : nullptr;
    if (!why)
        return 0;
    evl_log(EVL_LOG_ERR, "ar#%u: %s: %s, rc=%d", ar ? ar->file_id : 0, func, why, AR_E_INVALID);
    return AR_E_INVALID;
}

}  // namespace

// Returns above 0 when the slice exists and 0 when it does not, which differs from
// archive_slice_query_prev_or_eq below.
extern "C" ZEPX_API int archive_slice_query(archive *ar, uint32_t sid, ar_slice_info *info) {
    if (int r = query_refusal(ar, info, __func__))
        return r;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_slice_query(sid=%u)", ar->file_id, sid);
    return ar_slice_query(ar, sid, info);
}

extern "C" ZEPX_API int archive_slice_query_by_uuid(archive *ar, const uint8_t *uuid, ar_slice_info *info) {
    // Folds the two pointers into one, so that a missing UUID is refused like a missing record.
    if (int r = query_refusal(ar, uuid && info ? info : nullptr, __func__))
        return r;
    evl_log(EVL_LOG_DEBUG7, "ar#%u: archive_slice_query_by_uuid(uuid=%s)", ar->file_id,
            ar_uuid_hex(uuid).str);
    ar_slice_list list = {};
    list.start_sid = 0;
    // Deleted and hidden slices can be found by UUID too. The walk goes up from the lowest ID and
    // stops at the first match.
    list.flags = AR_SLICE_LIST_SHOW_DELETED | AR_SLICE_LIST_SHOW_HIDDEN;
    int r = ar_slice_list_start(ar, &list);
    while (r > 0 && memcmp(list.cur.uuid, uuid, sizeof(list.cur.uuid)) != 0)
        r = ar_slice_list_next(&list);
    if (r > 0)
        *info = list.cur;
    ar_slice_list_release(&list);
    return r;
}

// Searches downward from `sid` with deleted and hidden slices included. Here 0 means found, and an
// empty result becomes AR_E_NOT_FOUND.
extern "C" ZEPX_API int archive_slice_query_prev_or_eq(archive *ar, uint32_t sid, ar_slice_info *info) {
    if (int r = query_refusal(ar, info, __func__))
        return r;
    int r = ar_slice_query_ex(ar, sid, info, 1, 1);
    if (r == 0)
        return AR_E_NOT_FOUND;
    return r < 0 ? r : 0;
}

// Tries the open slice, then the last closed one, then an earlier one. `complete_only` passes over
// deleted slices and `skip_open` passes over the open one. Returns 0 with `info` filled, or a
// negative code.
extern "C" ZEPX_API int ar_slice_last(archive *ar, ar_slice_info *info, uint8_t complete_only, uint8_t skip_open) {
    if (int r = query_refusal(ar, info, __func__))
        return r;
    if (ar->slice_cnt == 0)
        return AR_E_NOT_FOUND;
    if (ar->cur_slice.sid && !skip_open && (!ar->cur_slice.deleted || !complete_only)) {
        *info = ar->cur_slice;
        return 0;
    }
    if (ar->last_slice.sid && (!ar->last_slice.deleted || !complete_only)) {
        *info = ar->last_slice;
        return 0;
    }
    if (!complete_only && !skip_open) {
        // A slice count without a current or last slice: a damaged header.
        evl_log(EVL_LOG_ERR, "ar#%u: %u slices, but neither a current nor a last one", ar->file_id, ar->slice_cnt);
        return AR_E_CORRUPTED;
    }
    // This remembered answer is used without a look at the slice map, so code that deletes or
    // replaces that slice has to keep it current.
    if (ar->last_complete_slice.sid) {
        *info = ar->last_complete_slice;
        return 0;
    }
    ar_slice_info found;
    // Walks down from the last slice past deleted ones: if 3 is the last and deleted and 2 is not,
    // 2 is found. When no slice was closed yet the search starts at 0 and ends in AR_E_NOT_FOUND.
    int r = ar_slice_query_ex(ar, ar->last_slice.sid, &found, 1, 0);
    if (r == 0)
        return AR_E_NOT_FOUND;
    if (r < 0)
        return r;
    *info = found;
    ar->last_complete_slice = found;
    return 0;
}

extern "C" ZEPX_API bool archive_slice_unfinished(const archive *ar) { return ar->cur_slice.sid != 0; }

// Gives the archive's own record and not a copy. Its sid is 0 when no slice is open.
extern "C" ZEPX_API ar_slice_info *archive_slice_get_current(archive *ar) { return &ar->cur_slice; }

extern "C" ZEPX_API uint32_t ar_slice_current_id(const archive *ar) { return ar->cur_slice.sid; }

// The open slice counts as the last one; the result is 0 when there is neither.
extern "C" ZEPX_API uint32_t ar_slice_last_id(const archive *ar) {
    return ar->cur_slice.sid ? ar->cur_slice.sid : ar->last_slice.sid;
}

extern "C" ZEPX_API uint64_t archive_slice_get_data_size(const archive *ar, const ar_slice_info *info) {
    // The compressed size stands in only when the archive lacks the feature and the field is 0.
    // With the feature set, 0 is a real size.
    if (!(ar->features & AR_FEATURE_SLICE_DATA_SIZE) && info->data_size == 0)
        return info->compr_size;
    return info->data_size;
}
