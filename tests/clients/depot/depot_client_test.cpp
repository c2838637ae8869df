// The stand-in depot service and its client: append-only files, truncation
// to zero, punched holes, lock levels between handles, deletion marks,
// renames, listings, snapshots that keep the bytes they cover, and the test
// hooks (faults, latency under deadlines and cancellation, counts).
#include "clients/depot/depot_client.h"
#include "clients/depot/depot_hooks.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_timer.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(seed + i % 251);
    return s;
}

int64_t append(depot_file *f, const std::string &data) {
    struct iovec v = {const_cast<char *>(data.data()), data.size()};
    return depot_file_append(f, &v, 1);
}

std::string read_all(depot_file *f, uint64_t off, uint32_t len) {
    std::string out(len, '\0');
    int64_t n = depot_file_pread(f, off, len, out.data());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// ---------------------------------------------------------------------------
// Without a service

TEST(DepotClientPaths, DirectoryPathsTheServiceAccepts) {
    struct {
        const char *path;
        bool valid;
    } cases[] = {
        {"/", true},   {"/a", true},      {"/a/b.zepx", true}, {"/.hidden/x", true},
        {"", false},   {"a", false},      {"//a", false},      {"/a/", false},
        {"/a//b", false}, {"/./a", false}, {"/a/..", false},   {"/a/../b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(depot_dir_path_is_valid(c.path), c.valid);
    }
    EXPECT_FALSE(depot_dir_path_is_valid(nullptr));
}

TEST(DepotClientConfig, HostIsAnAbsoluteRootDirectory) {
    struct {
        const char *host;
        int result;
        const char *stored;
    } cases[] = {
        {"/srv/depot", 0, "/srv/depot"},
        {"/srv/depot//", 0, "/srv/depot"},
        {"srv/depot", -EVL_EINVAL, ""},
        {"/", -EVL_EINVAL, ""},
        {"", -EVL_EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        depot_client *cl = depot_client_alloc();
        EXPECT_EQ(depot_client_set_host(cl, c.host), c.result);
        EXPECT_STREQ(depot_client_get_host(cl), c.stored);
        depot_client_put(cl);
    }
}

TEST(DepotClientConfig, CertificateDigestIs64HexDigits) {
    std::string hex64(64, 'a');
    std::string colons;
    for (int i = 0; i < 32; i++)
        colons += std::string(i ? ":" : "") + "0F";
    struct {
        std::string text;
        int result;
    } cases[] = {
        {hex64, 0},
        {std::string(64, 'F'), 0},
        {colons, 0},
        {std::string(63, 'a'), -EVL_EINVAL},
        {std::string(66, 'a'), -EVL_EINVAL},
        {std::string(63, 'a') + "g", -EVL_EINVAL},
        {":" + colons, -EVL_EINVAL},
        {colons + ":", -EVL_EINVAL},
        {"0F::" + colons.substr(3), -EVL_EINVAL},
        {"", -EVL_EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        depot_client *cl = depot_client_alloc();
        EXPECT_EQ(depot_client_set_server_cert_digest_hex(cl, c.text.c_str()), c.result);
        EXPECT_EQ(depot_client_has_server_cert_digest(cl), c.result == 0);
        depot_client_put(cl);
    }
}

TEST(DepotClientConfig, PemFileMustHoldACompleteBlock) {
    temp_dir tmp("zepx-pem-");
    const std::string &dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    struct {
        const char *name;
        const char *content;  // null: no file
        int result;
    } cases[] = {
        {"good.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0},
        {"open.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n", -EVL_EINVAL},
        {"plain.pem", "not a pem file\n", -EVL_EINVAL},
        {"empty.pem", "", -EVL_EINVAL},
        {"missing.pem", nullptr, -EVL_ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        if (c.content)
            std::ofstream(path) << c.content;
        depot_client *cl = depot_client_alloc();
        EXPECT_EQ(depot_client_load_auth_from_pem_file(cl, path.c_str()), c.result);
        EXPECT_EQ(depot_client_has_pem_auth(cl), c.result == 0);
        depot_client_put(cl);
    }
}

// ---------------------------------------------------------------------------
// Fixture: a runtime, a fresh service root and a client on it.

class DepotClient : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        depot_test_reset();
        ASSERT_FALSE(tmp_.create("zepx-depot-").empty());
        client_ = depot_client_alloc();
        ASSERT_EQ(depot_client_set_host(client_, root_.c_str()), 0);
        live_clients_ = depot_test_live_clients() - 1;
        live_files_ = depot_test_live_files();
    }

    void TearDown() override {
        depot_client_put(client_);
        depot_test_reset();
        EXPECT_EQ(depot_test_live_files(), live_files_) << "a file handle leaked";
        EXPECT_EQ(depot_test_live_clients(), live_clients_) << "a client leaked";
        tmp_.remove();
        runtime_fixture::TearDown();
    }

    depot_file *open(const char *path, uint32_t flags) {
        depot_file *f = nullptr;
        EXPECT_EQ(depot_file_open(client_, &f, path, flags), 0) << path;
        return f;
    }

    depot_file *create(const char *path, const std::string &data = {}) {
        depot_file *f = open(path, DEPOT_O_WRITE | DEPOT_O_CREATE);
        if (f && !data.empty()) {
            EXPECT_EQ(append(f, data), int64_t(data.size()));
        }
        return f;
    }

    depot_info info(const char *path) {
        depot_info in = {};
        EXPECT_EQ(depot_file_get_info_path(client_, path, &in), 0) << path;
        return in;
    }

    std::string snapshot_bytes(const char *path, uint32_t index, uint64_t len) {
        std::string out(len, '\0');
        int64_t n = depot_test_read_snapshot(client_, path, index, 0, uint32_t(len), out.data());
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : size_t(n));
        return out;
    }

    temp_dir tmp_;
    const std::string &root_ = tmp_.path();
    depot_client *client_ = nullptr;
    int64_t live_clients_ = 0;
    int64_t live_files_ = 0;
};

TEST_F(DepotClient, AppendsLandOnlyAtTheAppendOffset) {
    co([&] {
        depot_file *w = create("/d/a.zepx");
        std::string a = bytes(5000, 'a'), b = bytes(3000, 'b');
        struct iovec v[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
        EXPECT_EQ(depot_file_append(w, v, 2), int64_t(a.size() + b.size()));
        EXPECT_EQ(depot_file_get_append_offset(w), 8000u);
        uint64_t size = 0;
        EXPECT_EQ(depot_file_get_size(w, &size), 0);
        EXPECT_EQ(size, 8000u);
        EXPECT_EQ(read_all(w, 0, 9000), a + b);
        EXPECT_EQ(read_all(w, 7990, 100), b.substr(2990));

        // Another writer appends: this handle's offset is stale and its
        // append is refused without writing anything.
        depot_file *w2 = open("/d/a.zepx", DEPOT_O_WRITE);
        EXPECT_EQ(depot_file_get_append_offset(w2), 8000u);
        EXPECT_EQ(append(w2, "xyz"), 3);
        EXPECT_EQ(append(w, "lost"), -EVL_ECHANGED);
        EXPECT_EQ(info("/d/a.zepx").size, 8003u);
        EXPECT_EQ(depot_file_close(w2), 0);

        // A read-only handle changes nothing.
        depot_file *r = open("/d/a.zepx", 0);
        EXPECT_EQ(append(r, "x"), -EVL_EACCES);
        EXPECT_EQ(depot_file_trunc(r), -EVL_EACCES);
        depot_range rg = {0, 4096};
        EXPECT_EQ(depot_file_punch_holes(r, 1, &rg), -EVL_EACCES);
        EXPECT_EQ(read_all(r, 8000, 10), "xyz");
        EXPECT_EQ(depot_file_close(r), 0);
        EXPECT_EQ(depot_file_close(w), 0);
    });
}

TEST_F(DepotClient, OpenFindsCreatesAndTruncates) {
    co([&] {
        depot_file *f = nullptr;
        EXPECT_EQ(depot_file_open(client_, &f, "/none", 0), -EVL_ENOENT);
        EXPECT_EQ(depot_file_open(client_, &f, "/none", DEPOT_O_WRITE), -EVL_ENOENT);
        EXPECT_EQ(depot_file_open(client_, &f, "rel", DEPOT_O_WRITE | DEPOT_O_CREATE), -EVL_EINVAL);
        EXPECT_EQ(depot_file_open(client_, &f, "/", 0), -EVL_EINVAL);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(depot_file_close(create("/deep/er/x", "12345")), 0);
        EXPECT_EQ(depot_file_open(client_, &f, "/deep", 0), -EVL_EISDIR);

        // Opening with truncation empties the file; so does trunc, after
        // which appends start at 0 again.
        depot_file *t = open("/deep/er/x", DEPOT_O_WRITE | DEPOT_O_TRUNC);
        EXPECT_EQ(depot_file_get_append_offset(t), 0u);
        EXPECT_EQ(append(t, "abcdef"), 6);
        EXPECT_EQ(depot_file_trunc(t), 0);
        EXPECT_EQ(depot_file_get_append_offset(t), 0u);
        EXPECT_EQ(info("/deep/er/x").size, 0u);
        EXPECT_EQ(append(t, "gh"), 2);
        EXPECT_EQ(read_all(t, 0, 10), "gh");
        EXPECT_EQ(depot_file_close(t), 0);
    });
}

TEST_F(DepotClient, PunchedRangesReadAsZerosAndKeepTheSize) {
    co([&] {
        std::string data = bytes(64 * 1024, 'p');
        depot_file *f = create("/p", data);
        depot_range ranges[] = {{4096, 8192}, {40960, 4096}, {60000, 0}};
        EXPECT_EQ(depot_file_punch_holes(f, 3, ranges), 0);
        std::string expect = data;
        std::memset(expect.data() + 4096, 0, 8192);
        std::memset(expect.data() + 40960, 0, 4096);
        EXPECT_EQ(read_all(f, 0, uint32_t(data.size())), expect);
        EXPECT_EQ(depot_file_get_append_offset(f), data.size());
        EXPECT_EQ(info("/p").size, data.size());
        depot_range bad[] = {{0, 4096}, {UINT64_MAX - 10, 100}};
        EXPECT_EQ(depot_file_punch_holes(f, 2, bad), -EVL_EINVAL);
        EXPECT_EQ(read_all(f, 0, 16), data.substr(0, 16)) << "a refused call punches nothing";
        EXPECT_EQ(depot_file_close(f), 0);
    });
}

// Two handles of one process conflict as two processes would: read shares
// with read and write; write excludes write; excl excludes everything.
TEST_F(DepotClient, LockLevelsConflictBetweenHandles) {
    struct {
        int32_t first, second;
        bool conflict;
    } cases[] = {
        {DEPOT_LOCK_READ, DEPOT_LOCK_READ, false},  {DEPOT_LOCK_READ, DEPOT_LOCK_WRITE, false},
        {DEPOT_LOCK_READ, DEPOT_LOCK_EXCL, true},   {DEPOT_LOCK_WRITE, DEPOT_LOCK_READ, false},
        {DEPOT_LOCK_WRITE, DEPOT_LOCK_WRITE, true}, {DEPOT_LOCK_WRITE, DEPOT_LOCK_EXCL, true},
        {DEPOT_LOCK_EXCL, DEPOT_LOCK_READ, true},   {DEPOT_LOCK_EXCL, DEPOT_LOCK_WRITE, true},
        {DEPOT_LOCK_EXCL, DEPOT_LOCK_EXCL, true},
    };
    co([&] {
        EXPECT_EQ(depot_file_close(create("/l")), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
            depot_file *a = open("/l", DEPOT_O_WRITE);
            depot_file *b = open("/l", 0);
            EXPECT_EQ(depot_file_change_lock_level(a, c.first), 0);
            EXPECT_EQ(depot_file_change_lock_level(b, c.second), c.conflict ? -EVL_ELOCKED : 0);
            // Closing the first handle ends its lock.
            EXPECT_EQ(depot_file_close(a), 0);
            EXPECT_EQ(depot_file_change_lock_level(b, c.second), 0);
            EXPECT_EQ(depot_file_close(b), 0);
        }
    });
}

TEST_F(DepotClient, RefusedLockChangeKeepsTheLevelHeld) {
    co([&] {
        EXPECT_EQ(depot_file_close(create("/l")), 0);
        depot_file *a = open("/l", 0);
        depot_file *b = open("/l", DEPOT_O_WRITE);
        depot_file *c = open("/l", 0);
        ASSERT_EQ(depot_file_change_lock_level(a, DEPOT_LOCK_READ), 0);
        ASSERT_EQ(depot_file_change_lock_level(b, DEPOT_LOCK_WRITE), 0);
        // a cannot become excl while b writes, and still holds read.
        EXPECT_EQ(depot_file_change_lock_level(a, DEPOT_LOCK_EXCL), -EVL_ELOCKED);
        EXPECT_EQ(depot_file_close(b), 0);
        EXPECT_EQ(depot_file_change_lock_level(c, DEPOT_LOCK_EXCL), -EVL_ELOCKED) << "a lost its read lock";
        // Alone, a becomes excl; back at read, c can write beside it.
        EXPECT_EQ(depot_file_change_lock_level(a, DEPOT_LOCK_EXCL), 0);
        EXPECT_EQ(depot_file_change_lock_level(c, DEPOT_LOCK_READ), -EVL_ELOCKED);
        EXPECT_EQ(depot_file_change_lock_level(a, DEPOT_LOCK_READ), 0);
        EXPECT_EQ(depot_file_change_lock_level(c, DEPOT_LOCK_WRITE), 0);
        EXPECT_EQ(depot_file_change_lock_level(c, -1), -EVL_EINVAL);
        EXPECT_EQ(depot_file_change_lock_level(c, 3), -EVL_EINVAL);
        EXPECT_EQ(depot_file_close(c), 0);
        // An excl refused at the read byte gives back the write byte it took.
        depot_file *d = open("/l", 0);
        depot_file *e = open("/l", 0);
        EXPECT_EQ(depot_file_change_lock_level(d, DEPOT_LOCK_EXCL), -EVL_ELOCKED);
        EXPECT_EQ(depot_file_change_lock_level(e, DEPOT_LOCK_WRITE), 0) << "d kept the write byte";
        EXPECT_EQ(depot_file_close(e), 0);
        EXPECT_EQ(depot_file_close(d), 0);
        EXPECT_EQ(depot_file_close(a), 0);
    });
}

TEST_F(DepotClient, DeletionMarksTheFileAndCreateStartsItAnew) {
    co([&] {
        std::string data = bytes(10000, 'd');
        EXPECT_EQ(depot_file_close(create("/del", data)), 0);
        EXPECT_EQ(depot_file_delete(client_, "/del"), 0);
        depot_info in = info("/del");
        EXPECT_EQ(in.type, DEPOT_TYPE_FILE);
        EXPECT_EQ(in.flags, DEPOT_INFO_DELETED);
        EXPECT_EQ(in.size, data.size()) << "a deleted file keeps its bytes";
        EXPECT_EQ(depot_file_delete(client_, "/del"), -EVL_ENOENT);
        EXPECT_EQ(depot_file_rename(client_, "/del", "/other"), -EVL_ENOENT);
        depot_file *f = nullptr;
        EXPECT_EQ(depot_file_open(client_, &f, "/del", DEPOT_O_WRITE), -EVL_ENOENT);

        depot_file *r = open("/del", 0);
        EXPECT_EQ(read_all(r, 0, 20000), data);
        EXPECT_EQ(depot_file_close(r), 0);

        depot_file *w = open("/del", DEPOT_O_WRITE | DEPOT_O_CREATE);
        EXPECT_EQ(depot_file_get_append_offset(w), 0u);
        EXPECT_EQ(info("/del").flags, 0u);
        EXPECT_EQ(depot_file_close(w), 0);

        EXPECT_EQ(depot_file_delete(client_, "/missing"), -EVL_ENOENT);
        EXPECT_EQ(depot_file_close(create("/dir/x")), 0);
        EXPECT_EQ(depot_file_delete(client_, "/dir"), -EVL_EISDIR);
    });
}

TEST_F(DepotClient, RenameMovesBytesMarkAndSnapshots) {
    co([&] {
        EXPECT_EQ(depot_file_close(create("/r/a", "first")), 0);
        ASSERT_EQ(depot_test_take_snapshot(client_, "/r/a", 100), 0);
        EXPECT_EQ(depot_file_close(create("/r/b", "second")), 0);
        EXPECT_EQ(depot_file_rename(client_, "/r/a", "/r/b"), -EVL_EEXIST);
        EXPECT_EQ(depot_file_rename(client_, "/r/none", "/r/c"), -EVL_ENOENT);
        EXPECT_EQ(depot_file_rename(client_, "/r/a", "/s/t/c"), 0);
        depot_info in = {};
        EXPECT_EQ(depot_file_get_info_path(client_, "/r/a", &in), -EVL_ENOENT);
        EXPECT_EQ(info("/s/t/c").size, 5u);
        EXPECT_EQ(snapshot_bytes("/s/t/c", 0, 100), "first");
        EXPECT_EQ(depot_file_rename(client_, "/s/t/c", "/r/b2"), 0);
        depot_file *f = open("/r/b2", 0);
        depot_snapshots snaps;
        EXPECT_EQ(depot_file_get_snapshots(f, &snaps), 0);
        ASSERT_EQ(snaps.entries.size(), 1u);
        EXPECT_EQ(snaps.entries[0].position, 5u);
        EXPECT_EQ(snaps.entries[0].time_s, 100u);
        EXPECT_EQ(depot_file_close(f), 0);

        // A handle opened before the rename truncates the moved file: the
        // snapshot still holds its bytes.
        depot_file *w = create("/m", "kept bytes");
        ASSERT_EQ(depot_test_take_snapshot(client_, "/m", 7), 0);
        ASSERT_EQ(depot_file_rename(client_, "/m", "/m2"), 0);
        EXPECT_EQ(depot_file_trunc(w), 0);
        EXPECT_EQ(info("/m2").size, 0u);
        EXPECT_EQ(snapshot_bytes("/m2", 0, 100), "kept bytes");
        EXPECT_EQ(depot_file_close(w), 0);
    });
}

TEST_F(DepotClient, ListingsComeInNameOrderWithTheirInformation) {
    co([&] {
        EXPECT_EQ(depot_file_close(create("/d/b", "bb")), 0);
        EXPECT_EQ(depot_file_close(create("/d/a", "a")), 0);
        EXPECT_EQ(depot_file_close(create("/d/sub/c", "ccc")), 0);
        EXPECT_EQ(depot_file_close(create("/e")), 0);
        ASSERT_EQ(depot_file_delete(client_, "/d/b"), 0);
        struct seen {
            std::string name;
            uint8_t type;
            uint32_t flags;
            uint64_t size;
            bool operator==(const seen &o) const {
                return name == o.name && type == o.type && flags == o.flags && size == o.size;
            }
        };
        auto list = [&](const char *path, bool recursive, int *first) {
            std::vector<seen> out;
            depot_dirlist *l = nullptr;
            const char *name = nullptr;
            depot_info in = {};
            int r = *first = depot_dirlist_start(client_, path, recursive, &l, &name, &in);
            while (r > 0) {
                out.push_back({name, in.type, in.flags, in.size});
                r = depot_dirlist_next(l, &name, &in);
            }
            EXPECT_EQ(r, 0);
            depot_dirlist_release(l);
            return out;
        };
        int first;
        EXPECT_EQ(list("/d", false, &first), (std::vector<seen>{{"a", DEPOT_TYPE_FILE, 0, 1},
                                                               {"b", DEPOT_TYPE_FILE, DEPOT_INFO_DELETED, 2},
                                                               {"sub", DEPOT_TYPE_DIR, 0, 0}}));
        EXPECT_EQ(first, 1);
        EXPECT_EQ(list("/d", true, &first), (std::vector<seen>{{"a", DEPOT_TYPE_FILE, 0, 1},
                                                              {"b", DEPOT_TYPE_FILE, DEPOT_INFO_DELETED, 2},
                                                              {"sub", DEPOT_TYPE_DIR, 0, 0},
                                                              {"sub/c", DEPOT_TYPE_FILE, 0, 3}}));
        EXPECT_EQ(list("/", false, &first),
                  (std::vector<seen>{{"d", DEPOT_TYPE_DIR, 0, 0}, {"e", DEPOT_TYPE_FILE, 0, 0}}));
        EXPECT_TRUE(list("/nothing/here", false, &first).empty());
        EXPECT_EQ(first, 0);
        depot_dirlist *l = nullptr;
        const char *name;
        depot_info in;
        EXPECT_EQ(depot_dirlist_start(client_, "/e", false, &l, &name, &in), -EVL_EINVAL);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(depot_dirlist_start(client_, "/d/", false, &l, &name, &in), -EVL_EINVAL);
        EXPECT_EQ(info("/d").type, DEPOT_TYPE_DIR);
    });
}

// A model keeps the bytes each snapshot should hold; after every step that
// destroys bytes of the live file, every snapshot still reads as taken.
TEST_F(DepotClient, SnapshotsKeepTheBytesTheyCover) {
    co([&] {
        const char *path = "/snap/a.zepx";
        std::string live;
        std::vector<std::string> model;
        depot_file *f = create(path);
        auto add = [&](const std::string &data) {
            ASSERT_EQ(append(f, data), int64_t(data.size()));
            live += data;
        };
        auto snap = [&](uint64_t t) {
            ASSERT_EQ(depot_test_take_snapshot(client_, path, t), int(model.size()));
            model.push_back(live);
        };
        auto check = [&](const char *step) {
            SCOPED_TRACE(step);
            // Compared whole: a diff of megabytes helps nobody.
            for (size_t i = 0; i < model.size(); i++) {
                std::string got = snapshot_bytes(path, uint32_t(i), model[i].size() + 100);
                EXPECT_EQ(got.size(), model[i].size()) << "snapshot " << i;
                EXPECT_TRUE(got == model[i]) << "snapshot " << i << " differs";
            }
            EXPECT_TRUE(read_all(f, 0, uint32_t(live.size() + 100)) == live) << "the live file differs";
        };

        add(bytes(3 << 20, 'a'));  // more than one copy chunk
        snap(1000);
        add(bytes(12288, 'b'));
        snap(2000);
        check("appends");

        depot_range holes[] = {{8192, 4096}, {(3 << 20) + 4096, 4096}};
        ASSERT_EQ(depot_file_punch_holes(f, 2, holes), 0);
        std::memset(live.data() + 8192, 0, 4096);
        std::memset(live.data() + (3 << 20) + 4096, 0, 4096);
        check("punched holes");

        snap(3000);  // holds the holes as zeros
        add("tail");
        ASSERT_EQ(depot_file_trunc(f), 0);
        live.clear();
        check("truncation");

        add(bytes(5000, 'c'));
        snap(4000);
        ASSERT_EQ(depot_file_close(f), 0);
        ASSERT_EQ(depot_file_delete(client_, path), 0);
        f = open(path, DEPOT_O_WRITE | DEPOT_O_CREATE);
        live.clear();
        check("deletion and a new start");

        depot_snapshots snaps;
        ASSERT_EQ(depot_file_get_snapshots(f, &snaps), 0);
        EXPECT_EQ(snaps.lifetime_hr, 24u);
        ASSERT_EQ(snaps.entries.size(), model.size());
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_EQ(snaps.entries[i].position, model[i].size());
            EXPECT_EQ(snaps.entries[i].time_s, 1000 * (i + 1));
        }
        char c;
        EXPECT_EQ(depot_test_read_snapshot(client_, path, uint32_t(model.size()), 0, 1, &c), -EVL_EINVAL);
        ASSERT_EQ(depot_file_close(f), 0);
    });
}

TEST_F(DepotClient, SnapshotPolicyOfTheService) {
    co([&] {
        depot_file *f = create("/s", "data");
        ASSERT_EQ(depot_test_take_snapshot(client_, "/s", 1), 0);
        struct {
            bool supported;
            uint32_t lifetime;
            int result;
            size_t count;
        } cases[] = {{true, 48, 0, 1}, {true, 0, 0, 0}, {false, 48, -EVL_ENOTSUP, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.supported) + " " + std::to_string(c.lifetime));
            depot_test_set_snapshot_policy(root_.c_str(), c.supported, c.lifetime);
            depot_snapshots snaps;
            EXPECT_EQ(depot_file_get_snapshots(f, &snaps), c.result);
            EXPECT_EQ(snaps.entries.size(), c.count);
            EXPECT_EQ(snaps.lifetime_hr, c.result == 0 ? c.lifetime : 0u);
            if (!c.supported || c.lifetime == 0) {
                EXPECT_EQ(depot_test_take_snapshot(client_, "/s", 2), -EVL_ENOTSUP);
            }
        }
        depot_test_set_snapshot_policy(root_.c_str(), true, 24);
        EXPECT_EQ(depot_test_take_snapshot(client_, "/none", 1), -EVL_ENOENT);
        EXPECT_EQ(depot_file_close(f), 0);
    });
}

// ---------------------------------------------------------------------------
// Hooks

TEST_F(DepotClient, InjectedFaultsHitTheNthCallOnlyAndDoNothing) {
    co([&] {
        depot_file *f = create("/f", "0123456789");
        for (bool sticky : {false, true}) {
            SCOPED_TRACE(sticky ? "from then on" : "once");
            depot_test_reset();
            depot_test_fail(depot_op::file_append, 2, EVL_ENOSPC, sticky);
            uint64_t before = depot_file_get_append_offset(f);
            EXPECT_EQ(append(f, "a"), 1);
            EXPECT_EQ(append(f, "b"), -EVL_ENOSPC);
            EXPECT_EQ(append(f, "c"), sticky ? -EVL_ENOSPC : 1);
            EXPECT_EQ(depot_test_calls(depot_op::file_append), 3u);
            EXPECT_EQ(depot_file_get_append_offset(f), before + (sticky ? 1 : 2));
            EXPECT_EQ(read_all(f, before, 10), sticky ? "a" : "ac");
        }
        depot_test_reset();
        EXPECT_EQ(depot_file_close(f), 0);
    });
}

TEST_F(DepotClient, LatencyEndsAtTheDeadlineOrWhenCanceled) {
    co([&] {
        depot_file *f = create("/t", "payload");
        depot_test_set_delay(depot_op::file_pread, 2000);
        char buf[16];
        uint64_t t0 = get_abs_time_ms();
        evl_co_ctx_set_timeout_(30);
        EXPECT_EQ(depot_file_pread(f, 0, sizeof(buf), buf), -EVL_ETIMEDOUT);
        evl_co_ctx_clear_timeout_();
        EXPECT_LT(get_abs_time_ms() - t0, 1500u) << "the deadline did not end the wait";

        depot_test_set_delay(depot_op::file_pread, 20);
        evl_co_ctx_set_timeout_(5000);
        EXPECT_EQ(depot_file_pread(f, 0, sizeof(buf), buf), 7);
        evl_co_ctx_clear_timeout_();
        EXPECT_GE(get_abs_time_ms() - t0, 20u);
        EXPECT_EQ(depot_test_calls(depot_op::file_pread), 2u);
        EXPECT_EQ(depot_file_close(f), 0);
    });

    // In a canceled context a delayed call ends with -19; undelayed calls
    // do not wait and go through.
    evl_context *ctx2 = evl_context_alloc(loop_);
    depot_test_set_delay(depot_op::file_pread, 2000);
    EXPECT_EQ(run_in(ctx2,
                     [&] {
                         depot_file *f = open("/t", 0);
                         evl_context_cancel(evl_context_current());
                         char buf[16];
                         EXPECT_EQ(depot_file_pread(f, 0, sizeof(buf), buf), -EVL_ECANCELED);
                         depot_test_set_delay(depot_op::file_pread, 0);
                         EXPECT_EQ(depot_file_pread(f, 0, sizeof(buf), buf), 7);
                         EXPECT_EQ(depot_file_close(f), 0);
                         return 0;
                     }),
              0);
    evl_context_put(ctx2);
}

}  // namespace
