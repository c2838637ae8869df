// In-memory trees: the red-black type over std::set, the sorted array.

#include "index/lsm_mem.h"

#include "index/dedup_map.h"
#include "index/lsm_mem_arena.h"
#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

// Holds sorted entries in memory in one of two shapes and answers ordered lookups on both through
// the same calls. The red-black shape takes keys in any order and replaces equal ones; the array
// shape is appended to in key order and searched by bisection. Sealing packs an array into one
// block and, for a default order and enough entries, adds an index of key words that narrows a
// search before keys are compared. Lookups and steps fill a node with pointers into the tree's own
// bytes, so a node is good until its entry is replaced or freed. No locks are taken here.
int lsm_key_cmp(const lsm_key *a, const lsm_key *b) {
    uint32_t n = std::min(a->len, b->len);
    int r = n ? memcmp(a->data, b->data, n) : 0;
    if (r)
        return r;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

// The test is on the function's address, so an equivalent order under another name still searches
// correctly, by plain bisection without the word index.
bool lsm_cmp_is_default(lsm_cmp_fn cmp) {
    // The dedup map compares the 40-bit prefix as a big-endian number and
    // then the id bytes: bytewise, the shorter key first.
    return cmp == lsm_key_cmp || cmp == dedup_map_key_cmp;
}

namespace {

// Empty values carry a null pointer, and memcpy must not be given null even for length 0.
void copy_bytes(uint8_t *dst, const uint8_t *src, uint32_t len) {
    if (len)
        memcpy(dst, src, len);
}

// --- red-black type ---

uint32_t rb_size(const rb_mem_node *n) { return n->key_len + n->val_len + LSM_MEM_RB_NODE_SIZE; }

// Header, key bytes and value bytes share one allocation, so a single evl_free releases the entry
// and the caller's buffers are not needed afterwards.
rb_mem_node *rb_node_alloc(const lsm_key *key, const lsm_key *val) {
    auto *n = static_cast<rb_mem_node *>(evl_malloc(sizeof(rb_mem_node) + key->len + val->len));
    n->key_len = key->len;
    n->val_len = val->len;
    n->deleted = key->deleted ? 1 : 0;
    copy_bytes(n->key(), key->data, key->len);
    copy_bytes(n->val(), val->data, val->len);
    return n;
}

// The set is created at the first add. Lookups therefore treat a null set as an empty tree.
rb_mem_set *rb_set(lsm_mem_tree *mt) {
    if (!mt->rb)
        mt->rb = new (evl_malloc(sizeof(rb_mem_set))) rb_mem_set(rb_mem_less{mt->cmp});
    return mt->rb;
}

// The set was built by placement new in evl_malloc memory, so it needs an explicit destructor call
// and evl_free instead of delete. The entries' nodes must be freed or handed over beforehand.
void rb_set_delete(rb_mem_set *s) {
    s->~rb_mem_set();
    evl_free(s);
}

// Expects the iterator to be the lower bound of key: the entry is then not below key, and one more
// comparison, that key is not below it, proves equality.
bool rb_equal(const rb_mem_set &s, const lsm_key &key, rb_mem_set::iterator it) {
    return it != s.end() && !s.key_comp()(key, *it);
}

void rb_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    evl_assert(key->len <= LSM_KEY_MAX);
    evl_assert(val->len <= LSM_KEY_MAX);
    // Checked before the add: with key and value each at most LSM_KEY_MAX, one more entry on top
    // of 2 GiB still fits in 32 bits.
    evl_assert(mt->bytes <= 0x80000000u);
    // The bytes are copied before the old node is freed, so key and val may point into the entry
    // being replaced.
    rb_mem_node *n = rb_node_alloc(key, val);
    rb_mem_set &s = *rb_set(mt);
    auto it = s.lower_bound(*key);
    if (rb_equal(s, *key, it)) {
        // The newer entry replaces the equal one.
        rb_mem_node *old = it->node;
        // Swapping the node inside the set's slot keeps the tree's shape, which is valid because
        // the new key compares equal to the old one. Iterators to the slot survive, but views of
        // the old bytes do not.
        it->node = n;
        mt->bytes = mt->bytes - rb_size(old) + rb_size(n);
        evl_free(old);
        return;
    }
    // The lower bound is exactly where the new entry belongs, so the hint spares a second descent.
    s.emplace_hint(it, rb_mem_slot{n});
    mt->nr++;
    mt->bytes += rb_size(n);
}

void rb_mem_tree_free(lsm_mem_tree *mt) {
    if (!mt->rb)
        return;
    // Neither walking nor destroying a std::set compares keys, so the slots may point at freed
    // nodes until the set goes.
    for (const rb_mem_slot &e : *mt->rb) {
        mt->bytes -= rb_size(e.node);
        mt->nr--;
        evl_free(e.node);
    }
    rb_set_delete(mt->rb);
    mt->rb = nullptr;
    // Both totals must come back to zero; a remainder means that some add, replacement or removal
    // miscounted.
    evl_assert(mt->bytes == 0);
    evl_assert(mt->nr == 0);
}

// Fills node with views into the entry's own bytes and keeps the iterator for stepping. The
// iterator is taken by value because node, which may hold the original, is cleared first.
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
// In a fixed-size array entry i starts at i times this width. Tombstones take a full slot too,
// otherwise the multiplication would miss.
uint32_t arr_width(const lsm_mem_tree *mt) { return mt->key_size + mt->val_size; }
// Rounds up to whole 64-bit words: 0 entries need 0 words, 64 need 1 and 65 need 2.
size_t live_words(uint32_t entries) { return (size_t(entries) + 63) / 64; }

// A clear bit marks a tombstone. Entry 70, for example, is bit 6 of word 1.
bool arr_live(const lsm_mem_tree *mt, uint32_t i) { return (mt->live[i / 64] >> (i % 64)) & 1; }

// Entry i's key without its deleted flag (searches need only the bytes).
lsm_key arr_key_bytes(const lsm_mem_tree *mt, uint32_t i) {
    if (arr_fixed(mt))
        return {mt->data + size_t(i) * arr_width(mt), mt->key_size, 0};
    return {mt->data + mt->idx[i].offset, mt->idx[i].key_len, 0};
}

// When all_live is set the bitmap is not read at all, which saves a memory access per entry.
lsm_key arr_key(const lsm_mem_tree *mt, uint32_t i) {
    lsm_key k = arr_key_bytes(mt, i);
    k.deleted = uint8_t(!mt->all_live && !arr_live(mt, i));
    return k;
}

void arr_node_set(lsm_mem_tree *mt, uint32_t i, lsm_mem_node *node) {
    *node = {};
    node->key = arr_key(mt, i);
    uint32_t val_len;
    if (arr_fixed(mt)) {
        // A fixed-size tombstone's value bytes were left unwritten by the add, so they are hidden
        // behind length 0.
        val_len = node->key.deleted ? 0 : mt->val_size;
    } else {
        // Value lengths are not stored; a value ends where the next entry starts, or at mt->bytes
        // for the last one. With offsets 0 and 12 and a key of 5 bytes, the first value has 12 - 0
        // - 5 = 7 bytes.
        uint32_t end = i + 1 < mt->nr ? mt->idx[i + 1].offset : mt->bytes;
        val_len = end - mt->idx[i].offset - mt->idx[i].key_len;
    }
    node->val = {node->key.data + node->key.len, val_len, 0};
    node->mt = mt;
    node->idx = i;
}

// Lowest index in [lo, hi) whose entry is >= key (strict: > key), or hi.
uint32_t arr_search_range(const lsm_mem_tree *mt, const lsm_key *key, bool strict, uint32_t lo, uint32_t hi) {
    // Entries before lo are too small and entries from hi on qualify; the loop ends when the two
    // meet. An empty range returns hi.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        lsm_key e = arr_key_bytes(mt, mid);
        int c = mt->cmp(&e, key);
        // A strict search also passes over equal keys, so it lands on the first greater one.
        if (c < 0 || (strict && c == 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// ---- search index of a sealed array ----
//
// Words order like their keys: a smaller word means a smaller key; only
// entries with equal words need their keys compared.

constexpr uint32_t kMinStride = 16;

// The 4 bytes of a key from `skip` on, big-endian, zeros past its end.
uint32_t key_word(const uint8_t *p, uint32_t len, uint32_t skip) {
    // With four bytes available one big-endian read does; a shorter key must go through the loop,
    // which stays within its length.
    if (len >= skip + 4)
        return be32_get(p + skip);
    // The key "ab" with skip 0 gives 0x61620000. Zero padding makes a key and the same key
    // followed by a zero byte share a word, so equal words do not prove equal keys.
    uint32_t w = 0;
    for (uint32_t i = skip; i < skip + 4; i++)
        w = w << 8 | (i < len ? p[i] : 0);
    return w;
}

// Number of leading words below w (above_too: not above w), without
// branches on the data.
template <bool above_too> uint32_t count_leading(const uint32_t *a, uint32_t n, uint32_t w) {
    if (!n)
        return 0;
    // The words must be in ascending order. For {1, 3, 3, 7} and w = 3 the result is 1 when
    // counting words below w and 3 when equal ones count too.
    const uint32_t *base = a;
    while (n > 1) {
        uint32_t half = n / 2;
        // base moves only onto a word that counts, so all words before it count as well.
        // Subtracting the rounded-down half keeps the undecided rest, including base itself, in
        // range.
        base = (above_too ? base[half] <= w : base[half] < w) ? base + half : base;
        n -= half;
    }
    // The word at base is tested once more, since base may never have moved off the first word.
    return uint32_t(base - a) + (above_too ? *base <= w : *base < w);
}

// Where a probe lies against the keys' shared prefix: -1 before every
// entry, 1 after every entry, 0 among them.
int against_prefix(const lsm_mem_tree *mt, const lsm_key *key) {
    uint32_t skip = mt->word_skip;
    if (!skip)
        return 0;
    const uint8_t *first = arr_key_bytes(mt, 0).data;
    // All entries share the first skip bytes, so the first entry stands for them all. With the
    // prefix "user:", the probe "use" is a proper prefix and sorts before every entry, "v" sorts
    // after, and "user:7" lies among them.
    uint32_t n = std::min(skip, key->len);
    int r = n ? memcmp(key->data, first, n) : 0;
    if (r < 0 || (r == 0 && key->len < skip))
        return -1;
    return r > 0 ? 1 : 0;
}

// The block of words that holds the first word not below w: the last
// block that starts below w, or the first one. Returns its first entry.
uint32_t word_block(const lsm_mem_tree *mt, uint32_t w) {
    uint32_t stride = mt->word_stride, blocks = (mt->nr + stride - 1) / stride;
    // word_top holds the first word of each block. The blocks must start strictly below w: with
    // tops 5, 9, 9 and w = 9, the first 9 may already stand at the tail of block 0.
    uint32_t b = count_leading<false>(mt->word_top, blocks, w);
    return b ? (b - 1) * stride : 0;
}

// The first entry whose word is not below w.
uint32_t first_word_not_below(const lsm_mem_tree *mt, uint32_t w) {
    uint32_t start = word_block(mt, w);
    if (start == 0 && mt->word_top[0] >= w)
        return 0;
    // If the whole block is below w, the sum is the start of the next block, or nr after the last,
    // which is still the right answer. The minimum covers a short last block.
    return start + count_leading<false>(mt->words + start, std::min(mt->word_stride, mt->nr - start), w);
}

// Where the key lies in the word index: before or after every entry
// (side), or the first entry whose word is not below the key's.
lsm_mem_pos word_pos(const lsm_mem_tree *mt, const lsm_key *key) {
    // Keys outside the shared prefix lie before or after every entry.
    if (int side = against_prefix(mt, key))
        return {0, int8_t(side)};
    return {first_word_not_below(mt, key_word(key->data, key->len, mt->word_skip)), 0};
}

// The entries from p.lo on whose word is the key's: [lo, *hi); false when
// there is none (p.lo is then the answer of every search).
bool equal_words(const lsm_mem_tree *mt, const lsm_key *key, lsm_mem_pos p, uint32_t *hi) {
    uint32_t nr = mt->nr, lo = p.lo;
    uint32_t w = key_word(key->data, key->len, mt->word_skip);
    const uint32_t *words = mt->words;
    if (lo == nr || words[lo] != w)
        return false;
    // Looking at the neighbour first spares a word that occurs once the search over the rest of
    // the array.
    uint32_t end = lo + 1;
    if (end < nr && words[end] == w)
        end += count_leading<true>(words + end, nr - end, w);
    *hi = end;
    return true;
}

// The position must come from word_pos for this same key and an unchanged array; strict matters
// only among entries whose words equal the key's.
uint32_t arr_search_words_at(const lsm_mem_tree *mt, const lsm_key *key, bool strict, lsm_mem_pos p) {
    if (p.side)
        return p.side < 0 ? 0 : mt->nr;
    uint32_t hi;
    if (!equal_words(mt, key, p, &hi))
        return p.lo;
    // If every key in the range is too small, the result is hi, whose entry has a greater word or
    // does not exist.
    return arr_search_range(mt, key, strict, p.lo, hi);
}

uint32_t arr_search_words(const lsm_mem_tree *mt, const lsm_key *key, bool strict) {
    return arr_search_words_at(mt, key, strict, word_pos(mt, key));
}

void arr_words_free(lsm_mem_tree *mt) {
    // A packed array's words lie inside the object's own block and cannot be freed separately.
    if (!mt->packed)
        evl_free(mt->words);
    mt->words = nullptr;
    mt->word_skip = 0;
    mt->word_stride = 0;
    // Entries added later may be tombstones, so the bitmap must be consulted again.
    mt->all_live = 0;
}

// Lowest index whose entry is >= key (strict: > key).
uint32_t arr_search(const lsm_mem_tree *mt, const lsm_key *key, bool strict) {
    // Both paths give the same index; the word index only shrinks the range in which keys are
    // compared.
    if (mt->words)
        return arr_search_words(mt, key, strict);
    return arr_search_range(mt, key, strict, 0, mt->nr);
}

// Moves a sealed array's entries to buffers of their own, dropping its
// search index, so that it can grow.
void arr_unpack(lsm_mem_tree *mt) {
    // Must run while packed is still set, as that flag tells it not to free words that are part of
    // the block.
    arr_words_free(mt);
    auto own = [](const void *src, size_t len) {
        // At least one byte is requested, so a sealed empty array also gets real buffers.
        void *p = evl_malloc(std::max<size_t>(len, 1));
        if (len)
            memcpy(p, src, len);
        return p;
    };
    mt->data = static_cast<uint8_t *>(own(mt->data, mt->data_cap));
    mt->live = static_cast<uint64_t *>(own(mt->live, live_words(mt->entry_cap) * sizeof(uint64_t)));
    if (!arr_fixed(mt))
        mt->idx = static_cast<arr_mem_idx *>(own(mt->idx, size_t(mt->entry_cap) * sizeof(arr_mem_idx)));
    // From here on the buffers can be reallocated and freed on their own. The old copies remain in
    // the block until the object itself is deleted.
    mt->packed = 0;
}

// Appends without looking at the order: the caller must add keys in ascending order, or the
// searches fail. key and val must not point into this array's buffers, which may move before the
// bytes are copied.
void arr_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    if (mt->packed)
        arr_unpack(mt);
    bool fixed = arr_fixed(mt);
    if (fixed) {
        evl_assert(key->len == mt->key_size);
        evl_assert(val->len == 0 || val->len == mt->val_size);
    }
    // A fixed-size tombstone is charged the full width even though its value is empty.
    uint64_t len = fixed ? arr_width(mt) : uint64_t(key->len) + val->len;
    uint64_t need = mt->bytes + len;
    evl_assert(need <= UINT32_MAX);
    uint32_t data_cap = mt->data_cap;
    // Capacity starts at 4096 bytes and doubles, capped at 32 bits, but is at least what is
    // needed: with 4096 allocated, 4000 used and 200 to add, it becomes 8192.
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
    // The bit is written in both cases, because bits past nr in an already used word have no
    // defined meaning.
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
        // Recorded before mt->bytes advances, since the old total is this entry's offset.
        mt->idx[i] = {mt->bytes, key->len};
        copy_bytes(p, key->data, key->len);
        copy_bytes(p + key->len, val->data, val->len);
    }
    mt->bytes = uint32_t(need);
    mt->nr++;
}

void arr_mem_tree_free(lsm_mem_tree *mt) {
    arr_words_free(mt);
    // A packed array's buffers belong to the object's block and go with it. Type, order and fixed
    // sizes are kept, so the tree can be filled again.
    if (!mt->packed) {
        evl_free(mt->data);
        evl_free(mt->idx);
        evl_free(mt->live);
    }
    mt->packed = 0;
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

// Finds the first entry at or past the key, then steps back one for le and lt. With keys 10, 20,
// 30 and probe 20, le finds 30 first and returns 20, while lt finds 20 and returns 10. Returns 0
// with a cleared node when nothing qualifies.
int mem_lookup(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node, bound b, const lsm_mem_pos *pos = nullptr) {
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
    bool strict = b == bound::gt || b == bound::le;
    // A position means something only with a word index; without one it is ignored and the whole
    // array is searched.
    uint32_t i = pos && mt->words ? arr_search_words_at(mt, key, strict, *pos) : arr_search(mt, key, strict);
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

// Overwrites the descriptor without releasing anything, so a tree in use must be freed first. A
// null cmp selects lsm_key_cmp.
void lsm_mem_tree_init(lsm_mem_tree *mt, uint8_t type, lsm_cmp_fn cmp) {
    evl_assert(type == LSM_MEM_RB || type == LSM_MEM_ARRAY);
    *mt = {};
    mt->type = type;
    mt->cmp = cmp ? cmp : lsm_key_cmp;
}

// A key_size of 0 gives entries of varying length, located through idx; otherwise every key must
// have exactly key_size bytes.
void arr_mem_tree_init(lsm_mem_tree *mt, uint32_t key_size, uint32_t val_size, lsm_cmp_fn cmp) {
    lsm_mem_tree_init(mt, LSM_MEM_ARRAY, cmp);
    mt->key_size = key_size;
    mt->val_size = val_size;
}

// Capacities only grow; a smaller request changes nothing. It can also be called ahead of a series
// of adds to avoid repeated growth.
void arr_mem_tree_allocate(lsm_mem_tree *mt, uint32_t entries, uint32_t bytes) {
    evl_assert(mt->type == LSM_MEM_ARRAY);
    // Packed buffers are pointers into the middle of a block, which cannot be passed to realloc.
    if (mt->packed && (bytes > mt->data_cap || entries > mt->entry_cap))
        arr_unpack(mt);
    if (bytes > mt->data_cap) {
        mt->data = static_cast<uint8_t *>(evl_realloc(mt->data, bytes));
        mt->data_cap = bytes;
    }
    if (entries > mt->entry_cap) {
        // Both counts are taken before entry_cap changes. Growing from 128 to 256 entries zeroes
        // words 2 and 3 and leaves words 0 and 1 as they are.
        size_t old_words = live_words(mt->entry_cap), words = live_words(entries);
        mt->live = static_cast<uint64_t *>(evl_realloc(mt->live, words * sizeof(uint64_t)));
        std::fill(mt->live + old_words, mt->live + words, 0);
        if (!arr_fixed(mt))
            mt->idx = static_cast<arr_mem_idx *>(evl_realloc(mt->idx, size_t(entries) * sizeof(arr_mem_idx)));
        mt->entry_cap = entries;
    }
}

namespace {

size_t align_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// The search index of a packed array in the default order, in `words`.
void arr_build_words(lsm_mem_tree *mt, uint32_t *words) {
    uint32_t nr = mt->nr;
    // In sorted order the first and the last key share what all keys share.
    lsm_key first = arr_key_bytes(mt, 0), last = arr_key_bytes(mt, nr - 1);
    // Keys "user:1" to "user:9" give skip = 5, so the words start at the digit instead of being
    // equal for all entries.
    uint32_t skip = 0, common = std::min(first.len, last.len);
    while (skip < common && first.data[skip] == last.data[skip])
        skip++;
    uint32_t stride = kMinStride;
    // Doubles until LSM_MEM_WORD_BLOCKS blocks cover all entries, which keeps i / stride inside
    // word_top below. The product is 64-bit so that it cannot wrap.
    while (uint64_t(stride) * LSM_MEM_WORD_BLOCKS < nr)
        stride *= 2;
    for (uint32_t i = 0; i < nr; i++) {
        lsm_key k = arr_key_bytes(mt, i);
        words[i] = key_word(k.data, k.len, skip);
        if (i % stride == 0)
            mt->word_top[i / stride] = words[i];
    }
    mt->words = words;
    mt->word_skip = skip;
    mt->word_stride = stride;
}

bool arr_all_live(const lsm_mem_tree *mt) {
    uint32_t nr = mt->nr;
    // Full words are compared whole and the rest bit by bit, since bits past nr may be clear. For
    // 70 entries that is word 0, then entries 64 to 69. An empty array counts as all live.
    for (size_t i = 0; i < nr / 64; i++)
        if (mt->live[i] != ~uint64_t(0))
            return false;
    for (uint32_t i = nr / 64 * 64; i < nr; i++)
        if (!arr_live(mt, i))
            return false;
    return true;
}

}  // namespace

// Consumes mt: its entries are copied into a single new block and mt is deleted, so the caller
// must go on with the returned pointer and drop nodes taken from the old one.
lsm_mem_tree *arr_mem_tree_seal(lsm_mem_tree *mt) {
    evl_assert(mt->type == LSM_MEM_ARRAY && !mt->packed);
    uint32_t nr = mt->nr;
    // Below kMinStride entries a plain bisection takes few steps; under a custom order words need
    // not sort like their keys, so no index is built.
    bool with_words = lsm_cmp_is_default(mt->cmp) && nr >= kMinStride;
    // The object, then what a lookup reads in its order: words, index,
    // data, live bits.
    size_t at_words = align_up(sizeof(lsm_mem_tree), 64);
    size_t at_idx = at_words + (with_words ? size_t(nr) * sizeof(uint32_t) : 0);
    size_t idx_len = arr_fixed(mt) ? 0 : size_t(nr) * sizeof(arr_mem_idx);
    size_t at_data = at_idx + idx_len;
    // The data may end at an odd byte, so the bitmap's offset is rounded up for its 64-bit words.
    size_t at_live = align_up(at_data + mt->bytes, alignof(uint64_t));
    size_t live_len = live_words(nr) * sizeof(uint64_t);
    size_t len = at_live + live_len;
    // The arena may decline by returning null; the heap then serves. in_arena records which one,
    // so that the delete gives the block back to the right place.
    auto *block = static_cast<uint8_t *>(lsm_mem_arena_alloc(len));
    bool in_arena = block != nullptr;
    if (!block)
        block = static_cast<uint8_t *>(evl_malloc(len));
    // Copies order, sizes and counts, but also mt's buffer pointers; these must all be redirected
    // into the block before mt is deleted.
    auto *sealed = new (block) lsm_mem_tree(*mt);
    sealed->in_arena = in_arena;
    sealed->data = block + at_data;
    sealed->idx = idx_len ? reinterpret_cast<arr_mem_idx *>(block + at_idx) : nullptr;
    sealed->live = reinterpret_cast<uint64_t *>(block + at_live);
    copy_bytes(sealed->data, mt->data, mt->bytes);
    if (idx_len)
        memcpy(sealed->idx, mt->idx, idx_len);
    if (live_len)
        memcpy(sealed->live, mt->live, live_len);
    sealed->data_cap = mt->bytes;
    sealed->entry_cap = nr;
    sealed->packed = 1;
    // Reads the new bitmap, so it has to follow the copy above.
    sealed->all_live = arr_all_live(sealed);
    sealed->words = nullptr;
    if (with_words)
        arr_build_words(sealed, reinterpret_cast<uint32_t *>(block + at_words));
    lsm_mem_tree_delete(mt);
    return sealed;
}

void lsm_mem_tree_delete(lsm_mem_tree *mt) {
    if (!mt)
        return;
    // The entries go first, while packed still tells whether their buffers are separate. in_arena
    // is left untouched by that and can be read afterwards.
    lsm_mem_tree_free(mt);
    if (mt->in_arena)
        lsm_mem_arena_free(mt);
    else
        evl_free(mt);
}

// On a red-black tree an equal key is replaced; on an array the entry is appended and nothing is
// looked up.
void lsm_mem_tree_add(lsm_mem_tree *mt, const lsm_key *key, const lsm_key *val) {
    check_type(mt);
    if (mt->type == LSM_MEM_RB)
        rb_mem_tree_add(mt, key, val);
    else
        arr_mem_tree_add(mt, key, val);
}

// Removes the entry itself, leaving no tombstone behind. A missing key is ignored.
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

// Hands over the whole set in constant time, without copying entries. Nodes positioned earlier
// still name from as their tree and must be looked up again.
void lsm_mem_tree_move(lsm_mem_tree *from, lsm_mem_tree *to) {
    evl_assert(from->type == LSM_MEM_RB && to->type == LSM_MEM_RB);
    // The set carries its own copy of the order, which must stay the one that to's callers expect.
    evl_assert(from->cmp == to->cmp);
    evl_assert(to->nr == 0 && to->bytes == 0);
    // An emptied tree can still own a set without entries, which would leak if overwritten.
    if (to->rb)
        rb_set_delete(to->rb);
    to->rb = from->rb;
    to->nr = from->nr;
    to->bytes = from->bytes;
    from->rb = nullptr;
    from->nr = 0;
    from->bytes = 0;
}

void lsm_mem_tree_prefetch(const lsm_mem_tree *mt) {
    const char *p = reinterpret_cast<const char *>(mt);
    for (size_t off = 0; off < sizeof(*mt); off += 64)
        __builtin_prefetch(p + off);
    // An object that does not start on a 64-byte boundary can reach into one more cache line than
    // the loop touches.
    __builtin_prefetch(p + sizeof(*mt) - 1);
}

// Meant to be called twice per key: step 0 fetches the block of words, a later step reads it,
// stores the position for the lookups ending in _at, and fetches the entry. Without a word index
// pos stays unset, which those lookups allow for.
void lsm_mem_tree_prefetch_lookup(const lsm_mem_tree *mt, const lsm_key *key, int step, bool eq, lsm_mem_pos *pos) {
    if (!mt->words)
        return;
    uint32_t w = key_word(key->data, key->len, mt->word_skip);
    if (step == 0) {
        if (mt->word_skip)
            __builtin_prefetch(mt->data);  // the first key, for the shared prefix
        const char *p = reinterpret_cast<const char *>(mt->words + word_block(mt, w));
        // At most 256 bytes, the first 64 words of the block, are fetched however wide the stride
        // is.
        size_t len = std::min<size_t>(mt->word_stride * sizeof(uint32_t), 256);
        for (size_t off = 0; off < len; off += 64)
            __builtin_prefetch(p + off);
        __builtin_prefetch(p + len - 1);
        return;
    }
    lsm_mem_pos p = word_pos(mt, key);
    if (pos)
        *pos = p;
    if (p.side)
        return;
    uint32_t i = p.lo;
    // An exact lookup is then decided by the words alone and does not touch the entry.
    if (eq && (i == mt->nr || mt->words[i] != w))
        return;
    // The position may be nr, one past the end; clamping keeps the address inside the array.
    i = std::min(i, mt->nr - 1);
    if (arr_fixed(mt)) {
        const uint8_t *e = mt->data + size_t(i) * arr_width(mt);
        __builtin_prefetch(e);
        __builtin_prefetch(e + arr_width(mt) - 1);
    } else {
        // The key bytes are not fetched, because finding their offset would mean waiting for this
        // very index entry.
        __builtin_prefetch(&mt->idx[i]);
    }
    if (!mt->all_live)
        __builtin_prefetch(&mt->live[i / 64]);
}

int lsm_mem_tree_lookup_eq(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return lsm_mem_tree_lookup_eq_at(mt, key, node, nullptr);
}

// Returns 1 when found, 0 when the key is absent but a greater entry exists, and -1 when every
// entry is smaller or the tree is empty. With keys 10 and 20, probe 15 gives 0 and probe 25 gives
// -1.
int lsm_mem_tree_lookup_eq_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node, const lsm_mem_pos *pos) {
    check_type(mt);
    *node = {};
    if (mt->type == LSM_MEM_RB) {
        if (!mt->rb)
            return -1;
        rb_mem_set &s = *mt->rb;
        auto it = s.lower_bound(*key);
        if (it == s.end())
            return -1;
        if (!rb_equal(s, *key, it))
            return 0;
        rb_node_set(mt, it, node);
        return 1;
    }
    uint32_t nr = mt->nr, i;
    if (mt->words) {
        lsm_mem_pos p = pos ? *pos : word_pos(mt, key);
        if (p.side)
            return p.side < 0 ? 0 : -1;
        if (p.lo == nr)
            return -1;
        uint32_t hi;
        if (!equal_words(mt, key, p, &hi))
            return 0;  // entry lo is greater: its word is
        // May return hi when all keys with this word are smaller; the checks below then tell a
        // greater entry from the end of the array.
        i = arr_search_range(mt, key, false, p.lo, hi);
    } else {
        i = arr_search(mt, key, false);
    }
    if (i == nr)
        return -1;
    lsm_key e = arr_key_bytes(mt, i);
    if (mt->cmp(&e, key) != 0)
        return 0;
    arr_node_set(mt, i, node);
    return 1;
}

int lsm_mem_tree_lookup_ge(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::ge);
}

int lsm_mem_tree_lookup_gt(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node) {
    return mem_lookup(mt, key, node, bound::gt);
}

int lsm_mem_tree_lookup_ge_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node, const lsm_mem_pos *pos) {
    return mem_lookup(mt, key, node, bound::ge, pos);
}

int lsm_mem_tree_lookup_gt_at(lsm_mem_tree *mt, const lsm_key *key, lsm_mem_node *node, const lsm_mem_pos *pos) {
    return mem_lookup(mt, key, node, bound::gt, pos);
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
    // A nonzero count also guarantees that the red-black set exists.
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

// Steps to the following entry. At the end the node is cleared, so further calls in either
// direction return 0 and a new lookup is needed.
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
        // The index is computed before the call clears node, so filling it in place works.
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
        // The first position has to be tested before stepping, because decrementing begin() is
        // undefined.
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
