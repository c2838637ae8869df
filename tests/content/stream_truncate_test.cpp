// Truncation, hole punching, undo and change lists on whole archives:
// random writes, truncations and punches checked against a byte model of
// the stream (from the write buffer, with segments in flight, after a
// commit and as an older version), the hole extents a punch adds, undo of
// new items and new versions, and the ranges change lists give.
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include "content/item.h"
#include "content/segment.h"
#include "core/write_gate.h"
#include "core/archive.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "support/open_archive_fixture.h"
#include "content/item_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A stream as bytes and the bytes that show data (the others are holes).
struct model {
    // Both vectors keep the same length, and a byte whose shown flag is 0 has the value 0 in data,
    // so data alone is what a hole-filling read must return.
    bytes data;
    std::vector<uint8_t> shown;
    // Writing past the end goes through resize, which leaves the gap zeroed and not shown. With
    // 100 bytes held, a write of 10 at 150 gives a size of 160 with a hole over [100, 150).
    void write(uint64_t off, const bytes &b) {
        if (off + b.size() > data.size())
            resize(off + b.size());
        std::copy(b.begin(), b.end(), data.begin() + off);
        std::fill(shown.begin() + off, shown.begin() + off + b.size(), 1);
    }
    // Shrinking discards the bytes for good, so a later growth brings back zeros. A stream has to
    // match this even when older extents still lie past its size.
    void resize(uint64_t n) {
        data.resize(n, 0);
        shown.resize(n, 0);
    }
    // The range is clipped at the end of the data, so a punch does not grow the model. The size
    // compare after each operation holds the stream to the same rule.
    void punch(uint64_t off, uint64_t len) {
        for (uint64_t i = off; i < std::min<uint64_t>(off + len, data.size()); i++)
            data[i] = 0, shown[i] = 0;
    }
};

// The helpers are static and use fatal assertions, which return from the helper alone. A caller
// that must stop after a failed check has to ask HasFatalFailure itself.
class StreamTruncate : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "strunc");
    }

    // Compares the whole stream with the model, with and without hole
    // filling.
    static void check(ar_stream *s, const model &m, const std::string &where) {
        SCOPED_TRACE(where);
        ASSERT_EQ(archive_stream_get_size(s), m.data.size());
        // The buffer is 100 bytes longer than the stream, so the read has to stop at the size by
        // itself. The 0xA5 fill shows up in the compare if the read reports hole bytes without
        // zeroing them.
        bytes out(m.data.size() + 100, 0xA5);
        ASSERT_EQ(archive_stream_read_simple(s, 0, out.data(), uint32_t(out.size())), int(m.data.size()));
        out.resize(m.data.size());
        // The vectors are compared as a whole and the position is searched by hand, so a mismatch
        // prints one offset and not megabytes of bytes.
        if (out != m.data) {
            size_t i = 0;
            // Needs no bound: both vectors have the same length here and are known to differ
            // somewhere.
            while (out[i] == m.data[i])
                i++;
            FAIL() << "first difference at " << i << " of " << m.data.size();
        }
        // Without filling: runs of data and holes as the model has them.
        uint64_t pos = 0;
        while (pos < m.data.size()) {
            // Finds the longest stretch from pos with one shown flag. It ends within the stream,
            // so the read below fits in out, which was cut to the stream's size.
            uint64_t run = pos;
            while (run < m.data.size() && m.shown[run] == m.shown[pos])
                run++;
            // At most 1 MiB is asked for in one read, so a data run of 2.5 MiB is checked in three
            // reads: 1 MiB, 1 MiB and 0.5 MiB.
            uint32_t len = uint32_t(std::min<uint64_t>(run - pos, 1 << 20));
            uint32_t got = 0;
            int r = archive_stream_read(s, pos, out.data(), len, &got);
            if (m.shown[pos]) {
                ASSERT_EQ(r, 0) << "at " << pos;
                ASSERT_EQ(got, len) << "at " << pos;
            } else {
                ASSERT_EQ(r, AR_E_HOLE) << "at " << pos;
                // A hole may be reported in shorter pieces than the model's run, as it can be made
                // of several extents. It must cover at least one byte, or pos would stand still
                // and the loop would not end.
                ASSERT_GT(got, 0u);
                ASSERT_LE(got, len) << "at " << pos;
                len = got;
            }
            pos += len;
        }
    }

    // Expects and does not assert, because a fatal assertion cannot be used in a function that
    // returns a value. On failure the item may be null, so callers check it.
    static ar_item *open_item(archive *ar, const std::string &name, uint32_t mode) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        EXPECT_EQ(archive_item_open(ar, &n, 1, mode, &item), 0);
        return item;
    }

    // Opens the version of the item that slice sid shows; AR_SLICE_ID_END asks for the newest one.
    // The caller owns both handles and closes the stream first, then the item. When the query
    // finds nothing, both are null.
    static ar_stream *query_stream(archive *ar, const std::string &name, uint32_t sid, ar_item **item) {
        ar_name n = nm(name);
        *item = nullptr;
        EXPECT_GT(archive_item_query(ar, &n, sid, item), 0);
        ar_stream *s = nullptr;
        if (*item) {
            EXPECT_EQ(archive_item_get_read_stream(*item, 0, &s), 0);
        }
        return s;
    }

    static void put(archive *ar, const std::string &name, const bytes &data) {
        ar_item *item = open_item(ar, name, AR_ITEM_CREATE | AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        // Writes in pieces of 1 MiB that continue each other: 10 MiB take ten writes, 400000 bytes
        // take one. Empty data gives an item without any write.
        for (size_t pos = 0; pos < data.size(); pos += 1 << 20)
            ASSERT_EQ(archive_stream_write(s, pos, data.data() + pos,
                                           uint32_t(std::min<size_t>(1 << 20, data.size() - pos)), 0),
                      0);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
    }
};

// Random writes, truncations (shrinking and growing) and punches on one
// stream, over two slices (so that older extents lie under newer ones),
// checked against the model from the buffer, after flushes, after commits,
// and the older version as it was.
TEST_F(StreamTruncate, AgainstTheModel) {
    for (bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "dedup" : "no dedup");
        // Fixed seeds make each run repeat the same operations, and the two modes walk different
        // sequences.
        std::mt19937_64 rnd(dedup ? 5 : 6);
        // About half of the writes begin with this same pool content, so the pass with dedup on
        // meets repeated data at many offsets.
        bytes pool = random_bytes(300000, 3);
        co([&] {
            archive *ar = writable(AR_COMPR_LOW, dedup);
            ASSERT_NE(ar, nullptr);
            // The model lives across both rounds: in round 1 the stream opened in the new slice
            // must start out with the content that round 0 left.
            model m;
            model first_version;
            uint32_t first_sid = 0;
            const uint64_t user0 = ar->user_bytes;
            for (int round = 0; round < 2; round++) {
                ar_item *item = open_item(ar, "/t", AR_ITEM_CREATE | AR_ITEM_WRITE);
                ASSERT_NE(item, nullptr);
                ar_stream *s = nullptr;
                ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
                for (int op = 0; op < 60; op++) {
                    uint64_t size = m.data.size();
                    std::string what;
                    // Of the six values two are writes, and shrink, grow, punch and flush have one
                    // each. The default branch is the value 5.
                    switch (rnd() % 6) {
                    case 0:
                    case 1: {
                        // A third of the writes append at the size. The others start anywhere up
                        // to 200000 bytes past it, so they overwrite, straddle the end or leave a
                        // gap. An empty stream is fine here, since the divisor is then 200000.
                        uint64_t off = rnd() % 3 == 0 ? size : rnd() % (size + 200000);
                        // Half the lengths are 1 to 5000 bytes and stay buffered for a while; the
                        // others, 60000 to 299999, can fill whole chunks. The pool's 300000 bytes
                        // cover the longest.
                        size_t len = rnd() % 2 ? 1 + rnd() % 5000 : 60000 + rnd() % 240000;
                        bytes b(len);
                        if (rnd() % 2)
                            std::copy(pool.begin(), pool.begin() + std::min(len, pool.size()), b.begin());
                        else
                            b = random_bytes(len, uint32_t(rnd()));
                        ASSERT_EQ(archive_stream_write(s, off, b.data(), uint32_t(b.size()), 0), 0);
                        if (off > size)
                            m.resize(off);  // the gap reads as a hole
                        m.write(off, b);
                        what = "write " + std::to_string(off) + "+" + std::to_string(len);
                        break;
                    }
                    case 2: {
                        // The target is below the size, so this shrinks whenever there is data.
                        // The test for 0 avoids a division by zero on an empty stream, which is
                        // then truncated to 0 again.
                        uint64_t to = size ? rnd() % size : 0;
                        ASSERT_EQ(archive_stream_truncate(s, to), 0);
                        m.resize(to);
                        what = "shrink to " + std::to_string(to);
                        break;
                    }
                    case 3: {
                        // The growth can be 0, which is a truncation to the present size, and goes
                        // up to 1499999 bytes, more than one hole extent of 1 MiB can cover.
                        uint64_t to = size + rnd() % 1500000;
                        ASSERT_EQ(archive_stream_truncate(s, to), 0);
                        m.resize(to);
                        what = "grow to " + std::to_string(to);
                        break;
                    }
                    case 4: {
                        uint64_t off = size ? rnd() % size : 0;
                        // The length can reach far past the end of the stream. The punch must
                        // still succeed and leave the size alone, on an empty stream as well.
                        uint64_t len = 1 + rnd() % 2500000;
                        ASSERT_EQ(archive_stream_punch_hole(s, off, len), 0);
                        m.punch(off, len);
                        what = "punch " + std::to_string(off) + "+" + std::to_string(len);
                        break;
                    }
                    default:
                        ASSERT_EQ(archive_stream_flush(s), 0);
                        what = "flush";
                    }
                    ASSERT_EQ(archive_stream_get_size(s), m.data.size()) << what;
                    // The content is compared at operations 0, 7, 14 and so on up to 56. Between
                    // these, several operations pile up in the buffer and in flight before
                    // anything is read back.
                    if (op % 7 == 0)
                        check(s, m, "after " + what);
                    // A failed assertion inside check returns from check only. Without this the
                    // loop would go on and report follow-up errors.
                    if (HasFatalFailure())
                        return;
                }
                check(s, m, "end of round");
                ASSERT_EQ(archive_stream_close(s), 0);
                ASSERT_EQ(archive_item_complete(item), 0);
                ASSERT_EQ(archive_item_close(item), 0);
                ASSERT_EQ(archive_commit(ar), 0);
                ar_item *q = nullptr;
                ar_stream *r = query_stream(ar, "/t", AR_SLICE_ID_END, &q);
                ASSERT_NE(r, nullptr);
                check(r, m, "after commit");
                ASSERT_EQ(archive_stream_close(r), 0);
                ASSERT_EQ(archive_item_close(q), 0);
                if (round == 0) {
                    // Keeps a copy of the content and the slice id before the next slice replaces
                    // cur_slice. Round 1 then changes the stream in the new slice, and this copy
                    // is what the older version must still give.
                    first_version = m;
                    first_sid = ar->cur_slice.sid;
                    ASSERT_EQ(archive_slice_finish(ar), 0);
                    ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
                }
            }
            ar_item *q = nullptr;
            // Reads through the first slice's id although the newer slice holds overwrites, holes
            // and perhaps another size for the same stream.
            ar_stream *r = query_stream(ar, "/t", first_sid, &q);
            ASSERT_NE(r, nullptr);
            check(r, first_version, "the first version");
            ASSERT_EQ(archive_stream_close(r), 0);
            ASSERT_EQ(archive_item_close(q), 0);
            EXPECT_GE(ar->user_bytes, user0);
            EXPECT_EQ(archive_get_write_error(ar), 0);
            EXPECT_EQ(close(ar), 0);
        });
    }
}

// The edge cases of the extent layout: a truncation keeps the extent that
// begins before the size, growing over older data overlays holes, growing
// past nothing adds no extent, and a punch adds hole extents of at most
// the maximum length.
TEST_F(StreamTruncate, ExtentLayout) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const bytes data = random_bytes(10 << 20, 1);
        put(ar, "/x", data);
        // last_item_id names the item just made by put, so it has to be taken before another item
        // is created.
        const uint64_t id = ar->last_item_id;
        ASSERT_FALSE(extents(ar, id).empty());
        // Remembers the first slice, so that its version of the item can be opened at the end,
        // when it is no longer the current one.
        const uint32_t full = ar->cur_slice.sid;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);

        ar_item *item = open_item(ar, "/x", AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        // New extents over [3 MiB, 5 MiB) of this slice, cut off at a size
        // between chunk boundaries.
        bytes mid = random_bytes(2 << 20, 2);
        ASSERT_EQ(archive_stream_write(s, 3 << 20, mid.data(), uint32_t(mid.size()), 0), 0);
        // The flush puts the new extents into the data map, so the truncation meets real extents
        // and not just buffered bytes.
        ASSERT_EQ(archive_stream_flush(s), 0);
        const uint32_t cur = ar->cur_slice.sid;
        // 4194304 + 777 = 4195081, inside the rewritten range [3 MiB, 5 MiB), so that an extent of
        // this slice lies across the new size.
        const uint64_t cut = (4 << 20) + 777;
        ASSERT_EQ(archive_stream_truncate(s, cut), 0);
        // Takes the furthest end of this slice's extents. Extents that begin at or past the cut
        // must be gone, while the one across it keeps its full length, so the furthest end lies
        // beyond the size.
        uint64_t cur_end = 0;
        for (const ext_rec &e : extents(ar, id))
            if (e.slice == cur) {
                cur_end = std::max(cur_end, e.offset + e.len);
                EXPECT_LT(e.offset, cut);
            }
        EXPECT_GT(cur_end, cut) << "the extent across the size stays";
        // Asks for 6 MiB and must get just the 4195081 bytes up to the cut, although the older
        // slice still has data up to 10 MiB.
        bytes out(6 << 20, 0xA5);
        ASSERT_EQ(archive_stream_read_simple(s, 0, out.data(), uint32_t(out.size())), int(cut));

        // Grow to 6 MiB: the data past the cut (this slice's and the older
        // slice's) is overlaid with holes.
        ASSERT_EQ(archive_stream_truncate(s, 6 << 20), 0);
        // 6291456 - 4195081 = 2096375 bytes were added by the growth. Filling with 0xA5 first
        // means the zeros compared below must come from the read.
        out.assign((6 << 20) - cut, 0xA5);
        ASSERT_EQ(archive_stream_read_simple(s, cut, out.data(), uint32_t(out.size())), int(out.size()));
        EXPECT_EQ(out, bytes(out.size(), 0));
        uint32_t got = 0;
        EXPECT_EQ(archive_stream_read(s, cut, out.data(), 4096, &got), AR_E_HOLE);

        // Punch [1 MiB, 3.5 MiB): holes of 1 MiB, 1 MiB and 0.5 MiB.
        size_t before = extents(ar, id).size();
        ASSERT_EQ(archive_stream_punch_hole(s, 1 << 20, (5 << 20) / 2), 0);
        std::vector<uint32_t> holes;
        // An extent with segment 0 is a hole. The bound 7 << 19 is 3670016, or 3.5 MiB, which is
        // where the punch ends; the holes made by the growth lie past the cut and are left out.
        for (const ext_rec &e : extents(ar, id))
            if (e.segment == 0 && e.slice == cur && e.offset >= (1u << 20) && e.offset < (7u << 19))
                holes.push_back(e.len);
        EXPECT_EQ(holes, (std::vector<uint32_t>{1 << 20, 1 << 20, 1 << 19}));
        // Exactly three more extents in all: the punch lays holes over the data extents of both
        // slices and removes or splits none of them.
        EXPECT_EQ(extents(ar, id).size(), before + 3);
        EXPECT_EQ(archive_stream_get_size(s), uint64_t(6 << 20));
        // Punching holes again adds nothing.
        ASSERT_EQ(archive_stream_punch_hole(s, 1 << 20, 1 << 20), 0);
        EXPECT_EQ(extents(ar, id).size(), before + 3);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_close(item), 0);

        // Growing a stream that never had data beyond its size adds nothing.
        put(ar, "/y", bytes(1000, 7));
        const uint64_t yid = ar->last_item_id;
        item = open_item(ar, "/y", AR_ITEM_WRITE);
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        size_t n = extents(ar, yid).size();
        // Nothing lies past the first 1000 bytes, so the new part reads as a hole just by having
        // no extent; there is no older data to hide.
        ASSERT_EQ(archive_stream_truncate(s, 50000), 0);
        EXPECT_EQ(extents(ar, yid).size(), n);
        EXPECT_EQ(archive_stream_get_size(s), 50000u);
        // The write queue holds what is buffered.
        ASSERT_EQ(archive_stream_write(s, 50000, data.data(), 1000, 0), 0);
        EXPECT_EQ(archive_stream_get_write_queue_size(s), 1000u);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_close(item), 0);

        // Another slice: the handles of the older item refuse.
        ar_item *old = nullptr;
        ar_stream *r = query_stream(ar, "/x", full, &old);
        ASSERT_NE(r, nullptr);
        // Refused by the slice of the opened item, before the range matters: this handle belongs
        // to the full slice and the incremental one is current.
        EXPECT_EQ(archive_stream_truncate(r, 0), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_stream_punch_hole(r, 0, 10), AR_E_NOT_CURRENT_SLICE);
        ASSERT_EQ(archive_stream_close(r), 0);
        ASSERT_EQ(archive_item_close(old), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

// Opening with truncation removes this slice's data of the item at once.
TEST_F(StreamTruncate, OpenWithTruncation) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const uint64_t user0 = ar->user_bytes;
        put(ar, "/z", random_bytes(3 << 20, 4));
        ASSERT_EQ(archive_commit(ar), 0);
        // Taken after a commit, so that the item's 3 MiB are already counted in it.
        const uint64_t data_written = ar->data_bytes;
        ar_item *item = open_item(ar, "/z", AR_ITEM_WRITE | AR_ITEM_TRUNCATE);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(archive_item_get_size(item), 0u);
        // The user bytes are given back by the open itself, while the fall of data_bytes is
        // checked after the next commit.
        EXPECT_EQ(ar->user_bytes, user0);
        ASSERT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        EXPECT_LT(ar->data_bytes, data_written);
        // The extents belonged to the current slice, so they are removed outright, with no holes
        // laid over them. last_item_id is still this item, as opening it again made no new one.
        EXPECT_TRUE(extents(ar, ar->last_item_id).empty());
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Undo ----------------------------------------------------------------------------------

TEST_F(StreamTruncate, Undo) {
    co([&] {
        archive *ar = writable(AR_COMPR_NORMAL, true);
        ASSERT_NE(ar, nullptr);
        const bytes v1 = random_bytes(400000, 1);
        put(ar, "/u/old", v1);
        const uint32_t full = ar->cur_slice.sid;
        ASSERT_EQ(archive_commit(ar), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        // Baselines from after the commit and the slice change. Each undo below must bring the
        // byte counters back to these values, but not the two item counters.
        const uint64_t user = ar->user_bytes, compr = ar->compressed_bytes;
        const uint32_t added = ar->cur_slice.items_added, changed = ar->cur_slice.items_changed;

        // A new item: gone without a trace.
        ar_item *item = open_item(ar, "/u/new", AR_ITEM_CREATE | AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        bytes b = random_bytes(300000, 2);
        ASSERT_EQ(archive_stream_write(s, 0, b.data(), uint32_t(b.size()), 0), 0);
        ASSERT_EQ(archive_stream_close(s), 0);
        // The undo takes over the caller's handle, so no archive_item_close follows and the
        // pointer must not be used again. The stream is closed before it.
        ASSERT_EQ(archive_item_undo(item), 0);
        ar_name n = nm("/u/new");
        ar_item_info info;
        ar_item_info_init(&info);
        // The query gives 0 when no item has the name, and a positive value when one is found.
        EXPECT_EQ(archive_item_query_info(ar, &n, AR_SLICE_ID_END, &info), 0);

        // A new version of the old item: the old one shows again.
        item = open_item(ar, "/u/old", AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        // Overwrites [1000, 201000) of the 400000 bytes, so the old content has to come back in
        // the middle while both ends were never touched.
        ASSERT_EQ(archive_stream_write(s, 1000, b.data(), 200000, 0), 0);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_undo(item), 0);
        // The undone writes may still have segments in flight. Waiting for them keeps the counters
        // compared below from moving.
        ar_write_segments_wait(ar);
        ar_item *q = nullptr;
        ar_stream *r = query_stream(ar, "/u/old", AR_SLICE_ID_END, &q);
        ASSERT_NE(r, nullptr);
        // The slice id shows that the newer version's record is gone; equal content alone would
        // not prove that.
        EXPECT_EQ(q->info.slice_id, full);
        bytes out(v1.size());
        EXPECT_EQ(archive_stream_read_simple(r, 0, out.data(), uint32_t(out.size())), int(out.size()));
        EXPECT_EQ(out, v1);
        ASSERT_EQ(archive_stream_close(r), 0);
        ASSERT_EQ(archive_item_close(q), 0);
        EXPECT_EQ(ar->user_bytes, user);
        EXPECT_EQ(ar->compressed_bytes, compr);
        EXPECT_EQ(ar->cur_slice.items_added, added + 1) << "undo leaves the counters";
        // One item was added and one changed in this slice, and both counts stay although both
        // items were undone.
        EXPECT_EQ(ar->cur_slice.items_changed, changed + 1);

        // A new item with a second name: undo takes both names back.
        put(ar, "/u/a", random_bytes(5000, 5));
        {
            ar_name la = nm("/u/b"), ex = nm("/u/a");
            // The first name is the new one and the second the existing item, so /u/b becomes
            // another name of /u/a. The undo below is called through /u/a alone.
            ASSERT_EQ(archive_item_link(ar, &la, &ex), 0);
        }
        item = open_item(ar, "/u/a", AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(archive_item_undo(item), 0);
        for (const char *gone : {"/u/a", "/u/b"}) {
            ar_name g = nm(gone);
            EXPECT_EQ(archive_item_query_info(ar, &g, AR_SLICE_ID_END, &info), 0) << gone;
        }
        EXPECT_EQ(ar->user_bytes, user);

        // Two owners: refused after the close dropped the caller's one.
        item = open_item(ar, "/u/old", AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ar_item *other = nullptr;
        n = nm("/u/old");
        // The query returns the object that is already open and adds a reference to it, which
        // gives the item two owners.
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &other), 1);
        ASSERT_EQ(other, item);
        EXPECT_EQ(archive_item_undo(item), AR_E_INVALID);
        // The failed undo has already used up the reference held through item, so only other may
        // be closed now. Closing item as well would drop one reference too many.
        EXPECT_EQ(other->refs, 1u);
        ASSERT_EQ(archive_item_close(other), 0);
        // Checks that the undone items have also left the table of opened items.
        EXPECT_EQ(ar->opened_items_cnt, 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Change lists ---------------------------------------------------------------------------

TEST_F(StreamTruncate, Changes) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const bytes data = random_bytes(4 << 20, 1);
        put(ar, "/c", data);
        const uint32_t s1 = ar->cur_slice.sid;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        // Rewrite [1 MiB, 1 MiB + 64 KiB) and [3 MiB, 3 MiB + 64 KiB).
        ar_item *item = open_item(ar, "/c", AR_ITEM_WRITE);
        ASSERT_NE(item, nullptr);
        ar_stream *w = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w), 0);
        bytes patch = random_bytes(65536, 2);
        ASSERT_EQ(archive_stream_write(w, 1 << 20, patch.data(), 65536, 0), 0);
        ASSERT_EQ(archive_stream_flush(w), 0);
        ASSERT_EQ(archive_stream_write(w, 3 << 20, patch.data(), 65536, 0), 0);
        ASSERT_EQ(archive_stream_close(w), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        const uint32_t s2 = ar->cur_slice.sid;

        ar_item *i1 = nullptr, *i2 = nullptr;
        ar_stream *h1 = query_stream(ar, "/c", s1, &i1);
        ar_stream *h2 = query_stream(ar, "/c", s2, &i2);
        ASSERT_NE(h1, nullptr);
        ASSERT_NE(h2, nullptr);
        ar_stream_change e[8] = {};
        // A stream compared with itself has no changes, in the full version and in the incremental
        // one, whose extents come from two slices.
        EXPECT_EQ(archive_stream_get_changes(h1, h1, 0, data.size(), e, 8), 0);
        EXPECT_EQ(archive_stream_get_changes(h2, h2, 0, data.size(), e, 8), 0);
        ASSERT_EQ(archive_stream_get_changes(h1, h2, 0, data.size(), e, 8), 2);
        EXPECT_EQ(e[0].offset, uint64_t(1 << 20));
        EXPECT_EQ(e[0].len, 65536u);
        EXPECT_EQ(e[1].offset, uint64_t(3 << 20));
        EXPECT_EQ(e[1].len, 65536u);
        // Swapping the two streams gives the same ranges: the list says where they differ, not
        // which one is newer.
        ASSERT_EQ(archive_stream_get_changes(h2, h1, 0, data.size(), e, 8), 2);
        EXPECT_EQ(e[1].offset, uint64_t(3 << 20));
        // Capacity 1: one entry, then on from its end.
        ASSERT_EQ(archive_stream_get_changes(h1, h2, 0, data.size(), e, 1), 1);
        EXPECT_EQ(e[0].offset, uint64_t(1 << 20));
        // A full array does not tell whether more changes follow, so the caller goes on from the
        // end of the last entry, here 1048576 + 65536 = 1114112, until a call returns 0.
        uint64_t next = e[0].offset + e[0].len;
        ASSERT_EQ(archive_stream_get_changes(h1, h2, next, data.size() - next, e, 1), 1);
        EXPECT_EQ(e[0].offset, uint64_t(3 << 20));
        EXPECT_EQ(e[0].len, 65536u);
        next = e[0].offset + e[0].len;
        EXPECT_EQ(archive_stream_get_changes(h1, h2, next, data.size() - next, e, 1), 0);
        // A part of the range.
        ASSERT_EQ(archive_stream_get_changes(h1, h2, (1 << 20) + 100, 1000, e, 8), 1);
        EXPECT_EQ(e[0].offset, uint64_t((1 << 20) + 100));
        EXPECT_EQ(e[0].len, 1000u);
        // Without a second stream: every data range, adjacent ones merged.
        ASSERT_EQ(archive_stream_get_changes(h2, nullptr, 0, data.size() + 5000, e, 8), 1);
        EXPECT_EQ(e[0].offset, 0u);
        EXPECT_EQ(e[0].len, uint32_t(data.size()));
        EXPECT_EQ(archive_stream_get_changes(h1, h2, 0, data.size(), nullptr, 8), AR_E_INVALID);
        for (ar_stream *h : {h1, h2})
            ASSERT_EQ(archive_stream_close(h), 0);
        ASSERT_EQ(archive_item_close(i1), 0);
        ASSERT_EQ(archive_item_close(i2), 0);

        // Holes: a punched range differs; a hole in both is unchanged.
        item = open_item(ar, "/c", AR_ITEM_WRITE);
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w), 0);
        ASSERT_EQ(archive_stream_punch_hole(w, 2 << 20, 100000), 0);
        // Grows the stream from 4 MiB to 8 MiB with no data in the new part. The older version
        // simply ends at 4 MiB.
        ASSERT_EQ(archive_stream_truncate(w, 8 << 20), 0);
        ASSERT_EQ(archive_stream_close(w), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        h2 = query_stream(ar, "/c", s2, &i2);
        ASSERT_EQ(archive_stream_get_changes(h2, h2, 0, 8 << 20, e, 8), 0);
        h1 = query_stream(ar, "/c", s1, &i1);
        // The three ranges are the rewrite at 1 MiB, the punch at 2 MiB and the rewrite at 3 MiB.
        // [4 MiB, 8 MiB) is not listed, since neither version has data there, even though the
        // sizes differ.
        ASSERT_EQ(archive_stream_get_changes(h1, h2, 0, 8 << 20, e, 8), 3);
        EXPECT_EQ(e[1].offset, uint64_t(2 << 20));
        EXPECT_EQ(e[1].len, 100000u);
        // The punched hole splits the data into [0, 2097152) and [2197152, 4194304). The empty
        // tail gives no third entry, so the second one ends at the old size and not at 8 MiB.
        ASSERT_EQ(archive_stream_get_changes(h2, nullptr, 0, 8 << 20, e, 8), 2);
        EXPECT_EQ(e[0].len, uint32_t(2 << 20));
        EXPECT_EQ(e[1].offset, uint64_t((2 << 20) + 100000));
        EXPECT_EQ(e[1].offset + e[1].len, data.size());
        for (ar_stream *h : {h1, h2})
            ASSERT_EQ(archive_stream_close(h), 0);
        ASSERT_EQ(archive_item_close(i1), 0);
        ASSERT_EQ(archive_item_close(i2), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
