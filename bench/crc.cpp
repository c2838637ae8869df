// Throughput of the checksums on page-sized and larger buffers.

#include "runtime/evl_crc.h"
#include "runtime/evl_crc_internal.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times CRC functions over random bytes filled before the timed loop, so that only the checksum
// call is measured. Each result goes through DoNotOptimize, which keeps the compiler from dropping
// a call whose value is otherwise unused. Sizes come from the registered argument, except in the
// unaligned run, where the size is fixed.
std::vector<uint8_t> make_buffer(size_t n) {
    std::mt19937 rng(1);
    // The 64 spare bytes let a run start past the front: the unaligned one needs 3 + 4096 = 4099
    // of 4160 bytes.
    std::vector<uint8_t> v(n + 64);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

void BM_crc32(benchmark::State &state) {
    size_t n = size_t(state.range(0));
    auto buf = make_buffer(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(evl_crc32(buf.data(), n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_crc32)->Arg(4096)->Arg(64)->Arg(512)->Arg(65536);

// A buffer that starts off an 8-byte boundary.
void BM_crc32_unaligned(benchmark::State &state) {
    auto buf = make_buffer(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(evl_crc32(buf.data() + 3, 4096));
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_crc32_unaligned);

void BM_crc32_table(benchmark::State &state) {
    size_t n = size_t(state.range(0));
    auto buf = make_buffer(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(evl_crc32c_table(0, buf.data(), n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
// The size matches one of BM_crc32's, so the two rates can be compared.
BENCHMARK(BM_crc32_table)->Arg(4096);

void BM_crc64(benchmark::State &state) {
    size_t n = size_t(state.range(0));
    auto buf = make_buffer(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(evl_crc64(0, buf.data(), n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_crc64)->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
