// In-memory trees of the LSM index.
//
// `lsm_mem_tree` is a sorted map from keys to values in memory, of one of two
// types behind one interface:
//  - LSM_MEM_RB (1), the red-black tree: holds copies of its entries, an
//    insertion replaces the entry of an equal key, entries can be removed.
//    It is the active and the frozen in-memory level of every tree and the
//    extent tree of the unused-space map. Entries live in a std::set ordered
//    by the tree's compare; an entry's header, key and value share one
//    allocation beside the set's node. The byte count charges key length +
//    value length + LSM_MEM_RB_NODE_SIZE per entry whatever the real
//    overhead is: merge thresholds, throttling and the superblock limit are
//    defined on it.
//  - LSM_MEM_ARRAY (2), the sorted array: entries are only appended, in key
//    order (the caller guarantees the order; nothing checks it). It holds the
//    decoded entries of a tree page and the batches of a merge. A key size
//    other than 0 selects the fixed layout (every entry key size + value
//    size bytes); key size 0 the variable layout (key and value bytes back to
//    back, with an index of {offset, key length}). The byte count is the
//    bytes of the data buffer in use. A filled array may be sealed
//    (arr_mem_tree_seal): its buffers then share one allocation with the
//    memtree object, and in the default order it keeps a search index of
//    4-byte key words beside its entries, so that its lookups compare
//    whole keys only among entries whose words equal the probe's.
//
// `lsm_mem_node` is a position in either type. Lookups of both types give
// the same answers for the same entries: ge the first entry >= key, gt the
// first entry > key, le the last entry <= key, lt the last entry < key.
// Where several entries compare equal to a probe (the unused-space map's
// overlap order), ge and le find the first and the last of them.
// A positioned node's key and value data are never null, even when empty.
// A node stays valid only until its memtree is changed, moved or freed.
//
// A zero-filled memtree holds nothing and may be freed, but has no type yet:
// lsm_mem_tree_init comes before any other use. No memtree stores the empty
// key: a node whose key length is 0 stands for no entry. Nodes are cleared
// with `node = {}` (the position is a set iterator, not a plain pointer).
//
// No locking: the owner serialises all calls on one memtree. No call
// suspends. Allocation failure is fatal; contract violations (REQUIRES) are
// fatal invariant checks where stated.
#pragma once

#include "index/lsm_key.h"

#include <cstdint>
#include <set>
#include <type_traits>

enum lsm_mem_tree_type : uint8_t {
    LSM_MEM_RB = 1,
    LSM_MEM_ARRAY = 2,
};

// Bytes charged per red-black entry beside its key and value: the size of
// the node header (tree links, key length, value length, deleted flag).
constexpr uint32_t LSM_MEM_RB_NODE_SIZE = 40;

// Red-black node: its header, then the key bytes, then the value bytes, in
// one allocation.
struct rb_mem_node {
    uint32_t key_len;
    uint32_t val_len;
    uint8_t deleted;

    uint8_t *key() { return reinterpret_cast<uint8_t *>(this + 1); }
    uint8_t *val() { return key() + key_len; }
};

// An element of the entry set. The node is replaced in place only by a node
// whose key compares equal, so the set's order never changes under it.
struct rb_mem_slot {
    mutable rb_mem_node *node;
};

struct rb_mem_less {
    using is_transparent = void;
    lsm_cmp_fn cmp;

    static lsm_key key_of(const rb_mem_slot &s) { return {s.node->key(), s.node->key_len, s.node->deleted}; }
    bool operator()(const rb_mem_slot &a, const rb_mem_slot &b) const {
        lsm_key ka = key_of(a), kb = key_of(b);
        return cmp(&ka, &kb) < 0;
    }
    bool operator()(const rb_mem_slot &a, const lsm_key &b) const {
        lsm_key ka = key_of(a);
        return cmp(&ka, &b) < 0;
    }
    bool operator()(const lsm_key &a, const rb_mem_slot &b) const {
        lsm_key kb = key_of(b);
        return cmp(&a, &kb) < 0;
    }
};

using rb_mem_set = std::set<rb_mem_slot, rb_mem_less>;

// Blocks of a sealed array's search index (see arr_mem_tree_seal).
constexpr uint32_t LSM_MEM_WORD_BLOCKS = 16;

// Index entry of the variable layout.
struct arr_mem_idx {
    uint32_t offset;   // of the key in the data buffer
    uint32_t key_len;
};

struct lsm_mem_tree {
    rb_mem_set *rb;        // red-black root (type 1); allocated on first insertion
    uint8_t *data;         // data buffer (type 2)
    arr_mem_idx *idx;      // one per entry (type 2, variable layout)
    uint64_t *live;        // bit i set: entry i is live, clear: a tombstone (type 2)
    uint32_t data_cap;     // bytes (type 2)
    uint32_t entry_cap;    // entries (type 2)
    uint32_t nr;           // entry count
    uint32_t bytes;        // type 1: sum of key + value + 40; type 2: data bytes in use
    uint64_t disk_size;    // on-disk size of the tree node decoded into it (4096 per page)
    uint32_t max_ext_len;  // copied from the owning tree
    uint8_t type;          // lsm_mem_tree_type
    uint32_t key_size;     // type 2: 0 variable, else every key has this length
    uint32_t val_size;     // type 2: fixed layout: every live value has this length
    lsm_cmp_fn cmp;        // never null after init
    // A sealed array (type 2, arr_mem_tree_seal):
    uint8_t packed;        // the buffers lie in the object's allocation
    uint8_t in_arena;      // the object lies in a block of index/lsm_mem_arena.h
    uint8_t all_live;      // no entry is a tombstone
    // its search index in the default order (words null without one):
    uint32_t *words;       // one per entry
    uint32_t word_skip;    // bytes at the start that every key shares
    uint32_t word_stride;  // entries per block of words, a power of 2
    uint32_t word_top[LSM_MEM_WORD_BLOCKS];  // the first word of each block
};

// A position. `key` and `val` point into the memtree; `val.deleted` is
// always 0. A cleared node (= {}) has no memtree and no entry.
struct lsm_mem_node {
    lsm_key key;
    lsm_key val;
    lsm_mem_tree *mt;
    rb_mem_set::iterator rb_pos;  // type 1
    uint32_t idx;                 // type 2
};

// Owners embed, zero-fill and copy these as plain data.
static_assert(std::is_trivially_copyable_v<lsm_mem_tree>);
static_assert(std::is_trivially_copyable_v<lsm_mem_node>);

// Zero-fills the memtree and sets its type and compare (null: lsm_key_cmp).
void lsm_mem_tree_init(lsm_mem_tree *mt, uint8_t type, lsm_cmp_fn cmp);

// lsm_mem_tree_init of a sorted array with the given key and value sizes.
void arr_mem_tree_init(lsm_mem_tree *mt, uint32_t key_size, uint32_t val_size, lsm_cmp_fn cmp);

// Grows a sorted array's buffers to hold at least `entries` entries and
// `bytes` data bytes; never shrinks. The page decoder presizes with it.
void arr_mem_tree_allocate(lsm_mem_tree *mt, uint32_t entries, uint32_t bytes);

// Seals a filled sorted array for lookups, which the page loader does to
// decoded nodes: returns a memtree object that holds the same entries with
// its buffers in its own allocation (so that a lookup touches few memory
// pages), and frees `mt`. In the default order (lsm_cmp_is_default), with at least
// 16 entries, the sealed array also keeps a search index: per entry a word
// of the 4 key bytes that follow the prefix all its keys share (big-endian,
// zeros past the key's end), and in the memtree object the first word of
// each of at most 16 blocks, so that a lookup reads one or two cache lines
// of words before it compares keys. The index is not counted in the byte
// count. An append to a sealed array drops the index and moves the entries
// to buffers of their own. The result is freed with lsm_mem_tree_delete
// and must not be initialised again.
// REQUIRES: type 2, not sealed (checked); `mt` from evl_malloc.
lsm_mem_tree *arr_mem_tree_seal(lsm_mem_tree *mt);

// Frees the entries and the object of a memtree from evl_malloc or from
// arr_mem_tree_seal. NULL is ignored.
void lsm_mem_tree_delete(lsm_mem_tree *mt);

// Type 1: inserts a copy of key and value, replacing an entry whose key
// compares equal (the new key bytes are kept). Type 2: appends.
// key->deleted makes the entry a tombstone.
// REQUIRES: key->len > 0. Type 1: key and value at most LSM_KEY_MAX bytes
// and the byte count at most 0x80000000 before the call (checked). Type 2:
// key greater than every entry; fixed layout: key length == key size and
// value length 0 or value size (checked).
void lsm_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val);

// Removes the entry whose key compares equal to `key`, if any.
// REQUIRES: type 1 (checked).
void lsm_mem_tree_del(lsm_mem_tree *mt, const lsm_key *key);

// True when the memtree holds no entry.
bool lsm_mem_tree_empty(const lsm_mem_tree *mt);

// Frees every entry (type 1; the byte count must come back to 0, checked) or
// the buffers (type 2). The memtree is then empty, keeps its type, compare,
// sizes and maximum extent length, and may be used or initialised again.
void lsm_mem_tree_free(lsm_mem_tree *mt);

// Moves the entries, the entry count and the byte count of `from` into `to`;
// `from` is left empty. REQUIRES: both type 1 with the same compare, `to`
// empty (checked).
void lsm_mem_tree_move(lsm_mem_tree *from, lsm_mem_tree *to);

// Hints for a lookup soon after: they start fetching into the processor's
// caches what the lookup will read, and change nothing. The memtree
// object itself first; then, for a sealed array, the block of words the
// search of `key` reads (step 0, once the memtree object is cached) and
// the entry it ends on (step 1, once that block is cached; with `eq` only
// when its words do not rule out an entry equal to the key).
//
// Step 1 also gives, in `pos` (when not null and the array is sealed with
// a search index), where the key lies in the word index; the *_at lookups
// below take it in place of searching the words again.
struct lsm_mem_pos {
    uint32_t lo;   // the first entry whose word is not below the key's
    int8_t side;   // -1: the key lies before every entry, 1: after; 0: see lo
};
void lsm_mem_tree_prefetch(const lsm_mem_tree *mt);
void lsm_mem_tree_prefetch_lookup(const lsm_mem_tree *mt, const lsm_key *key, int step, bool eq = false,
                                  lsm_mem_pos *pos = nullptr);

// Positions `node` on the entry equal to `key` and returns 1; else clears
// the node and returns 0 when a greater entry exists, -1 when every entry
// is smaller. A sealed array rules most absent keys out by its words,
// without reading entries.
[[nodiscard]] int lsm_mem_tree_lookup_eq(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node);
// The same lookups given the position a prefetch step 1 found for `key` in
// this memtree (NULL: none, the words are searched). REQUIRES: `pos` came
// from lsm_mem_tree_prefetch_lookup of the same key on the same, unchanged
// memtree.
[[nodiscard]] int lsm_mem_tree_lookup_eq_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node,
                                            const lsm_mem_pos *pos);
[[nodiscard]] int lsm_mem_tree_lookup_ge_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node,
                                            const lsm_mem_pos *pos);
[[nodiscard]] int lsm_mem_tree_lookup_gt_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node,
                                            const lsm_mem_pos *pos);

// Position `node` on the first entry >= key, the first entry > key, the last
// entry <= key or the last entry < key and return 1; return 0 with the node
// cleared when there is none.
[[nodiscard]] int lsm_mem_tree_lookup_ge(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node);
int lsm_mem_tree_lookup_gt(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node);
[[nodiscard]] int lsm_mem_tree_lookup_le(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node);
int lsm_mem_tree_lookup_lt(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node);

// Position `node` on the first or the last entry: 1, or 0 (node cleared)
// when the memtree is empty.
int lsm_mem_node_first(lsm_mem_tree *mt, lsm_mem_node *node);
int lsm_mem_node_last(lsm_mem_tree *mt, lsm_mem_node *node);

// Move to the next or the previous entry: 1, or 0 with the node cleared at
// the end (also for a cleared node).
int lsm_mem_node_next(lsm_mem_node *node);
int lsm_mem_node_prev(lsm_mem_node *node);
