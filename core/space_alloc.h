// Page space allocator of an archive.
//
// Placeholder: holds the byte totals that the space accounting reads and the
// two mutexes; the allocator grows it (reuse cache, pending and in-flight
// ranges, tails, statistics). Counted in 4096-byte pages except where a
// field says bytes.
#pragma once

#include "runtime/evl_sync.h"

#include <cstdint>

struct ar_space {
    evl_co_mutex lock;           // allocator mutex
    evl_co_mutex write_lock;     // archive write mutex, held by allocating callers
    uint32_t min_cached_ext;     // pages
    uint32_t cache_limit;        // entries of the reusable-extent cache
    uint64_t unused_bytes;       // unused-space entries with flag 0
    uint64_t deallocated_bytes;  // unused-space entries with flag 1
};

struct archive;

// Both mutexes, minimum cached extent 256 pages, cache limit 2133 entries.
void ar_alloc_init(archive *ar);
