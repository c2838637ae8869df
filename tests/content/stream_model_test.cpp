// Stream data against an in-memory model: random writes, overwrites and
// sparse writes over several items and streams, checked by random reads
// (with and without hole filling) from the write buffer, while segments are
// in flight, after a commit and after a reopen, at every compression level,
// with deduplication on and off.
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include "core/archive.h"
#include "support/open_archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Two dimensions of the model and handle arrays in the test. kMaxOffset (1572864) caps only the
// start of a sparse write, so appends and long writes can still take a stream past it.
constexpr int kItems = 4;
constexpr uint8_t kStreams = 3;
constexpr uint64_t kMaxOffset = 1536 << 10;

// One stream of the model: its bytes and which of them were ever written
// (the others read as holes).
struct model_stream {
    // Both vectors have the same length, which is the stream size. A byte that was never written
    // is 0 in both, so the zeros a hole must read as are already in place for comparison.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> written;
    uint64_t size() const { return bytes.size(); }

    // Growing comes first, so that the copy has room and any gap becomes a hole. Writing 10 bytes
    // at offset 100 of an empty stream gives size 110, with bytes 0 to 99 unwritten. A write
    // inside the stream leaves the size alone.
    void write(uint64_t off, const std::vector<uint8_t> &data) {
        if (off + data.size() > bytes.size()) {
            bytes.resize(off + data.size(), 0);
            written.resize(off + data.size(), 0);
        }
        std::copy(data.begin(), data.end(), bytes.begin() + off);
        std::fill(written.begin() + off, written.begin() + off + data.size(), 1);
    }
};

struct handle {
    // The same item pointer is repeated in the entries of all its streams, so it must be closed
    // through one of them only.
    ar_item *item = nullptr;  // the item (stream 0) this stream belongs to
    ar_stream *s = nullptr;
};

class StreamModel : public open_archive_fixture,
                    public ::testing::WithParamInterface<std::tuple<uint8_t, bool>> {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "smodel");
    }

    // The result points into names_ and owns nothing. A std::list never moves its elements, so
    // earlier names stay valid as more are added; a growing vector would move short strings
    // together with their characters.
    ar_name name(int i) {
        names_.push_back("/m/item" + std::to_string(i));
        return {names_.back().data(), uint32_t(names_.back().size())};
    }

    // Data of one write: random, compressible, or a copy of a shared block
    // (so that deduplication finds duplicates).
    std::vector<uint8_t> make_data(size_t n) {
        std::vector<uint8_t> v(n);
        switch (rng_() % 3) {
        case 0:
            for (auto &b : v)
                b = uint8_t(rng_());
            break;
        case 1: {
            // Runs of 64 equal bytes step through seven values, so the pattern repeats every 448
            // bytes.
            uint8_t c = uint8_t(rng_());
            for (size_t i = 0; i < n; i++)
                v[i] = uint8_t(c + (i / 64) % 7);
            break;
        }
        default:
            // Copies start at the beginning of the pool, so two such blocks agree over their
            // common length; past 204800 bytes the pool repeats. pool_ must be filled before this
            // runs, or the modulo divides by zero.
            for (size_t i = 0; i < n; i++)
                v[i] = pool_[i % pool_.size()];
        }
        return v;
    }

    // Lengths go from 1 to 614399 and are never 0. The four ranges give tiny, small, medium and
    // large writes equal chances.
    size_t pick_len() {
        switch (rng_() % 4) {
        case 0: return 1 + rng_() % 100;
        case 1: return 100 + rng_() % 4000;
        case 2: return 4096 + rng_() % (70 << 10);
        default: return (70 << 10) + rng_() % (530 << 10);
        }
    }

    uint64_t pick_offset(const model_stream &m) {
        switch (rng_() % 4) {
        case 0: return m.size();                                         // append
        case 1: return m.size() ? rng_() % m.size() : 0;                 // overwrite
        // Leaves a hole of up to 307199 bytes behind the old end. Once the stream is longer than
        // kMaxOffset, the cap turns this into an overwrite at that offset.
        case 2: return std::min<uint64_t>(m.size() + rng_() % (300 << 10), kMaxOffset);  // sparse
        // Rounds down to a 4096 boundary, for example 10000 to 8192. An empty stream has no offset
        // to pick from, hence the test for size 0.
        default: return m.size() ? (rng_() % m.size()) & ~uint64_t(4095) : 0;
        }
    }

    // A random read of `m` through `s`, with and without hole filling.
    void check_read(ar_stream *s, const model_stream &m, const char *where) {
        // The start may lie up to 1999 bytes past the end, where a read must return nothing. The
        // extra 2000 also keeps the modulo valid for an empty stream.
        uint64_t off = rng_() % (m.size() + 2000);
        uint32_t len = uint32_t(1 + rng_() % (700 << 10));
        if (rng_() % 4 == 0)
            off = 0, len = uint32_t(m.size() + 1);
        check_range(s, m, off, len, where);
    }

    void check_range(ar_stream *s, const model_stream &m, uint64_t off, uint32_t len, const char *where) {
        SCOPED_TRACE(std::string(where) + " read at " + std::to_string(off) + " len " + std::to_string(len) +
                     " of " + std::to_string(m.size()));
        // Bytes available from off: size 1000, offset 900 and length 300 give 100. Testing off
        // first keeps the unsigned subtraction from wrapping.
        const uint64_t want = off >= m.size() ? 0 : std::min<uint64_t>(len, m.size() - off);
        // The filler is not zero, so a hole the read failed to clear shows up as a difference.
        std::vector<uint8_t> out(len, 0xA5);
        ASSERT_EQ(archive_stream_read_simple(s, off, out.data(), len), int(want));
        if (want && memcmp(out.data(), m.bytes.data() + off, want) != 0) {
            uint64_t i = 0;
            while (out[i] == m.bytes[off + i])
                i++;
            FAIL() << "first difference at stream offset " << off + i;
        }

        // Without filling: a hole at the first byte gives -5011 and at most
        // its length; else the read stops at the first hole.
        std::fill(out.begin(), out.end(), 0xA5);
        uint32_t got = 0;
        int r = archive_stream_read(s, off, out.data(), len, &got);
        if (want == 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(got, 0u);
            return;
        }
        uint64_t run = 0;
        // Valid only because want > 0 implies off < m.size().
        const uint8_t first = m.written[off];
        // Measures the stretch in the same state as the first byte. With 0 to 99 written, a hole
        // up to 299 and size 400, a read of 300 at 50 gives run 50, and one at 100 gives run 200.
        while (run < want && m.written[off + run] == first)
            run++;
        if (!first) {
            EXPECT_EQ(r, AR_E_HOLE);
            EXPECT_GT(got, 0u);
            EXPECT_LE(got, run);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(got, run);
            // The check on got above does not stop the function, so the minimum keeps this
            // comparison inside the model even when got is too large.
            EXPECT_EQ(memcmp(out.data(), m.bytes.data() + off, std::min<uint64_t>(got, run)), 0);
        }
    }

    std::mt19937_64 rng_;
    std::vector<uint8_t> pool_;
    std::list<std::string> names_;
};

TEST_P(StreamModel, RandomWritesReadBackEverywhere) {
    const auto [level, dedup] = GetParam();
    // Gives each parameter pair its own fixed seed, from 1000 for level 0 without dedup to 1007
    // for level 3 with it, so a failing case repeats with the same data.
    rng_.seed(1000 + level * 2 + dedup);
    pool_.resize(200 << 10);
    for (auto &b : pool_)
        b = uint8_t(rng_());
    model_stream model[kItems][kStreams];
    // Set inside the lambda and acted on after it, because GTEST_SKIP returns only from the
    // function it stands in.
    std::string skip;

    co([&] {
        archive *ar = opened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        ASSERT_EQ(archive_set_compr_lvl(ar, level), 0);
        ASSERT_EQ(archive_set_dedup(ar, dedup), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);

        handle h[kItems][kStreams];
        for (int i = 0; i < kItems; i++) {
            ar_name n = name(i);
            ar_item *item = nullptr;
            int r = archive_item_add(ar, &n, 1, &item);
            if (r == AR_E_NOT_SUPPORTED) {
                skip = "items are not built yet";
                (void)close(ar);
                return;
            }
            ASSERT_EQ(r, 0);
            for (uint8_t sid = 0; sid < kStreams; sid++) {
                h[i][sid].item = item;
                r = archive_item_get_write_stream(item, sid, &h[i][sid].s);
                if (r == AR_E_NOT_SUPPORTED) {
                    skip = "stream handles are not built yet";
                    return;
                }
                ASSERT_EQ(r, 0);
            }
        }

        // Three rounds of writes; each write is checked from where its bytes
        // are (mostly the write buffer), each round again after a flush
        // (segments in flight) and after a commit.
        for (int round = 0; round < 3; round++) {
            for (int op = 0; op < 40; op++) {
                int i = int(rng_() % kItems);
                uint8_t sid = uint8_t(rng_() % kStreams);
                model_stream &m = model[i][sid];
                uint64_t off = pick_offset(m);
                std::vector<uint8_t> data = make_data(pick_len());
                int r = archive_stream_write(h[i][sid].s, off, data.data(), uint32_t(data.size()), 0);
                if (r == AR_E_NOT_SUPPORTED) {
                    skip = "stream writes are not built yet";
                    return;
                }
                ASSERT_EQ(r, 0);
                // The model follows only after the archive accepted the write, so both describe
                // the same state when compared.
                m.write(off, data);
                ASSERT_EQ(archive_stream_get_size(h[i][sid].s), m.size());
                check_read(h[i][sid].s, m, "after write");
                // This range was just written in full, so the read without filling must also
                // deliver all of it in one call.
                check_range(h[i][sid].s, m, off, uint32_t(data.size()), "the write itself");
                // A fatal assertion in a helper leaves only that helper; without this test the
                // loop would go on.
                if (HasFatalFailure())
                    return;
            }
            for (int i = 0; i < kItems; i++)
                for (uint8_t sid = 0; sid < kStreams; sid++)
                    ASSERT_EQ(archive_stream_flush(h[i][sid].s), 0);
            for (int k = 0; k < 12; k++) {
                int i = int(rng_() % kItems);
                uint8_t sid = uint8_t(rng_() % kStreams);
                check_read(h[i][sid].s, model[i][sid], "in flight");
            }
            ASSERT_EQ(archive_commit(ar), 0);
            for (int i = 0; i < kItems; i++)
                for (uint8_t sid = 0; sid < kStreams; sid++) {
                    // A stream no write has hit yet is read with length 0 and must return 0.
                    check_range(h[i][sid].s, model[i][sid], 0, uint32_t(model[i][sid].size()), "committed");
                    check_read(h[i][sid].s, model[i][sid], "committed");
                }
            // Also catches fatal failures from the reads after the flush, whose loop has no test
            // of its own.
            if (HasFatalFailure())
                return;
        }

        for (int i = 0; i < kItems; i++) {
            for (uint8_t sid = 0; sid < kStreams; sid++)
                EXPECT_EQ(archive_stream_close(h[i][sid].s), 0);
            // Entry 0 stands for all streams of the item, which are closed first.
            EXPECT_EQ(archive_item_close(h[i][0].item), 0);
        }
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);
        // Done between the two opens, so that pages cached while writing do not serve the reads
        // below.
        ar_reset_global_page_cache();

        // Reopened: every stream in full, then random reads.
        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        for (int i = 0; i < kItems; i++) {
            ar_name n = name(i);
            ar_item *item = nullptr;
            // A positive result means the item was found, unlike most calls here, where 0 is
            // success.
            ASSERT_GT(archive_item_query(ar, &n, AR_SLICE_ID_END, &item), 0);
            for (uint8_t sid = 0; sid < kStreams; sid++) {
                ar_stream *s = nullptr;
                ASSERT_EQ(archive_item_get_read_stream(item, sid, &s), 0);
                EXPECT_EQ(archive_stream_get_size(s), model[i][sid].size());
                check_range(s, model[i][sid], 0, uint32_t(model[i][sid].size()), "reopened");
                for (int k = 0; k < 6; k++)
                    check_read(s, model[i][sid], "reopened");
                EXPECT_EQ(archive_stream_close(s), 0);
            }
            EXPECT_EQ(archive_item_close(item), 0);
        }
        EXPECT_EQ(close(ar), 0);
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

std::string model_case_name(const ::testing::TestParamInfo<std::tuple<uint8_t, bool>> &i) {
    // Test names must be unique and alphanumeric, so level 2 with dedup becomes Level2Dedup.
    return "Level" + std::to_string(std::get<0>(i.param)) + (std::get<1>(i.param) ? "Dedup" : "NoDedup");
}

// Four levels times two dedup settings make eight cases.
INSTANTIATE_TEST_SUITE_P(Levels, StreamModel,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1, 2, 3), ::testing::Bool()),
                         model_case_name);

}  // namespace
