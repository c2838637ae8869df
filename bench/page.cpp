// Pages: verification, single-bit repair, page-cache lookups and the pool.

#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_log.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Held in 64 bits so that products such as i * P are computed in 64 bits too.
constexpr uint64_t P = AR_PAGE_SIZE;

// Builds a page of random bytes under a valid 8-byte header: 'A', the type, two zero bytes, then
// the checksum in bytes 4 to 7.
std::vector<uint8_t> make_page(uint8_t type, uint32_t seed) {
    std::vector<uint8_t> p(AR_PAGE_SIZE);
    std::mt19937 rng(seed);
    for (auto &b : p)
        b = uint8_t(rng());
    p[0] = 'A';
    p[1] = type;
    p[2] = p[3] = 0;
    // The checksum covers the whole page, its own field included, so the field must be zero while
    // it is computed.
    memset(&p[4], 0, 4);
    uint32_t crc = evl_crc32(p.data(), p.size());
    // Stored most significant byte first: 0x11223344 becomes 11 22 33 44.
    for (int i = 0; i < 4; i++)
        p[4 + i] = uint8_t(crc >> (24 - 8 * i));
    return p;
}

// Repair lines are logged at error level: keep them out of the figures.
struct quiet_log {
    // The empty lambda drops each line for as long as the object lives. The destructor passes an
    // empty sink and does not bring back one that was set earlier.
    quiet_log() { evl_log_set_sink([](int, const std::string &) {}); }
    ~quiet_log() { evl_log_set_sink({}); }
};

void BM_page_verify_valid(benchmark::State &state) {
    auto p = make_page(AR_PAGE_TYPE_LSM_LEAF, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(ar_page_verify(p.data(), p.size(), 0, true));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(P));
}
BENCHMARK(BM_page_verify_valid);

// One flipped bit at a random position outside the CRC field, repaired.
void BM_page_repair_one_bit(benchmark::State &state) {
    quiet_log q;
    auto p = make_page(AR_PAGE_TYPE_DATA, 2);
    std::mt19937 rng(3);
    // Positions are drawn ahead so that the generator stays out of the timed loop, which cycles
    // through them.
    std::vector<uint32_t> bits(4096);
    for (auto &b : bits) {
        // Bits 32 to 63 are bytes 4 to 7, the CRC field, and are drawn again.
        do
            b = rng() % (P * 8);
        while (b >= 32 && b < 64);
    }
    size_t i = 0;
    for (auto _ : state) {
        uint32_t bit = bits[i++ % bits.size()];
        // Bits count from the low end of each byte: bit 77 is byte 9, mask 0x20.
        p[bit / 8] ^= uint8_t(1u << (bit % 8));
        // A result of 1 is taken as repaired. The next iteration relies on it, because the same
        // buffer is reused and an unrepaired flip would add to the next one.
        if (ar_page_verify(p.data(), p.size(), 0, true) != 1)
            state.SkipWithError("not repaired");
    }
}
BENCHMARK(BM_page_repair_one_bit);

// The extremes: first payload byte, last byte, and a CRC-field bit.
void BM_page_repair_bit_at(benchmark::State &state) {
    quiet_log q;
    auto p = make_page(AR_PAGE_TYPE_DATA, 4);
    uint32_t bit = uint32_t(state.range(0));
    for (auto _ : state) {
        p[bit / 8] ^= uint8_t(1u << (bit % 8));
        if (ar_page_verify(p.data(), p.size(), 0, true) != 1)
            state.SkipWithError("not repaired");
    }
}
// Bit 0 lies in the first header byte, 40 in byte 5 inside the CRC field, 64 in byte 8 just after
// it, and P * 8 - 1 is the top bit of the last byte.
BENCHMARK(BM_page_repair_bit_at)->Arg(0)->Arg(40)->Arg(64)->Arg(P * 8 - 1);

// Two flipped bits: rejected.
void BM_page_reject_two_bits(benchmark::State &state) {
    auto p = make_page(AR_PAGE_TYPE_DATA, 5);
    // Damaged once, ahead of the loop: bit 0 of byte 100 and bit 2 of byte 3000.
    p[100] ^= 1;
    p[3000] ^= 4;
    for (auto _ : state)
        benchmark::DoNotOptimize(ar_page_verify(p.data(), p.size(), 0, true));
}
BENCHMARK(BM_page_reject_two_bits);

// A private cache holding `n` written pages of one file.
struct filled_cache {
    ar_page_cache cache;
    // Reference taken in the constructor and held until the destructor.
    ar_file_page_index *fpi;

    explicit filled_cache(uint64_t n) {
        ar_page_cache_init(&cache);
        // Leaves 64 pages of headroom over the fill: 1088 pages for n = 1024.
        cache.size_limit = (n + 64) * P;
        fpi = ar_file_page_index_get_by_name(&cache, "/bench/a.zepx");
        for (uint64_t i = 0; i < n; i++) {
            ar_page *p = nullptr;
            (void)ar_page_alloc(fpi, &p, 1);
            p->type = AR_PAGE_TYPE_LSM_LEAF;
            // Page i sits at i * P, the formula the benchmarks use to compute offsets that hit.
            p->offset = i * P;
            ar_page_fill_header(p);
            // Start and done are called back to back with no actual file write between them.
            ar_page_cache_io_start(p, true);
            ar_page_cache_io_done(p);
            // Gives up the reference from the allocation, so the filled pages end up unreferenced.
            ar_page_put(p);
        }
    }
    ~filled_cache() {
        // The index belongs to the cache, so its reference goes back before the cache is freed.
        ar_file_page_index_put(fpi);
        ar_page_cache_free(&cache);
    }
};

// Lookup hit of an unreferenced page (off the LRU list) and its put.
void BM_page_cache_lookup_hit_lru(benchmark::State &state) {
    uint64_t n = uint64_t(state.range(0));
    filled_cache fc(n);
    std::mt19937 rng(6);
    std::vector<uint64_t> offs(8192);
    // Offsets stay below n * P, so each one names a filled page. With n = 65536 the 8192 entries
    // touch at most an eighth of the pages.
    for (auto &o : offs)
        o = (rng() % n) * P;
    size_t i = 0;
    for (auto _ : state) {
        ar_page *p = ar_page_cache_lookup(fc.fpi, offs[i++ % offs.size()]);
        // Dropping the only reference makes the page unreferenced again, so a later lookup of it
        // takes the same path.
        ar_page_put(p);
    }
}
BENCHMARK(BM_page_cache_lookup_hit_lru)->Arg(1024)->Arg(65536);

// Lookup hit of a page someone else holds, and its put.
void BM_page_cache_lookup_hit_in_use(benchmark::State &state) {
    uint64_t n = uint64_t(state.range(0));
    filled_cache fc(n);
    // One reference per page is kept across the timed loop, so the put in there is never the last
    // one.
    std::vector<ar_page *> held;
    for (uint64_t i = 0; i < n; i++)
        held.push_back(ar_page_cache_lookup(fc.fpi, i * P));
    std::mt19937 rng(7);
    std::vector<uint64_t> offs(8192);
    for (auto &o : offs)
        o = (rng() % n) * P;
    size_t i = 0;
    for (auto _ : state) {
        ar_page *p = ar_page_cache_lookup(fc.fpi, offs[i++ % offs.size()]);
        ar_page_put(p);
    }
    // Must run before fc goes out of scope, since its destructor frees the cache these pages
    // belong to.
    for (ar_page *p : held)
        ar_page_put(p);
}
BENCHMARK(BM_page_cache_lookup_hit_in_use)->Arg(1024)->Arg(65536);

void BM_page_cache_lookup_miss(benchmark::State &state) {
    filled_cache fc(1024);
    // The fill ends at 1024 * P, below this start for pages smaller than 1 MiB. The offset
    // advances before each lookup, so no offset is asked for twice.
    uint64_t off = 1u << 30;
    for (auto _ : state)
        benchmark::DoNotOptimize(ar_page_cache_lookup(fc.fpi, off += P));
}
BENCHMARK(BM_page_cache_lookup_miss);

// One page from the pool and back.
void BM_page_pool_alloc_free(benchmark::State &state) {
    ar_page_cache cache;
    ar_page_cache_init(&cache);
    ar_file_page_index *fpi = ar_file_page_index_get_by_name(&cache, "/bench/pool.zepx");
    for (auto _ : state) {
        ar_page *p = nullptr;
        (void)ar_page_alloc(fpi, &p, 1);
        // The page goes straight back, with no header filled and no I/O marked, leaving just the
        // allocation and release to be timed.
        ar_page_put(p);
    }
    ar_file_page_index_put(fpi);
    ar_page_cache_free(&cache);
}
BENCHMARK(BM_page_pool_alloc_free);

// 64 pages at once and back.
void BM_page_pool_alloc_free_64(benchmark::State &state) {
    ar_page_cache cache;
    ar_page_cache_init(&cache);
    ar_file_page_index *fpi = ar_file_page_index_get_by_name(&cache, "/bench/pool.zepx");
    ar_page *pages[64];
    for (auto _ : state) {
        (void)ar_page_alloc(fpi, pages, 64);
        // All 64 go back before the next iteration overwrites the pointers.
        for (ar_page *p : pages)
            ar_page_put(p);
    }
    // Counts pages and not batches, so the item rate can be set against the single-page case.
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
    ar_file_page_index_put(fpi);
    ar_page_cache_free(&cache);
}
BENCHMARK(BM_page_pool_alloc_free_64);

}  // namespace

BENCHMARK_MAIN();
