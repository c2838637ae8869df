/*
 * Error codes and error records.
 *
 * Every library call returns an int: 0 for success, one of the negative
 * codes of `ar_error_codes` for failure, or (where a runtime result is passed
 * through) a negated runtime error number. `ar_strerror` gives the fixed
 * text of each library code.
 *
 * `ar_error` carries the details of one failure (system, depot-client or
 * HTTP code, message, path, failed call) from a storage back end to the host.
 * Ownership: the record owns `message`, `path` and `extra` (allocated by the
 * library's allocator); `operation` is a static text and is never freed.
 * A record is empty while its `code` is 0. Release a filled record with
 * ar_error_fini(); hand it on with ar_error_move() or ar_error_keep_first().
 *
 * None of these calls suspends; all are safe from any thread on distinct
 * records.
 */
#ifndef ZEPX_AR_ERROR_H
#define ZEPX_AR_ERROR_H

#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* Library error codes. -5023 .. -5097 are unassigned. */
enum ar_error_codes {
    AR_OK = 0,
    AR_E_NOT_FOUND = -5001,           /* "Not found" */
    AR_E_ACCESS = -5002,              /* "No access/permissions" */
    AR_E_CORRUPTED = -5003,           /* CRC or structure mismatch */
    AR_E_NOT_SUPPORTED = -5004,       /* operation not supported */
    AR_E_IO = -5005,                  /* input/output error */
    AR_E_NO_SPACE = -5006,            /* no disk space or quota */
    AR_E_READ_ONLY = -5007,           /* invalid operation on read-only archive */
    AR_E_OUT_OF_RANGE = -5008,        /* parameter out of range */
    AR_E_NO_MEMORY = -5009,           /* not enough memory */
    AR_E_TOO_MANY_FILES = -5010,      /* open files limit reached */
    AR_E_HOLE = -5011,                /* item read encountered a hole */
    AR_E_CANCELED = -5012,            /* operation canceled */
    AR_E_FAULT_INJECTED = -5013,      /* artificially simulated fault */
    AR_E_PASSWORD_REQUIRED = -5014,   /* password is required */
    AR_E_LOCKED = -5015,              /* object is locked */
    AR_E_TIMEOUT = -5016,             /* network operation timed out */
    AR_E_NETWORK = -5017,             /* network operation failed */
    AR_E_NOT_CURRENT_SLICE = -5018,   /* write not to current slice */
    AR_E_CHANGED = -5019,             /* file changed by another process */
    AR_E_UNSUPPORTED_VERSION = -5020, /* archive version needs an upgrade */
    AR_E_EXISTS = -5021,              /* already exists */
    AR_E_FILE_NOT_FOUND = -5022,      /* file not found */
    AR_E_SPACE_ALLOC = -5098,         /* space allocation failed */
    AR_E_INVALID = -5099,             /* invalid parameters */
    AR_E_INTERNAL = -5100             /* internal error */
};

/* What `ar_error.code` means. */
enum ar_error_kind {
    AR_ERROR_KIND_NONE = 0,   /* empty record */
    AR_ERROR_KIND_OS = 1,     /* operating-system error number (local disk, share) */
    AR_ERROR_KIND_DEPOT = 5,  /* depot client result (negative) */
    AR_ERROR_KIND_HTTP = 6,   /* HTTP status of the object store */
    AR_ERROR_KIND_OTHER = -1  /* object-store failure without a status (code -1) */
};

/* Details of one failure. The host reads it in place; do not reorder. */
typedef struct ar_error {
    int32_t code;          /* detail code by kind; 0 while empty */
    int32_t kind;          /* enum ar_error_kind */
    char *message;         /* owned description, or NULL */
    char *path;            /* owned file or object path, or NULL */
    const char *operation; /* static name of the failed call, or NULL */
    char *extra;           /* owned extra text, or NULL */
} ar_error;

/* Static text of a library code: "Success" for 0, "Unknown error" for any
 * value without a text. Never NULL. */
ZEPX_API const char *ar_strerror(int code);

/* Zeroes the whole record (it owns nothing afterwards). */
ZEPX_API void ar_error_init(ar_error *err);

/* Frees the owned texts and zeroes the record. NULL is ignored. */
ZEPX_API void ar_error_fini(ar_error *err);

/* Passes `src` to `dst`: finishes `dst`, copies `src` into it and
 * re-initialises `src`. With `dst` NULL the source is finished (its details
 * are dropped). A NULL `src` does nothing. */
ZEPX_API void ar_error_move(ar_error *dst, ar_error *src);

/* Moves `src` into `dst` only while `dst` is empty (code 0); otherwise
 * finishes `src`. Either way `src` is empty afterwards. */
ZEPX_API void ar_error_keep_first(ar_error *dst, ar_error *src);

/* Library code (0 or negative) -> positive runtime number, for answers given
 * through the runtime's own interfaces. Codes without a runtime counterpart
 * (-5011, unassigned or positive values) give 6, the runtime's I/O error. */
ZEPX_API int ar_error_to_evl(int code);

/* Positive runtime number -> library code (0 gives 0). Numbers without a
 * counterpart, negative ones included, give AR_E_IO. */
ZEPX_API int ar_evl_error(int evl_err);

/* True when `code` is a storage-access failure: -5002, -5005, -5006, -5015,
 * -5016, -5017 or -5022. False for every other value, positive ones
 * included. */
ZEPX_API bool ar_error_is_io(int code);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_ERROR_H */
