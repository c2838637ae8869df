// Name map: its stored key and value, their codecs, and the orders of names.
//
// The name map ("imap", tag 'N') holds one entry per item name per slice.
// Its compare callback is ar_name_cmp_fn (path order) or, on archives with
// the PLAIN_SORT feature, ar_name_cmp_bytes_fn (byte order); flags and type
// take no part in the order, so a name has one entry per slice.
//
// The codecs and orders are pure functions on caller-owned buffers: safe
// from any thread, no call suspends. The map operation lsm_name_lookup_range
// works on a name map in coroutines of its runtime context; it suspends
// and returns the tree's errors unchanged (the archive's additions,
// lsm_imap_add_name and lsm_imap_add_deleted, are in core/archive_maps.h).
// Allocation failure and broken REQUIRES lines are fatal; damaged stored
// data gives -5003.
#pragma once

#include "index/lsm_item.h"
#include "index/lsm_key.h"

#include <cstddef>
#include <cstdint>

struct lsm_iter;

// Stored on disk: do not change. Big-endian.
//
// Key (`item_key`), at least 7 bytes:
//   offset 0  u32  slice id
//   offset 4  u16  flags: ITEM_KEY_F_*, other bits 0
//   offset 6  u8   item type
//   offset 7       name bytes (key length - 7), no terminator
//
// Value (`item_meta_val`):
//   offset 0       u8  number of stream records - 1 (1 to 256 records)
//   offset 1       n records of 18 bytes in ascending stream id:
//                  u8 stream id, u8 flags (ITEM_REC_F_*), u64 data id, u64 size
//   offset 1+18n   u32 user value length L: present when L > 0 or a witness
//                  id is set
//   offset 5+18n   L bytes of user value
//   offset 5+18n+L u64 witness item id: present when not 0
// The value is exactly 1+18n, 1+18n+4+L or 1+18n+4+L+8 bytes long.
struct item_key {
    uint8_t slice_id[4];
    uint8_t flags[2];
    uint8_t type;
    // then the name bytes
};

struct item_meta_rec {
    uint8_t stream_id;
    uint8_t flags;
    uint8_t data_id[8];
    uint8_t size[8];
};

constexpr size_t ITEM_KEY_OFF_SLICE = 0;
constexpr size_t ITEM_KEY_OFF_FLAGS = 4;
constexpr size_t ITEM_KEY_OFF_TYPE = 6;
constexpr size_t ITEM_KEY_OFF_NAME = 7;
constexpr uint32_t ITEM_KEY_HDR_SIZE = 7;

constexpr uint16_t ITEM_KEY_F_COMPLETE = 0x0001;
constexpr uint16_t ITEM_KEY_F_HAS_LINKS = 0x0002;
constexpr uint16_t ITEM_KEY_F_DELETED = 0x0100;

constexpr uint32_t ITEM_VAL_REC_SIZE = 18;
constexpr uint32_t ITEM_VAL_MAX_RECS = 256;
constexpr uint32_t ITEM_VAL_META_LEN_SIZE = 4;
constexpr uint32_t ITEM_VAL_WITNESS_SIZE = 8;

constexpr uint8_t ITEM_REC_F_WRITTEN = 0x01;  // the only bit a reader takes
constexpr uint8_t ITEM_REC_F_STORED = 0x02;   // always set by the writer

// Longest name a key holds, and longest user value a value holds beside 256
// stream records and a witness id.
constexpr uint32_t ITEM_KEY_NAME_MAX = LSM_KEY_MAX - ITEM_KEY_HDR_SIZE;
constexpr uint32_t ITEM_VAL_META_MAX =
    LSM_KEY_MAX - (1 + ITEM_VAL_MAX_RECS * ITEM_VAL_REC_SIZE + ITEM_VAL_META_LEN_SIZE + ITEM_VAL_WITNESS_SIZE);

static_assert(sizeof(item_key) == ITEM_KEY_HDR_SIZE);
static_assert(offsetof(item_key, slice_id) == ITEM_KEY_OFF_SLICE);
static_assert(offsetof(item_key, flags) == ITEM_KEY_OFF_FLAGS);
static_assert(offsetof(item_key, type) == ITEM_KEY_OFF_TYPE);
static_assert(ITEM_KEY_OFF_TYPE + 1 == ITEM_KEY_OFF_NAME && ITEM_KEY_OFF_NAME == ITEM_KEY_HDR_SIZE);
static_assert(sizeof(item_meta_rec) == ITEM_VAL_REC_SIZE);
static_assert(offsetof(item_meta_rec, data_id) == 2 && offsetof(item_meta_rec, size) == 10);
static_assert(ITEM_VAL_MAX_RECS - 1 == UINT8_MAX, "the count byte holds n - 1");
static_assert(ITEM_KEY_NAME_MAX >= 32756, "the item layer's longest name fits");
static_assert(ITEM_VAL_META_MAX >= 1024, "the item layer's longest user value fits");

// --- encoders ---

// A heap `lsm_key` (descriptor and bytes in one zero-filled block, freed
// with evl_free) holding the key of (slice id, flags, type, name).
// REQUIRES: name->len <= ITEM_KEY_NAME_MAX.
lsm_key *lsm_alloc_item_name_key_ex(uint32_t slice_id, bool deleted, bool complete, bool has_links,
                                    const ar_name *name, uint8_t type);

// The key of (slice id, name) with flags 0 and type 0: a lookup bound.
lsm_key *lsm_alloc_item_name_key(uint32_t slice_id, const ar_name *name);

// A heap `lsm_key` (as above) holding the value of the stream records, the
// user value (`meta` may be nullptr: none) and the witness item id.
// REQUIRES: 1 to 256 records; meta->len <= ITEM_VAL_META_MAX.
lsm_key *lsm_alloc_item_meta_val(const ar_streams *streams, const ar_meta *meta, uint64_t witness_id);

// --- decoders ---

// Sets slice id, the three flags, type and a name pointing into the key
// (not owned: do not free). Returns 0, or -5003 for a key under 7 bytes
// (the record is then unchanged).
[[nodiscard]] int lsm_key2item_info_nocopy(const lsm_key *key, ar_item_info *info);

// As lsm_key2item_info_nocopy, with an owned copy of the name.
// REQUIRES: the record's name owns nothing.
[[nodiscard]] int lsm_key2item_info(const lsm_key *key, ar_item_info *info);

// Sets the stream records (replacing and freeing those the record held),
// the user value (an owned copy when its length is not 0, replacing and
// freeing the record's), the witness item id (0 when absent), and from
// stream 0 the item id and size (0 when the value has no stream 0).
// Returns 0, or -5003 when the sizes do not add up (the record is then
// unchanged). Only flag 0x01 of a record is read.
[[nodiscard]] int lsm_val2item_info(const lsm_key *val, ar_item_info *info);

// --- orders ---

// Two name-map keys: the empty key first, then keys under 7 bytes (damaged:
// among themselves in byte order), then by name (byte order when `plain`,
// else path order) and, for equal names, the higher slice id first.
// Flags and type are not compared. Returns -1, 0 or 1.
int ar_name_key_cmp(const lsm_key *a, const lsm_key *b, bool plain);

// The map's compare callbacks: path order and byte order.
int ar_name_cmp_fn(const lsm_key *a, const lsm_key *b);
int ar_name_cmp_bytes_fn(const lsm_key *a, const lsm_key *b);

// True when `prefix` begins `path` (as bytes) and, with `direct_only`, the
// path holds no unescaped '/' from the prefix's length on: the path is the
// prefix itself or a direct child of the directory whose prefix ends in '/'.
bool ar_path_is_prefix(const ar_name *prefix, const ar_name *path, bool direct_only);

// --- map operations ---

// Positions `it` on the newest entry of `name` whose slice id lies in
// [lo, hi]; later lsm_lookup_next calls walk to older slices of the name
// and end after slice lo. Returns > 0 positioned, 0 none, < 0 the lookup's
// error. Suspends.
// REQUIRES: `it` is initialised on a name map; name->len <= ITEM_KEY_NAME_MAX.
[[nodiscard]] int lsm_name_lookup_range(lsm_iter *it, const ar_name *name, uint32_t lo, uint32_t hi);
