// Data map: extent key and value codecs and the key order.

#include "index/lsm_data_map.h"

#include "index/be_codec.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>

namespace {

inline int sign(int r) { return (r > 0) - (r < 0); }

template <typename T>
inline int cmp3(T a, T b) {
    return (a > b) - (a < b);
}

}  // namespace

int dmap_ext2ondisk(uint8_t *buf, const dmap_ext *ext) {
    if (ext->len > DMAP_EXT_LEN_LIMIT)
        return AR_E_INVALID;
    be64_put(buf + DMAP_EXT_OFF_ID, ext->id);
    be64_put(buf + DMAP_EXT_OFF_OFFSET, ext->offset);
    be24_put(buf + DMAP_EXT_OFF_LEN, ext->len);
    be32_put(buf + DMAP_EXT_OFF_SLICE, ext->slice_id);
    be64_put(buf + DMAP_EXT_OFF_SEQ, ext->seq);
    return 0;
}

void dmap_ext_info2ondisk(uint8_t *buf, const dmap_ext_info *info) {
    be64_put(buf + DMAP_INFO_OFF_SEGMENT, info->segment_id);
    be16_put(buf + DMAP_INFO_OFF_SLOT, info->slot);
}

int lsm_key2dmap_ext(const lsm_key *key, dmap_ext *ext) {
    if (key->len != DMAP_EXT_ONDISK_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): data-map key of %u bytes", __func__, key->len);
        return AR_E_CORRUPTED;
    }
    const uint8_t *p = key->data;
    ext->id = be64_get(p + DMAP_EXT_OFF_ID);
    ext->offset = be64_get(p + DMAP_EXT_OFF_OFFSET);
    ext->len = be24_get(p + DMAP_EXT_OFF_LEN);
    ext->slice_id = be32_get(p + DMAP_EXT_OFF_SLICE);
    ext->seq = be64_get(p + DMAP_EXT_OFF_SEQ);
    return 0;
}

int lsm_val2dmap_ext_info(const lsm_key *val, dmap_ext_info *info) {
    if (val->len != DMAP_EXT_INFO_ONDISK_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): data-map value of %u bytes", __func__, val->len);
        return AR_E_CORRUPTED;
    }
    info->segment_id = be64_get(val->data + DMAP_INFO_OFF_SEGMENT);
    info->slot = be16_get(val->data + DMAP_INFO_OFF_SLOT);
    return 0;
}

int dmap_ext_cmp(const dmap_ext *a, const dmap_ext *b) {
    if (int r = cmp3(a->id, b->id))
        return r;
    if (int r = cmp3(a->offset, b->offset))
        return r;
    if (int r = cmp3(b->slice_id, a->slice_id))
        return r;
    return cmp3(b->seq, a->seq);
}

int lsm_dmap_key_cmp(const lsm_key *a, const lsm_key *b) {
    if (a->len != DMAP_EXT_ONDISK_SIZE || b->len != DMAP_EXT_ONDISK_SIZE) {
        if (a->len != b->len)
            return a->len < b->len ? -1 : 1;
        return a->len ? sign(memcmp(a->data, b->data, a->len)) : 0;
    }
    // Big-endian: id and offset ascend bytewise; slice id and sequence,
    // which lie back to back at the end, descend.
    static_assert(DMAP_EXT_OFF_LEN == 16 && DMAP_EXT_OFF_SEQ == DMAP_EXT_OFF_SLICE + 4 &&
                  DMAP_EXT_OFF_SEQ + 8 == DMAP_EXT_ONDISK_SIZE);
    if (int r = memcmp(a->data, b->data, DMAP_EXT_OFF_LEN))
        return sign(r);
    return sign(memcmp(b->data + DMAP_EXT_OFF_SLICE, a->data + DMAP_EXT_OFF_SLICE,
                       DMAP_EXT_ONDISK_SIZE - DMAP_EXT_OFF_SLICE));
}
