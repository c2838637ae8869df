// A writer killed mid-way: the test binary runs again as a child process
// for one case, runs a scripted backup workload (items written, committed,
// more than 16 MiB written, renamed, linked, committed, a new slice, items
// deleted, truncated and punched, an item created and deleted) and is
// ended with _exit at its k-th storage call: before the call, after it, or
// after half of a write. Reopened read-only, the archive must be exactly at
// one of its commits (the last one that returned 0, or the one in flight),
// with every item of that commit reading back byte for byte, and its space
// in use matching its maps (the close checks that).
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "io/archive_io_dir.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr const char *kCaseEnv = "ZEPX_CRASH_CASE";  // "<dir> <k> <how> <split>"
constexpr const char *kArchive = "crash.zepx";
constexpr const char *kMarker = "/c/marker";
constexpr uint32_t kCommits = 5;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A name over the bytes of `s`, which must outlive it.
ar_name name_of(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
ar_name name_of(const char *) = delete;  // would point into a temporary

// Deterministic contents: odd seeds random, even seeds a compressible
// pattern with runs that repeat.
std::string content(uint32_t seed, size_t size) {
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    if (seed % 2) {
        for (char &c : s)
            c = char(rng());
    } else {
        for (size_t i = 0; i < size; i++)
            s[i] = char("backup-data-"[i % 12] + (i / 65536) % 7);
    }
    return s;
}

const size_t kSmallSizes[] = {0, 1, 100, 4095, 4096, 10000, 65535, 65536, 70000, 200000, 600000, 1048583};
constexpr size_t kSmall = sizeof(kSmallSizes) / sizeof(kSmallSizes[0]);
constexpr size_t kBigSize = 17 * 1048576 + 12345;
constexpr size_t kTruncatedBig = 1048576 + 333;

std::string small_name(size_t i) {
    char b[16];
    snprintf(b, sizeof(b), "/c/f%02zu", i);
    return b;
}

// The items of the archive after commit `n` (0: none).
std::map<std::string, std::string> state(uint32_t n) {
    std::map<std::string, std::string> m;
    if (n == 0)
        return m;
    for (size_t i = 0; i < kSmall; i++)
        m[small_name(i)] = content(uint32_t(i + 1), kSmallSizes[i]);
    if (n >= 2) {
        m["/c/big"] = content(1001, kBigSize);
        std::string patch = content(1000, 4900);
        m[small_name(5)].replace(100, patch.size(), patch);
    }
    if (n >= 3) {
        m["/c/r03"] = m[small_name(3)];
        m.erase(small_name(3));
        m["/c/l04"] = m[small_name(4)];
    }
    if (n >= 4)
        m[small_name(6)] += content(1002, 30000);
    if (n >= 5) {
        m.erase(small_name(6));
        m.erase(small_name(7));
        m["/c/big"].resize(kTruncatedBig);
        std::fill_n(m[small_name(10)].begin() + 100000, 200000, '\0');
    }
    m[kMarker] = "commit " + std::to_string(n);
    return m;
}

// Writes `data` at `offset` of stream 0 of `name` (created when missing).
int write_item(archive *ar, const std::string &name, uint64_t offset, const std::string &data) {
    ar_name n = name_of(name);
    ar_item *item = nullptr;
    int r = archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item);
    if (r)
        return r;
    ar_stream *s = nullptr;
    r = archive_item_get_write_stream(item, 0, &s);
    for (size_t done = 0; r == 0 && done < data.size();) {
        uint32_t len = uint32_t(std::min<size_t>(data.size() - done, 1 << 20));
        r = archive_stream_write(s, offset + done, data.data() + done, len, 0);
        done += len;
    }
    int cr = s ? archive_stream_close(s) : 0;
    if (r == 0)
        r = cr;
    if (r == 0)
        r = archive_item_complete(item);
    int ir = archive_item_close(item);
    return r ? r : ir;
}

// Opens `name` for writing and runs `fn` on its stream 0, then completes it.
int change_item(archive *ar, const std::string &name, const std::function<int(ar_stream *)> &fn) {
    ar_name n = name_of(name);
    ar_item *item = nullptr;
    int r = archive_item_open(ar, &n, 1, AR_ITEM_WRITE, &item);
    if (r)
        return r;
    ar_stream *s = nullptr;
    r = archive_item_get_write_stream(item, 0, &s);
    if (r == 0)
        r = fn(s);
    int cr = s ? archive_stream_close(s) : 0;
    if (r == 0)
        r = cr;
    if (r == 0)
        r = archive_item_complete(item);
    int ir = archive_item_close(item);
    return r ? r : ir;
}

int del_item(archive *ar, const std::string &name) {
    ar_name n = name_of(name);
    return archive_item_del(ar, &n, 0);
}

// The workload; `committed(n)` after commit n returned 0.
// `split`: volume size, 0 for one volume.
int workload(ar_io_dir *dir, uint64_t split, const std::function<void(uint32_t)> &committed) {
    archive *ar = archive_alloc();
    if (!ar)
        return AR_E_NO_MEMORY;
    // Below the setter's bound, so that commits and segments cross volume ends.
    int r = split ? ar_io_set_split_size(&ar->io, split) : 0;
    if (r == 0)
        r = archive_open(ar, dir, kArchive, AR_MODE_APPEND | AR_MODE_CREATE, nullptr);
    auto commit = [&](uint32_t n) {
        if (r == 0)
            r = write_item(ar, kMarker, 0, "commit " + std::to_string(n));
        if (r == 0)
            r = archive_commit(ar);
        if (r == 0)
            committed(n);
    };
    if (r == 0)
        r = archive_set_meta(ar, AR_META_TYPE, "backup");
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_FULL);
    for (size_t i = 0; r == 0 && i < kSmall; i++)
        r = write_item(ar, small_name(i), 0, content(uint32_t(i + 1), kSmallSizes[i]));
    commit(1);
    if (r == 0)
        r = write_item(ar, "/c/big", 0, content(1001, kBigSize));
    if (r == 0)
        r = write_item(ar, small_name(5), 100, content(1000, 4900));
    commit(2);
    std::string f03 = small_name(3), r03 = "/c/r03", f04 = small_name(4), l04 = "/c/l04";
    ar_name a = name_of(r03), b = name_of(f03), c = name_of(l04), d = name_of(f04);
    if (r == 0)
        r = archive_item_rename(ar, &a, &b);
    if (r == 0)
        r = archive_item_link(ar, &c, &d);
    commit(3);
    if (r == 0)
        r = archive_slice_finish(ar);
    if (r == 0)
        r = archive_slice_create(ar, AR_SLICE_INC);
    if (r == 0)
        r = write_item(ar, small_name(6), kSmallSizes[6], content(1002, 30000));
    commit(4);
    // A version of this slice and one of the full slice deleted, a new item
    // deleted again, a truncation and a punched range.
    if (r == 0)
        r = del_item(ar, small_name(6));
    if (r == 0)
        r = del_item(ar, small_name(7));
    if (r == 0)
        r = write_item(ar, "/c/tmp", 0, content(1003, 300000));
    if (r == 0)
        r = del_item(ar, "/c/tmp");
    if (r == 0)
        r = change_item(ar, "/c/big", [](ar_stream *s) { return archive_stream_truncate(s, kTruncatedBig); });
    if (r == 0)
        r = change_item(ar, small_name(10), [](ar_stream *s) { return archive_stream_punch_hole(s, 100000, 200000); });
    commit(5);
    int cr = ar->opened ? archive_close(ar, nullptr) : 0;
    archive_free(ar);
    return r ? r : cr;
}

// The commit the reopened archive is at (its marker), with every item of
// that state checked; -1 after a failed expectation.
int check_archive(archive *ar) {
    std::string marker(32, '\0');
    const std::string marker_name = kMarker;
    ar_name mn = name_of(marker_name);
    ar_item *item = nullptr;
    int at = 0;
    int r = archive_item_query(ar, &mn, AR_SLICE_ID_END, &item);
    if (r > 0) {
        int n = archive_item_read_simple(item, 0, 0, marker.data(), uint32_t(marker.size()));
        EXPECT_GT(n, 7);
        marker.resize(n > 0 ? size_t(n) : 0);
        EXPECT_EQ(archive_item_close(item), 0);
        if (marker.rfind("commit ", 0) != 0)
            return -1;
        at = atoi(marker.c_str() + 7);
    } else if (r != AR_E_NOT_FOUND) {
        ADD_FAILURE() << "marker lookup " << r;
        return -1;
    }
    // Names of every state: present exactly as state `at` says.
    std::map<std::string, std::string> want = state(uint32_t(at)), all;
    for (uint32_t n = 0; n <= kCommits; n++)
        for (auto &[k, v] : state(n))
            all[k];
    all["/c/tmp"];  // created and deleted between two commits
    for (auto &[name, unused] : all) {
        (void)unused;
        ar_name an = name_of(name);
        ar_item *it = nullptr;
        int q = archive_item_query(ar, &an, AR_SLICE_ID_END, &it);
        auto w = want.find(name);
        if (w == want.end()) {
            EXPECT_EQ(q, AR_E_NOT_FOUND) << name << " at commit " << at;
            if (q > 0)
                (void)archive_item_close(it);
            continue;
        }
        EXPECT_GT(q, 0) << name << " at commit " << at;
        if (q <= 0)
            return -1;
        EXPECT_EQ(archive_item_get_size(it), w->second.size()) << name << " at commit " << at;
        std::string got(w->second.size(), '\0');
        for (size_t done = 0; done < got.size();) {
            uint32_t len = uint32_t(std::min<size_t>(got.size() - done, 1 << 20));
            int n = archive_item_read_simple(it, 0, done, got.data() + done, len);
            EXPECT_EQ(n, int(len)) << name;
            if (n != int(len))
                break;
            done += len;
        }
        EXPECT_TRUE(got == w->second) << name << " differs at commit " << at;
        EXPECT_EQ(archive_item_close(it), 0);
    }
    return at;
}

std::string how_name(test_exit how) {
    return how == test_exit::before ? "before" : how == test_exit::after ? "after" : "torn";
}

// The last commit the writer reported.
int last_commit(const std::string &dir) {
    std::ifstream in(dir + "/commits.log");
    int n = 0, last = 0;
    while (in >> n)
        last = n;
    return last;
}

// The children's side: a writer ("<dir> <k> <how> <split>": the workload
// against <dir> through a test back end that ends the process at the k-th
// storage call, k = 0 for none) or a verifier ("verify <dir>": reopens the
// archive read-only and checks it is at commit N or N + 1, N being the last
// commit the writer reported).
class CrashWriterChild : public runtime_fixture {};

TEST_F(CrashWriterChild, Run) {
    const char *job = getenv(kCaseEnv);
    if (!job)
        GTEST_SKIP() << "runs only as a child of CrashWriterLayouts";
    char dir[4096];
    if (sscanf(job, "verify %4095s", dir) == 1) {
        int reported = last_commit(dir);
        co([&] {
            ar_io_dir *d = nullptr;
            ASSERT_EQ(ar_io_open_local_dir(dir, nullptr, &d, nullptr), 0);
            archive *ar = archive_alloc();
            int r = archive_open(ar, d, kArchive, AR_MODE_READONLY, nullptr);
            ar_io_dir_put(d);
            if (r != 0) {
                // Only an archive that never committed may fail to open.
                EXPECT_EQ(reported, 0) << "open failed: " << r;
                archive_free(ar);
                return;
            }
            int at = check_archive(ar);
            EXPECT_TRUE(at == reported || at == reported + 1) << "at commit " << at << ", reported " << reported;
            EXPECT_EQ(archive_close(ar, nullptr), 0);
            EXPECT_EQ(archive_free(ar), 0);
        });
        return;
    }
    unsigned long long k = 0, split = 0;
    int how = 0;
    ASSERT_EQ(sscanf(job, "%4095s %llu %d %llu", dir, &k, &how, &split), 4);
    std::string log_path = std::string(dir) + "/commits.log";
    co([&] {
        ar_io_dir *local = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(dir, nullptr, &local, nullptr), 0);
        test_backend tb(local);
        ar_io_dir_put(local);
        if (k)
            tb.exit_at(k, test_exit(how));
        ar_io_dir *root = tb.open_root();
        int r = workload(root, split, [&](uint32_t n) {
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            std::string line = std::to_string(n) + "\n";
            EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
            close(fd);
        });
        ar_io_dir_put(root);
        EXPECT_EQ(r, 0);
        // Which storage calls were writes: ending "torn" differs from
        // "after" only there.
        std::ofstream out(std::string(dir) + "/calls");
        out << tb.storage_calls_seen() << "\n";
        uint64_t n = 0;
        for (const test_call &c : tb.log()) {
            bool write = c.op == test_op::pwrite || c.op == test_op::pwritev;
            bool storage = write || c.op == test_op::sync || c.op == test_op::truncate || c.op == test_op::punch_hole ||
                           c.op == test_op::rename || c.op == test_op::unlink || c.op == test_op::mkdir ||
                           c.op == test_op::rmdir || (c.op == test_op::open_file && (c.offset & AR_O_CREAT));
            if (storage && ++n && write)
                out << n << "\n";
        }
    });
}

// Runs the test binary again as a child for `job`; output to `log`.
pid_t spawn(const std::string &job, const std::string &log) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, kCaseEnv, strlen(kCaseEnv)) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kCaseEnv) + "=" + job);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=CrashWriterChild.Run";
    char *argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
}

// The exit status of `pid`, or -1 when it did not exit normally.
int wait_exit(pid_t pid) {
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// The end of a child's output.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s.size() > 4000 ? "..." + s.substr(s.size() - 4000) : s;
}

// One volume, and 1 MiB volumes (commits and segments cross volume ends).
class CrashWriterLayouts : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CrashWriterLayouts, EndedAtEveryStorageCall) {
    const uint64_t split = GetParam();
    temp_dir base("zepx-crash-");
    ASSERT_FALSE(base.path().empty());
    auto writer_job = [&](const std::string &dir, uint64_t k, test_exit how) {
        return dir + " " + std::to_string(k) + " " + std::to_string(int(how)) + " " + std::to_string(split);
    };

    // A full run counts the storage calls and proves the workload.
    std::string full = base.path() + "/full";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(wait_exit(spawn(writer_job(full, 0, test_exit::before), full + "/writer.log")), 0)
        << read_file(full + "/writer.log");
    ASSERT_EQ(last_commit(full), int(kCommits));
    ASSERT_EQ(wait_exit(spawn("verify " + full, full + "/verify.log")), 0) << read_file(full + "/verify.log");
    uint64_t calls = 0, w = 0;
    std::set<uint64_t> writes;
    {
        std::ifstream in(full + "/calls");
        in >> calls;
        while (in >> w)
            writes.insert(w);
    }
    ASSERT_GT(calls, 20u);
    ASSERT_FALSE(writes.empty());

    // Every k (a stride under sanitizers), each way of ending (torn only
    // for writes), a batch of children at a time: the writers, then their
    // verifiers.
    uint64_t stride = kSanitized ? std::max<uint64_t>(1, calls / 12) : 1;
    struct crash_case {
        uint64_t k;
        test_exit how;
        std::string dir;
    };
    std::vector<crash_case> cases;
    for (uint64_t k = 1; k <= calls; k += stride)
        for (test_exit how : {test_exit::before, test_exit::after, test_exit::torn})
            if (how != test_exit::torn || writes.count(k))
                cases.push_back({k, how, base.path() + "/k" + std::to_string(k) + how_name(how)});
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
    for (size_t i = 0; i < cases.size() && !HasFailure(); i += parallel) {
        size_t end = std::min(cases.size(), i + parallel);
        std::vector<pid_t> pids;
        for (size_t j = i; j < end; j++) {
            ASSERT_EQ(mkdir(cases[j].dir.c_str(), 0755), 0);
            pids.push_back(spawn(writer_job(cases[j].dir, cases[j].k, cases[j].how), cases[j].dir + "/writer.log"));
        }
        for (size_t j = i; j < end; j++)
            EXPECT_EQ(wait_exit(pids[j - i]), TEST_EXIT_CODE)
                << "k=" << cases[j].k << " " << how_name(cases[j].how) << ": "
                << read_file(cases[j].dir + "/writer.log");
        pids.clear();
        for (size_t j = i; j < end; j++)
            pids.push_back(spawn("verify " + cases[j].dir, cases[j].dir + "/verify.log"));
        for (size_t j = i; j < end; j++)
            EXPECT_EQ(wait_exit(pids[j - i]), 0) << "k=" << cases[j].k << " " << how_name(cases[j].how) << ": "
                                                 << read_file(cases[j].dir + "/verify.log");
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, CrashWriterLayouts, ::testing::Values(uint64_t(0), uint64_t(1) << 20),
                         [](const ::testing::TestParamInfo<uint64_t> &i) {
                             return i.param ? std::string("Volumes1MiB") : std::string("OneVolume");
                         });

}  // namespace
