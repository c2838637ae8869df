// Volumes: names, the volume table, growth at the split size, opening with
// the mode's lock level, listing, truncation and hole punching across
// volumes, deletion, the split size setting and the binders.
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page_cache.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_misc.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

// Typed uint64_t so that products such as 40 * MiB and sums with page offsets are computed in 64
// bits, though 1 << 20 itself is an int (1048576).
constexpr uint64_t MiB = 1 << 20;

// Takes ownership of a string from the library: it copies the text, then frees the original, so
// the caller must not touch the pointer again. A null result turns into an empty string, so a
// failed name shows up as a mismatch instead of a crash.
std::string take(char *s) {
    std::string out = s ? s : "";
    evl_free(s);
    return out;
}

// ---------------------------------------------------------------------------
// Names

TEST(IoVolumeNames, FileNamesInsertTheSuffixBeforeTheExtension) {
    // The index is padded to at least four digits and grows beyond that when needed: 1 gives
    // "-0001", 12345 gives "-12345". Index 0 leaves the name as it is, so the first volume bears
    // the archive's own name.
    struct {
        const char *name;
        uint32_t index;
        const char *expect;
    } cases[] = {
        {"backup.zepx", 0, "backup.zepx"},
        {"backup.zepx", 1, "backup-0001.zepx"},
        {"backup", 1, "backup-0001"},
        {"backup.zepx", 12345, "backup-12345.zepx"},
        {"my-archive", 1, "my-archive-0001"},
        {"a.b-c", 2, "a.b-c-0002"},      // '-' is not a letter or digit: no extension
        {"a.b_c", 3, "a.b_c-0003"},
        {"x.tar.gz", 4, "x.tar-0004.gz"}, // only the last dot counts
        {"name.", 5, "name-0005."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.index));
        EXPECT_EQ(take(vol_file_name(c.name, c.index)), c.expect);
    }
}

// Three functions must agree on each name: vol_name_parse returns the base and the index,
// vol_get_index the index alone, and vol_strip_index edits the name in place. A name that is
// accepted must also come out unchanged when vol_file_name builds it again from the base and the
// index.
TEST(IoVolumeNames, ParsingAcceptsOnlyNamesThatFormatBack) {
    struct {
        const char *name;
        uint32_t index;
        const char *base;
    } cases[] = {
        {"backup-12345.zepx", 12345, "backup.zepx"},
        {"backup-0001.zepx", 1, "backup.zepx"},
        {"my-archive-0001", 1, "my-archive"},
        {"a.b-c-0002", 2, "a.b-c"},
        {"backup-1.zepx", 0, nullptr},    // too few digits
        {"backup-0000.zepx", 0, nullptr}, // index 0
        {"my-archive", 0, nullptr},       // not a number after the last '-'
        {"backup.zepx", 0, nullptr},
        {"backup-0001x.zepx", 0, nullptr},
        {"backup-99999999999.zepx", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, so a refused name passes only if the parser itself
        // stores 0.
        uint32_t index = 77;
        char *base = vol_name_parse(c.name, &index);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(vol_get_index(c.name), c.index);
        std::string stripped = c.name;
        // The function works on the string's own buffer and may shorten the text, which
        // std::string does not notice. The resize below brings its length back in line:
        // "backup-0001.zepx" has 16 characters, the stripped "backup.zepx" only 11, and without
        // the resize the comparison would include the leftover bytes.
        vol_strip_index(stripped.data());
        stripped.resize(std::strlen(stripped.c_str()));
        if (c.base) {
            EXPECT_EQ(take(base), c.base);
            EXPECT_EQ(stripped, c.base);
            EXPECT_EQ(take(vol_file_name(c.base, c.index)), c.name);
        } else {
            // A refused name yields no base at all, so there is nothing to free here, and the
            // in-place variant must leave the text alone.
            EXPECT_EQ(base, nullptr);
            EXPECT_EQ(stripped, c.name);
        }
    }
}

TEST(IoVolumeNames, ObjectNamesCarryTheStartPageIn13HexDigits) {
    // The second argument is a page number, not a byte offset: 0x1000000 bytes divided by 4096 is
    // page 0x1000, printed as 0000000001000. The fixed width makes the order of the names as text
    // match the order of the pages.
    EXPECT_EQ(take(object_vol_name("bk", 0x1000000 / AR_PAGE_SIZE)), "bk/0000000001000");
    EXPECT_EQ(take(object_vol_name("bk", 0)), "bk/0000000000000");
    EXPECT_EQ(take(object_vol_name("bk", 0xabcdef0123ull)), "bk/000abcdef0123");
}

// ---------------------------------------------------------------------------
// Fixture: a runtime and a test back end over memory or a local directory.

class io_volume_base : public io_store_fixture {
protected:
    void open_store(store_kind kind) { io_store_fixture::open_store(kind, "vb"); }

    // Writes `n` pages from `offset` and syncs.
    int write_pages(ar_io *io, uint64_t offset, uint64_t n) {
        // The header is filled in after the offset, type and payload are in place. The reference
        // is dropped before the result is checked, so a failed write does not leak the page.
        // Filling the payload with 0x5a lets a later read tell written data from a hole, which
        // reads as zeros.
        for (uint64_t i = 0; i < n; i++) {
            ar_page *p = nullptr;
            // EXPECT rather than ASSERT, because a fatal assertion needs a void function and this
            // one returns the write's result.
            EXPECT_EQ(ar_page_alloc(io->fpi, &p, 1), 0);
            p->offset = offset + i * AR_PAGE_SIZE;
            p->type = AR_PAGE_TYPE_DATA;
            std::memset(p->buf + AR_PAGE_HDR_SIZE, 0x5a, AR_PAGE_PAYLOAD_SIZE);
            ar_page_fill_header(p);
            int r = ar_page_write(io, 0, p);
            ar_page_put(p);
            if (r)
                return r;
        }
        // Reached only when all pages were accepted; the sync's result becomes the helper's, so
        // one check in the caller covers both steps.
        return ar_io_write_sync(io);
    }

    // The name is relative to the root and may contain a slash, which the object storage tests use
    // to place a file inside the archive's directory. A size above 0 is made by truncating the
    // empty file upwards, so no page content is written.
    void create_file(const std::string &name, uint64_t size = 0) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, name.c_str(), AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0) << name;
        if (size) {
            EXPECT_EQ(ar_io_file_truncate(f, size, nullptr), 0);
        }
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    }

    // Size of a file of the root, or -1 when it is missing.
    int64_t file_size(const std::string &name) {
        // Each stat failure is folded into -1, whatever its cause, while an existing empty file
        // gives 0; the tests rely on that difference to tell "deleted" from "created but empty".
        ar_io_dir *dir = tb_->open_root();
        ar_io_stat st = {};
        int r = ar_io_dir_stat(dir, name.c_str(), 0, &st, nullptr);
        ar_io_dir_put(dir);
        return r < 0 ? -1 : int64_t(st.size);
    }

    std::string vname(uint32_t index) { return take(vol_file_name(name_.c_str(), index)); }

    // The default capacity is larger than the number of volumes used in these tests, so it returns
    // them all. A smaller one cuts the list, which keeps the highest indices because they come
    // first.
    std::vector<uint32_t> enum_all(ar_io *io, uint32_t capacity = 16) {
        std::vector<uint32_t> idx;
        EXPECT_EQ(vol_enum(io, &idx, capacity, nullptr), 0);
        return idx;
    }

    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so a plain name comes back
    // whole.
    std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

};

// ---------------------------------------------------------------------------
// On the memory and the local back end

class IoVolumeStore : public store_suite<io_volume_base> {
protected:
    IoVolumeStore() : store_suite("vb") {}
};

// Writes three volumes with one object, then finds them with a second object that has no table of
// its own and can learn the volumes only from the names in the directory.
TEST_P(IoVolumeStore, SplitVolumesAreFoundAgainByListing) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND, 1 * MiB);
        // 640 pages of 4096 bytes are 2.5 MiB. At a split size of 1 MiB this fills volumes 0 and 1
        // and leaves 512 KiB in volume 2, with new volumes starting at 1048576 and 2097152.
        ASSERT_EQ(write_pages(&io, 0, 256 * 2 + 128), 0);
        std::string nr = "io#" + std::to_string(io.nr) + ": ";
        EXPECT_EQ(cap.count(nr + "start new vol 1 at 1048576", EVL_LOG_INFO), 1u);
        EXPECT_EQ(cap.count(nr + "start new vol 2 at 2097152", EVL_LOG_INFO), 1u);
        EXPECT_EQ(file_size(vname(0)), int64_t(1 * MiB));
        EXPECT_EQ(file_size(vname(1)), int64_t(1 * MiB));
        EXPECT_EQ(file_size(vname(2)), int64_t(512 * 1024));
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);

        // Not volumes of this archive: another archive, a name that does not
        // format back, a different base. Case is ignored.
        std::string stem = name_.substr(0, name_.size() - 5);
        create_file(stem + "-1.zepx");
        create_file("x" + name_);
        create_file(stem + "x-0004.zepx");
        std::string upper = stem + "-0005.ZEPX";
        for (char &ch : upper)
            ch = char(toupper(ch));
        create_file(upper);

        ar_io ro;
        bind(&ro, AR_MODE_READONLY);
        // Volumes 3 and 4 do not exist, yet 5 is still reported: the listing goes by the names it
        // finds and does not stop at a gap. The order is from the highest index down.
        EXPECT_EQ(enum_all(&ro), (std::vector<uint32_t>{5, 2, 1, 0}));
        // With room for two entries, the two highest are kept rather than the first two met in the
        // directory.
        EXPECT_EQ(enum_all(&ro, 2), (std::vector<uint32_t>{5, 2}));
        ar_io_dir *root = tb_->open_root();
        EXPECT_EQ(ro.dir_flags, root->flags) << "a file never means object storage";
        ar_io_dir_put(root);
        EXPECT_EQ(ar_io_fini(&ro, nullptr), 0);
    });
}

// Truncation is checked at three levels: the calls that reach the back end, the sizes and table
// held by the object, and the files that remain.
TEST_P(IoVolumeStore, TruncationDeletesLaterVolumesAndCutsTheLast) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE, 1 * MiB);
        ASSERT_EQ(write_pages(&io, 0, 5 * 256), 0);
        ASSERT_EQ(vol_count(&io), 5u);
        // Volume 3 is already gone: its deletion is passed over.
        ar_io_dir *root = tb_->open_root();
        // Deleted behind the object's back, so its table still lists volume 3 and truncation has
        // to cope with the missing file.
        ASSERT_EQ(ar_io_dir_unlink(root, vname(3).c_str(), nullptr), 0);
        ar_io_dir_put(root);
        // Without this the unlink just made by the test itself would be counted among those of the
        // truncation.
        tb_->clear_log();

        // The new end of 2.5 MiB lies in volume 2, which starts at 2 MiB, so that file is cut to
        // 512 KiB. Volumes 3 and 4 start at 3 and 4 MiB, beyond the new end, and are deleted
        // whole.
        EXPECT_EQ(ar_io_trunc(&io, 2 * MiB + 512 * 1024, nullptr), 0);
        std::vector<test_call> unlinks = calls_of(test_op::unlink);
        // Two attempts, although one file was missing. Going from the highest volume down means
        // that an interruption would leave a run of volumes from 0 without a gap.
        ASSERT_EQ(unlinks.size(), 2u);
        EXPECT_EQ(base(unlinks[0].path), vname(4));
        EXPECT_EQ(base(unlinks[1].path), vname(3));
        std::vector<test_call> truncs = calls_of(test_op::truncate);
        ASSERT_EQ(truncs.size(), 1u);
        EXPECT_EQ(base(truncs[0].path), vname(2));
        // The recorded offset is the new size of this one file, relative to the volume's start,
        // not the position in the archive.
        EXPECT_EQ(truncs[0].offset, 512 * 1024u);
        EXPECT_EQ(io.file_size, 2 * MiB + 512 * 1024);
        EXPECT_EQ(io.archive_size, 2 * MiB + 512 * 1024);
        EXPECT_EQ(vol_count(&io), 3u);
        EXPECT_EQ(enum_all(&io), (std::vector<uint32_t>{2, 1, 0}));
        EXPECT_EQ(file_size(vname(2)), int64_t(512 * 1024));
        std::string nr = "io#" + std::to_string(io.nr) + ": ";
        // The text stops at the opening quote, so one pattern matches the messages for both
        // volumes.
        EXPECT_EQ(cap.count(nr + "deleting volume \"", EVL_LOG_INFO), 2u);
        EXPECT_EQ(cap.count(nr + "failed to unlink"), 0u) << "a missing volume is not a failure";

        // A sync after truncation syncs the cut volume.
        tb_->clear_log();
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        std::vector<test_call> syncs = calls_of(test_op::sync);
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_EQ(base(syncs[0].path), vname(2));
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// A range that crosses volumes has to be split, since each file can only punch within itself,
// using offsets that count from its own start.
TEST_P(IoVolumeStore, PunchHoleMakesOneCallPerVolume) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE, 1 * MiB);
        ASSERT_EQ(write_pages(&io, 0, 3 * 256), 0);
        ar_volume *v0 = vol_by_index(&io, 0);
        // The file has to be open before its operations can be looked at. The punch_hole slot may
        // be empty, as it depends on the file system below the local back end.
        ASSERT_EQ(vol_open(&io, v0, false, nullptr), 0);
        if (!v0->file->ops.punch_hole) {
            // GTEST_SKIP returns from the lambda at once, so the object has to be finished before
            // it.
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
            GTEST_SKIP() << "the file system cannot punch holes";
        }
        tb_->clear_log();
        // The length comes before the offset: 2 MiB starting at 512 KiB ends at 2.5 MiB. That
        // covers the second half of volume 0, all of volume 1 and the first half of volume 2, or
        // 512 KiB + 1 MiB + 512 KiB.
        EXPECT_EQ(ar_io_punch_hole(&io, 2 * MiB, 512 * 1024, nullptr), 0);
        std::vector<test_call> punches = calls_of(test_op::punch_hole);
        ASSERT_EQ(punches.size(), 3u);
        struct {
            uint32_t vol;
            uint64_t offset, length;
        } expect[] = {{0, 512 * 1024, 512 * 1024}, {1, 0, 1 * MiB}, {2, 0, 512 * 1024}};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(base(punches[i].path), vname(expect[i].vol));
            EXPECT_EQ(punches[i].offset, expect[i].offset);
            EXPECT_EQ(punches[i].length, expect[i].length);
            // write_pages ended with a sync, so a mark of 1 here comes from the punch, which
            // counts as a change to the volume just as a write does.
            EXPECT_EQ(vol_by_index(&io, expect[i].vol)->written, 1);
        }
        // The punched range reads back as zeros.
        std::vector<uint8_t> buf(AR_PAGE_SIZE, 0xff);
        ar_volume *v1 = vol_by_index(&io, 1);
        ASSERT_EQ(vol_open(&io, v1, false, nullptr), 0);
        ASSERT_EQ(ar_io_file_pread(v1->file, buf.data(), uint32_t(AR_PAGE_SIZE), 8192, nullptr), int64_t(AR_PAGE_SIZE));
        EXPECT_EQ(buf, std::vector<uint8_t>(AR_PAGE_SIZE, 0));
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_P(IoVolumeStore, UnlinkAllDeletesFromTheHighestVolume) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND, 1 * MiB);
        // 513 pages: two full volumes and a third that holds a single page.
        ASSERT_EQ(write_pages(&io, 0, 2 * 256 + 1), 0);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);

        // A fresh object without a split size has not seen the volumes written above, so the
        // deletion has to find them by itself.
        ar_io del;
        bind(&del, AR_MODE_APPEND);
        tb_->clear_log();
        EXPECT_EQ(vol_unlink_all(&del), 0);
        std::vector<test_call> unlinks = calls_of(test_op::unlink);
        ASSERT_EQ(unlinks.size(), 3u);
        // Volume 0 goes last, so while a deletion is under way the archive's own name still exists
        // and the remaining volumes can be found through it.
        EXPECT_EQ(base(unlinks[0].path), vname(2));
        EXPECT_EQ(base(unlinks[1].path), vname(1));
        EXPECT_EQ(base(unlinks[2].path), vname(0));
        EXPECT_TRUE(enum_all(&del).empty());
        // Nothing left: the archive name itself is tried.
        EXPECT_EQ(vol_unlink_all(&del), AR_E_FILE_NOT_FOUND);
        EXPECT_EQ(ar_io_fini(&del, nullptr), 0);
    });
}

// Names are made durable with their directory: the first sync after a
// volume file was created or deleted asks for it, once, through the first
// volume it syncs (the newest one there when none was written).
TEST_P(IoVolumeStore, SyncAfterCreatingOrDeletingVolumesSyncsTheDirectory) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE, 1 * MiB);
        // Collects the sync calls and empties the log, so each check sees only the syncs since the
        // one before. For a sync, the recorded offset field holds the flags passed, not a
        // position.
        auto syncs = [&] {
            std::vector<std::pair<std::string, uint64_t>> out;
            for (const test_call &c : calls_of(test_op::sync))
                out.emplace_back(base(c.path), c.offset);
            tb_->clear_log();
            return out;
        };
        using v = std::vector<std::pair<std::string, uint64_t>>;
        tb_->clear_log();
        ASSERT_EQ(write_pages(&io, 0, 2 * 256), 0);
        // Both volumes are new, but they share a directory, so a single directory sync on the
        // first file covers both names and the second file is synced for its data alone.
        EXPECT_EQ(syncs(), (v{{vname(0), AR_IO_SYNC_DIR}, {vname(1), 0}}));
        // Overwrites the last page of volume 1, at 2 MiB - 4096. The end of the archive does not
        // move, so no file is created.
        ASSERT_EQ(write_pages(&io, 2 * 256 * AR_PAGE_SIZE - AR_PAGE_SIZE, 1), 0);
        EXPECT_EQ(syncs(), (v{{vname(1), 0}})) << "no name changed";
        // This page starts exactly at 2 MiB, where volume 1 is full, so volume 2 is created and
        // the directory must be synced again.
        ASSERT_EQ(write_pages(&io, 2 * 256 * AR_PAGE_SIZE, 1), 0);
        EXPECT_EQ(syncs(), (v{{vname(2), AR_IO_SYNC_DIR}}));
        // A deletion leaves no written data behind, yet the changed name alone must be enough to
        // make the next sync do something.
        EXPECT_EQ(vol_unlink(&io, 2, nullptr), 0);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        EXPECT_EQ(syncs(), (v{{vname(2), AR_IO_SYNC_DIR}})) << "nothing written: the newest volume that opens";
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        // The request for a directory sync is used up by the sync that carried it; with no new
        // write or name change, another sync makes no call to the back end.
        EXPECT_EQ(syncs(), v{});
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Each TEST_P above runs once per back end listed here, so their expectations must hold both in
// memory and on a real file system.
INSTANTIATE_TEST_SUITE_P(IoVolumeOn, IoVolumeStore, memory_and_local(), store_case_name);

// ---------------------------------------------------------------------------
// On the memory back end

class IoVolume : public io_volume_base {
protected:
    // The base class sets up first, then the store is opened, so each test of this group can bind
    // at once. Paths on this back end begin with "/mem/", which the log checks below depend on.
    void SetUp() override {
        io_volume_base::SetUp();
        open_store(store_kind::memory);
    }
};

// An entry is the 32-bit index followed by the 64-bit start, most significant byte first. The
// bytes of the sample are chosen to differ, so a swapped field or byte order would show up in the
// comparison.
TEST_F(IoVolume, TableEntriesAreTwelveBytesBigEndian) {
    co([&] {
        ar_io io;
        ar_io_init(&io);
        ar_volume *vol = vol_alloc(&io, 0x01020304, 0x1122334455667000ull);
        uint8_t out[AR_VOL_DISK_SIZE];
        vol_to_disk(vol, out);
        const uint8_t expect[] = {0x01, 0x02, 0x03, 0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x70, 0x00};
        EXPECT_EQ(std::memcmp(out, expect, sizeof(expect)), 0);
        uint32_t index;
        uint64_t start;
        vol_from_disk(out, &index, &start);
        EXPECT_EQ(index, 0x01020304u);
        EXPECT_EQ(start, 0x1122334455667000ull);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Every check of the table loader, with its message.
TEST_F(IoVolume, TableLoadingChecksEveryEntry) {
    struct entry {
        uint32_t index;
        uint64_t start;
    };
    // The loader keeps index and start rising together. An entry is compared with the volume that
    // holds its start and with the one after it. Index 1 at 0x3000000 falls behind volume 2 at
    // 0x2000000 and is refused because 1 is not above 2; index 3 at 0x1000000 falls before volume
    // 2 and is refused because the next index, 2, is not above 3. An entry that matches a known
    // volume exactly is accepted again.
    struct {
        const char *what;
        // In force only while the tested table is parsed, not while the known entries are loaded.
        uint32_t dir_flags;
        std::vector<entry> known;  // loaded first
        std::vector<entry> table;
        // Zero bytes added after the encoded entries: one entry of 12 bytes plus 1 makes the size
        // 13 of the first case.
        uint32_t extra_bytes;
        int result;
        // Null means the table must load without logging anything.
        const char *line;
        // Volume 0 turns up even where the table does not name it, as with the empty table,
        // because the loader adds it. The bad length is the exception: that check comes first, so
        // the list stays empty. After a bad entry there is no rollback.
        std::vector<entry> volumes;  // afterwards
    } cases[] = {
        {"length not a multiple of 12", AR_DIR_VOLUMES, {}, {{0, 0}}, 1, AR_E_CORRUPTED,
         "invalid vol buf size 13: must be multiple of 12", {}},
        {"volume 0 only on any storage", 0, {}, {{0, 0}}, 0, 0, nullptr, {{0, 0}}},
        {"empty table", 0, {}, {}, 0, 0, nullptr, {{0, 0}}},
        {"new volumes", AR_DIR_VOLUMES, {}, {{1, 0x1000000}, {2, 0x2000000}}, 0, 0, nullptr,
         {{0, 0}, {1, 0x1000000}, {2, 0x2000000}}},
        {"no multivolume", 0, {}, {{1, 0x1000000}, {2, 0x2000000}}, 0, AR_E_CORRUPTED,
         "vol index 1 present but multivolume is disabled", {{0, 0}}},
        {"unaligned start", AR_DIR_VOLUMES, {}, {{1, 4097}}, 0, AR_E_CORRUPTED,
         "vol index 1 at 4097 is not aligned to page size", {{0, 0}}},
        {"index not above the holder's", AR_DIR_VOLUMES, {{2, 0x2000000}}, {{1, 0x3000000}}, 0, AR_E_CORRUPTED,
         "vol index mismath: expected 1 at 50331648, got 2 at 33554432", {{0, 0}, {2, 0x2000000}}},
        {"volume 0 elsewhere", AR_DIR_VOLUMES, {}, {{0, 4096}}, 0, AR_E_CORRUPTED,
         "vol index mismath: expected 0 at 4096, got 0 at 0", {{0, 0}}},
        {"second volume at a known start", AR_DIR_VOLUMES, {}, {{1, 0}}, 0, AR_E_CORRUPTED,
         "vol index mismath: expected 1 at 0, got 0 at 0", {{0, 0}}},
        {"next index not above", AR_DIR_VOLUMES, {{2, 0x2000000}}, {{3, 0x1000000}}, 0, AR_E_CORRUPTED,
         "next vol index 2 is less or equal to current 3", {{0, 0}, {2, 0x2000000}}},
        {"known entries load again", AR_DIR_VOLUMES, {{1, 0x1000000}}, {{0, 0}, {1, 0x1000000}, {2, 0x2000000}}, 0,
         0, nullptr, {{0, 0}, {1, 0x1000000}, {2, 0x2000000}}},
        {"entries before a bad one stay", AR_DIR_VOLUMES, {}, {{1, 0x1000000}, {1, 0x2000000}}, 0, AR_E_CORRUPTED,
         "vol index mismath: expected 1 at 33554432, got 1 at 16777216", {{0, 0}, {1, 0x1000000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture cap;
        co([&] {
            ar_io io;
            ar_io_init(&io);
            io.nr = 7;
            // The known entries have indices above 0, which the loader refuses without this flag;
            // the case's own flags replace it once they are loaded.
            io.dir_flags = AR_DIR_VOLUMES;
            if (!c.known.empty()) {
                std::vector<uint8_t> kb;
                for (const entry &e : c.known) {
                    // Serves only as a source for vol_to_disk, which needs the index and the
                    // start; it does not become part of the object's table.
                    ar_volume tmp;
                    tmp.index = e.index;
                    tmp.start = e.start;
                    uint8_t b[AR_VOL_DISK_SIZE];
                    vol_to_disk(&tmp, b);
                    kb.insert(kb.end(), b, b + sizeof(b));
                }
                ASSERT_EQ(vol_parse_table(&io, kb.data(), uint32_t(kb.size())), 0);
            }
            io.dir_flags = c.dir_flags;
            std::vector<uint8_t> buf;
            for (const entry &e : c.table) {
                uint8_t b[AR_VOL_DISK_SIZE];
                ar_volume tmp;
                tmp.index = e.index;
                tmp.start = e.start;
                vol_to_disk(&tmp, b);
                buf.insert(buf.end(), b, b + sizeof(b));
            }
            buf.resize(buf.size() + c.extra_bytes);
            // Drops what loading the known entries may have logged, so that the check for a silent
            // load looks only at the parse below.
            cap.clear();
            EXPECT_EQ(vol_parse_table(&io, buf.data(), uint32_t(buf.size())), c.result);
            if (c.line) {
                EXPECT_EQ(cap.count(std::string("io#7: ") + c.line, EVL_LOG_ERR), 1u);
            } else {
                EXPECT_EQ(cap.lines().size(), 0u);
            }
            std::vector<std::pair<uint32_t, uint64_t>> got, want;
            // The container is keyed by start, so the expected lists are written in ascending
            // order of start.
            for (auto &[start, vol] : io.vols)
                got.emplace_back(vol->index, vol->start);
            for (const entry &e : c.volumes)
                want.emplace_back(e.index, e.start);
            EXPECT_EQ(got, want);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

// Growth before data pages: volumes start split size apart; a last volume
// that already holds more than the split size is followed at the file size.
TEST_F(IoVolume, GrowingPastTheSplitSizeStartsVolumes) {
    // A volume is added only when the new end goes beyond the split size: exactly 16 MiB still
    // fits in volume 0, one page more needs volume 1. From 20 MiB, volume 0 is already over the
    // limit, so volume 1 starts at 20 MiB and the next one a split size later, at 36 MiB, which is
    // below the new end of 40 MiB. An end below the current size adds nothing.
    struct {
        uint64_t file_size;
        uint64_t new_end;
        std::vector<std::pair<uint32_t, uint64_t>> volumes;
    } cases[] = {
        {0, 40 * MiB, {{0, 0}, {1, 16 * MiB}, {2, 32 * MiB}}},
        {0, 16 * MiB, {{0, 0}}},
        {0, 16 * MiB + AR_PAGE_SIZE, {{0, 0}, {1, 16 * MiB}}},
        {20 * MiB, 24 * MiB, {{0, 0}, {1, 20 * MiB}}},
        {20 * MiB, 40 * MiB, {{0, 0}, {1, 20 * MiB}, {2, 36 * MiB}}},
        {8 * MiB, 4 * MiB, {{0, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.file_size) + " -> " + std::to_string(c.new_end));
        log_capture cap;
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_APPEND, 16 * MiB);
            // Called for its effect: it puts volume 0 into the table, which gives the growth a
            // last volume to start from.
            vol_by_index(&io, 0);
            // Set by hand, so sizes of many MiB can be tested without writing the data.
            io.file_size = c.file_size;
            vol_prepare_grow(&io, c.new_end);
            std::vector<std::pair<uint32_t, uint64_t>> got;
            for (auto &[start, vol] : io.vols)
                got.emplace_back(vol->index, vol->start);
            EXPECT_EQ(got, c.volumes);
            // Starts at 1 because volume 0 is not announced as a new volume.
            for (size_t i = 1; i < c.volumes.size(); i++)
                EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": start new vol " +
                                        std::to_string(c.volumes[i].first) + " at " +
                                        std::to_string(c.volumes[i].second),
                                    EVL_LOG_INFO),
                          1u);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

TEST_F(IoVolume, SplitSizeIsRefusedBelowOnePageAndFollowsTheStorage) {
    // The largest multiple of 4096 that fits in 64 bits, in effect no split at all. It differs
    // from UINT64_MAX, the value before any setting, so the table can tell a size that was
    // accepted from one that was refused.
    constexpr uint64_t none = UINT64_MAX & ~uint64_t(4095);
    // Sizes below 4096 are refused and leave both fields as they were. With no directory bound,
    // 5000 is kept as given; with volumes it is rounded down to 4096. A directory without volumes
    // accepts 16 MiB but does not split. On object storage, 0 and the maximum select 16 MiB, 5 MiB
    // + 100 is cut to 5 MiB, and the kick threshold takes the same value as the split size.
    struct {
        int dir_flags;  // -1: no directory bound
        uint64_t size;
        int result;
        uint64_t split;
        uint64_t kick;
    } cases[] = {
        {-1, 1, AR_E_INVALID, UINT64_MAX, 4 * MiB},
        {-1, 4095, AR_E_INVALID, UINT64_MAX, 4 * MiB},
        {-1, 5000, 0, 5000, 4 * MiB},
        {AR_DIR_VOLUMES, 1, AR_E_INVALID, UINT64_MAX, 4 * MiB},
        {AR_DIR_VOLUMES, 4096, 0, 4096, 4 * MiB},
        {AR_DIR_VOLUMES, 5000, 0, 4096, 4 * MiB},
        {AR_DIR_VOLUMES, 0, 0, none, 4 * MiB},
        {AR_DIR_VOLUMES, UINT64_MAX, 0, none, 4 * MiB},
        {0, 16 * MiB, 0, none, 4 * MiB},
        {AR_DIR_OBJECT_STORAGE, 0, 0, 16 * MiB, 16 * MiB},
        {AR_DIR_OBJECT_STORAGE, UINT64_MAX, 0, 16 * MiB, 16 * MiB},
        {AR_DIR_OBJECT_STORAGE, 5 * MiB + 100, 0, 5 * MiB, 5 * MiB},
        {AR_DIR_OBJECT_STORAGE, 100, AR_E_INVALID, UINT64_MAX, 4 * MiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dir_flags) + " " + std::to_string(c.size));
        co([&] {
            ar_io io;
            if (c.dir_flags < 0) {
                ar_io_init(&io);
            } else {
                // Must come before bind, which copies the directory's flags into the object.
                tb_->set_dir_flags(uint32_t(c.dir_flags));
                bind(&io, AR_MODE_APPEND);
            }
            EXPECT_EQ(ar_io_set_split_size(&io, c.size), c.result);
            EXPECT_EQ(io.split_size, c.split);
            EXPECT_EQ(io.kick_threshold, c.kick);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

TEST_F(IoVolume, OpenTakesTheFlagsOfStorageAndMode) {
    // Direct access is passed on for volumes but dropped on object storage, even where the object
    // asks for it. Creating there opens the object write-only and truncates it, while the other
    // kinds open for reading and writing and keep what is there. In this table only the storage
    // with volumes locks the file as it opens.
    struct {
        uint32_t dir_flags;
        uint32_t mode;
        bool direct;
        bool create;
        uint32_t flags;
        bool locked;
    } cases[] = {
        {AR_DIR_VOLUMES, AR_MODE_APPEND, true, true, AR_O_DIRECT | AR_O_CREAT | AR_O_RDWR, true},
        {AR_DIR_VOLUMES, AR_MODE_REWRITE, false, false, AR_O_RDWR, true},
        {AR_DIR_VOLUMES, AR_MODE_READONLY, false, false, 0, true},
        {0, AR_MODE_APPEND, false, true, AR_O_CREAT | AR_O_RDWR, false},
        {AR_DIR_OBJECT_STORAGE, AR_MODE_APPEND, true, true, AR_O_WRONLY | AR_O_CREAT | AR_O_TRUNC, false},
        {AR_DIR_OBJECT_STORAGE, AR_MODE_READONLY, true, false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dir_flags) + " " + ar_mode_to_string(c.mode));
        // The store outlives a single case, so each one gets a new name; a file left by an earlier
        // case would otherwise satisfy an open that is meant to create it.
        name_ = next_name("vb");
        tb_->set_dir_flags(c.dir_flags);
        co([&] {
            ar_io_dir *root = tb_->open_root();
            // On object storage the archive is a directory, and volume 0 is the object named after
            // start page 0, thirteen zeros. Elsewhere a file is made beforehand only if the open
            // is not allowed to create it.
            if (c.dir_flags & AR_DIR_OBJECT_STORAGE) {
                ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
                create_file(name_ + "/0000000000000");
            } else if (!c.create) {
                create_file(name_);
            }
            ar_io_dir_put(root);
            ar_io io;
            bind(&io, c.mode);
            if (!c.direct)
                io.flags &= ~AR_IO_DIRECT;
            // create_file opens a file too, so the log is cleared to leave only the calls of
            // vol_open.
            tb_->clear_log();
            ar_volume *vol = vol_by_index(&io, 0);
            EXPECT_EQ(vol_open(&io, vol, c.create, nullptr), 0);
            std::vector<test_call> opens = calls_of(test_op::open_file);
            ASSERT_EQ(opens.size(), 1u);
            // For an open call the recorded offset field holds the flags, and for the lock call
            // below it holds the lock level.
            EXPECT_EQ(opens[0].offset, c.flags);
            std::vector<test_call> locks = calls_of(test_op::lock);
            EXPECT_EQ(locks.size(), c.locked ? 1u : 0u);
            if (c.locked) {
                EXPECT_EQ(int64_t(locks[0].offset), int64_t(ar_mode_to_lock(c.mode)));
            }
            std::vector<test_call> tags = calls_of(test_op::set_log_tag);
            ASSERT_EQ(tags.size(), 1u);
            EXPECT_EQ(tags[0].detail, "io#" + std::to_string(io.nr));
            // A second open finds the file.
            EXPECT_EQ(vol_open(&io, vol, c.create, nullptr), 0);
            // The log was not cleared in between, so a count that is still 1 shows that the second
            // call reused the open file.
            EXPECT_EQ(calls_of(test_op::open_file).size(), 1u);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

// A volume that another holder locks is not kept open.
TEST_F(IoVolume, OpenFailsAndClosesTheFileWhenTheLockIsTaken) {
    log_capture cap;
    co([&] {
        ar_io writer;
        bind(&writer, AR_MODE_APPEND);
        // Creates the file and holds the append mode's lock on it until the writer is finished,
        // which is what the second object runs into.
        ASSERT_EQ(vol_open(&writer, vol_by_index(&writer, 0), true, nullptr), 0);

        ar_io second;
        bind(&second, AR_MODE_APPEND);
        tb_->clear_log();
        ar_volume *vol = vol_by_index(&second, 0);
        // The open itself succeeds and only the lock is refused. The file has to be closed again
        // and the volume left without one, or a later vol_open would take it as ready for use.
        EXPECT_EQ(vol_open(&second, vol, false, nullptr), AR_E_LOCKED);
        EXPECT_EQ(vol->file, nullptr);
        EXPECT_EQ(calls_of(test_op::close).size(), 1u);
        // The message shows the back end's error number, while the caller gets the mapped code
        // AR_E_LOCKED.
        EXPECT_EQ(cap.count("io#" + std::to_string(second.nr) + ": failed to acquire write lock on \"/mem/" + name_ +
                                "\" (evl_err=-22)",
                            EVL_LOG_ERR),
                  1u);

        // A reader beside the writer is fine.
        ar_io reader;
        bind(&reader, AR_MODE_READONLY);
        EXPECT_EQ(vol_open(&reader, vol_by_index(&reader, 0), false, nullptr), 0);

        // The archive lock: exclusive fails beside the reader, logged at
        // information level.
        cap.clear();
        EXPECT_EQ(ar_io_lock(&writer, AR_LOCK_EXCL, nullptr), AR_E_LOCKED);
        EXPECT_EQ(cap.count("io#" + std::to_string(writer.nr) + ": failed to acquire excl lock on", EVL_LOG_INFO), 1u);
        EXPECT_EQ(ar_io_fini(&reader, nullptr), 0);
        // The same request succeeds once the reader is gone, although the second object is still
        // bound: its failed open left no lock behind.
        EXPECT_EQ(ar_io_lock(&writer, AR_LOCK_EXCL, nullptr), 0);
        EXPECT_EQ(ar_io_fini(&second, nullptr), 0);
        EXPECT_EQ(ar_io_fini(&writer, nullptr), 0);
    });
}

TEST_F(IoVolume, OpenFailureIsLoggedAndMapped) {
    log_capture cap;
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_READONLY);
        ar_volume *vol = vol_by_index(&io, 0);
        EXPECT_EQ(vol_open(&io, vol, false, nullptr), AR_E_FILE_NOT_FOUND);
        EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": failed to open \"/mem/" + name_ + "\" (evl_err=-8)",
                            EVL_LOG_ERR),
                  1u);
        // From here on the object answers AR_E_CANCELED, even though the file is still missing:
        // cancellation is reported ahead of the error the back end would give.
        ar_io_cancel(&io);
        EXPECT_EQ(vol_open(&io, vol, false, nullptr), AR_E_CANCELED);
        EXPECT_EQ(vol_unlink(&io, 0, nullptr), AR_E_CANCELED);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoVolume, OffsetSuffixNamesVolumeAndOffsetInIt) {
    co([&] {
        log_capture cap;  // every level enabled
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        char buf[64];
        // The suffix is meant for log messages, so when there is nothing to add the result is an
        // empty string that can be printed as it is.
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, nullptr, 8192), "") << "no volumes";
        uint8_t table[2 * AR_VOL_DISK_SIZE];
        ar_volume v1, v2;
        v1.index = 1;
        v1.start = 1 * MiB;
        v2.index = 2;
        v2.start = 2 * MiB;
        vol_to_disk(&v1, table);
        vol_to_disk(&v2, table + AR_VOL_DISK_SIZE);
        ASSERT_EQ(vol_parse_table(&io, table, sizeof(table)), 0);
        // Offset 8192 lies in volume 0, where the position in the file equals the position in the
        // archive, so no suffix is given even though other volumes exist.
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, nullptr, 8192), "");
        // With no volume passed, it is looked up by offset: 2 MiB + 4096 falls into volume 2,
        // which starts at 2 MiB, leaving 4096.
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, nullptr, 2 * MiB + 4096), " in vol:2:4096");
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, vol_by_index(&io, 1), 1 * MiB),
                     " in vol:1:0");
        // Page dumps use the same position.
        EXPECT_STREQ(ar_page_vol_suffix(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, 1 * MiB + 8192), " in vol:1:8192");
        io.dir_flags |= AR_DIR_OBJECT_STORAGE;
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, nullptr, 2 * MiB), "");
        // Taken back so that finishing runs with the flags the binding had set.
        io.dir_flags &= ~AR_DIR_OBJECT_STORAGE;
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
    // The log capture ended with the first block, so the debug level is off again here. Two
    // volumes and an offset past the second would otherwise give a suffix.
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        vol_alloc(&io, 0, 0);
        vol_alloc(&io, 1, 1 * MiB);
        char buf[64];
        EXPECT_STREQ(vol_offs_str(EVL_LOG_DEBUG9, buf, sizeof(buf), &io, nullptr, 2 * MiB), "")
            << "a disabled level prints nothing";
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// Both cases use the same directory, made once before the loop. Only the read-only mode switches
// to object storage and logs it; when appending, the flags stay as bound, though the listing
// reports volume 0 either way.
TEST_F(IoVolume, ArchiveNamedByADirectoryOpensAsObjectStorageWhenReadonly) {
    log_capture cap;
    tb_->set_dir_flags(0x403);
    struct {
        uint32_t mode;
        uint32_t flags;
    } cases[] = {{AR_MODE_READONLY, 0x482}, {AR_MODE_APPEND, 0x403}};
    co([&] {
        ar_io_dir *root = tb_->open_root();
        ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
        ar_io_dir_put(root);
        for (const auto &c : cases) {
            SCOPED_TRACE(ar_mode_to_string(c.mode));
            cap.clear();
            ar_io io;
            bind(&io, c.mode);
            EXPECT_EQ(enum_all(&io), (std::vector<uint32_t>{0}));
            EXPECT_EQ(io.dir_flags, c.flags);
            EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) +
                                    ": archive name corresponds to directory, opening as object storage",
                                EVL_LOG_INFO),
                      c.mode == AR_MODE_READONLY ? 1u : 0u);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        }
    });
}

TEST_F(IoVolume, NewVolumeAtTheTailIsCreated) {
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        vol_by_index(&io, 0);
        // Sets the end of the archive by hand; volume 0 needs no data for the test.
        io.archive_size = io.file_size = 5 * MiB;
        // Unlike growth at the split size, this starts a volume at the current end whatever the
        // size of the last one, and opens its file at once, so an empty file exists before any
        // page is written.
        EXPECT_EQ(vol_start_new_at_tail(&io, nullptr), 0);
        ASSERT_EQ(vol_count(&io), 2u);
        ar_volume *v1 = vol_by_index(&io, 1);
        EXPECT_EQ(v1->start, 5 * MiB);
        EXPECT_NE(v1->file, nullptr);
        EXPECT_EQ(file_size(vname(1)), 0);
        // Since the table is keyed by start, a second volume at 5 MiB would clash with the first;
        // the repeated call succeeds without adding one.
        EXPECT_EQ(vol_start_new_at_tail(&io, nullptr), 0);
        EXPECT_EQ(vol_count(&io), 2u) << "the last volume starts at the tail already";
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoVolume, PunchWithoutTheSlotIsNotSupported) {
    // Removed before the object is bound, so the volume's file is opened without the operation.
    tb_->drop_slot(test_op::punch_hole);
    co([&] {
        ar_io io;
        bind(&io, AR_MODE_REWRITE);
        ASSERT_EQ(write_pages(&io, 0, 2), 0);
        EXPECT_EQ(ar_io_punch_hole(&io, AR_PAGE_SIZE, 0, nullptr), AR_E_NOT_SUPPORTED);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoVolume, TruncationFailuresAreMapped) {
    struct {
        int evl_err;
        int code;
    } cases[] = {{EVL_ENOTSUP, AR_E_NOT_SUPPORTED}, {EVL_EIO, AR_E_IO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.evl_err);
        name_ = next_name("vb");
        // Clears what the previous case armed before the first truncate call is set to fail with
        // this case's error.
        tb_->clear_faults();
        tb_->fail(test_op::truncate, 1, c.evl_err);
        co([&] {
            ar_io io;
            bind(&io, AR_MODE_REWRITE);
            ASSERT_EQ(write_pages(&io, 0, 2), 0);
            EXPECT_EQ(ar_io_trunc(&io, AR_PAGE_SIZE, nullptr), c.code);
            // write_pages leaves archive_size at 0, and a truncation that succeeded would have set
            // it to 4096, so 0 shows that the failure came before the sizes were updated.
            EXPECT_EQ(io.archive_size, 0u) << "sizes stay on failure";
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

// Object storage: the archive lock lives in the ".lock" object, and the
// archive goes as a directory; a busy removal closes the lock file and
// tries once more.
TEST_F(IoVolume, ObjectStorageArchiveUsesItsLockFileAndIsRemovedAsADirectory) {
    log_capture cap;
    tb_->set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
    co([&] {
        ar_io_dir *root = tb_->open_root();
        ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
        ar_io_dir_put(root);
        create_file(name_ + "/0000000000000");
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        // The lock file has to be open before ar_io_lock; the lock then goes to it and not to a
        // volume.
        ASSERT_EQ(ar_io_open_lock_file(&io, true, nullptr), 0);
        tb_->clear_log();
        EXPECT_EQ(ar_io_lock(&io, AR_LOCK_WRITE, nullptr), 0);
        std::vector<test_call> locks = calls_of(test_op::lock);
        ASSERT_EQ(locks.size(), 1u);
        EXPECT_EQ(base(locks[0].path), ".lock");
        EXPECT_TRUE(calls_of(test_op::open_file).empty()) << "volume 0 is not opened for the lock";

        // Only the first attempt fails, so the two rmdir calls counted below are the refused one
        // and the repeat after the lock file was closed. The null lock_file shows that it was
        // given up on the way.
        tb_->fail(test_op::rmdir, 1, EVL_EBUSY);
        EXPECT_EQ(vol_unlink_all(&io), 0);
        EXPECT_EQ(io.lock_file, nullptr);
        EXPECT_EQ(calls_of(test_op::rmdir).size(), 2u);
        // The volume inside the directory must be gone as well, not just the lock file.
        EXPECT_EQ(file_size(name_ + "/0000000000000"), -1);
        EXPECT_EQ(cap.count("io#" + std::to_string(io.nr) + ": deleting cumulo archive \"/mem/" + name_ + "\"",
                            EVL_LOG_INFO),
                  1u);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// With the lock file open, finishing the object unlocks it first.
TEST_F(IoVolume, FiniUnlocksTheLockFile) {
    tb_->set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
    co([&] {
        ar_io_dir *root = tb_->open_root();
        ASSERT_EQ(ar_io_dir_mkdir(root, name_.c_str(), nullptr), 0);
        ar_io_dir_put(root);
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        ASSERT_EQ(ar_io_open_lock_file(&io, true, nullptr), 0);
        ASSERT_EQ(ar_io_lock(&io, AR_LOCK_EXCL, nullptr), 0);
        // Leaves only the calls made by ar_io_fini, so that log[0] is the first thing it does.
        tb_->clear_log();
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        std::vector<test_call> log = tb_->log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].op, test_op::lock);
        // AR_LOCK_NONE is how an unlock reaches the back end: it is a lock call with the level
        // lowered to none.
        EXPECT_EQ(int64_t(log[0].offset), int64_t(AR_LOCK_NONE));
        EXPECT_EQ(calls_of(test_op::close).size(), 1u);

        // A failed unlock is the result of finishing.
        ar_io again;
        bind(&again, AR_MODE_APPEND);
        ASSERT_EQ(ar_io_open_lock_file(&again, false, nullptr), 0);
        // This object took no lock itself; having the lock file open is enough for finishing to
        // unlock it, and that call is the one made to fail.
        tb_->fail(test_op::lock, 1, EVL_EIO);
        EXPECT_EQ(ar_io_fini(&again, nullptr), AR_E_IO);
    });
}

// ---------------------------------------------------------------------------
// Binders

TEST_F(IoVolume, DirectoryBindingCopiesFlagsNameAndPath) {
    // A name that carries a volume index is reduced to the archive's name if the flags are 0x403,
    // so opening "bk-0002.zepx" binds "bk.zepx"; with flags 0 it is taken literally. Some flags
    // are not carried over as they are: 0xC1 arrives as 0x80. The ring exists only for the append
    // case with 0x603, not for the read-only one with the same flags.
    struct {
        uint32_t dir_flags;
        uint32_t mode;
        const char *name;
        uint32_t io_flags;
        const char *io_name;
        bool ring;
        uint8_t read_ahead;
    } cases[] = {
        {0x82, AR_MODE_APPEND, "ob", 0x82, "ob", false, 1},
        {0xC1, AR_MODE_APPEND, "ob", 0x80, "ob", false, 1},
        {0x403, AR_MODE_APPEND, "bk-0002.zepx", 0x403, "bk.zepx", false, 1},
        {0x0, AR_MODE_APPEND, "bk-0002.zepx", 0x0, "bk-0002.zepx", false, 1},
        {0x603, AR_MODE_APPEND, "bk.zepx", 0x603, "bk.zepx", true, 1},
        {0x603, AR_MODE_READONLY | AR_MODE_CREATE, "bk.zepx", 0x603, "bk.zepx", false, 1},
        {0x13, AR_MODE_REWRITE, "bk.zepx", 0x13, "bk.zepx", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.dir_flags) + " " + c.name);
        tb_->set_dir_flags(c.dir_flags);
        co([&] {
            ar_io io;
            bind(&io, c.mode, 0, c.name);
            EXPECT_EQ(io.dir_flags, c.io_flags);
            EXPECT_STREQ(io.name, c.io_name);
            EXPECT_EQ(std::string(ar_io_get_path(&io)), std::string("/mem/") + c.io_name);
            // AR_MODE_CREATE is stripped while binding, so code that compares io.mode later sees
            // the plain mode.
            EXPECT_EQ(io.mode, c.mode & ~uint32_t(AR_MODE_CREATE));
            EXPECT_EQ(io.written_ring != nullptr, c.ring);
            EXPECT_EQ(io.rq.read_ahead, c.read_ahead);
            ASSERT_NE(io.fpi, nullptr);
            // The object and its entry in the page cache share one number, which is the one shown
            // in the "io#" log prefix.
            EXPECT_EQ(io.nr, io.fpi->file_nr);
            EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
        });
    }
}

TEST_F(IoVolume, FileBindingAttachesVolumeZeroWithItsSize) {
    log_capture cap;
    co([&] {
        create_file("single", 3 * AR_PAGE_SIZE);
        ar_io_dir *root = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(root, "single", AR_O_RDWR, &f, nullptr), 0);
        ar_io io;
        ar_io_init(&io);
        // The size is asked from the file itself: three pages, 12288 bytes, become both file_size
        // and archive_size. After success the file belongs to the object, which is why the test
        // does not close it in this part.
        EXPECT_EQ(ar_io_set_file(&io, AR_MODE_APPEND, f), 0);
        EXPECT_EQ(io.file_size, 3 * AR_PAGE_SIZE);
        EXPECT_EQ(io.archive_size, 3 * AR_PAGE_SIZE);
        EXPECT_EQ(vol_first(&io)->file, f);
        EXPECT_STREQ(ar_io_get_path(&io), "/mem/single");
        // Appending continues at the end of the file.
        ar_page *p = nullptr;
        ASSERT_EQ(ar_page_alloc(io.fpi, &p, 1), 0);
        p->offset = 3 * AR_PAGE_SIZE;
        p->type = AR_PAGE_TYPE_DATA;
        ar_page_fill_header(p);
        EXPECT_EQ(ar_page_write(&io, 0, p), 0);
        ar_page_put(p);
        EXPECT_EQ(ar_io_write_sync(&io), 0);
        // The page went to offset 12288, right behind the existing three, so the file is now 16384
        // bytes long.
        EXPECT_EQ(file_size("single"), int64_t(4 * AR_PAGE_SIZE));
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);

        // A size failure is logged and returned; the caller keeps the file.
        ASSERT_EQ(ar_io_dir_open_file(root, "single", AR_O_RDWR, &f, nullptr), 0);
        tb_->fail(test_op::get_size, 1, EVL_EIO);
        ar_io bad;
        ar_io_init(&bad);
        EXPECT_EQ(ar_io_set_file(&bad, AR_MODE_APPEND, f), AR_E_IO);
        EXPECT_EQ(cap.count("io#" + std::to_string(bad.nr) + ": failed to obtain size of \"/mem/single\" (evl_err=-6)",
                            EVL_LOG_ERR),
                  1u);
        // Closed by the test because the failed binding did not take it over; the object still has
        // to be finished.
        EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        EXPECT_EQ(ar_io_fini(&bad, nullptr), 0);
        ar_io_dir_put(root);
    });
}

TEST_F(IoVolume, FileOfAVolumeIsAttachedAtItsStart) {
    co([&] {
        create_file("v1", 2 * AR_PAGE_SIZE);
        ar_io io;
        bind(&io, AR_MODE_APPEND);
        ar_volume v1;
        v1.index = 1;
        v1.start = 1 * MiB;
        uint8_t table[AR_VOL_DISK_SIZE];
        vol_to_disk(&v1, table);
        // Volume 1 must be in the table before a file can be attached to it, since the attachment
        // gives only an index and the start comes from the table.
        ASSERT_EQ(vol_parse_table(&io, table, sizeof(table)), 0);
        ar_io_dir *root = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(root, "v1", AR_O_RDWR, &f, nullptr), 0);
        ar_io_dir_put(root);
        // The size passed is that of the file alone. The archive's end is the volume's start plus
        // that size: 1048576 + 8192 = 1056768. The object owns the file from here on.
        ar_io_set_file_vol(&io, f, 2 * AR_PAGE_SIZE, 1);
        EXPECT_EQ(io.file_size, 1 * MiB + 2 * AR_PAGE_SIZE);
        EXPECT_EQ(io.archive_size, 1 * MiB + 2 * AR_PAGE_SIZE);
        EXPECT_EQ(vol_by_index(&io, 1)->file, f);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

TEST_F(IoVolume, TemporaryFileIsAttachedInRewriteModeAndVanishes) {
    temp_dir tmp("zepx-iovt-");
    const std::string &tmpl = tmp.path();
    ASSERT_FALSE(tmpl.empty());
    co([&] {
        ar_io io;
        ar_io_init(&io);
        // Takes a directory, not a file name: the file is made inside it and its name is removed
        // right away, so its storage is released once it is closed.
        ASSERT_EQ(ar_io_set_temp_file(&io, tmpl.c_str()), 0);
        EXPECT_EQ(io.mode, uint32_t(AR_MODE_REWRITE));
        EXPECT_TRUE(std::filesystem::is_empty(tmpl)) << "unlinked at once";
        // Writing page 8 into an empty file leaves the pages before it unwritten. The size follows
        // the highest end written, nine pages or 36864 bytes, not the amount of data.
        ASSERT_EQ(write_pages(&io, 8 * AR_PAGE_SIZE, 1), 0);
        EXPECT_EQ(io.file_size, 9 * AR_PAGE_SIZE);
        std::vector<uint8_t> buf(AR_PAGE_SIZE);
        EXPECT_EQ(ar_io_file_pread(vol_first(&io)->file, buf.data(), uint32_t(AR_PAGE_SIZE), 8 * AR_PAGE_SIZE, nullptr), int64_t(AR_PAGE_SIZE));
        // Checks the page against the offset it was written for, so a page that landed in the
        // wrong place would fail even with intact content.
        EXPECT_EQ(ar_page_verify(buf.data(), AR_PAGE_SIZE, 8 * AR_PAGE_SIZE, true), 0);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);

        ar_io missing;
        ar_io_init(&missing);
        // A missing directory is reported as a missing file, and an object whose binding failed
        // can still be finished normally.
        EXPECT_EQ(ar_io_set_temp_file(&missing, (tmpl + "/nope").c_str()), AR_E_FILE_NOT_FOUND);
        EXPECT_EQ(ar_io_fini(&missing, nullptr), 0);
    });
}

}  // namespace
