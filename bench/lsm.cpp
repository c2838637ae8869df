// LSM tree: loading random keys with merges to disk levels, warm point
// lookups of present and absent keys, and the write amplification, beside
// LevelDB loading and reading the same keys in the same run (when the
// benchmark was built with it).
//
// Shapes: 9-byte keys with empty values (the dedup map), 31-byte keys with
// 10-byte values (the data map), and the data map's shape grown to about
// 1 GiB of logical bytes for the write amplification (pages written x 4096
// / (key + value bytes)).
//
// Usage: bench_lsm [directory] [scale] [shape] [side]
// The directory defaults to "benchdata" beside the program; its files are
// deleted afterwards. `scale` multiplies every count (default 1: 10 million
// keys per shape, 1 million lookups of each kind, timed kRounds times, the
// fastest round counting). `shape` runs only the shape of that name
// ("dedup", "data" or "data1g"; "all" runs every one); `side` "lsm" leaves
// LevelDB out (for quick runs). The page cache limit is raised to 4 GiB so
// that the loaded maps stay cached (warm lookups); the default (physical
// memory / 64) is smaller than the data map.

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#ifdef ZEPX_HAVE_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// Each kind of lookup is timed this many times and the fastest round
// counts: on a shared machine a slow round tells more about the neighbours.
constexpr int kRounds = 3;

// Seconds of the fastest of kRounds calls of `round` (which returns false
// to stop early).
template <class F> double fastest(F &&round) {
    double best = 0;
    for (int r = 0; r < kRounds; r++) {
        auto t0 = clock_type::now();
        bool ok = round();
        double s = since(t0);
        if (r == 0 || s < best)
            best = s;
        if (!ok)
            break;
    }
    return best;
}

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Key number i of a shape: `len` pseudo-random bytes. Numbers from
// ABSENT_BASE on are never loaded.
constexpr uint64_t ABSENT_BASE = 1ull << 62;

void make_key(uint64_t i, uint32_t len, uint8_t *out) {
    uint64_t s = splitmix(i);
    for (uint32_t off = 0; off < len; off += 8) {
        uint64_t w = splitmix(s + off);
        std::memcpy(out + off, &w, std::min<uint32_t>(8, len - off));
    }
}

struct shape {
    const char *name;
    uint32_t key_len;
    uint32_t val_len;
    uint64_t count;
    bool lookups;
};

struct figures {
    double load_s = 0;
    double present_s = 0;
    double absent_s = 0;
    uint64_t found = 0;         // present lookups that found their key
    uint64_t false_found = 0;   // absent lookups that found one
    uint64_t pages_written = 0;
    uint64_t levels = 0;
    int rc = 0;
};

uint64_t logical_bytes(const shape &s) { return s.count * (s.key_len + s.val_len); }

// ---- This library's LSM tree ------------------------------------------------------------------------------

struct lsm_job {
    std::string dir;
    shape sh;
    uint64_t lookups;
    figures f;
};

int lsm_lookups(lsm_tree *t, const lsm_job &j, uint64_t base, uint64_t range, uint64_t *hits) {
    std::mt19937_64 rng(base + 17);
    uint8_t key[64];
    lsm_iter it;
    lsm_iter_init(t, &it);
    lsm_key k = {key, j.sh.key_len, 0};
    int rc = 0;
    for (uint64_t n = 0; n < j.lookups; n++) {
        make_key(base + rng() % range, j.sh.key_len, key);
        rc = lsm_lookup_eq(&it, &k);
        if (rc < 0)
            break;
        *hits += uint64_t(rc);
        rc = 0;
    }
    lsm_iter_release(&it);
    return rc;
}

// Freed pages leave the page cache at once (under the raised limit they
// would stay cached) and are counted; the space is not reused.
uint64_t g_pages_freed;

int count_free(lsm_tree *t, uint64_t first, uint32_t count) {
    ar_page_cache_invalidate_page_range(t->io->fpi, first * AR_PAGE_SIZE, (first + count) * AR_PAGE_SIZE);
    g_pages_freed += count;
    return 0;
}

int lsm_run(void *arg) {
    auto *j = static_cast<lsm_job *>(arg);
    ar_io_dir *dir = nullptr;
    int rc = ar_io_open_local_dir(j->dir.c_str(), nullptr, &dir, nullptr);
    if (rc)
        return j->f.rc = rc;
    ar_io io;
    ar_io_init(&io);
    std::string file = std::string("lsm-") + j->sh.name + ".zepx";
    ar_io_set_dir(&io, dir, file.c_str(), AR_MODE_REWRITE | AR_MODE_CREATE);
    ar_io_dir_put(dir);

    lsm_desc d = {};
    d.name = j->sh.name;
    d.tag = 'B';
    d.key_size = j->sh.key_len;
    d.val_size = j->sh.val_len;
    d.free_pages = count_free;
    lsm_tree *t = lsm_create(&io, &d);

    uint8_t key[64], val[64] = {};
    lsm_key k = {key, j->sh.key_len, 0}, v = {val, j->sh.val_len, 0};
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < j->sh.count && !rc; i++) {
        make_key(i, j->sh.key_len, key);
        std::memcpy(val, key, std::min<uint32_t>(j->sh.val_len, j->sh.key_len));
        rc = lsm_add(t, &k, &v);
    }
    // Everything on disk levels, written and synced.
    if (!rc)
        rc = lsm_merge_wait_all(t);
    if (!rc)
        rc = lsm_merge(t, 0);
    if (!rc)
        rc = ar_io_write_sync(&io);
    j->f.load_s = since(t0);
    j->f.pages_written = t->pages_written;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
        j->f.levels += t->levels[l].root >= 0;

    if (!rc && j->sh.lookups) {
        uint64_t warm = 0;
        rc = lsm_lookups(t, *j, 0, j->sh.count, &warm);  // warms the page cache
        if (!rc)
            j->f.present_s = fastest([&] {
                j->f.found = 0;
                rc = lsm_lookups(t, *j, 0, j->sh.count, &j->f.found);
                return rc == 0;
            });
        if (!rc)
            j->f.absent_s = fastest([&] {
                j->f.false_found = 0;
                rc = lsm_lookups(t, *j, ABSENT_BASE, UINT32_MAX, &j->f.false_found);
                return rc == 0;
            });
    }
    lsm_fini(t);
    lsm_free(t);
    io.flags |= AR_IO_UNLINK_ON_FINI;
    int fr = ar_io_fini(&io, nullptr);
    j->f.rc = rc ? rc : fr;
    return j->f.rc;
}

// The run goes on in a coroutine of the loop, so that its suspensions do
// not hand the loop over to the calling thread and back.
int lsm_run_on_loop(void *arg) { return evl_co_join(evl_co_create(lsm_run, arg)); }

figures run_lsm(evl_context *ctx, const std::string &dir, const shape &sh, uint64_t lookups) {
    lsm_job j{dir, sh, lookups, {}};
    evl_run_in_context(ctx, lsm_run_on_loop, &j);
    return j.f;
}

// ---- LevelDB ----------------------------------------------------------------------------------------------

[[maybe_unused]] uint64_t proc_wchar() {
    std::ifstream in("/proc/self/io");
    std::string name;
    uint64_t v;
    while (in >> name >> v)
        if (name == "wchar:")
            return v;
    return 0;
}

#ifdef ZEPX_HAVE_LEVELDB
figures run_leveldb(const std::string &dir, const shape &sh, uint64_t lookups, uint64_t *wchar) {
    figures f;
    std::string path = dir + "/leveldb-" + sh.name;
    std::filesystem::remove_all(path);
    leveldb::Options opt;
    opt.create_if_missing = true;
    leveldb::DB *raw = nullptr;
    if (!leveldb::DB::Open(opt, path, &raw).ok()) {
        f.rc = -1;
        return f;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    uint8_t key[64], val[64] = {};
    uint64_t w0 = proc_wchar();
    auto t0 = clock_type::now();
    leveldb::WriteOptions wo;
    for (uint64_t i = 0; i < sh.count; i++) {
        make_key(i, sh.key_len, key);
        std::memcpy(val, key, std::min(sh.val_len, sh.key_len));
        leveldb::Status s = db->Put(wo, leveldb::Slice(reinterpret_cast<char *>(key), sh.key_len),
                                    leveldb::Slice(reinterpret_cast<char *>(val), sh.val_len));
        if (!s.ok()) {
            f.rc = -1;
            return f;
        }
    }
    f.load_s = since(t0);
    *wchar = proc_wchar() - w0;

    if (sh.lookups) {
        auto reads = [&](uint64_t base, uint64_t range, uint64_t *hits) {
            std::mt19937_64 rng(base + 17);
            leveldb::ReadOptions ro;
            std::string out;
            for (uint64_t n = 0; n < lookups; n++) {
                make_key(base + rng() % range, sh.key_len, key);
                *hits += db->Get(ro, leveldb::Slice(reinterpret_cast<char *>(key), sh.key_len), &out).ok();
            }
        };
        uint64_t warm = 0;
        reads(0, sh.count, &warm);
        f.present_s = fastest([&] {
            f.found = 0;
            reads(0, sh.count, &f.found);
            return true;
        });
        f.absent_s = fastest([&] {
            f.false_found = 0;
            reads(ABSENT_BASE, UINT32_MAX, &f.false_found);
            return true;
        });
    }
    db.reset();
    std::filesystem::remove_all(path);
    return f;
}
#endif

double rate(uint64_t n, double s) { return s > 0 ? double(n) / s : 0; }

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

    auto scaled = [&](uint64_t n) { return std::max<uint64_t>(1000, uint64_t(double(n) * scale)); };
    const uint64_t lookups = scaled(1000000);
    const shape shapes[] = {
        {"dedup", 9, 0, scaled(10000000), true},
        {"data", 31, 10, scaled(10000000), true},
        {"data1g", 31, 10, scaled((1ull << 30) / 41), false},
    };

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    int status = 0;
    const char *only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
    const bool lsm_only = argc > 4 && std::strcmp(argv[4], "lsm") == 0;
    for (const shape &sh : shapes) {
        if (only && std::strcmp(only, sh.name) != 0)
            continue;
        figures ours = run_lsm(ctx, dir, sh, lookups);
        if (ours.rc) {
            std::fprintf(stderr, "%s: lsm run failed: %d (%s)\n", sh.name, ours.rc, ar_strerror(ours.rc));
            status = 1;
            continue;
        }
        double wa = double(ours.pages_written) * 4096 / double(logical_bytes(sh));
        std::printf("%s: %llu keys of %u+%u bytes (%.0f MiB logical)\n", sh.name, (unsigned long long)sh.count,
                    sh.key_len, sh.val_len, double(logical_bytes(sh)) / (1 << 20));
        std::printf("  lsm      load %.2f s (%.0f keys/s), %llu disk levels, write amplification %.2f\n",
                    ours.load_s, rate(sh.count, ours.load_s), (unsigned long long)ours.levels, wa);
        if (sh.lookups)
            std::printf("  lsm      present %.0f/s (%llu of %llu found), absent %.0f/s (%llu found)\n",
                        rate(lookups, ours.present_s), (unsigned long long)ours.found, (unsigned long long)lookups,
                        rate(lookups, ours.absent_s), (unsigned long long)ours.false_found);
        if (lsm_only) {
            std::fflush(stdout);
            continue;
        }
#ifdef ZEPX_HAVE_LEVELDB
        uint64_t wchar = 0;
        figures ldb = run_leveldb(dir, sh, lookups, &wchar);
        if (ldb.rc) {
            std::fprintf(stderr, "%s: leveldb run failed\n", sh.name);
            status = 1;
            continue;
        }
        std::printf("  leveldb  load %.2f s (%.0f keys/s), bytes written / logical %.2f\n", ldb.load_s,
                    rate(sh.count, ldb.load_s), double(wchar) / double(logical_bytes(sh)));
        std::printf("  ratio    load %.2fx", ldb.load_s / ours.load_s);
        if (sh.lookups) {
            std::printf(", present %.2fx, absent %.2fx", ldb.present_s / ours.present_s,
                        ldb.absent_s / ours.absent_s);
            std::printf("\n  leveldb  present %.0f/s (%llu found), absent %.0f/s (%llu found)",
                        rate(lookups, ldb.present_s), (unsigned long long)ldb.found, rate(lookups, ldb.absent_s),
                        (unsigned long long)ldb.false_found);
        }
        std::printf("\n  (ratios above 1: this library is faster)\n");
#else
        std::printf("  leveldb  not built in (libleveldb-dev missing at configure time)\n");
#endif
        std::fflush(stdout);
    }
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::error_code ec;
    std::filesystem::remove(dir, ec);
    return status;
}
