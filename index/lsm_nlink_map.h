// Hard-link map: its stored key, codec and order.
//
// The hard-link map ("nlink_map", tag 'L', variable-length keys, empty
// values) records per item id and slice every name under which the item got
// a version in that slice. Its order (ar_link_key_cmp): item id ascending,
// slice id descending, then names by ar_link_name_cmp; the links of one item
// lie together, newest slice first.
//
// The codec and the order are pure functions on caller-owned buffers: safe
// from any thread, no call suspends. The map operation lsm_link_lookup_range
// works on a hard-link map in coroutines of its runtime context, suspends,
// and returns the tree's errors unchanged (the archive's ar_nlink_add and
// ar_nlink_del are in core/archive_maps.h). Allocation failure and broken REQUIRES lines are fatal; damaged
// stored data gives -5003.
#pragma once

#include "index/lsm_item.h"
#include "index/lsm_key.h"

#include <cstddef>
#include <cstdint>

struct lsm_iter;

// Stored on disk: do not change. Big-endian key, at least 12 bytes; the
// value is empty.
//   offset 0   u64  item id
//   offset 8   u32  slice id
//   offset 12       name bytes (key length - 12), no terminator
struct link_key_ondisk {
    uint8_t id[8];
    uint8_t slice_id[4];
    // then the name bytes
};

constexpr size_t LINK_KEY_OFF_ID = 0;
constexpr size_t LINK_KEY_OFF_SLICE = 8;
constexpr size_t LINK_KEY_OFF_NAME = 12;
constexpr uint32_t LINK_KEY_HDR_SIZE = 12;

// Longest name a link key holds: the item layer's longest name, exactly.
constexpr uint32_t LINK_KEY_NAME_MAX = LSM_KEY_MAX - LINK_KEY_HDR_SIZE;

static_assert(sizeof(link_key_ondisk) == LINK_KEY_HDR_SIZE);
static_assert(offsetof(link_key_ondisk, id) == LINK_KEY_OFF_ID);
static_assert(offsetof(link_key_ondisk, slice_id) == LINK_KEY_OFF_SLICE);
static_assert(LINK_KEY_OFF_NAME == LINK_KEY_HDR_SIZE);
static_assert(LINK_KEY_NAME_MAX == 32756);

// A decoded hard-link key; the name points into the key (not owned).
struct link_key {
    uint64_t id;
    uint32_t slice_id;
    ar_name name;
};

// A heap `lsm_key` (descriptor and bytes in one zero-filled block, freed
// with evl_free) holding the key of (item id, slice id, name).
// REQUIRES: name->len <= LINK_KEY_NAME_MAX.
lsm_key *lsm_alloc_link_key(uint64_t id, uint32_t slice_id, const ar_name *name);

// Decodes a key. Returns 0, or -5003 for a key under 12 bytes (the output
// is then unchanged).
[[nodiscard]] int lsm_key2link_key(const lsm_key *key, link_key *link);

// Names in link order: the shorter first, equal lengths by memcmp.
// Returns -1, 0 or 1.
int ar_link_name_cmp(const ar_name *a, const ar_name *b);

// The map's compare callback: the empty key first, then keys under 12 bytes
// (damaged: among themselves in byte order), then item id ascending, slice
// id descending, names by ar_link_name_cmp. Returns -1, 0 or 1.
int ar_link_key_cmp(const lsm_key *a, const lsm_key *b);

// --- map operations ---

// Positions `it` on the first link of item `id` in slice `hi` or older;
// later lsm_lookup_next calls give the item's next links, newest slice first,
// down to slice `lo`. The walk ends at the key (id, lo - 1, empty name), or
// (id, 0, empty name) when lo is 0. Returns > 0 positioned, 0 none, < 0 the
// lookup's error. Suspends.
// REQUIRES: `it` is initialised on a hard-link map.
[[nodiscard]] int lsm_link_lookup_range(lsm_iter *it, uint64_t id, uint32_t lo, uint32_t hi);
