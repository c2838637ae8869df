/*
 * Statistics, dumps and the archive files of a directory.
 *
 * - archive_stats_dump() and archive_stat_dump() write log lines through the
 *   runtime's logger at the level given; they do not suspend.
 * - archive_dump_headers() and archive_dump_all_pages() print JSON on
 *   standard output and log their failures. They work on an archive object
 *   or I/O object of their own and never touch an open archive. They suspend.
 * - archive_find_first() and archive_find_next() walk a directory listing
 *   that the directory's opendir slot returns; the caller releases it with
 *   the closedir slot (also after 0 or a failure, when it is not NULL).
 *   They suspend.
 * - archive_delete() removes every volume file of an archive. It suspends.
 * - All of these run in a coroutine of the runtime context of the archive
 *   or directory they are given. Failures are library codes; the optional
 *   `ar_error` is filled with the first back-end failure. A NULL directory,
 *   name, listing or parameter record gives AR_E_INVALID after an error
 *   line (archive_stats_dump() ignores a NULL archive).
 */
#ifndef ZEPX_AR_STATS_H
#define ZEPX_AR_STATS_H

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_lock.h>
#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct archive archive;
typedef struct ar_io ar_io;

/* Section bits of archive_stats_dump(); the close takes them from the
 * environment variable AR_STATS_DUMP (all sections when it is not set). */
enum ar_stats_section {
    AR_STATS_IO = 0x1,       /* the I/O object's counters */
    AR_STATS_ALLOC = 0x2,    /* the space allocator */
    AR_STATS_COMMITS = 0x4,  /* commit timings */
    AR_STATS_WAITS = 0x8,    /* wait totals */
    AR_STATS_MAPS = 0x10,    /* map read, write and merge counters */
    AR_STATS_SEGMENTS = 0x20 /* segment statistics */
};

/* What archive_dump_all_pages() prints: flags of ar_dump_params. */
enum ar_dump_flags {
    AR_DUMP_PAGE_HDR = 0x1,   /* every page header */
    AR_DUMP_CI = 0x2,         /* commit-info pages */
    AR_DUMP_HDR_FIXED = 0x4,  /* the fixed part of header pages */
    AR_DUMP_HDR = 0x8,        /* whole headers */
    AR_DUMP_TREE = 0x10,      /* index-tree node headers */
    AR_DUMP_SEGMENT = 0x20,   /* segment headers of data pages */
    AR_DUMP_GOLOMB = 0x40     /* Golomb filter records */
};

/* Argument of archive_dump_all_pages(). */
typedef struct ar_dump_params {
    ar_progress *progress; /* may be NULL */
    uint32_t vol_start;    /* first volume */
    uint32_t vol_end;      /* last volume */
    uint64_t offset;       /* within the volume; single volume only */
    uint64_t length;       /* 0 = to the end; single volume only */
    uint32_t flags;        /* AR_DUMP_* */
} ar_dump_params;

/* Logs the statistics sections selected by `mask` (AR_STATS_*) at `level`.
 * A readonly archive gets the I/O and map read sections only. */
ZEPX_API void archive_stats_dump(int level, archive *ar, uint32_t mask);

/* Logs the process-wide counters (opened archives and items, queued bytes
 * against the global limit) at `level`. */
ZEPX_API void archive_stat_dump(int level);

/* Prints as JSON the header of archive `name` in `dir` that the newest
 * commit info points to; `volume` (or -1) and `offset` (or -1) start the
 * search elsewhere. Returns 0 or the first failure. Suspends. */
ZEPX_API int archive_dump_headers(ar_io_dir *dir, const char *name, int32_t volume, int64_t offset,
                                  ar_error *err);

/* Prints the pages of the volumes params->vol_start .. params->vol_end of
 * the archive `io` is bound to, as selected by params->flags. Returns 0,
 * AR_E_INVALID for a bad range or no flags, or the first failure.
 * Suspends. REQUIRES: `io` is bound to an archive's directory and name. */
ZEPX_API int archive_dump_all_pages(ar_io *io, const ar_dump_params *params);

/* Deletes every volume file of archive `name` in `dir` (and its lock),
 * taking the archive's exclusive lock first where the storage allows
 * deleting open files. Returns 0, AR_E_NOT_FOUND when nothing was deleted,
 * or the first failure. Suspends. */
ZEPX_API int archive_delete(ar_io_dir *dir, const char *name, ar_error *err);

/* Opens a listing of `dir` and advances it to the first archive name
 * (volume 0 only where volumes are files): 1 with (*listing)->name set,
 * 0 when there is none, or a negative code. Suspends. */
ZEPX_API int archive_find_first(ar_io_dir *dir, ar_io_listing **listing, ar_error *err);

/* Advances `listing` to the next archive name: 1, 0 at the end, or a
 * negative code. Suspends. */
ZEPX_API int archive_find_next(ar_io_dir *dir, ar_io_listing *listing, ar_error *err);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_STATS_H */
