// Stream writes on an opened archive: chunk cutting (content-defined and
// fixed) seen through the data-map extents and the segments it fills,
// packing positions and limits, large-chunk mode, sparse writes and their
// hole overlays, refusals, the error path, the queue counters, the flush of
// all opened items and the global flusher.
//
// Opened items are made by hand here (the fields the write road uses) and
// registered in the archive's tree, so the cutting is tested without the
// item operations.
#include <zepx/ar_error.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include "content/item.h"
#include "content/segment.h"
#include "core/archive.h"
#include "core/archive_content.h"
#include "core/archive_lock.h"
#include "core/archive_open.h"
#include "core/write_gate.h"
#include "index/lsm.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "runtime/bufqueue.h"
#include "support/chunk_model.h"
#include "support/open_archive_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

// An opened item (or stream item) with its stream record and one write
// handle, registered in the archive's opened-items tree.
struct hand_item {
    ar_item item{};
    ar_stream_info info{};
    ar_stream stream{};
    std::string name;

    hand_item(archive *ar, uint64_t id, uint8_t stream_id, uint32_t sid) : name("file" + std::to_string(id)) {
        item.ar = ar;
        item.refs = 1;
        ar_item_info_init(&item.info);
        item.info.name = {name.data(), uint32_t(name.size())};
        item.info.slice_id = sid;
        item.info.id = id;
        item.info.stream_id = stream_id;
        evl_co_mutex_init(&item.mutex);
        info = {stream_id, id, 0, 1};
        item.stream = &info;
        stream.item = &item;
        stream.write = 1;
        evl_co_mutex_init(&stream.mutex);
        ar->opened_items[{id, sid}] = &item;
        ar->opened_items_cnt++;
    }

    // Cuts everything and hands the segments over (the item's flush).
    void flush() {
        evl_co_mutex_lock(&item.mutex);
        (void)ar_item_flush_data(&item, true);
        (void)ar_item_flush_segments(&item);
        evl_co_mutex_unlock(&item.mutex);
    }

    // Flushes and unregisters.
    void drop() {
        flush();
        archive *ar = item.ar;
        ar->opened_items.erase({item.info.id, item.info.slice_id});
        ar->opened_items_cnt--;
        EXPECT_EQ(bufqueue_len(&item.buf), 0u);
        EXPECT_TRUE(item.pending.empty());
        bufqueue_fini(&item.buf);
        ar_stream_drop_cache(&stream);
    }

    int write(uint64_t offset, const void *data, uint32_t len, uint8_t attr = 0) {
        return archive_stream_write(&stream, offset, data, len, attr);
    }
    int write(uint64_t offset, const std::vector<uint8_t> &data, uint8_t attr = 0) {
        return write(offset, data.data(), uint32_t(data.size()), attr);
    }
    // Cuts with `final` under the item's mutex.
    int cut(bool final) {
        evl_co_mutex_lock(&item.mutex);
        int r = ar_item_flush_data(&item, final);
        evl_co_mutex_unlock(&item.mutex);
        return r;
    }
};

struct ext_row {
    uint64_t offset;
    uint32_t len;
    uint64_t segment_id;
    uint16_t slot;
    bool operator==(const ext_row &) const = default;
};
std::ostream &operator<<(std::ostream &os, const ext_row &e) {
    return os << "{" << e.offset << "+" << e.len << " seg " << e.segment_id << " slot " << e.slot << "}";
}

// Every extent of stream `id`, in map order.
std::vector<ext_row> extents(archive *ar, uint64_t id) {
    std::vector<ext_row> out;
    lsm_iter it;
    lsm_iter_init(ar->data_map, &it);
    int r = lsm_dmap_lookup_raw(&it, id, 0);
    for (; r > 0; r = lsm_lookup_next(&it)) {
        dmap_ext e{};
        dmap_ext_info v{};
        EXPECT_EQ(lsm_key2dmap_ext(&it.key, &e), 0);
        EXPECT_EQ(lsm_val2dmap_ext_info(&it.val, &v), 0);
        EXPECT_EQ(e.slice_id, ar->cur_slice.sid);
        out.push_back({e.offset, e.len, v.segment_id, v.slot});
    }
    EXPECT_EQ(r, 0);
    lsm_iter_release(&it);
    return out;
}

std::vector<uint32_t> lengths(const std::vector<ext_row> &v) {
    std::vector<uint32_t> out;
    for (const ext_row &e : v)
        out.push_back(e.len);
    return out;
}

// The content-defined cuts of a whole stream, as ar_hb_chunk_size gives them.
std::vector<uint32_t> expected_cuts(const std::vector<uint8_t> &data, uint32_t width, uint32_t step, uint32_t bits) {
    bufqueue q{};
    __bufqueue_put_reference(&q, data.data(), data.size());
    std::vector<uint32_t> out = queue_cuts(&q, 0, {width, step, bits});
    bufqueue_fini(&q);
    return out;
}

uint64_t items_q() { return ar_items_write_queue.load(); }
uint64_t delayed_q() { return ar_sg_delayed_queue.load(); }
uint64_t write_q() { return ar_sg_write_queue.load(); }

class StreamWrite : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "swrite");
    }
    void TearDown() override {
        EXPECT_EQ(items_q(), 0u);
        EXPECT_EQ(delayed_q(), 0u);
        EXPECT_EQ(write_q(), 0u);
        archive_set_global_memory_limit(UINT64_MAX);
        open_archive_fixture::TearDown();
    }

    // A new archive (the case's, or `name`) with a full slice open.
    archive *fresh(const std::string &name = {}) {
        archive *ar = alloc();
        if (int r = open(ar, AR_MODE_APPEND | AR_MODE_CREATE, name.empty() ? name : name + name_)) {
            ADD_FAILURE() << "open: " << r;
            archive_free(ar);
            return nullptr;
        }
        EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        EXPECT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        return ar;
    }

    std::unique_ptr<hand_item> item(archive *ar, uint64_t id, uint8_t stream_id = 0) {
        return std::make_unique<hand_item>(ar, id, stream_id, ar->cur_slice.sid);
    }

    // Hands everything to the writer and waits until it wrote the queue.
    static void drain(archive *ar) {
        archive_flush_items(ar, false);
        ar_write_segments_wait(ar);
    }
};

// A 10 KiB file becomes one chunk of the packing segment of its stream id at
// a 16-byte aligned position; its extent's slot is that position / 16, the
// padding before it is zero, and the counters move as the chunk travels.
TEST_F(StreamWrite, SmallFileIsPackedAtAnAlignedPosition) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 100, 3);
        auto b = item(ar, 101, 3);
        std::vector<uint8_t> small = random_bytes(1010, 1), file = random_bytes(10240, 2);

        ASSERT_EQ(a->write(0, small), 0);
        EXPECT_EQ(items_q(), 1010u);
        EXPECT_EQ(a->cut(true), 1);
        EXPECT_EQ(items_q(), 0u);
        ar_segment *seg = ar->pack_slots[3];
        ASSERT_NE(seg, nullptr);
        EXPECT_EQ(delayed_q(), uint64_t(AR_PACK_SEG_SIZE));
        EXPECT_EQ(seg->len, 1010u);
        EXPECT_EQ(seg->nr_chunks, 1u);
        EXPECT_EQ(seg->data_id, 0u) << "a packing segment";
        EXPECT_EQ(seg->slot, 3u);

        ASSERT_EQ(b->write(0, file), 0);
        EXPECT_EQ(b->info.size, 10240u);
        EXPECT_EQ(b->item.dirty, 1);
        EXPECT_EQ(b->cut(false), 0) << "10 KiB is no chunk yet";
        EXPECT_EQ(items_q(), 10240u);
        EXPECT_EQ(b->cut(true), 1);
        EXPECT_EQ(ar->pack_slots[3], seg);
        EXPECT_EQ(seg->len, 1024u + 10240u);
        EXPECT_EQ(seg->nr_chunks, 2u);
        EXPECT_EQ(seg->refs, 2u);
        EXPECT_EQ(std::vector<uint8_t>(seg->raw + 1010, seg->raw + 1024), std::vector<uint8_t>(14, 0));
        EXPECT_EQ(memcmp(seg->raw, small.data(), 1010), 0);
        EXPECT_EQ(memcmp(seg->raw + 1024, file.data(), 10240), 0);
        EXPECT_EQ(extents(ar, 100), (std::vector<ext_row>{{0, 1010, seg->id, 0}}));
        EXPECT_EQ(extents(ar, 101), (std::vector<ext_row>{{0, 10240, seg->id, 1024 / 16}}));
        EXPECT_EQ(b->item.ext_gen, 1u);

        // The commit's flush submits the slot.
        uint64_t seg_len = seg->len;
        ar->last_flush_data_id = 55;
        archive_small_segment_flush(ar, 3);
        EXPECT_EQ(ar->pack_slots[3], nullptr);
        EXPECT_EQ(delayed_q(), 0u);
        EXPECT_EQ(write_q(), seg_len);
        EXPECT_EQ(ar->last_flush_data_id, 0u);
        a->drop();
        b->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(write_q(), 0u);
        EXPECT_EQ(close(ar), 0);
    });
}

// A packing segment holds at most 256 chunks and 256 KiB; a chunk of another
// attribute submits it too.
TEST_F(StreamWrite, PackingSegmentLimits) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 200);
        std::vector<uint8_t> d = random_bytes(257 * 16, 3);
        for (uint32_t i = 0; i < 257; i++) {
            ASSERT_EQ(a->write(i * 16, d.data() + i * 16, 16), 0);
            ASSERT_EQ(a->cut(true), 1);
        }
        std::vector<ext_row> e = extents(ar, 200);
        ASSERT_EQ(e.size(), 257u);
        for (uint32_t i = 0; i < 256; i++)
            EXPECT_EQ(e[i], (ext_row{i * 16, 16, e[0].segment_id, uint16_t(i)}));
        EXPECT_NE(e[256].segment_id, e[0].segment_id) << "the 257th chunk opens a new segment";
        EXPECT_EQ(e[256].slot, 0u);
        EXPECT_EQ(write_q(), 256u * 16) << "the full one was submitted with bytes left";
        EXPECT_EQ(ar->pack_slots[0]->id, e[256].segment_id);
        EXPECT_FALSE(a->item.large_chunks);

        // Bytes: four chunks of 65535 fill positions up to 196608 + 65535.
        auto b = item(ar, 201, 1);
        std::vector<uint8_t> big = random_bytes(65535, 4);
        for (uint32_t i = 0; i < 5; i++) {
            ASSERT_EQ(b->write(uint64_t(i) * 65535, big), 0);
            ASSERT_EQ(b->cut(true), 1);
        }
        e = extents(ar, 201);
        ASSERT_EQ(e.size(), 5u);
        for (uint32_t i = 0; i < 4; i++)
            EXPECT_EQ(e[i], (ext_row{uint64_t(i) * 65535, 65535, e[0].segment_id, uint16_t(i * 4096)}));
        EXPECT_NE(e[4].segment_id, e[0].segment_id);
        EXPECT_EQ(e[4].slot, 0u);

        // Another attribute in the same slot: a new segment (on another item,
        // so that the stream stays out of large-chunk mode).
        uint64_t open_id = ar->pack_slots[1]->id;
        auto c = item(ar, 202, 1);
        ASSERT_EQ(c->write(0, big.data(), 100, 2), 0);
        ASSERT_EQ(c->cut(true), 1);
        EXPECT_NE(ar->pack_slots[1]->id, open_id);
        EXPECT_EQ(ar->pack_slots[1]->cache_level, 2u);
        EXPECT_EQ(extents(ar, 202), (std::vector<ext_row>{{0, 100, ar->pack_slots[1]->id, 0}}));

        a->drop();
        b->drop();
        c->drop();
        drain(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// A single 600 KiB write cuts one chunk during the write (a dedicated
// segment, which switches the stream to large-chunk mode); the rest is cut
// at the flush into a segment of its own and both go to the writer in order.
TEST_F(StreamWrite, LargeWriteCutsADedicatedChunk) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 300, 5);
        std::vector<uint8_t> d = random_bytes(600 << 10, 5);
        std::vector<uint32_t> want = expected_cuts(d, 4096, 4096, 6);
        ASSERT_EQ(want.size(), 2u);
        ASSERT_EQ(a->write(0, d, 1), 0);
        EXPECT_EQ(bufqueue_len(&a->item.buf), d.size() - want[0]);
        EXPECT_EQ(a->item.buf_start, want[0]);
        ASSERT_EQ(a->item.pending.size(), 1u);
        ar_segment *s0 = a->item.pending.front();
        EXPECT_EQ(s0->len, want[0]);
        EXPECT_EQ(std::make_tuple(s0->data_id, s0->offset, s0->ext_len, s0->nr_chunks, s0->refs, s0->slot,
                                  s0->cache_level),
                  std::make_tuple(uint64_t(300), uint64_t(0), want[0], 1u, 1u, uint8_t(5), uint8_t(1)));
        EXPECT_EQ(memcmp(s0->raw, d.data(), want[0]), 0);
        EXPECT_TRUE(a->item.large_chunks);
        EXPECT_EQ(a->item.pending_bytes, want[0]);
        EXPECT_EQ(items_q(), d.size()) << "pending bytes still count as item bytes";

        EXPECT_EQ(a->cut(true), 1);
        ASSERT_EQ(a->item.pending.size(), 2u);
        ar_segment *s1 = a->item.pending.back();
        EXPECT_EQ(s1->len, want[1]);
        EXPECT_EQ(memcmp(s1->raw, d.data() + want[0], want[1]), 0);
        EXPECT_EQ(extents(ar, 300), (std::vector<ext_row>{{0, want[0], s0->id, AR_SLOT_DEDICATED},
                                                          {want[0], want[1], s1->id, AR_SLOT_DEDICATED}}));
        EXPECT_EQ(ar->pack_slots[5], nullptr);

        EXPECT_EQ(ar_item_flush_segments(&a->item), 1);
        EXPECT_EQ(items_q(), 0u);
        EXPECT_EQ(write_q(), d.size());
        EXPECT_EQ(ar->sg_write_queue_bytes, d.size());
        EXPECT_EQ(ar->last_flush_data_id, 300u);
        EXPECT_EQ(ar_item_flush_segments(&a->item), 0);
        a->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Data from a shared buffer is not copied: the dedicated segment points
// into it and holds a reference; the buffered rest keeps one too.
TEST_F(StreamWrite, SharedBufferIsReferencedNotCopied) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 310);
        const uint32_t n = 600 << 10;
        evl_shbuf *b = evl_shbuf_alloc(n);
        std::vector<uint8_t> d = random_bytes(n, 6);
        memcpy(evl_shbuf_data(b), d.data(), n);
        ASSERT_EQ(archive_stream_write_shbuf(&a->stream, 0, evl_shbuf_data(b), n, b, 0), 0);
        ASSERT_EQ(a->item.pending.size(), 1u);
        ar_segment *s0 = a->item.pending.front();
        EXPECT_EQ(s0->shbuf, b);
        EXPECT_EQ(s0->raw, evl_shbuf_data(b));
        EXPECT_FALSE(s0->raw_owned);
        EXPECT_EQ(evl_shbuf_refs(b), 3) << "the caller, the segment and the buffered rest";
        a->drop();
        ar_write_segments_wait(ar);
        evl_shbuf_put(b);
        EXPECT_EQ(close(ar), 0);

        // Data outside the shared buffer is refused.
        evl_shbuf *c = evl_shbuf_alloc(16);
        archive *ar2 = fresh("second");
        ASSERT_NE(ar2, nullptr);
        auto x = item(ar2, 311);
        EXPECT_EQ(archive_stream_write_shbuf(&x->stream, 0, evl_shbuf_data(c) + 8, 9, c, 0), AR_E_INVALID);
        x->drop();
        evl_shbuf_put(c);
        EXPECT_EQ(close(ar2), 0);
    });
}

// One large write and the same bytes in 4 KiB writes give the same extents,
// for several window, step and bit settings; they are the cuts of the rule.
TEST_F(StreamWrite, SameExtentsForOneWriteAndSmallWrites) {
    struct row {
        uint32_t width, step, bits;
    } rows[] = {{4096, 4096, 6}, {64, 256, 3}, {4096, 65536, 1}, {1, 1, 12}};
    std::vector<uint8_t> d = random_bytes((2 << 20) + 12345, 7);
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        uint64_t id = 400;
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << "width " << r.width << " step " << r.step << " bits " << r.bits);
            ASSERT_EQ(archive_set_hash_window_width(ar, r.width), 0);
            ASSERT_EQ(archive_set_hash_window_step(ar, r.step), 0);
            ASSERT_EQ(archive_set_hash_bits(ar, r.bits), 0);
            auto one = item(ar, id++), many = item(ar, id++);
            ASSERT_EQ(one->write(0, d), 0);
            for (size_t pos = 0; pos < d.size(); pos += 4096)
                ASSERT_EQ(many->write(pos, d.data() + pos, uint32_t(std::min<size_t>(4096, d.size() - pos))), 0);
            one->flush();
            many->flush();
            std::vector<ext_row> e1 = extents(ar, one->item.info.id), e2 = extents(ar, many->item.info.id);
            EXPECT_EQ(lengths(e1), expected_cuts(d, r.width, r.step, r.bits));
            EXPECT_EQ(lengths(e1), lengths(e2));
            for (size_t i = 0; i < e1.size() && i < e2.size(); i++) {
                EXPECT_EQ(e1[i].offset, e2[i].offset);
                EXPECT_EQ(e1[i].slot, e2[i].slot);
            }
            one->drop();
            many->drop();
            ar_write_segments_wait(ar);
        }
        EXPECT_EQ(close(ar), 0);
    });
}

// 1 MiB of zeros: no window qualifies, two chunks of 512 KiB.
TEST_F(StreamWrite, MebibyteOfZerosGivesTwoHalves) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 500);
        std::vector<uint8_t> zeros(1 << 20);
        ASSERT_EQ(a->write(0, zeros), 0);
        a->flush();
        std::vector<ext_row> e = extents(ar, 500);
        EXPECT_EQ(lengths(e), (std::vector<uint32_t>{524288, 524288}));
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[1].offset, 524288u);
        EXPECT_EQ(e[0].slot, AR_SLOT_DEDICATED);
        a->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Fixed chunking cuts 0x3FE00 less the header size while 64 KiB more are
// buffered; the rest at the flush.
TEST_F(StreamWrite, FixedChunking) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_chunking_alg(ar, 1), 0);
        auto a = item(ar, 600);
        std::vector<uint8_t> d = random_bytes(1 << 20, 8);
        const uint32_t l = 0x3FE00 - get_segment_header_size(ar);
        ASSERT_EQ(a->write(0, d), 0);
        EXPECT_EQ(lengths(extents(ar, 600)), (std::vector<uint32_t>{l, l, l}));
        a->flush();
        EXPECT_EQ(lengths(extents(ar, 600)), (std::vector<uint32_t>{l, l, l, (1u << 20) - 3 * l}));
        a->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// A write that does not continue the buffered data switches the stream to
// large-chunk mode: the buffered chunk and even a 1-byte final chunk get
// segments of their own. A write past the size leaves a gap.
TEST_F(StreamWrite, NonContinuingWriteSwitchesToLargeChunks) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 700);
        std::vector<uint8_t> d = random_bytes(1000, 9);
        ASSERT_EQ(a->write(0, d), 0);
        EXPECT_FALSE(a->item.large_chunks);
        ASSERT_EQ(a->write(5000, d.data(), 1), 0);
        EXPECT_TRUE(a->item.large_chunks);
        EXPECT_EQ(a->info.size, 5001u);
        EXPECT_EQ(a->item.buf_start, 5000u);
        ASSERT_EQ(a->item.pending.size(), 1u);
        EXPECT_EQ(a->cut(true), 1);
        ASSERT_EQ(a->item.pending.size(), 2u);
        EXPECT_EQ(a->item.pending.back()->len, 1u);
        std::vector<ext_row> e = extents(ar, 700);
        EXPECT_EQ(e, (std::vector<ext_row>{{0, 1000, a->item.pending.front()->id, AR_SLOT_DEDICATED},
                                           {5000, 1, a->item.pending.back()->id, AR_SLOT_DEDICATED}}));
        EXPECT_EQ(ar->pack_slots[0], nullptr);

        // Another attribute on a continuing write switches too.
        auto b = item(ar, 701);
        ASSERT_EQ(b->write(0, d.data(), 100, 0), 0);
        ASSERT_EQ(b->write(100, d.data(), 100, 1), 0);
        EXPECT_TRUE(b->item.large_chunks);
        EXPECT_EQ(b->item.attr, 1u);
        a->drop();
        b->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Writing at 1 MiB into an empty stream sets the size to 1 MiB plus the
// length and adds no hole (nothing shows there); over older data that a
// truncation left behind, the gap is overlaid with hole extents of at most
// the map's maximum extent length.
TEST_F(StreamWrite, SparseWrites) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 800);
        std::vector<uint8_t> d = random_bytes(100, 10);
        ASSERT_EQ(a->write(1 << 20, d), 0);
        EXPECT_EQ(a->info.size, (1u << 20) + 100);
        EXPECT_EQ(a->item.info.size, (1u << 20) + 100);
        EXPECT_EQ(a->item.dirty, 1);
        a->flush();
        EXPECT_EQ(extents(ar, 800), (std::vector<ext_row>{{1 << 20, 100, ar->last_segment_id, 0}}));

        // Stream 2 of an item: older extents [0, 1 MiB) and [1 MiB, 2 MiB)
        // of segment 77, and the stream cut to 0.
        auto owner = item(ar, 810);
        auto s = item(ar, 811, 2);
        s->item.owner = &owner->item;
        const uint64_t mib = 1 << 20;
        ASSERT_EQ(ar_ext_add(ar, 811, ++ar->cur_slice_hdr_val64, 0, mib, AR_SLOT_DEDICATED, 77), 0);
        ASSERT_EQ(ar_ext_add(ar, 811, ++ar->cur_slice_hdr_val64, mib, mib, AR_SLOT_DEDICATED, 77), 0);
        ASSERT_EQ(s->write(mib + mib / 2, d), 0);
        EXPECT_EQ(s->info.size, mib + mib / 2 + 100);
        EXPECT_EQ(s->item.dirty, 0) << "the record is the owner's";
        EXPECT_EQ(owner->item.dirty, 1);
        EXPECT_EQ(owner->info.size, 0u) << "stream 0 keeps its size";
        EXPECT_EQ(s->item.ext_gen, 2u);
        EXPECT_EQ(extents(ar, 811), (std::vector<ext_row>{{0, mib, 0, 0},
                                                          {0, mib, 77, AR_SLOT_DEDICATED},
                                                          {mib, mib / 2, 0, 0},
                                                          {mib, mib, 77, AR_SLOT_DEDICATED}}));
        // Far past the size: only the pieces that show data get holes, and
        // the empty stretches between them are skipped, not walked.
        auto far = item(ar, 820);
        const uint64_t tib = uint64_t(1) << 40;
        ASSERT_EQ(ar_ext_add(ar, 820, ++ar->cur_slice_hdr_val64, 0, 100, AR_SLOT_DEDICATED, 78), 0);
        ASSERT_EQ(ar_ext_add(ar, 820, ++ar->cur_slice_hdr_val64, tib, 100, AR_SLOT_DEDICATED, 79), 0);
        ASSERT_EQ(far->write(uint64_t(1) << 50, d), 0);
        EXPECT_EQ(far->info.size, (uint64_t(1) << 50) + 100);
        EXPECT_EQ(extents(ar, 820), (std::vector<ext_row>{{0, mib, 0, 0},
                                                          {0, 100, 78, AR_SLOT_DEDICATED},
                                                          {tib, mib, 0, 0},
                                                          {tib, 100, 79, AR_SLOT_DEDICATED}}));
        far->drop();

        s->item.owner = nullptr;
        a->drop();
        s->drop();
        owner->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// A write through a handle taken after completion reopens the item: the
// record is marked dirty and no longer complete.
TEST_F(StreamWrite, WriteAfterCompletionReopensTheItem) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 900);
        std::vector<uint8_t> d = random_bytes(100, 11);
        ASSERT_EQ(a->write(0, d), 0);
        a->item.info.complete = 1;
        a->item.dirty = 0;
        ASSERT_EQ(a->write(10, d.data(), 10), 0) << "an overwrite inside the size";
        EXPECT_EQ(a->item.info.complete, 0);
        EXPECT_EQ(a->item.dirty, 1);
        EXPECT_EQ(a->info.size, 100u);
        a->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Refusals and no-ops: a zero-length write changes nothing; an item of
// another slice gives -5018 with its line; a kept write error is returned;
// a range past the end of the offset space and missing arguments are -5099.
TEST_F(StreamWrite, RefusalsAndEmptyWrites) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 1000);
        uint8_t byte = 7;
        EXPECT_EQ(a->write(1 << 20, &byte, 0), 0);
        EXPECT_EQ(a->info.size, 0u);
        EXPECT_EQ(bufqueue_len(&a->item.buf), 0u);
        EXPECT_EQ(a->item.dirty, 0);
        EXPECT_EQ(items_q(), 0u);

        EXPECT_EQ(a->write(UINT64_MAX - 1, &byte, 2), AR_E_INVALID);
        EXPECT_EQ(archive_stream_write(nullptr, 0, &byte, 1, 0), AR_E_INVALID);
        EXPECT_EQ(a->write(0, nullptr, 1), AR_E_INVALID);
        EXPECT_EQ(items_q(), 0u);

        auto old = std::make_unique<hand_item>(ar, 1001, 0, ar->cur_slice.sid + 100);
        EXPECT_EQ(old->write(0, &byte, 1), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(log_.count(": slice has changed since item open", 0), 1u);
        EXPECT_EQ(log_.count("archive_stream_write(sid=101,name=\"file1001\",offset=0,size=1,stream=0,item=1001), "
                             "cur_slice=1: slice has changed since item open",
                             0),
                  1u);
        old->drop();
        a->drop();
        EXPECT_EQ(close(ar), 0);
    });
}

// The error path: a kept write error stops the cutting, drops the buffered
// bytes from the counters and returns the error from later writes; an
// extent that cannot be added frees its dedicated segment or takes the
// chunk out of the packing segment again.
TEST_F(StreamWrite, ErrorPathDropsTheBuffer) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 1100);
        std::vector<uint8_t> d = random_bytes(10240, 12);
        ASSERT_EQ(a->write(0, d), 0);
        EXPECT_EQ(items_q(), 10240u);
        archive_set_write_error(ar, AR_E_IO);
        EXPECT_EQ(a->cut(true), 0);
        EXPECT_EQ(bufqueue_len(&a->item.buf), 0u);
        EXPECT_EQ(items_q(), 0u);
        EXPECT_EQ(a->write(10240, d), AR_E_IO);
        EXPECT_EQ(items_q(), 0u);
        EXPECT_TRUE(extents(ar, 1100).empty());
        a->drop();
        EXPECT_EQ(close(ar), AR_E_IO);
    });
    co([&] {
        archive *ar = fresh("second");
        ASSERT_NE(ar, nullptr);
        ar->data_map->max_ext_len = 1000;  // every longer extent is refused
        auto a = item(ar, 1200), b = item(ar, 1201);
        std::vector<uint8_t> d = random_bytes(600 << 10, 13);
        uint64_t segs = ar->inflight.size();
        EXPECT_EQ(a->write(0, d), AR_E_INVALID) << "the first chunk fails";
        EXPECT_TRUE(a->item.pending.empty());
        EXPECT_EQ(ar->inflight.size(), segs) << "its segment was freed";
        EXPECT_EQ(bufqueue_len(&a->item.buf), 0u);
        EXPECT_EQ(items_q(), 0u);
        ASSERT_EQ(b->write(0, d.data(), 5000), AR_E_INVALID) << "the kept error";
        EXPECT_EQ(b->cut(true), 0);
        EXPECT_EQ(items_q(), 0u);
        ar->write_error = 0;
        ASSERT_EQ(b->write(5000, d.data(), 2000), 0);
        EXPECT_EQ(b->cut(true), 0);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_INVALID);
        ASSERT_NE(ar->pack_slots[0], nullptr);
        EXPECT_EQ(ar->pack_slots[0]->len, 0u) << "the chunk was taken out again";
        EXPECT_EQ(ar->pack_slots[0]->nr_chunks, 0u);
        ar->data_map->max_ext_len = 0x100000;
        a->drop();
        b->drop();
        drain(ar);
        EXPECT_EQ(ar->inflight.size(), segs);
        EXPECT_EQ(close(ar), AR_E_INVALID);
    });
}

// Chunking settings out of range (a damaged header) stop the cutting with
// -5003 in place of a fatal check.
TEST_F(StreamWrite, DamagedChunkingSettingsAreCorrupt) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 1300);
        std::vector<uint8_t> d = random_bytes(100, 14);
        ar->hash_window_step = 0;
        EXPECT_EQ(a->write(0, d), AR_E_CORRUPTED);
        EXPECT_EQ(bufqueue_len(&a->item.buf), 0u);
        EXPECT_EQ(archive_get_write_error(ar), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("invalid chunking parameters: width=4096 step=0 bits=6", 0), 1u);
        EXPECT_EQ(items_q(), 0u);
        ar->hash_window_step = 4096;
        a->drop();
        EXPECT_EQ(close(ar), AR_E_CORRUPTED);
    });
}

// The hash window step is bounded 1..65536, so that the chunk cap cannot
// wrap; the width 1..4096 and the bits 1..16.
TEST_F(StreamWrite, ChunkingSettingsAreBounded) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        for (uint32_t step : {0u, 65537u, 0x80000u, UINT32_MAX})
            EXPECT_EQ(archive_set_hash_window_step(ar, step), AR_E_INVALID) << step;
        EXPECT_EQ(ar->hash_window_step, 4096u);
        for (uint32_t step : {1u, 65536u})
            EXPECT_EQ(archive_set_hash_window_step(ar, step), 0) << step;
        for (uint32_t width : {0u, 4097u})
            EXPECT_EQ(archive_set_hash_window_width(ar, width), AR_E_INVALID) << width;
        for (uint32_t bits : {0u, 17u})
            EXPECT_EQ(archive_set_hash_bits(ar, bits), AR_E_INVALID) << bits;
        EXPECT_EQ(close(ar), 0);
    });
}

// The flush of all opened items cuts every buffer, hands the dedicated
// segments over and submits every packing slot; a dedicated segment pending
// from an item that supplied the writer last goes over at once.
TEST_F(StreamWrite, FlushItemsEmptiesBuffersAndSlots) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 1400, 1), b = item(ar, 1401, 2), c = item(ar, 1402, 2);
        std::vector<uint8_t> d = random_bytes(300 << 10, 15);
        ASSERT_EQ(a->write(0, d.data(), 1000), 0);
        ASSERT_EQ(b->write(0, d), 0);
        ASSERT_EQ(c->write(0, d.data(), 20), 0);
        EXPECT_EQ(items_q(), 1000u + d.size() + 20);
        archive_flush_items(ar, false);
        EXPECT_EQ(items_q(), 0u);
        EXPECT_EQ(delayed_q(), 0u);
        for (unsigned s = 0; s < 256; s++)
            EXPECT_EQ(ar->pack_slots[s], nullptr) << s;
        EXPECT_EQ(extents(ar, 1400).size(), 1u);
        EXPECT_EQ(extents(ar, 1401).size(), 1u);
        EXPECT_EQ(extents(ar, 1402).size(), 1u);
        EXPECT_TRUE(b->item.pending.empty());

        // b handed segments over last: its next dedicated chunk follows at once.
        ar_write_segments_wait(ar);
        ar->last_flush_data_id = 1401;
        ASSERT_EQ(b->write(d.size(), d), 0);
        EXPECT_EQ(b->cut(true), 2) << "cut and handed over";
        EXPECT_TRUE(b->item.pending.empty());
        a->drop();
        b->drop();
        c->drop();
        drain(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Pending dedicated segments of one item go to the writer once 8 MiB are
// pending.
TEST_F(StreamWrite, PendingSegmentsGoOverAtEightMebibytes) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto a = item(ar, 1500);
        std::vector<uint8_t> zeros(1 << 20);
        ar->last_flush_data_id = 1;
        uint64_t off = 0;
        while (a->item.pending_bytes + zeros.size() < AR_ITEM_PENDING_FLUSH + 0x80000) {
            uint32_t before = a->item.pending_bytes;
            ASSERT_EQ(a->write(off, zeros), 0);
            off += zeros.size();
            if (a->item.pending_bytes < before)
                break;
        }
        EXPECT_LT(a->item.pending_bytes, AR_ITEM_PENDING_FLUSH);
        EXPECT_EQ(ar->last_flush_data_id, 1500u);
        EXPECT_GE(write_q(), uint64_t(AR_ITEM_PENDING_FLUSH));
        a->drop();
        ar_write_segments_wait(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// The global flusher: a writer at the global limit starts it while the
// buffered item bytes reach half the stored limit; it cuts the buffers of
// every opened item of the writable archives and ends below that.
TEST_F(StreamWrite, GlobalFlusherCutsBufferedItems) {
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_set_global_memory_limit(8 << 20), 0);  // writers wait at 4 MiB
        std::vector<uint8_t> d = random_bytes(420 << 10, 16);
        std::vector<std::unique_ptr<hand_item>> items;
        for (uint64_t i = 0; i < 10; i++) {
            items.push_back(item(ar, 2000 + i));
            ASSERT_EQ(items.back()->write(0, d), 0);
        }
        EXPECT_EQ(items_q(), 10 * d.size());
        auto w = item(ar, 2100);
        bool done = false;
        evl_co *wc = spawn([&] {
            EXPECT_EQ(w->write(0, d.data(), 1), 0);
            done = true;
        });
        settle();
        ar_global_flush_join();
        EXPECT_EQ(items_q(), 0u);
        for (auto &it : items) {
            EXPECT_EQ(lengths(extents(ar, it->item.info.id)), std::vector<uint32_t>{uint32_t(d.size())});
            EXPECT_EQ(bufqueue_len(&it->item.buf), 0u);
        }
        ar_write_segments_wait(ar);  // below the limit: the writer goes on
        EXPECT_EQ(evl_co_join(wc), 0);
        EXPECT_TRUE(done);
        for (auto &it : items)
            it->drop();
        w->drop();
        drain(ar);
        EXPECT_EQ(close(ar), 0);
    });
}

// Whole road through the item calls: files written through write handles in
// pieces of several sizes, closed, committed, and read back after a reopen;
// the counters are back to 0 after the commit.
TEST_F(StreamWrite, FilesRoundTripThroughHandles) {
    struct file {
        const char *name;
        uint64_t offset;  // where the data starts (a gap before it)
        uint32_t len;
        uint32_t piece;
        uint8_t attr;
    } files[] = {
        {"small", 0, 10240, 10240, 0},        {"tiny", 0, 1, 1, 3},
        {"one-write", 0, 600 << 10, 600 << 10, 0}, {"pieces", 0, (3 << 20) + 777, 4096, 1},
        {"sparse", 1 << 20, 5000, 1000, 0},   {"odd-pieces", 0, 700000, 4093, 2},
    };
    std::vector<std::vector<uint8_t>> data;
    uint32_t seed = 20;
    for (const file &f : files)
        data.push_back(random_bytes(f.len, seed++));
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        uint64_t small_id = 0;
        for (size_t i = 0; i < std::size(files); i++) {
            const file &f = files[i];
            ar_name n = {const_cast<char *>(f.name), uint32_t(strlen(f.name))};
            ar_item *it = nullptr;
            ASSERT_EQ(archive_item_add(ar, &n, 1, &it), 0) << f.name;
            ar_stream *ws = nullptr;
            ASSERT_EQ(archive_item_get_write_stream(it, 0, &ws), 0);
            for (uint32_t pos = 0; pos < f.len; pos += f.piece)
                ASSERT_EQ(archive_stream_write(ws, f.offset + pos, data[i].data() + pos,
                                               std::min(f.piece, f.len - pos), f.attr),
                          0);
            EXPECT_EQ(archive_stream_get_size(ws), f.offset + f.len);
            if (i == 0)
                small_id = it->info.id;
            EXPECT_EQ(archive_stream_close(ws), 0);
            EXPECT_EQ(archive_item_close(it), 0);
        }
        EXPECT_EQ(items_q(), 0u) << "closing the last handles cut everything";
        std::vector<ext_row> e = extents(ar, small_id);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].len, 10240u);
        EXPECT_NE(e[0].slot, AR_SLOT_DEDICATED) << "a small file is packed";
        ASSERT_EQ(archive_commit(ar), 0);
        EXPECT_EQ(delayed_q(), 0u);
        EXPECT_EQ(write_q(), 0u);
        EXPECT_EQ(ar->sg_write_queue_bytes, 0u);
        EXPECT_EQ(close(ar), 0);

        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        for (size_t i = 0; i < std::size(files); i++) {
            const file &f = files[i];
            ar_name n = {const_cast<char *>(f.name), uint32_t(strlen(f.name))};
            ar_item *it = nullptr;
            ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &it), 1) << f.name;
            EXPECT_EQ(archive_item_get_size(it), f.offset + f.len);
            std::vector<uint8_t> got(f.offset + f.len, 0xAA), want(f.offset, 0);
            want.insert(want.end(), data[i].begin(), data[i].end());
            EXPECT_EQ(archive_item_read_simple(it, 0, 0, got.data(), uint32_t(got.size())), int(got.size()));
            EXPECT_TRUE(got == want) << f.name;
            EXPECT_EQ(archive_item_close(it), 0);
        }
        EXPECT_EQ(close(ar), 0);
    });
}

// Archives on another loop: the flusher started by a writer of this loop
// has the other archive's own context flush it.
TEST_F(StreamWrite, GlobalFlusherVisitsArchivesOfOtherLoops) {
    evl_loop *loop2 = evl_loop_create("second");
    ASSERT_NE(loop2, nullptr);
    evl_context *ctx2 = evl_context_alloc(loop2);
    std::vector<uint8_t> d = random_bytes(420 << 10, 17);
    archive *other = nullptr;
    std::vector<std::unique_ptr<hand_item>> items;
    run_in(ctx2, [&] {
        other = fresh("other");
        if (!other)
            return -1;
        for (uint64_t i = 0; i < 10; i++) {
            items.push_back(item(other, 3000 + i));
            EXPECT_EQ(items.back()->write(0, d), 0);
        }
        return 0;
    });
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(archive_set_global_memory_limit(8 << 20), 0);
    co([&] {
        archive *ar = fresh();
        ASSERT_NE(ar, nullptr);
        auto w = item(ar, 3100);
        EXPECT_EQ(w->write(0, d.data(), 1), 0);  // starts the flusher and waits once
        ar_global_flush_join();
        EXPECT_EQ(items_q(), 1u) << "only the writer's own byte is left";
        w->drop();
        drain(ar);
        EXPECT_EQ(close(ar), 0);
    });
    run_in(ctx2, [&] {
        for (auto &it : items) {
            EXPECT_EQ(lengths(extents(other, it->item.info.id)), std::vector<uint32_t>{uint32_t(d.size())});
            it->drop();
        }
        drain(other);
        EXPECT_EQ(close(other), 0);
        return 0;
    });
    evl_context_put(ctx2);
    evl_loop_destroy(loop2);
}

}  // namespace
