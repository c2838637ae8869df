// Unused-space map: extent codecs and range order, the write path that
// keeps c0 free of overlaps, extent memtrees, header records, the overlay
// iterator over all levels, and the map's merge with glue.

#include "index/lsm_umap.h"

#include <zepx/ar_error.h>

#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// Stores page extents in a levelled tree whose keys are the extents themselves and whose values
// are empty. The order treats overlapping extents as equal, so a write first cuts or glues the c0
// entries it meets and then inserts its own range. The overlay iterator keeps a cursor per level,
// hands out pieces in which newer levels hide older ones, and tracks how far each level's current
// entry is used up. A merge reads the same overlay, glues neighbours and batches the result.
// Lookups need the tree's lock, and levels replaced between steps are positioned again.
inline int sign(int r) { return (r > 0) - (r < 0); }

inline uint64_t ext_end(const umap_ext &e) { return e.offset + e.len; }

// The key of `e` in `buf` (20 bytes).
lsm_key key_of(const umap_ext &e, uint8_t *buf) {
    // The returned key points into `buf`, so the buffer must outlive it. The deleted mark travels
    // in the key struct, as the 20 bytes have no place for it.
    umap_ext2ondisk(&e, buf);
    return {buf, UMAP_EXT_ONDISK_SIZE, e.deleted};
}

// A probe at page p: length 0, sequence 0, flags clear.
umap_ext probe_at(uint64_t page) { return {page, 0, 0, 0, 0}; }

// Sequence numbers must match exactly here, unlike in try_to_glue_extents, which accepts different
// ones and keeps the larger.
bool same_attrs(const umap_ext &a, const umap_ext &b) {
    return a.deleted == b.deleted && a.flag == b.flag && a.seq == b.seq;
}

// Settings a damaged superblock may have replaced.
int check_settings(const lsm_tree *t) {
    // A zero max_ext_len must not pass: put_range would cut pieces of length 0 and never advance.
    if (t->key_size == UMAP_EXT_ONDISK_SIZE && t->val_size == 0 && t->max_ext_len != 0 &&
        t->max_ext_len <= UMAP_LEN_MASK)
        return 0;
    evl_log(EVL_LOG_ERR, "lsm#%u: %s invalid unused map settings: key size %u, value size %u, max extent length %u",
            t->ar_nr, t->name, t->key_size, t->val_size, t->max_ext_len);
    return AR_E_CORRUPTED;
}

// ---- overlap editing ----

// Removes from `mt` every entry that touches or overlaps `e`. Those with
// e's attributes are glued: the returned range grows to cover them; of the
// others the parts outside `e` are put back unchanged.
std::pair<uint64_t, uint64_t> umap_mem_tree_update(lsm_mem_tree *mt, const umap_ext &e) {
    uint64_t start = e.offset, end = ext_end(e);
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key ek = key_of(e, kb);
    lsm_mem_node n;
    // The search starts one entry below `e`, because an entry that ends exactly at e.offset
    // compares as smaller yet may be glued. With no smaller entry the walk starts at the first
    // node.
    int found = lsm_mem_tree_lookup_lt(mt, &ek, &n);
    if (!found)
        found = lsm_mem_node_first(mt, &n);
    // Nodes do not survive removals: collect first.
    std::vector<umap_ext> hits;
    for (; found; found = lsm_mem_node_next(&n)) {
        umap_ext x;
        evl_assert(lsm_key2umap_ext(&n.key, &x) == 0);
        // Both tests are strict so that entries merely touching `e` are collected too. For
        // [100,110) an entry ending at 100 or starting at 110 is a hit.
        if (ext_end(x) < e.offset)
            continue;
        if (x.offset > ext_end(e))
            break;
        hits.push_back(x);
    }
    for (const umap_ext &x : hits) {
        uint8_t xb[UMAP_EXT_ONDISK_SIZE];
        lsm_key xk = key_of(x, xb);
        lsm_mem_tree_del(mt, &xk);
        // A glued entry is not put back, since the caller rewrites the whole returned range. With
        // e = [100,110), an equal-attribute entry [90,100) turns the range into [90,110).
        if (same_attrs(x, e)) {
            start = std::min(start, x.offset);
            end = std::max(end, ext_end(x));
            continue;
        }
        // With e = [100,110), a different entry [95,120) comes back as [95,100) and [110,120). One
        // lying wholly inside `e` leaves nothing, and one that only touches `e` is restored whole.
        if (x.offset < e.offset) {
            umap_ext before = x;
            before.len = uint32_t(e.offset - x.offset);
            lsm_mem_tree_ext_add(mt, &before);
        }
        if (ext_end(x) > ext_end(e)) {
            umap_ext after = x;
            after.offset = ext_end(e);
            after.len = uint32_t(ext_end(x) - ext_end(e));
            lsm_mem_tree_ext_add(mt, &after);
        }
    }
    return {start, end};
}

// Adds [start, end) with e's attributes in pieces of at most `max_len`.
void put_range(lsm_mem_tree *mt, uint64_t start, uint64_t end, const umap_ext &e, uint32_t max_len) {
    // A range of 10 pages with max_len 4 becomes pieces of 4, 4 and 2. The range must already be
    // free of entries, which umap_mem_tree_update sees to.
    for (uint64_t p = start; p < end;) {
        umap_ext piece = e;
        piece.offset = p;
        piece.len = uint32_t(std::min<uint64_t>(end - p, max_len));
        lsm_mem_tree_ext_add(mt, &piece);
        p += piece.len;
    }
}

void write_extent(lsm_mem_tree *mt, const umap_ext &e, uint32_t max_len) {
    evl_assert(e.len > 0);
    // Fails when offset plus length wraps past 64 bits, which would break the interval comparisons
    // below.
    evl_assert(ext_end(e) > e.offset);
    evl_assert(e.flag <= UMAP_FLAG_DEALLOCATED);
    // Clearing comes before inserting: the tree's order calls overlapping keys equal, so old and
    // new entries cannot stand side by side over the same pages.
    auto [start, end] = umap_mem_tree_update(mt, e);
    put_range(mt, start, end, e, max_len);
}

// The c0 edit of lsm_umap_write, run under the tree's write lock.
void edit_c0(lsm_tree *t, void *arg) {
    write_extent(&t->c0, *static_cast<const umap_ext *>(arg), t->max_ext_len);
}

// ---- header records ----

void rec_decode(const uint8_t *p, umap_ext *e) {
    uint32_t word = be32_get(p + UMAP_EXT_OFF_LEN);
    e->offset = be64_get(p + UMAP_EXT_OFF_OFFSET);
    e->seq = be64_get(p + UMAP_EXT_OFF_SEQ);
    e->len = word & UMAP_LEN_MASK;
    e->flag = uint8_t(word >> UMAP_FLAG_SHIFT);
    // The deleted mark is a byte of its own behind the 20 key bytes, matching what
    // lsm_umap_mem_tree_pack writes.
    e->deleted = p[UMAP_EXT_ONDISK_SIZE] != 0;
}

// ---- overlay iterator ----

void clear_piece(lsm_umap_iter *it) {
    // A null key marks the iterator as having no current piece, and lsm_umap_lookup_next_in_range
    // then returns 0.
    it->ext = {};
    it->key = nullptr;
}

int damaged(const lsm_tree *t, uint32_t level, const umap_ext &x) {
    evl_log(EVL_LOG_ERR, "lsm#%u: %s damaged extent %" PRIu64 "+%u at level %u. corruption?", t->ar_nr, t->name,
            x.offset, x.len, level);
    return AR_E_CORRUPTED;
}

// The entry under the cursor of `level`, checked.
int level_ext(lsm_umap_iter *it, uint32_t level, umap_ext *x) {
    // Callers check cur.mt first, since a cursor without a node has no entry to decode.
    if (int rc = lsm_key2umap_ext(&it->cursors[level].cur.key, x))
        return rc;
    // Stored lengths are checked before use, because the interval arithmetic on positions and
    // `consumed` relies on non-empty extents that do not wrap.
    if (x->len == 0 || x->len > it->t->max_ext_len || ext_end(*x) < x->offset)
        return damaged(it->t, level, *x);
    return 0;
}

// After a positioning at `page`: an entry that begins before the page is
// consumed up to it.
int seat(lsm_umap_iter *it, uint32_t level, uint64_t page) {
    it->consumed[level] = 0;
    if (!it->cursors[level].cur.mt)
        return 0;
    umap_ext x;
    if (int rc = level_ext(it, level, &x))
        return rc;
    if (x.offset < page) {
        // The level's search answered an entry below the probe: its pages
        // are out of order.
        if (ext_end(x) <= page)
            return damaged(it->t, level, x);
        // For entry [100,120) and page 105 this is 5, so the level's next unused page is 105.
        it->consumed[level] = uint32_t(page - x.offset);
    }
    return 0;
}

// The piece from the smallest level position on: the newest level wins a
// tie, an older level whose position lies before the newest one's gives the
// pages up to where that one begins.
int select_min(lsm_umap_iter *it) {
    // Long scans yield here so that other coroutines can run. The tree's lock stays held by the
    // caller meanwhile.
    if (it->steps >= LSM_ITER_YIELD_STEPS) {
        evl_co_schedule();
        it->steps = 0;
    }
    bool have = false;
    uint32_t best_level = 0;
    umap_ext best = {};
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        if (!it->cursors[l].cur.mt)
            continue;
        umap_ext x;
        if (int rc = level_ext(it, l, &x)) {
            clear_piece(it);
            return rc;
        }
        uint64_t pos = x.offset + it->consumed[l];
        // Levels are visited from newest to oldest, so keeping the current best on equal positions
        // lets the newer level win.
        if (have && pos >= best.offset)
            continue;
        // The piece stops where the previous best begins, because that one is from a newer level.
        // With level 0 at [10,20) and level 1 at [5,30), the result is [5,10) from level 1.
        uint64_t end = have ? std::min(ext_end(x), best.offset) : ext_end(x);
        best = {pos, uint32_t(end - pos), x.seq, x.deleted, x.flag};
        best_level = l;
        have = true;
    }
    if (!have) {
        // Once no level has an entry left, the reset also clears the piece, so further next calls
        // keep returning 0.
        lsm_umap_iter_reset(it);
        return 0;
    }
    it->ext = best;
    // The key is the whole stored entry of the winning level, while `ext` may be just a part of
    // it.
    it->key = &it->cursors[best_level].cur.key;
    return 1;
}

int skip_deleted(lsm_umap_iter *it, int rc) {
    // Tombstones are dropped only after they were selected. Stepping past one also uses up the
    // pages it covers in older levels, so those do not reappear.
    while (rc == 1 && it->skip_deleted && it->ext.deleted)
        rc = lsm_umap_lookup_next_raw(it);
    return rc;
}

// Clips the piece to [from, to); 0 (no piece) when nothing is left of it.
int clip(lsm_umap_iter *it, int rc, uint64_t from, uint64_t to) {
    if (rc <= 0)
        return rc;
    // The end may shrink to `to`; the next step in the same range then sees that it has reached
    // the limit and stops.
    uint64_t s = std::max(it->ext.offset, from), e = std::min(ext_end(it->ext), to);
    if (s >= e) {
        clear_piece(it);
        return 0;
    }
    it->ext.offset = s;
    it->ext.len = uint32_t(e - s);
    return 1;
}

// Levels replaced since their cursor was positioned start again at `page`.
int reseat_changed(lsm_umap_iter *it, uint64_t page) {
    lsm_tree *t = it->t;
    umap_ext probe = probe_at(page);
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key pk = key_of(probe, kb);
    lsm_ctree_batch b;
    lsm_ctree_batch_init(&b, &pk, LSM_DIR_GE);
    uint32_t moved = 0;
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        lsm_ctree_cursor *c = &it->cursors[l];
        // A differing generation means the level was replaced after this cursor was positioned.
        // Unchanged levels keep their cursor and their consumed count.
        if (c->gen == t->levels[l].gen)
            continue;
        lsm_ctree_iter_release(c);
        it->consumed[l] = 0;
        lsm_ctree_lookup(&b, c);
        it->steps++;
        // One bit per level, so level numbers have to stay below 32.
        moved |= 1u << l;
    }
    if (!moved)
        return 0;
    // Results are read only after the whole batch has finished; seat would otherwise look at
    // cursors that are not yet positioned.
    if (int rc = lsm_ctree_lookup_wait(&b))
        return rc;
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        if (!(moved & (1u << l)))
            continue;
        if (int rc = seat(it, l, page))
            return rc;
    }
    return 0;
}

void batch_add(lsm_merge_state *ms, const umap_ext &e) {
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key k = key_of(e, kb), none = {};
    lsm_mem_tree_add(&ms->batch[0], &k, &none);
}

}  // namespace

// ---- Codecs and order -------------------------------------------------------------------------

void umap_ext2ondisk(const umap_ext *ext, uint8_t *buf) {
    evl_assert(ext->len <= UMAP_LEN_MASK);
    evl_assert(ext->flag <= UMAP_FLAG_DEALLOCATED);
    be64_put(buf + UMAP_EXT_OFF_OFFSET, ext->offset);
    be64_put(buf + UMAP_EXT_OFF_SEQ, ext->seq);
    // The flag sits above the length in one word, hence the two assertions. The deleted mark is
    // not written here and must be carried separately.
    be32_put(buf + UMAP_EXT_OFF_LEN, uint32_t(ext->flag) << UMAP_FLAG_SHIFT | ext->len);
}

int lsm_key2umap_ext(const lsm_key *key, umap_ext *ext) {
    // On a wrong length `ext` is left untouched.
    if (key->len != UMAP_EXT_ONDISK_SIZE) {
        evl_log(EVL_LOG_ERR, "%s(): unused-map key of %u bytes", __func__, key->len);
        return AR_E_CORRUPTED;
    }
    uint32_t word = be32_get(key->data + UMAP_EXT_OFF_LEN);
    ext->offset = be64_get(key->data + UMAP_EXT_OFF_OFFSET);
    ext->seq = be64_get(key->data + UMAP_EXT_OFF_SEQ);
    ext->len = word & UMAP_LEN_MASK;
    ext->flag = uint8_t(word >> UMAP_FLAG_SHIFT);
    ext->deleted = key->deleted ? 1 : 0;
    return 0;
}

lsm_key *lsm_alloc_umap_key(const umap_ext *ext) {
    // Struct and key bytes share one allocation, with `data` pointing just behind the struct, so
    // they are released together.
    auto *k = static_cast<lsm_key *>(evl_zmalloc(sizeof(lsm_key) + UMAP_EXT_ONDISK_SIZE));
    k->data = reinterpret_cast<uint8_t *>(k + 1);
    k->len = UMAP_EXT_ONDISK_SIZE;
    k->deleted = ext->deleted ? 1 : 0;
    umap_ext2ondisk(ext, k->data);
    return k;
}

// Equal means overlapping. A zero-length probe at page 5 equals [3,13), comes after [0,5) and
// before [5,15), so a search for greater or equal finds the extent holding the page or else the
// next one.
int umap_ext_cmp(const umap_ext *a, const umap_ext *b) {
    if (a->offset >= ext_end(*b))
        return 1;
    if (ext_end(*a) > b->offset)
        return 0;
    return -1;
}

int lsm_umap_key_cmp(const lsm_key *a, const lsm_key *b) {
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    if (a->len != UMAP_EXT_ONDISK_SIZE)
        return a->len ? sign(memcmp(a->data, b->data, a->len)) : 0;
    // Only offset and length take part. Sequence and flag are ignored, so a lookup finds an extent
    // by its pages whatever its attributes are. The result must agree with umap_ext_cmp.
    uint64_t ao = be64_get(a->data + UMAP_EXT_OFF_OFFSET), bo = be64_get(b->data + UMAP_EXT_OFF_OFFSET);
    uint64_t ae = ao + (be32_get(a->data + UMAP_EXT_OFF_LEN) & UMAP_LEN_MASK);
    uint64_t be = bo + (be32_get(b->data + UMAP_EXT_OFF_LEN) & UMAP_LEN_MASK);
    if (ao >= be)
        return 1;
    if (ae > bo)
        return 0;
    return -1;
}

// ---- The map ------------------------------------------------------------------------------------

void lsm_umap_init(lsm_umap *map, ar_io *io, const lsm_desc *desc) {
    evl_assert(desc->max_ext_len <= UMAP_LEN_MASK);
    lsm_desc d = *desc;
    d.key_size = UMAP_EXT_ONDISK_SIZE;
    d.val_size = 0;
    // Zero selects the default, so a map never starts with the zero length that check_settings
    // refuses.
    if (!d.max_ext_len)
        d.max_ext_len = UMAP_MAX_EXT_LEN_DEFAULT;
    d.cmp = lsm_umap_key_cmp;
    d.merge = lsm_umap_merge;
    lsm_init(&map->tree, io, &d);
    lsm_set_merge_thresholds(&map->tree, UMAP_MERGE_BASE, UMAP_MERGE_FACTOR);
    map->tree.throttle_limit = UMAP_THROTTLE_LIMIT;
    map->commit_seq = 0;
    // With reuse_seq at 0 no sequence lies below it, so it does not keep any extents from being
    // glued.
    map->reuse_seq = 0;
}

lsm_umap *lsm_umap_create(ar_io *io, const lsm_desc *desc) {
    auto *map = static_cast<lsm_umap *>(evl_zmalloc(sizeof(lsm_umap)));
    lsm_umap_init(map, io, desc);
    return map;
}

int lsm_umap_write(lsm_umap *map, const umap_ext *ext) {
    lsm_tree *t = &map->tree;
    evl_assert(ext->len > 0);
    evl_assert(ext_end(*ext) > ext->offset);
    evl_assert(ext->flag <= UMAP_FLAG_DEALLOCATED);
    if (int rc = check_settings(t))
        return rc;
    // edit_c0 gets its extent through an untyped, non-const pointer, so a local copy is passed
    // instead of the caller's const object.
    umap_ext e = *ext;
    return lsm_update_c0(t, edit_c0, &e);
}

int lsm_umap_add(lsm_umap *map, uint64_t start, uint64_t end, uint8_t flag) {
    evl_assert(start <= end);
    evl_assert(flag <= UMAP_FLAG_DEALLOCATED);
    if (start == end)
        return 0;
    if (int rc = check_settings(&map->tree))
        return rc;
    uint32_t max_len = map->tree.max_ext_len;
    // Each piece is a separate write, so an error part-way leaves the earlier pieces in the map.
    for (uint64_t p = start; p < end;) {
        umap_ext e = {p, uint32_t(std::min<uint64_t>(end - p, max_len)), map->commit_seq, 0, flag};
        if (int rc = lsm_umap_write(map, &e))
            return rc;
        p += e.len;
    }
    return 0;
}

int lsm_umap_del(lsm_umap *map, const umap_ext *ext) {
    // The tombstone carries the current commit_seq, not the sequence in `ext`. Only the offset and
    // length of `ext` are used.
    umap_ext e = {ext->offset, ext->len, map->commit_seq, 1, UMAP_FLAG_UNUSED};
    return lsm_umap_write(map, &e);
}

// ---- Merge --------------------------------------------------------------------------------------

bool try_to_glue_extents(const lsm_umap *map, umap_ext *p, const umap_ext *q) {
    uint32_t max_len = map->tree.max_ext_len;
    evl_assert(max_len != 0);
    if (p->deleted != q->deleted || p->flag != q->flag)
        return false;
    // Both must lie on the same side of reuse_seq, since the glued extent takes the larger
    // sequence. With reuse_seq 10, joining 8 and 12 would lift the older pages to 12, past the
    // boundary; 5 and 8 may join as 8.
    if ((p->seq < map->reuse_seq) != (q->seq < map->reuse_seq))
        return false;
    // The sum is formed in 64 bits so that it cannot wrap and slip under the limit.
    if (uint64_t(p->len) + q->len > max_len)
        return false;
    // `q` must start exactly where `p` ends, so callers pass extents in ascending order.
    if (ext_end(*p) != q->offset)
        return false;
    p->len += q->len;
    p->seq = std::max(p->seq, q->seq);
    return true;
}

int lsm_umap_merge(lsm_tree *t, uint32_t lo, uint32_t hi) {
    if (int rc = check_settings(t)) {
        lsm_set_error(t, rc);
        return rc;
    }
    const lsm_umap *map = lsm_umap_of(t);
    lsm_merge_state ms;
    // A result of 0 or less ends the merge here, before the iterator exists. `lo` is passed by
    // pointer and may come back changed, so the iterator is set up afterwards.
    int rc = lsm_merge_start(t, &lo, hi, &ms);
    if (rc <= 0)
        return rc;
    lsm_umap_iter it;
    // skip_deleted is 0 because tombstones must reach the output, where they still hide older
    // levels, unless drop_tombstones is set.
    lsm_umap_iter_init_ex(t, &it, lo, hi, 0, lsm_merge_visit_page, &ms);
    umap_ext p = {};
    bool have = false;
    int r = lsm_umap_lookup_ge(&it, 0);
    // `p` is the pending extent, held back until a `q` arrives that cannot be glued to it. So
    // [0,4) with sequence 3 and [4,8) with sequence 5 leave as [0,8) with sequence 5, if the
    // limits allow.
    for (; r > 0 && !t->abort; r = lsm_umap_lookup_next(&it)) {
        const umap_ext &q = it.ext;
        evl_assert(q.len <= t->max_ext_len);
        if (ms.drop_tombstones && q.deleted)
            continue;
        if (!have) {
            p = q;
            have = true;
            continue;
        }
        if (try_to_glue_extents(map, &p, &q))
            continue;
        batch_add(&ms, p);
        p = q;
        // Flushing in portions bounds the batch's memory. A non-zero flush result lands in `r` and
        // ends the loop.
        if (ms.batch[0].bytes >= LSM_MERGE_BATCH_BYTES && (r = lsm_merge_flush_batch(t, &ms, 0)))
            break;
    }
    lsm_umap_iter_release(&it);
    // The last pending extent has no successor to push it out, so it is added here, except after
    // an error.
    if (r >= 0 && have)
        batch_add(&ms, p);
    return lsm_merge_fini(t, &ms, r < 0 ? r : 0);
}

// ---- Extent memtrees ------------------------------------------------------------------------------

void umap_mem_tree_init(lsm_mem_tree *mt, uint32_t max_len) {
    evl_assert(max_len > 0 && max_len <= UMAP_LEN_MASK);
    lsm_mem_tree_init(mt, LSM_MEM_RB, lsm_umap_key_cmp);
    // write_extent cuts by this limit and lsm_mem_tree_ext_add asserts it, so it must be set
    // before the first entry is added.
    mt->max_ext_len = max_len;
}

void umap_mem_tree_add(lsm_mem_tree *mt, const umap_ext *ext) {
    umap_ext e = *ext;
    e.deleted = 0;
    write_extent(mt, e, mt->max_ext_len);
}

void umap_mem_tree_del(lsm_mem_tree *mt, const umap_ext *ext) {
    umap_ext e = *ext;
    // Deleting writes a tombstone over the range, cutting live entries as an add would. The
    // tombstone stays in the tree as an entry.
    e.deleted = 1;
    write_extent(mt, e, mt->max_ext_len);
}

int umap_mem_tree_lookup_ge(lsm_mem_tree *mt, uint64_t page, uint64_t from, uint64_t to, umap_ext *out) {
    // An empty range or a page outside it gives 0 without touching `out`.
    if (page < from || page >= to)
        return 0;
    umap_ext probe = probe_at(page);
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key pk = key_of(probe, kb);
    lsm_mem_node n;
    for (int found = lsm_mem_tree_lookup_ge(mt, &pk, &n); found; found = lsm_mem_node_next(&n)) {
        umap_ext x;
        evl_assert(lsm_key2umap_ext(&n.key, &x) == 0);
        if (x.offset >= to)
            return 0;
        if (x.deleted)
            continue;
        // The first hit may begin before the page. For entry [100,120) with page 105 and `to` 110
        // the answer is [105,110).
        uint64_t s = std::max(x.offset, page), e = std::min(ext_end(x), to);
        *out = x;
        out->offset = s;
        out->len = uint32_t(e - s);
        return 1;
    }
    return 0;
}

void lsm_mem_tree_ext_add(lsm_mem_tree *mt, const umap_ext *ext) {
    // Inserts as is, without looking for overlaps; callers clear the range first.
    evl_assert(ext->len > 0 && ext->len <= mt->max_ext_len);
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key k = key_of(*ext, kb), none = {};
    lsm_mem_tree_add(mt, &k, &none);
}

// ---- Header records -------------------------------------------------------------------------------

uint8_t *lsm_umap_mem_tree_pack(const umap_ext *exts, uint32_t n, uint32_t *size) {
    *size = ext_ondisk_size(n);
    // No extents give a null buffer and size 0. Otherwise the caller owns the returned buffer.
    if (!n)
        return nullptr;
    auto *buf = static_cast<uint8_t *>(evl_malloc(*size));
    for (uint32_t i = 0; i < n; i++) {
        // A tombstone has no flag; lsm_umap_mem_tree_read refuses records that carry both.
        evl_assert(!(exts[i].deleted && exts[i].flag));
        uint8_t *p = buf + ext_ondisk_size(i);
        umap_ext2ondisk(&exts[i], p);
        p[UMAP_EXT_ONDISK_SIZE] = exts[i].deleted ? 1 : 0;
    }
    return buf;
}

int lsm_umap_mem_tree_read(lsm_umap *map, const uint8_t *buf, uint32_t size) {
    lsm_tree *t = &map->tree;
    if (size % UMAP_EXT_REC_SIZE) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s Invalid umap mem tree size %u: must be a multiple of %u", t->ar_nr, t->name,
                size, UMAP_EXT_REC_SIZE);
        return AR_E_CORRUPTED;
    }
    uint32_t n = size / UMAP_EXT_REC_SIZE;
    // A damaged record refuses the whole buffer before anything is written.
    for (uint32_t i = 0; i < n; i++) {
        umap_ext e;
        rec_decode(buf + ext_ondisk_size(i), &e);
        if (e.len == 0 || ext_end(e) < e.offset || (e.deleted && e.flag)) {
            evl_log(EVL_LOG_ERR,
                    "lsm#%u: %s Invalid umap mem tree record %u: offset %" PRIu64 ", length %u, flag %u, deleted %u",
                    t->ar_nr, t->name, i, e.offset, e.len, e.flag, e.deleted);
            return AR_E_CORRUPTED;
        }
    }
    // Records go through the normal write path in buffer order, so a later one replaces
    // overlapping parts of an earlier one, and over-long ones are cut. An error here leaves the
    // preceding records written.
    for (uint32_t i = 0; i < n; i++) {
        umap_ext e;
        rec_decode(buf + ext_ondisk_size(i), &e);
        if (int rc = lsm_umap_write(map, &e))
            return rc;
    }
    return 0;
}

int lsm_umap_dump(const uint8_t *buf, uint32_t size) {
    printf("[");
    const char *sep = "";
    uint32_t i = 0;
    // `i` never exceeds `size`, so the subtraction cannot wrap, whereas adding the record size to
    // `i` could near the top of the 32-bit range.
    for (; size - i >= UMAP_EXT_REC_SIZE; i += UMAP_EXT_REC_SIZE) {
        const uint8_t *p = buf + i;
        printf("%s{\"offset\": %llu, \"length\": %u, \"commit_seq\": %llu, \"deleted\": %u}", sep,
               (unsigned long long)be64_get(p + UMAP_EXT_OFF_OFFSET), be32_get(p + UMAP_EXT_OFF_LEN),
               (unsigned long long)be64_get(p + UMAP_EXT_OFF_SEQ), unsigned(p[UMAP_EXT_ONDISK_SIZE]));
        sep = ",";
    }
    int rc = 0;
    // Leftover bytes become an error object within the array, and the closing bracket is still
    // printed, so the output stays well-formed.
    if (i < size) {
        printf("%s{\"error\": \"not enough data left: %u available, %u needed\"}", sep, size - i, UMAP_EXT_REC_SIZE);
        rc = AR_E_CORRUPTED;
    }
    printf("]");
    return rc;
}

// ---- Overlay iterator -------------------------------------------------------------------------------

void lsm_umap_iter_init(lsm_tree *t, lsm_umap_iter *it) {
    lsm_umap_iter_init_ex(t, it, 0, t->max_levels - 1, 1, nullptr, nullptr);
}

void lsm_umap_iter_init_ex(lsm_tree *t, lsm_umap_iter *it, uint32_t first_level, uint32_t last_level,
                           uint8_t skip_deleted, lsm_page_visit_fn visit, void *arg) {
    evl_assert(first_level <= last_level && last_level < t->max_levels);
    // Constructs over raw memory without looking at the old contents, so an iterator in use has to
    // be released before it is initialised again.
    new (it) lsm_umap_iter();
    it->t = t;
    it->skip_deleted = skip_deleted;
    it->first_level = first_level;
    it->last_level = last_level;
    // Cursors outside the chosen levels are not initialised, which is why the loops in the
    // iterator run from first_level to last_level.
    for (uint32_t l = first_level; l <= last_level; l++)
        lsm_ctree_iter_init(&it->cursors[l], t, l, visit, arg);
    t->open_iters++;
}

// Keeps the tree and the level range, so the iterator can be positioned again afterwards.
void lsm_umap_iter_reset(lsm_umap_iter *it) {
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        lsm_ctree_iter_release(&it->cursors[l]);
        it->consumed[l] = 0;
    }
    clear_piece(it);
}

void lsm_umap_iter_release(lsm_umap_iter *it) {
    // A null tree marks a released iterator, so a second release does nothing and open_iters is
    // lowered once per initialisation.
    if (!it->t)
        return;
    lsm_umap_iter_reset(it);
    evl_assert(it->t->open_iters > 0);
    it->t->open_iters--;
    it->t = nullptr;
}

int lsm_umap_lookup_selective_locked(lsm_umap_iter *it, uint64_t page, uint64_t from, uint64_t to) {
    evl_assert(evl_co_rwlock_is_locked(&it->t->lock));
    clear_piece(it);
    if (page < from || page >= to)
        return 0;
    umap_ext probe = probe_at(page);
    uint8_t kb[UMAP_EXT_ONDISK_SIZE];
    lsm_key pk = key_of(probe, kb);
    lsm_ctree_batch b;
    lsm_ctree_batch_init(&b, &pk, LSM_DIR_GE);
    // Lookups for the chosen levels are queued in one batch and awaited together, then each level
    // is seated at the page before a piece is selected.
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        it->consumed[l] = 0;
        lsm_ctree_lookup(&b, &it->cursors[l]);
        it->steps++;
    }
    if (int rc = lsm_ctree_lookup_wait(&b))
        return rc;
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        if (int rc = seat(it, l, page))
            return rc;
    }
    return clip(it, skip_deleted(it, select_min(it)), from, to);
}

// Moves each level past the end of the current piece, then selects again. After [5,10) from level
// 1's [5,30), with level 0 at [10,20), level 1 has 5 pages consumed; level 0 gives [10,20), and
// after it level 1 gives [20,30).
int lsm_umap_lookup_next_raw(lsm_umap_iter *it) {
    evl_assert(evl_co_rwlock_is_locked(&it->t->lock));
    uint64_t piece_end = ext_end(it->ext);
    for (uint32_t l = it->first_level; l <= it->last_level; l++) {
        lsm_ctree_cursor *c = &it->cursors[l];
        while (c->cur.mt) {
            umap_ext x;
            if (int rc = level_ext(it, l, &x)) {
                clear_piece(it);
                return rc;
            }
            if (piece_end < ext_end(x)) {
                // An entry that starts at or after the piece's end is left alone; the unsigned
                // subtraction would wrap for one starting later.
                if (piece_end > x.offset + it->consumed[l])
                    it->consumed[l] = uint32_t(piece_end - x.offset);
                break;
            }
            // Used up.
            it->consumed[l] = 0;
            it->steps++;
            // Any non-zero result is an error. Reaching the end of the level shows as a null
            // cur.mt, which ends the inner loop.
            if (int rc = lsm_ctree_next(c, LSM_DIR_GE)) {
                clear_piece(it);
                return rc;
            }
        }
    }
    return select_min(it);
}

int lsm_umap_lookup_ge_in_range(lsm_umap_iter *it, uint64_t page, uint64_t from, uint64_t to) {
    // The lock is held for this one step, so levels may be replaced before the next call.
    evl_read_guard g(&it->t->lock);
    return lsm_umap_lookup_selective_locked(it, page, from, to);
}

int lsm_umap_lookup_next_in_range(lsm_umap_iter *it, uint64_t from, uint64_t to) {
    if (!it->key)
        return 0;
    uint64_t piece_end = ext_end(it->ext);
    if (piece_end >= to || piece_end < from) {
        clear_piece(it);
        return 0;
    }
    evl_read_guard g(&it->t->lock);
    // Replaced levels must be positioned again at the piece's end before stepping, because their
    // cursors still refer to the former tree of that level.
    if (int rc = reseat_changed(it, piece_end)) {
        clear_piece(it);
        return rc;
    }
    return clip(it, skip_deleted(it, lsm_umap_lookup_next_raw(it)), from, to);
}

int lsm_umap_lookup_ge(lsm_umap_iter *it, uint64_t page) {
    // The upper bound is exclusive, so a lookup at page UINT64_MAX itself returns 0.
    return lsm_umap_lookup_ge_in_range(it, page, 0, UINT64_MAX);
}

int lsm_umap_lookup_next(lsm_umap_iter *it) { return lsm_umap_lookup_next_in_range(it, 0, UINT64_MAX); }
