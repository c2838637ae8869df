// Membership tests of Golomb-coded sets shaped like the dedup map's filters:
// hashes spread evenly over 256 times the set's size. Tests of absent values
// in one set, and a positioning's worth of tests over five sets (the levels
// of a 10-million-key map) with their reads started together.

#include "index/golomb.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

struct index_deleter {
    void operator()(golomb_index *i) const { golomb_index_free(i); }
};
using index_ptr = std::unique_ptr<golomb_index, index_deleter>;

index_ptr make_set(uint64_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v(n);
    for (auto &x : v)
        x = rng() % (n * 256);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    golomb_ctx ctx;
    golomb_init_encode_ctx(&ctx);
    uint64_t last = 0;
    for (uint64_t x : v) {
        golomb_encode_mod256(&ctx, x - last);
        last = x;
    }
    golomb_fini_encode_ctx(&ctx);
    return index_ptr(golomb_index_create(&ctx, v.size(), 128));
}

void BM_golomb_find(benchmark::State &state) {
    const uint64_t n = uint64_t(state.range(0));
    index_ptr set = make_set(n, 1);
    std::mt19937_64 rng(2);
    uint64_t hits = 0;
    for (auto _ : state)
        hits += uint64_t(golomb_index_find_mod256(set.get(), rng() % (n * 256)));
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["bytes/value"] = double(golomb_index_mem_size(set.get())) / double(set->nr);
}
BENCHMARK(BM_golomb_find)->Arg(6000)->Arg(660000)->Arg(4500000);

// One absent hash tested against five sets, as a lookup in five disk levels.
void BM_golomb_find_levels(benchmark::State &state) {
    const uint64_t sizes[] = {6212, 663401, 2418191, 2418220, 4493976};
    std::vector<index_ptr> sets;
    for (uint64_t i = 0; i < std::size(sizes); i++)
        sets.push_back(make_set(sizes[i], 10 + i));
    std::mt19937_64 rng(3);
    uint64_t hits = 0;
    for (auto _ : state) {
        uint64_t h = rng() >> 24;  // 40 bits
        uint64_t v[std::size(sizes)];
        for (size_t i = 0; i < sets.size(); i++) {
            v[i] = uint64_t((unsigned __int128)h * (sizes[i] * 256) >> 40);
            golomb_index_prefetch(sets[i].get(), v[i]);
        }
        for (size_t i = 0; i < sets.size(); i++)
            golomb_index_prefetch_code(sets[i].get(), v[i]);
        for (size_t i = 0; i < sets.size(); i++)
            hits += uint64_t(golomb_index_find_mod256(sets[i].get(), v[i]));
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_golomb_find_levels);

}  // namespace

BENCHMARK_MAIN();
