// Witness map: the object and its key order, the hashes, node storage, the
// open tree (adding items, preparing room, flushing), references, the
// state record, root look-ups, copying items into another map and the dump.
#include "witness/witness_map.h"

#include <zepx/ar_error.h>
#include <zepx/ar_witness.h>

#include "core/archive_witness.h"
#include "core/write_gate.h"
#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <new>
#include <string>
#include <utility>

using ull = unsigned long long;

namespace {

// 8 bytes of parent slot id and 4 of reference count; the slots follow directly.
constexpr uint32_t kNodeHdrSize = 12;  // parent slot id, reference count
// 1 + 1 + 4 + 8 + 8 bytes. The encoder and the decoder use the resulting offsets 0, 1, 2, 6 and 14
// as plain numbers, with the root hash at 22, so a change here must be made in both.
constexpr uint32_t kRootHdrSize = 22;  // marker, status, blob length, first id, last id

const EVP_MD *sha256() {
    // Fetched on first use and kept for the life of the process. The initialisation of a local
    // static is thread-safe, so threads may race to the first call.
    static const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// One digest context per thread; hashing never suspends, so no coroutine
// holds it across a wait.
// It keeps the digest set, so each hash re-initialises it without a fetch.
EVP_MD_CTX *md_ctx() {
    // The lambda runs once per thread, on its first hash. If the context or the digest cannot be
    // set up the pointer stays null for that thread, and calc_pair_hash asserts on it.
    thread_local std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx([] {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        if (c && EVP_DigestInit_ex(c, sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(c);
            c = nullptr;
        }
        return c;
    }());
    return ctx.get();
}

// With a fanout of 8 and 32-byte hashes a node takes 12 + 8 * 32 = 268 bytes.
uint32_t node_size(const lsm_witness_map *m) { return kNodeHdrSize + uint32_t(m->fanout) * m->hash_size; }
// An id is a node id with a slot number in its low bits, for items and for parent links alike.
// With a fanout of 8 (mask 7), id 27 is slot 3 of node 24. Node ids are therefore multiples of the
// fanout, and a node uses up that many ids.
uint64_t node_of(const lsm_witness_map *m, uint64_t id) { return id & ~uint64_t(m->id_mask); }
uint32_t slot_of(const lsm_witness_map *m, uint64_t id) { return uint32_t(id & m->id_mask); }
uint8_t *slot(const lsm_witness_map *m, const lsm_witness_node *n, uint32_t s) { return n->slots + s * m->hash_size; }

// Degree 2 gives a fanout of 8 and a mask of 7. Draft buffers and cached groups are sized by the
// fanout, so those of an earlier geometry must be gone before this is called on a map in use.
void set_geometry(lsm_witness_map *m, uint8_t degree) {
    m->degree = degree;
    m->fanout = uint8_t(2u << degree);
    m->id_mask = uint8_t(m->fanout - 1);
}

// An iterator on the map for the guard's life.
struct map_iter {
    explicit map_iter(lsm_witness_map *m) { lsm_iter_init(&m->tree, &it); }
    ~map_iter() { lsm_iter_release(&it); }
    map_iter(const map_iter &) = delete;
    map_iter &operator=(const map_iter &) = delete;
    lsm_iter it;
};

// Returns 1 when the node was found, 0 when it is absent or `id` is 0, and a negative error
// otherwise. The caller owns the iterator, so a climb through several levels can reuse one. The
// node is copied out and stays valid when the iterator moves on.
int find_node(lsm_witness_map *m, lsm_iter *it, uint64_t id, lsm_witness_node *node, lsm_witness_root *root,
              bool *has_root) {
    if (has_root)
        *has_root = false;
    if (id == 0)
        return 0;
    uint8_t k[WITNESS_KEY_SIZE];
    be64_put(k, id);
    lsm_key key = {k, sizeof(k), 0};
    int r = lsm_lookup_eq(it, &key);
    if (r <= 0)
        return r;
    r = lsm_val2witness_node(m, node, root, has_root, &it->val);
    return r < 0 ? r : 1;
}

// ---- Drafts --------------------------------------------------------------------------

void drafts_alloc(lsm_witness_map *m) {
    // One block holds the draft array and, behind it, the slot buffers of all levels, so a single
    // free releases everything. The level count is fixed at the maximum; opening another level
    // later needs no allocation and moves no draft.
    uint32_t slots = uint32_t(m->fanout) * m->hash_size;
    size_t bytes = WITNESS_LEVELS_MAX * (sizeof(lsm_witness_draft) + slots);
    auto *d = static_cast<lsm_witness_draft *>(evl_zmalloc(bytes));
    uint8_t *buf = reinterpret_cast<uint8_t *>(d + WITNESS_LEVELS_MAX);
    for (uint32_t i = 0; i < WITNESS_LEVELS_MAX; i++)
        d[i].node.slots = buf + i * slots;
    m->drafts = d;
    m->draft_cnt = 0;
}

// Leaves `last_id` alone. A caller that ends the open tree has to clear it as well, because
// `last_id` is what tells whether a tree is open.
void drafts_free(lsm_witness_map *m) {
    evl_free(m->drafts);
    m->drafts = nullptr;
    m->draft_cnt = 0;
}

// Opens draft `level` anew as node `id` under parent slot `parent`.
void draft_open(lsm_witness_map *m, uint32_t level, uint64_t id, uint64_t parent) {
    // Overwrites whatever the level held before, so the old node must have been stored or deleted
    // by then. The count starts at 0 and no flag is set: the caller adds the references and marks
    // the draft for storing.
    lsm_witness_draft &d = m->drafts[level];
    d.node_id = id;
    d.flags = 0;
    d.node.parent = parent;
    d.node.refc = 0;
    memset(d.node.slots, 0, uint32_t(m->fanout) * m->hash_size);
}

// The flags are cleared on success alone, so a draft whose store failed still counts as changed.
int store_draft(lsm_witness_map *m, uint32_t level, const lsm_witness_root *root) {
    lsm_witness_draft &d = m->drafts[level];
    int r = lsm_witness_node_add(m, d.node_id, &d.node, root);
    if (r == 0)
        d.flags = 0;
    return r;
}

// A draft below the top: its group hash goes into its parent's slot and
// the node is stored.
int complete_draft(lsm_witness_map *m, uint32_t level) {
    evl_assert(level + 1 < m->draft_cnt);
    lsm_witness_draft &d = m->drafts[level], &p = m->drafts[level + 1];
    evl_assert(node_of(m, d.node.parent) == p.node_id);
    // The parent field names both the parent node and the slot in it: with a fanout of 8, parent
    // 17 means slot 1 of node 16. The new hash changes the parent's own hash, hence the rehash
    // mark on it.
    calc_hash_group_hash(d.node.slots, m->fanout, m->hash_size, slot(m, &p.node, slot_of(m, d.node.parent)));
    p.flags |= WITNESS_DRAFT_REHASH;
    return store_draft(m, level, nullptr);
}

// Drops the current leaf's own reference: from the leaf upwards each
// draft loses one; a draft at 0 is deleted, and when the top goes the open
// tree ends (its first id stays).
int release_current(lsm_witness_map *m) {
    // The leaf that takes new items carries one reference beyond those of its items, which keeps
    // it alive while it is current. Dropping it works like deleting an item: the first level that
    // still has references ends the climb.
    evl_assert(m->drafts && m->draft_cnt && m->last_id);
    evl_assert(m->drafts[0].node_id == node_of(m, m->last_id) && m->drafts[0].node.refc > 0);
    for (uint32_t level = 0; level < m->draft_cnt; level++) {
        lsm_witness_draft &d = m->drafts[level];
        evl_assert(d.node.refc > 0);
        // The count is about to change, so the draft needs storing. If it reaches 0 the node is
        // deleted instead, and the flags are cleared so that a flush does not write it back.
        d.flags |= WITNESS_DRAFT_STORE;
        if (--d.node.refc > 0)
            return 0;
        int r = lsm_witness_node_del(m, d.node_id);
        if (r)
            return r;
        d.flags = 0;
        // The top had no reference left, so no item remains in the tree. `first_id` is kept, and
        // the next tree starts from the same id.
        if (level + 1 == m->draft_cnt) {
            drafts_free(m);
            m->last_id = 0;
            return 0;
        }
    }
    return 0;
}

// Makes room for a new leaf; `n` is the next free id. The new leaf is
// draft 0 afterwards.
int prepare(lsm_witness_map *m, uint64_t n) {
    // First climbs the current path to the lowest level with a free slot, completing the full
    // levels on the way, then opens fresh nodes down to a new leaf. With a fanout of 8 and a full
    // single leaf 8 (last id 15), `n` is 16: node 16 becomes the root, leaf 8 goes into its slot
    // 0, and leaf 24 is opened under slot 1.
    uint32_t cnt = m->draft_cnt;
    uint32_t room = cnt;  // the level that has room; cnt: none
    // `s` is the slot in use at the level being looked at: the last item's slot in the leaf, then
    // the slot each parent link names.
    uint64_t s = m->last_id ? slot_of(m, m->last_id) : 0;
    for (uint32_t level = 0; level < cnt; level++) {
        lsm_witness_draft &d = m->drafts[level];
        uint32_t here = uint32_t(s);
        s = slot_of(m, d.node.parent);
        // release_current deleted this node. There is nothing to hash or store, but its parent
        // link is still in the draft and leads the climb on.
        if (d.node.refc == 0)
            continue;
        if (here != m->id_mask) {
            room = level;
            break;
        }
        // A full top has no parent to take its hash yet. It is completed further down, once the
        // new root exists.
        if (level + 1 < cnt) {
            if (int r = complete_draft(m, level))
                return r;
        }
    }
    // Either there is no tree yet, and the new node is both root and first leaf, or all levels are
    // full and the tree grows by one level at the top.
    if (room == cnt) {
        evl_assert(cnt < WITNESS_LEVELS_MAX);
        draft_open(m, cnt, n, 0);
        n += m->fanout;
        m->draft_cnt = uint8_t(cnt + 1);
        lsm_witness_draft &top = m->drafts[cnt];
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s new root: 0x%016llx", m->tree.ar_nr, m->tree.name, ull(top.node_id));
        if (cnt > 0) {
            lsm_witness_draft &old = m->drafts[cnt - 1];
            // The old top moves under slot 0 of the new root, whose node id is also the id of its
            // slot 0. The link has to be set before complete_draft, which reads it to place the
            // hash.
            old.node.parent = top.node_id;
            top.node.refc++;
            top.flags |= WITNESS_DRAFT_STORE;
            if (int r = complete_draft(m, cnt - 1))
                return r;
        }
        room = cnt;
    }
    // Open the levels below the one with room, top-down.
    bool parent_new = false;
    // The order gives the new leaf the highest id handed out so far. Both the next free id,
    // `last_id + 1`, and the rule that a tree's nodes lie within its first and last id depend on
    // it.
    for (uint32_t level = room; level-- > 0;) {
        lsm_witness_draft &d = m->drafts[level];
        lsm_witness_draft &p = m->drafts[level + 1];
        // Below a reopened parent: its slot 0; else the next slot of the
        // parent that had room (or of the new root, whose slot 0 took the
        // old top).
        uint64_t parent = parent_new ? p.node_id : d.node.parent + 1;
        // `parent + 1` stays inside the same node because the level with room was chosen for its
        // slot not being the last. With parent 17 in node 16 the next leaf gets parent 18.
        evl_assert(node_of(m, parent) == p.node_id);
        draft_open(m, level, n, parent);
        n += m->fanout;
        p.node.refc++;
        p.flags |= WITNESS_DRAFT_STORE;
        parent_new = true;
    }
    return 0;
}

// Fills the slots behind `after` with random bytes before a node is hashed. They are placeholders:
// a later item or child node overwrites its slot, and a later rehash draws new bytes for what is
// still unused. When `after` is the last slot nothing is filled.
void randomize_slots(lsm_witness_map *m, lsm_witness_node *n, uint32_t after) {
    for (uint32_t s = after + 1; s < m->fanout; s++) {
        int r = evl_get_urandom(slot(m, n, s), m->hash_size);
        evl_assert(r == 0);
    }
}

std::string hex_of(const uint8_t *p, size_t n) {
    // hex_encode is given room for a terminator, which is then dropped so that the string's length
    // is the number of digits.
    std::string s(n * 2 + 1, '\0');
    hex_encode(p, n, s.data(), s.size());
    s.pop_back();
    return s;
}

}  // namespace

// ---- Node cache -----------------------------------------------------------------------

struct lsm_witness_node_cache {
    // Keeps a node's slots together with the hashes between them, so that a path through the node
    // can be read without hashing. For a fanout of 8 `groups` holds 8, then 4, then 2 hashes, 14
    // in all.
    struct entry {
        uint64_t id;
        uint64_t parent;
        bool has_root;
        lsm_witness_root root;
        std::vector<uint8_t> groups;  // slots, then the pair hashes of each level up to two hashes
    };
    std::list<entry> lru;  // most recently used first
    // Points into `lru`. List iterators survive a splice, so moving an entry to the front needs no
    // change here.
    std::unordered_map<uint64_t, std::list<entry>::iterator> index;

    void drop(uint64_t id) {
        auto it = index.find(id);
        if (it == index.end())
            return;
        // The list entry goes first, since its iterator is read from the index entry.
        lru.erase(it->second);
        index.erase(it);
    }
    void clear() {
        index.clear();
        lru.clear();
    }
};

bool lsm_witness_node_cache_get(lsm_witness_map *map, uint64_t id, uint32_t s, uint8_t *path, uint64_t *parent,
                                lsm_witness_root *root, bool *has_root) {
    lsm_witness_node_cache *c = map->node_cache;
    auto it = c->index.find(id);
    if (it == c->index.end())
        return false;
    // Marks the entry as most recently used, which keeps it away from the end where entries are
    // evicted.
    c->lru.splice(c->lru.begin(), c->lru, it->second);
    const auto &e = *it->second;
    const uint16_t hs = map->hash_size;
    const uint8_t *level = e.groups.data();
    // Takes the sibling at each level from the slots upwards. For slot 5 of 8 these are slot 4,
    // then pair 3 of the four pair hashes, then half 0 of the last two. `path` needs room for one
    // hash per halving, three in this case.
    for (uint32_t j = 0, n = map->fanout; n >= 2; j++, n /= 2) {
        memcpy(path + j * hs, level + (((s >> j) ^ 1) * hs), hs);
        level += n * hs;
    }
    *parent = e.parent;
    *has_root = e.has_root;
    // `has_root` is reported even when the caller passes no `root` to fill.
    if (e.has_root && root)
        *root = e.root;
    return true;
}

void lsm_witness_node_cache_put(lsm_witness_map *map, uint64_t id, const lsm_witness_node *node,
                                const lsm_witness_root *root) {
    lsm_witness_node_cache *c = map->node_cache;
    // An entry of the same id is removed before the size check, so replacing a node in a full
    // cache evicts no other.
    c->drop(id);
    if (c->index.size() >= WITNESS_NODE_CACHE_MAX) {
        c->index.erase(c->lru.back().id);
        c->lru.pop_back();
    }
    const uint16_t hs = map->hash_size;
    const uint32_t fanout = map->fanout;
    // The levels add up to fanout + fanout/2 + ... + 2, which is 2 * fanout - 2 hashes.
    std::vector<uint8_t> groups((2 * fanout - 2) * hs);
    memcpy(groups.data(), node->slots, fanout * hs);
    uint8_t *src = groups.data();
    // Each round hashes the level at `src` into the space right behind it. It stops at two hashes:
    // the hash of those two is the node's own, which belongs in its parent's slot or its root part
    // and is no sibling inside the node.
    for (uint32_t n = fanout; n > 2; n /= 2) {
        uint8_t *dst = src + n * hs;
        for (uint32_t i = 0; i < n / 2; i++)
            calc_pair_hash(src + 2 * i * hs, src + (2 * i + 1) * hs, hs, dst + i * hs);
        src = dst;
    }
    c->lru.push_front({id, node->parent, root != nullptr, root ? *root : lsm_witness_root(), std::move(groups)});
    c->index[id] = c->lru.begin();
}

// ---- Object ---------------------------------------------------------------------------

uint16_t lsm_witness_hash_size(uint8_t alg) { return alg == WITNESS_HASH_ALG ? WITNESS_HASH_SIZE : 0; }

lsm_witness_map *lsm_witness_map_create(ar_io *io, const lsm_desc *desc) {
    // The map is raw memory and no constructor runs for it. Members that need one are therefore
    // built by hand: the caches on the heap, the mutex in place.
    auto *map = static_cast<lsm_witness_map *>(evl_zmalloc(sizeof(lsm_witness_map)));
    lsm_desc d = *desc;
    d.key_size = 0;
    d.val_size = 0;
    d.cmp = lsm_witness_map_cmp_fn;
    lsm_init(&map->tree, io, &d);
    set_geometry(map, WITNESS_DEGREE_DEFAULT);
    map->hash_alg = WITNESS_HASH_ALG;
    map->hash_size = lsm_witness_hash_size(map->hash_alg);
    // lsm_witness_hash_size gives 0 for an algorithm it does not know, and a map with empty hashes
    // must not come into use.
    evl_assert(map->hash_size != 0);
    // Ids start at the fanout because node id 0 means "none" in parent links and look-ups.
    map->first_id = map->fanout;
    map->last_id = 0;
    map->drafts = nullptr;
    map->draft_cnt = 0;
    map->root_cache = new std::map<uint64_t, lsm_witness_root>;
    map->node_cache = new lsm_witness_node_cache;
    new (&map->mutex) evl_co_mutex();
    evl_co_mutex_init(&map->mutex);
    return map;
}

void lsm_witness_map_fini(lsm_witness_map *map) { lsm_fini(&map->tree); }

void lsm_witness_map_free(lsm_witness_map *map) {
    if (!map)
        return;
    // Nobody may still hold the mutex. It was built in place by lsm_witness_map_create, so its
    // destructor is called explicitly here.
    evl_assert(!evl_co_mutex_is_locked(&map->mutex));
    map->mutex.~evl_co_mutex();
    drafts_free(map);
    delete map->root_cache;
    map->root_cache = nullptr;
    delete map->node_cache;
    map->node_cache = nullptr;
    lsm_free(&map->tree);
}

// Keys of the standard length compare as numbers, so nodes are ordered by id, and the dump can
// start at id 0 and walk upwards. Keys of different lengths are ordered by length before their
// content is looked at, and two empty keys are equal.
int lsm_witness_map_cmp_fn(const lsm_key *a, const lsm_key *b) {
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    if (a->len == WITNESS_KEY_SIZE) {
        uint64_t x = be64_get(a->data), y = be64_get(b->data);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int c = a->len ? memcmp(a->data, b->data, a->len) : 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

extern "C" ZEPX_API uint8_t lsm_witness_map_hash_alg(const lsm_witness_map *map) { return map ? map->hash_alg : 0; }

extern "C" ZEPX_API uint16_t lsm_witness_map_hash_size(const lsm_witness_map *map) {
    return map ? map->hash_size : 0;
}

// ---- Hashes ---------------------------------------------------------------------------

void calc_pair_hash(const uint8_t *a, const uint8_t *b, uint16_t size, uint8_t *out) {
    // The smaller hash goes first, so a pair gives the same result in either order and a proof
    // need not record which side a sibling was on. The pointers are swapped, not the hashes.
    if (memcmp(a, b, size) > 0)
        std::swap(a, b);
    EVP_MD_CTX *c = md_ctx();
    unsigned len = 0;
    // The null digest makes OpenSSL reuse the one already set in the context. Both inputs are
    // consumed before `out` is written, so `out` may overlap either of them; calc_hash_group_hash
    // relies on that.
    bool ok = c && EVP_DigestInit_ex2(c, nullptr, nullptr) == 1 && EVP_DigestUpdate(c, a, size) == 1 &&
              EVP_DigestUpdate(c, b, size) == 1 && EVP_DigestFinal_ex(c, out, &len) == 1;
    evl_assert(ok && len == size);
}

void calc_hash_group_hash(const uint8_t *hashes, uint32_t count, uint16_t size, uint8_t *out) {
    // The halving below needs a power of two, and `tmp` has room for just the first level of pair
    // hashes at the largest fanout.
    evl_assert(count >= 2 && (count & (count - 1)) == 0 && count <= WITNESS_FANOUT_MAX && size <= WITNESS_HASH_MAX);
    uint8_t tmp[WITNESS_FANOUT_MAX / 2 * WITNESS_HASH_MAX];
    // Pairwise, level by level: the same as halving recursively.
    const uint8_t *src = hashes;
    for (uint32_t n = count; n > 2; n /= 2) {
        // From the second round on this reads and writes `tmp`. Pair i is read from places 2i and
        // 2i + 1 and written to place i, so no hash is overwritten before it has been used. The
        // caller's hashes stay as they are.
        for (uint32_t i = 0; i < n / 2; i++)
            calc_pair_hash(src + 2 * i * size, src + (2 * i + 1) * size, size, tmp + i * size);
        src = tmp;
    }
    calc_pair_hash(src, src + size, size, out);
}

// ---- Node storage ------------------------------------------------------------------------

uint32_t lsm_witness_root_value_fixed(const lsm_witness_map *map) {
    return node_size(map) + kRootHdrSize + map->hash_size;
}

// Decodes a stored value into `node` and, if present, its root part. The length tells the two
// forms apart: with a fanout of 8 and 32-byte hashes, 268 bytes is a plain node and 322 or more
// has a root part. `node->slots` must already point to room for all slots.
int lsm_val2witness_node(const lsm_witness_map *map, lsm_witness_node *node, lsm_witness_root *root, bool *has_root,
                         const lsm_key *val) {
    const lsm_tree *t = &map->tree;
    uint32_t ns = node_size(map), with_root = lsm_witness_root_value_fixed(map);
    if (has_root)
        *has_root = false;
    // A length between the two forms is too short for the root fields read below, so it is refused
    // first.
    if (val->len != ns && val->len < with_root) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s invalid witness node size %u: must be %d or %d", t->ar_nr, t->name, val->len,
                int(ns), int(with_root));
        return AR_E_CORRUPTED;
    }
    const uint8_t *p = val->data;
    if (val->len > ns) {
        const uint8_t *rp = p + ns;
        uint32_t info_len = be32_get(rp + 2);
        // The blob length comes from storage. The sum is made in 64 bits so that a huge value
        // cannot wrap round to a matching length.
        if (uint64_t(val->len) != uint64_t(with_root) + info_len) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s invalid witness root size %u: must be %d", t->ar_nr, t->name, val->len,
                    int(uint64_t(with_root) + info_len));
            return AR_E_CORRUPTED;
        }
        if (root) {
            root->status = rp[1];
            root->first_id = be64_get(rp + 6);
            root->last_id = be64_get(rp + 14);
            memcpy(root->hash, rp + 22, map->hash_size);
            root->info.assign(rp + 22 + map->hash_size, rp + 22 + map->hash_size + info_len);
        }
        if (has_root)
            *has_root = true;
    }
    // The fields and slots are copied, so the node does not depend on the value after the call.
    node->parent = be64_get(p);
    node->refc = be32_get(p + 8);
    memcpy(node->slots, p + kNodeHdrSize, ns - kNodeHdrSize);
    return 0;
}

int lsm_witness_node_find_emplace(lsm_witness_map *map, uint64_t id, lsm_witness_node *node, lsm_witness_root *root,
                                  bool *has_root) {
    if (has_root)
        *has_root = false;
    if (id == 0)
        return 0;
    // Opens an iterator for a single look-up. Code that climbs a tree calls find_node directly
    // with an iterator of its own.
    map_iter m(map);
    return find_node(map, &m.it, id, node, root, has_root);
}

// Also serves to rewrite a node: callers read it, change it and add it again under the same id. A
// node that had a root part must be passed with `root`, or the new value is written without it.
int lsm_witness_node_add(lsm_witness_map *map, uint64_t id, const lsm_witness_node *node,
                         const lsm_witness_root *root) {
    evl_assert(id != 0);
    uint32_t ns = node_size(map);
    uint32_t len = ns + (root ? kRootHdrSize + map->hash_size + uint32_t(root->info.size()) : 0);
    evl_assert(len <= LSM_KEY_MAX);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
    uint8_t *p = buf.get();
    be64_put(p, node->parent);
    be32_put(p + 8, node->refc);
    memcpy(p + kNodeHdrSize, node->slots, ns - kNodeHdrSize);
    if (root) {
        uint8_t *rp = p + ns;
        rp[0] = 1;
        rp[1] = root->status;
        be32_put(rp + 2, uint32_t(root->info.size()));
        be64_put(rp + 6, root->first_id);
        be64_put(rp + 14, root->last_id);
        memcpy(rp + 22, root->hash, map->hash_size);
        if (!root->info.empty())
            memcpy(rp + 22 + map->hash_size, root->info.data(), root->info.size());
    }
    // The cached groups belong to the old content, so they go before the new value is written.
    map->node_cache->drop(id);
    uint8_t k[WITNESS_KEY_SIZE];
    be64_put(k, id);
    lsm_key key = {k, sizeof(k), 0}, val = {p, len, 0};
    int r = lsm_add(&map->tree, &key, &val);
    // A failed write is also recorded in the archive, if the map has one, and not just returned.
    if (r && map->tree.cb_ctx)
        archive_set_write_error(static_cast<archive *>(map->tree.cb_ctx), r);
    return r;
}

int lsm_witness_node_del(lsm_witness_map *map, uint64_t id) {
    evl_assert(id != 0);
    // The cached copy must go too, or a later look-up would still find the deleted node.
    map->node_cache->drop(id);
    uint8_t k[WITNESS_KEY_SIZE];
    be64_put(k, id);
    lsm_key key = {k, sizeof(k), 0};
    int r = lsm_del(&map->tree, &key);
    if (r && map->tree.cb_ctx)
        archive_set_write_error(static_cast<archive *>(map->tree.cb_ctx), r);
    return r;
}

// ---- Items -----------------------------------------------------------------------------------

int lsm_witness_item_add(lsm_witness_map *map, const void *hash, uint16_t size, uint64_t *id) {
    evl_assert(size == map->hash_size);
    evl_mutex_guard g(&map->mutex);
    return lsm_witness_item_add_locked(map, static_cast<const uint8_t *>(hash), id);
}

// The caller holds the map's mutex. The hash goes into a draft in memory, and the current leaf is
// written by the next flush or when it is completed.
int lsm_witness_item_add_locked(lsm_witness_map *map, const uint8_t *hash, uint64_t *id) {
    if (!map->drafts)
        drafts_alloc(map);
    uint64_t new_id;
    // The usual case: the current leaf has a free slot and the new item simply takes the next id.
    if (map->last_id && slot_of(map, map->last_id) != map->id_mask) {
        new_id = map->last_id + 1;
    } else {
        // The last item sits in the last slot here, so the next id is the start of a new node:
        // with a fanout of 8, 31 is followed by 32.
        uint64_t n = map->last_id ? map->last_id + 1 : map->first_id;
        if (map->last_id) {
            // The full leaf loses its own reference before room is made. If its items are all gone
            // it is deleted here, and prepare then skips it.
            if (int r = release_current(map))
                return r;
            if (!map->drafts) {  // the tree had no item left: a new one starts
                drafts_alloc(map);
                n = map->first_id;
            }
        }
        if (int r = prepare(map, n))
            return r;
        lsm_witness_draft &leaf = map->drafts[0];
        new_id = leaf.node_id;
        // The leaf's own reference, later dropped by release_current. The item adds another below,
        // so a new leaf with one item has a count of 2.
        leaf.node.refc++;
        leaf.flags |= WITNESS_DRAFT_STORE;
    }
    lsm_witness_draft &leaf = map->drafts[0];
    evl_assert(leaf.node_id == node_of(map, new_id));
    map->last_id = new_id;
    memcpy(slot(map, &leaf.node, slot_of(map, new_id)), hash, map->hash_size);
    leaf.node.refc++;
    leaf.flags |= WITNESS_DRAFT_STORE | WITNESS_DRAFT_REHASH;
    *id = new_id;
    return 0;
}

int lsm_witness_item_add_ref(lsm_witness_map *map, uint64_t id) {
    evl_mutex_guard g(&map->mutex);
    return lsm_witness_item_add_ref_locked(map, id);
}

int lsm_witness_item_add_ref_locked(lsm_witness_map *map, uint64_t id) {
    uint64_t nid = node_of(map, id);
    // The current leaf may have changes that are not stored yet. Its draft is the valid copy, and
    // a count written to the stored node would be lost at the next flush.
    if (map->drafts && map->draft_cnt && map->last_id && map->drafts[0].node_id == nid) {
        lsm_witness_draft &d = map->drafts[0];
        evl_assert(d.node.refc != 0);
        d.node.refc++;
        d.flags |= WITNESS_DRAFT_STORE;
        return 0;
    }
    lsm_witness_node_buf nb;
    lsm_witness_root root;
    bool has_root = false;
    int r = lsm_witness_node_find_emplace(map, nid, &nb.node, &root, &has_root);
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s lsm_witness_item_add_ref: cannot find item 0x%016llx", map->tree.ar_nr,
                map->tree.name, ull(id));
        return AR_E_INTERNAL;
    }
    // A stored node has at least one reference, and a count at the maximum would wrap to 0 when
    // raised.
    if (nb.node.refc == 0 || nb.node.refc == UINT32_MAX) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s witness node 0x%016llx has reference count %u", map->tree.ar_nr,
                map->tree.name, ull(nid), nb.node.refc);
        return AR_E_CORRUPTED;
    }
    nb.node.refc++;
    // In a tree of a single level the leaf is also the root, so a root part that was read has to
    // be written back with it.
    return lsm_witness_node_add(map, nid, &nb.node, has_root ? &root : nullptr);
}

int lsm_witness_item_del(lsm_witness_map *map, uint64_t id) {
    evl_mutex_guard g(&map->mutex);
    return lsm_witness_item_del_locked(map, id);
}

// Drops one reference from the item's leaf. A node that reaches 0 is deleted, which costs its
// parent one reference in turn, and so on up to a node that others still use or past the root,
// whose parent is 0. The caller holds the mutex.
int lsm_witness_item_del_locked(lsm_witness_map *map, uint64_t id) {
    const lsm_tree *t = &map->tree;
    uint64_t nid = node_of(map, id);
    bool open = map->drafts && map->last_id;
    int r = 0;
    uint32_t level = 0;
    for (; nid != 0; level++) {
        if (level >= WITNESS_LEVELS_MAX) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree depth exceeded limit", t->ar_nr, t->name);
            return AR_E_CORRUPTED;
        }
        // A node of the open tree's current path is changed in its draft. Nodes completed earlier
        // are handled in storage, so a climb can start at a stored leaf and reach a draft one
        // level higher.
        if (open && nid >= map->first_id && level < map->draft_cnt && map->drafts[level].node_id == nid) {
            lsm_witness_draft &d = map->drafts[level];
            evl_assert(d.node.refc > 0);
            d.flags |= WITNESS_DRAFT_STORE;
            if (--d.node.refc > 0)
                break;
            if ((r = lsm_witness_node_del(map, nid)))
                return r;
            d.flags = 0;
            nid = node_of(map, d.node.parent);
            continue;
        }
        lsm_witness_node_buf nb;
        lsm_witness_root root;
        bool has_root = false;
        r = lsm_witness_node_find_emplace(map, nid, &nb.node, &root, &has_root);
        if (r < 0)
            return r;
        if (r == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s lsm_witness_item_del: cannot find node 0x%016llx", t->ar_nr, t->name,
                    ull(nid));
            r = 0;
            break;
        }
        if (nb.node.refc == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness node 0x%016llx has reference count 0", t->ar_nr, t->name,
                    ull(nid));
            return AR_E_CORRUPTED;
        }
        // Other items or child nodes still use this node, so it is stored with the lower count and
        // its parents keep theirs.
        if (--nb.node.refc > 0) {
            r = lsm_witness_node_add(map, nid, &nb.node, has_root ? &root : nullptr);
            if (r)
                return r;
            break;
        }
        if ((r = lsm_witness_node_del(map, nid)))
            return r;
        // The cache is keyed by the tree's first id. With the root gone, an entry left behind
        // would still answer for the ids of the deleted tree.
        if (has_root)
            map->root_cache->erase(root.first_id);
        nid = node_of(map, nb.node.parent);
    }
    // Nothing but the current leaf's own chain left: the open tree ends.
    if (map->drafts && map->last_id) {
        // A count of 1 at all levels means that the leaf's own reference is what holds the path
        // together. For example, a single leaf with one item has a count of 2; deleting the item
        // leaves 1, and release_current then ends the tree.
        bool only_chain = true;
        for (uint32_t i = 0; i < map->draft_cnt && only_chain; i++)
            only_chain = map->drafts[i].node.refc == 1;
        if (only_chain)
            r = release_current(map);
    }
    return r;
}

int lsm_witness_item_query(lsm_witness_map *map, uint64_t id, void *out, uint16_t size) {
    evl_assert(size == map->hash_size);
    const lsm_tree *t = &map->tree;
    uint64_t nid = node_of(map, id);
    // The current leaf is read from its draft, because its newest hashes may not be stored yet.
    if (map->drafts && map->draft_cnt && map->last_id && map->drafts[0].node_id == nid) {
        const lsm_witness_draft &d = map->drafts[0];
        if (d.node.refc == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness: cannot find item 0x%016llx", t->ar_nr, t->name, ull(id));
            return AR_E_INTERNAL;
        }
        memcpy(out, slot(map, &d.node, slot_of(map, id)), size);
        return 0;
    }
    lsm_witness_node_buf nb;
    int r = lsm_witness_node_find_emplace(map, nid, &nb.node, nullptr, nullptr);
    if (r < 0)
        return r;
    if (r == 0) {
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s witness: cannot find item 0x%016llx", t->ar_nr, t->name, ull(id));
        return AR_E_INTERNAL;
    }
    memcpy(out, slot(map, &nb.node, slot_of(map, id)), size);
    return 0;
}

// ---- The open tree ------------------------------------------------------------------------------

bool lsm_witness_tree_empty(const lsm_witness_map *map) { return map->last_id == 0; }

// Writes the changed drafts from the leaf to the top. The order matters: completing a level marks
// its parent for rehashing before the loop gets there, so one pass carries a new item's hash up to
// the root.
int lsm_witness_tree_flush(lsm_witness_map *map) {
    if (!map->drafts || !map->draft_cnt)
        return 0;
    evl_assert(map->last_id && map->drafts[0].node_id == node_of(map, map->last_id));
    // The last slot in use at the level. What lies behind it is filled with random bytes if the
    // node is hashed again.
    uint32_t s = slot_of(map, map->last_id);
    for (uint32_t level = 0; level < map->draft_cnt; level++) {
        lsm_witness_draft &d = map->drafts[level];
        bool top = level + 1 == map->draft_cnt;
        if (d.flags) {
            if (d.flags & WITNESS_DRAFT_REHASH)
                randomize_slots(map, &d.node, s);
            int r;
            if (top) {
                // When only reference counts changed, the slots and thus the tree's hash are the
                // same, and the saved `root_hash` is written again.
                if (d.flags & WITNESS_DRAFT_REHASH)
                    calc_hash_group_hash(d.node.slots, map->fanout, map->hash_size, map->root_hash);
                lsm_witness_root root;
                root.first_id = map->first_id;
                root.last_id = map->last_id;
                memcpy(root.hash, map->root_hash, map->hash_size);
                r = store_draft(map, level, &root);
            } else if (d.flags & WITNESS_DRAFT_REHASH) {
                r = complete_draft(map, level);
            } else {
                // A changed count alone leaves the parent's slot valid, so the node is stored
                // without touching the level above.
                r = store_draft(map, level, nullptr);
            }
            if (r)
                return r;
        }
        s = slot_of(map, d.node.parent);
    }
    return 0;
}

// ---- State ------------------------------------------------------------------------------------

void lsm_witness_map_state_save(const lsm_witness_map *map, uint8_t *state) {
    // The record names nothing but the last id, and the load reads the drafts back from storage.
    // The tree therefore has to be flushed before the state is saved.
    evl_assert(map->drafts || map->draft_cnt == 0);
    if (map->drafts)
        for (uint32_t i = 0; i < map->draft_cnt; i++)
            evl_assert(map->drafts[i].flags == 0);
    bool open = map->drafts != nullptr && map->last_id != 0;
    state[0] = map->degree;
    state[1] = map->hash_alg;
    state[2] = open ? 0 : WITNESS_STATE_NO_TREE;
    // Without an open tree the field holds the id before the next tree's first one: a first id of
    // 24 is saved as 23, and the load adds the 1 back.
    be64_put(state + 3, open ? map->last_id : map->first_id - 1);
}

namespace {

// Rebuilds the open tree's path by climbing from the last item's leaf along the parent links, one
// draft a level, until a node with a root part is found. On an error the drafts are left half
// filled; the caller frees them and clears `last_id`.
int load_drafts(lsm_witness_map *map, uint64_t last) {
    const lsm_tree *t = &map->tree;
    drafts_alloc(map);
    map->last_id = last;
    map_iter m(map);
    uint64_t cur = last;
    for (uint32_t level = 0;; level++) {
        if (level >= WITNESS_LEVELS_MAX) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree depth exceeded limit", t->ar_nr, t->name);
            return AR_E_CORRUPTED;
        }
        uint64_t nid = node_of(map, cur);
        lsm_witness_draft &d = map->drafts[level];
        lsm_witness_root root;
        bool has_root = false;
        // Decodes straight into the draft, whose slots already point into the draft block. A node
        // id of 0 is treated like a missing node.
        int r = nid ? find_node(map, &m.it, nid, &d.node, &root, &has_root) : 0;
        if (r < 0)
            return r;
        if (r == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot load witness tree because node 0x%016llx is missing", t->ar_nr,
                    t->name, ull(nid));
            return AR_E_CORRUPTED;
        }
        d.node_id = nid;
        d.flags = 0;
        if (has_root) {
            if (d.node.parent != 0) {
                evl_log(EVL_LOG_ERR, "lsm#%u: %s witness root node 0x%016llx has a parent 0x%016llx", t->ar_nr,
                        t->name, ull(nid), ull(d.node.parent));
                return AR_E_CORRUPTED;
            }
            // The level count is known once the root is reached. For a tree of one level the leaf
            // itself has the root part and the count is 1.
            map->draft_cnt = uint8_t(level + 1);
            map->first_id = root.first_id;
            // Flushing writes the last id into the root, so a difference from the state record
            // means that the two do not belong together.
            if (root.last_id != last) {
                evl_log(EVL_LOG_ERR,
                        "lsm#%u: %s wrong last item id stored in root node: 0x%016llx, expected 0x%016llx", t->ar_nr,
                        t->name, ull(root.last_id), ull(last));
                return AR_E_CORRUPTED;
            }
            // Needed by a later flush that stores the top without hashing it again.
            memcpy(map->root_hash, root.hash, map->hash_size);
            return 0;
        }
        if (d.node.parent == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness node 0x%016llx has neither parent nor root part", t->ar_nr,
                    t->name, ull(nid));
            return AR_E_CORRUPTED;
        }
        cur = d.node.parent;
    }
}

}  // namespace

int lsm_witness_map_state_load(lsm_witness_map *map, const uint8_t *state) {
    const lsm_tree *t = &map->tree;
    uint8_t degree = state[0], alg = state[1], flags = state[2];
    uint64_t id = be64_get(state + 3);
    // Degree and algorithm are checked before anything is changed, so a record refused here leaves
    // the map as it was.
    if (degree > WITNESS_DEGREE_MAX) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s unsupported witness tree degree: %u", t->ar_nr, t->name, unsigned(degree));
        return AR_E_CORRUPTED;
    }
    if (alg != WITNESS_HASH_ALG) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s unsupported witness hash algorithm: %u", t->ar_nr, t->name, unsigned(alg));
        return AR_E_CORRUPTED;
    }
    // Drafts and caches were built with the old fanout and for the old content, so they go before
    // the new geometry is set.
    drafts_free(map);
    map->root_cache->clear();
    map->node_cache->clear();
    set_geometry(map, degree);
    map->hash_alg = alg;
    map->hash_size = lsm_witness_hash_size(alg);
    map->last_id = 0;
    if (flags & WITNESS_STATE_NO_TREE) {
        map->first_id = id + 1;
        // A tree's first id must be the start of a node. An id with all bits set would wrap to 0,
        // which is aligned but means "none", so it is tested separately.
        if (map->first_id & map->id_mask || map->first_id == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree first id 0x%016llx is not aligned", t->ar_nr, t->name,
                    ull(map->first_id));
            return AR_E_CORRUPTED;
        }
        return 0;
    }
    if (id == 0) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s open witness tree without last item id", t->ar_nr, t->name);
        return AR_E_CORRUPTED;
    }
    int r = load_drafts(map, id);
    // After a failed load the map has no open tree, instead of a last id without drafts.
    if (r) {
        drafts_free(map);
        map->last_id = 0;
    }
    return r;
}

// ---- Sealed roots -----------------------------------------------------------------------------

int lsm_witness_cache_root_query(lsm_witness_map *map, uint64_t id, const lsm_witness_root **out) {
    const lsm_tree *t = &map->tree;
    // Ids from `first_id` on belong to the open tree, which has no final root yet. Completed trees
    // lie below it.
    if (id >= map->first_id) {
        evl_log(EVL_LOG_DEBUG7, "lsm#%u: %s item 0x%016llx belongs to the open tree", t->ar_nr, t->name, ull(id));
        return AR_E_NOT_FOUND;
    }
    if (id == 0) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot get tree root for zero item id", t->ar_nr, t->name);
        return AR_E_INVALID;
    }
    auto &cache = *map->root_cache;
    // Finds the cached tree with the highest first id not above `id`, then checks its range. With
    // trees 8..20 and 24..40 cached, id 26 steps back to the second and matches; id 22 steps back
    // to the first, lies past 20 and is looked up in storage.
    auto it = cache.upper_bound(id);
    if (it != cache.begin()) {
        --it;
        if (id >= it->second.first_id && id <= it->second.last_id) {
            *out = &it->second;
            return 0;
        }
    }
    // Not cached: climb from the item's node to the one with a root part. Reaching node 0 first
    // means that the tree has no root part.
    map_iter m(map);
    lsm_witness_node_buf nb;
    uint64_t cur = id;
    for (uint32_t level = 0;; level++) {
        if (level >= WITNESS_LEVELS_MAX) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree depth exceeded limit", t->ar_nr, t->name);
            return AR_E_CORRUPTED;
        }
        uint64_t nid = node_of(map, cur);
        if (nid == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s root node is missing in completed tree", t->ar_nr, t->name);
            return AR_E_INTERNAL;
        }
        lsm_witness_root root;
        bool has_root = false;
        int r = find_node(map, &m.it, nid, &nb.node, &root, &has_root);
        if (r < 0)
            return r;
        if (r == 0) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s lsm_witness_cache_root_query: cannot find node 0x%016llx", t->ar_nr,
                    t->name, ull(nid));
            return AR_E_INTERNAL;
        }
        if (has_root) {
            if (nb.node.parent != 0) {
                evl_log(EVL_LOG_ERR, "lsm#%u: %s witness root node 0x%016llx has a parent 0x%016llx", t->ar_nr,
                        t->name, ull(nid), ull(nb.node.parent));
                return AR_E_CORRUPTED;
            }
            uint64_t first = root.first_id;
            // The result points into the cache. A std::map entry keeps its address until it is
            // erased, so the pointer holds until the tree is deleted or a state is loaded.
            auto [pos, inserted] = cache.insert_or_assign(first, std::move(root));
            (void)inserted;
            *out = &pos->second;
            return 0;
        }
        cur = nb.node.parent;
    }
}

int lsm_witness_item_status_query(lsm_witness_map *map, uint64_t id, uint8_t *status) {
    evl_assert(id != 0);
    const lsm_witness_root *root = nullptr;
    int r = lsm_witness_cache_root_query(map, id, &root);
    if (r == 0)
        *status = root->status;
    return r;
}

// ---- Copying items into another map ---------------------------------------------------------------

int lsm_witness_export_ctx_init(lsm_witness_map *dst, lsm_witness_map *src, lsm_witness_export_ctx **out) {
    // Nodes are copied with their slots unchanged and their ids shifted, so both maps need the
    // same degree and hash. An open tree in the destination is refused, because the copied trees
    // take their ids from its `first_id`.
    const lsm_tree *t = &dst->tree;
    const char *why = dst->degree != src->degree         ? "cannot copy witness items between trees with different degrees"
                      : dst->hash_alg != src->hash_alg   ? "cannot copy witness items between trees with different hash algorithms"
                      : dst->hash_size != src->hash_size ? "cannot copy witness items between trees with different hash sizes"
                      : dst->last_id != 0 ? "cannot copy witness items because destination tree not completed"
                                          : nullptr;
    if (why) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s %s", t->ar_nr, t->name, why);
        return AR_E_INVALID;
    }
    *out = new lsm_witness_export_ctx{src, dst, {}};
    return 0;
}

void lsm_witness_export_ctx_free(lsm_witness_export_ctx *ctx) { delete ctx; }

namespace {

archive *ar_of(lsm_witness_map *m) { return static_cast<archive *>(m->tree.cb_ctx); }

// Copies the item's leaf and the nodes above it, as far as they are not in the destination yet. On
// an error `failed` receives the archive of the map in which it occurred, so the caller can tell
// the source from the destination.
int copy_item_locked(lsm_witness_export_ctx *ctx, uint64_t src_id, uint64_t *dst_id, archive **failed) {
    lsm_witness_map *src = ctx->src, *dst = ctx->dst;
    const lsm_witness_root *rp = nullptr;
    int r = lsm_witness_cache_root_query(src, src_id, &rp);
    if (r) {
        *failed = ar_of(src);
        return r;
    }
    // The range is copied out of the cached root, which belongs to the source map's cache.
    uint64_t r_first = rp->first_id, r_last = rp->last_id;
    if (r_last < r_first) {
        evl_log(EVL_LOG_ERR, "lsm#%u: %s witness root covers 0x%016llx..0x%016llx", src->tree.ar_nr, src->tree.name,
                ull(r_first), ull(r_last));
        *failed = ar_of(src);
        return AR_E_CORRUPTED;
    }
    // The base is remembered per source tree, so further items of the same tree end up in the same
    // copy and share its nodes.
    auto it = ctx->bases.find(r_first);
    if (it == ctx->bases.end()) {
        // A new tree: an aligned base at the destination's first id, which
        // then moves past the copied tree; no tree stays open there.
        uint64_t base = dst->first_id;
        // With a fanout of 8, a source tree 24..45 and a destination first id of 8, the copy
        // covers 8..29, and the next first id is (29 + 8) with its low bits cleared, which is 32.
        uint64_t last = base + (r_last - r_first);
        dst->first_id = (last + dst->fanout) & ~uint64_t(dst->id_mask);
        it = ctx->bases.emplace(r_first, base).first;
    }
    // The shift may be negative and then wraps, which still adds up correctly in 64 bits: 8 - 24
    // gives -16, and 45 becomes 29. Both first ids are aligned, so slot numbers do not change.
    uint64_t delta = it->second - r_first;
    *dst_id = src_id + delta;

    map_iter sm(src), dm(dst);
    lsm_witness_node_buf nb;
    uint64_t n = node_of(src, src_id);
    for (uint32_t level = 0; n != 0; level++) {
        if (level >= WITNESS_LEVELS_MAX) {
            evl_log(EVL_LOG_ERR, "lsm#%u: %s witness tree depth exceeded limit", src->tree.ar_nr, src->tree.name);
            *failed = ar_of(src);
            return AR_E_CORRUPTED;
        }
        lsm_witness_root root;
        bool has_root = false;
        r = find_node(dst, &dm.it, n + delta, &nb.node, &root, &has_root);
        if (r < 0) {
            *failed = ar_of(dst);
            return r;
        }
        // An earlier item brought this node along, and its parents with it. One more reference is
        // enough, and the climb ends.
        if (r > 0) {
            nb.node.refc++;
            r = lsm_witness_node_add(dst, n + delta, &nb.node, has_root ? &root : nullptr);
            if (r)
                *failed = ar_of(dst);
            return r;
        }
        r = find_node(src, &sm.it, n, &nb.node, &root, &has_root);
        if (r <= 0) {
            if (r == 0) {
                evl_log(EVL_LOG_ERR, "lsm#%u: %s cannot find node 0x%08llX", src->tree.ar_nr, src->tree.name, ull(n));
                r = AR_E_NOT_FOUND;
            }
            *failed = ar_of(src);
            return r;
        }
        // The source's own link is kept for the climb, since the copy's link is shifted next. A
        // root's link of 0 stays 0.
        uint64_t parent = nb.node.parent;
        if (nb.node.parent)
            nb.node.parent += delta;
        if (has_root) {
            root.first_id += delta;
            root.last_id += delta;
        }
        // The copy counts what was copied, not what the source holds. The first item of a leaf
        // gives 1 and a second one raises it to 2. The slots still contain the hashes of the items
        // left out, so the root hash stays valid.
        nb.node.refc = 1;
        r = lsm_witness_node_add(dst, n + delta, &nb.node, has_root ? &root : nullptr);
        if (r) {
            *failed = ar_of(dst);
            return r;
        }
        n = node_of(src, parent);
    }
    return 0;
}

}  // namespace

int lsm_witness_copy_item(lsm_witness_export_ctx *ctx, uint64_t src_id, uint64_t *dst_id, archive **failed) {
    // Just the destination is locked: nodes are written there, and its `first_id` moves.
    evl_mutex_guard g(&ctx->dst->mutex);
    return copy_item_locked(ctx, src_id, dst_id, failed);
}

// ---- Dump ------------------------------------------------------------------------------------------

extern "C" ZEPX_API int lsm_witness_dump(lsm_witness_map *map) {
    if (!map) {
        evl_log(EVL_LOG_ERR, "No witness map");
        return AR_E_INVALID;
    }
    printf("{\"degree\": %u, \"id_mask\": %u, \"hash_alg\": %u, \"hash_size\": %u, \"nodes\": [", unsigned(map->degree),
           unsigned(map->id_mask), unsigned(map->hash_alg), unsigned(map->hash_size));
    // Walks the stored nodes in order of their ids and prints them as JSON. Changes still held in
    // drafts do not appear until they are flushed.
    map_iter m(map);
    uint8_t k[WITNESS_KEY_SIZE];
    be64_put(k, 0);
    lsm_key key = {k, sizeof(k), 0};
    lsm_witness_node_buf nb;
    int r = lsm_lookup_ge(&m.it, &key, nullptr);
    const char *sep = "";
    while (r > 0) {
        lsm_witness_root root;
        bool has_root = false;
        // A key of another length or a value that cannot be decoded ends the list; the closing
        // brackets are still printed.
        if (m.it.key.len != WITNESS_KEY_SIZE || lsm_val2witness_node(map, &nb.node, &root, &has_root, &m.it.val))
            break;
        printf("%s\n{\"id\": %llu, \"parent\": %llu, \"refc\": %u, \"items\": [", sep, ull(be64_get(m.it.key.data)),
               ull(nb.node.parent), nb.node.refc);
        for (uint32_t s = 0; s < map->fanout; s++)
            printf("%s\"%s\"", s ? "," : "", hex_of(slot(map, &nb.node, s), map->hash_size).c_str());
        if (!has_root) {
            printf("]}");
        } else {
            printf("],\"root\": {\"status\": %u, \"first_id\": %llu, \"last_id\": %llu, \"hash\": \"%s\",",
                   unsigned(root.status), ull(root.first_id), ull(root.last_id),
                   hex_of(root.hash, map->hash_size).c_str());
            printf("\"info\": \"%s\"}}", hex_of(root.info.data(), root.info.size()).c_str());
        }
        sep = ",";
        r = lsm_lookup_next(&m.it);
    }
    printf("]}\n");
    fflush(stdout);
    return r < 0 ? r : 0;
}

// ---- The archive's witness map (core/archive_witness.h) ---------------------------

lsm_tree *ar_witness_map_create(ar_io *io, const lsm_desc *desc) { return &lsm_witness_map_create(io, desc)->tree; }

void ar_witness_map_fini(lsm_tree *map) { lsm_witness_map_fini(lsm_witness_map_of(map)); }

void ar_witness_map_free(lsm_tree *map) {
    if (map)
        lsm_witness_map_free(lsm_witness_map_of(map));
}

// An archive without a witness map has nothing to flush, which counts as success.
int ar_witness_tree_flush(lsm_tree *map) { return map ? lsm_witness_tree_flush(lsm_witness_map_of(map)) : 0; }

void ar_witness_state_save(lsm_tree *map, uint8_t *state) {
    // Without a map `state` is left as the caller set it.
    if (map)
        lsm_witness_map_state_save(lsm_witness_map_of(map), state);
}

int ar_witness_state_load(lsm_tree *map, const uint8_t *state) {
    // Without a map the record is not looked at and the load succeeds.
    return map ? lsm_witness_map_state_load(lsm_witness_map_of(map), state) : 0;
}
