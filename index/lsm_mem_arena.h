// Memory of sealed sorted arrays (arr_mem_tree_seal, index/lsm_mem.h).
//
// Sealed arrays are the decoded nodes of the disk levels: many of them,
// read at random, each through a few cache lines. Their blocks come from
// chunks of 2 MiB laid on 2 MiB boundaries; once the arena holds more than
// LSM_MEM_ARENA_SMALL_CHUNKS of them, the system is asked for transparent
// huge pages for every further chunk, so that a lookup that reaches a node
// costs no page-table walk (a small arena keeps small pages: a huge page is
// committed whole at its first touch). A chunk serves one size class;
// freed blocks are reused within their chunk, and a chunk whose blocks are
// all free goes back to the system, except one spare per class.
//
// Threads: any; one mutex guards the chunks. No call suspends.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest block the arena serves.
constexpr size_t LSM_MEM_ARENA_MAX_BLOCK = 32768;
// Chunks of small pages before huge pages are asked for.
constexpr uint64_t LSM_MEM_ARENA_SMALL_CHUNKS = 8;

// A block of at least `size` bytes, 64-byte aligned, or NULL when the size
// is above LSM_MEM_ARENA_MAX_BLOCK or no chunk could be had (the caller
// then takes memory elsewhere).
void *lsm_mem_arena_alloc(size_t size);

// Frees a block of lsm_mem_arena_alloc. NULL is ignored.
void lsm_mem_arena_free(void *block);

struct lsm_mem_arena_stats {
    uint64_t chunks;  // held from the system, spares included
    uint64_t huge;    // of them with huge pages asked for
    uint64_t blocks;  // in use
};
lsm_mem_arena_stats lsm_mem_arena_get_stats();
