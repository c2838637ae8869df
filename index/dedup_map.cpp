// Dedup map: keys of digest prefix and locality id, their order, and the
// prefix lookups guided by the per-level Golomb filters.

#include "index/dedup_map.h"

#include "index/lsm_golomb.h"
#include "io/be_codec.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>

namespace {

// The key only borrows `buf`, so the array has to stay alive while the key is in use.
lsm_key key_of(uint8_t *buf) { return {buf, DEDUP_KEY_SIZE, 0}; }

// Passes `rc` through unchanged and refreshes `it->id` only when an entry was found; on 0 or an
// error the id keeps its previous value.
int decode_id(dedup_map_iter *it, int rc) {
    if (rc > 0) {
        evl_assert(it->it.key.len == DEDUP_KEY_SIZE);
        it->id = be32_get(it->it.key.data + DEDUP_PREFIX_SIZE);
    }
    return rc;
}

}  // namespace

int dedup_map_key_cmp(const lsm_key *a, const lsm_key *b) {
    // An empty key equals another empty key and sorts before any other, so the result is 0, -1 or
    // 1 without touching `data`.
    if (a->len == 0 || b->len == 0)
        return int(a->len != 0) - int(b->len != 0);
    // The 5 prefix bytes compared bytewise are the 40-bit big-endian order,
    // and the id bytes follow with memcmp.
    uint32_t n = std::min(a->len, b->len);
    if (int r = memcmp(a->data, b->data, n))
        return r;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

uint64_t dedup_golomb_val(const lsm_key *key) {
    evl_assert(key->len > 0);
    uint64_t h = 0;
    // Bytes 01 02 03 04 05 give 0x0102030405; a key of just 01 02 gives 0x0102000000. Padding at
    // the low end keeps the hash in step with the key order for short keys too.
    for (uint32_t i = 0; i < DEDUP_PREFIX_SIZE; i++)
        h = h << 8 | (i < key->len ? key->data[i] : 0);
    return h;
}

void dedup_map_key(const uint8_t *digest, uint64_t id, uint8_t out[DEDUP_KEY_SIZE]) {
    memcpy(out, digest, DEDUP_PREFIX_SIZE);
    // Ids that differ only above bit 31 produce the same key.
    be32_put(out + DEDUP_PREFIX_SIZE, uint32_t(id));
}

lsm_tree *dedup_map_create(ar_io *io, lsm_desc *desc, uint16_t version, bool allow_upgrade) {
    desc->key_size = DEDUP_KEY_SIZE;
    desc->val_size = 0;
    desc->cmp = dedup_map_key_cmp;
    lsm_tree *t = lsm_create(io, desc);
    lsm_golomb_alloc(t, version, allow_upgrade);
    return t;
}

void dedup_map_fini(lsm_tree *map) {
    if (!map)
        return;
    // The tree is shut down first, while its memory is still valid, and released after that.
    lsm_fini(map);
    lsm_free(map);
}

int dedup_map_add(lsm_tree *map, const uint8_t *digest, uint64_t id) {
    uint8_t buf[DEDUP_KEY_SIZE];
    dedup_map_key(digest, id, buf);
    lsm_key key = key_of(buf), val = {};
    return lsm_add(map, &key, &val);
}

int dedup_map_del(lsm_tree *map, const uint8_t *digest, uint64_t id) {
    uint8_t buf[DEDUP_KEY_SIZE];
    dedup_map_key(digest, id, buf);
    lsm_key key = key_of(buf);
    return lsm_del(map, &key);
}

void dedup_map_iter_init(lsm_tree *map, dedup_map_iter *it) {
    it->id = 0;
    lsm_iter_init(map, &it->it);
}

void dedup_map_iter_release(dedup_map_iter *it) { lsm_iter_release(&it->it); }

int dedup_map_lookup_ge(dedup_map_iter *it, const uint8_t *digest) {
    uint8_t lo[DEDUP_KEY_SIZE], hi[DEDUP_KEY_SIZE];
    dedup_map_key(digest, 0, lo);
    // With the id range 0 to 0xFFFFFFFF, `lo` and `hi` enclose exactly the keys of this prefix.
    dedup_map_key(digest, UINT32_MAX, hi);
    lsm_key from = key_of(lo), bound = key_of(hi);
    // Only the positioning asks the filters; steps follow the cursors of the
    // levels it positioned.
    it->it.selective = 1;
    int rc = lsm_lookup_ge(&it->it, &from, &bound);
    // Cleared whatever `rc` is, so a failed positioning does not leave the flag set for later
    // steps.
    it->it.selective = 0;
    return decode_id(it, rc);
}

// Takes no digest: the prefix is the one set by the preceding dedup_map_lookup_ge().
int dedup_map_lookup_next(dedup_map_iter *it) { return decode_id(it, lsm_lookup_next(&it->it)); }

int dedup_map_lookup_pair(lsm_tree *map, const uint8_t *digest, uint64_t id) {
    uint8_t buf[DEDUP_KEY_SIZE];
    dedup_map_key(digest, id, buf);
    lsm_key key = key_of(buf);
    lsm_iter it;
    lsm_iter_init(map, &it);
    int rc = lsm_lookup_eq(&it, &key);
    // Runs before the return on every outcome, errors included.
    lsm_iter_release(&it);
    return rc;
}
