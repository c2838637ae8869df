// Reopen of the I/O object after failures, and recognition of archive files
// that became write-protected.
//
// On storage with directory flag 0x200 (network shares) a read, write or
// sync that fails is not failed at once. The I/O object holds every request
// (the reopen coroutine takes `req_lock` exclusively, which waits for the
// requests in flight), closes the volume files, re-establishes the
// directory's credentials, lets the archive re-check its files through
// `reopen_cb`, verifies the pages written since the last sync against their
// CRCs (the written-page ring) and then submits the failed request again.
// Attempts repeat after growing delays (3, 5, 10, 20, 60, 300 s, the last
// from then on) until the reopen time limit; the default limit 0 allows one
// attempt. A failed reopen is final: its error is the reopen result, with
// which every later request and sync of the object completes.
//
// Errors that a reopen cannot cure pass at once: -5019 (changed by another
// process), -5012 (canceled), -5006 (no space), any error once a sticky
// write error is set, and the same error again with no page read or written
// since the last successful reopen ("no progress").
//
// Concurrency: everything runs in coroutines of the object's context; one
// reopen coroutine at most per object. The entry points offered failed
// requests and syncs are declared in io/archive_io.h (ar_io_reopen_req,
// ar_io_reopen_sync, ar_io_reopen_enabled).
#pragma once

#include <zepx/ar_error.h>

#include <cstdint>

struct ar_io;

// Delays between attempts, in milliseconds; attempt i waits the i-th, the
// last one every further attempt.
constexpr uint32_t AR_IO_REOPEN_DELAYS_MS[] = {3000, 5000, 10000, 20000, 60000, 300000};

// Closes every volume file and reopens the object: attempts (credentials,
// reopen callback, verification of the written-page ring) until one
// succeeds, fails with -5019, -5012 or -5006, or the time limit, counted
// from the start, has passed. The result is stored as the reopen result and
// returned: 0 lets requests proceed; an error stays and fails every request
// of the object from then on. A success remembers the starting error
// (`reopen_error`) and the page counters for the no-progress test. Logs
// "io#%u: reopen: started, timeout %d, previous error %d", then
// "io#%u: reopen: successful" or "io#%u: reopen failed (time left
// %llu/%dms): %d (%s)". Suspends (sleeps between attempts, cancelable).
// REQUIRES: the caller holds `req_lock` exclusively; `reopen_error` is set.
[[nodiscard]] int do_reopen(ar_io *io);

// Reads back the pages recorded in the written-page ring (the last 4096
// writes; of pages written more than once, the latest write) in runs of
// consecutive pages within a volume, at most 4 MiB each, and compares their
// CRCs. Returns 0 (nothing recorded, or every page as written: the ring is
// emptied and "io#%u: reopen: successfully validated %u pages" logged),
// the mapped open failure of a volume, -5005 when a read fails, or -5019
// when a read ends short (file truncated) or a page differs (rewritten by
// another process); every failure logs at error level and keeps the ring.
// Suspends.
[[nodiscard]] int check_recently_written_pages(ar_io *io);

// True for an object in append mode on file storage (directory flag 0x1)
// with support for write-protected volumes (AR_IO_RO_VOLUMES).
bool could_be_write_protected(const ar_io *io);

// True when `code` is -5002 on an object for which could_be_write_protected
// holds, and `err` (may be NULL: false) is an operating-system record (kind
// 1) of access denied: EACCES or EPERM. The archive then continues in a new
// volume at the tail (vol_start_new_at_tail).
bool err_is_access_denied(int code, const ar_io *io, const ar_error *err);
