// Page space allocator: set-up.
#include "core/space_alloc.h"

#include "core/archive.h"

void ar_alloc_init(archive *ar) {
    ar_space *sp = &ar->space;
    evl_co_mutex_init(&sp->lock);
    evl_co_mutex_init(&sp->write_lock);
    sp->min_cached_ext = 256;
    sp->cache_limit = 2133;
    sp->unused_bytes = 0;
    sp->deallocated_bytes = 0;
}
