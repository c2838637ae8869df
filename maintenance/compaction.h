// Compaction state of an archive.
//
// Placeholder: holds the fields that archive set-up initialises; compaction
// grows it (its coroutine, progress, phases).
#pragma once

#include "runtime/evl_sync.h"

#include <cstdint>

struct ar_compact_state {
    evl_co_waitqueue waiters;   // callers of archive_compact_wait
    uint64_t target_pgs;        // compaction target in pages; all ones = none running
    uint64_t orig_target_pgs;   // original target; 0 while not raised
    uint8_t canceled;
};

struct archive;

// Empty wait queue, no target.
void ar_compact_init(archive *ar);
