// Chain starts on whole archives: the hidden base copy of a differential
// chain (items, data, hard links, segment references, dedup inside the
// window only, totals), the skip rules and their lines, the differential
// start without a usable full slice, and the refusal of a full slice whose
// user type is not full.
#include "content/archive_slice.h"

#include "core/archive.h"
#include "core/archive_lock.h"
#include "index/lsm.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_segment_map.h"
#include "io/archive_volume.h"
#include "support/open_archive_fixture.h"
#include "content/item_test_util.h"

#include <zepx/ar_error.h>
#include <zepx/ar_item.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

std::string random_data(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x);
    }
    return s;
}

void lowest_page(uint64_t first, uint32_t, void *arg) {
    auto *low = static_cast<uint64_t *>(arg);
    *low = std::min(*low, first);
}

class SliceChain : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "chain");
    }

    static void put(archive *ar, const std::string &name, const std::string &data) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_WRITE | AR_ITEM_CREATE, &item), 0) << name;
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        for (size_t off = 0; off < data.size(); off += 65536) {
            uint32_t len = uint32_t(std::min<size_t>(65536, data.size() - off));
            ASSERT_EQ(archive_stream_write(s, off, data.data() + off, len, 0), 0);
        }
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
    }

    // The item as of slice `sid`: its bytes, or "<absent>".
    static std::string get(archive *ar, const std::string &name, uint32_t sid) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        int r = archive_item_query(ar, &n, sid, &item);
        if (r <= 0)
            return r == 0 || r == AR_E_NOT_FOUND ? "<absent>" : "<error " + std::to_string(r) + ">";
        std::string out(archive_item_get_size(item), '\0');
        if (!out.empty()) {
            EXPECT_EQ(archive_item_read_simple(item, 0, 0, out.data(), uint32_t(out.size())), int(out.size()));
        }
        EXPECT_EQ(archive_item_close(item), 0);
        return out;
    }

    static ar_item_info info_of(archive *ar, const std::string &name, uint32_t sid) {
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(name);
        EXPECT_EQ(archive_item_query_info(ar, &n, sid, &info), 1) << name;
        return info;
    }

    // Segment ids of the extents of stream data id `id` written in slice
    // `sid` or before, one per extent.
    static std::vector<uint64_t> extent_segments(archive *ar, uint64_t id, uint32_t sid) {
        std::vector<uint64_t> out;
        for (const ext_rec &e : extents(ar, id))
            if (e.segment && e.slice <= sid)
                out.push_back(e.segment);
        return out;
    }

    static std::vector<uint64_t> item_segments(archive *ar, const std::string &name, uint32_t sid) {
        ar_item_info info = info_of(ar, name, sid);
        std::vector<uint64_t> out = extent_segments(ar, info.id, sid);
        ar_item_info_free(&info);
        return out;
    }

    // Reference counts of every segment.
    static std::map<uint64_t, uint32_t> refs(archive *ar) {
        std::map<uint64_t, uint32_t> out;
        lsm_iter it;
        lsm_iter_init(ar->segment_map, &it);
        lsm_key empty = {};
        for (int r = lsm_lookup_gt(&it, &empty, nullptr); r > 0; r = lsm_lookup_next(&it)) {
            ar_segment_info si;
            EXPECT_EQ(lsm_val2segment_info(&si, &it.val), 0);
            uint64_t id = 0;
            for (uint32_t i = 0; i < 8; i++)
                id = id << 8 | static_cast<const uint8_t *>(it.key.data)[i];
            out[id] = si.ref_count;
        }
        lsm_iter_release(&it);
        return out;
    }

    static void next(archive *ar, uint8_t type) {
        if (ar->cur_slice.sid) {
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        ASSERT_EQ(archive_slice_create(ar, type), 0);
    }
};

// A differential start over full slice 1 and inc slice 2: a hidden slice
// holding every item of slice 1 (hard links as links), finished at once and
// committed; reference counts up by exactly the copied extents; the inc
// slice created next has user type diff and deduplicates against the base
// but not against what slice 2 wrote (outside the window).
TEST_F(SliceChain, DiffStartCopiesTheFullSlice) {
    co([&] {
        archive *ar = writable(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        const std::string a = random_data(300000, 1), b = random_data(70000, 2), c = random_data(90000, 3),
                          d = random_data(200000, 4);
        put(ar, "a", a);
        put(ar, "b", b);
        put(ar, "c", c);
        const std::string c_text = "c", c2_text = "c2";
        ar_name c_name = nm(c_text), c2_name = nm(c2_text);
        ASSERT_EQ(archive_item_link(ar, &c2_name, &c_name), 0);
        put(ar, "small", "x");
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ar_slice_info full = ar->last_slice;
        next(ar, AR_SLICE_INC);
        put(ar, "d", d);
        put(ar, "a", random_data(1000, 5));  // a newer version, not copied
        ASSERT_EQ(archive_slice_finish(ar), 0);
        for (lsm_tree *t : {ar->name_map, ar->nlink_map, ar->data_map, ar->segment_map, ar->slice_map,
                            ar->dedup_map})
            ASSERT_EQ(lsm_merge(t, 0), 0);  // to disk levels, before the chain start
        ASSERT_EQ(archive_commit(ar), 0);

        std::map<uint64_t, uint32_t> want = refs(ar);
        for (const char *name : {"a", "b", "c", "small"})
            for (uint64_t s : item_segments(ar, name, 1))
                want[s]++;
        uint64_t user = ar->user_bytes, compr = ar->compressed_bytes, seq = ar->next_hdr_commit_seq;
        log_.clear();

        ASSERT_EQ(archive_slice_start_chain(ar, AR_SLICE_DIFF), 0);

        EXPECT_EQ(ar->cur_slice.sid, 0u) << "the base copy is finished at once";
        const ar_slice_info copy = ar->last_slice;
        EXPECT_EQ(copy.sid, 3u);
        EXPECT_EQ(copy.type, AR_SLICE_DIFF);
        EXPECT_EQ(copy.base_full_sid, 1u);
        EXPECT_TRUE(copy.complete);
        EXPECT_EQ(copy.items_added, full.items_added);
        EXPECT_EQ(copy.items_changed, full.items_changed);
        EXPECT_EQ(copy.user_size, a.size() + b.size() + c.size() + 1);
        EXPECT_EQ(ar->user_bytes - user, copy.user_size);
        EXPECT_EQ(ar->compressed_bytes - compr, copy.compr_size);
        EXPECT_GT(ar->next_hdr_commit_seq, seq);
        EXPECT_EQ(log_.count("commit: type=start_chain: finished"), 1u);
        EXPECT_EQ(log_.count("diff chain: will use f/f::1:"), 1u);
        EXPECT_EQ(log_.count("diff chain: added=4 user_size="), 1u) << "c2 came with c";
        std::map<uint64_t, uint32_t> got = refs(ar);
        EXPECT_TRUE(got == want) << "one reference more per copied extent";
        for (auto [id, n] : want)
            if (got[id] != n)
                ADD_FAILURE() << "segment " << id << " refs " << got[id] << " want " << n;

        // The maps' trees lie after the chain start: their old pages and
        // the volumes before it can be given back.
        ASSERT_GT(ar->chain_start_pg, 0u);
        uint32_t levels = 0;
        for (lsm_tree *t : {ar->name_map, ar->nlink_map, ar->data_map, ar->segment_map, ar->slice_map,
                            ar->dedup_map, ar->unused_map}) {
            for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t->nr_levels; l++) {
                lsm_iter it;
                uint64_t lowest = UINT64_MAX;
                lsm_iter_init_ex(t, &it, l, l, 0, lowest_page, &lowest);
                lsm_key empty = {};
                for (int r = lsm_lookup_gt(&it, &empty, nullptr); r > 0; r = lsm_lookup_next(&it)) {
                }
                lsm_iter_release(&it);
                if (lowest != UINT64_MAX) {
                    EXPECT_GE(lowest, ar->chain_start_pg) << t->name << " level " << l;
                    levels++;
                }
            }
        }
        EXPECT_GE(levels, 5u);  // the dedup map was emptied and refilled in memory

        // The copy shows the full slice's items, not slice 2's.
        EXPECT_EQ(get(ar, "a", 3), a);
        EXPECT_EQ(get(ar, "b", 3), b);
        EXPECT_EQ(get(ar, "c2", 3), c);
        EXPECT_EQ(get(ar, "d", 3), "<absent>");
        ar_item_info ci = info_of(ar, "c", 3), c2i = info_of(ar, "c2", 3);
        EXPECT_EQ(ci.id, c2i.id) << "still one item under two names";
        EXPECT_TRUE(ci.has_links);
        ar_item_info_free(&ci);
        ar_item_info_free(&c2i);

        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        EXPECT_EQ(ar->cur_slice.user_type, AR_SLICE_DIFF);
        EXPECT_EQ(ar->cur_slice.last_full_sid, 3u);
        EXPECT_EQ(get(ar, "b", 4), b) << "the differential sees the base";
        std::map<uint64_t, uint32_t> before = refs(ar);
        put(ar, "a-again", a);  // in the base: deduplicated
        put(ar, "d-again", d);  // written by slice 2: outside the window
        ASSERT_EQ(archive_slice_finish(ar), 0);
        std::vector<uint64_t> sa = item_segments(ar, "a-again", 4), sa0 = item_segments(ar, "a", 3);
        EXPECT_EQ(sa, sa0);
        std::vector<uint64_t> sd = item_segments(ar, "d-again", 4), sd0 = item_segments(ar, "d", 2);
        ASSERT_FALSE(sd.empty());
        for (uint64_t s : sd) {
            EXPECT_EQ(before.count(s), 0u) << "segment " << s << " is new";
            EXPECT_GT(s, ar->diff_begin_seg_id - 1);
        }
        EXPECT_EQ(get(ar, "d-again", 4), d);
        EXPECT_EQ(close(ar), 0);

        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(get(ar, "c", 4), c);
        EXPECT_EQ(get(ar, "a-again", 4), a);
        EXPECT_EQ(close(ar), 0);
    });
}

// A differential start that replaces an open inc slice: the totals grow by
// what the copy added only; the replaced slice's sizes, carried into the
// base copy, are counted once.
TEST_F(SliceChain, ReplacedOpenSliceCountedOnce) {
    co([&] {
        archive *ar = writable(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        const std::string a = random_data(150000, 7);
        put(ar, "a", a);
        next(ar, AR_SLICE_INC);
        put(ar, "b", random_data(20000, 8));
        next(ar, AR_SLICE_INC);
        put(ar, "open", random_data(50000, 9));
        ASSERT_EQ(archive_commit(ar), 0);  // its segments are written and counted
        uint64_t user = ar->user_bytes, compr = ar->compressed_bytes;

        ASSERT_EQ(archive_slice_start_chain(ar, AR_SLICE_DIFF), 0);

        const ar_slice_info copy = ar->last_slice;
        ar_slice_info open{};
        ASSERT_EQ(ar_slice_query(ar, 3, &open), 1);
        EXPECT_TRUE(open.deleted) << "replaced by the base copy";
        ASSERT_GT(open.user_size, 0u);
        ASSERT_EQ(copy.type, AR_SLICE_DIFF);
        EXPECT_EQ(copy.user_size, open.user_size + a.size()) << "carried sizes and the copy";
        EXPECT_EQ(ar->user_bytes, user + a.size());
        EXPECT_EQ(ar->compressed_bytes, compr + (copy.compr_size - open.compr_size));
        EXPECT_EQ(get(ar, "a", copy.sid), a);
        EXPECT_EQ(close(ar), 0);
    });
}

// The skip rules and what a skipped or started chain leaves, as a table:
// the line logged, the slices afterwards, whether a commit of type
// "start_chain" happened and whether a new volume began.
TEST_F(SliceChain, SkipRules) {
    struct row {
        const char *name;
        std::function<void(SliceChain *, archive *)> prepare;
        uint8_t type;
        int want;
        const char *line;
        uint32_t cur_sid;  // 0: none
        uint8_t cur_type, cur_user_type;
        bool started;
        bool new_volume;
    };
    auto finish = [](SliceChain *, archive *ar) { ASSERT_EQ(archive_slice_finish(ar), 0); };
    auto full_inc = [](SliceChain *, archive *ar) {
        next(ar, AR_SLICE_INC);
        ASSERT_EQ(archive_slice_finish(ar), 0);
    };
    auto diff_started = [](SliceChain *, archive *ar) {
        next(ar, AR_SLICE_INC);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_start_chain(ar, AR_SLICE_DIFF), 0);
        ASSERT_EQ(ar->last_slice.type, AR_SLICE_DIFF);
    };
    const row rows[] = {
        {"full chain over the open full slice of this run", [](SliceChain *, archive *) {}, AR_SLICE_FULL, 0,
         "skip full chain create: no finished slice since 1, current=1 full:full", 1, 1, 1, false, false},
        {"diff chain over the open full slice of this run", [](SliceChain *, archive *) {}, AR_SLICE_DIFF, 0,
         "skip diff chain create: no finished slice since 1, current=1 full:full", 2, 1, 1, false, false},
        {"diff chain when the newest finished slice is full", finish, AR_SLICE_DIFF, 0,
         "skip diff chain create: last slice is full=1 full:full", 2, AR_SLICE_INC, AR_SLICE_DIFF, false, true},
        {"diff chain twice, nothing finished between", diff_started, AR_SLICE_DIFF, 0,
         "skip diff chain create: no finished slice since chain start 3, current=0 none:none", 4, AR_SLICE_INC,
         AR_SLICE_DIFF, false, false},
        {"diff chain twice over the open diff slice",
         [diff_started](SliceChain *t, archive *ar) {
             diff_started(t, ar);
             ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
         },
         AR_SLICE_DIFF, 0, "skip diff chain create: no finished slice since chain start 3, current=4 inc:diff", 4,
         AR_SLICE_INC, AR_SLICE_DIFF, false, false},
        {"full chain after finished slices", full_inc, AR_SLICE_FULL, 0, "archive_slice_start_chain_ex(type=full)", 3,
         AR_SLICE_FULL, AR_SLICE_FULL, true, true},
        {"diff chain after an inc slice", full_inc, AR_SLICE_DIFF, 0, "diff chain: added=0", 0, 0, 0, true, true},
        {"another chain type", finish, AR_SLICE_INC, AR_E_INVALID, "archive_slice_start_chain: bad chain type 2", 0, 0,
         0, false, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        open_store(store_kind::memory, "skip");
        co([&] {
            archive *ar = writable();
            ASSERT_NE(ar, nullptr);
            c.prepare(this, ar);
            if (HasFatalFailure())
                return;
            size_t vols = ar->io.vols.size();
            log_.clear();
            EXPECT_EQ(archive_slice_start_chain(ar, c.type), c.want);
            EXPECT_EQ(log_.count(c.line), 1u) << c.line;
            EXPECT_EQ(ar->cur_slice.sid, c.cur_sid);
            EXPECT_EQ(ar->cur_slice.type, c.cur_type);
            EXPECT_EQ(ar->cur_slice.user_type, c.cur_user_type);
            EXPECT_EQ(log_.count("commit: type=start_chain: finished"), c.started ? 1u : 0u);
            EXPECT_EQ(ar->io.vols.size() > vols, c.new_volume);
            if (c.new_volume) {
                EXPECT_EQ(ar->chain_start_pg, vol_last(&ar->io)->start / 4096);
            }
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// A differential start with no full slice it can copy: the new slice turns
// into an open full slice with a fresh dedup window. Either the full slice
// is marked deleted, or (records of older writers) its user type is not
// full.
TEST_F(SliceChain, DiffStartWithoutUsableFullSlice) {
    struct row {
        const char *name;
        bool mark_deleted;
        const char *line;
    } rows[] = {
        {"full slice deleted", true, "diff chain: base slice not found, creating full"},
        {"full slice of user type inc", false, "diff chain: full slice f/i::1:"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        open_store(store_kind::memory, "nobase");
        co([&] {
            archive *ar = writable();
            ASSERT_NE(ar, nullptr);
            put(ar, "a", "aaaa");
            ASSERT_EQ(archive_slice_finish(ar), 0);
            ar_slice_info full = ar->last_slice;
            next(ar, AR_SLICE_INC);
            ASSERT_EQ(archive_slice_finish(ar), 0);
            ar_transaction_start(ar);
            int r = c.mark_deleted ? ar_slice_mark_deleted(ar, &full)
                                   : ar_slice_update_type(ar, &full, AR_SLICE_FULL, AR_SLICE_INC);
            ar_transaction_finish(ar, r);
            ASSERT_EQ(r, 0);
            log_.clear();
            ASSERT_EQ(archive_slice_start_chain(ar, AR_SLICE_DIFF), 0);
            EXPECT_EQ(log_.count(c.line), 1u);
            EXPECT_EQ(log_.count("diff chain: base slice not found, creating full"), 1u);
            EXPECT_EQ(ar->cur_slice.sid, 3u);
            EXPECT_EQ(ar->cur_slice.type, AR_SLICE_FULL);
            EXPECT_EQ(ar->cur_slice.user_type, AR_SLICE_FULL);
            EXPECT_EQ(ar->full_begin_seg_id, ar->last_segment_id + 1);
            EXPECT_EQ(ar->diff_begin_seg_id, 0u);
            ar_slice_info rec{};
            ASSERT_EQ(ar_slice_query(ar, 3, &rec), 1);
            EXPECT_EQ(rec.type, AR_SLICE_FULL);
            put(ar, "b", "bbbb");
            ASSERT_EQ(archive_slice_finish(ar), 0);
            EXPECT_EQ(get(ar, "b", 3), "bbbb");
            EXPECT_EQ(get(ar, "a", 3), "<absent>") << "a full slice of its own";
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// keep_dedup (slice export) keeps the dedup map unless a copy is made,
// which needs it empty.
TEST_F(SliceChain, KeepDedup) {
    for (bool with_base : {true, false}) {
        SCOPED_TRACE(with_base ? "copy" : "no full slice");
        open_store(store_kind::memory, "keep");
        co([&] {
            archive *ar = writable(AR_COMPR_NONE, true);
            ASSERT_NE(ar, nullptr);
            put(ar, "a", random_data(100000, 11));
            ASSERT_EQ(archive_slice_finish(ar), 0);
            ar_slice_info full = ar->last_slice;
            next(ar, AR_SLICE_INC);
            put(ar, "b", random_data(100000, 12));
            ASSERT_EQ(archive_slice_finish(ar), 0);
            if (!with_base) {
                ar_transaction_start(ar);
                int r = ar_slice_mark_deleted(ar, &full);
                ar_transaction_finish(ar, r);
                ASSERT_EQ(r, 0);
            }
            ASSERT_GT(lsm_nonempty(ar->dedup_map), 0);
            log_.clear();
            ASSERT_EQ(archive_slice_start_chain_ex(ar, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, nullptr, 0, 1), 0);
            EXPECT_EQ(log_.count("diff chain: dedup map emptied for the copy"), with_base ? 1u : 0u);
            EXPECT_GT(lsm_nonempty(ar->dedup_map), 0) << "the copy's segments, or the kept map";
            if (with_base) {
                EXPECT_EQ(ar->last_slice.type, AR_SLICE_DIFF);
                EXPECT_EQ(get(ar, "a", ar->last_slice.sid), random_data(100000, 11));
            }
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// A full slice is a full backup: creating one with another user type is
// refused, so that no differential start meets it as a base.
TEST_F(SliceChain, FullSliceOfOtherUserTypeRefused) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        uint32_t next_sid = ar->next_slice_id;
        for (uint8_t user : {uint8_t(AR_SLICE_INC), uint8_t(AR_SLICE_DIFF), uint8_t(AR_SLICE_NONE)}) {
            log_.clear();
            EXPECT_EQ(archive_slice_create_ex(ar, AR_SLICE_FULL, user, 0, nullptr, 0), AR_E_INVALID);
            EXPECT_EQ(log_.count("archive_slice_create: bad type 1 or user type"), 1u);
        }
        EXPECT_EQ(ar->next_slice_id, next_sid);
        EXPECT_EQ(ar->cur_slice.sid, 0u);
        EXPECT_EQ(archive_slice_create_ex(ar, AR_SLICE_FULL, AR_SLICE_FULL, 0, nullptr, 0), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
