/*
 * The archive object: allocation, settings, getters and cancellation.
 *
 * An `archive` is an opaque handle to all state of one archive. The host
 * allocates it with archive_alloc() inside a runtime coroutine (see evl.h);
 * the archive belongs to that coroutine's context and every later call on it
 * must run in a coroutine of the same context (foreign threads use the
 * remote_ entry points). The host configures it with the setters, opens,
 * uses and closes it, and releases it with archive_free().
 *
 * Conventions of this header:
 * - REQUIRES for every call taking an `archive *`: a live handle from
 *   archive_alloc() (archive_free() also accepts NULL).
 * - Setters return 0 or a negative library code and change nothing when
 *   they refuse. Settings marked "before open" are refused with
 *   AR_E_INVALID on an open archive; values outside a setter's range are
 *   refused with AR_E_INVALID; every refusal logs its reason at error level.
 * - Settings that change the archive header (compression, deduplication,
 *   chunking, metadata) need a writable open archive; they mark the header
 *   dirty so that the next commit writes it. A freshly allocated archive
 *   counts as readonly until it is opened.
 * - Returned texts and pointers stay owned by the archive (or are static)
 *   unless a function says otherwise; they live until archive_free().
 * - None of these calls suspends, except archive_cancel() (it may wait
 *   briefly for the I/O object's cancel lock).
 */
#ifndef ZEPX_ARCHIVE_H
#define ZEPX_ARCHIVE_H

#include <zepx/ar_error.h>
#include <zepx/evl.h>
#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct archive archive;
typedef struct ar_io_dir ar_io_dir;
typedef struct lsm_tree lsm_tree;

/* Bytes of an archive's space, filled by archive_get_space_usage(). */
typedef struct ar_space_usage {
    uint64_t meta;        /* map trees, headers, commit infos, filters */
    uint64_t data;        /* segment data */
    uint64_t deallocated; /* released object-storage padding */
    uint64_t unused;      /* free space inside the archive */
    uint64_t total;       /* meta + data + deallocated + unused */
    uint64_t compressed;  /* compressed size of the data */
    uint64_t user;        /* user bytes stored */
} ar_space_usage;

/* Argument of archive_set_memory_limits(); UINT64_MAX leaves a value as it
 * is. */
typedef struct ar_memory_limits {
    uint64_t page_cache_limit;   /* size limit of the process-wide page cache */
    uint64_t page_cache_reserve; /* page memory kept decommitted rather than freed */
    uint64_t global_limit;       /* global memory limit of queued write data */
} ar_memory_limits;

/* Indexes of the metadata strings; ar_meta_keys[i] names string i. */
enum ar_meta_key {
    AR_META_TYPE = 0,
    AR_META_DISPLAY_NAME = 1,
    AR_META_DESCRIPTION = 2,
    AR_META_AGENT_MACHINE_ID = 3,
    AR_META_AGENT_MACHINE_NAME = 4,
    AR_META_AGENT_VERSION = 5,
    AR_META_CLUSTER_ID = 6,
    AR_META_CLUSTER_NAME = 7,
    AR_META_OWNER_ID = 8,
    AR_META_OWNER_NAME = 9,
    AR_META_RESOURCE_ID = 10,
    AR_META_RESOURCE_TYPE = 11,
    AR_META_ARCHIVER_VERSION = 12,
    AR_META_RESOURCE_NAME = 13,
    AR_META_TENANT_ID = 14,
    AR_META_TENANT_NAME = 15,
    AR_META_BACKUP_PLAN = 16,
    AR_META_BACKUP_PLAN_ID = 17,
    AR_META_CENTRALIZED_PLAN_ID = 18,
    AR_META_NR = 19
};

/* Longest metadata string kept, in bytes; longer values are cut. */
#define AR_META_MAX_LEN 256

/* Key names of the metadata strings: "type", "display_name", ... */
ZEPX_API extern const char *const ar_meta_keys[AR_META_NR];

/* Compression levels. */
enum ar_compr_level {
    AR_COMPR_NONE = 0,
    AR_COMPR_LOW = 1,
    AR_COMPR_NORMAL = 2,
    AR_COMPR_HIGH = 3
};

/* Compatibility modes of archive_set_compatibility(). */
enum ar_compat_mode {
    AR_COMPAT_CURRENT = 0,    /* all features */
    AR_COMPAT_STABLE_1_7 = 1, /* features 0x0F only, no upgrade */
    AR_COMPAT_2 = 2           /* features 0x1F only, no upgrade */
};

/* Bottleneck codes of archive_get_bottleneck(). */
enum ar_bottleneck {
    AR_BOTTLENECK_UNKNOWN = 0,
    AR_BOTTLENECK_SOURCE = 1,
    AR_BOTTLENECK_COMPRESSION = 2,
    AR_BOTTLENECK_DECOMPRESSION = 3,
    AR_BOTTLENECK_WRITE = 4,
    AR_BOTTLENECK_READ = 5
};

/* ---- Lifecycle ---------------------------------------------------------- */

/* Allocates an archive with default settings, bound to the calling
 * coroutine's runtime context (a reference is taken); it is not open.
 * Returns NULL, after an error line, when called outside a runtime
 * coroutine. */
ZEPX_API archive *archive_alloc(void);

/* Releases a closed (or never opened) archive and everything it owns.
 * NULL is ignored. Returns 0, or AR_E_INVALID (nothing is freed) while the
 * archive is open. */
ZEPX_API int archive_free(archive *ar);

/* Cancels the archive: every later change fails with AR_E_CANCELED and
 * cancelable waits of its I/O end. Does not close it. Returns the archive's
 * write error from before the call (0 when there was none). */
ZEPX_API int archive_cancel(archive *ar);

/* Sets the number printed as "ar#%u" (the archive's and its I/O object's).
 * Refused while the archive's maps exist. */
ZEPX_API int archive_set_file_id(archive *ar, uint32_t id);

ZEPX_API bool archive_is_opened(const archive *ar);
ZEPX_API bool archive_has_opened_items(const archive *ar);

/* Adds `delta` (negative when segments leave) to the bytes of segments
 * queued for writing in this archive; writers are throttled on it. */
ZEPX_API void archive_write_queue_account(archive *ar, int32_t delta);

/* ---- Settings ----------------------------------------------------------- */

/* Before open. Default on. */
ZEPX_API int archive_set_allow_upgrade(archive *ar, bool allow);
/* Before open. Default on. */
ZEPX_API int archive_set_allow_write_mode_change(archive *ar, bool allow);
/* Before open. Default on. */
ZEPX_API int archive_set_autocommit(archive *ar, bool on);
/* Autocommit after `threshold` bytes and `delay_ms`; `fail_countdown` > 0
 * makes that many-th next commit fail with AR_E_FAULT_INJECTED (tests).
 * Defaults 16 MiB, 300000 ms, 0. */
ZEPX_API int archive_set_autocommit_params(archive *ar, uint64_t threshold, uint32_t delay_ms,
                                           uint32_t fail_countdown);
/* Before open. enum ar_compat_mode; another value gives AR_E_INVALID. */
ZEPX_API int archive_set_compatibility(archive *ar, uint32_t mode);
/* Level 0..3 (enum ar_compr_level). AR_E_READ_ONLY on a readonly archive. */
ZEPX_API int archive_set_compr_lvl(archive *ar, uint8_t level);
/* Deduplication on or off (also selects the digest). A change needs a
 * writable archive. */
ZEPX_API int archive_set_dedup(archive *ar, bool on);
/* Chunking algorithm 0 or 1. A change needs a writable archive. */
ZEPX_API int archive_set_chunking_alg(archive *ar, uint8_t alg);
/* Chunking hash bits 1..16. Needs a writable archive. */
ZEPX_API int archive_set_hash_bits(archive *ar, uint32_t bits);
/* Chunking window step 1..65536. Needs a writable archive. */
ZEPX_API int archive_set_hash_window_step(archive *ar, uint32_t step);
/* Chunking window width 1..4096. Needs a writable archive. */
ZEPX_API int archive_set_hash_window_width(archive *ar, uint32_t width);
/* Metadata string `index` (< AR_META_NR). NULL or "" removes it; at most
 * AR_META_MAX_LEN bytes are kept. An unchanged value changes nothing.
 * AR_E_READ_ONLY on a readonly archive. */
ZEPX_API int archive_set_meta(archive *ar, uint32_t index, const char *value);
/* Names compare as plain bytes. Refused once the name map has disk trees. */
ZEPX_API int archive_set_plain_sort(archive *ar);
/* Volume size in bytes; 0 means no split. Values 1..4095 are refused, and
 * so is any value on object storage and any size below the smallest split
 * size (one volume must hold the largest header and its commit info: about
 * 164 KiB). */
ZEPX_API int archive_set_split_size(archive *ar, uint64_t bytes);
/* Commits also flush the storage's caches. Default off. */
ZEPX_API int archive_set_flush_on_commit(archive *ar, bool on);
/* Freed space is reused only after this many seconds. Default 0. */
ZEPX_API int archive_set_reuse_delay(archive *ar, uint32_t seconds);
/* Added to the wall clock wherever the archive takes a time. Default 0. */
ZEPX_API int archive_set_time_shift(archive *ar, uint64_t ms);
/* Cold-storage window in days. Default 0, 0. */
ZEPX_API int archive_set_cold_storage(archive *ar, uint32_t first_day, uint32_t last_day);
/* Log level of the bottleneck line. Default 6. */
ZEPX_API int archive_set_bottleneck_log_level(archive *ar, uint32_t level);
/* Read rate limit in bytes per second; 0 = none. */
ZEPX_API int archive_set_read_rate_limit(archive *ar, uint32_t rate);
/* Write rate limit in bytes per second; 0 = none. Replaces an adaptive
 * write rate. */
ZEPX_API int archive_set_write_rate_limit(archive *ar, uint32_t rate);
/* Adaptive write rate: writes keep about `percent` (0..99; 0 = off) of the
 * storage's time. Replaces a fixed write rate. */
ZEPX_API int archive_set_write_rate_percent(archive *ar, uint32_t percent);
/* Before open. Direct (unbuffered) I/O on local volumes. Default on. */
ZEPX_API int archive_io_set_direct(archive *ar, bool on);
/* Before open. Support for write-protected volumes. Default off. */
ZEPX_API int archive_io_enable_support_for_ro_volumes(archive *ar, bool on);
/* Use pages that fail their checksum. Default off. */
ZEPX_API int archive_io_set_ignore_crc_errors(archive *ar, bool on);
/* Time limit of reopen attempts after network failures, in ms. */
ZEPX_API int archive_io_set_reopen_timeout(archive *ar, uint32_t ms);

/* Process-wide memory settings; AR_E_INVALID for NULL. */
ZEPX_API int archive_set_memory_limits(const ar_memory_limits *limits);
/* Global limit of queued write data, in bytes; UINT64_MAX = none. */
ZEPX_API int archive_set_global_memory_limit(uint64_t bytes);
/* Whether ranges that become unused drop their cached pages. Default on. */
ZEPX_API int archive_cache_set_invalidate_unused(bool on);

/* ---- Getters ------------------------------------------------------------ */

ZEPX_API uint32_t archive_get_bottleneck(const archive *ar);
/* Text of a bottleneck code, NULL for an unknown code. */
ZEPX_API const char *archive_get_bottleneck_str(uint32_t code);
ZEPX_API uint64_t archive_get_bytes_read(const archive *ar);
ZEPX_API uint64_t archive_get_bytes_written(const archive *ar);
ZEPX_API uint8_t archive_get_chunking_alg(const archive *ar);
ZEPX_API uint8_t archive_get_compr_lvl(const archive *ar);
ZEPX_API uint8_t archive_get_hash_alg(const archive *ar);
ZEPX_API bool archive_get_dedup(const archive *ar);
ZEPX_API bool archive_get_plain_sort(const archive *ar);
/* Commit sequence of the last committed header. */
ZEPX_API uint64_t archive_get_commit_seq(const archive *ar);
/* Creation and modification times, ms since 1970. */
ZEPX_API uint64_t archive_get_ctime(const archive *ar);
ZEPX_API uint64_t archive_get_mtime(const archive *ar);
/* The 16-byte uuid. */
ZEPX_API const uint8_t *archive_get_uuid(const archive *ar);
/* The data map and the segment map; NULL while the archive is not open. */
ZEPX_API lsm_tree *archive_get_data_map(const archive *ar);
ZEPX_API lsm_tree *archive_get_segment_map(const archive *ar);
/* Deallocated bytes. */
ZEPX_API uint64_t archive_get_deallocated_space(const archive *ar);
/* The bound directory handle (no reference is taken), or NULL. */
ZEPX_API ar_io_dir *archive_get_dir(const archive *ar);
/* The directory flags of the I/O object. */
ZEPX_API uint32_t archive_get_dir_features(const archive *ar);
/* Archive name and full path, or NULL while unbound. */
ZEPX_API const char *archive_get_name(const archive *ar);
ZEPX_API const char *archive_get_path(const archive *ar);
/* Open mode: 0 append, 1 rewrite, 2 readonly. */
ZEPX_API uint32_t archive_get_mode(const archive *ar);
/* Volume size; UINT64_MAX (possibly with the low 12 bits clear) = no split. */
ZEPX_API uint64_t archive_get_split_size(const archive *ar);
/* End of the archive's linear space in bytes. */
ZEPX_API uint64_t archive_get_size(const archive *ar);
/* First detailed I/O failure of the archive, read in place. */
ZEPX_API ar_error *archive_get_io_error(archive *ar);
ZEPX_API uint32_t archive_get_file_id(const archive *ar);
ZEPX_API uint64_t archive_get_last_item_id(const archive *ar);
/* The runtime context the archive belongs to. */
ZEPX_API evl_context *archive_get_proc(const archive *ar);
ZEPX_API uint32_t archive_get_slice_cnt(const archive *ar);
/* Metadata string `index`; "" when unset; NULL (after an error line) for
 * an index >= AR_META_NR. */
ZEPX_API const char *archive_get_meta(const archive *ar, uint32_t index);
/* Fills `usage` and returns it. */
ZEPX_API ar_space_usage *archive_get_space_usage(archive *ar, ar_space_usage *usage);

/* ---- Global helpers ----------------------------------------------------- */

/* True when the text after the last '.' of `name` is "zepx", ignoring
 * case. False for NULL and for names without a dot. */
ZEPX_API bool archive_check_file_ext(const char *name);
/* "none" 0, "low" 1, "normal" 2, "high" 3 (exact, case-sensitive); -1 for
 * any other text or NULL. */
ZEPX_API int archive_get_compr_from_str(const char *text);
/* Text of a compression level 0..3, NULL otherwise. */
ZEPX_API const char *archive_get_compr_str(int level);
/* `n` bytes as the inside of a JSON string: '"' and '\' escaped, bytes 8, 9,
 * 10, 12, 13 as \b \t \n \f \r, other bytes below 32 as \u00XX, everything
 * else (bytes >= 0x80 included) copied. Returns a NUL-terminated string that
 * the caller releases with archive_str_free(). */
ZEPX_API char *archive_json_escape_string(const void *bytes, size_t n);
/* Releases a string returned by archive_json_escape_string(); NULL is
 * ignored. */
ZEPX_API void archive_str_free(char *s);

/* ---- Open, commit and close -------------------------------------------- */

typedef struct ar_io_file ar_io_file;

/* Opens the archive `name` in `dir` (a directory handle of a back end; the
 * archive takes its own reference). `mode` is AR_MODE_APPEND,
 * AR_MODE_REWRITE or AR_MODE_READONLY, plus AR_MODE_CREATE to create a new
 * archive when none is found. Rewrite mode is refused with
 * AR_E_NOT_SUPPORTED on object storage, on append-only storage and with
 * support for write-protected volumes. Returns 0; or a negative code with
 * the details in `error` (NULL: dropped), after which the archive only
 * accepts archive_free(). Suspends. Refused with AR_E_INVALID (logged,
 * nothing changes): a NULL argument but `error`, another mode, an archive
 * that is open or was opened before, a call outside a runtime coroutine. */
ZEPX_API int archive_open(archive *ar, ar_io_dir *dir, const char *name, uint32_t mode, ar_error *error);
/* archive_open() at the newest commit found at or before byte `offset` of
 * volume `volume` (-1 and -1: the newest commit). */
ZEPX_API int archive_open_at(archive *ar, ar_io_dir *dir, const char *name, uint32_t mode, int32_t volume,
                             int64_t offset, ar_error *error);
/* Opens readonly the archive held in `file` (the caller's handle; the
 * archive owns it from then on), at the newest commit at or before `offset`
 * (-1: the newest). Returns as archive_open(). */
ZEPX_API int archive_open_single_file(archive *ar, ar_io_file *file, int64_t offset, ar_error *error);

/* Commits the archive's changes. 0 at once on a readonly archive or when
 * nothing changed (then the kept write error, if any). A failed commit's
 * error is kept: every later change and commit returns it. Suspends.
 * AR_E_INVALID (logged) for an archive that was closed or failed to open. */
ZEPX_API int archive_commit(archive *ar);

/* Commits and closes the archive; it then only accepts archive_free().
 * Returns the first failure of the commit, the space check and the
 * tear-down (details in `error`, NULL: dropped). Suspends. Refused with
 * AR_E_INVALID (logged, nothing changes) when the archive is not open
 * (never opened, failed to open, closed already) or has items open. */
ZEPX_API int archive_close(archive *ar, ar_error *error);

/* Punches holes over all deallocated space of an open archive on file
 * storage, in batches of up to 1024 ranges per volume. AR_E_INVALID on
 * object storage and for an archive that is not open, AR_E_NOT_SUPPORTED
 * where the storage cannot punch holes. Suspends. */
ZEPX_API int archive_resparse(archive *ar);

ZEPX_EXTERN_C_END

#endif /* ZEPX_ARCHIVE_H */
