// Item operations: the item as of a slice, record writes, open, query,
// complete, user values, close, the smaller queries, the name rules and
// the accessors.
#include "content/archive_slice.h"
#include "content/item.h"
#include "content/item_ops.h"
#include "content/item_witness.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "core/write_gate.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "io/be_codec.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <cstring>

using ull = unsigned long long;

namespace {

// Steps 5 to 7 of an open that makes a new version in the current slice:
// the hard-link entry, the record and the opened item, which takes the
// streams and user value of `rec`.
int open_new_version(archive *ar, const ar_name *name, uint8_t type, ar_item_info *rec, bool added,
                     ar_item **out) {
    // The new version belongs to the slice being written, whatever slice `rec` was read from, so
    // entry, record and opened item below share this id.
    uint32_t sid = ar->cur_slice.sid;
    if (ar_item *other = opened_item_peek(ar, rec->id, sid)) {
        // Another name of the item got its version in this slice and is
        // open: the two names would share one opened item.
        evl_log(EVL_LOG_ERR,
                "ar#%u: can't open '%.*s' for writing: item %llu is open as '%.*s' in slice %u, err=%d (%s)",
                ar->file_id, name_len(name), name->data, ull(rec->id), name_len(&other->info.name),
                other->info.name.data, sid, AR_E_LOCKED, ar_strerror(AR_E_LOCKED));
        return AR_E_LOCKED;
    }
    // Both refusals come before the transaction starts, so they can return directly with nothing
    // to finish.
    if (opened_items_full(ar))
        return AR_E_TOO_MANY_FILES;
    // The streams may come from the record of an older slice. Their flags are cleared before the
    // new record and the opened item take them over.
    streams_clear_flags(&rec->streams);
    ar_transaction_start(ar);
    int r;
    {
        // The id lock covers the entry, the record, the count and the opened item as one step. Its
        // block ends before the transaction is finished.
        item_id_lock lock(ar, rec->id);
        r = ar_nlink_add(ar, rec->id, sid, name);
        if (r == 0)
            r = lsm_imap_add_name(ar, name, type, sid, false, false, false, &rec->streams, &rec->meta, 0);
        // A name that was not there counts as added (1, 0). A new version of an existing item
        // counts as changed (0, 1).
        if (r == 0)
            r = item_count(ar, added ? 1 : 0, added ? 0 : 1);
        if (r == 0) {
            evl_assert(!opened_item_peek(ar, rec->id, sid));
            // On failure the allocation reports through `r` and gives null. `*out` then stays
            // unset and the error reaches ar_transaction_finish below.
            ar_item *item = ar_item_alloc(ar, name, type, sid, rec->id, rec->size, false, false, 0, 0, &r);
            if (item) {
                // This has to follow lsm_imap_add_name, which still reads the streams and the user
                // value from `rec`.
                item_take_streams(item, rec, true);
                *out = item;
            }
        }
    }
    // The finish is reached with success and failure alike, and `r` tells it which of the two the
    // steps above ended in.
    ar_transaction_finish(ar, r);
    return r;
}

// An open for writing of a version of the current slice.
int open_current(archive *ar, uint8_t type, uint32_t mode, ar_item_info *rec, ar_item **out) {
    int r = 0;
    // An item that is already open is used again, so all openers of this version see the same
    // sizes and flags. Only without one is an item built from the record.
    ar_item *item = opened_item_find(ar, rec->id, rec->slice_id);
    if (!item) {
        // The requested type goes into the record only when the item is built here. An item
        // already open keeps the type it has.
        rec->type = type;
        item = item_from_record(ar, rec, true, &r);
        if (!item)
            return r;
    }
    ar_item_info &i = item->info;
    bool truncate = mode & AR_ITEM_TRUNCATE;
    // A version that is still incomplete, has no witness and keeps its bytes is already writable,
    // so no record has to be written.
    if (!i.complete && !i.witness_id && !truncate) {
        *out = item;
        return 0;
    }
    ar_transaction_start(ar);
    // Opening for writing takes back an earlier completion. The record written below carries the
    // cleared mark, and archive_item_complete must set it again.
    i.complete = 0;
    if (truncate)
        r = archive_item_truncate(item, nullptr, 0);
    // The witness goes before the record is rewritten, and its id is zeroed only once the deletion
    // worked. The update then stores a record that names no witness.
    if (r == 0 && i.witness_id) {
        r = lsm_witness_item_del(ar, i.witness_id);
        if (r == 0)
            i.witness_id = 0;
    }
    if (r == 0) {
        // ar_item_update writes the whole info now, so nothing is left over for a later write.
        item->dirty = 0;
        r = ar_item_update(ar, &i);
    }
    ar_transaction_finish(ar, r);
    if (r) {
        // The caller gets no item on failure, so the reference this call holds is dropped here,
        // after the transaction has ended.
        ar_item_put(item);
        return r;
    }
    *out = item;
    return 0;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------

name_lock::name_lock(archive *ar, const ar_name *name)
    : item_named_lock(ar, &ar->name_lock_tree, name->data, name->len) {}

// The comma expression encodes the id into `key_` before `lock_` is constructed from those bytes.
// This relies on `key_` being declared ahead of `lock_`, because members are initialized in
// declaration order.
item_id_lock::item_id_lock(archive *ar, uint64_t id)
    : key_{}, lock_((be64_put(key_, id), ar), &ar->nlink_lock_tree, key_, sizeof(key_)) {}

// Books signed changes of the item counters on the current slice. Callers run it inside their
// transaction, so the counts go with the records they describe.
int item_count(archive *ar, int32_t added, int32_t changed) {
    // The other counters of the delta stay zero and therefore leave their totals alone.
    ar_slice_stats_delta d = {};
    d.items_added = added;
    d.items_changed = changed;
    return ar_slice_update_stats_to_lsm(ar, &ar->cur_slice, &d);
}

// Hands `missing` back, so that callers can test and log in one condition. `ar` may itself be the
// missing argument, in which case the line shows archive 0.
bool null_arg(const archive *ar, const char *fn, bool missing) {
    if (missing)
        evl_log(EVL_LOG_ERR, "ar#%u: %s: missing argument, err=%d (%s)", ar ? ar->file_id : 0, fn, AR_E_INVALID,
                ar_strerror(AR_E_INVALID));
    return missing;
}

// An empty name may have null data, but a length without data is refused. Callers pass `check_len`
// as false when archive_item_name_is_valid follows, since that checks the length itself.
bool item_name_arg_ok(const archive *ar, const ar_name *name, const char *fn, bool check_len) {
    bool readable = name && (name->data || name->len == 0);
    if (readable && (!check_len || name->len <= AR_ITEM_NAME_MAX))
        return true;
    // `readable` still being true here means that only the length test can have failed, which
    // selects the message.
    evl_log(EVL_LOG_ERR, "ar#%u: %s: %s, err=%d (%s)", ar ? ar->file_id : 0, fn,
            readable ? "name too long" : "no name given", AR_E_INVALID, ar_strerror(AR_E_INVALID));
    return false;
}

// ---- Records ---------------------------------------------------------------------

int ar_item_query_in_range(archive *ar, const ar_name *name, uint32_t lo, uint32_t hi, ar_item_info *info) {
    map_iter m(ar->name_map);
    // The lookup stands on the newest version of the name within lo..hi. Older versions in the
    // range are not looked at, even when the newest one is a deletion.
    int r = lsm_name_lookup_range(&m.it, name, lo, hi);
    if (r <= 0)
        return r;
    // The guard frees whatever has been decoded so far on each early return below.
    info_guard rec;
    r = lsm_key2item_info(&m.it.key, &rec.info);
    if (r < 0)
        return r;
    // The deleted mark comes from the key, so a deletion answers 0, the same as no record, before
    // the value is decoded.
    if (rec.info.deleted)
        return 0;
    r = lsm_val2item_info(&m.it.val, &rec.info);
    if (r < 0)
        return r;
    // Callers count on stream 0 being present: archive_item_open sets its size through the found
    // pointer without another test.
    if (!ar_streams_find(&rec.info, 0)) {
        evl_log(EVL_LOG_ERR, "ar#%u: item record without stream 0: \"%.*s\" (slice %u)", ar->file_id,
                name_len(name), name->data, rec.info.slice_id);
        return AR_E_CORRUPTED;
    }
    *info = rec.info;
    ar_item_info_init(&rec.info);  // ownership went to the caller
    return 1;
}

// Finds the version that shows in slice `sid`: 1 with *info filled, 0 when the name is absent or
// deleted there, or an error.
int ar_item_query_at_slice(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info) {
    if (sid == AR_SLICE_ID_END)
        sid = ar_slice_last_id(ar);
    // Versions older than the slice's last full slice do not show in it. With sid 7 and
    // last_full_sid 5 the range is 5 to 7, so a record from slice 4 is not found.
    uint32_t lo = sid;
    if (sid != 0) {
        ar_slice_info s;
        int r = ar_slice_query(ar, sid, &s);
        if (r < 0)
            return r;
        // For an id without a slice record `lo` stays at `sid`, and only a version of exactly that
        // id can match. The minimum keeps the range from turning upside down.
        if (r > 0)
            lo = std::min(s.last_full_sid, sid);
    }
    return ar_item_query_in_range(ar, name, lo, sid, info);
}

// Same results as ar_item_query_at_slice, but when the version found is open, its live state
// replaces what the map holds.
int item_query_with_opened(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info) {
    int r = ar_item_query_at_slice(ar, name, sid, info);
    if (r <= 0)
        return r;
    // An open version may hold sizes not yet written to the map.
    if (ar_item *item = opened_item_peek(ar, info->id, info->slice_id)) {
        // The opened item may have been opened under another hard link, so the copy takes the name
        // that was asked for. The map's record is freed only after the copy is made.
        ar_item_info copy;
        ar_item_info_init(&copy);
        ar_item_info_copy_with_name(&copy, &item->info, name);
        copy.witness_id = item->info.witness_id;
        ar_item_info_free(info);
        *info = copy;
    }
    return r;
}

// Finds the newest hard-link entry of the item at or before `sid`. `*found_sid` is written only
// when the result is 1.
int ar_item_lookup_link(archive *ar, uint64_t id, uint32_t sid, uint32_t *found_sid) {
    map_iter m(ar->nlink_map);
    int r = lsm_link_lookup_range(&m.it, id, 0, sid);
    if (r <= 0)
        return r;
    link_key lk;
    r = lsm_key2link_key(&m.it.key, &lk);
    if (r < 0)
        return r;
    *found_sid = lk.slice_id;
    return 1;
}

// Writes the record into the current slice whatever `info->slice_id` says. Callers that change an
// opened item must check first that its slice is still the current one.
int ar_item_update(archive *ar, const ar_item_info *info) {
    uint32_t sid = ar->cur_slice.sid;
    item_id_lock lock(ar, info->id);
    // All records of one item are equal apart from the name and the link mark, so these are the
    // only parameters.
    auto write = [&](const ar_name *name, bool links) {
        return lsm_imap_add_name(ar, name, info->type, sid, info->deleted, info->complete, links, &info->streams,
                                 &info->meta, info->witness_id);
    };
    if (!info->has_links)
        return write(&info->name, false);
    map_iter m(ar->nlink_map);
    uint32_t written = 0;
    // The range is the current slice alone. Names whose entries come from older slices keep their
    // older records.
    int r = lsm_link_lookup_range(&m.it, info->id, sid, sid);
    while (r > 0) {
        link_key lk;
        r = lsm_key2link_key(&m.it.key, &lk);
        if (r < 0)
            break;
        // Each linked name needs the same state. With names "a" and "b" entered in this slice,
        // both records are written, `written` ends at 2 and the result is 0.
        r = write(&lk.name, true);
        if (r < 0)
            break;
        written++;
        r = lsm_lookup_next(&m.it);
    }
    if (r < 0)
        return r;
    // No name of the item got its version in this slice yet (a record
    // taken from an older slice): the record's own name carries it.
    return written ? 0 : write(&info->name, true);
}

// Marks the newest version as linked and writes it again, which makes ar_item_update go through
// the item's link entries from then on.
int ar_item_set_has_links(archive *ar, const ar_name *name) {
    info_guard rec;
    int r = ar_item_query_at_slice(ar, name, AR_SLICE_ID_END, &rec.info);
    if (r < 0)
        return r;
    // The caller names an item that has to exist, so a missing one is reported as corruption and
    // not as an ordinary miss.
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: item for update not found: \"%.*s\"", ar->file_id, name_len(name),
                name->data);
        return AR_E_CORRUPTED;
    }
    rec.info.has_links = 1;
    return ar_item_update(ar, &rec.info);
}

// ---- Open and query -----------------------------------------------------------------

extern "C" ZEPX_API int archive_item_open(archive *ar, const ar_name *name, uint8_t type, uint32_t mode,
                                          ar_item **out) {
    if (null_arg(ar, "archive_item_open", !ar || !out || !name))
        return AR_E_INVALID;
    *out = nullptr;
    uint32_t cur = ar->cur_slice.sid;
    if (!item_name_arg_ok(ar, name, "archive_item_open", false))
        return AR_E_INVALID;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_open(sid=%u,name=\"%.*s\",type=%u,mode=%#x)", ar->file_id, cur,
            name_len(name), name->data, unsigned(type), mode);
    // The name rules hold for reading as well, so an invalid name fails here before any lookup.
    if (!archive_item_name_is_valid(ar, name))
        return AR_E_INVALID;
    // With neither of these mode bits set the call is a plain query of the newest slice. It needs
    // no pending slice or write check, and the query's 1 for found becomes 0.
    if (!(mode & 3)) {
        int r = archive_item_query(ar, name, AR_SLICE_ID_END, out);
        return r < 0 ? r : 0;
    }
    // Slice id 0 means that no slice is being written, so a new version would have nowhere to go.
    if (cur == 0) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_open(sid=%u,name=\"%.*s\",type=%u,mode=%#x): no pending slice that is being "
                "written, create slice before adding items to it",
                ar->file_id, cur, name_len(name), name->data, unsigned(type), mode);
        return AR_E_NOT_CURRENT_SLICE;
    }
    int r = archive_check_write(ar);
    if (r)
        return r;

    // The name stays locked from the lookup to the end of the open. Otherwise two openers could
    // both find nothing and each create the item.
    name_lock lock(ar, name);
    info_guard rec;
    r = ar_item_query_at_slice(ar, name, AR_SLICE_ID_END, &rec.info);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to add item due to lookup err=%d(%s) (name=%.*s)", ar->file_id, r,
                ar_strerror(r), name_len(name), name->data);
        return r;
    }
    // A deleted name arrives here too, because the lookup answers 0 for it. It gets a new id and
    // does not continue the old item.
    if (r == 0) {
        if (!(mode & AR_ITEM_CREATE))
            return AR_E_NOT_FOUND;
        ar_item_info &i = rec.info;
        i.id = ++ar->last_item_id;
        i.size = 0;
        // The data id of stream 0 equals the item id. archive_item_open_by_info refuses records
        // that break this rule.
        ar_streams_add(&i.streams, 0, i.id, 0, false);
        return open_new_version(ar, name, type, &i, true, out);
    }
    if (mode & AR_ITEM_EXCL)
        return AR_E_EXISTS;
    // A version already made in this slice is changed in place. One from an older slice gets a new
    // version below, so the older record stays as it was.
    if (rec.info.slice_id == ar->cur_slice.sid)
        return open_current(ar, type, mode, &rec.info, out);
    // Zeroing the sizes is enough here, because the new version simply starts empty. Only a
    // version of the current slice goes through archive_item_truncate.
    if (mode & AR_ITEM_TRUNCATE) {
        rec.info.size = 0;
        // The item's size and the size of its stream 0 have to agree, so both are reset.
        ar_streams_find(&rec.info, 0)->size = 0;
    }
    return open_new_version(ar, name, type, &rec.info, false, out);
}

extern "C" ZEPX_API int archive_item_add(archive *ar, const ar_name *name, uint8_t type, ar_item **out) {
    // Without AR_ITEM_EXCL an existing item is opened for writing and keeps its content; it is not
    // an error.
    return archive_item_open(ar, name, type, AR_ITEM_CREATE | AR_ITEM_WRITE, out);
}

extern "C" ZEPX_API int archive_item_open_by_info(archive *ar, const ar_item_info *info, ar_item **out) {
    if (null_arg(ar, "archive_item_open_by_info", !ar || !info || !out))
        return AR_E_INVALID;
    *out = nullptr;
    if (!item_name_arg_ok(ar, &info->name, "archive_item_open_by_info", true))
        return AR_E_INVALID;
    // The record comes from the caller and not from a lookup, so the stream 0 rule that
    // ar_item_query_in_range and the creating open ensure is tested here.
    const ar_stream_info *s0 = ar_streams_find(info, 0);
    if (!s0 || s0->data_id != info->id) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_open_by_info(name=\"%.*s\"): record without its stream 0, err=%d (%s)",
                ar->file_id, name_len(&info->name), info->name.data, AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return AR_E_INVALID;
    }
    int r = 0;
    // The record belongs to the caller, so false is passed here, where the calls that hand over a
    // record of their own pass true.
    ar_item *item = item_from_record(ar, const_cast<ar_item_info *>(info), false, &r);
    if (!item)
        return r;
    *out = item;
    return 0;
}

extern "C" ZEPX_API int archive_item_query(archive *ar, const ar_name *name, uint32_t sid, ar_item **out) {
    if (null_arg(ar, "archive_item_query", !ar || !out))
        return AR_E_INVALID;
    *out = nullptr;
    if (!item_name_arg_ok(ar, name, "archive_item_query", true))
        return AR_E_INVALID;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_query(name=\"%.*s\",sid=%u)", ar->file_id, name_len(name),
            name->data, sid);
    name_lock lock(ar, name);
    info_guard rec;
    int r = ar_item_query_at_slice(ar, name, sid, &rec.info);
    if (r < 0) {
        evl_log(EVL_LOG_DEBUG7, "ar#%u: item lookup error %d (%s) (name=%.*s)", ar->file_id, r, ar_strerror(r),
                name_len(name), name->data);
        return r;
    }
    // The lookup's 0 becomes an error here, because the caller expects an item.
    // archive_item_query_info passes the 0 on instead.
    if (r == 0) {
        evl_log(EVL_LOG_DEBUG8, "ar#%u: item not found (name=%.*s)", ar->file_id, name_len(name), name->data);
        return AR_E_NOT_FOUND;
    }
    int rc = 0;
    ar_item *item = item_from_record(ar, &rec.info, true, &rc);
    if (!item)
        return rc;
    *out = item;
    // This is the lookup's positive result, so success is 1 and not 0.
    return r;
}

extern "C" ZEPX_API int archive_item_query_info(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info) {
    if (null_arg(ar, "archive_item_query_info", !ar || !info))
        return AR_E_INVALID;
    if (!item_name_arg_ok(ar, name, "archive_item_query_info", true))
        return AR_E_INVALID;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_query_info(name=\"%.*s\",sid=%u)", ar->file_id, name_len(name),
            name->data, sid);
    // Gives 1 with *info filled, 0 when the name does not show in the slice, or an error. Sizes of
    // an item still open are the live ones.
    return item_query_with_opened(ar, name, sid, info);
}

extern "C" ZEPX_API int archive_item_query_name_by_item_id(archive *ar, uint64_t id, uint32_t sid, ar_name *name) {
    if (null_arg(ar, "archive_item_query_name_by_item_id", !ar || !name))
        return AR_E_INVALID;
    map_iter m(ar->nlink_map);
    // Only an entry made in exactly this slice counts; a name the item got in an older slice is
    // not found. `sid` is used as given, without turning AR_SLICE_ID_END into the last slice.
    int r = lsm_link_lookup_range(&m.it, id, sid, sid);
    if (r < 0)
        return r;
    if (r == 0)
        return AR_E_NOT_FOUND;
    link_key lk;
    r = lsm_key2link_key(&m.it.key, &lk);
    if (r < 0)
        return r;
    if (lk.slice_id != sid)
        return AR_E_NOT_FOUND;
    ar_name_copy(name, &lk.name);
    return 0;
}

extern "C" ZEPX_API int archive_item_query_slice_range(archive *ar, const ar_name *name, uint32_t first,
                                                       uint32_t last, uint32_t *sid) {
    if (null_arg(ar, "archive_item_query_slice_range", !ar || !sid))
        return AR_E_INVALID;
    if (!item_name_arg_ok(ar, name, "archive_item_query_slice_range", true))
        return AR_E_INVALID;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_query_slice_range(name=\"%.*s\",slices=%u-%u)", ar->file_id,
            name_len(name), name->data, first, last);
    name_lock lock(ar, name);
    int result = AR_E_NOT_FOUND;
    // A reversed range skips the walk and ends as not found.
    if (first <= last) {
        map_iter m(ar->name_map);
        uint32_t bound = last;
        // A version older than `first` that still shows in it counts as
        // well: the walk reaches down to the newest record below `first`.
        int r = lsm_name_lookup_range(&m.it, name, 0, last);
        while (r > 0) {
            ar_item_info rec;
            ar_item_info_init(&rec);
            r = lsm_key2item_info_nocopy(&m.it.key, &rec);  // the name points into the key
            if (r < 0)
                break;
            if (rec.deleted) {
                // A deletion hides older versions from its own slice on. Deleted in slice 7, an
                // older version can show up to slice 6 at most.
                bound = rec.slice_id - 1;
            } else {
                ar_slice_list list = {};
                // The search starts at the first slice of the range in which this version could
                // show: for first 4 that is slice 4 for a version from slice 3, and slice 6 for
                // one from slice 6.
                list.start_sid = std::max(first, rec.slice_id);
                r = ar_slice_list_start(ar, &list);
                // The version shows if a slice was found, no deletion lies at or before it, and
                // its last full slice is not newer than the version. For a version from slice 3,
                // slice 4 with last_full_sid 2 is a hit; with last_full_sid 4 it is not.
                bool hit = r > 0 && list.cur.sid <= bound && rec.slice_id >= list.cur.last_full_sid;
                // The id is taken out before the release of the list that holds it.
                uint32_t s = list.cur.sid;
                ar_slice_list_release(&list);
                if (r < 0)
                    break;
                if (hit) {
                    *sid = s;
                    return 0;
                }
            }
            if (rec.slice_id < first)
                break;  // older records show in no slice of the range
            // Moves on to the next older record of the name; `bound` carries what a deletion has
            // ruled out.
            r = lsm_lookup_next(&m.it);
        }
        if (r < 0)
            result = r;
    }
    evl_log(EVL_LOG_DEBUG7, "ar#%u: item lookup error %d (%s) (name=%.*s,slices=%u-%u)", ar->file_id, result,
            ar_strerror(result), name_len(name), name->data, first, last);
    return result;
}

extern "C" ZEPX_API int archive_item_exists(archive *ar, const ar_name *name, uint32_t sid) {
    if (null_arg(ar, "archive_item_exists", !ar))
        return AR_E_INVALID;
    if (!item_name_arg_ok(ar, name, "archive_item_exists", true))
        return AR_E_INVALID;
    // A listing from `name` as of the slice without flags (complete and not
    // deleted versions only) that looks at no other name.
    ar_item_list list = {};
    // The list borrows the caller's name bytes, which is enough because it is released before this
    // call returns.
    list.start_name = *name;
    list.slice_id = sid;
    int r = item_list_start(ar, &list, true);
    if (r == AR_E_NOT_FOUND)
        return 0;  // no slice at or before `sid`
    if (r <= 0)
        return r;
    // The names are compared before the release, as the current entry belongs to the list. memcmp
    // is skipped for length 0, where data may be null.
    bool same = list.cur.name.len == name->len &&
                (name->len == 0 || memcmp(list.cur.name.data, name->data, name->len) == 0);
    ar_item_list_release(&list);
    return same ? 1 : 0;
}

extern "C" ZEPX_API int archive_item_has_links(archive *ar, uint64_t id, uint32_t first, uint32_t last) {
    if (null_arg(ar, "archive_item_has_links", !ar))
        return AR_E_INVALID;
    uint32_t found = 0;
    int r = ar_item_lookup_link(ar, id, last, &found);
    // The lookup gives the newest entry up to `last`. If even that one is older than `first`, none
    // lies in the range: with first 4, last 9 and the newest entry at 3 the answer is 0.
    if (r > 0 && found < first)
        return 0;
    return r;
}

// ---- Names ------------------------------------------------------------------------

extern "C" ZEPX_API bool archive_item_name_is_valid(const archive *ar, const ar_name *name) {
    // `ar` may be null: messages then show archive 0 and the '/' rules below apply.
    uint32_t file_id = ar ? ar->file_id : 0;
    if (!name || (!name->data && name->len)) {
        evl_log(EVL_LOG_ERR, "ar#%u: Item name can't be empty", file_id);
        return false;
    }
    int len = name_len(name);
    const char *d = name->data;
    if (name->len == 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: Item name can't be empty", file_id);
        return false;
    }
    if (name->len > AR_ITEM_NAME_MAX) {
        evl_log(EVL_LOG_ERR, "ar#%u: Item name len %u > %u: '%.*s'", file_id, name->len, AR_ITEM_NAME_MAX, len, d);
        return false;
    }
    // Archives with this feature accept '/' anywhere in a name. The checks for an empty or too
    // long name have already been made.
    if (ar && (ar->features & AR_FEATURE_PLAIN_SORT))
        return true;
    if (d[name->len - 1] == '/') {
        evl_log(EVL_LOG_ERR, "ar#%u: Item name can't end with '/': '%.*s'", file_id, len, d);
        return false;
    }
    // Each byte is compared with the one before it, so "a//b" fails at i = 2. A single leading '/'
    // passes.
    for (uint32_t i = 1; i < name->len; i++) {
        if (d[i] == '/' && d[i - 1] == '/') {
            evl_log(EVL_LOG_ERR, "ar#%u: Item name can't contain two or more sequential '/': '%.*s'", file_id,
                    len, d);
            return false;
        }
    }
    return true;
}

extern "C" ZEPX_API bool archive_item_name_eq(const ar_name *a, const ar_name *b) {
    // Two null pointers are equal; a null pointer and a name are not, even if the name is empty.
    if (!a || !b)
        return a == b;
    return a->len == b->len && (a->len == 0 || memcmp(a->data, b->data, a->len) == 0);
}

// ---- Changes of an opened item ----------------------------------------------------------

extern "C" ZEPX_API int archive_item_complete(ar_item *item) {
    if (null_arg(nullptr, "archive_item_complete", !item))
        return AR_E_INVALID;
    archive *ar = item->ar;
    ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_complete(sid=%u,name=\"%.*s\",item=%llu)", ar->file_id,
            i.slice_id, name_len(&i.name), i.name.data, ull(i.id));
    // Completing twice succeeds without a write. This test comes before the slice check, so it
    // also holds for a completed item of an older slice.
    if (i.complete)
        return 0;
    // ar_item_update writes into the current slice, so completing an item of an earlier slice
    // would put its record in the wrong one.
    if (i.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_complete(sid=%u,name=\"%.*s\",item=%llu), cur_slice=%u: slice has changed since "
                "item open",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    // A complete item must not change any more, so its write streams have to be closed first.
    if (item->write_streams) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_complete(sid=%u,name=\"%.*s\",item=%llu): can't complete: has %d opened write "
                "streams",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), int(item->write_streams));
        return AR_E_INVALID;
    }
    evl_assert(!ar_item_is_stream(item));
    int r = archive_check_write(ar);
    if (r)
        return r;
    ar_transaction_start(ar);
    // The mark is set before the update because the update stores `info` as it stands.
    i.complete = 1;
    item->dirty = 0;
    r = ar_item_update(ar, &i);
    ar_transaction_finish(ar, r);
    return r;
}

extern "C" ZEPX_API int archive_item_set_user_value(ar_item *item, const void *data, uint32_t len) {
    if (null_arg(nullptr, "archive_item_set_user_value", !item || (!data && len)))
        return AR_E_INVALID;
    archive *ar = item->ar;
    ar_item_info &i = item->info;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_set_user_value(sid=%u,name=\"%.*s\",item=%llu,user_size=%u)",
            ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), len);
    if (len > AR_ITEM_USER_VALUE_MAX) {
        evl_log(EVL_LOG_ERR, "ar#%u: can't set user val for item %llu: size %u is greater than %u", ar->file_id,
                ull(i.id), len, AR_ITEM_USER_VALUE_MAX);
        return AR_E_INVALID;
    }
    // The value is stored with a record of the current slice, so an item opened in an earlier
    // slice can no longer take one.
    if (i.slice_id != ar->cur_slice.sid) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_set_user_value(sid=%u,name=\"%.*s\",item=%llu,user_size=%u), cur_slice=%u: slice "
                "has changed since item open",
                ar->file_id, i.slice_id, name_len(&i.name), i.name.data, ull(i.id), len, ar->cur_slice.sid);
        return AR_E_NOT_CURRENT_SLICE;
    }
    evl_assert(!ar_item_is_stream(item));
    int r = archive_check_write(ar);
    if (r)
        return r;
    ar_meta_free(&i.meta);
    // `src` only wraps the caller's bytes for the copy into the item. Null data with length 0
    // replaces the old value with an empty one.
    ar_meta src = {static_cast<uint8_t *>(const_cast<void *>(data)), len};
    ar_meta_copy(&i.meta, &src);
    // A changed value makes the version incomplete again. No record is written here: the dirty
    // mark leaves that for later, and archive_item_close counts it as a change.
    i.complete = 0;
    item->dirty = 1;
    ar->features |= AR_FEATURE_USER_VALUES;
    return 0;
}

extern "C" ZEPX_API int archive_item_close(ar_item *item) {
    if (null_arg(nullptr, "archive_item_close", !item))
        return AR_E_INVALID;
    // The archive is fetched now because the item may be gone after ar_item_put, while the
    // transaction and the write error are still needed.
    archive *ar = item->ar;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: archive_item_close(item=%llu)", ar->file_id, ull(item->info.id));
    auto unwritten = [](const ar_item *i) { return i->dirty || i->pending_bytes || bufqueue_len(&i->buf); };
    // This has to be worked out before the reference is dropped. For an item with an owner,
    // unwritten changes of the owner count as well.
    bool changes = unwritten(item) || (item->owner && unwritten(item->owner));
    // Dropping the reference may write what is pending, so it happens inside a transaction.
    // Without changes that transaction is finished as read-only.
    ar_transaction_start(ar);
    ar_item_put(item);
    if (changes)
        ar_transaction_finish(ar, 0);
    else
        ar_transaction_finish_readonly(ar, 0);
    // ar_item_put returns no result, so a failed write shows through the archive's write error.
    // That state belongs to the archive and not to this item alone.
    return archive_get_write_error(ar);
}

// ---- Accessors ---------------------------------------------------------------------------

extern "C" ZEPX_API bool archive_item_has_stream(const ar_item *item, uint8_t stream_id) {
    return item && ar_streams_find(&item->info, stream_id);
}

extern "C" ZEPX_API const ar_stream_info *archive_item_get_stream_info(const ar_item *item, uint8_t stream_id) {
    // The pointer leads into the item's own record, so it must not be used after the item is
    // closed. Null stands for a missing item as well as a missing stream.
    return item ? ar_streams_find(&item->info, stream_id) : nullptr;
}

extern "C" ZEPX_API archive *archive_item_get_ar(const ar_item *item) { return item ? item->ar : nullptr; }

extern "C" ZEPX_API const ar_item_info *archive_item_get_info(const ar_item *item) {
    return item ? &item->info : nullptr;
}

extern "C" ZEPX_API const ar_name *archive_item_get_name(const ar_item *item) {
    return item ? &item->info.name : nullptr;
}

// A null item gives 0, which a caller cannot tell from an item whose type is 0.
extern "C" ZEPX_API uint8_t archive_item_get_type(const ar_item *item) { return item ? item->info.type : 0; }

extern "C" ZEPX_API uint64_t archive_item_get_size(const ar_item *item) { return item ? item->info.size : 0; }

extern "C" ZEPX_API evl_context *archive_item_get_proc(const ar_item *item) {
    return item ? item->ar->ctx : nullptr;
}

extern "C" ZEPX_API bool archive_item_is_dirty(const ar_item *item) { return item && item->dirty; }
