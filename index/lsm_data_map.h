// Data map: its extent keys and values, the map operations, and the range
// view `dmap_iter`.
//
// The data map ("dmap", tag 'D', 31-byte keys, 10-byte values, stored
// layout in index/ext.h) tells where the bytes of every stream live: each
// entry maps an extent of a stream to the segment that holds its bytes.
// Its order: data id ascending, offset ascending, then the newest first
// (slice id descending, write sequence descending); the length takes no
// part. So the extents of one stream lie together in offset order.
//
// Extents are never edited: a later write adds an extent that shadows older
// ones where they overlap. No extent is longer than the tree's maximum
// extent length M (max_ext_len), so a view that starts at offset x looks
// back only to x - M.
//
// The range view turns the overlapping extents of one stream, within a
// range of slices, into non-overlapping pieces in offset order, the newest
// extent winning each byte (higher slice id, then higher write sequence).
// It loads candidates lazily from an lsm_iter and holds only those that
// overlap the window being decided. On request it fills holes with pieces
// of segment id 0, and it reports every extent that never shows (and, with
// a stop offset, every extent at or past it) to a retired callback, once,
// in batches of DMAP_RETIRED_BATCH.
//
// Concurrency: the codecs and the order are pure functions on caller-owned
// buffers, safe from any thread. The map operations and the view run in
// coroutines of the tree's context and suspend; a view belongs to one
// coroutine at a time and is released before lsm_fini of its tree. The
// retired callback runs inside lsm_dmap_lookup / lsm_dmap_lookup_next and
// may change the map (the view's lsm_iter copes with that).
//
// Errors: the tree's errors come back unchanged; damaged stored data gives
// -5003 (logged), bad parameters -5099 (logged). Broken REQUIRES lines are
// fatal.
#pragma once

#include "index/ext.h"
#include "index/lsm_iter.h"
#include "index/lsm_key.h"

#include <cstdint>
#include <list>

struct ar_io;
struct lsm_desc;
struct lsm_tree;

// Order of two decoded extents: -1, 0 or 1.
int dmap_ext_cmp(const dmap_ext *a, const dmap_ext *b);

// The map's compare callback on stored keys: the empty key first; keys of
// other lengths than 31 (damaged) order by length, then bytewise; two
// 31-byte keys as dmap_ext_cmp. Returns -1, 0 or 1.
int lsm_dmap_key_cmp(const lsm_key *a, const lsm_key *b);

// Decode a stored key or value. Return 0, or -5003 when the length is not
// 31 or 10 (the output is then unchanged).
[[nodiscard]] int lsm_key2dmap_ext(const lsm_key *key, dmap_ext *ext);
int lsm_val2dmap_ext_info(const lsm_key *val, dmap_ext_info *info);

// dmap_ext2ondisk() and dmap_ext_info2ondisk() are declared in
// <zepx/lsm_item.h>.

// ---- The map ------------------------------------------------------------------------------

// A new data map from `desc` made by lsm_dmap_init on freshly allocated
// storage: release with lsm_fini and lsm_free.
lsm_tree *lsm_dmap_create(ar_io *io, const lsm_desc *desc);

// lsm_init with the descriptor's name, tag, levels and callbacks, key size
// 31, value size 10, lsm_dmap_key_cmp, and the maximum extent length
// (0: DMAP_MAX_EXT_LEN_DEFAULT). REQUIRES: desc->max_ext_len <=
// DMAP_EXT_LEN_LIMIT, and those of lsm_init.
void lsm_dmap_init(lsm_tree *t, ar_io *io, const lsm_desc *desc);

// Adds (or replaces) the extent's entry. Returns the result of lsm_add, or
// -5099 (logged, nothing added) for an extent of length 0, longer than the
// tree's maximum extent length, or reaching past the end of the offset
// space. Suspends.
[[nodiscard]] int lsm_dmap_add(lsm_tree *t, const dmap_ext *ext, const dmap_ext_info *info);

// Writes the tombstone of the extent's key (the length takes no part).
// Returns the result of lsm_del, or -5099 for a length over 24 bits.
// Suspends.
[[nodiscard]] int lsm_dmap_del(lsm_tree *t, const dmap_ext *ext);

// Positions an iterator of the data map on the first key of stream `id` at
// `offset` or after, bounded by the stream's last possible key; later
// lsm_lookup_next calls walk the stream forwards. 1, 0 (none) or an error.
// Suspends.
[[nodiscard]] int lsm_dmap_lookup_raw(lsm_iter *it, uint64_t id, uint64_t offset);

// Positions an iterator of the data map on the last key of stream `id` at
// `offset` or before, bounded by the stream's first possible key; later
// lsm_lookup_next calls walk the stream backwards. 1, 0 (none) or an error.
// Suspends.
[[nodiscard]] int lsm_dmap_lookup_raw_le(lsm_iter *it, uint64_t id, uint64_t offset);

// Sets *end to the end (offset + length) of the extent with the greatest
// offset among those of stream `id` whose slice id is at least
// `min_slice_id` (at one offset the oldest of them), or 0 when there is
// none. Returns 0, the lookup's error or -5003 (*end then 0). Suspends.
[[nodiscard]] int lsm_dmap_end_offs(lsm_tree *t, uint64_t id, uint32_t min_slice_id, uint64_t *end);

// ---- The range view ------------------------------------------------------------------------

// Called with every extent the view retires unseen; a negative result ends
// the walk and is returned by the lookup that drained it.
using dmap_retired_fn = int (*)(const dmap_ext *ext, const dmap_ext_info *info, void *ctx);

// Retired extents are handed to the callback once this many are queued, and
// when the view ends.
constexpr uint32_t DMAP_RETIRED_BATCH = 10000;

// A candidate extent of a view.
struct dmap_rec {
    dmap_ext ext;
    dmap_ext_info info;
    uint8_t shown;  // it yielded a piece
};

struct dmap_iter {
    // The current piece: bytes [offset, offset + len) of the stream are
    // ext's bytes from position offset - ext.offset on. A hole piece has
    // segment id 0 and slice id 0, and ext covers the piece exactly.
    uint64_t offset = 0;
    uint32_t len = 0;
    dmap_ext ext = {};
    dmap_ext_info info = {};

    uint64_t id = 0;               // stream data id
    uint64_t stop = UINT64_MAX;    // extents that begin at or past it are not shown
    uint64_t cursor = 0;           // where the next piece begins
    uint64_t end = UINT64_MAX;     // end of hole filling; the loading limit while nothing covers the cursor
    uint8_t fill_holes = 0;
    uint32_t hi_slice_id = 0;      // extents of other slices are ignored
    uint32_t lo_slice_id = 0;
    std::list<dmap_rec> active;    // candidates in key order
    dmap_retired_fn retired_fn = nullptr;
    void *retired_ctx = nullptr;
    std::list<dmap_rec> retired;   // queued for the callback
    uint32_t nr_retired = 0;
    lsm_iter it;                   // all levels, tombstones hidden
    uint8_t it_key = 0;            // `it` holds a current key not yet loaded
    std::list<dmap_rec> spare;     // freed records, reused

    dmap_iter() = default;
    dmap_iter(const dmap_iter &) = delete;
    dmap_iter &operator=(const dmap_iter &) = delete;
};

// Makes `v` an empty view of stream `id` over slices lo..hi: stop and end
// offsets UINT64_MAX, no hole filling, no callback, both lists empty, an
// lsm_iter open on the tree. The caller may then set fill_holes, end, stop,
// retired_fn and retired_ctx before the first lookup.
// REQUIRES: lo_slice_id <= hi_slice_id; `v` new or released.
void lsm_dmap_iter_init(lsm_tree *t, dmap_iter *v, uint64_t id, uint32_t lo_slice_id, uint32_t hi_slice_id);

// Closes the lsm_iter and frees every record without calling the callback.
// lsm_dmap_iter_init may follow.
void lsm_dmap_iter_release(dmap_iter *v);

// The first piece at or after `offset`. lsm_dmap_lookup_next: the next one.
// Both return 1 with the piece in `v`, 0 at the end of the view, or a
// negative error of the map, of damaged stored data (-5003) or of the
// retired callback. With fill_holes the view never ends: the caller stops
// once a piece begins at or past its end (holes there are empty). Suspend.
// REQUIRES (lsm_dmap_lookup): no candidates held (a new view, or one whose
// walk ended). REQUIRES: a stop offset only with a retired callback when an
// extent lies at or past it.
[[nodiscard]] int lsm_dmap_lookup(dmap_iter *v, uint64_t offset);
int lsm_dmap_lookup_next(dmap_iter *v);
