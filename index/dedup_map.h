// Dedup map: which stored segments may hold the same data as a new one.
//
// For every deduplicable segment the map ("dedup", tag 'd') records the first
// 5 bytes of the segment's 20-byte digest with a 32-bit locality id of the
// segment. A prefix lookup lists the ids of the candidates in id order; the
// caller checks them against the segment map and the full digest. The map
// is an lsm_tree with 9-byte keys and empty values and the only one with
// per-level Golomb filters (index/lsm_golomb.h), so that looking up a new
// digest reads no tree pages of levels that cannot hold its prefix.
//
// Concurrency: as for every map, coroutines of the archive's runtime context
// only; positionings and steps hold the tree's read lock. A dedup iterator
// belongs to one coroutine at a time and is released before the map is
// finished.
//
// Results: lookups give 1 found, 0 none, negative errors of the tree
// (unchanged); updates 0 or the tree's error. All calls but the key codec
// and compare may suspend. Broken REQUIRES lines are fatal.
#pragma once

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_key.h"

#include <cstdint>

struct ar_io;

// Stored on disk: do not change.
//
// Key (9 bytes): offset 0, the first 5 bytes of the segment digest; offset
// 5, the locality id as a big-endian u32. Value: empty.
//
// Order: the empty key first; then the 5 digest bytes as a 40-bit
// big-endian number; then the id bytes (the order of the ids). Entries of
// one prefix are adjacent and in id order, and the filter hash (the first
// 5 bytes) never decreases along the map.
constexpr uint32_t DEDUP_PREFIX_SIZE = 5;
constexpr uint32_t DEDUP_KEY_SIZE = 9;
constexpr uint8_t DEDUP_MAP_TAG = 'd';

// A cursor over the ids of one digest prefix.
struct dedup_map_iter {
    uint64_t id = 0;  // id of the current entry
    lsm_iter it;
};

// The map's key order (lsm_cmp_fn).
int dedup_map_key_cmp(const lsm_key *a, const lsm_key *b);

// The filter hash of a key: its first 5 bytes as a 40-bit big-endian
// number (bytes a shorter key lacks count as 0). REQUIRES: key->len > 0.
uint64_t dedup_golomb_val(const lsm_key *key);

// Builds the key of (digest prefix, low 32 bits of id) into `out`.
void dedup_map_key(const uint8_t *digest, uint64_t id, uint8_t out[DEDUP_KEY_SIZE]);

// A new dedup map on `io`: sets key size 9, value size 0 and the key order
// in `desc`, makes the tree and gives it a filter table (lsm_golomb_alloc
// with the archive's format version and upgrade permission).
// Release with dedup_map_fini. REQUIRES: desc->name set.
lsm_tree *dedup_map_create(ar_io *io, lsm_desc *desc, uint16_t version, bool allow_upgrade);
// lsm_fini and release. NULL is ignored. Suspends.
void dedup_map_fini(lsm_tree *map);

// Records (lsm_add) or deletes (lsm_del, a tombstone) the key of the first
// 5 bytes of `digest` and the low 32 bits of `id`. Suspends.
// REQUIRES: digest holds at least 5 bytes.
[[nodiscard]] int dedup_map_add(lsm_tree *map, const uint8_t *digest, uint64_t id);
int dedup_map_del(lsm_tree *map, const uint8_t *digest, uint64_t id);

// Sets up and releases the inner iterator (all levels, tombstones hidden).
void dedup_map_iter_init(lsm_tree *map, dedup_map_iter *it);
void dedup_map_iter_release(dedup_map_iter *it);

// Positions on the smallest id recorded for the 5-byte prefix of `digest`,
// asking every disk level's filter first: 1 with it->id set, 0 when the
// prefix has none, negative on error. Suspends.
// REQUIRES: digest holds at least 5 bytes.
[[nodiscard]] int dedup_map_lookup_ge(dedup_map_iter *it, const uint8_t *digest);
// The next id of the same prefix (no filters asked): 1 with it->id set, 0
// when there is none, negative on error. Suspends.
[[nodiscard]] int dedup_map_lookup_next(dedup_map_iter *it);

// 1 when the key of (digest prefix, id) exists, 0 otherwise, negative on
// error; a fresh iterator without filters. Suspends.
[[nodiscard]] int dedup_map_lookup_pair(lsm_tree *map, const uint8_t *digest, uint64_t id);
