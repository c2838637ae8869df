// The per-archive I/O object.
//
// Placeholder: holds only the fields that the archive object's settings,
// getters and cancellation touch; the I/O object grows it (queues, volumes,
// reads, reopen). All work on it runs in coroutines of its own runtime
// context, which cancellation cancels.
#pragma once

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/evl.h>

#include "runtime/evl_sync.h"

#include <cstdint>

struct archive;

// Modes (AR_MODE_*) and directory flags (AR_DIR_*) are in <zepx/ar_io.h>.

// I/O object flags.
enum : uint32_t {
    AR_IO_IGNORE_CRC = 0x2,      // use pages that fail verification
    AR_IO_DIRECT = 0x4,          // direct I/O for local volumes
    AR_IO_RO_VOLUMES = 0x8,      // support write-protected volumes
    AR_IO_WRITE_CLOSED = 0x10,   // write queue draining or closed
    AR_IO_CANCELED = 0x20,
    AR_IO_UNLINK_ON_FINI = 0x40, // delete the archive's files when finished
};

constexpr uint64_t AR_IO_MAX_REQ = 0x400000;  // 4 MiB

struct ar_io {
    uint32_t nr;                  // "io#%u"; also the archive's file id
    uint64_t archive_size;        // end of the linear space in use
    uint64_t meta_tail;           // object storage: metadata tail
    uint64_t data_meta_boundary;  // object storage: first data offset
    uint32_t flags;               // AR_IO_*
    evl_co_mutex cancel_lock;     // guards AR_IO_CANCELED
    ar_error last_error;          // first detailed failure
    uint64_t kick_threshold;      // write queue bytes that start the writer
    int32_t write_error;          // sticky write error
    uint32_t write_rate;          // bytes per second, 0 = no limit
    uint32_t write_rate_percent;  // adaptive write rate, 0 = off
    uint32_t read_rate;           // bytes per second, 0 = no limit
    int32_t reopen_timeout_ms;
    uint64_t pages_read;
    uint64_t pages_written;
    ar_io_dir *dir;               // bound directory (one reference), or none
    ar_io_file *lock_file;        // archive lock file (".lock"), or none
    char *name;                   // archive name, or none
    char *path;                   // full path, or none
    uint32_t mode;                // AR_MODE_*
    uint32_t dir_flags;           // AR_DIR_*
    uint64_t split_size;          // volume size; all ones = no split
    evl_context *ctx;             // context of the object's coroutines
    archive *owner;               // archive that embeds it, or none
};

// Resets the object: mode readonly, direct I/O, no split, 4 MiB kick
// threshold, and a new runtime context on the calling coroutine's loop
// (none outside coroutines).
void ar_io_init(ar_io *io);

// Releases what the object holds: texts, the context. Moves the last error
// into `error` (NULL drops it). Returns 0. A finished object (no context)
// is left alone.
int ar_io_fini(ar_io *io, ar_error *error);

// Once: marks the object canceled, cancels its context (its cancelable waits
// end with -19) and clears the adaptive write rate.
void ar_io_cancel(ar_io *io);

// AR_E_CANCELED once the context was canceled, else 0.
int ar_io_is_canceled(const ar_io *io);

// Volume size. Without a bound directory the size is stored as given (the
// open applies it).
void ar_io_set_split_size(ar_io *io, uint64_t size);

// Rate limits in bytes per second (0 = none). A fixed write rate and an
// adaptive write percent exclude each other: setting one clears the other.
void ar_io_set_read_rate(ar_io *io, uint32_t rate);
void ar_io_set_write_rate(ar_io *io, uint32_t rate);
// REQUIRES: percent < 100.
void ar_io_set_write_rate_percent(ar_io *io, uint32_t percent);

uint64_t ar_io_get_bytes_read(const ar_io *io);
uint64_t ar_io_get_bytes_written(const ar_io *io);
uint64_t ar_io_get_archive_size(const ar_io *io);
