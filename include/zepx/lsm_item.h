/*
 * Item records, names and their order, and the data map's extent codecs.
 *
 * An `ar_item_info` is the in-memory record of one version of an item: its
 * name, flags, stream records and user value, as the name map stores them.
 * An `ar_name` is a name buffer: UTF-8 bytes with '/' as the path separator
 * and '\' as an escape, no terminating NUL. A `dmap_ext` and its
 * `dmap_ext_info` describe one extent of a stream and where its bytes live.
 *
 * Ownership: a record owns its name, its user value and its stream records
 * once they come from the library (ar_name_copy, ar_item_info_copy, the
 * decoders that copy); release them with ar_item_info_free() or
 * ar_name_free(). A name decoded without copying points into a key buffer and
 * must not be freed. Every buffer the library hands out comes from its own
 * allocator and is freed only through these calls.
 *
 * Orders: ar_paths_cmp() is the path order of names (see below);
 * ar_name_cmp_plain() the byte order of archives that sort plainly.
 *
 * No call suspends and none fails at run time except where a result code is
 * stated. Allocation failure aborts. Plain data: distinct records may be
 * used from any thread, one record by one thread at a time.
 */
#ifndef ZEPX_LSM_ITEM_H
#define ZEPX_LSM_ITEM_H

#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* A name: `len` bytes at `data` (NULL when `len` is 0). */
typedef struct ar_name {
    char *data;
    uint32_t len;
} ar_name;

/* A user value: `len` bytes at `data` (NULL when `len` is 0). */
typedef struct ar_meta {
    uint8_t *data;
    uint32_t len;
} ar_meta;

/* One stream record. */
typedef struct ar_stream_info {
    uint8_t stream_id;
    uint64_t data_id; /* the id under which the data map keeps its extents */
    uint64_t size;    /* bytes */
    uint8_t written;  /* written in the slice of this version */
} ar_stream_info;

/* The stream records of an item, ordered by stream id; `root` is NULL
 * while the tree is empty. */
typedef struct ar_streams_tree ar_streams_tree;
typedef struct ar_streams {
    ar_streams_tree *root;
    uint32_t nr; /* record count */
} ar_streams;

/* One version of an item. */
typedef struct ar_item_info {
    ar_name name;
    uint8_t type;         /* the host's item type, stored unchanged */
    uint32_t slice_id;    /* slice of this version */
    uint8_t deleted;      /* the version records a deletion of the name */
    uint8_t complete;
    ar_streams streams;   /* at least stream 0 in a stored record */
    uint8_t has_links;    /* the item has hard links */
    uint8_t stream_id;    /* stream of an opened stream, 0 for an item; never stored */
    uint64_t id;          /* item id: the data id of stream 0 */
    uint64_t size;        /* size of stream 0 */
    uint64_t witness_id;  /* 0: none */
    ar_meta meta;         /* user value */
} ar_item_info;

/* Zeroes the record; its stream tree is empty. */
ZEPX_API void ar_item_info_init(ar_item_info *info);

/* Frees the name, the stream records and the user value; the name, the
 * streams and the user value are empty afterwards, the other fields stay.
 * REQUIRES: the record owns its name (not a name decoded without copy). */
ZEPX_API void ar_item_info_free(ar_item_info *info);

/* Fills `dst` with copies of the name, the user value and the stream
 * records of `src`, and with its other fields except the witness item id,
 * which stays as `dst` had it.
 * REQUIRES: `dst` is initialised and owns nothing. */
ZEPX_API void ar_item_info_copy(ar_item_info *dst, const ar_item_info *src);

/* ar_item_info_copy(), with the name copied from `name` instead. */
ZEPX_API void ar_item_info_copy_with_name(ar_item_info *dst, const ar_item_info *src,
                                          const ar_name *name);

/* `dst` gets its own copy of the bytes of `src` (NULL and 0 for an empty
 * name). REQUIRES: `dst` owns nothing. */
ZEPX_API void ar_name_copy(ar_name *dst, const ar_name *src);

/* Frees the bytes and leaves the name empty. */
ZEPX_API void ar_name_free(ar_name *name);

/* Hands the bytes of `src` to `dst`; `src` is left empty (NULL, 0).
 * REQUIRES: `dst` owns nothing. */
ZEPX_API void ar_name_move(ar_name *dst, ar_name *src);

/* Byte order: memcmp over the shorter length, then the shorter name first.
 * Returns -1, 0 or 1. */
ZEPX_API int ar_name_cmp_plain(const ar_name *a, const ar_name *b);

/* Path order; returns -1, 0 or 1. Names are read as UTF-8 characters; '\'
 * escapes the character after it, and an unescaped '/' separates
 * components. Inside one directory its entries (files and directory names
 * alike) come first, ordered case-insensitively (Unicode simple uppercase)
 * with the exact code point as the tie-break at the first character that
 * differs; the contents of its subdirectories follow, grouped per
 * subdirectory in the same order. Escapes of characters other than '/' do
 * not count: "a" and "\a" are equal.
 * Any bytes have a place: a byte that does not begin a valid UTF-8 sequence
 * reads as a character of its own that sorts after every code point, and a
 * final unpaired '\' reads as the character '\'. */
ZEPX_API int ar_paths_cmp(const ar_name *a, const ar_name *b);

/* A data-map key, decoded: one extent of a stream. */
typedef struct dmap_ext {
    uint64_t id;       /* stream data id */
    uint64_t offset;   /* in the stream, bytes */
    uint32_t len;      /* bytes, at most DMAP_EXT_LEN_LIMIT */
    uint32_t slice_id;
    uint64_t seq;      /* write sequence: higher is newer within a slice */
} dmap_ext;

/* A data-map value, decoded: where the extent's bytes live. */
typedef struct dmap_ext_info {
    uint64_t segment_id;
    uint16_t slot; /* 16-byte units into a packed segment's data, or
                      DMAP_SLOT_DEDICATED */
} dmap_ext_info;

#define DMAP_EXT_ONDISK_SIZE 31      /* bytes of a stored key */
#define DMAP_EXT_INFO_ONDISK_SIZE 10 /* bytes of a stored value */
#define DMAP_EXT_LEN_LIMIT 0xFFFFFFu /* longest extent a key can hold */
#define DMAP_SLOT_DEDICATED 0xFFFFu  /* the segment holds this extent alone,
                                        from its first byte */

/* Writes the stored key of `ext` into `buf` (DMAP_EXT_ONDISK_SIZE bytes).
 * Returns 0, or -5099 (and writes nothing) when ext->len exceeds
 * DMAP_EXT_LEN_LIMIT. */
ZEPX_API int dmap_ext2ondisk(uint8_t *buf, const dmap_ext *ext);

/* Writes the stored value of `info` into `buf` (DMAP_EXT_INFO_ONDISK_SIZE
 * bytes). */
ZEPX_API void dmap_ext_info2ondisk(uint8_t *buf, const dmap_ext_info *info);

ZEPX_EXTERN_C_END

#endif /* ZEPX_LSM_ITEM_H */
