// Golomb-Rice coded sets: the index layout, for the per-level filters.
//
// The coder and its calls are declared in <zepx/golomb.h>; this header adds
// what the library itself reads of an index. An index is immutable once
// built, so concurrent membership tests need no lock.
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

struct golomb_index {
    uint8_t *buf;   // the encoded set, owned
    uint64_t len;   // its length in bytes
    uint64_t nr;    // number of values
    uint32_t step;  // values per group
    uint32_t nr_groups;
    golomb_index_entry entries[];  // nr_groups, then an all-zero terminator
};

// The Rice parameter: 2^8.
constexpr unsigned GOLOMB_RICE_BITS = 8;

// Initial buffer of an encoder, and growth past GOLOMB_GROW_DOUBLE_MAX.
constexpr uint64_t GOLOMB_ENCODE_INIT = 0x20000;
constexpr uint64_t GOLOMB_GROW_DOUBLE_MAX = 0x10000000;
constexpr uint64_t GOLOMB_GROW_STEP = 0x8000000;

// Bytes of memory an index holds: itself, its entries and the buffer.
inline size_t golomb_index_mem_size(const golomb_index *index) {
    return sizeof(golomb_index) + (size_t(index->nr_groups) + 1) * sizeof(golomb_index_entry) + index->len;
}
