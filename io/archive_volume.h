// Volumes: the pieces of an archive's linear space.
//
// On file storage (directory flag 0x1) each volume is a file: volume 0 has
// the archive's name, volume n the name with "-%04u" before the extension,
// and a new volume starts whenever the space grows by the split size. On
// object storage (0x80) every split-size-aligned piece is an object named
// "<archive name>/%013llx" after its first page; the tree then holds volume
// 0 only and each request uses a transient volume that is closed and freed
// by the coroutine "close volumes for ar_io=%p(%s)" after the request.
//
// Concurrency: the tree and the closing list change only in coroutines on
// the I/O object's loop. A volume's mutex serialises opening its file, so
// concurrent requests open it once.
#pragma once

#include "io/archive_io.h"
#include "runtime/evl_sync.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ar_volume {
    uint32_t index = 0;         // AR_VOL_TRANSIENT for an object-storage request's volume
    uint8_t written = 0;        // set by writes, truncation and hole punching; cleared by a sync
    uint64_t start = 0;         // in the linear space, a multiple of 4096
    ar_io_file *file = nullptr; // open file, or none
    evl_co_mutex lock;          // serialises opening
};

constexpr uint32_t AR_VOL_TRANSIENT = UINT32_MAX;
// Object storage without a split size set: one object per 16 MiB.
constexpr uint64_t AR_VOL_OBJECT_DEFAULT_SIZE = 0x1000000;

// ---- Volume table ----------------------------------------------------------------------
//
// Stored on disk (archive header, commit-info pages): do not change. A
// table is a sequence of 12-byte entries, big-endian:
//   offset 0  u32  volume index
//   offset 4  u64  start offset in the linear space (a multiple of 4096)

struct ar_vol_disk {
    uint8_t index_be[4];
    uint8_t start_be[8];
};
constexpr size_t AR_VOL_DISK_SIZE = 12;
static_assert(sizeof(ar_vol_disk) == AR_VOL_DISK_SIZE);
static_assert(offsetof(ar_vol_disk, index_be) == 0);
static_assert(offsetof(ar_vol_disk, start_be) == 4);

// Writes the entry of `vol` into `out` (12 bytes).
void vol_to_disk(const ar_volume *vol, uint8_t out[AR_VOL_DISK_SIZE]);
// Reads one entry.
void vol_from_disk(const uint8_t in[AR_VOL_DISK_SIZE], uint32_t *index, uint64_t *start);

// Loads the entries of a table (`len` bytes): creates volume 0 at 0 in an
// empty tree, accepts entries already known, adds new ones. Returns 0, or
// -5003 with an error line for: a length not a multiple of 12 ("invalid vol
// buf size"), an unaligned start ("not aligned to page size"), an entry
// that contradicts a known volume ("vol index mismath"), an index not below
// the next known volume's ("next vol index ... is less or equal"), a new
// volume where the directory has no flag 0x1 ("multivolume is disabled").
// Entries before a failing one stay loaded.
[[nodiscard]] int vol_parse_table(ar_io *io, const uint8_t *buf, uint32_t len);

// ---- Names ---------------------------------------------------------------------------------

// Volume file name of `index` (owned, evl_free): the archive name for 0,
// else "-%04u" before the extension (the trailing part from the last '.'
// when every character after it is an ASCII letter or digit), appended when
// there is none.
char *vol_file_name(const char *name, uint32_t index);

// The base name (owned) when `name` is a volume name with an index above 0
// ("-n" after its last '-' and vol_file_name(base, n) gives `name` back),
// with *index = n; else NULL with *index = 0.
char *vol_name_parse(const char *name, uint32_t *index);
// The index of a volume name, 0 when it is none.
uint32_t vol_get_index(const char *name);
// Replaces a volume name by its base name in place; other names stay.
void vol_strip_index(char *name);

// "<archive name>/%013llx" of `page` (start / 4096), owned.
char *object_vol_name(const char *name, uint64_t page);

// ---- The tree --------------------------------------------------------------------------------

// A new volume inserted by start. REQUIRES: no volume starts there.
ar_volume *vol_alloc(ar_io *io, uint32_t index, uint64_t start);
// vol_alloc and "io#%u: start new vol %u at %llu" at information level.
ar_volume *vol_start_new(ar_io *io, uint32_t index, uint64_t start);
// A transient volume (not in the tree) at `offset` rounded down to the
// split size. Freed by the closing coroutine after vol_queue_close.
ar_volume *vol_alloc_aligned(ar_io *io, uint64_t offset);
// Frees a volume that is in no tree or list; its file must be closed.
void vol_free(ar_volume *vol);

// The volume of `index`; with an empty tree index 0 creates volume 0 at 0.
// REQUIRES: the volume exists (or the tree is empty and index is 0).
ar_volume *vol_by_index(ar_io *io, uint32_t index);
// The volume holding `offset` (greatest start not above it), or NULL when
// the tree is empty.
ar_volume *vol_lookup(const ar_io *io, uint64_t offset);
// vol_lookup. REQUIRES: the tree is not empty.
ar_volume *vol_find(const ar_io *io, uint64_t offset);
// REQUIRES for these: the tree is not empty; vol_first starts at 0.
ar_volume *vol_first(const ar_io *io);
ar_volume *vol_last(const ar_io *io);
// Neighbours in the tree, NULL at the ends. REQUIRES: `vol` is in the tree.
ar_volume *vol_next(const ar_io *io, const ar_volume *vol);
ar_volume *vol_prev(const ar_io *io, const ar_volume *vol);
// Index of the last volume + 1; 0 for an empty tree.
uint32_t vol_count(const ar_io *io);

// `len` clipped so that [offset, offset + len) does not pass the next
// volume's start. REQUIRES: `offset` lies in `vol`.
uint32_t vol_io_bytes(const ar_io *io, const ar_volume *vol, uint32_t len, uint64_t offset);
uint64_t vol_io_bytes64(const ar_io *io, const ar_volume *vol, uint64_t len, uint64_t offset);

// File storage only: makes sure volumes exist up to `new_end` before data
// pages are written there. When `new_end` lies beyond the file size and
// beyond the last volume's start: a last volume that holds more than the
// split size up to the file size is followed by a new one at the file size;
// then new volumes start split size apart while `new_end` lies more than
// the split size beyond the last start.
void vol_prepare_grow(ar_io *io, uint64_t new_end);

// File storage only: when the last volume does not start at the archive
// size, starts a new volume there and opens it with create. Returns 0 or
// the open's failure. Suspends.
[[nodiscard]] int vol_start_new_at_tail(ar_io *io, ar_error *err);

// The volume-position suffix of log lines: " in vol:%u:%llu" (index,
// offset inside the volume) for `offset` in `vol` (NULL: the volume holding
// it); "" when `level` is disabled, on object storage, without volumes or in
// volume 0. Returns `buf`.
const char *vol_offs_str(int level, char *buf, size_t size, const ar_io *io, const ar_volume *vol,
                         uint64_t offset);

// ---- Opening and closing -------------------------------------------------------------------------

// Opens the file of `vol` unless it has one: on object storage its object
// name with flags 0x301 (create) or 0 (read); on file storage its volume
// file name with direct I/O when AR_IO_DIRECT is set, 0x100 with `create`
// and read-write unless readonly, then locked at the mode's level. Failures
// are logged ("failed to open", "failed to acquire %s lock"); a file whose
// lock fails is closed. Returns 0, -5012 when the object is canceled, or the
// mapped failure. Suspends (serialised by the volume's mutex).
// REQUIRES: not `create` in readonly mode.
[[nodiscard]] int vol_open(ar_io *io, ar_volume *vol, bool create, ar_error *err);

// Closes the file of `vol` (if any). Returns 0 or the mapped failure.
[[nodiscard]] int vol_close(ar_volume *vol, ar_error *err);
// Closes every volume's file, ignoring failures (reopen).
void vol_close_all(ar_io *io);
// Closes and frees every volume and empties the tree. Returns 0 or the
// first close failure.
[[nodiscard]] int vol_free_all(ar_io *io);

// Object storage: queues a transient volume for closing and starts the
// closing coroutine when none runs. A failed close of a written volume
// becomes the sticky write error (when none is set) with its details in
// the last error.
void vol_queue_close(ar_io *io, ar_volume *vol);
// Waits (suspends) until the closing coroutine has ended.
void vol_join_closing(ar_io *io);

// ---- Finding and deleting -------------------------------------------------------------------------

struct ar_vol_dirent {
    uint32_t index;
    uint32_t type;  // bits 12-15 of the entry's mode, shifted down (4 directory, 8 file)
};

// File storage: lists the directory and collects the volumes of the
// archive (base name equal to the archive name ignoring case), one record
// per index, in increasing index order. With `capacity` (UINT32_MAX: all)
// only the highest indexes are kept. Other storage: 0 with an empty list.
// Returns 0 or the mapped listing failure.
[[nodiscard]] int vol_enum_dir(ar_io *io, std::vector<ar_vol_dirent> *out, uint32_t capacity, ar_error *err);

// vol_enum_dir: `indexes` gets the indexes (at most `capacity`) from
// highest to lowest. In readonly
// mode a single entry of index 0 that is a directory makes the object read
// as object storage ("archive name corresponds to directory, opening as
// object storage"): directory flags gain 0x82 and lose 0x41.
[[nodiscard]] int vol_enum(ar_io *io, std::vector<uint32_t> *indexes, uint32_t capacity, ar_error *err);

// Deletes one volume: on object storage `number` is a start page, on file
// storage a volume index (0: the archive name). Logs "io#%u: deleting
// volume \"%s%c%s\"". Returns 0, -5022 when missing, or the mapped failure
// (logged).
[[nodiscard]] int vol_unlink_force(ar_io *io, uint64_t number, ar_error *err);
// -5012 when canceled, else vol_unlink_force.
[[nodiscard]] int vol_unlink(ar_io *io, uint64_t number, ar_error *err);
// Deletes the archive. File storage: every volume from the highest index
// down (missing ones passed over; -5001 when nothing was deleted). Object
// storage: the archive name as a directory, recursively. Returns 0 or a code.
[[nodiscard]] int vol_unlink_all(ar_io *io);

// ---- Split size ----------------------------------------------------------------------------------

// Sets the volume size. Sizes 1 to 4095 are refused with -5099. With a
// directory bound: on object storage 0 or all ones become 16 MiB and the
// kick threshold follows the size; on file storage without flag 0x1, or
// for 0, there is no split; sizes are stored rounded down to 4096 and the
// write rate is applied again unless an adaptive one is set. Without a
// directory the size is stored as given (the open applies it). Returns 0.
[[nodiscard]] int ar_io_set_split_size(ar_io *io, uint64_t size);
