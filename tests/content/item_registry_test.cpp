// Opened items and stream handles: one object per (data id, slice id)
// shared by every opener, the order in which references go, stream items
// and their owner, the limits and refusals that take the place of fatal
// checks, records written by the format upgrade and by slice duplication,
// and records that survive a commit and a reopen.
#include "content/archive_slice.h"
#include "content/item.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "index/lsm_data_map.h"
#include "index/lsm_iter.h"
#include "index/lsm_nlink_map.h"
#include "index/lsm_segment_map.h"
#include "support/archive_fixture.h"
#include "support/open_archive_fixture.h"

#include <zepx/ar_error.h>
#include <zepx/ar_item.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

int open_item(archive *ar, const char *name, uint32_t mode, ar_item **out) {
    ar_name n = nm(name);
    return archive_item_open(ar, &n, 1, mode, out);
}

// A record of `name` as of the newest slice (its fields; r = the lookup's result).
struct record {
    int r = 0;
    ar_item_info info;
    record(archive *ar, const char *name, uint32_t sid = AR_SLICE_ID_END) {
        ar_item_info_init(&info);
        ar_name n = nm(name);
        r = archive_item_query_info(ar, &n, sid, &info);
    }
    ~record() { ar_item_info_free(&info); }
    const ar_stream_info *stream(uint8_t id) const { return ar_streams_find(&info, id); }
};

class ItemRegistry : public archive_fixture {
protected:
    void with_archive(const std::function<void(archive *)> &fn) {
        with_maps(
            [&](archive *ar) {
                EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
                uint32_t before = ar_opened_items;
                fn(ar);
                EXPECT_EQ(ar->opened_items_cnt, 0u) << "every item was closed";
                EXPECT_TRUE(ar->opened_items.empty());
                EXPECT_EQ(ar_opened_items, before);
            },
            9);
    }

    static void slice(archive *ar, uint8_t type = AR_SLICE_INC) {
        if (ar->cur_slice.sid) {
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        ASSERT_EQ(archive_slice_create(ar, type), 0);
    }

    static uint64_t add_complete(archive *ar, const char *name, uint64_t size = 0) {
        ar_item *item = nullptr;
        EXPECT_EQ(open_item(ar, name, 0x102, &item), 0);
        if (!item)
            return 0;
        item->stream->size = item->info.size = size;
        EXPECT_EQ(archive_item_complete(item), 0);
        uint64_t id = item->info.id;
        EXPECT_EQ(archive_item_close(item), 0);
        return id;
    }
};

// ---- References ------------------------------------------------------------------

// Two opens and a query share one object; it lives until the last close
// and that close writes its dirty record once.
TEST_F(ItemRegistry, OneObjectPerVersion) {
    with_archive([&](archive *ar) {
        slice(ar, AR_SLICE_FULL);
        ar_item *a = nullptr, *b = nullptr, *q = nullptr;
        ASSERT_EQ(open_item(ar, "r", 0x102, &a), 0);
        ASSERT_EQ(open_item(ar, "r", 0x2, &b), 0);
        ar_name rn = nm("r");
        ASSERT_EQ(archive_item_query(ar, &rn, AR_SLICE_ID_END, &q), 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, q);
        EXPECT_EQ(a->refs, 3u);
        EXPECT_EQ(ar->opened_items_cnt, 1u);
        EXPECT_EQ(ar->opened_items.at({a->info.id, 1}), a);

        ASSERT_EQ(archive_item_set_user_value(a, "uv", 2), 0);
        EXPECT_EQ(archive_item_close(a), 0);
        EXPECT_EQ(archive_item_close(q), 0);
        EXPECT_EQ(ar->opened_items_cnt, 1u);
        EXPECT_TRUE(archive_item_is_dirty(b)) << "not synced while referenced";
        EXPECT_EQ(record(ar, "r").info.meta.len, 2u) << "shown from the opened item";
        {
            // The map holds the record as opened until the last close.
            ar_item_info info;
            ar_item_info_init(&info);
            ASSERT_EQ(ar_item_query_at_slice(ar, &rn, AR_SLICE_ID_END, &info), 1);
            EXPECT_EQ(info.meta.len, 0u);
            ar_item_info_free(&info);
        }
        EXPECT_EQ(archive_item_close(b), 0);
        EXPECT_EQ(ar->opened_items_cnt, 0u);
        ar_item_info info;
        ar_item_info_init(&info);
        ASSERT_EQ(ar_item_query_at_slice(ar, &rn, AR_SLICE_ID_END, &info), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info.meta.data), info.meta.len), "uv");
        ar_item_info_free(&info);

        // Versions of two slices are two objects.
        slice(ar);
        ASSERT_EQ(archive_item_query(ar, &rn, 1, &q), 1);
        ASSERT_EQ(open_item(ar, "r", 0x2, &a), 0);
        EXPECT_NE(a, q);
        EXPECT_EQ(a->info.id, q->info.id);
        EXPECT_EQ(ar->opened_items_cnt, 2u);
        EXPECT_EQ(archive_item_close(q), 0);
        EXPECT_EQ(archive_item_close(a), 0);
    });
}

// Stream handles: stream 0 is the item itself; another stream is a stream
// item holding a reference on its item, so the item outlives its own close
// until the stream closes.
TEST_F(ItemRegistry, StreamHandles) {
    with_archive([&](archive *ar) {
        log_capture log;
        slice(ar, AR_SLICE_FULL);
        ar_item *item = nullptr;
        ASSERT_EQ(open_item(ar, "s", 0x102, &item), 0);
        uint64_t id = item->info.id;

        ar_stream *r0 = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(item, 0, &r0), 0);
        EXPECT_EQ(r0->item, item);
        EXPECT_EQ(archive_stream_get_item(r0), item);
        EXPECT_EQ(archive_stream_get_info(r0), item->stream);
        EXPECT_EQ(archive_stream_get_ar(r0), ar);
        EXPECT_EQ(archive_stream_get_proc(r0), ar->ctx);
        EXPECT_FALSE(r0->write);
        EXPECT_EQ(item->refs, 2u);

        ar_stream *r3 = nullptr;
        EXPECT_EQ(archive_item_get_read_stream(item, 3, &r3), AR_E_NOT_FOUND);
        EXPECT_EQ(log.count("stream 3 not present in item s (slice 1)", EVL_LOG_DEBUG8), 1u);
        EXPECT_EQ(r3, nullptr);

        uint64_t last_id = ar->last_item_id;
        ar_stream *w3 = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 3, &w3), 0);
        ar_item *si = w3->item;
        EXPECT_NE(si, item);
        EXPECT_EQ(si->owner, item);
        EXPECT_EQ(si->info.stream_id, 3);
        EXPECT_EQ(si->info.id, last_id + 1) << "the stream's data id comes from the item-id counter";
        EXPECT_EQ(archive_stream_get_item(w3), item) << "the owner";
        EXPECT_EQ(item->write_streams, 1u);
        EXPECT_EQ(ar->opened_items_cnt, 2u);
        record rec(ar, "s");
        ASSERT_NE(rec.stream(3), nullptr) << "the stream record is written at once";
        EXPECT_TRUE(rec.stream(3)->written);
        EXPECT_EQ(rec.stream(3)->data_id, si->info.id);

        // A second write handle of the same stream shares the stream item.
        ar_stream *w3b = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 3, &w3b), 0);
        EXPECT_EQ(w3b->item, si);
        EXPECT_EQ(item->write_streams, 2u);
        EXPECT_EQ(archive_stream_flush(w3b), 0);
        EXPECT_EQ(archive_stream_close(w3b), 0);

        EXPECT_EQ(archive_stream_close(r0), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(ar->opened_items_cnt, 2u) << "the stream item keeps its owner";
        EXPECT_EQ(item->refs, 1u);
        EXPECT_EQ(archive_stream_close(w3), 0);
        EXPECT_EQ(ar->opened_items_cnt, 0u);

        // Reopened: the stream is there, now as an older-slice stream.
        slice(ar);
        ar_name sn = nm("s");
        ASSERT_EQ(archive_item_query(ar, &sn, AR_SLICE_ID_END, &item), 1);
        EXPECT_TRUE(archive_item_has_stream(item, 3));
        EXPECT_FALSE(archive_item_has_stream(item, 4));
        EXPECT_EQ(archive_item_get_stream_info(item, 3)->data_id, last_id + 1);
        ASSERT_EQ(archive_item_get_read_stream(item, 3, &r3), 0);
        EXPECT_EQ(r3->item->info.slice_id, 1u);
        EXPECT_EQ(r3->item->info.id, last_id + 1);
        EXPECT_EQ(archive_stream_get_size(r3), 0u);
        EXPECT_EQ(archive_item_get_write_stream(item, 3, &w3), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_stream_close(r3), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(record(ar, "s").info.id, id);
    });
}

// A write handle taken after completion makes the item incomplete again.
TEST_F(ItemRegistry, WriteHandleReopensCompletedItem) {
    with_archive([&](archive *ar) {
        slice(ar, AR_SLICE_FULL);
        ar_item *item = nullptr;
        ASSERT_EQ(open_item(ar, "c", 0x102, &item), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_TRUE(record(ar, "c").info.complete);
        ar_stream *w = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w), 0);
        EXPECT_FALSE(item->info.complete);
        EXPECT_FALSE(record(ar, "c").info.complete);
        EXPECT_EQ(archive_stream_close(w), 0);
        EXPECT_EQ(archive_item_close(item), 0);
    });
}

// ---- Refusals in place of fatal checks --------------------------------------------------

// Two names of one item: once one of them has its version of the current
// slice open, an open for writing of the other's older version is refused.
TEST_F(ItemRegistry, OtherLinkNameOpen) {
    with_archive([&](archive *ar) {
        log_capture log;
        slice(ar, AR_SLICE_FULL);
        uint64_t id = add_complete(ar, "a", 4);
        ar_name an = nm("a"), bn = nm("b");
        ASSERT_EQ(archive_item_link(ar, &bn, &an), 0);
        slice(ar);
        ar_item *a = nullptr, *b = nullptr;
        ASSERT_EQ(open_item(ar, "a", 0x2, &a), 0);
        EXPECT_EQ(open_item(ar, "b", 0x2, &b), AR_E_LOCKED);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(log.count("can't open 'b' for writing: item " + std::to_string(id) + " is open as 'a' in slice 2",
                            EVL_LOG_ERR),
                  1u);
        EXPECT_EQ(ar->write_error, 0);
        EXPECT_EQ(record(ar, "b").info.slice_id, 1u) << "nothing written for b";
        ASSERT_EQ(open_item(ar, "b", 0x0, &b), 0) << "reading is fine";
        EXPECT_EQ(b->info.slice_id, 1u);
        EXPECT_EQ(archive_item_close(b), 0);
        EXPECT_EQ(archive_item_close(a), 0);
        ASSERT_EQ(open_item(ar, "b", 0x2, &b), 0) << "allowed once the other name is closed";
        EXPECT_EQ(archive_item_close(b), 0);
    });
}

// The 16385th opened item (or stream item) is refused with -5010; nothing
// is written for it and the archive stays writable.
TEST_F(ItemRegistry, TooManyOpenedItems) {
    with_archive([&](archive *ar) {
        log_capture log;
        slice(ar, AR_SLICE_FULL);
        std::vector<ar_item *> items;
        for (uint32_t i = 0; i < AR_OPENED_ITEMS_MAX; i++) {
            std::string name = "f" + std::to_string(i);
            ar_name n = nm(name);
            ar_item *item = nullptr;
            ASSERT_EQ(archive_item_add(ar, &n, 1, &item), 0) << i;
            items.push_back(item);
        }
        ASSERT_EQ(ar->opened_items_cnt, AR_OPENED_ITEMS_MAX);
        ar_item *more = nullptr;
        EXPECT_EQ(open_item(ar, "more", 0x102, &more), AR_E_TOO_MANY_FILES);
        EXPECT_EQ(more, nullptr);
        EXPECT_EQ(record(ar, "more").r, 0) << "nothing written";
        ar_stream *ws = nullptr;
        EXPECT_EQ(archive_item_get_write_stream(items[0], 1, &ws), AR_E_TOO_MANY_FILES);
        EXPECT_EQ(ws, nullptr);
        EXPECT_FALSE(archive_item_has_stream(items[0], 1)) << "no stream record added";
        ar_stream *rs = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(items[0], 0, &rs), 0) << "stream 0 needs no new object";
        EXPECT_EQ(archive_stream_close(rs), 0);
        EXPECT_GE(log.count("too many opened items and streams (16384)", EVL_LOG_ERR), 2u);
        EXPECT_EQ(ar->write_error, 0);
        for (ar_item *item : items)
            ASSERT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(open_item(ar, "more", 0x102, &more), 0);
        EXPECT_EQ(archive_item_close(more), 0);
    });
}

// ---- Records written for others ------------------------------------------------------------

// The format upgrade's flag setting: the newest record gets the flag in the
// current slice; a name without a live record is corrupt.
TEST_F(ItemRegistry, SetHasLinks) {
    with_archive([&](archive *ar) {
        log_capture log;
        slice(ar, AR_SLICE_FULL);
        add_complete(ar, "h", 8);
        slice(ar);
        ar_name hn = nm("h"), nn = nm("nope");
        ar_transaction_start(ar);
        EXPECT_EQ(ar_item_set_has_links(ar, &hn), 0);
        EXPECT_EQ(ar_item_set_has_links(ar, &nn), AR_E_CORRUPTED);
        ar_transaction_finish_readonly(ar, 0);
        EXPECT_EQ(log.count("item for update not found: \"nope\"", EVL_LOG_ERR), 1u);
        record r(ar, "h");
        EXPECT_EQ(r.info.slice_id, 2u);
        EXPECT_TRUE(r.info.has_links);
        EXPECT_TRUE(r.info.complete);
        EXPECT_EQ(r.info.size, 8u);
    });
}

// Duplication of an item of the base slice: new ids, the extents of every
// stream copied under the new data ids as of the record's slice, the
// hard-link entry and the record.
TEST_F(ItemRegistry, DupToSlice) {
    with_archive([&](archive *ar) {
        slice(ar, AR_SLICE_FULL);
        add_complete(ar, "d", 0);
        record base(ar, "d");
        ASSERT_EQ(base.r, 1);
        // Two extents of stream 0 (one past the size) written in slice 1.
        dmap_ext e1 = {base.info.id, 0, 100, 1, 1}, e2 = {base.info.id, 300, 50, 1, 2};
        dmap_ext_info v = {42, 3};
        ar_segment_info seg = {};
        seg.first_page = 10;
        seg.ref_count = 2;
        seg.nr_pages = 1;
        ar_transaction_start(ar);
        ASSERT_EQ(lsm_segment_add(ar->segment_map, 42, &seg), 0);
        ASSERT_EQ(lsm_dmap_add(ar->data_map, &e1, &v), 0);
        ASSERT_EQ(lsm_dmap_add(ar->data_map, &e2, &v), 0);
        ar_transaction_finish(ar, 0);
        ar_streams_find(&base.info, 0)->size = 200;
        base.info.size = 200;
        slice(ar);
        uint64_t nid = ar->last_item_id + 1;
        ar_transaction_start(ar);
        int r = ar_item_dup_to_slice(ar, &base.info);
        ar_transaction_finish_readonly(ar, 0);
        // Stream 0's extents starting below its size, under the new data id,
        // with their slice, sequence, range and value.
        std::vector<std::pair<dmap_ext, dmap_ext_info>> copied;
        lsm_iter it;
        lsm_iter_init(ar->data_map, &it);
        for (int l = lsm_dmap_lookup_raw(&it, nid, 0); l > 0; l = lsm_lookup_next(&it)) {
            dmap_ext e;
            dmap_ext_info i;
            ASSERT_EQ(lsm_key2dmap_ext(&it.key, &e), 0);
            ASSERT_EQ(lsm_val2dmap_ext_info(&it.val, &i), 0);
            copied.push_back({e, i});
        }
        lsm_iter_release(&it);
        ASSERT_EQ(copied.size(), 1u);
        EXPECT_EQ(copied[0].first.id, nid);
        EXPECT_EQ(copied[0].first.offset, 0u);
        EXPECT_EQ(copied[0].first.len, 100u);
        EXPECT_EQ(copied[0].first.slice_id, 1u);
        EXPECT_EQ(copied[0].first.seq, 1u);
        EXPECT_EQ(copied[0].second.segment_id, 42u);
        EXPECT_EQ(copied[0].second.slot, 3);
        ASSERT_EQ(r, 0);
        record dup(ar, "d");
        EXPECT_EQ(dup.info.slice_id, 2u);
        EXPECT_EQ(dup.info.id, nid);
        EXPECT_EQ(dup.info.size, 200u);
        EXPECT_TRUE(dup.info.complete);
        ar_name got = {};
        ASSERT_EQ(archive_item_query_name_by_item_id(ar, nid, 2, &got), 0);
        EXPECT_EQ(std::string(got.data, got.len), "d");
        ar_name_free(&got);
        ASSERT_EQ(lsm_segment_find(ar->segment_map, 42, &seg), 1);
        EXPECT_EQ(seg.ref_count, 3u) << "one more reference for the copied extent";
    });
}

}  // namespace

// ---- Whole archives -----------------------------------------------------------------------

namespace {

class ItemStore : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "items");
    }
    archive *reopened(uint32_t mode) {
        archive *ar = opened(mode);
        if (ar && mode != AR_MODE_READONLY) {
            EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        }
        return ar;
    }
};

// Records, hard-link entries, ids and counters committed by a close are
// what a reopened archive shows.
TEST_F(ItemStore, RecordsSurviveReopen) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        ar_item *item = nullptr;
        ASSERT_EQ(open_item(ar, "dir/file", 0x102, &item), 0);
        uint64_t id = item->info.id;
        ASSERT_EQ(archive_item_set_user_value(item, "meta", 4), 0);
        ar_stream *w = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 2, &w), 0);
        ASSERT_EQ(archive_stream_close(w), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(open_item(ar, "dir/open", 0x102, &item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        ar_name fn = nm("dir/file"), ln = nm("dir/link");
        ASSERT_EQ(archive_item_link(ar, &ln, &fn), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        uint64_t last_id = ar->last_item_id;
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(ar->last_item_id, last_id);
        {
            record r(ar, "dir/file");
            ASSERT_EQ(r.r, 1);
            EXPECT_EQ(r.info.id, id);
            EXPECT_EQ(r.info.slice_id, 1u);
            EXPECT_TRUE(r.info.complete);
            EXPECT_TRUE(r.info.has_links);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(r.info.meta.data), r.info.meta.len), "meta");
            EXPECT_NE(r.stream(2), nullptr);
            EXPECT_EQ(record(ar, "dir/link").info.id, id);
            EXPECT_FALSE(record(ar, "dir/open").info.complete);
        }
        ar_name got = {};
        ASSERT_EQ(archive_item_query_name_by_item_id(ar, id, 1, &got), 0);
        EXPECT_EQ(std::string(got.data, got.len), "dir/file");
        ar_name_free(&got);
        ar_slice_info s;
        ASSERT_EQ(archive_slice_query(ar, 1, &s), 1);
        EXPECT_EQ(s.items_added, 3u);
        EXPECT_TRUE(ar->features & AR_FEATURE_USER_VALUES);
        ar_item *q = nullptr;
        EXPECT_EQ(open_item(ar, "dir/file", 0x102, &q), AR_E_NOT_CURRENT_SLICE);
        ASSERT_EQ(open_item(ar, "dir/file", 0, &q), 0);
        EXPECT_EQ(archive_item_get_info(q)->id, id);
        EXPECT_EQ(archive_item_close(q), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
