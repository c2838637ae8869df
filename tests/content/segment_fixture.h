// Fixture for tests of the segment pipeline: an archive on a memory store
// with a current full slice, dedicated segments made the way the write road
// makes them (inside a transaction, extent added, encoding started, queued),
// read-back helpers, raw stored segments with crafted headers, and a hook
// that runs when a segment's encoding finished.
#pragma once

#include "content/item.h"
#include "content/segment.h"
#include "content/segment_hooks.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/space_alloc.h"
#include "core/write_gate.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_segment_map.h"
#include "io/page.h"
#include "io/page_vec.h"
#include "runtime/evl_alloc.h"
#include "support/open_archive_fixture.h"
#include "support/test_bytes.h"

#include <zepx/ar_error.h>
#include <zepx/ar_slice.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

using bytes = std::vector<uint8_t>;

inline bytes concat_bytes(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 36-byte header.
inline bytes segment_header(const char *magic, uint16_t version, uint32_t len, uint32_t zlen, uint32_t key_id,
                            uint8_t method, uint8_t cache_level) {
    ar_segment_hdr h = {};
    h.magic[0] = magic[0];
    h.magic[1] = magic[1];
    h.version = version;
    h.len = len;
    h.zlen = zlen;
    h.key_id = key_id;
    h.method = method;
    h.cache_level = cache_level;
    bytes out(AR_SEGMENT_HDR_SIZE);
    ar_segment_hdr_encode(&h, out.data());
    return out;
}

class segment_fixture : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "seg");
    }

    void TearDown() override {
        ar_segment_set_encoded_hook(nullptr, nullptr);
        open_archive_fixture::TearDown();
    }

    // A new archive with a current full slice, compression `level` and
    // deduplication `dedup`. REQUIRES: inside a coroutine of the fixture.
    // Every call makes a new archive file.
    archive *make_archive(uint8_t level = AR_COMPR_NONE, bool dedup = false) {
        name_ = next_name("seg");
        return writable(level, dedup);
    }

    // Waits for the writer, checks that nothing is left in flight and
    // closes; returns the close's result.
    static int finish(archive *ar) {
        ar_write_segments_wait(ar);
        EXPECT_TRUE(ar->inflight.empty());
        EXPECT_EQ(ar->sg_write_queue_bytes, 0u);
        EXPECT_EQ(ar_sg_write_queue.load(), 0u);
        return close(ar);
    }

    // A dedicated segment holding `data` as the chunk at `offset` of stream
    // `data_id`: made, extent added, encoding started and queued, as the
    // write road does. Returns the segment (owned by the pipeline).
    static ar_segment *dedicated(archive *ar, const bytes &data, uint64_t data_id, uint64_t offset = 0,
                                 uint8_t cache_level = 0, bool start = true) {
        ar_transaction_start(ar);
        ar_segment *seg = ar_segment_new(ar);
        seg->refs = 1;
        seg->data_id = data_id;
        seg->seq = ++ar->cur_slice_hdr_val64;
        seg->offset = offset;
        seg->ext_len = uint32_t(data.size());
        seg->len = uint32_t(data.size());
        seg->cache_level = cache_level;
        seg->raw = static_cast<uint8_t *>(evl_malloc(data.size() ? data.size() : 1));
        memcpy(seg->raw, data.data(), data.size());
        seg->raw_owned = 1;
        int r = ar_ext_add(ar, data_id, seg->seq, offset, seg->len, AR_SLOT_DEDICATED, seg->id);
        EXPECT_EQ(r, 0);
        if (start) {
            ar_segment_compress(seg);
            ar_segment_queue(ar, seg);
        }
        ar_transaction_finish(ar, r);
        return seg;
    }

    // A packing segment of the given chunks (16-byte aligned, not deduplicated).
    static ar_segment *packing(archive *ar, const bytes &data, uint32_t chunks) {
        ar_transaction_start(ar);
        ar_segment *seg = ar_segment_new(ar);
        seg->refs = chunks;
        seg->nr_chunks = chunks;
        seg->len = uint32_t(data.size());
        seg->raw = static_cast<uint8_t *>(evl_malloc(data.size()));
        memcpy(seg->raw, data.data(), data.size());
        seg->raw_owned = 1;
        ar_segment_compress(seg);
        ar_segment_queue(ar, seg);
        ar_transaction_finish(ar, 0);
        return seg;
    }

    // The segment-map record of `id`: > 0 found, 0 absent.
    static int record(archive *ar, uint64_t id, ar_segment_info *info) {
        return lsm_segment_find(ar->segment_map, id, info);
    }

    // Reads and decodes the stored segment of `info`; the decoded data.
    static bytes read_back(archive *ar, const ar_segment_info &info, int *rc = nullptr) {
        ar_page *page = nullptr;
        int r = ar_segment_read(&ar->io.rq, info.first_page, info.nr_pages, info.cache_level, &page);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(r, 0);
        bytes out;
        if (r == 0) {
            const ar_segment_buf *buf = ar_segment_page_buf(page);
            EXPECT_NE(buf, nullptr);
            if (buf)
                out.assign(buf->data(), buf->data() + buf->data_len);
            ar_page_put(page);
        }
        return out;
    }

    // The first `n` payload bytes of the page at `first_page`.
    static bytes stored_bytes(archive *ar, uint64_t first_page, uint32_t n) {
        pagevec v;
        pagevec_init(&v, &ar->io);
        EXPECT_EQ(pagevec_read(&v, first_page * 4096, n, 0), 0);
        bytes out(n);
        EXPECT_EQ(pagevec_copy_to_buf(&v, 0, out.data(), 0, n), 0);
        pagevec_fini(&v);
        return out;
    }

    // The decoded header of the stored segment of `info`.
    static ar_segment_hdr stored_header(archive *ar, const ar_segment_info &info) {
        bytes hdr = stored_bytes(ar, info.first_page, AR_SEGMENT_HDR_SIZE);
        ar_segment_hdr h;
        ar_segment_hdr_decode(hdr.data(), &h);
        return h;
    }

    // Writes `payload` (header and stored bytes) as DATA pages at the tail;
    // the first page and the page count.
    static std::pair<uint64_t, uint32_t> store_raw(archive *ar, const bytes &payload) {
        pagevec v;
        pagevec_init(&v, &ar->io);
        EXPECT_EQ(pagevec_from_buf(&v, AR_PAGE_TYPE_DATA, payload.data(), uint32_t(payload.size())), 0);
        EXPECT_EQ(ar_space_alloc_pages(&v, false, 0), 0);
        std::pair<uint64_t, uint32_t> at{v.pages[0]->offset / 4096, uint32_t(v.count)};
        pagevec_fini(&v);
        ar->data_bytes += uint64_t(at.second) * 4096;
        return at;
    }

    // Runs `fn` for every segment whose encoding finished, before it is
    // marked done; it may suspend.
    void on_encoded(std::function<void(ar_segment *)> fn) {
        hook_ = std::move(fn);
        ar_segment_set_encoded_hook(
            [](ar_segment *seg, void *arg) { (*static_cast<std::function<void(ar_segment *)> *>(arg))(seg); },
            &hook_);
    }

    std::function<void(ar_segment *)> hook_;
};

// An event a coroutine waits on until another signals it.
struct test_gate {
    evl_co_event ev;
    test_gate() { evl_co_event_init(&ev, false); }
    void open() { evl_co_event_signal(&ev); }
    void wait() { EXPECT_EQ(evl_co_event_wait_timeout(&ev, 10000), 0); }
};
