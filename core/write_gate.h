// The write gate, the archive's write error and the throttling of writers.
//
// Every change passes archive_check_write first. The first failure of a
// change is kept as the archive's write error for the archive's life, so
// that a half-written state is never committed over. Writers are throttled
// twice: per archive, while the segments queued for writing and the I/O
// object's write queues hold too much, and process-wide, while the four
// queue totals (items_write_queue, sg_delayed_queue, sg_write_queue,
// io_write_queue) reach the stored global limit (half of what the host set).
//
// Threads: the per-archive functions run in coroutines of the archive's
// context; the process-wide totals are atomics and the global wait queue
// may be waited on and woken from any loop.
#pragma once

#include <cstdint>

struct archive;
struct ar_io;

// The write gate: 0 allows a change. A kept write error refuses it with
// "ar#%u: archive write disallowed by previous error: %d %s"; a readonly
// archive with "ar#%u: can't write to read-only archive" and -5007; an
// encrypted archive whose current key cannot be had with the key layer's
// error (-5014 when no password or private key opens it). Suspends.
[[nodiscard]] int archive_check_write(archive *ar);

// The archive's write error, else the I/O object's sticky write error, else 0.
[[nodiscard]] int archive_get_write_error(const archive *ar);
// Keeps `error` (negative) unless an error is kept already.
void archive_set_write_error(archive *ar, int error);

// Whether the archive's queued segment bytes and the I/O object's queued
// bytes (both write queues and the requests being written) reach 4 x the
// write-kick threshold + 16 MiB.
bool write_queue_over_limit(const archive *ar);

// Called by writers before they queue more data: waits once while the
// archive is over its limit, then once at the global limit. Never fails;
// callers throttle again before each further piece.
void archive_throttle_write(archive *ar);
// Called whenever queued data leaves: wakes the throttled writers and the
// tree writers waiting for I/O room as the limits allow.
void archive_unthrottle_write(archive *ar);

// The process-wide limit: while the four totals reach it, starts the global
// flusher when it is needed and none runs, and waits once (suspends).
void ar_global_flush_wait();
// Wakes the writers waiting at the global limit once the totals are below it.
void ar_global_flush_wakeup();
// The global flusher ("archive flush items coroutine", one per process):
// started by a writer waiting at the global limit while items_write_queue +
// sg_delayed_queue reach half the stored limit; visits the writable archives
// in turn, each in a coroutine of the archive's own context that flushes its
// opened items (archive_flush_items, not final) under its transaction lock
// held exclusively, until those bytes fall below half the limit.
int ar_flush_items_co(void *arg);
// Waits (suspends) until no flusher runs. The last archive close calls it.
void ar_global_flush_join();

// The I/O object's write-completion callback of an archive: un-throttles
// the archive that owns `io`.
void io_unthrottle(ar_io *io);
