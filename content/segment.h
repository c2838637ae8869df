// Segments: the unit in which stream data is stored, the write pipeline
// (digest, deduplication, compression, encryption, page filling, the
// strictly ordered writer), stored-segment reads and decoding, in-flight
// reads, the segment-map bookkeeping and deduplication.
//
// Stored format (do not change; integers big-endian): a segment occupies
// ceil((36 + zlen) / 4088) consecutive DATA pages (type 255); its payload
// stream starts with the 36-byte header
//   offset 0  2  magic "SG" (plain) or "SE" (encrypted)
//   offset 2  2  version 1
//   offset 4  4  len: decoded data length
//   offset 8  4  zlen: stored payload length
//   offset 12 4  key id (the archive's key count when written)
//   offset 16 1  compression method: 0 stored, 1 LZ4, 2 zlib (read only), 3 zstd
//   offset 17 1  cache level 0..3
//   offset 18 18 zero
// and the zlen payload bytes follow directly.
//
// A segment in flight (`ar_segment`) is created with the next segment id,
// sits in the archive's in-flight tree until the writer frees it, is
// encoded by its own "archive segment compress coroutine" (digest,
// compression and page filling on a worker thread, deduplication on the
// loop), and is written by the archive's one "archive segment write
// coroutine" strictly in write-queue order.
//
// Threads: the archive's runtime context; encoding moves to worker threads
// between evl_co_migrate_to_thread and evl_co_migrate_from_thread.
#pragma once

#include <zepx/ar_item.h>
#include <zepx/ar_lock.h>

#include "io/page_vec.h"

#include <cstdint>
#include <list>

struct archive;
struct ar_page;
struct ar_segment_info;
struct crypto_key;
struct evl_co;
struct evl_shbuf;

constexpr uint32_t AR_SEGMENT_HDR_SIZE = 36;
constexpr uint16_t AR_SEGMENT_VERSION = 1;
constexpr uint32_t AR_SEGMENT_DIGEST_SIZE = 20;
constexpr uint32_t AR_SEGMENT_PAGES_MAX = 255;

enum ar_segment_method : uint8_t {
    AR_SEG_STORED = 0,
    AR_SEG_LZ4 = 1,
    AR_SEG_ZLIB = 2,
    AR_SEG_ZSTD = 3,
};

// The header, decoded.
struct ar_segment_hdr {
    char magic[2];
    uint16_t version;
    uint32_t len;
    uint32_t zlen;
    uint32_t key_id;
    uint8_t method;
    uint8_t cache_level;
};

// Encodes `h` into 36 bytes (zero tail); decodes 36 bytes.
void ar_segment_hdr_encode(const ar_segment_hdr *h, uint8_t out[AR_SEGMENT_HDR_SIZE]);
void ar_segment_hdr_decode(const uint8_t in[AR_SEGMENT_HDR_SIZE], ar_segment_hdr *h);

struct ar_segment {
    archive *ar;
    uint8_t *stored;           // the zlen bytes written after the header (may be `raw`)
    pagevec pages;
    uint32_t zlen;
    uint32_t len;
    uint8_t cache_level;
    uint8_t method;
    uint8_t done;              // encoding finished
    uint8_t registered;        // its digest is in the dedup map; the writer takes the digest lock
    uint8_t slot;              // packing slot (stream id) it filled
    crypto_key *key;           // or null
    std::list<ar_segment *>::iterator queue_it;  // in the archive's write queue (when queued)
    uint8_t queued;
    uint64_t id;
    uint32_t refs;             // chunks pointing at it
    uint8_t digest[AR_SEGMENT_DIGEST_SIZE];  // zero when none computed
    // A dedicated chunk's extent; data_id 0 marks a packing segment.
    uint64_t data_id;
    uint64_t seq;
    uint64_t offset;
    uint32_t ext_len;
    uint32_t nr_chunks;        // packing segment: chunks it holds
    evl_shbuf *shbuf;          // counted reference the raw data lies in, or null
    uint8_t *raw;              // the chunk bytes (in shbuf, or owned)
    uint8_t raw_owned;
    uint32_t raw_cap;          // owned raw buffer capacity (packing: AR_PACK_SEG_SIZE)
};

// Segment statistics: segments, pages, len bytes, zlen bytes, padding bytes.
// (struct ar_segstats is declared with the archive, core/archive.h.)

// ---- The write pipeline -------------------------------------------------------

// A zero-filled segment with the next segment id, in the in-flight tree.
ar_segment *ar_segment_new(archive *ar);
// Starts the encoding coroutine.
void ar_segment_compress(ar_segment *seg);
// Makes sure the writer coroutine runs.
void ar_write_segments(archive *ar);
// Waits until the archive's write queue is empty and its writer ended.
// Suspends.
void ar_write_segments_wait(archive *ar);
// Out of the in-flight tree and the queue; pages put, buffers released.
void ar_segment_free(ar_segment *seg);
// Allocates, writes and records one segment (failures become the archive's
// write error).
void ar_segment_write(ar_segment *seg);
// Sizes the page vector for the segment's upper bound; -5003 beyond 255
// pages; a failure becomes the archive's write error.
[[nodiscard]] int ar_segment_resize_pages(ar_segment *seg);
// Releases the raw data (a shared buffer's reference, or the owned copy).
void ar_segment_free_data(ar_segment *seg);
// Appends a segment to the archive's write queue and counts its bytes.
void ar_segment_queue(archive *ar, ar_segment *seg);

struct ar_segstats;
void ar_segstats_update(archive *ar, uint64_t first_page, uint32_t pages, uint32_t zlen, uint32_t len,
                        ar_segstats *st);
void ar_segstats_log(uint32_t level, const archive *ar, const ar_segstats *st);
// The JSON line of a header dump; 0, or -5003 for a wrong magic.
int ar_segment_print(const char *prefix, uint64_t offset, const uint8_t hdr[AR_SEGMENT_HDR_SIZE]);

// ---- Reads ----------------------------------------------------------------------

// The decoded (or stored) data of a segment: lengths, then the data 16
// bytes from the start.
struct ar_segment_buf {
    uint32_t zlen;
    uint32_t data_len;
    uint64_t pad;
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this) + 16; }
    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(this) + 16; }
};
static_assert(sizeof(ar_segment_buf) == 16);

// The decoded buffer attached to a segment's first page, or null.
ar_segment_buf *ar_segment_page_buf(ar_page *page);

// Copy descriptor: bytes [offset, offset + len) of a segment's decoded data
// to `dst`.
struct ar_segment_extent {
    uint64_t segment_id;
    uint32_t offset;
    uint32_t len;
    uint8_t *dst;
};

struct ar_segment_read_req {
    ar_segment_read_req *next;
    uint64_t first_page;
    uint32_t nr_pages;
    uint8_t cache_level;
    ar_io_read_queue *rq;
    ar_segment_extent ext;     // dst null: read and decode only
    evl_co *co;                // running, or null
    ar_page *page;             // first page with the decoded buffer, after success
    int32_t rc;
};

[[nodiscard]] int ar_segment_read_extent(ar_io_read_queue *rq, uint64_t first_page, uint32_t count,
                                         uint8_t cache_level, const ar_segment_extent *ext, ar_page **out);
void ar_segment_read_async(ar_segment_read_req *req);
[[nodiscard]] int ar_segment_read_decode(archive *ar, pagevec *v, const ar_segment_extent *ext);
[[nodiscard]] int ar_segment_copy_extent(uint32_t file_id, const ar_segment_buf *buf, const ar_segment_extent *ext);
[[nodiscard]] int ar_segment_hdr_check(const archive *ar, const ar_segment_hdr *h, uint64_t offset);

ar_segment *ar_segment_find_inflight(archive *ar, uint64_t id);
[[nodiscard]] int ar_segment_for_write_read(ar_segment *seg, uint32_t offset, void *dst, uint32_t len);

// ---- Segment map and deduplication --------------------------------------------

[[nodiscard]] int ar_segment_get_info(archive *ar, uint64_t id, ar_segment_info *info);
[[nodiscard]] int ar_segment_add_ref(archive *ar, uint64_t id, ar_segment_info *info);
[[nodiscard]] int ar_segment_add_extent_refs(archive *ar, uint64_t data_id);
[[nodiscard]] int ar_segment_delete(archive *ar, uint64_t id, const ar_segment_info *info);
// 1 a duplicate took the chunk, 0 none (digest registered), < 0.
[[nodiscard]] int ar_segment_dedup(ar_segment *seg);
[[nodiscard]] int ar_segment_find_duplicate(archive *ar, const uint8_t *digest, uint64_t *id);
ar_lock_entry *ar_segment_lock_hash(archive *ar, const uint8_t *digest);
inline uint32_t ar_segment_locality_id(uint64_t id) { return uint32_t(id); }
// Copies a stored segment of `src` into `dst` as a new extent of `data_id`;
// *err_ar names the archive of a failure.
[[nodiscard]] int ar_segment_copy(archive *dst, archive *src, const ar_segment_info *info, uint64_t data_id,
                                  uint64_t offset, uint32_t len, archive **err_ar);
