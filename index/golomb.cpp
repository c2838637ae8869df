// Golomb-Rice coding with parameter 2^8, and indexed coded sets.

#include "index/golomb.h"

#include "io/be_codec.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

uint64_t low_mask(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// --- writing ---

void put_word(golomb_ctx *c, uint64_t w) {
    if (c->used + 8 > c->cap) {
        uint64_t cap = c->cap == 0 ? GOLOMB_ENCODE_INIT
                       : c->cap < GOLOMB_GROW_DOUBLE_MAX ? 2 * c->cap
                                                         : c->cap + GOLOMB_GROW_STEP;
        c->buf = static_cast<uint8_t *>(evl_realloc(c->buf, cap));
        c->cap = cap;
    }
    be64_put(c->buf + c->used, w);
    c->used += 8;
}

// Appends the low n bits of v (1 <= n <= 64; v below 2^n), high bit first.
void put_bits(golomb_ctx *c, uint64_t v, unsigned n) {
    if (c->free_bits == 0) {
        put_word(c, c->acc);
        c->acc = 0;
        c->free_bits = 64;
    }
    if (n <= c->free_bits) {
        c->free_bits -= n;
        c->acc |= v << c->free_bits;
        return;
    }
    // Split: the high part fills this word, the low part starts the next.
    unsigned lo = n - c->free_bits;
    c->acc |= v >> lo;
    put_word(c, c->acc);
    c->acc = v << (64 - lo);
    c->free_bits = uint8_t(64 - lo);
}

// --- reading ---

bool load_word(golomb_ctx *c) {
    if (c->used + 8 > c->cap)
        return false;
    c->acc = be64_get(c->buf + c->used);
    c->used += 8;
    c->free_bits = 64;
    return true;
}

// Reads n bits (1 <= n <= 64); false when the buffer ends first.
bool get_bits(golomb_ctx *c, unsigned n, uint64_t *out) {
    if (n <= c->free_bits) {
        c->free_bits -= n;
        *out = (c->acc >> c->free_bits) & low_mask(n);
        return true;
    }
    unsigned hi_n = c->free_bits;
    uint64_t hi = c->acc & low_mask(hi_n);
    if (!load_word(c))
        return false;
    unsigned lo_n = n - hi_n;
    c->free_bits = uint8_t(64 - lo_n);
    *out = lo_n == 64 ? c->acc : (hi << lo_n) | (c->acc >> c->free_bits);
    return true;
}

// Reads the one-bits up to the first zero-bit; false past 8 or at the end.
bool get_unary(golomb_ctx *c, unsigned *ones) {
    unsigned n = 0;
    for (;;) {
        if (c->free_bits == 0 && !load_word(c))
            return false;
        uint64_t bits = c->acc << (64 - c->free_bits);  // unread bits, top-aligned
        unsigned lead = unsigned(std::countl_one(bits));
        if (lead < c->free_bits) {
            n += lead;
            c->free_bits = uint8_t(c->free_bits - lead - 1);
            break;
        }
        n += c->free_bits;
        c->free_bits = 0;
        if (n > 8)
            return false;
    }
    if (n > 8)
        return false;
    *ones = n;
    return true;
}

bool decode_one(golomb_ctx *c, uint64_t *value) {
    unsigned ones;
    if (!get_unary(c, &ones))
        return false;
    uint64_t q = ones, r;
    if (ones == 8) {
        uint64_t code;
        if (!get_bits(c, 3, &code) || !get_bits(c, 8 * unsigned(code + 1), &q))
            return false;
        if (q >> (64 - GOLOMB_RICE_BITS))
            return false;
    }
    if (!get_bits(c, GOLOMB_RICE_BITS, &r))
        return false;
    *value = q << GOLOMB_RICE_BITS | r;
    return true;
}

// --- membership scans ---

// A reader for scans of a valid index: the next unread bits top-aligned in
// one register, refilled 32 bits at a time (past the end of the buffer it
// reads zeros, which a valid code never reaches).
struct scan_reader {
    const uint8_t *buf;
    uint64_t len;
    uint64_t pos;      // next byte to load, a multiple of 4
    uint64_t acc = 0;  // unread bits, top-aligned
    unsigned n = 0;    // bits in acc

    // A reader at bit `bit` of the buffer.
    static scan_reader at(const golomb_index *index, uint64_t bit) {
        scan_reader r{index->buf, index->len, bit / 32 * 4};
        if (bit % 32)
            r.take(unsigned(bit % 32));
        return r;
    }
    // REQUIRES: n < 32.
    void refill() {
        if (pos < len) {
            acc |= uint64_t(be32_get(buf + pos)) << (32 - n);
            pos += 4;
        }
        n += 32;
    }
    // Takes k bits, 1 <= k <= 32.
    uint64_t take(unsigned k) {
        if (n < k)
            refill();
        uint64_t v = acc >> (64 - k);
        acc <<= k;
        n -= k;
        return v;
    }
    // Bits read so far from the start of the buffer.
    uint64_t bit() const { return pos * 8 - n; }
    // Decodes the next value.
    [[gnu::always_inline]] inline uint64_t next();

    struct escaped;
    static escaped next_escaped(scan_reader r);
};

struct scan_reader::escaped {
    scan_reader r;
    uint64_t value;
};

// The escape: eight one-bits, a zero-bit, the byte count, q and r.
[[gnu::noinline]] scan_reader::escaped scan_reader::next_escaped(scan_reader r) {
    r.take(9);
    unsigned bits = 8 * unsigned(r.take(3) + 1);
    uint64_t q = bits <= 32 ? r.take(bits) : r.take(32) << (bits - 32) | r.take(bits - 32);
    uint64_t v = q << GOLOMB_RICE_BITS | r.take(GOLOMB_RICE_BITS);
    return {r, v};
}

[[gnu::always_inline]] inline uint64_t scan_reader::next() {
    if (n < 32)
        refill();
    unsigned ones = unsigned(std::countl_one(acc));
    if (ones < 8) [[likely]] {
        // The common short code: q, a zero-bit and r within 16 bits.
        uint64_t v = uint64_t(ones) << GOLOMB_RICE_BITS | (acc << (ones + 1)) >> (64 - GOLOMB_RICE_BITS);
        acc <<= ones + 1 + GOLOMB_RICE_BITS;
        n -= ones + 1 + GOLOMB_RICE_BITS;
        return v;
    }
    // Out of line and by value, so that the reader stays in registers.
    escaped e = next_escaped(*this);
    *this = e.r;
    return e.value;
}

// golomb_find_mod256 over the group at byte `offset` of the index's buffer,
// after skipping `skip` bits of its first word.
int scan_group(const golomb_index *index, uint64_t offset, unsigned skip, uint64_t start, uint64_t target,
               uint64_t count) {
    scan_reader r = scan_reader::at(index, offset * 8 + skip);
    uint64_t sum = start;
    for (uint64_t i = 0; i < count && sum < target; i++)
        sum += r.next();
    return sum == target;
}

// Builds the bucket table of an index whose groups are recorded and whose
// largest value is `top`.
golomb_buckets *buckets_create(const golomb_index *index, uint64_t top) {
    const uint64_t nr = index->nr;
    // About GOLOMB_BUCKET_VALUES mean gaps per bucket, rounded down to a power of 2.
    uint64_t width = uint64_t((unsigned __int128)top * GOLOMB_BUCKET_VALUES / nr);
    uint32_t shift = width ? uint32_t(std::bit_width(width) - 1) : 0;
    uint64_t nb = (top >> shift) + 1;
    // Anchors close enough that a bucket's offset fits in 16 bits on even sets.
    uint64_t bits_per_bucket = std::max<uint64_t>(1, index->len * 8 / nb);
    uint32_t anchor_shift = 0;
    while (anchor_shift < 16 && bits_per_bucket << (anchor_shift + 1) <= 0x4000)
        anchor_shift++;

    auto *b = static_cast<golomb_buckets *>(evl_malloc(golomb_buckets_size(nb, anchor_shift)));
    b->top = top;
    b->shift = shift;
    b->anchor_shift = anchor_shift;
    b->nr = nb;
    b->anchors = reinterpret_cast<uint64_t *>(b + 1);
    b->entries = reinterpret_cast<golomb_bucket *>(b->anchors + ((nb - 1) >> anchor_shift) + 1);

    scan_reader r = scan_reader::at(index, 0);
    uint64_t j = 0, prev = 0;
    for (uint64_t i = 0; i < nr && j < nb; i++) {
        uint64_t bit = r.bit();
        uint64_t v = prev + r.next();
        for (; j < nb && j << shift <= v; j++) {
            // This value is the first at or above the bucket's start.
            if ((j & ((1ull << anchor_shift) - 1)) == 0)
                b->anchors[j >> anchor_shift] = bit;
            uint64_t off = bit - b->anchors[j >> anchor_shift], below = (j << shift) - prev;
            if (off <= UINT16_MAX && below < GOLOMB_BUCKET_FAR)
                b->entries[j] = {uint16_t(off), uint16_t(below)};
            else
                b->entries[j] = {0, GOLOMB_BUCKET_FAR};
        }
        prev = v;
    }
    evl_assert(j == nb);
    return b;
}

// The last group whose base is at most `value` (group 0's base is 0): a
// guess from the spread of the bases (coded sets of hashes are even), then
// a galloping search around it.
uint32_t find_group(const golomb_index *index, uint64_t value) {
    const golomb_index_entry *e = index->entries;
    const uint32_t groups = index->nr_groups;
    const uint64_t top = e[groups - 1].base;
    uint32_t g = value >= top ? groups - 1 : uint32_t((unsigned __int128)value * (groups - 1) / top);
    uint32_t lo, hi;  // e[lo].base <= value; hi == groups or e[hi].base > value
    if (e[g].base <= value) {
        lo = g;
        hi = groups;
        for (uint64_t step = 1; lo + step < groups; step *= 2) {
            if (e[lo + step].base > value) {
                hi = uint32_t(lo + step);
                break;
            }
            lo = uint32_t(lo + step);
        }
    } else {
        hi = g;
        lo = 0;
        for (uint32_t step = 1; step <= hi; step *= 2) {
            if (e[hi - step].base <= value) {
                lo = hi - step;
                break;
            }
            hi -= step;
        }
    }
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (e[mid].base <= value)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

void golomb_init_encode_ctx(golomb_ctx *ctx) {
    *ctx = {};
    ctx->buf = static_cast<uint8_t *>(evl_malloc(GOLOMB_ENCODE_INIT));
    ctx->cap = GOLOMB_ENCODE_INIT;
    ctx->free_bits = 64;
}

void golomb_encode_mod256(golomb_ctx *ctx, uint64_t value) {
    uint64_t q = value >> GOLOMB_RICE_BITS, r = value & 0xFF;
    if (q < 8) {
        // q one-bits, a zero-bit and r: at most 16 bits in one field.
        put_bits(ctx, ((1ull << q) - 1) << (GOLOMB_RICE_BITS + 1) | r, unsigned(q) + 1 + GOLOMB_RICE_BITS);
        return;
    }
    unsigned n = q < (1ull << 8) ? 1 : q < (1ull << 16) ? 2 : q < (1ull << 32) ? 4 : 8;
    put_bits(ctx, 0x1FE << 3 | (n - 1), 12);  // eight one-bits, a zero-bit, n - 1
    put_bits(ctx, q, 8 * n);
    put_bits(ctx, r, GOLOMB_RICE_BITS);
}

void golomb_fini_encode_ctx(golomb_ctx *ctx) {
    if (ctx->free_bits < 64) {
        put_word(ctx, ctx->acc);
        ctx->acc = 0;
        ctx->free_bits = 64;
    }
    if (ctx->used == 0) {
        evl_free(ctx->buf);
        ctx->buf = nullptr;
    } else if (ctx->used < ctx->cap) {
        ctx->buf = static_cast<uint8_t *>(evl_realloc(ctx->buf, ctx->used));
    }
    ctx->cap = ctx->used;
}

void golomb_init_decode_ctx(golomb_ctx *ctx, const void *buf, uint64_t len) {
    *ctx = {};
    // Codes are read in 8-byte words: a buffer of another length (or none)
    // gives an empty decoder.
    if (len % 8 || (!buf && len)) {
        evl_log(EVL_LOG_ERR, "golomb: decoder buffer of %llu bytes is not a whole number of words",
                (unsigned long long)len);
        return;
    }
    ctx->buf = static_cast<uint8_t *>(const_cast<void *>(buf));
    ctx->cap = len;
}

uint64_t golomb_decode_mod256(golomb_ctx *ctx) {
    uint64_t v;
    if (!decode_one(ctx, &v)) {
        evl_log(EVL_LOG_ERR, "golomb: no valid code at byte %llu of %llu", (unsigned long long)ctx->used,
                (unsigned long long)ctx->cap);
        return 0;
    }
    return v;
}

void golomb_fini_decode_ctx(golomb_ctx *ctx) {}

void golomb_ctx_free(golomb_ctx *ctx) {
    evl_free(ctx->buf);
    *ctx = {};
}

int golomb_find_mod256(golomb_ctx *ctx, uint64_t start, uint64_t target, uint64_t count) {
    uint64_t sum = start;
    for (uint64_t i = 0; i < count && sum < target; i++)
        sum += golomb_decode_mod256(ctx);
    return sum == target;
}

golomb_index *golomb_index_create(golomb_ctx *ctx, uint64_t nr, uint32_t step) {
    if (step == 0) {
        evl_log(EVL_LOG_ERR, "golomb: index step 0");
        return nullptr;
    }
    // Every code takes at least 9 bits: this bounds the index by the buffer.
    if (nr > ctx->cap / 9 * 8 + (ctx->cap % 9) * 8 / 9)
        return nullptr;
    uint64_t groups = (nr + step - 1) / step;
    evl_assert(groups < 0xFFFFFFFEull);
    size_t size = sizeof(golomb_index) + (groups + 1) * sizeof(golomb_index_entry);
    auto *index = static_cast<golomb_index *>(evl_zmalloc(size));
    index->buf = ctx->buf;
    index->len = ctx->cap;
    index->nr = nr;
    index->step = step;
    index->nr_groups = uint32_t(groups);
    index->buckets = nullptr;

    golomb_ctx d;
    golomb_init_decode_ctx(&d, ctx->buf, ctx->cap);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < nr; i++) {
        if (i % step == 0) {
            uint64_t offset = d.free_bits ? d.used - 8 : d.used;
            evl_assert(offset <= UINT32_MAX);
            evl_assert(d.free_bits < 64);
            index->entries[i / step] = {sum, uint32_t(offset), d.free_bits};
        }
        uint64_t delta;
        if (!decode_one(&d, &delta) || delta > UINT64_MAX - sum) {
            evl_free(index);
            return nullptr;
        }
        sum += delta;
    }
    if (nr >= GOLOMB_BUCKETS_MIN_VALUES)
        index->buckets = buckets_create(index, sum);
    *ctx = {};
    return index;
}

int golomb_index_find_mod256(const golomb_index *index, uint64_t value) {
    uint32_t groups = index->nr_groups;
    if (groups == 0)
        return 0;
    if (const golomb_buckets *b = index->buckets) {
        if (value == 0)
            return 1;  // the first group starts from 0
        if (value > b->top)
            return 0;
        const uint64_t j = value >> b->shift;
        const golomb_bucket e = b->entries[j];
        if (e.below != GOLOMB_BUCKET_FAR) {
            // Decoding stops by the largest value at the latest.
            scan_reader r = scan_reader::at(index, b->anchors[j >> b->anchor_shift] + e.bit_off);
            uint64_t sum = (j << b->shift) - e.below;
            while (sum < value)
                sum += r.next();
            return sum == value;
        }
    }
    uint32_t g = find_group(index, value);
    const golomb_index_entry &e = index->entries[g];
    uint64_t count = index->step;
    if (g + 1 == groups) {
        count = index->nr - uint64_t(g) * index->step;
        evl_assert(count <= index->step);
    }
    return scan_group(index, e.offset, e.unread ? 64u - e.unread : 0u, e.base, value, count);
}

void golomb_index_prefetch(const golomb_index *index, uint64_t value) {
    if (const golomb_buckets *b = index->buckets) {
        if (value > b->top)
            return;
        uint64_t j = value >> b->shift;
        __builtin_prefetch(&b->entries[j]);
        __builtin_prefetch(&b->anchors[j >> b->anchor_shift]);
        return;
    }
    if (index->nr_groups == 0)
        return;
    uint64_t top = index->entries[index->nr_groups - 1].base;
    if (value >= top)
        return;
    double at = double(value) / double(top);
    __builtin_prefetch(&index->entries[uint32_t(at * (index->nr_groups - 1))]);
    const uint8_t *bits = index->buf + uint64_t(at * double(index->len)) / 64 * 64;
    __builtin_prefetch(bits);
    __builtin_prefetch(bits + 64);
}

void golomb_index_prefetch_code(const golomb_index *index, uint64_t value) {
    const golomb_buckets *b = index->buckets;
    if (!b || value > b->top)
        return;
    uint64_t j = value >> b->shift;
    const golomb_bucket e = b->entries[j];
    uint64_t bit = b->anchors[j >> b->anchor_shift] + e.bit_off;
    __builtin_prefetch(index->buf + std::min(bit / 8, index->len - 1));
}

void golomb_index_free(golomb_index *index) {
    if (!index)
        return;
    evl_free(index->buckets);
    evl_free(index->buf);
    evl_free(index);
}
