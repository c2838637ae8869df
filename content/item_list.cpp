// Item lists over the name map (the names of a slice with their filters),
// version lists (the records of one name), link lists (the names that bear
// one item id) and item batches.
//
// The name map orders names (path or plain order) and, for one name, its
// records from the newest slice down. The item list decides once per name,
// at the first record that lies in its slice range, and walks the name's
// older records only as far as that decision needs them.
#include "content/item.h"
#include "content/item_ops.h"
#include "core/archive.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/ar_slice.h>

#include <cstring>
#include <new>

using ull = unsigned long long;

namespace {

// Turns range scans over two ordered maps into lists that are pulled one entry at a time. A start
// call checks the request, opens an iterator and positions it; a find step then walks records
// until one passes the filter and decodes it into the list's cur. Start and next return 1 with cur
// filled, 0 at the end or a negative error. A start that finds nothing closes its iterator, but
// next leaves it open until release. The iterator field must be null before a start, and cur lasts
// until the next step or release. Batches are separate: fixed-size arrays of records that own
// their contents.
constexpr uint32_t kListFlags = AR_ITEM_LIST_SHOW_CHANGES | AR_ITEM_LIST_SHOW_DELETED |
                                AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_CHILDREN |
                                AR_ITEM_LIST_SHOW_DIRECT_CHILDREN | AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION;
// Either bit turns on the parent prefix test in list_filter, which ends the listing at the first
// name outside the parent and so depends on path order.
constexpr uint32_t kChildFlags = AR_ITEM_LIST_SHOW_CHILDREN | AR_ITEM_LIST_SHOW_DIRECT_CHILDREN;
constexpr uint32_t kVersionFlags = AR_ITEM_VERSIONS_SHOW_DELETED | AR_ITEM_VERSIONS_SHOW_INCOMPLETE;

uint32_t yes(uint32_t flags, uint32_t bit) { return (flags & bit) ? 1u : 0u; }

// evl_malloc gives raw memory, so the iterator is constructed in place before lsm_iter_init.
// iter_close undoes these steps in reverse order.
lsm_iter *iter_open(lsm_tree *t) {
    auto *it = static_cast<lsm_iter *>(evl_malloc(sizeof(lsm_iter)));
    new (it) lsm_iter();
    lsm_iter_init(t, it);
    return it;
}

// Takes the pointer by reference and nulls it, so a second release does nothing and check_not_open
// sees the list as closed.
void iter_close(lsm_iter *&it) {
    if (!it)
        return;
    lsm_iter_release(it);
    it->~lsm_iter();
    evl_free(it);
    it = nullptr;
}

// One step of a name or version list: the next shown entry via `find`, or
// the end (the current entry freed).
template <class List, class Find>
int list_step(List *list, Find find) {
    // A null iterator means the list was released or its start gave no entry; next then reports
    // the end instead of touching freed state.
    if (!list || !list->it)
        return 0;
    int r = lsm_lookup_next(list->it);
    if (r <= 0) {
        // cur still holds the previous entry here, because `find`, which would free it, is not
        // reached.
        ar_item_info_free(&list->cur);
        return r;
    }
    return find(list);
}

int refuse(const archive *ar, const char *what) {
    evl_log(EVL_LOG_ERR, "ar#%u: %s, err=%d (%s)", ar ? ar->file_id : 0, what, AR_E_INVALID,
            ar_strerror(AR_E_INVALID));
    return AR_E_INVALID;
}

// A request name: readable, and short enough for a name-map key.
bool request_name_ok(const ar_name *n) {
    // Null data is accepted for an empty name, so code after this check may read data whenever len
    // is not zero.
    return (n->data || n->len == 0) && n->len <= ITEM_KEY_NAME_MAX;
}

bool has_backslash(const ar_name *n) { return n->len && memchr(n->data, '\\', n->len); }

// True when `name` is the list's group: the same bytes or, in path order,
// the same key (escapes of characters other than '/' do not count).
bool is_group(const ar_item_list *list, const ar_name *name) {
    const ar_name &g = list->group;
    // Null data means that no group was set yet. This differs from a group whose name is empty,
    // which has a buffer and a length of 0.
    if (!g.data)
        return false;
    if (g.len == name->len && (g.len == 0 || memcmp(g.data, name->data, g.len) == 0))
        return true;
    // Different bytes can mean the same key just in path order, and then one of the two names must
    // contain an escape. Without a backslash the costlier comparison is skipped.
    if ((list->ar->features & AR_FEATURE_PLAIN_SORT) || (!has_backslash(&g) && !has_backslash(name)))
        return false;
    return ar_paths_cmp(&g, name) == 0;
}

// The group becomes `name`; the buffer is kept and grown as needed.
void set_group(ar_item_list *list, const ar_name *name) {
    // An empty name still gets a buffer of at least one byte, since is_group reads null data as no
    // group at all.
    uint32_t need = name->len ? name->len : 1;
    if (list->group_cap < need) {
        // Capacity starts at 64 and doubles: a 100-byte name gives 128. The old bytes are about to
        // be overwritten, so the buffer is replaced without copying them.
        uint32_t cap = list->group_cap ? list->group_cap : 64;
        while (cap < need)
            cap *= 2;
        evl_free(list->group.data);
        list->group.data = static_cast<char *>(evl_malloc(cap));
        list->group_cap = cap;
    }
    if (name->len)
        memcpy(list->group.data, name->data, name->len);
    list->group.len = name->len;
}

enum class verdict { show, skip, end };

// The filter's decision for the record `k` (a key decoded without copy) of
// the iterator's current key; may rewrite the shown record's deleted flag
// and slice id into *del_sid (0xFFFFFFFF: shown as it is).
verdict list_filter(ar_item_list *list, const ar_item_info &k, uint32_t *del_sid) {
    const uint32_t f = list->flags;
    const uint32_t r = k.slice_id;
    const bool show_deleted = f & AR_ITEM_LIST_SHOW_DELETED;
    const bool show_incomplete = f & AR_ITEM_LIST_SHOW_INCOMPLETE;
    const bool last_complete = f & AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION;
    *del_sid = AR_SLICE_ID_END;

    // The first record in range decides for its name. Later records of the same name take the
    // branch below, which looks at them just while a deletion or an incomplete version is waiting
    // for an older one.
    if (!is_group(list, &k.name)) {
        if (f & kChildFlags) {
            if (!ar_path_is_prefix(&list->parent_name, &k.name, f & AR_ITEM_LIST_SHOW_DIRECT_CHILDREN))
                return verdict::end;
        }
        // The group is not set for a record newer than the list's slice, so the next older record
        // of this name is still treated as its first.
        if (list->slice_id != AR_SLICE_ID_END && r > list->slice_id)
            return verdict::skip;
        // Leaving the group unset does no harm here: the remaining records of the name are older
        // still and fail the same test.
        if (r < list->lower_sid)
            return verdict::skip;
        // The name must be copied, because `k` was decoded without copy and the iterator moves on
        // before the next comparison.
        set_group(list, &k.name);
        // A deletion is not shown by itself. Its slice id is kept until an older record supplies
        // the contents to show with it.
        list->deletion_sid = k.deleted && show_deleted ? r : AR_SLICE_ID_END;
        // With the last-complete flag, an incomplete newest version leaves the name undecided.
        // With records in slices 7 (incomplete) and 5 (complete), and the last full slice at 4,
        // slice 7 sets pending and slice 5 is shown.
        list->pending = !k.deleted && !k.complete && last_complete;
        if (k.deleted)
            return verdict::skip;
        if (!k.complete && !show_incomplete)
            return verdict::skip;
        return verdict::show;
    }

    // Records below the last full slice do not count. The limit is full_sid and not lower_sid,
    // because in a change listing the version behind a deletion may be older than the first slice
    // asked for.
    if (r < list->full_sid)
        return verdict::skip;
    if (list->pending) {
        if (k.deleted) {
            // The version behind the incomplete one is a deletion, so the name counts as deleted.
            // It is dropped, or waits for an older version when deleted items are wanted.
            list->deletion_sid = show_deleted && r >= list->lower_sid ? r : AR_SLICE_ID_END;
            list->pending = 0;
            return verdict::skip;
        }
        if (!k.complete)
            return verdict::skip;
        list->pending = 0;
        list->deletion_sid = AR_SLICE_ID_END;
        return verdict::show;
    }
    uint32_t d = list->deletion_sid;
    // No deletion is waiting, so the name is already decided and its older records are passed
    // over. This is what keeps a name from being listed twice.
    if (d == AR_SLICE_ID_END)
        return verdict::skip;
    if (k.deleted) {
        // An older deletion replaces the waiting one. If it lies below lower_sid, the name was
        // already deleted before the range began and is not listed.
        list->deletion_sid = r >= list->lower_sid ? r : AR_SLICE_ID_END;
        return verdict::skip;
    }
    // The older version is shown as deleted in slice `d`. Example for a change listing with full
    // slice 5, start slice 8 and slice 10: a deletion in slice 9 sets deletion_sid to 9, then a
    // complete version in slice 6 is shown with *del_sid 9. Clearing deletion_sid makes the rest
    // of the name's records skip.
    if (k.complete || show_incomplete) {
        *del_sid = d;
        list->deletion_sid = AR_SLICE_ID_END;
        return verdict::show;
    }
    // An incomplete version that may not be shown ends the wait, so the deletion goes unlisted.
    // With the last-complete flag the wait goes on to an older, complete version.
    if (!last_complete)
        list->deletion_sid = AR_SLICE_ID_END;
    return verdict::skip;
}

// Fills `info` (which owns nothing) from the iterator's key and value:
// an owned name, the flags, the stream records and the user value.
int decode_record(archive *ar, const lsm_iter *it, ar_item_info *info) {
    int r = lsm_key2item_info(&it->key, info);
    if (r == 0)
        r = lsm_val2item_info(&it->val, info);
    // A listed version must have stream 0, otherwise the record counts as corrupted. On failure
    // `info` may be partly filled; the callers free it.
    if (r == 0 && !ar_streams_find(info, 0)) {
        evl_log(EVL_LOG_ERR, "ar#%u: item record without stream 0: \"%.*s\" (slice %u)", ar->file_id,
                name_len(&info->name), info->name.data, info->slice_id);
        r = AR_E_CORRUPTED;
    }
    return r;
}

// From the iterator's current key on: the next listed item into `cur` (1),
// the end of the listing (0) or an error.
int list_find(ar_item_list *list) {
    // The previous entry goes first, so every return other than 1 leaves no entry behind for the
    // caller.
    ar_item_info_free(&list->cur);
    lsm_iter *it = list->it;
    for (;;) {
        ar_item_info k;
        ar_item_info_init(&k);
        // The filter needs just the key. Name and value are decoded with copies for shown records
        // alone, which keeps skipped ones cheap.
        int r = lsm_key2item_info_nocopy(&it->key, &k);
        if (r < 0)
            return r;
        uint32_t del_sid;
        verdict v = list_filter(list, k, &del_sid);
        if (v == verdict::end)
            return 0;
        if (v == verdict::show) {
            ar_item_info_init(&list->cur);
            r = decode_record(list->ar, it, &list->cur);
            if (r < 0) {
                ar_item_info_free(&list->cur);
                return r;
            }
            // A deleted item carries the name, streams and user value of its last listed version,
            // but the slice id of its deletion: contents from slice 6 deleted in slice 9 report
            // slice 9.
            if (del_sid != AR_SLICE_ID_END) {
                list->cur.deleted = 1;
                list->cur.slice_id = del_sid;
            }
            return 1;
        }
        r = lsm_lookup_next(it);
        if (r <= 0)
            return r;
    }
}

// The refusals of a list request (each logged): -5099, or 0.
int list_check_request(archive *ar, const ar_item_list *list) {
    const uint32_t f = list->flags;
    const ar_name &parent = list->parent_name;
    const ar_name &start = list->start_name;
    // Unknown bits are refused rather than ignored, so a caller learns that an option it asked for
    // has no effect here.
    if (f & ~kListFlags)
        return refuse(ar, "archive_item_list_start(): unknown flags");
    // In plain order the names under a parent need not be adjacent, and list_filter would end the
    // listing too early.
    if ((f & kChildFlags) && (ar->features & AR_FEATURE_PLAIN_SORT)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_item_list_start(): show-children listing with PLAIN_SORT archives is disabled",
                ar->file_id);
        return AR_E_INVALID;
    }
    if ((f & AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION) && (f & AR_ITEM_LIST_SHOW_INCOMPLETE)) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_item_list_start(): show_last_complete_version and show_incomplete are mutually exclusive",
                ar->file_id);
        return AR_E_INVALID;
    }
    // show_changes lists incomplete versions too: the newest complete one
    // behind an incomplete one would be a second entry of the same name.
    if ((f & AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION) && (f & AR_ITEM_LIST_SHOW_CHANGES))
        return refuse(ar, "archive_item_list_start(): show_last_complete_version and show_changes are mutually exclusive");
    if (f & AR_ITEM_LIST_SHOW_CHANGES) {
        // A change listing covers the slices from start_slice_id to slice_id, both included, so
        // the two may be equal but not reversed.
        if (list->slice_id == AR_SLICE_ID_END)
            return refuse(ar, "archive_item_list_start(): show_changes needs a slice id");
        if (list->slice_id < list->start_slice_id)
            return refuse(ar, "archive_item_list_start(): show_changes with slice_id below start_slice_id");
    }
    // This check must come before the next ones, which read the last byte of the parent name and
    // compare the two names.
    if (!request_name_ok(&start) || !request_name_ok(&parent))
        return refuse(ar, "archive_item_list_start(): unreadable or too long start or parent name");
    if ((f & kChildFlags) && parent.len && parent.data[parent.len - 1] != '/')
        return refuse(ar, "archive_item_list_start(): parent name does not end with '/'");
    // With a child listing, a start outside the parent could meet a foreign name first, and
    // list_filter would end the listing at once.
    if (start.len && parent.len && !ar_path_is_prefix(&parent, &start, false))
        return refuse(ar, "archive_item_list_start(): start name is not under the parent name");
    return 0;
}

// -5099 (logged) when a list of `fn` still holds an iterator: it belongs
// to an archive (perhaps another one) and must be released first.
int check_not_open(archive *ar, const archive *owner, const lsm_iter *it, const char *fn) {
    // A new start would overwrite the iterator pointer and lose the open iterator. The owner
    // serves the message alone.
    if (!it)
        return 0;
    evl_log(EVL_LOG_ERR, "ar#%u: %s(): the list is still open%s, release it first, err=%d (%s)", ar->file_id, fn,
            owner && owner != ar ? " on another archive" : "", AR_E_INVALID, ar_strerror(AR_E_INVALID));
    return AR_E_INVALID;
}

}  // namespace

// ---- Item lists ---------------------------------------------------------------------

void list_children_init(ar_item_list *list, uint32_t sid, const ar_name *name) {
    *list = {};
    ar_item_info_init(&list->cur);
    // One byte more for the '/' that list_check_request demands of a parent: "a" becomes "a/" with
    // length 2, and an empty name becomes "/".
    uint32_t len = name->len + 1;
    list->parent_name.data = static_cast<char *>(evl_malloc(len));
    if (name->len)
        memcpy(list->parent_name.data, name->data, name->len);
    list->parent_name.data[name->len] = '/';
    list->parent_name.len = len;
    // Tells the release to free the parent name; a parent set by the caller stays the caller's. As
    // the release also clears it, such a list must be initialised again before another start.
    list->owns_parent = 1;
    list->slice_id = sid;
    list->start_slice_id = sid;
    list->flags = AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_CHILDREN;
}

// With start_name_only the scan is bounded to the records of the start name, where a plain start
// runs on through the map. Every failure after the open check releases the list, and so does an
// empty result.
int item_list_start(archive *ar, ar_item_list *list, bool start_name_only) {
    if (null_arg(ar, "ar_item_list_start", !ar || !list))
        return AR_E_INVALID;
    // Must run before list->ar is overwritten, since the message compares the old archive with the
    // new one.
    if (int r = check_not_open(ar, list->ar, list->it, "archive_item_list_start"))
        return r;
    const ar_name &sn = list->start_name;
    const ar_name &pn = list->parent_name;
    const uint32_t f = list->flags;
    evl_log(EVL_LOG_DEBUG8,
            "ar#%u: ar_item_list_start(start_name=\"%.*s\",parent_name=\"%.*s\",start_slice_id=%u,slice_id=%u,"
            "show_changes=%u,show_deleted=%u,show_incomplete=%u,show_children=%u,show_direct_children=%u, "
            "show_last_complete_version=%u",
            ar->file_id, sn.data ? name_len(&sn) : 0, sn.data, pn.data ? name_len(&pn) : 0, pn.data,
            list->start_slice_id, list->slice_id, yes(f, AR_ITEM_LIST_SHOW_CHANGES), yes(f, AR_ITEM_LIST_SHOW_DELETED),
            yes(f, AR_ITEM_LIST_SHOW_INCOMPLETE), yes(f, AR_ITEM_LIST_SHOW_CHILDREN),
            yes(f, AR_ITEM_LIST_SHOW_DIRECT_CHILDREN), yes(f, AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION));
    list->ar = ar;
    list->group.len = 0;
    list->pending = 0;
    list->deletion_sid = AR_SLICE_ID_END;
    // The release calls below free cur, so it has to be a valid empty record before the first of
    // them can run.
    ar_item_info_init(&list->cur);
    if (int r = list_check_request(ar, list)) {
        ar_item_list_release(list);
        return r;
    }
    if (!ar->name_map) {
        ar_item_list_release(list);
        return refuse(ar, "archive_item_list_start(): the archive is not open");
    }

    // AR_SLICE_ID_END stands for the newest slice. It is resolved just for the slice query;
    // list->slice_id keeps its value, and list_filter then applies no upper limit.
    uint32_t sid = list->slice_id == AR_SLICE_ID_END ? ar_slice_last_id(ar) : list->slice_id;
    ar_slice_info slice;
    int r = archive_slice_query_prev_or_eq(ar, sid, &slice);
    if (r < 0) {
        ar_item_list_release(list);
        return r;
    }
    // By default both limits are the last full slice. They part in a change listing, where
    // lower_sid rises to start_slice_id while full_sid still limits the search behind deletions.
    list->lower_sid = list->full_sid = slice.last_full_sid;
    if (list->flags & AR_ITEM_LIST_SHOW_CHANGES) {
        // A range that begins before the last full slice is refused, because list_filter does not
        // look at records below that slice.
        if (list->start_slice_id < list->full_sid) {
            evl_log(EVL_LOG_ERR, "ar#%u: can't list changes: start_slice_id=%d is less than prev_full_slice_id=%d",
                    ar->file_id, int(list->start_slice_id), int(list->full_sid));
            ar_item_list_release(list);
            return AR_E_INVALID;
        }
        list->lower_sid = list->start_slice_id;
        // A change listing includes deletions and incomplete versions whether asked for or not.
        // The bits are set in the caller's list and stay there after the release.
        list->flags |= AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_DELETED;
    }
    evl_log(EVL_LOG_DEBUG8, "ar#%u: list items slice range %u:%u", ar->file_id, list->lower_sid, list->slice_id);

    // Without a start name, a child listing begins at the parent itself instead of walking the map
    // from its first name.
    const ar_name *from = (list->flags & kChildFlags) && sn.len == 0 ? &pn : &sn;
    // Records of one name run from the newest slice down, so a key with the list's slice id skips
    // newer records of the first name. For the same reason the bound uses slice 0, the far end of
    // that name's records.
    lsm_key *key = lsm_alloc_item_name_key(list->slice_id, from);
    lsm_key *bound = start_name_only ? lsm_alloc_item_name_key(0, &sn) : nullptr;
    list->it = iter_open(ar->name_map);
    r = lsm_lookup_ge(list->it, key, bound);
    evl_free(key);
    evl_free(bound);
    if (r > 0)
        r = list_find(list);
    if (r != 1)
        ar_item_list_release(list);
    return r;
}

extern "C" ZEPX_API int ar_item_list_start(archive *ar, ar_item_list *list) {
    return item_list_start(ar, list, false);
}

// The end or an error does not close the iterator; the caller must still release the list before
// starting it again.
extern "C" ZEPX_API int ar_item_list_next(ar_item_list *list) { return list_step(list, list_find); }

// May be called repeatedly, as each owned pointer is cleared once freed. Request fields such as
// the flags and slice ids are kept.
extern "C" ZEPX_API void ar_item_list_release(ar_item_list *list) {
    if (!list)
        return;
    iter_close(list->it);
    evl_free(list->group.data);
    list->group = {};
    list->group_cap = 0;
    ar_item_info_free(&list->cur);
    if (list->owns_parent) {
        evl_free(list->parent_name.data);
        list->parent_name = {};
        list->owns_parent = 0;
    }
}

// ---- Version lists --------------------------------------------------------------------

namespace {

// Unlike list_filter, this judges each record by its own flags and keeps no state between records,
// so one name can give many entries.
int versions_find(ar_item_list_versions *list) {
    ar_item_info_free(&list->cur);
    const bool show_deleted = list->flags & AR_ITEM_VERSIONS_SHOW_DELETED;
    const bool show_incomplete = list->flags & AR_ITEM_VERSIONS_SHOW_INCOMPLETE;
    for (;;) {
        ar_item_info k;
        ar_item_info_init(&k);
        int r = lsm_key2item_info_nocopy(&list->it->key, &k);
        if (r < 0)
            return r;
        // A deletion is shown by its own flag alone, whether marked complete or not; other
        // versions must be complete unless incomplete ones are wanted.
        bool shown = (!k.deleted || show_deleted) && (k.complete || k.deleted || show_incomplete);
        if (shown) {
            ar_item_info_init(&list->cur);
            if (k.deleted) {
                // A deletion marker holds an empty stream 0 only.
                r = lsm_key2item_info(&list->it->key, &list->cur);
                if (r == 0)
                    r = lsm_val2item_info(&list->it->val, &list->cur);
            } else {
                r = decode_record(list->ar, list->it, &list->cur);
            }
            if (r < 0) {
                ar_item_info_free(&list->cur);
                return r;
            }
            return 1;
        }
        r = lsm_lookup_next(list->it);
        if (r <= 0)
            return r;
    }
}

}  // namespace

extern "C" ZEPX_API int ar_item_list_versions_start(archive *ar, ar_item_list_versions *list) {
    if (null_arg(ar, "ar_item_list_versions_start", !ar || !list))
        return AR_E_INVALID;
    if (int r = check_not_open(ar, list->ar, list->it, "ar_item_list_versions_start"))
        return r;
    const ar_name &n = list->name;
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ar_item_list_versions_start(name=\"%.*s\",slice_id=%u,show_deleted=%u,show_incomplete=%u",
            ar->file_id, n.data ? name_len(&n) : 0, n.data, list->slice_id,
            yes(list->flags, AR_ITEM_VERSIONS_SHOW_DELETED), yes(list->flags, AR_ITEM_VERSIONS_SHOW_INCOMPLETE));
    list->ar = ar;
    ar_item_info_init(&list->cur);
    // The refusals here need no release: the iterator is not open yet and cur is empty.
    if (n.len == 0 || !request_name_ok(&n))
        return refuse(ar, "ar_item_list_versions_start(): empty, unreadable or too long name");
    if (list->flags & ~kVersionFlags)
        return refuse(ar, "ar_item_list_versions_start(): unknown flags");
    if (!ar->name_map)
        return refuse(ar, "ar_item_list_versions_start(): the archive is not open");
    // Slice id 0 asks for the versions of every slice, so it becomes the highest id.
    uint32_t hi = list->slice_id == 0 ? AR_SLICE_ID_END : list->slice_id;
    list->it = iter_open(ar->name_map);
    int r = lsm_name_lookup_range(list->it, &n, 0, hi);
    if (r > 0)
        r = versions_find(list);
    if (r != 1)
        ar_item_list_versions_release(list);
    return r;
}

extern "C" ZEPX_API int ar_item_list_versions_next(ar_item_list_versions *list) {
    return list_step(list, versions_find);
}

extern "C" ZEPX_API void ar_item_list_versions_release(ar_item_list_versions *list) {
    if (!list)
        return;
    iter_close(list->it);
    ar_item_info_free(&list->cur);
}

// ---- Link lists ----------------------------------------------------------------------------

namespace {

// From the iterator's current entry on (`r`: its positioning or step
// result): the first entry whose name bears the item as of the list's
// slice with the version of the entry's own slice.
int links_find(ar_item_link_list *list, int r) {
    archive *ar = list->ar;
    for (; r > 0; r = lsm_lookup_next(list->it)) {
        // A candidate rejected in the previous round left its record in cur, which must go before
        // the next query fills it.
        ar_item_info_free(&list->cur);
        ar_item_info_init(&list->cur);
        link_key lk;
        r = lsm_key2link_key(&list->it->key, &lk);
        if (r < 0)
            break;
        list->entry_slice_id = lk.slice_id;
        r = item_query_with_opened(ar, &lk.name, list->slice_id, &list->cur);
        if (r < 0)
            break;
        // The entry counts only if the name's version as of the list's slice is the one the entry
        // was made for. With an entry from slice 3, a list at slice 7 and the name rewritten in
        // slice 5, the query gives slice 5 and the entry is skipped as outdated.
        if (r == 0 || list->cur.slice_id != lk.slice_id)
            continue;
        // The version's slice matches, so its item id must match too. A difference means the two
        // maps disagree and ends the list with an error.
        if (list->cur.id != list->item_id) {
            evl_log(EVL_LOG_ERR, "ar#%u: hard link of item %llu in slice %u names \"%.*s\", a version of item %llu",
                    ar->file_id, ull(list->item_id), lk.slice_id, name_len(&lk.name), lk.name.data,
                    ull(list->cur.id));
            r = AR_E_CORRUPTED;
            break;
        }
        return 1;
    }
    // Reached at the end and on errors; a found entry returns from inside the loop and keeps cur.
    ar_item_info_free(&list->cur);
    return r;
}

}  // namespace

extern "C" ZEPX_API int ar_item_link_list_start(archive *ar, uint64_t item_id, uint32_t slice_id,
                                                ar_item_link_list *list) {
    if (null_arg(ar, "ar_item_link_list_start", !ar || !list))
        return AR_E_INVALID;
    if (int r = check_not_open(ar, list->ar, list->it, "ar_item_link_list_start"))
        return r;
    if (!ar->nlink_map)
        return refuse(ar, "ar_item_link_list_start(): the archive is not open");
    evl_log(EVL_LOG_DEBUG8, "ar#%u: ar_item_link_list_start(item=%llu,slice_id=%u)", ar->file_id, ull(item_id),
            slice_id);
    list->ar = ar;
    list->item_id = item_id;
    list->slice_id = slice_id;
    list->entry_slice_id = 0;
    ar_item_info_init(&list->cur);
    list->it = iter_open(ar->nlink_map);
    // The slice id limits the entries scanned here and is also the slice at which links_find looks
    // up each name.
    int r = links_find(list, lsm_link_lookup_range(list->it, item_id, 0, slice_id));
    if (r != 1)
        ar_item_link_list_release(list);
    return r;
}

extern "C" ZEPX_API int ar_item_link_list_next(ar_item_link_list *list) {
    if (!list || !list->it)
        return 0;
    // The step result goes in unchecked, because links_find itself frees cur and passes on an end
    // or an error.
    return links_find(list, lsm_lookup_next(list->it));
}

extern "C" ZEPX_API void ar_item_link_list_release(ar_item_link_list *list) {
    if (!list)
        return;
    iter_close(list->it);
    ar_item_info_free(&list->cur);
}

// ---- Batches ---------------------------------------------------------------------------------

extern "C" ZEPX_API ar_item_batch *archive_item_batch_create(uint32_t n) {
    if (n > AR_ITEM_BATCH_MAX) {
        evl_log(EVL_LOG_ERR, "archive_item_batch_create(%u): more than %u records, err=%d (%s)", n,
                AR_ITEM_BATCH_MAX, AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return nullptr;
    }
    // Header and records share one block. The count is widened before multiplying, so the product
    // is not computed in 32 bits.
    size_t bytes = sizeof(ar_item_batch) + size_t(n) * sizeof(ar_item_info);
    auto *b = static_cast<ar_item_batch *>(evl_malloc(bytes));
    // The slots stay uninitialised until added. Records below count are the valid ones, and
    // cleanup frees just those.
    b->count = 0;
    b->capacity = n;
    return b;
}

extern "C" ZEPX_API uint32_t archive_item_batch_add_init(ar_item_batch *batch, uint32_t n) {
    if (!batch)
        return 0;
    // count does not exceed capacity, so this cannot wrap. With capacity 10, count 8 and a request
    // for 5, two records are added and 2 is returned.
    uint32_t room = batch->capacity - batch->count;
    uint32_t k = n < room ? n : room;
    for (uint32_t i = 0; i < k; i++)
        ar_item_info_init(&batch->items[batch->count++]);
    return k;
}

// Takes over the streams and user value of `rec` but copies its name, so the caller still has to
// free `rec`. When false is returned, `rec` is unchanged.
extern "C" ZEPX_API bool archive_item_batch_add(ar_item_batch *batch, ar_item_info *rec) {
    if (!batch || !rec || batch->count >= batch->capacity)
        return false;
    ar_item_info &dst = batch->items[batch->count++];
    // The plain assignment is meant for the simple fields. It also copies owned pointers, so name,
    // streams and meta are reset before being filled; otherwise two records would share them.
    dst = *rec;
    dst.name = {};
    ar_name_copy(&dst.name, &rec->name);
    ar_streams_init(&dst.streams);
    ar_streams_move(&dst.streams, &rec->streams);
    dst.meta = {};
    ar_meta_move(&dst.meta, &rec->meta);
    return true;
}

extern "C" ZEPX_API ar_item_info *archive_item_batch_item(ar_item_batch *batch, uint32_t i) {
    if (!batch || i >= batch->count) {
        evl_log(EVL_LOG_ERR, "archive_item_batch_item(%u): beyond the batch's %u records, err=%d (%s)", i,
                batch ? batch->count : 0, AR_E_INVALID, ar_strerror(AR_E_INVALID));
        return nullptr;
    }
    // The array does not move when records are added, so the pointer holds until the batch is
    // cleaned up or destroyed.
    return &batch->items[i];
}

extern "C" ZEPX_API void archive_item_batch_cleanup(ar_item_batch *batch) {
    if (!batch)
        return;
    // Lowering count before each free leaves the batch empty with its capacity intact, ready to be
    // filled again.
    while (batch->count)
        ar_item_info_free(&batch->items[--batch->count]);
}

extern "C" ZEPX_API void archive_item_batch_destroy(ar_item_batch *batch) {
    if (!batch)
        return;
    // The records own memory outside the block, so they are freed before it.
    archive_item_batch_cleanup(batch);
    evl_free(batch);
}

extern "C" ZEPX_API uint32_t archive_item_batch_capacity(const ar_item_batch *batch) {
    return batch ? batch->capacity : 0;
}

extern "C" ZEPX_API uint32_t archive_item_batch_size(const ar_item_batch *batch) { return batch ? batch->count : 0; }
