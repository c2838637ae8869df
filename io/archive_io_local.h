// Local-disk back end: the parts that stay inside the library. The exported
// openers and path helpers are in <zepx/ar_io.h>.
//
// Blocking path calls (open, listing start, rename, unlink, stat, mkdir,
// rmdir, recursive removal, hole punching, path conversion, statfs) run on a
// worker thread of the calling coroutine's loop; when the directory has a
// token with credentials, the worker switches its file-system identity
// (setfsgid, setfsuid) around the call and back before it returns to the
// coroutine, so no coroutine ever runs under another identity. Outside
// coroutines the calls run in place.
#pragma once

#include <zepx/ar_io.h>

#include <cstdint>

// Directory flags of a local directory, and what a network path adds.
constexpr uint32_t AR_LOCAL_DIR_FLAGS = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN | AR_DIR_COARSE_PUNCH;
constexpr uint32_t AR_LOCAL_NETWORK_FLAGS = AR_DIR_NETWORK | AR_DIR_COARSE_PUNCH;

// The two lock bytes of an archive file.
constexpr uint64_t AR_LOCAL_LOCK_READ_BYTE = 0x7FFFFFFFFFFFFFFEull;
constexpr uint64_t AR_LOCAL_LOCK_WRITE_BYTE = 0x7FFFFFFFFFFFFFFDull;

// Calls the reconnect callback of the directory's token: 0 when it has no
// token, the token no callback or the directory is not local, else the
// callback's result (0 or a positive runtime number). The I/O object calls
// it before each reopen.
[[nodiscard]] int ar_io_dir_token_call(ar_io_dir *dir, ar_error *err);

// Removes the name `path` (not a directory) under the token's identity.
// Returns 0 or a negated runtime number (-8 when missing), `err` filled.
[[nodiscard]] int ar_io_local_unlink_path(const char *path, ar_io_token *token, ar_error *err);

// True when a local file was opened for direct I/O and kept it (false when
// the file system refused it and the file was opened buffered).
// REQUIRES: a local file.
bool ar_io_file_local_is_direct(const ar_io_file *file);

// Test hook: decides which absolute paths count as network paths in place
// of statfs. Null restores statfs.
using ar_io_local_network_probe = bool (*)(const char *abs_path);
void ar_io_local_set_network_probe(ar_io_local_network_probe probe);
