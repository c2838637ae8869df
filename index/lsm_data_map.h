// Data map: codecs and order of its extent keys and values.
//
// The data map ("dmap", tag 'D', 31-byte keys, 10-byte values, stored
// layout in index/ext.h) tells where the bytes of every stream live: each
// entry maps an extent of a stream to the segment that holds its bytes.
// Its order: data id ascending, offset ascending, then the newest first
// (slice id descending, write sequence descending); the length takes no
// part. So the extents of one stream lie together in offset order.
//
// The map itself (lsm_dmap_create, lsm_dmap_init, lsm_dmap_add,
// lsm_dmap_del, lsm_dmap_lookup_raw, lsm_dmap_lookup_raw_le,
// lsm_dmap_end_offs) and the range view `dmap_iter` are built with the tree.
//
// Pure functions on caller-owned buffers: safe from any thread, no call
// suspends. Damaged stored data gives -5003.
#pragma once

#include "index/ext.h"
#include "index/lsm_key.h"

#include <cstdint>

// Order of two decoded extents: -1, 0 or 1.
int dmap_ext_cmp(const dmap_ext *a, const dmap_ext *b);

// The map's compare callback on stored keys: the empty key first; keys of
// other lengths than 31 (damaged) order by length, then bytewise; two
// 31-byte keys as dmap_ext_cmp. Returns -1, 0 or 1.
int lsm_dmap_key_cmp(const lsm_key *a, const lsm_key *b);

// Decode a stored key or value. Return 0, or -5003 when the length is not
// 31 or 10 (the output is then unchanged).
int lsm_key2dmap_ext(const lsm_key *key, dmap_ext *ext);
int lsm_val2dmap_ext_info(const lsm_key *val, dmap_ext_info *info);

// dmap_ext2ondisk() and dmap_ext_info2ondisk() are declared in
// <zepx/lsm_item.h>.
