// Unused-space map: which pages of the archive's linear space hold nothing
// the current commit needs.
//
// The map ("umap", tag 'U') is an LSM tree whose keys are page ranges and
// whose values are empty. Each entry is an extent of pages with the commit
// sequence at which it became unused and a flag (freed space, or padding the
// allocator gave up); a tombstone records that the pages of an older extent
// are in use again. Overlapping extents compare equal, so each write first
// edits the active in-memory level until it holds no overlap, gluing
// touching extents of equal attributes. The overlay iterator
// (`lsm_umap_iter`) walks all levels at once and gives each page the state
// of the newest level that covers it. All offsets and lengths count 4096-byte
// pages.
//
// Concurrency: calls run in coroutines of the archive's context. Writes
// edit c0 under the tree's write lock (lsm_update_c0), so a lookup waiting
// for a page read never meets a half-edited c0; the caller serialises writes
// of one map (the allocator's mutex). Lookups hold the read lock for one call
// only; a merge that replaces levels in between is noticed by the levels'
// generations. A long walk yields every LSM_ITER_YIELD_STEPS cursor steps.
// Extent memtrees made by umap_mem_tree_init belong to their owner, who
// serialises all calls on them; their calls never suspend.
//
// Errors: lsm_add's and the level cursors' errors come back unchanged;
// damaged stored data gives -5003 with an error line. A length that does
// not fit in 31 bits, an extent longer than a memtree's maximum and a merged
// piece longer than the map's maximum are fatal invariant checks.
#pragma once

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_key.h"
#include "index/lsm_mem.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct ar_io;

// Stored on disk: do not change. Big-endian.
//
// Key, 20 bytes (the value is empty; a deletion is the key's tombstone
// mark, not a key byte):
//   offset 0   u64  first page
//   offset 8   u64  commit sequence
//   offset 16  u32  flag << 31 | length in pages (bits 30..0)
//
// Unused-extent record of the archive header, 21 bytes: the key, then
//   offset 20  u8   deleted (0 or 1)
struct umap_ext_ondisk {
    uint8_t offset[8];
    uint8_t seq[8];
    uint8_t len[4];
};

struct umap_ext_rec {
    umap_ext_ondisk key;
    uint8_t deleted;
};

constexpr size_t UMAP_EXT_OFF_OFFSET = 0;
constexpr size_t UMAP_EXT_OFF_SEQ = 8;
constexpr size_t UMAP_EXT_OFF_LEN = 16;
constexpr uint32_t UMAP_EXT_ONDISK_SIZE = 20;
constexpr uint32_t UMAP_EXT_REC_SIZE = 21;

constexpr uint32_t UMAP_LEN_MASK = 0x7FFFFFFF;     // bits 30..0 of the length word
constexpr uint32_t UMAP_FLAG_SHIFT = 31;

static_assert(sizeof(umap_ext_ondisk) == UMAP_EXT_ONDISK_SIZE);
static_assert(offsetof(umap_ext_ondisk, offset) == UMAP_EXT_OFF_OFFSET);
static_assert(offsetof(umap_ext_ondisk, seq) == UMAP_EXT_OFF_SEQ);
static_assert(offsetof(umap_ext_ondisk, len) == UMAP_EXT_OFF_LEN);
static_assert(sizeof(umap_ext_rec) == UMAP_EXT_REC_SIZE);

// umap_ext.flag
enum : uint8_t {
    UMAP_FLAG_UNUSED = 0,       // freed space: reusable once its commit is old enough
    UMAP_FLAG_DEALLOCATED = 1,  // padding the allocator gave up: reusable at once
};

// The map's maximum entry length unless its descriptor gives another.
constexpr uint32_t UMAP_MAX_EXT_LEN_DEFAULT = 0x3FFFFFFF;

// Merge thresholds (levels 0 and 1, factor per further level) and the
// throttle limit: writers are never held back by this map.
constexpr uint64_t UMAP_MERGE_BASE = 0x40000;
constexpr uint32_t UMAP_MERGE_FACTOR = 8;
constexpr uint32_t UMAP_THROTTLE_LIMIT = 0xFFFFFFFF;

// A decoded entry, or a piece of one.
struct umap_ext {
    uint64_t offset;   // first page
    uint32_t len;      // pages, at most the map's maximum entry length
    uint64_t seq;      // commit sequence when the extent was recorded
    uint8_t deleted;   // the pages are in use again
    uint8_t flag;      // UMAP_FLAG_*
};

// The map object: the tree, then the two sequence numbers the header code
// sets after each commit.
struct lsm_umap {
    lsm_tree tree;
    uint64_t commit_seq;  // stamped on new entries
    // Entries with flag 0 whose commit sequence is below it may be reused;
    // merges never glue entries on different sides of it.
    uint64_t reuse_seq;
};
static_assert(std::is_standard_layout_v<lsm_umap>, "the tree must be pointer-interconvertible with the map");

// The map whose tree `t` is. REQUIRES: `t` was set up by lsm_umap_init.
inline lsm_umap *lsm_umap_of(lsm_tree *t) { return reinterpret_cast<lsm_umap *>(t); }

// ---- Codecs and order -------------------------------------------------------------------------

// Writes the 20-byte key of `ext` (its deleted flag is not part of it).
// REQUIRES: ext->len fits in 31 bits; ext->flag is 0 or 1.
void umap_ext2ondisk(const umap_ext *ext, uint8_t *buf);

// Decodes a 20-byte key; `deleted` comes from the key's tombstone mark.
// Returns 0, or -5003 (logged) when the key is not 20 bytes long (`ext` is
// then unchanged).
[[nodiscard]] int lsm_key2umap_ext(const lsm_key *key, umap_ext *ext);

// A heap `lsm_key` (descriptor and 20 key bytes in one block, freed with
// evl_free) holding the key of `ext`, its tombstone mark set from
// ext->deleted. REQUIRES: as umap_ext2ondisk.
lsm_key *lsm_alloc_umap_key(const umap_ext *ext);

// Range order of two extents: 1 when a begins at or past b's end, 0 when
// they overlap (a's end lies past b's offset), else -1. Attributes take no
// part. A 0-length probe at page p equals an extent that strictly contains
// p and sorts before one that begins at p.
int umap_ext_cmp(const umap_ext *a, const umap_ext *b);

// The map's compare callback: keys of different lengths order by length
// (the empty key first); two 20-byte keys as umap_ext_cmp; other keys of
// equal length (damaged) bytewise. Returns -1, 0 or 1.
int lsm_umap_key_cmp(const lsm_key *a, const lsm_key *b);

// ---- The map ------------------------------------------------------------------------------------

// Makes `map` a new empty unused-space map on `io` from `desc` (name, tag,
// callbacks, context, level count, maximum entry length: 0 selects
// UMAP_MAX_EXT_LEN_DEFAULT) with key size 20, value size 0, compare
// lsm_umap_key_cmp, merge function lsm_umap_merge, thresholds
// (UMAP_MERGE_BASE, UMAP_MERGE_FACTOR), throttle limit UMAP_THROTTLE_LIMIT,
// and both sequences 0.
// REQUIRES: desc->max_ext_len at most UMAP_LEN_MASK; lsm_init's REQUIRES.
void lsm_umap_init(lsm_umap *map, ar_io *io, const lsm_desc *desc);

// A new map made with lsm_umap_init; release with lsm_fini and lsm_free
// of &map->tree.
lsm_umap *lsm_umap_create(ar_io *io, const lsm_desc *desc);

// Records pages [start, end) as unused with `flag`, cut into extents of at
// most the maximum entry length, each stamped with map->commit_seq and
// written in turn (lsm_umap_write). Returns 0 or the first error; what was
// written before it stays. An empty range writes nothing. Suspends.
// REQUIRES: start <= end; flag is 0 or 1.
[[nodiscard]] int lsm_umap_add(lsm_umap *map, uint64_t start, uint64_t end, uint8_t flag);

// Records the pages of `ext` (offset, len) as in use again: written with
// deleted set, flag 0 and map->commit_seq. Returns as lsm_umap_write.
[[nodiscard]] int lsm_umap_del(lsm_umap *map, const umap_ext *ext);

// The write path of both: under the tree's write lock, removes from c0
// every entry that touches or overlaps `ext`, gluing those with its deleted
// flag, flag and commit sequence into the range to write and putting back
// the parts of the others outside `ext`; then writes the range in pieces of
// at most the maximum entry length with ext's attributes (tombstones when
// deleted). c0 never holds overlapping entries. Returns 0, lsm_add's errors
// (nothing is written then), or -5003 (logged) when the tree's maximum entry
// length, as a damaged superblock may give it, is 0 or over 31 bits.
// Suspends. REQUIRES: ext->len > 0; the end of ext fits in 64 bits;
// ext->flag is 0 or 1.
[[nodiscard]] int lsm_umap_write(lsm_umap *map, const umap_ext *ext);

// The map's merge function: merges levels lo..hi through an overlay
// iterator, gluing neighbouring pieces (try_to_glue_extents) and dropping
// deleted pieces when the target is the deepest tree. Returns as
// lsm_merge_fini, or -5003 (made sticky) for a damaged maximum entry length.
[[nodiscard]] int lsm_umap_merge(lsm_tree *t, uint32_t lo, uint32_t hi);

// Glues `q` onto `p` when both have the same deleted flag and flag, their
// commit sequences lie on the same side of map->reuse_seq, their lengths add
// up to at most the maximum entry length and `p` ends where `q` begins:
// then p's length grows by q's, p takes the larger commit sequence, and the
// result is true. REQUIRES: the maximum entry length is not 0.
bool try_to_glue_extents(const lsm_umap *map, umap_ext *p, const umap_ext *q);

// ---- Extent memtrees ------------------------------------------------------------------------------

// An empty red-black memtree with the range order and maximum entry length
// `max_len`. REQUIRES: 0 < max_len <= UMAP_LEN_MASK.
void umap_mem_tree_init(lsm_mem_tree *mt, uint32_t max_len);

// Puts `ext` into the memtree as free (add) or deleted (del), with the
// overlap editing of lsm_umap_write and ext's own commit sequence and flag,
// in pieces of at most the memtree's maximum entry length.
// REQUIRES: as lsm_umap_write; `mt` made by umap_mem_tree_init, or a map's
// c0 edited under the tree's write lock with level 0's generation
// incremented afterwards (what lsm_update_c0 does), so that no lookup meets
// freed entries.
void umap_mem_tree_add(lsm_mem_tree *mt, const umap_ext *ext);
void umap_mem_tree_del(lsm_mem_tree *mt, const umap_ext *ext);

// The first non-deleted extent that ends after `page`: 1 with it clipped to
// [max(its offset, page), min(its end, to)) in *out; 0 when `page` lies
// outside [from, to), when there is none, or when it begins at or past `to`.
// REQUIRES: the memtree holds 20-byte keys only.
[[nodiscard]] int umap_mem_tree_lookup_ge(lsm_mem_tree *mt, uint64_t page, uint64_t from, uint64_t to, umap_ext *out);

// Adds `ext` as one key (tombstone mark from ext->deleted) with an empty
// value. REQUIRES: ext->len at most the memtree's maximum entry length.
void lsm_mem_tree_ext_add(lsm_mem_tree *mt, const umap_ext *ext);

// ---- Header records -------------------------------------------------------------------------------

// Bytes of n records.
constexpr uint32_t ext_ondisk_size(uint32_t n) { return n * UMAP_EXT_REC_SIZE; }

// The records of n extents in a new buffer (release with evl_free) and its
// size in *size; NULL and 0 for n = 0.
// REQUIRES: every extent as umap_ext2ondisk, never both deleted and flag 1.
uint8_t *lsm_umap_mem_tree_pack(const umap_ext *exts, uint32_t n, uint32_t *size);

// Replays header records into the map through lsm_umap_write, in order,
// stopping at the first error. Returns 0, that error, or -5003 (logged,
// nothing written) for a size that is not a multiple of 21 ("lsm#%u: %s
// Invalid umap mem tree size %u: must be a multiple of %u") or a damaged
// record (length 0, an end past 64 bits, deleted with flag 1). Suspends.
[[nodiscard]] int lsm_umap_mem_tree_read(lsm_umap *map, const uint8_t *buf, uint32_t size);

// Prints the records as a JSON array to standard output. Returns 0, or
// -5003 when a trailing part shorter than a record is left (printed as an
// "error" object).
[[nodiscard]] int lsm_umap_dump(const uint8_t *buf, uint32_t size);

// ---- Overlay iterator -------------------------------------------------------------------------------

// A walk over levels first..last in page order. Each level cursor stands on
// an entry; `consumed` of its level says how many of the entry's pages are
// behind the walk, so the level's position is the entry's offset plus that.
// A piece is the longest run of pages from the smallest position on that
// one level decides: the newest level covering a page wins.
struct lsm_umap_iter {
    umap_ext ext = {};                 // the current piece
    uint8_t skip_deleted = 0;          // deleted pieces are stepped over
    // The key of the cursor that yields the piece (its address only says
    // that there is one); null: no piece.
    const lsm_key *key = nullptr;
    lsm_tree *t = nullptr;
    uint32_t first_level = 0;
    uint32_t last_level = 0;
    lsm_ctree_cursor cursors[LSM_MAX_LEVELS];
    uint32_t consumed[LSM_MAX_LEVELS] = {};
    uint32_t steps = 0;                // cursor steps since the last yield
};

// An iterator over levels 0 to the maximum - 1 that skips deleted pieces.
// Counts itself among the tree's open iterators.
void lsm_umap_iter_init(lsm_tree *t, lsm_umap_iter *it);
// The general form: levels first..last; deleted pieces shown unless
// `skip_deleted`; `visit(first page, count, arg)` sees every tree page the
// cursors of levels 2 and up leave. REQUIRES: first <= last < maximum levels.
void lsm_umap_iter_init_ex(lsm_tree *t, lsm_umap_iter *it, uint32_t first_level, uint32_t last_level,
                           uint8_t skip_deleted, lsm_page_visit_fn visit, void *arg);
// Releases the level cursors (pages not reported), zeroes the consumed
// counts and clears the piece.
void lsm_umap_iter_reset(lsm_umap_iter *it);
// Resets and uncounts the iterator; nothing on one not initialised.
void lsm_umap_iter_release(lsm_umap_iter *it);

// Under the tree's read lock for the call: position on the first piece
// that ends after `page` (only free pieces when skipping deleted ones),
// clipped to [from, to) (ge_in_range), or yield the next piece of the walk
// clipped to [from, to) (next_in_range). The plain forms use [0,
// UINT64_MAX). Return 1 with it->ext set, 0 at the end, when `page` lies
// outside [from, to), or when nothing of the piece is left in the range
// (the iterator then holds no piece), < 0 on an error of the level cursors
// or -5003 (logged) for a damaged entry. Suspend.
[[nodiscard]] int lsm_umap_lookup_ge_in_range(lsm_umap_iter *it, uint64_t page, uint64_t from, uint64_t to);
int lsm_umap_lookup_next_in_range(lsm_umap_iter *it, uint64_t from, uint64_t to);
[[nodiscard]] int lsm_umap_lookup_ge(lsm_umap_iter *it, uint64_t page);
int lsm_umap_lookup_next(lsm_umap_iter *it);

// The locked steps: positioning (as ge_in_range) and one raw step past the
// current piece without skipping or clipping (1, 0 at the end, < 0).
// REQUIRES: the tree's lock held.
[[nodiscard]] int lsm_umap_lookup_selective_locked(lsm_umap_iter *it, uint64_t page, uint64_t from, uint64_t to);
int lsm_umap_lookup_next_raw(lsm_umap_iter *it);
