// Stream reads: the size bounds, holes with and without filling, the write
// buffer, the handle's decoded segment and a canceled archive, through the
// whole stack: with the bytes in the write buffer, in flight, after a commit
// and after a reopen.
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "runtime/evl_err.h"
#include "core/archive_lock.h"
#include "support/open_archive_fixture.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

enum class where { buffer, inflight, committed, reopened };

const char *where_name(where w) {
    switch (w) {
    case where::buffer: return "write buffer";
    case where::inflight: return "in flight";
    case where::committed: return "committed";
    case where::reopened: return "reopened";
    }
    return "?";
}

// An archive, an item and a handle on its stream 0.
struct open_stream {
    archive *ar = nullptr;
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
};

class StreamRead : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "sread");
        std::string why = probe();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    ar_name name(const char *n) {
        names_.emplace_back(n);
        return {names_.back().data(), uint32_t(names_.back().size())};
    }

    // Writes `parts` (offset, bytes) into stream 0 of item "/f" of a fresh
    // archive and brings the data to `w`; the handle reads it from there.
    open_stream prepare(where w, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &parts) {
        open_stream o;
        o.ar = writable();
        if (!o.ar)
            return o;
        ar_name n = name("/f");
        EXPECT_EQ(archive_item_add(o.ar, &n, 1, &o.item), 0);
        EXPECT_EQ(archive_item_get_write_stream(o.item, 0, &o.s), 0);
        for (auto &[off, data] : parts)
            EXPECT_EQ(archive_stream_write(o.s, off, data.data(), uint32_t(data.size()), 0), 0);
        if (w == where::buffer)
            return o;
        EXPECT_EQ(archive_stream_flush(o.s), 0);
        if (w == where::inflight)
            return o;
        EXPECT_EQ(archive_commit(o.ar), 0);
        if (w == where::committed)
            return o;
        reopen(o);
        return o;
    }

    // Closes everything and opens the archive readonly again, with a read
    // handle on "/f".
    void reopen(open_stream &o) {
        EXPECT_EQ(archive_stream_close(o.s), 0);
        EXPECT_EQ(archive_item_close(o.item), 0);
        o.s = nullptr;
        o.item = nullptr;
        EXPECT_EQ(archive_slice_finish(o.ar), 0);
        EXPECT_EQ(close(o.ar), 0);
        ar_reset_global_page_cache();
        o.ar = opened(AR_MODE_READONLY);
        if (!o.ar)
            return;
        ar_name n = name("/f");
        EXPECT_GT(archive_item_query(o.ar, &n, AR_SLICE_ID_END, &o.item), 0);
        if (o.item) {
            EXPECT_EQ(archive_item_get_read_stream(o.item, 0, &o.s), 0);
        }
    }

    void finish(open_stream &o) {
        if (o.s)
            (void)archive_stream_close(o.s);
        if (o.item)
            (void)archive_item_close(o.item);
        if (o.ar)
            (void)close(o.ar);
        o = {};
    }

    // Empty when items, writes, commits and stored-segment reads work;
    // else which call is not built yet.
    std::string probe() {
        std::string why;
        co([&] {
            auto check = [&](const char *call, int r) {
                if (r == AR_E_NOT_SUPPORTED && why.empty())
                    why = std::string(call) + " is not built yet (-5004)";
                return why.empty();
            };
            archive *ar = writable();
            if (!ar) {
                why = "no writable archive";
                return;
            }
            ar_name n = name("/probe");
            ar_item *item = nullptr;
            ar_stream *s = nullptr;
            std::vector<uint8_t> data = random_bytes(300 << 10, 1), back(data.size());
            if (check("archive_item_add", archive_item_add(ar, &n, 1, &item)) &&
                check("archive_item_get_write_stream", archive_item_get_write_stream(item, 0, &s)) &&
                check("archive_stream_write", archive_stream_write(s, 0, data.data(), uint32_t(data.size()), 0)) &&
                check("archive_stream_close", archive_stream_close(s)) &&
                check("archive_item_close", archive_item_close(item)) &&
                check("archive_slice_finish", archive_slice_finish(ar))) {
                s = nullptr;
                item = nullptr;
                (void)close(ar);
                ar = opened(AR_MODE_READONLY);
                if (ar && check("archive_item_query", archive_item_query(ar, &n, AR_SLICE_ID_END, &item)) &&
                    item && check("archive_item_get_read_stream", archive_item_get_read_stream(item, 0, &s)))
                    (void)check("stored segment reads",
                                archive_stream_read_simple(s, 0, back.data(), uint32_t(back.size())));
            }
            if (s)
                (void)archive_stream_close(s);
            if (item)
                (void)archive_item_close(item);
            if (ar)
                (void)close(ar);
        });
        // A fresh store for the case itself.
        close_store();
        open_store(store_kind::memory, "sread");
        return why;
    }

    std::list<std::string> names_;
};

constexpr where kEvery[] = {where::buffer, where::inflight, where::committed, where::reopened};

// Reads at and after the size give 0 bytes; a range crossing the size is
// cut there; a read inside gives the bytes.
TEST_F(StreamRead, SizeBoundsCutTheRange) {
    const std::vector<uint8_t> data = random_bytes(10000, 2);
    for (where w : kEvery) {
        SCOPED_TRACE(where_name(w));
        co([&] {
            open_stream o = prepare(w, {{0, data}});
            ASSERT_NE(o.s, nullptr);
            EXPECT_EQ(archive_stream_get_size(o.s), 10000u);
            struct {
                uint64_t off;
                uint32_t len;
                uint32_t want;
            } cases[] = {{10000, 100, 0}, {20000, 100, 0}, {9000, 5000, 1000}, {0, 10000, 10000}, {123, 1, 1}};
            for (auto &c : cases) {
                std::vector<uint8_t> out(c.len, 0xEE);
                uint32_t got = 99;
                EXPECT_EQ(archive_stream_read(o.s, c.off, out.data(), c.len, &got), 0) << c.off;
                EXPECT_EQ(got, c.want) << c.off;
                if (c.want) {
                    EXPECT_EQ(memcmp(out.data(), data.data() + c.off, c.want), 0) << c.off;
                }
                for (uint32_t i = c.want; i < c.len; i++)
                    ASSERT_EQ(out[i], 0xEE) << "byte past the size written at " << c.off + i;
                EXPECT_EQ(archive_stream_read_simple(o.s, c.off, out.data(), c.len), int(c.want)) << c.off;
            }
            finish(o);
        });
    }
}

// A 1 MiB stream whose first 64 KiB were never written: without filling the
// read stops at once with -5011 and the hole's length; with filling it
// returns the whole range, zeros first.
TEST_F(StreamRead, HoleAtTheStart) {
    const std::vector<uint8_t> data = random_bytes((1 << 20) - (64 << 10), 3);
    for (where w : kEvery) {
        SCOPED_TRACE(where_name(w));
        co([&] {
            open_stream o = prepare(w, {{64 << 10, data}});
            ASSERT_NE(o.s, nullptr);
            EXPECT_EQ(archive_stream_get_size(o.s), 1u << 20);
            std::vector<uint8_t> out(1 << 20, 0xEE);
            uint32_t got = 0;
            EXPECT_EQ(archive_stream_read(o.s, 0, out.data(), 1 << 20, &got), AR_E_HOLE);
            EXPECT_EQ(got, 64u << 10);
            // Shorter than the hole: the out bytes are the requested length.
            EXPECT_EQ(archive_stream_read(o.s, 1000, out.data(), 4096, &got), AR_E_HOLE);
            EXPECT_EQ(got, 4096u);

            EXPECT_EQ(archive_stream_read_simple(o.s, 0, out.data(), 1 << 20), 1 << 20);
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + (64 << 10), [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(memcmp(out.data() + (64 << 10), data.data(), data.size()), 0);

            // Starting in the data reads it all without a hole.
            EXPECT_EQ(archive_stream_read(o.s, 64 << 10, out.data(), 1 << 20, &got), 0);
            EXPECT_EQ(got, data.size());
            finish(o);
        });
    }
}

// Data in [0, 100 KiB) and at the last byte of a 200 KiB stream: a read of
// [0, 200 KiB) without filling ends at the hole after the data.
TEST_F(StreamRead, HoleAfterDataEndsTheRead) {
    const std::vector<uint8_t> head = random_bytes(100 << 10, 4), tail = random_bytes(1, 5);
    for (where w : kEvery) {
        SCOPED_TRACE(where_name(w));
        co([&] {
            open_stream o = prepare(w, {{0, head}, {(200 << 10) - 1, tail}});
            ASSERT_NE(o.s, nullptr);
            EXPECT_EQ(archive_stream_get_size(o.s), 200u << 10);
            std::vector<uint8_t> out(200 << 10, 0xEE);
            uint32_t got = 0;
            EXPECT_EQ(archive_stream_read(o.s, 0, out.data(), 200 << 10, &got), 0);
            EXPECT_EQ(got, 100u << 10);
            EXPECT_EQ(memcmp(out.data(), head.data(), head.size()), 0);
            EXPECT_EQ(out[100 << 10], 0xEE) << "nothing written past the short read";

            EXPECT_EQ(archive_stream_read_simple(o.s, 0, out.data(), 200 << 10), 200 << 10);
            EXPECT_TRUE(std::all_of(out.begin() + (100 << 10), out.end() - 1, [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(out.back(), tail[0]);
            finish(o);
        });
    }
}

// Data written and not yet cut reads back at once, also a read that spans
// cut chunks and the buffered rest.
TEST_F(StreamRead, WriteBufferReadsBackAtOnce) {
    co([&] {
        open_stream o = prepare(where::buffer, {});
        ASSERT_NE(o.s, nullptr);
        std::vector<uint8_t> a = random_bytes(1000, 6);
        ASSERT_EQ(archive_stream_write(o.s, 0, a.data(), 1000, 0), 0);
        std::vector<uint8_t> out(1000);
        EXPECT_EQ(archive_stream_read_simple(o.s, 0, out.data(), 1000), 1000);
        EXPECT_EQ(out, a);
        EXPECT_EQ(o.ar->user_bytes_read, 1000u);

        // 600 KiB more: one chunk is cut during the write, the rest stays
        // buffered; a read over both gives the bytes in order.
        std::vector<uint8_t> b = random_bytes(600 << 10, 7);
        ASSERT_EQ(archive_stream_write(o.s, 1000, b.data(), uint32_t(b.size()), 0), 0);
        EXPECT_GT(bufqueue_len(&o.s->item->buf), 0u);
        EXPECT_LT(bufqueue_len(&o.s->item->buf), b.size() + 1000);
        std::vector<uint8_t> all(a);
        all.insert(all.end(), b.begin(), b.end());
        std::vector<uint8_t> back(all.size());
        EXPECT_EQ(archive_stream_read_simple(o.s, 0, back.data(), uint32_t(back.size())), int(back.size()));
        EXPECT_EQ(back, all);
        // An overwrite inside the buffered part wins.
        std::vector<uint8_t> c = random_bytes(10, 8);
        ASSERT_EQ(archive_stream_write(o.s, all.size() - 20, c.data(), 10, 0), 0);
        std::copy(c.begin(), c.end(), all.end() - 20);
        EXPECT_EQ(archive_stream_read_simple(o.s, 0, back.data(), uint32_t(back.size())), int(back.size()));
        EXPECT_EQ(back, all);
        finish(o);
    });
}

// Two adjacent small reads of one stored segment: the first queues a
// request, the second copies from the handle's decoded segment without I/O.
// A read of another segment queues again and takes over the cache.
TEST_F(StreamRead, SecondReadFromTheHandlesDecodedSegment) {
    const std::vector<uint8_t> small = random_bytes(10 << 10, 9), big = random_bytes(200 << 10, 10);
    co([&] {
        // [0, 10 KiB): one packed chunk; [10 KiB, 210 KiB): a dedicated segment
        // (the write does not continue a buffered range after the flush).
        open_stream o;
        o.ar = writable();
        ASSERT_NE(o.ar, nullptr);
        ar_name n = name("/f");
        ASSERT_EQ(archive_item_add(o.ar, &n, 1, &o.item), 0);
        ASSERT_EQ(archive_item_get_write_stream(o.item, 0, &o.s), 0);
        ASSERT_EQ(archive_stream_write(o.s, 0, small.data(), uint32_t(small.size()), 0), 0);
        ASSERT_EQ(archive_stream_flush(o.s), 0);
        ASSERT_EQ(archive_stream_write(o.s, small.size(), big.data(), uint32_t(big.size()), 0), 0);
        reopen(o);
        ASSERT_NE(o.s, nullptr);

        std::vector<uint8_t> out(4096);
        ar_stream_read_ctx ctx{};
        uint32_t got = 0;
        ASSERT_EQ(ar_stream_read_async(o.s, 0, out.data(), 1000, 1, &ctx, &got), 0);
        EXPECT_EQ(got, 1000u);
        EXPECT_NE(ctx.first, nullptr) << "a stored segment is read by a request";
        EXPECT_EQ(ar_stream_read_join(&ctx, 1), 0);
        EXPECT_EQ(memcmp(out.data(), small.data(), 1000), 0);
        EXPECT_NE(o.s->seg_page, nullptr);
        const uint64_t first_seg = o.s->seg_id;
        const uint64_t pages_read = archive_get_bytes_read(o.ar);

        ASSERT_EQ(ar_stream_read_async(o.s, 1000, out.data(), 1000, 1, &ctx, &got), 0);
        EXPECT_EQ(got, 1000u);
        EXPECT_EQ(ctx.first, nullptr) << "served from the handle's decoded segment";
        EXPECT_EQ(ar_stream_read_join(&ctx, 0), 0);
        EXPECT_EQ(memcmp(out.data(), small.data() + 1000, 1000), 0);
        EXPECT_EQ(archive_get_bytes_read(o.ar), pages_read);

        ASSERT_EQ(ar_stream_read_async(o.s, (10 << 10) + 100, out.data(), 4096, 1, &ctx, &got), 0);
        EXPECT_NE(ctx.first, nullptr) << "another segment";
        EXPECT_EQ(ar_stream_read_join(&ctx, 1), 0);
        EXPECT_EQ(memcmp(out.data(), big.data() + 100, 4096), 0);
        EXPECT_NE(o.s->seg_id, first_seg);

        // A read over both segments copies the cached part, queues the other.
        std::vector<uint8_t> across(8192);
        EXPECT_EQ(archive_stream_read_simple(o.s, (10 << 10) - 4096, across.data(), 8192), 8192);
        EXPECT_EQ(memcmp(across.data(), small.data() + small.size() - 4096, 4096), 0);
        EXPECT_EQ(memcmp(across.data() + 4096, big.data(), 4096), 0);

        // A started read that is canceled frees its requests.
        ar_stream_drop_cache(o.s);
        ASSERT_EQ(ar_stream_read_async(o.s, 0, out.data(), 100, 1, &ctx, &got), 0);
        EXPECT_NE(ctx.first, nullptr);
        ar_stream_read_cancel(&ctx);
        EXPECT_EQ(ctx.first, nullptr);
        finish(o);
    });
}

// A started read is joined without waiting (1 while its request runs),
// then with waiting; a failed segment read surfaces at the join, the other
// requests are waited for and freed, and the handle keeps working.
TEST_F(StreamRead, JoinReportsRunningAndFailedRequests) {
    const std::vector<uint8_t> data = random_bytes(900 << 10, 14);
    co([&] {
        open_stream o = prepare(where::reopened, {{0, data}});
        ASSERT_NE(o.s, nullptr);
        std::vector<uint8_t> out(data.size());
        ar_stream_read_ctx ctx{};
        uint32_t got = 0;
        ASSERT_EQ(ar_stream_read_async(o.s, 0, out.data(), 1000, 1, &ctx, &got), 0);
        ASSERT_NE(ctx.first, nullptr);
        EXPECT_EQ(ar_stream_read_join(&ctx, 0), 1) << "the request has not run yet";
        EXPECT_EQ(ar_stream_read_join(&ctx, 1), 0);
        EXPECT_EQ(ctx.first, nullptr);
        EXPECT_EQ(ar_stream_read_join(&ctx, 0), 0) << "nothing left to join";
        EXPECT_EQ(memcmp(out.data(), data.data(), 1000), 0);

        // Every storage read fails from now on: the chunks past the cached
        // segment need requests, and their failure comes from the join.
        tb_->fail(test_op::pread, 1, EVL_EIO, true);
        tb_->fail(test_op::preadv, 1, EVL_EIO, true);
        ASSERT_EQ(ar_stream_read_async(o.s, 0, out.data(), uint32_t(out.size()), 1, &ctx, &got), 0);
        EXPECT_EQ(got, data.size());
        ASSERT_NE(ctx.first, nullptr);
        EXPECT_LT(ar_stream_read_join(&ctx, 1), 0);
        EXPECT_EQ(ctx.first, nullptr) << "failed requests are freed";
        tb_->clear_faults();
        // The cached decoded segment still serves its own range.
        EXPECT_EQ(archive_stream_read_simple(o.s, 100, out.data(), 100), 100);
        EXPECT_EQ(memcmp(out.data(), data.data() + 100, 100), 0);
        finish(o);
    });
}

// Several reads of one handle at once: four started reads in flight, joined
// in order (as a restoring host keeps them), and four coroutines reading at
// random; the handle's view and decoded segment stay consistent.
TEST_F(StreamRead, ReadsInFlightAndConcurrentReadersShareAHandle) {
    const std::vector<uint8_t> data = random_bytes(3 << 20, 15);
    co([&] {
        open_stream o = prepare(where::reopened, {{0, data}});
        ASSERT_NE(o.s, nullptr);
        constexpr uint32_t kPart = 256 << 10;
        std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(kPart));
        ar_stream_read_ctx ctx[4] = {};
        uint64_t next = 0;
        for (int i = 0; i < 4; i++, next += kPart) {
            uint32_t got = 0;
            ASSERT_EQ(ar_stream_read_async(o.s, next, bufs[i].data(), kPart, 1, &ctx[i], &got), 0);
            EXPECT_EQ(got, kPart);
        }
        for (uint64_t done = 0; done < data.size(); done += kPart) {
            int i = int(done / kPart % 4);
            ASSERT_EQ(ar_stream_read_join(&ctx[i], 1), 0);
            ASSERT_EQ(memcmp(bufs[i].data(), data.data() + done, kPart), 0) << done;
            if (next < data.size()) {
                uint32_t got = 0;
                ASSERT_EQ(ar_stream_read_async(o.s, next, bufs[i].data(), kPart, 1, &ctx[i], &got), 0);
                next += kPart;
            }
        }

        std::vector<evl_co *> readers;
        int bad = 0;
        for (int k = 0; k < 4; k++)
            readers.push_back(spawn([&, k] {
                std::mt19937_64 rng(k);
                std::vector<uint8_t> out(100 << 10);
                for (int n = 0; n < 30; n++) {
                    uint64_t off = rng() % data.size();
                    uint32_t len = uint32_t(1 + rng() % out.size());
                    uint32_t want = uint32_t(std::min<uint64_t>(len, data.size() - off));
                    if (archive_stream_read_simple(o.s, off, out.data(), len) != int(want) ||
                        memcmp(out.data(), data.data() + off, want) != 0)
                        bad++;
                }
            }));
        for (evl_co *c : readers)
            EXPECT_EQ(evl_co_join(c), 0);
        EXPECT_EQ(bad, 0);
        finish(o);
    });
}

// After archive_cancel every read fails with -5012, wherever the bytes are.
TEST_F(StreamRead, CanceledArchiveRefusesReads) {
    const std::vector<uint8_t> data = random_bytes(300 << 10, 11);
    for (where w : {where::buffer, where::reopened}) {
        SCOPED_TRACE(where_name(w));
        co([&] {
            open_stream o = prepare(w, {{0, data}});
            ASSERT_NE(o.s, nullptr);
            std::vector<uint8_t> out(1000);
            uint32_t got = 7;
            ASSERT_EQ(archive_stream_read(o.s, 0, out.data(), 1000, &got), 0);
            EXPECT_EQ(archive_cancel(o.ar), 0);
            EXPECT_EQ(archive_stream_read(o.s, 0, out.data(), 1000, &got), AR_E_CANCELED);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(archive_stream_read_simple(o.s, 100, out.data(), 1000), AR_E_CANCELED);
            ar_stream_read_ctx ctx{};
            EXPECT_EQ(ar_stream_read_async(o.s, 0, out.data(), 1000, 0, &ctx, &got), AR_E_CANCELED);
            EXPECT_EQ(ctx.first, nullptr);
            (void)archive_stream_close(o.s);
            (void)archive_item_close(o.item);
            (void)archive_close(o.ar, nullptr);
            EXPECT_EQ(archive_free(o.ar), 0);
        });
    }
}

// Bad host input is refused, not crashed on.
TEST_F(StreamRead, RefusesBadArguments) {
    co([&] {
        open_stream o = prepare(where::buffer, {{0, random_bytes(100, 12)}});
        ASSERT_NE(o.s, nullptr);
        uint32_t got = 0;
        ar_stream_read_ctx ctx{};
        EXPECT_EQ(ar_stream_read_async(nullptr, 0, &got, 4, 1, &ctx, &got), AR_E_INVALID);
        EXPECT_EQ(ar_stream_read_async(o.s, 0, nullptr, 4, 1, &ctx, &got), AR_E_INVALID);
        EXPECT_EQ(ar_stream_read_async(o.s, 0, &got, 4, 1, nullptr, &got), AR_E_INVALID);
        EXPECT_EQ(ar_stream_read_join(nullptr, 1), AR_E_INVALID);
        ar_stream_read_cancel(nullptr);
        EXPECT_EQ(archive_item_read_simple(nullptr, 0, 0, &got, 4), AR_E_INVALID);
        EXPECT_EQ(archive_stream_read_simple(o.s, 0, &got, 0), 0) << "an empty read";
        EXPECT_EQ(archive_stream_read_simple(o.s, 0, &got, 0x80000000u), AR_E_INVALID);
        // archive_item_read_simple of the item's stream 0 and of a missing one.
        uint8_t b[100];
        EXPECT_EQ(archive_item_read_simple(o.item, 0, 0, b, 100), 100);
        EXPECT_EQ(archive_item_read_simple(o.item, 9, 0, b, 100), AR_E_NOT_FOUND);
        finish(o);
    });
}

}  // namespace
