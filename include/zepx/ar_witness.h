/*
 * The witness: a hash tree over item hashes that proves an item was in the
 * archive when its tree was sealed.
 *
 * A host witnesses items by handing their hashes to the archive; they join
 * the open tree. Sealing the open tree (archive_witness_tree_complete)
 * stores a status byte and a transaction-information blob with its root;
 * the next item starts a new tree. For an item of a sealed tree the archive
 * gives its tree's status and an inclusion proof: the item hash folded with
 * the proof's path hashes in order, each step the SHA-256 digest of the two
 * 32-byte inputs with the smaller one (by memcmp) first, gives the tree's
 * root hash. Unused slots of a tree hold random bytes, so equal item sets
 * give different roots.
 *
 * Conventions of this header:
 * - Results are 0 or a negative library code (ar_error.h): -5099 for
 *   wrong hash sizes and refused arguments, -5001 for empty trees, items
 *   without witness entry and items of the open tree, -5100 for nodes
 *   missing from a tree that should hold them, -5003 for damaged stored
 *   nodes.
 * - Every call on an archive, item or record runs in a coroutine of the
 *   archive's runtime context (see evl.h) and may suspend. The proof
 *   allocation calls and the map accessors may be called from any thread.
 * - `lsm_witness_proof` is one allocation made by the library; the host
 *   reads it in place and releases it with archive_witness_proof_free().
 */
#ifndef ZEPX_AR_WITNESS_H
#define ZEPX_AR_WITNESS_H

#include <zepx/ar_item.h>
#include <zepx/archive.h>
#include <zepx/lsm_item.h>
#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

/* Hash algorithm of witness trees: 2 is SHA-256 (32-byte hashes). */
#define AR_WITNESS_HASH_SHA256 2u

typedef struct lsm_witness_map lsm_witness_map;

/* An inclusion proof. `path[i]` points to hash i (hash_size bytes) for i
 * below `depth`; `item_hash` and `root_hash` have hash_size bytes; `info`
 * is the sealed tree's transaction information (NULL when empty). */
typedef struct lsm_witness_proof {
    uint8_t *item_hash;
    uint8_t *root_hash;
    uint8_t **path;
    uint8_t depth;     /* path hashes: the capacity when allocated, the count used after a query */
    uint8_t hash_alg;
    uint8_t status;    /* the sealed tree's status */
    uint16_t hash_size;
    uint8_t *info;
    uint32_t info_len;
} lsm_witness_proof;

/* The witness map's hash algorithm (2) and hash size (32); -5099 without
 * an open archive. */
ZEPX_API int archive_witness_hash_alg(archive *ar);
ZEPX_API int archive_witness_hash_size(archive *ar);

/* Witnesses the opened item `item` (not a stream handle's item) of the
 * current slice: its hash joins the open tree and the new witness item id
 * is stored in the item's record. An item witnessed already gives 0 for
 * the same hash and -5099 for another one. */
ZEPX_API int archive_witness_item_add(ar_item *item, const void *hash, uint16_t size);
/* Copies the hash stored for the record's witness item id into `out`
 * (`size` bytes, the hash size). */
ZEPX_API int archive_witness_item_query(archive *ar, const ar_item_info *info, void *out, uint16_t size);
/* The status of the sealed tree that holds the record's witness entry. */
ZEPX_API int archive_witness_item_status_query(archive *ar, const ar_item_info *info, uint8_t *status);

/* A zeroed proof with `depth` path buffers of `hash_size` bytes; NULL for
 * a hash size of 0 or above 32. */
ZEPX_API lsm_witness_proof *archive_witness_proof_alloc(uint8_t depth, uint16_t hash_size);
/* Frees the proof and its blob; NULL is ignored. */
ZEPX_API void archive_witness_proof_free(lsm_witness_proof *proof);
/* Builds the proof for the record's item, which must belong to a sealed
 * tree: 0 with *out (free it with archive_witness_proof_free). */
ZEPX_API int archive_witness_proof_query(archive *ar, const ar_item_info *info, lsm_witness_proof **out);

/* Seals the open tree with `status` and a copy of the `len` bytes of
 * `info` (a blob that would make the stored root pass 32768 bytes is
 * refused, -5099); -5001 when the open tree is empty. The next commit
 * stores the new state. */
ZEPX_API int archive_witness_tree_complete(archive *ar, uint8_t status, const void *info, uint32_t len);
/* The root hash of the open tree after a flush, `size` bytes (the hash
 * size); -5001 when the open tree is empty. */
ZEPX_API int archive_witness_tree_root(archive *ar, void *out, uint16_t size);

/* The map's hash algorithm and hash size. */
ZEPX_API uint8_t lsm_witness_map_hash_alg(const lsm_witness_map *map);
ZEPX_API uint16_t lsm_witness_map_hash_size(const lsm_witness_map *map);
/* Prints the map's geometry and every stored node as JSON on standard
 * output; -5099 ("No witness map") for NULL. */
ZEPX_API int lsm_witness_dump(lsm_witness_map *map);

ZEPX_EXTERN_C_END

#endif
