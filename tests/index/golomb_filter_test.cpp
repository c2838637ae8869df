// Per-level Golomb filters of the dedup map: sizing and item counting,
// no false negatives over seeded random runs against a model, the rate at
// which absent keys pass, filters of merges that keep nothing, moves, empty
// levels, large sets in chunks, the header records (layout, round trip,
// rejected items, JSON), loading failures, the table's version gate, page
// cache charges, and conservation of space on the page store.

#include "index/lsm_golomb.h"

#include <zepx/ar_error.h>
#include <zepx/archive.h>
#include <zepx/page.h>

#include "core/archive.h"
#include "core/archive_maps.h"
#include "index/dedup_map.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/be_codec.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "support/lsm_store_fixture.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Five bytes of a digest make the 40-bit prefix that the map and its filters work on; random
// 64-bit values are cut down to that range with this mask.
constexpr uint64_t PREFIX_MASK = (1ull << 40) - 1;

using digest = std::array<uint8_t, 20>;

// A digest whose first 5 bytes are `prefix`; the rest varies with `salt`
// and plays no part in the map.
digest dg(uint64_t prefix, uint64_t salt = 0) {
    // Big-endian, so byte order and number order agree: prefix 0x123456789A gives the bytes 12 34
    // 56 78 9A.
    digest d;
    for (int i = 0; i < 5; i++)
        d[size_t(i)] = uint8_t(prefix >> (8 * (4 - i)));
    // The product is cut to one byte, so salts that differ by a multiple of 256 give the same
    // digest.
    for (size_t i = 5; i < d.size(); i++)
        d[i] = uint8_t(salt * 31 + i);
    return d;
}

// The value a filter of (limit, shift) stores for a prefix.
uint64_t filter_value(uint64_t prefix, uint64_t limit, uint32_t shift) { return (prefix * limit) >> shift; }

// The filter table starts at the first disk level, so level 2 is entry 0. Do not call it for
// levels 0 and 1: the unsigned subtraction would wrap and index outside the table.
lsm_golomb_level *rec(lsm_tree *t, uint32_t level) { return &t->golomb->levels[level - LSM_FIRST_DISK_LEVEL]; }

// Header item 12 records, built field by field.
struct rec_spec {
    // Counted from the first disk level, so 0 stands for level 2 and 3 for level 5.
    uint8_t level;
    uint8_t shift;
    uint64_t size, limit, nr;
    std::vector<std::pair<uint64_t, uint32_t>> exts;
    int64_t nr_exts = -1;  // stored extent count; -1: exts.size()
};

// Turns the records into the bytes of a header item. It checks nothing, so that tests can also
// build items the loader has to refuse.
std::vector<uint8_t> encode(const std::vector<rec_spec> &recs) {
    std::vector<uint8_t> out;
    for (const rec_spec &r : recs) {
        // The fixed part is 1 + 1 + 8 + 8 + 8 + 4 = 30 bytes, followed by 12 bytes for each
        // extent. A record with two extents therefore takes 54 bytes.
        uint8_t b[30];
        b[0] = r.level;
        b[1] = r.shift;
        be64_put(b + 2, r.size);
        be64_put(b + 10, r.limit);
        be64_put(b + 18, r.nr);
        // A count set by hand goes in as it is, even when it disagrees with the extents that
        // follow; that is how a record claims more extents than the item holds.
        be32_put(b + 26, uint32_t(r.nr_exts < 0 ? int64_t(r.exts.size()) : r.nr_exts));
        out.insert(out.end(), b, b + 30);
        for (auto [first, count] : r.exts) {
            uint8_t e[12];
            be64_put(e, first);
            be32_put(e + 8, count);
            out.insert(out.end(), e, e + 12);
        }
    }
    return out;
}

// Takes the length before pulling, so the vector receives the whole content. The queue itself
// stays with the caller, who still has to finish it.
std::vector<uint8_t> drain(bufqueue *q) {
    std::vector<uint8_t> out(bufqueue_len(q));
    bufqueue_pull(q, out.data(), out.size());
    return out;
}

// Helpers for dedup maps with filters on the fixture's page store. Tests build levels with
// explicit merges, then compare the filter table in t->golomb with the trees, the store's page
// counters and the log. Filter pages join the set of reachable pages, so that space checks cover
// them as well as the trees.
class GolombFilter : public lsm_store_fixture {
protected:
    lsm_desc desc() { return make_desc("dedup", DEDUP_MAP_TAG); }

    // A dedup map on the fixture's I/O object, automerge suspended unless
    // asked for; finished afterwards. Runs inside a coroutine.
    lsm_tree *make_map(bool automerge = false) {
        lsm_desc d = desc();
        // The version passed here is what gives the map a filter table. rec() and filter_pages()
        // follow t->golomb without a check, so they need a map made this way.
        lsm_tree *t = dedup_map_create(&io_, &d, LSM_GOLOMB_VERSION, false);
        if (!automerge)
            lsm_automerge_suspend(t);
        return t;
    }
    // A failed ASSERT inside fn returns from fn only, so the map is still finished. Code after
    // with_map runs in either case.
    void with_map(const std::function<void(lsm_tree *)> &fn, bool automerge = false) {
        co([&] {
            lsm_tree *t = make_map(automerge);
            fn(t);
            dedup_map_fini(t);
        });
    }

    // An archive object whose dedup map is `t` (file id 7).
    static archive *archive_for(lsm_tree *t) {
        archive *ar = archive_alloc();
        EXPECT_NE(ar, nullptr);
        // The loader's messages name the archive by this id, which is why the expected log lines
        // begin with "ar#7".
        archive_set_file_id(ar, 7);
        // The map is only lent to the archive; archive_done() takes it back before the archive is
        // freed.
        ar->dedup_map = t;
        return ar;
    }
    static void archive_done(archive *ar) {
        // Detach before freeing: the caller goes on using the map and finishes it itself.
        ar->dedup_map = nullptr;
        archive_free(ar);
    }

    static void add(lsm_tree *t, uint64_t prefix, uint64_t id) {
        // The id doubles as salt, so two ids under one prefix normally come from digests that
        // differ after byte 5, as two different chunks would.
        digest d = dg(prefix, id);
        ASSERT_EQ(dedup_map_add(t, d.data(), id), 0);
    }

    // The ids recorded for a prefix, through a prefix lookup.
    static std::vector<uint32_t> ids(dedup_map_iter *it, uint64_t prefix) {
        std::vector<uint32_t> out;
        // The salt is independent of the one used when adding, so a match shows that the bytes
        // after the prefix are ignored.
        digest d = dg(prefix, 99);
        // A positive result means an entry was found, 0 ends the run and a negative value is an
        // error. The loop stops on both of the latter, and the check after it tells them apart.
        int rc = dedup_map_lookup_ge(it, d.data());
        for (; rc > 0; rc = dedup_map_lookup_next(it))
            out.push_back(uint32_t(it->id));
        EXPECT_EQ(rc, 0);
        return out;
    }
    static std::vector<uint32_t> ids(lsm_tree *t, uint64_t prefix) {
        dedup_map_iter it;
        dedup_map_iter_init(t, &it);
        std::vector<uint32_t> out = ids(&it, prefix);
        dedup_map_iter_release(&it);
        return out;
    }

    static std::set<uint64_t> filter_pages(lsm_tree *t) {
        // Insertion into the set doubles as a check: a page listed by two extents, of one level or
        // of two, fails the test. Empty records have no extents and add nothing.
        std::set<uint64_t> pages;
        for (const lsm_golomb_level &r : t->golomb->levels)
            for (uint32_t i = 0; i < r.exts.nr; i++)
                for (uint32_t p = 0; p < r.exts.ext[i].count; p++)
                    EXPECT_TRUE(pages.insert(r.exts.ext[i].first + p).second);
        return pages;
    }
    // Pages of the trees of every disk level, and of their filters.
    std::set<uint64_t> reachable(lsm_tree *t) override {
        // The base class supplies the tree pages. A filter page that is already among them would
        // have two owners and be freed twice.
        std::set<uint64_t> pages = lsm_store_fixture::reachable(t);
        for (uint64_t p : filter_pages(t)) {
            EXPECT_TRUE(pages.insert(p).second) << "filter page " << p << " also in a tree";
            EXPECT_EQ(store_.page(p)->type, AR_PAGE_TYPE_GOLOMB) << p;
        }
        return pages;
    }
    // Every disk level with a tree has a filter and none without; limits lie
    // in [2^23, 2^24).
    static void expect_filters_match_levels(lsm_tree *t) {
        for (uint32_t l = LSM_FIRST_DISK_LEVEL; l < LSM_MAX_LEVELS; l++) {
            const lsm_golomb_level *r = rec(t, l);
            // Levels at or above nr_levels count as having no tree, and the order of the test
            // keeps their entries from being read. Below that, a root of -1 marks an empty level.
            bool tree = l < t->nr_levels && t->levels[l].root >= 0;
            EXPECT_EQ(r->size != 0, tree) << "level " << l;
            EXPECT_EQ(r->exts.nr != 0, tree) << "level " << l;
            if (!tree)
                continue;
            // With the limit below 2^24 and the prefix below 2^40, their product stays below 2^64,
            // so computing a filter value cannot overflow.
            EXPECT_GE(r->limit, 1ull << 23) << l;
            EXPECT_LT(r->limit, 1ull << 24) << l;
            EXPECT_EQ(r->size % 8, 0u);
            uint64_t pages = 0;
            for (uint32_t i = 0; i < r->exts.nr; i++)
                pages += r->exts.ext[i].count;
            // A page carries 4088 bytes of the set, rounded up to whole pages: 8176 bytes fill two
            // pages, and 8184 bytes need a third.
            EXPECT_EQ(pages, (r->size + 4087) / 4088) << l;
        }
    }

    // Copies the superblock and the filter records of `from` into `to`, a
    // map just made: `to` then sees the same levels, with unloaded filters.
    void copy_map(lsm_tree *from, lsm_tree *to, const std::vector<uint8_t> *item = nullptr) {
        // Afterwards both maps refer to the same pages of the store. Only one of them may free
        // those pages; the tests finish the copy and leave cleaning to the source.
        uint32_t size = 0;
        uint8_t *image = nullptr;
        ASSERT_EQ(lsm_sb_create(from, &size, &image), 0);
        ASSERT_EQ(lsm_sb_read(to, image, size), 0);
        // lsm_sb_create() hands the image over to its caller.
        evl_free(image);
        std::vector<uint8_t> records;
        // A caller can supply its own records, for example damaged ones, while the tree levels
        // still come from the source map.
        if (item) {
            records = *item;
        } else {
            archive *a = archive_for(from);
            bufqueue q = {};
            lsm_golomb_sb2bq(a, &q);
            records = drain(&q);
            bufqueue_fini(&q);
            archive_done(a);
        }
        archive *b = archive_for(to);
        ASSERT_EQ(lsm_golomb_sb_load(b, records.data(), uint32_t(records.size())), 0);
        archive_done(b);
    }
};

// ---- Building ---------------------------------------------------------------------------------------------

TEST_F(GolombFilter, SmallMergeIsSizedForTheMinimumAndCountsDistinctValues) {
    log_capture logs;
    with_map([&](lsm_tree *t) {
        // Prefixes 0 and 1 share the value 0 (a first value of 0), two ids
        // share one prefix, and some prefixes differ only below the bits the
        // filter keeps.
        std::vector<std::pair<uint64_t, uint32_t>> keys = {{0, 1}, {1, 2}, {0x123456789A, 5}, {0x123456789A, 6},
                                                           {0x12345678FF, 7}, {PREFIX_MASK, 8}};
        // About a thousand entries stay far below the minimum size. The range for limit 2^23 and
        // shift 39 is 2^23 << 1 = 2^24 values, which at 256 values per entry is room for 65536
        // entries.
        std::mt19937_64 rng(5);
        for (int i = 0; i < 1000; i++)
            keys.push_back({rng() & PREFIX_MASK, uint32_t(i)});
        std::set<uint64_t> values;
        for (auto [prefix, id] : keys) {
            add(t, prefix, id);
            // At this limit and shift the value is prefix >> 16. 0x123456789A and 0x12345678FF
            // both give 0x123456 and are counted once; prefixes 0 and 1 both give 0.
            values.insert(filter_value(prefix, 1ull << 23, 39));
        }
        ASSERT_EQ(lsm_merge(t, 0), 0);
        const lsm_golomb_level *r = rec(t, 2);
        EXPECT_EQ(r->limit, 1ull << 23);
        EXPECT_EQ(r->hash_shift, 39u);
        // nr counts distinct values and not entries, so it is smaller than the number of keys
        // added here.
        EXPECT_EQ(r->nr, values.size());
        EXPECT_NE(r->index, nullptr) << "built by the merge, already loaded";
        expect_filters_match_levels(t);
        for (auto [prefix, id] : keys) {
            // The id is searched for rather than compared with the whole result, because a prefix
            // may hold several: 0x123456789A returns both 5 and 6.
            std::vector<uint32_t> found = ids(t, prefix);
            EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << std::hex << prefix;
        }
        expect_conserved(t);
        // The merge has to persist each page of the new filter exactly once.
        for (uint64_t p : filter_pages(t))
            EXPECT_EQ(store_.page(p)->persists, 1u);
    });
    EXPECT_EQ(logs.count("lsm#" + std::to_string(io_.nr) + ": dedup set 1-2 golomb filter 0x", 7), 1u);
    EXPECT_EQ(logs.count("limit=800000>>39 size=", 7), 1u);
    EXPECT_EQ(logs.count(" nr=", 7), 1u);
}

TEST_F(GolombFilter, NoFalseNegativesOverRandomRuns) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        with_map([&](lsm_tree *t) {
            // Low thresholds, together with automerge, make 18000 operations enough to build the
            // five levels expected at the end.
            lsm_set_merge_thresholds(t, 8192, 2);
            std::mt19937_64 rng(seed);
            std::vector<uint64_t> pool(1500);
            for (uint64_t &p : pool)
                p = rng() & PREFIX_MASK;
            pool[0] = 0;  // the value 0 and the top of the hash range
            pool[1] = PREFIX_MASK;
            // The ids lie at both ends of the 32-bit range and on both sides of the sign bit, so a
            // signed comparison anywhere would show up as a wrong order.
            const uint32_t id_choices[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
            // A prefix leaves the model together with its last id, so the presence of a key in the
            // model means that the map must find something.
            std::map<uint64_t, std::set<uint32_t>> model;

            auto check = [&] {
                // Waits for running merges first, so that trees and filters are compared in a
                // settled state.
                ASSERT_EQ(lsm_merge_wait_all(t), 0);
                expect_filters_match_levels(t);
                dedup_map_iter it;
                dedup_map_iter_init(t, &it);
                // The whole pool is looked up, including prefixes whose ids are all deleted; for
                // those an empty answer is expected. The model's set is sorted, so the ids must
                // also come back in ascending unsigned order.
                for (uint64_t prefix : pool) {
                    auto m = model.find(prefix);
                    std::vector<uint32_t> want;
                    if (m != model.end())
                        want.assign(m->second.begin(), m->second.end());
                    ASSERT_EQ(ids(&it, prefix), want) << std::hex << prefix;
                }
                // Random prefixes are almost certainly absent. Some still pass a filter by chance,
                // and the tree search must then turn them down.
                for (int i = 0; i < 200; i++) {
                    uint64_t absent = rng() & PREFIX_MASK;
                    if (!model.count(absent)) {
                        ASSERT_TRUE(ids(&it, absent).empty());
                    }
                }
                dedup_map_iter_release(&it);
            };

            // Out of 1000 draws, 700 add, 260 delete, 15 merge level 0, 15 merge one disk level, 9
            // merge all levels and 1 compares with the model. That makes about 18 comparisons per
            // run, besides the final one.
            for (int op = 0; op < 18000; op++) {
                uint64_t prefix = pool[rng() % pool.size()];
                uint32_t id = id_choices[rng() % 7];
                // A random salt means that a delete usually carries other trailing bytes than the
                // add it cancels, so the two must meet on prefix and id alone.
                digest d = dg(prefix, rng());
                uint32_t what = uint32_t(rng() % 1000);
                if (what < 700) {
                    ASSERT_EQ(dedup_map_add(t, d.data(), id), 0);
                    model[prefix].insert(id);
                } else if (what < 960) {
                    // Success is expected even when the entry does not exist, which happens often
                    // with random choices; the model is then left alone.
                    ASSERT_EQ(dedup_map_del(t, d.data(), id), 0);
                    auto m = model.find(prefix);
                    // The order of the conditions matters: erase() returns 1 only if the id was
                    // there, and only then can the removal have emptied the set.
                    if (m != model.end() && m->second.erase(id) && m->second.empty())
                        model.erase(m);
                } else if (what < 975) {
                    ASSERT_EQ(lsm_merge(t, 0), 0);
                } else if (what < 990) {
                    // The source level is drawn from 2 to top - 1; with five levels that is 2, 3
                    // or 4. Capping top at max_levels - 1 leaves a level below the source to merge
                    // into, and the test on top avoids a remainder by zero.
                    uint32_t top = std::min(t->nr_levels, t->max_levels - 1);
                    if (top > LSM_FIRST_DISK_LEVEL) {
                        ASSERT_EQ(lsm_merge(t, LSM_FIRST_DISK_LEVEL + uint32_t(rng() % (top - 2))), 0);
                    }
                } else if (what < 999) {
                    ASSERT_EQ(lsm_merge_all(t), 0);
                } else {
                    check();
                }
                // A fatal failure inside check() ends only that lambda, so it has to be looked for
                // here to stop the run.
                if (HasFatalFailure())
                    return;
            }
            check();
            EXPECT_GE(t->nr_levels, 5u) << "merges reached several levels";
            EXPECT_GT(t->golomb->nr_lookup, 0u);
            // Merges replace trees and filters, and the pages of the replaced ones must have gone
            // back to the store.
            EXPECT_GT(store_.pages_freed(), 0u);
            expect_conserved(t);
            // Dropping the map frees every tree and filter page.
            ASSERT_EQ(lsm_clean(t), 0);
            EXPECT_TRUE(reachable(t).empty());
            expect_conserved(t);
        }, true);
    }
}

TEST_F(GolombFilter, AbsentKeysPassAMergedLevelAboutOnceIn256) {
    with_map([&](lsm_tree *t) {
        std::mt19937_64 rng(11);
        std::set<uint64_t> present;
        // The first call leaves its entries in level 3 by a move. The second merges new entries
        // with them, so level 3 ends up with one filter built from both batches.
        auto batch = [&] {
            for (int i = 0; i < 70000; i++) {
                uint64_t prefix = rng() & PREFIX_MASK;
                present.insert(prefix);
                add(t, prefix, 1);
            }
            ASSERT_EQ(lsm_merge(t, 0), 0);
            ASSERT_EQ(lsm_merge(t, 2), 0);  // moves the first batch, merges the second
        };
        batch();
        batch();
        ASSERT_EQ(t->levels[2].root, -1);
        ASSERT_GE(t->levels[3].root, 0);
        const lsm_golomb_level *r = rec(t, 3);
        // 140000 * 256 is 35840000. Halving it until it fits below 2^24 gives 8960000 after two
        // steps, so the limit is 8960000 and the shift 38. The size follows the number of entries
        // going in, before repeated values are dropped.
        EXPECT_EQ(r->limit << (40 - r->hash_shift), 140000ull * 256) << "sized for the entries merged";

        const uint64_t lookup0 = t->golomb->nr_lookup, found0 = t->golomb->nr_found;
        const uint64_t false0 = t->golomb->false_pos;
        // Copied by value, to have a fixed starting point for the comparison at the end.
        lsm_rd_stats rd0 = *lsm_get_rd_stats(t);
        dedup_map_iter it;
        dedup_map_iter_init(t, &it);
        uint64_t n = 0;
        while (n < 100000) {
            uint64_t prefix = rng() & PREFIX_MASK;
            // A random prefix that happens to be stored is skipped without being counted, so n
            // covers absent prefixes only.
            if (present.count(prefix))
                continue;
            digest d = dg(prefix);
            ASSERT_EQ(dedup_map_lookup_ge(&it, d.data()), 0);
            n++;
        }
        uint64_t asked = t->golomb->nr_lookup - lookup0;
        uint64_t passed = t->golomb->nr_found - found0;
        EXPECT_EQ(asked, n) << "one filter question per lookup: the other levels are empty";
        // For 100000 lookups about 390 passes are expected, and the integer bounds work out as
        // more than 292 and fewer than 488.
        EXPECT_GT(passed, n * 3 / 4 / 256);
        EXPECT_LT(passed, n * 5 / 4 / 256);
        EXPECT_EQ(t->golomb->false_pos - false0, passed) << "each pass marks a level that holds nothing";

        // Present digests, each looked up right after an absent one: the level
        // that holds them is no false positive, nor is any lookup after a hit.
        const uint64_t false1 = t->golomb->false_pos;
        uint64_t absent_passes = 0;
        int k = 0;
        for (uint64_t prefix : present) {
            if (k++ == 1000)
                break;
            // About 30678 neighbouring prefixes share one filter value here (2^40 / 35840000), so
            // the next prefix nearly always passes the filter although it is absent. The mask
            // wraps the highest prefix round to 0.
            uint64_t other = (prefix + 1) & PREFIX_MASK;
            if (!present.count(other)) {
                uint64_t f0 = t->golomb->nr_found;
                ASSERT_EQ(dedup_map_lookup_ge(&it, dg(other).data()), 0);
                // Only passes during the absent lookup are summed. The lookup of the present
                // prefix also passes the filter, but it finds its entry and must not raise
                // false_pos.
                absent_passes += t->golomb->nr_found - f0;
            }
            ASSERT_EQ(dedup_map_lookup_ge(&it, dg(prefix).data()), 1);
        }
        EXPECT_EQ(t->golomb->false_pos - false1, absent_passes);
        dedup_map_iter_release(&it);
        const lsm_rd_stats &rd = *lsm_get_rd_stats(t);
        EXPECT_LE(rd.leaf - rd0.leaf, passed) << "only levels that pass are read";
    });
}

TEST_F(GolombFilter, MergeThatKeepsNothingLeavesNoFilterAndFreesTheOldPages) {
    log_capture logs;
    with_map([&](lsm_tree *t) {
        // Shifting by 24 puts the prefixes 256 filter values apart, so the 500 entries have 500
        // different values.
        for (uint64_t i = 0; i < 500; i++)
            add(t, i << 24, i);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        // Page numbers are noted before the second merge, because afterwards the record no longer
        // lists them.
        std::set<uint64_t> old = filter_pages(t);
        ASSERT_FALSE(old.empty());
        // The tombstones cover exactly the entries added above, so the next merge has nothing left
        // to write.
        for (uint64_t i = 0; i < 500; i++) {
            digest d = dg(i << 24);
            ASSERT_EQ(dedup_map_del(t, d.data(), i), 0);
        }
        logs.clear();
        ASSERT_EQ(lsm_merge(t, 0), 0);  // level 2 is the bottom: tombstones go
        EXPECT_EQ(t->levels[2].root, -1);
        const lsm_golomb_level *r = rec(t, 2);
        // The record has to be cleared as a whole. A size or an extent left behind would point at
        // pages that are free to be used again.
        EXPECT_EQ(r->size, 0u);
        EXPECT_EQ(r->exts.nr, 0u);
        EXPECT_EQ(r->index, nullptr);
        for (uint64_t p : old)
            EXPECT_EQ(store_.page(p)->frees, 1u) << p;
        expect_conserved(t);
        EXPECT_TRUE(ids(t, 5ull << 24).empty());
    });
    EXPECT_EQ(logs.count(": dedup set 1-2 golomb filter to none", 7), 1u);
}

TEST_F(GolombFilter, TreeMovedDownTakesItsFilterAlong) {
    log_capture logs;
    with_map([&](lsm_tree *t) {
        // Modulo 2^40 the multiplier is twice an odd number, so these products stay distinct and
        // each prefix keeps exactly one id.
        for (uint64_t i = 0; i < 300; i++)
            add(t, (i * 0x9E3779B97F4Aull) & PREFIX_MASK, i);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        // The address itself is kept, to show below that the same loaded set changes levels and is
        // not read or built again.
        const golomb_index *index = rec(t, 2)->index;
        const uint64_t size = rec(t, 2)->size, nr = rec(t, 2)->nr;
        std::set<uint64_t> pages = filter_pages(t);
        uint64_t frees = store_.pages_freed();

        ASSERT_EQ(lsm_merge(t, 2), 0);  // level 3 is empty: a move
        EXPECT_EQ(t->levels[2].root, -1);
        EXPECT_GE(t->levels[3].root, 0);
        const lsm_golomb_level *r2 = rec(t, 2), *r3 = rec(t, 3);
        EXPECT_EQ(r2->size, 0u);
        EXPECT_EQ(r2->exts.nr, 0u);
        EXPECT_EQ(r2->index, nullptr);
        EXPECT_EQ(r3->index, index);
        EXPECT_EQ(r3->size, size);
        EXPECT_EQ(r3->nr, nr);
        EXPECT_EQ(filter_pages(t), pages);
        EXPECT_EQ(store_.pages_freed(), frees) << "nothing rewritten, nothing freed";

        uint64_t asked = t->golomb->nr_lookup;
        for (uint64_t i = 0; i < 300; i++)
            EXPECT_EQ(ids(t, (i * 0x9E3779B97F4Aull) & PREFIX_MASK), std::vector<uint32_t>{uint32_t(i)});
        // One question per lookup: level 2 is empty after the move and is not asked, and levels 0
        // and 1 have no filter that could be counted.
        EXPECT_EQ(t->golomb->nr_lookup - asked, 300u) << "level 3's filter answers";
        expect_conserved(t);
    });
    EXPECT_EQ(logs.count(": dedup move golomb filter 2 to 3", 7), 1u);
}

TEST_F(GolombFilter, EmptyDiskLevelAnswersAbsentWithoutTouchingItsFilter) {
    with_map([&](lsm_tree *t) {
        // A stale record for level 3, whose tree is empty; its pages were
        // never written, so reading them would fail.
        std::vector<uint8_t> item = encode({{1, 39, 4088, 1ull << 23, 100, {{900000, 1}}}});
        archive *ar = archive_for(t);
        // Loading takes over the record without reading the pages it names, so the made-up page
        // number does no harm yet.
        ASSERT_EQ(lsm_golomb_sb_load(ar, item.data(), uint32_t(item.size())), 0);
        archive_done(ar);
        ASSERT_EQ(rec(t, 3)->size, 4088u);
        // The test takes the tree's lock for reading itself, since it calls lsm_golomb_lookup()
        // directly and not through an iterator.
        evl_read_guard g(&t->lock);
        for (uint64_t h : {uint64_t(0), uint64_t(12345), PREFIX_MASK})
            EXPECT_EQ(lsm_golomb_lookup(t, 3, h), 0);
        // Levels 0 and 1 have no filters. The answer 1 means "may be present", so a caller has to
        // search them.
        EXPECT_EQ(lsm_golomb_lookup(t, 0, 1), 1);
        EXPECT_EQ(lsm_golomb_lookup(t, 1, 1), 1);
        EXPECT_EQ(rec(t, 3)->index, nullptr);
        EXPECT_EQ(t->golomb->nr_lookup, 0u);
    });
}

TEST_F(GolombFilter, LargeSetIsWrittenInChunksAsOneExtentAndReadsBack) {
    co([&] {
        lsm_tree *a = make_map();
        // 1.2 million values 13 apart: 9 bits each, about 1.35 MB, two chunks.
        lsm_merge_state ms;
        // Runs only the filter steps of a merge, in their order: init, add, flush, finish,
        // persist, free. No tree is built for level 2.
        lsm_merge_state_init(a, 2, 2, &ms);
        lsm_golomb_merge_init(a, &ms);
        const uint64_t n = 1200000;
        uint8_t kb[DEDUP_KEY_SIZE] = {};
        lsm_key key = {kb, DEDUP_KEY_SIZE, 0};
        for (uint64_t i = 0; i < n; i++) {
            // The largest value is 1199999 * 13 + 3 = 15599990, still below 2^24, so the shifted
            // prefix fits in 40 bits. The keys rise as they would in a merge.
            uint64_t prefix = (i * 13 + 3) << 16;  // value (i * 13 + 3) at limit 2^23, shift 39
            // Only the prefix bytes change between keys; the rest of the buffer keeps its zeros.
            for (int b = 0; b < 5; b++)
                kb[b] = uint8_t(prefix >> (8 * (4 - b)));
            lsm_golomb_merge_add(a, &ms, &key);
        }
        ASSERT_EQ(lsm_golomb_merge_flush(a, &ms), 0);
        EXPECT_EQ(ms.written.nr, 2u) << "one extent per chunk";
        {
            // The lock is held just while the new set is put into the table. The block ends before
            // the pages are persisted.
            evl_write_guard g(&a->lock);
            lsm_golomb_merge_finish(a, &ms);
        }
        ASSERT_EQ(lsm_merge_persist_pages(a, &ms), 0);
        lsm_merge_state_free(a, &ms);
        const lsm_golomb_level *r = rec(a, 2);
        EXPECT_EQ(r->nr, n);
        EXPECT_GT(r->size, uint64_t(LSM_GOLOMB_CHUNK));
        ASSERT_EQ(r->exts.nr, 1u) << "chunks next to each other join";
        EXPECT_EQ(r->exts.ext[0].count, (r->size + 4087) / 4088);

        // A second map reads the set back from its pages.
        lsm_tree *b = make_map();
        copy_map(a, b);
        // Write out first, then empty the cache. Without the first step the pages might not be in
        // the file yet, and without the second the read would be served from memory.
        ASSERT_EQ(ar_io_write_sync(&io_), 0);
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        ASSERT_EQ(rec(b, 2)->index, nullptr);
        // Called directly, because level 2 has no tree here and a lookup would answer "absent"
        // without loading the filter.
        ASSERT_EQ(lsm_golomb_ctree_read(b, 2), 0);
        const golomb_index *index = rec(b, 2)->index;
        ASSERT_NE(index, nullptr);
        // Steps of 997 give about 1200 samples over both chunks. Values are 13 apart, so i * 13 +
        // 4 is not in the set, and the index must say so exactly: false positives come only from
        // mapping prefixes to values.
        for (uint64_t i = 0; i < n; i += 997) {
            EXPECT_EQ(golomb_index_find_mod256(index, i * 13 + 3), 1) << i;
            EXPECT_EQ(golomb_index_find_mod256(index, i * 13 + 4), 0) << i;
        }
        // The copy goes first and frees no pages; the cleaning below, on the map that wrote them,
        // does.
        dedup_map_fini(b);

        ASSERT_EQ(lsm_clean(a), 0) << "frees the filter pages";
        EXPECT_EQ(rec(a, 2)->exts.nr, 0u);
        // With no page reachable any more, the store must have nothing left to report.
        EXPECT_TRUE(store_.check({}).empty());
        dedup_map_fini(a);
    });
}

TEST_F(GolombFilter, FailedChunkWriteEndsTheMergeAndKeepsTheOldLevels) {
    bool filter_failed = false;
    // Fails the first allocation, then the second, and so on, until a merge gets through. Each
    // allocation of the merge is thus made to fail once, without the test knowing how many there
    // are.
    for (uint64_t nth = 1;; nth++) {
        SCOPED_TRACE(nth);
        log_capture logs;
        bool done = false;
        // The store lives on across rounds, so pages from here on are those of the current round.
        uint64_t first_page = store_.tail();
        store_.clear_faults();
        store_.fail(store_op::alloc, nth, AR_E_NO_SPACE);
        with_map([&](lsm_tree *t) {
            // The multiplier is odd, so the prefixes stay distinct modulo 2^40 and a lookup
            // returns exactly one id.
            for (uint64_t i = 0; i < 3000; i++)
                add(t, (i * 0x2545F4914Full) & PREFIX_MASK, i);
            int rc = lsm_merge(t, 0);
            if (rc == 0) {
                // The return below leaves only the lambda, so the flag carries the result out to
                // the loop.
                done = true;
                expect_filters_match_levels(t);
                return;
            }
            EXPECT_EQ(rc, AR_E_NO_SPACE);
            // The error is also kept in the tree, besides being returned.
            EXPECT_EQ(t->error, AR_E_NO_SPACE);
            EXPECT_EQ(t->levels[2].root, -1);
            EXPECT_EQ(rec(t, 2)->size, 0u);
            for (uint64_t i = 0; i < 3000; i += 7)
                EXPECT_EQ(ids(t, (i * 0x2545F4914Full) & PREFIX_MASK).size(), 1u) << "c1 still answers";
            // Both counters are unsigned, so a sum of 0 means both are 0: pages of the failed
            // merge are neither persisted nor freed.
            for (uint64_t p = first_page; p < store_.tail(); p++)
                EXPECT_EQ(store_.page(p)->persists + store_.page(p)->frees, 0u) << p;
        });
        if (logs.count(": dedup Unable to write golomb chunk lvl 2 ", 0))
            filter_failed = true;
        if (done)
            break;
        // Keeps the loop finite if the merge should fail for another reason than the injected one.
        ASSERT_LT(nth, 100u);
    }
    // Without this the loop could pass while the faults hit tree pages only.
    EXPECT_TRUE(filter_failed) << "the last allocation of the merge is the filter's";
}

// ---- Loading ------------------------------------------------------------------------------------------------

TEST_F(GolombFilter, HeaderRecordsRoundTripAndLoadOnFirstLookup) {
    co([&] {
        lsm_tree *a = make_map();
        std::mt19937_64 rng(3);
        std::vector<uint64_t> prefixes;
        for (int i = 0; i < 4000; i++) {
            prefixes.push_back(rng() & PREFIX_MASK);
            add(a, prefixes.back(), uint32_t(i));
            // After the first 2000 entries, a merge and a move bring them to level 3. The rest
            // then goes to level 2, so two levels have filters.
            if (i == 1999) {
                ASSERT_EQ(lsm_merge(a, 0), 0);
                ASSERT_EQ(lsm_merge(a, 2), 0);  // to level 3
            }
        }
        ASSERT_EQ(lsm_merge(a, 0), 0);
        ASSERT_GT(rec(a, 2)->size, 0u);
        ASSERT_GT(rec(a, 3)->size, 0u);

        archive *ar = archive_for(a);
        bufqueue q = {};
        lsm_golomb_sb2bq(ar, &q);
        std::vector<uint8_t> item = drain(&q);
        bufqueue_fini(&q);
        // Space is counted in whole pages, including the unused part of the last page of a set.
        EXPECT_EQ(lsm_golomb_space_usage(ar), filter_pages(a).size() * AR_PAGE_SIZE);
        archive_done(ar);

        // Level 2's record, then level 3's, each with its extents.
        size_t pos = 0;
        for (uint32_t level : {2u, 3u}) {
            const lsm_golomb_level *r = rec(a, level);
            ASSERT_GE(item.size(), pos + 30);
            EXPECT_EQ(item[pos], level - 2);
            EXPECT_EQ(item[pos + 1], r->hash_shift);
            EXPECT_EQ(be64_get(&item[pos + 2]), r->size);
            EXPECT_EQ(be64_get(&item[pos + 10]), r->limit);
            EXPECT_EQ(be64_get(&item[pos + 18]), r->nr);
            // An assertion, because the walk below relies on this count to find the next record.
            ASSERT_EQ(be32_get(&item[pos + 26]), r->exts.nr);
            pos += 30;
            for (uint32_t e = 0; e < r->exts.nr; e++, pos += 12) {
                EXPECT_EQ(be64_get(&item[pos]), r->exts.ext[e].first);
                EXPECT_EQ(be32_get(&item[pos + 8]), r->exts.ext[e].count);
            }
        }
        // Levels without a filter must leave nothing in the item, so the two records account for
        // all its bytes.
        EXPECT_EQ(pos, item.size());

        lsm_tree *b = make_map();
        copy_map(a, b, &item);
        for (uint32_t level : {2u, 3u}) {
            EXPECT_EQ(rec(b, level)->index, nullptr) << "loaded on first use";
            EXPECT_EQ(rec(b, level)->size, rec(a, level)->size);
            EXPECT_EQ(rec(b, level)->limit, rec(a, level)->limit);
        }
        ASSERT_EQ(ar_io_write_sync(&io_), 0);
        // With the cache empty, the lookups below have to load both sets from the store.
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        for (size_t i = 0; i < prefixes.size(); i++) {
            // Two random prefixes could coincide, so the id is looked for among the results.
            std::vector<uint32_t> got = ids(b, prefixes[i]);
            ASSERT_NE(std::find(got.begin(), got.end(), uint32_t(i)), got.end()) << i;
        }
        EXPECT_NE(rec(b, 2)->index, nullptr);
        EXPECT_NE(rec(b, 3)->index, nullptr);
        uint64_t frees = store_.pages_freed();
        dedup_map_fini(b);
        // Finishing a map only releases memory. The pages still belong to the stored map, here
        // also to the first one.
        EXPECT_EQ(store_.pages_freed(), frees) << "finishing drops sets without freeing pages";
        dedup_map_fini(a);
    });
}

TEST_F(GolombFilter, UnreadableSetFailsTheLookup) {
    struct {
        const char *name;
        // The item given to the second map, from the first map's level 2.
        std::function<std::vector<uint8_t>(lsm_tree *)> item;
        bool fail_reads;
        int rc;  // INT_MIN: any error
        const char *line;
    } cases[] = {
        {"read error",
         [](lsm_tree *t) {
             const lsm_golomb_level *r = rec(t, 2);
             return encode({{0, uint8_t(r->hash_shift), r->size, r->limit, r->nr,
                             {{r->exts.ext[0].first, r->exts.ext[0].count}}}});
         },
         true, INT_MIN, "Unable to read golomb chunk lvl 2 1@"},
        {"tree pages",
         [](lsm_tree *t) {
             // The root is a byte offset, hence the division to get a page number. The record is
             // well formed, but its extent leads to a page of another type.
             return encode({{0, 39, 8, 1ull << 23, 1, {{uint64_t(t->levels[2].root) / AR_PAGE_SIZE, 1}}}});
         },
         false, AR_E_CORRUPTED, "Unable to copy golomb chunk lvl 2 1@"},
        {"more values than the set holds",
         [](lsm_tree *t) {
             // size * 8 is the number of bits in the set. A Golomb code with divisor 256 takes at
             // least 9 bits, so that many values cannot be in it.
             const lsm_golomb_level *r = rec(t, 2);
             return encode({{0, uint8_t(r->hash_shift), r->size, r->limit, r->size * 8,
                             {{r->exts.ext[0].first, r->exts.ext[0].count}}}});
         },
         false, AR_E_CORRUPTED, "invalid golomb filter lvl 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        co([&] {
            lsm_tree *a = make_map();
            for (uint64_t i = 0; i < 200; i++)
                add(a, i << 30, i);
            ASSERT_EQ(lsm_merge(a, 0), 0);
            ASSERT_EQ(ar_io_write_sync(&io_), 0);
            // The records built by the cases name one extent of one page, and the expected
            // messages contain that count.
            ASSERT_EQ(rec(a, 2)->exts.ext[0].count, 1u);
            std::vector<uint8_t> item = c.item(a);
            lsm_tree *b = make_map();
            copy_map(a, b, &item);
            // The tree and filter pages must leave the cache, or the failing reads would not be
            // reached.
            ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
            if (c.fail_reads) {
                // Both read calls are made to fail, so the result does not depend on which one the
                // I/O layer picks.
                tb_.fail(test_op::pread, 1, 6, true);
                tb_.fail(test_op::preadv, 1, 6, true);
            }
            dedup_map_iter it;
            dedup_map_iter_init(b, &it);
            // The prefix of entry 7, which is stored. An unreadable filter must therefore end in
            // an error; answering "absent" would hide an existing entry.
            digest d = dg(7ull << 30);
            int rc = dedup_map_lookup_ge(&it, d.data());
            if (c.rc == INT_MIN) {
                EXPECT_LT(rc, 0);
            } else {
                EXPECT_EQ(rc, c.rc);
            }
            // A failed load leaves no half-built set behind, so a later lookup can try again.
            EXPECT_EQ(rec(b, 2)->index, nullptr);
            tb_.clear_faults();
            if (c.fail_reads) {
                // Once the failed pages leave the cache, the next lookup
                // loads the set.
                ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
                EXPECT_EQ(dedup_map_lookup_ge(&it, d.data()), 1);
                EXPECT_EQ(it.id, 7u);
                EXPECT_NE(rec(b, 2)->index, nullptr);
            }
            dedup_map_iter_release(&it);
            dedup_map_fini(b);
            dedup_map_fini(a);
        });
        EXPECT_EQ(logs.count(c.line, 0), 1u);
    }
}

// ---- Header records ---------------------------------------------------------------------------------------

TEST_F(GolombFilter, HeaderItemThatCannotDescribeASetIsRejected) {
    // 8184 bytes need three pages, which the extents supply as 2 + 1. The cases below each change
    // one thing in this record, so that only the intended check can fail.
    const rec_spec ok = {0, 39, 8184, 1ull << 23, 900, {{10, 2}, {40, 1}}};
    auto with = [&](std::function<void(rec_spec &)> f) {
        rec_spec r = ok;
        f(r);
        return encode({r});
    };
    std::vector<uint8_t> tail = encode({ok});
    // The first record is complete and is followed by five zero bytes, too few for another one.
    tail.resize(tail.size() + 5);
    struct {
        const char *name;
        std::vector<uint8_t> item;
        int rc;
        const char *line;
    } cases[] = {
        {"empty", {}, 0, nullptr},
        {"valid", encode({ok, {9, 30, 16, 1ull << 23, 2, {{99, 1}}}}), 0, nullptr},
        {"29 bytes", std::vector<uint8_t>(29), AR_E_CORRUPTED, "ar#7: invalid golomb sb size: has 29, but 30 needed"},
        {"short second record", tail, AR_E_CORRUPTED, "ar#7: invalid golomb sb size: has 5, but 30 needed"},
        {"level index 10", with([](rec_spec &r) { r.level = 10; }), AR_E_CORRUPTED,
         "ar#7: invalid golomb ctree level 10 (must be 0-10)"},
        {"extents beyond the item", with([](rec_spec &r) { r.nr_exts = 3; }), AR_E_CORRUPTED,
         "ar#7: invalid golomb sb size: has 54, but 66 needed"},
        {"extents short of the set", with([](rec_spec &r) { r.exts = {{10, 1}, {40, 1}}; }), AR_E_CORRUPTED,
         "ar#7: invalid golomb sb lvl 2: extents hold fewer pages than the set"},
        {"extent of no pages", with([](rec_spec &r) { r.exts.push_back({50, 0}); }), AR_E_CORRUPTED,
         "ar#7: invalid golomb sb lvl 2: extent of no pages"},
        {"size in no whole words", with([](rec_spec &r) { r.size = 8180; }), AR_E_CORRUPTED,
         "ar#7: invalid golomb sb lvl 2: size is no whole number of words"},
        {"set without values", with([](rec_spec &r) { r.nr = 0; }), AR_E_CORRUPTED,
         "ar#7: invalid golomb sb lvl 2: set without values"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        co([&] {
            lsm_tree *t = make_map();
            archive *ar = archive_for(t);
            EXPECT_EQ(lsm_golomb_sb_load(ar, c.item.data(), uint32_t(c.item.size())), c.rc);
            if (c.line) {
                EXPECT_EQ(logs.count(c.line, 0), 1u);
            }
            if (c.rc == 0) {
                // What was loaded is written back unchanged.
                bufqueue q = {};
                // Writing back gives the same bytes, which shows that the loader kept the fields
                // and the order of the extents.
                lsm_golomb_sb2bq(ar, &q);
                EXPECT_EQ(drain(&q), c.item);
                bufqueue_fini(&q);
                // The one accepted item with records has extents of 3 pages and 1 page.
                EXPECT_EQ(lsm_golomb_space_usage(ar), c.item.empty() ? 0 : (3 + 1) * AR_PAGE_SIZE);
            }
            // The archive lets go of the map before the map is finished.
            archive_done(ar);
            dedup_map_fini(t);
        });
    }
}

TEST_F(GolombFilter, HeaderItemPrintsAsJson) {
    // "bytes" in the output is the size divided by the number of values, with two decimals: 1336 /
    // 1000 gives 1.34, and 16 / 3 gives 5.33 for the second record.
    const rec_spec a = {0, 39, 1336, 1ull << 23, 1000, {{10, 1}, {20, 3}}};
    const rec_spec b = {3, 38, 16, 0xABCDEF, 3, {{7, 1}}};
    const std::string a_json = "{\"lvl\": 2, \"limit\": \"0x800000\", \"shift\": 39, \"nr\": 1000, \"size\": 1336, "
                               "\"bytes\": 1.34, \"nr_exts\": 2, \"exts\": [[10, 1],[20, 3]]}";
    const std::string b_json = "{\"lvl\": 5, \"limit\": \"0xabcdef\", \"shift\": 38, \"nr\": 3, \"size\": 16, "
                               "\"bytes\": 5.33, \"nr_exts\": 1, \"exts\": [[7, 1]]}";
    std::vector<uint8_t> short_tail = encode({a});
    short_tail.resize(short_tail.size() + 5);
    std::vector<uint8_t> short_exts = encode({a});
    // One byte less than the 54 needed. The record's head is complete, yet nothing of it is
    // printed; the error takes its place.
    short_exts.resize(short_exts.size() - 1);
    rec_spec bad = b;
    bad.level = 10;
    struct {
        const char *name;
        std::vector<uint8_t> item;
        std::string json;
    } cases[] = {
        {"empty", {}, "\"golomb\": null,"},
        {"two records", encode({a, b}), "\"golomb\": [" + a_json + "," + b_json + "],"},
        {"short record", short_tail,
         "\"golomb\": [" + a_json + ",\"error\": \"invalid golomb sb size: has 5, but 30 needed\"],"},
        {"short extents", short_exts, "\"golomb\": [\"error\": \"invalid golomb sb size: has 53, but 54 needed\"],"},
        {"level index 10", encode({a, bad, b}),
         "\"golomb\": [" + a_json + ",\"error\": \"invalid level 10, must be 0-10\"],"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        lsm_golomb_sb_print(c.item.data(), uint32_t(c.item.size()));
        // The whole output is compared, so spacing and commas are part of the expected format.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.json);
    }

    std::vector<uint8_t> one = encode({a});
    testing::internal::CaptureStdout();
    // This printer shows one record's head without its extents, and writes the limit in decimal:
    // 8388608 is 0x800000.
    EXPECT_EQ(lsm_golomb_print_sb("  ", 8192, one.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  \"golomb\": {\"offset\": 8192, \"lvl\": 2, \"hash_shift\": 39, \"size\": 1336, "
              "\"golomb_limit\": 8388608, \"nr_items\": 1000, \"nr_exts\": 2}");
    std::vector<uint8_t> wrong = encode({bad});
    testing::internal::CaptureStdout();
    EXPECT_EQ(lsm_golomb_print_sb("  ", 8192, wrong.data()), AR_E_CORRUPTED);
    // On a bad level the function returns its error before printing anything.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- Table ------------------------------------------------------------------------------------------------------

TEST_F(GolombFilter, TableOnlyForArchivesThatHaveOrMayGetFilters) {
    struct {
        uint16_t version;
        uint32_t flags;
        bool table;
    } cases[] = {
        {7, 0, false},
        {7, AR_FLAG_ALLOW_UPGRADE, true},
        {8, 0, true},
        {8, AR_FLAG_ALLOW_UPGRADE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version * 10 + c.flags);
        co([&] {
            archive *ar = archive_alloc();
            ar->version = c.version;
            ar->flags = c.flags;
            lsm_desc d = desc();
            // Uses the archive's own I/O object, unlike the other tests, so the gate is tried on a
            // map that belongs to an archive of that version.
            lsm_tree *t = dedup_map_create(&ar->io, &d, ar->version, (ar->flags & AR_FLAG_ALLOW_UPGRADE) != 0);
            EXPECT_EQ(t->golomb != nullptr, c.table);
            // The map works on the archive's I/O object, so it has to be finished before the
            // archive is freed.
            dedup_map_fini(t);
            archive_free(ar);
        });
    }
    with_map([](lsm_tree *t) { EXPECT_NE(t->golomb, nullptr) << "an I/O object without an archive"; });
}

TEST_F(GolombFilter, LoadedSetsAreChargedToThePageCacheUntilFinished) {
    log_capture logs;
    // Charges are measured against this value, as the cache may carry others already.
    int64_t base = io_.cache->priv_bytes;
    co([&] {
        lsm_tree *t = make_map();
        for (uint64_t i = 0; i < 2000; i++)
            add(t, i << 20, i);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        int64_t one = io_.cache->priv_bytes - base;
        EXPECT_EQ(one, int64_t(golomb_index_mem_size(rec(t, 2)->index)));
        ASSERT_EQ(lsm_merge(t, 2), 0);  // a move keeps the charge
        EXPECT_EQ(io_.cache->priv_bytes - base, one);
        // A second, smaller set goes to level 2, so that two sets are loaded when the full merge
        // starts.
        for (uint64_t i = 2000; i < 2100; i++)
            add(t, i << 20, i);
        ASSERT_EQ(lsm_merge(t, 0), 0);
        ASSERT_EQ(lsm_merge_all(t), 0);  // levels 2 and 3 into one
        // The charges of both old sets must be gone by now, leaving just that of the merged set.
        EXPECT_EQ(io_.cache->priv_bytes - base, int64_t(golomb_index_mem_size(rec(t, 3)->index)));
        EXPECT_EQ(ids(t, 5ull << 20), std::vector<uint32_t>{5});
        // Absent, but 0x123 >> 16 is 0, the same filter value as that of stored prefix 0. The
        // lookup passes the filter and must still find nothing in the tree.
        digest d = dg(0x123);
        dedup_map_iter it;
        dedup_map_iter_init(t, &it);
        EXPECT_EQ(dedup_map_lookup_ge(&it, d.data()), 0);
        dedup_map_iter_release(&it);
        dedup_map_fini(t);
    });
    EXPECT_EQ(io_.cache->priv_bytes, base);
    // Finishing the map logs the counters once.
    EXPECT_EQ(logs.count(": dedup nr_lookup=", 2), 1u);
    EXPECT_EQ(logs.count(" nr_found=", 2), 1u);
}

}  // namespace
