// Commit-info pages: the records that point to a complete archive header,
// their placement near the tail, the backward scan at open, and the
// accounting of written bytes that places them and arms the autocommit.
//
// A commit info ("ARCI", page type 2) is written after every header and,
// between commits, whenever the archive has grown by more than 16 MiB
// since the last one, so that the open, which scans the last volume
// backwards from its end, meets one after reading little. The first commit
// info of an archive is never freed; every later one frees its predecessor
// (or, in rewrite mode, rewrites it in place when it lies near the tail).
//
// Threads: everything runs in coroutines of the archive's context. Between
// commits the caller holds the archive write mutex (the allocator's
// callers), at a commit the commit's locks. The scan runs during open or
// reopen, before anything else uses the I/O object's volumes. Calls that do
// I/O suspend.
//
// Errors: a damaged commit info gives -5003 after an error line
// "ar#%u: ..."; a write-mode change that is not allowed -5007; I/O and
// allocation failures come back unchanged (mapped to the library's codes).
// Broken REQUIRES lines are fatal.
#pragma once

#include "io/page_format.h"

#include <cstddef>
#include <cstdint>

struct archive;
struct ar_io;
struct ar_io_file;
struct ar_page;
struct ar_volume;

// ---- Stored format ----------------------------------------------------------
//
// Stored on disk: do not change. The record fills the payload of a type-2
// page (offsets below are from the payload, add 8 for page offsets); every
// integer is big-endian and everything after the write id is zero.

constexpr uint8_t AR_CI_MAGIC[4] = {'A', 'R', 'C', 'I'};
constexpr uint32_t AR_CI_NR_VOLS = 4;
// The record's CRC-64 covers the first 512 bytes of the page, taken with
// the record's CRC field and the page header's CRC word zero.
constexpr size_t AR_CI_CRC_SPAN = 512;
constexpr uint32_t AR_CI_FLAG_REWRITE = 0x1;  // bit 0 of flags: write mode

struct ar_ci_disk {
    uint8_t magic[4];          // 0    "ARCI"
    uint8_t version[2];        // 4    format version of the archive
    uint8_t zero0[2];          // 6
    uint8_t flags[4];          // 8    AR_CI_FLAG_*
    uint8_t hdr_size[4];       // 12   bytes, a multiple of 4096
    uint8_t hdr_offs[8];       // 16
    uint8_t commit_seq[8];     // 24   of that header
    uint8_t reuse_seq[8];      // 32   of that header
    uint8_t ci_seq[8];         // 40
    uint8_t first_ci_offs[8];  // 48
    uint8_t prev_ci_offs[8];   // 56   all ones when the previous one is not below this one
    uint8_t crc[8];            // 64   CRC-64 (AR_CI_CRC_SPAN)
    uint8_t vol_offs[8];       // 72   offset of this page inside its volume
    // 80: volume entries (io/archive_volume.h) of the volume holding this
    // page, the header's first byte, the header's last byte and the
    // previous commit info (for none: the last volume).
    uint8_t vols[AR_CI_NR_VOLS][12];
    uint8_t uuid[16];          // 128
    uint8_t write_id[16];      // 144  of the session that wrote the page
};
constexpr size_t AR_CI_DISK_SIZE = 160;
static_assert(sizeof(ar_ci_disk) == AR_CI_DISK_SIZE);
static_assert(offsetof(ar_ci_disk, flags) == 8);
static_assert(offsetof(ar_ci_disk, hdr_offs) == 16);
static_assert(offsetof(ar_ci_disk, first_ci_offs) == 48);
static_assert(offsetof(ar_ci_disk, crc) == 64);
static_assert(offsetof(ar_ci_disk, vols) == 80);
static_assert(offsetof(ar_ci_disk, uuid) == 128);
static_assert(offsetof(ar_ci_disk, write_id) == 144);
static_assert(AR_PAGE_HDR_SIZE + AR_CI_DISK_SIZE <= AR_CI_CRC_SPAN);

// Growth after which writing places another commit info between commits,
// and the reach of an in-place rewrite in rewrite mode.
constexpr uint64_t AR_CI_REGION = 0x1000000;  // 16 MiB

// The backward scan: consecutive zero pages crossed before it gives up,
// more on directories whose volume files are grown ahead (flag 0x100);
// chunk sizes (the first, the second, the largest); the size assumed for
// an object before it is read.
constexpr uint32_t AR_CI_ZERO_LIMIT = 10240;
constexpr uint32_t AR_CI_ZERO_LIMIT_GROW_AHEAD = 32768;
constexpr uint32_t AR_CI_FIRST_CHUNK = 0x40000;   // 256 KiB
constexpr uint32_t AR_CI_SECOND_CHUNK = 0x80000;  // 512 KiB
constexpr uint32_t AR_CI_MAX_CHUNK = 0x800000;    // 8 MiB
constexpr uint64_t AR_CI_OBJECT_SIZE = 0x800000;  // 8 MiB

// ---- Write mode word ----------------------------------------------------------

// `flags` with bit 0 set for AR_MODE_REWRITE, cleared for AR_MODE_APPEND.
// REQUIRES: one of the two (only writable modes write commit infos).
uint32_t ar_flags_set_write_mode(uint32_t flags, uint32_t mode);
// Bit 0: AR_MODE_APPEND or AR_MODE_REWRITE.
uint32_t ar_flags_get_write_mode(uint32_t flags);

// ---- Writing ------------------------------------------------------------------

// A commit info between commits for the current header: ar_ci_page_alloc
// with commit flags 0, then ar_ci_write in between-commit form. Returns 0
// or the first failure. Suspends.
// REQUIRES: a writable mode, not object storage, the archive write mutex
// held.
[[nodiscard]] int ar_ci_commit(archive *ar);

// Chooses the page of the next commit info and returns its offset in
// *offset. In rewrite mode the last commit-info page is reused in place
// when it lies below the archive size and, with commit flag bit 0 (the
// close), is the file's last page, or, without it, is not below the
// current header nor the last volume's start and lies within 16 MiB of the
// archive size. Otherwise one page is taken at the tail (the volumes up to
// its end prepared) and the previous commit-info page is freed unless it
// is the first one. Returns 0 or the allocator's failure. Suspends.
// REQUIRES: as ar_ci_commit.
[[nodiscard]] int ar_ci_page_alloc(archive *ar, uint32_t commit_flags, uint64_t *offset);

// Builds the commit info of the current header for `offset` and queues it
// for writing with page tag 0 (`between` set) or 3 (at a commit). An offset
// other than the last commit-info offset becomes the last one and the last
// one the previous one; the commit-info sequence counts the page once it is
// built. Logs "ar#%u: commit info page to offs=..." at level 8 (between) or
// 7, a failure at error level. Returns 0, or the allocation or the write
// queue's failure (an allocation failure also becomes the archive's write
// error).
// REQUIRES: a writable mode; volumes set up (the tree is not empty).
[[nodiscard]] int ar_ci_write(archive *ar, uint64_t offset, uint8_t between);

// The page of ar_ci_write, built but not yet written: a new page of the
// I/O object at `offset` (type 2, page header prepared, its CRC not yet
// set) with the record of the archive's current header; *out holds one
// reference. Returns 0 or -5009 (also kept as the archive's write error).
// REQUIRES: as ar_ci_write.
[[nodiscard]] int ci_build(archive *ar, uint64_t offset, ar_io *io, ar_page **out);

// ---- Reading ------------------------------------------------------------------

// Checks the commit info in the 4096 bytes at `page` and loads it into the
// archive: version, header size and offset, the next header's commit and
// reuse sequences, the write mode, the first and previous commit-info
// offsets, the commit-info sequence, the uuid, the previous write id, the
// last commit-info offset (= `position`) and the volume index of its first
// volume entry; then the four volume entries into the I/O object's volume
// tree. `position` is the page's offset inside `vol`, or in the linear
// space when `vol` is NULL; it and the volume name the page in log lines.
// Returns 0, -5003 for a wrong magic, CRC or header size, -5007 when the
// open's write mode differs from the recorded one and the change is not
// allowed, or the volume table's -5003 (each logged). The page is not
// changed.
[[nodiscard]] int ci_parse(archive *ar, const ar_volume *vol, const uint8_t *page, uint64_t position);

// Reads the commit info at `offset` (linear) through the page cache and
// loads it (ci_parse). A version or first commit-info offset other than
// the archive knew gives -5003. Returns 0, the read's failure or a parse
// failure (each logged). Suspends.
[[nodiscard]] int ar_ci_read(archive *ar, uint64_t offset);

// ---- The scan at open -----------------------------------------------------------

// State of the backward scan of one volume.
struct ar_ci_scan {
    archive *ar = nullptr;
    ar_volume *vol = nullptr;
    ar_io_file *file = nullptr;   // the volume's file
    uint32_t vol_index = 0;
    uint64_t file_size = 0;       // object storage: AR_CI_OBJECT_SIZE until read
    uint64_t chunk_start = 0;     // in the file
    uint64_t pos = 0;             // in the file: the page being examined
    uint8_t *buf = nullptr;       // 4096-aligned, `buf_cap` bytes, inside `buf_raw`
    size_t buf_cap = 0;
    void *buf_raw = nullptr;
    uint8_t *page = nullptr;      // the page being examined, in `buf`
    uint32_t chunk_len = 0;
    uint32_t zero_limit = 0;
    uint32_t zero_cnt = 0;
    // Rewrite mode reuses the pages of commits more than one commit old: a
    // commit info found below passed-over ones is taken only from this
    // commit sequence on.
    uint64_t min_commit_seq = 0;
    // The commit info found was torn and recovered from its header.
    bool torn = false;

    ar_ci_scan() = default;
    ar_ci_scan(const ar_ci_scan &) = delete;
    ar_ci_scan &operator=(const ar_ci_scan &) = delete;
    ~ar_ci_scan();
};

// Scans the file of `vol` backwards from min(file size, `limit`) (all ones:
// no limit) for the newest valid commit info, crossing up to 10240 (with
// directory flag 0x100, 43008) consecutive zero pages and any page of
// another type. A found commit info is loaded (ci_parse) and the last
// commit-info offset set in the linear space. Then, when one was found or
// `vol` is volume 0, the file moves to the I/O object's volume of that
// index (vol->file becomes NULL), except on object storage or while the
// I/O object has no page-cache file index; after a find the header's bytes
// are read into ar->hdr_buf (hdr_data_read).
// Returns 0 (found and header read), 1 (no commit info; a warning when the
// file is not empty), or a failure: -5003 for a damaged commit info or
// page, too many zero pages or a commit info of another volume; -5005 for
// a short read; a read or size failure mapped. Suspends.
// REQUIRES: `vol` has an open file and its index set (a volume of the
// tree or a scratch record); the I/O object's volume of that index, when
// it exists, has no file unless it is `vol`.
[[nodiscard]] int ar_scan_last_ci(archive *ar, ar_volume *vol, uint64_t limit);

// ar_scan_last_ci that passes over commit infos of commits that did not
// complete, on file storage: a commit info whose header pages do not read
// (missing, of another type, failing their CRC), or whose header bytes
// `check` (when given) refuses with -5003, is skipped with the warning
// "ar#%u: skipping commit info at %llu%s: its header %u@%llu%s is damaged
// (err %d), looking for an older commit" and the scan goes on below it;
// what that commit info loaded (volumes of its table, the file handed
// over) is undone. On file storage both scans first try to recover a torn
// commit info (magic right, CRC wrong: an in-place rewrite cut short) from
// a header in the scanned volume that verifies by itself and names that
// page as its commit info, the one the record's header fields name or one
// in the chunk read ("ar#%u: commit info at %llu%s is torn: recovered it
// from its header ..."); failing that they skip it with "ar#%u: skipping
// damaged commit info at %llu%s, looking for an older commit". Rewrite mode reuses freed pages once the
// commit after the one that freed them is done, so there a commit info
// below passed-over ones is taken only when its commit is at most one
// older than theirs (their commit sequence, for a torn one as its bytes
// tell); an older one is passed over too ("ar#%u: skipping commit info at
// %llu%s: commit %llu is older than the commits passed over"). Results as
// ar_scan_last_ci.
[[nodiscard]] int ar_scan_last_good_ci(archive *ar, ar_volume *vol, uint64_t limit, int (*check)(archive *ar));

// Reads the header the found commit info points to into ar->hdr_buf
// (ar->hdr_buf_len payload bytes), binding the page cache first and
// offering the pages of the scan buffer to it. Nothing (0) while the I/O
// object has no page-cache file index. Returns 0, -5003 for a reuse
// sequence above the commit sequence or (object storage) a header outside
// the object's bytes or a damaged header page, or the read's failure (each
// logged). *damaged tells that the header pages were read and found
// damaged (-5003), as opposed to a commit info that cannot point to a
// header or a failed read. Suspends.
[[nodiscard]] int hdr_data_read(ar_ci_scan *scan, bool *damaged);

// Validates the I/O object's page-cache file index against the archive's
// uuid and next commit sequence and takes the index's file number as file
// id when it differs. Nothing without an index.
void archive_io_bind_page_cache(archive *ar);

// ---- Accounting -------------------------------------------------------------------

// Accounts `bytes` handed out by the allocator (or moved by compaction):
// counts them as written since the last commit, arms the autocommit timer
// once the threshold is reached, and (not on object storage) writes a
// commit info for the current header when none exists yet or the archive
// has grown by more than 16 MiB past the last one. Nothing for an I/O
// object without an archive or an archive never committed (unlink-on-close
// set). Returns 0, -5099 (logged) when the autocommit threshold and delay
// are both 0, or the commit info's failure. Suspends.
// REQUIRES: the archive write mutex held.
[[nodiscard]] int ar_autocommit_account(ar_io *io, uint32_t bytes);

// ---- JSON print -------------------------------------------------------------------

// Prints the record at `payload` (the page's payload) found at `offset` to
// standard output after `prefix`: "%s\"ci\": {...", the volume entries
// sorted by index (index 0 and repeats left out), then "}". Returns 0, or
// -5003 without output when the magic is wrong.
[[nodiscard]] int ar_ci_dump(const char *prefix, uint64_t offset, const uint8_t *payload);
