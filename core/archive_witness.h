// What the archive core calls in the witness layer: making, finishing and
// releasing the witness map ("witness"), the last of the archive's nine
// maps, flushing its open tree at a commit and its state in the header. The witness layer implements them (witness/witness_map.cpp) on its
// map object, whose tree they hand over; core reaches the witness layer
// only through this header.
//
// Threads: the archive's runtime context. Broken REQUIRES lines are fatal.
#pragma once

#include <cstdint>

struct ar_io;
struct lsm_desc;
struct lsm_tree;

// lsm_witness_map_create: a new empty witness map on `io` made from `desc`;
// returns its tree.
lsm_tree *ar_witness_map_create(ar_io *io, const lsm_desc *desc);
// lsm_witness_map_fini of the map whose tree `map` is. Suspends.
void ar_witness_map_fini(lsm_tree *map);
// lsm_witness_map_free of the map whose tree `map` is; NULL is ignored.
void ar_witness_map_free(lsm_tree *map);

// lsm_witness_tree_flush of the witness map whose tree `map` is (null:
// nothing): the open tree's changed nodes are stored. The commit calls it
// first. Suspends.
[[nodiscard]] int ar_witness_tree_flush(lsm_tree *map);
// The witness state record of the header's fixed part (11 bytes: degree,
// hash algorithm, flags, BE64 id) from the map (lsm_witness_map_state_save).
// REQUIRES: the open tree was flushed.
void ar_witness_state_save(lsm_tree *map, uint8_t *state);
// Takes the header's witness state record over (lsm_witness_map_state_load):
// an open tree gets its drafts back from the stored nodes. 0 or -5003
// (logged). Suspends.
[[nodiscard]] int ar_witness_state_load(lsm_tree *map, const uint8_t *state);
