/*
 * Items and streams: opening, creating and querying items as of a slice,
 * completing, renaming and linking them, stream handles, stream writes and
 * stream reads, and the stored-segment reads beneath them.
 *
 * An item is a named entry of an archive with up to 256 numbered streams
 * (stream 0 is the main one). Items are versioned by slice: every change
 * writes a record of the name in the current slice, and an item is seen as
 * of a slice S as the newest record of its name between the last full slice
 * of S and S itself.
 *
 * Conventions of this header:
 * - Names are `ar_name` values (bytes and length, no terminating NUL).
 * - Results are 0 (or > 0 where stated) or a negative library code
 *   (ar_error.h). Changes are allowed only in the current slice: -5018
 *   otherwise, or when the archive has no current slice.
 * - Every call runs in a coroutine of the archive's runtime context
 *   (evl.h) and may suspend, except the accessors and the name checks.
 * - An `ar_item` is reference counted: each open or query hands out one
 *   reference, released with archive_item_close(). A stream handle holds a
 *   reference on its item and is released with archive_stream_close().
 * - `ar_stream_read_ctx` is the caller's memory; after a read start that
 *   returned 0 it must be joined (or canceled) before it is reused.
 */
#ifndef ZEPX_AR_ITEM_H
#define ZEPX_AR_ITEM_H

#include <zepx/archive.h>
#include <zepx/evl.h>
#include <zepx/lsm_item.h>
#include <zepx/page.h>
#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct ar_item ar_item;
typedef struct ar_stream ar_stream;
typedef struct ar_segment_read_req ar_segment_read_req;
typedef struct ar_io_read_queue ar_io_read_queue;

/* Mode bits of archive_item_open. */
#define AR_ITEM_WRITE 0x2u      /* mode & 3: open for writing */
#define AR_ITEM_CREATE 0x100u   /* create a missing item */
#define AR_ITEM_TRUNCATE 0x200u /* truncate stream 0 to size 0 */
#define AR_ITEM_EXCL 0x400u     /* fail when the item exists */

/* Longest item name and user value, bytes. */
#define AR_ITEM_NAME_MAX 32756u
#define AR_ITEM_USER_VALUE_MAX 1024u

/* ---- Items ----------------------------------------------------------- */

/* Opens an item; see the mode bits. Without write bits: a query as of the
 * newest slice. 0 with *out; -5099 invalid name; -5018 no current slice
 * (write modes); -5001 absent without AR_ITEM_CREATE; -5021 exists with
 * AR_ITEM_EXCL. */
ZEPX_API int archive_item_open(archive *ar, const ar_name *name, uint8_t type, uint32_t mode, ar_item **out);
/* archive_item_open with mode AR_ITEM_CREATE | AR_ITEM_WRITE. */
ZEPX_API int archive_item_add(archive *ar, const ar_name *name, uint8_t type, ar_item **out);
/* The opened item of (record's item id, record's slice id), made from the
 * record without a lookup. */
ZEPX_API int archive_item_open_by_info(archive *ar, const ar_item_info *info, ar_item **out);
/* The item as of slice `sid` (0xFFFFFFFF: the newest): > 0 with *out,
 * -5001 absent, < 0 error. */
ZEPX_API int archive_item_query(archive *ar, const ar_name *name, uint32_t sid, ar_item **out);
/* Fills `info` (initialised, owning nothing) with the item as of `sid`;
 * > 0 found, 0 absent, < 0 error. Release with ar_item_info_free(). */
ZEPX_API int archive_item_query_info(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info);
/* The name under which item `id` was linked in slice `sid`: 0 with a copy
 * in `name` (free with ar_name_free()), -5001. */
ZEPX_API int archive_item_query_name_by_item_id(archive *ar, uint64_t id, uint32_t sid, ar_name *name);
/* A slice in [first, last] that shows the name: 0 with *sid, -5001. */
ZEPX_API int archive_item_query_slice_range(archive *ar, const ar_name *name, uint32_t first, uint32_t last,
                                            uint32_t *sid);
/* > 0 when the item exists (complete, not deleted) as of `sid`; 0 not; < 0. */
ZEPX_API int archive_item_exists(archive *ar, const ar_name *name, uint32_t sid);
/* > 0 when item `id` has hard-link entries in [first, last]; 0; < 0. */
ZEPX_API int archive_item_has_links(archive *ar, uint64_t id, uint32_t first, uint32_t last);
/* Name rules: not empty, at most AR_ITEM_NAME_MAX bytes; unless the archive
 * sorts plainly, no final '/' and no two consecutive '/'. */
ZEPX_API bool archive_item_name_is_valid(const archive *ar, const ar_name *name);
ZEPX_API bool archive_item_name_eq(const ar_name *a, const ar_name *b);
ZEPX_API bool archive_item_has_stream(const ar_item *item, uint8_t stream_id);
ZEPX_API const ar_stream_info *archive_item_get_stream_info(const ar_item *item, uint8_t stream_id);
/* Marks the item complete: 0; -5099 write streams open; -5018. */
ZEPX_API int archive_item_complete(ar_item *item);
/* Sets the user value (at most AR_ITEM_USER_VALUE_MAX bytes, else -5099);
 * the item becomes incomplete. */
ZEPX_API int archive_item_set_user_value(ar_item *item, const void *data, uint32_t len);
/* Moves the item at `old_name` to `new_name` in the current slice. */
ZEPX_API int archive_item_rename(archive *ar, const ar_name *new_name, const ar_name *old_name);
/* Adds `new_name` as a hard link of the item at `existing`. */
ZEPX_API int archive_item_link(archive *ar, const ar_name *new_name, const ar_name *existing);
/* Drops the reference; the last one flushes the item. Returns the
 * archive's write error after the close (0 normally). */
ZEPX_API int archive_item_close(ar_item *item);

ZEPX_API archive *archive_item_get_ar(const ar_item *item);
ZEPX_API const ar_item_info *archive_item_get_info(const ar_item *item);
ZEPX_API const ar_name *archive_item_get_name(const ar_item *item);
ZEPX_API uint8_t archive_item_get_type(const ar_item *item);
ZEPX_API uint64_t archive_item_get_size(const ar_item *item);
ZEPX_API evl_context *archive_item_get_proc(const ar_item *item);
ZEPX_API bool archive_item_is_dirty(const ar_item *item);

/* ---- Stream handles and writes --------------------------------------- */

/* A read handle of stream `stream_id`: 0, -5001 when absent. */
ZEPX_API int archive_item_get_read_stream(ar_item *item, uint8_t stream_id, ar_stream **out);
/* A write handle (adds the stream when missing): 0, -5018, gate errors. */
ZEPX_API int archive_item_get_write_stream(ar_item *item, uint8_t stream_id, ar_stream **out);
/* Closes the handle and drops its item reference; the archive's write
 * error after the close. */
ZEPX_API int archive_stream_close(ar_stream *stream);
/* Cuts all buffered data and hands its segments to the writer. */
ZEPX_API int archive_stream_flush(ar_stream *stream);
ZEPX_API ar_item *archive_stream_get_item(const ar_stream *stream);
ZEPX_API archive *archive_stream_get_ar(const ar_stream *stream);
ZEPX_API const ar_stream_info *archive_stream_get_info(const ar_stream *stream);
ZEPX_API evl_context *archive_stream_get_proc(const ar_stream *stream);
ZEPX_API uint64_t archive_stream_get_size(const ar_stream *stream);

/* Writes `len` bytes at `offset`. The bytes are copied before the call
 * returns, except with a shared buffer `shbuf` that holds them: the
 * library then keeps counted references to it. `attr` is the cache level
 * (0 to 3). Returns the archive's write error after the write, or -5018. */
ZEPX_API int archive_stream_write_shbuf(ar_stream *stream, uint64_t offset, const void *data, uint32_t len,
                                        evl_shbuf *shbuf, uint8_t attr);
ZEPX_API int archive_stream_write(ar_stream *stream, uint64_t offset, const void *data, uint32_t len,
                                  uint8_t attr);

/* ---- Stream reads ----------------------------------------------------- */

/* A read in progress: the handle and the queued segment reads. */
typedef struct ar_stream_read_ctx {
    ar_stream *stream;
    ar_segment_read_req *first; /* queued requests, in order */
    ar_segment_read_req *last;
} ar_stream_read_ctx;

/* Starts a read of [offset, offset + len) into `dst`, as of the item's
 * slice: copies what is at hand and queues one read per stored segment.
 * 0 with *bytes (the caller must then join); -5011 when the first byte is
 * a hole and `fill_holes` is 0 (*bytes = the hole's length); -5012 when the
 * archive's I/O was canceled; < 0 errors. */
ZEPX_API int ar_stream_read_async(ar_stream *stream, uint64_t offset, void *dst, uint32_t len, uint32_t fill_holes,
                                  ar_stream_read_ctx *ctx, uint32_t *bytes);
/* 0 when every request is done and succeeded; 1 while one runs and `wait`
 * is 0; else the first request's error. */
ZEPX_API int ar_stream_read_join(ar_stream_read_ctx *ctx, uint32_t wait);
/* Waits for the started requests and frees them. */
ZEPX_API void ar_stream_read_cancel(ar_stream_read_ctx *ctx);
/* Start and waiting join. */
ZEPX_API int ar_stream_read(ar_stream *stream, uint64_t offset, void *dst, uint32_t len, uint32_t fill_holes,
                            uint32_t *bytes);
/* ar_stream_read without hole filling: 0, -5011 or an error. */
ZEPX_API int archive_stream_read(ar_stream *stream, uint64_t offset, void *dst, uint32_t len, uint32_t *bytes);
/* ar_stream_read with hole filling: the bytes read (short only at the
 * stream's size), or a negative error. */
ZEPX_API int archive_stream_read_simple(ar_stream *stream, uint64_t offset, void *dst, uint32_t len);
/* Opens a read handle of `stream_id`, reads as archive_stream_read_simple
 * and closes it. */
ZEPX_API int archive_item_read_simple(ar_item *item, uint8_t stream_id, uint64_t offset, void *dst, uint32_t len);

/* ---- Stored segments -------------------------------------------------- */

/* Bytes of a segment header: 36 plus the cipher overhead of the current
 * key. */
ZEPX_API uint32_t get_segment_header_size(const archive *ar);
/* Reads and decodes the segment of `count` pages at page `first_page`
 * through `rq`: 0 with a referenced first page whose private data is the
 * decoded segment (put it with ar_page_put()), < 0. */
ZEPX_API int ar_segment_read(ar_io_read_queue *rq, uint64_t first_page, uint32_t count, uint8_t cache_level,
                             ar_page **out);
/* The stored (not decoded) payload of a segment in a new buffer (free with
 * archive_str_free((char *)buf)): its length zlen, or < 0 with *out NULL. */
ZEPX_API int ar_segment_read_payload(archive *ar, uint64_t first_page, uint32_t count, uint8_t cache_level,
                                     uint8_t **out);

/* ---- Deletion, truncation, undo and change lists ---------------------- */

/* A batch of item records (`count` of `capacity` used). */
typedef struct ar_item_batch {
    uint32_t count;
    uint32_t capacity;
    ar_item_info items[];
} ar_item_batch;

/* One changed range of a stream. */
typedef struct ar_stream_change {
    uint64_t offset;
    uint32_t len;
} ar_stream_change;

/* Deletes the item `name` in the current slice (with `recursive` every
 * item below "name/" too): 0; -5099 bad name, plain-sorted recursion, or
 * write streams open; -5018 no current slice; -5001 absent; the kept write
 * error or a lookup error. */
ZEPX_API int archive_item_del(archive *ar, const ar_name *name, uint8_t recursive);
/* Deletes what each record's name shows now, in order, when it is the
 * record's item: a version of the current slice is removed, an older one
 * gets a deletion marker. 0 or the first error; *count (may be NULL) the
 * records handled before it. -5018 without a current slice (a read-only
 * archive has none); the kept write error; -5001 a name that shows no
 * item; -5099 a record of another item or slice. */
ZEPX_API int archive_item_del_batch(archive *ar, const ar_item_batch *batch, uint32_t *count);
/* Deletes stream `stream_id` (not 0) of an item of the current slice: 0;
 * -5099 stream 0 or the stream is open; -5018; -5001 no such stream. */
ZEPX_API int archive_item_del_stream(ar_item *item, uint8_t stream_id);
/* Sets the stream's size: shrinking removes this slice's extents at or
 * past `size`, growing overlays the new range with holes. The archive's
 * write error after the change; -5018 when the slice changed. */
ZEPX_API int archive_stream_truncate(ar_stream *stream, uint64_t size);
/* Turns [offset, offset + size) into a hole; the size stays. 0 or error;
 * -5018 when the slice changed. */
ZEPX_API int archive_stream_punch_hole(ar_stream *stream, uint64_t offset, uint64_t size);
/* Closes the item and takes back everything its version of the current
 * slice did: 0; -5099 other references were held; -5018 another slice; the
 * close's error. The item reference is gone in every case. */
ZEPX_API int archive_item_undo(ar_item *item);
/* The ranges of [offset, offset + length) in which `s1` and `s2` (NULL:
 * none) show different data, adjacent ranges merged, at most `capacity`
 * entries: their number, or < 0. Buffered data is not seen; a full array
 * ends the call and the caller continues at the end of the last entry. */
ZEPX_API int archive_stream_get_changes(ar_stream *s1, ar_stream *s2, uint64_t offset, uint64_t length,
                                        ar_stream_change *entries, uint32_t capacity);
/* Buffered bytes plus pending segment bytes of the opened stream. */
ZEPX_API uint64_t archive_stream_get_write_queue_size(const ar_stream *stream);

ZEPX_EXTERN_C_END

#endif
