// Recursive deletion and change lists.
//
// 1. A directory of N small items (100 bytes each, 100 per subdirectory),
//    committed, then deleted with one recursive archive_item_del: once in
//    the slice that created the items (records, hard-link entries and data
//    removed) and once from the next incremental slice (deletion markers).
//    Items per second and the process's peak resident memory during the
//    deletion (the peak is reset just before it) against the resident size
//    before it.
// 2. Two versions of a sparse stream (64 KiB of data every MiB of a 10 GiB
//    stream, 1% of the blocks rewritten in the second version): the change
//    list of the two versions, warm.
//
// Usage: bench_item_del [directory] [items] [same|next|changes] (default:
// <build directory>/benchdata, 100000, every case). The archives are deleted afterwards.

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
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds archives under fixed names and times two operations on them: one recursive delete of a
// tree of small items, and the change list between two versions of a sparse stream. main prepares
// the directory and enters an evl context, where run picks the cases and stops at the first
// failure. Each case opens its own archive, writes and commits its data, then takes timestamps
// around the measured call alone. Leftover archives are removed before and after the run.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// kB of a /proc/self/status field.
long status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The field is passed with its colon, such as "VmRSS:", so the prefix matches that one line
    // and the number is parsed from behind it. A field that is not there gives -1.
    size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Writing 5 to clear_refs makes the kernel set the peak resident size (VmHWM) back to the current
// one, so a later reading covers just what happened since.
void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Both overloads return a view into the caller's characters without copying them, so the string
// must outlive the ar_name. Do not pass a temporary std::string and keep the result.
ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

struct bench {
    std::string dir;
    uint32_t items;
    std::string only;  // "same", "next" or "changes": that case alone
    int rc = 0;
};

// Returns an open archive, or null with the error in *rc. Deduplication is switched off before the
// open, and the directory reference taken here is dropped whether or not the open succeeds.
archive *open_archive(const std::string &dir, const char *name, uint8_t level, int *rc) {
    ar_io_dir *d = nullptr;
    *rc = ar_io_open_local_dir(dir.c_str(), nullptr, &d, nullptr);
    if (*rc)
        return nullptr;
    archive *ar = archive_alloc();
    (void)archive_set_compr_lvl(ar, level);
    (void)archive_set_dedup(ar, false);
    *rc = archive_open(ar, d, name, AR_MODE_APPEND | AR_MODE_CREATE, nullptr);
    ar_io_dir_put(d);
    if (*rc) {
        archive_free(ar);
        return nullptr;
    }
    (void)archive_set_meta(ar, AR_META_TYPE, "backup");
    return ar;
}

// Returns from the calling function on a negative result, so it fits just functions that return
// int. Positive results pass, which lets it check calls that return a count.
#define CHECK(expr)                                                                   \
    do {                                                                              \
        int r_ = (expr);                                                              \
        if (r_ < 0) {                                                                 \
            fprintf(stderr, "%s:%d: %s = %d (%s)\n", __FILE__, __LINE__, #expr, r_, \
                    ar_strerror(r_));                                                 \
            return r_;                                                                \
        }                                                                             \
    } while (0)

// Adds one item and, when len is not 0, writes its data to a stream that is closed before the item
// is completed. With len 0 no stream is opened, which is how the tree's root is made.
int put(archive *ar, const std::string &name, const void *data, uint32_t len) {
    ar_name n = nm(name);
    ar_item *item = nullptr;
    CHECK(archive_item_add(ar, &n, 1, &item));
    if (len) {
        ar_stream *s = nullptr;
        CHECK(archive_item_get_write_stream(item, 0, &s));
        CHECK(archive_stream_write(s, 0, data, len, 0));
        CHECK(archive_stream_close(s));
    }
    CHECK(archive_item_complete(item));
    return archive_item_close(item);
}

// Both variants build the same tree; next_slice decides whether a new incremental slice is started
// between the commit and the delete.
int delete_tree(bench *b, bool next_slice) {
    const char *name = next_slice ? "bench-del-inc.zepx" : "bench-del.zepx";
    int rc = 0;
    archive *ar = open_archive(b->dir, name, AR_COMPR_LOW, &rc);
    if (!ar)
        return rc;
    CHECK(archive_slice_create(ar, AR_SLICE_FULL));
    char data[100];
    memset(data, 'x', sizeof(data));
    double t0 = now_s();
    CHECK(put(ar, "/tree", nullptr, 0));
    for (uint32_t i = 0; i < b->items; i++) {
        // Overwrites the start of the buffer with the number and a terminator and leaves the rest,
        // so each item has its own content: item 7 is "7", a zero byte and 98 times 'x'.
        snprintf(data, sizeof(data), "%u", i);
        // Item 250 becomes /tree/d2/f250. The subdirectories get no item of their own, so the tree
        // has b->items + 1 items, counting /tree.
        CHECK(put(ar, "/tree/d" + std::to_string(i / 100) + "/f" + std::to_string(i), data, sizeof(data)));
    }
    CHECK(archive_commit(ar));
    double t1 = now_s();
    // Lies between t1 and t2, so the slice change counts neither as writing nor as deleting.
    if (next_slice) {
        CHECK(archive_slice_finish(ar));
        CHECK(archive_slice_create(ar, AR_SLICE_INC));
    }
    // The resident size is read and the peak reset right before the delete; otherwise the peak
    // could still be that of building the tree.
    long rss_before = status_kb("VmRSS:");
    reset_peak();
    double t2 = now_s();
    ar_name n = nm("/tree");
    CHECK(archive_item_del(ar, &n, 1));
    double t3 = now_s();
    // Read before the commit, so memory the commit needs is not charged to the delete.
    long peak = status_kb("VmHWM:");
    CHECK(archive_commit(ar));
    double t4 = now_s();
    printf("recursive delete, %s: %u items written and committed in %.2f s; deleted in %.3f s = %.0f items/s; "
           "commit %.3f s; RSS before %ld kB, peak during delete %ld kB (+%ld kB)\n",
           next_slice ? "next slice (markers)" : "same slice (records and data)", b->items + 1, t1 - t0, t3 - t2,
           (b->items + 1) / (t3 - t2), t4 - t3, rss_before, peak, peak - rss_before);
    CHECK(archive_close(ar, nullptr));
    CHECK(archive_free(ar));
    return 0;
}

constexpr uint64_t kStreamSize = 10ull << 30;
// One 64 KiB block per MiB gives 10240 blocks, or 640 MiB of data in the 10 GiB stream.
constexpr uint64_t kEvery = 1 << 20;
constexpr uint32_t kBlock = 64 << 10;

// Writes one block at every step-th MiB: step 1 fills all the positions, step 100 touches offsets
// 0, 100 MiB, 200 MiB and so on. The mode decides whether the item is created or an existing one
// is written to.
int write_blocks(archive *ar, const std::string &name, uint32_t mode, uint32_t step, uint32_t stamp) {
    ar_name n = nm(name);
    ar_item *item = nullptr;
    CHECK(archive_item_open(ar, &n, 1, mode, &item));
    ar_stream *s = nullptr;
    CHECK(archive_item_get_write_stream(item, 0, &s));
    std::vector<uint8_t> block(kBlock);
    for (uint64_t off = 0, i = 0; off < kStreamSize; off += kEvery * step, i++) {
        for (uint32_t k = 0; k < kBlock; k += 8)
            memcpy(block.data() + k, &off, 8);
        // The block is filled with its own offset, then the stamp replaces the first 4 bytes.
        // Rewriting an offset with another stamp therefore changes the content, though just in
        // those bytes.
        memcpy(block.data(), &stamp, 4);
        CHECK(archive_stream_write(s, off, block.data(), kBlock, 0));
        CHECK(archive_stream_flush(s));
    }
    // The last block ends well before 10 GiB, so the length is set explicitly and both versions
    // cover the full range queried later.
    CHECK(archive_stream_truncate(s, kStreamSize));
    CHECK(archive_stream_close(s));
    CHECK(archive_item_complete(item));
    return archive_item_close(item);
}

int changes(bench *b) {
    int rc = 0;
    archive *ar = open_archive(b->dir, "bench-changes.zepx", AR_COMPR_NORMAL, &rc);
    if (!ar)
        return rc;
    CHECK(archive_slice_create(ar, AR_SLICE_FULL));
    double t0 = now_s();
    CHECK(write_blocks(ar, "/sparse", AR_ITEM_CREATE | AR_ITEM_WRITE, 1, 1));
    CHECK(archive_slice_finish(ar));
    CHECK(archive_slice_create(ar, AR_SLICE_INC));
    // Opened without AR_ITEM_CREATE: the item exists from the full slice, and this writes its
    // second version in the incremental one.
    CHECK(write_blocks(ar, "/sparse", AR_ITEM_WRITE, 100, 2));
    CHECK(archive_commit(ar));
    double t1 = now_s();
    ar_slice_info last;
    ar_name n = nm("/sparse");
    ar_item *v1 = nullptr, *v2 = nullptr;
    // Slice id 1 is the full slice, so v1 is the first version; v2 is looked up with
    // AR_SLICE_ID_END to get the rewritten one.
    CHECK(archive_item_query(ar, &n, 1, &v1));
    CHECK(archive_item_query(ar, &n, AR_SLICE_ID_END, &v2));
    (void)last;
    ar_stream *h1 = nullptr, *h2 = nullptr;
    CHECK(archive_item_get_read_stream(v1, 0, &h1));
    CHECK(archive_item_get_read_stream(v2, 0, &h2));
    // Room for 4096 ranges, far more than the hundred or so blocks rewritten.
    std::vector<ar_stream_change> e(4096);
    double best = 1e9, first = 0;
    int count = 0;
    for (int round = 0; round < 5; round++) {
        double a = now_s();
        // The result is a range count or a negative error. It is checked after the clock is read,
        // so the check adds nothing to the time.
        count = archive_stream_get_changes(h1, h2, 0, kStreamSize, e.data(), uint32_t(e.size()));
        double d = now_s() - a;
        CHECK(count);
        if (round == 0)
            first = d;
        // The first call takes part in the minimum too, besides being reported on its own.
        best = std::min(best, d);
    }
    uint64_t changed = 0;
    for (int i = 0; i < count; i++)
        changed += e[i].len;
    printf("change list, 10 GiB sparse stream (%llu blocks of 64 KiB, %d rewritten; written in %.1f s): %d ranges, "
           "%llu bytes; first call %.2f ms, best of 5 %.2f ms\n",
           (unsigned long long)(kStreamSize / kEvery), int(kStreamSize / kEvery / 100), t1 - t0, count,
           (unsigned long long)changed, first * 1e3, best * 1e3);
    // Closed from the inside out: streams, then their items, then the archive.
    CHECK(archive_stream_close(h1));
    CHECK(archive_stream_close(h2));
    CHECK(archive_item_close(v1));
    CHECK(archive_item_close(v2));
    CHECK(archive_close(ar, nullptr));
    CHECK(archive_free(ar));
    return 0;
}

// Deletes whatever in the directory has a name starting with either prefix, so files named after
// an archive with a longer suffix go too. Paths are collected first because removing entries
// during the iteration makes it unspecified whether the iterator still sees them.
void cleanup(const std::string &dir) {
    std::vector<std::filesystem::path> doomed;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        if (f.find("bench-del") == 0 || f.find("bench-changes") == 0)
            doomed.push_back(e.path());
    }
    for (const auto &p : doomed)
        std::filesystem::remove_all(p);
}

int run(void *arg) {
    auto *b = static_cast<bench *>(arg);
    // An empty selection matches each case. A word that matches none runs nothing, and the result
    // is then 0.
    auto want = [&](const char *c) { return b->only.empty() || b->only == c; };
    int r = want("same") ? delete_tree(b, false) : 0;
    if (r == 0 && want("next"))
        r = delete_tree(b, true);
    if (r == 0 && want("changes"))
        r = changes(b);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    bench b;
    // Goes up two levels from the program's path: build/bench/bench_item_del gives
    // build/benchdata.
    b.dir = argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "benchdata").string();
    b.items = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 100000;
    b.only = argc > 3 ? argv[3] : "";
    std::filesystem::create_directories(b.dir);
    // The archives are opened in append mode, so one left by an interrupted run has to go first.
    cleanup(b.dir);
    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    int r = evl_run_in_context(ctx, run, &b);
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    // Runs on failure as well, before the error is reported.
    cleanup(b.dir);
    if (r)
        fprintf(stderr, "failed: %d (%s)\n", r, ar_strerror(r));
    return r ? 1 : 0;
}
