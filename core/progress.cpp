// Progress reports.
#include "core/progress.h"

#include "runtime/evl_co.h"

namespace {

constexpr uint64_t kReportIntervalMs = 1000;

}  // namespace

void ar_progress_report(ar_progress *p, uint64_t current) {
    if (!p || current <= p->current)
        return;
    p->current = current;
    if (!p->total)
        return;
    // The 128-bit product cannot overflow. Division rounds down, so 1999 of 2000 gives 999, and
    // 1000 means the total was reached.
    uint32_t permille = current < p->total ? uint32_t((unsigned __int128)current * 1000 / p->total) : 1000;
    if (permille <= p->permille)
        return;
    if (!p->cb) {
        p->permille = permille;
        return;
    }
    uint64_t now_ms = evl_loop_time_us() / 1000;
    if (permille != 1000 && now_ms - p->last_time_ms < kReportIntervalMs)
        return;
    // Stored before the callback, which may suspend, so a report made meanwhile is measured
    // against this one.
    p->permille = permille;
    p->last_time_ms = now_ms;
    p->cb(p);
}
