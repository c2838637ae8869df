// Items, streams, holes and slices seen through the public interface and the
// shared library only: what a host writes in a full slice and in an
// incremental slice after it reads back as of each slice, after commits and
// after a reopen, with holes where nothing was written.
#include <zepx/ar_error.h>
#include <zepx/ar_io.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/archive.h>
#include <zepx/evl.h>

#include <gtest/gtest.h>

#include "blackbox_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace {

std::string bytes_of(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng() % 251);
    return s;
}

class ItemsBlackBox : public blackbox_fixture {
protected:
    ItemsBlackBox() : blackbox_fixture("zepx-bb-", "blackbox") {}

    archive *open(uint32_t mode) {
        int r = 0;
        archive *ar = open_file("bb.zepx", mode, &r);
        if (r == 0 && (mode & AR_MODE_CREATE)) {
            EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        }
        return ar;
    }

    static void close(archive *ar) {
        EXPECT_EQ(archive_close(ar, nullptr), 0);
        EXPECT_EQ(archive_free(ar), 0);
    }

    // Writes `data` at `offset` of stream `sid` of `name` (created when
    // missing) and completes the item.
    static void write(archive *ar, const std::string &name, uint8_t sid, uint64_t offset, const std::string &data) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, sid, &s), 0);
        EXPECT_EQ(archive_stream_write(s, offset, data.data(), uint32_t(data.size()), 0), 0);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_item_close(item), 0);
    }

    // Stream `sid` of `name` as of slice `slice`, holes read as zeros;
    // "<absent>" when the item or stream is not there.
    static std::string read(archive *ar, const std::string &name, uint8_t sid, uint32_t slice) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        int r = archive_item_query(ar, &n, slice, &item);
        if (r == AR_E_NOT_FOUND)
            return "<absent>";
        EXPECT_GT(r, 0);
        if (r <= 0)
            return "<error>";
        std::string out;
        ar_stream *s = nullptr;
        if (archive_item_get_read_stream(item, sid, &s) == 0) {
            out.resize(archive_stream_get_size(s));
            EXPECT_EQ(archive_stream_read_simple(s, 0, out.data(), uint32_t(out.size())), int(out.size()));
            EXPECT_EQ(archive_stream_close(s), 0);
        } else {
            out = "<absent>";
        }
        EXPECT_EQ(archive_item_close(item), 0);
        return out;
    }
};

TEST_F(ItemsBlackBox, SlicesStreamsAndHolesReadBackAsWritten) {
    const std::string a1 = bytes_of(1, 300000), a2 = bytes_of(2, 5000), b1 = bytes_of(3, 70000),
                      s1 = bytes_of(4, 1000), patch = bytes_of(5, 4096);
    uint32_t full = 0, inc = 0;
    run([&] {
        archive *ar = open(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        full = ar_slice_current_id(ar);
        write(ar, "/d/a", 0, 0, a1);
        write(ar, "/d/a", 3, 0, s1);          // a second stream of the same item
        write(ar, "/d/b", 0, 1 << 20, b1);    // [0, 1 MiB) never written: a hole
        write(ar, "/d/empty", 0, 0, "");
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_commit(ar), 0);

        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        inc = ar_slice_current_id(ar);
        write(ar, "/d/a", 0, 100000, patch);  // a new version of an older item
        write(ar, "/d/c", 0, 0, a2);
        const std::string b = "/d/b", b2 = "/d/b2";
        ar_name from = nm(b), to = nm(b2);
        EXPECT_EQ(archive_item_rename(ar, &to, &from), 0);
        // Before the slice is finished the new data reads back at once.
        std::string a_new = a1;
        a_new.replace(100000, patch.size(), patch);
        EXPECT_TRUE(read(ar, "/d/a", 0, AR_SLICE_ID_END) == a_new);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        close(ar);
    });

    run([&] {
        archive *ar = open(AR_MODE_READONLY);
        std::string a_new = a1;
        a_new.replace(100000, patch.size(), patch);
        std::string b_full(1 << 20, '\0');
        b_full += b1;
        const struct {
            const char *name;
            uint8_t sid;
            uint32_t slice;
            std::string want;
        } rows[] = {
            {"/d/a", 0, full, a1},        {"/d/a", 0, inc, a_new},
            {"/d/a", 3, full, s1},        {"/d/a", 3, inc, s1},  // copied into the new version
            {"/d/b", 0, full, b_full},    {"/d/b", 0, inc, "<absent>"},
            {"/d/b2", 0, full, "<absent>"}, {"/d/b2", 0, inc, b_full},
            {"/d/c", 0, full, "<absent>"}, {"/d/c", 0, inc, a2},
            {"/d/empty", 0, inc, ""},     {"/d/a", 7, inc, "<absent>"},
        };
        for (const auto &row : rows)
            EXPECT_TRUE(read(ar, row.name, row.sid, row.slice) == row.want)
                << row.name << " stream " << int(row.sid) << " slice " << row.slice;

        // Without hole filling the hole of /d/b is reported with its length.
        const std::string b2 = "/d/b2", b_name = "/d/b";
        ar_name n = nm(b2);
        ar_item *item = nullptr;
        ASSERT_GT(archive_item_query(ar, &n, inc, &item), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(item, 0, &s), 0);
        std::string buf(8192, 'x');
        uint32_t got = 0;
        EXPECT_EQ(archive_stream_read(s, 0, buf.data(), uint32_t(buf.size()), &got), AR_E_HOLE);
        EXPECT_EQ(got, buf.size());
        EXPECT_EQ(archive_stream_read(s, 1 << 20, buf.data(), uint32_t(buf.size()), &got), 0);
        EXPECT_EQ(got, buf.size());
        EXPECT_EQ(buf, b1.substr(0, buf.size()));
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_close(item), 0);

        // Item ids stay with the item across versions and renames.
        ar_item_info info_full, info_inc;
        ar_item_info_init(&info_full);
        ar_item_info_init(&info_inc);
        ar_name b = nm(b_name);
        EXPECT_GT(archive_item_query_info(ar, &b, full, &info_full), 0);
        EXPECT_GT(archive_item_query_info(ar, &n, inc, &info_inc), 0);
        EXPECT_EQ(info_full.id, info_inc.id);
        EXPECT_EQ(info_inc.size, b_full.size());
        ar_item_info_free(&info_full);
        ar_item_info_free(&info_inc);
        close(ar);
    });
}

}  // namespace
