// The segment write pipeline: the stored header and page sizing, the
// compression levels, the writer's queue order, kept write errors, the
// page limit, the space and size accounting, the statistics line and the
// header dump.
#include "content/segment_fixture.h"

#include "core/segment_stats.h"
#include "runtime/evl_err.h"

#include <zepx/ar_stats.h>
#include <zepx/archive.h>

#include <cstdio>
#include <string>

namespace {

class SegmentWrite : public segment_fixture {};

// The stored header of a plain segment, to the byte, followed by the data;
// one record with the cache level and one reference.
TEST_F(SegmentWrite, HeaderToTheByte) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE);
        ASSERT_NE(ar, nullptr);
        bytes data = random_bytes(100, 1);
        ar_segment *seg = dedicated(ar, data, 1000, 0, 2);
        uint64_t id = seg->id;
        ar_write_segments_wait(ar);
        ar_segment_info info;
        ASSERT_EQ(record(ar, id, &info), 1);
        EXPECT_EQ(info.nr_pages, 1u);
        EXPECT_EQ(info.cache_level, 2u);
        EXPECT_EQ(info.ref_count, 1u);
        bytes stored = stored_bytes(ar, info.first_page, AR_SEGMENT_HDR_SIZE + 100);
        const uint8_t expect_hdr[36] = {'S', 'G', 0, 1, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 0, 0, 2};
        EXPECT_EQ(bytes(stored.begin(), stored.begin() + 36), bytes(expect_hdr, expect_hdr + 36));
        EXPECT_EQ(bytes(stored.begin() + 36, stored.end()), data);
        EXPECT_EQ(read_back(ar, info), data);
        EXPECT_EQ(get_segment_header_size(ar), 36u);
        EXPECT_EQ(finish(ar), 0);
    });
}

// 36 + 4052 bytes fill one page exactly; one byte more takes a second page.
// The statistics count the padding of the last page.
TEST_F(SegmentWrite, PageBoundary) {
    struct {
        uint32_t len;
        uint32_t pages;
        uint64_t padding;
    } cases[] = {{4052, 1, 0}, {4053, 2, 4087}, {1, 1, 4051}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        co([&] {
            archive *ar = make_archive(AR_COMPR_NONE);
            ASSERT_NE(ar, nullptr);
            bytes data = random_bytes(c.len, c.len);
            uint64_t id = dedicated(ar, data, 7)->id;
            ar_write_segments_wait(ar);
            ar_segment_info info;
            ASSERT_EQ(record(ar, id, &info), 1);
            EXPECT_EQ(info.nr_pages, c.pages);
            EXPECT_EQ(ar->segstats.segments, 1u);
            EXPECT_EQ(ar->segstats.pages, c.pages);
            EXPECT_EQ(ar->segstats.len, c.len);
            EXPECT_EQ(ar->segstats.zlen, c.len);
            EXPECT_EQ(ar->segstats.padding, c.padding);
            EXPECT_EQ(read_back(ar, info), data);
            EXPECT_EQ(finish(ar), 0);
        });
    }
}

// Each level's method; a result that is not strictly shorter is stored.
// Level 2 tries zstd only when the LZ4 sample of the first 64 KiB shrinks:
// random first 64 KiB followed by zeros stay stored at level 2, while
// level 3 compresses the same bytes.
TEST_F(SegmentWrite, CompressionLevels) {
    bytes zeros(512 * 1024, 0);
    bytes rnd = random_bytes(200 * 1024, 2);
    bytes head_random = random_bytes(64 * 1024, 3);
    head_random.resize(256 * 1024, 0);
    struct {
        const char *name;
        uint8_t level;
        const bytes *data;
        uint8_t method;
        uint32_t max_zlen;  // 0: zlen = len
    } cases[] = {
        {"none zeros", AR_COMPR_NONE, &zeros, AR_SEG_STORED, 0},
        {"lz4 zeros", AR_COMPR_LOW, &zeros, AR_SEG_LZ4, 512 * 1024 / 100},
        {"lz4 random", AR_COMPR_LOW, &rnd, AR_SEG_STORED, 0},
        {"normal zeros", AR_COMPR_NORMAL, &zeros, AR_SEG_ZSTD, 512 * 1024 / 100},
        {"normal random head", AR_COMPR_NORMAL, &head_random, AR_SEG_STORED, 0},
        {"normal random", AR_COMPR_NORMAL, &rnd, AR_SEG_STORED, 0},
        {"high random head", AR_COMPR_HIGH, &head_random, AR_SEG_ZSTD, 128 * 1024},
        {"high random", AR_COMPR_HIGH, &rnd, AR_SEG_STORED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = make_archive(c.level);
            ASSERT_NE(ar, nullptr);
            uint32_t len = uint32_t(c.data->size());
            uint64_t id = dedicated(ar, *c.data, 9)->id;
            ar_write_segments_wait(ar);
            ar_segment_info info;
            ASSERT_EQ(record(ar, id, &info), 1);
            ar_segment_hdr h = stored_header(ar, info);
            EXPECT_EQ(h.method, c.method);
            EXPECT_EQ(h.len, len);
            if (c.max_zlen) {
                EXPECT_LE(h.zlen, c.max_zlen);
            } else {
                EXPECT_EQ(h.zlen, len);
            }
            EXPECT_EQ(info.nr_pages, pagevec_pages_for(uint64_t(h.zlen) + AR_SEGMENT_HDR_SIZE));
            EXPECT_EQ(ar->segstats.zlen, h.zlen);
            EXPECT_EQ(read_back(ar, info), *c.data);
            EXPECT_EQ(finish(ar), 0);
        });
    }
}

// Segments reach storage in queue order whatever order their encodings
// finish in: each encoding is held until the one queued after it is done,
// so they finish in reverse order.
TEST_F(SegmentWrite, WriterKeepsQueueOrder) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW);
        ASSERT_NE(ar, nullptr);
        constexpr uint32_t kSegs = 4;
        test_gate gates[kSegs];
        std::vector<uint64_t> done_order;
        // Ids are handed out in creation order.
        uint64_t first = ar->last_segment_id + 1;
        on_encoded([&](ar_segment *seg) {
            uint64_t i = seg->id - first;
            if (i + 1 < kSegs)
                gates[i].wait();
            done_order.push_back(seg->id);
            if (i > 0)
                gates[i - 1].open();
        });
        ar_perf_time_stat before = ar_perf_time_stat_get(&ar->compr_wait_wnd);
        std::vector<uint64_t> ids;
        std::vector<bytes> data;
        for (uint32_t i = 0; i < kSegs; i++) {
            data.push_back(random_bytes(10000 + i, 10 + i));
            ids.push_back(dedicated(ar, data[i], 20 + i)->id);
        }
        ar_write_segments_wait(ar);
        EXPECT_EQ(done_order, std::vector<uint64_t>(ids.rbegin(), ids.rend()));
        uint64_t prev_end = 0;
        for (uint32_t i = 0; i < kSegs; i++) {
            ar_segment_info info;
            ASSERT_EQ(record(ar, ids[i], &info), 1);
            EXPECT_GE(info.first_page, prev_end) << "segment " << i;
            prev_end = info.first_page + info.nr_pages;
            EXPECT_EQ(read_back(ar, info), data[i]);
        }
        EXPECT_GT(ar_perf_time_stat_get(&ar->compr_wait_wnd).count, before.count);
        EXPECT_EQ(finish(ar), 0);
    });
}

// With a kept write error the writer frees the queued segments unwritten:
// nothing enters the segment map and the queue counters return.
TEST_F(SegmentWrite, KeptWriteErrorFreesQueuedSegments) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW);
        ASSERT_NE(ar, nullptr);
        uint32_t queued = ar->sg_write_queue_bytes;
        uint64_t global = ar_sg_write_queue.load();
        uint64_t data_bytes = ar->data_bytes;
        std::vector<uint64_t> ids;
        for (uint32_t i = 0; i < 3; i++)
            ids.push_back(dedicated(ar, random_bytes(70000, 30 + i), 40 + i)->id);
        EXPECT_EQ(ar->sg_write_queue_bytes, queued + 3 * 70000);
        EXPECT_EQ(ar_sg_write_queue.load(), global + 3 * 70000);
        archive_set_write_error(ar, AR_E_IO);
        ar_write_segments_wait(ar);
        EXPECT_EQ(ar->sg_write_queue_bytes, queued);
        EXPECT_EQ(ar_sg_write_queue.load(), global);
        EXPECT_EQ(ar->data_bytes, data_bytes);
        EXPECT_TRUE(ar->inflight.empty());
        for (uint64_t id : ids) {
            ar_segment_info info;
            EXPECT_EQ(record(ar, id, &info), 0);
        }
        EXPECT_EQ(finish(ar), AR_E_IO);
    });
}

// A segment never spans more than 255 pages: the largest length that fits
// is written in 255 pages, one byte more is refused with -5003, which
// becomes the archive's write error, and nothing is written.
TEST_F(SegmentWrite, PageLimit) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE);
        ASSERT_NE(ar, nullptr);
        bytes data = random_bytes(AR_SEGMENT_LEN_MAX, 4);
        uint64_t id = dedicated(ar, data, 50)->id;
        ar_write_segments_wait(ar);
        ar_segment_info info;
        ASSERT_EQ(record(ar, id, &info), 1);
        EXPECT_EQ(info.nr_pages, 255u);
        EXPECT_EQ(read_back(ar, info), data);

        data.push_back(1);
        id = dedicated(ar, data, 51)->id;
        ar_write_segments_wait(ar);
        EXPECT_EQ(record(ar, id, &info), 0);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("needs 256 pages, at most 255 fit", EVL_LOG_ERR), 1u);
        EXPECT_EQ(finish(ar), AR_E_CORRUPTED);
    });
}

// Space and size totals of written segments: a dedicated segment and a
// packing segment of three chunks each add their pages to the data total
// and the current slice's sizes once; the packing segment keeps its chunk
// count as references and is not deduplicated.
TEST_F(SegmentWrite, Accounting) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NONE, true);
        ASSERT_NE(ar, nullptr);
        uint64_t data0 = ar->data_bytes, compr0 = ar->compressed_bytes;
        uint64_t slice_data0 = ar->cur_slice.data_size, slice_compr0 = ar->cur_slice.compr_size;
        bytes d = random_bytes(9000, 5);
        uint64_t a = dedicated(ar, d, 60)->id;
        uint64_t p = packing(ar, d, 3)->id;
        ar_write_segments_wait(ar);
        ar_segment_info ia, ip;
        ASSERT_EQ(record(ar, a, &ia), 1);
        ASSERT_EQ(record(ar, p, &ip), 1);
        EXPECT_EQ(ia.ref_count, 1u);
        EXPECT_EQ(ip.ref_count, 3u);
        // Both carry the digest; only the dedicated one was deduplicated
        // (and found nothing).
        EXPECT_EQ(memcmp(ia.hash, ip.hash, 20), 0);
        EXPECT_TRUE(ar_segment_hash_nonzero(ia.hash));
        uint64_t bytes_each = uint64_t(ia.nr_pages) * 4096;
        EXPECT_EQ(ar->data_bytes - data0, 2 * bytes_each);
        EXPECT_EQ(ar->cur_slice.data_size - slice_data0, 2 * bytes_each);
        EXPECT_EQ(ar->compressed_bytes - compr0, 2 * bytes_each);
        EXPECT_EQ(ar->cur_slice.compr_size - slice_compr0, 2 * bytes_each);
        // The statistics dump's segment section.
        EXPECT_EQ(ar->segstats.segments, 2u);
        archive_stats_dump(EVL_LOG_ERR, ar, AR_STATS_SEGMENTS);
        EXPECT_EQ(log_.count("ar#" + std::to_string(ar->file_id) + ": seg=", EVL_LOG_ERR), 1u);
        EXPECT_EQ(finish(ar), 0);
    });
}

// The statistics line: nothing without segments, else the decimal sizes,
// the average in KiB and the ratios.
TEST_F(SegmentWrite, StatisticsLine) {
    co([&] {
        archive *ar = alloc();
        ASSERT_NE(ar, nullptr);
        ar->file_id = 12;
        ar_segstats st = {};
        ar_segstats_log(EVL_LOG_ERR, ar, &st);
        EXPECT_EQ(log_.count("seg="), 0u);
        st = {2, 300, 1000000, 500000, 4000};
        ar_segstats_log(EVL_LOG_ERR, ar, &st);
        EXPECT_EQ(log_.count("ar#12: seg=1.23 MB avg=600.00 KB user=1.00 MB ratio=50.00% pad=4000 (0.33%)",
                             EVL_LOG_ERR),
                  1u);
        ar_segstats_update(ar, 10, 2, 5000, 8000, &st);
        EXPECT_EQ(st.segments, 3u);
        EXPECT_EQ(st.pages, 302u);
        EXPECT_EQ(st.len, 1008000u);
        EXPECT_EQ(st.zlen, 505000u);
        EXPECT_EQ(st.padding, 4000u + 2 * 4088 - 5036);
        EXPECT_EQ(archive_free(ar), 0);
    });
}

// The header dump line, with the key "compresssion"; a wrong magic prints
// nothing and gives -5003.
TEST_F(SegmentWrite, HeaderPrint) {
    bytes hdr = segment_header("SG", 1, 5000, 1200, 0, AR_SEG_LZ4, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ar_segment_print(", ", 8192, hdr.data()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, ", \"seg\": {\"offset\": 8192, \"magic\": \"SG\", \"version\": 1, \"len\": 5000, \"zlen\": 1200, "
                   "\"key_id\": 0, \"compresssion\": 1, \"cache_level\": 3}");
    bytes bad = segment_header("SX", 1, 5000, 1200, 0, AR_SEG_LZ4, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ar_segment_print("{", 0, bad.data()), AR_E_CORRUPTED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

namespace {

// An archive that says it encrypts but holds no key gets none for its
// segments, which becomes the write error (nothing is written); reading an
// "SE" segment whose key id names no key is damage.
TEST_F(SegmentWrite, EncryptedSegmentsWithoutAKeyAreRefused) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW);
        ASSERT_NE(ar, nullptr);
        auto [first, count] = store_raw(ar, concat_bytes(segment_header("SE", 1, 100, 120, 3, 0, 0),
                                                          random_bytes(120, 1)));
        ar->encr_alg = 1;
        uint64_t id = dedicated(ar, random_bytes(1000, 2), 300)->id;
        ar_write_segments_wait(ar);
        ar_segment_info info;
        EXPECT_EQ(record(ar, id, &info), 0);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("segment key 0 does not exist (0 keys)", EVL_LOG_ERR), 1u);
        ar_page *page = nullptr;
        EXPECT_EQ(ar_segment_read(&ar->io.rq, first, count, 0, &page), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("segment key 3 does not exist (0 keys)", EVL_LOG_ERR), 1u);
        EXPECT_EQ(page, nullptr);
        ar->encr_alg = 0;
        EXPECT_EQ(finish(ar), AR_E_CORRUPTED);
    });
}

}  // namespace

namespace {

// Failing the Nth storage write, once or from then on, for N = 1, 2, ...
// until a run sees no fault: the close succeeds or reports an I/O error,
// and after a close that succeeded every segment reads back from a cold
// reopen.
TEST_F(SegmentWrite, FaultOnTheNthWrite) {
    std::vector<bytes> data;
    // Over 4 MiB, so that the pages travel in several write requests.
    for (uint32_t i = 0; i < 10; i++)
        data.push_back(random_bytes(450000 + 5000 * i, 40 + i));
    for (bool sticky : {false, true}) {
        bool fault_seen = true;
        for (uint64_t nth = 1; fault_seen; nth++) {
            SCOPED_TRACE(std::string("pwritev #") + std::to_string(nth) + (sticky ? " from then on" : " once"));
            ASSERT_LT(nth, 60u);
            int closed = 0;
            std::vector<uint64_t> ids;
            co([&] {
                archive *ar = make_archive(AR_COMPR_LOW, true);
                ASSERT_NE(ar, nullptr);
                tb_->clear_faults();
                tb_->clear_log();
                tb_->fail(test_op::pwritev, nth, EVL_EIO, sticky);
                for (uint32_t i = 0; i < data.size(); i++)
                    ids.push_back(dedicated(ar, data[i], 400 + i)->id);
                ar_write_segments_wait(ar);
                closed = finish(ar);
                fault_seen = false;
                for (const test_call &c : tb_->log())
                    if (c.op == test_op::pwritev && c.result == -EVL_EIO)
                        fault_seen = true;
                tb_->clear_faults();
            });
            EXPECT_TRUE(closed == 0 || closed == AR_E_IO) << closed;
            if (closed != 0)
                continue;
            ar_reset_global_page_cache();
            co([&] {
                archive *ar = opened(AR_MODE_READONLY);
                ASSERT_NE(ar, nullptr);
                for (uint32_t i = 0; i < data.size(); i++) {
                    ar_segment_info info;
                    ASSERT_EQ(record(ar, ids[i], &info), 1) << "segment " << i;
                    EXPECT_EQ(read_back(ar, info), data[i]) << "segment " << i;
                }
                EXPECT_EQ(close(ar), 0);
            });
        }
    }
}

}  // namespace
