// Item deletion on whole archives: the accounting identity (everything
// written and deleted again leaves the totals, the slice sizes, the segment
// map and the dedup map as they were), deletion markers and versions,
// recursive deletion, stream deletion, batches, the refusals, and opened
// items whose version was deleted.
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>

#include "content/archive_slice.h"
#include "content/item.h"
#include "core/archive_lock.h"
#include "index/lsm_data_map.h"
#include "content/segment.h"
#include "content/segment_hooks.h"
#include "core/archive.h"
#include "core/write_gate.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "index/lsm_nlink_map.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"
#include "support/open_archive_fixture.h"
#include "content/item_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Every live entry of a map, as key and value bytes.
std::map<std::string, std::string> dump(lsm_tree *t) {
    // Keys and values are copied into strings of their own, so a dump stays valid after the
    // iterator is released and two dumps taken at different times can be compared byte by byte.
    std::map<std::string, std::string> out;
    lsm_iter it;
    lsm_iter_init(t, &it);
    // A key of length 0 serves as the lower bound, so the lookup of the first entry at or after it
    // starts the walk at the front of the map.
    lsm_key first = {nullptr, 0, 0};
    for (int r = lsm_lookup_ge(&it, &first, nullptr); r > 0; r = lsm_lookup_next(&it))
        out[std::string(reinterpret_cast<char *>(it.key.data), it.key.len)] =
            std::string(reinterpret_cast<char *>(it.val.data), it.val.len);
    lsm_iter_release(&it);
    return out;
}

// The counters the identity is about.
struct totals {
    // The archive-wide counters come first, then the same three for the current slice, then the
    // full contents of the two maps. The order matters because totals_of fills the fields by
    // position.
    uint64_t user, compressed, data;
    uint64_t slice_user, slice_compr, slice_data;
    std::map<std::string, std::string> segments, dedup;
    // The defaulted comparison covers both maps entry by entry, so a leftover segment or a single
    // changed byte in a value breaks the identity even when every counter matches.
    bool operator==(const totals &) const = default;
};

// The initialisers are positional and the six counters share one type, so swapping two of them
// would still compile. Keep this list in the order of the struct's fields.
totals totals_of(archive *ar) {
    return {ar->user_bytes,         ar->compressed_bytes,      ar->data_bytes,          ar->cur_slice.user_size,
            ar->cur_slice.compr_size, ar->cur_slice.data_size, dump(ar->segment_map), dump(ar->dedup_map)};
}

// GoogleTest finds this function by argument-dependent lookup and uses it in failure messages. It
// prints the number of entries of the two maps, not their contents, so two unequal totals can
// print alike when just a map value differs.
void PrintTo(const totals &t, std::ostream *os) {
    *os << "user=" << t.user << " compressed=" << t.compressed << " data=" << t.data << " slice user=" << t.slice_user
        << " compr=" << t.slice_compr << " data=" << t.slice_data << " segments=" << t.segments.size()
        << " dedup=" << t.dedup.size();
}

// What a name shows as of a slice: -1 absent, else its stream 0 size.
int64_t shown_size(archive *ar, const std::string &name, uint32_t sid = AR_SLICE_ID_END) {
    ar_item_info info;
    ar_item_info_init(&info);
    ar_name n = nm(name);
    int r = archive_item_query_info(ar, &n, sid, &info);
    // A result of 0 and an error code both become -1, so an expectation of -1 says that nothing is
    // shown but not why. An existing empty item gives 0 and stays distinct from an absent one.
    int64_t size = r > 0 ? int64_t(info.size) : -1;
    ar_item_info_free(&info);
    return size;
}

// The name-map entry of (slice, name): 0 none, 1 a record, 2 a deletion marker.
int entry_in_slice(archive *ar, const std::string &name, uint32_t sid) {
    lsm_iter it;
    lsm_iter_init(ar->name_map, &it);
    ar_name n = nm(name);
    // Both bounds are the same slice, so a version of the name from an older slice does not count.
    // That is how the callers tell a record that was removed outright from one that a marker
    // hides.
    int r = lsm_name_lookup_range(&it, &n, sid, sid);
    int out = 0;
    if (r > 0) {
        ar_item_info info;
        ar_item_info_init(&info);
        // The deleted flag comes from the key alone, so the value is not parsed. The info is
        // filled without a copy and is therefore read before the iterator is released, and it is
        // not freed here.
        EXPECT_EQ(lsm_key2item_info_nocopy(&it.key, &info), 0);
        out = info.deleted ? 2 : 1;
    }
    lsm_iter_release(&it);
    return out;
}

// Counts the link entries of an item in exactly one slice. The callers expect 0 after an item was
// deleted in the slice that created it, and 1 for an older slice that the deletion must leave
// untouched.
size_t link_count(archive *ar, uint64_t id, uint32_t sid) {
    size_t n = 0;
    lsm_iter it;
    lsm_iter_init(ar->nlink_map, &it);
    for (int r = lsm_link_lookup_range(&it, id, sid, sid); r > 0; r = lsm_lookup_next(&it))
        n++;
    lsm_iter_release(&it);
    return n;
}

class ItemDel : public open_archive_fixture {
protected:
    void SetUp() override {
        // The base fixture is set up first, because open_store works on what it prepares.
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "idel");
    }

    // Adds `name` with `data` in stream 0 (and `extra` in stream 1 when
    // given), completes and closes it; the item id.
    static uint64_t put(archive *ar, const std::string &name, const bytes &data, const bytes &extra = {}) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        EXPECT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0);
        // EXPECT_EQ does not leave the function, so a failed open must be caught here before the
        // null item is used. The caller then gets the id 0.
        if (!item)
            return 0;
        // This also runs for empty data: the stream is opened and closed without a write, so the
        // item still gets its stream 0.
        write_stream(item, 0, data);
        if (!extra.empty())
            write_stream(item, 1, extra);
        EXPECT_EQ(archive_item_complete(item), 0);
        // The id is read before the close, since the item pointer is given up there.
        uint64_t id = item->info.id;
        EXPECT_EQ(archive_item_close(item), 0);
        return id;
    }

    // A failed ASSERT in this helper leaves just the helper and marks the test as failed; the
    // caller goes on with the next statement.
    static void write_stream(ar_item *item, uint8_t sid, const bytes &data, uint64_t off = 0) {
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, sid, &s), 0);
        // Data goes out in pieces of at most 100000 bytes. For example, 250000 bytes become writes
        // at 0, 100000 and 200000, the last one 50000 bytes long; empty data makes no write at
        // all.
        for (size_t pos = 0; pos < data.size(); pos += 100000) {
            uint32_t n = uint32_t(std::min<size_t>(100000, data.size() - pos));
            ASSERT_EQ(archive_stream_write(s, off + pos, data.data() + pos, n, 0), 0);
        }
        ASSERT_EQ(archive_stream_close(s), 0);
    }

    static bytes read_all(archive *ar, const std::string &name, uint32_t sid = AR_SLICE_ID_END, uint8_t stream = 0) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        bytes out;
        // An absent name, a failed query and a missing stream each give an empty result, the same
        // as a stream of size 0. Tests that must tell these apart use shown_size or the stream
        // lookup as well.
        if (archive_item_query(ar, &n, sid, &item) <= 0)
            return out;
        const ar_stream_info *si = archive_item_get_stream_info(item, stream);
        if (si) {
            out.resize(si->size);
            // The simple read returns the number of bytes read, so the comparison with the buffer
            // size also catches a short read.
            EXPECT_EQ(archive_item_read_simple(item, stream, 0, out.data(), uint32_t(out.size())),
                      int(out.size()));
        }
        EXPECT_EQ(archive_item_close(item), 0);
        return out;
    }

    // The result code is passed on unchecked, so that the same helper serves the successful
    // deletions and the refusals.
    static int del(archive *ar, const std::string &name, bool recursive = false) {
        ar_name n = nm(name);
        return archive_item_del(ar, &n, recursive);
    }
};

// ---- The accounting identity --------------------------------------------------------------

enum class scenario { plain, links, dedup, inflight, recursive };

struct identity_case {
    // The name becomes the suffix of the generated test; the other fields choose the item mix, the
    // compression level and whether deduplication is on.
    const char *name;
    scenario kind;
    uint8_t level;
    bool dedup;
};

class ItemDelIdentity : public ItemDel, public ::testing::WithParamInterface<identity_case> {};

// Items of every size class (packed, dedicated, several chunks, two
// streams), written, committed, deleted and committed again.
TEST_P(ItemDelIdentity, DeletingEverythingRestoresTheStart) {
    const identity_case c = GetParam();
    constexpr int kItems = 40;
    // Four shared contents of 70000, 75000, 80000 and 85000 bytes. Two items that draw the same
    // entry write identical data, which gives the dedup cases something to share.
    std::vector<bytes> pool;
    for (uint32_t i = 0; i < 4; i++)
        pool.push_back(random_bytes(70000 + 5000 * i, 50 + i));
    co([&] {
        archive *ar = writable(c.level, c.dedup);
        ASSERT_NE(ar, nullptr);
        // The directory is created before the starting totals are taken, yet the recursive case
        // deletes it too. The totals can still match because it is written without data.
        if (c.kind == scenario::recursive)
            put(ar, "/d", {});
        // Both snapshots are taken right after a commit, so that start and end are compared in the
        // same settled state.
        ASSERT_EQ(archive_commit(ar), 0);
        const totals start = totals_of(ar);

        // The hook receives a pointer to this local counter. It must therefore stay alive until
        // the hook is cleared again near the end of the test.
        uint32_t step = 0;
        if (c.kind == scenario::inflight) {
            // Encodings end late and out of order: deletions meet
            // segments that are open, queued, encoding and shared.
            ar_segment_set_encoded_hook(
                [](ar_segment *seg, void *arg) {
                    // The counter makes the delay differ from call to call. Segment 3 on the first
                    // call yields (21 + 0) % 23 = 21 times, while segment 4 on the second yields
                    // (28 + 1) % 23 = 6 times, so the later segment can finish first.
                    auto *n = static_cast<uint32_t *>(arg);
                    for (uint32_t i = 0; i < (seg->id * 7 + (*n)++) % 23; i++)
                        evl_co_schedule();
                },
                &step);
        }
        std::vector<std::string> names;
        // The seed is fixed per scenario, from 77 for plain to 81 for recursive, so each run of a
        // case draws the same sizes and the same pool entries.
        std::mt19937 rnd(77 + int(c.kind));
        for (int i = 0; i < kItems; i++) {
            std::string name = "/d/i" + std::to_string(i);
            bytes data;
            // The four classes are 100 to 4099 bytes, about 70000 bytes, 700000 to 999999 bytes,
            // and a run of one repeated byte that compresses well. With dedup on, the second class
            // and every eighth item take their data from the pool.
            switch (i % 4) {
            case 0:
                data = c.dedup && i % 8 == 0 ? pool[rnd() % pool.size()] : random_bytes(100 + rnd() % 4000, i);
                break;
            case 1: data = c.dedup ? pool[rnd() % pool.size()] : random_bytes(70000 + i, i); break;
            case 2: data = random_bytes(700000 + rnd() % 300000, i); break;
            default: data = bytes(30000 + i, uint8_t(i)); break;
            }
            // Every fifth item, 8 of the 40, also gets a second stream, so that a deletion has to
            // account for more than stream 0.
            bytes extra = i % 5 == 0 ? random_bytes(2000 + i, 1000 + i) : bytes{};
            put(ar, name, data, extra);
            // Odd items are deleted right after their close, and the even ones stay for the loop
            // further down. Odd values of i fall in the second and the fourth size class.
            if (c.kind == scenario::inflight && i % 2 == 1) {
                // At once: its segments are still being encoded, deduplicated
                // against each other and packed.
                ASSERT_EQ(del(ar, name), 0);
                continue;
            }
            names.push_back(name);
            // The link is pushed directly behind its item, giving /d/i0, /d/link0, /d/i1, /d/i2,
            // /d/link2 and so on. The deletion loop relies on this neighbourhood to find the other
            // name.
            if (c.kind == scenario::links && i % 2 == 0) {
                std::string other = "/d/link" + std::to_string(i);
                ar_name a = nm(other), b = nm(name);
                ASSERT_EQ(archive_item_link(ar, &a, &b), 0);
                names.push_back(other);
            }
        }
        // The in-flight case skips this commit on purpose, so that the remaining deletions also
        // meet segments that have not been committed yet.
        if (c.kind != scenario::inflight) {
            ASSERT_EQ(archive_commit(ar), 0);
            // Guards the test itself: if writing had changed nothing, the comparison at the end
            // would hold without proving anything.
            EXPECT_NE(totals_of(ar), start);
        }

        if (c.kind == scenario::recursive) {
            ASSERT_EQ(del(ar, "/d", true), 0);
            EXPECT_EQ(shown_size(ar, "/d"), -1);
        } else {
            for (size_t i = 0; i < names.size(); i++) {
                ASSERT_EQ(del(ar, names[i]), 0) << names[i];
                EXPECT_EQ(shown_size(ar, names[i]), -1);
                // True for an item name that is directly followed by its link. A link name does
                // not start with "/d/i", so the check is skipped when the link itself is deleted.
                if (c.kind == scenario::links && names[i].find("/d/i") == 0 && i + 1 < names.size() &&
                    names[i + 1].find("/d/link") == 0) {
                    // The other name still bears the item and its data.
                    EXPECT_EQ(read_all(ar, names[i + 1]).size(), uint64_t(shown_size(ar, names[i + 1])));
                }
            }
        }
        // The commit comes before the hook is cleared, so that segments still being encoded finish
        // under the delays as well. After it the list of segments in flight must be empty.
        ASSERT_EQ(archive_commit(ar), 0);
        // The hook is global to the test program and points at the local counter, so it has to be
        // removed before this coroutine returns.
        ar_segment_set_encoded_hook(nullptr, nullptr);
        EXPECT_EQ(archive_get_write_error(ar), 0);
        totals end = totals_of(ar);
        if (c.kind == scenario::recursive) {
            // "/d" itself held nothing.
            EXPECT_EQ(end, start);
        }
        EXPECT_EQ(end, start);
        EXPECT_TRUE(ar->inflight.empty());
        EXPECT_EQ(close(ar), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemDelIdentity,
                         ::testing::Values(identity_case{"Plain", scenario::plain, AR_COMPR_NONE, false},
                                           identity_case{"Compressed", scenario::plain, AR_COMPR_NORMAL, false},
                                           identity_case{"HardLinks", scenario::links, AR_COMPR_LOW, false},
                                           identity_case{"Dedup", scenario::dedup, AR_COMPR_NORMAL, true},
                                           identity_case{"InFlight", scenario::inflight, AR_COMPR_NORMAL, true},
                                           identity_case{"InFlightNoDedup", scenario::inflight, AR_COMPR_LOW, false},
                                           identity_case{"Recursive", scenario::recursive, AR_COMPR_NONE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Versions and markers --------------------------------------------------------------------

// Created and deleted in one incremental slice: nothing remains, nothing is
// counted. Created in the full slice and deleted in a later one: a marker,
// and the older version with its data stays.
TEST_F(ItemDel, MarkersAndVersions) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const bytes old_data = random_bytes(200000, 1);
        uint64_t old_id = put(ar, "/old", old_data);
        // The slice id is kept because the old version is read as of this slice after its deletion
        // in the incremental one.
        const uint32_t full = ar->cur_slice.sid;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        const uint32_t inc = ar->cur_slice.sid;

        const uint64_t user_before = ar->user_bytes;
        uint64_t new_id = put(ar, "/new", random_bytes(90000, 2));
        ASSERT_EQ(entry_in_slice(ar, "/new", inc), 1);
        // Deleting an item that this slice itself created leaves the removed count alone. Only the
        // later deletion of /old, which an earlier slice holds, raises it by one.
        const uint32_t removed_before = ar->cur_slice.items_removed;
        ASSERT_EQ(del(ar, "/new"), 0);
        EXPECT_EQ(entry_in_slice(ar, "/new", inc), 0);
        // The link entry has to go with the name record; otherwise the id would still be found
        // through a name that no longer exists.
        EXPECT_EQ(link_count(ar, new_id, inc), 0u);
        EXPECT_EQ(ar->cur_slice.items_removed, removed_before);
        EXPECT_EQ(ar->user_bytes, user_before);

        ASSERT_EQ(del(ar, "/old"), 0);
        // The full slice still holds a record of /old, so simply leaving the name out here would
        // let that version show through. The marker hides it for this slice and later ones of the
        // chain.
        EXPECT_EQ(entry_in_slice(ar, "/old", inc), 2);
        EXPECT_EQ(ar->cur_slice.items_removed, removed_before + 1);
        EXPECT_EQ(shown_size(ar, "/old"), -1);
        // A read as of the full slice does not see the marker, so the old data must come back
        // unchanged.
        EXPECT_EQ(read_all(ar, "/old", full), old_data);
        EXPECT_EQ(link_count(ar, old_id, full), 1u);
        // The marker counts as the newest entry, so a second deletion finds no item under the
        // name.
        EXPECT_EQ(del(ar, "/old"), AR_E_NOT_FOUND);

        // A new version of the old item, deleted: the marker hides both.
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        put(ar, "/v", random_bytes(5000, 3));
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        {
            ar_name n = nm("/v");
            ar_item *item = nullptr;
            // Opened without AR_ITEM_CREATE, so the name must already exist; writing then gives
            // the incremental slice a version of its own.
            ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_WRITE, &item), 0);
            write_stream(item, 0, random_bytes(7000, 4));
            ASSERT_EQ(archive_item_close(item), 0);
        }
        ASSERT_EQ(del(ar, "/v"), 0);
        // The slice's own record of /v is replaced by a marker and not just removed. Without the
        // marker, the 5000-byte version of the full slice would show again.
        EXPECT_EQ(entry_in_slice(ar, "/v", ar->cur_slice.sid), 2);
        EXPECT_EQ(shown_size(ar, "/v"), -1);
        EXPECT_EQ(close(ar), 0);
    });
}

// A directory with 2500 items below it goes in batches of 1000, 1000 and
// 500; names that only share the prefix bytes stay.
TEST_F(ItemDel, RecursiveDeletesEveryDescendant) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        put(ar, "/dir", {});
        // These two names begin with the bytes of "/dir" but lie beside it. In byte order '.'
        // comes directly before '/', so a sloppy range bound on either side would take one of them
        // along.
        put(ar, "/dirx", bytes(10, 1));
        put(ar, "/dir.b", bytes(10, 1));
        // Multiples of three go one level deeper, so item 0 is /dir/sub/0 and item 1 is /dir/1.
        // The directory /dir/sub has no item of its own, yet what lies below it must go too.
        for (int i = 0; i < 2500; i++)
            put(ar, "/dir/" + std::string(i % 3 == 0 ? "sub/" : "") + std::to_string(i), bytes(1 + i % 50, 2));
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        // Some items of this slice, some deleted already.
        put(ar, "/dir/new", bytes(10, 3));
        ASSERT_EQ(del(ar, "/dir/7"), 0);
        // Clearing the log drops the messages of the single deletion above, so the count below
        // covers just the recursive one.
        log_.clear();
        ASSERT_EQ(del(ar, "/dir", true), 0);
        // 2500 items plus /dir/new, minus the already deleted /dir/7, plus /dir itself make 2501.
        // A name hidden by a marker is not counted again.
        EXPECT_EQ(log_.count("archive_item_del(name=\"/dir\"): done: rc=0, items deleted=2501"), 1u);
        EXPECT_EQ(shown_size(ar, "/dir/sub/0"), -1);
        EXPECT_EQ(shown_size(ar, "/dir/1"), -1);
        EXPECT_EQ(shown_size(ar, "/dir/new"), -1);
        EXPECT_EQ(shown_size(ar, "/dirx"), 10);
        EXPECT_EQ(shown_size(ar, "/dir.b"), 10);
        EXPECT_EQ(close(ar), 0);
    });
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(ItemDel, Refusals) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        // Two streams of 100 bytes each: stream 1 is there to be deleted later in the test, while
        // stream 0 has to survive.
        put(ar, "/a", bytes(100, 1), bytes(100, 2));
        EXPECT_EQ(del(ar, "/missing"), AR_E_NOT_FOUND);
        EXPECT_EQ(del(ar, "/bad//name"), AR_E_INVALID);
        EXPECT_EQ(archive_item_del(ar, nullptr, 0), AR_E_INVALID);

        ar_name n = nm("/a");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_WRITE, &item), 0);
        ar_stream *w = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &w), 0);
        // The deletion is refused while a write stream is open, not merely because the item is
        // open: OpenItemIsDetached deletes an item that is still open.
        EXPECT_EQ(del(ar, "/a"), AR_E_INVALID) << "write streams are open";
        {
            // Below a directory deleted recursively.
            put(ar, "/p", {});
            put(ar, "/p/c", bytes(10, 1));
            ar_name pc = nm("/p/c");
            ar_item *child = nullptr;
            ASSERT_EQ(archive_item_open(ar, &pc, 1, AR_ITEM_WRITE, &child), 0);
            ar_stream *cw = nullptr;
            ASSERT_EQ(archive_item_get_write_stream(child, 0, &cw), 0);
            EXPECT_EQ(del(ar, "/p", true), AR_E_INVALID) << "an item below is open for writing";
            // The refusal must come before anything below /p is removed, so the child still shows
            // its 10 bytes.
            EXPECT_EQ(shown_size(ar, "/p/c"), 10);
            ASSERT_EQ(archive_stream_close(cw), 0);
            ASSERT_EQ(archive_item_close(child), 0);
            // Being refused is the caller's mistake and leaves the archive usable. A kept write
            // error would make all the later deletions in this test fail.
            EXPECT_EQ(archive_get_write_error(ar), 0);
        }
        ASSERT_EQ(archive_stream_close(w), 0);

        // Stream 0 cannot be deleted by itself although no stream is open any more; stream 9 does
        // not exist and gives a different code.
        EXPECT_EQ(archive_item_del_stream(item, 0), AR_E_INVALID);
        EXPECT_EQ(archive_item_del_stream(item, 9), AR_E_NOT_FOUND);
        ar_stream *r1 = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(item, 1, &r1), 0);
        EXPECT_EQ(archive_item_del_stream(item, 1), AR_E_INVALID) << "the stream is open";
        ASSERT_EQ(archive_stream_close(r1), 0);
        const uint64_t user = ar->user_bytes;
        ASSERT_EQ(archive_item_del_stream(item, 1), 0);
        EXPECT_FALSE(archive_item_has_stream(item, 1));
        // Deleting a stream takes its bytes out of the archive's total at once, before the item is
        // closed.
        EXPECT_EQ(ar->user_bytes, user - 100);
        ASSERT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(read_all(ar, "/a", AR_SLICE_ID_END, 1).size(), 0u);
        EXPECT_EQ(read_all(ar, "/a"), bytes(100, 1));

        ASSERT_EQ(archive_slice_finish(ar), 0);
        EXPECT_EQ(del(ar, "/a"), AR_E_NOT_CURRENT_SLICE);
        // The records follow the batch header in one allocation, here with room for a single one.
        // The zeroed memory gives an empty batch.
        ar_item_batch *batch = static_cast<ar_item_batch *>(calloc(1, sizeof(ar_item_batch) + sizeof(ar_item_info)));
        batch->capacity = 1;
        // Starts at a value no call here would report, so the 0 expected below shows that the
        // refused call resets the count.
        uint32_t count = 7;
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        // The batch claims two records but has room for one. The claim has to be refused before a
        // second record is read, since there is no memory behind it.
        batch->count = 2;
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_INVALID) << "count past the capacity";
        batch->count = 0;
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), 0);

        // A kept write error refuses every deletion.
        archive_set_write_error(ar, AR_E_IO);
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_IO);
        EXPECT_EQ(del(ar, "/a"), AR_E_IO);
        // The error is cleared by hand because a kept write error would otherwise make the close
        // fail as well.
        ar->write_error = 0;
        ASSERT_EQ(archive_get_write_error(ar), 0);
        EXPECT_EQ(close(ar), 0);

        // A read-only archive.
        archive *ro = opened(AR_MODE_READONLY);
        ASSERT_NE(ro, nullptr);
        EXPECT_NE(archive_item_del_batch(ro, batch, &count), 0);
        EXPECT_NE(del(ro, "/a"), 0);
        EXPECT_EQ(shown_size(ro, "/a"), 100);
        EXPECT_EQ(close(ro), 0);
        // A plain free is enough, since the count is 0 and no record in the batch was filled.
        free(batch);
    });
}

// A batch: records of the current slice are removed, older ones get a
// marker; the count holds the records handled.
TEST_F(ItemDel, Batch) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        put(ar, "/b/old", bytes(1000, 1));
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        put(ar, "/b/new", bytes(1000, 2));
        ar_item_batch *batch = static_cast<ar_item_batch *>(calloc(1, sizeof(ar_item_batch) + 3 * sizeof(ar_item_info)));
        batch->capacity = 3;
        // Each record is filled in place by a query, and the count is raised only after the query
        // succeeded, so it covers nothing but filled slots.
        for (const char *name : {"/b/old", "/b/new"}) {
            ar_name n = nm(name);
            ar_item_info_init(&batch->items[batch->count]);
            ASSERT_GT(archive_item_query_info(ar, &n, AR_SLICE_ID_END, &batch->items[batch->count]), 0);
            batch->count++;
        }
        uint32_t count = 0;
        ASSERT_EQ(archive_item_del_batch(ar, batch, &count), 0);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(entry_in_slice(ar, "/b/old", ar->cur_slice.sid), 2);
        EXPECT_EQ(entry_in_slice(ar, "/b/new", ar->cur_slice.sid), 0);
        EXPECT_EQ(shown_size(ar, "/b/old"), -1);
        // Handled already: nothing shows under the names any more.
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_NOT_FOUND);
        EXPECT_EQ(count, 0u);
        // Records that do not match what their names show are refused, and
        // the items stay.
        put(ar, "/b/keep", bytes(1000, 3));
        // The records own what the queries put into them, so they are freed before their slots are
        // used again.
        for (uint32_t i = 0; i < batch->count; i++)
            ar_item_info_free(&batch->items[i]);
        batch->count = 0;
        // Both slots hold the same valid record. Each check below spoils one of them, so that the
        // position of the bad record decides how many are handled.
        for (const char *name : {"/b/keep", "/b/keep"}) {
            ar_name n = nm(name);
            ar_item_info_init(&batch->items[batch->count]);
            ASSERT_GT(archive_item_query_info(ar, &n, AR_SLICE_ID_END, &batch->items[batch->count]), 0);
            batch->count++;
        }
        batch->items[0].id += 1000;
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_INVALID);
        EXPECT_EQ(count, 0u);
        batch->items[0].id -= 1000;
        // Slice ids past the current one cannot match. The first record is valid again and is
        // deleted; the call then stops at the second, so a refusal in mid-batch does not undo the
        // records before it.
        batch->items[1].slice_id = ar->cur_slice.sid + 5;
        EXPECT_EQ(archive_item_del_batch(ar, batch, &count), AR_E_INVALID);
        EXPECT_EQ(count, 1u) << "the first record was handled";
        EXPECT_EQ(shown_size(ar, "/b/keep"), -1);
        EXPECT_EQ(archive_get_write_error(ar), 0) << "a refused record is no failed change";
        for (uint32_t i = 0; i < batch->count; i++)
            ar_item_info_free(&batch->items[i]);
        free(batch);
        EXPECT_EQ(close(ar), 0);
    });
}

// Deleting an item that is still open: its close writes no record, its
// later changes give -5018, and the deleted data stays deleted.
TEST_F(ItemDel, OpenItemIsDetached) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const uint64_t user0 = ar->user_bytes;
        ar_name n = nm("/open");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0);
        write_stream(item, 0, random_bytes(150000, 9));
        ar_item *second = nullptr;
        // The query hands out the item that is already open and not a second object, so there are
        // two references to it and each needs its own close.
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &second), 1);
        ASSERT_EQ(second, item);
        ar_stream *reader = nullptr;
        ASSERT_EQ(archive_item_get_read_stream(item, 0, &reader), 0);

        // The item may be deleted although it is open for writing and has a reader, because no
        // write stream is open at this moment.
        ASSERT_EQ(del(ar, "/open"), 0);
        EXPECT_EQ(ar->user_bytes, user0);
        ar_stream *w = nullptr;
        EXPECT_EQ(archive_item_get_write_stream(item, 0, &w), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_stream_write(reader, 0, "x", 1, 0), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_item_set_user_value(item, "u", 1), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_item_complete(item), AR_E_NOT_CURRENT_SLICE);
        // Closing the handles still succeeds after the deletion. This is what lets the owners of a
        // detached item give it up in the usual way.
        EXPECT_EQ(archive_stream_close(reader), 0);
        EXPECT_EQ(archive_item_close(second), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_get_write_error(ar), 0);
        EXPECT_EQ(shown_size(ar, "/open"), -1);
        EXPECT_EQ(entry_in_slice(ar, "/open", ar->cur_slice.sid), 0);
        // The detached item must leave the opened items once both references are closed, so that
        // the name can be created anew below.
        EXPECT_EQ(ar->opened_items_cnt, 0u);
        // A new item of the name is a new item.
        put(ar, "/open", bytes(10, 1));
        EXPECT_EQ(read_all(ar, "/open"), bytes(10, 1));
        ASSERT_EQ(archive_commit(ar), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

// Extents no view of slices [lo, hi] shows, and those at or past the stop
// offset, are removed with their references; the rest stays.
TEST_F(ItemDel, InvisibleExtents) {
    co([&] {
        archive *ar = writable();
        ASSERT_NE(ar, nullptr);
        const bytes v1 = random_bytes(3 << 20, 1);
        uint64_t id = put(ar, "/inv", v1);
        const uint32_t s1 = ar->cur_slice.sid;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        const uint32_t s2 = ar->cur_slice.sid;
        // The second version rewrites the whole first MiB.
        ar_name n = nm("/inv");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_WRITE, &item), 0);
        // The patch covers the first of the three MiB, so slice 1 keeps data that is visible
        // beside data that slice 2 hides.
        const bytes patch = random_bytes(1 << 20, 2);
        write_stream(item, 0, patch);
        ASSERT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        // The expected view is the old content with its first MiB replaced. It is compared before
        // and after the removal, which must not change what a reader sees.
        bytes want = v1;
        std::copy(patch.begin(), patch.end(), want.begin());
        ASSERT_EQ(read_all(ar, "/inv"), want);

        auto count = [&](uint32_t sid, uint64_t *bytes_of) {
            size_t n = 0;
            *bytes_of = 0;
            // Counts the item's extents that belong to one slice and adds up their lengths, so
            // that the figures before and after can be compared slice by slice.
            for (const ext_rec &e : extents(ar, id))
                if (e.slice == sid)
                    n++, *bytes_of += e.len;
            return n;
        };
        uint64_t b1 = 0, b2 = 0;
        const size_t n1 = count(s1, &b1), n2 = count(s2, &b2);
        const uint64_t user = ar->user_bytes;
        ar_slice_stats_delta d = {};
        // The removal runs between start and finish, and finish receives its result. The assertion
        // on r comes afterwards, so that the transaction is ended on failure too.
        ar_transaction_start(ar);
        // UINT64_MAX as the stop offset rules out no offset, so just the extents hidden in the
        // view of both slices go.
        int r = archive_item_rm_invisible_data(ar, id, UINT64_MAX, s1, s2, &d);
        ar_transaction_finish(ar, r);
        ASSERT_EQ(r, 0);
        uint64_t a1 = 0, a2 = 0;
        const size_t m1 = count(s1, &a1), m2 = count(s2, &a2);
        EXPECT_LT(m1, n1) << "the shadowed extents of slice 1 went";
        EXPECT_EQ(m2, n2);
        // The delta is negative for removed data. Its user bytes must equal the loss of slice 1,
        // since slice 2 keeps all its extents.
        EXPECT_EQ(uint64_t(-d.user_bytes), b1 - a1);
        EXPECT_LT(d.compr_bytes, 0);
        // The removal only reports the change; the archive's totals move when the delta is applied
        // here. Leaving this out would leave user_bytes too high.
        ASSERT_EQ(ar_slice_update_stats(ar, &ar->cur_slice, &d), 0);
        EXPECT_EQ(ar->user_bytes, user - (b1 - a1));
        EXPECT_EQ(read_all(ar, "/inv"), want);

        // A stop offset: everything of the view at or past it goes.
        d = {};
        ar_transaction_start(ar);
        r = archive_item_rm_invisible_data(ar, id, 2 << 20, s1, s2, &d);
        ar_transaction_finish(ar, r);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(ar_slice_update_stats(ar, &ar->cur_slice, &d), 0);
        uint64_t end = 0;
        // With a stop offset of 2 MiB no extent may begin at or past it. The check on the end
        // afterwards makes sure that the item was not simply emptied.
        for (const ext_rec &e : extents(ar, id)) {
            EXPECT_LT(e.offset, uint64_t(2 << 20));
            end = std::max(end, e.offset + e.len);
        }
        EXPECT_GT(end, 0u);
        ASSERT_EQ(archive_commit(ar), 0);
        EXPECT_EQ(archive_get_write_error(ar), 0);
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
