// Witness proofs, sealing the open tree and its root hash.
#include "witness/witness_map.h"

#include <zepx/ar_error.h>
#include <zepx/ar_witness.h>

#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstring>
#include <memory>

using ull = unsigned long long;

namespace {

// Path hashes of a proof as allocated by the query: 21 levels at fanout 8.
constexpr uint8_t kProofCapacity = 64;

// Lets the unique_ptr in the proof query release a half-built proof, with its info blob, on every
// early return.
struct proof_free {
    void operator()(lsm_witness_proof *p) const { lsm_witness_proof_free(p); }
};

}  // namespace

// ---- Proof blocks ---------------------------------------------------------------------------

lsm_witness_proof *lsm_witness_proof_alloc(uint8_t depth, uint16_t hash_size) {
    // WITNESS_HASH_MAX is the limit because lsm_witness_proof_calc folds in fixed buffers of that
    // size.
    if (hash_size == 0 || hash_size > WITNESS_HASH_MAX)
        return nullptr;
    // Header, path buffers, path pointers, item hash, root hash.
    size_t hdr = (sizeof(lsm_witness_proof) + alignof(uint8_t *) - 1) & ~(alignof(uint8_t *) - 1);
    // Rounded up so that the pointer array behind the hashes is aligned: 3 hashes of 10 bytes take
    // 30 bytes and are padded to 32.
    size_t paths = (size_t(depth) * hash_size + alignof(uint8_t *) - 1) & ~(alignof(uint8_t *) - 1);
    size_t ptrs = size_t(depth) * sizeof(uint8_t *);
    // One block holds everything except the info blob. It has to come zeroed: info is not set
    // below, yet lsm_witness_proof_free passes it to evl_free.
    auto *base = static_cast<uint8_t *>(evl_zmalloc(hdr + paths + ptrs + 2 * size_t(hash_size)));
    auto *p = reinterpret_cast<lsm_witness_proof *>(base);
    uint8_t *bufs = base + hdr;
    p->path = reinterpret_cast<uint8_t **>(bufs + paths);
    for (uint32_t i = 0; i < depth; i++)
        p->path[i] = bufs + i * hash_size;
    p->item_hash = bufs + paths + ptrs;
    p->root_hash = p->item_hash + hash_size;
    // For a proof under construction this is only the capacity; the query replaces it with the
    // number of hashes it really filled.
    p->depth = depth;
    p->hash_size = hash_size;
    return p;
}

void lsm_witness_proof_free(lsm_witness_proof *proof) {
    if (!proof)
        return;
    // The blob is an allocation of its own and its pointer lives in the block, so it goes first.
    evl_free(proof->info);
    evl_free(proof);
}

void lsm_witness_proof_calc(const lsm_witness_proof *proof, const void *item_hash, void *out, uint16_t size) {
    evl_assert(size == proof->hash_size);
    if (proof->depth == 0)
        return;
    // Two buffers, because calc_pair_hash must not write over its inputs. Since item_hash is
    // copied first and out is written last, both may be the same buffer.
    uint8_t r[WITNESS_HASH_MAX], next[WITNESS_HASH_MAX];
    memcpy(r, item_hash, size);
    for (uint32_t i = 0; i < proof->depth; i++) {
        calc_pair_hash(r, proof->path[i], size, next);
        memcpy(r, next, size);
    }
    memcpy(out, r, size);
}

// ---- Proof construction -------------------------------------------------------------------------

int lsm_witness_item_proof_query(lsm_witness_map *map, uint64_t id, lsm_witness_proof **out) {
    const lsm_tree *t = &map->tree;
    // Must come before the walk: nodes of the open tree may exist only as drafts, and their root
    // has no final status yet.
    if (id >= map->first_id) {
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s cannot get proof for item 0x%016llx of the open tree", t->ar_nr, t->name,
                ull(id));
        return AR_E_NOT_FOUND;
    }
    // Id 0 means "no parent" in the nodes and would end the loop below at once, giving a proof
    // without hashes.
    if (id == 0) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot get proof for item=0", t->ar_nr, t->name);
        return AR_E_INVALID;
    }
    evl_assert(map->hash_size <= WITNESS_HASH_MAX);
    std::unique_ptr<lsm_witness_proof, proof_free> proof(lsm_witness_proof_alloc(kProofCapacity, map->hash_size));
    proof->hash_alg = map->hash_alg;
    const uint16_t hs = map->hash_size;
    // Degree 2 means 8 slots and 3 hashes per node: the sibling slot, the sibling pair and the
    // sibling group of four.
    const uint32_t per_node = map->degree + 1u;  // log2(fanout) hashes per level
    uint32_t depth = 0;

    lsm_iter it;
    lsm_iter_init(&map->tree, &it);
    // Releases the iterator on every return; the one iterator serves the look-ups of all levels.
    struct release {
        lsm_iter *it;
        ~release() { lsm_iter_release(it); }
    } guard{&it};
    lsm_witness_node_buf nb;
    uint8_t key[WITNESS_KEY_SIZE];
    uint8_t path_buf[(WITNESS_DEGREE_MAX + 1) * WITNESS_HASH_MAX];
    // cur is a slot id, first the item's and then the one its node occupies in the parent. With
    // mask 7, id 0x1d is slot 5 of node 0x18.
    uint64_t cur = id;
    for (uint32_t level = 0; cur != 0; level++) {
        uint64_t nid = cur & ~uint64_t(map->id_mask);
        // Bounds the writes into proof->path and stops a walk over damaged parent links that form
        // a loop. With 3 hashes per node, 21 levels fill 63 of the 64 places and a 22nd is
        // refused.
        if (level >= WITNESS_LEVELS_MAX || depth + per_node > kProofCapacity) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree depth exceeded limit", t->ar_nr, t->name);
            return AR_E_CORRUPTED;
        }
        lsm_witness_root root;
        bool has_root = false;
        uint32_t s = uint32_t(cur & map->id_mask);
        uint64_t parent = 0;
        // Inner nodes above the first two levels come from the cache when
        // they can, with their group hashes.
        if (level >= 2 && lsm_witness_node_cache_get(map, nid, s, path_buf, &parent, &root, &has_root)) {
            for (uint32_t j = 0; j < per_node; j++)
                memcpy(proof->path[depth++], path_buf + j * hs, hs);
        } else {
            be64_put(key, nid);
            lsm_key k = {key, sizeof(key), 0};
            int r = lsm_lookup_eq(&it, &k);
            if (r < 0)
                return r;
            if (r == 0) {
                evl_log(EVL_LOG_ERR, "lsm#%u: %s lsm_witness_item_proof_query: cannot find node 0x%016llx", t->ar_nr,
                        t->name, ull(nid));
                return AR_E_INTERNAL;
            }
            if ((r = lsm_val2witness_node(map, &nb.node, &root, &has_root, &it.val)))
                return r;
            parent = nb.node.parent;
            // A top node without a root part belongs to a tree that was never finished, so there
            // is no root hash the path could lead to.
            if (parent == 0 && !has_root) {
                evl_log(EVL_LOG_ERR,
                        "lsm#%u: %s lsm_witness_item_proof_query: cannot get proof for item 0x%016llx(node 0x%016llx) "
                        "from incomplete tree with root 0x%016llx",
                        t->ar_nr, t->name, ull(id), ull(id & ~uint64_t(map->id_mask)), ull(nid));
                return AR_E_INTERNAL;
            }
            if (has_root && parent != 0) {
                evl_log(EVL_LOG_ERR, "lsm#%u: %s witness root node 0x%016llx has a parent 0x%016llx", t->ar_nr,
                        t->name, ull(nid), ull(parent));
                return AR_E_CORRUPTED;
            }
            if (level >= 2) {
                // The cache entry holds the node's group hashes: the path
                // comes from it, hashed once.
                lsm_witness_node_cache_put(map, nid, &nb.node, has_root ? &root : nullptr);
                // root was already filled by the parse above, so the cache is asked only for the
                // path; the other two results are not used.
                uint64_t cached_parent = 0;
                bool cached_root = false;
                bool hit = lsm_witness_node_cache_get(map, nid, s, path_buf, &cached_parent, nullptr, &cached_root);
                evl_assert(hit);
                for (uint32_t j = 0; j < per_node; j++)
                    memcpy(proof->path[depth++], path_buf + j * hs, hs);
            } else {
                if (level == 0)
                    memcpy(proof->item_hash, nb.node.slots + s * hs, hs);
                // Flipping the lowest bit gives the other half of the pair: slot 5 pairs with slot
                // 4.
                memcpy(proof->path[depth++], nb.node.slots + (s ^ 1) * hs, hs);
                for (uint32_t k2 = 2; k2 < map->fanout; k2 *= 2) {
                    // For slot 5, k2 = 2 gives group 6 (slots 6 and 7) and k2 = 4 gives group 0
                    // (slots 0 to 3). Together with slot 4 they cover the whole node, in the order
                    // the fold needs.
                    uint32_t group = (s ^ k2) & ~(k2 - 1);  // the aligned sibling group of k2 slots
                    calc_hash_group_hash(nb.node.slots + group * hs, k2, hs, proof->path[depth++]);
                }
            }
        }
        // Only the top node carries this part. An empty blob leaves info null with length 0.
        if (has_root) {
            memcpy(proof->root_hash, root.hash, hs);
            proof->status = root.status;
            evl_free(proof->info);
            proof->info = nullptr;
            proof->info_len = uint32_t(root.info.size());
            if (!root.info.empty()) {
                proof->info = static_cast<uint8_t *>(evl_malloc(root.info.size()));
                memcpy(proof->info, root.info.data(), root.info.size());
            }
        }
        cur = parent;
    }
    // At most 64, so the cast loses nothing. *out is written only here; a failed query leaves it
    // untouched.
    proof->depth = uint8_t(depth);
    *out = proof.release();
    return 0;
}

// ---- Sealing ---------------------------------------------------------------------------------------

int lsm_witness_tree_complete(lsm_witness_map *map, uint8_t status, const void *info, uint32_t len) {
    // Callers that already hold the mutex use the locked variant.
    evl_mutex_guard g(&map->mutex);
    return lsm_witness_tree_complete_locked(map, status, info, len);
}

int lsm_witness_tree_complete_locked(lsm_witness_map *map, uint8_t status, const void *info, uint32_t len) {
    const lsm_tree *t = &map->tree;
    if (!map->drafts || !map->last_id) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot complete empty witness tree", t->ar_nr, t->name);
        return AR_E_NOT_FOUND;
    }
    evl_assert(map->draft_cnt != 0);
    // The current leaf's own reference goes; the open tree still holds an
    // item (a tree without one ended when its last item went).
    lsm_witness_draft &leaf = map->drafts[0];
    // Either the leaf keeps references besides its own, or there is a parent for the loop below to
    // go on to.
    evl_assert(leaf.node.refc > 1 || map->draft_cnt > 1);
    {
        uint32_t level = 0;
        // Dropping a reference may empty a node, which then takes its reference on its parent
        // along. A leaf at 1 under a parent at 3 is deleted, the parent falls to 2 and the loop
        // stops.
        for (; level < map->draft_cnt; level++) {
            lsm_witness_draft &d = map->drafts[level];
            evl_assert(d.node.refc > 0);
            d.flags |= WITNESS_DRAFT_STORE;
            if (--d.node.refc > 0)
                break;
            if (int r = lsm_witness_node_del(map, d.node_id))
                return r;
            // Without this the flush below would store the node just deleted again.
            d.flags = 0;
        }
        evl_assert(level < map->draft_cnt);
    }
    // Has to precede the look-up below, which reads the root from the tree and not from the draft.
    if (int r = lsm_witness_tree_flush(map))
        return r;
    evl_assert(map->last_id != 0);
    lsm_witness_draft &top = map->drafts[map->draft_cnt - 1];
    lsm_witness_node_buf nb;
    lsm_witness_root root;
    bool has_root = false;
    // The stored root part already has the item ids and the hash; sealing replaces only status and
    // blob and writes the node back under the same id.
    int r = lsm_witness_node_find_emplace(map, top.node_id, &nb.node, &root, &has_root);
    if (r < 0)
        return r;
    if (r == 0 || !has_root) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s root node cannot be found", t->ar_nr, t->name);
        return AR_E_INTERNAL;
    }
    root.status = status;
    const auto *b = static_cast<const uint8_t *>(info);
    // A null info gives an empty blob, whatever len says.
    root.info.assign(b, b + (b ? len : 0));
    if ((r = lsm_witness_node_add(map, top.node_id, &nb.node, &root)))
        return r;
    // The drafts go only once the sealed root is stored; every error return above keeps them.
    evl_free(map->drafts);
    map->drafts = nullptr;
    map->draft_cnt = 0;
    // The start of the node after the last item's: with fanout 8, last ids 24 to 31 all give 32.
    // Everything below first_id now counts as sealed for the queries.
    map->first_id = (map->last_id + map->fanout) & ~uint64_t(map->id_mask);
    map->last_id = 0;
    return 0;
}

int lsm_witness_tree_root(lsm_witness_map *map, void *out, uint16_t size) {
    evl_assert(size == map->hash_size);
    // root_hash is only as fresh as the last flush, so changed drafts are hashed and stored first.
    // No mutex is taken here; that is left to the caller.
    int r = lsm_witness_tree_flush(map);
    if (r)
        return r;
    if (!map->last_id) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot get hash of empty witness tree", map->tree.ar_nr, map->tree.name);
        return AR_E_NOT_FOUND;
    }
    memcpy(out, map->root_hash, size);
    return 0;
}
