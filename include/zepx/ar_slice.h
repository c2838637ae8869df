/*
 * Slices: the in-memory slice record and the texts of slice types and
 * features.
 *
 * A slice is one backup version of an archive. Slice ids are u32 from 1;
 * 0 means none and 0xFFFFFFFF stands for the end of the id space in lists.
 *
 * Conventions of this header:
 * - `ar_slice_info` is a plain record the host reads in place.
 * - The text functions are pure and may be called from any thread; none
 *   suspends. Returned static texts are never freed; slice_features2str()
 *   returns a new string the caller frees with archive_str_free().
 */
#ifndef ZEPX_AR_SLICE_H
#define ZEPX_AR_SLICE_H

#include <zepx/zepx_defs.h>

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

/* "none", "full", "inc" or "diff". REQUIRES: type <= 3 (fatal otherwise). */
ZEPX_API const char *slice_type2str(uint8_t type);

/* 'f', 'i' or 'd' for types 1, 2 and 3; '0' for anything else. */
ZEPX_API char slice_type2char(uint8_t type);

/* 1 for "full", 2 for "inc", 3 for "diff", 0 for anything else (also NULL). */
ZEPX_API uint8_t ar_slice_type_from_str(const char *text);

/* The names of the set feature bits in bit order joined by ",", or "" when
 * none is set; unknown bits are left out. A new string (archive_str_free). */
ZEPX_API char *slice_features2str(uint32_t features);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_SLICE_H */
