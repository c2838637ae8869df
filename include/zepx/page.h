/*
 * Pages and the process-wide page cache.
 *
 * An archive's linear space is made of 4096-byte pages, each checksummed by
 * itself: 'A', the page type, an order byte 0 and a zero byte, then a
 * big-endian CRC-32C of the whole page taken with the CRC field zeroed,
 * followed by 4088 payload bytes. A page of 4096 zero bytes is a hole.
 *
 * Handles: `ar_page` (one page in memory) and `ar_page_cache` (the one cache
 * of the process) are opaque. A page handed out by the library carries one
 * reference; ar_page_get() adds one, ar_page_put() drops one and the last
 * put gives the page back to the cache. The cache lives from its first use
 * until ar_reset_global_page_cache().
 *
 * None of these calls suspends. All are safe from any thread; buffer
 * functions touch only the buffer they are given.
 */
#ifndef ZEPX_PAGE_H
#define ZEPX_PAGE_H

#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct ar_page ar_page;
typedef struct ar_page_cache ar_page_cache;
struct ar_io;

/* Page types: byte 1 of a stored page. */
enum ar_page_type {
    AR_PAGE_TYPE_HDR = 1,      /* "HDR": archive header */
    AR_PAGE_TYPE_CI = 2,       /* "CI": commit info */
    AR_PAGE_TYPE_LSM_LEAF = 3, /* "LSM_LEAF": index tree leaf */
    AR_PAGE_TYPE_LSM_DIR = 4,  /* "LSM_DIR": index tree directory node */
    AR_PAGE_TYPE_GOLOMB = 5,   /* "GOLOMB": Golomb filter data */
    AR_PAGE_TYPE_DATA = 255    /* "DATA": segment data */
};

/* Text of a page type; "UNKNOWN" for any value without one. Never NULL. */
ZEPX_API const char *pg_get_type_text(uint8_t type);

/* Checks a page read back from storage. `offset` only names the page in log
 * lines. With `check_crc` the CRC is checked; a single flipped bit anywhere
 * in the page (payload, header or CRC field) is repaired in `buf` and logged
 * at error level.
 * Returns 0 when valid, 1 when valid after a one-bit repair, -5003 when
 * invalid (the buffer is then left as read), -5099 when `buf` is NULL or
 * `len` is below 4096. */
ZEPX_API int ar_page_verify(void *buf, size_t len, uint64_t offset, bool check_crc);

/* Describes the 4096 bytes at `buf` without changing them: stores the
 * stored and the computed CRC (either pointer may be NULL) and returns the
 * status text: "Hole", "Wrong magic", "CRC mismatch", "Order mismatch" or
 * "OK". */
ZEPX_API const char *ar_page_diagnose(const void *buf, uint32_t *crc, uint32_t *calc_crc);

/* Formats the JSON description of the page header at `buf` into `out`
 * (`size` bytes, always terminated):
 * {"offset": N, "type": N, "type_text": "..", "magic": N, "crc": "..",
 *  "calc_crc": "..", "status": ".."}
 * With `io` given, an offset inside a volume other than volume 0 of file
 * storage adds "vol" and "vol_offs" after "offset". Without `close` the
 * closing brace is left out so that the caller can append fields.
 * Returns the length written. */
ZEPX_API int ar_page_hdr_json(char *out, size_t size, const struct ar_io *io, const void *buf,
                              uint64_t offset, bool close);

/* Logs the closed JSON description at `level` when that level is enabled. */
ZEPX_API void ar_page_hdr_dump(int level, const struct ar_io *io, const void *buf, uint64_t offset);

/* Adds a reference to `page` and returns it (NULL: NULL, after an error
 * line). */
ZEPX_API ar_page *ar_page_get(ar_page *page);

/* Drops a reference; the last one hands the page to the cache, which keeps
 * or frees it. NULL is ignored; a put on a cached page without references
 * is refused with an error line. */
ZEPX_API void ar_page_put(ar_page *page);

/* Logs one line describing the page (type, offset, state, flags, CRC). */
ZEPX_API void ar_page_dump(int level, const struct ar_io *io, const ar_page *page);

/* Letter of a page state in dumps: 'n', 'L', 'A', 'I', 'D', 'd', 'f', 'R',
 * '?' for any other value. */
ZEPX_API char ar_page_state_char(uint8_t state);

/* 1: idle page memory can be handed back to the system while the page stays
 * cached. */
ZEPX_API int ar_page_decommit_supported(void);

/* The process-wide cache, created on first use. Never NULL. */
ZEPX_API ar_page_cache *ar_get_global_page_cache(void);

/* Sets the cache's size limit in bytes. */
ZEPX_API void ar_set_global_page_cache_limit(uint64_t bytes);

/* Frees the cache; the next use creates a new one. REQUIRES: no page of it
 * is referenced and no archive is open. */
ZEPX_API void ar_reset_global_page_cache(void);

/* Logs the cache's state ("archive cache: ..." lines) at `level`. NULL
 * prints nothing. */
ZEPX_API void ar_page_cache_dump(int level, ar_page_cache *cache);

/* Charges `bytes` (negative to release) of memory held on behalf of the
 * cache's users against its size limit. */
ZEPX_API void ar_page_cache_account(ar_page_cache *cache, int64_t bytes);

ZEPX_EXTERN_C_END

#endif /* ZEPX_PAGE_H */
