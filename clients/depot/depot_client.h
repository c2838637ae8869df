// Depot client: the calls of the depot service's client library that the
// depot back end and the snapshot slice list make.
//
// This build carries an in-process stand-in for the service. The host given
// to depot_client_set_host is an absolute local directory, the service's
// root; under it the service keeps
//   files/<path>      the bytes of each depot file,
//   records/<path>    its side record (deleted mark, storage snapshots),
//   snapshots/<id>    bytes a snapshot covers, copied there before a
//                     truncation or a punched hole would destroy them.
// Depot files grow only at their end (the append offset), are truncated only
// to zero, may have holes punched, take lock levels read, write and excl
// (read shares with one write; excl excludes all; two handles conflict even
// in one process), can be renamed and are deleted by marking them: a
// deleted file keeps its bytes and snapshots and can be opened for reading;
// opening it with create starts it anew. The service has no directories to
// make: the directories of the local tree appear in listings and are made
// as files need them.
//
// Results: 0 or a positive count for success, a negated runtime error number
// for failure (-8 missing, -22 lock conflict, -25 a directory, -30 bad
// argument or path, -37 write on a read-only handle, -38 not supported,
// -70 exists, -72 the file grew behind the handle's append offset).
//
// Threads and time: the service calls are coroutine calls. Inside a
// coroutine they suspend while their blocking work runs on a worker thread,
// and a latency set by a test hook (depot_hooks.h) is a cancelable wait: a
// per-call deadline armed by the caller (evl_co_ctx_set_timeout_) ends it
// with -13, a canceled context with -19, and the call then does nothing.
// Outside coroutines the calls run in place. A client may be shared by
// handles of several threads; one file handle is used by one coroutine at a
// time.
#pragma once

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>
#include <vector>

struct depot_client;
struct depot_file;
struct depot_dirlist;

// depot_file_open flags.
constexpr uint32_t DEPOT_O_WRITE = 0x1;
constexpr uint32_t DEPOT_O_TRUNC = 0x200;
constexpr uint32_t DEPOT_O_CREATE = 0x400;

// depot_info.type
constexpr uint8_t DEPOT_TYPE_DIR = 1;
constexpr uint8_t DEPOT_TYPE_FILE = 2;

// depot_info.flags
constexpr uint32_t DEPOT_INFO_DELETED = 0x1;

// depot_file_change_lock_level levels.
constexpr int32_t DEPOT_LOCK_READ = 0;
constexpr int32_t DEPOT_LOCK_WRITE = 1;
constexpr int32_t DEPOT_LOCK_EXCL = 2;

// depot_file_sync flag: a full flush (metadata too); without it data only.
constexpr uint32_t DEPOT_SYNC_FULL = 0x1;

// Information record of a file or a directory.
struct depot_info {
    uint8_t type;          // DEPOT_TYPE_*
    uint32_t flags;        // DEPOT_INFO_*
    uint64_t mtime_ns;     // last change, ns since the epoch
    uint64_t size;         // bytes (0 for a directory)
    uint64_t stored_size;  // bytes the service stores for it
};

// One range of depot_file_punch_holes.
struct depot_range {
    uint64_t offset;
    uint64_t length;
};

// One storage snapshot: the file's length when it was taken, and when.
struct depot_snapshot {
    uint64_t position;
    uint64_t time_s;  // wall clock, seconds since the epoch
};

// What depot_file_get_snapshots answers: lifetime 0 means snapshots are
// disabled (and there are none); entries in the order they were taken.
struct depot_snapshots {
    uint32_t lifetime_hr = 0;
    std::vector<depot_snapshot> entries;
};

// ---------------------------------------------------------------------------
// Clients. The setters only record; nothing is sent before the first call.

// A new client with one reference. Never null.
depot_client *depot_client_alloc();
// Adds a reference; returns `client`.
depot_client *depot_client_get(depot_client *client);
// Drops a reference; the last one frees the client. Null is ignored.
// REQUIRES: no file of the client is still open (each holds a reference).
void depot_client_put(depot_client *client);

// The service address: here the absolute path of the service's root
// directory (trailing '/' dropped). -30 for a relative path or "/".
[[nodiscard]] int depot_client_set_host(depot_client *client, const char *host);
// Identity text and version numbers sent with every request.
void depot_client_set_ident(depot_client *client, const char *ident, uint32_t major, uint32_t minor,
                           uint32_t patch);
void depot_client_set_http_proxy(depot_client *client, const char *host, uint32_t setting);
// Credentials as a JSON web token; null clears them.
void depot_client_set_jwt(depot_client *client, const char *jwt);
// Credentials from a PEM file: -8 when it cannot be read, -30 when it holds
// no complete PEM block. Suspends (reads the file on a worker).
[[nodiscard]] int depot_client_load_auth_from_pem_file(depot_client *client, const char *path);
// The server certificate's SHA-256 digest as 64 hexadecimal digits (either
// case, ':' separators allowed between bytes); -30 for any other text.
[[nodiscard]] int depot_client_set_server_cert_digest_hex(depot_client *client, const char *hex);

// What the client was configured with (for tests and log lines).
const char *depot_client_get_host(const depot_client *client);
const char *depot_client_get_ident(const depot_client *client);
const char *depot_client_get_jwt(const depot_client *client);
const char *depot_client_get_http_proxy(const depot_client *client);
bool depot_client_has_pem_auth(const depot_client *client);
bool depot_client_has_server_cert_digest(const depot_client *client);

// True for a path the service accepts for a directory: "/" or '/' followed
// by components separated by single slashes, none empty, "." or "..".
bool depot_dir_path_is_valid(const char *path);

// ---------------------------------------------------------------------------
// Listings. Entries come in name order; recursive listings give each
// directory before what lies below it, names relative to the listed path.

// Starts listing `path`: 1 with the first entry in *name and *info, 0 for
// an empty or missing directory, or an error (-30 for a file or a bad path).
// *list is set whenever the result is not negative; release it.
[[nodiscard]] int depot_dirlist_start(depot_client *client, const char *path, bool recursive, depot_dirlist **list,
                        const char **name, depot_info *info);
// 1 with the next entry, 0 at the end. `*name` stays valid until the next
// call or the release.
[[nodiscard]] int depot_dirlist_next(depot_dirlist *list, const char **name, depot_info *info);
// Null is ignored.
void depot_dirlist_release(depot_dirlist *list);

// ---------------------------------------------------------------------------
// Files

// Opens the file `path` with DEPOT_O_* flags. Without DEPOT_O_WRITE the
// handle only reads. A missing (or deleted, when writing) file is -8 unless
// DEPOT_O_CREATE; a directory is -25. Suspends.
[[nodiscard]] int depot_file_open(depot_client *client, depot_file **out, const char *path, uint32_t flags);
// Drops the handle's locks and frees it, whatever the result. Suspends.
[[nodiscard]] int depot_file_close(depot_file *file);

// Reads up to `len` bytes at `offset`: the count, short only at the end.
int64_t depot_file_pread(depot_file *file, uint64_t offset, uint32_t len, void *buf);
// Appends the buffers at the append offset: the count written.
int64_t depot_file_append(depot_file *file, const struct iovec *bufs, uint32_t count);
// Where the next append lands: the size as this handle knows it.
uint64_t depot_file_get_append_offset(const depot_file *file);
// Makes appended bytes durable; DEPOT_SYNC_FULL flushes metadata as well.
[[nodiscard]] int depot_file_sync(depot_file *file, uint32_t flags);
// Truncates to zero; the snapshots keep the bytes they cover.
[[nodiscard]] int depot_file_trunc(depot_file *file);
// Frees the storage of the ranges (reads there give zeros) after the
// snapshots have kept the bytes they cover. -30 for a range past 2^63.
[[nodiscard]] int depot_file_punch_holes(depot_file *file, uint32_t count, const depot_range *ranges);

// The file's size from the handle's own state; never fails (0).
[[nodiscard]] int depot_file_get_size(const depot_file *file, uint64_t *size);
int depot_file_get_info(depot_file *file, depot_info *info);
[[nodiscard]] int depot_file_get_info_path(depot_client *client, const char *path, depot_info *info);

// Renames a file: -8 when `old_path` is missing or deleted, -70 when
// `new_path` exists (deleted or not).
[[nodiscard]] int depot_file_rename(depot_client *client, const char *old_path, const char *new_path);
// Marks the file deleted: -8 when it is missing or already deleted.
[[nodiscard]] int depot_file_delete(depot_client *client, const char *path);

// Sets the handle's lock level (DEPOT_LOCK_*) without waiting: -22 when
// another handle's lock conflicts (the handle keeps its level), -30 for any
// other level. A handle holds no lock until the first call.
[[nodiscard]] int depot_file_change_lock_level(depot_file *file, int32_t level);

// The file's snapshots; -38 when the service keeps none.
[[nodiscard]] int depot_file_get_snapshots(depot_file *file, depot_snapshots *out);

depot_client *depot_file_get_client(const depot_file *file);
// The path as the service knows it.
const char *depot_file_get_path(const depot_file *file);
// The printf-style tag of the handle's log lines ("" until set).
const char *depot_file_get_log_tag(const depot_file *file);
void depot_file_set_log_tag(depot_file *file, const char *fmt, va_list ap);
