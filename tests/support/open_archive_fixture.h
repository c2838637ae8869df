// Fixture for tests of whole archives: archives opened, committed, closed
// and reopened over a store of io_store_fixture (memory, local directory or
// depot), with a log capture.
#pragma once

#include <zepx/ar_slice.h>
#include <zepx/archive.h>

#include "core/archive.h"
#include "core/archive_commit.h"
#include "core/archive_open.h"
#include "io/archive_io_dir.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class open_archive_fixture : public io_store_fixture {
protected:
    // A fresh archive object. REQUIRES: inside a coroutine of the fixture.
    static archive *alloc() {
        archive *ar = archive_alloc();
        EXPECT_NE(ar, nullptr);
        return ar;
    }

    // archive_open of the case's name (or `name`) on the store's root.
    int open(archive *ar, uint32_t mode, const std::string &name = {}) {
        ar_io_dir *dir = tb_->open_root();
        int r = archive_open(ar, dir, name.empty() ? name_.c_str() : name.c_str(), mode, nullptr);
        ar_io_dir_put(dir);
        return r;
    }

    // A new archive object opened in `mode`; NULL (after a failed
    // expectation) when the open fails.
    archive *opened(uint32_t mode) {
        archive *ar = alloc();
        int r = open(ar, mode);
        EXPECT_EQ(r, 0);
        if (r) {
            archive_free(ar);
            return nullptr;
        }
        return ar;
    }

    // The case's archive created (or opened) for appending, of type
    // "backup", with compression `level`, deduplication `dedup` and a full
    // current slice; NULL when the open fails.
    archive *writable(uint8_t level = AR_COMPR_NONE, bool dedup = false) {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        if (!ar)
            return nullptr;
        EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        EXPECT_EQ(archive_set_compr_lvl(ar, level), 0);
        EXPECT_EQ(archive_set_dedup(ar, dedup), 0);
        EXPECT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        return ar;
    }

    // Closes (when open) and frees; returns the close's result.
    static int close(archive *ar) {
        int r = ar->opened ? archive_close(ar, nullptr) : 0;
        EXPECT_EQ(archive_free(ar), 0);
        return r;
    }

    // Creates the case's archive, commits it with the close and frees it.
    void create_committed() {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(close(ar), 0);
    }

    // Size of file `name` on the store, or -1 when it does not exist.
    int64_t file_size(const std::string &name) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        int64_t size = -1;
        if (ar_io_dir_open_file(dir, name.c_str(), 0, &f, nullptr) == 0) {
            uint64_t s = 0;
            if (ar_io_file_get_size(f, &s, nullptr) == 0)
                size = int64_t(s);
            (void)ar_io_file_close(f, nullptr);
        }
        ar_io_dir_put(dir);
        return size;
    }

    // Writes `len` zero bytes as file `name` (created or cut to that size).
    void write_zeros(const std::string &name, uint32_t len) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, name.c_str(), AR_O_RDWR | AR_O_CREAT | AR_O_TRUNC, &f, nullptr), 0);
        if (len) {
            std::string zeros(len, '\0');
            ASSERT_EQ(ar_io_file_pwrite(f, 0, zeros.data(), len, 0, nullptr), int64_t(len));
        }
        ASSERT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    }

    log_capture log_;
};
