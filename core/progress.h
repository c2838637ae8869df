// Progress reports of long operations to a host's sink (`ar_progress`,
// declared in <zepx/ar_lock.h>).
//
// An operation sets the sink's total, reports its current position as it
// advances and reports the total at its end. Positions that do not advance
// are ignored; the callback gets a new permille at most once a second,
// except the final 1000, which it always gets.
//
// Threads: a sink is used by one operation at a time, in that operation's
// coroutine; nothing here suspends (the callback may). Every call accepts a
// null sink and then does nothing.
#pragma once

#include <zepx/ar_lock.h>

#include <cstdint>

// Records `current` when it is above the recorded position and, with a
// total, reports the permille it gives (1000 at or past the total) when it
// is above the last reported one: through the callback, unless the
// previous report was less than 1000 ms ago and the permille is below 1000
// (then the permille stays unreported); without a callback it is only
// recorded. The time is the running loop's clock in ms (the monotonic
// clock outside loops).
void ar_progress_report(ar_progress *p, uint64_t current);

// Bytes read, bytes written, last permille, total and position to 0.
inline void ar_progress_reset(ar_progress *p) {
    if (!p)
        return;
    p->bytes_read = 0;
    p->bytes_written = 0;
    p->permille = 0;
    p->total = 0;
    p->current = 0;
}

inline void ar_progress_set_total(ar_progress *p, uint64_t total) {
    if (p)
        p->total = total;
}

inline void ar_progress_add_read(ar_progress *p, uint64_t bytes) {
    if (p)
        p->bytes_read += bytes;
}

inline void ar_progress_add_written(ar_progress *p, uint64_t bytes) {
    if (p)
        p->bytes_written += bytes;
}

// Reports the recorded position + n.
inline void ar_progress_advance(ar_progress *p, uint64_t n) {
    if (p)
        ar_progress_report(p, p->current + n);
}

// The final report: the position becomes the total.
inline void ar_progress_done(ar_progress *p) {
    if (p)
        ar_progress_report(p, p->total);
}
