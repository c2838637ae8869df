// Golomb-Rice coding with parameter 2^8, and indexed coded sets.

#include "index/golomb.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

void store_be64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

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
    store_be64(c->buf + c->used, w);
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
    c->acc = load_be64(c->buf + c->used);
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

uint32_t load_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// A reader for scans of a valid index: the next unread bits top-aligned in
// one register, refilled 32 bits at a time (past the end of the buffer it
// reads zeros, which a valid code never reaches).
struct scan_reader {
    const uint8_t *buf;
    uint64_t len;
    uint64_t pos;      // next byte to load, a multiple of 4
    uint64_t acc = 0;  // unread bits, top-aligned
    unsigned n = 0;    // bits in acc

    // REQUIRES: n < 32.
    void refill() {
        if (pos < len) {
            acc |= uint64_t(load_be32(buf + pos)) << (32 - n);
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
};

// golomb_find_mod256 over the group at byte `offset` of the index's buffer,
// after skipping `skip` bits of its first word.
int scan_group(const golomb_index *index, uint64_t offset, unsigned skip, uint64_t start, uint64_t target,
               uint64_t count) {
    scan_reader r{index->buf, index->len, offset};
    for (; skip; skip -= std::min(skip, 32u))
        r.take(std::min(skip, 32u));
    uint64_t sum = start;
    for (uint64_t i = 0; i < count && sum < target; i++) {
        if (r.n < 32)
            r.refill();
        unsigned ones = unsigned(std::countl_one(r.acc));
        if (ones < 8) {
            // The common short code: q, a zero-bit and r within 16 bits.
            sum += uint64_t(ones) << GOLOMB_RICE_BITS | (r.acc << (ones + 1)) >> (64 - GOLOMB_RICE_BITS);
            r.acc <<= ones + 1 + GOLOMB_RICE_BITS;
            r.n -= ones + 1 + GOLOMB_RICE_BITS;
            continue;
        }
        r.take(9);
        unsigned bits = 8 * unsigned(r.take(3) + 1);
        uint64_t q = bits <= 32 ? r.take(bits) : r.take(32) << (bits - 32) | r.take(bits - 32);
        sum += q << GOLOMB_RICE_BITS | r.take(GOLOMB_RICE_BITS);
    }
    return sum == target;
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
    evl_assert(len % 8 == 0);
    *ctx = {};
    ctx->buf = static_cast<uint8_t *>(const_cast<void *>(buf));
    ctx->cap = len;
}

uint64_t golomb_decode_mod256(golomb_ctx *ctx) {
    uint64_t v;
    if (!decode_one(ctx, &v))
        evl_bug("golomb: no valid code at byte %llu of %llu", (unsigned long long)ctx->used,
                (unsigned long long)ctx->cap);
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
    evl_assert(step > 0);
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
    *ctx = {};
    return index;
}

int golomb_index_find_mod256(const golomb_index *index, uint64_t value) {
    uint32_t groups = index->nr_groups;
    if (groups == 0)
        return 0;
    uint32_t g = find_group(index, value);
    const golomb_index_entry &e = index->entries[g];
    uint64_t count = index->step;
    if (g + 1 == groups) {
        count = index->nr - uint64_t(g) * index->step;
        evl_assert(count <= index->step);
    }
    return scan_group(index, e.offset, e.unread ? 64u - e.unread : 0u, e.base, value, count);
}

void golomb_index_free(golomb_index *index) {
    if (!index)
        return;
    evl_free(index->buf);
    evl_free(index);
}
