// The exported witness calls (archive_witness_*) on an archive's witness map.
#include <zepx/ar_error.h>
#include <zepx/ar_witness.h>

#include "content/item.h"
#include "content/item_ops.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "io/hex.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "witness/witness_map.h"

#include <cstring>

namespace {

// Longest stored value: the root node's value must fit an LSM value.
constexpr uint32_t kValueMax = LSM_KEY_MAX;

// The open archive's witness map, or null after an error line naming `fn`.
lsm_witness_map *map_of(archive *ar, const char *fn) {
    // The tests run in order and the later ones read through `ar`, so the null test has to come
    // first. The first test that applies supplies the text, and a null `why` means that none did.
    // The error line shows 0 as the archive number when there is no archive to take it from.
    const char *why = !ar                     ? "no archive given"
                      : !ar->opened           ? "the archive is not open"
                      : !ar->witness_map      ? "the archive has no witness map"
                      : !evl_context_current() ? "must be called inside a runtime coroutine"
                                               : nullptr;
    if (why) {
        evl_log(EVL_LOG_ERR, "ar#%u: %s: %s, err=%d (%s)", ar ? ar->file_id : 0, fn, why, AR_E_INVALID,
                ar_strerror(AR_E_INVALID));
        return nullptr;
    }
    return lsm_witness_map_of(ar->witness_map);
}

// Hands `missing` back unchanged, so a caller can log and test in one condition. `ar` may be null
// here; the line then shows archive number 0.
bool arg_missing(archive *ar, const char *fn, bool missing) {
    if (missing)
        evl_log(EVL_LOG_ERR, "ar#%u: %s: missing argument, err=%d (%s)", ar ? ar->file_id : 0, fn, AR_E_INVALID,
                ar_strerror(AR_E_INVALID));
    return missing;
}

}  // namespace

extern "C" ZEPX_API int archive_witness_hash_alg(archive *ar) {
    lsm_witness_map *m = map_of(ar, "archive_witness_hash_alg");
    return m ? int(m->hash_alg) : int(AR_E_INVALID);
}

extern "C" ZEPX_API int archive_witness_hash_size(archive *ar) {
    lsm_witness_map *m = map_of(ar, "archive_witness_hash_size");
    return m ? int(m->hash_size) : int(AR_E_INVALID);
}

// Adds the hash to the open tree as a new entry, then writes the entry's id into the item record,
// both inside one transaction. Repeating the call with the same hash succeeds without a write.
extern "C" ZEPX_API int archive_witness_item_add(ar_item *item, const void *hash, uint16_t size) {
    archive *ar = item ? item->ar : nullptr;
    if (arg_missing(ar, "archive_witness_item_add", !item || !hash))
        return AR_E_INVALID;
    lsm_witness_map *m = map_of(ar, "archive_witness_item_add");
    if (!m)
        return AR_E_INVALID;
    ar_item_info &i = item->info;
    // The map asserts this size and copies that many bytes from `hash`, so a mismatch has to end
    // here as an ordinary error.
    if (size != m->hash_size) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_item_add: invalid hash size: %d, must be %d (name=%.*s)",
                ar->file_id, int(size), int(m->hash_size), name_len(&i.name), i.name.data);
        return AR_E_INVALID;
    }
    // A nonzero id means the item already has an entry. The record holds a single id, so a second,
    // different hash is refused instead of replacing the first.
    if (i.witness_id) {
        uint8_t stored[WITNESS_HASH_MAX];
        int r = lsm_witness_item_query(m, i.witness_id, stored, size);
        if (r)
            return r;
        if (memcmp(stored, hash, size) == 0)
            return 0;
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_item_add: item is already witnessed with another hash (name=%.*s)",
                ar->file_id, name_len(&i.name), i.name.data);
        return AR_E_INVALID;
    }
    // The test for a pending slice comes before the comparison. With no slice pending, an item
    // whose slice id is 0 would otherwise match the current slice.
    const char *why = ar_item_is_stream(item)            ? "a stream handle's item cannot be witnessed"
                      : ar->cur_slice.sid == 0            ? "no pending slice that is being written"
                      : i.slice_id != ar->cur_slice.sid ? "the item is not a version of the current slice"
                                                        : nullptr;
    if (why) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_item_add: %s (name=%.*s)", ar->file_id, why, name_len(&i.name),
                i.name.data);
        return AR_E_INVALID;
    }
    int r = archive_check_write(ar);
    if (r)
        return r;
    // Lock order of the item layer: the name lock before the transaction.
    name_lock lock(ar, &i.name);
    ar_transaction_start(ar);
    uint64_t id = 0;
    r = lsm_witness_item_add(m, hash, size, &id);
    // The item is touched once the map has given out an id. `i` refers to the item's own info, so
    // the new id is in place when ar_item_update receives it.
    if (r == 0) {
        i.witness_id = id;
        item->dirty = 0;
        r = ar_item_update(ar, &i);
    }
    ar_transaction_finish(ar, r);
    return r;
}

extern "C" ZEPX_API int archive_witness_item_query(archive *ar, const ar_item_info *info, void *out, uint16_t size) {
    if (arg_missing(ar, "archive_witness_item_query", !info || !out))
        return AR_E_INVALID;
    lsm_witness_map *m = map_of(ar, "archive_witness_item_query");
    if (!m)
        return AR_E_INVALID;
    if (size != m->hash_size) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_item_query: invalid hash size: %d, must be %d (name=%.*s)",
                ar->file_id, int(size), int(m->hash_size), int(info->name.len), info->name.data);
        return AR_E_INVALID;
    }
    // Id 0 stands for "no witness". It cannot be a real entry, because a tree's ids start at a
    // nonzero multiple of the fanout.
    if (!info->witness_id)
        return AR_E_NOT_FOUND;
    return lsm_witness_item_query(m, info->witness_id, out, size);
}

// The status is kept in the root part of a completed tree. An item whose tree is still open
// therefore gives AR_E_NOT_FOUND, the same answer as an item without a witness.
extern "C" ZEPX_API int archive_witness_item_status_query(archive *ar, const ar_item_info *info, uint8_t *status) {
    if (arg_missing(ar, "archive_witness_item_status_query", !info || !status))
        return AR_E_INVALID;
    lsm_witness_map *m = map_of(ar, "archive_witness_item_status_query");
    if (!m)
        return AR_E_INVALID;
    if (!info->witness_id)
        return AR_E_NOT_FOUND;
    return lsm_witness_item_status_query(m, info->witness_id, status);
}

extern "C" ZEPX_API lsm_witness_proof *archive_witness_proof_alloc(uint8_t depth, uint16_t hash_size) {
    return lsm_witness_proof_alloc(depth, hash_size);
}

extern "C" ZEPX_API void archive_witness_proof_free(lsm_witness_proof *proof) { lsm_witness_proof_free(proof); }

extern "C" ZEPX_API int archive_witness_proof_query(archive *ar, const ar_item_info *info, lsm_witness_proof **out) {
    if (arg_missing(ar, "archive_witness_proof_query", !info || !out))
        return AR_E_INVALID;
    *out = nullptr;
    // `*out` is null by now, so a failure between here and the proof query leaves the caller with
    // a null pointer instead of an old value.
    lsm_witness_map *m = map_of(ar, "archive_witness_proof_query");
    if (!m)
        return AR_E_INVALID;
    if (!info->witness_id)
        return AR_E_NOT_FOUND;
    return lsm_witness_item_proof_query(m, info->witness_id, out);
}

extern "C" ZEPX_API int archive_witness_tree_complete(archive *ar, uint8_t status, const void *info, uint32_t len) {
    // A null `info` is accepted as long as `len` is 0.
    if (arg_missing(ar, "archive_witness_tree_complete", !info && len))
        return AR_E_INVALID;
    lsm_witness_map *m = map_of(ar, "archive_witness_tree_complete");
    if (!m)
        return AR_E_INVALID;
    // The fixed part is the node, the root header and the root hash: with a fanout of 8 and
    // 32-byte hashes, 268 + 22 + 32 = 322 bytes. It is held in 64 bits so that adding a large
    // `len` cannot wrap below the limit.
    uint64_t fixed = lsm_witness_root_value_fixed(m);
    if (fixed + len > kValueMax) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_witness_tree_complete: transaction information of %u bytes is too long (at most %llu)",
                ar->file_id, len, (unsigned long long)(kValueMax - fixed));
        return AR_E_INVALID;
    }
    // An early answer that spares an empty tree the transaction. It does not replace the check on
    // the result further down, since the tree can still change before lsm_witness_tree_complete
    // runs.
    if (lsm_witness_tree_empty(m)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_tree_complete: current tree is empty", ar->file_id);
        return AR_E_NOT_FOUND;
    }
    int r = archive_check_write(ar);
    if (r)
        return r;
    ar_transaction_start(ar);
    r = lsm_witness_tree_complete(m, status, info, len);
    if (r == 0)
        ar->hdr_dirty = 1;
    // A tree that emptied meanwhile is refused without a write error.
    if (r == AR_E_NOT_FOUND)
        ar_transaction_finish_readonly(ar, 0);
    else
        ar_transaction_finish(ar, r);
    return r;
}

extern "C" ZEPX_API int archive_witness_tree_root(archive *ar, void *out, uint16_t size) {
    if (arg_missing(ar, "archive_witness_tree_root", !out))
        return AR_E_INVALID;
    lsm_witness_map *m = map_of(ar, "archive_witness_tree_root");
    if (!m)
        return AR_E_INVALID;
    if (size != m->hash_size) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_witness_tree_root: invalid hash size: %d, must be %d", ar->file_id,
                int(size), int(m->hash_size));
        return AR_E_INVALID;
    }
    if (lsm_witness_tree_empty(m)) {
        evl_log(EVL_LOG_DEBUG7, "ar#%u: archive_witness_tree_root: current tree is empty", ar->file_id);
        return AR_E_NOT_FOUND;
    }
    int r;
    if (ar->io.mode == AR_MODE_READONLY) {
        // Nothing of a loaded tree is unflushed.
        r = lsm_witness_tree_root(m, out, size);
    } else {
        // The flush stores nodes: a change, serialised with the tree's
        // other changes and kept out of a commit.
        ar_transaction_start(ar);
        {
            // The inner block ends the guard, so the mutex is released before the transaction is
            // finished.
            evl_mutex_guard g(&m->mutex);
            r = lsm_witness_tree_root(m, out, size);
        }
        // An empty tree is an answer to the caller and not a failed write, so the transaction is
        // told 0 while `r` still returns AR_E_NOT_FOUND.
        ar_transaction_finish(ar, r == AR_E_NOT_FOUND ? 0 : r);
    }
    if (r == 0) {
        // Two digits a byte and a terminator: a 32-byte hash takes 65 characters.
        char hex[2 * WITNESS_HASH_MAX + 1];
        hex_encode(out, size, hex, sizeof(hex));
        evl_log(EVL_LOG_DEBUG7, "ar#%u: archive_witness_tree_root: %s", ar->file_id, hex);
    }
    return r;
}
