// Witness map: the LSM map ("witness", tag 'n') that stores Merkle trees
// over item hashes, as nodes keyed by their node id.
//
// Items are witnessed one by one into the open tree, which grows bottom-up
// in nodes of `fanout` slots; the nodes on the path of the newest item stay
// in memory as drafts until they fill up or are flushed (the commit flushes
// them, then saves the map's state in the archive header). Sealing stores a
// status and a transaction-information blob with the root; a new tree
// starts at the next aligned id. Nodes are reference-counted: a node whose
// count reaches 0 goes, with its reference on its parent. A node's hash is
// the pair-hash tree over its slots, each pair hashed smaller first, so
// proofs need no side bits. Unused slots hold random bytes.
//
// Threads: the map is used from coroutines of the archive's runtime
// context; `mutex` serialises add, add-ref, delete, copy and seal (and the
// archive's root query); queries run without it. The key order and the
// hash functions are pure, safe from any thread.
//
// Errors: storage errors of the tree are returned (a failed store also
// becomes the archive's write error); damaged stored nodes give -5003,
// nodes missing from a tree that should hold them -5100, unknown items and
// items of the open tree -5001. Broken REQUIRES lines are fatal.
#pragma once

#include "index/lsm.h"
#include "index/lsm_key.h"
#include "runtime/evl_sync.h"

#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

struct ar_io;
struct archive;
struct lsm_witness_proof;

// Stored on disk: do not change. Big-endian.
//
// Key, 8 bytes: the node id. A node owns the fanout ids from id AND NOT
// id mask; the slot ids of leaves are item ids.
constexpr uint32_t WITNESS_KEY_SIZE = 8;

constexpr uint8_t WITNESS_DEGREE_DEFAULT = 2;
constexpr uint8_t WITNESS_DEGREE_MAX = 5;
constexpr uint8_t WITNESS_HASH_ALG = 2;       // the 32-byte digest
constexpr uint16_t WITNESS_HASH_SIZE = 32;

// Slots of a node never exceed 2 << WITNESS_DEGREE_MAX; hashes never 32 bytes.
constexpr uint32_t WITNESS_FANOUT_MAX = 2u << WITNESS_DEGREE_MAX;
constexpr uint32_t WITNESS_HASH_MAX = 32;
// Levels of a tree, drafts of the open tree, and the longest walk along
// stored parent links.
constexpr uint32_t WITNESS_LEVELS_MAX = 64;
// Draft flags.
constexpr uint8_t WITNESS_DRAFT_STORE = 0x1;   // the node must be stored
constexpr uint8_t WITNESS_DRAFT_REHASH = 0x2;  // slots changed: rehash before storing
// State flags.
constexpr uint8_t WITNESS_STATE_NO_TREE = 0x1;
// Bytes of the state record in the archive header: degree, algorithm,
// flags, BE64 id.
constexpr uint32_t WITNESS_STATE_SIZE = 11;

// A node: parent slot id (0 for a root), reference count and the slot
// hashes (fanout x hash size bytes at `slots`).
struct lsm_witness_node {
    uint64_t parent;
    uint32_t refc;
    uint8_t *slots;
};

// A node with its own slot buffer.
struct lsm_witness_node_buf {
    lsm_witness_node node;
    uint8_t buf[WITNESS_FANOUT_MAX * WITNESS_HASH_MAX];
    lsm_witness_node_buf() : node{0, 0, buf} {}
    lsm_witness_node_buf(const lsm_witness_node_buf &) = delete;
    lsm_witness_node_buf &operator=(const lsm_witness_node_buf &) = delete;
};

// The root record of a tree: the item ids it covers, its hash, its
// transaction information and status.
struct lsm_witness_root {
    uint64_t first_id = 0;
    uint64_t last_id = 0;
    uint8_t hash[WITNESS_HASH_MAX] = {};
    std::vector<uint8_t> info;
    uint8_t status = 0;
};

// A node of the open tree kept in memory: draft 0 is the leaf that takes
// new items, draft i + 1 the parent of draft i, the last one the root.
struct lsm_witness_draft {
    uint64_t node_id;
    uint8_t flags;  // WITNESS_DRAFT_*
    lsm_witness_node node;
};

struct lsm_witness_node_cache;

struct lsm_witness_map {
    lsm_tree tree;
    uint8_t degree;       // fanout = 2 << degree
    uint8_t fanout;       // slots per node
    uint8_t id_mask;      // fanout - 1
    uint8_t hash_alg;
    uint16_t hash_size;   // bytes of every slot and root hash
    uint64_t first_id;    // of the open tree; lower ids belong to sealed trees
    uint64_t last_id;     // last item of the open tree; 0: no item
    uint8_t root_hash[WITNESS_HASH_MAX];  // of the open tree, as of the last flush
    uint8_t draft_cnt;
    lsm_witness_draft *drafts;  // WITNESS_LEVELS_MAX drafts and their slots; null while no tree is open
    std::map<uint64_t, lsm_witness_root> *root_cache;  // sealed roots by first id
    lsm_witness_node_cache *node_cache;                // inner nodes of sealed trees, for proofs
    evl_co_mutex mutex;   // serialises add, add-ref, delete, copy and seal
};
static_assert(std::is_standard_layout_v<lsm_witness_map>, "the tree must be pointer-interconvertible with the map");

// The map whose tree `t` is. REQUIRES: `t` was made by lsm_witness_map_create.
inline lsm_witness_map *lsm_witness_map_of(lsm_tree *t) { return reinterpret_cast<lsm_witness_map *>(t); }

// The byte size of a hash of `alg`: 32 for algorithm 2, else 0 (unknown).
uint16_t lsm_witness_hash_size(uint8_t alg);
// The bytes of a root node's stored value before its blob: the node, the
// root header and the root hash.
uint32_t lsm_witness_root_value_fixed(const lsm_witness_map *map);

// A new empty map on `io`: degree 2 (fanout 8), hash algorithm 2 with its
// 32-byte hash, the open tree starting at id 8, no item; the tree made by
// lsm_init from `desc` (name, tag, callbacks, context) with variable key and
// value sizes and lsm_witness_map_cmp_fn. Finish with lsm_witness_map_fini,
// release with lsm_witness_map_free.
lsm_witness_map *lsm_witness_map_create(ar_io *io, const lsm_desc *desc);
// Finishes the tree (lsm_fini). Suspends.
void lsm_witness_map_fini(lsm_witness_map *map);
// Releases the object. NULL is ignored.
// REQUIRES: lsm_witness_map_fini was called (or the map was never used);
// the mutex is free.
void lsm_witness_map_free(lsm_witness_map *map);

// The map's order: keys of different lengths by length (the empty key
// first), two 8-byte keys as unsigned big-endian numbers, other keys of
// equal length (damaged) bytewise. Returns -1, 0 or 1.
int lsm_witness_map_cmp_fn(const lsm_key *a, const lsm_key *b);

// ---- Hashes ------------------------------------------------------------------------

// The digest of algorithm 2 over a and b (`size` bytes each), the smaller
// by memcmp first, into `out` (may alias neither input).
void calc_pair_hash(const uint8_t *a, const uint8_t *b, uint16_t size, uint8_t *out);
// The group hash of `count` (a power of two, at least 2) contiguous hashes
// of `size` bytes: their pair hash for two, else the pair hash of the group
// hashes of both halves. REQUIRES: size <= WITNESS_HASH_MAX, count <=
// WITNESS_FANOUT_MAX.
void calc_hash_group_hash(const uint8_t *hashes, uint32_t count, uint16_t size, uint8_t *out);

// ---- State ---------------------------------------------------------------------------

// Fills the state record: degree, algorithm, flags (no open tree: 0x1) and
// the id (the last item id of an open tree, else the open tree's first id
// minus 1) as BE64. REQUIRES: every draft flushed.
void lsm_witness_map_state_save(const lsm_witness_map *map, uint8_t *state);
// Takes the state record over; an open tree gets its drafts rebuilt from
// the stored nodes. -5003 (logged) for an unknown degree or algorithm and
// for a damaged path. Suspends.
[[nodiscard]] int lsm_witness_map_state_load(lsm_witness_map *map, const uint8_t *state);

// ---- Nodes ---------------------------------------------------------------------------

// Parses a stored value into `node` (slots copied) and, when it carries
// one, the root part into `root` (may be null: ignored). 0, or -5003
// (logged) for a wrong size. *has_root tells whether a root part was there.
[[nodiscard]] int lsm_val2witness_node(const lsm_witness_map *map, lsm_witness_node *node, lsm_witness_root *root,
                                       bool *has_root, const lsm_key *val);
// Reads node `id` exactly: > 0 found (node, root part as above), 0 missing
// (also for id 0, without a look-up), < 0 error.
[[nodiscard]] int lsm_witness_node_find_emplace(lsm_witness_map *map, uint64_t id, lsm_witness_node *node,
                                                lsm_witness_root *root, bool *has_root);
// Stores node `id` with the root part `root` (null: none). A failure also
// becomes the archive's write error. REQUIRES: id != 0.
[[nodiscard]] int lsm_witness_node_add(lsm_witness_map *map, uint64_t id, const lsm_witness_node *node,
                                       const lsm_witness_root *root);
// Writes a tombstone for node `id`. REQUIRES: id != 0.
[[nodiscard]] int lsm_witness_node_del(lsm_witness_map *map, uint64_t id);

// Inner nodes of sealed trees as proofs need them: parent, root part and
// the hashes of every aligned slot group inside the node, most recently
// used kept, at most WITNESS_NODE_CACHE_MAX of them; every store and
// tombstone of a node drops its entry. get: true when cached, with the
// node's log2(fanout) path hashes for slot `s` in `path` (sibling slot,
// then the sibling groups of 2, 4, ... slots).
constexpr uint32_t WITNESS_NODE_CACHE_MAX = 4096;
bool lsm_witness_node_cache_get(lsm_witness_map *map, uint64_t id, uint32_t s, uint8_t *path, uint64_t *parent,
                                lsm_witness_root *root, bool *has_root);
void lsm_witness_node_cache_put(lsm_witness_map *map, uint64_t id, const lsm_witness_node *node,
                                const lsm_witness_root *root);

// ---- Items -----------------------------------------------------------------------------

// Witnesses `hash` (`size` == the hash size) in the open tree: its item id
// in *id. Under the map's mutex. Suspends.
[[nodiscard]] int lsm_witness_item_add(lsm_witness_map *map, const void *hash, uint16_t size, uint64_t *id);
[[nodiscard]] int lsm_witness_item_add_locked(lsm_witness_map *map, const uint8_t *hash, uint64_t *id);
// One more or one less reference on item `id` (under the mutex). A node
// whose count reaches 0 is deleted with its reference on its parent.
[[nodiscard]] int lsm_witness_item_add_ref(lsm_witness_map *map, uint64_t id);
[[nodiscard]] int lsm_witness_item_add_ref_locked(lsm_witness_map *map, uint64_t id);
[[nodiscard]] int lsm_witness_item_del(lsm_witness_map *map, uint64_t id);
[[nodiscard]] int lsm_witness_item_del_locked(lsm_witness_map *map, uint64_t id);
// Copies the hash in item `id`'s slot into `out` (`size` == the hash
// size): 0, -5100 when its node is missing, or a read error.
[[nodiscard]] int lsm_witness_item_query(lsm_witness_map *map, uint64_t id, void *out, uint16_t size);

// ---- The open tree ------------------------------------------------------------------------

// Stores every changed draft, leaf to root; unused slots of changed nodes
// get random bytes, the root gets its root part. The commit calls it
// before the maps are flushed.
[[nodiscard]] int lsm_witness_tree_flush(lsm_witness_map *map);
bool lsm_witness_tree_empty(const lsm_witness_map *map);
// Seals the open tree with `status` and a copy of the blob (under the
// mutex); the next item opens a tree at (last id + fanout) & ~mask.
[[nodiscard]] int lsm_witness_tree_complete(lsm_witness_map *map, uint8_t status, const void *info, uint32_t len);
[[nodiscard]] int lsm_witness_tree_complete_locked(lsm_witness_map *map, uint8_t status, const void *info,
                                                   uint32_t len);
// Flushes, then copies the open tree's root hash (`size` == hash size);
// -5001 when the tree has no item.
[[nodiscard]] int lsm_witness_tree_root(lsm_witness_map *map, void *out, uint16_t size);

// ---- Sealed trees ---------------------------------------------------------------------------

// The root record of the sealed tree holding item `id` (cached): 0,
// -5001 for an item of the open tree, -5099 for id 0, -5100 for a broken
// path, -5003 for damaged nodes.
[[nodiscard]] int lsm_witness_cache_root_query(lsm_witness_map *map, uint64_t id, const lsm_witness_root **root);
[[nodiscard]] int lsm_witness_item_status_query(lsm_witness_map *map, uint64_t id, uint8_t *status);
// Builds the proof of item `id` of a sealed tree into a new proof (*out).
[[nodiscard]] int lsm_witness_item_proof_query(lsm_witness_map *map, uint64_t id, lsm_witness_proof **out);
lsm_witness_proof *lsm_witness_proof_alloc(uint8_t depth, uint16_t hash_size);
void lsm_witness_proof_free(lsm_witness_proof *proof);
// Folds `item_hash` with the proof's path into `out` (`size` bytes); depth
// 0 leaves `out` as it was. REQUIRES: size == the proof's hash size.
void lsm_witness_proof_calc(const lsm_witness_proof *proof, const void *item_hash, void *out, uint16_t size);

// ---- Copying items into another archive's map --------------------------------------------------

struct lsm_witness_export_ctx {
    lsm_witness_map *src;
    lsm_witness_map *dst;
    std::map<uint64_t, uint64_t> bases;  // first id of a sealed source tree -> its first id in dst
};

// -5099 (logged) for maps of different degree, algorithm or hash size and
// for a destination with an open tree.
[[nodiscard]] int lsm_witness_export_ctx_init(lsm_witness_map *dst, lsm_witness_map *src,
                                              lsm_witness_export_ctx **out);
void lsm_witness_export_ctx_free(lsm_witness_export_ctx *ctx);
// Copies source item `src_id` (of a sealed tree) and the path above it
// into the destination: its id there in *dst_id. On failure *failed is the
// archive whose map failed (the maps' callback context).
[[nodiscard]] int lsm_witness_copy_item(lsm_witness_export_ctx *ctx, uint64_t src_id, uint64_t *dst_id,
                                        archive **failed);
