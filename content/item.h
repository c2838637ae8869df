// Opened items, stream handles and the item operations beneath the
// exported archive_item_* and archive_stream_* calls.
//
// An opened item (`ar_item`) is the in-memory object through which an item,
// or one stream of it (a stream item, whose owner is the item), is read and
// written. The archive keeps every opened item in its opened-items tree,
// keyed by (data id, slice id), and hands the same object to every opener;
// each open, query, stream item and handle holds one reference. Writes go
// into the object's write buffer; chunks are cut off it by content (or at
// fixed sizes) and become segments (content/segment.h): a chunk over 65535
// bytes, or any chunk of a stream in large-chunk mode, gets a dedicated
// segment, smaller ones are packed into 256 KiB packing segments, one open
// per stream id (the archive's 256 packing slots). Every chunk adds a
// data-map extent.
//
// Threads: everything runs in coroutines of the archive's runtime context.
// The item's mutex serialises cutting, writes, truncation and hole punching
// of one stream; extent lookups take the handle's mutex. Changes run inside
// a transaction (shared transaction lock); lock order: name locks (two in
// ar_link_name_cmp order), the transaction lock, the item-id lock.
//
// Errors: negative library codes; a failure inside a transaction becomes
// the archive's write error. Broken REQUIRES lines are fatal.
#pragma once

#include <zepx/ar_item.h>
#include <zepx/lsm_item.h>

#include "runtime/bufqueue.h"
#include "runtime/evl_sync.h"

#include <cstdint>
#include <list>

struct archive;
struct ar_page;
struct ar_segment;
struct dmap_iter;

// Most opened items (and stream items) of one archive.
constexpr uint32_t AR_OPENED_ITEMS_MAX = 16384;
// Pending dedicated-segment bytes of one item that hand them to the writer.
constexpr uint32_t AR_ITEM_PENDING_FLUSH = 0x800000;
// Chunks above this get a dedicated segment.
constexpr uint32_t AR_PACKED_CHUNK_MAX = 65535;
// Content-defined chunks: at least this far from the step-aligned start,
// at most AR_CHUNK_MAX.
constexpr uint32_t AR_CHUNK_MIN = 0x10000;
constexpr uint32_t AR_CHUNK_MAX = 0x80000;
// Packing segments: data bytes and chunks.
constexpr uint32_t AR_PACK_SEG_SIZE = 0x40000;
constexpr uint32_t AR_PACK_SEG_CHUNKS = 256;
// Fixed chunking: chunk length before the segment header.
constexpr uint32_t AR_FIXED_CHUNK_BASE = 0x3FE00;
constexpr uint16_t AR_SLOT_DEDICATED = 0xFFFF;

struct ar_item {
    archive *ar;
    ar_item *owner;            // stream item: the item (one reference held); item: null
    uint32_t refs;
    ar_item_info info;         // stream item: owner's name, type, slice, links, witness; id = data id
    ar_stream_info *stream;    // the record this object writes (item: stream 0 of `info`; stream
                               // item: the record in the owner's `info`)
    evl_co_mutex mutex;        // cutting, writes, truncation, hole punching
    bufqueue buf;              // written, not yet cut into chunks
    uint64_t buf_start;        // stream offset of the first buffered byte
    std::list<ar_segment *> pending;  // dedicated segments not yet handed to the writer
    uint32_t pending_bytes;
    uint64_t ext_gen;          // grows with every extent added to this stream
    uint32_t write_streams;    // open write handles (counted on the item for all its streams)
    uint8_t attr;              // cache level of the buffered data
    uint8_t dirty;             // the record must be written at the next sync (items only)
    uint8_t large_chunks;      // every chunk gets a dedicated segment
    uint8_t detached;          // its version was deleted: out of the registry, refuses changes
};

struct ar_stream {
    ar_item *item;             // the stream item, or the item itself for stream 0
    ar_page *seg_page;         // cached decoded segment (a page reference) or null
    uint64_t seg_id;           // its segment id
    dmap_iter *view;           // cached data-map view, allocated on first use
    evl_co_mutex mutex;        // extent lookups
    uint64_t view_gen;         // extent generation the view was built at
    uint8_t write;
};

// True for a stream item (an opened non-main stream).
inline bool ar_item_is_stream(const ar_item *item) { return item->owner != nullptr; }
// The item that carries the record: the owner of a stream item, else itself.
inline ar_item *ar_item_main(ar_item *item) { return item->owner ? item->owner : item; }

// ---- Registry (the archive's opened-items tree) ---------------------------

// Inserts and counts; logs "ar#%u: item open %.*s -> (item=%llu, sid=%u,
// stream_id=%u)" at level 8. REQUIRES: (data id, slice id) not present;
// fewer than AR_OPENED_ITEMS_MAX opened.
void opened_item_add(archive *ar, ar_item *item);
// The opened item of (data id, slice id) with one more reference, or null.
ar_item *opened_item_find(archive *ar, uint64_t data_id, uint32_t slice_id);
void opened_item_del(ar_item *item);

// ---- Life ----------------------------------------------------------------

// A new opened item with one reference, an empty buffer and no pending
// segments: a copy of the name, and the given fields; registered. Null with
// -5010 in *rc when AR_OPENED_ITEMS_MAX items are open.
ar_item *ar_item_alloc(archive *ar, const ar_name *name, uint8_t type, uint32_t slice_id, uint64_t data_id,
                       uint64_t size, bool complete, bool has_links, uint8_t stream_id, uint64_t witness_id,
                       int *rc);
// REQUIRES: refs > 0.
void ar_item_get(ar_item *item);
// Drops one reference; the last one flushes (sync) and releases the item,
// and then drops the stream item's reference on its owner. Suspends.
void ar_item_put(ar_item *item);
// Frees an item whose count is 1, with an empty buffer, no pending
// segments and no open write streams.
void ar_item_release(ar_item *item);
// Writes a dirty record (ar_item_update): 1 when it did, else 0. A failure
// becomes the archive's write error.
int ar_item_sync(ar_item *item);
// Sync when asked, then under the item's mutex cut all buffered data and
// hand the pending segments over; the sum of the three results.
int ar_item_flush(ar_item *item, bool sync);

// ---- Records (item operations) --------------------------------------------

// The item as of slice `sid` (0xFFFFFFFF: the newest): > 0 found (record in
// `info`, which the caller frees), 0 absent or deleted, < 0 error.
[[nodiscard]] int ar_item_query_at_slice(archive *ar, const ar_name *name, uint32_t sid, ar_item_info *info);
// The newest record of the name with slice id in [lo, hi]; a deletion
// marker gives 0.
[[nodiscard]] int ar_item_query_in_range(archive *ar, const ar_name *name, uint32_t lo, uint32_t hi,
                                         ar_item_info *info);
// The slice id of the newest hard-link entry of `id` in [0, sid]: > 0 with
// *found_sid, 0 none, < 0.
[[nodiscard]] int ar_item_lookup_link(archive *ar, uint64_t id, uint32_t sid, uint32_t *found_sid);
// Writes `info` for the current slice under the item-id lock: one record
// per link name of the current slice when it has hard links, else one under
// its own name.
[[nodiscard]] int ar_item_update(archive *ar, const ar_item_info *info);
// Sets the has-hard-links flag of the newest record of `name` and writes it
// for the current slice; -5003 when the name has no live record.
[[nodiscard]] int ar_item_set_has_links(archive *ar, const ar_name *name);
// Copies an item of the base full slice into the current slice.
[[nodiscard]] int ar_item_dup_to_slice(archive *ar, const ar_item_info *info);
// Increments the extent generation of the opened item of (data id, current
// slice), if any.
void ar_item_inc_ext_gen(archive *ar, uint64_t data_id);

// ---- Writes, chunking and packing ------------------------------------------

// Cuts chunks off the buffer: 1 when at least one chunk was cut (plus 1
// when segments were handed over too), else 0. REQUIRES: the item's mutex.
int ar_item_flush_data(ar_item *item, bool final);
// Hands the pending dedicated segments to the archive's write queue: 1 when
// it did, else 0.
int ar_item_flush_segments(ar_item *item);
// Length of the next chunk, or 0 when none is to be cut yet.
uint32_t ar_item_chunk_size(ar_item *item, bool final);
// Content-defined chunk length over a buffer of `len` bytes starting at
// stream offset `start`, with the archive's window width and step and hash
// bits. 0: wait for more data.
uint32_t ar_hb_chunk_size(const bufqueue *q, uint64_t start, bool final, uint32_t width, uint32_t step,
                          uint32_t bits);
// Fixed chunk length over `len` buffered bytes with a segment header of
// `hdr_size` bytes. 0: wait for more data.
uint32_t ar_fixed_chunk_size(size_t len, bool final, uint32_t hdr_size);
// Submits the packing segment of `slot` to the write queue, if any.
void archive_small_segment_flush(archive *ar, uint8_t slot);
// The packing segment that takes the next chunk of `len` bytes with
// attribute `attr` in `slot` (its length already rounded up to 16).
ar_segment *ar_get_pack_buffer(archive *ar, uint8_t slot, uint8_t attr, uint32_t len);
// Adds the data-map extent (data id, range, current slice, seq) ->
// (segment id, slot); logs "ar#%u: ext: ..." at level 8.
[[nodiscard]] int ar_ext_add(archive *ar, uint64_t data_id, uint64_t seq, uint64_t offset, uint32_t len,
                             uint16_t slot, uint64_t segment_id);
// Overlays every data piece visible in [offset, offset + len) with hole
// extents. REQUIRES: the item's mutex.
[[nodiscard]] int ar_stream_punch_range(ar_stream *stream, uint64_t offset, uint64_t len);

// ---- Stream reads ------------------------------------------------------------

// The piece of a stream at one position.
struct ar_stream_piece {
    uint64_t offset;      // piece: the part the winning extent covers from the position on
    uint32_t len;
    uint64_t ext_offset;  // the winning extent
    uint32_t ext_len;
    uint64_t segment_id;  // 0: a hole
    uint16_t slot;
};

// The piece at `offset` (looking no further than `end`): > 0 found, 0 none,
// < 0 error. Takes the handle's mutex; reuses the handle's view.
[[nodiscard]] int lookup_stream_ext(ar_stream *stream, uint64_t offset, uint64_t end, ar_stream_piece *piece);
// Releases the handle's view and cached decoded segment.
void ar_stream_drop_cache(ar_stream *stream);

// ---- Truncation ----------------------------------------------------------------

// Sets the size of the opened stream `item` (and of its stream record) to
// `size` under the item's mutex and marks the item's record dirty:
// shrinking cuts the buffered data and hands the pending segments over;
// growing overlays [old size, size) with holes through `handle`.
// REQUIRES: `handle` when the size grows; inside a transaction.
[[nodiscard]] int archive_item_truncate(ar_item *item, ar_stream *handle, uint64_t size);

// ---- Deletion, extent removal and undo (content/item_del.cpp) -------------------

struct ar_slice_stats_delta;
struct ar_segment_info;
struct dmap_ext;
struct dmap_ext_info;

// Removes the record `rec` of the current slice with its hard-link entry,
// its data when no other name bears the item in this slice, and writes a
// deletion marker when an older version of the name shows in the chain.
// Counts one removed item unless no older version exists in an
// incremental slice. REQUIRES: rec->slice_id is the current slice.
[[nodiscard]] int __archive_item_rm(archive *ar, const ar_item_info *rec);
// Deletes every item below `name` ("name/...") visible in the current
// slice, in batches of 1000; adds the count of deleted items to *count.
[[nodiscard]] int ar_item_del_chidren(archive *ar, const ar_name *name, uint64_t *count);
// Tombstones the hard-link entry (id, slice, name), then the name-map
// record (slice, name). REQUIRES: inside a transaction.
[[nodiscard]] int archive_item_rm_name(archive *ar, const ar_name *name, uint32_t slice_id, uint64_t id);
// Removes the extents of stream `data_id` that begin at or after `offset`
// and belong to slices [first, last], with the segment references they
// hold; the removed bytes go into `delta` (applied by the caller). Takes
// the data-id lock. REQUIRES: inside a transaction.
[[nodiscard]] int archive_item_rm_data(archive *ar, uint64_t data_id, uint8_t stream_id, uint64_t offset,
                                       uint32_t first, uint32_t last, ar_slice_stats_delta *delta);
// Drops one reference of the stored segment `id` under its segment lock;
// the last one deletes the segment. *info: the record with the decreased
// count. REQUIRES: inside a transaction.
[[nodiscard]] int archive_item_unref_segment(archive *ar, uint64_t id, ar_segment_info *info);
// Removes one extent: a hole only loses its key; a data extent also drops
// its segment reference (in memory while its segment is in flight and
// shared) and the bytes go into `delta`.
[[nodiscard]] int __rm_ext(archive *ar, dmap_ext *ext, dmap_ext_info *info, ar_slice_stats_delta *delta);
// Removes the extents of stream `data_id` in slices [lo, hi] that never
// show, and those at or past `stop`. Takes the data-id lock.
[[nodiscard]] int archive_item_rm_invisible_data(archive *ar, uint64_t data_id, uint64_t stop, uint32_t lo,
                                                 uint32_t hi, ar_slice_stats_delta *delta);
// Takes an opened item (and its stream items) out of the registry after
// its version was deleted: later changes give -5018 and its close writes
// nothing.
void opened_item_detach(ar_item *item);
