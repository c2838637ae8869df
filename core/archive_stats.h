// Statistics and state lines of an archive, and the periodic statistics
// timer with the bottleneck estimate.
//
// Threads: everything runs in the archive's runtime context; the timer
// callback only reads counters and merges the wait windows. Only
// archive_desc_str suspends. The exported dumps are declared in
// <zepx/ar_stats.h>.
#pragma once

#include <zepx/ar_stats.h>

#include <cstddef>
#include <cstdint>

struct archive;

// Writes the description line ("mode=%s reopen=%d:%d commit=... features=...")
// into `buf`, cut to `size` bytes with its terminator. Returns the length the
// whole line has (as snprintf). Suspends (looks into the witness map).
// REQUIRES: a valid mode in the I/O object; called in a coroutine.
int archive_desc_str(char *buf, size_t size, archive *ar);

// Logs the space line ("ar#%u: slices=%u user=%lluMB ...") at `level`.
void ar_show_space_usage(int level, archive *ar);

// The periodic timer callback: samples the wait records, keeps and logs the
// bottleneck, logs activity lines at information level and re-arms
// `periodic_timer` (10000 ms after the first run, 30000 ms after later ones).
// The open calls it once to arm the timer.
void ar_update_bottleneck(archive *ar);
