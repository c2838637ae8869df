// Binding an I/O object to a directory, to a file opened by the caller or
// to a temporary file, the archive lock file and taking the archive lock.
// The handles and their calls are io/archive_io_dir.h.
//
// Results are library codes (mapped with ar_evl_error()); the calls that
// reach a back end suspend where its slot suspends.
#pragma once

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>

#include "io/archive_io.h"

#include <cstdint>

// '\\' when the I/O object's directory flags have AR_DIR_BACKSLASH, else '/'.
// Full paths in log lines are printed "%s%c%s" (directory, separator, name).
char ar_io_path_sep(const ar_io *io);

// Opens a temporary file: 16 random bytes name it with 32 lowercase hex
// digits ("%016llx%016llx") in `dir_path` (null: the runtime's temporary
// directory), opened as a local file with AR_O_RDWR | AR_O_CREAT | AR_O_EXCL
// and unlinked at once, so it vanishes when closed. Returns 0 with *out set,
// -5100 when the random source fails, else the mapped error of the open or
// the unlink (the file is closed then).
[[nodiscard]] int ar_io_open_temp_file(const char *dir_path, ar_io_file **out, ar_error *err);

// Opens "<archive name>/.lock" through the bound directory's open_file, with
// AR_O_CREAT when `create` and AR_O_RDWR unless the mode is readonly, and
// keeps it as io->lock_file. Returns 0 or the mapped error.
// REQUIRES: io->dir and io->name set; no lock file open yet.
[[nodiscard]] int ar_io_open_lock_file(ar_io *io, bool create, ar_error *err);

// Takes, changes or drops the lock of `file` on behalf of `io`. A failure to
// lock logs "io#%u: failed to acquire %s lock on \"%s\" (evl_err=%d)" (at
// information level for excl, error level for read and write), a failed
// unlock "io#%u: failed to unlock \"%s\" (evl_err=%d)" at error level.
// Returns 0 or the mapped error (a conflict gives -5015).
[[nodiscard]] int ar_io_lock_file(ar_io *io, ar_io_file *file, int32_t level, ar_error *err);

// Binds `io` to `dir` (one reference) as archive `name` in `mode`: copies
// the flags (clearing 0x41 when 0x80 is set), strips a volume suffix with
// 0x1, allocates the written-page ring with 0x200 outside readonly, enables
// read-ahead unless 0x10, sets the path "%s%c%s", re-applies the write rate
// and binds the page cache's file index, whose number becomes io->nr.
// REQUIRES: `io` not bound yet.
void ar_io_set_dir(ar_io *io, ar_io_dir *dir, const char *name, uint32_t mode);
// Binds a file opened by the caller as volume 0 (see ar_io_set_file_vol):
// path, mode, open time, read-ahead, file index, log tag, get_size. A size
// failure logs "io#%u: failed to obtain size of \"%s\" (evl_err=%d)" at
// error level and returns the mapped error.
[[nodiscard]] int ar_io_set_file(ar_io *io, uint32_t mode, ar_io_file *file);
// Attaches `file` as volume `index` and sets the file and archive sizes to
// the volume's start plus `size`. REQUIRES: the volume has no file yet.
void ar_io_set_file_vol(ar_io *io, ar_io_file *file, uint64_t size, uint32_t index);
// ar_io_open_temp_file, then ar_io_set_file in rewrite mode; the file is
// closed when attaching fails.
[[nodiscard]] int ar_io_set_temp_file(ar_io *io, const char *dir_path);
// Locks io->lock_file when open, else the file of volume 0 (opened first
// when needed, without create) through ar_io_lock_file.
[[nodiscard]] int ar_io_lock(ar_io *io, int32_t level, ar_error *err);
