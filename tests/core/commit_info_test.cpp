// Commit-info pages: the stored record, writing and reading it, the
// parse checks, the backward scan at open, the placement near the tail,
// the accounting between commits and the JSON print.
#include <zepx/ar_error.h>

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/commit_info.h"
#include "index/lsm.h"
#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "runtime/evl_crc.h"
#include "runtime/evl_err.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"
#include "support/archive_fixture.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The page size every image and offset below is built on. Sizes in the tables are multiples of it
// unless a case is about a value that is not page aligned.
constexpr uint64_t P = 4096;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
// All ones stands for "no offset" in the first, last and previous commit-info fields. The same
// value passed as a scan limit hides nothing.
constexpr uint64_t NONE = ~0ull;

using bytes = std::vector<uint8_t>;

// Stores the low n bytes of v big-endian by filling from the last byte back while shifting v down.
// be(p, 4097, 4) gives 00 00 10 01. Bits above n bytes are dropped without notice, so n has to be
// the width of the field in the format.
void be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}

// Stores the page CRC (CRC-32C of the page with bytes 4-7 zero).
void seal_page(uint8_t *page) {
    // The CRC word has to be zero while the CRC is taken. Clearing it here also makes sealing
    // repeatable: a damage case can change a field of a sealed page and seal it again.
    memset(page + 4, 0, 4);
    be(page + 4, evl_crc32(page, P), 4);
}

// A valid page of `type` whose payload is `fill` bytes.
bytes typed_page(uint8_t type, uint8_t fill) {
    // The fill goes in first and the 8-byte page header is written over it, which leaves 4088
    // payload bytes of `fill`. The scan cases compare header data against that length and value.
    bytes p(P, fill);
    p[0] = 'A';
    p[1] = type;
    p[2] = 0;
    p[3] = 0;
    seal_page(p.data());
    return p;
}

// One volume reference of a record. In the stored form it takes 12 bytes, 4 for the index and 8
// for the start, without the padding the struct may have in memory, so golden_ci writes the two
// fields separately.
struct vol_ent {
    uint32_t index;
    uint64_t start;
};

// The fields of a commit-info record, laid out by hand from the format
// table (record offsets + 8 for the page).
struct ci_fields {
    // The defaults describe a commit info at 4096 of volume 0 for a one-page header at 0, with no
    // previous commit info. A case sets the fields that differ.
    uint16_t version = 8;
    uint32_t flags = 0;
    uint32_t hdr_size = 4096;
    uint64_t hdr_offs = 0;
    uint64_t commit_seq = 5;
    uint64_t reuse_seq = 3;
    uint64_t ci_seq = 9;
    uint64_t first_ci = 4096;
    uint64_t prev_ci = NONE;
    // The position within the commit info's own volume, not within the archive. With the page at
    // 32 MiB + 8192 and a volume starting at 32 MiB, this is 8192.
    uint64_t vol_offs = 4096;
    // In order: the volume of the commit info itself, the volumes where the header begins and
    // ends, and the volume of the previous commit info. Without a previous one the last entry
    // names the last volume.
    vol_ent vols[4] = {};
    uint8_t uuid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
    // The eight bytes not given are zero, which shows up as the run of zeros in the "session"
    // string of the JSON case.
    uint8_t write_id[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
};

// The record CRC covers the first 512 bytes of the page, page header included, with two holes
// taken as zero: the page CRC at bytes 4-7 and the CRC-64 itself at bytes 72-79. So a change at
// byte 500 breaks it, while one at byte 512 or in the page CRC does not. The work is done on a
// copy, so the page keeps both values.
uint64_t record_crc(const uint8_t *page) {
    uint8_t span[512];
    memcpy(span, page, 512);
    memset(span + 4, 0, 4);
    memset(span + 8 + 64, 0, 8);
    return evl_crc64(0, span, 512);
}

// Stores the record's CRC-64 (and the page CRC when `seal`).
void fix_crcs(uint8_t *page, bool seal) {
    // The order matters. The page CRC covers the stored CRC-64, so it has to come second; the
    // CRC-64 skips the page CRC word, so sealing afterwards leaves it valid.
    be(page + 8 + 64, record_crc(page), 8);
    if (seal)
        seal_page(page);
}

// Builds the expected page independently of ci_build, so the two can be compared byte for byte.
// Whatever is not written here, such as the two bytes after the version and the rest of the page
// after the record, is expected to be zero.
bytes golden_ci(const ci_fields &c, bool seal = true) {
    bytes p(P, 0);
    p[0] = 'A';
    p[1] = 2;
    uint8_t *r = p.data() + 8;
    memcpy(r, "ARCI", 4);
    be(r + 4, c.version, 2);
    be(r + 8, c.flags, 4);
    be(r + 12, c.hdr_size, 4);
    be(r + 16, c.hdr_offs, 8);
    be(r + 24, c.commit_seq, 8);
    be(r + 32, c.reuse_seq, 8);
    be(r + 40, c.ci_seq, 8);
    be(r + 48, c.first_ci, 8);
    be(r + 56, c.prev_ci, 8);
    be(r + 72, c.vol_offs, 8);
    // Four packed entries of 12 bytes fill record offsets 80 to 127, right up to the uuid at 128.
    for (int i = 0; i < 4; i++) {
        be(r + 80 + 12 * i, c.vols[i].index, 4);
        be(r + 84 + 12 * i, c.vols[i].start, 8);
    }
    memcpy(r + 128, c.uuid, 16);
    memcpy(r + 144, c.write_id, 16);
    // Last, because both CRCs depend on every field above. With `seal` false the page CRC word
    // stays zero, which is the state ci_build leaves a page in.
    fix_crcs(p.data(), seal);
    return p;
}

// A commit info at `pos` of volume `index` (starting at `start`) for a
// one-page header at `hdr`.
bytes ci_page(uint64_t pos, uint64_t hdr, uint32_t index = 0, uint64_t start = 0, uint64_t seq = 5) {
    // `pos` is an offset within the volume, so the archive offset of the page is start + pos. The
    // header is taken to lie in volume 0 whatever `index` is.
    ci_fields c;
    c.hdr_offs = hdr;
    c.vol_offs = pos;
    c.commit_seq = seq;
    // One below the commit sequence keeps the record acceptable: a reuse sequence above the commit
    // sequence makes the scan refuse the commit info.
    c.reuse_seq = seq - 1;
    c.first_ci = 4096;
    vol_ent here{index, start};
    vol_ent hv{0, 0};
    c.vols[0] = here;
    // Entries 1 and 2 are the same because a one-page header begins and ends in the same volume.
    // Entry 3 repeats the commit info's own volume, since prev_ci is left at NONE.
    c.vols[1] = hv;
    c.vols[2] = hv;
    c.vols[3] = here;
    return golden_ci(c);
}

class CommitInfo : public io_store_fixture {
protected:
    void SetUp() override {
        io_store_fixture::SetUp();
        open_store(store_kind::memory, "ci");
    }

    // A new archive bound to the store's root under the case's name.
    archive *new_archive(uint32_t mode) {
        // The directory reference is given back as soon as the archive is bound, so cases only
        // have to free the archive. The archive gets no maps and no volume here; a case that needs
        // them adds them.
        archive *ar = archive_alloc();
        ar_io_dir *dir = tb_->open_root();
        ar_io_set_dir(&ar->io, dir, name_.c_str(), mode);
        ar_io_dir_put(dir);
        // The expected log lines begin with "ar#" and this number.
        ar->file_id = ar->io.nr;
        return ar;
    }

    // The archive with its maps, writable, its allocator's tail at
    // `size`, volume 0 set up, a current one-page header at 0 and the
    // first (and last) commit info at 4096: as after its first commit.
    archive *committed_archive(uint32_t mode, uint64_t size) {
        archive *ar = new_archive(mode);
        archive_maps_create(ar);
        lsm_automerge_resume(ar->unused_map);
        // Called for its effect, not its result: volume 0 has to be in the table before pages are
        // placed in it.
        vol_by_index(&ar->io, 0);
        ar->io.archive_size = size;
        ar->io.file_size = size;
        ar->cur_hdr_offs = 0;
        ar->cur_hdr_size = 4096;
        ar->first_hdr_offs = 0;
        // First and last are the same page here, and placement does not free the first commit
        // info. A case that expects a freed page has to move last_ci_offs on to another one.
        ar->first_ci_offs = ar->last_ci_offs = 4096;
        ar->opened = 1;
        return ar;
    }

    void free_archive(archive *ar) {
        // Archives from new_archive have no maps, so they are finished only where
        // committed_archive created them.
        if (ar->unused_map) {
            finish_maps(ar);
        }
        ar->opened = 0;
        EXPECT_EQ(archive_free(ar), 0);
    }

    // With `size` the file is first brought to that length and the data is then written at offset
    // 0, so what follows the data reads as zeros without being held in memory. An existing file is
    // opened as it is and not cut. A failed ASSERT ends this function only; the calling case goes
    // on.
    void write_file(const std::string &name, const bytes &data, uint64_t size = 0) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        ASSERT_EQ(ar_io_dir_open_file(dir, name.c_str(), AR_O_RDWR | AR_O_CREAT, &f, nullptr), 0);
        if (size) {
            ASSERT_EQ(ar_io_file_truncate(f, size, nullptr), 0);
        }
        if (!data.empty()) {
            ASSERT_EQ(ar_io_file_pwrite(f, 0, data.data(), uint32_t(data.size()), 0, nullptr),
                      int64_t(data.size()));
        }
        ASSERT_EQ(ar_io_file_close(f, nullptr), 0);
        ar_io_dir_put(dir);
    }

    // Reads the file directly, past the archive and its page cache, so a case sees what really
    // reached the store. EXPECT is used because ASSERT needs a function that returns void.
    bytes read_file(const std::string &name, uint64_t off, uint32_t len) {
        ar_io_dir *dir = tb_->open_root();
        ar_io_file *f = nullptr;
        bytes out(len);
        EXPECT_EQ(ar_io_dir_open_file(dir, name.c_str(), 0, &f, nullptr), 0);
        if (f) {
            EXPECT_EQ(ar_io_file_pread(f, out.data(), len, off, nullptr), int64_t(len));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        ar_io_dir_put(dir);
        return out;
    }

    // Opens volume `index` into a scratch record and scans it.
    int scan(archive *ar, uint32_t index, uint64_t limit = NONE, bool *handed_over = nullptr) {
        // The volume record lives on this stack frame. When the scan takes the file over, it moves
        // to the archive's own volume table and the record here is left with a null file.
        ar_volume vol;
        evl_co_mutex_init(&vol.lock);
        vol.index = index;
        int r = vol_open(&ar->io, &vol, false, nullptr);
        if (r)
            return r;
        r = ar_scan_last_ci(ar, &vol, limit);
        // Has to be noted before the close below, while the file pointer still tells who owns the
        // file.
        if (handed_over)
            *handed_over = vol.file == nullptr;
        // Close only what the scan left behind; a file that was handed over belongs to the archive
        // and is closed with it. The result passed on is 0 for a commit info found, 1 for none in
        // the volume, and negative for an error.
        if (vol.file) {
            EXPECT_EQ(vol_close(&vol, nullptr), 0);
        }
        return r;
    }
};

// ---- The record ------------------------------------------------------------------

TEST_F(CommitInfo, BuiltPageHasTheStoredLayout) {
    // Volumes 0, 1 at 16 MiB, 2 at 32 MiB; a two-page header straddling
    // volumes 0 and 1; the commit info in volume 2.
    const uint64_t offset = 32 * MiB + 2 * P;
    // `prev` is what the archive holds, `stored_prev` what the record gets. 40 MiB lies above the
    // commit info at 32 MiB + 8192, so it is stored as NONE and entry 3 falls back to the last
    // volume. `version` is raised from 7 to 8 only where upgrading is allowed.
    const struct {
        const char *name;
        uint32_t mode;
        uint16_t version;
        bool allow_upgrade;
        uint64_t prev;
        uint32_t flags;
        uint16_t stored_version;
        uint64_t stored_prev;
        vol_ent prev_vol;
    } cases[] = {
        {"append, previous below", AR_MODE_APPEND, 8, true, 16 * MiB + 5 * P, 0, 8, 16 * MiB + 5 * P, {1, 16 * MiB}},
        {"rewrite", AR_MODE_REWRITE, 8, true, 16 * MiB + 5 * P, 1, 8, 16 * MiB + 5 * P, {1, 16 * MiB}},
        {"previous above: none, last volume", AR_MODE_APPEND, 8, true, 40 * MiB, 0, 8, NONE, {2, 32 * MiB}},
        {"no previous", AR_MODE_APPEND, 8, true, NONE, 0, 8, NONE, {2, 32 * MiB}},
        {"version 7 without upgrade", AR_MODE_APPEND, 7, false, NONE, 0, 7, NONE, {2, 32 * MiB}},
        {"version 7 with upgrade", AR_MODE_APPEND, 7, true, NONE, 0, 8, NONE, {2, 32 * MiB}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            // No directory is bound: ci_build assembles the page in memory from the archive's
            // fields and its volume table, and nothing is written.
            archive *ar = archive_alloc();
            ar->io.mode = c.mode;
            ar->version = c.version;
            if (!c.allow_upgrade)
                ar->flags &= ~AR_FLAG_ALLOW_UPGRADE;
            vol_alloc(&ar->io, 0, 0);
            vol_alloc(&ar->io, 1, 16 * MiB);
            vol_alloc(&ar->io, 2, 32 * MiB);
            // The two-page header runs from 16 MiB - 4096 to 16 MiB + 4096. Its first page lies in
            // volume 0 and its second in volume 1, so entries 1 and 2 of the record have to
            // differ.
            ar->cur_hdr_offs = 16 * MiB - P;
            ar->cur_hdr_size = 2 * P;
            // Every byte of the three sequences is different, so a swapped field, a wrong byte
            // order or a cut value shows in the comparison.
            ar->last_commit_seq = 0x0102030405060708;
            ar->last_reuse_seq = 0x1112131415161718;
            ar->ci_seq = 0x2122232425262728;
            ar->first_ci_offs = 3 * P;
            ar->prev_ci_offs = c.prev;
            ci_fields want;
            memcpy(ar->uuid, want.uuid, 16);
            memcpy(ar->write_ids, want.write_id, 16);

            ar_page *page = nullptr;
            ASSERT_EQ(ci_build(ar, offset, &ar->io, &page), 0);
            ar_page_ref ref(page);
            EXPECT_EQ(page->offset, offset);

            want.version = c.stored_version;
            want.flags = c.flags;
            want.hdr_size = 2 * P;
            want.hdr_offs = 16 * MiB - P;
            want.commit_seq = 0x0102030405060708;
            want.reuse_seq = 0x1112131415161718;
            want.ci_seq = 0x2122232425262728;
            want.first_ci = 3 * P;
            want.prev_ci = c.stored_prev;
            // The commit info is at 32 MiB + 2 * P and volume 2 starts at 32 MiB.
            want.vol_offs = 2 * P;
            want.vols[0] = {2, 32 * MiB};
            want.vols[1] = {0, 0};
            want.vols[2] = {1, 16 * MiB};
            want.vols[3] = c.prev_vol;
            // The first comparison is against a page without its page CRC: ci_build sets the
            // CRC-64 only, and ar_page_fill_header adds the page CRC afterwards. Both comparisons
            // cover the whole page, so a stray byte after the record fails them too.
            bytes unsealed = golden_ci(want, false);
            EXPECT_EQ(bytes(page->buf, page->buf + P), unsealed) << "built, page CRC not yet set";
            ar_page_fill_header(page);
            EXPECT_EQ(bytes(page->buf, page->buf + P), golden_ci(want)) << "with the page CRC";
            EXPECT_EQ(ar_page_verify(page->buf, P, offset, true), 0);
            archive_free(ar);
        });
    }
}

TEST_F(CommitInfo, WrittenPageReachesStorageAndReadsBack) {
    co([&] {
        archive *w = new_archive(AR_MODE_APPEND);
        vol_by_index(&w->io, 0);
        w->cur_hdr_offs = P;
        w->cur_hdr_size = P;
        w->last_commit_seq = 41;
        w->last_reuse_seq = 40;
        w->ci_seq = 17;
        w->first_ci_offs = 2 * P;
        w->last_ci_offs = 2 * P;
        // The archive was bound for append and is switched before anything is written. The record
        // takes its flag from the current mode, hence flags 1 below and the rewrite mode seen by
        // the reader.
        w->io.mode = AR_MODE_REWRITE;
        for (int i = 0; i < 16; i++)
            w->uuid[i] = uint8_t(0x30 + i);

        // The last argument tells a new commit info (1) from one written over the last (0). With 1
        // the old last offset, 2 * P, becomes the previous one. With 0 it must not, or the record
        // would name itself as its own predecessor.
        ASSERT_EQ(ar_ci_write(w, 3 * P, 1), 0);
        EXPECT_EQ(w->ci_seq, 18u) << "counted once built";
        EXPECT_EQ(w->last_ci_offs, 3 * P);
        EXPECT_EQ(w->prev_ci_offs, 2 * P);
        ASSERT_EQ(ar_ci_write(w, 3 * P, 0), 0) << "in place";
        EXPECT_EQ(w->prev_ci_offs, 2 * P) << "an in-place write keeps the previous one";
        EXPECT_EQ(w->ci_seq, 19u);
        // The file is read directly next, so the page writes have to be complete first.
        ASSERT_EQ(ar_io_write_sync(&w->io), 0);

        ci_fields want;
        want.flags = 1;
        want.hdr_offs = P;
        want.hdr_size = P;
        want.commit_seq = 41;
        want.reuse_seq = 40;
        // The first write stored sequence 17 and moved the counter to 18. The second replaced that
        // page with a record carrying 18 and moved the counter to 19, so the stored value is one
        // below the writer's.
        want.ci_seq = 18;
        want.first_ci = 2 * P;
        want.prev_ci = 2 * P;
        want.vol_offs = 3 * P;
        memcpy(want.uuid, w->uuid, 16);
        memcpy(want.write_id, w->write_ids, 16);
        EXPECT_EQ(read_file(name_, 3 * P, P), golden_ci(want)) << "the stored bytes";

        archive *r = new_archive(AR_MODE_READONLY);
        // ar_ci_read compares the version and the first commit-info offset with what the archive
        // already knows, so both have to be set to the stored values beforehand.
        r->version = 8;
        r->first_ci_offs = 2 * P;
        ASSERT_EQ(ar_ci_read(r, 3 * P), 0);
        EXPECT_EQ(r->cur_hdr_offs, P);
        EXPECT_EQ(r->cur_hdr_size, P);
        // The values read describe a commit to be loaded, so they arrive in the next_hdr fields
        // and not in last_commit_seq and last_reuse_seq. In the same way the writer's id arrives
        // as prev_write_id.
        EXPECT_EQ(r->next_hdr_commit_seq, 41u);
        EXPECT_EQ(r->next_hdr_reuse_seq, 40u);
        EXPECT_EQ(r->ci_seq, 18u);
        EXPECT_EQ(r->prev_ci_offs, 2 * P);
        EXPECT_EQ(r->last_ci_offs, 3 * P);
        EXPECT_EQ(r->ci_write_mode, uint32_t(AR_MODE_REWRITE));
        EXPECT_EQ(memcmp(r->uuid, w->uuid, 16), 0);
        EXPECT_EQ(memcmp(r->prev_write_id, w->write_ids, 16), 0);
        EXPECT_EQ(r->last_ci_vol, 0u);
        free_archive(r);
        free_archive(w);
    });
}

TEST_F(CommitInfo, WriteFailureIsReturnedAndLogged) {
    co([&] {
        archive *ar = new_archive(AR_MODE_APPEND);
        vol_by_index(&ar->io, 0);
        ar->cur_hdr_offs = 0;
        ar->cur_hdr_size = P;
        // An error already recorded on the I/O object is enough to make the write fail; the store
        // itself is not made to fail.
        ar->io.write_error = AR_E_NO_SPACE;
        log_capture cap;
        EXPECT_EQ(ar_ci_write(ar, 2 * P, 1), AR_E_NO_SPACE);
        char want[128];
        snprintf(want, sizeof(want), "ar#%u: failed to write commit info page to offs=8192 with err=%d", ar->file_id,
                 AR_E_NO_SPACE);
        EXPECT_EQ(cap.count(want, EVL_LOG_ERR), 1u) << want;
        // Reset first, because free_archive expects archive_free to return 0.
        ar->io.write_error = 0;
        free_archive(ar);
    });
}

// Damage is applied to a finished, valid page. Where the lambda ends in fix_crcs, the record is
// consistent again and the parse reaches the check behind the CRC; where it does not, the CRC or
// the magic is what fails. Offsets are written as 8 for the page header plus the record offset.
TEST_F(CommitInfo, ParseRefusesDamagedRecordsWithTheirLines) {
    const uint64_t pos = 4096;
    const struct {
        const char *name;
        uint32_t mode;
        bool allow_change;
        std::function<void(uint8_t *)> damage;  // on the record's page
        int result;
        const char *line;
    } cases[] = {
        {"intact", AR_MODE_READONLY, true, [](uint8_t *) {}, 0, nullptr},
        {"magic", AR_MODE_READONLY, true, [](uint8_t *p) { p[8] = 'X'; }, AR_E_CORRUPTED,
         "ar#%u: magic of archive CI at 4096 is incorrect"},
        {"flipped bit in a field", AR_MODE_READONLY, true, [](uint8_t *p) { p[8 + 30] ^= 0x10; }, AR_E_CORRUPTED,
         "CRC of archive CI at 4096 is incorrect: "},
        {"flipped bit in the zero area of the CRC span", AR_MODE_READONLY, true, [](uint8_t *p) { p[500] ^= 1; },
         AR_E_CORRUPTED, "CRC of archive CI at 4096 is incorrect: "},
        {"byte past the CRC span", AR_MODE_READONLY, true, [](uint8_t *p) { p[512] = 7; }, 0, nullptr},
        {"page CRC word", AR_MODE_READONLY, true, [](uint8_t *p) { p[5] ^= 0xFF; }, 0, nullptr},
        {"header size not page aligned", AR_MODE_READONLY, true,
         [](uint8_t *p) {
             // Record offset 12 is the header size. The CRCs are renewed, so only the alignment
             // check can refuse it: 4097 is one byte over a page.
             be(p + 8 + 12, 4097, 4);
             fix_crcs(p, true);
         },
         AR_E_CORRUPTED, "header size 0x1001 (4097) in CI page at 4096 is not aligned to page size"},
        {"recorded rewrite, opened append, change not allowed", AR_MODE_APPEND, false,
         [](uint8_t *p) {
             // Flags bit 0 marks a commit written in rewrite mode. A differing open mode is
             // refused only when it writes and mode changes are not allowed; the read-only case
             // further down takes the same record.
             be(p + 8 + 8, 1, 4);
             fix_crcs(p, true);
         },
         AR_E_READ_ONLY, "can't open archive for append because previous write mode was rewrite"},
        {"recorded append, opened rewrite, change not allowed", AR_MODE_REWRITE, false, [](uint8_t *) {},
         AR_E_READ_ONLY, "can't open archive for rewrite because previous write mode was append"},
        {"recorded rewrite, opened append, change allowed", AR_MODE_APPEND, true,
         [](uint8_t *p) {
             be(p + 8 + 8, 1, 4);
             fix_crcs(p, true);
         },
         0, nullptr},
        {"recorded rewrite, readonly", AR_MODE_READONLY, false,
         [](uint8_t *p) {
             be(p + 8 + 8, 1, 4);
             fix_crcs(p, true);
         },
         0, nullptr},
        {"volume entry not page aligned", AR_MODE_READONLY, true,
         [](uint8_t *p) {
             // Entry 3 gets index 1 and a start 100 bytes past 16 MiB, which is no multiple of
             // 4096.
             be(p + 8 + 80 + 12 * 3, 1, 4);
             be(p + 8 + 84 + 12 * 3, 16 * MiB + 100, 8);
             fix_crcs(p, true);
         },
         AR_E_CORRUPTED, "is not aligned to page size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = new_archive(c.mode);
            if (!c.allow_change)
                ar->flags &= ~AR_FLAG_ALLOW_MODE_CHANGE;
            bytes page = ci_page(pos, 0);
            c.damage(page.data());
            // The CRC-64 is defined with its own field as zero. A parse that cleared the field in
            // place to check it would leave a changed page behind, and this copy would show it.
            bytes before = page;
            log_capture cap;
            EXPECT_EQ(ci_parse(ar, nullptr, page.data(), pos), c.result);
            EXPECT_EQ(page, before) << "the page is left as it was";
            if (c.line) {
                char want[160];
                // Only the magic line contains a conversion, for the archive's number. In the
                // others the extra argument is ignored, so a literal percent sign added to a line
                // would have to be doubled.
                snprintf(want, sizeof(want), c.line, ar->file_id);
                EXPECT_EQ(cap.count(want, EVL_LOG_ERR), 1u) << want;
            } else {
                EXPECT_EQ(ar->last_ci_offs, pos);
                // ci_page gives commit sequence 5 and reuse sequence 4. A commit info that is
                // accepted leaves its values in the archive.
                EXPECT_EQ(ar->next_hdr_commit_seq, 5u);
                EXPECT_EQ(ar->next_hdr_reuse_seq, 4u);
            }
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, ReadAtAKnownOffsetRefusesAnotherVersionOrFirstCommitInfo) {
    // The record is valid in each case; what varies is what the archive knows beforehand. The
    // stored values are version 8 and first commit info 4096, so 7 or 8192 on the archive's side
    // is a mismatch.
    const struct {
        const char *name;
        uint16_t known_version;
        uint64_t known_first;
        bool fail_read;
        int result;  // -1: any failure
        const char *line;
    } cases[] = {
        {"as known", 8, 4096, false, 0, nullptr},
        {"version", 7, 4096, false, AR_E_CORRUPTED, "stored archive version (8) differs from known one (7)"},
        {"first commit info", 8, 8192, false, AR_E_CORRUPTED,
         "stored first CI offset (4096) differs from known one (8192)"},
        {"read failure", 8, 4096, true, -1, "failed to read CI page at 8192 (err: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes image = typed_page(1, 0x11);
        // Pads the image with a zero page, so that the commit info appended next sits at 8192, the
        // offset it was built for.
        image.resize(2 * P);
        bytes ci = ci_page(2 * P, 0);
        image.insert(image.end(), ci.begin(), ci.end());
        co([&] { write_file(name_, image); });
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            ar->version = c.known_version;
            ar->first_ci_offs = c.known_first;
            if (c.fail_read) {
                // Both read calls are made to fail, so the case does not depend on which one the
                // page read uses.
                tb_->fail(test_op::preadv, 1, EVL_EIO, true);
                tb_->fail(test_op::pread, 1, EVL_EIO, true);
            }
            log_capture cap;
            int r = ar_ci_read(ar, 2 * P);
            tb_->clear_faults();
            if (c.result == -1) {
                EXPECT_LT(r, 0);
            } else {
                EXPECT_EQ(r, c.result);
            }
            if (c.line) {
                EXPECT_EQ(cap.count(c.line, EVL_LOG_ERR), 1u) << c.line;
            }
            free_archive(ar);
        });
        // A new name for each case, because write_file does not cut an existing file: after a
        // longer image the old tail would still be there for the next scan to find.
        name_ = next_name("ci");
    }
}

// ---- The backward scan -----------------------------------------------------------

// A volume image from letters, one page each: H header (payload = its page
// number + 1), B header page torn after its CRC was taken, N a header that
// never reached storage (zeros), C commit info for the last H, B or N, T
// tree page, D data page, Z zeros, G garbage, X torn commit info (CRC
// broken), M a copy of the last C, V a commit info of volume 1.
bytes volume_image(const std::string &layout) {
    // "HCTHCZZ" gives a header at 0 filled with 1, its commit info at 4096, a tree page, a header
    // at 12288 filled with 4 and its commit info at 16384. Use the listed letters only: another
    // one adds no page and shifts those after it. The same goes for an M without a C before it.
    bytes img;
    uint64_t last_h = 0;
    bytes last_c;
    for (char ch : layout) {
        uint64_t pos = img.size();
        bytes p;
        switch (ch) {
        case 'H':
            p = typed_page(1, uint8_t(pos / P + 1));
            last_h = pos;
            break;
        case 'B':
            p = typed_page(1, uint8_t(pos / P + 1));
            p[2048] ^= 0x11;  // two bits: beyond single-bit repair
            last_h = pos;
            break;
        case 'N':
            p = bytes(P, 0);
            last_h = pos;
            break;
        case 'C':
            // The page number is added to the sequence, so later commit infos are newer: page 1
            // gets 6 and page 4 gets 9.
            p = ci_page(pos, last_h, 0, 0, 5 + pos / P);
            last_c = p;
            break;
        case 'X':
            p = ci_page(pos, last_h);
            // Changes the top byte of the commit sequence after both CRCs were taken, so the
            // record no longer matches them.
            p[8 + 24] ^= 1;
            break;
        // The copy is valid in itself, but still names the offset of the original, and that is how
        // the scan tells it from a commit info in its place.
        case 'M': p = last_c; break;
        case 'V': p = ci_page(pos, last_h, 1, 64 * KiB); break;
        case 'T': p = typed_page(3, 0x33); break;
        case 'D': p = typed_page(255, 0xDD); break;
        case 'Z': p = bytes(P, 0); break;
        case 'G': p = bytes(P, 0x5A); break;
        }
        img.insert(img.end(), p.begin(), p.end());
    }
    return img;
}

// The cases divide into two groups. A commit info that is torn, copied elsewhere, or pointing to a
// damaged or missing header is passed over with a warning and the scan goes further back. A
// garbage page or a commit info naming another volume ends the scan with an error, even with a
// good commit info below, as in "HCG".
TEST_F(CommitInfo, ScanFindsTheNewestValidCommitInfo) {
    const struct {
        const char *name;
        const char *layout;
        int result;
        int found_page;  // -1: none
        const char *line;
        int level;
    } cases[] = {
        {"newest of two", "HCTHCZZ", 0, 4, "ci page found at 16384", EVL_LOG_INFO},
        {"over data and zero pages", "HCDDZZZZ", 0, 1, "ci page found at 4096", EVL_LOG_INFO},
        {"copy at another offset skipped", "HCTM", 0, 1, "skipping CI with invalid offset found at 12288",
         EVL_LOG_WARN},
        {"torn newest commit info is skipped", "HCHX", 0, 1,
         "skipping damaged commit info at 12288, looking for an older commit", EVL_LOG_WARN},
        {"commit info of a torn header is skipped", "HCBC", 0, 1,
         "skipping commit info at 12288: its header 4096@8192 is damaged (err -5003)", EVL_LOG_WARN},
        {"commit info of a header never written is skipped", "HCTNC", 0, 1,
         "skipping commit info at 16384: its header 4096@12288 is damaged (err -5003)", EVL_LOG_WARN},
        {"torn commit infos down to none", "HXBC", 1, -1, "no commit info found in vol 0", EVL_LOG_WARN},
        {"garbage page stops", "HCG", AR_E_CORRUPTED, -1,
         "failed to open the archive: corrupted page is found at 8192", EVL_LOG_ERR},
        {"commit info of another volume", "HV", AR_E_CORRUPTED, -1, "volume index mismatch (1 vs 0) at 4096",
         EVL_LOG_ERR},
        {"none in a written volume", "HTZ", 1, -1, "no commit info found in vol 0", EVL_LOG_WARN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes img = volume_image(c.layout);
        co([&] { write_file(name_, img); });
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            log_capture cap;
            bool handed = false;
            EXPECT_EQ(scan(ar, 0, NONE, &handed), c.result);
            EXPECT_EQ(cap.count(c.line, c.level), 1u) << c.line;
            if (c.found_page >= 0) {
                EXPECT_EQ(ar->last_ci_offs, uint64_t(c.found_page) * P);
                // The header is the last H before the commit info found.
                uint64_t h = std::string(c.layout).rfind('H', size_t(c.found_page));
                ASSERT_NE(ar->hdr_buf, nullptr);
                // A page of 4096 bytes less its 8-byte page header.
                EXPECT_EQ(ar->hdr_buf_len, 4088u);
                // The fill is the header's page number plus 1, so its first and last bytes show
                // that the right header was read. For "HCTHCZZ" the header is page 3 and the fill
                // is 4.
                EXPECT_EQ(ar->hdr_buf[0], uint8_t(h + 1));
                EXPECT_EQ(ar->hdr_buf[4087], uint8_t(h + 1));
            } else {
                EXPECT_EQ(ar->hdr_buf, nullptr);
            }
            if (c.result == 1) {
                EXPECT_EQ(ar->last_ci_offs, NONE) << "nothing of a skipped commit info stays";
            }
            bool expect_handed = c.result >= 0;  // found, or volume 0 holding none
            EXPECT_EQ(handed, expect_handed);
            if (expect_handed) {
                // After the hand-over the file is found in the archive's own volume 0, and the
                // sizes are taken from the file's length.
                EXPECT_NE(vol_by_index(&ar->io, 0)->file, nullptr);
                EXPECT_EQ(ar->io.archive_size, img.size());
                EXPECT_EQ(ar->io.file_size, img.size());
            }
            free_archive(ar);
        });
        name_ = next_name("ci");
    }
}

// Rewrite mode reuses the pages of older commits: below a commit info that
// was passed over only the commit just before it is taken.
TEST_F(CommitInfo, RewriteModeFallsBackOneCommitAtMost) {
    // Like ci_page but with the rewrite flag set. All four volume entries keep their default of
    // volume 0 starting at 0. A torn one has a byte of a volume entry changed, so the CRC fails
    // while the commit sequence in the page stays as written.
    auto rewrite_ci = [](uint64_t pos, uint64_t hdr, uint64_t seq, bool torn) {
        ci_fields c;
        c.flags = 1;
        c.hdr_offs = hdr;
        c.vol_offs = pos;
        c.commit_seq = seq;
        c.reuse_seq = seq - 1;
        bytes p = golden_ci(c);
        if (torn)
            p[8 + 100] ^= 1;
        return p;
    };
    const struct {
        const char *name;
        // The newest commit info carries sequence 7. An older one with 6 is the commit just before
        // and is taken; one with 5 is two back and is refused, and the scan ends with 1.
        uint64_t older_seq;
        bool torn;  // the newest commit info torn, else its header
        int result;
        const char *line;
    } cases[] = {
        {"damaged header, the commit before", 6, false, 0, "ci page found at 4096"},
        {"damaged header, two commits before", 5, false, 1, "skipping commit info at 4096: commit 5 is older"},
        {"torn commit info, the commit before", 6, true, 0, "ci page found at 4096"},
        {"torn commit info, two commits before", 5, true, 1, "skipping commit info at 4096: commit 5 is older"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Page 0 is the older commit's header, page 1 a placeholder for its commit info, page 2
        // the damaged header of the newest commit. The newest commit info is appended as page 3.
        bytes img = volume_image("HZB");
        bytes older = rewrite_ci(P, 0, c.older_seq, false);
        std::copy(older.begin(), older.end(), img.begin() + P);
        bytes newest = rewrite_ci(3 * P, 2 * P, 7, c.torn);
        img.insert(img.end(), newest.begin(), newest.end());
        co([&] { write_file(name_, img); });
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            log_capture cap;
            EXPECT_EQ(scan(ar, 0), c.result);
            EXPECT_EQ(cap.count(c.line), 1u) << c.line;
            free_archive(ar);
        });
        name_ = next_name("ci");
    }
}

TEST_F(CommitInfo, HeaderDataIsRefusedWhenTheCommitInfoCannotPointToAHeader) {
    const struct {
        const char *name;
        // Edits the fields before golden_ci takes the CRCs. The record is therefore valid and only
        // the check of what it points to can refuse it. The result is an error and not a step back
        // to an older commit info.
        std::function<void(ci_fields *)> edit;
        const char *line;
    } cases[] = {
        {"reuse sequence above commit sequence", [](ci_fields *c) { c->reuse_seq = c->commit_seq + 1; },
         "reuse sequence 6 is above commit sequence 5 in CI page at 4096"},
        {"header of 0 bytes", [](ci_fields *c) { c->hdr_size = 0; }, "invalid header 0@0 in CI page at 4096"},
        {"header past the end", [](ci_fields *c) { c->hdr_offs = 4096 * 4; },
         "invalid header 4096@16384 in CI page at 4096: archive size is 12288"},
        {"header of 4 GiB - 4 KiB", [](ci_fields *c) { c->hdr_size = 0xFFFFF000; },
         "invalid header 4294963200@0 in CI page at 4096"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ci_fields f;
        f.commit_seq = 5;
        f.reuse_seq = 4;
        f.vol_offs = P;
        // With the padding below, the archive is 12288 bytes, so a header at 16384 lies past its
        // end. The size 0xFFFFF000 is page aligned and passes that check, but is far larger than
        // the archive.
        c.edit(&f);
        bytes img = typed_page(1, 1);
        bytes ci = golden_ci(f);
        img.insert(img.end(), ci.begin(), ci.end());
        img.resize(3 * P);
        co([&] { write_file(name_, img); });
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            log_capture cap;
            EXPECT_EQ(scan(ar, 0), AR_E_CORRUPTED);
            EXPECT_EQ(cap.count(c.line, EVL_LOG_ERR), 1u) << c.line;
            EXPECT_EQ(ar->hdr_buf, nullptr);
            free_archive(ar);
        });
        name_ = next_name("ci");
    }
}

// The result is 1, the same as for a written volume without a commit info, but without the warning
// such a volume gets.
TEST_F(CommitInfo, EmptyVolumeHoldsNoneWithoutWarning) {
    co([&] { write_file(name_, {}); });
    co([&] {
        archive *ar = new_archive(AR_MODE_READONLY);
        log_capture cap;
        EXPECT_EQ(scan(ar, 0), 1);
        EXPECT_EQ(cap.count("no commit info found"), 0u);
        free_archive(ar);
    });
}

TEST_F(CommitInfo, ScanReadsBackInGrowingChunks) {
    // 20 MiB: the first commit info at page 1, then only tree and zero pages.
    std::string layout = "HC";
    // A tree page every third page keeps the runs of zero pages at two, far from the number at
    // which the scan gives up.
    for (size_t i = 2; i < 20 * MiB / P; i++)
        layout += i % 3 ? 'Z' : 'T';
    bytes img = volume_image(layout);
    co([&] { write_file(name_, img); });
    co([&] {
        archive *ar = new_archive(AR_MODE_READONLY);
        // Drops the calls made so far, so that the first read in the log is the scan's.
        tb_->clear_log();
        ASSERT_EQ(scan(ar, 0), 0);
        EXPECT_EQ(ar->last_ci_offs, P);
        std::vector<std::pair<uint64_t, uint64_t>> reads;
        for (const test_call &call : tb_->log())
            if (call.op == test_op::pread)
                reads.emplace_back(call.offset, call.length);
        // Each chunk is twice the one before, up to 8 MiB. The first six add up to 15.75 MiB, and
        // the seventh is what remains of the 20 MiB, 4 MiB + 256 KiB, and not a further full
        // chunk.
        const uint64_t sizes[] = {256 * KiB, 512 * KiB, 1 * MiB, 2 * MiB, 4 * MiB, 8 * MiB, 4 * MiB + 256 * KiB};
        // Only the first seven reads are fixed; more may follow them.
        ASSERT_GE(reads.size(), std::size(sizes));
        uint64_t end = 20 * MiB;
        for (size_t i = 0; i < std::size(sizes); i++) {
            // Chunks are read from the end of the file towards its start, each ending where the
            // previous one began: the first at 20 MiB - 256 KiB, the second at 20 MiB - 768 KiB.
            end -= sizes[i];
            EXPECT_EQ(reads[i], std::make_pair(end, sizes[i])) << "read " << i;
        }
        EXPECT_EQ(end, 0u);
        free_archive(ar);
    });
}

TEST_F(CommitInfo, LimitHidesNewerCommitInfos) {
    bytes img = volume_image("HCHCT");
    co([&] { write_file(name_, img); });
    // The commit infos are at pages 1 and 3, and the limit is exclusive. 4 * P still shows page 3,
    // 3 * P + 100 rounds down to 3 * P and leaves page 1, and P hides both, which gives 1. One
    // file serves all cases, since the scan does not write.
    const struct {
        uint64_t limit;
        int result;
        uint64_t found;
    } cases[] = {
        {NONE, 0, 3 * P},
        {4 * P, 0, 3 * P},
        {3 * P + 100, 0, P},  // rounded down: page 3 lies at the limit
        {P, 1, NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            EXPECT_EQ(scan(ar, 0, c.limit), c.result);
            if (c.result == 0) {
                EXPECT_EQ(ar->last_ci_offs, c.found);
            }
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, ScanHandsMetadataPagesOfTheLastChunkToTheCache) {
    bytes img = volume_image("HCTDHCZ");
    co([&] { write_file(name_, img); });
    co([&] {
        archive *ar = new_archive(AR_MODE_READONLY);
        // new_archive made the file id equal to the I/O object's number. Moving it away first lets
        // the check below show that the scan really sets it.
        ar->file_id = ar->io.nr + 1000;
        ASSERT_EQ(scan(ar, 0), 0);
        ASSERT_EQ(ar->last_ci_offs, 5 * P);
        EXPECT_EQ(ar->file_id, ar->io.fpi->file_nr) << "the index's number becomes the file id";
        // The seven pages fit in one chunk, so each of them has been in the scan's buffer. What is
        // offered to the cache are tree pages and the pages of the header that the commit info
        // found points to.
        const struct {
            uint64_t offset;
            bool cached;
        } pages[] = {
            {0, false},      // an older header, outside the current one
            {P, false},      // commit infos are never offered
            {2 * P, true},   // tree page
            {3 * P, false},  // data page
            {4 * P, true},   // the current header
            {5 * P, false},
        };
        for (const auto &p : pages)
            EXPECT_EQ(ar_page_cache_probe(ar->io.fpi, p.offset), p.cached) << p.offset;
        free_archive(ar);
    });
}

TEST_F(CommitInfo, CommitInfoOfALaterVolumeGetsItsStartFromTheRecord) {
    // Volume 1 starts at 64 KiB; the header lies in volume 0.
    bytes vol0 = volume_image("H");
    // Pads volume 0 to the 64 KiB at which volume 1 begins.
    vol0.resize(64 * KiB);
    bytes vol1 = volume_image("T");
    // P is the position within volume 1. With the start of 64 KiB from the record, the archive
    // offset is 65536 + 4096 = 69632.
    bytes ci = ci_page(P, 0, 1, 64 * KiB);
    vol1.insert(vol1.end(), ci.begin(), ci.end());
    std::string name1 = name_;
    // Puts the volume number in front of the last five characters of the name, so that the file's
    // suffix stays at the end.
    name1.insert(name1.size() - 5, "-0001");
    co([&] {
        write_file(name_, vol0);
        write_file(name1, vol1);
    });
    co([&] {
        archive *ar = new_archive(AR_MODE_READONLY);
        log_capture cap;
        bool handed = false;
        ASSERT_EQ(scan(ar, 1, NONE, &handed), 0);
        EXPECT_EQ(cap.count("ci page found at 4096 in vol:1:4096", EVL_LOG_INFO), 1u);
        EXPECT_EQ(ar->last_ci_offs, 64 * KiB + P);
        EXPECT_EQ(ar->last_ci_vol, 1u);
        EXPECT_TRUE(handed);
        ar_volume *v1 = vol_by_index(&ar->io, 1);
        EXPECT_EQ(v1->start, 64 * KiB);
        EXPECT_NE(v1->file, nullptr);
        // Volume 1 holds two pages, so the archive ends 8192 bytes after that volume's start.
        EXPECT_EQ(ar->io.archive_size, 64 * KiB + 2 * P);
        ASSERT_NE(ar->hdr_buf, nullptr);
        EXPECT_EQ(ar->hdr_buf[0], 1);
        free_archive(ar);
    });
}

TEST_F(CommitInfo, ScanWithoutPageCacheIndexLeavesTheFileWithTheScan) {
    bytes img = volume_image("HCT");
    co([&] { write_file(name_, img); });
    co([&] {
        archive *owner = new_archive(AR_MODE_READONLY);
        // A bare object as the reopen scans with: no directory, no index.
        archive *bare = archive_alloc();
        bare->file_id = owner->file_id;
        bare->io.mode = owner->io.mode;
        bare->io.dir_flags = owner->io.dir_flags;
        ar_volume vol;
        evl_co_mutex_init(&vol.lock);
        // Opened through the owner, because the bare object has no directory to open it in.
        ASSERT_EQ(vol_open(&owner->io, &vol, false, nullptr), 0);
        EXPECT_EQ(ar_scan_last_ci(bare, &vol, NONE), 0);
        EXPECT_NE(vol.file, nullptr) << "not handed over";
        EXPECT_EQ(bare->last_ci_offs, P);
        EXPECT_EQ(bare->hdr_buf, nullptr) << "no header read";
        // The file was not handed over, so closing it is up to the caller.
        EXPECT_EQ(vol_close(&vol, nullptr), 0);
        free_archive(bare);
        free_archive(owner);
    });
}

// The image is 16384 bytes, less than the first chunk of 256 KiB, so a single read covers the
// whole file and the fault set on the first pread hits it. A short count is reported as an I/O
// error as well and is not retried.
TEST_F(CommitInfo, ScanFailsOnShortAndFailedReads) {
    bytes img = volume_image("HCTT");
    co([&] { write_file(name_, img); });
    const struct {
        const char *name;
        bool short_read;
        int result;
        const char *line;
    } cases[] = {
        {"failed read", false, AR_E_IO, "failed to open the archive: failed to read 16384 bytes at 0:0 (evl_err=-6)"},
        {"short read", true, AR_E_IO, "failed to read 16384 bytes at 0:0: read only 100 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            if (c.short_read)
                tb_->short_io(test_op::pread, 1, 100);
            else
                tb_->fail(test_op::pread, 1, EVL_EIO);
            log_capture cap;
            EXPECT_EQ(scan(ar, 0), c.result);
            tb_->clear_faults();
            EXPECT_EQ(cap.count(c.line, EVL_LOG_ERR), 1u) << c.line;
            free_archive(ar);
        });
    }
}

class CommitInfoZero : public CommitInfo {
protected:
    void SetUp() override {
        // Calls the base's SetUp and not CommitInfo's, which would open the memory store as well.
        io_store_fixture::SetUp();
        open_store(store_kind::local, "ciz");
    }
};

TEST_F(CommitInfoZero, ZeroPagesAreCrossedUpToTheLimit) {
    // The limit is 10240 zero pages in a row, 40 MiB. One page more is refused, unless the
    // directory is marked as growing its files ahead, where a long zero tail is to be expected.
    const struct {
        const char *name;
        uint32_t extra_flags;
        uint64_t zeros;
        int result;
    } cases[] = {
        {"10240 zero pages", 0, 10240, 0},
        {"10241 zero pages", 0, 10241, AR_E_CORRUPTED},
        {"10241 zero pages, files grown ahead", AR_DIR_GROW_AHEAD, 10241, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        name_ = next_name("ciz");
        bytes head = volume_image("HC");
        // The file is extended to 2 + zeros pages and only the first two are written. The zero run
        // therefore starts at 8192, the offset named in the error line.
        co([&] { write_file(name_, head, head.size() + c.zeros * P); });
        tb_->set_dir_flags(0x403 | c.extra_flags);
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            log_capture cap;
            EXPECT_EQ(scan(ar, 0), c.result);
            if (c.result == 0) {
                EXPECT_EQ(ar->last_ci_offs, P);
            } else {
                char want[128];
                snprintf(want, sizeof(want), "%u consecutive zeroes found at 8192", unsigned(10241 * P));
                EXPECT_EQ(cap.count(want, EVL_LOG_ERR), 1u) << want;
            }
            free_archive(ar);
        });
    }
}

// ---- Object storage -----------------------------------------------------------------

TEST_F(CommitInfo, ObjectStorageReadsTheObjectOnceAndTheHeaderFromIt) {
    const struct {
        const char *name;
        std::function<bytes()> object;
        int result;
        const char *line;
    } cases[] = {
        {"header and commit info", [] { return volume_image("HHC"); }, 0, nullptr},
        {"object of 8 MiB", [] {
             // 8 MiB is 8388608 bytes, the size at which the object is refused. The valid header
             // and commit info at its start make no difference.
             bytes b = volume_image("HC");
             b.resize(8 * MiB);
             return b;
         },
         AR_E_CORRUPTED, "header is too large - at least 8388608 bytes"},
        {"header page of another type", [] {
             // There is no H in the layout, so the commit info points to offset 0, where a tree
             // page of type 3 lies.
             bytes b = volume_image("TC");
             return b;
         },
         AR_E_CORRUPTED, "wrong page type 3 at 0"},
        {"header page damaged", [] {
             bytes b = volume_image("HC");
             // Changes two bits, so single-bit repair cannot restore the page.
             b[100] ^= 0x3;
             return b;
         },
         AR_E_CORRUPTED, "failed to read header 4096@0: err=-5003"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        name_ = next_name("cio");
        tb_->set_dir_flags(AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN);
        co([&] {
            ar_io_dir *dir = tb_->open_root();
            // With object storage the archive's name is a directory, and the page image is an
            // object inside it.
            ASSERT_EQ(ar_io_dir_mkdir(dir, name_.c_str(), nullptr), 0);
            ar_io_dir_put(dir);
            write_file(name_ + "/0000000000000", c.object());
        });
        co([&] {
            archive *ar = new_archive(AR_MODE_READONLY);
            tb_->clear_log();
            log_capture cap;
            // Starts as true, so that the false expected below has to come from the scan.
            bool handed = true;
            EXPECT_EQ(scan(ar, 0, NONE, &handed), c.result);
            EXPECT_FALSE(handed) << "the object stays with the scan";
            // The object is read in a single call, also where the scan fails afterwards, and the
            // header is taken from that same buffer.
            EXPECT_EQ(tb_->calls(test_op::pread), 1u);
            if (c.line) {
                EXPECT_EQ(cap.count(c.line, EVL_LOG_ERR), 1u) << c.line;
            }
            if (c.result == 0) {
                EXPECT_EQ(ar->last_ci_offs, 2 * P);
                ASSERT_NE(ar->hdr_buf, nullptr);
                EXPECT_EQ(ar->hdr_buf[0], 2) << "the second header page";
            }
            free_archive(ar);
        });
    }
}

// ---- Placement ----------------------------------------------------------------------

TEST_F(CommitInfo, PlacementRewritesNearTheTailOrTakesATailPage) {
    // To be rewritten in place, the last commit info must lie at most 16 MiB before the end, above
    // the current header, in the last volume and below the archive size. 48 MiB of 64 qualifies,
    // one page less does not. 59 MiB is near enough to the end but lies below volume 1 at 60 MiB.
    // With AR_COMMIT_FLUSH it must also be the last page of the file. Append mode takes a tail
    // page even near the end.
    const uint64_t size = 64 * MiB;
    const struct {
        const char *name;
        uint32_t mode;
        uint32_t commit_flags;
        uint64_t last;
        uint64_t hdr;
        bool second_volume;  // volume 1 starting at 60 MiB
        bool in_place;
    } cases[] = {
        {"rewrite, 1 MiB before the end", AR_MODE_REWRITE, 0, size - 1 * MiB, 8 * MiB, false, true},
        {"rewrite, exactly 16 MiB before", AR_MODE_REWRITE, 0, size - 16 * MiB, 8 * MiB, false, true},
        {"rewrite, more than 16 MiB before", AR_MODE_REWRITE, 0, size - 16 * MiB - P, 8 * MiB, false, false},
        {"rewrite, below the current header", AR_MODE_REWRITE, 0, size - 1 * MiB, size - 512 * KiB, false,
         false},
        {"rewrite, below the last volume", AR_MODE_REWRITE, 0, 59 * MiB, 8 * MiB, true, false},
        {"rewrite, at the archive size: the page taken is not freed", AR_MODE_REWRITE, 0, size, 8 * MiB, false, false},
        {"rewrite close, last page of the file", AR_MODE_REWRITE, AR_COMMIT_FLUSH, size - P, 8 * MiB, false,
         true},
        {"rewrite close, not the last page", AR_MODE_REWRITE, AR_COMMIT_FLUSH, size - 1 * MiB, 8 * MiB, false,
         false},
        {"append, near the end", AR_MODE_APPEND, 0, size - 1 * MiB, 8 * MiB, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = committed_archive(c.mode, size);
            if (c.second_volume)
                vol_alloc(&ar->io, 1, 60 * MiB);
            ar->cur_hdr_offs = c.hdr;
            ar->last_ci_offs = c.last;
            uint64_t unused = ar->space.unused_bytes;
            // Placement and accounting both change the space state, so the cases call them with
            // space.write_lock held.
            evl_co_mutex_lock(&ar->space.write_lock);
            uint64_t offset = 0;
            EXPECT_EQ(ar_ci_page_alloc(ar, c.commit_flags, &offset), 0);
            evl_co_mutex_unlock(&ar->space.write_lock);
            if (c.in_place) {
                EXPECT_EQ(offset, c.last);
                EXPECT_EQ(ar->io.archive_size, size);
                // A page reused in place changes neither the archive size nor the unused count.
                EXPECT_EQ(ar->space.unused_bytes, unused);
            } else {
                EXPECT_EQ(offset, size) << "the tail page";
                EXPECT_EQ(ar->io.archive_size, size + P);
                // A last commit info at the old tail is the page just taken: not freed.
                uint64_t freed = c.last < size ? P : 0;
                EXPECT_EQ(ar->space.unused_bytes, unused + freed) << "the previous page is freed";
            }
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, TheFirstCommitInfoStaysForTheArchivesLife) {
    // The old page is freed only when both offsets are known and differ. If either is unknown, it
    // cannot be ruled out that the page is the first commit info, so it stays.
    const struct {
        const char *name;
        uint64_t first, last;
        bool freed;
    } cases[] = {
        {"last is the first", 4096, 4096, false},
        {"first unknown", NONE, 8 * P, false},
        {"last unknown", 4096, NONE, false},
        {"a later one", 4096, 8 * P, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = committed_archive(AR_MODE_APPEND, 16 * P);
            ar->first_ci_offs = c.first;
            ar->last_ci_offs = c.last;
            evl_co_mutex_lock(&ar->space.write_lock);
            uint64_t offset = 0;
            EXPECT_EQ(ar_ci_page_alloc(ar, 0, &offset), 0);
            evl_co_mutex_unlock(&ar->space.write_lock);
            EXPECT_EQ(offset, 16 * P);
            EXPECT_EQ(ar->space.unused_bytes, c.freed ? P : 0);
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, TailPagePastTheSplitSizeStartsAVolume) {
    co([&] {
        archive *ar = committed_archive(AR_MODE_APPEND, 16 * MiB);
        // The archive already fills volume 0 up to the split size. The next page would be the
        // first one past it, so it opens volume 1, starting at the same offset, 16 MiB.
        ASSERT_EQ(ar_io_set_split_size(&ar->io, 16 * MiB), 0);
        ar->io.file_size = 16 * MiB;
        evl_co_mutex_lock(&ar->space.write_lock);
        uint64_t offset = 0;
        EXPECT_EQ(ar_ci_page_alloc(ar, 0, &offset), 0);
        evl_co_mutex_unlock(&ar->space.write_lock);
        EXPECT_EQ(offset, 16 * MiB);
        EXPECT_EQ(vol_count(&ar->io), 2u);
        EXPECT_EQ(vol_last(&ar->io)->start, 16 * MiB);
        free_archive(ar);
    });
}

// ---- Accounting ---------------------------------------------------------------------

TEST_F(CommitInfo, AccountingPlacesCommitInfosEvery16MiB) {
    // The distance counts from the last commit info to the archive size and has to exceed 16 MiB.
    // At 4096 + 16 MiB nothing is written; one page further a commit info is. With none so far one
    // is written at once, and on object storage none is written even after 32 MiB.
    const uint64_t last = 4096;
    const struct {
        const char *name;
        uint64_t size;
        uint64_t last_ci;
        uint32_t dir_flags;  // 0: as the store has them
        bool written;
    } cases[] = {
        {"grown by 16 MiB", last + 16 * MiB, last, 0, false},
        {"grown by more than 16 MiB", last + 16 * MiB + P, last, 0, true},
        {"no commit info yet", 8 * P, NONE, 0, true},
        {"object storage", last + 32 * MiB, last, AR_DIR_OBJECT_STORAGE | AR_DIR_UNLINK_OPEN, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = committed_archive(AR_MODE_APPEND, c.size);
            // Kept so that the store's real flags are back in place before the archive is freed.
            const uint32_t flags = ar->io.dir_flags;
            if (c.dir_flags)
                ar->io.dir_flags = c.dir_flags;
            ar->last_ci_offs = c.last_ci;
            uint64_t seq = ar->ci_seq;
            evl_co_mutex_lock(&ar->space.write_lock);
            EXPECT_EQ(ar_autocommit_account(&ar->io, 4096), 0);
            evl_co_mutex_unlock(&ar->space.write_lock);
            // The sequence goes up once for each commit info built, so it tells whether accounting
            // wrote one.
            EXPECT_EQ(ar->ci_seq, seq + (c.written ? 1 : 0));
            if (c.written) {
                EXPECT_EQ(ar->last_ci_offs, c.size) << "a tail page";
                EXPECT_EQ(ar_io_write_sync(&ar->io), 0);
            } else {
                EXPECT_EQ(ar->last_ci_offs, c.last_ci);
            }
            ar->io.dir_flags = flags;
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, AccountingArmsTheAutocommitAtTheThreshold) {
    co([&] {
        archive *ar = committed_archive(AR_MODE_APPEND, 8 * P);
        ar->autocommit_threshold = 1 * MiB;
        ar->autocommit_delay_ms = 5000;
        evl_co_mutex_lock(&ar->space.write_lock);
        // Half the threshold is counted but arms nothing. The second half brings the total to
        // exactly 1 MiB, and reaching the threshold is enough.
        EXPECT_EQ(ar_autocommit_account(&ar->io, 512 * KiB), 0);
        EXPECT_FALSE(timer_pending(&ar->autocommit_timer));
        EXPECT_EQ(ar_autocommit_account(&ar->io, 512 * KiB), 0);
        EXPECT_EQ(ar->written_since_commit, 1 * MiB);
        ASSERT_TRUE(timer_pending(&ar->autocommit_timer));
        uint64_t left = ar->autocommit_timer.expires_us - get_abs_time_us();
        // The timer was armed for 5000 ms. The lower bound leaves a second for the time that
        // passes between arming it and reading the clock.
        EXPECT_LE(left, 5000 * 1000u);
        EXPECT_GT(left, 4000 * 1000u);
        // A pending timer is not armed again.
        mod_timer(&ar->autocommit_timer, 100000);
        // The deadline is now different from the one the 5000 ms delay would give, so arming the
        // timer again would change it.
        uint64_t expires = ar->autocommit_timer.expires_us;
        EXPECT_EQ(ar_autocommit_account(&ar->io, 4096), 0);
        EXPECT_EQ(ar->autocommit_timer.expires_us, expires);
        evl_co_mutex_unlock(&ar->space.write_lock);
        free_archive(ar);
    });
}

TEST_F(CommitInfo, AccountingLeavesSomeArchivesAlone) {
    // Threshold and delay both 0 is refused before anything is counted, also for an archive that
    // was never committed. Such an archive with proper settings returns 0 and counts nothing. With
    // autocommit off the bytes are still counted, but the timer stays idle.
    const struct {
        const char *name;
        uint64_t threshold;
        uint32_t delay;
        bool autocommit;
        bool never_committed;
        int result;
        uint64_t counted;
    } cases[] = {
        {"threshold and delay 0", 0, 0, true, false, AR_E_INVALID, 0},
        {"threshold and delay 0, never committed", 0, 0, true, true, AR_E_INVALID, 0},
        {"never committed", 4096, 1000, true, true, 0, 0},
        {"autocommit off", 4096, 1000, false, false, 0, 8192},
        {"threshold 0 arms at once", 0, 1000, true, false, 0, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            // At 40 MiB with the last commit info at 4096, the 16 MiB distance is exceeded.
            // Archives that are accounted normally therefore write a commit info here, and the
            // unchanged sequence in the other cases means something.
            archive *ar = committed_archive(AR_MODE_APPEND, 40 * MiB);
            ar->autocommit_threshold = c.threshold;
            ar->autocommit_delay_ms = c.delay;
            ar->autocommit_on = c.autocommit;
            if (c.never_committed) {
                // This flag is what marks the archive as never committed. It was set by hand, so
                // it is taken off again before the archive is freed.
                ar->io.flags |= AR_IO_UNLINK_ON_FINI;
                ar->last_ci_offs = NONE;
            }
            uint64_t seq = ar->ci_seq;
            log_capture cap;
            evl_co_mutex_lock(&ar->space.write_lock);
            EXPECT_EQ(ar_autocommit_account(&ar->io, 8192), c.result);
            evl_co_mutex_unlock(&ar->space.write_lock);
            EXPECT_EQ(ar->written_since_commit, c.counted);
            if (c.result == AR_E_INVALID) {
                EXPECT_EQ(cap.count("autocommit.threshold and autocommit.delay can not be equal to 0 simultaneously",
                                    EVL_LOG_ERR),
                          1u);
            }
            bool armed = c.result == 0 && c.autocommit && !c.never_committed;
            EXPECT_EQ(timer_pending(&ar->autocommit_timer), armed);
            if (c.never_committed || c.result < 0) {
                EXPECT_EQ(ar->ci_seq, seq) << "no commit info";
            }
            ar->io.flags &= ~AR_IO_UNLINK_ON_FINI;
            // Some of the cases wrote a commit info; its write has to finish before the archive
            // goes away.
            ar_io_write_sync(&ar->io);
            free_archive(ar);
        });
    }
}

TEST_F(CommitInfo, AnIoObjectWithoutArchiveAccountsNothing) {
    co([&] {
        // Elsewhere the I/O object is a member of an archive. This one stands alone, so accounting
        // must not reach for an archive around it and has to return 0.
        ar_io io;
        ar_io_init(&io);
        EXPECT_EQ(ar_autocommit_account(&io, 4096), 0);
        EXPECT_EQ(ar_io_fini(&io, nullptr), 0);
    });
}

// ---- JSON print ---------------------------------------------------------------------

TEST_F(CommitInfo, DumpPrintsTheRecordWithSortedDistinctVolumes) {
    // The values show the print formats: offsets and sequences in decimal, so 0x10000 gives 65536
    // and NONE gives 18446744073709551615, and the flags as eight hex digits. The 77 passed as
    // offset is printed as given and not checked against the record.
    ci_fields c;
    c.version = 8;
    c.flags = 1;
    c.hdr_size = 8192;
    c.hdr_offs = 0x10000;
    c.commit_seq = 12;
    c.reuse_seq = 11;
    c.ci_seq = 30;
    c.prev_ci = NONE;
    c.vol_offs = 0x2000;
    const std::string head =
        "P, \"ci\": {\"offset\": 77, \"version\": 8, \"hdr_offs\": 65536, \"hdr_sz\": 8192, \"commit_seq\": 12, "
        "\"reuse_seq\": 11, \"ci_seq\": 30, \"prev_ci\": 18446744073709551615, \"flags\": \"00000001\", "
        "\"vol_offs\": 8192, \"uuid\": \"101112131415161718191a1b1c1d1e1f\",\"session\": "
        "\"a0a1a2a3a4a5a6a70000000000000000\"";
    const struct {
        const char *name;
        // The record repeats volumes when its parts share one. The print drops index 0, lists each
        // other volume once and sorts by index: 0, 2, 2, 1 becomes 1, 2. When nothing is left, the
        // "volumes" key is missing altogether.
        vol_ent vols[4];
        std::string tail;
    } cases[] = {
        {"repeats and index 0 left out",
         {{0, 0}, {2, 2 * MiB}, {2, 2 * MiB}, {1, 1 * MiB}},
         ", \"volumes\": [{\"index\": 1, \"start_offs\": 1048576}, {\"index\": 2, \"start_offs\": 2097152}]}"},
        {"volume 0 only", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, "}"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        memcpy(c.vols, k.vols, sizeof(c.vols));
        bytes page = golden_ci(c);
        testing::internal::CaptureStdout();
        // Takes the record and not the page, hence the 8 bytes skipped.
        EXPECT_EQ(ar_ci_dump("P, ", 77, page.data() + 8), 0);
        // Pushes out what stdio still buffers before the captured text is fetched.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), head + k.tail);
    }
    // A record that fails the check prints nothing, not even the prefix, so the output is not left
    // with half an object.
    bytes bad = golden_ci(c);
    bad[8] = 'Z';
    testing::internal::CaptureStdout();
    EXPECT_EQ(ar_ci_dump("P, ", 77, bad.data() + 8), AR_E_CORRUPTED);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
