// Helpers shared by the item operations (content/archive_item.cpp,
// content/item_link.cpp) and the opened-item code (content/opened_item.cpp):
// the named locks of names and item ids, the registry look-up without a
// reference, opened items made from records, and the slice counters.
//
// Threads: coroutines of the archive's runtime context; the lock guards and
// the counter update suspend.
#pragma once

#include <zepx/ar_lock.h>

#include "content/item.h"
#include "index/lsm_iter.h"

#include <cstdint>

struct archive;

// A record on the stack, freed with the guard.
struct info_guard {
    info_guard() { ar_item_info_init(&info); }
    ~info_guard() { ar_item_info_free(&info); }
    info_guard(const info_guard &) = delete;
    info_guard &operator=(const info_guard &) = delete;
    ar_item_info info;
};

// An iterator on one of the archive's maps for the guard's life.
struct map_iter {
    explicit map_iter(lsm_tree *t) { lsm_iter_init(t, &it); }
    ~map_iter() { lsm_iter_release(&it); }
    map_iter(const map_iter &) = delete;
    map_iter &operator=(const map_iter &) = delete;
    lsm_iter it;
};

// Write lock on one key of a lock tree for the guard's life.
class item_named_lock {
public:
    item_named_lock(archive *ar, ar_lock_tree *tree, const void *key, uint32_t len)
        : ar_(ar), e_(ar_lock(ar, tree, key, len)) {}
    ~item_named_lock() {
        if (e_)
            ar_unlock(ar_, e_);
    }
    item_named_lock(const item_named_lock &) = delete;
    item_named_lock &operator=(const item_named_lock &) = delete;

private:
    archive *ar_;
    ar_lock_entry *e_;
};

// The name lock of `name`.
class name_lock : public item_named_lock {
public:
    name_lock(archive *ar, const ar_name *name);
};

// The item-id lock of `id` (its 8 bytes, big-endian).
class item_id_lock {
public:
    item_id_lock(archive *ar, uint64_t id);

private:
    uint8_t key_[8];
    item_named_lock lock_;
};

// The opened item of (data id, slice id) without taking a reference, or null.
ar_item *opened_item_peek(archive *ar, uint64_t data_id, uint32_t slice_id);

// The record of `name` as of slice `sid`, as ar_item_query_at_slice; when
// its version is open, the opened item's record under `name` instead (its
// sizes may not be in the map yet), with the opened item's witness id.
[[nodiscard]] int item_query_with_opened(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info);

// True (after an error line) when no further opened item fits.
bool opened_items_full(archive *ar);

// The opened item of (record's item id, record's slice id) with one more
// reference, or a new one made from the record: its streams and user value
// moved out of `info` (`move`) or copied. Null with *rc (-5010) when no
// further item fits.
ar_item *item_from_record(archive *ar, ar_item_info *info, bool move, int *rc);

// Gives an opened item the record's streams and user value (moved or
// copied) and points it at its stream 0.
void item_take_streams(ar_item *item, ar_item_info *info, bool move);

// Adds to the items-added and items-changed counters of the current slice.
[[nodiscard]] int item_count(archive *ar, int32_t added, int32_t changed);

// The name for "%.*s".
inline int name_len(const ar_name *n) { return int(n->len); }

// True (after an error line naming `fn`) when `missing`: the check of an
// exported call's arguments that must not be null.
bool null_arg(const archive *ar, const char *fn, bool missing);

// The argument check of the exported calls: a name whose bytes can be read
// and, with `check_len`, that is not longer than AR_ITEM_NAME_MAX (logged
// with `fn`, else false).
bool item_name_arg_ok(const archive *ar, const ar_name *name, const char *fn, bool check_len);
