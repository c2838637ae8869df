// Segment map: its stored key and packed value, their codecs, and the id
// order.
//
// The segment map ("segment_map", tag 'S', 8-byte keys, 32-byte values)
// records per segment id where the segment's pages lie, how many data-map
// extents refer to it, its cache level and its digest. Its order
// (lsm_segment_cmp_fn) compares the low 32 bits of the ids first and the
// high 32 bits after: ids that fit in 32 bits sort numerically, larger ids
// interleave by their low half.
//
// The codecs and the order are pure functions on caller-owned buffers: safe
// from any thread, no call suspends. The map operations (lsm_segment_add,
// lsm_segment_del, lsm_segment_find) run in coroutines of the tree's
// context, suspend, and return the tree's errors unchanged. Broken REQUIRES
// lines are fatal; damaged stored data gives -5003.
#pragma once

#include "index/lsm_key.h"

#include <cstddef>
#include <cstdint>

struct ar_io;
struct lsm_desc;
struct lsm_tree;

// Stored on disk: do not change. Big-endian.
//
// Key, 8 bytes: the segment id (never 0).
//
// Value, 32 bytes:
//   offset 0   u64  size in pages << 56 | first page (bits 55..0)
//   offset 8   u32  cache level << 30 | reference count (bits 29..0)
//   offset 12  20 bytes  segment digest
struct segment_info_ondisk {
    uint8_t pages_first[8];
    uint8_t level_refs[4];
    uint8_t hash[20];
};

constexpr uint32_t SEGMENT_KEY_SIZE = 8;
constexpr uint32_t SEGMENT_VAL_SIZE = 32;
constexpr uint32_t SEGMENT_HASH_SIZE = 20;

constexpr size_t SEGMENT_VAL_OFF_PAGES_FIRST = 0;
constexpr size_t SEGMENT_VAL_OFF_LEVEL_REFS = 8;
constexpr size_t SEGMENT_VAL_OFF_HASH = 12;

constexpr unsigned SEGMENT_PAGES_SHIFT = 56;
constexpr unsigned SEGMENT_LEVEL_SHIFT = 30;
constexpr uint64_t SEGMENT_FIRST_PAGE_LIMIT = 1ull << SEGMENT_PAGES_SHIFT;  // first page below
constexpr uint32_t SEGMENT_PAGES_MAX = 0xFF;
constexpr uint32_t SEGMENT_REFS_MAX = 0x3FFFFFFF;
constexpr uint8_t SEGMENT_CACHE_LEVEL_MAX = 3;

static_assert(sizeof(segment_info_ondisk) == SEGMENT_VAL_SIZE);
static_assert(offsetof(segment_info_ondisk, pages_first) == SEGMENT_VAL_OFF_PAGES_FIRST);
static_assert(offsetof(segment_info_ondisk, level_refs) == SEGMENT_VAL_OFF_LEVEL_REFS);
static_assert(offsetof(segment_info_ondisk, hash) == SEGMENT_VAL_OFF_HASH);
static_assert(SEGMENT_VAL_OFF_HASH + SEGMENT_HASH_SIZE == SEGMENT_VAL_SIZE);
static_assert(uint64_t(SEGMENT_PAGES_MAX) << SEGMENT_PAGES_SHIFT >> SEGMENT_PAGES_SHIFT == SEGMENT_PAGES_MAX);
static_assert(SEGMENT_REFS_MAX == (1u << SEGMENT_LEVEL_SHIFT) - 1);
static_assert(uint32_t(SEGMENT_CACHE_LEVEL_MAX) << SEGMENT_LEVEL_SHIFT >> SEGMENT_LEVEL_SHIFT == SEGMENT_CACHE_LEVEL_MAX);

// A decoded segment-map value.
struct ar_segment_info {
    uint64_t first_page;  // page number (byte offset / 4096) of the first page
    uint32_t ref_count;   // data-map extents that refer to the segment
    uint32_t nr_pages;    // size in pages
    uint8_t hash[SEGMENT_HASH_SIZE];
    uint8_t cache_level;  // the level the segment was written with
};

// Writes the stored key of `id` (8 bytes). REQUIRES: id != 0.
void segment_id2ondisk(uint8_t *buf, uint64_t id);

// Writes the stored value of `info` (32 bytes).
// REQUIRES: first_page < 2^56, nr_pages <= 255, ref_count <= 0x3FFFFFFF,
// cache_level <= 3.
void segment_info2ondisk(uint8_t *buf, const ar_segment_info *info);

// Decode a stored key or value. Return 0, or -5003 when the length is not
// 8 or 32 (the output is then unchanged).
[[nodiscard]] int lsm_key2segment_id(uint64_t *id, const lsm_key *key);
int lsm_val2segment_info(ar_segment_info *info, const lsm_key *val);

// The map's compare callback: keys of different lengths order by length
// (the empty key first); two 8-byte keys by the low 32 bits of the ids, then
// the high 32 bits, both unsigned; other equal lengths (damaged) bytewise.
// Returns -1, 0 or 1.
int lsm_segment_cmp_fn(const lsm_key *a, const lsm_key *b);

// --- map operations ---

// A new segment map from `desc` (name, tag, callbacks and levels) with key
// size 8, value size 32 and lsm_segment_cmp_fn, made by lsm_create: release
// with lsm_fini and lsm_free. REQUIRES: those of lsm_init.
lsm_tree *lsm_segment_map_create(ar_io *io, const lsm_desc *desc);

// Adds or replaces the entry of segment `id`. Returns the result of
// lsm_add. Suspends.
// REQUIRES: id != 0; `info` within the widths of segment_info2ondisk.
[[nodiscard]] int lsm_segment_add(lsm_tree *t, uint64_t id, const ar_segment_info *info);

// Writes the tombstone of segment `id`. Returns the result of lsm_del.
// Suspends. REQUIRES: id != 0.
[[nodiscard]] int lsm_segment_del(lsm_tree *t, uint64_t id);

// Looks segment `id` up over all levels: > 0 with *info set when found, 0
// when not (and at once, without a lookup, for id 0), < 0 the lookup's
// error (*info unchanged). Suspends.
[[nodiscard]] int lsm_segment_find(lsm_tree *t, uint64_t id, ar_segment_info *info);
