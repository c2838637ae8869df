// Hard-link map: key codec and order, and the operations on an archive's
// hard-link map.

#include "index/lsm_nlink_map.h"

#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>
#include <memory>

namespace {

// Packs an id, slice id and name into one heap key, unpacks it, and compares such keys by id
// ascending, slice descending, then name length and bytes. The range lookup relies on that order:
// two nameless keys mark where the walk over one id starts and stops, and both are freed on
// return.
struct key_free {
    void operator()(lsm_key *key) const { evl_free(key); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

}  // namespace

lsm_key *lsm_alloc_link_key(uint64_t id, uint32_t slice_id, const ar_name *name) {
    evl_assert(name->len <= LINK_KEY_NAME_MAX);
    uint32_t len = LINK_KEY_HDR_SIZE + name->len;
    // Descriptor and bytes share one block, so a single evl_free releases both.
    auto *key = static_cast<lsm_key *>(evl_zmalloc(sizeof(lsm_key) + len));
    key->data = reinterpret_cast<uint8_t *>(key + 1);
    key->len = len;
    be64_put(key->data + LINK_KEY_OFF_ID, id);
    be32_put(key->data + LINK_KEY_OFF_SLICE, slice_id);
    // An empty name may carry a null pointer, as in lsm_link_lookup_range.
    if (name->len)
        memcpy(key->data + LINK_KEY_OFF_NAME, name->data, name->len);
    return key;
}

int lsm_key2link_key(const lsm_key *key, link_key *link) {
    if (key->len < LINK_KEY_HDR_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): damaged hard-link key of %u bytes", __func__, key->len);
        return AR_E_CORRUPTED;
    }
    link->id = be64_get(key->data + LINK_KEY_OFF_ID);
    link->slice_id = be32_get(key->data + LINK_KEY_OFF_SLICE);
    link->name.len = key->len - LINK_KEY_HDR_SIZE;
    // The name borrows the key's bytes, so it must not outlive the key.
    link->name.data = link->name.len ? reinterpret_cast<char *>(key->data) + LINK_KEY_OFF_NAME : nullptr;
    return 0;
}

// Length decides before bytes, so "b" sorts ahead of "aa"; ar_link_key_cmp ends with the same
// rule.
int ar_link_name_cmp(const ar_name *a, const ar_name *b) {
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    int r = a->len ? memcmp(a->data, b->data, a->len) : 0;
    return (r > 0) - (r < 0);
}

int ar_link_key_cmp(const lsm_key *a, const lsm_key *b) {
    if (a->len == 0 || b->len == 0)
        return a->len ? 1 : b->len ? -1 : 0;
    // The fixed fields can't be read from a short key, so these sort ahead of all full keys.
    bool short_a = a->len < LINK_KEY_HDR_SIZE, short_b = b->len < LINK_KEY_HDR_SIZE;
    if (short_a || short_b) {
        if (short_a != short_b)
            return short_a ? -1 : 1;
        int r = lsm_key_cmp(a, b);
        return (r > 0) - (r < 0);
    }
    uint64_t id_a = be64_get(a->data + LINK_KEY_OFF_ID), id_b = be64_get(b->data + LINK_KEY_OFF_ID);
    if (id_a != id_b)
        return id_a < id_b ? -1 : 1;
    uint32_t slice_a = be32_get(a->data + LINK_KEY_OFF_SLICE), slice_b = be32_get(b->data + LINK_KEY_OFF_SLICE);
    if (slice_a != slice_b)
        return slice_a > slice_b ? -1 : 1;
    uint32_t la = a->len - LINK_KEY_HDR_SIZE, lb = b->len - LINK_KEY_HDR_SIZE;
    if (la != lb)
        return la < lb ? -1 : 1;
    int r = memcmp(a->data + LINK_KEY_OFF_NAME, b->data + LINK_KEY_OFF_NAME, la);
    return (r > 0) - (r < 0);
}

int lsm_link_lookup_range(lsm_iter *it, uint64_t id, uint32_t lo, uint32_t hi) {
    const ar_name empty = {nullptr, 0};
    key_ptr from(lsm_alloc_link_key(id, hi, &empty));
    // Slices descend, so for lo = 5 a nameless key at slice 4 follows every name in slice 5; one
    // at slice 5 would precede them.
    key_ptr bound(lsm_alloc_link_key(id, lo ? lo - 1 : 0, &empty));
    return lsm_lookup_ge(it, from.get(), bound.get());
}
