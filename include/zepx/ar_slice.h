/*
 * Slices: the in-memory slice record, the texts of slice types and
 * features, and the slice lifecycle with its lists and queries.
 *
 * A slice is one backup version of an archive. Slice ids are u32 from 1;
 * 0 means none and 0xFFFFFFFF stands for the end of the id space in lists.
 *
 * Conventions of this header:
 * - `ar_slice_info` is a plain record the host reads in place.
 * - The text functions are pure and may be called from any thread; none
 *   suspends. Returned static texts are never freed; slice_features2str()
 *   returns a new string the caller frees with archive_str_free().
 * - The lifecycle, list and query calls take an open archive and run in a
 *   coroutine of its runtime context (see evl.h); `ar_slice_list` is
 *   allocated by the caller and released with ar_slice_list_release().
 */
#ifndef ZEPX_AR_SLICE_H
#define ZEPX_AR_SLICE_H

#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

#define AR_SLICE_ID_NONE 0u
#define AR_SLICE_ID_END 0xFFFFFFFFu

/* Slice types and user types (u8). */
enum ar_slice_type {
    AR_SLICE_NONE = 0,
    AR_SLICE_FULL = 1,
    AR_SLICE_INC = 2,
    AR_SLICE_DIFF = 3 /* as a type: a hidden base copy */
};

/* Slice features (u32 bit set, given by the host and stored unchanged). */
enum ar_slice_features {
    AR_SLICE_F_CDP = 0x1,              /* "cdp" */
    AR_SLICE_F_HIDDEN = 0x2,           /* "hidden" */
    AR_SLICE_F_BEFORE_SYS_PATCH = 0x4, /* "before sys. patch" */
    AR_SLICE_F_CONVERTED = 0x8,        /* "converted" */
    AR_SLICE_F_NET_ISOLATION = 0x10    /* "created in network isolation" */
};

/* A slice in memory. */
typedef struct ar_slice_info {
    uint8_t type;           /* AR_SLICE_* */
    uint8_t user_type;      /* AR_SLICE_*: what the host asked for */
    uint32_t features;      /* AR_SLICE_F_* */
    uint8_t deleted;        /* marked deleted, waits for removal */
    uint8_t complete;       /* not deleted and not the current slice (never stored) */
    uint32_t sid;           /* 0 = none */
    uint32_t last_full_sid;
    uint32_t base_full_sid; /* hidden base copy: the full slice copied into it */
    uint64_t last_segment_id;
    uint8_t uuid[16];
    uint64_t ctime;         /* ms since 1970 */
    uint64_t ftime;         /* ms since 1970, 0 while not finished */
    uint64_t user_size;     /* bytes of stream data written in the slice */
    uint64_t compr_size;    /* bytes of segment pages the slice refers to */
    uint64_t data_size;     /* bytes of segment pages written while it was current */
    uint32_t items_added;
    uint32_t items_changed;
    uint32_t items_removed;
} ar_slice_info;

/* "none", "full", "inc" or "diff"; NULL, after an error line, for another
 * type. */
ZEPX_API const char *slice_type2str(uint8_t type);

/* 'f', 'i' or 'd' for types 1, 2 and 3; '0' for anything else. */
ZEPX_API char slice_type2char(uint8_t type);

/* 1 for "full", 2 for "inc", 3 for "diff", 0 for anything else (also NULL). */
ZEPX_API uint8_t ar_slice_type_from_str(const char *text);

/* The names of the set feature bits in bit order joined by ",", or "" when
 * none is set; unknown bits are left out. A new string (archive_str_free). */
ZEPX_API char *slice_features2str(uint32_t features);

/* ---- Slice lifecycle, lists and queries ---------------------------------
 *
 * At most one slice is open for writing: the current slice. Finishing it
 * makes it the last slice. The first slice of an archive is always full.
 *
 * Every call below runs in a coroutine of the archive's runtime context;
 * calls marked "suspends" may wait for other coroutines. Returned
 * `ar_slice_info` copies belong to the caller.
 */

typedef struct archive archive;
struct lsm_iter;

/* Flags of an ar_slice_list. */
enum ar_slice_list_flags {
    AR_SLICE_LIST_SHOW_DELETED = 0x1,       /* also slices marked deleted */
    AR_SLICE_LIST_SHOW_COMPLETE_ONLY = 0x2, /* only complete slices */
    AR_SLICE_LIST_SHOW_HIDDEN = 0x4,        /* also hidden base copies (type 3) */
    AR_SLICE_LIST_REVERSED = 0x8            /* newest first */
};

/* A slice list, allocated by the caller. The caller sets `start_sid` and
 * `flags` before ar_slice_list_start(); `cur` is the slice positioned on.
 * `it` is owned by the list while it is positioned (NULL otherwise). */
typedef struct ar_slice_list {
    ar_slice_info cur;
    uint32_t start_sid; /* AR_SLICE_ID_END: from the end */
    uint32_t flags;     /* AR_SLICE_LIST_* */
    archive *ar;
    struct lsm_iter *it;
} ar_slice_list;

/* Creates a slice of `type` (1 full, 2 inc, 3 diff): an inc right after a
 * hidden base copy gets user type diff. Logs the chain state first. As
 * archive_slice_create_ex(). Suspends. */
ZEPX_API int archive_slice_create(archive *ar, uint8_t type);

/* Creates the current slice. A slice still open is finished, marked
 * deleted and its sizes carried into the new one (an inc or diff request
 * over an open full slice continues it as a full slice). `uuid` is 16
 * bytes or NULL (random); `ctime` 0 means now. Returns 0; AR_E_INVALID for
 * a type outside 1..3, a user type above 3, a full slice (type 1) whose
 * user type is not full, or an archive without the metadata string "type"; the write gate's error; the error of a step.
 * Suspends. */
ZEPX_API int archive_slice_create_ex(archive *ar, uint8_t type, uint8_t user_type, uint32_t features,
                                     const uint8_t *uuid, uint64_t ctime);

/* Finishes the current slice, which becomes the last slice. Returns 0;
 * AR_E_NOT_FOUND without a current slice; the write gate's error; the
 * archive's kept write error (the slice stays current); the error of a
 * step. Suspends. */
ZEPX_API int archive_slice_finish(archive *ar);

/* True while a current slice exists. */
ZEPX_API bool archive_slice_unfinished(const archive *ar);
/* The archive's current slice, read in place (sid 0 = none). */
ZEPX_API ar_slice_info *archive_slice_get_current(archive *ar);
/* The current slice id (0 = none). */
ZEPX_API uint32_t ar_slice_current_id(const archive *ar);
/* The current slice id when one is open, else the last slice id. */
ZEPX_API uint32_t ar_slice_last_id(const archive *ar);

/* The newest slice: the current one unless `skip_open`, else the last one;
 * with `complete_only` deleted slices are passed over for the newest
 * complete one. Returns 0 (copied to `info`), AR_E_NOT_FOUND, or an error.
 * Suspends. */
ZEPX_API int ar_slice_last(archive *ar, ar_slice_info *info, uint8_t complete_only, uint8_t skip_open);

/* The saved record of slice `sid` (for the current slice as last saved).
 * > 0 found, 0 absent, < 0 error. Suspends. */
ZEPX_API int archive_slice_query(archive *ar, uint32_t sid, ar_slice_info *info);
/* The first slice (deleted and hidden ones included) with this 16-byte
 * uuid. > 0 found, 0 absent, < 0 error. Suspends. */
ZEPX_API int archive_slice_query_by_uuid(archive *ar, const uint8_t *uuid, ar_slice_info *info);
/* The newest slice with id <= sid, deleted and hidden ones included.
 * 0, AR_E_NOT_FOUND when there is none, or an error. Suspends. */
ZEPX_API int archive_slice_query_prev_or_eq(archive *ar, uint32_t sid, ar_slice_info *info);

/* The slice's data size; its compressed size when the archive does not
 * record data sizes and the data size is 0. */
ZEPX_API uint64_t archive_slice_get_data_size(const archive *ar, const ar_slice_info *info);

/* Positions the list on its first shown slice from `start_sid`, stepping
 * in id order (backwards when reversed). 1 positioned (`cur` filled), 0
 * at the end, < 0 error; below 1 the list holds no iterator any more.
 * Suspends. */
ZEPX_API int ar_slice_list_start(archive *ar, ar_slice_list *list);
/* The next shown slice: as ar_slice_list_start(). */
ZEPX_API int ar_slice_list_next(ar_slice_list *list);
/* Releases what the list holds; may be called after any result. */
ZEPX_API void ar_slice_list_release(ar_slice_list *list);

/* ---- Chains --------------------------------------------------------------
 *
 * A full chain begins with a full slice followed by inc slices. A
 * differential chain gives each differential backup its own base: a hidden
 * slice (type 3) into which every item of the newest full slice is linked
 * without copying data, finished at once; the inc slice created next gets
 * user type diff.
 */

/* Starts a chain of `type` (AR_SLICE_FULL or AR_SLICE_DIFF) and leaves a
 * slice open for writing where the chain needs one. A start that would add
 * nothing is skipped (logged): nothing finished since the current chain's
 * full slice; for a differential chain no finished slice at all, nothing
 * finished since the last base copy, or a newest finished slice that is
 * full; a skipped differential start leaves an inc slice of user type diff
 * open. A started chain begins a new volume at the archive's end on
 * multivolume storage, rewrites the map trees that lie before it and
 * commits. Without any full slice to copy, a differential start leaves a
 * full slice open. Returns 0; AR_E_INVALID for another type or a NULL
 * archive; the write gate's error; the error of a step (after the creation
 * the new slice stays open). Suspends. */
ZEPX_API int archive_slice_start_chain(archive *ar, uint8_t type);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_SLICE_H */
