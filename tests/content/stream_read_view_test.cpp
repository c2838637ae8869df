// Stream reads over a hand-made stream: data-map extents written directly,
// a write buffer filled directly, and segments placed in the archive's
// in-flight tree. Covers the extent lookup through the handle's view (reuse,
// stepping, rebuilding on a new extent generation, the item's slice range),
// the serving order, the offsets inside packed and dedicated segments, holes
// with and without filling, and a segment dropped as a duplicate.
#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "index/lsm_data_map.h"
#include "support/archive_fixture.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t kDataId = 500;

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// An opened item of stream `data_id` as of `slice_id` with a handle on it,
// outside the opened-items tree.
struct hand_stream {
    ar_item item{};
    ar_stream s{};

    hand_stream(archive *ar, uint32_t slice_id, uint64_t size, uint64_t data_id = kDataId) {
        item.ar = ar;
        item.refs = 1;
        item.info.id = data_id;
        item.info.slice_id = slice_id;
        item.info.size = size;
        evl_co_mutex_init(&item.mutex);
        bufqueue_init(&item.buf);
        s.item = &item;
        evl_co_mutex_init(&s.mutex);
    }
    ~hand_stream() {
        ar_stream_drop_cache(&s);
        bufqueue_fini(&item.buf);
    }
};

class StreamReadView : public archive_fixture {
protected:
    // Extent [off, off + len) of kDataId in `slice` -> (segment, slot).
    static void ext(archive *ar, uint32_t slice, uint64_t off, uint32_t len, uint64_t seg, uint16_t slot) {
        uint32_t cur = ar->cur_slice.sid;
        ar->cur_slice.sid = slice;
        ar_transaction_start(ar);
        int r = ar_ext_add(ar, kDataId, ++seq_, off, len, slot, seg);
        ar_transaction_finish(ar, r);
        ar->cur_slice.sid = cur;
        ASSERT_EQ(r, 0);
    }

    static void expect_piece(ar_stream *s, uint64_t at, uint64_t end, uint64_t off, uint32_t len, uint64_t seg,
                             uint64_t ext_off, uint16_t slot) {
        SCOPED_TRACE("lookup at " + std::to_string(at));
        ar_stream_piece p{};
        ASSERT_EQ(lookup_stream_ext(s, at, end, &p), 1);
        EXPECT_EQ(p.offset, off);
        EXPECT_EQ(p.len, len);
        EXPECT_EQ(p.segment_id, seg);
        if (seg) {
            EXPECT_EQ(p.ext_offset, ext_off);
            EXPECT_EQ(p.slot, slot);
        }
    }

    static inline uint64_t seq_ = 0;
};

// Slice 1: [0, 100K) in segment 11; slice 2: [40K, 60K) in segment 12
// (packed, slot 5) and [150K, 200K) in segment 13. The view steps from piece
// to piece, serves positions inside the current piece from it, rebuilds on
// a jump back and on a new extent generation, and shows only slices up to
// the item's.
TEST_F(StreamReadView, LookupStepsReusesAndRebuilds) {
    with_maps(
        [&](archive *ar) {
            ext(ar, 1, 0, 100 << 10, 11, AR_SLOT_DEDICATED);
            ext(ar, 2, 40 << 10, 20 << 10, 12, 5);
            ext(ar, 2, 150 << 10, 50 << 10, 13, AR_SLOT_DEDICATED);
            hand_stream h(ar, 2, 200 << 10);
            const uint64_t end = 200 << 10;

            expect_piece(&h.s, 0, end, 0, 40 << 10, 11, 0, AR_SLOT_DEDICATED);
            dmap_iter *view = h.s.view;
            ASSERT_NE(view, nullptr);
            expect_piece(&h.s, 10 << 10, end, 0, 40 << 10, 11, 0, AR_SLOT_DEDICATED);
            EXPECT_EQ(view->cursor, 40u << 10) << "served from the current piece";
            expect_piece(&h.s, 40 << 10, end, 40 << 10, 20 << 10, 12, 40 << 10, 5);
            expect_piece(&h.s, 60 << 10, end, 60 << 10, 40 << 10, 11, 0, AR_SLOT_DEDICATED);
            expect_piece(&h.s, 100 << 10, end, 100 << 10, 50 << 10, 0, 0, 0);
            expect_piece(&h.s, 150 << 10, end, 150 << 10, 50 << 10, 13, 150 << 10, AR_SLOT_DEDICATED);
            EXPECT_EQ(h.s.view, view) << "stepping keeps the view";
            // Back: a rebuilt view.
            expect_piece(&h.s, 45 << 10, end, 45 << 10, 15 << 10, 12, 40 << 10, 5);
            // The end argument bounds a hole piece.
            expect_piece(&h.s, 120 << 10, 130 << 10, 120 << 10, 10 << 10, 0, 0, 0);

            // A newer extent: the cached piece stays until the generation
            // grows, then the view is rebuilt.
            expect_piece(&h.s, 0, end, 0, 40 << 10, 11, 0, AR_SLOT_DEDICATED);
            ext(ar, 2, 0, 10 << 10, 14, 7);
            expect_piece(&h.s, 5 << 10, end, 0, 40 << 10, 11, 0, AR_SLOT_DEDICATED);
            h.item.ext_gen++;
            expect_piece(&h.s, 5 << 10, end, 5 << 10, 5 << 10, 14, 0, 7);
            EXPECT_EQ(h.s.view_gen, h.item.ext_gen);

            // As of slice 1 only the first extent shows.
            hand_stream old(ar, 1, 100 << 10);
            expect_piece(&old.s, 0, end, 0, 100 << 10, 11, 0, AR_SLOT_DEDICATED);
            expect_piece(&old.s, 100 << 10, end, 100 << 10, 100 << 10, 0, 0, 0);
        },
        3);
}

// A 1 MiB stream with no extents and 1000 buffered bytes at 512K: holes
// with and without filling, the buffer served at once, size bounds, and
// the count of user bytes read.
TEST_F(StreamReadView, HolesAndTheWriteBuffer) {
    with_maps(
        [&](archive *ar) {
            hand_stream h(ar, 2, 1 << 20);
            const std::vector<uint8_t> buffered = random_bytes(1000, 1);
            bufqueue_put_copy(&h.item.buf, buffered.data(), buffered.size());
            h.item.buf_start = 512 << 10;
            ext(ar, 2, 0, 4096, 0, 0);  // a hole extent

            std::vector<uint8_t> out(2 << 20, 0xEE);
            uint32_t got = 0;
            struct {
                uint64_t off;
                uint32_t len;
                int rc;
                uint32_t got;
            } cases[] = {
                {0, 1 << 20, AR_E_HOLE, 4096},             // the hole extent's piece
                {4096, 1 << 20, AR_E_HOLE, (512 << 10) - 4096},  // cut where the buffer begins
                {600 << 10, 10, AR_E_HOLE, 10},
                {512 << 10, 2000, 0, 1000},                // the buffer, then a hole ends it
                {(512 << 10) + 10, 20, 0, 20},
                {1 << 20, 100, 0, 0},
                {5 << 20, 100, 0, 0},
            };
            for (auto &c : cases) {
                SCOPED_TRACE("read at " + std::to_string(c.off));
                EXPECT_EQ(archive_stream_read(&h.s, c.off, out.data(), c.len, &got), c.rc);
                EXPECT_EQ(got, c.got);
                if (c.rc == 0 && c.got) {
                    EXPECT_EQ(memcmp(out.data(), buffered.data() + (c.off - (512 << 10)), c.got), 0);
                }
            }

            uint64_t before = ar->user_bytes_read;
            std::fill(out.begin(), out.end(), 0xEE);
            EXPECT_EQ(archive_stream_read_simple(&h.s, 0, out.data(), 2 << 20), 1 << 20);
            EXPECT_TRUE(all_zero(out.data(), 512 << 10));
            EXPECT_EQ(memcmp(out.data() + (512 << 10), buffered.data(), 1000), 0);
            EXPECT_TRUE(all_zero(out.data() + (512 << 10) + 1000, (512 << 10) - 1000));
            EXPECT_EQ(out[1 << 20], 0xEE) << "nothing past the size";
            EXPECT_EQ(ar->user_bytes_read - before, 1u << 20);

            // A long hole comes in pieces of at most 1 MiB; filling spans them.
            hand_stream big(ar, 2, 3 << 20, kDataId + 1);
            std::vector<uint8_t> three(3 << 20, 0xEE);
            EXPECT_EQ(archive_stream_read_simple(&big.s, 0, three.data(), 3 << 20), 3 << 20);
            EXPECT_TRUE(all_zero(three.data(), three.size()));
            EXPECT_EQ(archive_stream_read(&big.s, 0, three.data(), 3 << 20, &got), AR_E_HOLE);
            EXPECT_EQ(got, 1u << 20);
        },
        3);
}

// A segment placed in the in-flight tree, not yet encoded (raw data held).
struct raw_segment {
    ar_segment seg{};
    std::vector<uint8_t> raw;

    raw_segment(archive *ar, uint64_t id, std::vector<uint8_t> data) : raw(std::move(data)) {
        seg.ar = ar;
        seg.id = id;
        seg.raw = raw.data();
        seg.len = uint32_t(raw.size());
        seg.refs = 1;
        ar->inflight[id] = &seg;
    }
    ~raw_segment() { seg.ar->inflight.erase(seg.id); }
};

// Chunk A (5000 bytes) packed at position 32 (slot 2) of segment 21, chunk B
// (100K) in the dedicated segment 22: reads from in-flight segments find
// the bytes at slot x 16 and at the extent's start, and cut at piece ends.
TEST_F(StreamReadView, InflightSegmentsServeReads) {
    with_maps(
        [&](archive *ar) {
            const std::vector<uint8_t> a = random_bytes(5000, 2), b = random_bytes(100 << 10, 3);
            std::vector<uint8_t> packed(AR_PACK_SEG_SIZE, 0);
            std::copy(a.begin(), a.end(), packed.begin() + 32);
            raw_segment p(ar, 21, packed), d(ar, 22, b);
            ext(ar, 2, 0, 5000, 21, 2);
            ext(ar, 2, 5000, 100 << 10, 22, AR_SLOT_DEDICATED);
            hand_stream h(ar, 2, 5000 + (100 << 10));

            std::vector<uint8_t> all(a);
            all.insert(all.end(), b.begin(), b.end());
            std::vector<uint8_t> out(all.size());
            int r = archive_stream_read_simple(&h.s, 0, out.data(), uint32_t(out.size()));
            if (r == AR_E_NOT_SUPPORTED)
                GTEST_SKIP() << "in-flight segment reads are not built yet";
            ASSERT_EQ(r, int(all.size()));
            EXPECT_EQ(out, all);
            for (auto [off, len] : {std::pair<uint64_t, uint32_t>{4000, 2000}, {4999, 2}, {6000, 50000}, {100, 10}}) {
                SCOPED_TRACE(off);
                std::vector<uint8_t> part(len);
                uint32_t got = 0;
                ASSERT_EQ(archive_stream_read(&h.s, off, part.data(), len, &got), 0);
                EXPECT_EQ(got, len);
                EXPECT_EQ(memcmp(part.data(), all.data() + off, len), 0);
            }
        },
        3);
}

// An extent whose in-flight segment was dropped as a duplicate (encoding
// done, no pages): the read looks the extent up once more in a fresh view;
// while the extent still points there it fails with -5003 and a log line,
// and once the extent points at a live segment the same (stale) view is
// rebuilt and the bytes are read.
TEST_F(StreamReadView, DroppedDuplicateIsLookedUpAgain) {
    with_maps(
        [&](archive *ar) {
            log_capture log;
            const std::vector<uint8_t> data = random_bytes(80 << 10, 4);
            raw_segment live(ar, 31, data);
            ar_segment dropped{};
            dropped.ar = ar;
            dropped.id = 32;
            dropped.done = 1;
            dropped.len = uint32_t(data.size());
            ar->inflight[32] = &dropped;
            ext(ar, 2, 0, uint32_t(data.size()), 32, AR_SLOT_DEDICATED);
            hand_stream h(ar, 2, data.size());

            std::vector<uint8_t> out(data.size());
            uint32_t got = 0;
            int r = archive_stream_read(&h.s, 0, out.data(), uint32_t(out.size()), &got);
            if (r == AR_E_NOT_SUPPORTED) {
                ar->inflight.erase(32);
                GTEST_SKIP() << "in-flight segment reads are not built yet";
            }
            EXPECT_EQ(r, AR_E_CORRUPTED);
            bool logged = false;
            for (auto &l : log.lines())
                logged |= l.level == 0 && l.text.find("segment 32 has no data") != std::string::npos;
            EXPECT_TRUE(logged);

            // Re-point without growing the generation: the cached view still
            // shows segment 32; the second look finds segment 31.
            ext(ar, 2, 0, uint32_t(data.size()), 31, AR_SLOT_DEDICATED);
            EXPECT_EQ(archive_stream_read(&h.s, 0, out.data(), uint32_t(out.size()), &got), 0);
            EXPECT_EQ(got, data.size());
            EXPECT_EQ(out, data);
            ar->inflight.erase(32);
        },
        3);
}

}  // namespace
