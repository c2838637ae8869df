// Opening, creating and reopening archives over the memory, local and depot
// stores: the first header, the search over volumes, stray volumes, the
// refusals of rewrite mode, the format gate, the reopen callback's checks and
// resparse.
#include <zepx/ar_io_depot.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_commit.h"
#include "core/archive_open.h"
#include "core/write_gate.h"
#include "index/lsm_umap.h"
#include "io/archive_volume.h"
#include "runtime/evl_alloc.h"
#include "support/archive_fixture.h"
#include "support/open_archive_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

bool is_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

class ArchiveOpenStore : public store_suite<open_archive_fixture> {
protected:
    ArchiveOpenStore() : store_suite("open") {}
};

// Creating writes volume 0; closing without a change still writes a first
// header, and a reopen finds the same archive with its settings.
TEST_P(ArchiveOpenStore, create_close_reopen) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        EXPECT_TRUE(archive_is_opened(ar));
        EXPECT_FALSE(is_zero(ar->uuid, 16));
        EXPECT_NE(ar->io.flags & AR_IO_UNLINK_ON_FINI, 0u);
        EXPECT_GE(file_size(name_), 0);
        uint8_t uuid[16];
        memcpy(uuid, ar->uuid, 16);
        uint64_t ctime = ar->ctime_ms;
        ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_HIGH), 0);
        ASSERT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, "laptop"), 0);
        ASSERT_EQ(close(ar), 0);
        EXPECT_GT(file_size(name_), 0);
        EXPECT_EQ(log_.count("opened archive path="), 1u);
        EXPECT_EQ(log_.count("archive close (user read=0MB write=0MB) rc=0 (Success)"), 1u);

        for (uint32_t mode : {uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)}) {
            SCOPED_TRACE(mode);
            archive *re = opened(mode);
            ASSERT_NE(re, nullptr);
            EXPECT_EQ(memcmp(re->uuid, uuid, 16), 0);
            EXPECT_EQ(re->ctime_ms, ctime);
            EXPECT_EQ(archive_get_compr_lvl(re), AR_COMPR_HIGH);
            EXPECT_STREQ(archive_get_meta(re, AR_META_DISPLAY_NAME), "laptop");
            EXPECT_EQ(re->io.flags & AR_IO_UNLINK_ON_FINI, 0u);
            EXPECT_EQ(close(re), 0);
        }
        EXPECT_EQ(ar_opened_archives, 0u);
        EXPECT_TRUE(ar_writable_list_empty());
    });
}

// Without creation a missing archive is not found.
TEST_P(ArchiveOpenStore, missing_archive) {
    co([&] {
        for (uint32_t mode : {uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)}) {
            archive *ar = alloc();
            EXPECT_EQ(open(ar, mode), AR_E_FILE_NOT_FOUND) << mode;
            EXPECT_FALSE(archive_is_opened(ar));
            EXPECT_EQ(log_.count("failed to open archive path="), mode == AR_MODE_READONLY ? 1u : 2u);
            close(ar);
        }
    });
}

// Rewrite mode where the storage cannot rewrite in place.
TEST_P(ArchiveOpenStore, rewrite_mode_refusals) {
    co([&] {
        // Depots are append-only; elsewhere write-protected volume support
        // forbids it.
        archive *ar = alloc();
        bool depot = GetParam() == store_kind::depot;
        if (!depot) {
            ASSERT_EQ(archive_io_enable_support_for_ro_volumes(ar, true), 0);
        }
        if (depot) {
            // The depot's own handle: the test back end's wrapper hides it.
            ar_io_dir *d = nullptr;
            ASSERT_EQ(ar_io_open_depot_dir(root_.c_str(), nullptr, nullptr, 0, "/", &d, nullptr), 0);
            EXPECT_EQ(archive_open(ar, d, name_.c_str(), AR_MODE_REWRITE | AR_MODE_CREATE, nullptr),
                      AR_E_NOT_SUPPORTED);
            ar_io_dir_put(d);
        } else {
            EXPECT_EQ(open(ar, AR_MODE_REWRITE | AR_MODE_CREATE), AR_E_NOT_SUPPORTED);
        }
        EXPECT_EQ(log_.count(depot ? "rewrite mode is not supported by \"" : "rewrite mode is not supported on "
                                                                                "write-protected storage \""),
                  1u);
        EXPECT_FALSE(archive_is_opened(ar));
        close(ar);
        EXPECT_EQ(file_size(name_), -1);
    });
}

INSTANTIATE_TEST_SUITE_P(ArchiveOpenOn, ArchiveOpenStore, every_store(), store_case_name);

class ArchiveOpen : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "open");
    }
};

// Directory flags that make rewrite mode impossible.
TEST_F(ArchiveOpen, rewrite_mode_refused_by_directory_flags) {
    for (uint32_t flags : {uint32_t(AR_DIR_OBJECT_STORAGE), uint32_t(AR_DIR_VOLUMES | AR_DIR_SERIAL_READS)}) {
        SCOPED_TRACE(flags);
        tb_->set_dir_flags(flags);
        log_.clear();
        co([&] {
            archive *ar = alloc();
            EXPECT_EQ(open(ar, AR_MODE_REWRITE | AR_MODE_CREATE), AR_E_NOT_SUPPORTED);
            EXPECT_EQ(log_.count("rewrite mode is not supported by \"", EVL_LOG_ERR), 1u);
            close(ar);
        });
    }
}

// A failed first commit leaves nothing behind: the close removes the files.
TEST_F(ArchiveOpen, failed_first_commit_removes_files) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(file_size(name_), 0);
        tb_->fail(test_op::pwritev, 1, 6, true);
        tb_->fail(test_op::pwrite, 1, 6, true);
        EXPECT_LT(close(ar), 0);
        tb_->clear_faults();
        EXPECT_EQ(file_size(name_), -1);
    });
}

// An empty volume 0 is a new, empty archive; readonly it gets no uuid and
// stays empty.
TEST_F(ArchiveOpen, empty_volume_is_new_archive) {
    const struct {
        uint32_t mode;
        bool uuid;
        bool written;  // by the close
    } cases[] = {
        {AR_MODE_READONLY, false, false},
        {AR_MODE_APPEND, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        co([&] {
            write_zeros(name_, 0);
            archive *ar = opened(c.mode);
            ASSERT_NE(ar, nullptr);
            EXPECT_EQ(!is_zero(ar->uuid, 16), c.uuid);
            EXPECT_EQ(close(ar), 0);
            EXPECT_EQ(file_size(name_) > 0, c.written);
        });
    }
}

// A volume newer than the last commit (nothing committed in it) is passed
// over; a writable open deletes it, a readonly one leaves it.
TEST_F(ArchiveOpen, stray_newer_volume) {
    co([&] { create_committed(); });
    char *stray_c = vol_file_name(name_.c_str(), 1);
    std::string stray = stray_c;
    evl_free(stray_c);
    const struct {
        uint32_t mode;
        int32_t volume;  // requested, or -1: the search finds the volumes
    } cases[] = {
        {AR_MODE_READONLY, -1},
        {AR_MODE_APPEND, -1},
        {AR_MODE_APPEND, 0},  // the directory listing finds the stray one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " volume " << c.volume);
        co([&] {
            write_zeros(stray, 8192);
            log_.clear();
            archive *ar = alloc();
            ar_io_dir *dir = tb_->open_root();
            ASSERT_EQ(archive_open_at(ar, dir, name_.c_str(), c.mode, c.volume, -1, nullptr), 0);
            ar_io_dir_put(dir);
            EXPECT_EQ(vol_last(&ar->io)->index, 0u);
            bool writable = c.mode != AR_MODE_READONLY;
            EXPECT_EQ(file_size(stray), writable ? -1 : 8192);
            EXPECT_EQ(log_.count("deleting volume"), writable ? 1u : 0u);
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// Small volumes can all be written after the last commit info: an open
// scans past any number of them to the commit, and a writable open then
// deletes them.
TEST_F(ArchiveOpen, commit_found_behind_many_newer_volumes) {
    co([&] { create_committed(); });
    std::vector<std::string> strays;
    for (uint32_t i = 1; i <= 20; i++) {
        char *n = vol_file_name(name_.c_str(), i);
        strays.push_back(n);
        evl_free(n);
    }
    for (uint32_t mode : {AR_MODE_READONLY, AR_MODE_APPEND}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        co([&] {
            for (const std::string &s : strays)
                write_zeros(s, 8192);
            archive *ar = alloc();
            ASSERT_EQ(open(ar, mode), 0);
            EXPECT_EQ(vol_last(&ar->io)->index, 0u);
            bool writable = mode != AR_MODE_READONLY;
            for (const std::string &s : strays)
                EXPECT_EQ(file_size(s), writable ? -1 : 8192) << s;
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// Opening at an offset finds the newest commit at or before it.
TEST_F(ArchiveOpen, open_at_older_commit) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, "first"), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        uint64_t first_ci = ar->last_ci_offs;
        ASSERT_EQ(archive_set_meta(ar, AR_META_DESCRIPTION, "second"), 0);
        ASSERT_EQ(close(ar), 0);

        const struct {
            int32_t volume;
            int64_t offset;
            const char *description;
        } cases[] = {
            {-1, -1, "second"},
            {0, int64_t(first_ci + 4096), "first"},
            {-1, int64_t(first_ci + 4096), "first"},  // the one volume counts as requested
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.offset);
            ar = alloc();
            ar_io_dir *dir = tb_->open_root();
            ASSERT_EQ(archive_open_at(ar, dir, name_.c_str(), AR_MODE_READONLY, c.volume, c.offset, nullptr), 0);
            ar_io_dir_put(dir);
            EXPECT_STREQ(archive_get_meta(ar, AR_META_DESCRIPTION), c.description);
            EXPECT_EQ(close(ar), 0);
        }
    });
}

// Data past the last commit info without any commit info at all.
TEST_F(ArchiveOpen, volume_without_commit_info_is_corrupt) {
    co([&] {
        write_zeros(name_, 8192);
        archive *ar = alloc();
        EXPECT_EQ(open(ar, AR_MODE_READONLY), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("can't find header in 1 volumes (last=0, create=0), aborting"), 1u);
        close(ar);
    });
}

// The single-file open reads a committed archive from a handle.
TEST_F(ArchiveOpen, single_file) {
    co([&] {
        archive *wr = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(wr, nullptr);
        uint8_t uuid[16];
        memcpy(uuid, wr->uuid, 16);
        ASSERT_EQ(close(wr), 0);

        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, name_.c_str(), 0, &f, nullptr), 0);
        ar_io_dir_put(dir);
        archive *ar = alloc();
        ASSERT_EQ(archive_open_single_file(ar, f, -1, nullptr), 0);
        EXPECT_EQ(archive_get_mode(ar), uint32_t(AR_MODE_READONLY));
        EXPECT_EQ(memcmp(ar->uuid, uuid, 16), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- The format gate ------------------------------------------------------------

class ArchiveOpenGate : public archive_fixture {};

TEST_F(ArchiveOpenGate, version_table) {
    const struct {
        uint16_t version;
        uint32_t mode;
        bool allow;
        int rc;
        bool pending;
    } cases[] = {
        {8, AR_MODE_APPEND, false, 0, false},
        {7, AR_MODE_APPEND, true, 0, true},
        {7, AR_MODE_APPEND, false, 0, false},
        {7, AR_MODE_READONLY, true, 0, false},
        {6, AR_MODE_APPEND, true, 0, true},
        {6, AR_MODE_REWRITE, false, AR_E_READ_ONLY, false},
        {6, AR_MODE_READONLY, false, 0, false},
        {2, AR_MODE_APPEND, false, AR_E_READ_ONLY, false},
        {5, AR_MODE_APPEND, true, 0, true},  // below 2 the gate also reads the slice map
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " mode " << c.mode << " allow " << c.allow);
        log_capture log;
        with_archive(
            [&](archive *ar) {
                ASSERT_EQ(archive_set_allow_upgrade(ar, c.allow), 0);
                ar->version = c.version;
                EXPECT_EQ(archive_open_check_upgrade(ar), c.rc);
                EXPECT_EQ((ar->flags & AR_FLAG_UPGRADE_PENDING) != 0, c.pending);
                std::string line = "Upgrade is not allowed (archive version " + std::to_string(c.version) + ")";
                EXPECT_EQ(log.count(line, EVL_LOG_ERR), c.rc ? 1u : 0u);
            },
            c.mode);
    }
}

// A version-7 archive stays at 7 without permission; with it the first
// change converts it and commits "open_compat".
TEST_F(ArchiveOpen, version_7_upgrade_on_first_change) {
    co([&] {
        archive *ar = alloc();
        ASSERT_EQ(archive_set_allow_upgrade(ar, false), 0);
        ar->version = 7;
        ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
        ASSERT_EQ(close(ar), 0);

        ar = alloc();
        ASSERT_EQ(archive_set_allow_upgrade(ar, false), 0);
        ASSERT_EQ(open(ar, AR_MODE_APPEND), 0);
        EXPECT_EQ(ar->version, 7u);
        EXPECT_EQ(archive_check_write(ar), 0);
        ar->hdr_dirty = 1;
        ASSERT_EQ(close(ar), 0);

        ar = opened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(ar->version, 7u);
        EXPECT_NE(ar->flags & AR_FLAG_UPGRADE_PENDING, 0u);
        uint64_t seq = ar->next_hdr_commit_seq;
        log_.clear();
        EXPECT_EQ(archive_check_write(ar), 0);
        EXPECT_EQ(ar->version, 8u);
        EXPECT_EQ(ar->flags & AR_FLAG_UPGRADE_PENDING, 0u);
        EXPECT_EQ(ar->next_hdr_commit_seq, seq + 1);
        EXPECT_EQ(log_.count("commit: type=open_compat: finished"), 1u);
        EXPECT_EQ(archive_check_write(ar), 0);  // once
        EXPECT_EQ(ar->next_hdr_commit_seq, seq + 1);
        ASSERT_EQ(close(ar), 0);

        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(ar->version, 8u);
        close(ar);
    });
}

// ---- The reopen callback ---------------------------------------------------------

// The newest commit info must be this archive's and this writer's (or, for
// a reader, not have advanced space reuse).
TEST_F(ArchiveOpen, reopen_checks) {
    co([&] {
        create_committed();
        // Rewrite-mode commits advance the reuse sequence.
        archive *ar = opened(AR_MODE_REWRITE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_LOW), 0);
        ASSERT_EQ(close(ar), 0);
        // The newest commit info comes from an append-mode writer, as the
        // writers below are.
        ar = opened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_compr_lvl(ar, AR_COMPR_HIGH), 0);
        ASSERT_EQ(close(ar), 0);
    });
    const struct {
        const char *what;
        uint32_t mode;
        std::function<void(archive *)> change;
        int rc;
        const char *line;
    } cases[] = {
        {"unchanged writer", AR_MODE_APPEND, [](archive *) {}, 0, nullptr},
        {"unchanged reader", AR_MODE_READONLY, [](archive *) {}, 0, nullptr},
        {"uuid", AR_MODE_APPEND, [](archive *ar) { ar->uuid[3] ^= 1; }, AR_E_CHANGED,
         "reopen failed: uuid changed: was "},
        {"uuid of a reader", AR_MODE_READONLY, [](archive *ar) { ar->uuid[0] ^= 1; }, AR_E_CHANGED,
         "reopen failed: uuid changed: was "},
        {"reuse sequence", AR_MODE_READONLY, [](archive *ar) { ar->next_hdr_reuse_seq += 1; }, AR_E_CHANGED,
         "reopen failed: reuse_seq changed: was "},
        {"pending reuse sequence matches", AR_MODE_READONLY,
         [](archive *ar) {
             ar->next_reuse_seq = ar->next_hdr_reuse_seq;
             ar->next_hdr_reuse_seq += 1;
         },
         0, nullptr},
        {"write id", AR_MODE_APPEND,
         [](archive *ar) {
             ar->write_ids[0] ^= 1;
             ar->prev_write_id[0] ^= 1;
         },
         AR_E_CHANGED, "reopen failed: write id changed: was "},
        {"previous write id matches", AR_MODE_APPEND, [](archive *ar) { ar->write_ids[0] ^= 1; }, 0, nullptr},
        {"commit-info sequence", AR_MODE_APPEND, [](archive *ar) { ar->ci_seq = 0; }, AR_E_CHANGED,
         "is too new (must be 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        co([&] {
            archive *ar = opened(c.mode);
            ASSERT_NE(ar, nullptr);
            uint8_t uuid[16], write_ids[16], prev_write_id[16];
            memcpy(uuid, ar->uuid, 16);
            memcpy(write_ids, ar->write_ids, 16);
            memcpy(prev_write_id, ar->prev_write_id, 16);
            uint64_t reuse = ar->next_hdr_reuse_seq, next_reuse = ar->next_reuse_seq, ci_seq = ar->ci_seq;
            c.change(ar);
            vol_close_all(&ar->io);
            log_.clear();
            EXPECT_EQ(archive_io_reopen(&ar->io), c.rc);
            if (c.line) {
                EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            }
            // Accepted: the scanned file is the volume's again.
            EXPECT_EQ(vol_by_index(&ar->io, 0)->file != nullptr, c.rc == 0);
            memcpy(ar->uuid, uuid, 16);
            memcpy(ar->write_ids, write_ids, 16);
            memcpy(ar->prev_write_id, prev_write_id, 16);
            ar->next_hdr_reuse_seq = reuse;
            ar->next_reuse_seq = next_reuse;
            ar->ci_seq = ci_seq;
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// ---- Resparse ---------------------------------------------------------------------

// 1500 separate deallocated ranges of one volume are punched in two calls.
TEST_F(ArchiveOpen, resparse_batches) {
    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        const uint64_t first = 16;
        for (uint64_t i = 0; i < 1500; i++) {
            ASSERT_EQ(lsm_umap_add(lsm_umap_of(ar->unused_map), first + 2 * i, first + 2 * i + 1,
                                   UMAP_FLAG_DEALLOCATED),
                      0);
        }
        // A range of flag 0 is left alone.
        ASSERT_EQ(lsm_umap_add(lsm_umap_of(ar->unused_map), 4000, 4010, UMAP_FLAG_UNUSED), 0);
        ASSERT_EQ(ar_io_file_truncate(vol_by_index(&ar->io, 0)->file, 5000 * 4096, nullptr), 0);
        tb_->clear_log();
        EXPECT_EQ(archive_resparse(ar), 0);
        EXPECT_EQ(tb_->calls(test_op::punch_hole), 2u);
        EXPECT_EQ(log_.count("punched 1024 holes in vol 0"), 1u);
        EXPECT_EQ(log_.count("punched 476 holes in vol 0"), 1u);
        // The extra entries do not match the space counters: the close
        // reports the mismatch.
        archive_close(ar, nullptr);
        archive_free(ar);
    });
}

TEST_F(ArchiveOpenGate, resparse_refused_on_object_storage) {
    log_capture log;
    with_archive([&](archive *ar) {
        ar->io.dir_flags |= AR_DIR_OBJECT_STORAGE;
        EXPECT_EQ(archive_resparse(ar), AR_E_INVALID);
        EXPECT_EQ(log.count("can't resparse object storage", EVL_LOG_ERR), 1u);
    });
}

}  // namespace
