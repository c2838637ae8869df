// LSM tree: loading random keys until the tree has settled, point lookups
// of present and absent keys, warm and cold, and the write amplification,
// beside LevelDB loading and reading the same keys in the same run (when the
// benchmark was built with it).
//
// Shapes: 9-byte keys with empty values in the dedup map (its per-level
// Golomb filters consulted, as dedup lookups do), 31-byte keys with 10-byte
// values (the data map's shape), and the data map's shape grown to about
// 1 GiB of logical bytes.
//
// What makes the comparison fair:
//  - Equal caches: LevelDB's block cache is our page cache limit (4 GiB,
//    raised from the default so that the loaded maps stay cached).
//  - Equal filters: where our tree has filters (the dedup map) LevelDB has
//    its 10-bit Bloom filter; on the data shape neither side has one.
//  - Settled alike: our load ends after c0 was merged to disk, every merge
//    a level's threshold asks for has run and the pages are synced;
//    LevelDB's after its memtable was flushed (a compaction of a range past
//    every key) and every background compaction it scheduled has finished
//    (counted through its Env). The time to settle is part of the load.
//  - Write amplification counted alike: bytes of tree pages (filter pages
//    included) or of table files written through the end of settling,
//    divided by the logical bytes (key + value); LevelDB's log and manifest
//    are reported apart. Our side has no log of its own (the archive's
//    commit is not part of this benchmark).
//  - Fresh keys: every round looks up keys no earlier round asked for
//    (present keys through a permutation of the key numbers, absent keys
//    never loaded), so that no round finds the previous one's path cached
//    in the processor.
//  - Warm and cold apart: cold rounds first, each after the side's caches
//    were emptied (our page cache dropped; LevelDB closed and reopened with
//    a new block cache) and the kernel told to drop the files' cached pages;
//    then a full scan of the tree warms every page and the warm rounds
//    follow. Our tree keeps its cached roots and its loaded filters across
//    the drop; LevelDB reopens its tables (index and filter blocks).
//  - Each kind of round runs kRounds times (cold once) and the fastest
//    counts, on both sides alike.
// A second LevelDB row runs with LevelDB's default options (8 MiB block
// cache, no filter), settled and timed the same way, labelled so.
//
// Usage: bench_lsm [directory] [scale] [shape] [side]
// The directory defaults to "benchdata" beside the program; its files are
// deleted afterwards. `scale` multiplies every count (default 1: 10 million
// keys per shape, 1 million lookups of each kind per warm round and 100000
// per cold round). `shape` runs only the shape of that name ("dedup", "data"
// or "data1g"; "all" runs every one); `side` "lsm" leaves LevelDB out (for
// quick runs), "fair" leaves out LevelDB's default-options row.

#include "index/dedup_map.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#ifdef ZEPX_HAVE_LEVELDB
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

constexpr int kRounds = 3;          // warm rounds of each kind; the fastest counts
constexpr uint64_t kPageCacheLimit = 4ull << 30;

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Key number i of a shape: `len` pseudo-random bytes. Numbers from
// kAbsentBase on are never loaded.
constexpr uint64_t kAbsentBase = 1ull << 62;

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
    bool dedup;  // the dedup map with its filters (LevelDB: a Bloom filter)
};

uint64_t logical_bytes(const shape &s) { return s.count * (s.key_len + s.val_len); }

// The lookups of the rounds: round r asks for the keys numbered
// first(r) .. first(r) + n - 1 of a permutation of the loaded keys (present)
// or for never-loaded ones (absent); no two rounds share a key.
struct plan {
    uint64_t count;       // keys loaded
    uint64_t step;        // coprime with count: j -> j * step mod count permutes
    uint64_t warm;        // lookups per warm round
    uint64_t cold;        // lookups per cold round

    uint64_t present_key(uint64_t j) const { return uint64_t((unsigned __int128)j * step % count); }
    // Rounds: 0 cold, 1 .. kRounds warm.
    uint64_t first(int round) const { return round == 0 ? 0 : cold + uint64_t(round - 1) * warm; }
    uint64_t size(int round) const { return round == 0 ? cold : warm; }
};

plan make_plan(uint64_t count, uint64_t warm) {
    plan p{count, 1000003, warm, std::max<uint64_t>(1000, warm / 10)};
    while (std::gcd(p.step, count) != 1)
        p.step += 2;
    // Every round's present keys are distinct while they fit the key count.
    uint64_t need = p.first(kRounds + 1);
    if (need > count) {
        p.warm = std::max<uint64_t>(1, (count - p.cold) / kRounds);
        if (p.cold >= count)
            p.cold = count / 2, p.warm = std::max<uint64_t>(1, count / 2 / kRounds);
    }
    return p;
}

struct rounds {
    double load_s = 0;
    uint64_t table_bytes = 0;   // tree pages or table files written through the end of settling
    uint64_t log_bytes = 0;     // LevelDB: log and manifest
    double cold_present_s = 0, cold_absent_s = 0;
    double warm_present_s = 0, warm_absent_s = 0;
    uint64_t found = 0;         // present lookups of the last round that found their key
    uint64_t false_found = 0;   // absent lookups that found one
    uint64_t scanned = 0;       // keys the warming scan saw
    std::string layout;         // levels or files
    int rc = 0;
};

// Asks the kernel to drop the cached pages of every file below `dir`.
void drop_file_cache(const std::string &dir) {
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec))
            continue;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        (void)fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Times `fn(first, n, &hits)` as a round: seconds, with the hits kept.
template <class F> double timed(F &&fn, uint64_t first, uint64_t n, uint64_t *hits, int *rc) {
    *hits = 0;
    auto t0 = clock_type::now();
    *rc = fn(first, n, hits);
    return since(t0);
}

// ---- This library's LSM tree ------------------------------------------------------------------------------

struct lsm_job {
    std::string dir;
    shape sh;
    plan p;
    rounds f;
};

// Freed pages leave the page cache at once (under the raised limit they
// would stay cached); the space is not reused.
int drop_freed(lsm_tree *t, uint64_t first, uint32_t count) {
    ar_page_cache_invalidate_page_range(t->io->fpi, first * AR_PAGE_SIZE, (first + count) * AR_PAGE_SIZE);
    return 0;
}

int lsm_lookups(lsm_tree *t, const shape &sh, const plan &p, bool present, uint64_t first, uint64_t n,
                uint64_t *hits) {
    uint8_t key[64];
    lsm_iter it;
    lsm_iter_init(t, &it);
    // The dedup map's lookups ask each disk level's filter first.
    it.selective = sh.dedup;
    lsm_key k = {key, sh.key_len, 0};
    int rc = 0;
    for (uint64_t j = first; j < first + n; j++) {
        make_key(present ? p.present_key(j) : kAbsentBase + j, sh.key_len, key);
        rc = lsm_lookup_eq(&it, &k);
        if (rc < 0)
            break;
        *hits += uint64_t(rc);
        rc = 0;
    }
    it.selective = 0;
    lsm_iter_release(&it);
    return rc;
}

int lsm_scan(lsm_tree *t, uint64_t *seen) {
    lsm_iter it;
    lsm_iter_init(t, &it);
    uint8_t none = 0;
    lsm_key first = {&none, 0, 0};
    int rc = lsm_lookup_ge(&it, &first, nullptr);
    while (rc == 1) {
        ++*seen;
        rc = lsm_lookup_next(&it);
    }
    lsm_iter_release(&it);
    return rc;
}

// Merges until no level asks for one.
int lsm_settle(lsm_tree *t) {
    int rc = lsm_merge_wait_all(t);
    if (!rc)
        rc = lsm_merge(t, 0);
    for (int level; !rc && (level = lsm_need_merge(t)) >= 0;)
        rc = lsm_merge(t, uint32_t(level));
    if (!rc)
        rc = lsm_merge_wait_all(t);
    return rc;
}

int lsm_run(void *arg) {
    auto *j = static_cast<lsm_job *>(arg);
    const shape &sh = j->sh;
    ar_io_dir *dir = nullptr;
    int rc = ar_io_open_local_dir(j->dir.c_str(), nullptr, &dir, nullptr);
    if (rc)
        return j->f.rc = rc;
    ar_io io;
    ar_io_init(&io);
    std::string file = std::string("lsm-") + sh.name + ".zepx";
    ar_io_set_dir(&io, dir, file.c_str(), AR_MODE_REWRITE | AR_MODE_CREATE);
    ar_io_dir_put(dir);

    lsm_desc d = {};
    d.name = sh.name;
    d.free_pages = drop_freed;
    lsm_tree *t;
    if (sh.dedup) {
        d.tag = DEDUP_MAP_TAG;
        t = dedup_map_create(&io, &d, LSM_GOLOMB_VERSION, false);
    } else {
        d.tag = 'B';
        d.key_size = sh.key_len;
        d.val_size = sh.val_len;
        t = lsm_create(&io, &d);
    }

    uint8_t key[64], val[64] = {};
    lsm_key k = {key, sh.key_len, 0}, v = {val, sh.val_len, 0};
    auto t0 = clock_type::now();
    for (uint64_t i = 0; i < sh.count && !rc; i++) {
        make_key(i, sh.key_len, key);
        std::memcpy(val, key, std::min<uint32_t>(sh.val_len, sh.key_len));
        rc = lsm_add(t, &k, &v);
    }
    if (!rc)
        rc = lsm_settle(t);
    if (!rc)
        rc = ar_io_write_sync(&io);
    j->f.load_s = since(t0);
    // Pages are allocated at the end of the space and never reused: the
    // space is every tree and filter page written.
    j->f.table_bytes = io.archive_size;
    for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++)
        if (t->levels[l].root >= 0)
            j->f.layout += (j->f.layout.empty() ? "levels " : " ") + std::to_string(l) + ":" +
                           std::to_string(t->levels[l].size >> 20) + "M";

    auto lookups = [&](bool present) {
        return [&, present](uint64_t first, uint64_t n, uint64_t *hits) {
            return lsm_lookups(t, sh, j->p, present, first, n, hits);
        };
    };
    rounds &f = j->f;
    uint64_t hits = 0;
    // Cold: the tree pages leave the page cache and the kernel's.
    if (!rc) {
        ar_page_cache_invalidate_page_range(io.fpi, 0, UINT64_MAX);
        drop_file_cache(j->dir);
        f.cold_present_s = timed(lookups(true), j->p.first(0), j->p.size(0), &f.found, &rc);
    }
    if (!rc) {
        ar_page_cache_invalidate_page_range(io.fpi, 0, UINT64_MAX);
        drop_file_cache(j->dir);
        f.cold_absent_s = timed(lookups(false), j->p.first(0), j->p.size(0), &hits, &rc);
    }
    if (!rc)
        rc = lsm_scan(t, &f.scanned);
    for (int r = 1; r <= kRounds && !rc; r++) {
        double s = timed(lookups(true), j->p.first(r), j->p.size(r), &f.found, &rc);
        if (r == 1 || s < f.warm_present_s)
            f.warm_present_s = s;
        if (rc)
            break;
        s = timed(lookups(false), j->p.first(r), j->p.size(r), &f.false_found, &rc);
        if (r == 1 || s < f.warm_absent_s)
            f.warm_absent_s = s;
    }
    if (sh.dedup)
        dedup_map_fini(t);
    else {
        lsm_fini(t);
        lsm_free(t);
    }
    io.flags |= AR_IO_UNLINK_ON_FINI;
    int fr = ar_io_fini(&io, nullptr);
    f.rc = rc ? rc : fr;
    return f.rc;
}

// The run goes on in a coroutine of the loop, so that its suspensions do
// not hand the loop over to the calling thread and back.
int lsm_run_on_loop(void *arg) { return evl_co_join(evl_co_create(lsm_run, arg)); }

rounds run_lsm(evl_context *ctx, const std::string &dir, const shape &sh, const plan &p) {
    lsm_job j{dir, sh, p, {}};
    evl_run_in_context(ctx, lsm_run_on_loop, &j);
    return j.f;
}

// ---- LevelDB ----------------------------------------------------------------------------------------------

#ifdef ZEPX_HAVE_LEVELDB

// LevelDB's environment with its writes counted by kind of file and its
// background work counted, so that the benchmark can wait until every
// compaction it scheduled has finished (a job schedules its successor before
// it ends, so the count falls to 0 only once no work is left).
class counting_env : public leveldb::EnvWrapper {
  public:
    counting_env() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    std::atomic<uint64_t> table_bytes{0}, log_bytes{0};

    leveldb::Status NewWritableFile(const std::string &f, leveldb::WritableFile **r) override {
        leveldb::Status s = target()->NewWritableFile(f, r);
        if (s.ok())
            *r = new counted_file(*r, counter_of(f));
        return s;
    }
    leveldb::Status NewAppendableFile(const std::string &f, leveldb::WritableFile **r) override {
        leveldb::Status s = target()->NewAppendableFile(f, r);
        if (s.ok())
            *r = new counted_file(*r, counter_of(f));
        return s;
    }
    void Schedule(void (*fn)(void *), void *arg) override {
        {
            std::lock_guard<std::mutex> g(m_);
            jobs_++;
        }
        target()->Schedule(run_job, new job{this, fn, arg});
    }
    void wait_idle() {
        std::unique_lock<std::mutex> g(m_);
        idle_.wait(g, [&] { return jobs_ == 0; });
    }

  private:
    struct job {
        counting_env *env;
        void (*fn)(void *);
        void *arg;
    };
    static void run_job(void *p) {
        std::unique_ptr<job> j(static_cast<job *>(p));
        j->fn(j->arg);
        std::lock_guard<std::mutex> g(j->env->m_);
        if (--j->env->jobs_ == 0)
            j->env->idle_.notify_all();
    }

    class counted_file : public leveldb::WritableFile {
      public:
        counted_file(leveldb::WritableFile *f, std::atomic<uint64_t> *n) : f_(f), n_(n) {}
        ~counted_file() override { delete f_; }
        leveldb::Status Append(const leveldb::Slice &d) override {
            if (n_)
                *n_ += d.size();
            return f_->Append(d);
        }
        leveldb::Status Close() override { return f_->Close(); }
        leveldb::Status Flush() override { return f_->Flush(); }
        leveldb::Status Sync() override { return f_->Sync(); }

      private:
        leveldb::WritableFile *f_;
        std::atomic<uint64_t> *n_;
    };

    std::atomic<uint64_t> *counter_of(const std::string &f) {
        auto ends = [&](const char *s) { return f.size() >= strlen(s) && f.compare(f.size() - strlen(s), strlen(s), s) == 0; };
        if (ends(".ldb") || ends(".sst"))
            return &table_bytes;
        if (ends(".log") || f.find("MANIFEST") != std::string::npos)
            return &log_bytes;
        return nullptr;  // CURRENT, the info log, temporary files
    }

    std::mutex m_;
    std::condition_variable idle_;
    uint64_t jobs_ = 0;
};

struct leveldb_side {
    bool fair;  // block cache = our page cache limit, Bloom filter where we filter
    counting_env env;
    std::unique_ptr<leveldb::Cache> cache;
    std::unique_ptr<const leveldb::FilterPolicy> filter;
    std::unique_ptr<leveldb::DB> db;

    int open(const std::string &path, const shape &sh, bool create) {
        db.reset();
        leveldb::Options opt;
        opt.create_if_missing = create;
        opt.env = &env;
        if (fair) {
            cache.reset(leveldb::NewLRUCache(kPageCacheLimit));
            opt.block_cache = cache.get();
            if (sh.dedup) {
                if (!filter)
                    filter.reset(leveldb::NewBloomFilterPolicy(10));
                opt.filter_policy = filter.get();
            }
        }
        leveldb::DB *raw = nullptr;
        if (!leveldb::DB::Open(opt, path, &raw).ok())
            return -1;
        db.reset(raw);
        return 0;
    }
};

rounds run_leveldb(const std::string &dir, const shape &sh, const plan &p, bool fair) {
    rounds f;
    std::string path = dir + "/leveldb-" + sh.name;
    std::filesystem::remove_all(path);
    auto side = std::make_unique<leveldb_side>();
    side->fair = fair;
    if (side->open(path, sh, true)) {
        f.rc = -1;
        return f;
    }
    uint8_t key[64], val[64] = {};
    auto slice = [](const uint8_t *b, uint32_t n) { return leveldb::Slice(reinterpret_cast<const char *>(b), n); };
    auto t0 = clock_type::now();
    leveldb::WriteOptions wo;
    for (uint64_t i = 0; i < sh.count; i++) {
        make_key(i, sh.key_len, key);
        std::memcpy(val, key, std::min(sh.val_len, sh.key_len));
        if (!side->db->Put(wo, slice(key, sh.key_len), slice(val, sh.val_len)).ok()) {
            f.rc = -1;
            return f;
        }
    }
    // Settle: a compaction of a range past every key flushes the memtable
    // (and waits for it) without rewriting any table; then every scheduled
    // compaction runs to its end.
    std::string past(64, '\xff');
    leveldb::Slice past_s(past);
    side->db->CompactRange(&past_s, &past_s);
    side->env.wait_idle();
    f.load_s = since(t0);
    f.table_bytes = side->env.table_bytes;
    f.log_bytes = side->env.log_bytes;
    for (int l = 0; l < 7; l++) {
        std::string n;
        if (side->db->GetProperty("leveldb.num-files-at-level" + std::to_string(l), &n) && n != "0")
            f.layout += (f.layout.empty() ? "files " : " ") + std::to_string(l) + ":" + n;
    }

    auto lookups = [&](bool present) {
        return [&, present](uint64_t first, uint64_t n, uint64_t *hits) {
            leveldb::ReadOptions ro;
            std::string out;
            for (uint64_t j = first; j < first + n; j++) {
                make_key(present ? p.present_key(j) : kAbsentBase + j, sh.key_len, key);
                *hits += side->db->Get(ro, slice(key, sh.key_len), &out).ok();
            }
            return 0;
        };
    };
    uint64_t hits = 0;
    int rc = 0;
    // Cold: closed and reopened with an empty block cache, files dropped
    // from the kernel's cache.
    auto cold = [&] {
        side->db.reset();
        drop_file_cache(path);
        return side->open(path, sh, false);
    };
    if ((rc = cold()) == 0)
        f.cold_present_s = timed(lookups(true), p.first(0), p.size(0), &f.found, &rc);
    if (!rc && (rc = cold()) == 0)
        f.cold_absent_s = timed(lookups(false), p.first(0), p.size(0), &hits, &rc);
    if (rc) {
        f.rc = rc;
        return f;
    }
    {
        leveldb::ReadOptions ro;
        std::unique_ptr<leveldb::Iterator> it(side->db->NewIterator(ro));
        for (it->SeekToFirst(); it->Valid(); it->Next())
            f.scanned++;
    }
    for (int r = 1; r <= kRounds; r++) {
        double s = timed(lookups(true), p.first(r), p.size(r), &f.found, &rc);
        if (r == 1 || s < f.warm_present_s)
            f.warm_present_s = s;
        s = timed(lookups(false), p.first(r), p.size(r), &f.false_found, &rc);
        if (r == 1 || s < f.warm_absent_s)
            f.warm_absent_s = s;
    }
    side.reset();
    std::filesystem::remove_all(path);
    return f;
}
#endif

double rate(uint64_t n, double s) { return s > 0 ? double(n) / s : 0; }

void print_row(const char *label, const shape &sh, const plan &p, const rounds &r) {
    std::printf("  %-26s load %7.2f s %9.0f keys/s  WA %.2f", label, r.load_s, rate(sh.count, r.load_s),
                double(r.table_bytes) / double(logical_bytes(sh)));
    if (r.log_bytes)
        std::printf(" (log+manifest apart %.2f)", double(r.log_bytes) / double(logical_bytes(sh)));
    std::printf("\n  %-26s warm present %9.0f/s absent %9.0f/s   cold present %8.0f/s absent %8.0f/s\n", "",
                rate(p.warm, r.warm_present_s), rate(p.warm, r.warm_absent_s), rate(p.cold, r.cold_present_s),
                rate(p.cold, r.cold_absent_s));
    std::printf("  %-26s found %llu of %llu, absent found %llu, scan %llu keys, %s\n", "",
                (unsigned long long)r.found, (unsigned long long)p.warm, (unsigned long long)r.false_found,
                (unsigned long long)r.scanned, r.layout.c_str());
}

void print_ratio(const char *label, const rounds &ours, const rounds &peer) {
    auto q = [](double peer_s, double our_s) { return our_s > 0 ? peer_s / our_s : 0; };
    std::printf("  %-26s load %.2fx  WA %.2fx  warm present %.2fx absent %.2fx  cold present %.2fx absent %.2fx\n",
                label, q(peer.load_s, ours.load_s),
                ours.table_bytes ? double(peer.table_bytes) / double(ours.table_bytes) : 0.0,
                q(peer.warm_present_s, ours.warm_present_s), q(peer.warm_absent_s, ours.warm_absent_s),
                q(peer.cold_present_s, ours.cold_present_s), q(peer.cold_absent_s, ours.cold_absent_s));
}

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
    ar_set_global_page_cache_limit(kPageCacheLimit);

    auto scaled = [&](uint64_t n) { return std::max<uint64_t>(1000, uint64_t(double(n) * scale)); };
    const uint64_t lookups = scaled(1000000);
    const shape shapes[] = {
        {"dedup", 9, 0, scaled(10000000), true},
        {"data", 31, 10, scaled(10000000), false},
        {"data1g", 31, 10, scaled((1ull << 30) / 41), false},
    };

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    int status = 0;
    const char *only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
    const char *sides = argc > 4 ? argv[4] : "all";
    const bool lsm_only = std::strcmp(sides, "lsm") == 0;
    const bool fair_only = std::strcmp(sides, "fair") == 0;
    for (const shape &sh : shapes) {
        if (only && std::strcmp(only, sh.name) != 0)
            continue;
        plan p = make_plan(sh.count, lookups);
        std::printf("%s: %llu keys of %u+%u bytes (%.0f MiB logical); lookups: %llu per warm round (best of %d), "
                    "%llu per cold round, fresh keys each\n",
                    sh.name, (unsigned long long)sh.count, sh.key_len, sh.val_len,
                    double(logical_bytes(sh)) / (1 << 20), (unsigned long long)p.warm, kRounds,
                    (unsigned long long)p.cold);
        std::fflush(stdout);
        rounds ours = run_lsm(ctx, dir, sh, p);
        if (ours.rc) {
            std::fprintf(stderr, "%s: lsm run failed: %d (%s)\n", sh.name, ours.rc, ar_strerror(ours.rc));
            status = 1;
            continue;
        }
        print_row(sh.dedup ? "zepx (golomb filters)" : "zepx", sh, p, ours);
        std::fflush(stdout);
        if (lsm_only)
            continue;
#ifdef ZEPX_HAVE_LEVELDB
        rounds fair = run_leveldb(dir, sh, p, true);
        if (fair.rc) {
            std::fprintf(stderr, "%s: leveldb run failed\n", sh.name);
            status = 1;
            continue;
        }
        print_row(sh.dedup ? "leveldb (4G cache, bloom10)" : "leveldb (4G cache)", sh, p, fair);
        print_ratio("ratio zepx/leveldb", ours, fair);
        std::fflush(stdout);
        if (!fair_only) {
            rounds def = run_leveldb(dir, sh, p, false);
            if (def.rc) {
                std::fprintf(stderr, "%s: leveldb run failed\n", sh.name);
                status = 1;
                continue;
            }
            print_row("leveldb (default options)", sh, p, def);
            print_ratio("ratio zepx/leveldb default", ours, def);
        }
        std::printf("  (ratios above 1: this library is faster or writes less)\n");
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
