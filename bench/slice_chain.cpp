// A differential chain start over a full slice of many small items: the
// items copied into the hidden base copy per second.
//
// The archive (local directory, dedup on, compression off) gets a full
// slice of `items` items of 100 bytes each (one packed extent each), then
// an inc slice with one item, both finished; the timed call is
// archive_slice_start_chain(AR_SLICE_DIFF), which copies every item of the
// full slice (records, extents, segment references, dedup entries), writes
// the map trees anew below the chain start and commits. The set-up rate is
// printed as well, for reference.
//
// Usage: bench_slice_chain [directory] [items]
// (default: <build directory>/benchdata, 1000000). The archive is deleted
// afterwards.

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char *kName = "bench-chain.zepx";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct bench {
    std::string dir;
    uint32_t items;
    double setup_s = 0;
    double chain_s = 0;
    uint32_t copied = 0;
    int rc = 0;
};

int put(archive *ar, uint32_t i, const char *prefix) {
    char name[64];
    int len = snprintf(name, sizeof(name), "/%s/%03u/%08u", prefix, i % 1000, i);
    ar_name n = {name, uint32_t(len)};
    ar_item *item = nullptr;
    int r = archive_item_open(ar, &n, 1, AR_ITEM_WRITE | AR_ITEM_CREATE, &item);
    if (r)
        return r;
    ar_stream *s = nullptr;
    r = archive_item_get_write_stream(item, 0, &s);
    if (r == 0) {
        char data[100];
        for (uint32_t k = 0; k < sizeof(data); k++)
            data[k] = char((i * 131 + k * 7) ^ (i >> 8));
        r = archive_stream_write(s, 0, data, sizeof(data), 0);
        int c = archive_stream_close(s);
        if (r == 0)
            r = c;
    }
    if (r == 0)
        r = archive_item_complete(item);
    int c = archive_item_close(item);
    return r ? r : c;
}

int run(void *arg) {
    auto *b = static_cast<bench *>(arg);
    ar_io_dir *d = nullptr;
    int r = ar_io_open_local_dir(b->dir.c_str(), nullptr, &d, nullptr);
    if (r)
        return r;
    archive *ar = archive_alloc();
    (void)archive_set_compr_lvl(ar, 0);
    (void)archive_set_dedup(ar, true);
    r = archive_open(ar, d, kName, AR_MODE_APPEND | AR_MODE_CREATE, nullptr);
    ar_io_dir_put(d);
    if (r) {
        archive_free(ar);
        return r;
    }
    double t0 = now_s();
    r = archive_set_meta(ar, AR_META_TYPE, "bench");
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_FULL);
    for (uint32_t i = 0; r == 0 && i < b->items; i++)
        r = put(ar, i, "full");
    if (r == 0)
        r = archive_slice_finish(ar);
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_INC);
    if (r == 0)
        r = put(ar, 0, "inc");
    if (r == 0)
        r = archive_slice_finish(ar);
    if (r == 0)
        r = archive_commit(ar);
    b->setup_s = now_s() - t0;

    if (r == 0) {
        double t1 = now_s();
        r = archive_slice_start_chain(ar, AR_SLICE_DIFF);
        b->chain_s = now_s() - t1;
        ar_slice_info last;
        if (r == 0 && ar_slice_last(ar, &last, 0, 1) == 0 && last.type == AR_SLICE_DIFF)
            b->copied = last.items_added;
    }
    int c = archive_close(ar, nullptr);
    archive_free(ar);
    return r ? r : c;
}

}  // namespace

int main(int argc, char **argv) {
    bench b;
    b.dir = argc > 1 ? argv[1]
                     : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "benchdata")
                           .string();
    b.items = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1000000;
    std::filesystem::create_directories(b.dir);
    std::filesystem::remove_all(std::filesystem::path(b.dir) / kName);

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    int r = evl_run_in_context(ctx, run, &b);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(b.dir, ec))
        if (e.path().filename().string().rfind(kName, 0) == 0)
            std::filesystem::remove_all(e.path(), ec);
    if (r) {
        fprintf(stderr, "bench_slice_chain: failed: %d (%s)\n", r, ar_strerror(r));
        return 1;
    }
    printf("items=%u setup=%.2fs (%.0f items/s written)\n", b.items, b.setup_s, b.items / b.setup_s);
    printf("diff chain start: %.2fs, %u items copied, %.0f items/s\n", b.chain_s, b.copied, b.copied / b.chain_s);
    return 0;
}
