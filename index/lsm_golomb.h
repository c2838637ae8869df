// Per-level Golomb filters of the dedup map.
//
// Each disk level (2..11) of a tree that carries a filter table keeps a
// Golomb-coded set of a short hash of every key in the level's tree, so
// that a selective lookup skips levels whose filter rules the key out. The
// hash of a key is its first 5 bytes as a 40-bit big-endian number h; the
// value stored for it is (h x limit) >> hash shift, which spreads a level's
// keys over about 256 values each: an absent key passes a filter about once
// in 256 tests.
//
// A filter is built by the merge that writes its level (through the tree's
// filter table of index/lsm.h, given by lsm_golomb_alloc), written to
// pages of type 5 whose extents are persisted and freed with the merge's,
// moved along with a tree that moves down unchanged, described by records
// in the archive header (item 12) and read whole on its first lookup. A
// loaded set stays in memory, charged to the page cache, until its level
// changes or the map is finished.
//
// Concurrency: coroutines of the archive's runtime context only. Filters
// are installed and moved under the tree's write lock; lookups run under its
// read lock, and the level record's mutex makes concurrent first lookups
// load a set once. Functions that may suspend say so.
//
// Errors: page read and copy failures while loading, and allocation or
// write failures while building, are returned (a merge makes them sticky).
// Header records that do not fit their item, name a level beyond the table
// or do not describe a readable set give -5003 with an error line. Broken
// REQUIRES lines are fatal.
#pragma once

#include "index/golomb.h"
#include "index/lsm.h"
#include "runtime/evl_sync.h"

#include <cstddef>
#include <cstdint>

struct bufqueue;

// Stored on disk: do not change. Big-endian.
//
// Filter pages: the encoded set in chunks of at most 0xFF800 bytes (256 page
// payloads), each chunk laid into consecutive pages of type 5, the last
// payload zero-padded. Chunks that land next to each other form one extent.
//
// Header record (item 12 holds one per level that has extents, in level
// order):
//   offset 0   u8   level index: level - 2 (0..9)
//   offset 1   u8   hash shift
//   offset 2   u64  size of the encoded set in bytes
//   offset 10  u64  limit
//   offset 18  u64  number of values in the set
//   offset 26  u32  number of extents e
//   offset 30       e extents of 12 bytes: u64 first page number, u32 page count
struct lsm_golomb_rec_disk {
    uint8_t level;
    uint8_t hash_shift;
    uint8_t size_be[8];
    uint8_t limit_be[8];
    uint8_t nr_be[8];
    uint8_t nr_exts_be[4];
};

struct lsm_golomb_ext_disk {
    uint8_t first_be[8];
    uint8_t count_be[4];
};

constexpr uint32_t LSM_GOLOMB_LEVELS = 10;            // levels 2..11
constexpr uint32_t LSM_GOLOMB_REC_SIZE = 30;
constexpr uint32_t LSM_GOLOMB_EXT_SIZE = 12;
constexpr uint32_t LSM_GOLOMB_CHUNK = 0xFF800;        // bytes per chunk of pages
constexpr uint32_t LSM_GOLOMB_STEP = 128;             // values per index group
constexpr uint64_t LSM_GOLOMB_MIN_ITEMS = 0x10000;    // a filter is sized for at least this many keys
constexpr uint32_t LSM_GOLOMB_HASH_BITS = 40;
constexpr uint64_t LSM_GOLOMB_LIMIT_MAX = 1ull << 24; // limits stay below
constexpr uint16_t LSM_GOLOMB_VERSION = 8;            // first archive format with filters

static_assert(sizeof(lsm_golomb_rec_disk) == LSM_GOLOMB_REC_SIZE);
static_assert(offsetof(lsm_golomb_rec_disk, size_be) == 2);
static_assert(offsetof(lsm_golomb_rec_disk, limit_be) == 10);
static_assert(offsetof(lsm_golomb_rec_disk, nr_be) == 18);
static_assert(offsetof(lsm_golomb_rec_disk, nr_exts_be) == 26);
static_assert(sizeof(lsm_golomb_ext_disk) == LSM_GOLOMB_EXT_SIZE);
static_assert(LSM_GOLOMB_CHUNK == 256 * 4088, "a chunk is 256 page payloads");
static_assert(LSM_FIRST_DISK_LEVEL + LSM_GOLOMB_LEVELS == LSM_MAX_LEVELS);

// The filter of one disk level. A level without a filter has size 0 and no
// extents.
struct lsm_golomb_level {
    golomb_index *index = nullptr;  // the loaded set; none until first use
    evl_co_mutex mutex;             // held while the set is loaded
    uint64_t size = 0;              // bytes of the encoded set
    uint64_t nr = 0;                // values in the set
    uint64_t limit = 0;
    uint32_t hash_shift = 0;
    lsm_extent_list exts;           // pages holding the set
    int64_t charged = 0;            // bytes of `index` charged to the page cache
};

// The filter table of a tree (`lsm_tree.golomb`).
struct lsm_golomb {
    lsm_golomb_level levels[LSM_GOLOMB_LEVELS];  // levels 2..11
    uint64_t nr_found = 0;    // filter answers "may be present"
    uint64_t nr_lookup = 0;   // filter questions
    uint64_t false_pos = 0;   // admitted levels that held no key within the bound
};

// ---- Table -----------------------------------------------------------------------------------

// Gives the tree a filter table and its filter slots (`t->filter_ops`), when
// the archive's format `version` is 8 (LSM_GOLOMB_VERSION) or more or the
// archive allows a format upgrade. REQUIRES: the tree has no table yet.
void lsm_golomb_alloc(lsm_tree *t, uint16_t version, bool allow_upgrade);

// Drops every loaded set (without freeing pages), logs the lookup counts at
// level 2 when there were lookups, frees the table and takes the filter
// slots from the tree. Called by lsm_fini; nothing without a table.
void lsm_golomb_fini(lsm_tree *t);

// Frees the filter pages of every level (stopping at the first error, which
// is returned) and resets the records. Called by lsm_clean; 0 without a
// table. Suspends (the tree's write lock, the free callback).
[[nodiscard]] int lsm_golomb_clean(lsm_tree *t);

// ---- Lookups -----------------------------------------------------------------------------------

// 1 when `level` may hold a key of 40-bit hash `hash`, 0 when it holds none,
// negative when its filter cannot be loaded. Without a table and for levels
// 0 and 1: 1. An empty disk level: 0. A level without a filter: 1. Counts
// the filter's questions and answers. Suspends on a first use (loading).
// REQUIRES: the tree's read lock held; level < 12.
[[nodiscard]] int lsm_golomb_lookup(lsm_tree *t, uint32_t level, uint64_t hash);

// Loads the set of `level` once (under the record's mutex): reads its
// extents, copies the payloads of the type-5 pages and builds the index.
// Returns 0 (also without a table or filter, or when already loaded), the
// read's error or -5003 (both logged). Suspends.
// REQUIRES: level 2..11.
[[nodiscard]] int lsm_golomb_ctree_read(lsm_tree *t, uint32_t level);

// Frees the filter pages of `level` (record `rec` of the tree's table)
// through the free callback, stopping at the first error (returned; the
// record stays), then drops the loaded set and resets the record. Nothing
// without extents. Suspends (the free callback).
// REQUIRES: every extent holds at least one page.
[[nodiscard]] int lsm_golomb_ctree_free(lsm_tree *t, uint32_t level, lsm_golomb_level *rec);

// ---- Merges -----------------------------------------------------------------------------------

// Starts the target's builder in ms->filter: sized for the entries of the
// disk levels of ms->lo..ms->hi, at least 0x10000.
void lsm_golomb_merge_init(lsm_tree *t, lsm_merge_state *ms);
// Adds a key the merge keeps, in key order.
// REQUIRES: keys in the dedup map's order (hashes never decrease).
void lsm_golomb_merge_add(lsm_tree *t, lsm_merge_state *ms, const lsm_key *key);
// Queues the old filters of levels max(lo, 2)..hi for freeing with the
// merge's visited extents, then writes the new set (when it has values)
// through the alloc callback, its extents going to ms->written. 0 or the
// error (logged). Suspends.
[[nodiscard]] int lsm_golomb_merge_flush(lsm_tree *t, lsm_merge_state *ms);
// Installs the new filter of the target and drops those of max(lo, 2)..hi.
// REQUIRES: the tree's write lock held; lsm_golomb_merge_flush returned 0.
void lsm_golomb_merge_finish(lsm_tree *t, lsm_merge_state *ms);
// A tree moved from level `from` to `from + 1` unchanged: its filter goes
// with it. Pages a stale filter of the target still holds are freed first.
// 0 or the free callback's error. Suspends (only when freeing).
// REQUIRES: the tree's write lock held; to == from + 1, both 2..11; the
// target's set not loaded.
[[nodiscard]] int lsm_golomb_move(lsm_tree *t, uint32_t from, uint32_t to);

// ---- Header records (item 12) and dumps -------------------------------------------------------------

// Appends the records of a dedup map's table: one per level with extents,
// in level order. Nothing without a map or table. The archive's
// lsm_golomb_sb2bq (core/archive_maps.h) calls it with its dedup map.
void lsm_golomb_tree_sb2bq(const lsm_tree *t, bufqueue *bq);

// Reads the records of header item 12 into the table of dedup map `t`
// (may be none); the sets themselves load on first lookup. An empty item
// loads nothing. Returns 0 or -5003 (logged with "ar#%u: " and `file_id`)
// for a record that does not fit, names a level index of 10 or more, or
// whose extents cannot hold its set (fewer pages than ceil(size / 4088), an
// extent of no pages, a size that is no whole number of 64-bit words or a
// size without values). Records are checked but kept nowhere when there is
// no map or table. The archive's lsm_golomb_sb_load calls it.
[[nodiscard]] int lsm_golomb_tree_sb_load(lsm_tree *t, uint32_t file_id, const uint8_t *buf, uint32_t len);

// Prints the records of an item 12 as JSON to standard output.
void lsm_golomb_sb_print(const uint8_t *buf, uint32_t len);

// Prints one record found at archive offset `offset` (30 bytes at `rec`)
// after `prefix`. Returns 0, or -5003 without printing when its level index
// is 10 or more.
[[nodiscard]] int lsm_golomb_print_sb(const char *prefix, uint64_t offset, const void *rec);

// Bytes the filter pages of dedup map `t` occupy: ceil(size / 4088) x 4096
// per level with extents; 0 without a map or table. The archive's
// lsm_golomb_space_usage calls it.
uint64_t lsm_golomb_tree_space_usage(const lsm_tree *t);
