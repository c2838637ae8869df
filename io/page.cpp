// Page format: header, CRC check with single-bit repair, diagnosis, JSON and
// dumps; descriptors and their references.
#include "io/page.h"

#include "io/archive_io.h"
#include "io/be_codec.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// ---- Single-bit syndromes ------------------------------------------------------
//
// CRC-32C is affine: for messages of one length, crc(m) ^ crc(m ^ e) depends
// on e only. The difference that one flipped bit at position i makes is a
// fixed syndrome; a table sorted by syndrome turns the search for the bit
// into one lookup. Bits of the CRC field are left out: they are zero in the
// computation.

struct crc_syndrome {
    uint32_t syndrome;
    // The largest position, 4096 * 8 - 1 = 32767, fits in 16 bits.
    uint16_t bit;  // byte * 8 + bit within the byte
};

constexpr uint32_t kCrc32cPolyReflected = 0x82F63B78u;

// Makes one entry per bit outside the CRC field. The CRC's initial value and final inversion
// cancel out in a difference, so the registers here start from the bare flipped bit.
std::vector<crc_syndrome> build_syndromes() {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        // 0u - (r & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // folded in only when a 1 is shifted out.
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ (kCrc32cPolyReflected & (0u - (r & 1)));
        table[i] = r;
    }
    std::vector<crc_syndrome> v;
    v.reserve((AR_PAGE_SIZE - AR_PAGE_CRC_SIZE) * 8);
    // The register after the flipped byte, then one zero byte per byte that
    // follows it: walk from the last byte to the first.
    uint32_t reg[8];
    for (int b = 0; b < 8; b++)
        reg[b] = table[1u << b];
    for (size_t p = AR_PAGE_SIZE; p-- > 0;) {
        // The CRC field gets no entries, yet the registers still step across it, because the
        // calculation feeds its four bytes as zeros. Skipping the step would give wrong syndromes
        // to the bytes in front of the field.
        bool in_crc = p >= AR_PAGE_OFF_CRC && p < AR_PAGE_OFF_CRC + AR_PAGE_CRC_SIZE;
        for (int b = 0; b < 8; b++) {
            if (!in_crc)
                v.push_back({reg[b], uint16_t(p * 8 + size_t(b))});
            reg[b] = (reg[b] >> 8) ^ table[reg[b] & 0xFF];
        }
    }
    // The order is what lets syndrome_lookup bisect. At this length no two single-bit flips share
    // a CRC-32C syndrome, so there are no ties to settle.
    std::sort(v.begin(), v.end(),
              [](const crc_syndrome &a, const crc_syndrome &b) { return a.syndrome < b.syndrome; });
    return v;
}

// The table is built at the first lookup, so a process that meets no such mismatch never pays for
// it. Initialisation of a function-local static makes concurrent first callers wait for one build.
const std::vector<crc_syndrome> &syndromes() {
    static const std::vector<crc_syndrome> table = build_syndromes();
    return table;
}

// Position of the single flipped bit whose syndrome is `diff`, or -1.
int syndrome_lookup(uint32_t diff) {
    const auto &t = syndromes();
    auto it = std::lower_bound(t.begin(), t.end(), diff,
                               [](const crc_syndrome &s, uint32_t d) { return s.syndrome < d; });
    if (it == t.end() || it->syndrome != diff)
        return -1;
    return it->bit;
}

const uint8_t kZeroCrc[AR_PAGE_CRC_SIZE] = {};

// Serialises verification of one page's buffer between loops.
std::mutex g_parse_locks[64];

// Different pages can map to the same mutex, which costs only some waiting, but a holder must not
// lock a second page's entry. The cache's mutex is taken inside this one when ar_page_parse_header
// records an error, so the opposite order could deadlock.
std::mutex &parse_lock(const ar_page *page) {
    return g_parse_locks[(reinterpret_cast<uintptr_t>(page) >> 7) % 64];
}

}  // namespace

// ---- Header and checks -------------------------------------------------------

extern "C" ZEPX_API const char *pg_get_type_text(uint8_t type) {
    switch (type) {
    case AR_PAGE_TYPE_HDR: return "HDR";
    case AR_PAGE_TYPE_CI: return "CI";
    case AR_PAGE_TYPE_LSM_LEAF: return "LSM_LEAF";
    case AR_PAGE_TYPE_LSM_DIR: return "LSM_DIR";
    case AR_PAGE_TYPE_GOLOMB: return "GOLOMB";
    case AR_PAGE_TYPE_DATA: return "DATA";
    default: return "UNKNOWN";
    }
}

// Serves both nibbles of the state byte in ar_page_dump, which is why the value used only as a
// previous state has a letter too.
extern "C" ZEPX_API char ar_page_state_char(uint8_t state) {
    switch (state) {
    case AR_PAGE_NEW: return 'n';
    case AR_PAGE_IN_USE: return 'L';
    case AR_PAGE_ACTIVE: return 'A';
    case AR_PAGE_INACTIVE: return 'I';
    case AR_PAGE_DECOMMITTED: return 'D';
    case AR_PAGE_FREE_RESET: return 'd';
    case AR_PAGE_FREE: return 'f';
    case AR_PAGE_PREV_READ: return 'R';
    default: return '?';
    }
}

uint32_t ar_page_stored_crc(const void *buf) {
    return be32_get(static_cast<const uint8_t *>(buf) + AR_PAGE_OFF_CRC);
}

// Feeds the bytes before the field, four zeros, then the rest of the page. The result equals a CRC
// over the whole page with the field cleared, as ar_page_fill_header takes it, but the buffer is
// not written.
uint32_t ar_page_calc_crc(const void *buf) {
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t crc = evl_crc32(p, AR_PAGE_OFF_CRC);
    crc = evl_crc32up(crc, kZeroCrc, AR_PAGE_CRC_SIZE);
    return evl_crc32up(crc, p + AR_PAGE_HDR_SIZE, AR_PAGE_SIZE - AR_PAGE_HDR_SIZE);
}

// The type comes from the descriptor, so it must be set beforehand: a page written with type 0 is
// rejected by ar_page_verify.
void ar_page_prepare_header(ar_page *page) {
    evl_assert(page->buf);
    uint8_t *b = page->buf;
    b[AR_PAGE_OFF_MAGIC] = AR_PAGE_MAGIC;
    b[AR_PAGE_OFF_TYPE] = page->type.load(std::memory_order_relaxed);
    b[AR_PAGE_OFF_ORDER] = 0;
    b[AR_PAGE_OFF_ZERO] = 0;
    memset(b + AR_PAGE_OFF_CRC, 0, AR_PAGE_CRC_SIZE);
}

// The CRC covers the header too and counts its own field as zero, so the header has to be prepared
// first. Any later change to the buffer makes the stored value stale.
void ar_page_fill_header(ar_page *page) {
    ar_page_prepare_header(page);
    be32_put(page->buf + AR_PAGE_OFF_CRC, evl_crc32(page->buf, AR_PAGE_SIZE));
}

int ar_page_check_crc(void *buf, uint64_t offset) {
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t stored = ar_page_stored_crc(p);
    uint32_t calc = ar_page_calc_crc(p);
    if (stored == calc)
        return 0;
    uint32_t diff = stored ^ calc;
    // A flip inside the stored field shows up as that same single bit in the difference: stored
    // 0x00000010 against calculated 0 gives 0x10. The contents are then intact and only the field
    // is rewritten.
    if (std::popcount(diff) == 1) {
        evl_log(EVL_LOG_ERR, "pg at %llu bit flip in crc: read %08x should be %08x",
                (unsigned long long)offset, stored, calc);
        be32_put(p + AR_PAGE_OFF_CRC, calc);
        return 1;
    }
    int bit = syndrome_lookup(diff);
    if (bit < 0)
        return AR_E_CORRUPTED;
    // Position 83 means byte 10, bit 3, so the mask below is 0x08.
    size_t byte = size_t(bit) / 8;
    int shift = bit % 8;
    int old_value = (p[byte] >> shift) & 1;
    p[byte] ^= uint8_t(1u << shift);
    // The repair counts only if the recomputed CRC now equals the stored one. Otherwise the flip
    // is undone, so a failed check leaves the buffer as it was read.
    if (ar_page_calc_crc(p) != stored) {
        p[byte] ^= uint8_t(1u << shift);
        return AR_E_CORRUPTED;
    }
    evl_log(EVL_LOG_ERR, "pg at %llu fix %d->%d bit %d in byte #%x", (unsigned long long)offset,
            old_value, old_value ^ 1, shift, unsigned(byte));
    return 1;
}

// Returns 0 for a good page, 1 for a good page after a repair and a negative code on failure, so
// callers must test for r < 0 and not for nonzero. Without check_crc only the header bytes are
// judged and nothing is modified.
extern "C" ZEPX_API int ar_page_verify(void *buf, size_t len, uint64_t offset, bool check_crc) {
    if (!buf || len < AR_PAGE_SIZE)
        return AR_E_INVALID;
    // The CRC goes first so that a flipped bit in the header is repaired
    // before the header is judged.
    int repaired = 0;
    if (check_crc) {
        repaired = ar_page_check_crc(buf, offset);
        if (repaired < 0)
            return repaired;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    // Type 0 must not pass, since ar_page_parse_header uses a cached type of 0 to mean that the
    // page is not verified yet.
    if (p[AR_PAGE_OFF_MAGIC] != AR_PAGE_MAGIC || p[AR_PAGE_OFF_TYPE] == 0 || p[AR_PAGE_OFF_ORDER] != 0)
        return AR_E_CORRUPTED;
    return repaired;
}

// Names the first problem found and never repairs, unlike ar_page_check_crc. Either output pointer
// may be null; both values are reported whatever the verdict.
extern "C" ZEPX_API const char *ar_page_diagnose(const void *buf, uint32_t *crc, uint32_t *calc_crc) {
    if (!buf) {
        evl_log(EVL_LOG_ERR, "ar_page_diagnose: no page given");
        if (crc)
            *crc = 0;
        if (calc_crc)
            *calc_crc = 0;
        return "Wrong magic";
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t stored = ar_page_stored_crc(p);
    uint32_t calc = ar_page_calc_crc(p);
    if (crc)
        *crc = stored;
    if (calc_crc)
        *calc_crc = calc;
    // This test has to precede the magic test, which would otherwise report a hole as "Wrong
    // magic" because its magic byte is 0.
    if (p[AR_PAGE_OFF_MAGIC] == 0 && stored == 0 && calc == AR_PAGE_HOLE_CRC)
        return "Hole";
    if (p[AR_PAGE_OFF_MAGIC] != AR_PAGE_MAGIC)
        return "Wrong magic";
    if (stored != calc)
        return "CRC mismatch";
    if (p[AR_PAGE_OFF_ORDER] != 0)
        return "Order mismatch";
    return "OK";
}

int ar_page_parse_header(ar_page *page, const ar_io *io, uint32_t io_nr, bool ignore_errors) {
    // Verification may rewrite the buffer to repair a bit, so two loops must not do it to one page
    // at the same time. A loop that waited here finds the recorded error or the cached type and
    // returns without repeating the CRC.
    std::lock_guard<std::mutex> g(parse_lock(page));
    if (int err = page->error.load(std::memory_order_acquire))
        return err;
    if (page->type.load(std::memory_order_relaxed))
        return 0;
    evl_assert(page->buf);
    int r = ar_page_verify(page->buf, AR_PAGE_SIZE, page->offset, true);
    if (r < 0) {
        ar_page_dump(EVL_LOG_ERR, io, page);
        evl_log(EVL_LOG_ERR, "io#%u: failed to verify page %llu: %d %s", io_nr,
                (unsigned long long)page->offset, r, ar_strerror(r));
        if (!ignore_errors) {
            ar_page_set_error(page, r);
            return r;
        }
    }
    // Read only after verification, because the repaired bit may have been in the type byte
    // itself. A repair result of 1 is reported to the caller as plain success.
    page->type.store(page->buf[AR_PAGE_OFF_TYPE], std::memory_order_relaxed);
    return 0;
}

// ---- Descriptors and references -----------------------------------------------

void ar_page_init(ar_file_page_index *fpi, ar_page *page, void *buf) {
    ar_page_cache *cache = fpi ? fpi->cache : ar_get_global_page_cache();
    page->offset = AR_PAGE_NO_OFFSET;
    page->type.store(0, std::memory_order_relaxed);
    // Only the low nibble changes: 0x82 becomes 0x81, so dumps can still tell that the page was
    // started for reading.
    page->state.store(uint8_t((page->state.load(std::memory_order_relaxed) & 0xF0) | AR_PAGE_NEW),
                      std::memory_order_relaxed);
    page->tag = 0;
    // Dropping the other flags includes AR_PAGE_ERR_COUNTED, so an error in the descriptor's next
    // use is counted afresh.
    page->flags.store(page->flags.load(std::memory_order_relaxed) & AR_PAGE_RESET,
                      std::memory_order_relaxed);
    page->error.store(0, std::memory_order_relaxed);
    page->refcnt.store(1, std::memory_order_relaxed);
    page->priv_size = 0;
    page->free_hook = nullptr;
    page->priv = nullptr;
    page->fpi = fpi;
    page->pool = &cache->pool;
    evl_co_event_signal(&page->read_done);
    page->buf = static_cast<uint8_t *>(buf);
    // A reused buffer may still hold an earlier page's header, and get_page_type falls back to the
    // buffer while the cached type is 0.
    if (page->buf)
        memset(page->buf, 0, AR_PAGE_HDR_SIZE);
}

extern "C" ZEPX_API ar_page *ar_page_get(ar_page *page) {
    if (!page) {
        evl_log(EVL_LOG_ERR, "ar_page_get: no page given");
        return nullptr;
    }
    uint32_t old = page->refcnt.fetch_add(1, std::memory_order_relaxed);
    // The limit is half the counter's range, so a runaway count is caught long before it could
    // wrap to 0.
    evl_assert(old < 0x7FFFFFFFu);
    return page;
}

extern "C" ZEPX_API void ar_page_put(ar_page *page) {
    if (!page)
        return;
    // Only the last reference needs the cache: the drop to 0 and a lookup's
    // revival from 0 both happen under its mutex.
    uint32_t c = page->refcnt.load(std::memory_order_relaxed);
    // A failed exchange reloads c, so the loop ends as soon as another thread brings the count
    // down to 1. A count of 3 drops to 2 here without the mutex; a count of 1 goes on to the
    // locked path.
    while (c > 1) {
        if (page->refcnt.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel))
            return;
    }
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    // One put too many (the page stays the cache's, so its count is there
    // to look at): refused, the count stays 0.
    if (page->refcnt.load(std::memory_order_relaxed) == 0) {
        evl_log(EVL_LOG_ERR, "ar_page_put: page at %llu has no reference left", (unsigned long long)page->offset);
        return;
    }
    // The count may have risen between the loop and the lock. If a lookup took it from 1 to 2, old
    // is 2 here and the page stays in use instead of joining the LRU lists.
    uint32_t old = page->refcnt.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1)
        ar_page_cache_add_lru_locked(cache, page);
}

// Takes the cache's mutex, which is not recursive; code that already holds it must call
// ar_page_set_error_locked.
void ar_page_set_error(ar_page *page, int code) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_set_error_locked(cache, page, code);
}

// The first error wins, and code 0 cannot clear it. The caller holds the cache's mutex, which
// protects the error counter and the index's list.
void ar_page_set_error_locked(ar_page_cache *cache, ar_page *page, int code) {
    if (code == 0 || page->error.load(std::memory_order_relaxed))
        return;
    // The release store pairs with the acquire load in ar_page_parse_header.
    page->error.store(code, std::memory_order_release);
    if (!(page->flags & AR_PAGE_ERR_COUNTED)) {
        page->flags |= AR_PAGE_ERR_COUNTED;
        cache->errors++;
    }
    // A page outside an index is counted but not listed. The link test matters because inserting a
    // node that is already linked would corrupt the list.
    if ((page->flags & AR_PAGE_INDEXED) && page->fpi && !page->err_link.is_linked())
        page->fpi->errors.push_back(*page);
}

// Gives no status: after it returns, a failed read shows only in the page's error field.
void ar_page_io_wait(ar_page *page) {
    evl_assert(page->refcnt.load(std::memory_order_relaxed) > 0);
    evl_assert(ar_page_state(page) == AR_PAGE_IN_USE || page->error.load(std::memory_order_relaxed));
    if (page->flags & AR_PAGE_READING)
        // Without a timeout it returns when the read is done.
        (void)evl_co_event_wait_timeout(&page->read_done, EVL_NO_TIMEOUT);
}

void ar_page_set_private(ar_page *page, void *priv, uint32_t size, ar_page_free_fn hook) {
    evl_assert(page->refcnt.load(std::memory_order_relaxed) > 0);
    // Size and hook are set before the pointer is published, so a reader that loads the pointer
    // with acquire order also sees them.
    page->priv_size = size;
    page->free_hook = hook;
    // Lookups check for the private data without the page's lock.
    std::atomic_ref<void *>(page->priv).store(priv, std::memory_order_release);
}

// A type taken from the buffer may not have been verified yet; only the cached one has been
// through ar_page_parse_header or was set by a writer.
uint8_t get_page_type(const ar_page *page) {
    if (uint8_t t = page->type.load(std::memory_order_relaxed))
        return t;
    evl_assert(page->buf);
    return page->buf[AR_PAGE_OFF_TYPE];
}

// ---- Dumps ---------------------------------------------------------------------------

const char *ar_page_vol_suffix(int level, char *buf, size_t size, const ar_io *io, uint64_t offset) {
    // Emptied first, so the result is a valid string when no position is found. The level is
    // tested before the locator is called, which spares disabled log lines the lookup.
    buf[0] = 0;
    ar_page_vol_locator fn = io ? io->vol_locator : nullptr;
    uint32_t vol;
    uint64_t vol_offs;
    if (io && fn && evl_log_lvl(level) && fn(io, offset, &vol, &vol_offs))
        evl_snprintf(buf, size, " in vol:%u:%llu", vol, (unsigned long long)vol_offs);
    return buf;
}

extern "C" ZEPX_API void ar_page_dump(int level, const ar_io *io, const ar_page *page) {
    if (!page || !evl_log_lvl(level))
        return;
    // Each atomic is loaded once, so the fields derived from it agree within the line. The three
    // loads are separate and may straddle a change made by another loop.
    uint8_t flags = page->flags.load(std::memory_order_relaxed);
    uint8_t type = page->type.load(std::memory_order_relaxed);
    uint8_t state = page->state.load(std::memory_order_relaxed);
    char vol[64];
    ar_page_vol_suffix(level, vol, sizeof(vol), io, page->offset);
    char desc[160];
    // The two state letters are the current, then the previous state: 0x82 prints "LR". Flags 0x1C
    // (indexed, read ahead, hit counted) print "i--A-", as a counted hit replaces the plain
    // read-ahead letter.
    evl_snprintf(desc, sizeof(desc), "page %u(%s) %llu%s %c%c %c%c%c%c%c ", type, pg_get_type_text(type),
                 (unsigned long long)page->offset, vol, ar_page_state_char(state & 0xF),
                 ar_page_state_char(state >> 4), (flags & AR_PAGE_INDEXED) ? 'i' : '-',
                 (flags & AR_PAGE_READING) ? 'r' : '-', (flags & AR_PAGE_WRITING) ? 'w' : '-',
                 (flags & AR_PAGE_RA_HIT) ? 'A' : (flags & AR_PAGE_READ_AHEAD) ? 'a' : '-',
                 (flags & AR_PAGE_RESET) ? 'd' : '-');
    char bufdesc[96] = "";
    char crcdesc[96] = "";
    if (page->buf) {
        // Shown beside the cached type because the two can differ, for instance before the page is
        // verified.
        uint8_t btype = page->buf[AR_PAGE_OFF_TYPE];
        evl_snprintf(bufdesc, sizeof(bufdesc), " | %p %u(%s)", static_cast<const void *>(page->buf), btype,
                     pg_get_type_text(btype));
        uint32_t crc, calc;
        const char *status = ar_page_diagnose(page->buf, &crc, &calc);
        if (crc == calc)
            evl_snprintf(crcdesc, sizeof(crcdesc), " %s crc=%08x", status, crc);
        else
            evl_snprintf(crcdesc, sizeof(crcdesc), " %s crc=%08x calc=%08x", status, crc, calc);
    }
    uint32_t nr = page->fpi ? page->fpi->file_nr : 0;
    evl_log(level, "ar#%u: %s%s%s", nr, desc, bufdesc, crcdesc);
}

// With close false the object is left without its brace, so that the caller can append more fields
// and end it. Nothing is written when an argument check fails.
extern "C" ZEPX_API int ar_page_hdr_json(char *out, size_t size, const ar_io *io, const void *buf,
                                         uint64_t offset, bool close) {
    if (!out || size == 0 || !buf)
        return 0;
    const auto *p = static_cast<const uint8_t *>(buf);
    char vol[64] = "";
    ar_page_vol_locator fn = io ? io->vol_locator : nullptr;
    uint32_t vol_idx;
    uint64_t vol_offs;
    if (io && fn && fn(io, offset, &vol_idx, &vol_offs))
        evl_snprintf(vol, sizeof(vol), ", \"vol\": %u, \"vol_offs\": %llu", vol_idx,
                     (unsigned long long)vol_offs);
    uint32_t crc, calc;
    const char *status = ar_page_diagnose(p, &crc, &calc);
    // The strings need no JSON escaping: type names and statuses are fixed literals without
    // quotes, and the volume part holds only numbers.
    return evl_snprintf(out, size,
                        "{\"offset\": %llu%s, \"type\": %u, \"type_text\": \"%s\", \"magic\": %u, "
                        "\"crc\": \"%08x\", \"calc_crc\": \"%08x\", \"status\": \"%s\"%s",
                        (unsigned long long)offset, vol, p[AR_PAGE_OFF_TYPE],
                        pg_get_type_text(p[AR_PAGE_OFF_TYPE]), p[AR_PAGE_OFF_MAGIC], crc, calc, status,
                        close ? "}" : "");
}

extern "C" ZEPX_API void ar_page_hdr_dump(int level, const ar_io *io, const void *buf, uint64_t offset) {
    // Tested before formatting, because the description computes a CRC over the whole page.
    if (!evl_log_lvl(level))
        return;
    char json[1024];
    ar_page_hdr_json(json, sizeof(json), io, buf, offset, true);
    evl_log(level, "%s", json);
}
