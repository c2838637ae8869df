// Encryption and decryption throughput of the built-in crypto engine on
// segment-sized (256 KiB) buffers, one benchmark pair per algorithm.

#include <zepx/ar_encr.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times the engine's encrypt and decrypt calls on random plaintext. Each run makes a key for the
// algorithm number given as its argument, sizes the output from that key's overhead, loops, and
// frees the key at the end. If key generation fails, that run is skipped with an error before
// anything is timed.
constexpr size_t k_len = 256 * 1024;

// Indexed by algorithm number, so the order matters: argument 5 is labelled aes-128-gcm.
const char *const k_names[] = {"none",     "aes-128-cbc", "aes-192-cbc", "aes-256-cbc",
                               "gost2015", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};

std::vector<uint8_t> make_buffer(size_t n) {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

void BM_encrypt(benchmark::State &state) {
    const ar_encr_engine *e = get_openssl_engine();
    uint8_t alg = uint8_t(state.range(0));
    crypto_key *key = nullptr;
    if (e->generate_key(0, &key, alg) != 0) {
        state.SkipWithError("algorithm not available");
        return;
    }
    state.SetLabel(k_names[alg]);
    auto plain = make_buffer(k_len);
    std::vector<uint8_t> out(k_len + size_t(e->get_overhead(key)));
    for (auto _ : state)
        benchmark::DoNotOptimize(e->encrypt(0, key, out.data(), plain.data(), uint32_t(k_len)));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_len));
    e->free_key(key);
}

void BM_decrypt(benchmark::State &state) {
    const ar_encr_engine *e = get_openssl_engine();
    uint8_t alg = uint8_t(state.range(0));
    crypto_key *key = nullptr;
    if (e->generate_key(0, &key, alg) != 0) {
        state.SkipWithError("algorithm not available");
        return;
    }
    state.SetLabel(k_names[alg]);
    auto plain = make_buffer(k_len);
    std::vector<uint8_t> enc(k_len + size_t(e->get_overhead(key))), out(enc.size());
    // Encrypting once outside the loop leaves only decryption in the timing; the returned length n
    // is the input size for decrypt.
    int n = e->encrypt(0, key, enc.data(), plain.data(), uint32_t(k_len));
    for (auto _ : state)
        benchmark::DoNotOptimize(e->decrypt(0, key, out.data(), enc.data(), uint32_t(n)));
    // Counts plaintext bytes rather than n, so the rate compares directly with BM_encrypt.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_len));
    e->free_key(key);
}

}  // namespace

// Both ends are included: 0 (none) is left out, and 7 is the last index of k_names.
BENCHMARK(BM_encrypt)->DenseRange(1, 7);
BENCHMARK(BM_decrypt)->DenseRange(1, 7);

BENCHMARK_MAIN();
