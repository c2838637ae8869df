// Directory and file handles: creation, the calls through their operation
// tables, and the small operations that bind an I/O object to them.
//
// Every caller inside the library goes through the ar_io_dir_* / ar_io_file_*
// wrappers below instead of the slots: this is the one place that handles
// empty slots. An empty slot answers -38 (runtime "not supported") without
// calling anything, except that an empty commit_unlinks answers 0 (nothing to
// commit), an empty closedir does nothing, and an empty preadv or pwritev goes
// through pread or pwrite with one bounce buffer.
//
// Results are the slots' own: 0 or a count, or a negated runtime number; map
// them with ar_evl_error(). The wrappers suspend where the slot suspends.
#pragma once

#include <zepx/ar_io.h>

#include "io/archive_io.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// File handles (for back ends)

// A zero-filled file handle on a copy of `path` with the current context (a
// reference); the back end sets priv and ops. Never null.
ar_io_file *ar_io_file_create(const char *path);

// Frees the path, the context reference and the handle: the end of every
// close slot. Null is ignored.
void ar_io_file_free(ar_io_file *file);

// ---------------------------------------------------------------------------
// Directory calls

// REQUIRES for all: a live directory handle. *listing / *out are null
// whenever no listing / handle is returned.
int ar_io_dir_opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **listing, ar_error *err);
int ar_io_dir_readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err);
// Null listing is ignored.
void ar_io_dir_closedir(ar_io_dir *dir, ar_io_listing *listing);
int ar_io_dir_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err);
int ar_io_dir_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err);
int ar_io_dir_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err);
int ar_io_dir_unlink(ar_io_dir *dir, const char *name, ar_error *err);
int ar_io_dir_commit_unlinks(ar_io_dir *dir, ar_error *err);
int ar_io_dir_stat(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err);
int ar_io_dir_mkdir(ar_io_dir *dir, const char *name, ar_error *err);
int ar_io_dir_rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err);

// ---------------------------------------------------------------------------
// File calls

// REQUIRES for all: a live file handle.
int ar_io_file_get_size(ar_io_file *file, uint64_t *size, ar_error *err);
int64_t ar_io_file_pread(ar_io_file *file, void *buf, uint32_t len, uint64_t off, ar_error *err);
int64_t ar_io_file_pwrite(ar_io_file *file, uint8_t tag, const void *buf, uint32_t len, uint64_t off,
                          ar_error *err);
// Without a preadv slot: one pread into a bounce buffer of the total length,
// copied out to the vector (a result short of the total fills a prefix).
int64_t ar_io_file_preadv(ar_io_file *file, uint32_t count, const ar_io_vec *vec, uint64_t off,
                          ar_error *err);
// Without a pwritev slot: the vector is copied into one bounce buffer and
// written with one pwrite (a single buffer goes straight through).
int64_t ar_io_file_pwritev(ar_io_file *file, uint8_t tag, uint32_t count, const ar_io_vec *vec,
                           uint64_t off, ar_error *err);
int ar_io_file_sync(ar_io_file *file, uint32_t flags, ar_error *err);
int ar_io_file_truncate(ar_io_file *file, uint64_t size, ar_error *err);
// -38 without a punch_hole slot; the I/O object answers -5004 for it.
int ar_io_file_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err);
int ar_io_file_stat(ar_io_file *file, ar_io_stat *st, ar_error *err);
// Closes and frees the handle. A handle without a close slot is an
// invariant violation (it could never be freed).
int ar_io_file_close(ar_io_file *file, ar_error *err);
int ar_io_file_lock(ar_io_file *file, int32_t level, ar_error *err);
// Sets the back end's log tag "io#%u" with the I/O object's number.
void ar_io_file_set_log_tag(ar_io_file *file, uint32_t io_nr);

// ---------------------------------------------------------------------------
// Binding an I/O object

// '\\' when the I/O object's directory flags have AR_DIR_BACKSLASH, else '/'.
// Full paths in log lines are printed "%s%c%s" (directory, separator, name).
char ar_io_path_sep(const ar_io *io);

// Opens a temporary file: 16 random bytes name it with 32 lowercase hex
// digits ("%016llx%016llx") in `dir_path` (null: the runtime's temporary
// directory), opened as a local file with AR_O_RDWR | AR_O_CREAT | AR_O_EXCL
// and unlinked at once, so it vanishes when closed. Returns 0 with *out set,
// -5100 when the random source fails, else the mapped error of the open or
// the unlink (the file is closed then).
int ar_io_open_temp_file(const char *dir_path, ar_io_file **out, ar_error *err);

// Opens "<archive name>/.lock" through the bound directory's open_file, with
// AR_O_CREAT when `create` and AR_O_RDWR unless the mode is readonly, and
// keeps it as io->lock_file. Returns 0 or the mapped error.
// REQUIRES: io->dir and io->name set; no lock file open yet.
int ar_io_open_lock_file(ar_io *io, bool create, ar_error *err);

// Takes, changes or drops the lock of `file` on behalf of `io`. A failure to
// lock logs "io#%u: failed to acquire %s lock on \"%s\" (evl_err=%d)" (at
// information level for excl, error level for read and write), a failed
// unlock "io#%u: failed to unlock \"%s\" (evl_err=%d)" at error level.
// Returns 0 or the mapped error (a conflict gives -5015).
int ar_io_lock_file(ar_io *io, ar_io_file *file, int32_t level, ar_error *err);

// Seams for the I/O object. Declared here with their contracts; they are
// defined with the address space and the volumes, which they need.
//
// Binds `io` to `dir` (one reference) as archive `name` in `mode`: copies
// the flags (clearing 0x41 when 0x80 is set), strips a volume suffix with
// 0x1, allocates the written-page ring with 0x200 outside readonly, enables
// read-ahead unless 0x10, sets the path "%s%c%s", re-applies the write rate
// and binds the page cache's file index, whose number becomes io->nr.
// REQUIRES: `io` not bound yet.
int ar_io_set_dir(ar_io *io, ar_io_dir *dir, const char *name, uint32_t mode);
// Binds a file opened by the caller as volume 0 (see ar_io_set_file_vol):
// path, mode, open time, read-ahead, file index, log tag, get_size. A size
// failure logs "io#%u: failed to obtain size of \"%s\" (evl_err=%d)" at
// error level and returns the mapped error.
int ar_io_set_file(ar_io *io, uint32_t mode, ar_io_file *file);
// Attaches `file` as volume `index` and sets the file and archive sizes to
// the volume's start plus `size`. REQUIRES: the volume has no file yet.
int ar_io_set_file_vol(ar_io *io, ar_io_file *file, uint64_t size, uint32_t index);
// ar_io_open_temp_file, then ar_io_set_file in rewrite mode; the file is
// closed when attaching fails.
int ar_io_set_temp_file(ar_io *io, const char *dir_path);
// Locks io->lock_file when open, else the file of volume 0 (opened first
// when needed, without create) through ar_io_lock_file.
int ar_io_lock(ar_io *io, int32_t level, ar_error *err);
