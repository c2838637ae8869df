// The data map's range view: the newest extent winning each byte, holes,
// the look-back of one maximum extent length, slice ranges, stop offsets,
// retired extents reported once and in batches, damaged stored extents, and
// a model test against a per-byte reference with merges between and during
// the walks.

#include "index/lsm_data_map.h"

#include <zepx/ar_error.h>

#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_merge_driver.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
constexpr uint64_t NONE = UINT64_MAX;

// An extent of stream `id` as a test writes it; `del` writes its tombstone
// after it.
struct X {
    uint64_t off;
    uint32_t len;
    uint32_t slice;
    uint64_t seq;
    bool del = false;
    uint64_t id = 7;
};

// Segment ids tell extents apart: derived from the key.
uint64_t seg_of(const dmap_ext &e) { return 1 + (e.offset * 131 + e.slice_id * 17 + e.seq) % 1000003; }

std::string num(uint64_t v) {
    if (v >= KiB && v % KiB == 0)
        return std::to_string(v / KiB) + "K";
    return std::to_string(v);
}

// "[S,T) slice.seq@extent offset" or "[S,T) hole".
std::string piece_str(const dmap_iter &v) {
    std::string s = "[" + num(v.offset) + "," + num(v.offset + v.len) + ") ";
    if (v.info.segment_id == 0)
        return s + "hole";
    return s + std::to_string(v.ext.slice_id) + "." + std::to_string(v.ext.seq) + "@" + num(v.ext.offset);
}

// "slice.seq@offset+len".
std::string ext_str(const dmap_ext &e) {
    return std::to_string(e.slice_id) + "." + std::to_string(e.seq) + "@" + num(e.offset) + "+" + num(e.len);
}

// Collects retired extents; optionally deletes each from the map (as the
// removal of invisible extents does) or fails at the nth call.
struct retired_log {
    std::vector<dmap_ext> exts;
    std::vector<uint32_t> queued_at_call;  // the view's queue length at each call
    const dmap_iter *view = nullptr;
    lsm_tree *del_from = nullptr;
    uint64_t fail_at = 0;  // 1-based call that returns -5005; 0: none

    static int cb(const dmap_ext *ext, const dmap_ext_info *info, void *ctx) {
        auto *r = static_cast<retired_log *>(ctx);
        EXPECT_EQ(info->segment_id, seg_of(*ext)) << "the value travels with its extent";
        r->exts.push_back(*ext);
        if (r->view)
            r->queued_at_call.push_back(r->view->nr_retired);
        if (r->fail_at && r->exts.size() == r->fail_at)
            return AR_E_IO;
        if (r->del_from)
            return lsm_dmap_del(r->del_from, ext);
        return 0;
    }

    std::vector<std::string> sorted() const {
        std::vector<std::string> out;
        for (const auto &e : exts)
            out.push_back(ext_str(e));
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Fixture: a runtime, an in-memory back end with an I/O object, and a page
// store writing through to it, so that disk levels are read back through
// the page cache.
class DmapView : public lsm_store_fixture {
protected:
    // Runs `fn` on a new data map with maximum extent length `max_len` (0:
    // the default) and merge threshold `base`, then finishes the map.
    int with_map(uint32_t max_len, uint64_t base, const std::function<int(lsm_tree *)> &fn) {
        return run([&] {
            lsm_desc d = make_desc("dmap", 'D');
            d.max_ext_len = max_len;
            return on_new_tree(
                &io_, d,
                [&](lsm_tree *t) {
                    lsm_set_merge_thresholds(t, base, 2);
                    int rc = fn(t);
                    EXPECT_EQ(lsm_merge_wait_all(t), 0);
                    EXPECT_EQ(t->open_iters, 0u);
                    return rc;
                },
                automerge::on, lsm_dmap_create);
        });
    }
};

// Releases a view on every way out of a scope.
struct view_guard {
    dmap_iter *v;
    ~view_guard() { lsm_dmap_iter_release(v); }
};

void put(lsm_tree *t, const X &x) {
    dmap_ext e = {x.id, x.off, x.len, x.slice, x.seq};
    dmap_ext_info info = {seg_of(e), uint16_t(x.off % 7)};
    ASSERT_EQ(lsm_dmap_add(t, &e, &info), 0) << ext_str(e);
    if (x.del) {
        ASSERT_EQ(lsm_dmap_del(t, &e), 0);
    }
}

// Moves every disk tree one level down and writes c0 as level 2, so that
// the extents written since the last call sit in a level of their own.
void own_level(lsm_tree *t) {
    for (uint32_t l = t->nr_levels; l-- > LSM_FIRST_DISK_LEVEL;)
        if (t->levels[l].root >= 0) {
            EXPECT_EQ(lsm_merge(t, l), 0);
        }
    EXPECT_EQ(lsm_merge(t, 0), 0);
}

struct view_opts {
    uint32_t lo = 0, hi = UINT32_MAX;
    uint64_t start = 0;
    uint64_t stop = NONE;
    bool fill = false;
    uint64_t end = NONE;
    size_t nr_pieces = 0;  // with fill: pieces to take
    bool callback = true;
};

// Walks a view and returns its pieces, or "error N" as the last element.
std::vector<std::string> walk(lsm_tree *t, const view_opts &o, retired_log *log) {
    dmap_iter v;
    lsm_dmap_iter_init(t, &v, 7, o.lo, o.hi);
    view_guard g{&v};
    v.stop = o.stop;
    v.fill_holes = o.fill;
    v.end = o.end;
    if (o.callback) {
        v.retired_fn = retired_log::cb;
        v.retired_ctx = log;
    }
    std::vector<std::string> out;
    int rc = lsm_dmap_lookup(&v, o.start);
    for (size_t n = 0; rc > 0; n++) {
        if (o.fill && n == o.nr_pieces)
            break;
        out.push_back(piece_str(v));
        if (v.info.segment_id == 0) {
            EXPECT_EQ(v.ext.offset, v.offset) << "a hole's extent is the piece";
            EXPECT_EQ(v.ext.len, v.len);
            EXPECT_EQ(v.ext.slice_id, 0u);
            EXPECT_EQ(v.ext.id, 7u);
        } else {
            EXPECT_EQ(v.info.segment_id, seg_of(v.ext));
            EXPECT_EQ(v.info.slot, v.ext.offset % 7);
            EXPECT_LE(v.ext.offset, v.offset);
            EXPECT_LE(v.offset + v.len, v.ext.offset + v.ext.len);
        }
        rc = lsm_dmap_lookup_next(&v);
    }
    if (rc < 0)
        out.push_back("error " + std::to_string(rc));
    return out;
}

struct view_case {
    const char *name;
    std::vector<X> exts;
    view_opts opts;
    std::vector<std::string> pieces;
    std::vector<std::string> retired;  // sorted
};

TEST_F(DmapView, Cases) {
    const view_case cases[] = {
        {"a newer slice covers an older extent",
         {{0, 100, 2, 1}, {10, 40, 1, 1}},
         {},
         {"[0,100) 2.1@0"},
         {"1.1@10+40"}},
        {"a newer extent inside an older one cuts it in three",
         {{0, 100, 1, 1}, {40, 20, 2, 1}},
         {},
         {"[0,40) 1.1@0", "[40,60) 2.1@40", "[60,100) 1.1@0"},
         {}},
        {"at one offset in one slice the higher sequence wins",
         {{0, 100, 3, 5}, {0, 100, 3, 9}, {0, 60, 3, 7}},
         {},
         {"[0,100) 3.9@0"},
         {"3.5@0+100", "3.7@0+60"}},
        {"an older sequence shows where nothing newer covers it",
         {{0, 100, 3, 9}, {50, 100, 3, 2}},
         {},
         {"[0,100) 3.9@0", "[100,150) 3.2@50"},
         {}},
        {"shadowed by a chain of newer extents",
         {{0, 10, 1, 1}, {0, 20, 2, 1}, {0, 30, 3, 1}, {25, 10, 1, 2}},
         {},
         {"[0,30) 3.1@0", "[30,35) 1.2@25"},
         {"1.1@0+10", "2.1@0+20"}},
        {"an extent that showed is not reported when later shadowed",
         {{0, 100, 1, 1}, {50, 100, 2, 1}},
         {},
         {"[0,50) 1.1@0", "[50,150) 2.1@50"},
         {}},
        {"a lookup looks back one maximum extent length",
         {{4 * MiB + 512 * KiB, uint32_t(MiB), 1, 1}, {4 * MiB, uint32_t(MiB), 1, 2}, {3 * MiB, uint32_t(MiB), 1, 3}},
         {.start = 5 * MiB},
         {"[5120K,5632K) 1.1@4608K"},
         {}},
        {"holes up to the end in pieces of at most M, then empty ones",
         {},
         {.fill = true, .end = 3 * MiB, .nr_pieces = 5},
         {"[0,1024K) hole", "[1024K,2048K) hole", "[2048K,3072K) hole", "[3072K,3072K) hole", "[3072K,3072K) hole"},
         {}},
        {"holes before, between and after extents",
         {{100, 50, 1, 1}, {200, 20, 1, 2}},
         {.fill = true, .end = 300, .nr_pieces = 6},
         {"[0,100) hole", "[100,150) 1.1@100", "[150,200) hole", "[200,220) 1.2@200", "[220,300) hole",
          "[300,300) hole"},
         {}},
        {"a hole lookup starts at the offset inside a gap",
         {{100, 50, 1, 1}},
         {.start = 60, .fill = true, .end = 120, .nr_pieces = 3},
         {"[60,100) hole", "[100,150) 1.1@100", "[150,150) hole"},
         {}},
        {"extents of slices outside the range neither show nor shadow nor retire",
         {{0, 100, 4, 1}, {0, 50, 1, 1}, {20, 40, 2, 1}, {40, 40, 3, 1}, {30, 5, 2, 0}},
         {.lo = 2, .hi = 3},
         {"[20,40) 2.1@20", "[40,80) 3.1@40"},
         {"2.0@30+5"}},
        {"a stop offset hides extents that begin at or past it and reports them at the end",
         {{0, 50, 1, 1}, {150, 10, 1, 2}, {90, 30, 1, 3}, {100, 10, 2, 1}, {200, 10, 5, 1}},
         {.lo = 1, .hi = 2, .stop = 100},
         {"[0,50) 1.1@0", "[90,120) 1.3@90"},
         {"1.2@150+10", "2.1@100+10"}},
        {"tombstones hide extents",
         {{0, 100, 2, 1, true}, {0, 100, 1, 1}, {20, 10, 3, 1, true}},
         {},
         {"[0,100) 1.1@0"},
         {}},
        {"other streams stay out",
         {{0, 100, 1, 1, false, 6}, {0, 100, 1, 1, false, 8}, {50, 10, 1, 2}},
         {},
         {"[50,60) 1.2@50"},
         {}},
        {"an empty view ends at once", {{0, 10, 1, 1, false, 8}}, {}, {}, {}},
    };
    for (const auto &c : cases) {
        for (int levels = 0; levels < 2; levels++) {
            SCOPED_TRACE(std::string(c.name) + (levels ? " (on disk)" : " (in memory)"));
            retired_log log;
            with_map(0, MiB, [&](lsm_tree *t) {
                for (const X &x : c.exts) {
                    put(t, x);
                    if (levels)
                        own_level(t);
                }
                EXPECT_EQ(walk(t, c.opts, &log), c.pieces);
                return 0;
            });
            EXPECT_EQ(log.sorted(), c.retired);
        }
    }
}

// Retired extents reach the callback in batches of 10000 while the walk
// goes on, and the rest when the view ends; a callback that deletes each
// one (while the view's iterator stands further on in the stream) leaves
// only the extents that showed.
TEST_F(DmapView, RetiredInBatches) {
    with_map(0, MiB, [&](lsm_tree *t) {
        const uint32_t n = 25000;  // shadowed 16-byte extents of slice 1
        const std::vector<std::string> pieces = {"[0,100000) 2.0@0", "[100000,200000) 2.1@100000",
                                                 "[200000,300000) 2.2@200000", "[300000,400000) 2.3@300000"};
        lsm_automerge_suspend(t);
        for (uint32_t i = 0; i < n; i++)
            put(t, {uint64_t(i) * 16, 16, 1, i});
        EXPECT_EQ(lsm_merge(t, 0), 0);
        for (uint32_t k = 0; k < 4; k++)
            put(t, {uint64_t(k) * 100000, 100000, 2, k});
        lsm_automerge_resume(t);

        retired_log log;
        dmap_iter v;
        log.view = &v;
        log.del_from = t;
        lsm_dmap_iter_init(t, &v, 7, 1, 2);
        view_guard g{&v};
        v.retired_fn = retired_log::cb;
        v.retired_ctx = &log;
        std::vector<std::string> got;
        std::vector<size_t> reported_before;  // callbacks made before each piece
        int rc = lsm_dmap_lookup(&v, 0);
        for (; rc > 0; rc = lsm_dmap_lookup_next(&v)) {
            got.push_back(piece_str(v));
            reported_before.push_back(log.exts.size());
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, pieces);
        EXPECT_EQ(reported_before, (std::vector<size_t>{0, 0, 10000, 10000})) << "drained as batches filled";

        EXPECT_EQ(log.exts.size(), n);
        for (uint32_t i = 0; i < n && i < log.exts.size() && !HasFailure(); i++) {
            EXPECT_EQ(log.exts[i].seq, i) << "in queue order";
            EXPECT_EQ(log.queued_at_call[i], i < 20000 ? 10000 - i % 10000 : 5000 - (i - 20000)) << i;
        }
        // Only the slice-2 extents are left.
        retired_log none;
        EXPECT_EQ(walk(t, {}, &none), pieces);
        EXPECT_TRUE(none.exts.empty());
        lsm_iter it;
        lsm_iter_init(t, &it);
        int keys = 0;
        for (rc = lsm_dmap_lookup_raw(&it, 7, 0); rc > 0; rc = lsm_lookup_next(&it))
            keys++;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(keys, 4);
        lsm_iter_release(&it);
        return 0;
    });
}

// A failing callback ends the walk with its error; the records still
// queued are freed by the release without further calls.
TEST_F(DmapView, CallbackErrorEndsTheWalk) {
    with_map(0, MiB, [&](lsm_tree *t) {
        for (uint32_t i = 0; i < 10; i++)
            put(t, {uint64_t(i) * 10, 10, 1, i});
        put(t, {0, 100, 2, 1});
        retired_log log;
        log.fail_at = 3;
        EXPECT_EQ(walk(t, {}, &log), (std::vector<std::string>{"[0,100) 2.1@0", "error -5005"}));
        EXPECT_EQ(log.exts.size(), 3u);
        return 0;
    });
}

// Damaged stored data gives -5003 with an error line instead of a wrong
// piece or a fatal check.
TEST_F(DmapView, DamagedStoredExtents) {
    struct row {
        const char *name;
        dmap_ext stored;   // written past lsm_dmap_add's checks
        uint32_t max_len;  // the tree's M, as a superblock read would set it
        uint64_t start;
        const char *line;
    };
    const row rows[] = {
        {"zero-length extent", {7, 40, 0, 1, 1}, 1000, 0, "bad extent 7:40+0"},
        {"extent longer than M", {7, 10, 100, 1, 1}, 50, 0, "bad extent 7:10+100"},
        {"extent past the offset space", {7, UINT64_MAX - 5, 10, 1, 1}, 1000, UINT64_MAX - 2, "bad extent"},
        {"maximum extent length 0", {7, 10, 10, 1, 1}, 0, 0, "bad maximum extent length 0"},
        {"maximum extent length over 24 bits", {7, 10, 10, 1, 1}, 0x1000000, 0, "bad maximum extent length"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture logs;
        with_map(1000, MiB, [&](lsm_tree *t) {
            uint8_t k[DMAP_EXT_ONDISK_SIZE], val[DMAP_EXT_INFO_ONDISK_SIZE] = {};
            EXPECT_EQ(dmap_ext2ondisk(k, &r.stored), 0);
            lsm_key key = {k, sizeof k, 0}, v = {val, sizeof val, 0};
            EXPECT_EQ(lsm_add(t, &key, &v), 0);
            t->max_ext_len = r.max_len;
            retired_log log;
            EXPECT_EQ(walk(t, {.start = r.start}, &log), std::vector<std::string>{"error -5003"});
            return 0;
        });
        EXPECT_GE(logs.count(r.line, EVL_LOG_ERR), 1u);
    }
}

// ===================== model =====================

struct model_cfg {
    const char *name;
    uint32_t max_len;  // M
    uint64_t span;     // extents begin below this offset
    uint32_t slices;
    uint32_t seed;
    uint32_t steps;
};

void PrintTo(const model_cfg &c, std::ostream *os) { *os << c.name; }

using ext_id = std::tuple<uint64_t, uint64_t, uint32_t, uint64_t>;  // id, offset, slice, seq

ext_id key_of(const dmap_ext &e) { return {e.id, e.offset, e.slice_id, e.seq}; }

// One run: the map, the extents it holds, and the random source.
class dmap_model {
public:
    dmap_model(const model_cfg &cfg, lsm_tree *t, ar_io *io) : cfg_(cfg), t_(t), io_(io), rng_(cfg.seed) {
        seq_.assign(cfg.slices + 1, 0);
    }

    static constexpr uint64_t ids[] = {1, 2, 0x123456789AB};

    uint64_t rnd(uint64_t n) { return n ? rng_() % n : 0; }

    void add() {
        dmap_ext e;
        e.id = ids[rnd(std::size(ids))];
        if (!live_.empty() && rnd(8) == 0) {
            // At the offset of an extent that exists.
            auto it = live_.begin();
            std::advance(it, rnd(std::min<size_t>(live_.size(), 64)));
            e.id = it->second.id;
            e.offset = it->second.offset;
        } else {
            e.offset = rnd(cfg_.span);
        }
        uint32_t r = uint32_t(rnd(10));
        e.len = r == 0 ? cfg_.max_len : r < 4 ? 1 + uint32_t(rnd(8)) : 1 + uint32_t(rnd(cfg_.max_len));
        e.slice_id = 1 + uint32_t(rnd(cfg_.slices));
        e.seq = ++seq_[e.slice_id] * 3;
        dmap_ext_info info = {seg_of(e), uint16_t(e.offset % 7)};
        ASSERT_EQ(lsm_dmap_add(t_, &e, &info), 0);
        live_[key_of(e)] = e;
    }

    void del() {
        if (live_.empty())
            return;
        auto it = live_.begin();
        std::advance(it, rnd(live_.size()));
        ASSERT_EQ(lsm_dmap_del(t_, &it->second), 0);
        live_.erase(it);
    }

    // Something between two steps of a view that leaves the map's contents
    // as they are.
    void disturb() {
        uint32_t r = uint32_t(rnd(10));
        if (r < 2)
            merges_.merge();
        else if (r < 4)
            merges_.let_run();
    }

    // The reference: per byte of stream `id` from 0 to the span + M, the
    // newest extent of slices lo..hi beginning before `stop`, or none.
    std::vector<const dmap_ext *> owners(uint64_t id, uint32_t lo, uint32_t hi, uint64_t stop) const {
        std::vector<const dmap_ext *> own(cfg_.span + cfg_.max_len, nullptr);
        for (const auto &[k, e] : live_) {
            if (e.id != id || e.slice_id < lo || e.slice_id > hi || e.offset >= stop)
                continue;
            for (uint64_t b = e.offset; b < e.offset + e.len; b++) {
                const dmap_ext *o = own[b];
                if (!o || std::tie(e.slice_id, e.seq) > std::tie(o->slice_id, o->seq))
                    own[b] = &e;
            }
        }
        return own;
    }

    // A view without hole filling, from `start`, checked byte by byte, and
    // its retired extents checked against the reference.
    void walk_data() {
        uint64_t id = ids[rnd(std::size(ids))];
        uint32_t lo = uint32_t(rnd(cfg_.slices + 1)), hi = lo + uint32_t(rnd(cfg_.slices + 1 - lo));
        uint64_t start = rnd(3) ? 0 : rnd(cfg_.span + cfg_.max_len);
        uint64_t stop = rnd(3) ? NONE : rnd(cfg_.span + cfg_.max_len);
        bool deleting = start == 0 && rnd(4) == 0;
        std::string ctx = "stream " + std::to_string(id) + " slices " + std::to_string(lo) + ".." +
                          std::to_string(hi) + " from " + std::to_string(start) +
                          (stop != NONE ? " stop " + std::to_string(stop) : "") + (deleting ? " deleting" : "");
        auto own = owners(id, lo, hi, stop);

        retired_log log;
        if (deleting)
            log.del_from = t_;
        lsm_dmap_iter_init(t_, &view_, id, lo, hi);
        view_guard g{&view_};
        view_.stop = stop;
        view_.retired_fn = retired_log::cb;
        view_.retired_ctx = &log;
        std::vector<bool> covered(own.size(), false);
        uint64_t prev_end = start;
        int rc = lsm_dmap_lookup(&view_, start);
        for (; rc > 0; rc = lsm_dmap_lookup_next(&view_)) {
            const dmap_iter &v = view_;
            ASSERT_GT(v.len, 0u) << ctx;
            ASSERT_GE(v.offset, prev_end) << ctx << ": pieces overlap or go back";
            ASSERT_LE(v.offset + v.len, own.size()) << ctx;
            ASSERT_EQ(v.ext.id, id) << ctx;
            ASSERT_EQ(v.info.segment_id, seg_of(v.ext)) << ctx;
            for (uint64_t b = v.offset; b < v.offset + v.len; b++) {
                ASSERT_TRUE(own[b]) << ctx << ": piece " << piece_str(v) << " over a hole at " << b;
                ASSERT_EQ(key_of(*own[b]), key_of(v.ext))
                    << ctx << ": byte " << b << " of piece " << piece_str(v) << " belongs to " << ext_str(*own[b]);
                ASSERT_EQ(own[b]->len, v.ext.len) << ctx;
                covered[b] = true;
            }
            prev_end = v.offset + v.len;
            note_levels();
            disturb();
        }
        ASSERT_EQ(rc, 0) << ctx;
        for (uint64_t b = start; b < own.size(); b++)
            ASSERT_TRUE(covered[b] || !own[b]) << ctx << ": byte " << b << " of " << ext_str(*own[b]) << " not shown";

        // Retired: never one that owns a byte of the walked range, never
        // twice; from 0 exactly the extents that own nothing, plus those at
        // or past the stop offset.
        std::map<ext_id, int> owns;  // bytes owned at or after the start
        for (uint64_t b = start; b < own.size(); b++)
            if (own[b])
                owns[key_of(*own[b])]++;
        std::map<ext_id, int> seen;
        for (const dmap_ext &e : log.exts) {
            ASSERT_EQ(++seen[key_of(e)], 1) << ctx << ": " << ext_str(e) << " reported twice";
            ASSERT_TRUE(live_.count(key_of(e))) << ctx << ": " << ext_str(e) << " is not in the map";
            ASSERT_EQ(e.id, id) << ctx;
            ASSERT_TRUE(e.slice_id >= lo && e.slice_id <= hi) << ctx << ": " << ext_str(e);
            ASSERT_FALSE(owns.count(key_of(e))) << ctx << ": " << ext_str(e) << " reported but visible";
        }
        for (const auto &[k, e] : live_) {
            if (e.id != id || e.slice_id < lo || e.slice_id > hi)
                continue;
            // Extents wholly before the start lie outside the walk.
            bool must = e.offset >= start && (e.offset >= stop || !owns.count(k));
            ASSERT_TRUE(!must || seen.count(k)) << ctx << ": " << ext_str(e) << " never reported";
        }
        if (deleting)
            for (const dmap_ext &e : log.exts)
                live_.erase(key_of(e));
    }

    // A view with hole filling whose end moves on whenever a piece reaches
    // it, as a stream read does: contiguous pieces, holes of at most M.
    void walk_holes() {
        uint64_t id = ids[rnd(std::size(ids))];
        uint32_t lo = uint32_t(rnd(cfg_.slices + 1)), hi = lo + uint32_t(rnd(cfg_.slices + 1 - lo));
        uint64_t limit = cfg_.span + cfg_.max_len;
        uint64_t start = rnd(2) ? 0 : rnd(limit);
        std::string ctx = "holes of stream " + std::to_string(id) + " slices " + std::to_string(lo) + ".." +
                          std::to_string(hi) + " from " + std::to_string(start);
        auto own = owners(id, lo, hi, NONE);

        lsm_dmap_iter_init(t_, &view_, id, lo, hi);
        view_guard g{&view_};
        view_.fill_holes = 1;
        view_.end = start + 1 + rnd(3 * cfg_.max_len);
        uint64_t at = start;
        int rc = lsm_dmap_lookup(&view_, start);
        for (;;) {
            ASSERT_EQ(rc, 1) << ctx;
            const dmap_iter &v = view_;
            ASSERT_EQ(v.offset, at) << ctx << ": pieces not contiguous";
            if (v.offset >= v.end && v.info.segment_id == 0) {
                // The end reached: the caller moves it on, as a stream read does.
                ASSERT_EQ(v.len, 0u) << ctx << ": a hole past the end must be empty";
                if (v.offset >= limit)
                    break;
                view_.end = v.offset + 1 + rnd(3 * cfg_.max_len);
                rc = lsm_dmap_lookup_next(&view_);
                continue;
            }
            ASSERT_GT(v.len, 0u) << ctx;
            if (v.info.segment_id == 0) {
                ASSERT_LE(v.len, cfg_.max_len) << ctx;
                ASSERT_LE(v.offset + v.len, v.end) << ctx << ": a hole past the end";
                ASSERT_EQ(v.ext.offset, v.offset) << ctx;
                ASSERT_EQ(v.ext.len, v.len) << ctx;
                for (uint64_t b = v.offset; b < v.offset + v.len && b < own.size(); b++)
                    ASSERT_FALSE(own[b]) << ctx << ": hole " << piece_str(v) << " over " << ext_str(*own[b]);
            } else {
                for (uint64_t b = v.offset; b < v.offset + v.len; b++) {
                    ASSERT_TRUE(b < own.size() && own[b]) << ctx << ": piece " << piece_str(v) << " over a hole";
                    ASSERT_EQ(key_of(*own[b]), key_of(v.ext)) << ctx << ": byte " << b << " of " << piece_str(v);
                }
            }
            at = v.offset + v.len;
            disturb();
            rc = lsm_dmap_lookup_next(&view_);
        }
    }

    // The end of the extent with the greatest offset, among slices >= min.
    void end_offs() {
        uint64_t id = ids[rnd(std::size(ids))];
        uint32_t min = uint32_t(rnd(cfg_.slices + 2));
        const dmap_ext *best = nullptr;
        for (const auto &[k, e] : live_)
            if (e.id == id && e.slice_id >= min &&
                (!best || e.offset > best->offset ||
                 (e.offset == best->offset && std::tie(e.slice_id, e.seq) < std::tie(best->slice_id, best->seq))))
                best = &e;
        uint64_t end = 1;
        ASSERT_EQ(lsm_dmap_end_offs(t_, id, min, &end), 0);
        ASSERT_EQ(end, best ? best->offset + best->len : 0) << "stream " << id << " slices from " << min;
    }

    void run() {
        for (uint32_t step = 0; step < cfg_.steps; step++) {
            uint64_t r = rnd(1000);
            if (r < 600)
                add();
            else if (r < 650)
                del();
            else if (r < 690)
                merges_.merge();
            else if (r < 720)
                merges_.let_run();
            else if (r < 725)
                merges_.drop_cache();
            else if (r < 840)
                walk_data();
            else if (r < 960)
                walk_holes();
            else
                end_offs();
            ASSERT_EQ(t_->error, 0) << "step " << step;
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << cfg_.name << ": first failure at step " << step;
                return;
            }
        }
    }

    // Levels holding extents (memory and disk) while a view walks: the most
    // seen at once.
    void note_levels() {
        uint32_t n = (t_->c0.nr > 0) + (t_->c1.nr > 0);
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < t_->nr_levels; l++)
            n += t_->levels[l].root >= 0;
        max_levels_seen_ = std::max(max_levels_seen_, n);
    }
    uint32_t max_levels_seen() const { return max_levels_seen_; }

private:
    const model_cfg &cfg_;
    lsm_tree *t_;
    ar_io *io_;
    std::mt19937_64 rng_;
    lsm_merge_driver merges_{t_, io_, rng_};
    std::vector<uint64_t> seq_;
    std::map<ext_id, dmap_ext> live_;
    uint32_t max_levels_seen_ = 0;
    dmap_iter view_;  // reused from walk to walk
};

class DmapViewModel : public DmapView, public ::testing::WithParamInterface<model_cfg> {};

TEST_P(DmapViewModel, RandomRunMatchesPerByteReference) {
    const model_cfg &cfg = GetParam();
    with_map(cfg.max_len, 4096, [&](lsm_tree *t) {
        dmap_model m(cfg, t, &io_);
        m.run();
        EXPECT_GE(m.max_levels_seen(), 3u) << "views should walk extents of several levels";
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(DmapViewModel, DmapViewModel,
                         ::testing::Values(model_cfg{"short_extents", 16, 600, 4, 1, 2500},
                                           model_cfg{"m64", 64, 2000, 5, 2, 2500},
                                           model_cfg{"m256_dense", 256, 1500, 3, 3, 2500},
                                           model_cfg{"one_slice", 32, 800, 1, 4, 2000},
                                           model_cfg{"many_slices", 128, 3000, 9, 5, 2500}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
