// Listing a directory of many items as of a slice, warm.
//
// Writes an archive with one directory of `count` items in a full slice and
// an incremental slice that changes 1% of them and adds 1% more, commits
// and reopens it read-only, then lists the directory's direct children as
// of the incremental slice (each changed name has two records to decide
// between) and of the full slice, several rounds each; the first round reads
// the name map's pages, the later ones find them in the page cache. Prints
// the names per second of each round and the best warm one.
//
// Usage: bench_item_list [directory] [items] [rounds]
// (default: <build directory>/benchdata, 100000, 5). The archive is deleted
// afterwards.

#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>
#include <zepx/evl.h>
#include <zepx/page.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char *kName = "bench-item-list.zepx";
const char *kDir = "/home/user/documents";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct bench {
    std::string dir;
    uint32_t count;
    uint32_t rounds;
    int rc = 0;
};

std::string item_name(uint32_t i) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s/report-%07u.txt", kDir, i);
    return buf;
}

archive *open_archive(const std::string &dir, uint32_t mode, int *rc) {
    ar_io_dir *d = nullptr;
    *rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (*rc)
        return nullptr;
    archive *ar = archive_alloc();
    *rc = archive_open(ar, d, kName, mode, nullptr);
    ar_io_dir_put(d);
    if (*rc) {
        archive_free(ar);
        return nullptr;
    }
    return ar;
}

int put(archive *ar, const std::string &name) {
    ar_name n = {const_cast<char *>(name.data()), uint32_t(name.size())};
    ar_item *item = nullptr;
    int r = archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item);
    if (r == 0)
        r = archive_item_complete(item);
    if (item) {
        int c = archive_item_close(item);
        if (r == 0)
            r = c;
    }
    return r;
}

int write_archive(void *arg) {
    auto *b = static_cast<bench *>(arg);
    int r = 0;
    archive *ar = open_archive(b->dir, AR_MODE_APPEND | AR_MODE_CREATE, &r);
    if (!ar)
        return r;
    r = archive_set_meta(ar, AR_META_TYPE, "backup");
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_FULL);
    for (const char *d : {"/home", "/home/user", kDir})
        if (r == 0)
            r = put(ar, d);
    for (uint32_t i = 0; r == 0 && i < b->count; i++)
        r = put(ar, item_name(i));
    if (r == 0)
        r = archive_slice_finish(ar);
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_INC);
    for (uint32_t i = 0; r == 0 && i < b->count; i += 100)
        r = put(ar, item_name(i));
    for (uint32_t i = b->count; r == 0 && i < b->count + b->count / 100; i++)
        r = put(ar, item_name(i));
    if (r == 0)
        r = archive_slice_finish(ar);
    int cr = archive_close(ar, nullptr);
    archive_free(ar);
    return r ? r : cr;
}

// One listing of the directory as of `sid`: the names listed, or < 0.
long long list_dir(archive *ar, uint32_t sid) {
    std::string parent = std::string(kDir) + "/";
    ar_item_list list = {};
    list.parent_name = {parent.data(), uint32_t(parent.size())};
    list.slice_id = sid;
    list.flags = AR_ITEM_LIST_SHOW_DIRECT_CHILDREN;
    long long n = 0;
    int r = ar_item_list_start(ar, &list);
    while (r > 0) {
        n++;
        r = ar_item_list_next(&list);
    }
    ar_item_list_release(&list);
    return r < 0 ? r : n;
}

double best_warm_inc = 0, best_warm_full = 0;

int read_archive(void *arg) {
    auto *b = static_cast<bench *>(arg);
    int r = 0;
    archive *ar = open_archive(b->dir, AR_MODE_READONLY, &r);
    if (!ar)
        return r;
    const struct {
        const char *what;
        uint32_t sid;
        long long want;
        double *best;
    } runs[] = {
        {"as of slice 2 (inc)", 2, (long long)b->count + b->count / 100, &best_warm_inc},
        {"as of slice 1 (full)", 1, (long long)b->count, &best_warm_full},
    };
    for (const auto &run : runs) {
        for (uint32_t round = 0; r == 0 && round < b->rounds; round++) {
            double t0 = now_s();
            long long n = list_dir(ar, run.sid);
            double s = now_s() - t0;
            if (n < 0) {
                r = int(n);
                break;
            }
            if (n != run.want) {
                fprintf(stderr, "listed %lld names, want %lld\n", n, run.want);
                r = AR_E_CORRUPTED;
                break;
            }
            double rate = double(n) / s;
            printf("%s round %u: %lld names in %.1f ms, %.2f M names/s%s\n", run.what, round, n, s * 1e3,
                   rate / 1e6, round == 0 ? " (first)" : "");
            if (round > 0)
                *run.best = std::max(*run.best, rate);
        }
    }
    int cr = archive_close(ar, nullptr);
    archive_free(ar);
    return r ? r : cr;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 && argv[1][0]
                          ? argv[1]
                          : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "benchdata")
                                .string();
    uint32_t count = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 100000;
    uint32_t rounds = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 5;
    std::filesystem::create_directories(dir);
    bench b{std::filesystem::absolute(dir).string(), count ? count : 1, rounds > 1 ? rounds : 2};

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    printf("writing %u items (and 1%% changed, 1%% added in slice 2) into %s/%s\n", b.count, b.dir.c_str(), kName);
    double t0 = now_s();
    int r = evl_run_in_context(ctx, write_archive, &b);
    if (r) {
        fprintf(stderr, "write failed: %d %s\n", r, ar_strerror(r));
        return 1;
    }
    printf("written in %.1f s\n", now_s() - t0);
    ar_reset_global_page_cache();
    r = evl_run_in_context(ctx, read_archive, &b);
    if (r) {
        fprintf(stderr, "list failed: %d %s\n", r, ar_strerror(r));
        return 1;
    }
    printf("best warm: %.2f M names/s as of the inc slice, %.2f M names/s as of the full slice\n",
           best_warm_inc / 1e6, best_warm_full / 1e6);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    ar_reset_global_page_cache();
    for (auto &e : std::filesystem::directory_iterator(b.dir))
        if (e.path().string().find(kName) != std::string::npos)
            std::filesystem::remove_all(e.path());
    return 0;
}
