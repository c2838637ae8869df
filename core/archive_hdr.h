// The archive header: the record of everything needed to reopen an archive
// at a commit, its writer, its reader with the load checks, the sequence
// counters it advances, the discarding of a garbage tail behind the last
// commit, the object-storage size history and the JSON print.
//
// A header is a byte string laid into consecutive type-1 pages, 4088
// payload bytes per page: the 1024-byte fixed part (ar_hdr_disk), then
// items 0 to 18, each a u32 length, that many bytes and zeros up to a
// multiple of 4 counted from the start of the header.
//
// Threads: every call runs in a coroutine of the archive's context. The
// writer runs inside the commit with the map mutexes, the archive write
// mutex and the unused map's mutex held; the reader runs during the open,
// before the archive is visible to anyone else. Calls that do I/O suspend.
//
// Errors: damaged or foreign stored data gives -5003, newer versions or
// unknown features -5020, each after an error line "ar#%u: ..."; I/O and
// allocation failures come back unchanged. Broken REQUIRES lines are fatal.
#pragma once

#include <cstddef>
#include <cstdint>

struct archive;
struct ar_error;
struct ar_io;
struct bufqueue;

// ---- Stored format ----------------------------------------------------------
//
// Stored on disk: do not change. Every integer is big-endian.

constexpr uint8_t AR_HDR_MAGIC[4] = {'A', 'R', 'C', 'H'};
constexpr uint32_t AR_HDR_FIXED_SIZE = 1024;
constexpr uint32_t AR_HDR_NR_ITEMS = 19;
constexpr uint32_t AR_HDR_PAGE_PAYLOAD = 4088;  // header bytes per page
constexpr uint16_t AR_HDR_VERSION_MAX = 8;      // newest version this code reads
constexpr uint64_t AR_HDR_FEATURES_KNOWN = 0x3F;
constexpr uint8_t AR_HDR_PAGE_TAG = 3;          // page tag of header pages

// Items.
enum : uint32_t {
    AR_HDR_ITEM_NAME_MAP = 0,   // superblocks of the nine maps, 0..8
    AR_HDR_ITEM_DATA_MAP = 1,
    AR_HDR_ITEM_SEGMENT_MAP = 2,
    AR_HDR_ITEM_DEDUP_MAP = 3,
    AR_HDR_ITEM_NLINK_MAP = 4,
    AR_HDR_ITEM_SLICE_MAP = 5,
    AR_HDR_ITEM_UNUSED_MAP = 6,
    AR_HDR_ITEM_KEY_MAP = 7,
    AR_HDR_ITEM_WITNESS_MAP = 8,  // absent below version 7
    AR_HDR_ITEM_META = 9,         // metadata strings
    AR_HDR_ITEM_EMPTY10 = 10,
    AR_HDR_ITEM_CHUNKING = 11,    // u32 width, u32 step, u32 bits
    AR_HDR_ITEM_GOLOMB = 12,      // 12..16 absent below version 8
    AR_HDR_ITEM_HISTORY = 13,
    AR_HDR_ITEM_EMPTY14 = 14,
    AR_HDR_ITEM_EMPTY15 = 15,
    AR_HDR_ITEM_EMPTY16 = 16,
    AR_HDR_ITEM_UNUSED_EXTS = 17, // 21-byte unused-extent records
    AR_HDR_ITEM_VOLUMES = 18,     // 12-byte volume entries
};
constexpr uint32_t AR_HDR_CHUNKING_SIZE = 12;

// Object-storage size history (item 13): u64 day of the newest entry
// (ms since 1970 / 86400000), then 365 u64 sizes, index k k days before.
constexpr uint32_t AR_HDR_HISTORY_DAYS = 365;
constexpr uint32_t AR_HDR_HISTORY_SIZE = 8 + AR_HDR_HISTORY_DAYS * 8;  // 2928
constexpr uint64_t AR_MS_PER_DAY = 86400000;

// The slice record (core/slice_record.h) is 132 bytes.
constexpr size_t AR_HDR_SLICE_SIZE = 132;

// The fixed part. Fields from offset 547 on are not aligned.
struct ar_hdr_disk {
    uint8_t magic[4];                 // 0    "ARCH"
    uint8_t size[4];                  // 4    fixed part and items, before padding
    uint8_t version[2];               // 8    7 or 8
    uint8_t compr_lvl;                // 10
    uint8_t encr_alg;                 // 11
    uint8_t dedup;                    // 12   0 or 1
    uint8_t hash_alg;                 // 13   0 or 1
    uint8_t zero0[2];                 // 14
    uint8_t ctime[8];                 // 16   ms
    uint8_t mtime[8];                 // 24   ms
    uint8_t uuid[16];                 // 32
    uint8_t fsize[8];                 // 48   archive size when the header was made
    uint8_t last_item_id[8];          // 56
    uint8_t last_segment_id[8];       // 64
    uint8_t next_sid[4];              // 72
    uint8_t slice_cnt[4];             // 76
    uint8_t deleted_slice_cnt[4];     // 80
    uint8_t open_run_sid[4];          // 84
    uint8_t cur_slice[AR_HDR_SLICE_SIZE];   // 88
    uint8_t cur_sid[4];               // 220
    uint8_t ext_seq[8];               // 224  data-map extent sequence of the current slice
    uint8_t last_slice[AR_HDR_SLICE_SIZE];  // 232
    uint8_t last_sid[4];              // 364
    uint8_t nr_keys[4];               // 368
    uint8_t write_mode[4];            // 372  commit-info flags word
    uint8_t commit_seq[8];            // 376
    uint8_t reuse_seq[8];             // 384
    uint8_t ci_seq[8];                // 392
    uint8_t first_ci_offs[8];         // 400
    uint8_t first_hdr_offs[8];        // 408
    uint8_t prev_hdr_offs[8];         // 416
    uint8_t ci_offs[8];               // 424
    uint8_t data_bytes[8];            // 432
    uint8_t unused_bytes[8];          // 440
    uint8_t deallocated_bytes[8];     // 448
    uint8_t split_size[8];            // 456
    uint8_t compressed_bytes[8];      // 464  (nothing from here on below version 2)
    uint8_t user_bytes[8];            // 472
    uint8_t features[8];              // 480
    uint8_t features_ro[8];           // 488
    uint8_t features_rw[8];           // 496
    uint8_t full_begin_seg_id[8];     // 504
    uint8_t full_end_seg_id[8];       // 512
    uint8_t diff_begin_seg_id[8];     // 520
    uint8_t chain_start_pg[8];        // 528
    uint8_t witness_state[3];         // 536  degree, hash algorithm, flags
    uint8_t witness_state_id[8];      // 539
    uint8_t meta_tail[8];             // 547
    uint8_t data_meta_boundary[8];    // 555
    uint8_t reuse_delay[4];           // 563  seconds
    uint8_t next_reuse_seq[8];        // 567
    uint8_t next_reuse_time[8];       // 575  ms
    uint8_t zero1[441];               // 583
};
static_assert(sizeof(ar_hdr_disk) == AR_HDR_FIXED_SIZE);
static_assert(offsetof(ar_hdr_disk, ctime) == 16);
static_assert(offsetof(ar_hdr_disk, fsize) == 48);
static_assert(offsetof(ar_hdr_disk, open_run_sid) == 84);
static_assert(offsetof(ar_hdr_disk, cur_slice) == 88);
static_assert(offsetof(ar_hdr_disk, cur_sid) == 220);
static_assert(offsetof(ar_hdr_disk, ext_seq) == 224);
static_assert(offsetof(ar_hdr_disk, last_slice) == 232);
static_assert(offsetof(ar_hdr_disk, last_sid) == 364);
static_assert(offsetof(ar_hdr_disk, write_mode) == 372);
static_assert(offsetof(ar_hdr_disk, commit_seq) == 376);
static_assert(offsetof(ar_hdr_disk, ci_offs) == 424);
static_assert(offsetof(ar_hdr_disk, compressed_bytes) == 464);
static_assert(offsetof(ar_hdr_disk, chain_start_pg) == 528);
static_assert(offsetof(ar_hdr_disk, witness_state) == 536);
static_assert(offsetof(ar_hdr_disk, witness_state_id) == 539);
static_assert(offsetof(ar_hdr_disk, meta_tail) == 547);
static_assert(offsetof(ar_hdr_disk, data_meta_boundary) == 555);
static_assert(offsetof(ar_hdr_disk, reuse_delay) == 563);
static_assert(offsetof(ar_hdr_disk, next_reuse_seq) == 567);
static_assert(offsetof(ar_hdr_disk, next_reuse_time) == 575);
static_assert(offsetof(ar_hdr_disk, zero1) == 583);
// Bytes a header of version below 2 does not have.
constexpr uint32_t AR_HDR_V2_FIELDS = offsetof(ar_hdr_disk, compressed_bytes);

// Pages of a header of `size` bytes, and their payload length.
constexpr uint32_t hdr_pages(uint32_t size) {
    return (size + AR_HDR_PAGE_PAYLOAD - 1) / AR_HDR_PAGE_PAYLOAD;
}
constexpr uint32_t hdr_payload_len(uint32_t size) { return hdr_pages(size) * AR_HDR_PAGE_PAYLOAD; }
constexpr uint32_t hdr_align4(uint32_t n) { return (n + 3) & ~3u; }

// One entry of the item table: the item's bytes (inside the header buffer)
// and their length; { nullptr, 0 } for an absent or empty item.
struct ar_hdr_item {
    const uint8_t *ptr;
    uint32_t len;
};

// Summary of a fixed part (validation).
struct ar_hdr_info {
    uint32_t hdr_size;
    uint64_t reuse_seq;
    uint64_t commit_seq;
    uint64_t chain_start_pg;
    uint64_t ci_offs;
    uint32_t write_mode;   // decoded: AR_MODE_APPEND or AR_MODE_REWRITE
    uint8_t encr_alg;
};

// In-memory size history of an archive on object storage.
struct cumulo_history {
    uint64_t day;
    uint64_t sizes[AR_HDR_HISTORY_DAYS];
};

// ---- Size bound -------------------------------------------------------------

// The largest header the writer builds for an archive of `nr_vols` volumes
// (0 counts as 1) whose dedup map's filter records take `golomb_len` bytes:
// the fixed part, nine superblocks with the largest in-memory level a flush
// keeps inside them (LZ4's worst growth and an encryption overhead
// included), 19 metadata strings of AR_META_MAX_LEN bytes, the chunking
// record, the filter records, the size history, and the room the writer
// keeps for items 17 and 18 (two unused-extent records, one volume more).
uint64_t archive_hdr_max_size(uint32_t nr_vols, uint32_t golomb_len);

// The smallest split size that holds such a header and one commit-info
// page: the pages of a commit then start at most one new volume, which the
// writer keeps room for. A multiple of 4096.
uint64_t archive_hdr_min_split_size(uint32_t nr_vols, uint32_t golomb_len);

// The same for the archive as it is: its volumes (none: one) and its filter
// records. Does not suspend.
uint64_t archive_min_split_size(archive *ar);

// ---- Writer -----------------------------------------------------------------

// Writes a new header and its commit info and advances the sequences
// (ar_commit_seq_inc; with commit flag bit 1 or in rewrite mode also
// ar_reuse_seq_advance, whose result becomes the result). Returns 0 or the
// first failure; the archive's header offsets then point to the pages just
// reserved and the last commit info still to the previous header. Suspends.
// REQUIRES: a writable mode; the commit's locks held; the maps exist.
[[nodiscard]] int archive_hdr_write(archive *ar, uint32_t commit_flags);

// Encodes the header into `bq` (padded with zeros to its page estimate),
// reserves its pages and its commit-info page, and returns the latter's
// offset in *ci_offs. Returns 0 or the first failure; -5099 (logged) when
// the header outgrows its reserved pages or, on object storage, the object
// size (the split size is too small for the archive). Suspends.
[[nodiscard]] int archive_hdr_create(archive *ar, uint32_t commit_flags, bufqueue *bq, uint64_t *ci_offs);

// Fills the fixed part from the archive (everything but the size word, the
// space counters, fsize, the two object-storage tails, the encryption and
// hash fields, and the commit-info offset, which the create fills later).
// Also moves the archive's committed commit and reuse sequences to the
// values encoded.
void hdr_encode_fixed(archive *ar, ar_hdr_disk *hdr);

// Reserves ceil(est_size / 4088) pages for the header and places its
// commit-info page; sets the archive's current header offset and size (and
// the first header and first commit-info offsets when none is known, in the
// fixed part too) and the fixed part's commit-info offset. Returns 0 or the
// allocation's failure. Suspends.
[[nodiscard]] int hdr_preallocate(archive *ar, ar_hdr_disk *hdr, uint32_t est_size, uint32_t commit_flags,
                    uint64_t *ci_offs);

// Lays `bq` into type-1 pages and writes them at the current header offset
// with page tag 3. Returns 0 or the write's failure (logged). Suspends.
[[nodiscard]] int hdr_data_write(archive *ar, bufqueue *bq);

// ---- Reader -----------------------------------------------------------------

// Reads the header whose payload the commit-info scan left in ar->hdr_buf
// (ar->hdr_buf_len bytes), checks it, creates the maps and loads them, and
// discards a garbage tail; the buffer is freed in every case. Returns 0,
// -5003 or -5020 (logged; also -5003 for a header size that is not a
// non-zero multiple of 4096), or the first other failure; after a failure
// no state of the archive is to be used. Suspends.
// REQUIRES: ar->hdr_buf set, holding the payload of cur_hdr_size bytes of
// header pages.
[[nodiscard]] int archive_hdr_read(archive *ar);

// The header bytes the commit-info scan left in the archive, checked as
// archive_hdr_read checks them before it takes anything over: the size
// from the commit info, hdr_verify, hdr_check_fixed_part and the item
// table. The scan at open passes over a commit info whose header fails
// here with -5003. Returns 0, -5003 or -5020 (logged); changes nothing.
[[nodiscard]] int hdr_check_candidate(archive *ar);

// Checks the magic, that the stored size is not above `payload_len` and the
// version (at most 8). `offs` is the header's offset for the error lines.
// Returns 0, -5003 or -5020 (logged).
[[nodiscard]] int hdr_verify(archive *ar, const uint8_t *buf, uint64_t offs, uint32_t payload_len);

// Checks the fixed part against what the commit info told (uuid, version,
// sequences, first commit-info offset) without changing anything. Returns
// 0 or -5003 (logged).
// REQUIRES: `buf` holds at least 1024 bytes.
[[nodiscard]] int hdr_check_fixed_part(const archive *ar, const uint8_t *buf);

// hdr_check_fixed_part, then takes the fixed part's fields over into the
// archive. Returns 0, -5003 or -5020 (logged).
// REQUIRES: `buf` holds at least 1024 bytes; the caller zeroes bytes 464 to
// 1023 of a header below version 2 (hdr_parse_fixed_part does it in place).
[[nodiscard]] int hdr_parse_fixed_part(archive *ar, uint8_t *buf);

// Fills the item table from a header (the size word bounding the bytes;
// REQUIRES: `buf` holds them).
// Returns 0 or -5003 (logged as "ar#%u: ..."); entries before a failing
// item are filled, a truncated item keeps the bytes that are there.
[[nodiscard]] int hdr_split_items(uint32_t file_id, ar_hdr_item items[AR_HDR_NR_ITEMS], const uint8_t *buf);

// Loads the items into the archive and its maps (volume table, metadata
// strings, chunking parameters, superblocks, Golomb records, size history,
// unused-extent records). Returns 0 or the first failure. Suspends.
// REQUIRES: the maps exist.
[[nodiscard]] int hdr_parse_items(archive *ar, const uint8_t *buf);

// Checks the commit info the header names against the archive and the
// header when it is not the last one known. Returns 0, -5003 (logged) or the
// read's failure. Suspends.
[[nodiscard]] int hdr_check_ci(archive *ar, const uint8_t *buf);

// Handles an archive whose size differs from the header's fsize: a smaller
// one is corrupt; a larger one loses its tail (truncation, or in readonly
// mode it is ignored); where truncation is not supported the file is
// aligned to a page and the tail length returned in *tail_len for freeing.
// Returns 0 or a failure. Suspends.
[[nodiscard]] int garbage_tail_discard(archive *ar, const uint8_t *buf, uint64_t *tail_len);

// Grows an archive whose size is not a multiple of 4096 to the next page
// boundary (zeros written in append mode). Returns 0 or the write's failure.
// Suspends.
[[nodiscard]] int align_file_to_pg(ar_io *io);

// Truncates the archive to `size` under an exclusive lock. Returns the
// truncation's result, -5004 when the lock cannot be raised, else the
// lock's lowering result. Suspends.
[[nodiscard]] int truncate_tail(ar_io *io, uint64_t size, ar_error *err);

// ---- Sequences --------------------------------------------------------------

// The next header's commit sequence += 1; the unused map learns the pair.
void ar_commit_seq_inc(archive *ar);

// Advances the reuse sequence under an exclusive lock, after the reuse
// delay. A lock that cannot be had changes nothing (0). Returns 0 or the
// result of lowering the lock again. Suspends.
[[nodiscard]] int ar_reuse_seq_advance(archive *ar);

// ---- Item encoders and decoders ---------------------------------------------

// Appends an item: u32 length, the bytes, zeros up to a multiple of 4.
void hdr_put_item(bufqueue *bq, const void *data, uint32_t len);
// Item 9: every metadata string with its zero byte, a zero byte when unset.
void hdr_put_meta(const archive *ar, bufqueue *bq);
// Item 11: hash window width, step and bits.
void hdr_put_chunking(const archive *ar, bufqueue *bq);

// Item 9 into the archive: up to 19 zero-terminated strings, empty ones
// unset, a last string without its zero byte dropped. Returns 0.
[[nodiscard]] int hdr_parse_meta(archive *ar, const uint8_t *p, uint32_t len);
// Item 11 into the archive; an empty item changes nothing. Returns 0, or
// -5003 (logged) for a length other than 0 or 12.
[[nodiscard]] int hdr_parse_chunking(archive *ar, const uint8_t *p, uint32_t len);

// ---- Helpers ----------------------------------------------------------------

// The version written: 8 when the archive's version is 8 or the upgrade is
// allowed, else 7.
uint16_t archive_hdr_version(const archive *ar);

// A heap copy (evl_free) of the header payload gathered from consecutive
// 4096-byte pages at `pages` (`len` bytes): hdr_payload_len(size word)
// bytes. NULL when the first page does not hold "ARCH" right after its page
// header or the header's pages do not fit in `len`.
uint8_t *archive_hdr_from_pages(const uint8_t *pages, uint32_t len);

// The summary of a fixed part.
void archive_hdr_get_info(const uint8_t *hdr, ar_hdr_info *info);

// Splits the items of `hdr` and loads its volume table into `io`. Returns 0
// or -5003 (logged). REQUIRES: `hdr` holds the bytes its size word counts.
[[nodiscard]] int archive_hdr_load_volumes(ar_io *io, const uint8_t *hdr);

// ---- JSON print -------------------------------------------------------------

// Prints a whole header (`payload_len` bytes, at archive offset `offs`) as
// JSON to standard output after `prefix`. Returns 0 or -5003.
// REQUIRES: payload_len >= 1024.
[[nodiscard]] int archive_hdr_print(uint32_t file_id, const char *prefix, uint64_t offs, uint32_t payload_len,
                      const uint8_t *hdr);

// Prints the fixed part (without the closing brace). Returns 0, or -5003
// without output when the magic is not "ARCH".
[[nodiscard]] int archive_hdr_print_fixed(const char *prefix, uint64_t offs, uint32_t aligned_size,
                            const uint8_t *hdr);

// Prints the archive's current header (read back from storage). Returns 0,
// -5001 when the archive has no header yet, or the read's or the print's
// failure. Suspends.
[[nodiscard]] int archive_hdr_dump(archive *ar);

// ---- Object-storage size history ---------------------------------------------

// Object storage only: a history whose day is today and whose sizes are
// all the archive size. REQUIRES: the split size is set.
void cumulo_history_create(archive *ar);

// Brings the history up to today and appends item 13 to `bq` (a length
// word and 2928 bytes on object storage, a zero length word elsewhere).
void cumulo_history_add(archive *ar, bufqueue *bq);

// Loads item 13. Returns 0 or -5003 (logged).
[[nodiscard]] int cumulo_history_get(archive *ar, const uint8_t *item, uint32_t len);

void cumulo_history_free(archive *ar);
