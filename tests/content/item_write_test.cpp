// Items written through stream handles: the sizes that the writes leave in
// the opened item reach the name map at the close, survive a commit and a
// reopen, and read back.
#include "content/item.h"
#include "core/archive.h"
#include "support/open_archive_fixture.h"

#include <zepx/ar_error.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives items in a memory-backed archive from creation through stream writes, closes and the
// archive's close, comparing the opened item's state with what a lookup by name returns
// afterwards. Both tests run inside a coroutine and get their archive from the fixture's helper.
// Stream handles are closed before the item, and the item before the slice is finished, so the
// later lookups see records rather than a live object.
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

class ItemWrite : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "itemwrite");
    }
    // Sets the type only on a writable archive, since a read-only one can't take the change. A
    // failed open is passed on as null for the caller to assert on.
    archive *reopened(uint32_t mode) {
        archive *ar = opened(mode);
        if (ar && mode != AR_MODE_READONLY) {
            EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        }
        return ar;
    }
};

TEST_F(ItemWrite, SizesSurviveCommitAndReopen) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        ar_name n = nm("docs/readme");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_add(ar, &n, 1, &item), 0);
        ar_stream *w0 = nullptr, *w1 = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w0), 0);
        // Stream 1 is backed by a stream item of its own, so its size grows separately from the
        // main item's.
        ASSERT_EQ(archive_item_get_write_stream(item, 1, &w1), 0);
        const char text[] = "hello, items";
        ASSERT_EQ(archive_stream_write(w0, 0, text, 12, 0), 0);
        ASSERT_EQ(archive_stream_write(w1, 100, "abc", 3, 0), 0) << "a sparse write";
        EXPECT_EQ(archive_stream_get_size(w0), 12u);
        // The size is the end of the furthest write, not the bytes written: 100 + 3 = 103.
        EXPECT_EQ(archive_stream_get_size(w1), 103u);
        // The item's size follows stream 0 alone; the 103 of stream 1 doesn't show here.
        EXPECT_EQ(archive_item_get_size(item), 12u);
        EXPECT_TRUE(archive_item_is_dirty(item));
        ASSERT_EQ(archive_stream_close(w1), 0);
        ASSERT_EQ(archive_stream_close(w0), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        // The name points at a string literal, so it is still valid after the first archive is
        // closed.
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &item), 1);
        EXPECT_TRUE(archive_item_get_info(item)->complete);
        EXPECT_EQ(archive_item_get_size(item), 12u);
        ASSERT_NE(archive_item_get_stream_info(item, 1), nullptr);
        EXPECT_EQ(archive_item_get_stream_info(item, 1)->size, 103u);
        char buf[16] = {};
        // The buffer has room for 16 bytes but the read stops at the stream's size, hence 12.
        EXPECT_EQ(archive_item_read_simple(item, 0, 0, buf, sizeof(buf)), 12);
        EXPECT_EQ(std::string(buf, 12), "hello, items");
        // Left uninitialized, so the zeros checked below have to come from the read itself.
        char buf1[103];
        EXPECT_EQ(archive_item_read_simple(item, 1, 0, buf1, sizeof(buf1)), 103);
        EXPECT_EQ(std::string(buf1, 100), std::string(100, '\0')) << "the hole reads as zeros";
        EXPECT_EQ(std::string(buf1 + 100, 3), "abc");
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

// Truncating open of an item of the current slice that holds buffered
// data: the buffer is cut, the size becomes 0 and reads show nothing.
TEST_F(ItemWrite, TruncatingOpenOfWrittenItem) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        ar_name n = nm("t");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_add(ar, &n, 1, &item), 0);
        ar_stream *w = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w), 0);
        ASSERT_EQ(archive_stream_write(w, 0, "0123456789", 10, 0), 0);
        ASSERT_EQ(archive_stream_close(w), 0);
        ar_item *again = nullptr;
        // The first handle is still held, so this open adds a reference to the same object instead
        // of loading a record.
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_WRITE | AR_ITEM_TRUNCATE, &again), 0);
        EXPECT_EQ(again, item);
        EXPECT_EQ(archive_item_get_size(item), 0u);
        EXPECT_EQ(bufqueue_len(&item->buf), 0u);
        // Each open needs its own close; the second one drops the last reference and leaves the
        // record to the map.
        ASSERT_EQ(archive_item_close(again), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        ar_item_info info;
        ar_item_info_init(&info);
        ASSERT_EQ(archive_item_query_info(ar, &n, AR_SLICE_ID_END, &info), 1);
        EXPECT_EQ(info.size, 0u);
        ar_item_info_free(&info);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);
    });
}

}  // namespace
