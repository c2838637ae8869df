// Witness map: the LSM map ("witness", tag 'n') that stores Merkle trees
// over item hashes, as nodes keyed by their node id.
//
// This module holds the map object and its key order. The object is an
// `lsm_tree` followed by the tree geometry (degree, fanout, id mask), the
// hash algorithm and size, and the bounds of the open tree; the drafts of
// the open tree and the cache of sealed roots join with the tree code.
//
// Threads: the map is used from coroutines of the archive's runtime
// context; `mutex` serialises changes of the open tree. The key order is a
// pure function, safe from any thread.
#pragma once

#include "index/lsm.h"
#include "index/lsm_key.h"
#include "runtime/evl_sync.h"

#include <cstdint>
#include <type_traits>

struct ar_io;

// Stored on disk: do not change. Big-endian.
//
// Key, 8 bytes: the node id. A node owns the fanout ids from id AND NOT
// id mask; the slot ids of leaves are item ids.
constexpr uint32_t WITNESS_KEY_SIZE = 8;

constexpr uint8_t WITNESS_DEGREE_DEFAULT = 2;
constexpr uint8_t WITNESS_DEGREE_MAX = 5;
constexpr uint8_t WITNESS_HASH_ALG = 2;       // the 32-byte digest
constexpr uint16_t WITNESS_HASH_SIZE = 32;

struct lsm_witness_map {
    lsm_tree tree;
    uint8_t degree;       // fanout = 2 << degree
    uint8_t fanout;       // slots per node
    uint8_t id_mask;      // fanout - 1
    uint8_t hash_alg;
    uint16_t hash_size;   // bytes of every slot and root hash
    uint64_t first_id;    // of the open tree; lower ids belong to sealed trees
    uint64_t last_id;     // last item of the open tree; 0: no item
    evl_co_mutex mutex;   // serialises add, add-ref, delete, copy and seal
};
static_assert(std::is_standard_layout_v<lsm_witness_map>, "the tree must be pointer-interconvertible with the map");

// The map whose tree `t` is. REQUIRES: `t` was made by lsm_witness_map_create.
inline lsm_witness_map *lsm_witness_map_of(lsm_tree *t) { return reinterpret_cast<lsm_witness_map *>(t); }

// The byte size of a hash of `alg`: 32 for algorithm 2, else 0 (unknown).
uint16_t lsm_witness_hash_size(uint8_t alg);

// A new empty map on `io`: degree 2 (fanout 8), hash algorithm 2 with its
// 32-byte hash, the open tree starting at id 8, no item; the tree made by
// lsm_init from `desc` (name, tag, callbacks, context) with variable key and
// value sizes and lsm_witness_map_cmp_fn. Finish with lsm_witness_map_fini,
// release with lsm_witness_map_free.
lsm_witness_map *lsm_witness_map_create(ar_io *io, const lsm_desc *desc);
// Finishes the tree (lsm_fini). Suspends.
void lsm_witness_map_fini(lsm_witness_map *map);
// Releases the object. NULL is ignored.
// REQUIRES: lsm_witness_map_fini was called (or the map was never used);
// the mutex is free.
void lsm_witness_map_free(lsm_witness_map *map);

// The map's order: keys of different lengths by length (the empty key
// first), two 8-byte keys as unsigned big-endian numbers, other keys of
// equal length (damaged) bytewise. Returns -1, 0 or 1.
int lsm_witness_map_cmp_fn(const lsm_key *a, const lsm_key *b);
