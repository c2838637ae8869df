/*
 * Depot back end: archives on the depot service, a remote store of
 * append-only files reached through its client library.
 *
 * Depot directories have flags 0 (one file per archive, slash separator).
 * Files grow only at their end: a write must land exactly at the file's
 * append offset, truncation is allowed to size 0 only (any other size gives
 * -38), holes may be punched, lock levels read, write and excl are passed to
 * the service (AR_LOCK_NONE gives -30: a lock ends with the file); a
 * write anywhere but at the append offset gives -5099. The
 * directory handle offers no mkdir or rmdir. Deleting a file marks it
 * deleted (ar_io_stat.flags AR_IO_STAT_DELETED).
 *
 * Conventions:
 * - Results: 0 or a negated runtime error number, like the slots of
 *   <zepx/ar_io.h> (-13 when a call ran into its time-out); -5099 where a
 *   function says so for bad arguments. Failures of client calls fill an
 *   empty `ar_error` with kind 5 (AR_ERROR_KIND_DEPOT): the client's
 *   negative result as code, the runtime's text for it, the path and the
 *   name of the client call.
 * - Time-outs: every client call runs under one of six per-handle
 *   time-outs (milliseconds, 0 for none). A directory copies the process-wide
 *   defaults when opened, a subdirectory its parent's record, a file its
 *   directory's record; a file opened or wrapped without a record copies the
 *   defaults.
 * - Clients are reference counted; each handle holds one reference.
 * - Threads: handles are used from coroutines of the context that opened
 *   them; the calls that reach the service suspend. The process-wide
 *   defaults may be set from any thread at any time; an opener copies the
 *   whole record as it is at that moment.
 */
#ifndef ZEPX_AR_IO_DEPOT_H
#define ZEPX_AR_IO_DEPOT_H

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* Objects of the depot client library. */
typedef struct depot_client depot_client;
typedef struct depot_file depot_file;

/* Indexes of `ar_io_depot_timeouts`; a setter's kind is the index + 1, and
 * kind 0 stands for all six. */
enum ar_io_depot_timeout_index {
    AR_DEPOT_TIMEOUT_OPEN = 0,  /* opening a file, changing its lock level (default 60000) */
    AR_DEPOT_TIMEOUT_READ = 1,  /* positional reads (120000) */
    AR_DEPOT_TIMEOUT_WRITE = 2, /* appends, syncs, truncation, hole punching (600000) */
    AR_DEPOT_TIMEOUT_META = 3,  /* listing start, subdirectory, rename, delete, stat (60000) */
    AR_DEPOT_TIMEOUT_CLOSE = 4, /* closing a file (90000) */
    AR_DEPOT_TIMEOUT_SPARE = 5, /* read by no call; stored and copied (60000) */
    AR_DEPOT_TIMEOUT_COUNT = 6
};

/* Time-outs in milliseconds, 0 meaning none. */
typedef struct ar_io_depot_timeouts {
    uint32_t ms[AR_DEPOT_TIMEOUT_COUNT];
} ar_io_depot_timeouts;

/* How the client authenticates. At most one of `pem_path` and `jwt`. */
typedef struct ar_io_depot_auth {
    const char *pem_path;        /* PEM file with the credentials, or NULL */
    const char *jwt;             /* a JSON web token, or NULL */
    const char *cert_digest_hex; /* the server certificate's digest in hex, or NULL */
} ar_io_depot_auth;

/* A client for `host` (one reference, the caller's): credentials from the
 * PEM file or the JWT, the certificate digest, this library's identity and,
 * when `proxy_host` is given, the HTTP proxy. `path` only names the target
 * in error records. Returns 0, the client's error (recorded as the failed
 * configuration call), or -5099 when `host` or `out` is NULL or both a PEM
 * file and a JWT are given. `auth` may be NULL. Suspends. */
ZEPX_API int ar_io_depot_create_cl(const char *host, const ar_io_depot_auth *auth, const char *proxy_host,
                                   uint32_t proxy_setting, const char *path, depot_client **out,
                                   ar_error *err);

/* A directory handle (count 1) on `path` over a new client. Results as
 * ar_io_depot_create_cl and ar_io_open_depot_dir_cl. Suspends. */
ZEPX_API int ar_io_open_depot_dir(const char *host, const ar_io_depot_auth *auth, const char *proxy_host,
                                  uint32_t proxy_setting, const char *path, ar_io_dir **out, ar_error *err);

/* A directory handle (count 1) on `path` with a reference on `client` and
 * the default time-outs; nothing is sent to the service. -30 for a path the
 * client does not accept, -5099 when `client` or `out` is NULL. */
ZEPX_API int ar_io_open_depot_dir_cl(depot_client *client, const char *path, ar_io_dir **out, ar_error *err);

/* Opens the depot file `path` with AR_O_* flags over a new client; -5099
 * for AR_O_EXCL (not offered by the service). Suspends. */
ZEPX_API int ar_io_open_depot_file(const char *host, const ar_io_depot_auth *auth, const char *proxy_host,
                                   uint32_t proxy_setting, const char *path, uint32_t flags, ar_io_file **out,
                                   ar_error *err);

/* Opens the depot file `path` on `client` with the default time-outs; -5099
 * for AR_O_EXCL. A failure logs "io: failed to open '%s' (evl_err=%d)".
 * Suspends. */
ZEPX_API int ar_io_open_depot_file_cl(depot_client *client, const char *path, uint32_t flags, ar_io_file **out,
                                      ar_error *err);

/* A file handle for a client file the caller opened; the handle owns the
 * file from now on (its close closes it) and takes a reference on its
 * client. `timeouts` NULL copies the defaults. Returns 0, or -5099 when
 * `file` or `out` is NULL. */
ZEPX_API int ar_io_wrap_depot_file(depot_file *file, const ar_io_depot_timeouts *timeouts, ar_io_file **out);

/* The client of a depot handle, and the client file of a depot file (no
 * reference taken); NULL, after an error line, for another handle. */
ZEPX_API depot_client *ar_io_depot_get_dir_client(const ar_io_dir *dir);
ZEPX_API depot_client *ar_io_depot_get_file_client(const ar_io_file *file);
ZEPX_API depot_file *ar_io_file_depot_get_file(const ar_io_file *file);

/* The handle's own time-out record; NULL, after an error line, for another
 * handle. */
ZEPX_API ar_io_depot_timeouts *ar_io_depot_get_dir_timeout(ar_io_dir *dir);
ZEPX_API ar_io_depot_timeouts *ar_io_depot_get_file_timeout(ar_io_file *file);

/* Replaces the process-wide defaults (NULL zeroes all six). */
ZEPX_API void ar_io_depot_set_ops_timeout(const ar_io_depot_timeouts *timeouts);
/* Sets one default by kind: 0 all, 1-6 one index; other kinds change
 * nothing. */
ZEPX_API void ar_io_depot_set_timeout(uint32_t kind, uint32_t ms);
/* The same for one handle; another handle changes nothing (error line). */
ZEPX_API void ar_io_depot_set_dir_ops_timeout(ar_io_dir *dir, const ar_io_depot_timeouts *timeouts);
ZEPX_API void ar_io_depot_set_dir_timeout(ar_io_dir *dir, uint32_t kind, uint32_t ms);
ZEPX_API void ar_io_depot_set_file_ops_timeout(ar_io_file *file, const ar_io_depot_timeouts *timeouts);
ZEPX_API void ar_io_depot_set_file_timeout(ar_io_file *file, uint32_t kind, uint32_t ms);

/* True when `dir` is a depot directory. */
ZEPX_API bool ar_io_is_depot_dir(const ar_io_dir *dir);

/* 1 when the file `name` of the directory is marked deleted, 0 when not, or
 * the stat slot's error; -5099 for another directory or no name. Suspends. */
ZEPX_API int ar_depot_is_deleted(ar_io_dir *dir, const char *name, ar_error *err);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_IO_DEPOT_H */
