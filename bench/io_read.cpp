// Reads of the I/O object against the system's own tools, on one file of
// the same file system, O_DIRECT on both sides: a cold sequential read
// through the read queue with read-ahead (fresh page cache) against dd with
// 4 MiB direct reads, and random 4 KiB page reads from 64 coroutines
// against fio with 64 jobs of synchronous reads and with libaio at queue
// depth 64 (64 requests at once everywhere).
//
// Usage: bench_io_read [directory] [size in MiB] [seq|rnd|profile] [rounds]
// (default: <build directory>/benchdata, 1024, both, 3). "profile" runs only
// the pipelined sequential read, three times; rounds are those of the
// random reads. ZEPX_IO_URING=0 reads through the worker pool, and
// ZEPX_BENCH_WORKERS=n sets its size. The file is deleted afterwards.

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_read.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_file.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <zepx/ar_io.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t P = AR_PAGE_SIZE;
const char *kName = "bench.zepx";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Valid DATA pages written with plain pwrite, 4 MiB at a time.
bool make_file(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    ar_page *page = nullptr;
    if (ar_page_alloc(nullptr, &page, 1))
        return false;
    std::vector<uint8_t> chunk(4 << 20);
    std::mt19937_64 rng(42);
    bool ok = true;
    for (uint64_t off = 0; ok && off < size; off += chunk.size()) {
        size_t n = std::min<uint64_t>(chunk.size(), size - off);
        for (size_t i = 0; i < n; i += P) {
            auto *w = reinterpret_cast<uint64_t *>(page->buf + AR_PAGE_HDR_SIZE);
            for (size_t j = 0; j < AR_PAGE_PAYLOAD_SIZE / 8; j++)
                w[j] = rng();
            page->type = AR_PAGE_TYPE_DATA;
            ar_page_fill_header(page);
            memcpy(chunk.data() + i, page->buf, P);
        }
        ok = pwrite(fd, chunk.data(), n, off_t(off)) == ssize_t(n);
    }
    ar_page_put(page);
    ok = ok && fsync(fd) == 0;
    close(fd);
    return ok;
}

// Runs `cmd`, returns its combined output.
std::string run_cmd(const std::string &cmd) {
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// dd's bytes per second from its summary line ("..., 1.234 s, ...").
double dd_rate(const std::string &file, uint64_t size) {
    std::string out = run_cmd("dd if=" + file + " of=/dev/null bs=4M iflag=direct");
    size_t pos = out.find(" s, ");
    if (pos == std::string::npos)
        return 0;
    size_t start = out.rfind(", ", pos);
    if (start == std::string::npos)
        return 0;
    double secs = atof(out.c_str() + start + 2);
    return secs > 0 ? double(size) / secs : 0;
}

// fio's read IOPS from its JSON report: random 4 KiB direct reads of
// `file` for `secs` seconds with the given engine options.
double fio_iops(const std::string &file, const std::string &opts, int secs) {
    std::string out = run_cmd("fio --name=r --filename=" + file + " --rw=randread --bs=4k --direct=1 " + opts +
                              " --runtime=" + std::to_string(secs) +
                              " --time_based --group_reporting --output-format=json");
    size_t rd = out.find("\"read\" : {");
    if (rd == std::string::npos)
        return 0;
    size_t pos = out.find("\"iops\" : ", rd);
    return pos == std::string::npos ? 0 : atof(out.c_str() + pos + 9);
}

struct bench_ctx;
int on_loop(evl_context *ctx, evl_co_fn fn, bench_ctx *b);

struct bench_ctx {
    std::string dir_path;
    uint64_t size = 0;
    // results
    double seq_rate = 0;
    double rnd_iops = 0;
    uint64_t rnd_reads = 0;
    uint64_t rnd_misses = 0;
    uint64_t seq_reqs = 0;
    int rnd_secs = 5;
    bool rnd_uring = false;
    int error = 0;
};

int open_io(bench_ctx *b, ar_io *io, ar_io_dir **dir) {
    int r = ar_io_open_local_dir(b->dir_path.c_str(), nullptr, dir, nullptr);
    if (r)
        return r;
    ar_io_init(io);
    ar_io_set_dir(io, *dir, kName, AR_MODE_READONLY);
    io->file_size = io->archive_size = b->size;
    return 0;
}

void close_io(ar_io *io, ar_io_dir *dir) {
    (void)ar_io_fini(io, nullptr);
    ar_io_dir_put(dir);
}

// Reads every page in order as a stream reader does: one page at a time,
// verified; read-ahead keeps the queue ahead of it.
int seq_read(void *arg) {
    auto *b = static_cast<bench_ctx *>(arg);
    ar_io io;
    ar_io_dir *dir = nullptr;
    if ((b->error = open_io(b, &io, &dir)))
        return b->error;
    double t0 = now_s();
    for (uint64_t off = 0; off < b->size; off += P) {
        ar_page *page;
        int r = ar_page_read(&io, off, 0, &page);
        if (!r)
            r = ar_page_parse_header(page, &io, io.nr, false);
        ar_page_put(page);
        if (r) {
            b->error = r;
            break;
        }
    }
    b->seq_rate = double(b->size) / (now_s() - t0);
    b->seq_reqs = io.stats.read_reqs;
    close_io(&io, dir);
    return 0;
}

// Reads the file in runs of 4 MiB of pages (the block size of dd) with
// pagevec_read, verifying every page; read-ahead stays on.
int seq_read_vec(void *arg) {
    auto *b = static_cast<bench_ctx *>(arg);
    ar_io io;
    ar_io_dir *dir = nullptr;
    if ((b->error = open_io(b, &io, &dir)))
        return b->error;
    constexpr uint32_t kRun = 1024;
    double t0 = now_s();
    for (uint64_t off = 0; off < b->size && !b->error; off += kRun * P) {
        pagevec v;
        pagevec_init(&v, &io);
        uint32_t n = uint32_t(std::min<uint64_t>(kRun, (b->size - off) / P));
        b->error = pagevec_read(&v, off, n * PAGEVEC_PAYLOAD, 0);
        pagevec_fini(&v);
    }
    b->seq_rate = double(b->size) / (now_s() - t0);
    b->seq_reqs = io.stats.read_reqs;
    close_io(&io, dir);
    return 0;
}

// Keeps `kDepth` runs of 4 MiB in flight: the reads of the following runs
// start before the pages of the current one are waited for and verified.
constexpr uint64_t kDepth = 4;

int seq_read_pipe(void *arg) {
    auto *b = static_cast<bench_ctx *>(arg);
    ar_io io;
    ar_io_dir *dir = nullptr;
    if ((b->error = open_io(b, &io, &dir)))
        return b->error;
    constexpr uint64_t kRun = 1024;
    const uint64_t pages = b->size / P;
    std::vector<ar_page *> ring(kDepth * kRun);
    auto start = [&](uint64_t run) {
        for (uint64_t i = run * kRun; i < std::min(pages, (run + 1) * kRun); i++)
            ring[i % ring.size()] = ar_page_read_async(&io, i * P, 0);
    };
    double t0 = now_s();
    for (uint64_t run = 0; run + 1 < kDepth; run++)
        start(run);
    for (uint64_t run = 0; run * kRun < pages; run++) {
        start(run + kDepth - 1);
        // Let the reader issue what was queued: the pages of this run may
        // all be read already, and then nothing below waits.
        evl_co_schedule();
        for (uint64_t i = run * kRun; i < std::min(pages, (run + 1) * kRun); i++) {
            ar_page *page = ring[i % ring.size()];
            ar_page_io_wait(page);
            int r = ar_page_parse_header(page, &io, io.nr, false);
            ar_page_put(page);
            b->error = b->error ? b->error : r;
        }
    }
    b->seq_rate = double(b->size) / (now_s() - t0);
    b->seq_reqs = io.stats.read_reqs;
    close_io(&io, dir);
    return 0;
}

// The same once the page pool is warm: a first pass fills the cache and
// the pool; the timed second pass misses everywhere again (the cache holds
// the file's tail, which goes first) but reuses pool memory instead of
// faulting in fresh memory.
int seq_read_pipe_warm_pool(void *arg) {
    auto *b = static_cast<bench_ctx *>(arg);
    seq_read_pipe(b);
    return seq_read_pipe(b);
}

struct rnd_worker {
    ar_io *io;
    uint64_t pages;
    double deadline;
    uint64_t seed;
    uint64_t reads = 0;
    int error = 0;
};

int rnd_co(void *arg) {
    auto *w = static_cast<rnd_worker *>(arg);
    std::mt19937_64 rng(w->seed);
    while (now_s() < w->deadline) {
        for (int i = 0; i < 16; i++) {
            ar_page *page;
            int r = ar_page_read(w->io, (rng() % w->pages) * P, 0, &page);
            if (r) {
                w->error = r;
                return r;
            }
            ar_page_put(page);
            w->reads++;
        }
    }
    return 0;
}

// 64 coroutines read random pages for `rnd_secs`; the page cache is kept
// small so that nearly every read goes to storage, and only the reads that
// went to storage count.
int rnd_read(void *arg) {
    auto *b = static_cast<bench_ctx *>(arg);
    ar_io io;
    ar_io_dir *dir = nullptr;
    if ((b->error = open_io(b, &io, &dir)))
        return b->error;
    io.rq.read_ahead = 0;
    b->rnd_uring = evl_io_uring_active();
    std::vector<rnd_worker> workers(64);
    std::vector<evl_co *> cos;
    double t0 = now_s();
    for (size_t i = 0; i < workers.size(); i++) {
        workers[i] = rnd_worker{&io, b->size / P, t0 + b->rnd_secs, i + 1};
        cos.push_back(evl_co_create(rnd_co, &workers[i]));
    }
    for (evl_co *c : cos)
        evl_co_join(c);
    double t = now_s() - t0;
    b->rnd_reads = 0;
    for (const rnd_worker &w : workers) {
        b->rnd_reads += w.reads;
        b->error = b->error ? b->error : w.error;
    }
    b->rnd_misses = io.stats.pages_read;
    b->rnd_iops = double(b->rnd_misses) / t;
    close_io(&io, dir);
    return 0;
}

// Runs `fn` in a coroutine on the loop thread, as the library's own work
// runs, and waits for it.
int on_loop(evl_context *ctx, evl_co_fn fn, bench_ctx *b) {
    struct call {
        evl_co_fn fn;
        bench_ctx *b;
    } c{fn, b};
    return evl_run_in_context(
        ctx,
        [](void *a) {
            auto *c = static_cast<call *>(a);
            return evl_co_join(evl_co_create(c->fn, c->b));
        },
        &c);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Sequential, cold every time. The storage's speed drifts, so dd and each
// variant run back to back in every round and the ratios are taken per
// round; the figures are medians over the rounds.
void bench_sequential(evl_context *ctx, bench_ctx *b, const std::string &file) {
    constexpr int kRounds = 5;
    struct variant {
        const char *name;
        evl_co_fn fn;
        std::vector<double> rates, ratios;
        uint64_t reqs = 0;
    } variants[] = {{"4 x 4 MiB runs in flight", seq_read_pipe},
                    {"the same, page pool warm", seq_read_pipe_warm_pool},
                    {"4 MiB page vectors", seq_read_vec},
                    {"page by page", seq_read}};
    std::vector<double> dds;
    for (int i = 0; i < kRounds; i++) {
        for (variant &v : variants) {
            double dd = dd_rate(file, b->size);
            dds.push_back(dd);
            ar_reset_global_page_cache();
            on_loop(ctx, v.fn, b);
            v.rates.push_back(b->seq_rate);
            v.ratios.push_back(dd > 0 ? b->seq_rate / dd : 0);
            v.reqs = b->seq_reqs;
        }
    }
    auto lo = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()) / (1 << 20); };
    auto hi = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()) / (1 << 20); };
    printf("sequential read, cold page cache, O_DIRECT, read-ahead on, %d rounds: median, best (spread)\n", kRounds);
    printf("  %-28s %8.1f MiB/s  best %7.1f  (%.1f - %.1f)\n", "dd bs=4M iflag=direct", median(dds) / (1 << 20),
           hi(dds), lo(dds), hi(dds));
    for (const variant &v : variants)
        printf("  %-28s %8.1f MiB/s  best %7.1f  (%.1f - %.1f)  median ratio %.2f, best to best %.2f of dd"
               "  (%llu requests)\n",
               v.name, median(v.rates) / (1 << 20), hi(v.rates), lo(v.rates), hi(v.rates), median(v.ratios),
               hi(v.rates) / hi(dds), (unsigned long long)v.reqs);
    printf("  goals: runs in flight and page by page >= 0.90 of dd, 4 MiB page vectors >= 0.80%s\n",
           b->error ? "  ERROR" : "");
}

// Random 4 KiB page reads against fio on the same file, both O_DIRECT, 64
// requests at once on both sides: fio as 64 jobs of synchronous reads (64
// concurrent readers, as our 64 coroutines) and as one job with libaio at
// queue depth 64. The disk is shared and drifts, so the three run in turn
// for several rounds; the best round of each side counts and the spread
// (lowest to highest) is shown.
void bench_random(evl_context *ctx, bench_ctx *b, const std::string &file, int rounds) {
    bool have_fio = !run_cmd("command -v fio").empty();
    struct side {
        const char *name;
        std::vector<double> iops;
        double best() const { return iops.empty() ? 0 : *std::max_element(iops.begin(), iops.end()); }
        double low() const { return iops.empty() ? 0 : *std::min_element(iops.begin(), iops.end()); }
    } ours{"read queue, 64 coroutines", {}}, jobs{"fio 64 jobs psync", {}}, aio{"fio libaio iodepth=64", {}};
    for (int i = 0; i < rounds; i++) {
        ar_reset_global_page_cache();
        ar_set_global_page_cache_limit(32ull << 20);
        on_loop(ctx, rnd_read, b);
        ours.iops.push_back(b->rnd_iops);
        if (have_fio) {
            jobs.iops.push_back(fio_iops(file, "--numjobs=64 --iodepth=1 --ioengine=psync", b->rnd_secs));
            aio.iops.push_back(fio_iops(file, "--numjobs=1 --iodepth=64 --ioengine=libaio", b->rnd_secs));
        }
        printf("  round %d: ours %.0f, fio 64 jobs %.0f, fio libaio qd64 %.0f IOPS\n", i, b->rnd_iops,
               have_fio ? jobs.iops.back() : 0.0, have_fio ? aio.iops.back() : 0.0);
    }
    printf("random 4 KiB page reads, O_DIRECT, 64 at once, %d s per run, best of %d rounds (spread)%s:\n", b->rnd_secs,
           rounds, b->error ? " ERROR" : "");
    printf("  reads path: %s\n", b->rnd_uring ? "io_uring" : "worker pool");
    for (const side *sd : {&ours, &jobs, &aio})
        if (!sd->iops.empty())
            printf("  %-28s %8.0f IOPS  (%.0f - %.0f)\n", sd->name, sd->best(), sd->low(), sd->best());
    if (!have_fio) {
        printf("  fio not installed: comparison skipped\n");
        return;
    }
    if (jobs.best() > 0)
        printf("  ratio to fio 64 jobs:        %.2f (goal >= 0.90)\n", ours.best() / jobs.best());
    if (aio.best() > 0)
        printf("  ratio to fio libaio qd64:    %.2f\n", ours.best() / aio.best());
}

}  // namespace

int main(int argc, char **argv) {
    // The build directory holds bench/bench_io_read.
    std::string dir = argc > 1 && argv[1][0] ? argv[1]
                               : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                                  "benchdata")
                                     .string();
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    std::string only = argc > 3 ? argv[3] : "";
    int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
    // The other way to keep 64 reads in flight: as many workers (with
    // ZEPX_IO_URING=0).
    if (const char *w = getenv("ZEPX_BENCH_WORKERS"))
        evl_workers_set_count(unsigned(atoi(w)));
    std::filesystem::create_directories(dir);
    dir = std::filesystem::absolute(dir).string();
    std::string file = dir + "/" + kName;

    bench_ctx b;
    b.dir_path = dir;
    b.size = mib << 20;
    printf("creating %llu MiB of pages in %s\n", (unsigned long long)mib, file.c_str());
    if (!make_file(file, b.size)) {
        fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);

    if (only == "profile") {
        for (int i = 0; i < 3; i++) {
            ar_reset_global_page_cache();
            on_loop(ctx, seq_read_pipe, &b);
            printf("4 x 4 MiB runs in flight: %.1f MiB/s\n", b.seq_rate / (1 << 20));
        }
        only = "none";
    }
    if (only != "rnd" && only != "none")
        bench_sequential(ctx, &b, file);
    if (only != "seq" && only != "none")
        bench_random(ctx, &b, file, rounds);

    evl_context_put(ctx);
    evl_loop_destroy(loop);
    ar_reset_global_page_cache();
    std::filesystem::remove(file);
    return b.error ? 1 : 0;
}
