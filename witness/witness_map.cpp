// Witness map object and key order.
#include "witness/witness_map.h"

#include "core/archive_witness.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstring>
#include <new>

uint16_t lsm_witness_hash_size(uint8_t alg) { return alg == WITNESS_HASH_ALG ? WITNESS_HASH_SIZE : 0; }

lsm_witness_map *lsm_witness_map_create(ar_io *io, const lsm_desc *desc) {
    auto *map = static_cast<lsm_witness_map *>(evl_zmalloc(sizeof(lsm_witness_map)));
    lsm_desc d = *desc;
    d.key_size = 0;
    d.val_size = 0;
    d.cmp = lsm_witness_map_cmp_fn;
    lsm_init(&map->tree, io, &d);
    map->degree = WITNESS_DEGREE_DEFAULT;
    map->fanout = uint8_t(2u << map->degree);
    map->id_mask = uint8_t(map->fanout - 1);
    map->hash_alg = WITNESS_HASH_ALG;
    map->hash_size = lsm_witness_hash_size(map->hash_alg);
    evl_assert(map->hash_size != 0);
    map->first_id = map->fanout;
    map->last_id = 0;
    new (&map->mutex) evl_co_mutex();
    evl_co_mutex_init(&map->mutex);
    return map;
}

void lsm_witness_map_fini(lsm_witness_map *map) { lsm_fini(&map->tree); }

void lsm_witness_map_free(lsm_witness_map *map) {
    if (!map)
        return;
    evl_assert(!evl_co_mutex_is_locked(&map->mutex));
    map->mutex.~evl_co_mutex();
    lsm_free(&map->tree);
}

int lsm_witness_map_cmp_fn(const lsm_key *a, const lsm_key *b) {
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    if (a->len == WITNESS_KEY_SIZE) {
        uint64_t x = be64_get(a->data), y = be64_get(b->data);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = a->len ? memcmp(a->data, b->data, a->len) : 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- The archive's witness map (core/archive_witness.h) ---------------------------

lsm_tree *ar_witness_map_create(ar_io *io, const lsm_desc *desc) { return &lsm_witness_map_create(io, desc)->tree; }

void ar_witness_map_fini(lsm_tree *map) { lsm_witness_map_fini(lsm_witness_map_of(map)); }

void ar_witness_map_free(lsm_tree *map) {
    if (map)
        lsm_witness_map_free(lsm_witness_map_of(map));
}
