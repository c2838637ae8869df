/*
 * Page space of an archive: tail allocation and freeing.
 *
 * An archive is one linear space of 4096-byte pages. These calls let a host
 * (and the library's commit-info code) take pages from the tail of the data
 * region and give pages back to the archive's unused-space map. Page
 * arguments are page numbers and page counts, never bytes.
 *
 * Conventions of this header:
 * - REQUIRES for every call: a live, opened, writable archive; the call runs
 *   in a coroutine of the archive's runtime context (see evl.h).
 * - Results are 0 or a negative library code. A count of 0 or a range whose
 *   end does not fit the linear space (its byte offset past 2^64 - 1, that
 *   is beyond page UINT64_MAX / 4096) is refused with
 *   AR_E_INVALID (-5099) and an error line, and so is an archive that is
 *   not open; a readonly archive with AR_E_READ_ONLY (-5007). Errors of the
 *   unused-space map come back unchanged.
 * - Both calls suspend (they take the allocator's mutex and walk the
 *   unused-space map).
 */
#ifndef ZEPX_AR_SPACE_H
#define ZEPX_AR_SPACE_H

#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct archive archive;

/* Reserves `n` pages at the data tail and makes them permanent at once:
 * 0 with the first page in *start. The caller holds the archive write
 * mutex (the allocator's callers do); without it AR_E_INVALID. Suspends. */
ZEPX_API int ar_space_allocate_tail(archive *ar, uint64_t n, uint64_t *start);

/* Returns pages [start, start + n) to the unused-space map as unused space
 * of the current commit. The range is cut at the tail of its region; a range
 * that starts at or past the tail frees nothing and gives 0; a range that
 * holds unused space already gives AR_E_INVALID. Suspends. */
ZEPX_API int ar_space_free(archive *ar, uint64_t start, uint64_t n);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_SPACE_H */
