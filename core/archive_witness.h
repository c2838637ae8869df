// What the archive core calls in the witness layer: making, finishing and
// releasing the witness map ("witness"), the last of the archive's nine
// maps. The witness layer implements them (witness/witness_map.cpp) on its
// map object, whose tree they hand over; core reaches the witness layer
// only through this header.
//
// Threads: the archive's runtime context. Broken REQUIRES lines are fatal.
#pragma once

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
