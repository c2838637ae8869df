// Nestable timing record for commits, allocations and waits.
//
// A section runs from the outermost start to the matching stop; nested
// starts and stops only count depth. The clock is the runtime's cached loop
// time (the monotonic clock outside loops), in microseconds. A record is
// used from one runtime context; it takes no lock.
#pragma once

#include <cstdint>

struct ar_perf_time_stat {
    uint64_t start_us;  // start of the running section
    uint64_t total_us;  // time of finished sections
    uint64_t max_us;    // longest finished section
    uint32_t count;     // finished sections
    uint32_t depth;     // nesting depth; a section runs while > 0
};

// Enters a section; the clock is taken when the depth becomes 1.
void ar_perf_time_stat_start(ar_perf_time_stat *st);

// Leaves a section; at depth 0 the elapsed time (0 when the clock went back)
// is added to the total, raises the maximum and counts one section.
// REQUIRES: depth > 0.
void ar_perf_time_stat_stop(ar_perf_time_stat *st);

// The record as of now: a running section is included in total, maximum
// and count with its time so far. Depth and start are copied unchanged.
ar_perf_time_stat ar_perf_time_stat_get(const ar_perf_time_stat *st);

// Adds `src` (as of now) into `dst`: totals and counts added, maximum of
// both. Resets `src`; a running section of it restarts its clock now.
void ar_perf_time_stat_merge(ar_perf_time_stat *dst, ar_perf_time_stat *src);

// "%u times, %llums total, %llums max, %llums average" of the record as of
// now, allocated with evl_malloc (release with evl_free); NULL when it has
// no section.
char *ar_perf_time_stat_fmt(const ar_perf_time_stat *st);
