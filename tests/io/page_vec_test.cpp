// Page vectors: building pages from buffers and buffer queues, the inline
// and heap arrays, copying payloads out with a skip, wrong types and short
// vectors, clones and copies, and reads and writes through an I/O object.
#include "io/page_vec.h"

#include "io/archive_io.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_io_read.h"
#include "io/page_cache.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Builds page vectors from known byte patterns and checks the pages, the copied-out bytes, the
// reference counts and the storage calls that result. The fixture gives each test an empty vector
// on an unbound I/O object; the last two tests bind one to a directory, write pages, clear them
// from the cache and read them back. PL is the payload one page carries, 4088 bytes, so sizes such
// as PL + 1 or PL - 7 are picked to land just beside a page boundary.
constexpr uint32_t PL = PAGEVEC_PAYLOAD;

// The i >> 8 term keeps the pattern from repeating every 256 bytes, as i * 13 alone would. With
// seed 1, byte 0 is 1 and byte 256 is 2, so a copy from a wrong page or offset shows up in a
// memcmp.
std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

// An unbound I/O object is enough for vectors that never touch storage.
class PageVec : public runtime_fixture {
public:
    // Order matters: the I/O object is initialized before the vector that is handed its address.
    // An ASSERT inside these lambdas leaves the lambda, not the whole test.
    void SetUp() override {
        runtime_fixture::SetUp();
        ar_reset_global_page_cache();
        co([&] {
            ar_io_init(&io_);
            pagevec_init(&v_, &io_);
        });
    }
    // Undoes SetUp in reverse: pages go first, then the I/O object they were made for, then the
    // directory it may be bound to. Tests that leave pages in v_ rely on this, and those that have
    // already called pagevec_fini get a second call on an empty vector.
    void TearDown() override {
        co([&] {
            pagevec_fini(&v_);
            EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
            if (dir_)
                ar_io_dir_put(dir_);
        });
        ar_reset_global_page_cache();
        runtime_fixture::TearDown();
    }

    ar_io io_;
    pagevec v_;
    test_backend tb_;
    // Stays null unless a test opens the root; TearDown then drops that reference.
    ar_io_dir *dir_ = nullptr;
};

// The count rounds up: 4088 bytes fill one page, 4089 need two, and zero bytes need none. The
// sizes are spelled out rather than built from PL, so a changed payload size fails here.
TEST_F(PageVec, PagesForPayloadBytes) {
    const struct {
        uint64_t n;
        uint32_t pages;
    } cases[] = {{0, 0}, {1, 1}, {4088, 1}, {4089, 2}, {2 * 4088, 2}, {2 * 4088 + 1, 3}};
    for (const auto &c : cases)
        EXPECT_EQ(pagevec_pages_for(c.n), c.pages) << c.n;
}

// Covers no page, a partial page, an exact fit, one byte too many and a last page that is nearly
// full.
TEST_F(PageVec, FromBufFillsPayloadsPadsTheLastAndSealsEveryPage) {
    const struct {
        uint32_t len;
        int32_t pages;
        uint32_t last_used;  // payload bytes of the last page
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {4088, 1, 4088}, {4089, 2, 1}, {3 * 4088 - 5, 3, 4083}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        co([&] {
            std::vector<uint8_t> src = bytes(c.len);
            EXPECT_EQ(pagevec_from_buf(&v_, AR_PAGE_TYPE_LSM_LEAF, src.data(), c.len), 0);
            ASSERT_EQ(v_.count, c.pages);
            for (int i = 0; i < v_.count; i++) {
                ar_page *p = v_.pages[i];
                EXPECT_EQ(p->type.load(), AR_PAGE_TYPE_LSM_LEAF);
                EXPECT_EQ(p->buf[0], 'A');
                // The type is kept twice, in the page object and in byte 1 of its buffer, and the
                // two have to agree.
                EXPECT_EQ(p->buf[1], AR_PAGE_TYPE_LSM_LEAF);
                EXPECT_EQ(ar_page_verify(p->buf, AR_PAGE_SIZE, 0, true), 0);
                // Pages before the last are full. For 3 * 4088 - 5 bytes, pages 0 and 1 use 4088
                // each and page 2 uses 4083, leaving five bytes that must be zero.
                uint32_t used = i + 1 == v_.count ? c.last_used : PL;
                EXPECT_EQ(memcmp(page_data(p), src.data() + size_t(i) * PL, used), 0);
                for (uint32_t j = used; j < PL; j++)
                    ASSERT_EQ(page_data(p)[j], 0) << j;
            }
            // Empties the vector so that the next case starts from count 0.
            pagevec_fini(&v_);
        });
    }
}

// Uses the buffer version as the reference: the same bytes must give identical pages whichever way
// they come in.
TEST_F(PageVec, FromBufqueueMatchesFromBufAndConsumesTheLength) {
    co([&] {
        std::vector<uint8_t> src = bytes(3 * PL + 100);
        bufqueue q;
        bufqueue_init(&q);
        bufqueue_put_copy(&q, src.data(), 1000);
        // The split at 1000 puts a seam inside the first payload, so filling one page takes bytes
        // from two queued buffers.
        bufqueue_put_copy(&q, src.data() + 1000, src.size() - 1000);
        const uint32_t len = 2 * PL + 50;
        EXPECT_EQ(pagevec_from_bufqueue(&v_, AR_PAGE_TYPE_DATA, &q, len), 0);
        // Of 12364 queued bytes 8226 are taken, so 4138 stay for a later caller.
        EXPECT_EQ(bufqueue_len(&q), src.size() - len);
        pagevec w;
        pagevec_init(&w, &io_);
        EXPECT_EQ(pagevec_from_buf(&w, AR_PAGE_TYPE_DATA, src.data(), len), 0);
        ASSERT_EQ(v_.count, 3);
        ASSERT_EQ(w.count, 3);
        // Compares whole pages, so the bytes outside the payload have to match as well.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(memcmp(v_.pages[i]->buf, w.pages[i]->buf, AR_PAGE_SIZE), 0) << i;
        pagevec_fini(&w);
        bufqueue_fini(&q);
    });
}

// Asking for four payloads with 4098 bytes queued is no error. The call returns the number of
// pages filled, two: 4088 bytes in the first and 10 in the second.
TEST_F(PageVec, CopyFromBufqueueStopsWhenTheBytesRunOut) {
    co([&] {
        std::vector<uint8_t> src = bytes(PL + 10);
        bufqueue q;
        bufqueue_init(&q);
        bufqueue_put_copy(&q, src.data(), src.size());
        ASSERT_EQ(pagevec_alloc_pages(&v_, 4), 0);
        EXPECT_EQ(pagevec_copy_from_bufqueue(&v_, AR_PAGE_TYPE_DATA, &q, 4 * PL), 2);
        EXPECT_EQ(bufqueue_len(&q), 0u);
        bufqueue_fini(&q);
    });
}

// The array grows in steps of 129: the 130th add raises the capacity to 258 and the 259th to 387.
// The pointers have to survive both moves in order, and pagevec_fini returns the vector to its
// inline slots.
TEST_F(PageVec, The130thAddMovesTheArrayToTheHeap) {
    co([&] {
        ar_page *pages[300];
        ASSERT_EQ(ar_page_alloc(io_.fpi, pages, 300), 0);
        for (int i = 0; i < 129; i++)
            pagevec_add(&v_, pages[i]);
        EXPECT_EQ(v_.cap, 129u);
        EXPECT_EQ(v_.pages, v_.inline_pages);
        pagevec_add(&v_, pages[129]);
        EXPECT_EQ(v_.cap, 258u);
        EXPECT_NE(v_.pages, v_.inline_pages);
        for (int i = 130; i < 300; i++)
            pagevec_add(&v_, pages[i]);
        EXPECT_EQ(v_.cap, 387u);
        for (int i = 0; i < 300; i++)
            ASSERT_EQ(v_.pages[i], pages[i]);
        pagevec_fini(&v_);
        EXPECT_EQ(v_.count, 0);
        EXPECT_EQ(v_.cap, 129u);
        EXPECT_EQ(v_.pages, v_.inline_pages);
    });
}

// An explicit reserve gets the exact capacity asked for, 1000, not a multiple of 129. Shrinking
// releases pages from the end, and growing allocates pages with buffers.
TEST_F(PageVec, ReserveAndResize) {
    co([&] {
        pagevec_reserve(&v_, 10);
        EXPECT_EQ(v_.cap, 129u);  // inline slots suffice
        pagevec_reserve(&v_, 1000);
        EXPECT_EQ(v_.cap, 1000u);
        ASSERT_EQ(pagevec_resize(&v_, 5), 0);
        EXPECT_EQ(v_.count, 5);
        // An extra reference to page 1, which lies inside the range kept by the shrink to two. The
        // count of 2 afterwards is this one plus the vector's, so resize neither released nor
        // replaced the page.
        ar_page *keep = ar_page_get(v_.pages[1]);
        ASSERT_EQ(pagevec_resize(&v_, 2), 0);
        EXPECT_EQ(v_.count, 2);
        EXPECT_EQ(v_.pages[1], keep);
        EXPECT_EQ(keep->refcnt.load(), 2u);
        ar_page_put(keep);
        ASSERT_EQ(pagevec_resize(&v_, 7), 0);
        EXPECT_EQ(v_.count, 7);
        for (int i = 0; i < 7; i++)
            EXPECT_NE(v_.pages[i]->buf, nullptr);
        ASSERT_EQ(pagevec_resize(&v_, 0), 0);
        EXPECT_EQ(v_.count, 0);
    });
}

// The skip counts payload bytes, not page bytes. With skip 4081 and length 20, seven bytes come
// from the first page and 13 from the second; with skip 4087 and length 4090, the three pages give
// 1, 4088 and 1.
TEST_F(PageVec, CopyToBufWithSkip) {
    const uint32_t total = 3 * PL;
    const struct {
        const char *name;
        uint32_t skip;
        uint32_t len;
    } cases[] = {
        {"whole_stream", 0, total},
        {"skip_4088_starts_at_the_second_payload", PL, 10},
        {"inside_the_first_page", 100, 200},
        {"across_a_page_boundary", PL - 7, 20},
        {"across_two_boundaries", PL - 1, PL + 2},
        {"last_byte", total - 1, 1},
        {"nothing", 5, 0},
    };
    co([&] {
        std::vector<uint8_t> src = bytes(total);
        ASSERT_EQ(pagevec_from_buf(&v_, AR_PAGE_TYPE_DATA, src.data(), total), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The extra byte is a guard against writing too far, and it keeps the buffer non-empty
            // for the case of length 0.
            std::vector<uint8_t> out(c.len + 1, 0xEE);
            EXPECT_EQ(pagevec_copy_to_buf(&v_, AR_PAGE_TYPE_DATA, out.data(), c.skip, c.len), 0);
            EXPECT_EQ(memcmp(out.data(), src.data() + c.skip, c.len), 0);
            EXPECT_EQ(out[c.len], 0xEE);  // nothing past the length
        }
    });
}

// Checks both error returns and the exact log lines that go with them.
TEST_F(PageVec, CopyToBufFailures) {
    log_capture logs;
    co([&] {
        std::vector<uint8_t> src = bytes(2 * PL);
        ASSERT_EQ(pagevec_from_buf(&v_, AR_PAGE_TYPE_LSM_LEAF, src.data(), 2 * PL), 0);
        // These pages never went through storage, so their offsets are set by hand. Both messages
        // report the offset of the first page, 8192.
        v_.pages[0]->offset = 8192;
        v_.pages[1]->offset = 12288;
        std::vector<uint8_t> out(3 * PL);
        // A DATA page expected where the cached type is 3.
        EXPECT_EQ(pagevec_copy_to_buf(&v_, AR_PAGE_TYPE_DATA, out.data(), 0, 10), AR_E_CORRUPTED);
        // Type 0 accepts any page; the pages run out before the length.
        EXPECT_EQ(pagevec_copy_to_buf(&v_, 0, out.data(), 100, 2 * PL), AR_E_CORRUPTED);
        // The same skip works once the length fits: 8176 payload bytes less 100 leaves exactly
        // 8076.
        EXPECT_EQ(pagevec_copy_to_buf(&v_, AR_PAGE_TYPE_LSM_LEAF, out.data(), 100, 2 * PL - 100), 0);
        uint8_t *buf = nullptr;
        // On failure the output pointer stays null, so there is nothing to free. The error comes
        // out of pagevec_copy_to_buf, which is why its message is counted twice below.
        EXPECT_EQ(pagevec_to_buf(&v_, AR_PAGE_TYPE_DATA, &buf), AR_E_CORRUPTED);
        EXPECT_EQ(buf, nullptr);
    });
    const std::string io = "io#" + std::to_string(io_.nr) + ": ";
    EXPECT_EQ(logs.count(io + "pagevec_copy_to_buf: wrong page type (type=3, offs=8192), expected 255", EVL_LOG_ERR),
              2u);
    // After the skip, 8076 of the 8176 bytes asked for were found, leaving 100.
    EXPECT_EQ(logs.count(io + "pagevec_copy_to_buf: read 8076 bytes from 2 pages at offs=8192, but still need 100/8176",
                         EVL_LOG_ERR),
              1u);
}

// The result covers whole payloads, not the original length, which the vector does not keep: 4089
// bytes come back in a buffer of at least 8176, zero from index 4089. The caller frees it with
// evl_free.
TEST_F(PageVec, ToBufReturnsTheWholePayloadStream) {
    co([&] {
        std::vector<uint8_t> src = bytes(PL + 1);
        ASSERT_EQ(pagevec_from_buf(&v_, AR_PAGE_TYPE_GOLOMB, src.data(), uint32_t(src.size())), 0);
        uint8_t *buf = nullptr;
        ASSERT_EQ(pagevec_to_buf(&v_, AR_PAGE_TYPE_GOLOMB, &buf), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_GE(evl_alloc_size(buf), 2u * PL);
        EXPECT_EQ(memcmp(buf, src.data(), src.size()), 0);
        EXPECT_EQ(buf[PL + 1], 0);  // padding
        evl_free(buf);
    });
}

TEST_F(PageVec, CloneSharesPagesCopyDuplicatesThem) {
    co([&] {
        std::vector<uint8_t> src = bytes(2 * PL);
        ASSERT_EQ(pagevec_from_buf(&v_, AR_PAGE_TYPE_HDR, src.data(), 2 * PL), 0);
        pagevec c;
        // Clone sets up its target itself, I/O pointer included, so c needs no pagevec_init,
        // whereas the copy below is given an initialized vector.
        pagevec_clone(&c, &v_);
        ASSERT_EQ(c.count, 2);
        EXPECT_EQ(c.io, &io_);
        EXPECT_EQ(c.pages[0], v_.pages[0]);
        EXPECT_EQ(v_.pages[0]->refcnt.load(), 2u);
        pagevec_fini(&c);
        EXPECT_EQ(v_.pages[0]->refcnt.load(), 1u);

        pagevec d;
        pagevec_init(&d, &io_);
        ASSERT_EQ(pagevec_copy(&d, &v_), 0);
        ASSERT_EQ(d.count, 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_NE(d.pages[i], v_.pages[i]);
            EXPECT_EQ(d.pages[i]->type.load(), AR_PAGE_TYPE_HDR);
            EXPECT_EQ(memcmp(d.pages[i]->buf, v_.pages[i]->buf, AR_PAGE_SIZE), 0);
        }
        pagevec_fini(&d);
    });
}

TEST_F(PageVec, ReadOfTwoPayloadsAndOneByteTouchesThreePages) {
    // The test ends by checking the exact length of the one storage read, so readahead is turned
    // off.
    tb_.set_dir_flags(AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        dir_ = tb_.open_root();
        // Write three pages through a vector, then read them back from storage.
        ar_io w;
        ar_io_init(&w);
        ar_io_set_dir(&w, dir_, "v.zepx", AR_MODE_REWRITE);
        pagevec out;
        pagevec_init(&out, &w);
        std::vector<uint8_t> src = bytes(2 * PL + 1, 7);
        ASSERT_EQ(pagevec_from_buf(&out, AR_PAGE_TYPE_DATA, src.data(), uint32_t(src.size())), 0);
        // Writing at page 3 gives the pages offsets 3, 4 and 5 times the page size. The vector is
        // released before the sync, and the read below shows that the data still arrives.
        ASSERT_EQ(pagevec_write(&out, 3 * AR_PAGE_SIZE, 0), 0);
        EXPECT_EQ(out.pages[2]->offset, 5 * AR_PAGE_SIZE);
        pagevec_fini(&out);
        ASSERT_EQ(ar_io_write_sync(&w), 0);
        ASSERT_EQ(ar_io_fini(&w, nullptr), 0);
        // Without this the read could be served from the pages just written and no preadv would be
        // logged.
        ar_reset_global_page_cache();

        // SetUp left this object unbound, so it is finished and started again before it is tied to
        // the file. v_ holds no pages yet and can simply be initialized again.
        EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
        ar_io_init(&io_);
        ar_io_set_dir(&io_, dir_, "v.zepx", AR_MODE_READONLY);
        // The sizes are set by hand because no archive is opened here: three pages skipped at the
        // front plus the three written.
        io_.file_size = io_.archive_size = 6 * AR_PAGE_SIZE;
        // Drops the calls of the write phase so that the log holds what the read causes.
        tb_.clear_log();
        pagevec_init(&v_, &io_);
        EXPECT_EQ(pagevec_read(&v_, 3 * AR_PAGE_SIZE, 2 * PL + 1, 0), 0);
        ASSERT_EQ(v_.count, 3);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(v_.pages[i]->offset, (3 + i) * AR_PAGE_SIZE);
        std::vector<uint8_t> back(src.size());
        EXPECT_EQ(pagevec_copy_to_buf(&v_, AR_PAGE_TYPE_DATA, back.data(), 0, uint32_t(back.size())), 0);
        EXPECT_EQ(back, src);
    });
    std::vector<test_call> reads;
    for (const test_call &c : tb_.log())
        if (c.op == test_op::preadv)
            reads.push_back(c);
    // One call for all three pages, not one per page. The ASSERT also guards the indexing that
    // follows.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].offset, 3 * AR_PAGE_SIZE);
    EXPECT_EQ(reads[0].length, 3 * AR_PAGE_SIZE);
}

// A vector reads through the queue its rq field names. The page must arrive while the I/O object's
// own queue stays idle.
TEST_F(PageVec, ReadThroughAnotherQueue) {
    tb_.set_dir_flags(AR_DIR_VOLUMES | AR_DIR_NO_READAHEAD);
    co([&] {
        dir_ = tb_.open_root();
        EXPECT_EQ(ar_io_fini(&io_, nullptr), 0);
        ar_io_init(&io_);
        ar_io_set_dir(&io_, dir_, "q.zepx", AR_MODE_REWRITE);
        pagevec out;
        pagevec_init(&out, &io_);
        std::vector<uint8_t> src = bytes(PL);
        ASSERT_EQ(pagevec_from_buf(&out, AR_PAGE_TYPE_DATA, src.data(), PL), 0);
        ASSERT_EQ(pagevec_write(&out, 0, 0), 0);
        pagevec_fini(&out);
        ASSERT_EQ(ar_io_write_sync(&io_), 0);
        // Drops the cached copy of the page just written, so the read has to reach storage.
        ar_page_cache_invalidate_page_range(io_.fpi, 0, AR_PAGE_SIZE);

        ar_io_read_queue q;
        ar_io_read_queue_init(&q, &io_);
        pagevec_init(&v_, &io_);
        // Set after pagevec_init and before the read, which picks its queue from this field.
        v_.rq = &q;
        EXPECT_EQ(pagevec_read(&v_, 0, PL, 0), 0);
        EXPECT_EQ(io_.stats.pages_read, 1u);
        EXPECT_EQ(io_.rq.queued + io_.rq.in_flight, 0u);
        // Released here and not left to TearDown, because v_ still points to q, which ends with
        // this scope.
        pagevec_fini(&v_);
        ar_io_read_queue_fini(&q);
    });
}

}  // namespace
