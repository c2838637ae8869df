// Dedup map: prefix lookups of digests that are not in the map, over a map
// of 10 million keys spread over several disk levels, each with its Golomb
// filter. Reports the leaf pages read per lookup from a dropped page cache
// (target: at most 0.02 on average) and the lookups per second once warm
// (target: at least 1 million), beside the filters' pass rate and sizes.
//
// Usage: bench_dedup_map [directory] [scale]
// The directory defaults to "benchdata" beside the program; its files are
// deleted afterwards. `scale` multiplies the key and lookup counts (default
// 1: 10 million keys, 1 million lookups per pass).

#include "index/dedup_map.h"
#include "index/lsm_golomb.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

struct job {
    std::string dir;
    uint64_t keys;
    uint64_t lookups;
    int rc = 0;
};

// Freed pages leave the page cache; the space is not reused here.
int drop_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    ar_page_cache_invalidate_page_range(t->io->fpi, first * AR_PAGE_SIZE, (first + count) * AR_PAGE_SIZE);
    return 0;
}

struct pass {
    double seconds = 0;
    uint64_t found = 0;   // lookups that found an id (none should)
    uint64_t leaf = 0;    // leaf pages read
    uint64_t dir = 0;     // directory pages read
    uint64_t passed = 0;  // filter answers "may be present"
    uint64_t asked = 0;   // filter questions
};

int absent_pass(lsm_tree *t, uint64_t n, uint64_t seed, pass *p) {
    std::mt19937_64 rng(seed);
    dedup_map_iter it;
    dedup_map_iter_init(t, &it);
    const lsm_rd_stats rd0 = *lsm_get_rd_stats(t);
    const uint64_t asked0 = t->golomb->nr_lookup, passed0 = t->golomb->nr_found;
    uint8_t digest[20] = {};
    int rc = 0;
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < n && rc >= 0; i++) {
        uint64_t r = rng() & ~(1ull << 32);  // never in the map
        memcpy(digest, &r, 8);
        rc = dedup_map_lookup_ge(&it, digest);
        p->found += rc > 0;
    }
    p->seconds = since(t0);
    dedup_map_iter_release(&it);
    const lsm_rd_stats &rd = *lsm_get_rd_stats(t);
    p->leaf = rd.leaf - rd0.leaf;
    p->dir = rd.dir - rd0.dir;
    p->asked = t->golomb->nr_lookup - asked0;
    p->passed = t->golomb->nr_found - passed0;
    return rc < 0 ? rc : 0;
}

void print_pass(const char *what, uint64_t n, const pass &p) {
    printf("  %-5s %llu lookups in %.2f s: %.0f lookups/s, leaf reads/lookup %.4f, dir reads/lookup %.4f, "
           "filter passes %.4f%% of %llu questions, found %llu\n",
           what, (unsigned long long)n, p.seconds, double(n) / p.seconds, double(p.leaf) / double(n),
           double(p.dir) / double(n), p.asked ? double(p.passed) * 100 / double(p.asked) : 0.0,
           (unsigned long long)p.asked, (unsigned long long)p.found);
}

int run(void *arg) {
    auto *j = static_cast<job *>(arg);
    ar_io_dir *dir = nullptr;
    int rc = ar_io_open_local_dir(j->dir.c_str(), nullptr, &dir, nullptr);
    if (rc)
        return j->rc = rc;
    ar_io io;
    ar_io_init(&io);
    ar_io_set_dir(&io, dir, "dedup-bench.zepx", AR_MODE_REWRITE | AR_MODE_CREATE);
    ar_io_dir_put(dir);

    lsm_desc d = {};
    d.name = "dedup";
    d.tag = DEDUP_MAP_TAG;
    d.free_pages = drop_pages;
    lsm_tree *t = dedup_map_create(&io, &d, LSM_GOLOMB_VERSION, false);

    std::mt19937_64 rng(1);
    uint8_t digest[20] = {};
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < j->keys && !rc; i++) {
        uint64_t r = rng() | 1ull << 32;  // bit 0 of the 5th byte set: looked-up digests have it clear
        memcpy(digest, &r, 8);
        rc = dedup_map_add(t, digest, i);
    }
    if (!rc)
        rc = lsm_merge_wait_all(t);
    if (!rc)
        rc = lsm_merge(t, 0);
    if (!rc)
        rc = ar_io_write_sync(&io);
    double load_s = since(t0);

    if (!rc) {
        printf("dedup map: %llu keys loaded in %.2f s\n", (unsigned long long)j->keys, load_s);
        uint64_t filter_bytes = 0;
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++) {
            const lsm_golomb_level &r = t->golomb->levels[l - LSM_FIRST_DISK_LEVEL];
            if (t->levels[l].root < 0)
                continue;
            filter_bytes += r.size;
            printf("  level %u: %llu entries, %llu KiB of tree, filter %llu bytes (%.2f bits/key), %u extents, "
                   "limit %#llx >> %u\n",
                   l, (unsigned long long)t->levels[l].nr, (unsigned long long)(t->levels[l].size >> 10),
                   (unsigned long long)r.size, r.nr ? double(r.size) * 8 / double(t->levels[l].nr) : 0.0,
                   r.exts.nr, (unsigned long long)r.limit, r.hash_shift);
        }
        printf("  filters: %.2f MiB in memory\n", double(filter_bytes) / (1 << 20));

        // Cold: every tree page but the cached roots has left the cache, so
        // each filter pass that reaches a leaf reads it.
        ar_page_cache_invalidate_page_range(io.fpi, 0, UINT64_MAX);
        pass cold, warm;
        rc = absent_pass(t, j->lookups, 7, &cold);
        if (!rc)
            print_pass("cold", j->lookups, cold);
        if (!rc)
            rc = absent_pass(t, j->lookups, 7, &warm);  // the same digests: their pages are cached
        if (!rc)
            print_pass("warm", j->lookups, warm);
        if (!rc) {
            pass fresh;
            rc = absent_pass(t, j->lookups, 8, &fresh);  // other digests, cache kept
            if (!rc)
                print_pass("other", j->lookups, fresh);
            printf("  targets: leaf reads/lookup <= 0.02 (cold: %.4f), lookups/s >= 1000000 (warm: %.0f)\n",
                   double(cold.leaf) / double(j->lookups), double(j->lookups) / warm.seconds);
        }
    }
    dedup_map_fini(t);
    io.flags |= AR_IO_UNLINK_ON_FINI;
    int fr = ar_io_fini(&io, nullptr);
    j->rc = rc ? rc : fr;
    return j->rc;
}

// The run goes on in a coroutine of the loop, so that its suspensions do
// not hand the loop over to the calling thread and back.
int run_on_loop(void *arg) { return evl_co_join(evl_co_create(run, arg)); }

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = 0;
        dir = std::filesystem::path(exe).parent_path().string() + "/benchdata";
    }
    double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (scale <= 0)
        scale = 1.0;
    std::filesystem::create_directories(dir);
    evl_log_set_level(EVL_LOG_WARN);
    ar_set_global_page_cache_limit(4ull << 30);

    job j;
    j.dir = dir;
    j.keys = std::max<uint64_t>(1000, uint64_t(10000000 * scale));
    j.lookups = std::max<uint64_t>(1000, uint64_t(1000000 * scale));
    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    evl_run_in_context(ctx, run_on_loop, &j);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::error_code ec;
    std::filesystem::remove(dir, ec);
    if (j.rc) {
        fprintf(stderr, "dedup map benchmark failed: %d (%s)\n", j.rc, ar_strerror(j.rc));
        return 1;
    }
    return 0;
}
