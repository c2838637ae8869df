// Deduplication of dedicated segments against stored and in-flight
// segments, the digest and segment locks, and the raw copy of a stored
// segment from another archive.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/write_gate.h"
#include "index/dedup_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_segment_map.h"
#include "io/page.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <cstring>
#include <vector>

using ull = unsigned long long;

namespace {

constexpr size_t kCandidatesFirst = 16;
constexpr uint32_t kDigestLockKey = 8;

// Where a duplicate was found.
enum class dup_where { none, inflight, stored };

// The id qualifies for the chain window of the archive: at or after the
// full slice's first segment and, inside a differential run, either at or
// after the run's first segment or up to the full slice's last one.
bool in_chain_window(const archive *ar, uint64_t id) {
    if (id < ar->full_begin_seg_id)
        return false;
    return ar->diff_begin_seg_id == 0 || id >= ar->diff_begin_seg_id || id <= ar->full_end_seg_id;
}

// The stored segment of `locality` whose record carries `digest` inside
// the window: 1 with *id, 0 none, < 0.
int find_stored(archive *ar, uint32_t locality, const uint8_t *digest, uint64_t *id) {
    uint8_t from_buf[SEGMENT_KEY_SIZE], to_buf[SEGMENT_KEY_SIZE];
    segment_id2ondisk(from_buf, uint64_t(locality) ? locality : 0x100000000ull);
    segment_id2ondisk(to_buf, 0xFFFFFFFF00000000ull | locality);
    lsm_key from = {from_buf, SEGMENT_KEY_SIZE, 0};
    lsm_key to = {to_buf, SEGMENT_KEY_SIZE, 0};
    lsm_iter it;
    lsm_iter_init(ar->segment_map, &it);
    int r = lsm_lookup_ge(&it, &from, &to);
    for (; r > 0; r = lsm_lookup_next(&it)) {
        uint64_t cand = 0;
        if ((r = lsm_key2segment_id(&cand, &it.key)))
            break;
        if (!in_chain_window(ar, cand))
            continue;
        ar_segment_info info;
        if ((r = lsm_val2segment_info(&info, &it.val)))
            break;
        if (memcmp(info.hash, digest, AR_SEGMENT_DIGEST_SIZE) == 0) {
            *id = cand;
            r = 1;
            break;
        }
    }
    lsm_iter_release(&it);
    return r;
}

// One more reference on the stored segment `id` under its segment lock:
// 1 taken, 0 when the record vanished or has no room for another, < 0.
int take_stored_ref(archive *ar, uint64_t id) {
    ar_lock_entry *lock = ar_segment_lock_id(ar, id);
    ar_segment_info info;
    int r = lsm_segment_find(ar->segment_map, id, &info);
    if (r > 0) {
        if (info.ref_count >= SEGMENT_REFS_MAX) {
            // Sharing it would overflow the stored count: store the data anew.
            evl_log(EVL_LOG_DEBUG8, "ar#%u: duplicate seg_id %llu has %u references, not used", ar->file_id,
                    ull(id), info.ref_count);
            r = 0;
        } else {
            info.ref_count++;
            r = lsm_segment_add(ar->segment_map, id, &info);
            if (r == 0) {
                uint64_t bytes = uint64_t(info.nr_pages) * 4096;
                ar->compressed_bytes += bytes;
                ar->cur_slice.compr_size += bytes;
                r = 1;
            }
        }
    }
    ar_unlock(ar, lock);
    return r;
}

// Gives back the reference a duplicate search took on `id`.
int drop_ref(archive *ar, uint64_t id, dup_where where) {
    if (where == dup_where::inflight) {
        // The digest lock is still held, so the writer has not recorded it;
        // with a write error it may have freed it unwritten.
        if (ar_segment *s = ar_segment_find_inflight(ar, id)) {
            evl_assert(s->refs > 1);
            s->refs--;
        }
        return 0;
    }
    ar_lock_entry *lock = ar_segment_lock_id(ar, id);
    ar_segment_info info;
    int r = lsm_segment_find(ar->segment_map, id, &info);
    if (r > 0) {
        evl_assert(info.ref_count > 1);
        info.ref_count--;
        r = lsm_segment_add(ar->segment_map, id, &info);
        if (r == 0) {
            uint64_t bytes = uint64_t(info.nr_pages) * 4096;
            ar->compressed_bytes -= bytes;
            ar->cur_slice.compr_size -= bytes;
        }
    }
    ar_unlock(ar, lock);
    return r < 0 ? r : 0;
}

int find_one(archive *ar, uint32_t locality, const uint8_t *digest, uint64_t *id, dup_where *where) {
    *where = dup_where::none;
    if (ar_segment *s = ar_segment_find_inflight_by_hash(ar, locality, digest)) {
        if (s->refs < SEGMENT_REFS_MAX) {
            s->refs++;
            *id = s->id;
            *where = dup_where::inflight;
            return 1;
        }
    }
    uint64_t cand = 0;
    int r = find_stored(ar, locality, digest, &cand);
    if (r <= 0)
        return r;
    r = take_stored_ref(ar, cand);
    if (r > 0) {
        *id = cand;
        *where = dup_where::stored;
    }
    return r;
}

int find_duplicate(archive *ar, const uint8_t *digest, uint64_t *id, dup_where *where) {
    *where = dup_where::none;
    std::vector<uint32_t> candidates;
    candidates.reserve(kCandidatesFirst);
    dedup_map_iter it;
    dedup_map_iter_init(ar->dedup_map, &it);
    int r = dedup_map_lookup_ge(&it, digest);
    for (; r > 0; r = dedup_map_lookup_next(&it))
        candidates.push_back(uint32_t(it.id));
    dedup_map_iter_release(&it);
    if (r < 0)
        return r;
    for (uint32_t loc : candidates)
        if ((r = find_one(ar, loc, digest, id, where)) != 0)
            return r;
    return 0;
}

}  // namespace

ar_lock_entry *ar_segment_lock_hash(archive *ar, const uint8_t *digest) {
    return ar_lock_write(ar, &ar->dedup_lock_tree, digest, kDigestLockKey);
}

ar_lock_entry *ar_segment_lock_id(archive *ar, uint64_t id) {
    uint8_t key[SEGMENT_KEY_SIZE];
    segment_id2ondisk(key, id);
    return ar_lock_write(ar, &ar->segment_lock_tree, key, SEGMENT_KEY_SIZE);
}

ar_segment *ar_segment_find_inflight_by_hash(archive *ar, uint32_t locality, const uint8_t *digest) {
    for (auto it = ar->inflight.lower_bound(uint64_t(locality)); it != ar->inflight.end(); ++it) {
        if (uint32_t(it->first) != locality)
            break;
        ar_segment *s = it->second;
        if (s->registered && memcmp(s->digest, digest, AR_SEGMENT_DIGEST_SIZE) == 0)
            return s;
    }
    return nullptr;
}

int ar_segment_find_duplicate_one(archive *ar, uint32_t locality, const uint8_t *digest, uint64_t *id) {
    dup_where where;
    return find_one(ar, locality, digest, id, &where);
}

int ar_segment_find_duplicate(archive *ar, const uint8_t *digest, uint64_t *id) {
    dup_where where;
    return find_duplicate(ar, digest, id, &where);
}

int ar_segment_dedup(ar_segment *seg) {
    archive *ar = seg->ar;
    evl_assert(ar_segment_may_dedup(seg) && seg->refs == 1);
    ar_lock_entry *lock = ar_segment_lock_hash(ar, seg->digest);
    uint64_t dup = 0;
    dup_where where;
    int r = find_duplicate(ar, seg->digest, &dup, &where);
    if (r > 0) {
        r = ar_ext_add(ar, seg->data_id, seg->seq, seg->offset, seg->ext_len, AR_SLOT_DEDICATED, dup);
        if (r == 0) {
            ar_item_inc_ext_gen(ar, seg->data_id);
            r = 1;
        } else if (int d = drop_ref(ar, dup, where)) {
            evl_log(EVL_LOG_ERR, "ar#%u: failed to give back the reference on seg_id %llu: %d", ar->file_id,
                    ull(dup), d);
        }
    } else if (r == 0) {
        r = dedup_map_add(ar->dedup_map, seg->digest, seg->id);
    }
    ar_unlock(ar, lock);
    return r;
}

// ---- Raw copy from another archive ---------------------------------------------------------

namespace {

// Loads the stored segment of `src` described by `info` into `seg` (of the
// destination archive) unchanged.
int load_raw(ar_segment *seg, archive *src, const ar_segment_info *info) {
    archive *dst = seg->ar;
    pagevec sv;
    pagevec_init(&sv, &src->io);
    uint64_t offset = info->first_page * 4096;
    int r = pagevec_read_full(&sv, offset, info->nr_pages * AR_SEGMENT_PAGE_PAYLOAD, info->cache_level);
    if (r == 0)
        r = pagevec_copy(&seg->pages, &sv);
    pagevec_fini(&sv);
    if (r)
        return r;
    ar_segment_hdr h;
    ar_segment_hdr_decode(page_data(seg->pages.pages[0]), &h);
    if ((r = ar_segment_hdr_check(src, &h, offset)))
        return r;
    if (ar_segment_magic_encrypted(&h) && (r = ar_segment_crypt_get_key(dst, h.key_id, &seg->key)))
        return r;
    seg->len = h.len;
    seg->zlen = h.zlen;
    seg->method = h.method;
    memcpy(seg->digest, info->hash, AR_SEGMENT_DIGEST_SIZE);
    seg->cache_level = info->cache_level;
    seg->refs = 1;
    return 0;
}

}  // namespace

int ar_segment_copy(archive *dst, archive *src, const ar_segment_info *info, uint64_t data_id, uint64_t offset,
                    uint32_t len, archive **err_ar) {
    *err_ar = nullptr;
    ar_segment *seg = ar_segment_new(dst);
    seg->data_id = data_id;
    seg->offset = offset;
    seg->ext_len = len;
    int r = load_raw(seg, src, info);
    seg->done = 1;
    if (r) {
        *err_ar = src;
        ar_segment_free(seg);
        return r;
    }
    archive_throttle_write(dst);
    ar_transaction_start(dst);
    if (dst->dedup && dst->hash_alg && dst->hash_alg == src->hash_alg &&
        (r = dedup_map_add(dst->dedup_map, seg->digest, seg->id))) {
        *err_ar = dst;
        ar_transaction_finish(dst, r);
        ar_segment_free(seg);
        return r;
    }
    r = ar_ext_add(dst, data_id, 0, offset, len, AR_SLOT_DEDICATED, seg->id);
    if (r == 0) {
        seg->registered = 1;
        ar_segment_queue(dst, seg);
    } else {
        *err_ar = dst;
        ar_segment_free(seg);
    }
    ar_transaction_finish(dst, r);
    return r;
}
