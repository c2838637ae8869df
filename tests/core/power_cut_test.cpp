// Power cuts during commits: a writer commits a sequence of changes while the
// test back end cuts the power at one storage call after another (or fails
// one sync after another, dropping its pages); the archive must then reopen
// at the last commit that returned 0 or at the one in flight, with every
// value of that commit intact, and stay writable.
#include <zepx/ar_space.h>
#include <zepx/archive.h>
#include <zepx/page.h>

#include "core/archive.h"
#include "core/commit_info.h"
#include "core/space_alloc.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_volume.h"
#include "runtime/evl_alloc.h"
#include "support/open_archive_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <random>
#include <string>

namespace {

constexpr uint32_t kCommits = 6;       // after the first one, which the cut never reaches
constexpr uint32_t kEntries = 80;      // key-map entries per commit
constexpr uint32_t kValueSize = 200;

struct layout {
    const char *name;
    uint32_t mode;
    uint64_t split;  // 0: one volume
};

enum class cut_kind { dropped, kept, pieces, names_dropped, failing_sync };

struct cut_case {
    const char *name;
    cut_kind kind;
};

const layout kLayouts[] = {
    {"append_one_volume", AR_MODE_APPEND, 0},
    {"append_volumes", AR_MODE_APPEND, 24 * 1024},
    {"rewrite_one_volume", AR_MODE_REWRITE, 0},
    {"rewrite_volumes", AR_MODE_REWRITE, 24 * 1024},
};

const cut_case kCuts[] = {
    {"dropped", cut_kind::dropped},           // nothing unsynced survives, names neither
    {"kept", cut_kind::kept},                 // every write survives
    {"pieces", cut_kind::pieces},             // 4 KiB blocks and sizes survive at random
    {"names_dropped", cut_kind::names_dropped},  // data survives, unsynced names do not
    {"failing_sync", cut_kind::failing_sync},  // one sync fails and drops its pages; no cut
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.name; }
void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

std::string entry_key(uint32_t commit, uint32_t j) {
    char b[32];
    snprintf(b, sizeof(b), "pc-%03u-%03u", commit, j);
    return b;
}

// Incompressible, so that the entries make tree pages.
std::string entry_value(uint32_t commit, uint32_t j) {
    std::mt19937 rng(commit * 1000 + j);
    std::string v(kValueSize, '\0');
    for (char &c : v)
        c = char(rng());
    return v;
}

class PowerCutBase : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "power");
    }

    // Commit `i`'s change: its description, entries of its own, and the
    // entries of commit i - 2 deleted (so that trees are merged and space is
    // freed and, in rewrite mode, reused).
    static int change(archive *ar, uint32_t i) {
        std::string desc = "commit " + std::to_string(i);
        if (int r = archive_set_meta(ar, AR_META_DESCRIPTION, desc.c_str()))
            return r;
        for (uint32_t j = 0; j < kEntries; j++) {
            std::string k = entry_key(i, j), v = entry_value(i, j);
            lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
            lsm_key val = {(uint8_t *)v.data(), uint32_t(v.size()), 0};
            if (int r = lsm_add(ar->key_map, &key, &val))
                return r;
        }
        for (uint32_t j = 0; i >= 2 && j < kEntries; j++) {
            std::string k = entry_key(i - 2, j);
            lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
            if (int r = lsm_del(ar->key_map, &key))
                return r;
        }
        return 0;
    }

    // The commit an archive is at (from its description), -1 when unknown.
    static int commit_of(archive *ar) {
        const char *d = archive_get_meta(ar, AR_META_DESCRIPTION);
        if (!d || strncmp(d, "commit ", 7) != 0)
            return -1;
        return atoi(d + 7);
    }

    // Every entry of the commits up to `at` is there exactly when no later
    // commit deleted it, with its value.
    static void expect_entries(archive *ar, uint32_t at) {
        lsm_iter it;
        lsm_iter_init(ar->key_map, &it);
        bool ok = true;
        for (uint32_t i = 0; i <= at && ok; i++) {
            bool live = i + 2 > at;
            for (uint32_t j = 0; j < kEntries && ok; j++) {
                std::string k = entry_key(i, j);
                lsm_key key = {(uint8_t *)k.data(), uint32_t(k.size()), 0};
                int r = lsm_lookup_eq(&it, &key);
                EXPECT_EQ(r, live ? 1 : 0) << k << " at commit " << at;
                ok = r == (live ? 1 : 0);
                if (ok && live) {
                    EXPECT_EQ(std::string((char *)it.val.data, it.val.len), entry_value(i, j)) << k;
                    ok = std::string((char *)it.val.data, it.val.len) == entry_value(i, j);
                }
            }
        }
        lsm_iter_release(&it);
    }

};

class PowerCut : public PowerCutBase, public testing::WithParamInterface<std::tuple<layout, cut_case>> {
protected:
    struct outcome {
        bool cut = false;   // the cut (or the failing sync) happened
        int last_ok = -1;   // the last commit that returned 0
        int in_flight = -1; // the commit that did not
    };

    // Creates the archive with commit 0, arms the cut at the `k`th storage
    // call (or sync) after it, and commits 1 to kCommits until one fails.
    outcome write(const layout &l, cut_kind kind, uint64_t k, uint32_t seed) {
        outcome o;
        archive *ar = alloc();
        if (l.split) {  // below the setter's bound, so that commits cross volume ends
            EXPECT_EQ(ar_io_set_split_size(&ar->io, l.split), 0);
        }
        tb_->crash_track();
        int r = open(ar, l.mode | AR_MODE_CREATE);
        EXPECT_EQ(r, 0);
        if (r) {
            archive_free(ar);
            return o;
        }
        EXPECT_EQ(change(ar, 0), 0);
        EXPECT_EQ(archive_commit(ar), 0);
        o.last_ok = 0;
        if (kind == cut_kind::failing_sync)
            tb_->fail_sync_dropping(k);
        else
            tb_->cut_power_at(k);
        for (uint32_t i = 1; i <= kCommits; i++) {
            r = change(ar, i);
            if (r == 0)
                r = archive_commit(ar);
            if (r) {
                o.in_flight = int(i);
                break;
            }
            o.last_ok = int(i);
        }
        archive_close(ar, nullptr);
        archive_free(ar);
        o.cut = tb_->power_is_cut() || o.in_flight >= 0;
        // A real cut ends the process: the page cache goes with it.
        ar_reset_global_page_cache();
        test_cut how;
        switch (kind) {
        case cut_kind::dropped:
            how = {test_cut_data::drop, true, 0};
            break;
        case cut_kind::kept:
        case cut_kind::failing_sync:
            how = {test_cut_data::keep, false, 0};
            break;
        case cut_kind::pieces:
            how = {test_cut_data::pieces, false, (k * 7919 + l.mode * 31 + l.split) * 16 + seed};
            break;
        case cut_kind::names_dropped:
            how = {test_cut_data::keep, true, 0};
            break;
        }
        tb_->restore_after_cut(how);
        return o;
    }

    // Reopens after the cut: at the last commit that returned 0 or at the
    // one in flight, its values intact; then one more commit must land.
    void check(const layout &l, const outcome &o, uint64_t k) {
        SCOPED_TRACE(testing::Message() << "cut at " << k << ", last ok " << o.last_ok << ", in flight "
                                        << o.in_flight);
        archive *ar = alloc();
        int r = open(ar, l.mode);
        ASSERT_EQ(r, 0) << "the archive does not open";
        int at = commit_of(ar);
        EXPECT_TRUE(at == o.last_ok || (o.in_flight >= 0 && at == o.in_flight)) << "at commit " << at;
        if (at >= 0)
            expect_entries(ar, uint32_t(at));
        ASSERT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, "after the cut"), 0);
        EXPECT_EQ(archive_commit(ar), 0);
        EXPECT_EQ(archive_close(ar, nullptr), 0);
        EXPECT_EQ(archive_free(ar), 0);

        ar = alloc();
        ASSERT_EQ(open(ar, AR_MODE_READONLY), 0);
        EXPECT_STREQ(archive_get_meta(ar, AR_META_DISPLAY_NAME), "after the cut");
        EXPECT_EQ(commit_of(ar), at);
        if (at >= 0)
            expect_entries(ar, uint32_t(at));
        EXPECT_EQ(close(ar), 0);
    }
};

TEST_P(PowerCut, reopens_at_the_last_commit_or_the_one_in_flight) {
    const layout &l = std::get<0>(GetParam());
    const cut_kind kind = std::get<1>(GetParam()).kind;
    // Random pieces: a few draws at every call.
    const uint32_t seeds = kind == cut_kind::pieces ? 3 : 1;
    uint64_t runs = 0;
    for (uint64_t k = 1;; k++) {
        bool cut = false;
        for (uint32_t seed = 0; seed < seeds && !HasFailure(); seed++) {
            name_ = next_name("power");
            outcome o;
            co([&] { o = write(l, kind, k, seed); });
            if (!o.cut)
                break;  // past the writer's last storage call
            cut = true;
            co([&] { check(l, o, k); });
            runs++;
        }
        if (!cut || HasFailure())
            break;
    }
    EXPECT_GE(runs, 2u * kCommits) << "every commit was cut several times";
}

// Commit infos that an older writer (header and commit info in one write
// and one sync) could leave: the newest header never reached storage, in one
// volume or in a volume before its commit info's. The open passes over its
// commit info, says so, and opens at the commit before; a writable open cuts
// the tail off and the archive goes on.
class PowerCutFallback : public PowerCutBase {
protected:
    // Zeroes [offset, offset + len) of the archive's linear space through
    // the volumes of `ar`.
    void zero_range(archive *ar, uint64_t offset, uint64_t len) {
        ar_io_dir *dir = tb_->open_root();
        while (len) {
            ar_volume *v = vol_find(&ar->io, offset);
            uint64_t n = vol_io_bytes64(&ar->io, v, len, offset);
            char *vname = vol_file_name(name_.c_str(), v->index);
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_dir_open_file(dir, vname, AR_O_RDWR, &f, nullptr), 0) << vname;
            evl_free(vname);
            std::string zeros(n, '\0');
            EXPECT_EQ(ar_io_file_pwrite(f, 0, zeros.data(), uint32_t(n), offset - v->start, nullptr), int64_t(n));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
            offset += n;
            len -= n;
        }
        ar_io_dir_put(dir);
    }
};

TEST_F(PowerCutFallback, newest_header_missing) {
    for (uint64_t split : {uint64_t(0), uint64_t(24 * 1024)}) {
        SCOPED_TRACE(split);
        name_ = next_name("fallback");
        co([&] {
            archive *ar = alloc();
            if (split) {
                ASSERT_EQ(ar_io_set_split_size(&ar->io, split), 0);
            }
            ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE), 0);
            for (uint32_t i = 0; i <= 3; i++) {
                ASSERT_EQ(change(ar, i), 0);
                ASSERT_EQ(archive_commit(ar), 0);
            }
            ASSERT_EQ(close(ar), 0);

            ar = alloc();
            ASSERT_EQ(open(ar, AR_MODE_READONLY), 0);
            ASSERT_EQ(commit_of(ar), 3);
            uint64_t hdr = ar->cur_hdr_offs, ci = ar->last_ci_offs;
            uint32_t size = ar->cur_hdr_size;
            if (split) {
                ASSERT_LT(ar->prev_ci_offs, ci);
                EXPECT_LT(vol_find(&ar->io, ar->prev_ci_offs)->index, vol_find(&ar->io, ci)->index)
                    << "the commit before lies in an earlier volume";
            }
            zero_range(ar, hdr, size);
            EXPECT_EQ(close(ar), 0);
            ar_reset_global_page_cache();

            for (uint32_t mode : {uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)}) {
                SCOPED_TRACE(mode);
                log_.clear();
                ar = alloc();
                ASSERT_EQ(open(ar, mode), 0);
                EXPECT_EQ(log_.count("skipping commit info at ", EVL_LOG_WARN), 1u);
                EXPECT_EQ(log_.count("its header " + std::to_string(size) + "@" + std::to_string(hdr) +
                                         (split ? " in vol:" : " is damaged")),
                          1u);
                EXPECT_EQ(commit_of(ar), 2);
                expect_entries(ar, 2);
                if (mode == AR_MODE_APPEND) {
                    ASSERT_EQ(change(ar, 3), 0);
                    EXPECT_EQ(archive_commit(ar), 0);
                }
                EXPECT_EQ(close(ar), 0);
            }
            ar = alloc();
            ASSERT_EQ(open(ar, AR_MODE_READONLY), 0);
            EXPECT_EQ(log_.count("skipping commit info at "), 1u) << "the damaged tail is gone";
            EXPECT_EQ(commit_of(ar), 3);
            expect_entries(ar, 3);
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// A commit in rewrite mode rewrites the last commit-info page in place, over
// the only pointer to the commit before. A write of that page cut short
// inside its record leaves the first k bytes new and the rest old; the
// headers of both commits were synced before it. The open must land on one
// of the two commits with every value intact, or (a torn header pointer
// that leads to no verifying header) refuse with -5003, never crash and
// never go further back.
class PowerCutTornCi : public PowerCutFallback {
protected:
    static constexpr uint64_t kHolePages = AR_SPACE_MIN_CACHED_EXT;

    struct image {
        uint64_t ci = 0;      // the rewritten commit info's offset
        uint32_t commit = 0;  // the commit that rewrote it
        std::string before, after;  // its page before and after
    };

    std::string read_page(uint64_t offset) {
        ar_io_dir *dir = tb_->open_root();
        char *vname = vol_file_name(name_.c_str(), 0);
        ar_io_file *f = nullptr;
        std::string page(AR_PAGE_SIZE, '\0');
        EXPECT_EQ(ar_io_dir_open_file(dir, vname, AR_O_RDWR, &f, nullptr), 0) << vname;
        evl_free(vname);
        if (f) {
            EXPECT_EQ(ar_io_file_pread(f, page.data(), AR_PAGE_SIZE, offset, nullptr), int64_t(AR_PAGE_SIZE));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        ar_io_dir_put(dir);
        return page;
    }

    void write_bytes(uint64_t offset, const std::string &bytes) {
        ar_io_dir *dir = tb_->open_root();
        char *vname = vol_file_name(name_.c_str(), 0);
        ar_io_file *f = nullptr;
        EXPECT_EQ(ar_io_dir_open_file(dir, vname, AR_O_RDWR, &f, nullptr), 0) << vname;
        evl_free(vname);
        if (f) {
            EXPECT_EQ(ar_io_file_pwrite(f, 0, bytes.data(), uint32_t(bytes.size()), offset, nullptr),
                      int64_t(bytes.size()));
            EXPECT_EQ(ar_io_file_close(f, nullptr), 0);
        }
        ar_io_dir_put(dir);
    }

    // Commits in rewrite mode until a commit rewrites the commit info of the
    // one before in place; the power goes off right after it.
    image write() {
        image img;
        archive *ar = alloc();
        tb_->crash_track();
        EXPECT_EQ(open(ar, AR_MODE_REWRITE | AR_MODE_CREATE), 0);
        EXPECT_EQ(archive_set_reuse_delay(ar, 0), 0);
        // Pages taken after the first commit and freed after the second: a
        // later header reuses them, below the last commit info.
        uint64_t hole = 0;
        uint64_t last = AR_OFFS_NONE;
        for (uint32_t i = 0; i < 8 && !img.commit; i++) {
            if (i == 1 || i == 2) {
                evl_co_mutex_lock(&ar->space.write_lock);
                EXPECT_EQ(i == 1 ? ar_space_allocate_tail(ar, kHolePages, &hole) : ar_space_free(ar, hole, kHolePages),
                          0);
                evl_co_mutex_unlock(&ar->space.write_lock);
            }
            EXPECT_EQ(change(ar, i), 0);
            EXPECT_EQ(archive_commit(ar), 0);
            std::string page = read_page(ar->last_ci_offs);
            if (ar->last_ci_offs == last) {
                img = {last, i, img.after, page};
            } else {
                img.after = page;
                last = ar->last_ci_offs;
            }
        }
        EXPECT_NE(img.commit, 0u) << "no commit rewrote its commit info in place";
        tb_->cut_power_at(1);
        archive_close(ar, nullptr);
        archive_free(ar);
        ar_reset_global_page_cache();
        tb_->restore_after_cut({test_cut_data::keep, false, 0});
        return img;
    }
};

TEST_F(PowerCutTornCi, inplace_rewrite_torn_at_every_byte) {
    constexpr uint32_t kRecordEnd = AR_PAGE_HDR_SIZE + 160;
    uint32_t at_before = 0, at_after = 0, refused = 0;
    for (uint32_t k = 0; k <= kRecordEnd && !HasFailure(); k++) {
        SCOPED_TRACE(testing::Message() << "torn after " << k << " bytes");
        name_ = next_name("torn");
        co([&] {
            image img = write();
            ASSERT_NE(img.commit, 0u);
            std::string torn = img.after.substr(0, k) + img.before.substr(k);
            write_bytes(img.ci, torn);
            // Neither the old nor the new record: it must be recovered.
            bool damaged = torn.compare(AR_PAGE_HDR_SIZE, 160, img.before, AR_PAGE_HDR_SIZE, 160) != 0 &&
                           torn.compare(AR_PAGE_HDR_SIZE, 160, img.after, AR_PAGE_HDR_SIZE, 160) != 0;
            log_.clear();
            archive *ar = alloc();
            int r = open(ar, AR_MODE_REWRITE);
            if (r == AR_E_CORRUPTED) {
                // The header pointer itself is torn.
                EXPECT_TRUE(damaged);
                EXPECT_GE(log_.count("skipping damaged commit info at "), 1u);
                refused++;
                archive_free(ar);
                return;
            }
            ASSERT_EQ(r, 0);
            int at = commit_of(ar);
            ASSERT_TRUE(at == int(img.commit) - 1 || at == int(img.commit)) << "at commit " << at;
            (at == int(img.commit) ? at_after : at_before)++;
            EXPECT_EQ(log_.count("is torn: recovered it from its header", EVL_LOG_WARN), damaged ? 1u : 0u);
            expect_entries(ar, uint32_t(at));
            ASSERT_EQ(archive_set_meta(ar, AR_META_DISPLAY_NAME, "after the tear"), 0);
            EXPECT_EQ(archive_commit(ar), 0);
            EXPECT_EQ(close(ar), 0);

            ar = alloc();
            ASSERT_EQ(open(ar, AR_MODE_READONLY), 0);
            EXPECT_STREQ(archive_get_meta(ar, AR_META_DISPLAY_NAME), "after the tear");
            EXPECT_EQ(commit_of(ar), at);
            expect_entries(ar, uint32_t(at));
            EXPECT_EQ(close(ar), 0);
        });
    }
    printf("torn commit info: %u at the commit before, %u at the rewriting one, %u refused\n", at_before, at_after,
           refused);
    EXPECT_GT(at_before, 0u);
    EXPECT_GT(at_after, 0u);
}

std::string case_name(const testing::TestParamInfo<std::tuple<layout, cut_case>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(PowerCutOn, PowerCut, testing::Combine(testing::ValuesIn(kLayouts), testing::ValuesIn(kCuts)),
                         case_name);

}  // namespace
