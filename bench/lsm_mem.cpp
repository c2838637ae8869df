// In-memory trees and coded sets: insertion, lookup and membership costs.

#include "index/golomb.h"
#include "index/lsm_mem.h"
#include "runtime/evl_alloc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The seed is fixed, so two calls with the same length yield the same byte stream and the shorter
// result is a prefix of the longer. Bytes span the full range, zero included, so a key's extent
// comes from its size and not from a terminator.
std::vector<std::string> make_keys(size_t n, size_t len) {
    std::mt19937_64 rng(1);
    std::vector<std::string> keys(n, std::string(len, 0));
    for (auto &k : keys)
        for (auto &c : k)
            c = char(rng());
    return keys;
}

// Borrows the string's bytes without copying, so the string must outlive the key and must not be
// resized meanwhile. The const_cast only fits the non-const data pointer.
lsm_key K(const std::string &s) { return {reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), uint32_t(s.size()), 0}; }

// A c0-sized batch of random 16-byte keys with 32-byte values.
void BM_rb_add(benchmark::State &state) {
    auto keys = make_keys(size_t(state.range(0)), 16);
    std::string v(32, 'v');
    lsm_key val = K(v);
    for (auto _ : state) {
        // Built and freed inside the timed loop, so each iteration starts from an empty tree and
        // the figure includes setup and teardown.
        lsm_mem_tree mt;
        lsm_mem_tree_init(&mt, LSM_MEM_RB, nullptr);
        for (const auto &k : keys) {
            lsm_key key = K(k);
            lsm_mem_tree_add(&mt, &key, &val);
        }
        lsm_mem_tree_free(&mt);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_rb_add)->Arg(1000)->Arg(50000);

void BM_rb_walk(benchmark::State &state) {
    auto keys = make_keys(size_t(state.range(0)), 16);
    lsm_mem_tree mt;
    lsm_mem_tree_init(&mt, LSM_MEM_RB, nullptr);
    // The walk reads keys only, so a zeroed value is enough.
    lsm_key val = {};
    for (const auto &k : keys) {
        lsm_key key = K(k);
        lsm_mem_tree_add(&mt, &key, &val);
    }
    for (auto _ : state) {
        lsm_mem_node n;
        uint64_t sum = 0;
        for (int r = lsm_mem_node_first(&mt, &n); r; r = lsm_mem_node_next(&n))
            sum += n.key.data[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    lsm_mem_tree_free(&mt);
}
BENCHMARK(BM_rb_walk)->Arg(50000);

// Lookups in a sorted array of fixed 9-byte keys (400: a decoded page),
// unsealed (second argument 0) or sealed as the page loader leaves it.
void BM_array_lookup_ge(benchmark::State &state) {
    auto keys = make_keys(size_t(state.range(0)), 9);
    // std::string compares chars as unsigned, so this is plain byte order: 0x80 sorts after 0x7f.
    // The array below is filled in that order.
    std::sort(keys.begin(), keys.end());
    auto *mt = static_cast<lsm_mem_tree *>(evl_malloc(sizeof(lsm_mem_tree)));
    arr_mem_tree_init(mt, 9, 0, nullptr);
    lsm_key val = {};
    for (const auto &k : keys) {
        lsm_key key = K(k);
        lsm_mem_tree_add(mt, &key, &val);
    }
    // Sealing returns the pointer to use from here on, for the lookups and the final delete.
    if (state.range(1))
        mt = arr_mem_tree_seal(mt);
    // Same seed and length as the keys: with 100000 keys all 1024 probes are stored keys, with 400
    // only the first 400 are drawn from them.
    auto probes = make_keys(1024, 9);
    size_t i = 0;
    for (auto _ : state) {
        lsm_key key = K(probes[i++ % probes.size()]);
        lsm_mem_node n;
        benchmark::DoNotOptimize(lsm_mem_tree_lookup_ge(mt, &key, &n));
    }
    lsm_mem_tree_delete(mt);
}
BENCHMARK(BM_array_lookup_ge)->ArgsProduct({{400, 100000}, {0, 1}});

// Membership tests in a filter-shaped set: deltas averaging 256, step 128.
void BM_golomb_index_find(benchmark::State &state) {
    std::mt19937_64 rng(2);
    golomb_ctx ctx;
    golomb_init_encode_ctx(&ctx);
    uint64_t n = uint64_t(state.range(0)), max = 0;
    for (uint64_t i = 0; i < n; i++) {
        // Ranges over 1..511 with mean 256; never zero, so the running sums strictly increase.
        uint64_t d = 1 + rng() % 511;
        golomb_encode_mod256(&ctx, d);
        max += d;
    }
    golomb_fini_encode_ctx(&ctx);
    golomb_index *index = golomb_index_create(&ctx, n, 128);
    // Draws from 0..max-1, so with deltas averaging 256 about one probe in 256 is a member. The
    // cost of rng() is part of the figure.
    for (auto _ : state)
        benchmark::DoNotOptimize(golomb_index_find_mod256(index, rng() % max));
    golomb_index_free(index);
}
BENCHMARK(BM_golomb_index_find)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
