// Compaction: set-up of the per-archive state.
#include "core/archive.h"
#include "core/compact_state.h"

void ar_compact_init(archive *ar) {
    ar_compact_state *cs = &ar->compact;
    evl_co_waitqueue_init(&cs->waiters);
    cs->target_pgs = UINT64_MAX;
    cs->orig_target_pgs = 0;
    cs->canceled = 0;
}
