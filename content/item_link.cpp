// Item operations on names: rename, hard links, and the copy of an item
// into the current slice for slice duplication.
#include "content/item.h"
#include "content/item_ops.h"
#include "content/item_witness.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "core/write_gate.h"
#include "index/lsm_data_map.h"
#include "index/lsm_nlink_map.h"
#include "content/archive_slice.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>

using ull = unsigned long long;

namespace {

// The name locks of two different names, in link-name order.
class two_name_locks {
public:
    // Both initialisers compare the same pair, so the lower name is locked first whichever way
    // round the caller passes them. Renaming a to b while another thread renames b to a makes both
    // lock a and then b, so the two cannot deadlock on each other's name.
    two_name_locks(archive *ar, const ar_name *a, const ar_name *b)
        : first_(ar, ar_link_name_cmp(a, b) < 0 ? a : b), second_(ar, ar_link_name_cmp(a, b) < 0 ? b : a) {}

private:
    // Members are initialised in declaration order, so first_ has to stay declared ahead of
    // second_ for the lock order to hold.
    name_lock first_;
    name_lock second_;
};

// The checks that open a rename or a link: the arguments (the new name's
// length is left to the name rules), the new name's rules, a current slice,
// the write gate and a new name other than the source's. `op` names the call
// in the log lines.
int check_name_change(archive *ar, const char *op, const ar_name *new_name, const ar_name *src, bool link) {
    // The null test on the archive leads the chain, and the whole chain precedes the log call,
    // which dereferences the archive and both names.
    if (null_arg(ar, op, !ar) || !item_name_arg_ok(ar, new_name, op, false) || !item_name_arg_ok(ar, src, op, true))
        return AR_E_INVALID;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: %s(sid=%u,src-name=\"%.*s\",dst-name=\"%.*s\")", ar->file_id, op,
            ar->cur_slice.sid, name_len(src), src->data, name_len(new_name), new_name->data);
    if (!archive_item_name_is_valid(ar, new_name))
        return AR_E_INVALID;
    if (ar->cur_slice.sid == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: %s(sid=%u,src-name=\"%.*s\",dst-name=\"%.*s\"): no pending slice that is being written, create "
                "slice before adding items to it",
                ar->file_id, op, ar->cur_slice.sid, name_len(src), src->data, name_len(new_name), new_name->data);
        return AR_E_NOT_CURRENT_SLICE;
    }
    int r = archive_check_write(ar);
    if (r)
        return r;
    // Equal names have to be refused before the callers build two_name_locks, which would
    // otherwise take the lock of one name twice.
    if (ar_link_name_cmp(new_name, src) == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: attempt to %s item '%.*s' %s itself", ar->file_id, link ? "link" : "rename",
                name_len(src), src->data, link ? "to" : "into");
        return AR_E_INVALID;
    }
    return 0;
}

// The new name of a rename or a link (`link`) must not bear a version made
// in the current slice `cur`; `src` is the source name.
int check_new_name_free(archive *ar, const ar_name *new_name, const ar_name *src, uint32_t cur, bool link) {
    // Callers already hold the locks of both names, so the answer still stands when they write the
    // new name's record.
    info_guard dst;
    int r = ar_item_query_at_slice(ar, new_name, AR_SLICE_ID_END, &dst.info);
    if (r < 0) {
        if (link)
            evl_log(EVL_LOG_ERR, "ar#%u: item_link: link name (%.*s) lookup err=%d (%s)", ar->file_id,
                    name_len(new_name), new_name->data, r, ar_strerror(r));
        else
            evl_log(EVL_LOG_ERR, "ar#%u: failed to rename item due to lookup err=%d(%s) (name=%.*s)", ar->file_id, r,
                    ar_strerror(r), name_len(new_name), new_name->data);
        return r;
    }
    // Only a version of the current slice blocks the name. With cur 7, a version from slice 5
    // passes and one from slice 7 is refused.
    if (r > 0 && dst.info.slice_id == cur) {
        if (link)
            evl_log(EVL_LOG_ERR, "ar#%u: can't add link to '%.*s' in slice %u: item was created in same slice",
                    ar->file_id, name_len(new_name), new_name->data, cur);
        else
            evl_log(EVL_LOG_ERR, "ar#%u: can't rename '%.*s' to '%.*s' in slice %u: item was created in same slice",
                    ar->file_id, name_len(src), src->data, name_len(new_name), new_name->data, cur);
        return AR_E_INVALID;
    }
    return 0;
}

}  // namespace

// No file data is copied: the new name gets a record with the source's type, streams, metadata and
// witness id, and the old name is marked deleted in the current slice. An item of slice 3 renamed
// in slice 7 gets its link entry and both name records in slice 7, while the link entry of slice 3
// is left alone.
extern "C" ZEPX_API int archive_item_rename(archive *ar, const ar_name *new_name, const ar_name *old_name) {
    int r = check_name_change(ar, "archive_item_rename", new_name, old_name, false);
    if (r)
        return r;
    uint32_t cur = ar->cur_slice.sid;
    // Held until return, so the lookups below and the writes based on them see the same state of
    // both names.
    two_name_locks locks(ar, new_name, old_name);

    info_guard src;
    r = item_query_with_opened(ar, old_name, AR_SLICE_ID_END, &src.info);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: item rename failed due to lookup err %d(%s) (name=%.*s)", ar->file_id, r,
                ar_strerror(r), name_len(old_name), old_name->data);
        return r;
    }
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: attempt to rename item '%.*s' that doesn't exist", ar->file_id,
                name_len(old_name), old_name->data);
        return AR_E_NOT_FOUND;
    }
    // Refusing incomplete sources here is what allows the new record to be written with a fixed
    // true for completeness further down.
    if (!src.info.complete) {
        evl_log(EVL_LOG_ERR, "ar#%u: attempt to rename incomplete item '%.*s'", ar->file_id, name_len(old_name),
                old_name->data);
        return AR_E_NOT_FOUND;
    }
    r = check_new_name_free(ar, new_name, old_name, cur, false);
    if (r)
        return r;

    ar_item_info &i = src.info;
    bool from_cur = i.slice_id == cur;
    ar_transaction_start(ar);
    {
        item_id_lock lock(ar, i.id);
        // Each later step runs only while r is 0, so the first failure skips the rest and its code
        // reaches ar_transaction_finish.
        r = ar_nlink_add(ar, i.id, cur, new_name);
        // The old name no longer bears the item in this slice.
        if (r == 0 && from_cur)
            r = ar_nlink_del(ar, i.id, cur, old_name);
        if (r == 0)
            r = lsm_imap_add_deleted(ar, old_name, cur);
        // A version from an earlier slice keeps its own record and witness reference, so the new
        // record needs one more. Within the current slice the reference simply passes from the old
        // name to the new.
        if (r == 0 && !from_cur && i.witness_id)
            r = lsm_witness_item_add_ref(ar, i.witness_id);
        if (r == 0) {
            streams_clear_flags(&i.streams);
            r = lsm_imap_add_name(ar, new_name, i.type, cur, false, true, false, &i.streams, &i.meta, i.witness_id);
        }
        if (r == 0)
            r = item_count(ar, 0, 1);
        // An opened item of this version now bears the new name, so that
        // its next sync does not write the old one back.
        if (r == 0 && from_cur) {
            // The lookup is by id and slice and gives null when no such item is open, in which
            // case there is nothing to update. The old name is freed first because the copy
            // overwrites the field.
            if (ar_item *item = opened_item_peek(ar, i.id, cur)) {
                ar_name_free(&item->info.name);
                ar_name_copy(&item->info.name, new_name);
                item->info.has_links = 0;
            }
        }
    }
    ar_transaction_finish(ar, r);
    return r;
}

namespace {

// The link; `own_transaction` false: the caller's transaction holds it.
int item_link(archive *ar, const ar_name *new_name, const ar_name *existing, bool own_transaction) {
    int r = check_name_change(ar, "archive_item_link", new_name, existing, true);
    if (r)
        return r;
    uint32_t cur = ar->cur_slice.sid;
    two_name_locks locks(ar, new_name, existing);

    info_guard src;
    r = item_query_with_opened(ar, existing, AR_SLICE_ID_END, &src.info);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: item_link: source name (%.*s) lookup err=%d (%s)", ar->file_id,
                name_len(existing), existing->data, r, ar_strerror(r));
        return r;
    }
    if (r == 0)
        return AR_E_NOT_FOUND;
    r = check_new_name_free(ar, new_name, existing, cur, true);
    if (r)
        return r;

    ar_item_info &i = src.info;
    bool from_cur = i.slice_id == cur;
    // With own_transaction false, a failure can leave earlier steps already written in the
    // caller's transaction, so the caller has to finish it with the returned error.
    if (own_transaction)
        ar_transaction_start(ar);
    {
        item_id_lock lock(ar, i.id);
        r = ar_nlink_add(ar, i.id, cur, new_name);
        if (r == 0 && !from_cur && i.witness_id)
            r = lsm_witness_item_add_ref(ar, i.witness_id);
        if (!from_cur)
            streams_clear_flags(&i.streams);  // nothing of it was written in this slice
        // The first link within the slice also rewrites the existing name's record, so that it
        // shows has_links. Linking B to A writes A and B; linking C to A afterwards finds the flag
        // set and writes only C. Incomplete items may be linked, hence i.complete is passed on.
        if (r == 0 && from_cur && !i.has_links)
            r = lsm_imap_add_name(ar, existing, i.type, cur, false, i.complete, true, &i.streams, &i.meta,
                                  i.witness_id);
        if (r == 0)
            r = lsm_imap_add_name(ar, new_name, i.type, cur, false, i.complete, true, &i.streams, &i.meta,
                                  i.witness_id);
        if (r == 0)
            r = item_count(ar, 1, 0);
        if (r == 0) {
            // The open item keeps its own copy of the flag, which has to agree with the records
            // just written.
            if (ar_item *item = opened_item_peek(ar, i.id, cur))
                item->info.has_links = 1;
        }
    }
    if (own_transaction)
        ar_transaction_finish(ar, r);
    return r;
}

}  // namespace

extern "C" ZEPX_API int archive_item_link(archive *ar, const ar_name *new_name, const ar_name *existing) {
    return item_link(ar, new_name, existing, true);
}

int ar_item_link_in_transaction(archive *ar, const ar_name *new_name, const ar_name *existing) {
    return item_link(ar, new_name, existing, false);
}

// ---- Slice duplication ---------------------------------------------------------------

namespace {

// Copies the extents of `from` visible as of slice `sid` and starting below
// `size` to the new data id `to`, keeping their slice ids, sequences,
// ranges and values.
int copy_extents(archive *ar, uint64_t from, uint64_t to, uint32_t sid, uint64_t size) {
    // The search covers slices lo to sid. With sid 9 and last_full_sid 6 it spans 6 to 9; a
    // last_full_sid of 12 is capped to 9. If the slice isn't found, only sid itself is searched.
    uint32_t lo = sid;
    ar_slice_info s;
    int r = ar_slice_query(ar, sid, &s);
    if (r < 0)
        return r;
    if (r > 0)
        lo = std::min(s.last_full_sid, sid);
    dmap_iter v;
    lsm_dmap_iter_init(ar->data_map, &v, from, lo, sid);
    dmap_ext last = {};
    bool have_last = false;
    r = lsm_dmap_lookup(&v, 0);
    // The limit applies to where a piece starts. With size 100, an extent at 90 of length 20 is
    // copied at full length, while one starting at 100 ends the loop.
    while (r > 0 && v.offset < size) {
        const dmap_ext &e = v.ext;
        // One extent may show as several pieces.
        bool same = have_last && e.offset == last.offset && e.slice_id == last.slice_id && e.seq == last.seq;
        if (!same) {
            // The entry is built from the whole extent, not the visible piece, so one add covers
            // its pieces. Only the data id changes, and the value still names the same segment
            // slot, so both items share the stored data.
            dmap_ext ne = {to, e.offset, e.len, e.slice_id, e.seq};
            evl_log(EVL_LOG_DEBUG8, "ar#%u: ext copy: %llu:%u:%llu:(%llu:%llu), val=%llu:%llu", ar->file_id,
                    ull(to), ne.slice_id, ull(ne.seq), ull(ne.offset), ull(ne.offset + ne.len),
                    ull(v.info.segment_id), ull(v.info.slot));
            r = lsm_dmap_add(ar->data_map, &ne, &v.info);
            if (r < 0)
                break;
            // This has to be a copy, since e refers into the iterator and changes with the next
            // lookup.
            last = e;
            have_last = true;
        }
        r = lsm_dmap_lookup_next(&v);
    }
    lsm_dmap_iter_release(&v);
    return r < 0 ? r : 0;
}

}  // namespace

// Takes no locks and opens no transaction, so the steps written before a failure are left for the
// caller to deal with.
int ar_item_dup_to_slice(archive *ar, const ar_item_info *info) {
    uint32_t cur = ar->cur_slice.sid;
    uint64_t new_id = ++ar->last_item_id;
    ar_streams streams;
    ar_streams_init(&streams);
    int r = 0;
    for (ar_stream_info *s = ar_streams_first(&info->streams); s && r == 0; s = ar_streams_next(&info->streams, s)) {
        // Stream 0 uses the item id as its data id, and the others draw from the same counter. If
        // last_item_id is 40 and the streams are 0, 1 and 2, the item gets id 41 and the data ids
        // are 41, 42 and 43.
        uint64_t data_id = s->stream_id == 0 ? new_id : ++ar->last_item_id;
        ar_streams_add(&streams, s->stream_id, data_id, s->size, false);
        // Extents are read as of the slice of the source version, not the current one. The segment
        // references are added afterwards because that call is given only the new data id, whose
        // extents must exist by then.
        r = copy_extents(ar, s->data_id, data_id, info->slice_id, s->size);
        if (r == 0)
            r = ar_segment_add_extent_refs(ar, data_id);
    }
    if (r == 0)
        r = ar_nlink_add(ar, new_id, cur, &info->name);
    if (r == 0)
        r = lsm_imap_add_name(ar, &info->name, info->type, cur, false, info->complete, info->has_links, &streams,
                              &info->meta, info->witness_id);
    // The source's record stays in place, so the copy needs a witness reference of its own
    // whichever slice the source came from.
    if (r == 0 && info->witness_id)
        r = lsm_witness_item_add_ref(ar, info->witness_id);
    ar_streams_free(&streams);
    return r;
}
