// Path order of item names: comparisons per second on realistic paths.
//
// The paths come from a generated file tree: home directories, projects
// with source trees, photo folders, mail stores, a few names with escapes
// and non-ASCII characters. Three access patterns: neighbours in sorted
// order (long shared prefixes, as in merges and scans), random pairs among
// the keys of one page, and binary searches over 8192 names (as in tree
// lookups, cache misses included). The name-map key compare and the
// plain byte order are measured beside them.

#include "index/lsm_name_map.h"

#include "runtime/evl_alloc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

const char *const dir_words[] = {"src", "include", "lib", "docs", "test", "build", "Documents", "Photos",
                                 "Music", "Projects", "node_modules", "Downloads", "Desktop", ".config",
                                 "Mail", "Archive", "2021", "2022", "2023", "Übersicht", "Résumés", "backup"};
const char *const file_stems[] = {"main", "README", "index", "utils", "Makefile", "config", "notes", "report",
                                  "IMG_", "DSC", "invoice", "Budget", "photo", "draft", "Thèse", "data"};
const char *const file_exts[] = {".c", ".h", ".cpp", ".txt", ".md", ".JPG", ".jpg", ".pdf", ".docx",
                                 ".json", ".xml", "", ".eml", ".png", ".tar.gz"};

std::vector<std::string> make_paths(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::string> paths;
    paths.reserve(n);
    std::vector<std::string> dirs = {"home/alice", "home/bob", "home/carol/work", "srv/share/Team"};
    while (paths.size() < n) {
        // Grow the tree: new directories under existing ones, files in them.
        if (rng() % 8 == 0 || dirs.size() < 50) {
            const std::string &parent = dirs[rng() % dirs.size()];
            if (std::count(parent.begin(), parent.end(), '/') < 9) {
                std::string d = parent + "/" + dir_words[rng() % std::size(dir_words)];
                if (rng() % 3 == 0)
                    d += "_" + std::to_string(rng() % 100);
                dirs.push_back(d);
            }
        }
        const std::string &dir = dirs[rng() % dirs.size()];
        std::string stem = file_stems[rng() % std::size(file_stems)];
        char num[16];
        snprintf(num, sizeof num, "%04u", unsigned(rng() % 10000));
        std::string f = dir + "/" + stem + (rng() % 2 ? num : "") + file_exts[rng() % std::size(file_exts)];
        if (rng() % 50 == 0)
            f = dir + "/" + stem + "\\/" + num;  // a name holding an escaped '/'
        paths.push_back(std::move(f));
    }
    return paths;
}

// A sorted run of names packed into one buffer, as the keys of a few tree
// pages lie in memory while a lookup or a merge compares them: the figure
// is the comparison's own cost, not the cache misses of scattered strings.
struct corpus {
    std::string arena;
    std::vector<ar_name> names;  // in sorted order
    corpus() {
        auto all = make_paths(200000);
        std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
            ar_name x = {const_cast<char *>(a.data()), uint32_t(a.size())};
            ar_name y = {const_cast<char *>(b.data()), uint32_t(b.size())};
            return ar_paths_cmp(&x, &y) < 0;
        });
        const size_t run = 8192, from = all.size() / 3;
        std::vector<size_t> offsets;
        for (size_t i = from; i < from + run; i++) {
            offsets.push_back(arena.size());
            arena += all[i];
        }
        for (size_t i = 0; i < run; i++)
            names.push_back({arena.data() + offsets[i], uint32_t(all[from + i].size())});
    }
};

const corpus &paths() {
    static const corpus c;
    return c;
}

constexpr size_t BATCH = 4096;

// Neighbours in sorted order, walked in order as a merge or a scan does;
// or random pairs inside groups of 64 consecutive names, the keys of about
// one tree page, as a search inside a page does.
std::vector<std::pair<size_t, size_t>> pairs_of(bool neighbours) {
    const size_t n = paths().names.size();
    std::mt19937_64 rng(7);
    std::vector<std::pair<size_t, size_t>> pairs(1 << 16);
    for (size_t k = 0; k < pairs.size(); k++) {
        size_t i = k % (n - 1);
        if (neighbours) {
            pairs[k] = {i, i + 1};
        } else {
            size_t base = i & ~size_t(63);
            pairs[k] = {base + rng() % 64, base + rng() % 64};
        }
    }
    return pairs;
}

void run_pairs(benchmark::State &state, bool neighbours, int (*cmp)(const ar_name *, const ar_name *)) {
    const auto &names = paths().names;
    auto pairs = pairs_of(neighbours);
    size_t at = 0;
    for (auto _ : state) {
        int sum = 0;
        for (size_t k = 0; k < BATCH; k++, at = (at + 1) & (pairs.size() - 1))
            sum += cmp(&names[pairs[at].first], &names[pairs[at].second]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * BATCH));
}

void BM_paths_cmp_neighbours(benchmark::State &state) { run_pairs(state, true, ar_paths_cmp); }
BENCHMARK(BM_paths_cmp_neighbours);

void BM_paths_cmp_page_pairs(benchmark::State &state) { run_pairs(state, false, ar_paths_cmp); }
BENCHMARK(BM_paths_cmp_page_pairs);

void BM_name_cmp_plain_neighbours(benchmark::State &state) { run_pairs(state, true, ar_name_cmp_plain); }
BENCHMARK(BM_name_cmp_plain_neighbours);

// Binary searches for stored names: about 17 comparisons each, from random
// pairs at the top to neighbours at the bottom.
void BM_paths_cmp_binary_search(benchmark::State &state) {
    const auto &names = paths().names;
    std::mt19937_64 rng(3);
    std::vector<size_t> probes(1 << 12);
    for (auto &p : probes)
        p = rng() % names.size();
    int64_t comparisons = 0;
    size_t at = 0;
    for (auto _ : state) {
        const ar_name *probe = &names[probes[at++ & (probes.size() - 1)]];
        size_t lo = 0, hi = names.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            comparisons++;
            if (ar_paths_cmp(&names[mid], probe) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        benchmark::DoNotOptimize(lo);
    }
    state.SetItemsProcessed(comparisons);
}
BENCHMARK(BM_paths_cmp_binary_search);

// The name map's compare callback on stored keys (decode, path order,
// slice id).
void BM_name_key_cmp_neighbours(benchmark::State &state) {
    const auto &names = paths().names;
    std::vector<lsm_key *> keys;
    std::mt19937_64 rng(5);
    for (const auto &n : names)
        keys.push_back(lsm_alloc_item_name_key(uint32_t(rng() % 100), &n));
    auto pairs = pairs_of(true);
    size_t at = 0;
    for (auto _ : state) {
        int sum = 0;
        for (size_t k = 0; k < BATCH; k++, at = (at + 1) & (pairs.size() - 1))
            sum += ar_name_cmp_fn(keys[pairs[at].first], keys[pairs[at].second]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * BATCH));
    for (auto *k : keys)
        evl_free(k);
}
BENCHMARK(BM_name_key_cmp_neighbours);

}  // namespace

BENCHMARK_MAIN();
