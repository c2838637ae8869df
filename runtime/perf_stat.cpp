// Nestable timing record.
#include "runtime/perf_stat.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

#include <algorithm>

// Measures the outermost start/stop pair of nested sections and accumulates total, maximum and
// count. Merging and formatting both work on the snapshot from ar_perf_time_stat_get(), so a
// section still running is reported without being stopped.
void ar_perf_time_stat_start(ar_perf_time_stat *st) {
    if (++st->depth == 1)
        st->start_us = evl_loop_time_us();
}

void ar_perf_time_stat_stop(ar_perf_time_stat *st) {
    evl_assert(st->depth > 0);
    if (--st->depth != 0)
        return;
    uint64_t now = evl_loop_time_us();
    // The difference is unsigned and would wrap to a huge value if the clock had gone back.
    uint64_t elapsed = now > st->start_us ? now - st->start_us : 0;
    st->total_us += elapsed;
    st->max_us = std::max(st->max_us, elapsed);
    st->count++;
}

ar_perf_time_stat ar_perf_time_stat_get(const ar_perf_time_stat *st) {
    ar_perf_time_stat r = *st;
    if (st->depth > 0) {
        uint64_t now = evl_loop_time_us();
        uint64_t elapsed = now > st->start_us ? now - st->start_us : 0;
        r.total_us += elapsed;
        r.max_us = std::max(r.max_us, elapsed);
        r.count++;
    }
    return r;
}

void ar_perf_time_stat_merge(ar_perf_time_stat *dst, ar_perf_time_stat *src) {
    ar_perf_time_stat s = ar_perf_time_stat_get(src);
    dst->total_us += s.total_us;
    dst->count += s.count;
    dst->max_us = std::max(dst->max_us, s.max_us);
    src->total_us = 0;
    src->max_us = 0;
    src->count = 0;
    // The time so far is already in `dst`; restarting the clock keeps the later stop from adding
    // it again.
    if (src->depth > 0)
        src->start_us = evl_loop_time_us();
}

char *ar_perf_time_stat_fmt(const ar_perf_time_stat *st) {
    ar_perf_time_stat s = ar_perf_time_stat_get(st);
    // Also protects the division by `count` below.
    if (s.count == 0)
        return nullptr;
    // Rounds down twice: 5900 us over 3 sections prints 5 ms total and 1 ms average.
    unsigned long long total_ms = s.total_us / 1000;
    return evl_asprintf("%u times, %llums total, %llums max, %llums average", s.count, total_ms,
                        (unsigned long long)(s.max_us / 1000), total_ms / s.count);
}
