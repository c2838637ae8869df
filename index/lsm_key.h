// Keys and values of the LSM index, and their order.
//
// An `lsm_key` describes a key or a value passed to the index: it points at
// bytes it does not own. Keys and values are at most LSM_KEY_MAX bytes. A
// tombstone is a key with `deleted` set; it carries an empty value (null
// data, length 0). `deleted` is ignored on values.
//
// This header also holds the part of the tree descriptor that the in-memory
// trees use: the compare function and the default order. The rest of the
// descriptor lives with the tree.
//
// Plain data and pure functions: safe from any thread.
#pragma once

#include <cstdint>

struct lsm_key {
    uint8_t *data;
    uint32_t len;
    uint8_t deleted;  // set on tombstones
};

// Longest key and longest value, in bytes.
constexpr uint32_t LSM_KEY_MAX = 32768;

// Key order of a map: negative, 0 or positive as a sorts before, equal to or
// after b. Every map's order sorts the empty key before all others.
using lsm_cmp_fn = int (*)(const lsm_key *a, const lsm_key *b);

// The default order: memcmp over the common length, then the shorter key
// first. The `deleted` flags are not compared.
int lsm_key_cmp(const lsm_key *a, const lsm_key *b);

// True for lsm_key_cmp and for map orders that are the same order under
// their own name (the dedup map's): sealed arrays keep their word index
// for these (index/lsm_mem.h).
bool lsm_cmp_is_default(lsm_cmp_fn cmp);
