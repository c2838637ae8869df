// Name map: key and value codecs, path order and byte order of names, and
// the operations on an archive's name map.

#include "index/lsm_name_map.h"

#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "io/utf8.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

lsm_key *alloc_key(uint32_t len) {
    auto *key = static_cast<lsm_key *>(evl_zmalloc(sizeof(lsm_key) + len));
    key->data = reinterpret_cast<uint8_t *>(key + 1);
    key->len = len;
    return key;
}

struct key_free {
    void operator()(lsm_key *key) const { evl_free(key); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

int damaged(const char *func, const char *what, uint32_t len) {
    evl_log(EVL_LOG_ERR, "%s(): damaged name-map %s of %u bytes", func, what, len);
    return AR_E_CORRUPTED;
}

// --- path order ---

// Code points of bytes that begin no valid UTF-8 sequence: above Unicode.
constexpr uint32_t kBadByteBase = 0x110000;

// Eight bytes as a little-endian word: byte i in bits 8i..8i+7.
inline uint64_t load_le64(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

// Index of the first non-zero byte of a word from load_le64.
inline size_t first_nonzero_byte(uint64_t w) { return size_t(std::countr_zero(w)) >> 3; }

// Sets bit 7 of the bytes of a word from load_le64 equal to c; exact up to
// the first such byte (a borrow only runs upwards), which is all the
// callers read.
inline uint64_t bytes_equal(uint64_t x, uint8_t c) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t y = x ^ (ones * c);
    return (y - ones) & ~y & (ones << 7);
}

// Length of the common prefix of a and b over their first m bytes.
inline size_t common_prefix(const uint8_t *a, const uint8_t *b, size_t m) {
    size_t p = 0;
#ifdef __SSE2__
    for (; p + 16 <= m; p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p));
        unsigned differ = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFF;
        if (differ)
            return p + size_t(std::countr_zero(differ));
    }
#endif
    for (; p + 8 <= m; p += 8) {
        uint64_t d = load_le64(a + p) ^ load_le64(b + p);
        if (d)
            return p + first_nonzero_byte(d);
    }
    if (p == m)
        return m;
    if (m >= 8) {  // the last bytes: one overlapping load
        uint64_t d = (load_le64(a + m - 8) ^ load_le64(b + m - 8)) >> (8 * (p + 8 - m));
        return d ? p + first_nonzero_byte(d) : m;
    }
    while (p < m && a[p] == b[p])
        p++;
    return p;
}

inline bool continuation_at(const uint8_t *s, size_t n, size_t i) { return i < n && (s[i] & 0xC0) == 0x80; }

// Reads one UTF-8 character at s[i] (i < n) and moves i past it.
inline uint32_t read_char(const uint8_t *s, size_t n, size_t &i) {
    uint8_t b = s[i];
    if (b < 0x80) {
        i++;
        return b;
    }
    uint32_t c;
    const char *end = ar_utf8_tounicode_slow(reinterpret_cast<const char *>(s + i), n - i, &c);
    if (!end) {
        i++;
        return kBadByteBase + b;
    }
    i = size_t(reinterpret_cast<const uint8_t *>(end) - s);
    return c;
}

// Reads one path character: a character, or '\' and the character it
// escapes. A final '\' reads as itself.
inline uint32_t read_path_char(const uint8_t *s, size_t n, size_t &i, bool &escaped) {
    uint32_t c = read_char(s, n, i);
    escaped = c == '\\' && i < n;
    if (escaped)
        c = read_char(s, n, i);
    return c;
}

// True when an unescaped '/' lies in s[i, n). REQUIRES: i starts a path
// character (no escape pending).
inline bool goes_deeper(const uint8_t *s, size_t n, size_t i) {
#ifdef __SSE2__
    if (n >= 16) {
        const __m128i slash = _mm_set1_epi8('/'), escape = _mm_set1_epi8('\\');
        auto hits_at = [&](const uint8_t *p) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, slash), _mm_cmpeq_epi8(x, escape))));
        };
        while (i < n) {
            // Bit b for byte i + b; the last bytes through an overlapping load.
            unsigned hits = i + 16 <= n ? hits_at(s + i) : hits_at(s + n - 16) >> (i + 16 - n);
            if (!hits) {
                i += 16;
                continue;
            }
            size_t k = i + size_t(std::countr_zero(hits));
            if (s[k] == '/')
                return true;
            i = k + 2;  // the escape and the first byte of what it escapes
        }
        return false;
    }
#endif
    if (n < 8) {
        for (; i < n; i++) {
            if (s[i] == '/')
                return true;
            if (s[i] == '\\')
                i++;
        }
        return false;
    }
    while (i < n) {
        // Bytes i.. in the low end of a word; past the end, zero bytes.
        uint64_t x = i + 8 <= n ? load_le64(s + i) : load_le64(s + n - 8) >> (8 * (i + 8 - n));
        uint64_t hits = bytes_equal(x, '/') | bytes_equal(x, '\\');
        if (!hits) {
            i += 8;
            continue;
        }
        size_t k = i + first_nonzero_byte(hits);
        if (s[k] == '/')
            return true;
        i = k + 2;  // the escape and the first byte of what it escapes
    }
    return false;
}

inline uint32_t fold(uint32_t c) {
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
    if (c >= kBadByteBase)
        return c;
    return ar_unicode_toupper(c);
}

inline ar_name key_name(const lsm_key *key) {
    return {reinterpret_cast<char *>(key->data) + ITEM_KEY_OFF_NAME, key->len - ITEM_KEY_HDR_SIZE};
}

}  // namespace

// --- orders ---

int ar_paths_cmp(const ar_name *a, const ar_name *b) {
    const auto *sa = reinterpret_cast<const uint8_t *>(a->data);
    const auto *sb = reinterpret_cast<const uint8_t *>(b->data);
    size_t la = a->len, lb = b->len;
    size_t p = common_prefix(sa, sb, std::min(la, lb));
    if (p == la && p == lb)
        return 0;

    size_t i, j;
    uint32_t ca, cb;
    bool ea = false, eb = false;
    if (p < la && p < lb && sa[p] < 0x80 && sb[p] < 0x80 && sa[p] != '\\' && sb[p] != '\\' &&
        (p == 0 || sa[p - 1] != '\\')) {
        // The common case: two ASCII characters differ, no escape in play.
        ca = sa[p], cb = sb[p];
        i = j = p + 1;
    } else {
        // Back up to where a character starts in both names, and onto the
        // escape of that character when an odd run of '\' ends before it.
        while (p > 0 && (continuation_at(sa, la, p) || continuation_at(sb, lb, p)))
            p--;
        size_t k = p;
        while (k > 0 && sa[k - 1] == '\\')
            k--;
        if ((p - k) & 1)
            p--;
        for (i = j = p;;) {
            if (i == la)
                return j == lb ? 0 : -1;
            if (j == lb)
                return 1;
            ca = read_path_char(sa, la, i, ea);
            cb = read_path_char(sb, lb, j, eb);
            if (ca != cb || (ca == '/' && ea != eb))
                break;
        }
    }
    // An ended component: the deeper name's subdirectory, or the entry.
    if (ca == '/' && !ea)
        return goes_deeper(sb, lb, j) ? -1 : 1;
    if (cb == '/' && !eb)
        return goes_deeper(sa, la, i) ? 1 : -1;
    bool da = goes_deeper(sa, la, i), db = goes_deeper(sb, lb, j);
    if (da != db)
        return da ? 1 : -1;
    uint32_t fa = fold(ca), fb = fold(cb);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    return ca < cb ? -1 : 1;
}

int ar_name_cmp_plain(const ar_name *a, const ar_name *b) {
    uint32_t m = std::min(a->len, b->len);
    int r = m ? memcmp(a->data, b->data, m) : 0;
    if (r)
        return r < 0 ? -1 : 1;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

int ar_name_key_cmp(const lsm_key *a, const lsm_key *b, bool plain) {
    if (a->len == 0 || b->len == 0)
        return a->len ? 1 : b->len ? -1 : 0;
    bool short_a = a->len < ITEM_KEY_HDR_SIZE, short_b = b->len < ITEM_KEY_HDR_SIZE;
    if (short_a || short_b) {
        if (short_a != short_b)
            return short_a ? -1 : 1;
        int r = lsm_key_cmp(a, b);
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    ar_name na = key_name(a), nb = key_name(b);
    int r = plain ? ar_name_cmp_plain(&na, &nb) : ar_paths_cmp(&na, &nb);
    if (r)
        return r;
    uint32_t slice_a = be32_get(a->data + ITEM_KEY_OFF_SLICE);
    uint32_t slice_b = be32_get(b->data + ITEM_KEY_OFF_SLICE);
    return slice_a > slice_b ? -1 : slice_a < slice_b ? 1 : 0;
}

int ar_name_cmp_fn(const lsm_key *a, const lsm_key *b) { return ar_name_key_cmp(a, b, false); }

int ar_name_cmp_bytes_fn(const lsm_key *a, const lsm_key *b) { return ar_name_key_cmp(a, b, true); }

bool ar_path_is_prefix(const ar_name *prefix, const ar_name *path, bool direct_only) {
    if (prefix->len > path->len || (prefix->len && memcmp(prefix->data, path->data, prefix->len)))
        return false;
    if (!direct_only)
        return true;
    const auto *s = reinterpret_cast<const uint8_t *>(path->data);
    size_t i = prefix->len, k = i;
    while (k > 0 && s[k - 1] == '\\')
        k--;
    if ((i - k) & 1)
        i++;  // the prefix ends in an escape: skip what it escapes
    return !goes_deeper(s, path->len, i);
}

// --- encoders ---

lsm_key *lsm_alloc_item_name_key_ex(uint32_t slice_id, bool deleted, bool complete, bool has_links,
                                    const ar_name *name, uint8_t type) {
    evl_assert(name->len <= ITEM_KEY_NAME_MAX);
    lsm_key *key = alloc_key(ITEM_KEY_HDR_SIZE + name->len);
    uint16_t flags = uint16_t((deleted ? ITEM_KEY_F_DELETED : 0) | (complete ? ITEM_KEY_F_COMPLETE : 0) |
                              (has_links ? ITEM_KEY_F_HAS_LINKS : 0));
    be32_put(key->data + ITEM_KEY_OFF_SLICE, slice_id);
    be16_put(key->data + ITEM_KEY_OFF_FLAGS, flags);
    key->data[ITEM_KEY_OFF_TYPE] = type;
    if (name->len)
        memcpy(key->data + ITEM_KEY_OFF_NAME, name->data, name->len);
    return key;
}

lsm_key *lsm_alloc_item_name_key(uint32_t slice_id, const ar_name *name) {
    return lsm_alloc_item_name_key_ex(slice_id, false, false, false, name, 0);
}

lsm_key *lsm_alloc_item_meta_val(const ar_streams *streams, const ar_meta *meta, uint64_t witness_id) {
    uint32_t n = streams->nr;
    uint32_t meta_len = meta ? meta->len : 0;
    evl_assert(n >= 1 && n <= ITEM_VAL_MAX_RECS);
    evl_assert(meta_len <= ITEM_VAL_META_MAX);
    uint32_t len = 1 + n * ITEM_VAL_REC_SIZE;
    if (meta_len || witness_id)
        len += ITEM_VAL_META_LEN_SIZE + meta_len;
    if (witness_id)
        len += ITEM_VAL_WITNESS_SIZE;

    lsm_key *val = alloc_key(len);
    uint8_t *p = val->data;
    *p++ = uint8_t(n - 1);
    uint32_t walked = 0;
    if (streams->root) {
        for (const auto &[id, rec] : streams->root->map) {
            if (++walked > n)
                break;
            p[0] = rec.stream_id;
            p[1] = rec.written ? ITEM_REC_F_STORED | ITEM_REC_F_WRITTEN : ITEM_REC_F_STORED;
            be64_put(p + 2, rec.data_id);
            be64_put(p + 10, rec.size);
            p += ITEM_VAL_REC_SIZE;
        }
    }
    if (walked != n)
        evl_bug("stream tree walk met %u records, %u counted", walked, n);
    if (meta_len || witness_id) {
        be32_put(p, meta_len);
        p += ITEM_VAL_META_LEN_SIZE;
        if (meta_len)
            memcpy(p, meta->data, meta_len);
        p += meta_len;
    }
    if (witness_id) {
        be64_put(p, witness_id);
        p += ITEM_VAL_WITNESS_SIZE;
    }
    if (p != val->data + len)
        evl_bug("value built to %zu bytes, %u computed", size_t(p - val->data), len);
    return val;
}

// --- decoders ---

int lsm_key2item_info_nocopy(const lsm_key *key, ar_item_info *info) {
    if (key->len < ITEM_KEY_HDR_SIZE)
        return damaged(__func__, "key", key->len);
    uint16_t flags = be16_get(key->data + ITEM_KEY_OFF_FLAGS);
    info->slice_id = be32_get(key->data + ITEM_KEY_OFF_SLICE);
    info->deleted = (flags & ITEM_KEY_F_DELETED) != 0;
    info->complete = (flags & ITEM_KEY_F_COMPLETE) != 0;
    info->has_links = (flags & ITEM_KEY_F_HAS_LINKS) != 0;
    info->type = key->data[ITEM_KEY_OFF_TYPE];
    info->name = key_name(key);
    if (info->name.len == 0)
        info->name.data = nullptr;
    return 0;
}

int lsm_key2item_info(const lsm_key *key, ar_item_info *info) {
    int r = lsm_key2item_info_nocopy(key, info);
    if (r < 0)
        return r;
    ar_name view = info->name;
    ar_name_copy(&info->name, &view);
    return 0;
}

int lsm_val2item_info(const lsm_key *val, ar_item_info *info) {
    const uint8_t *p = val->data;
    uint32_t len = val->len;
    if (len < 1)
        return damaged(__func__, "value", len);
    uint32_t n = uint32_t(p[0]) + 1;
    uint32_t pos = 1 + n * ITEM_VAL_REC_SIZE;
    if (pos > len)
        return damaged(__func__, "value", len);
    uint32_t rest = len - pos;
    ar_meta meta_view = {};
    uint64_t witness_id = 0;
    if (rest) {
        if (rest < ITEM_VAL_META_LEN_SIZE)
            return damaged(__func__, "value", len);
        uint32_t meta_len = be32_get(p + pos);
        pos += ITEM_VAL_META_LEN_SIZE;
        rest -= ITEM_VAL_META_LEN_SIZE;
        if (meta_len > rest)
            return damaged(__func__, "value", len);
        meta_view = {const_cast<uint8_t *>(p + pos), meta_len};
        pos += meta_len;
        rest -= meta_len;
        if (rest) {
            if (rest != ITEM_VAL_WITNESS_SIZE)
                return damaged(__func__, "value", len);
            witness_id = be64_get(p + pos);
        }
    }

    ar_streams streams;
    ar_streams_init(&streams);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *r = p + 1 + i * ITEM_VAL_REC_SIZE;
        ar_streams_add(&streams, r[0], be64_get(r + 2), be64_get(r + 10), (r[1] & ITEM_REC_F_WRITTEN) != 0);
    }
    ar_streams_move(&info->streams, &streams);
    const ar_stream_info *s0 = ar_streams_find(info, 0);
    info->id = s0 ? s0->data_id : 0;
    info->size = s0 ? s0->size : 0;
    ar_meta_free(&info->meta);
    ar_meta_copy(&info->meta, &meta_view);
    info->witness_id = witness_id;
    return 0;
}

// --- map operations ---

int lsm_name_lookup_range(lsm_iter *it, const ar_name *name, uint32_t lo, uint32_t hi) {
    // Versions of one name lie together, the highest slice first.
    key_ptr from(lsm_alloc_item_name_key(hi, name));
    key_ptr bound(lsm_alloc_item_name_key(lo, name));
    return lsm_lookup_ge(it, from.get(), bound.get());
}
