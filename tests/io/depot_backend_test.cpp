// Depot back end over the stand-in service: service paths, time-out records
// and their copies, the append-only file slots, lock levels, the conversion
// of information records, listings, error records of kind 5 and the
// library codes client failures map to, the openers and client references.
#include <zepx/ar_io.h>
#include <zepx/ar_io_depot.h>

#include "clients/depot/depot_client.h"
#include "clients/depot/depot_hooks.h"
#include "io/archive_io_depot.h"
#include "io/archive_io_dir.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

constexpr ar_io_depot_timeouts k_defaults = {{60000, 120000, 600000, 60000, 90000, 60000}};

bool same(const ar_io_depot_timeouts &a, const ar_io_depot_timeouts &b) {
    return std::memcmp(a.ms, b.ms, sizeof(a.ms)) == 0;
}

ar_io_depot_timeouts all(uint32_t ms) {
    ar_io_depot_timeouts t;
    for (uint32_t &v : t.ms)
        v = ms;
    return t;
}

int64_t write_at(ar_io_file *f, const std::string &data, uint64_t off, ar_error *err = nullptr) {
    return ar_io_file_pwrite(f, 0, data.data(), uint32_t(data.size()), off, err);
}

// ---------------------------------------------------------------------------
// Without a runtime

TEST(DepotBackendPaths, NamesBecomeServicePaths) {
    depot_client *cl = depot_client_alloc();
    ASSERT_EQ(depot_client_set_host(cl, "/srv/depot"), 0);
    struct {
        const char *dir, *name, *path;
    } cases[] = {
        {"/", "a", "/a"},
        {"/d", "a", "/d/a"},
        {"/d/e", "x.zepx", "/d/e/x.zepx"},
        {"/d", "/x/y", "/x/y"},
        {"/", "/x", "/x"},
        {"/d", "s/t", "/d/s/t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        ar_io_dir *dir = nullptr;
        ASSERT_EQ(ar_io_open_depot_dir_cl(cl, c.dir, &dir, nullptr), 0);
        EXPECT_EQ(ar_io_depot_entry_path(dir, c.name), c.path);
        ar_io_dir_put(dir);
    }
    // Paths the client does not accept are refused without a handle.
    for (const char *bad : {"d", "", "/d/", "/d//e", "/d/../e"}) {
        SCOPED_TRACE(bad);
        ar_io_dir *dir = reinterpret_cast<ar_io_dir *>(1);
        EXPECT_EQ(ar_io_open_depot_dir_cl(cl, bad, &dir, nullptr), -EVL_EINVAL);
        EXPECT_EQ(dir, nullptr);
    }
    ar_io_dir *dir = nullptr;
    EXPECT_EQ(ar_io_open_depot_dir_cl(nullptr, "/", &dir, nullptr), AR_E_INVALID);
    EXPECT_EQ(dir, nullptr);
    depot_client_put(cl);
}

TEST(DepotBackendStat, InformationRecordsConvert) {
    struct {
        depot_info info;
        ar_io_stat expect;
    } cases[] = {
        {{DEPOT_TYPE_DIR, 0, 11, 22, 33}, {0x4000, 22, 33, 0, 11}},
        {{DEPOT_TYPE_FILE, 1, 11, 22, 33}, {0x8000, 22, 33, 1, 11}},
        {{DEPOT_TYPE_FILE, 6, 0, 1 << 20, 4096}, {0x8000, 1 << 20, 4096, 6, 0}},
        {{7, 0, 1, 2, 3}, {0, 2, 3, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.info.type));
        ar_io_stat st;
        std::memset(&st, 0xee, sizeof(st));
        ar_depot_stat_from_info(&c.info, &st);
        EXPECT_EQ(st.mode, c.expect.mode);
        EXPECT_EQ(st.size, c.expect.size);
        EXPECT_EQ(st.alloc_size, c.expect.alloc_size);
        EXPECT_EQ(st.flags, c.expect.flags);
        EXPECT_EQ(st.mtime_ns, c.expect.mtime_ns);
    }
}

TEST(DepotBackendErrors, RecordOfKind5KeepsTheFirstFailure) {
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(ar_depot_error(0, "/p", "depot_file_sync", &err), 0);
    EXPECT_EQ(ar_depot_error(5, "/p", "depot_file_sync", &err), 5);
    EXPECT_EQ(err.code, 0) << "success fills nothing";
    EXPECT_EQ(ar_depot_error(-EVL_ETIMEDOUT, "/p", "depot_file_sync", &err), -EVL_ETIMEDOUT);
    EXPECT_EQ(err.code, -EVL_ETIMEDOUT);
    EXPECT_EQ(err.kind, AR_ERROR_KIND_DEPOT);
    EXPECT_STREQ(err.message, evl_strerror(EVL_ETIMEDOUT));
    EXPECT_STREQ(err.path, "/p");
    EXPECT_STREQ(err.operation, "depot_file_sync");
    EXPECT_EQ(ar_depot_error(-EVL_EIO, "/q", "depot_file_append", &err), -EVL_EIO);
    EXPECT_EQ(err.code, -EVL_ETIMEDOUT) << "the first failure is kept";
    ar_error_fini(&err);
    ar_error_init(&err);
    EXPECT_EQ(ar_depot_error(-EVL_EIO, nullptr, "depot_file_append", &err), -EVL_EIO);
    EXPECT_EQ(err.path, nullptr);
    ar_error_fini(&err);
    EXPECT_EQ(ar_depot_error(-EVL_EIO, "/p", "x", nullptr), -EVL_EIO);
}

// ---------------------------------------------------------------------------
// Fixture: a runtime, a fresh service root and a depot directory "/" on it.

class DepotBackend : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        depot_test_reset();
        ar_io_depot_set_ops_timeout(&k_defaults);
        ASSERT_FALSE(tmp_.create("zepx-depotb-").empty());
        live_clients_ = depot_test_live_clients();
        live_files_ = depot_test_live_files();
        ar_error_init(&err_);
        co([&] { ASSERT_EQ(ar_io_open_depot_dir(root_.c_str(), nullptr, nullptr, 0, "/", &dir_, &err_), 0); });
    }

    void TearDown() override {
        if (dir_)
            co([&] { ar_io_dir_put(dir_); });
        ar_error_fini(&err_);
        depot_test_reset();
        ar_io_depot_set_ops_timeout(&k_defaults);
        EXPECT_EQ(depot_test_live_files(), live_files_) << "a client file leaked";
        EXPECT_EQ(depot_test_live_clients(), live_clients_) << "a client reference leaked";
        tmp_.remove();
        runtime_fixture::TearDown();
    }

    ar_io_file *open(const char *name, uint32_t flags, ar_io_dir *dir = nullptr) {
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir ? dir : dir_, name, flags, &f, nullptr), 0) << name;
        return f;
    }

    ar_io_file *create(const char *name, const std::string &data = {}) {
        ar_io_file *f = open(name, AR_O_RDWR | AR_O_CREAT);
        if (f && !data.empty()) {
            EXPECT_EQ(write_at(f, data, 0), int64_t(data.size()));
        }
        return f;
    }

    void reset_err() {
        ar_error_fini(&err_);
        ar_error_init(&err_);
    }

    temp_dir tmp_;
    const std::string &root_ = tmp_.path();
    ar_io_dir *dir_ = nullptr;
    ar_error err_;
    int64_t live_clients_ = 0;
    int64_t live_files_ = 0;
};

TEST_F(DepotBackend, DirectoryHasFlagsZeroAndNoMkdirOrRmdir) {
    co([&] {
        EXPECT_TRUE(ar_io_is_depot_dir(dir_));
        EXPECT_EQ(dir_->flags, 0u);
        EXPECT_EQ(dir_->ops.mkdir, nullptr);
        EXPECT_EQ(dir_->ops.rmdir, nullptr);
        EXPECT_EQ(dir_->ops.commit_unlinks, nullptr);
        EXPECT_EQ(ar_io_dir_mkdir(dir_, "x", nullptr), -EVL_ENOTSUP);
        EXPECT_EQ(ar_io_dir_rmdir(dir_, "x", 1, nullptr), -EVL_ENOTSUP);
        EXPECT_EQ(ar_io_dir_commit_unlinks(dir_, nullptr), 0);
        ar_io_dir *local = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(root_.c_str(), nullptr, &local, nullptr), 0);
        EXPECT_FALSE(ar_io_is_depot_dir(local));
        ar_io_dir_put(local);
    });
}

// The default record is copied when a directory opens; a subdirectory copies
// its parent's, a file its directory's; wrapping without a record copies the
// defaults.
TEST_F(DepotBackend, TimeoutRecordsAreSetByKindAndCopied) {
    co([&] {
        EXPECT_TRUE(same(*ar_io_depot_get_dir_timeout(dir_), k_defaults));
        struct {
            uint32_t kind, ms;
            ar_io_depot_timeouts expect;
        } cases[] = {
            {0, 5000, all(5000)},
            {7, 1, all(5000)},
            {3, 7, {{5000, 5000, 7, 5000, 5000, 5000}}},
            {6, 9, {{5000, 5000, 7, 5000, 5000, 9}}},
            {1, 0, {{0, 5000, 7, 5000, 5000, 9}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.ms));
            ar_io_depot_set_timeout(c.kind, c.ms);
            ar_io_depot_set_dir_timeout(dir_, c.kind, c.ms);
            ar_io_dir *fresh = nullptr;
            ASSERT_EQ(ar_io_open_depot_dir_cl(ar_io_depot_get_dir_client(dir_), "/", &fresh, nullptr), 0);
            EXPECT_TRUE(same(*ar_io_depot_get_dir_timeout(fresh), c.expect));
            EXPECT_TRUE(same(*ar_io_depot_get_dir_timeout(dir_), c.expect));
            ar_io_dir_put(fresh);
        }
        ar_io_depot_set_ops_timeout(nullptr);
        ar_io_dir *zeroed = nullptr;
        ASSERT_EQ(ar_io_open_depot_dir_cl(ar_io_depot_get_dir_client(dir_), "/", &zeroed, nullptr), 0);
        EXPECT_TRUE(same(*ar_io_depot_get_dir_timeout(zeroed), all(0)));
        ar_io_dir_put(zeroed);
        ar_io_depot_set_ops_timeout(&k_defaults);

        ar_io_depot_timeouts mine = {{1, 2, 3, 4, 5, 6}};
        ar_io_depot_set_dir_ops_timeout(dir_, &mine);
        ar_io_dir *sub = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir_, "sub", &sub, nullptr), 0);
        EXPECT_STREQ(sub->path, "/sub");
        EXPECT_TRUE(same(*ar_io_depot_get_dir_timeout(sub), mine));
        ar_io_file *f = create("f");
        EXPECT_TRUE(same(*ar_io_depot_get_file_timeout(f), mine));
        ar_io_depot_set_file_timeout(f, 2, 99);
        EXPECT_EQ(ar_io_depot_get_file_timeout(f)->ms[AR_DEPOT_TIMEOUT_READ], 99u);
        ar_io_depot_set_file_ops_timeout(f, nullptr);
        EXPECT_TRUE(same(*ar_io_depot_get_file_timeout(f), all(0)));
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);

        ar_io_file *g = nullptr;
        ASSERT_EQ(ar_io_open_depot_file_cl(ar_io_depot_get_dir_client(dir_), "/f", 0, &g, nullptr), 0);
        EXPECT_TRUE(same(*ar_io_depot_get_file_timeout(g), k_defaults));
        EXPECT_EQ(ar_io_file_close(g, nullptr), 0);

        depot_file *raw = nullptr;
        ASSERT_EQ(depot_file_open(ar_io_depot_get_dir_client(dir_), &raw, "/f", 0), 0);
        ar_io_file *w = nullptr;
        ASSERT_EQ(ar_io_wrap_depot_file(raw, nullptr, &w), 0);
        EXPECT_TRUE(same(*ar_io_depot_get_file_timeout(w), k_defaults));
        EXPECT_STREQ(w->path, "/f");
        EXPECT_EQ(ar_io_file_depot_get_file(w), raw);
        EXPECT_EQ(ar_io_depot_get_file_client(w), ar_io_depot_get_dir_client(dir_));
        EXPECT_EQ(ar_io_file_close(w, nullptr), 0);
        ar_io_dir_put(sub);
    });
}

// A delayed client call ends at the slot's time-out with -13 and a kind-5
// record; with the directory's time-outs zeroed the same call waits it out.
TEST_F(DepotBackend, TimeoutsBoundCallsAndZeroMeansNone) {
    co([&] {
        ar_io_file *f = create("t", "0123456789");
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        depot_test_set_delay(depot_op::file_pread, 2000);
        char buf[16];

        ar_io_depot_set_dir_timeout(dir_, 2, 20);
        f = open("t", 0);
        ar_io_file_set_log_tag(f, 7);
        evl_co_ctx_id("outer");
        uint64_t t0 = get_abs_time_ms();
        EXPECT_EQ(ar_io_file_pread(f, buf, sizeof(buf), 0, &err_), -EVL_ETIMEDOUT);
        EXPECT_LT(get_abs_time_ms() - t0, 1500u);
        EXPECT_EQ(ar_evl_error(EVL_ETIMEDOUT), AR_E_TIMEOUT);
        EXPECT_EQ(err_.kind, AR_ERROR_KIND_DEPOT);
        EXPECT_EQ(err_.code, -EVL_ETIMEDOUT);
        EXPECT_STREQ(err_.operation, "depot_file_pread");
        EXPECT_STREQ(err_.path, "/t");
        EXPECT_STREQ(evl_co_log_id(), "outer") << "the call's log tag stays inside the call";
        EXPECT_STREQ(depot_file_get_log_tag(ar_io_file_depot_get_file(f)), "io#7");
        // The deadline ended with the call: a plain timed wait runs its course.
        evl_co_event ev;
        evl_co_event_init(&ev, false);
        EXPECT_EQ(evl_co_event_wait_cancelable(&ev, 40), -EVL_ETIMEDOUT);
        EXPECT_GE(get_abs_time_ms() - t0, 40u);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        evl_co_ctx_id("%s", "");

        ar_io_depot_set_dir_ops_timeout(dir_, nullptr);
        depot_test_set_delay(depot_op::file_pread, 50);
        f = open("t", 0);
        EXPECT_EQ(ar_io_file_pread(f, buf, sizeof(buf), 0, nullptr), 10);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
}

TEST_F(DepotBackend, FilesAreAppendOnly) {
    log_capture cap;
    co([&] {
        ar_io_file *f = create("a.zepx");
        std::string a(8192, 'a'), b(4096, 'b');
        EXPECT_EQ(write_at(f, a, 0), 8192);
        ar_io_vec v[2] = {{b.data(), b.size()}, {a.data(), 100}};
        EXPECT_EQ(ar_io_file_pwritev(f, 3, 2, v, 8192, nullptr), 4196);
        uint64_t size = 0;
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        EXPECT_EQ(size, 12388u);
        std::vector<char> buf(13000);
        EXPECT_EQ(ar_io_file_pread(f, buf.data(), uint32_t(buf.size()), 0, nullptr), 12388);
        EXPECT_EQ(std::string(buf.data(), 12388), a + b + a.substr(0, 100));

        EXPECT_EQ(ar_io_file_truncate(f, 4096, nullptr), -EVL_ENOTSUP);
        EXPECT_EQ(cap.count("ar_io_file_depot is append-only, can only truncate() it to zero size", EVL_LOG_ERR), 1u);
        EXPECT_EQ(depot_test_calls(depot_op::file_trunc), 0u);
        EXPECT_EQ(ar_io_file_truncate(f, 0, nullptr), 0);
        EXPECT_EQ(ar_io_file_get_size(f, &size, nullptr), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(write_at(f, "again", 0), 5);

        ar_io_range r = {0, 4096};
        EXPECT_EQ(ar_io_file_punch_hole(f, 1, &r, nullptr), 0);
        EXPECT_EQ(ar_io_file_pread(f, buf.data(), 5, 0, nullptr), 5);
        EXPECT_EQ(std::string(buf.data(), 5), std::string(5, '\0'));
        EXPECT_EQ(ar_io_file_sync(f, 1, nullptr), 0);
        EXPECT_EQ(ar_io_file_sync(f, 0, nullptr), 0);
        EXPECT_EQ(depot_test_calls(depot_op::file_sync), 2u);

        ar_io_stat st = {};
        EXPECT_EQ(ar_io_file_stat(f, &st, nullptr), 0);
        EXPECT_EQ(st.mode, 0x8000u);
        EXPECT_EQ(st.size, 5u);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
}

TEST_F(DepotBackend, WritingOffTheAppendOffsetIsRefused) {
    // Outside coroutines the slots run in place.
    depot_client *cl = ar_io_depot_get_dir_client(dir_);
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_io_open_depot_file_cl(cl, "/w", AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
    ASSERT_EQ(write_at(f, std::string(4096, 'x'), 0), 4096);
    {
        log_capture log;
        EXPECT_EQ(write_at(f, "y", 0), AR_E_INVALID);
        EXPECT_EQ(write_at(f, "y", 8192), AR_E_INVALID);
        EXPECT_EQ(log.count("can only be appended at 4096", EVL_LOG_ERR), 2u);
    }
    EXPECT_EQ(write_at(f, "z", 4096), 1);
    EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
}

TEST_F(DepotBackend, LockLevelsPassToTheService) {
    co([&] {
        ar_io_file *a = create("l");
        ar_io_file *b = open("l", 0);
        struct {
            int32_t level;
            int result;
            bool called;
        } cases[] = {{AR_LOCK_NONE, -EVL_EINVAL, false}, {3, -EVL_EINVAL, false}, {-2, -EVL_EINVAL, false},
                     {AR_LOCK_EXCL, 0, true},            {AR_LOCK_READ, 0, true}, {AR_LOCK_WRITE, 0, true}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.level);
            uint64_t before = depot_test_calls(depot_op::file_change_lock_level);
            EXPECT_EQ(ar_io_file_lock(a, c.level, &err_), c.result);
            EXPECT_EQ(depot_test_calls(depot_op::file_change_lock_level) - before, c.called ? 1u : 0u);
            EXPECT_EQ(err_.code, 0) << "the lock slot fills no record";
        }
        // Level 2 reached the service as excl: it excludes a reader.
        ASSERT_EQ(ar_io_file_lock(a, AR_LOCK_EXCL, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_READ, &err_), -EVL_ELOCKED);
        EXPECT_EQ(ar_evl_error(EVL_ELOCKED), AR_E_LOCKED);
        EXPECT_EQ(err_.code, 0);
        ASSERT_EQ(ar_io_file_lock(a, AR_LOCK_WRITE, nullptr), 0);
        EXPECT_EQ(ar_io_file_lock(b, AR_LOCK_READ, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(a, nullptr), 0);
        EXPECT_EQ(ar_io_file_close(b, nullptr), 0);
    });
}

// Every failure of a client call reaches the caller as the client's number,
// with a kind-5 record naming the call where the slot fills one, and maps
// onto the library code the I/O object reports.
TEST_F(DepotBackend, ClientFailuresMapToLibraryCodes) {
    co([&] {
        ar_io_file *seed = create("e", "some bytes");
        EXPECT_EQ(ar_io_file_close(seed, nullptr), 0);
        ar_io_file *f = open("e", AR_O_RDWR);
        char buf[8];
        ar_io_range range = {0, 4096};
        ar_io_stat st;
        ar_io_file *opened = nullptr;
        ar_io_listing *listing = nullptr;
        struct {
            depot_op op;
            int evl;
            int code;
            const char *operation;  // null: the slot fills no record
            const char *path;
            std::function<int64_t()> call;
        } cases[] = {
            {depot_op::file_pread, EVL_ETIMEDOUT, AR_E_TIMEOUT, "depot_file_pread", "/e",
             [&] { return ar_io_file_pread(f, buf, sizeof(buf), 0, &err_); }},
            {depot_op::file_append, EVL_ENOSPC, AR_E_NO_SPACE, "depot_file_append", "/e",
             [&] { return write_at(f, "x", 10, &err_); }},
            {depot_op::file_sync, EVL_EIO, AR_E_IO, "depot_file_sync", "/e",
             [&] { return ar_io_file_sync(f, 0, &err_); }},
            {depot_op::file_trunc, EVL_EACCES, AR_E_ACCESS, "depot_file_trunc", "/e",
             [&] { return ar_io_file_truncate(f, 0, &err_); }},
            {depot_op::file_punch_holes, EVL_ENET, AR_E_NETWORK, "depot_file_punch_holes", "/e",
             [&] { return ar_io_file_punch_hole(f, 1, &range, &err_); }},
            {depot_op::file_open, EVL_ENOENT, AR_E_FILE_NOT_FOUND, "depot_file_open", "/e",
             [&] { return ar_io_dir_open_file(dir_, "e", 0, &opened, &err_); }},
            {depot_op::file_rename, EVL_ELOCKED, AR_E_LOCKED, "depot_file_rename", "/e",
             [&] { return ar_io_dir_rename(dir_, "e", "g", &err_); }},
            {depot_op::file_delete, EVL_EAUTH, AR_E_ACCESS, "depot_file_delete", "/e",
             [&] { return ar_io_dir_unlink(dir_, "e", &err_); }},
            {depot_op::file_get_info_path, EVL_EQUOTA, AR_E_NO_SPACE, "depot_file_get_info_path", "/e",
             [&] { return ar_io_dir_stat(dir_, "e", 0, &st, &err_); }},
            {depot_op::dirlist_start, EVL_ECANCELED, AR_E_CANCELED, "depot_dirlist_start", "/",
             [&] { return ar_io_dir_opendir(dir_, 0, &listing, &err_); }},
            {depot_op::file_get_info, EVL_ETIMEOUT_READ, AR_E_TIMEOUT, nullptr, nullptr,
             [&] { return ar_io_file_stat(f, &st, &err_); }},
            {depot_op::file_change_lock_level, EVL_EIO, AR_E_IO, nullptr, nullptr,
             [&] { return ar_io_file_lock(f, AR_LOCK_READ, &err_); }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(depot_op_name(c.op));
            reset_err();
            depot_test_fail(c.op, 1, c.evl);
            EXPECT_EQ(c.call(), -c.evl);
            EXPECT_EQ(ar_evl_error(c.evl), c.code);
            if (c.operation) {
                EXPECT_EQ(err_.kind, AR_ERROR_KIND_DEPOT);
                EXPECT_EQ(err_.code, -c.evl);
                EXPECT_STREQ(err_.message, evl_strerror(c.evl));
                EXPECT_STREQ(err_.operation, c.operation);
                EXPECT_STREQ(err_.path, c.path);
            } else {
                EXPECT_EQ(err_.code, 0);
            }
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(listing, nullptr);
        }
        // A failing close still frees the handle and reports the failure.
        depot_test_fail(depot_op::file_close, 1, EVL_EIO);
        reset_err();
        EXPECT_EQ(ar_io_file_close(f, &err_), -EVL_EIO);
        EXPECT_EQ(err_.code, 0);
    });
}

TEST_F(DepotBackend, OpenFailuresAreLoggedAndRecorded) {
    log_capture cap;
    co([&] {
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir_, "missing", AR_O_RDWR, &f, &err_), -EVL_ENOENT);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(cap.count("io: failed to open '/missing' (evl_err=-8)", EVL_LOG_ERR), 1u);
        EXPECT_STREQ(err_.operation, "depot_file_open");
        EXPECT_STREQ(err_.path, "/missing");
        EXPECT_EQ(err_.kind, AR_ERROR_KIND_DEPOT);

        // Open flags become the client's: read-only handles refuse writes,
        // truncation empties, create makes the file.
        ar_io_file *w = create("sub/x", "abc");
        EXPECT_EQ(ar_io_file_close(w, nullptr), 0);
        ar_io_file *r = open("sub/x", 0);
        EXPECT_EQ(write_at(r, "d", 3), -EVL_EACCES);
        EXPECT_EQ(ar_io_file_close(r, nullptr), 0);
        ar_io_file *t = open("sub/x", AR_O_WRONLY | AR_O_TRUNC);
        uint64_t size = 1;
        EXPECT_EQ(ar_io_file_get_size(t, &size, nullptr), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(ar_io_file_close(t, nullptr), 0);
    });
}

TEST_F(DepotBackend, ListingsAndStatsConvertEntries) {
    co([&] {
        for (const char *name : {"b.zepx", "a.zepx", "d/c"}) {
            ar_io_file *f = create(name, "xy");
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        EXPECT_EQ(ar_io_dir_unlink(dir_, "b.zepx", nullptr), 0);
        EXPECT_EQ(ar_io_dir_unlink(dir_, "b.zepx", &err_), -EVL_ENOENT) << "a deleted file is gone for unlink";

        std::vector<std::pair<std::string, uint32_t>> seen;
        ar_io_listing *l = nullptr;
        int r = ar_io_dir_opendir(dir_, 0, &l, nullptr);
        while (r > 0) {
            seen.emplace_back(l->name, l->mode);
            r = ar_io_dir_readdir(dir_, l, nullptr);
        }
        EXPECT_EQ(r, 0);
        ar_io_dir_closedir(dir_, l);
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                            {"a.zepx", 0x8000}, {"b.zepx", 0x8000}, {"d", 0x4000}}));

        ar_io_dir *empty = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir_, "nothing", &empty, nullptr), 0);
        EXPECT_EQ(ar_io_dir_opendir(empty, 0, &l, nullptr), 0);
        EXPECT_EQ(l, nullptr);
        ar_io_dir_put(empty);

        ar_io_stat st = {};
        ASSERT_EQ(ar_io_dir_stat(dir_, "b.zepx", 0, &st, nullptr), 0);
        EXPECT_EQ(st.mode, 0x8000u);
        EXPECT_EQ(st.flags, uint32_t(AR_IO_STAT_DELETED));
        EXPECT_EQ(st.size, 2u);
        EXPECT_GT(st.mtime_ns, 0u);
        EXPECT_EQ(ar_depot_is_deleted(dir_, "b.zepx", nullptr), 1);
        EXPECT_EQ(ar_depot_is_deleted(dir_, "a.zepx", nullptr), 0);
        EXPECT_EQ(ar_depot_is_deleted(dir_, "/d/c", nullptr), 0);
        EXPECT_EQ(ar_depot_is_deleted(dir_, "none", nullptr), -EVL_ENOENT);

        EXPECT_EQ(ar_io_dir_rename(dir_, "a.zepx", "d/a2.zepx", nullptr), 0);
        EXPECT_EQ(ar_io_dir_stat(dir_, "a.zepx", 0, &st, nullptr), -EVL_ENOENT);
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(dir_, "d", &d, nullptr), 0);
        EXPECT_EQ(ar_io_dir_stat(d, "a2.zepx", 0, &st, nullptr), 0);
        ar_io_dir_put(d);
    });
}

TEST_F(DepotBackend, ClientSetUpAndItsFailures) {
    log_capture cap;
    std::string pem = root_ + "-cred.pem";
    std::ofstream(pem) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    std::string digest(64, 'c');
    co([&] {
        ar_io_depot_auth auth = {pem.c_str(), nullptr, digest.c_str()};
        depot_client *cl = nullptr;
        ASSERT_EQ(ar_io_depot_create_cl(root_.c_str(), &auth, "proxy.example", 3128, "/x", &cl, &err_), 0);
        EXPECT_TRUE(depot_client_has_pem_auth(cl));
        EXPECT_TRUE(depot_client_has_server_cert_digest(cl));
        EXPECT_STREQ(depot_client_get_http_proxy(cl), "proxy.example");
        std::string ident = depot_client_get_ident(cl);
        EXPECT_EQ(ident.substr(ident.size() - std::strlen("depotstore client")), "depotstore client");
        depot_client_put(cl);

        ar_io_depot_auth jwt = {nullptr, "token", nullptr};
        ASSERT_EQ(ar_io_depot_create_cl(root_.c_str(), &jwt, nullptr, 0, "/x", &cl, &err_), 0);
        EXPECT_STREQ(depot_client_get_jwt(cl), "token");
        EXPECT_FALSE(depot_client_has_server_cert_digest(cl));
        EXPECT_STREQ(depot_client_get_http_proxy(cl), "");
        depot_client_put(cl);

        std::string missing = root_ + "-none.pem";
        std::string bad_digest = "12ab";
        struct {
            ar_io_depot_auth auth;
            int result;
            const char *operation;
        } cases[] = {
            {{missing.c_str(), nullptr, nullptr}, -EVL_ENOENT, "depot_client_load_auth_from_pem_file"},
            {{nullptr, nullptr, bad_digest.c_str()}, -EVL_EINVAL, "depot_client_set_server_cert_digest_hex"},
            {{pem.c_str(), "token", nullptr}, AR_E_INVALID, nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.result);
            reset_err();
            cl = reinterpret_cast<depot_client *>(1);
            EXPECT_EQ(ar_io_depot_create_cl(root_.c_str(), &c.auth, nullptr, 0, "/arch", &cl, &err_), c.result);
            EXPECT_EQ(cl, nullptr);
            EXPECT_EQ(depot_test_live_clients(), live_clients_ + 1) << "the failed client was not dropped";
            if (c.operation) {
                EXPECT_STREQ(err_.operation, c.operation);
                EXPECT_STREQ(err_.path, "/arch");
                EXPECT_EQ(err_.kind, AR_ERROR_KIND_DEPOT);
            }
            ar_io_dir *d = reinterpret_cast<ar_io_dir *>(1);
            EXPECT_EQ(ar_io_open_depot_dir(root_.c_str(), &c.auth, nullptr, 0, "/", &d, nullptr), c.result);
            EXPECT_EQ(d, nullptr);
        }
        EXPECT_EQ(cap.count("failed to configure an depotstore client: evl_err=8 (", EVL_LOG_ERR), 2u);
        EXPECT_EQ(cap.count("depot: both a PEM file and a JWT given", EVL_LOG_ERR), 2u);

        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_open_depot_file(root_.c_str(), nullptr, nullptr, 0, "/n", AR_O_RDWR | AR_O_CREAT | AR_O_EXCL,
                                        &f, nullptr),
                  AR_E_INVALID);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(cap.count("depot: depot files cannot be opened exclusively", EVL_LOG_ERR), 1u);
        ASSERT_EQ(ar_io_open_depot_file(root_.c_str(), nullptr, nullptr, 0, "/n", AR_O_RDWR | AR_O_CREAT, &f, nullptr),
                  0);
        EXPECT_EQ(write_at(f, "n", 0), 1);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
    fs::remove(pem);
}

// Each handle holds its own client reference: the client lives until the
// last handle is gone.
TEST_F(DepotBackend, HandlesHoldClientReferences) {
    co([&] {
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_depot_dir(root_.c_str(), nullptr, nullptr, 0, "/", &d, nullptr), 0);
        EXPECT_EQ(depot_test_live_clients(), live_clients_ + 2);
        ar_io_dir *sub = nullptr;
        ASSERT_EQ(ar_io_dir_open_dir(d, "s", &sub, nullptr), 0);
        ar_io_file *f = create("s/f");
        ar_io_file *g = open("f", 0, sub);
        ar_io_dir_put(d);
        EXPECT_EQ(depot_test_live_clients(), live_clients_ + 2) << "the subdirectory keeps the client";
        ar_io_dir_put(sub);
        EXPECT_EQ(depot_test_live_clients(), live_clients_ + 2) << "the file keeps the client";
        EXPECT_EQ(ar_io_file_close(g, nullptr), 0);
        EXPECT_EQ(depot_test_live_clients(), live_clients_ + 1);
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
    });
}

}  // namespace
