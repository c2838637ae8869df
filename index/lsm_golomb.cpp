// Per-level Golomb filters: the table, lookups and loading, building with
// merges, moves, freeing, and the header records with their dumps.

#include "index/lsm_golomb.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include "index/dedup_map.h"
#include "io/archive_io.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Pages read per request while loading a set.
constexpr uint32_t kReadPages = 256;

// The filter of the target level while a merge writes it.
struct builder {
    // Finishing the flush hands the encoded buffer to the index, so this context owns it only
    // until then; hook_state_free releases whatever a merge left behind.
    golomb_ctx enc = {};
    // Values are hash * limit >> shift. Both numbers go into the level's record, because a lookup
    // must scale its hash exactly as the merge did.
    uint64_t limit = 0;
    uint32_t shift = 0;
    // Only the difference to this value is encoded, so values have to arrive in ascending order.
    uint64_t last = 0;       // last value added
    // Counts distinct values, not keys: keys whose hashes scale to the same value count once.
    uint64_t items = 0;      // values in the set
    uint64_t size = 0;       // encoded bytes, once finished
    golomb_index *index = nullptr;  // built by the flush, installed by the finish
    lsm_extent_list exts;    // pages written by the flush
};

// The table has no slots for the levels before the first disk level, so tree level
// LSM_FIRST_DISK_LEVEL is slot 0. The header records store the slot number, not the tree level.
lsm_golomb_level *record(lsm_tree *t, uint32_t level) {
    evl_assert(level >= LSM_FIRST_DISK_LEVEL && level < LSM_MAX_LEVELS);
    return &t->golomb->levels[level - LSM_FIRST_DISK_LEVEL];
}

// Memory of loaded sets is charged here. The tree's own page cache comes first, and the global one
// serves trees without io or without a cache.
ar_page_cache *cache_of(const lsm_tree *t) {
    return t->io && t->io->cache ? t->io->cache : ar_get_global_page_cache();
}

// Rounds up: a set of PAGEVEC_PAYLOAD bytes takes one page, one byte more takes two, and an empty
// set takes none.
uint64_t pages_for(uint64_t size) { return (size + PAGEVEC_PAYLOAD - 1) / PAGEVEC_PAYLOAD; }

// The volume suffix of an offset for log lines.
struct vol_suffix {
    char buf[64];
    vol_suffix(const lsm_tree *t, uint64_t offset) {
        // Stays an empty string when there is no io or the offset was never assigned, so log lines
        // can append it unconditionally. A temporary of this type lives until the logging call it
        // is passed to has returned.
        buf[0] = 0;
        if (t->io && offset != AR_PAGE_NO_OFFSET)
            vol_offs_str(EVL_LOG_ERR, buf, sizeof buf, t->io, nullptr, offset);
    }
    const char *str() const { return buf; }
};

// Appends an extent, joining it to the last one when it continues it and
// the joined count stays below 2^32.
void extent_join(lsm_extent_list *l, uint64_t first, uint32_t count) {
    if (l->nr) {
        lsm_extent &last = l->ext[l->nr - 1];
        // For example, {100, 8} followed by 8 more pages at 108 becomes {100, 16}, while a run
        // starting at 109 gets an entry of its own. The sum is taken in 64 bits so that the limit
        // check itself cannot wrap.
        if (last.first + last.count == first && uint64_t(last.count) + count < (1ull << 32)) {
            last.count += count;
            return;
        }
    }
    lsm_extent_list_add(l, first, count);
}

// The record takes ownership of the index. An index already held is not freed here, so callers
// make sure that the record has none.
void install_index(lsm_tree *t, lsm_golomb_level *r, golomb_index *index) {
    r->index = index;
    // The charge is remembered so that exactly this amount is given back later, whichever function
    // drops the index.
    r->charged = int64_t(golomb_index_mem_size(index));
    ar_page_cache_account(cache_of(t), r->charged);
}

// Frees the loaded set and returns its charge.
void drop_index(lsm_tree *t, lsm_golomb_level *r) {
    if (!r->index)
        return;
    ar_page_cache_account(cache_of(t), -r->charged);
    golomb_index_free(r->index);
    r->index = nullptr;
    r->charged = 0;
}

// Drops the loaded set and forgets the record (its pages are not touched).
void reset_record(lsm_tree *t, lsm_golomb_level *r) {
    // The index goes first, as its charge is still needed to settle the cache account. Afterwards
    // size 0 means "no filter known", which lsm_golomb_lookup answers with 1.
    drop_index(t, r);
    lsm_extent_list_free(&r->exts);
    r->size = r->nr = r->limit = 0;
    r->hash_shift = 0;
}

// Maps a hash to the value range without changing the order of hashes, as long as the product fits
// 64 bits. With limit 2^20 and shift 40, the hash 2^39 becomes 2^19, the middle of the range.
uint64_t scaled(uint64_t hash, uint64_t limit, uint32_t shift) {
    uint64_t v = hash * limit;
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the explicit 0.
    return shift < 64 ? v >> shift : 0;
}

// Reads `len` bytes of the set from `count` pages at page `first` into `out`.
int read_pages(lsm_tree *t, uint32_t level, uint64_t first, uint32_t count, uint32_t len, uint8_t *out) {
    uint64_t offset = first * AR_PAGE_SIZE;
    pagevec v;
    pagevec_init(&v, t->io);
    int rc = pagevec_read(&v, offset, len, LSM_IO_TAG);
    // The copy in the else branch runs only after a successful read, and both outcomes fall
    // through to pagevec_fini, so the pages are released on errors too.
    if (rc) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s Unable to read golomb chunk lvl %d %u@%llu%s: %d %s", t->ar_nr, t->name,
                int(level), count, (unsigned long long)offset, vol_suffix(t, offset).str(), rc, ar_strerror(rc));
    } else if ((rc = pagevec_copy_to_buf(&v, AR_PAGE_TYPE_GOLOMB, out, 0, len))) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s Unable to copy golomb chunk lvl %d %u@%llu%s: %d %s", t->ar_nr, t->name,
                int(level), count, (unsigned long long)offset, vol_suffix(t, offset).str(), rc, ar_strerror(rc));
    }
    pagevec_fini(&v);
    return rc;
}

// Reason a stored record cannot describe a readable set, or none.
const char *record_fault(uint64_t size, uint64_t nr, uint32_t shift, const uint8_t *exts, uint32_t nr_exts) {
    // A 64-bit sum cannot wrap here: fewer than 2^32 extents with counts below 2^32 stay under
    // 2^64.
    uint64_t pages = 0;
    for (uint32_t i = 0; i < nr_exts; i++) {
        // An extent entry is an 8-byte page number followed by a 4-byte count, both big-endian, so
        // the count starts at byte 8.
        uint32_t count = be32_get(exts + size_t(i) * LSM_GOLOMB_EXT_SIZE + 8);
        if (count == 0)
            return "extent of no pages";
        pages += count;
    }
    // Surplus pages are accepted, since the loader stops once it has size bytes. Too few would
    // break its assertion that the whole set was read.
    if (pages < pages_for(size))
        return "extents hold fewer pages than the set";
    if (size % 8)
        return "size is no whole number of words";
    if (size && !nr)
        return "set without values";
    if (shift >= 64)
        return "hash shift too large";
    return nullptr;
}

// A positioning asks the levels one after the other with the same hash:
// start the memory reads of every loaded set at once: the table entries
// first, then the codes they point at.
void prefetch_sets(const lsm_tree *t, uint64_t hash) {
    for (const lsm_golomb_level &r : t->golomb->levels) {
        if (r.index)
            golomb_index_prefetch(r.index, scaled(hash, r.limit, r.hash_shift));
    }
    for (const lsm_golomb_level &r : t->golomb->levels) {
        if (r.index)
            golomb_index_prefetch_code(r.index, scaled(hash, r.limit, r.hash_shift));
    }
}

// ---- Merge hooks ----------------------------------------------------------------------------------

int hook_start(lsm_tree *t, lsm_merge_state *ms) {
    lsm_golomb_merge_init(t, ms);
    return 0;
}

int hook_add(lsm_tree *t, lsm_merge_state *ms, const lsm_key *key) {
    lsm_golomb_merge_add(t, ms, key);
    return 0;
}

void hook_state_free(lsm_tree *t, lsm_merge_state *ms) {
    // After a successful finish the index pointer is null and the extent list empty, so the frees
    // below affect only what an abandoned merge still owns.
    auto *b = static_cast<builder *>(ms->filter);
    golomb_ctx_free(&b->enc);
    golomb_index_free(b->index);
    lsm_extent_list_free(&b->exts);
    // The object was built by placement new on evl_zmalloc memory, so it needs an explicit
    // destructor call before evl_free.
    b->~builder();
    evl_free(b);
}

void false_positive(lsm_tree *t, uint32_t) { t->golomb->false_pos++; }

// The entries are positional: their order has to follow the members of lsm_filter_ops.
const lsm_filter_ops kFilterOps = {
    hook_start,           hook_add,          lsm_golomb_merge_flush, lsm_golomb_merge_finish, lsm_golomb_move,
    hook_state_free,      lsm_golomb_lookup, false_positive,         lsm_golomb_clean,        lsm_golomb_fini,
};

}  // namespace

// ---- Table -----------------------------------------------------------------------------------

void lsm_golomb_alloc(lsm_tree *t, uint16_t version, bool allow_upgrade) {
    evl_assert(!t->golomb);
    // With an older format and no permission to upgrade, the tree stays without filters: golomb
    // remains null, and lookups then answer 1 for each level.
    if (version < LSM_GOLOMB_VERSION && !allow_upgrade)
        return;
    auto *g = new (evl_zmalloc(sizeof(lsm_golomb))) lsm_golomb();
    for (lsm_golomb_level &r : g->levels)
        evl_co_mutex_init(&r.mutex);
    t->golomb = g;
    t->filter_ops = &kFilterOps;
}

void lsm_golomb_fini(lsm_tree *t) {
    lsm_golomb *g = t->golomb;
    if (!g)
        return;
    for (lsm_golomb_level &r : g->levels) {
        // A held mutex would mean that a coroutine is still loading this level's set into the
        // record about to be freed.
        evl_assert(!evl_co_mutex_is_locked(&r.mutex));
        // Only memory is released; the filter's pages stay allocated on disk.
        reset_record(t, &r);
    }
    if (g->nr_lookup) {
        // Replaces 0 by 1 to avoid a division by zero. With 1000 lookups, 110 found and 10 false
        // positives, the line ends in 1.00%/9.09%: the share of all lookups, then of the positive
        // answers.
        double found = double(g->nr_found ? g->nr_found : 1);
        evl_log(EVL_LOG_INFO, "lsm#%u: %s nr_lookup=%llu nr_found=%llu false+=%llu (%.2f%%/%.2f%%)", t->ar_nr,
                t->name, (unsigned long long)g->nr_lookup, (unsigned long long)g->nr_found,
                (unsigned long long)g->false_pos, double(g->false_pos) * 100 / double(g->nr_lookup),
                double(g->false_pos) * 100 / found);
    }
    g->~lsm_golomb();
    evl_free(g);
    t->golomb = nullptr;
    t->filter_ops = nullptr;
}

int lsm_golomb_clean(lsm_tree *t) {
    if (!t->golomb)
        return 0;
    // Lookups load sets under the read lock; none may be under way.
    evl_write_guard g(&t->lock);
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < LSM_MAX_LEVELS; l++) {
        // The first failure ends the walk. Levels already handled have empty records by then, and
        // a repeated call passes over them.
        if (int rc = lsm_golomb_ctree_free(t, l, record(t, l)))
            return rc;
    }
    return 0;
}

// ---- Lookups -----------------------------------------------------------------------------------

int lsm_golomb_lookup(lsm_tree *t, uint32_t level, uint64_t hash) {
    // The answers are 0 for "certainly not in this level", 1 for "may be there, search the level",
    // and a negative error. Without a filter, 1 is the only answer that cannot hide a key.
    if (!t->golomb || level < LSM_FIRST_DISK_LEVEL)
        return 1;
    // The first disk level is taken as the start of a positioning, so the prefetch for all levels
    // is issued once rather than at each level.
    if (level == LSM_FIRST_DISK_LEVEL)
        prefetch_sets(t, hash);
    // A negative root means that the level has no tree, so no key can be in it; the question is
    // settled without loading a set or counting a lookup.
    if (t->levels[level].root < 0)
        return 0;
    lsm_golomb_level *r = record(t, level);
    // The level has a tree but no recorded set, so its keys are unknown to the filter and it has
    // to be searched.
    if (r->size == 0)
        return 1;
    if (!r->index) {
        if (int rc = lsm_golomb_ctree_read(t, level))
            return rc;
        evl_assert(r->index);  // the read lock keeps merges from replacing the level
    }
    lsm_golomb *g = t->golomb;
    g->nr_lookup++;
    // The record's own limit and shift are used, as each level was scaled for its own number of
    // entries. The result, 0 or 1, is also added to the counter of positive answers.
    int found = golomb_index_find_mod256(r->index, scaled(hash, r->limit, r->hash_shift));
    g->nr_found += uint64_t(found);
    return found;
}

// Loads a level's set into memory on first use. Having nothing to load, or a set that is already
// loaded, counts as success, so callers must look at r->index themselves.
int lsm_golomb_ctree_read(lsm_tree *t, uint32_t level) {
    if (!t->golomb)
        return 0;
    lsm_golomb_level *r = record(t, level);
    if (r->index || r->size == 0)
        return 0;
    evl_mutex_guard m(&r->mutex);
    // Checked again under the mutex: another coroutine may have loaded the set while this one
    // waited, and a second install would leak the first index and its charge.
    if (r->index || r->size == 0)
        return 0;

    const uint64_t size = r->size;
    auto *buf = static_cast<uint8_t *>(evl_malloc(size));
    uint64_t done = 0;
    int rc = 0;
    for (uint32_t i = 0; i < r->exts.nr && done < size && !rc; i++) {
        const lsm_extent e = r->exts.ext[i];
        // An extent of 600 pages is read as 256, 256 and 88 pages.
        for (uint64_t p = 0; p < e.count && done < size && !rc; p += kReadPages) {
            uint32_t count = uint32_t(std::min<uint64_t>(e.count - p, kReadPages));
            // Every page except the set's last holds a full payload, so the length follows from
            // the page count; the last read is cut to the bytes still wanted.
            uint32_t len = uint32_t(std::min<uint64_t>(uint64_t(count) * PAGEVEC_PAYLOAD, size - done));
            rc = read_pages(t, level, e.first + p, count, len, buf + done);
            done += len;
        }
    }
    if (rc) {
        evl_free(buf);
        return rc;
    }
    // Records come from merges or from the header reader, which checks
    // that the extents cover the set.
    evl_assert(done == size);

    golomb_ctx dec;
    golomb_init_decode_ctx(&dec, buf, size);
    // On success the index keeps buf, which is why it is freed only on the failure path.
    golomb_index *index = golomb_index_create(&dec, r->nr, LSM_GOLOMB_STEP);
    if (!index) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s invalid golomb filter lvl %d: %llu values do not decode from %llu bytes",
                t->ar_nr, t->name, int(level), (unsigned long long)r->nr, (unsigned long long)size);
        evl_free(buf);
        return AR_E_CORRUPTED;
    }
    install_index(t, r, index);
    return 0;
}

// Gives the pages back to the tree and then forgets the set. The record is reset last because its
// extent list is the only note of which pages to free.
int lsm_golomb_ctree_free(lsm_tree *t, uint32_t level, lsm_golomb_level *rec) {
    if (rec->exts.nr == 0)
        return 0;
    evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s set %d golomb filter to none", t->ar_nr, t->name, int(level));
    for (uint32_t i = 0; i < rec->exts.nr; i++) {
        const lsm_extent &e = rec->exts.ext[i];
        evl_assert(e.count >= 1);
        if (int rc = t->free_pages(t, e.first, e.count))
            return rc;
    }
    reset_record(t, rec);
    return 0;
}

// ---- Merges -----------------------------------------------------------------------------------

void lsm_golomb_merge_init(lsm_tree *t, lsm_merge_state *ms) {
    evl_assert(!ms->filter);
    uint64_t n = 0;
    // Entry counts of the participating disk levels set the width of the value range; levels
    // before the first disk level add nothing.
    for (uint32_t l = std::max(ms->lo, LSM_FIRST_DISK_LEVEL); l <= ms->hi; l++)
        n += t->levels[l].nr;
    // The minimum also covers a merge into empty levels, where a limit of 0 would scale every hash
    // to 0.
    n = std::max(n, LSM_GOLOMB_MIN_ITEMS);
    evl_assert(n <= (1ull << (LSM_GOLOMB_HASH_BITS - 8)));  // n x 256 <= 2^40

    auto *b = new (evl_zmalloc(sizeof(builder))) builder();
    // With n values spread over n * 256 positions, the average gap is about 256, which suits the
    // mod-256 code, and an absent hash hits a stored value about once in 256 times.
    b->limit = n * 256;
    b->shift = LSM_GOLOMB_HASH_BITS;
    // Keeps the multiplier small without changing the result: limit 2^28 with shift 40 gives the
    // same values as 2^27 with shift 39. As n * 256 is divisible by 256, the first eight halvings
    // lose nothing.
    while (b->limit >= LSM_GOLOMB_LIMIT_MAX) {
        b->limit >>= 1;
        b->shift--;
    }
    golomb_init_encode_ctx(&b->enc);
    ms->filter = b;
}

void lsm_golomb_merge_add(lsm_tree *t, lsm_merge_state *ms, const lsm_key *key) {
    auto *b = static_cast<builder *>(ms->filter);
    uint64_t v = scaled(dedup_golomb_val(key), b->limit, b->shift);
    // Keys must come in ascending order of dedup_golomb_val; scaling keeps that order, so a
    // smaller value here means a wrongly ordered merge.
    evl_assert(v >= b->last);
    // Repeats are dropped. The values 300, 300, 812 are encoded as the gaps 300 and 512, with
    // items at 2.
    if (v != b->last) {
        golomb_encode_mod256(&b->enc, v - b->last);
        b->last = v;
        // last starts at 0, so a first value of 0 looks like a repeat; the item count tells the
        // two apart.
        b->items++;
    } else if (b->items == 0) {
        golomb_encode_mod256(&b->enc, 0);  // a first value of 0
        b->items++;
    }
}

int lsm_golomb_merge_flush(lsm_tree *t, lsm_merge_state *ms) {
    auto *b = static_cast<builder *>(ms->filter);
    // The old sets of all merged levels are handed over before the check for an empty result, so
    // their pages are released even when the merge leaves no keys.
    for (uint32_t l = std::max(ms->lo, LSM_FIRST_DISK_LEVEL); l <= ms->hi; l++) {
        const lsm_extent_list &old = record(t, l)->exts;
        for (uint32_t i = 0; i < old.nr; i++)
            lsm_merge_visit_page(old.ext[i].first, old.ext[i].count, ms);
    }
    if (b->items == 0)
        return 0;

    // The size is taken only after the encoder is finished, when the stream is complete.
    golomb_fini_encode_ctx(&b->enc);
    b->size = b->enc.used;
    uint64_t pages = 0;
    for (uint64_t off = 0; off < b->size; off += LSM_GOLOMB_CHUNK) {
        uint32_t len = uint32_t(std::min<uint64_t>(LSM_GOLOMB_CHUNK, b->size - off));
        pagevec v;
        pagevec_init(&v, t->io);
        int rc = pagevec_from_buf(&v, AR_PAGE_TYPE_GOLOMB, b->enc.buf + off, len);
        if (rc) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s Unable to copy golomb chunk lvl %d %u@+%llu: %d %s", t->ar_nr, t->name,
                    int(ms->hi), pagevec_pages_for(len), (unsigned long long)off, rc, ar_strerror(rc));
            pagevec_fini(&v);
            return rc;
        }
        uint32_t count = uint32_t(v.count);
        rc = t->alloc_pages(t, &v);
        if (rc) {
            uint64_t at = v.pages[0]->offset;
            vol_suffix vs(t, at);
            evl_log(EVL_LOG_ERR, "lsm#%u: %s Unable to write golomb chunk lvl %d %u@%llu%s: %d %s", t->ar_nr,
                    t->name, int(ms->hi), count, (unsigned long long)at, vs.str(), rc, ar_strerror(rc));
            pagevec_fini(&v);
            return rc;
        }
        // Only the first page number and the count are kept, which relies on alloc_pages placing
        // the pages of one chunk consecutively.
        uint64_t first = v.pages[0]->offset / AR_PAGE_SIZE;
        pagevec_fini(&v);
        // The merge state lists each chunk as it was allocated, while the builder's list joins
        // neighbours, which keeps the header record short.
        lsm_extent_list_add(&ms->written, first, count);
        extent_join(&b->exts, first, count);
        pages += count;
    }
    // Holds only if each chunk but the last fills its pages completely, the layout that
    // lsm_golomb_ctree_read assumes when it computes lengths.
    evl_assert(pages == pages_for(b->size));

    // The index takes the encoded buffer over.
    b->index = golomb_index_create(&b->enc, b->items, LSM_GOLOMB_STEP);
    evl_assert(b->index);
    return 0;
}

void lsm_golomb_merge_finish(lsm_tree *t, lsm_merge_state *ms) {
    auto *b = static_cast<builder *>(ms->filter);
    // Records are swapped while the tree lock is held, so that no lookup sees a level's new tree
    // with its old filter.
    evl_assert(evl_co_rwlock_is_locked(&t->lock));
    lsm_golomb_level *target = record(t, ms->hi);
    // Has to be read before the loop, which resets the target's record as well.
    bool was_loaded = target->index != nullptr;
    for (uint32_t l = std::max(ms->lo, LSM_FIRST_DISK_LEVEL); l <= ms->hi; l++) {
        lsm_golomb_level *r = record(t, l);
        evl_assert(!evl_co_mutex_is_locked(&r->mutex));
        reset_record(t, r);  // its pages were queued for freeing by the flush
    }
    // Nothing was written, so the merged levels simply keep their empty records.
    if (b->items == 0) {
        if (was_loaded)
            evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s set %d-%d golomb filter to none", t->ar_nr, t->name, int(ms->lo),
                    int(ms->hi));
        return;
    }
    evl_assert(b->index);
    target->size = b->size;
    target->nr = b->items;
    target->limit = b->limit;
    target->hash_shift = b->shift;
    // The list is handed over by plain copy and the builder's is emptied at once; otherwise
    // hook_state_free would free the array the record now uses.
    target->exts = b->exts;
    b->exts = {};
    install_index(t, target, b->index);
    b->index = nullptr;
    evl_log(EVL_LOG_DEBUG7,
            "lsm#%u: %s set %d-%d golomb filter %p limit=%llx>>%llu size=%llu nr=%llu/%llu bytes=%.2f exts=%llu",
            t->ar_nr, t->name, int(ms->lo), int(ms->hi), static_cast<void *>(target->index),
            (unsigned long long)target->limit, (unsigned long long)target->hash_shift,
            (unsigned long long)target->size, (unsigned long long)target->nr, (unsigned long long)ms->entries,
            double(target->size) / double(target->nr), (unsigned long long)target->exts.nr);
}

// Hands a level's filter to the next level without reading or writing its pages. Only the record
// changes place, which works because the set does not depend on its level number.
int lsm_golomb_move(lsm_tree *t, uint32_t from, uint32_t to) {
    evl_assert(from >= LSM_FIRST_DISK_LEVEL && to == from + 1);
    lsm_golomb_level *src = record(t, from);
    lsm_golomb_level *dst = record(t, to);
    evl_assert(!dst->index);
    evl_assert(!evl_co_mutex_is_locked(&src->mutex) && !evl_co_mutex_is_locked(&dst->mutex));
    // Leftover pages of the target are freed before the source is touched, so a failure leaves the
    // source level's filter in place.
    if (dst->exts.nr) {
        evl_log(EVL_LOG_INFO, "lsm#%u: %s force cleanup of golomb filter %d", t->ar_nr, t->name, int(to));
        if (int rc = lsm_golomb_ctree_free(t, to, dst))
            return rc;
    }
    if (src->index)
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s move golomb filter %d to %d", t->ar_nr, t->name, int(from), int(to));
    reset_record(t, dst);
    dst->index = src->index;
    // The charge travels with the index and the cache account is left alone, since the memory in
    // use stays the same.
    dst->charged = src->charged;
    dst->size = src->size;
    dst->nr = src->nr;
    dst->limit = src->limit;
    dst->hash_shift = src->hash_shift;
    dst->exts = src->exts;
    // These three are cleared before the reset, which would otherwise free the index and the list
    // that dst now owns.
    src->index = nullptr;
    src->charged = 0;
    src->exts = {};
    reset_record(t, src);
    return 0;
}

// ---- Header records -----------------------------------------------------------------------------------

void lsm_golomb_tree_sb2bq(const lsm_tree *t, bufqueue *bq) {
    if (!t || !t->golomb)
        return;
    for (uint32_t i = 0; i < LSM_GOLOMB_LEVELS; i++) {
        const lsm_golomb_level &r = t->golomb->levels[i];
        // Levels without pages get no record, so the output is a plain sequence of records, each
        // followed by its own extents, with no count in front.
        if (r.exts.nr == 0)
            continue;
        evl_assert(r.hash_shift <= UINT8_MAX);
        lsm_golomb_rec_disk rec;
        rec.level = uint8_t(i);
        rec.hash_shift = uint8_t(r.hash_shift);
        be64_put(rec.size_be, r.size);
        be64_put(rec.limit_be, r.limit);
        be64_put(rec.nr_be, r.nr);
        be32_put(rec.nr_exts_be, r.exts.nr);
        bufqueue_put_copy(bq, &rec, sizeof rec);
        for (uint32_t e = 0; e < r.exts.nr; e++) {
            lsm_golomb_ext_disk ext;
            be64_put(ext.first_be, r.exts.ext[e].first);
            be32_put(ext.count_be, r.exts.ext[e].count);
            bufqueue_put_copy(bq, &ext, sizeof ext);
        }
    }
}

int lsm_golomb_tree_sb_load(lsm_tree *t, uint32_t file_id, const uint8_t *buf, uint32_t len) {
    // Without a filter table the records are still checked to the end, then skipped.
    lsm_golomb *g = t ? t->golomb : nullptr;
    uint32_t pos = 0;
    while (pos < len) {
        uint32_t left = len - pos;
        if (left < LSM_GOLOMB_REC_SIZE) {
            evl_log(EVL_LOG_ERR, "ar#%u: invalid golomb sb size: has %u, but %u needed", file_id, left,
                    LSM_GOLOMB_REC_SIZE);
            return AR_E_CORRUPTED;
        }
        const auto *rec = reinterpret_cast<const lsm_golomb_rec_disk *>(buf + pos);
        if (rec->level >= LSM_GOLOMB_LEVELS) {
            evl_log(EVL_LOG_ERR, "ar#%u: invalid golomb ctree level %d (must be 0-%d)", file_id,
                    int(rec->level), int(LSM_GOLOMB_LEVELS));
            return AR_E_CORRUPTED;
        }
        uint32_t nr_exts = be32_get(rec->nr_exts_be);
        // Computed in 64 bits: a damaged extent count could wrap a 32-bit product and pass the
        // length check. Once need <= left holds, it fits 32 bits again.
        uint64_t need = LSM_GOLOMB_REC_SIZE + uint64_t(nr_exts) * LSM_GOLOMB_EXT_SIZE;
        if (need > left) {
            evl_log(EVL_LOG_ERR, "ar#%u: invalid golomb sb size: has %u, but %llu needed", file_id, left,
                    (unsigned long long)need);
            return AR_E_CORRUPTED;
        }
        const uint8_t *exts = buf + pos + LSM_GOLOMB_REC_SIZE;
        uint64_t size = be64_get(rec->size_be), nr = be64_get(rec->nr_be);
        // Checked before this level's record is touched. Records accepted earlier in the buffer
        // stay loaded when a later one fails.
        if (const char *fault = record_fault(size, nr, rec->hash_shift, exts, nr_exts)) {
            evl_log(EVL_LOG_ERR, "ar#%u: invalid golomb sb lvl %d: %s (size=%llu nr=%llu shift=%u exts=%u)",
                    file_id, int(rec->level) + int(LSM_FIRST_DISK_LEVEL), fault, (unsigned long long)size,
                    (unsigned long long)nr, unsigned(rec->hash_shift), nr_exts);
            return AR_E_CORRUPTED;
        }
        // Advanced before the continue below, as the loop would otherwise stay on the same record
        // forever.
        pos += uint32_t(need);
        if (!g)
            continue;
        lsm_golomb_level *r = &g->levels[rec->level];
        // Clears what the level held before; if a level appears twice, the later record wins.
        reset_record(t, r);
        r->size = size;
        r->nr = nr;
        r->limit = be64_get(rec->limit_be);
        r->hash_shift = rec->hash_shift;
        for (uint32_t e = 0; e < nr_exts; e++) {
            const uint8_t *p = exts + size_t(e) * LSM_GOLOMB_EXT_SIZE;
            lsm_extent_list_add(&r->exts, be64_get(p), be32_get(p + 8));
        }
    }
    return 0;
}

// Prints a fragment that ends in a comma, so the caller is expected to print a further member
// after it.
void lsm_golomb_sb_print(const uint8_t *buf, uint32_t len) {
    if (len == 0) {
        printf("\"golomb\": null,");
        return;
    }
    printf("\"golomb\": [");
    uint32_t pos = 0;
    const char *sep = "";
    while (pos < len) {
        uint32_t left = len - pos;
        if (left < LSM_GOLOMB_REC_SIZE) {
            printf("%s\"error\": \"invalid golomb sb size: has %u, but %llu needed\"", sep, left,
                   (unsigned long long)LSM_GOLOMB_REC_SIZE);
            break;
        }
        const auto *rec = reinterpret_cast<const lsm_golomb_rec_disk *>(buf + pos);
        if (rec->level >= LSM_GOLOMB_LEVELS) {
            printf("%s\"error\": \"invalid level %d, must be 0-%d\"", sep, int(rec->level), int(LSM_GOLOMB_LEVELS));
            break;
        }
        uint32_t nr_exts = be32_get(rec->nr_exts_be);
        uint64_t need = LSM_GOLOMB_REC_SIZE + uint64_t(nr_exts) * LSM_GOLOMB_EXT_SIZE;
        if (need > left) {
            printf("%s\"error\": \"invalid golomb sb size: has %u, but %llu needed\"", sep, left,
                   (unsigned long long)need);
            break;
        }
        uint64_t size = be64_get(rec->size_be), nr = be64_get(rec->nr_be);
        // Unlike the loader, this dump does not run record_fault, so nr may be 0 and the average
        // needs its own guard.
        printf("%s{\"lvl\": %d, \"limit\": \"%#llx\", \"shift\": %llu, \"nr\": %llu, \"size\": %llu, "
               "\"bytes\": %.2f, \"nr_exts\": %u, \"exts\": [",
               sep, int(rec->level) + int(LSM_FIRST_DISK_LEVEL), (unsigned long long)be64_get(rec->limit_be),
               (unsigned long long)rec->hash_shift, (unsigned long long)nr, (unsigned long long)size,
               nr ? double(size) / double(nr) : 0.0, nr_exts);
        const uint8_t *exts = buf + pos + LSM_GOLOMB_REC_SIZE;
        for (uint32_t e = 0; e < nr_exts; e++) {
            const uint8_t *p = exts + size_t(e) * LSM_GOLOMB_EXT_SIZE;
            printf("%s[%llu, %u]", e ? "," : "", (unsigned long long)be64_get(p), be32_get(p + 8));
        }
        printf("]}");
        sep = ",";
        pos += uint32_t(need);
    }
    printf("],");
}

// Reads only the fixed part of one record: the number of extents is printed, the extents
// themselves are not. A level out of range gives an error and no output.
int lsm_golomb_print_sb(const char *prefix, uint64_t offset, const void *rec_buf) {
    const auto *rec = static_cast<const lsm_golomb_rec_disk *>(rec_buf);
    if (rec->level >= LSM_GOLOMB_LEVELS)
        return AR_E_CORRUPTED;
    printf("%s\"golomb\": {\"offset\": %llu, \"lvl\": %u, \"hash_shift\": %u, \"size\": %llu, "
           "\"golomb_limit\": %llu, \"nr_items\": %llu, \"nr_exts\": %u}",
           prefix, (unsigned long long)offset, unsigned(rec->level) + LSM_FIRST_DISK_LEVEL, unsigned(rec->hash_shift),
           (unsigned long long)be64_get(rec->size_be), (unsigned long long)be64_get(rec->limit_be),
           (unsigned long long)be64_get(rec->nr_be), be32_get(rec->nr_exts_be));
    return 0;
}

uint64_t lsm_golomb_tree_space_usage(const lsm_tree *t) {
    if (!t || !t->golomb)
        return 0;
    uint64_t bytes = 0;
    // Works from the records alone, so sets not loaded into memory count too. The figure comes
    // from the set's size: PAGEVEC_PAYLOAD + 1 bytes count as two pages, even if the extents hold
    // more.
    for (const lsm_golomb_level &r : t->golomb->levels)
        if (r.exts.nr)
            bytes += pages_for(r.size) * AR_PAGE_SIZE;
    return bytes;
}
