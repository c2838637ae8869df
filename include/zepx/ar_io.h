/*
 * Directory and file handles of the storage back ends.
 *
 * Every back end (local disk, depot, object storage, container file) hands
 * out two kinds of handle: a directory `ar_io_dir` and a file `ar_io_file`.
 * Each carries its own copy of the back end's twelve-slot operation table;
 * a NULL slot means the back end does not offer that operation. Callers
 * inside the library go through the wrappers of io/archive_io_dir.h, which
 * handle empty slots in one place; a host that calls a slot itself tests
 * it first.
 *
 * Conventions:
 * - Results of the slots: 0 (or a byte or entry count where said) for
 *   success, a negated runtime error number for failure (-8 not found,
 *   -22 locked, -38 not supported, ...), or -5099 for a request the handle
 *   refuses (a lock level it cannot change to, a depot write off the append
 *   offset). ar_evl_error() maps them onto the
 *   library's codes (-8 gives -5022, -22 gives -5015).
 * - The last argument of most slots is an optional `ar_error`; the back end
 *   fills it on failure only while it is empty, so the first failure is kept.
 * - Ownership: a directory is reference counted (ar_io_dir_get/_put; the
 *   last put calls its destroy slot). A file has no count: its close slot
 *   closes and frees it, whatever its result.
 * - Threads: the first field of each handle is the runtime context that was
 *   current when it was made (a reference, or NULL outside coroutines);
 *   calls from foreign threads enter that context. Slots suspend the calling
 *   coroutine while blocking work runs on a worker thread and resume it on
 *   its own loop. Buffers, vectors and records passed to a slot must stay
 *   valid until it returns.
 * - Paths are UTF-8 text in the back end's own syntax; the local back end
 *   joins with '/'.
 */
#ifndef ZEPX_AR_IO_H
#define ZEPX_AR_IO_H

#include <zepx/ar_error.h>
#include <zepx/evl.h>
#include <zepx/zepx_defs.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct ar_io_dir ar_io_dir;
typedef struct ar_io_file ar_io_file;
typedef struct ar_io_token ar_io_token;
/* A read queue of an I/O object (opaque): segment reads go through one. */
typedef struct ar_io_read_queue ar_io_read_queue;

/* Open modes (`ar_mode`, u32): "append", "rewrite", "readonly". An open
 * request may add AR_MODE_CREATE; the I/O object stores the mode without it. */
enum ar_mode {
    AR_MODE_APPEND = 0,
    AR_MODE_REWRITE = 1,
    AR_MODE_READONLY = 2,
    AR_MODE_CREATE = 0x100
};

/* Lock levels (`ar_lock_level`, i32): "none" (unlock), "read" (shared),
 * "write" (one writer beside readers), "excl" (nobody else). */
enum ar_lock_level {
    AR_LOCK_NONE = -1,
    AR_LOCK_READ = 0,
    AR_LOCK_WRITE = 1,
    AR_LOCK_EXCL = 2
};

/* Directory flags (u32): how a back end's storage behaves. The I/O object
 * copies them when bound to the directory. */
enum ar_dir_flags {
    AR_DIR_VOLUMES = 0x1,           /* local files: volume files "-%04u", listing finds volumes */
    AR_DIR_UNLINK_OPEN = 0x2,       /* a volume file may be deleted while open */
    AR_DIR_BACKSLASH = 0x8,         /* backslash path separator (never on Linux) */
    AR_DIR_NO_READAHEAD = 0x10,     /* no read-ahead */
    AR_DIR_SERIAL_READS = 0x20,     /* the reader issues one request after another */
    AR_DIR_ONE_TAG_PER_WRITE = 0x40, /* a write request holds pages of one write tag */
    AR_DIR_OBJECT_STORAGE = 0x80,   /* one object per volume, ".lock" object */
    AR_DIR_GROW_AHEAD = 0x100,      /* rewrite mode grows volumes in 128 MiB steps */
    AR_DIR_NETWORK = 0x200,         /* retry after reopen, verify written pages */
    AR_DIR_COARSE_PUNCH = 0x400     /* hole punching is coarse */
};

/* Open flags of open_file (the runtime's values). Neither AR_O_WRONLY nor
 * AR_O_RDWR means read only. */
enum ar_open_flags {
    AR_O_WRONLY = 0x1,
    AR_O_RDWR = 0x2,
    AR_O_CREAT = 0x100,
    AR_O_TRUNC = 0x200,
    AR_O_EXCL = 0x400,
    AR_O_DIRECT = 0x40000000
};

/* Flags of the sync slot. */
enum ar_io_sync_flags {
    AR_IO_SYNC_FLUSH = 0x1, /* the archive's flush-on-commit setting; a back end may ignore it */
    AR_IO_SYNC_DIR = 0x2    /* also make durable the names created, renamed or deleted in the
                               file's directory (a back end whose names are durable at once ignores it) */
};

/* ar_io_stat.flags */
enum ar_io_stat_flags {
    AR_IO_STAT_DELETED = 0x1 /* marked deleted (depot) */
};

/* What the stat slots fill. The caller zeroes it first; a value the storage
 * cannot tell stays 0. */
typedef struct ar_io_stat {
    uint32_t mode;       /* type in bits 12-15 (0x4000 dir, 0x8000 file), permission bits */
    uint64_t size;       /* bytes */
    uint64_t alloc_size; /* bytes the entry occupies on its storage */
    uint32_t flags;      /* AR_IO_STAT_* */
    uint64_t mtime_ns;   /* modification time, ns since the epoch */
} ar_io_stat;

/* Current entry of a directory listing. Each back end's listing starts with
 * this record; the rest is private to the back end. `name` stays valid until
 * the next readdir or closedir. */
typedef struct ar_io_listing {
    const char *name; /* NUL-terminated */
    uint32_t mode;    /* as ar_io_stat.mode */
} ar_io_listing;

/* One buffer of a vectored transfer (same layout as struct iovec). */
typedef struct ar_io_vec {
    void *buf;
    size_t len;
} ar_io_vec;

/* One byte range of punch_hole. */
typedef struct ar_io_range {
    uint64_t offset;
    uint64_t length;
} ar_io_range;

/* Directory operations, in slot order. */
typedef struct ar_io_dir_ops {
    /* 0: lists the directory itself (the library passes flags 0). Returns 1
     * with *listing holding the first entry, 0 for an empty directory (and
     * *listing NULL), or an error (*listing NULL). */
    int (*opendir)(ar_io_dir *dir, uint32_t flags, ar_io_listing **listing, ar_error *err);
    /* 1: 1 when the next entry is ready, 0 at the end, or an error. */
    int (*readdir)(ar_io_dir *dir, ar_io_listing *listing, ar_error *err);
    /* 2: releases a listing that opendir gave, also after an error. */
    void (*closedir)(ar_io_dir *dir, ar_io_listing *listing);
    /* 3: a handle (count 1) for a subdirectory, same session and credentials. */
    int (*open_dir)(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err);
    /* 4: opens a file with AR_O_* flags. */
    int (*open_file)(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err);
    /* 5 */
    int (*rename)(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err);
    /* 6: a missing name gives -8. */
    int (*unlink)(ar_io_dir *dir, const char *name, ar_error *err);
    /* 7: applies batched deletions (object storage only). */
    int (*commit_unlinks)(ar_io_dir *dir, ar_error *err);
    /* 8 */
    int (*stat)(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err);
    /* 9 */
    int (*mkdir)(ar_io_dir *dir, const char *name, ar_error *err);
    /* 10: with `recursive` set the contents are removed first. */
    int (*rmdir)(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err);
    /* 11: frees the back end's data and the handle; only ar_io_dir_put calls it. */
    void (*destroy)(ar_io_dir *dir);
} ar_io_dir_ops;

/* File operations, in slot order. A handle may lack slots: a file opened
 * without write access has no pwrite, pwritev, sync, truncate or punch_hole. */
typedef struct ar_io_file_ops {
    /* 0 */
    int (*get_size)(ar_io_file *file, uint64_t *size, ar_error *err);
    /* 1: bytes read; fewer than asked only at the end of the file. */
    int64_t (*pread)(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err);
    /* 2: bytes written; `tag` is the pages' write tag, a placement hint. */
    int64_t (*pwrite)(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off,
                      ar_error *err);
    /* 3: bytes read. */
    int64_t (*preadv)(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off, ar_error *err);
    /* 4: bytes written. */
    int64_t (*pwritev)(ar_io_file *file, uint8_t tag, uint32_t count, const ar_io_vec *vec, uint64_t off,
                       ar_error *err);
    /* 5: makes written data durable; `flags` are AR_IO_SYNC_*. */
    int (*sync)(ar_io_file *file, uint32_t flags, ar_error *err);
    /* 6: -38 means the storage cannot truncate. */
    int (*truncate)(ar_io_file *file, uint64_t size, ar_error *err);
    /* 7: frees the storage of the ranges; reads there return zeros. */
    int (*punch_hole)(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err);
    /* 8 */
    int (*stat)(ar_io_file *file, ar_io_stat *st, ar_error *err);
    /* 9: closes and frees the handle, whatever the result. */
    int (*close)(ar_io_file *file, ar_error *err);
    /* 10: takes, changes or (AR_LOCK_NONE) drops the lock; -22 on conflict. */
    int (*lock)(ar_io_file *file, int32_t level, ar_error *err);
    /* 11: printf-style tag for the back end's log lines. */
    void (*set_log_tag)(ar_io_file *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
} ar_io_file_ops;

/* A directory handle. */
struct ar_io_dir {
    evl_context *ctx;  /* context current at creation (a reference), or NULL */
    char *path;        /* owned; the back end's syntax */
    void *priv;        /* back-end data */
    int32_t refs;      /* 1 at creation */
    uint32_t flags;    /* AR_DIR_* */
    ar_io_dir_ops ops;
};

/* A file handle; lives until its close slot. */
struct ar_io_file {
    evl_context *ctx;  /* context current at creation (a reference), or NULL */
    char *path;        /* owned by the back end */
    ar_io_file_ops ops;
    void *priv;        /* back-end data */
};

/* A zero-filled directory handle on a copy of `path` with the current
 * context and count 1; the back end then sets priv, flags and ops. Never
 * NULL. Does not suspend. */
ZEPX_API ar_io_dir *ar_io_dir_create(const char *path);

/* Adds a reference; returns `dir`. Any thread. NULL, after an error line,
 * for NULL or a handle without references left. */
ZEPX_API ar_io_dir *ar_io_dir_get(ar_io_dir *dir);

/* Drops a reference; the last one calls the destroy slot (which may
 * suspend). NULL is ignored; a handle whose count is not positive is left
 * alone after an error line. */
ZEPX_API void ar_io_dir_put(ar_io_dir *dir);

/* Frees the path, the context reference and the handle: the end of every
 * destroy slot. NULL is ignored; a handle still referenced is left alone
 * after an error line. */
ZEPX_API void ar_io_dir_destroy(ar_io_dir *dir);

/* "append", "rewrite" or "readonly" (AR_MODE_CREATE ignored); NULL, after
 * an error line, for another mode. */
ZEPX_API const char *ar_mode_to_string(uint32_t mode);

/* AR_MODE_* of "append", "rewrite" or "readonly" (exact, case-sensitive);
 * -1 for any other text or NULL. */
ZEPX_API int ar_mode_from_string(const char *text);

/* AR_LOCK_READ for readonly, AR_LOCK_WRITE for append and rewrite;
 * AR_E_INVALID, after an error line, for another mode. */
ZEPX_API int32_t ar_mode_to_lock(uint32_t mode);

/* "none", "read", "write" or "excl"; NULL, after an error line, for
 * another level. */
ZEPX_API const char *ar_lock_to_string(int32_t level);

/* ------------------------------------------------------------------------
 * Local disk.
 *
 * Directories on a local or network file system. Flags 0x403 (volume files,
 * delete while open, coarse hole punching), 0x603 where statfs finds a
 * network file system (NFS, SMB/CIFS, FUSE). Archive locks are open-file-
 * description locks on the bytes 0x7FFFFFFFFFFFFFFE (read) and
 * 0x7FFFFFFFFFFFFFFD (write), so two handles of one process conflict as two
 * processes would. Failures fill `ar_error` with kind 1, errno as code,
 * strerror text, the path and the name of the failed call.
 */

/* Identity to act as on the worker thread around blocking path calls
 * (setfsuid/setfsgid); the calling process needs the right to switch. */
typedef struct ar_io_creds {
    uint32_t uid;
    uint32_t gid;
} ar_io_creds;

/* Credentials of a directory as the host describes them. */
typedef struct ar_io_token_desc {
    const ar_io_creds *creds; /* identity to act as, or NULL (copied) */
    void *context;            /* handed to both callbacks */
    /* Called by the I/O object before each reopen attempt: 0, or a positive
     * runtime error number. May be NULL. */
    int (*reconnect)(void *context, ar_error *err);
    /* Called once when no directory needs the token any more. May be NULL. */
    void (*release)(void *context);
} ar_io_token_desc;

/* Opens a local directory handle (count 1) on the absolute form of `path`
 * (cwd + path, normalised lexically); the directory itself is not touched.
 * `token` may be NULL; its release callback runs when the last directory
 * sharing it is destroyed, or before returning when this call fails.
 * Returns 0 or a negated runtime number. Suspends. */
ZEPX_API int ar_io_open_local_dir(const char *path, const ar_io_token_desc *token, ar_io_dir **out,
                                  ar_error *err);

/* Opens `path` with AR_O_* flags (0600 for a created file), under the
 * token's identity when given. Where direct I/O is refused the file is
 * opened buffered. Writable opens offer punch_hole only when the file system
 * can punch holes. Returns 0 or a negated runtime number. Suspends. */
ZEPX_API int ar_io_open_local_file(const char *path, uint32_t flags, ar_io_token *token, ar_io_file **out,
                                   ar_error *err);

/* Absolute form of `path` into *out (owned, free with evl_free). Returns 0
 * or a negated runtime number. Suspends. */
ZEPX_API int ar_io_make_local_abs_path(const char *path, char **out, ar_error *err);

/* `dir` and the relative `name` joined with '/' (none added when `dir` ends
 * with one); a copy of `dir` for an empty name. Owned result. NULL, after
 * an error line, for an absolute name or a NULL argument. */
ZEPX_API char *ar_io_append_local_path(const char *dir, const char *name);

/* Splits *path at its last separator: returns the directory (owned; "." when
 * there is none, "/" for a leading one) and advances *path to the name.
 * With `backslash` set, backslashes and drive prefixes count as well. */
ZEPX_API char *ar_io_get_dir_path(const char **path, uint32_t backslash);

/* True when `path` lies on a network file system (statfs of the path or its
 * nearest existing ancestor). */
ZEPX_API bool ar_io_local_path_is_network(const char *path);

/* Converts a failure of a system call: `neg_errno` is 0 or a negated errno
 * value. Logs "%s(%s) failed: %d (evl_err=%d)", fills `err` when it is
 * empty and returns the negated runtime number (0 for 0). */
ZEPX_API int ar_io_convert_sys_err(int neg_errno, const char *operation, const char *path, ar_error *err);

/* A token (count 1) from a description, or NULL when there is none or it
 * has neither credentials nor a release callback. */
ZEPX_API ar_io_token *ar_io_token_create(const ar_io_token_desc *desc);

/* Drops a token reference; the last one calls the release callback and
 * frees the token. NULL is ignored. */
ZEPX_API void ar_io_token_put(ar_io_token *token);

/* Switches the calling thread's file-system identity to the token's
 * credentials, saving the previous one in *saved. Returns 0 (also for a
 * token without credentials) or a negated errno value, with `err` filled
 * (operation "setfsgid" or "setfsuid"). Run it, the blocking call and
 * ar_io_undo_impersonate_token on one thread, without a migration between. */
ZEPX_API int ar_io_impersonate_token(const char *path, const ar_io_token *token, ar_io_creds *saved,
                                     ar_error *err);

/* Restores the identity saved by ar_io_impersonate_token. */
ZEPX_API void ar_io_undo_impersonate_token(const ar_io_token *token, const ar_io_creds *saved);

/* The open_file slot of a local directory; -5099 (logged) for another
 * directory or a NULL argument. */
ZEPX_API int ar_io_local_dir_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out,
                                       ar_error *err);

/* True when `dir` is a local directory. */
ZEPX_API bool ar_io_dir_is_local(const ar_io_dir *dir);

/* The file descriptor of a local file; -5099 (logged) for another file. */
ZEPX_API int ar_io_file_local_get_file(const ar_io_file *file);

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_IO_H */
