// Directory and file handles: creation and the calls through their
// operation tables. Binding an I/O object to them is io/archive_io_bind.h.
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

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>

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
[[nodiscard]] int ar_io_dir_opendir(ar_io_dir *dir, uint32_t flags, ar_io_listing **listing, ar_error *err);
int ar_io_dir_readdir(ar_io_dir *dir, ar_io_listing *listing, ar_error *err);
// Null listing is ignored.
void ar_io_dir_closedir(ar_io_dir *dir, ar_io_listing *listing);
[[nodiscard]] int ar_io_dir_open_dir(ar_io_dir *dir, const char *name, ar_io_dir **out, ar_error *err);
int ar_io_dir_open_file(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_file **out, ar_error *err);
[[nodiscard]] int ar_io_dir_rename(ar_io_dir *dir, const char *old_name, const char *new_name, ar_error *err);
int ar_io_dir_unlink(ar_io_dir *dir, const char *name, ar_error *err);
[[nodiscard]] int ar_io_dir_commit_unlinks(ar_io_dir *dir, ar_error *err);
int ar_io_dir_stat(ar_io_dir *dir, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err);
[[nodiscard]] int ar_io_dir_mkdir(ar_io_dir *dir, const char *name, ar_error *err);
int ar_io_dir_rmdir(ar_io_dir *dir, const char *name, uint32_t recursive, ar_error *err);

// ---------------------------------------------------------------------------
// File calls

// REQUIRES for all: a live file handle.
[[nodiscard]] int ar_io_file_get_size(ar_io_file *file, uint64_t *size, ar_error *err);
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
[[nodiscard]] int ar_io_file_sync(ar_io_file *file, uint32_t flags, ar_error *err);
int ar_io_file_truncate(ar_io_file *file, uint64_t size, ar_error *err);
// -38 without a punch_hole slot; the I/O object answers -5004 for it.
[[nodiscard]] int ar_io_file_punch_hole(ar_io_file *file, uint32_t count, const ar_io_range *ranges, ar_error *err);
int ar_io_file_stat(ar_io_file *file, ar_io_stat *st, ar_error *err);
// Closes and frees the handle. A handle without a close slot is an
// invariant violation (it could never be freed).
[[nodiscard]] int ar_io_file_close(ar_io_file *file, ar_error *err);
int ar_io_file_lock(ar_io_file *file, int32_t level, ar_error *err);
// Sets the back end's log tag "io#%u" with the I/O object's number.
void ar_io_file_set_log_tag(ar_io_file *file, uint32_t io_nr);
