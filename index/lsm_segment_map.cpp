// Segment map: key and value codecs, the id order, and the map operations.

#include "index/lsm_segment_map.h"

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>

// Converts segment ids and their records between memory and fixed-width stored form, and wraps the
// tree's add, delete and lookup in those codecs. Writers assert that every packed field fits its
// bits, while readers check just the stored length and report a mismatch as corruption. Map calls
// build key and value in stack buffers, so callers deal in ids and decoded records. The tree gets
// its order from the compare function, which reads ids back out of the stored bytes.
void segment_id2ondisk(uint8_t *buf, uint64_t id) {
    evl_assert(id != 0);
    be64_put(buf, id);
}

void segment_info2ondisk(uint8_t *buf, const ar_segment_info *info) {
    // These limits keep packed neighbours apart: nr_pages 3 with first_page 0x10 is stored as
    // 0x0300000000000010, and a first_page of 2^56 or more would spill into the page count.
    evl_assert(info->first_page < SEGMENT_FIRST_PAGE_LIMIT);
    evl_assert(info->nr_pages <= SEGMENT_PAGES_MAX);
    evl_assert(info->ref_count <= SEGMENT_REFS_MAX);
    evl_assert(info->cache_level <= SEGMENT_CACHE_LEVEL_MAX);
    be64_put(buf + SEGMENT_VAL_OFF_PAGES_FIRST, uint64_t(info->nr_pages) << SEGMENT_PAGES_SHIFT | info->first_page);
    be32_put(buf + SEGMENT_VAL_OFF_LEVEL_REFS, uint32_t(info->cache_level) << SEGMENT_LEVEL_SHIFT | info->ref_count);
    memcpy(buf + SEGMENT_VAL_OFF_HASH, info->hash, SEGMENT_HASH_SIZE);
}

int lsm_key2segment_id(uint64_t *id, const lsm_key *key) {
    if (key->len != SEGMENT_KEY_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): segment-map key of %u bytes", __func__, key->len);
        return AR_E_CORRUPTED;
    }
    *id = be64_get(key->data);
    return 0;
}

int lsm_val2segment_info(ar_segment_info *info, const lsm_key *val) {
    if (val->len != SEGMENT_VAL_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): segment-map value of %u bytes", __func__, val->len);
        return AR_E_CORRUPTED;
    }
    uint64_t w0 = be64_get(val->data + SEGMENT_VAL_OFF_PAGES_FIRST);
    uint32_t w1 = be32_get(val->data + SEGMENT_VAL_OFF_LEVEL_REFS);
    info->first_page = w0 & (SEGMENT_FIRST_PAGE_LIMIT - 1);
    info->nr_pages = uint32_t(w0 >> SEGMENT_PAGES_SHIFT);
    info->ref_count = w1 & SEGMENT_REFS_MAX;
    info->cache_level = uint8_t(w1 >> SEGMENT_LEVEL_SHIFT);
    memcpy(info->hash, val->data + SEGMENT_VAL_OFF_HASH, SEGMENT_HASH_SIZE);
    return 0;
}

int lsm_segment_cmp_fn(const lsm_key *a, const lsm_key *b) {
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    if (a->len != SEGMENT_KEY_SIZE) {
        // The length test keeps memcmp away from the data pointers of empty keys.
        int r = a->len ? memcmp(a->data, b->data, a->len) : 0;
        return (r > 0) - (r < 0);
    }
    // Id 0x100000002 has low half 2, so it sorts after id 2 and before id 3.
    uint64_t x = be64_get(a->data), y = be64_get(b->data);
    uint32_t lo_x = uint32_t(x), lo_y = uint32_t(y);
    if (lo_x != lo_y)
        return lo_x < lo_y ? -1 : 1;
    uint32_t hi_x = uint32_t(x >> 32), hi_y = uint32_t(y >> 32);
    return (hi_x > hi_y) - (hi_x < hi_y);
}

// --- map operations ---

lsm_tree *lsm_segment_map_create(ar_io *io, const lsm_desc *desc) {
    // The fixed settings go into a copy, so the caller's descriptor stays as it was.
    lsm_desc d = *desc;
    d.key_size = SEGMENT_KEY_SIZE;
    d.val_size = SEGMENT_VAL_SIZE;
    d.cmp = lsm_segment_cmp_fn;
    return lsm_create(io, &d);
}

int lsm_segment_add(lsm_tree *t, uint64_t id, const ar_segment_info *info) {
    uint8_t kbuf[SEGMENT_KEY_SIZE], vbuf[SEGMENT_VAL_SIZE];
    segment_id2ondisk(kbuf, id);
    segment_info2ondisk(vbuf, info);
    lsm_key key = {kbuf, SEGMENT_KEY_SIZE, 0}, val = {vbuf, SEGMENT_VAL_SIZE, 0};
    return lsm_add(t, &key, &val);
}

int lsm_segment_del(lsm_tree *t, uint64_t id) {
    uint8_t kbuf[SEGMENT_KEY_SIZE];
    segment_id2ondisk(kbuf, id);
    lsm_key key = {kbuf, SEGMENT_KEY_SIZE, 0};
    return lsm_del(t, &key);
}

int lsm_segment_find(lsm_tree *t, uint64_t id, ar_segment_info *info) {
    // Id 0 must leave here, because segment_id2ondisk asserts against it.
    if (id == 0)
        return 0;
    uint8_t kbuf[SEGMENT_KEY_SIZE];
    segment_id2ondisk(kbuf, id);
    lsm_key key = {kbuf, SEGMENT_KEY_SIZE, 0};
    lsm_iter it;
    lsm_iter_init(t, &it);
    int rc = lsm_lookup_eq(&it, &key);
    // The value is decoded before the iterator that holds it is released, and a decoding error
    // replaces the positive lookup result.
    if (rc > 0) {
        int drc = lsm_val2segment_info(info, &it.val);
        if (drc < 0)
            rc = drc;
    }
    lsm_iter_release(&it);
    return rc;
}
