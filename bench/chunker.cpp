// Content-defined chunking throughput: ar_hb_chunk_size cutting a large
// random buffer held in a bufqueue (64 KiB pieces, as host writes arrive),
// on one core, with the default window, step and bits.

#include "content/item.h"
#include "runtime/bufqueue.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Cuts one shared random buffer into chunks, timing the whole pass: each iteration queues the
// buffer by reference in pieces, then asks for a chunk size, consumes that many bytes and advances
// the stream offset until the queue is empty. The fixed seed gives each run the same bytes, so
// rates stay comparable.
std::vector<uint8_t> make_buffer(size_t n) {
    std::mt19937_64 rng(1);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t x = rng();
        for (int k = 0; k < 8; k++)
            v[i + k] = uint8_t(x >> (8 * k));
    }
    return v;
}

void BM_hb_chunk_size(benchmark::State &state) {
    const size_t total = size_t(256) << 20;
    const size_t piece = size_t(state.range(0));
    const uint32_t step = uint32_t(state.range(1));
    static const std::vector<uint8_t> data = make_buffer(total);
    uint64_t chunks = 0;
    for (auto _ : state) {
        bufqueue q{};
        // The queue refers to data without owning it, so data must outlive it; 64 KiB pieces take
        // 4096 puts, 4 KiB pieces 65536.
        for (size_t pos = 0; pos < total; pos += piece)
            __bufqueue_put_reference(&q, data.data() + pos, std::min(piece, total - pos));
        uint64_t start = 0;
        while (bufqueue_len(&q)) {
            uint32_t n = ar_hb_chunk_size(&q, start, true, 4096, step, 6);
            benchmark::DoNotOptimize(n);
            bufqueue_consume(&q, n);
            start += n;
            chunks++;
        }
        bufqueue_fini(&q);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    // chunks adds up over all iterations, so the byte total is multiplied by the iteration count
    // too.
    state.counters["avg_chunk_KiB"] =
        benchmark::Counter(double(total) * double(state.iterations()) / 1024.0 / double(chunks));
}
BENCHMARK(BM_hb_chunk_size)->Args({65536, 4096})->Args({4096, 4096})->Args({65536, 512})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
