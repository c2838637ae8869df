// Deduplication: the chain window, candidates sharing their low 32 bits,
// duplicates of in-flight segments, the reference limit, a failed extent
// re-point, deletion and reference bookkeeping, and the raw copy between
// archives.
#include "content/segment_fixture.h"

#include "index/dedup_map.h"

#include <zepx/ar_error.h>

#include <map>
#include <string>

namespace {

class Dedup : public segment_fixture {
protected:
    // The segment id of the first extent of stream `data_id` (0: none).
    static uint64_t extent_segment(archive *ar, uint64_t data_id) {
        lsm_iter it;
        lsm_iter_init(ar->data_map, &it);
        uint64_t id = 0;
        if (lsm_dmap_lookup_raw(&it, data_id, 0) > 0) {
            dmap_ext_info val;
            EXPECT_EQ(lsm_val2dmap_ext_info(&it.val, &val), 0);
            id = val.segment_id;
        }
        lsm_iter_release(&it);
        return id;
    }

    // Writes `data` as a dedicated segment of stream `data_id` and waits.
    static uint64_t write_one(archive *ar, const bytes &data, uint64_t data_id) {
        uint64_t id = dedicated(ar, data, data_id)->id;
        ar_write_segments_wait(ar);
        return id;
    }

    static ar_segment_info info_of(archive *ar, uint64_t id) {
        ar_segment_info info = {};
        EXPECT_EQ(record(ar, id, &info), 1) << "segment " << id;
        return info;
    }
};

// A stored duplicate is used only inside the chain window: at or after the
// full slice's first segment and, inside a differential run, at or after
// the run's first segment or up to the full slice's last one.
TEST_F(Dedup, ChainWindow) {
    struct {
        const char *name;
        int64_t full_begin, full_end, diff_begin;  // relative to the stored id S; 0 for diff_begin: none
        bool absolute_zero_diff;
        bool used;
    } cases[] = {
        {"after full begin", 0, 0, 0, true, true},
        {"before full begin", 1, 5, 0, true, false},
        {"diff: up to full end", 0, 0, 3, false, true},
        {"diff: between full end and diff begin", -2, -1, 1, false, false},
        {"diff: at diff begin", -2, -1, 0, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = make_archive(AR_COMPR_LOW, true);
            ASSERT_NE(ar, nullptr);
            bytes data = random_bytes(80000, 1);
            ar->last_segment_id = 100;
            uint64_t s = write_one(ar, data, 100);
            ar->full_begin_seg_id = uint64_t(int64_t(s) + c.full_begin);
            ar->full_end_seg_id = uint64_t(int64_t(s) + c.full_end);
            ar->diff_begin_seg_id = c.absolute_zero_diff ? 0 : uint64_t(int64_t(s) + c.diff_begin);
            uint64_t compr = ar->compressed_bytes;
            uint64_t n = write_one(ar, data, 101);
            ar_segment_info si = info_of(ar, s);
            ar_segment_info ni;
            if (c.used) {
                EXPECT_EQ(si.ref_count, 2u);
                EXPECT_EQ(record(ar, n, &ni), 0);
                EXPECT_EQ(extent_segment(ar, 101), s);
                EXPECT_EQ(ar->compressed_bytes - compr, uint64_t(si.nr_pages) * 4096);
            } else {
                EXPECT_EQ(si.ref_count, 1u);
                EXPECT_EQ(info_of(ar, n).ref_count, 1u);
                EXPECT_EQ(extent_segment(ar, 101), n);
            }
            EXPECT_EQ(finish(ar), 0);
        });
    }
}

// Segments whose ids share the low 32 bits are candidates of one dedup
// entry; only an equal 20-byte digest is a match.
TEST_F(Dedup, SameLowBitsDifferentDigest) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        bytes d1 = random_bytes(70000, 2), d2 = random_bytes(70000, 3);
        ar->last_segment_id = 4;
        uint64_t a = write_one(ar, d1, 110);
        ar->last_segment_id = (1ull << 32) + 4;
        uint64_t b = write_one(ar, d2, 111);
        ASSERT_EQ(a, 5u);
        ASSERT_EQ(b, (1ull << 32) + 5);
        ar_segment_info ia = info_of(ar, a), ib = info_of(ar, b);
        EXPECT_NE(memcmp(ia.hash, ib.hash, 20), 0);
        // A third digest whose prefix entry names the same locality (a
        // prefix collision) matches neither.
        uint8_t d3[20];
        memset(d3, 0xA5, sizeof(d3));
        ASSERT_EQ(dedup_map_add(ar->dedup_map, d3, 5), 0);

        ar_transaction_start(ar);
        uint64_t found = 0;
        EXPECT_EQ(ar_segment_find_duplicate(ar, ib.hash, &found), 1);
        EXPECT_EQ(found, b);
        EXPECT_EQ(ar_segment_find_duplicate(ar, ia.hash, &found), 1);
        EXPECT_EQ(found, a);
        found = 0;
        EXPECT_EQ(ar_segment_find_duplicate(ar, d3, &found), 0);
        EXPECT_EQ(found, 0u);
        ar_transaction_finish(ar, 0);
        EXPECT_EQ(info_of(ar, a).ref_count, 2u);
        EXPECT_EQ(info_of(ar, b).ref_count, 2u);
        EXPECT_EQ(finish(ar), 0);
    });
}

// A duplicate of a segment that is still being encoded shares it: that
// segment is written with two references, the duplicate never gets pages.
// While the duplicate waits in flight behind it, a read of it finds no
// pages and gives -5001.
TEST_F(Dedup, InflightDuplicateShares) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW, true);
        ASSERT_NE(ar, nullptr);
        bytes data = random_bytes(90000, 4);
        test_gate gate, first_encoded, dup_done;
        uint64_t first = ar->last_segment_id + 1, second = first + 1;
        on_encoded([&](ar_segment *seg) {
            if (seg->id == first) {
                // Registered and encoded; held until the duplicate is done.
                first_encoded.open();
                gate.wait();
            } else if (seg->id == second) {
                EXPECT_EQ(seg->pages.count, 0);
                dup_done.open();
            }
        });
        uint64_t compr = ar->compressed_bytes;
        EXPECT_EQ(dedicated(ar, data, 120)->id, first);
        first_encoded.wait();
        ar_segment *dup = dedicated(ar, data, 121);
        EXPECT_EQ(dup->id, second);
        dup_done.wait();
        ASSERT_TRUE(dup->done);
        ar_segment *orig = ar_segment_find_inflight(ar, first);
        ASSERT_NE(orig, nullptr);
        EXPECT_EQ(orig->refs, 2u);
        EXPECT_EQ(extent_segment(ar, 121), first);
        bytes out(10);
        EXPECT_EQ(ar_segment_for_write_read(dup, 0, out.data(), 10), AR_E_NOT_FOUND);
        gate.open();
        ar_write_segments_wait(ar);
        ar_segment_info info = info_of(ar, first);
        EXPECT_EQ(info.ref_count, 2u);
        ar_segment_info none;
        EXPECT_EQ(record(ar, second, &none), 0);
        EXPECT_EQ(ar->compressed_bytes - compr, 2 * uint64_t(info.nr_pages) * 4096);
        EXPECT_EQ(read_back(ar, info), data);
        EXPECT_EQ(finish(ar), 0);
    });
}

// A stored duplicate whose reference count cannot grow is not used: the
// data is stored anew and the full record stays as it was.
TEST_F(Dedup, DuplicateAtReferenceLimitIsStoredAnew) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        bytes data = random_bytes(70000, 5);
        uint64_t s = write_one(ar, data, 130);
        ar_segment_info si = info_of(ar, s);
        si.ref_count = SEGMENT_REFS_MAX;
        ASSERT_EQ(lsm_segment_add(ar->segment_map, s, &si), 0);
        uint64_t n = write_one(ar, data, 131);
        EXPECT_EQ(info_of(ar, s).ref_count, SEGMENT_REFS_MAX);
        EXPECT_EQ(info_of(ar, n).ref_count, 1u);
        EXPECT_EQ(extent_segment(ar, 131), n);
        EXPECT_EQ(archive_get_write_error(ar), 0);
        // Dropping the stored count again lets the new copy be shared.
        si.ref_count = 1;
        ASSERT_EQ(lsm_segment_add(ar->segment_map, s, &si), 0);
        uint64_t m = write_one(ar, data, 132);
        // Candidates are tried in id order.
        EXPECT_EQ(extent_segment(ar, 132), s);
        ar_segment_info none;
        EXPECT_EQ(record(ar, m, &none), 0);
        EXPECT_EQ(finish(ar), 0);
    });
}

// A duplicate whose extent cannot be re-pointed gives the reference it took
// back: the stored count and the compressed total stay, and the failure is
// the archive's write error.
TEST_F(Dedup, FailedRepointGivesReferenceBack) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        bytes data = random_bytes(70000, 6);
        uint64_t s = write_one(ar, data, 140);
        uint64_t compr = ar->compressed_bytes;
        ar_segment *seg = dedicated(ar, data, 141, 0, 0, false);
        // The re-point writes an extent of length 0, which the data map refuses.
        seg->ext_len = 0;
        uint64_t n = seg->id;
        ar_transaction_start(ar);
        ar_segment_compress(seg);
        ar_segment_queue(ar, seg);
        ar_transaction_finish(ar, 0);
        ar_write_segments_wait(ar);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_INVALID);
        EXPECT_EQ(log_.count("dedup error -5099", EVL_LOG_ERR), 1u);
        EXPECT_EQ(info_of(ar, s).ref_count, 1u);
        EXPECT_EQ(ar->compressed_bytes, compr);
        ar_segment_info none;
        EXPECT_EQ(record(ar, n, &none), 0);
        EXPECT_EQ(finish(ar), AR_E_INVALID);
    });
}

// Deleting a segment removes its record, its dedup entry and its pages;
// a segment written without a digest leaves the dedup map alone.
TEST_F(Dedup, DeleteAndDedupMap) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, false);
        ASSERT_NE(ar, nullptr);
        uint64_t z = write_one(ar, random_bytes(5000, 7), 150);
        ar_segment_info zi = info_of(ar, z);
        EXPECT_FALSE(ar_segment_hash_nonzero(zi.hash));
        // An entry under the zero prefix that the delete must not touch.
        ASSERT_EQ(dedup_map_add(ar->dedup_map, zi.hash, z), 0);

        ASSERT_EQ(archive_set_dedup(ar, true), 0);
        uint64_t h = write_one(ar, random_bytes(70000, 8), 151);
        ar_segment_info hi = info_of(ar, h);
        EXPECT_EQ(dedup_map_lookup_pair(ar->dedup_map, hi.hash, h), 1);

        uint64_t data0 = ar->data_bytes;
        ar_transaction_start(ar);
        EXPECT_EQ(ar_segment_delete(ar, z, &zi), 0);
        EXPECT_EQ(ar_segment_delete(ar, h, &hi), 0);
        ar_transaction_finish(ar, 0);
        ar_segment_info none;
        EXPECT_EQ(record(ar, z, &none), 0);
        EXPECT_EQ(record(ar, h, &none), 0);
        EXPECT_EQ(dedup_map_lookup_pair(ar->dedup_map, zi.hash, z), 1);
        EXPECT_EQ(dedup_map_lookup_pair(ar->dedup_map, hi.hash, h), 0);
        EXPECT_EQ(data0 - ar->data_bytes, uint64_t(zi.nr_pages + hi.nr_pages) * 4096);
        EXPECT_EQ(finish(ar), 0);
    });
}

// References for every stored extent of a stream: counts, the current
// slice's sizes and the dedup entries; holes are skipped, and a segment
// written without a digest gets no dedup entry.
TEST_F(Dedup, AddExtentRefs) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, false);
        ASSERT_NE(ar, nullptr);
        uint64_t z = dedicated(ar, random_bytes(5000, 12), 160, 0)->id;
        ar_write_segments_wait(ar);
        ASSERT_EQ(archive_set_dedup(ar, true), 0);
        uint64_t a = dedicated(ar, random_bytes(70000, 9), 160, 5000)->id;
        uint64_t b = dedicated(ar, random_bytes(80000, 10), 160, 75000)->id;
        ar_write_segments_wait(ar);
        ar_transaction_start(ar);
        EXPECT_EQ(ar_ext_add(ar, 160, ++ar->cur_slice_hdr_val64, 155000, 1000, AR_SLOT_DEDICATED, 0), 0);
        uint64_t user = ar->cur_slice.user_size, compr = ar->cur_slice.compr_size;
        EXPECT_EQ(ar_segment_add_extent_refs(ar, 160), 0);
        ar_transaction_finish(ar, 0);
        ar_segment_info iz = info_of(ar, z), ia = info_of(ar, a), ib = info_of(ar, b);
        EXPECT_EQ(iz.ref_count, 2u);
        EXPECT_EQ(ia.ref_count, 2u);
        EXPECT_EQ(ib.ref_count, 2u);
        EXPECT_EQ(ar->cur_slice.user_size - user, 155000u);
        EXPECT_EQ(ar->cur_slice.compr_size - compr, uint64_t(iz.nr_pages + ia.nr_pages + ib.nr_pages) * 4096);
        EXPECT_EQ(dedup_map_lookup_pair(ar->dedup_map, ia.hash, a), 1);
        EXPECT_EQ(dedup_map_lookup_pair(ar->dedup_map, iz.hash, z), 0);
        EXPECT_EQ(finish(ar), 0);
    });
}

// A stored segment is copied into another archive unchanged as a new
// extent, and read back there; a missing source segment names the source.
TEST_F(Dedup, RawCopyBetweenArchives) {
    co([&] {
        archive *src = make_archive(AR_COMPR_LOW, true);
        ASSERT_NE(src, nullptr);
        bytes data = random_bytes(2000, 11);
        data.resize(120000, 1);
        uint64_t s = write_one(src, data, 170);
        ar_segment_info si = info_of(src, s);

        archive *dst = alloc();
        ASSERT_EQ(open(dst, AR_MODE_APPEND | AR_MODE_CREATE, "copy-" + name_), 0);
        EXPECT_EQ(archive_set_meta(dst, AR_META_TYPE, "backup"), 0);
        EXPECT_EQ(archive_set_dedup(dst, true), 0);
        EXPECT_EQ(archive_slice_create(dst, AR_SLICE_FULL), 0);
        archive *err_ar = nullptr;
        EXPECT_EQ(ar_segment_copy(dst, src, &si, 500, 0, uint32_t(data.size()), &err_ar), 0);
        EXPECT_EQ(err_ar, nullptr);
        ar_write_segments_wait(dst);
        uint64_t copy = extent_segment(dst, 500);
        ASSERT_NE(copy, 0u);
        ar_segment_info ci = info_of(dst, copy);
        EXPECT_EQ(ci.nr_pages, si.nr_pages);
        EXPECT_EQ(memcmp(ci.hash, si.hash, 20), 0);
        EXPECT_EQ(dedup_map_lookup_pair(dst->dedup_map, ci.hash, copy), 1);
        EXPECT_EQ(read_back(dst, ci), data);

        // A source range of the wrong page type.
        ar_segment_info bad = si;
        bad.first_page = 0;
        bad.nr_pages = 1;
        EXPECT_EQ(ar_segment_copy(dst, src, &bad, 501, 0, 100, &err_ar), AR_E_CORRUPTED);
        EXPECT_EQ(err_ar, src);
        EXPECT_EQ(finish(dst), 0);
        EXPECT_EQ(finish(src), 0);
    });
}

}  // namespace

namespace {

// A seeded run against a model: dedicated chunks drawn from a small pool of
// contents (so most are duplicates, stored or in flight), random levels of
// delay in the encodings, then every stream's extent must name a stored
// segment that decodes to its content, every segment's reference count
// must equal the extents naming it, and nothing may stay queued. After a
// close, a reopen from a cold page cache reads the same.
TEST_F(Dedup, ModelRun) {
    constexpr uint32_t kChunks = 60;
    constexpr uint32_t kPool = 7;
    std::mt19937 rnd(20261228);
    std::vector<bytes> pool;
    for (uint32_t i = 0; i < kPool; i++) {
        bytes b = random_bytes(66000 + 997 * i, 100 + i);
        b.resize(b.size() + 30000 * (i % 3), uint8_t(i));  // some compress
        pool.push_back(b);
    }
    std::vector<uint32_t> content(kChunks);
    for (auto &c : content)
        c = rnd() % kPool;
    std::vector<uint32_t> delays(kChunks);
    for (auto &d : delays)
        d = rnd() % 4;
    std::string name;
    co([&] {
        archive *ar = make_archive(AR_COMPR_NORMAL, true);
        ASSERT_NE(ar, nullptr);
        name = name_;
        uint64_t first = ar->last_segment_id + 1;
        on_encoded([&](ar_segment *seg) {
            for (uint32_t i = 0; i < delays[(seg->id - first) % kChunks]; i++)
                evl_co_schedule();
        });
        for (uint32_t i = 0; i < kChunks; i++) {
            dedicated(ar, pool[content[i]], 1000 + i);
            if (rnd() % 5 == 0)
                evl_co_schedule();
        }
        ar_write_segments_wait(ar);
        EXPECT_EQ(archive_get_write_error(ar), 0);
        std::map<uint64_t, uint32_t> refs;
        std::map<uint32_t, uint64_t> stored_of;  // content -> segment
        for (uint32_t i = 0; i < kChunks; i++) {
            uint64_t id = extent_segment(ar, 1000 + i);
            ar_segment_info info = info_of(ar, id);
            refs[id]++;
            EXPECT_EQ(read_back(ar, info), pool[content[i]]) << "chunk " << i;
            stored_of.emplace(content[i], id);
        }
        // Every content is stored once; every count matches.
        EXPECT_EQ(refs.size(), stored_of.size());
        for (auto [id, n] : refs)
            EXPECT_EQ(info_of(ar, id).ref_count, n) << "segment " << id;
        ar_segment_set_encoded_hook(nullptr, nullptr);
        EXPECT_EQ(finish(ar), 0);
    });
    ar_reset_global_page_cache();
    co([&] {
        name_ = name;
        archive *ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        for (uint32_t i = 0; i < kChunks; i++) {
            ar_segment_info info = info_of(ar, extent_segment(ar, 1000 + i));
            EXPECT_EQ(read_back(ar, info), pool[content[i]]) << "chunk " << i;
        }
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
