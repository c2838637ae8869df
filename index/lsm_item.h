// Item records: names, user values and the stream-record tree.
//
// The records themselves and their exported helpers (ar_item_info_*,
// ar_name_*) are declared in <zepx/lsm_item.h>; this header adds the stream
// tree and the helpers the library uses inside. Records are plain data
// owned by their holder: no locking, no call suspends, allocation failure
// is fatal.
#pragma once

#include <zepx/lsm_item.h>

#include <cstdint>
#include <map>

// The stream tree: records keyed by stream id. A record's address stays
// valid until the record is deleted or its tree is freed or moved from.
// Duplicate ids are kept (after the records of the same id).
struct ar_streams_tree {
    std::multimap<uint8_t, ar_stream_info> map;
};

// --- stream records ---

// Makes the tree empty without freeing anything.
void ar_streams_init(ar_streams *streams);

// Inserts one record and counts it. Callers look the id up first: a
// duplicate id is not refused. Returns the new record.
ar_stream_info *ar_streams_add(ar_streams *streams, uint8_t stream_id, uint64_t data_id,
                               uint64_t size, bool written);

// The record of `stream_id` in the item's tree (the first one of that id),
// or nullptr.
ar_stream_info *ar_streams_find(const ar_item_info *info, uint8_t stream_id);

// Unlinks and frees `rec` and counts down.
// REQUIRES: `rec` is a record of this tree, its stream id unchanged.
void ar_streams_del(ar_streams *streams, ar_stream_info *rec);

// `dst` becomes a copy of `src`; the records `dst` held are freed first.
void ar_streams_copy(ar_streams *dst, const ar_streams *src);

// `dst` takes the records and the count of `src`, whose tree becomes
// empty; the records `dst` held are freed first.
void ar_streams_move(ar_streams *dst, ar_streams *src);

// Frees every record and leaves an empty tree.
void ar_streams_free(ar_streams *streams);

// Clears the written-in-this-slice flag of every record.
void streams_clear_flags(ar_streams *streams);

// In-order walk: the record with the smallest id (nullptr when empty), and
// the record after `rec` (nullptr after the last).
ar_stream_info *ar_streams_first(const ar_streams *streams);
ar_stream_info *ar_streams_next(const ar_streams *streams, const ar_stream_info *rec);

// --- user values ---

// `dst` gets its own copy of `src`; an empty source gives nullptr and 0.
// REQUIRES: `dst` owns nothing.
void ar_meta_copy(ar_meta *dst, const ar_meta *src);

// Frees the bytes and leaves the value empty.
void ar_meta_free(ar_meta *meta);

// Hands the bytes of `src` to `dst`; `src` is left empty.
// REQUIRES: `dst` owns nothing.
void ar_meta_move(ar_meta *dst, ar_meta *src);
