// CRC-32C and CRC-64/XZ.
//
// Both CRCs are reflected; the functions keep the raw register state
// internally (finished CRC xor all ones), which makes evl_crc32up(0, b) a
// fresh CRC and lets a finished result be continued.
//
// CRC-32C on x86-64 uses the SSE4.2 crc32 instruction. Its latency is three
// cycles at one per cycle throughput, so the buffer is cut into three blocks
// of equal length processed side by side; the block results are then joined
// with "zeros operators": appending n zero bytes to a raw state is a linear
// map (multiplication by x^(8n) mod P), tabulated per block length as four
// 256-entry tables. The tables are computed at compile time.

#include "runtime/evl_crc.h"
#include "runtime/evl_crc_internal.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the slicing tables assume little-endian loads");

namespace {

constexpr uint32_t kPoly32 = 0x82F63B78u;             // Castagnoli, reflected
constexpr uint64_t kPoly64 = 0xC96C5795D7870F42ull;   // ECMA-182, reflected

template <typename T>
using slice_tables = std::array<std::array<T, 256>, 8>;

template <typename T, T Poly>
constexpr slice_tables<T> make_slice_tables() {
    slice_tables<T> t{};
    for (unsigned b = 0; b < 256; b++) {
        T c = b;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ Poly : c >> 1;
        t[0][b] = c;
    }
    for (unsigned b = 0; b < 256; b++)
        for (int k = 1; k < 8; k++)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    return t;
}

constexpr slice_tables<uint32_t> kCrc32Tables = make_slice_tables<uint32_t, kPoly32>();
constexpr slice_tables<uint64_t> kCrc64Tables = make_slice_tables<uint64_t, kPoly64>();

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Raw-state slicing-by-8, shared by both widths.
template <typename T>
inline T slice8(const slice_tables<T> &t, T crc, const uint8_t *p, size_t len) {
    while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
        len--;
    }
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t w = load64(p) ^ crc;
        crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
              t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// a * b mod P in the reflected representation (bit 31 is x^0).
constexpr uint32_t multmodp(uint32_t a, uint32_t b) {
    if (a == 0)
        return 0;
    uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0)
                break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPoly32 : b >> 1;
    }
    return p;
}

// x^(8n) mod P.
constexpr uint32_t x8nmodp(size_t n) {
    uint32_t p = 1u << 31;   // x^0
    uint32_t sq = 1u << 23;  // x^8
    for (; n; n >>= 1) {
        if (n & 1)
            p = multmodp(p, sq);
        sq = multmodp(sq, sq);
    }
    return p;
}

using shift_table = std::array<std::array<uint32_t, 256>, 4>;

// Zeros operator for `n` bytes: shift(crc) = crc * x^(8n) mod P.
constexpr shift_table make_shift_table(size_t n) {
    shift_table t{};
    uint32_t op = x8nmodp(n);
    for (unsigned k = 0; k < 4; k++)
        for (unsigned b = 0; b < 256; b++)
            t[k][b] = multmodp(op, uint32_t(b) << (8 * k));
    return t;
}

[[maybe_unused]] inline uint32_t shift(const shift_table &t, uint32_t crc) {
    return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

// Block lengths of the three streams. kMid fits a 4 KiB page three times
// even when the buffer starts up to 7 bytes past an 8-byte boundary.
constexpr size_t kLong = 8192;
constexpr size_t kMid = 1360;
constexpr size_t kShort = 256;
static_assert(3 * kMid <= 4096 - 7 && kMid % 8 == 0 && kShort % 8 == 0 && kLong % 8 == 0);

[[maybe_unused]] constexpr shift_table kShiftLong = make_shift_table(kLong);
[[maybe_unused]] constexpr shift_table kShiftMid = make_shift_table(kMid);
[[maybe_unused]] constexpr shift_table kShiftShort = make_shift_table(kShort);

#if defined(__x86_64__)

// Consumes as many groups of three `block`-byte blocks as fit.
__attribute__((target("sse4.2"))) inline uint64_t hw_streams(uint64_t c0, const uint8_t *&p, size_t &len, size_t block,
                                                             const shift_table &t) {
    while (len >= 3 * block) {
        uint64_t c1 = 0, c2 = 0;
        const uint8_t *end = p + block;
        do {
            c0 = _mm_crc32_u64(c0, load64(p));
            c1 = _mm_crc32_u64(c1, load64(p + block));
            c2 = _mm_crc32_u64(c2, load64(p + 2 * block));
            p += 8;
        } while (p < end);
        c0 = shift(t, uint32_t(c0)) ^ c1;
        c0 = shift(t, uint32_t(c0)) ^ c2;
        p += 2 * block;
        len -= 3 * block;
    }
    return c0;
}

bool detect_hw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

#else

bool detect_hw() { return false; }

#endif

// Read by evl_crc32 before this file's initialisers ran it is false, which
// only selects the table path.
const bool g_crc32_hw = detect_hw();

}  // namespace

uint32_t evl_crc32c_table(uint32_t crc, const void *data, size_t len) {
    return ~slice8<uint32_t>(kCrc32Tables, ~crc, static_cast<const uint8_t *>(data), len);
}

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) uint32_t evl_crc32c_hw(uint32_t crc, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t c0 = uint32_t(~crc);
    while (len && (reinterpret_cast<uintptr_t>(p) & 7)) {
        c0 = _mm_crc32_u8(uint32_t(c0), *p++);
        len--;
    }
    c0 = hw_streams(c0, p, len, kLong, kShiftLong);
    c0 = hw_streams(c0, p, len, kMid, kShiftMid);
    c0 = hw_streams(c0, p, len, kShort, kShiftShort);
    for (; len >= 8; p += 8, len -= 8)
        c0 = _mm_crc32_u64(c0, load64(p));
    while (len--)
        c0 = _mm_crc32_u8(uint32_t(c0), *p++);
    return ~uint32_t(c0);
}

#else

uint32_t evl_crc32c_hw(uint32_t crc, const void *data, size_t len) { return evl_crc32c_table(crc, data, len); }

#endif

bool evl_crc32c_hw_available() { return g_crc32_hw; }

uint32_t evl_crc32up(uint32_t crc, const void *data, size_t len) {
    return g_crc32_hw ? evl_crc32c_hw(crc, data, len) : evl_crc32c_table(crc, data, len);
}

uint32_t evl_crc32(const void *data, size_t len) { return evl_crc32up(0, data, len); }

uint64_t evl_crc64(uint64_t crc, const void *data, size_t len) {
    return ~slice8<uint64_t>(kCrc64Tables, ~crc, static_cast<const uint8_t *>(data), len);
}
