// Random bytes, machine facts, the compressibility test, UTF-8/UTF-16
// conversion and the temporary directory.

#include "runtime/evl_misc.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sys/random.h>
#include <sys/sysinfo.h>

// Stateless helpers that each work on the caller's arguments or ask the system, so calls need no
// order between them. Failures come back as values: a negated runtime number from the random
// source and the converters, 0 from the memory sizes, false from the compression test. The random
// source fills the buffer piece by piece and may leave it partly written on failure. The
// converters build their result in a local string and move it out at the end, so bad input leaves
// the caller's string as it was.
int evl_get_urandom(void *buf, size_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len) {
        // Large requests may return short; keep each call within one read.
        ssize_t n = getrandom(p, std::min<size_t>(len, 1u << 25), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -evl_errno_to_err(errno);
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}

uint64_t evl_phys_memory_size() {
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    // totalram counts units of mem_unit bytes, not bytes. It is widened first so that the product
    // is computed in 64 bits.
    return uint64_t(si.totalram) * si.mem_unit;
}

// Returns 0 when sysinfo fails. RAM and swap share the same unit, so they are added before
// scaling.
uint64_t evl_commit_limit() {
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    return (uint64_t(si.totalram) + uint64_t(si.totalswap)) * si.mem_unit;
}

bool lz4_data_compressible(const void *data, size_t len, double ratio) {
    constexpr size_t kSample = 64 * 1024;
    if (len == 0)
        return false;
    int sample = int(std::min(len, kSample));
    // With an output buffer of this size LZ4 has room even for data that grows when compressed.
    int bound = LZ4_compressBound(sample);
    auto *out = static_cast<char *>(evl_malloc(size_t(bound)));
    int zlen = LZ4_compress_default(static_cast<const char *>(data), out, sample, bound);
    evl_free(out);
    if (zlen <= 0)
        return false;
    // The difference is signed and goes negative when the sample grew, so such data fails even at
    // ratio 0.
    return double(sample - zlen) >= ratio * double(sample);
}

int evl_utf8_to_utf16(const char *s, size_t len, std::u16string *out) {
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    std::u16string r;
    // Enough for any input: sequences of one to three bytes give one unit and four bytes give two,
    // so units never outnumber bytes.
    r.reserve(len);
    size_t i = 0;
    while (i < len) {
        uint32_t b = p[i];
        if (b < 0x80) {
            r.push_back(char16_t(b));
            i++;
            continue;
        }
        // need is the number of continuation bytes, and min the smallest code point that calls for
        // a sequence of this length.
        size_t need;
        uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            need = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return -EVL_EINVAL;  // continuation byte or 0xF8..0xFF
        }
        // Compares what is left instead of computing i + need. With a three-byte lead and two
        // bytes left, 2 <= 2 rejects it before anything past the end is read.
        if (len - i <= need)
            return -EVL_EINVAL;  // truncated
        for (size_t k = 1; k <= need; k++) {
            uint32_t c = p[i + k];
            if ((c & 0xC0) != 0x80)
                return -EVL_EINVAL;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // C0 80, for instance, decodes to 0, which is below min 0x80, and is refused; each code
        // point thus has one accepted encoding.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return -EVL_EINVAL;  // overlong, out of range or a surrogate
        if (cp < 0x10000) {
            r.push_back(char16_t(cp));
        } else {
            // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            r.push_back(char16_t(0xD800 + (cp >> 10)));
            r.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        }
        i += need + 1;
    }
    *out = std::move(r);
    return 0;
}

int evl_utf16_to_utf8(const char16_t *s, size_t len, std::string *out) {
    std::string r;
    // Only a starting size: one unit can need three bytes, and the string then grows.
    r.reserve(len);
    for (size_t i = 0; i < len; i++) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Refuses a low surrogate that comes first and a high one without a low one after it.
            // The length test stands before the reads of s[i + 1].
            if (cp >= 0xDC00 || i + 1 >= len || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return -EVL_EINVAL;  // unpaired surrogate
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
            // i++ then skips the low half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
            i++;
        }
        if (cp < 0x80) {
            r.push_back(char(cp));
        } else if (cp < 0x800) {
            r.push_back(char(0xC0 | (cp >> 6)));
            r.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            r.push_back(char(0xE0 | (cp >> 12)));
            r.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            r.push_back(char(0xF0 | (cp >> 18)));
            r.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            r.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    *out = std::move(r);
    return 0;
}

std::string evl_get_temp_dir() {
    const char *env = getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    // "/var/tmp//" becomes "/var/tmp"; the size test keeps a lone "/" from turning into an empty
    // string. Whether the directory exists is not checked.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}
