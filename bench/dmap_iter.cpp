// Data map range view: pieces per second over one stream of 100,000
// extents whose overlapping writes cut each other into pieces (70,000
// sequential 64 KiB writes of slice 1, then 30,000 rewrites of slice 2 at
// random places, every tenth over a whole first write), with the
// map merged to disk levels and cached (warm), and again with a newer slice
// still in the in-memory level.
//
// Walks over the whole stream: plain (data pieces only), with hole filling
// (as a stream read walks it), and with a retired callback (as the removal
// of invisible extents walks it; the 3,000 first writes that never show are
// retired); and, for comparison, the inner LSM iterator alone over the same
// keys.
//
// Usage: bench_dmap_iter [benchmark flags]. The map's file lives in
// "benchdata" beside the program and is deleted afterwards.

#include "index/lsm.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/evl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

namespace {

constexpr uint64_t kStream = 42;
constexpr uint32_t kBase = 70000;     // slice 1: sequential 64 KiB writes
constexpr uint32_t kOverlay = 30000;  // slice 2: rewrites of 4..64 KiB at random places
constexpr uint32_t kChunk = 64 * 1024;

evl_context *g_ctx;
std::string g_dir;

// One map per shape, built on first use and kept for every iteration.
struct bench_map {
    ar_io io;
    lsm_tree *t = nullptr;
    uint64_t pieces = 0;  // of one plain walk
    int rc = 0;
};

int build(bench_map *m, bool overlay_in_memory) {
    ar_io_dir *dir = nullptr;
    if (int rc = ar_io_open_local_dir(g_dir.c_str(), nullptr, &dir, nullptr))
        return rc;
    ar_io_init(&m->io);
    std::string file = std::string("dmap-") + (overlay_in_memory ? "c0" : "disk") + ".zepx";
    ar_io_set_dir(&m->io, dir, file.c_str(), AR_MODE_REWRITE | AR_MODE_CREATE);
    ar_io_dir_put(dir);
    m->io.flags |= AR_IO_UNLINK_ON_FINI;
    lsm_desc d = {};
    d.name = "dmap";
    d.tag = 'D';
    m->t = lsm_dmap_create(&m->io, &d);

    int rc = 0;
    std::mt19937_64 rng(7);
    uint64_t size = uint64_t(kBase) * kChunk;
    for (uint32_t i = 0; i < kBase && !rc; i++) {
        dmap_ext e = {kStream, uint64_t(i) * kChunk, kChunk, 1, i};
        dmap_ext_info info = {1000 + i, DMAP_SLOT_DEDICATED};
        rc = lsm_dmap_add(m->t, &e, &info);
    }
    if (!rc && overlay_in_memory)
        rc = lsm_merge_all(m->t);
    if (overlay_in_memory)
        lsm_automerge_suspend(m->t);
    for (uint32_t i = 0; i < kOverlay && !rc; i++) {
        // Every tenth rewrites a whole first write, which then never shows.
        uint32_t len = i % 10 ? 4096 + uint32_t(rng() % (kChunk - 4096)) : kChunk;
        uint64_t offset = i % 10 ? rng() % (size - len) : rng() % kBase * kChunk;
        dmap_ext e = {kStream, offset, len, 2, i};
        dmap_ext_info info = {100000 + i, uint16_t(i % 4096)};
        rc = lsm_dmap_add(m->t, &e, &info);
    }
    if (!rc && !overlay_in_memory)
        rc = lsm_merge_all(m->t);
    if (!rc)
        rc = ar_io_write_sync(&m->io);
    return rc;
}

int retired_count(const dmap_ext *, const dmap_ext_info *, void *ctx) {
    ++*static_cast<uint64_t *>(ctx);
    return 0;
}

// The inner iterator alone over the stream's keys, for comparison: the
// keys it stepped over, or a negative error.
int64_t raw_walk(lsm_tree *t) {
    lsm_iter it;
    lsm_iter_init(t, &it);
    int64_t keys = 0;
    int rc = lsm_dmap_lookup_raw(&it, kStream, 0);
    for (; rc > 0; rc = lsm_lookup_next(&it)) {
        keys++;
        benchmark::DoNotOptimize(it.key.data[30]);
    }
    lsm_iter_release(&it);
    return rc < 0 ? rc : keys;
}

enum class mode { plain, holes, retired, raw };

// One whole-stream walk; the pieces it yielded, or a negative error.
int64_t walk(lsm_tree *t, mode md, uint64_t *retired) {
    dmap_iter v;
    lsm_dmap_iter_init(t, &v, kStream, 0, UINT32_MAX);
    uint64_t end = uint64_t(kBase) * kChunk;
    if (md == mode::holes) {
        v.fill_holes = 1;
        v.end = end;
    } else if (md == mode::retired) {
        v.retired_fn = retired_count;
        v.retired_ctx = retired;
    }
    int64_t pieces = 0;
    int rc = lsm_dmap_lookup(&v, 0);
    for (; rc > 0; rc = lsm_dmap_lookup_next(&v)) {
        if (md == mode::holes && v.offset >= end)
            break;
        pieces++;
        benchmark::DoNotOptimize(v.info.segment_id);
    }
    lsm_dmap_iter_release(&v);
    return rc < 0 ? rc : pieces;
}

struct run_args {
    benchmark::State *state;
    bench_map *map;
    bool overlay_in_memory;
    mode md;
};

int run_bench(void *arg) {
    auto *a = static_cast<run_args *>(arg);
    bench_map *m = a->map;
    if (!m->t && !m->rc) {
        m->rc = build(m, a->overlay_in_memory);
        uint64_t r = 0;
        int64_t n = m->rc ? 0 : walk(m->t, mode::plain, &r);  // also warms the page cache
        if (n < 0)
            m->rc = int(n);
        m->pieces = uint64_t(n);
    }
    if (m->rc) {
        a->state->SkipWithError(ar_strerror(m->rc));
        return m->rc;
    }
    uint64_t pieces = 0, retired = 0;
    for (auto _ : *a->state) {
        int64_t n = a->md == mode::raw ? raw_walk(m->t) : walk(m->t, a->md, &retired);
        if (n < 0) {
            a->state->SkipWithError(ar_strerror(int(n)));
            return int(n);
        }
        pieces += uint64_t(n);
    }
    bool raw = a->md == mode::raw;
    a->state->counters[raw ? "keys/s" : "pieces/s"] = benchmark::Counter(double(pieces), benchmark::Counter::kIsRate);
    if (!raw) {
        a->state->counters["pieces"] = double(m->pieces);
        a->state->counters["retired/walk"] =
            a->state->iterations() ? double(retired) / double(a->state->iterations()) : 0;
    }
    return 0;
}

int run_on_loop(void *arg) { return evl_co_join(evl_co_create(run_bench, arg)); }

bench_map g_disk, g_mem;

void BM_dmap_walk(benchmark::State &state, bench_map *m, bool overlay_in_memory, mode md) {
    run_args a{&state, m, overlay_in_memory, md};
    evl_run_in_context(g_ctx, run_on_loop, &a);
}

BENCHMARK_CAPTURE(BM_dmap_walk, disk_plain, &g_disk, false, mode::plain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_dmap_walk, disk_holes, &g_disk, false, mode::holes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_dmap_walk, disk_retired, &g_disk, false, mode::retired)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_dmap_walk, c0_overlay_plain, &g_mem, true, mode::plain)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The inner LSM iterator over the same keys, without the view.
BENCHMARK_CAPTURE(BM_dmap_walk, lsm_iter_alone, &g_disk, false, mode::raw)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int finish(void *) {
    for (bench_map *m : {&g_disk, &g_mem}) {
        if (!m->t)
            continue;
        lsm_fini(m->t);
        lsm_free(m->t);
        (void)ar_io_fini(&m->io, nullptr);
    }
    return 0;
}

int finish_on_loop(void *arg) { return evl_co_join(evl_co_create(finish, arg)); }

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = 0;
    g_dir = std::filesystem::path(exe).parent_path().string() + "/benchdata";
    std::filesystem::create_directories(g_dir);
    evl_log_set_level(EVL_LOG_WARN);
    ar_set_global_page_cache_limit(1ull << 30);

    evl_loop *loop = evl_loop_create("bench");
    g_ctx = evl_context_alloc(loop);
    benchmark::RunSpecifiedBenchmarks();
    evl_run_in_context(g_ctx, finish_on_loop, nullptr);
    evl_context_put(g_ctx);
    evl_loop_destroy(loop);
    benchmark::Shutdown();
    return 0;
}
