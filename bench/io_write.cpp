// Sequential write of 1 GiB of pages through the I/O object's write queue,
// ending with a sync, against dd writing the same amount with direct I/O
// and a final fdatasync into the same directory.
//
// Usage: bench_io_write [directory] [runs]
// The directory defaults to "benchdata" beside the program (the build's
// file system); the files written are deleted afterwards.

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/page.h"
#include "runtime/evl_log.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Times a page-by-page write of 1 GiB through the I/O object's queue and then the same volume
// written by dd, alternating the two for each run and comparing medians at the end. The writer
// runs inside an evl context and sleeps on a shared wait queue while the write queue is full; the
// completion callback wakes it. The clock covers the page loop and the final sync, but not opening
// or tearing down the I/O object.
constexpr uint64_t TOTAL = 1ull << 30;
constexpr uint64_t PAGES = TOTAL / AR_PAGE_SIZE;

struct bench_run {
    std::string dir;
    int result = 0;
    double seconds = 0;
};

// Global because the completion callback receives just the ar_io pointer and has no argument for a
// queue. write_gib initialises it again on each run, before the first page is queued.
evl_co_waitqueue g_room;

void on_write_done(ar_io *) { evl_co_waitqueue_wakeup_all(&g_room); }

int write_gib(void *arg) {
    auto *b = static_cast<bench_run *>(arg);
    ar_io_dir *dir = nullptr;
    int r = ar_io_open_local_dir(b->dir.c_str(), nullptr, &dir, nullptr);
    if (r < 0)
        return b->result = r;
    ar_io io;
    ar_io_init(&io);
    ar_io_set_dir(&io, dir, "bench.zepx", AR_MODE_APPEND);
    ar_io_dir_put(dir);
    io.write_done_cb = on_write_done;
    evl_co_waitqueue_init(&g_room);

    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < PAGES && r == 0; i++) {
        // Having been woken does not prove there is room, so the condition is tested again after
        // each wait.
        while (!ar_io_write_has_room(&io))
            evl_co_waitqueue_wait(&g_room);
        ar_page *page = nullptr;
        if ((r = ar_page_alloc(io.fpi, &page, 1)) != 0)
            break;
        page->offset = i * AR_PAGE_SIZE;
        page->type = AR_PAGE_TYPE_DATA;
        std::memset(page->buf + AR_PAGE_HDR_SIZE, int(i & 0xff), AR_PAGE_PAYLOAD_SIZE);
        // The fill byte repeats every 256 pages, so the page number goes over the first 8 payload
        // bytes: pages 1 and 257 are both filled with 1 but still differ.
        std::memcpy(page->buf + AR_PAGE_HDR_SIZE, &i, sizeof(i));
        // Comes after the offset, type and payload are set, so that the header is filled from the
        // finished page.
        ar_page_fill_header(page);
        r = ar_page_write(&io, 0, page);
        ar_page_put(page);
    }
    // The sync belongs to the measured time, as dd's fdatasync does; without it the figure could
    // leave out writes still in flight.
    if (r == 0)
        r = ar_io_write_sync(&io);
    b->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b->result = r;
    int fr = ar_io_fini(&io, nullptr);
    return r ? r : fr;
}

// Runs dd and returns the seconds it reports (its own timing), or a
// negative value when it failed.
double run_dd(const std::string &dir) {
    std::string log = dir + "/dd.log";
    // 256 blocks of 4 MiB make 1 GiB, the same as TOTAL, so the two must be changed together. dd
    // prints its statistics on stderr, which goes to the log parsed below.
    std::string cmd = "dd if=/dev/zero of=" + dir + "/dd.out bs=4M count=256 oflag=direct conv=fdatasync 2>" + log;
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double own = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::filesystem::remove(dir + "/dd.out");
    std::filesystem::remove(log);
    if (rc != 0) {
        std::fprintf(stderr, "dd failed: %s\n", text.c_str());
        return -1;
    }
    // "... bytes (...) copied, 3.27727 s, 328 MB/s"
    size_t pos = text.find("copied, ");
    // The marker is 8 characters long, so strtod starts at the number and stops at the space
    // before the unit. If the text is not found, for example because dd's messages are translated,
    // the wall time around the command is used.
    if (pos != std::string::npos)
        return std::strtod(text.c_str() + pos + 8, nullptr);
    return own;
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it picks the upper
// middle value: 1, 2, 3, 4 gives 3. The vector must not be empty, which main ensures by doing at
// least one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char exe[4096];
        // readlink does not terminate the string, hence the byte kept free in the buffer.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        exe[n > 0 ? n : 0] = 0;
        dir = std::filesystem::path(exe).parent_path().string() + "/benchdata";
    }
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::filesystem::create_directories(dir);
    evl_log_set_level(EVL_LOG_WARN);

    evl_loop *loop = evl_loop_create("bench");
    evl_context *ctx = evl_context_alloc(loop);
    std::vector<double> ours, dds;
    for (int i = 0; i < runs; i++) {
        bench_run b;
        b.dir = dir;
        int r = evl_run_in_context(ctx, write_gib, &b);
        std::filesystem::remove(dir + "/bench.zepx");
        if (r != 0) {
            std::fprintf(stderr, "write queue run failed: %d (%s)\n", r, ar_strerror(r));
            return 1;
        }
        ours.push_back(b.seconds);
        double d = run_dd(dir);
        if (d < 0)
            return 1;
        dds.push_back(d);
        std::printf("run %d: write queue %.3f s (%.1f MB/s), dd %.3f s (%.1f MB/s)\n", i + 1, b.seconds,
                    TOTAL / b.seconds / 1e6, d, TOTAL / d / 1e6);
    }
    evl_context_put(ctx);
    evl_loop_destroy(loop);
    std::error_code ec;
    // This removes the directory just when it is empty; the error code overload lets one that
    // holds other files stay without an exception.
    std::filesystem::remove(dir, ec);

    // These are seconds, so the throughput ratio is dd's time over ours: 2 s against dd's 3 s
    // prints 150%.
    double o = median(ours), d = median(dds);
    std::printf("median of %d: write queue %.1f MB/s, dd %.1f MB/s, ratio %.1f%%\n", runs, TOTAL / o / 1e6,
                TOTAL / d / 1e6, d / o * 100.0);
    return 0;
}
