// Data map: extent key and value codecs, the key order, the map operations
// and the range view.

#include "index/lsm_data_map.h"

#include "index/lsm.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <cstring>
#include <iterator>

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

// ---- The map ------------------------------------------------------------------------------

namespace {

// A positioning key: length 0, which takes no part in the order.
struct ext_key {
    uint8_t bytes[DMAP_EXT_ONDISK_SIZE];
    lsm_key key = {bytes, DMAP_EXT_ONDISK_SIZE, 0};

    ext_key(uint64_t id, uint64_t offset, uint32_t slice_id, uint64_t seq) {
        dmap_ext e = {id, offset, 0, slice_id, seq};
        int rc = dmap_ext2ondisk(bytes, &e);
        evl_assert(rc == 0);
    }
    ext_key(const ext_key &) = delete;
};

// 0 when an extent of the map is well formed for the view: a length from 1
// to `max_len` and an end within the offset space; else -5003, logged.
int check_stored_ext(const lsm_tree *t, const dmap_ext &e, uint32_t max_len) {
    if (e.len && e.len <= max_len && e.offset <= UINT64_MAX - e.len)
        return 0;
    evl_log(EVL_LOG_ERR, "lsm#%u: %s bad extent %llu:%llu+%u (slice %u, seq %llu, max len %u). corruption?",
            t->ar_nr, t->name, (unsigned long long)e.id, (unsigned long long)e.offset, e.len, e.slice_id,
            (unsigned long long)e.seq, max_len);
    return AR_E_CORRUPTED;
}

// The maximum extent length M the view relies on; it comes from the
// superblock of a map read from storage. 0 when it is unusable (logged).
uint32_t view_max_len(const lsm_tree *t) {
    uint32_t m = t->max_ext_len;
    if (m && m <= DMAP_EXT_LEN_LIMIT)
        return m;
    evl_log(EVL_LOG_ERR, "lsm#%u: %s bad maximum extent length %u. corruption?", t->ar_nr, t->name, m);
    return 0;
}

}  // namespace

void lsm_dmap_init(lsm_tree *t, ar_io *io, const lsm_desc *desc) {
    evl_assert(desc->max_ext_len <= DMAP_EXT_LEN_LIMIT);
    lsm_desc d = *desc;
    if (!d.max_ext_len)
        d.max_ext_len = DMAP_MAX_EXT_LEN_DEFAULT;
    d.key_size = DMAP_EXT_ONDISK_SIZE;
    d.val_size = DMAP_EXT_INFO_ONDISK_SIZE;
    d.cmp = lsm_dmap_key_cmp;
    lsm_init(t, io, &d);
}

lsm_tree *lsm_dmap_create(ar_io *io, const lsm_desc *desc) {
    auto *t = static_cast<lsm_tree *>(evl_malloc(sizeof(lsm_tree)));
    lsm_dmap_init(t, io, desc);
    return t;
}

int lsm_dmap_add(lsm_tree *t, const dmap_ext *ext, const dmap_ext_info *info) {
    if (!ext->len || ext->len > t->max_ext_len || ext->offset > UINT64_MAX - ext->len) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s %s(): extent %llu:%llu+%u out of range (max len %u)", t->ar_nr, t->name,
                __func__, (unsigned long long)ext->id, (unsigned long long)ext->offset, ext->len, t->max_ext_len);
        return AR_E_INVALID;
    }
    uint8_t kbuf[DMAP_EXT_ONDISK_SIZE], vbuf[DMAP_EXT_INFO_ONDISK_SIZE];
    if (int rc = dmap_ext2ondisk(kbuf, ext))
        return rc;
    dmap_ext_info2ondisk(vbuf, info);
    lsm_key key = {kbuf, DMAP_EXT_ONDISK_SIZE, 0}, val = {vbuf, DMAP_EXT_INFO_ONDISK_SIZE, 0};
    return lsm_add(t, &key, &val);
}

int lsm_dmap_del(lsm_tree *t, const dmap_ext *ext) {
    uint8_t kbuf[DMAP_EXT_ONDISK_SIZE];
    if (int rc = dmap_ext2ondisk(kbuf, ext)) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s %s(): extent length %u over 24 bits", t->ar_nr, t->name, __func__,
                ext->len);
        return rc;
    }
    lsm_key key = {kbuf, DMAP_EXT_ONDISK_SIZE, 0};
    return lsm_del(t, &key);
}

int lsm_dmap_lookup_raw(lsm_iter *it, uint64_t id, uint64_t offset) {
    ext_key from(id, offset, UINT32_MAX, UINT64_MAX);  // the first key at the offset
    ext_key last(id, UINT64_MAX, 0, 0);                // the last key the stream can have
    return lsm_lookup_ge(it, &from.key, &last.key);
}

int lsm_dmap_lookup_raw_le(lsm_iter *it, uint64_t id, uint64_t offset) {
    ext_key from(id, offset, 0, 0);                 // the last key at the offset
    ext_key first(id, 0, UINT32_MAX, UINT64_MAX);  // the first key the stream can have
    return lsm_lookup_le(it, &from.key, &first.key);
}

int lsm_dmap_end_offs(lsm_tree *t, uint64_t id, uint32_t min_slice_id, uint64_t *end) {
    *end = 0;
    lsm_iter it;
    lsm_iter_init(t, &it);
    int rc = lsm_dmap_lookup_raw_le(&it, id, UINT64_MAX);
    for (; rc > 0; rc = lsm_lookup_next(&it)) {
        dmap_ext e;
        if ((rc = lsm_key2dmap_ext(&it.key, &e)) < 0)
            break;
        if (e.slice_id < min_slice_id)
            continue;
        if ((rc = check_stored_ext(t, e, DMAP_EXT_LEN_LIMIT)) < 0)
            break;
        *end = e.offset + e.len;
        rc = 0;
        break;
    }
    lsm_iter_release(&it);
    return rc < 0 ? rc : 0;
}

// ---- The range view ------------------------------------------------------------------------

namespace {

using rec_iter = std::list<dmap_rec>::iterator;

uint64_t rec_end(const dmap_rec &r) { return r.ext.offset + r.ext.len; }

bool in_slices(const dmap_iter *v, uint32_t slice_id) {
    return slice_id >= v->lo_slice_id && slice_id <= v->hi_slice_id;
}

// a shadows b: a higher slice id, or the same slice and a higher sequence.
bool newer(const dmap_rec &a, const dmap_rec &b) {
    return a.ext.slice_id != b.ext.slice_id ? a.ext.slice_id > b.ext.slice_id : a.ext.seq > b.ext.seq;
}

// A record holding (ext, info), placed at the end of `to`; taken from the
// spare records when there are any.
rec_iter new_rec(dmap_iter *v, std::list<dmap_rec> &to, const dmap_ext &ext, const dmap_ext_info &info) {
    if (v->spare.empty())
        v->spare.emplace_back();
    auto r = v->spare.begin();
    *r = {ext, info, 0};
    to.splice(to.end(), v->spare, r);
    return r;
}

// Hands the queued records to the callback in order and frees them; stops
// at the first negative result and returns it.
int drain_retired(dmap_iter *v) {
    while (!v->retired.empty()) {
        auto r = v->retired.begin();
        int rc = v->retired_fn(&r->ext, &r->info, v->retired_ctx);
        v->spare.splice(v->spare.end(), v->retired, r);
        v->nr_retired--;
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Queues a record of `from` for the callback, draining at a full batch.
int queue_retired(dmap_iter *v, std::list<dmap_rec> &from, rec_iter r) {
    v->retired.splice(v->retired.end(), from, r);
    if (++v->nr_retired >= DMAP_RETIRED_BATCH)
        return drain_retired(v);
    return 0;
}

// Unlinks an active record: queued when a callback is set and the record
// never showed, else freed.
int retire(dmap_iter *v, rec_iter r) {
    if (v->retired_fn && !r->shown)
        return queue_retired(v, v->active, r);
    v->spare.splice(v->spare.end(), v->active, r);
    return 0;
}

// Decodes the inner iterator's current key and value.
int load_current(dmap_iter *v, uint32_t max_len, dmap_ext *e, dmap_ext_info *info) {
    if (int rc = lsm_key2dmap_ext(&v->it.key, e))
        return rc;
    if (int rc = lsm_val2dmap_ext_info(&v->it.val, info))
        return rc;
    return check_stored_ext(v->it.t, *e, max_len);
}

// Steps the inner iterator past its current key.
int step(dmap_iter *v) {
    int rc = lsm_lookup_next(&v->it);
    v->it_key = rc > 0;
    return rc < 0 ? rc : 0;
}

// A hole piece from the cursor towards `to`, at most M bytes (empty when the
// cursor is at or past `to`).
int hole_piece(dmap_iter *v, uint64_t to, uint32_t max_len) {
    uint32_t n = to > v->cursor ? uint32_t(std::min<uint64_t>(to - v->cursor, max_len)) : 0;
    v->offset = v->cursor;
    v->len = n;
    v->ext = {v->id, v->cursor, n, 0, 0};
    v->info = {0, 0};
    v->cursor += n;
    return 1;
}

// Loads the candidates that may decide the window at the cursor: every
// extent of the view's slices that begins before the reach R of the
// extents covering the load position L (or before the end offset while
// none does), and before the stop offset.
int lsm_dmap_view_fill(dmap_iter *v, uint32_t max_len) {
    uint64_t l = v->cursor, reach = 0;
    bool have_reach = false;
    auto fold = [&](const dmap_rec &r) {
        if (!have_reach || (r.ext.offset <= l && rec_end(r) > reach)) {
            reach = rec_end(r);
            have_reach = true;
        }
    };
    if (!v->active.empty()) {
        auto first = v->active.begin();
        l = std::max(l, first->ext.offset);
        fold(*first);
        for (auto r = std::next(first); r != v->active.end();) {
            if (rec_end(*r) <= l) {
                auto next = std::next(r);
                if (int rc = retire(v, r))
                    return rc;
                r = next;
                continue;
            }
            if (r->ext.offset > l)
                break;
            fold(*r);
            ++r;
        }
    }
    while (v->it_key) {
        dmap_ext e;
        dmap_ext_info info;
        if (int rc = load_current(v, max_len, &e, &info))
            return rc;
        if (e.offset >= v->stop || e.offset >= (have_reach ? reach : v->end))
            break;
        if (e.offset + e.len > l && in_slices(v, e.slice_id)) {
            if (v->active.empty() && l < e.offset)
                l = e.offset;
            fold(*new_rec(v, v->active, e, info));
        }
        if (int rc = step(v))
            return rc;
    }
    return 0;
}

// Ends the view: with a stop offset, every remaining extent of the stream
// in the view's slices is queued as retired; then the queue is drained.
int lsm_dmap_view_finish(dmap_iter *v, uint32_t max_len) {
    v->offset = 0;
    v->len = 0;
    v->ext = {};
    v->info = {};
    if (v->stop != UINT64_MAX) {
        while (v->it_key) {
            dmap_ext e;
            dmap_ext_info info;
            if (int rc = load_current(v, max_len, &e, &info))
                return rc;
            if (in_slices(v, e.slice_id)) {
                evl_assert(v->retired_fn);  // a stop offset needs a callback
                if (int rc = queue_retired(v, v->spare, new_rec(v, v->spare, e, info)))
                    return rc;
            }
            if (int rc = step(v))
                return rc;
        }
    }
    return v->retired_fn ? drain_retired(v) : 0;
}

}  // namespace

void lsm_dmap_iter_init(lsm_tree *t, dmap_iter *v, uint64_t id, uint32_t lo_slice_id, uint32_t hi_slice_id) {
    evl_assert(lo_slice_id <= hi_slice_id);
    evl_assert(!v->it.initialised);
    v->offset = 0;
    v->len = 0;
    v->ext = {};
    v->info = {};
    v->id = id;
    v->stop = UINT64_MAX;
    v->cursor = 0;
    v->end = UINT64_MAX;
    v->fill_holes = 0;
    v->hi_slice_id = hi_slice_id;
    v->lo_slice_id = lo_slice_id;
    v->active.clear();
    v->retired_fn = nullptr;
    v->retired_ctx = nullptr;
    v->retired.clear();
    v->nr_retired = 0;
    v->it_key = 0;
    lsm_iter_init(t, &v->it);
}

void lsm_dmap_iter_release(dmap_iter *v) {
    lsm_iter_release(&v->it);
    v->it_key = 0;
    v->active.clear();
    v->retired.clear();
    v->nr_retired = 0;
    v->spare.clear();
}

int lsm_dmap_lookup(dmap_iter *v, uint64_t offset) {
    evl_assert(v->active.empty());
    uint32_t m = view_max_len(v->it.t);
    if (!m)
        return AR_E_CORRUPTED;
    v->cursor = offset;
    // No extent that begins before offset - M reaches the offset.
    int rc = lsm_dmap_lookup_raw(&v->it, v->id, offset < m ? 0 : offset - m);
    v->it_key = rc > 0;
    if (rc < 0)
        return rc;
    if (rc > 0)
        return lsm_dmap_lookup_next(v);
    return v->fill_holes ? hole_piece(v, v->end, m) : 0;
}

int lsm_dmap_lookup_next(dmap_iter *v) {
    uint32_t m = view_max_len(v->it.t);
    if (!m)
        return AR_E_CORRUPTED;
    // Drop the candidates the cursor has passed.
    while (!v->active.empty() && rec_end(v->active.front()) <= v->cursor)
        if (int rc = retire(v, v->active.begin()))
            return rc;
    if (int rc = lsm_dmap_view_fill(v, m))
        return rc;
    if (v->active.empty())
        return v->fill_holes ? hole_piece(v, v->end, m) : lsm_dmap_view_finish(v, m);

    auto w = v->active.begin();
    evl_assert(rec_end(*w) > v->cursor);
    if (v->cursor < w->ext.offset) {
        if (v->fill_holes)
            return hole_piece(v, w->ext.offset, m);
        v->cursor = w->ext.offset;
    }
    // The newest candidate covering the cursor wins up to its end or to the
    // first newer one that begins after the cursor.
    uint64_t s = v->cursor, t = rec_end(*w);
    for (auto r = std::next(w); r != v->active.end();) {
        if (rec_end(*r) <= s) {
            auto next = std::next(r);
            if (int rc = retire(v, r))
                return rc;
            r = next;
            continue;
        }
        if (r->ext.offset >= t)
            break;
        if (newer(*r, *w)) {
            if (r->ext.offset <= s) {
                w = r;
                t = rec_end(*r);
            } else {
                t = r->ext.offset;
            }
        }
        ++r;
    }
    evl_assert(t > s);
    w->shown = 1;
    v->offset = s;
    v->len = uint32_t(t - s);
    v->ext = w->ext;
    v->info = w->info;
    v->cursor = t;
    return 1;
}
