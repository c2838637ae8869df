// Stream reads of a committed stream with a cold cache against dd reading
// the archive's volume files with O_DIRECT on the same disk.
//
// The stream holds incompressible data (compression off, dedup off), so
// the bytes the archive stores are the bytes read. The archive is closed
// and the library's page cache emptied before each read; the archive's I/O
// uses O_DIRECT, so the kernel's cache does not serve it either. Reads are
// 1 MiB each, `depth` of them in flight (ar_stream_read_async), as a host
// that restores a large file would issue them.
//
// Usage: bench_stream_read [directory] [size in MiB] [depth]
// (default: <build directory>/benchdata, 1024, 32). The archive is deleted
// afterwards.

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes a stream of pseudo-random bytes once, then in three rounds times reading it back through
// the archive library and, right after, through dd over the files that hold it. The write and read
// steps run as callbacks in an evl context, and one bench object carries the settings in and the
// measured read time out. The write has to succeed first, because the reads open the archive
// read-only and look the item up by the same name. The best rate of each side gives the final
// ratio.
constexpr uint32_t kChunk = 1 << 20;
const char *kName = "bench-stream.zepx";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Handed to the callbacks as their void pointer. size is in bytes, and depth must be at least 1
// because the read loop takes a remainder by it.
struct bench {
    std::string dir;
    uint64_t size;
    uint32_t depth;
    double read_s = 0;
    int rc = 0;
};

ar_name item_name() {
    // Static, because the returned ar_name only points at these characters and outlives the call.
    static char n[] = "/bench/stream";
    return {n, uint32_t(strlen(n))};
}

// Returns null with the error in *rc. On success the caller owns the archive and has to close and
// free it.
archive *open_archive(const std::string &dir, uint32_t mode, int *rc) {
    ar_io_dir *d = nullptr;
    *rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (*rc)
        return nullptr;
    archive *ar = archive_alloc();
    if (mode != AR_MODE_READONLY) {
        (void)archive_set_compr_lvl(ar, 0);
        (void)archive_set_dedup(ar, false);
    }
    *rc = archive_open(ar, d, kName, mode, nullptr);
    // Dropped before the result is checked, so success and failure both release the directory
    // here.
    ar_io_dir_put(d);
    if (*rc) {
        archive_free(ar);
        return nullptr;
    }
    return ar;
}

int write_stream(void *arg) {
    auto *b = static_cast<bench *>(arg);
    int r = 0;
    archive *ar = open_archive(b->dir, AR_MODE_APPEND | AR_MODE_CREATE, &r);
    if (!ar)
        return r;
    ar_name n = item_name();
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    r = archive_set_meta(ar, AR_META_TYPE, "backup");
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_FULL);
    if (r == 0)
        r = archive_item_add(ar, &n, 1, &item);
    if (r == 0)
        r = archive_item_get_write_stream(item, 0, &s);
    std::vector<uint8_t> buf(kChunk);
    // The fixed seed makes every run write the same bytes. A chunk is a multiple of 8 bytes, so
    // the last 8-byte copy ends exactly at the buffer's end.
    std::mt19937_64 rng(7);
    for (uint64_t off = 0; r == 0 && off < b->size; off += kChunk) {
        for (size_t i = 0; i < buf.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&buf[i], &v, 8);
        }
        r = archive_stream_write(s, off, buf.data(), kChunk, 0);
    }
    // The close runs whenever a stream was opened, even after a failed write; its own failure
    // counts only if no earlier error is being reported.
    if (s && archive_stream_close(s) && r == 0)
        r = AR_E_IO;
    if (r == 0)
        r = archive_item_complete(item);
    if (item)
        (void)archive_item_close(item);
    if (r == 0)
        r = archive_slice_finish(ar);
    int cr = archive_close(ar, nullptr);
    archive_free(ar);
    return r ? r : cr;
}

int read_stream(void *arg) {
    auto *b = static_cast<bench *>(arg);
    int r = 0;
    archive *ar = open_archive(b->dir, AR_MODE_READONLY, &r);
    if (!ar)
        return r;
    ar_name n = item_name();
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    r = archive_item_query(ar, &n, AR_SLICE_ID_END, &item);
    // A positive query result means the item was found. Zero becomes AR_E_NOT_FOUND, and a
    // negative error passes through unchanged.
    r = r > 0 ? archive_item_get_read_stream(item, 0, &s) : (r ? r : AR_E_NOT_FOUND);
    std::vector<std::vector<uint8_t>> bufs(b->depth, std::vector<uint8_t>(kChunk));
    std::vector<ar_stream_read_ctx> ctxs(b->depth);
    // The clock starts after the open, the lookup and the buffer allocation, and stops before the
    // closes, so only the reads are timed.
    double t0 = now_s();
    uint64_t next = 0, done = 0;
    uint32_t started = 0;
    // Keeps `depth` reads in flight, joining them in order.
    for (uint32_t i = 0; r == 0 && i < b->depth && next < b->size; i++, next += kChunk, started++) {
        uint32_t got = 0;
        r = ar_stream_read_async(s, next, bufs[i].data(), kChunk, 1, &ctxs[i], &got);
    }
    // The slots form a ring: with depth 32, joining slot 0 frees its buffer for the read at 32
    // MiB, then slot 1 takes 33 MiB. Once next reaches the size, slots are only joined. A 4 MiB
    // stream fills slots 0 to 3 and ends after four joins, so unused slots are not touched.
    for (uint32_t i = 0; r == 0 && done < b->size; i = (i + 1) % b->depth) {
        r = ar_stream_read_join(&ctxs[i], 1);
        done += kChunk;
        started--;
        if (r == 0 && next < b->size) {
            uint32_t got = 0;
            r = ar_stream_read_async(s, next, bufs[i].data(), kChunk, 1, &ctxs[i], &got);
            next += kChunk;
            started++;
        }
    }
    b->read_s = now_s() - t0;
    if (s)
        (void)archive_stream_close(s);
    if (item)
        (void)archive_item_close(item);
    int cr = archive_close(ar, nullptr);
    archive_free(ar);
    return r ? r : cr;
}

// dd's seconds over every volume file of the archive, 4 MiB direct reads.
double dd_seconds(const std::string &dir) {
    double total = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        std::string f = e.path().string();
        if (f.find(kName) == std::string::npos || !e.is_regular_file())
            continue;
        // dd prints its statistics on stderr, hence the redirect into the pipe.
        std::string cmd = "dd if=" + f + " of=/dev/null bs=4M iflag=direct 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p)
            pclose(p);
        // From "copied, 2.5 s, 429 MB/s" this finds " s, ", steps back to the ", " before it and
        // parses 2.5. Output without that pattern adds nothing to the total.
        size_t pos = out.find(" s, ");
        size_t start = pos == std::string::npos ? pos : out.rfind(", ", pos);
        if (start != std::string::npos)
            total += atof(out.c_str() + start + 2);
    }
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 && argv[1][0]
                          ? argv[1]
                          : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "benchdata")
                                .string();
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    uint32_t depth = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 32;
    std::filesystem::create_directories(dir);
    // Shifting by 20 turns MiB into bytes, so the size is a whole number of chunks. A depth of 0
    // becomes 1.
    bench b{std::filesystem::absolute(dir).string(), mib << 20, depth ? depth : 1};

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    printf("writing a %llu MiB stream into %s/%s\n", (unsigned long long)mib, b.dir.c_str(), kName);
    int r = evl_run_in_context(ctx, write_stream, &b);
    if (r) {
        fprintf(stderr, "write failed: %d %s\n", r, ar_strerror(r));
        return 1;
    }
    double best = 0, dd_best = 0;
    for (int round = 0; round < 3; round++) {
        // Without this, later rounds could be served from pages the previous round left in the
        // cache.
        ar_reset_global_page_cache();
        r = evl_run_in_context(ctx, read_stream, &b);
        if (r) {
            fprintf(stderr, "read failed: %d %s\n", r, ar_strerror(r));
            return 1;
        }
        // Both rates divide the same stream size, so their ratio compares elapsed times. If dd
        // gave no time, its rate stays 0 and the division is skipped.
        double rate = double(b.size) / b.read_s, dd = dd_seconds(b.dir);
        double dd_rate = dd > 0 ? double(b.size) / dd : 0;
        best = std::max(best, rate);
        dd_best = std::max(dd_best, dd_rate);
        printf("round %d: stream read %.1f MiB/s (%u x 1 MiB in flight), dd O_DIRECT %.1f MiB/s\n", round,
               rate / (1 << 20), b.depth, dd_rate / (1 << 20));
    }
    printf("best: stream read %.1f MiB/s, dd %.1f MiB/s, ratio %.2f\n", best / (1 << 20), dd_best / (1 << 20),
           dd_best > 0 ? best / dd_best : 0);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    ar_reset_global_page_cache();
    for (auto &e : std::filesystem::directory_iterator(b.dir))
        if (e.path().string().find(kName) != std::string::npos)
            std::filesystem::remove_all(e.path());
    return 0;
}
