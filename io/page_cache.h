// The process-wide page cache.
//
// Placeholder: holds only the settings that the archive's memory setters
// change; the page cache grows it (lists, file page indexes, the pool).
// Settings are atomics: any thread may change them.
#pragma once

#include <atomic>
#include <cstdint>

struct ar_page_cache {
    std::atomic<uint8_t> invalidate_unused{1};  // drop cached pages of unused ranges
    std::atomic<uint64_t> decommit_limit{0};    // bytes; 0 = decommitting off
    std::atomic<uint64_t> size_limit{0};        // bytes
};

// The cache, created on first use: size limit max(physical memory / 64,
// 32 MiB), decommit limit min(commit limit, physical memory / 2).
ar_page_cache *ar_get_global_page_cache();

// Sets the size limit in bytes.
void ar_set_global_page_cache_limit(uint64_t bytes);

// Page memory can be decommitted (reset) while it stays indexed.
inline int ar_page_decommit_supported() { return 1; }
