// Segments: the unit in which stream data is stored, the write pipeline
// (digest, deduplication, compression, encryption, page filling, the
// strictly ordered writer), stored-segment reads and decoding, in-flight
// reads, the segment-map bookkeeping and deduplication.
//
// The stored header format is in core/segment_format.h.
//
// A segment in flight (`ar_segment`) is created with the next segment id,
// sits in the archive's in-flight tree until the writer frees it, is
// encoded by its own "archive segment compress coroutine" (digest,
// compression and page filling on a worker thread, deduplication on the
// loop), and is written by the archive's one "archive segment write
// coroutine" strictly in write-queue order.
//
// Threads: the archive's runtime context; encoding (digest, compression,
// encryption, page filling) and decoding of encoded segments move to worker
// threads between evl_co_migrate_to_thread and evl_co_migrate_from_thread.
// Locks: deduplication holds the digest lock (dedup lock tree, the first 8
// digest bytes) for its search and the dedup-map update, and takes a stored
// candidate's segment lock (segment lock tree, the big-endian id) inside
// it; the writer takes the digest lock when it records a registered
// segment. Decoding of one segment serialises on its first page's
// priv_lock.
//
// Errors: negative library codes; values read from storage that are wrong
// give -5003 with a log line. Failures of the pipeline (page sizing,
// deduplication, space allocation, segment-map record) become the
// archive's write error; the writer then frees queued segments unwritten.
#pragma once

#include <zepx/ar_item.h>
#include <zepx/ar_lock.h>

#include "core/segment_format.h"
#include "core/segment_stats.h"
#include "io/page_vec.h"

#include <cstdint>
#include <list>

struct archive;
struct ar_page;
struct ar_segment_info;
struct crypto_key;
struct evl_co;
struct evl_shbuf;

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
    // Set by ar_segment_queue. Segments spliced into the write queue from
    // an item's pending list need neither: the writer pops the queue's head.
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
    uint32_t key_id;           // index of `key`: a rotation may make a newer key meanwhile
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
// Appends a segment to the archive's write queue, counts its bytes (the
// archive's queued write bytes and "sg_write_queue") and makes sure the
// writer runs.
void ar_segment_queue(archive *ar, ar_segment *seg);
// The 36 header bytes of an encoded segment.
void ar_segment_write_hdr(const ar_segment *seg, uint8_t hdr[AR_SEGMENT_HDR_SIZE]);

// ar_segstats_update, ar_segstats_log and ar_segment_print: core/segment_stats.h.
// Adds an encoded segment to the archive's statistics.
void ar_segment_stats_update(archive *ar, const ar_segment *seg);
// True when the segment takes part in deduplication: the archive has hash
// algorithm 1 and deduplication on, and the segment is a dedicated one.
bool ar_segment_may_dedup(const ar_segment *seg);
// True when any digest byte is non-zero.
bool ar_segment_hash_nonzero(const uint8_t *digest);

// ---- Encryption seam ------------------------------------------------------------
// The archive encrypts when encr_alg != 0 (content/segment_crypt.cpp). Keys
// belong to the archive's key cache; a segment borrows one.

// The key of index `key_id` into *key (released with ar_segment_crypt_put_key).
[[nodiscard]] int ar_segment_crypt_get_key(archive *ar, uint32_t key_id, crypto_key **key);
void ar_segment_crypt_put_key(crypto_key *key);
// Low 8 bits of the cipher overhead of `key` (0 for null).
uint32_t ar_segment_crypt_overhead(const archive *ar, const crypto_key *key);
// The same for the archive's current key (0 without encryption).
uint32_t ar_segment_crypt_current_overhead(const archive *ar);
// Encrypts `len` bytes into a new buffer *dst (evl_malloc) of *dst_len bytes.
[[nodiscard]] int ar_segment_encrypt(archive *ar, crypto_key *key, const uint8_t *src, uint32_t len, uint8_t **dst,
                                     uint32_t *dst_len);
// Decrypts `len` bytes into `dst` (room for `len`); *out_len the plain length.
[[nodiscard]] int ar_segment_decrypt(const archive *ar, crypto_key *key, const uint8_t *src, uint32_t len,
                                     uint8_t *dst, uint32_t *out_len);

// ---- Reads ----------------------------------------------------------------------

// The decoded (or stored) data of a segment: lengths, then the data 16
// bytes from the start.
struct ar_segment_buf {
    uint32_t zlen;
    uint32_t data_len;
    uint64_t pad;   // the key id of an encrypted segment (checked on reuse), else 0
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

// A segment read request, zero-filled when made. ar_segment_read_async
// starts its "read segment" coroutine, which stores `rc` and `page` and
// then sets `done`; the coroutine stays joinable (a handle that cleared
// itself could not be joined): ar_segment_read_wait joins it and clears
// `co`. A request with `co` set must be waited for before it is freed.
struct ar_segment_read_req {
    ar_segment_read_req *next;
    uint64_t first_page;
    uint32_t nr_pages;
    uint8_t cache_level;
    ar_io_read_queue *rq;
    ar_segment_extent ext;     // dst null: read and decode only
    evl_co *co;                // started and not yet waited for, or null
    ar_page *page;             // first page with the decoded buffer, after success
    int32_t rc;
    uint8_t done;              // the coroutine stored its result
};

// Reads the stored segment of `count` pages at page `first_page` through
// `rq` (whose I/O object belongs to an archive), decodes it unless its
// first page already carries the decoded buffer, and copies `ext` (null:
// none) out of it. 0 with *out a referenced first page holding the decoded
// buffer; < 0 with *out null: a read error, -5003 for a damaged segment
// (logged), the key layer's error for an encrypted one. Suspends.
[[nodiscard]] int ar_segment_read_extent(ar_io_read_queue *rq, uint64_t first_page, uint32_t count,
                                         uint8_t cache_level, const ar_segment_extent *ext, ar_page **out);
// Starts the request's "read segment" coroutine (ar_segment_read_extent
// with its descriptor when `ext.dst` is set). REQUIRES: req->co null.
void ar_segment_read_async(ar_segment_read_req *req);
// True while the request's coroutine has not stored its result.
inline bool ar_segment_read_running(const ar_segment_read_req *req) { return req->co && !req->done; }
// Waits for the request's coroutine (ar_io_read_queue_join on its queue),
// clears `co` and returns `rc` (0 for a request never started). Suspends.
[[nodiscard]] int ar_segment_read_wait(ar_segment_read_req *req);
// Decodes the segment of the pages in `v` under its first page's priv_lock
// and attaches the decoded buffer to that page (ar_segment_on_page_free);
// a first page that already carries one is only copied from. Copies `ext`
// when given. 0 or < 0 (-5003 logged). Suspends (decoding of encoded
// segments runs on a worker thread, timed into the decompression window).
[[nodiscard]] int ar_segment_read_decode(archive *ar, pagevec *v, const ar_segment_extent *ext);
// The free hook of a decoded buffer attached to a DATA page.
void ar_segment_on_page_free(ar_page *page);
// Copies the descriptor's range out of `buf`: 0, or -5003 (logged) when the
// range reaches past the buffer's data.
[[nodiscard]] int ar_segment_copy_extent(uint32_t file_id, const ar_segment_buf *buf, const ar_segment_extent *ext);
// Checks a header read at byte `offset`: 0, or -5003 after the header line
// and the failure's own line (level 0).
[[nodiscard]] int ar_segment_hdr_check(const archive *ar, const ar_segment_hdr *h, uint64_t offset);

// The in-flight segment of `id`, or null.
ar_segment *ar_segment_find_inflight(archive *ar, uint64_t id);
// Copies [offset, offset + len) of an in-flight segment's data: from the
// raw data while it is encoded, else from its decoded pages (decoded once;
// the buffer stays with the first page). Returns 0; the archive's kept
// write error once encoded; -5001 for an encoded segment without pages
// (a duplicate whose chunk was pointed at another segment, or one whose
// encoding failed): the caller looks the extent up again, and a second
// -5001 means the data is gone (the stream reader then gives -5003).
// Suspends. REQUIRES: the range lies within the segment's data.
[[nodiscard]] int ar_segment_for_write_read(ar_segment *seg, uint32_t offset, void *dst, uint32_t len);

// ---- Segment map and deduplication --------------------------------------------

// The segment-map record of `id`: 0; the look-up's error; absent: -5005
// with a kept write error, else -5100 (each logged at level 0). Suspends.
[[nodiscard]] int ar_segment_get_info(archive *ar, uint64_t id, ar_segment_info *info);
// One more reference on the stored segment `id` (record rewritten; *info
// the new record). -5008 (logged) when the count would pass 0x3FFFFFFF.
// Takes no lock: callers hold what they need. Suspends.
[[nodiscard]] int ar_segment_add_ref(archive *ar, uint64_t id, ar_segment_info *info);
// A reference for every non-hole extent of stream `data_id`, with the
// current slice's sizes and (deduplication on) the dedup map entries.
// Suspends.
[[nodiscard]] int ar_segment_add_extent_refs(archive *ar, uint64_t data_id);
// Removes the unreferenced segment `id` (record `info`): tombstone, dedup
// entry (non-zero digest only), data total, pages freed. Suspends.
[[nodiscard]] int ar_segment_delete(archive *ar, uint64_t id, const ar_segment_info *info);
// 1 a duplicate took the chunk, 0 none (digest registered), < 0. A failure
// after a reference was added gives the reference back. Suspends.
// REQUIRES: ar_segment_may_dedup(seg); seg->refs == 1.
[[nodiscard]] int ar_segment_dedup(ar_segment *seg);
// 1 with *id of a segment holding `digest` inside the chain window (one
// more reference taken on it), 0 none, < 0. Suspends.
[[nodiscard]] int ar_segment_find_duplicate(archive *ar, const uint8_t *digest, uint64_t *id);
// The same for the candidates of one locality id.
[[nodiscard]] int ar_segment_find_duplicate_one(archive *ar, uint32_t locality, const uint8_t *digest,
                                                uint64_t *id);
// The registered in-flight segment with these low 32 bits and `digest`.
ar_segment *ar_segment_find_inflight_by_hash(archive *ar, uint32_t locality, const uint8_t *digest);
// The digest lock (first 8 digest bytes), exclusive; ar_unlock releases it.
// Suspends.
ar_lock_entry *ar_segment_lock_hash(archive *ar, const uint8_t *digest);
// The segment lock of `id` (its 8-byte big-endian key in the segment lock
// tree), exclusive; ar_unlock releases it. Removal and compaction take the
// same lock. Suspends.
ar_lock_entry *ar_segment_lock_id(archive *ar, uint64_t id);
inline uint32_t ar_segment_locality_id(uint64_t id) { return uint32_t(id); }
// Copies a stored segment of `src` into `dst` as a new extent of `data_id`;
// *err_ar names the archive of a failure.
[[nodiscard]] int ar_segment_copy(archive *dst, archive *src, const ar_segment_info *info, uint64_t data_id,
                                  uint64_t offset, uint32_t len, archive **err_ar);
