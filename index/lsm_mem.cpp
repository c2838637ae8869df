// In-memory trees: the red-black type over std::set, the sorted array.

#include "index/lsm_mem.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

int lsm_key_cmp(const lsm_key *a, const lsm_key *b) {
    uint32_t n = std::min(a->len, b->len);
    int r = n ? memcmp(a->data, b->data, n) : 0;
    if (r)
        return r;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

namespace {

void copy_bytes(uint8_t *dst, const uint8_t *src, uint32_t len) {
    if (len)
        memcpy(dst, src, len);
}

// --- red-black type ---

uint32_t rb_size(const rb_mem_node *n) { return n->key_len + n->val_len + LSM_MEM_RB_NODE_SIZE; }

rb_mem_node *rb_node_alloc(const lsm_key *key, const lsm_key *val) {
    auto *n = static_cast<rb_mem_node *>(evl_malloc(sizeof(rb_mem_node) + key->len + val->len));
    n->key_len = key->len;
    n->val_len = val->len;
    n->deleted = key->deleted ? 1 : 0;
    copy_bytes(n->key(), key->data, key->len);
    copy_bytes(n->val(), val->data, val->len);
    return n;
}

rb_mem_set *rb_set(lsm_mem_tree *mt) {
    if (!mt->rb)
        mt->rb = new (evl_malloc(sizeof(rb_mem_set))) rb_mem_set(rb_mem_less{mt->cmp});
    return mt->rb;
}

void rb_set_delete(rb_mem_set *s) {
    s->~rb_mem_set();
    evl_free(s);
}

bool rb_equal(const rb_mem_set &s, const lsm_key &key, rb_mem_set::iterator it) {
    return it != s.end() && !s.key_comp()(key, *it);
}

void rb_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    evl_assert(key->len <= LSM_KEY_MAX);
    evl_assert(val->len <= LSM_KEY_MAX);
    evl_assert(mt->bytes <= 0x80000000u);
    rb_mem_node *n = rb_node_alloc(key, val);
    rb_mem_set &s = *rb_set(mt);
    auto it = s.lower_bound(*key);
    if (rb_equal(s, *key, it)) {
        // The newer entry replaces the equal one.
        rb_mem_node *old = it->node;
        it->node = n;
        mt->bytes = mt->bytes - rb_size(old) + rb_size(n);
        evl_free(old);
        return;
    }
    s.emplace_hint(it, rb_mem_slot{n});
    mt->nr++;
    mt->bytes += rb_size(n);
}

void rb_mem_tree_free(lsm_mem_tree *mt) {
    if (!mt->rb)
        return;
    for (const rb_mem_slot &e : *mt->rb) {
        mt->bytes -= rb_size(e.node);
        mt->nr--;
        evl_free(e.node);
    }
    rb_set_delete(mt->rb);
    mt->rb = nullptr;
    evl_assert(mt->bytes == 0);
    evl_assert(mt->nr == 0);
}

void rb_node_set(lsm_mem_tree *mt, rb_mem_set::iterator it, lsm_mem_node *node) {
    rb_mem_node *n = it->node;
    *node = {};
    node->key = {n->key(), n->key_len, n->deleted};
    node->val = {n->val(), n->val_len, 0};
    node->mt = mt;
    node->rb_pos = it;
}

// --- sorted array ---

bool arr_fixed(const lsm_mem_tree *mt) { return mt->key_size != 0; }
uint32_t arr_width(const lsm_mem_tree *mt) { return mt->key_size + mt->val_size; }
size_t live_words(uint32_t entries) { return (size_t(entries) + 63) / 64; }

bool arr_live(const lsm_mem_tree *mt, uint32_t i) { return (mt->live[i / 64] >> (i % 64)) & 1; }

lsm_key arr_key(const lsm_mem_tree *mt, uint32_t i) {
    if (arr_fixed(mt))
        return {mt->data + size_t(i) * arr_width(mt), mt->key_size, uint8_t(!arr_live(mt, i))};
    return {mt->data + mt->idx[i].offset, mt->idx[i].key_len, uint8_t(!arr_live(mt, i))};
}

void arr_node_set(lsm_mem_tree *mt, uint32_t i, lsm_mem_node *node) {
    *node = {};
    node->key = arr_key(mt, i);
    uint32_t val_len;
    if (arr_fixed(mt)) {
        val_len = node->key.deleted ? 0 : mt->val_size;
    } else {
        uint32_t end = i + 1 < mt->nr ? mt->idx[i + 1].offset : mt->bytes;
        val_len = end - mt->idx[i].offset - mt->idx[i].key_len;
    }
    node->val = {node->key.data + node->key.len, val_len, 0};
    node->mt = mt;
    node->idx = i;
}

// Lowest index whose entry is >= key (strict: > key).
uint32_t arr_search(const lsm_mem_tree *mt, const lsm_key *key, bool strict) {
    uint32_t lo = 0, hi = mt->nr;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        lsm_key e = arr_key(mt, mid);
        int c = mt->cmp(&e, key);
        if (c < 0 || (strict && c == 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void arr_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    bool fixed = arr_fixed(mt);
    if (fixed) {
        evl_assert(key->len == mt->key_size);
        evl_assert(val->len == 0 || val->len == mt->val_size);
    }
    uint64_t len = fixed ? arr_width(mt) : uint64_t(key->len) + val->len;
    uint64_t need = mt->bytes + len;
    evl_assert(need <= UINT32_MAX);
    uint32_t data_cap = mt->data_cap;
    if (need > data_cap)
        data_cap = uint32_t(std::max<uint64_t>(data_cap ? std::min<uint64_t>(2ull * data_cap, UINT32_MAX) : 4096, need));
    uint32_t entry_cap = mt->entry_cap;
    if (mt->nr == entry_cap) {
        evl_assert(entry_cap <= UINT32_MAX / 2);
        entry_cap = entry_cap ? 2 * entry_cap : 128;
    }
    arr_mem_tree_allocate(mt, entry_cap, data_cap);

    uint32_t i = mt->nr;
    uint64_t bit = 1ull << (i % 64);
    if (key->deleted)
        mt->live[i / 64] &= ~bit;
    else
        mt->live[i / 64] |= bit;

    uint8_t *p = mt->data + mt->bytes;
    if (fixed) {
        copy_bytes(p, key->data, key->len);
        // A tombstone's value bytes stay unwritten; a live entry given an
        // empty value reads as zeros.
        if (!key->deleted) {
            if (val->len)
                copy_bytes(p + key->len, val->data, val->len);
            else
                memset(p + key->len, 0, mt->val_size);
        }
    } else {
        mt->idx[i] = {mt->bytes, key->len};
        copy_bytes(p, key->data, key->len);
        copy_bytes(p + key->len, val->data, val->len);
    }
    mt->bytes = uint32_t(need);
    mt->nr++;
}

void arr_mem_tree_free(lsm_mem_tree *mt) {
    evl_free(mt->data);
    evl_free(mt->idx);
    evl_free(mt->live);
    mt->data = nullptr;
    mt->idx = nullptr;
    mt->live = nullptr;
    mt->data_cap = 0;
    mt->entry_cap = 0;
    mt->nr = 0;
    mt->bytes = 0;
}

void check_type(const lsm_mem_tree *mt) {
    evl_assert(mt->type == LSM_MEM_RB || mt->type == LSM_MEM_ARRAY);
}

enum class bound { ge, gt, le, lt };

int mem_lookup(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node, bound b) {
    check_type(mt);
    *node = {};
    if (mt->type == LSM_MEM_RB) {
        if (!mt->rb)
            return 0;
        rb_mem_set &s = *mt->rb;
        auto it = b == bound::ge || b == bound::lt ? s.lower_bound(*key) : s.upper_bound(*key);
        if (b == bound::le || b == bound::lt) {
            if (it == s.begin())
                return 0;
            --it;
        } else if (it == s.end()) {
            return 0;
        }
        rb_node_set(mt, it, node);
        return 1;
    }
    uint32_t i = arr_search(mt, key, b == bound::gt || b == bound::le);
    if (b == bound::le || b == bound::lt) {
        if (i == 0)
            return 0;
        i--;
    } else if (i == mt->nr) {
        return 0;
    }
    arr_node_set(mt, i, node);
    return 1;
}

}  // namespace

void lsm_mem_tree_init(lsm_mem_tree *mt, uint8_t type, lsm_cmp_fn cmp) {
    evl_assert(type == LSM_MEM_RB || type == LSM_MEM_ARRAY);
    *mt = {};
    mt->type = type;
    mt->cmp = cmp ? cmp : lsm_key_cmp;
}

void arr_mem_tree_init(lsm_mem_tree *mt, uint32_t key_size, uint32_t val_size, lsm_cmp_fn cmp) {
    lsm_mem_tree_init(mt, LSM_MEM_ARRAY, cmp);
    mt->key_size = key_size;
    mt->val_size = val_size;
}

void arr_mem_tree_allocate(lsm_mem_tree *mt, uint32_t entries, uint32_t bytes) {
    evl_assert(mt->type == LSM_MEM_ARRAY);
    if (bytes > mt->data_cap) {
        mt->data = static_cast<uint8_t *>(evl_realloc(mt->data, bytes));
        mt->data_cap = bytes;
    }
    if (entries > mt->entry_cap) {
        size_t old_words = live_words(mt->entry_cap), words = live_words(entries);
        mt->live = static_cast<uint64_t *>(evl_realloc(mt->live, words * sizeof(uint64_t)));
        std::fill(mt->live + old_words, mt->live + words, 0);
        if (!arr_fixed(mt))
            mt->idx = static_cast<arr_mem_idx *>(evl_realloc(mt->idx, size_t(entries) * sizeof(arr_mem_idx)));
        mt->entry_cap = entries;
    }
}

void lsm_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    check_type(mt);
    if (mt->type == LSM_MEM_RB)
        rb_mem_tree_add(mt, key, val);
    else
        arr_mem_tree_add(mt, key, val);
}

void lsm_mem_tree_del(lsm_mem_tree *mt, const lsm_key *key) {
    evl_assert(mt->type == LSM_MEM_RB);
    if (!mt->rb)
        return;
    rb_mem_set &s = *mt->rb;
    auto it = s.lower_bound(*key);
    if (!rb_equal(s, *key, it))
        return;
    rb_mem_node *n = it->node;
    s.erase(it);
    mt->nr--;
    mt->bytes -= rb_size(n);
    evl_free(n);
}

bool lsm_mem_tree_empty(const lsm_mem_tree *mt) { return mt->nr == 0; }

void lsm_mem_tree_free(lsm_mem_tree *mt) {
    rb_mem_tree_free(mt);
    arr_mem_tree_free(mt);
}

void lsm_mem_tree_move(lsm_mem_tree *from, lsm_mem_tree *to) {
    evl_assert(from->type == LSM_MEM_RB && to->type == LSM_MEM_RB);
    evl_assert(from->cmp == to->cmp);
    evl_assert(to->nr == 0 && to->bytes == 0);
    if (to->rb)
        rb_set_delete(to->rb);
    to->rb = from->rb;
    to->nr = from->nr;
    to->bytes = from->bytes;
    from->rb = nullptr;
    from->nr = 0;
    from->bytes = 0;
}

int lsm_mem_tree_lookup_ge(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::ge);
}

int lsm_mem_tree_lookup_gt(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::gt);
}

int lsm_mem_tree_lookup_le(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::le);
}

int lsm_mem_tree_lookup_lt(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::lt);
}

int lsm_mem_node_first(lsm_mem_tree *mt, lsm_mem_node *node) {
    check_type(mt);
    *node = {};
    if (mt->nr == 0)
        return 0;
    if (mt->type == LSM_MEM_RB)
        rb_node_set(mt, mt->rb->begin(), node);
    else
        arr_node_set(mt, 0, node);
    return 1;
}

int lsm_mem_node_last(lsm_mem_tree *mt, lsm_mem_node *node) {
    check_type(mt);
    *node = {};
    if (mt->nr == 0)
        return 0;
    if (mt->type == LSM_MEM_RB)
        rb_node_set(mt, std::prev(mt->rb->end()), node);
    else
        arr_node_set(mt, mt->nr - 1, node);
    return 1;
}

int lsm_mem_node_next(lsm_mem_node *node) {
    lsm_mem_tree *mt = node->mt;
    if (!mt)
        return 0;
    if (mt->type == LSM_MEM_RB) {
        auto it = std::next(node->rb_pos);
        if (it != mt->rb->end()) {
            rb_node_set(mt, it, node);
            return 1;
        }
    } else if (node->idx + 1 < mt->nr) {
        arr_node_set(mt, node->idx + 1, node);
        return 1;
    }
    *node = {};
    return 0;
}

int lsm_mem_node_prev(lsm_mem_node *node) {
    lsm_mem_tree *mt = node->mt;
    if (!mt)
        return 0;
    if (mt->type == LSM_MEM_RB) {
        if (node->rb_pos != mt->rb->begin()) {
            rb_node_set(mt, std::prev(node->rb_pos), node);
            return 1;
        }
    } else if (node->idx > 0) {
        arr_node_set(mt, node->idx - 1, node);
        return 1;
    }
    *node = {};
    return 0;
}
