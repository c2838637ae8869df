// Golomb-Rice coded sets: the index layout, for the per-level filters.
//
// The coder and its calls are declared in <zepx/golomb.h>; this header adds
// what the library itself reads of an index. An index is immutable once
// built, so concurrent membership tests need no lock.
//
// Beside the group entries, an index over a larger set keeps a bucket
// table: the value range cut into 2^shift wide buckets, each pointing at the
// code of its first value, so that a test finds its start without a search
// and decodes a few dozen values at most.
#pragma once

#include <zepx/golomb.h>

#include <cstddef>
#include <cstdint>

// One entry per group of `step` values, packed to 13 bytes.
struct __attribute__((packed)) golomb_index_entry {
    uint64_t base;    // sum of the deltas before the group: the value before its first
    uint32_t offset;  // byte offset of the word holding the group's first bit
    uint8_t unread;   // bits of that word still unread at the group's start; 0: the
                      // group starts at the beginning of the word at `offset`
};
static_assert(sizeof(golomb_index_entry) == 13);

// Bucket j covers the values [j << shift, (j + 1) << shift). Its entry
// locates the first value at or above the bucket's start: the code's bit
// position, as an offset from the anchor of every 2^anchor_shift-th bucket,
// and the value before it, as its distance below the bucket's start.
struct golomb_bucket {
    uint16_t bit_off;  // bits past anchors[j >> anchor_shift]
    uint16_t below;    // bucket start minus the value before; GOLOMB_BUCKET_FAR: out of reach
};

struct golomb_buckets {
    uint64_t top;           // the largest value of the set
    uint32_t shift;         // log2 of the bucket width
    uint32_t anchor_shift;  // log2 of the buckets per anchor
    uint64_t nr;            // (top >> shift) + 1
    uint64_t *anchors;      // bit positions, ((nr - 1) >> anchor_shift) + 1 of them
    golomb_bucket *entries;  // nr of them
    // The arrays follow in the same allocation.
};

constexpr uint16_t GOLOMB_BUCKET_FAR = 0xFFFF;

struct golomb_index {
    uint8_t *buf;   // the encoded set, owned
    uint64_t len;   // its length in bytes
    uint64_t nr;    // number of values
    uint32_t step;  // values per group
    uint32_t nr_groups;
    golomb_buckets *buckets;       // owned; none for small sets
    golomb_index_entry entries[];  // nr_groups, then an all-zero terminator
};

// The Rice parameter: 2^8.
constexpr unsigned GOLOMB_RICE_BITS = 8;

// Initial buffer of an encoder, and growth past GOLOMB_GROW_DOUBLE_MAX.
constexpr uint64_t GOLOMB_ENCODE_INIT = 0x20000;
constexpr uint64_t GOLOMB_GROW_DOUBLE_MAX = 0x10000000;
constexpr uint64_t GOLOMB_GROW_STEP = 0x8000000;

// Sets below this many values get no bucket table: a group scan is as quick.
constexpr uint64_t GOLOMB_BUCKETS_MIN_VALUES = 1024;

// Values per bucket the table is sized for (between half and all of it).
constexpr uint64_t GOLOMB_BUCKET_VALUES = 16;

// Bytes of a bucket table with `nr` buckets and 2^anchor_shift buckets per anchor.
inline size_t golomb_buckets_size(uint64_t nr, uint32_t anchor_shift) {
    return sizeof(golomb_buckets) + ((nr - 1) >> anchor_shift) * 8 + 8 + nr * sizeof(golomb_bucket);
}

// Bytes of memory an index holds: itself, its entries, its bucket table and the buffer.
inline size_t golomb_index_mem_size(const golomb_index *index) {
    const golomb_buckets *b = index->buckets;
    return sizeof(golomb_index) + (size_t(index->nr_groups) + 1) * sizeof(golomb_index_entry) + index->len +
           (b ? golomb_buckets_size(b->nr, b->anchor_shift) : 0);
}

// Starts the memory reads that a test of `value` begins with (the bucket
// entry and its anchor, or the group entries where the spread of the bases
// puts the value), so that tests of several sets overlap their misses.
void golomb_index_prefetch(const golomb_index *index, uint64_t value);

// Starts the read of the code where a test of `value` starts decoding. It
// reads the bucket entry: call it some time after golomb_index_prefetch().
void golomb_index_prefetch_code(const golomb_index *index, uint64_t value);
