// The process-wide page cache: creation and settings.
#include "io/page_cache.h"

#include "runtime/evl_misc.h"

#include <algorithm>

namespace {

void page_cache_init(ar_page_cache *cache) {
    uint64_t phys = evl_phys_memory_size();
    cache->size_limit = std::max<uint64_t>(phys / 64, 32ull << 20);
    cache->decommit_limit = ar_page_decommit_supported() ? std::min(evl_commit_limit(), phys / 2) : 0;
    cache->invalidate_unused = 1;
}

}  // namespace

ar_page_cache *ar_get_global_page_cache() {
    static ar_page_cache *cache = [] {
        auto *c = new ar_page_cache;
        page_cache_init(c);
        return c;
    }();
    return cache;
}

void ar_set_global_page_cache_limit(uint64_t bytes) {
    ar_get_global_page_cache()->size_limit = bytes;
}
