// Stored-segment reads: the header check and its lines, the decoders and
// their failures, decoding once per segment, extent copies, the stored
// payload, reads of in-flight segments and segment-map look-ups.
#include "content/segment_fixture.h"

#include "io/archive_io_read.h"

#include <zepx/ar_error.h>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace {

// Puts segments on storage, reads them back and compares the bytes, the return codes, the log
// lines and the number of decodes. Tests that need a damaged or hand-encoded segment build the
// header and payload themselves and place them with store_raw. The others queue data with
// dedicated, wait for the writer and then find the stored place through the segment map by id. The
// number of decodes is the growth of the decompr_wait_wnd count between two snapshots, so the
// first must be taken before the read under test. Test bodies run inside co, and finish at their
// end returns the write error the archive kept, or 0.
class SegmentRead : public segment_fixture {
protected:
    // "<offset>, err=-5003 <text>" as the failure lines end.
    static std::string at_err(uint64_t offset) {
        return std::to_string(offset) + ", err=-5003 " + ar_strerror(AR_E_CORRUPTED);
    }
};

// The buffer starts at LZ4's worst-case size, so even incompressible input fits, and is then cut
// to the length written. A raw LZ4 block does not record its decoded length, so a reader has to
// take that from the segment header.
bytes lz4_of(const bytes &in) {
    bytes out(size_t(LZ4_compressBound(int(in.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(out.data()),
                                 int(in.size()), int(out.size()));
    out.resize(size_t(n));
    return out;
}

bytes zstd_of(const bytes &in) {
    bytes out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

// The variable n works both ways: compress2 takes it as the room in the buffer and sets it to the
// length written, which is why the final resize uses it and not the bound.
bytes zlib_of(const bytes &in) {
    uLongf n = compressBound(uLong(in.size()));
    bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 6), Z_OK);
    out.resize(n);
    return out;
}

// Every bad header gives -5003 with the header line and its own line; the
// page is not marked decoded, so a second read fails the same way.
TEST_F(SegmentRead, HeaderCheck) {
    // Each header has one fault and otherwise plausible fields, so the line logged names the check
    // that stopped it. The magic is printed in hex: 'X' is 58 and 'Y' is 59, hence 5859. The
    // length limit of 1042404 is what 255 pages of 4088 usable bytes hold after the 36-byte
    // header: 255 * 4088 - 36.
    struct {
        const char *name;
        bytes hdr;
        std::string line;  // %O: the offset and error text
    } cases[] = {
        {"zlen over len", segment_header("SG", 1, 50, 100, 0, 0, 0),
         "segment compressed size (100) is greater than decompressed (50) at %O"},
        {"encrypted in a plain archive", segment_header("SE", 1, 100, 100, 1, 0, 0),
         "unexpected encrypted segment at %O"},
        {"magic", segment_header("XY", 1, 100, 100, 0, 0, 0), "segment magic 5859 is incorrect at %O"},
        {"version", segment_header("SG", 2, 100, 100, 0, 0, 0), "segment format newer (2) then supported (1) at %O"},
        {"method", segment_header("SG", 1, 100, 100, 0, 4, 0), "unknown segment compression method 4 at %O"},
        {"length", segment_header("SG", 1, AR_SEGMENT_LEN_MAX + 1, 100, 0, 1, 0),
         "segment size 1042405 is greater than the limit (1042404) at %O"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = make_archive();
            ASSERT_NE(ar, nullptr);
            auto [first, count] = store_raw(ar, concat_bytes(c.hdr, random_bytes(100, 1)));
            // Starts the count afresh, so the two matches expected below come from the two reads
            // alone.
            log_.clear();
            for (int i = 0; i < 2; i++) {
                int r = 0;
                ar_segment_info info = {first, 1, count, {}, 0};
                EXPECT_TRUE(read_back(ar, info, &r).empty());
                EXPECT_EQ(r, AR_E_CORRUPTED);
            }
            std::string line = c.line;
            // store_raw gives a page number while the log gives bytes, so page 3 would appear as
            // offset 12288.
            line.replace(line.find("%O"), 2, at_err(first * 4096));
            // The expected header line is built from the decoded header bytes, so it follows the
            // table when a case changes. The magic goes through uint8_t because a negative char
            // would print as more than two hex digits.
            ar_segment_hdr h;
            ar_segment_hdr_decode(c.hdr.data(), &h);
            char hdr_line[200];
            snprintf(hdr_line, sizeof(hdr_line),
                     "ar#%u: segment at %llu magic=%02x%02x ver=%u len=%u zlen=%u key=%u comp=%u cache=%u",
                     ar->file_id, (unsigned long long)(first * 4096), unsigned(uint8_t(h.magic[0])),
                     unsigned(uint8_t(h.magic[1])), unsigned(h.version), h.len, h.zlen, h.key_id,
                     unsigned(h.method), unsigned(h.cache_level));
            EXPECT_EQ(log_.count(hdr_line, EVL_LOG_ERR), 2u);
            EXPECT_EQ(log_.count("ar#" + std::to_string(ar->file_id) + ": " + line, EVL_LOG_ERR), 2u);
            EXPECT_EQ(finish(ar), 0);
        });
    }
}

// The decoders of methods 0 to 3 (zlib is only read), and their failures:
// damaged compressed data and a decoded length other than the header's.
TEST_F(SegmentRead, Decoders) {
    // The 3000 random bytes keep the data from being trivial, and the run of 6000 'x' makes it
    // shrink under each encoder. If it did not shrink, zlen could exceed len and the header check
    // would refuse the segment before a decoder ran.
    bytes data = random_bytes(3000, 2);
    data.resize(9000, 'x');
    bytes garbage = random_bytes(500, 3);
    // The length cases encode the 9000 bytes correctly but announce 9001, so decoding itself works
    // and only the comparison afterwards fails. "stored short" passes the header check because
    // 8000 is below 9000, and fails when the two sizes are compared. The lz4 and zstd damage lines
    // stop before the error number, while zlib's -3 is its data error code.
    struct {
        const char *name;
        uint8_t method;
        uint32_t len;
        bytes payload;
        const char *line;  // null: decodes to `data`
    } cases[] = {
        {"stored", 0, 9000, data, nullptr},
        {"lz4", 1, 9000, lz4_of(data), nullptr},
        {"zlib", 2, 9000, zlib_of(data), nullptr},
        {"zstd", 3, 9000, zstd_of(data), nullptr},
        {"stored short", 0, 9000, bytes(data.begin(), data.begin() + 8000), "data_size 9000 != zdata_size 8000"},
        {"lz4 damaged", 1, 9000, garbage, "decompress failed: lz4_err="},
        {"lz4 length", 1, 9001, lz4_of(data), "uncompressed size 9000 != data_size 9001"},
        {"zlib damaged", 2, 9000, garbage, "decompress failed: zlib_err=-3"},
        {"zlib length", 2, 9001, zlib_of(data), "uncompressed size 9000 != data_size 9001"},
        {"zstd damaged", 3, 9000, garbage, "decompress failed: zstd_err="},
        {"zstd length", 3, 9001, zstd_of(data), "uncompressed size 9000 != data_size 9001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        co([&] {
            archive *ar = make_archive();
            ASSERT_NE(ar, nullptr);
            // The compressed size is taken from the actual payload, so it is right even in the
            // failing cases and the fault stays in the payload or in len.
            bytes hdr = segment_header("SG", 1, c.len, uint32_t(c.payload.size()), 0, c.method, 1);
            auto [first, count] = store_raw(ar, concat_bytes(hdr, c.payload));
            ar_segment_info info = {first, 1, count, {}, 1};
            ar_perf_time_stat before = ar_perf_time_stat_get(&ar->decompr_wait_wnd);
            log_.clear();
            int r = 0;
            bytes out = read_back(ar, info, &r);
            if (!c.line) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, data);
                // Only encoded segments leave the loop to decode.
                EXPECT_EQ(ar_perf_time_stat_get(&ar->decompr_wait_wnd).count - before.count,
                          c.method ? 1u : 0u);
            } else {
                EXPECT_EQ(r, AR_E_CORRUPTED);
                EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            }
            EXPECT_EQ(finish(ar), 0);
        });
    }
}

// Two concurrent reads of one segment decode it once and share the buffer
// attached to its first page; each copies its own extent. A later read
// copies from the cached buffer.
TEST_F(SegmentRead, TwoReadsDecodeOnce) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW);
        ASSERT_NE(ar, nullptr);
        // Random bytes followed by 199000 equal ones: the segment compresses, so reading it needs
        // a decode, and the stored size can be checked to be below 200000.
        bytes data = random_bytes(1000, 4);
        data.resize(200000, 7);
        uint64_t id = dedicated(ar, data, 70)->id;
        // The segment map has the record only after the writer has stored the segment, so the
        // look-up has to follow this wait.
        ar_write_segments_wait(ar);
        ar_segment_info info;
        ASSERT_EQ(record(ar, id, &info), 1);
        ar_perf_time_stat before = ar_perf_time_stat_get(&ar->decompr_wait_wnd);
        bytes a(100), b(300);
        ar_segment_read_req reqs[2] = {};
        uint32_t offs[2] = {10, 150000};
        uint8_t *dst[2] = {a.data(), b.data()};
        uint32_t lens[2] = {100, 300};
        // Both reads are started before either is waited for. Waiting inside this loop would let
        // the first finish decoding, and the second would then test the cache instead of sharing a
        // decode in progress.
        for (int i = 0; i < 2; i++) {
            reqs[i].first_page = info.first_page;
            reqs[i].nr_pages = info.nr_pages;
            reqs[i].rq = &ar->io.rq;
            reqs[i].ext = {id, offs[i], lens[i], dst[i]};
            ar_segment_read_async(&reqs[i]);
            EXPECT_TRUE(ar_segment_read_running(&reqs[i]));
        }
        for (auto &req : reqs) {
            EXPECT_EQ(ar_segment_read_wait(&req), 0);
            EXPECT_EQ(req.co, nullptr);
            EXPECT_FALSE(ar_segment_read_running(&req));
        }
        EXPECT_EQ(a, bytes(data.begin() + 10, data.begin() + 110));
        EXPECT_EQ(b, bytes(data.begin() + 150000, data.begin() + 150300));
        // Both requests end up with the same page, yet each holds its own reference, so the loop
        // further down puts it once per request.
        ASSERT_EQ(reqs[0].page, reqs[1].page);
        EXPECT_EQ(ar_perf_time_stat_get(&ar->decompr_wait_wnd).count - before.count, 1u);
        const ar_segment_buf *buf = ar_segment_page_buf(reqs[0].page);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf->data_len, 200000u);
        EXPECT_LT(buf->zlen, 200000u);
        for (auto &req : reqs)
            ar_page_put(req.page);

        // From the cache: no decoding; an extent past the data is refused.
        bytes c(50);
        // This extent ends exactly at the data's end, 199950 + 50 = 200000. The one tried after it
        // starts a byte later and would end at 200001, the smallest overrun.
        ar_segment_extent ext = {id, 199950, 50, c.data()};
        ar_page *page = nullptr;
        EXPECT_EQ(ar_segment_read_extent(&ar->io.rq, info.first_page, info.nr_pages, 0, &ext, &page), 0);
        EXPECT_EQ(c, bytes(data.end() - 50, data.end()));
        ar_page_put(page);
        ext = {id, 199951, 50, c.data()};
        EXPECT_EQ(ar_segment_read_extent(&ar->io.rq, info.first_page, info.nr_pages, 0, &ext, &page),
                  AR_E_CORRUPTED);
        // The pointer still held the page put above, so null here shows that the failing call
        // cleared it and that there is no reference to give back.
        EXPECT_EQ(page, nullptr);
        EXPECT_EQ(log_.count("segment header or extent map corrupted: tried to read 50 at 199951, segment " +
                                 std::to_string(id) + " size is 200000",
                             EVL_LOG_ERR),
                  1u);
        EXPECT_EQ(ar_perf_time_stat_get(&ar->decompr_wait_wnd).count - before.count, 1u);
        EXPECT_EQ(finish(ar), 0);
    });
}

// The stored payload is returned undecoded: its length is zlen.
TEST_F(SegmentRead, PayloadIsStoredBytes) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_LOW);
        ASSERT_NE(ar, nullptr);
        // Zeros make LZ4 shrink the segment, so the stored length differs from 100000 and a
        // payload returned decoded would be noticed.
        bytes data(100000, 0);
        uint64_t id = dedicated(ar, data, 80)->id;
        ar_write_segments_wait(ar);
        ar_segment_info info;
        ASSERT_EQ(record(ar, id, &info), 1);
        ar_segment_hdr h = stored_header(ar, info);
        uint8_t *payload = nullptr;
        // The result is the payload's length in bytes, or a negative error code. On success the
        // caller owns the buffer and releases it with archive_str_free.
        int n = ar_segment_read_payload(ar, info.first_page, info.nr_pages, 0, &payload);
        ASSERT_EQ(n, int(h.zlen));
        EXPECT_LT(n, 100000);
        bytes out(100000);
        EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(payload), reinterpret_cast<char *>(out.data()),
                                      n, 100000),
                  100000);
        EXPECT_EQ(out, data);
        archive_str_free(reinterpret_cast<char *>(payload));

        // A bad header: no buffer.
        auto [first, count] = store_raw(ar, segment_header("SG", 1, 10, 20, 0, 0, 0));
        // A non-null marker, so that the null checked below must have been written by the call.
        payload = reinterpret_cast<uint8_t *>(1);
        EXPECT_EQ(ar_segment_read_payload(ar, first, count, 0, &payload), AR_E_CORRUPTED);
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(ar_segment_read_payload(ar, first, 0, 0, &payload), AR_E_INVALID);
        EXPECT_EQ(finish(ar), 0);
    });
}

// In-flight reads: from the raw data while the segment is encoded, from its
// decoded pages once it is done (decoded once, the buffer kept on the first
// page), and the kept write error once it is done.
TEST_F(SegmentRead, InflightReads) {
    co([&] {
        archive *ar = make_archive(AR_COMPR_NORMAL);
        ASSERT_NE(ar, nullptr);
        bytes head = random_bytes(5000, 5);
        bytes data(150000, 3);
        // The first gate holds the head's encoding; the second tells the test that the other
        // segment's hook has run.
        test_gate gate, encoded;
        // The hook recognises the head by this pointer, so it has to be set before the head's
        // encoding reaches the hook. Otherwise the head would take the other branch and would not
        // be held.
        ar_segment *held = nullptr;
        bytes during(20);
        // Starts at a value that is not success, so a hook that did not run cannot pass the check
        // for 0.
        int during_rc = -1;
        on_encoded([&](ar_segment *seg) {
            if (seg == held) {
                gate.wait();
            } else {
                // Still encoding: the raw data is read.
                during_rc = ar_segment_for_write_read(seg, 1000, during.data(), 20);
                // Marked done before this coroutine yields.
                encoded.open();
            }
        });
        // Queue order matters here: the writer stores segments in the order they were queued, so
        // while this one is held the next can finish encoding but cannot be written. That keeps it
        // in flight and done at once, the state the reads below need.
        held = dedicated(ar, head, 90);
        ar_segment *seg = dedicated(ar, data, 91);
        uint64_t id = seg->id;
        // The second encoding finishes while the head is held.
        encoded.wait();
        ASSERT_TRUE(seg->done);
        EXPECT_EQ(during_rc, 0);
        EXPECT_EQ(during, bytes(data.begin() + 1000, data.begin() + 1020));
        ASSERT_EQ(ar_segment_find_inflight(ar, id), seg);
        EXPECT_GT(seg->pages.count, 0);
        ar_perf_time_stat before = ar_perf_time_stat_get(&ar->decompr_wait_wnd);
        bytes out(100);
        // The first pass decodes the pages and the second finds the buffer, so two correct reads
        // add only one to the decode count.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(ar_segment_for_write_read(seg, 140000, out.data(), 100), 0);
            EXPECT_EQ(out, bytes(data.begin() + 140000, data.begin() + 140100));
        }
        EXPECT_EQ(ar_perf_time_stat_get(&ar->decompr_wait_wnd).count - before.count, 1u);
        EXPECT_NE(ar_segment_page_buf(seg->pages.pages[0]), nullptr);
        // The same segment was readable a moment ago and its data is unchanged, so the error
        // returned next comes from the archive's kept error and not from decoding.
        archive_set_write_error(ar, AR_E_NO_SPACE);
        EXPECT_EQ(ar_segment_for_write_read(seg, 0, out.data(), 100), AR_E_NO_SPACE);
        // Must come before finish, because the head's encoding stays blocked in the hook until the
        // gate opens.
        gate.open();
        EXPECT_EQ(finish(ar), AR_E_NO_SPACE);
    });
}

// Segment-map look-ups of unknown ids: -5100, or -5005 with a kept write
// error, each with its line.
TEST_F(SegmentRead, GetInfo) {
    co([&] {
        archive *ar = make_archive();
        ASSERT_NE(ar, nullptr);
        uint64_t id = dedicated(ar, random_bytes(300, 6), 95)->id;
        ar_write_segments_wait(ar);
        ar_segment_info info;
        EXPECT_EQ(ar_segment_get_info(ar, id, &info), 0);
        // 300 bytes of data and the 36-byte header fit in one page.
        EXPECT_EQ(info.nr_pages, 1u);
        std::string pre = "ar#" + std::to_string(ar->file_id) + ": ar_segment_get_info(seg_id=777) failed: ";
        EXPECT_EQ(ar_segment_get_info(ar, 777, &info), AR_E_INTERNAL);
        EXPECT_EQ(log_.count(pre + "-5100 segment was not found", EVL_LOG_ERR), 1u);
        // The look-up of 777 is repeated with only the kept error changed. The caller then gets
        // the general I/O code, while the log line carries the kept error itself, -5006, which
        // finish also returns.
        archive_set_write_error(ar, AR_E_NO_SPACE);
        EXPECT_EQ(ar_segment_get_info(ar, 777, &info), AR_E_IO);
        EXPECT_EQ(log_.count(pre + "write_error=-5006", EVL_LOG_ERR), 1u);
        EXPECT_EQ(finish(ar), AR_E_NO_SPACE);
    });
}

// Bad host arguments of the exported read.
TEST_F(SegmentRead, RefusesBadArguments) {
    co([&] {
        archive *ar = make_archive();
        ASSERT_NE(ar, nullptr);
        // Each call below has a single bad argument: no request queue, no pages, 256 pages where a
        // segment spans at most 255, and nowhere to return the page.
        ar_page *page = nullptr;
        EXPECT_EQ(ar_segment_read(nullptr, 1, 1, 0, &page), AR_E_INVALID);
        EXPECT_EQ(ar_segment_read(&ar->io.rq, 1, 0, 0, &page), AR_E_INVALID);
        EXPECT_EQ(ar_segment_read(&ar->io.rq, 1, 256, 0, &page), AR_E_INVALID);
        EXPECT_EQ(ar_segment_read(&ar->io.rq, 1, 1, 0, nullptr), AR_E_INVALID);
        // A refused argument is not kept as a write error, so the archive still closes with 0.
        EXPECT_EQ(finish(ar), 0);
    });
}

}  // namespace
