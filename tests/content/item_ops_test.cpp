// Item operations on an archive whose maps exist: open modes, name rules,
// the item as of a slice, rename and link, user values, completion, slice
// ranges, the opened-items registry and stream handles, and the refusals
// that take the place of fatal checks.
#include "content/archive_slice.h"
#include "content/item.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "index/lsm_iter.h"
#include "index/lsm_nlink_map.h"
#include "support/archive_fixture.h"
#include "witness/witness_map.h"

#include <zepx/ar_error.h>
#include <zepx/ar_item.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Names over string literals or strings that outlive them.
ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
// With only the std::string overload, nm("abc") would point into a temporary that dies at the end
// of the statement. This one points at the literal itself, so the name can be stored and passed on
// later.
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

// What a lookup as of a slice shows of a name.
struct seen {
    // Return value of the query: above 0 for a hit, 0 when no record is visible. The other fields
    // keep their defaults unless this is above 0.
    int r = 0;
    uint64_t id = 0;
    uint32_t slice = 0;
    // The item's own size. s0_size below is the size held in stream 0's entry, so a test can tell
    // when just one of the two was updated.
    uint64_t size = 0;
    uint64_t s0_data = 0;
    uint64_t s0_size = 0;
    bool complete = false;
    bool has_links = false;
    uint8_t type = 0;
    uint64_t witness = 0;
    std::string meta;
};

// Everything is copied out of `info` before it is freed, so the result stays valid across later
// changes to the archive. Without `sid` the lookup asks for the newest state.
seen query(archive *ar, const std::string &name, uint32_t sid = AR_SLICE_ID_END) {
    ar_item_info info;
    ar_item_info_init(&info);
    ar_name n = nm(name);
    seen s;
    s.r = archive_item_query_info(ar, &n, sid, &info);
    if (s.r > 0) {
        s.id = info.id;
        s.slice = info.slice_id;
        s.size = info.size;
        s.complete = info.complete;
        s.has_links = info.has_links;
        s.type = info.type;
        s.witness = info.witness_id;
        // A record without stream 0 gives a null pointer here, and the two stream fields then stay
        // 0.
        if (const ar_stream_info *s0 = ar_streams_find(&info, 0)) {
            s.s0_data = s0->data_id;
            s.s0_size = s0->size;
        }
        s.meta.assign(reinterpret_cast<const char *>(info.meta.data), info.meta.len);
    }
    ar_item_info_free(&info);
    return s;
}

// The names of the hard-link entries of `id` in slice `sid`.
std::vector<std::string> links(archive *ar, uint64_t id, uint32_t sid) {
    // The names come back in the map's key order, not in the order they were added: in
    // RenameAndLink "l" is linked after "old" yet is listed first. Expected lists must be written
    // in that order.
    std::vector<std::string> out;
    lsm_iter it;
    lsm_iter_init(ar->nlink_map, &it);
    for (int r = lsm_link_lookup_range(&it, id, sid, sid); r > 0; r = lsm_lookup_next(&it)) {
        link_key lk;
        // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
        // void.
        EXPECT_EQ(lsm_key2link_key(&it.key, &lk), 0);
        out.emplace_back(lk.name.data, lk.name.len);
    }
    lsm_iter_release(&it);
    return out;
}

// Shared helpers for the tests below: one wraps a test body in an archive and checks for leaked
// items, the others build slices and completed items with little code.
class ItemOps : public archive_fixture {
protected:
    // A failed ASSERT or a plain return inside `fn` leaves just that lambda. Control comes back
    // here, so the opened-items check still runs, and a loop over cases goes on with its next
    // case.
    void with_archive(const std::function<void(archive *)> &fn, std::optional<uint64_t> features = std::nullopt) {
        with_maps(
            [&](archive *ar) {
                EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
                fn(ar);
                // Each successful open, add or query that hands out an item must be paired with a
                // close in `fn`, including repeated opens of the same object, or this count is not
                // 0.
                EXPECT_EQ(ar->opened_items_cnt, 0u) << "every item was closed";
            },
            7, features);
    }

    // Adds `name` in the current slice with stream 0 of `size` bytes (the
    // size as a write would leave it) and completes it.
    static uint64_t add_complete(archive *ar, const std::string &name, uint64_t size = 0, uint8_t type = 1) {
        // Goes through archive_item_add instead of the helper `open`, so no mode is involved. A
        // failed add is reported and gives id 0.
        ar_name n = nm(name);
        ar_item *item = nullptr;
        EXPECT_EQ(archive_item_add(ar, &n, type, &item), 0);
        if (!item)
            return 0;
        // No data is written. The stream and the item each keep a size, and both are set by hand
        // so that the completed record agrees with itself.
        item->stream->size = size;
        item->info.size = size;
        EXPECT_EQ(archive_item_complete(item), 0);
        // The id is read before the close, since the item pointer must not be used once its
        // reference is given up.
        uint64_t id = item->info.id;
        EXPECT_EQ(archive_item_close(item), 0);
        return id;
    }

    // A current slice id of 0 means none is open, so the first call just creates slice 1 and later
    // calls finish one slice before starting the next. Tests rely on ids counting up from 1. A
    // failed ASSERT here returns from this helper alone.
    static void next_slice(archive *ar, uint8_t type = AR_SLICE_INC) {
        if (ar->cur_slice.sid) {
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        ASSERT_EQ(archive_slice_create(ar, type), 0);
    }

    // The return code is passed on unchanged: 0 for success or an AR_E_ value, unlike the query
    // calls, which return 1 for a hit.
    static int open(archive *ar, const std::string &name, uint32_t mode, ar_item **out, uint8_t type = 1) {
        ar_name n = nm(name);
        return archive_item_open(ar, &n, type, mode, out);
    }
};

// ---- Open modes ---------------------------------------------------------------

// Each mode against an item "a" of 10 bytes completed in slice 1, from
// slice 2 (or without a current slice).
TEST_F(ItemOps, OpenModes) {
    // The rows build their modes from bits: 0x2 goes with write, 0x100 with create, 0x200 with
    // truncate and 0x400 with exclusive. So 0x302 is a truncating create-write. Row 0x402 shows
    // that write plus exclusive refuses an existing name even without the create bit, while 0x400
    // alone changes nothing.
    const struct {
        const char *case_name;
        const char *name;
        uint32_t mode;
        bool slice_open;
        // Rows with an error here leave the later columns unused, because the body returns right
        // after checking the code and the null item.
        int want;
        // 2 means the open made a version in the current slice, 1 means slice 1's record was
        // opened as it stands. The branch near the end of the body is chosen by this value.
        uint32_t want_slice;     // of the opened item
        // False in the rows that create "b", where the new id must differ from that of "a".
        bool same_id;            // the id of slice 1's "a"
        uint64_t want_size;
        // A new version of a known name counts as changed and a new name as added, never both in
        // one row. The truncating open is still one change.
        int added, changed;      // counter growth of the current slice
    } cases[] = {
        {"create-write of an older version: new version", "a", 0x102, true, 0, 2, true, 10, 0, 1},
        {"write of an older version", "a", 0x2, true, 0, 2, true, 10, 0, 1},
        {"truncating open of an older version", "a", 0x302, true, 0, 2, true, 0, 0, 1},
        {"exclusive create of an existing name", "a", 0x402, true, AR_E_EXISTS, 0, false, 0, 0, 0},
        {"write of an absent name", "b", 0x2, true, AR_E_NOT_FOUND, 0, false, 0, 0, 0},
        {"create of an absent name", "b", 0x102, true, 0, 2, false, 0, 1, 0},
        {"exclusive create of an absent name", "b", 0x502, true, 0, 2, false, 0, 1, 0},
        {"exclusive bit alone is a query", "a", 0x400, true, 0, 1, true, 10, 0, 0},
        {"query of an absent name", "b", 0x0, true, AR_E_NOT_FOUND, 0, false, 0, 0, 0},
        {"query without a current slice", "a", 0x0, false, 0, 1, true, 10, 0, 0},
        {"write without a current slice", "a", 0x102, false, AR_E_NOT_CURRENT_SLICE, 0, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.case_name);
        // Each row builds its archive state again, so a version made by one row can't be seen by
        // the next.
        with_archive([&](archive *ar) {
            next_slice(ar, AR_SLICE_FULL);
            uint64_t id = add_complete(ar, "a", 10);
            ASSERT_EQ(archive_slice_finish(ar), 0);
            if (c.slice_open)
                next_slice(ar);
            // Copied after slice 2 is created, so that the differences checked below come from the
            // open alone.
            ar_slice_info before = ar->cur_slice;
            ar_item *item = nullptr;
            // Type 5 differs from the type 1 that add_complete stored, which lets the checks below
            // tell whether the caller's type or the recorded one was used.
            ASSERT_EQ(open(ar, c.name, c.mode, &item, 5), c.want);
            if (c.want) {
                EXPECT_EQ(item, nullptr);
                return;
            }
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->info.slice_id, c.want_slice);
            if (c.same_id) {
                EXPECT_EQ(item->info.id, id);
                // Stream 0 of a newly added item has a data id equal to the item id. A new version
                // must go on using it, even though its record belongs to another slice.
                EXPECT_EQ(item->stream->data_id, id) << "the data ids are kept";
            } else {
                // Greater rather than exactly one more: the test relies on ids growing, not on
                // their step.
                EXPECT_GT(item->info.id, id);
            }
            EXPECT_EQ(archive_item_get_size(item), c.want_size);
            EXPECT_EQ(ar->cur_slice.items_added, before.items_added + c.added);
            EXPECT_EQ(ar->cur_slice.items_changed, before.items_changed + c.changed);
            if (c.want_slice == 2) {
                EXPECT_FALSE(item->info.complete);
                EXPECT_EQ(archive_item_get_type(item), 5) << "the caller's type";
                // Asked while the item is still open and incomplete: the open itself must already
                // have put the new version's record and its hard-link entry in place, without
                // waiting for a complete or close.
                seen s = query(ar, c.name);
                EXPECT_EQ(s.slice, 2u);
                EXPECT_FALSE(s.complete);
                EXPECT_EQ(s.s0_size, c.want_size);
                EXPECT_EQ(links(ar, item->info.id, 2), std::vector<std::string>{c.name});
            } else {
                // Opening for reading must hand out the old record as it was, so it stays complete
                // and keeps its type.
                EXPECT_TRUE(item->info.complete);
                EXPECT_EQ(archive_item_get_type(item), 1) << "the record's type";
            }
            EXPECT_EQ(archive_item_close(item), 0);
        });
    }
}

// Opening a version of the current slice: an incomplete one comes back as
// the same object without a write; a complete one becomes incomplete; a
// truncating open cuts it to 0.
TEST_F(ItemOps, OpenCurrentSliceVersion) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        ar_item *a = nullptr, *b = nullptr;
        ASSERT_EQ(open(ar, "a", 0x102, &a), 0);
        // Read after the first open, which did add the item, so the second open has to leave it
        // unchanged.
        uint32_t added = ar->cur_slice.items_added;
        ASSERT_EQ(open(ar, "a", 0x102, &b), 0);
        EXPECT_EQ(a, b);
        // Both pointers share one object and each open took a reference, so two closes are needed.
        EXPECT_EQ(a->refs, 2u);
        EXPECT_EQ(ar->cur_slice.items_added, added) << "no new item";
        EXPECT_EQ(archive_item_close(b), 0);
        EXPECT_EQ(archive_item_close(a), 0);

        add_complete(ar, "c", 77);
        ASSERT_TRUE(query(ar, "c").complete);
        // Write without truncate: the item becomes incomplete but keeps its 77 bytes. The queries
        // below run before the close, so they show that the open did this.
        ASSERT_EQ(open(ar, "c", 0x2, &a), 0);
        EXPECT_FALSE(a->info.complete);
        EXPECT_FALSE(query(ar, "c").complete) << "the record was rewritten";
        EXPECT_EQ(query(ar, "c").s0_size, 77u);
        EXPECT_EQ(archive_item_close(a), 0);

        // The close above left "c" incomplete, so this covers the truncating open of an incomplete
        // version. Item size, stream size and record must all drop to 0 together.
        ASSERT_EQ(open(ar, "c", 0x202, &a), 0);
        EXPECT_EQ(archive_item_get_size(a), 0u);
        EXPECT_EQ(a->stream->size, 0u);
        EXPECT_EQ(query(ar, "c").s0_size, 0u);
        EXPECT_EQ(archive_item_close(a), 0);
        // The close must not write the old size of 77 back.
        EXPECT_EQ(query(ar, "c").s0_size, 0u);
        // "c" was added in this same slice, so reopening and cutting it counts as no further
        // change.
        EXPECT_EQ(ar->cur_slice.items_changed, 0u);
    });
}

// ---- Names ---------------------------------------------------------------------

TEST_F(ItemOps, NameRules) {
    // `plain` turns on AR_FEATURE_PLAIN_SORT. `line` is the expected log text and is null for
    // valid names. The length limit holds in both settings, with 32756 accepted and 32757 refused,
    // but the rules on '/' are dropped under plain sort: "a//b/" passes there. A leading '/' and
    // bytes that are not UTF-8 are allowed in the default setting.
    const struct {
        std::string name;
        bool plain;
        bool valid;
        const char *line;
    } cases[] = {
        {"", false, false, "Item name can't be empty"},
        {std::string(32756, 'n'), false, true, nullptr},
        {std::string(32757, 'n'), false, false, "Item name len 32757 > 32756"},
        {std::string(32757, 'n'), true, false, "Item name len 32757 > 32756"},
        {"a/", false, false, "Item name can't end with '/': 'a/'"},
        {"a//b", false, false, "Item name can't contain two or more sequential '/': 'a//b'"},
        {"/a/b", false, true, nullptr},
        {"a//b/", true, true, nullptr},
        {"\xff\xfe", false, true, nullptr},
    };
    for (const auto &c : cases) {
        // Cut to 16 characters so that the long names don't flood the failure output.
        SCOPED_TRACE(c.name.substr(0, 16));
        with_archive(
            [&](archive *ar) {
                log_capture log;
                ar_name n = nm(c.name);
                EXPECT_EQ(archive_item_name_is_valid(ar, &n), c.valid);
                if (c.line) {
                    // Counted before archive_item_add below, which judges the same name again, so
                    // exactly one line belongs to the direct check.
                    EXPECT_EQ(log.count(c.line, EVL_LOG_ERR), 1u);
                }
                next_slice(ar, AR_SLICE_FULL);
                ar_item *item = nullptr;
                int r = archive_item_add(ar, &n, 1, &item);
                EXPECT_EQ(r, c.valid ? 0 : AR_E_INVALID);
                // A refused add leaves `item` null, so there is nothing to close.
                if (item) {
                    EXPECT_EQ(archive_item_get_name(item)->len, c.name.size());
                    EXPECT_EQ(archive_item_close(item), 0);
                    // The item was closed without being completed, and its record is found all the
                    // same.
                    EXPECT_EQ(query(ar, c.name).r, 1);
                }
            },
            c.plain ? std::optional<uint64_t>(AR_FEATURE_PLAIN_SORT) : std::nullopt);
    }
    // "ab" is a prefix of "abc", which covers names whose shared bytes match but whose lengths
    // differ.
    ar_name a = nm("abc"), b = nm("abc"), c = nm("abd"), d = nm("ab");
    EXPECT_TRUE(archive_item_name_eq(&a, &b));
    EXPECT_FALSE(archive_item_name_eq(&a, &c));
    EXPECT_FALSE(archive_item_name_eq(&a, &d));
}

// ---- The item as of a slice ---------------------------------------------------------

// Slice 1 full: a (1 byte), b, i (incomplete); slice 2 inc: a changed (2
// bytes), b deleted; slice 3 full: nothing. Each chain sees its own range.
TEST_F(ItemOps, ItemAsOfSlice) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        uint64_t a = add_complete(ar, "a", 1);
        add_complete(ar, "b", 3);
        ar_item *item = nullptr;
        // Created and closed without a complete, so slice 1 keeps an incomplete record for "i".
        ASSERT_EQ(open(ar, "i", 0x102, &item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        next_slice(ar);
        ASSERT_EQ(open(ar, "a", 0x2, &item), 0);
        item->stream->size = item->info.size = 2;
        // The sizes were changed directly in the object, so the flag has to be set by hand to say
        // that the record needs writing.
        item->dirty = 1;
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        ar_name b = nm("b");
        // The deletion is written straight into the item map, so the test has to open and finish
        // the transaction around it itself.
        ar_transaction_start(ar);
        ASSERT_EQ(lsm_imap_add_deleted(ar, &b, 2), 0);
        ar_transaction_finish(ar, 0);
        // A full slice starts a new chain. It is finished empty, so nothing from slices 1 and 2
        // may show through it.
        next_slice(ar, AR_SLICE_FULL);
        ASSERT_EQ(archive_slice_finish(ar), 0);

        // A lookup goes back from `sid` to the start of its chain. "a" at 2 gives slice 2's record
        // of 2 bytes; "b" at 2 gives nothing, as the deletion hides slice 1's record; "i" at 2
        // falls back to slice 1. "a" at 3 stops at the empty full slice, and the end id gives the
        // same answer. Slice 9 does not exist.
        const struct {
            const char *name;
            uint32_t sid;
            int want;
            uint32_t slice;
            uint64_t size;
        } cases[] = {
            {"a", 1, 1, 1, 1}, {"a", 2, 1, 2, 2},  {"b", 1, 1, 1, 3}, {"b", 2, 0, 0, 0},
            {"a", 3, 0, 0, 0}, {"a", AR_SLICE_ID_END, 0, 0, 0},      {"a", 9, 0, 0, 0},
            {"i", 2, 1, 1, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + "@" + std::to_string(c.sid));
            ar_item_info info;
            ar_item_info_init(&info);
            ar_name n = nm(c.name);
            ASSERT_EQ(ar_item_query_at_slice(ar, &n, c.sid, &info), c.want);
            if (c.want) {
                EXPECT_EQ(info.slice_id, c.slice);
                EXPECT_EQ(info.size, c.size);
                EXPECT_EQ(std::string(info.name.data, info.name.len), c.name);
            }
            ar_item_info_free(&info);
            ar_item *q = nullptr;
            // The same absence is reported in two ways: the lookup above returns 0, while this
            // call returns AR_E_NOT_FOUND and leaves the item null.
            int r = archive_item_query(ar, &n, c.sid, &q);
            EXPECT_EQ(r, c.want ? 1 : AR_E_NOT_FOUND);
            if (q) {
                EXPECT_EQ(q->info.slice_id, c.slice);
                EXPECT_EQ(archive_item_close(q), 0);
            }
        }
        // The exists check is stricter than a query: "i" is found as of slice 1 in the table above
        // but does not count as existing, because it was never completed.
        ar_name an = nm("a"), bn = nm("b"), in = nm("i");
        EXPECT_EQ(archive_item_exists(ar, &an, 2), 1);
        EXPECT_EQ(archive_item_exists(ar, &bn, 1), 1);
        EXPECT_EQ(archive_item_exists(ar, &bn, 2), 0) << "deleted";
        EXPECT_EQ(archive_item_exists(ar, &in, 1), 0) << "incomplete";
        EXPECT_EQ(archive_item_exists(ar, &an, 3), 0) << "another chain";

        uint32_t found = 0;
        // The link lookup takes 3 as an upper bound and ignores chains, so it finds the entry of
        // slice 2. The lookup of a name by item id further down does respect chains and finds
        // nothing at 3.
        ASSERT_EQ(ar_item_lookup_link(ar, a, 3, &found), 1);
        EXPECT_EQ(found, 2u);
        EXPECT_EQ(archive_item_has_links(ar, a, 1, 2), 1);
        EXPECT_EQ(archive_item_has_links(ar, a, 3, 3), 0) << "newest link below the range";
        ar_name got = {};
        ASSERT_EQ(archive_item_query_name_by_item_id(ar, a, 2, &got), 0);
        EXPECT_EQ(std::string(got.data, got.len), "a");
        // The name handed out is the caller's to free, and freeing it lets `got` be used again for
        // the next call.
        ar_name_free(&got);
        EXPECT_EQ(archive_item_query_name_by_item_id(ar, a, 3, &got), AR_E_NOT_FOUND);
    });
}

// Slices 1 full, 2-9 inc; the name is created in 3 and deleted in 6.
TEST_F(ItemOps, QuerySliceRange) {
    // Apart from 3 and 6 the slices get no record for "f", so the name's visibility there has to
    // be worked out from older slices.
    with_archive([&](archive *ar) {
        ar_name n = nm("f");
        for (uint32_t s = 1; s <= 9; s++) {
            next_slice(ar, s == 1 ? AR_SLICE_FULL : AR_SLICE_INC);
            if (s == 3)
                add_complete(ar, "f", 4);
            if (s == 6) {
                ar_transaction_start(ar);
                ASSERT_EQ(lsm_imap_add_deleted(ar, &n, 6), 0);
                ar_transaction_finish(ar, 0);
            }
        }
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // The result is the first slice of the range in which the name is visible, not the slice
        // that holds its record. Over 4-5 the answer is 4, although the record is from slice 3.
        // From 6 on the deletion hides it, and 1-2 lies before it was created.
        const struct {
            uint32_t first, last;
            int want;
            uint32_t sid;
        } cases[] = {
            {1, 9, 0, 3}, {4, 5, 0, 4}, {5, 9, 0, 5}, {6, 9, AR_E_NOT_FOUND, 0}, {1, 2, AR_E_NOT_FOUND, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
            uint32_t sid = 0;
            EXPECT_EQ(archive_item_query_slice_range(ar, &n, c.first, c.last, &sid), c.want);
            if (c.want == 0) {
                EXPECT_EQ(sid, c.sid);
            }
        }
    });
}

// ---- Rename and link ---------------------------------------------------------------------

TEST_F(ItemOps, RenameAndLink) {
    with_archive([&](archive *ar) {
        log_capture log;
        next_slice(ar, AR_SLICE_FULL);
        uint64_t a = add_complete(ar, "a", 5);
        // "old" has a record in slice 1 only, so it can be replaced from slice 2. "cur", added
        // below in slice 2, can't be.
        add_complete(ar, "old", 6);
        ar_item *inc = nullptr;
        ASSERT_EQ(open(ar, "inc", 0x102, &inc), 0);
        ASSERT_EQ(archive_item_close(inc), 0);
        next_slice(ar);
        add_complete(ar, "cur", 7);
        ar_name an = nm("a"), xn = nm("x"), curn = nm("cur"), oldn = nm("old"), none = nm("none"),
                incn = nm("inc"), ln = nm("l");

        // Both calls take the new name first and the existing one second. Swapping them would test
        // other refusals: the later log text "can't rename 'a' to 'cur'" comes from passing `curn`
        // before `an`.
        EXPECT_EQ(archive_item_rename(ar, &an, &an), AR_E_INVALID);
        EXPECT_EQ(log.count("attempt to rename item 'a' into itself", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_item_link(ar, &an, &an), AR_E_INVALID);
        EXPECT_EQ(log.count("attempt to link item 'a' to itself", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_item_rename(ar, &xn, &none), AR_E_NOT_FOUND);
        EXPECT_EQ(log.count("attempt to rename item 'none' that doesn't exist"), 1u);
        EXPECT_EQ(archive_item_rename(ar, &xn, &incn), AR_E_NOT_FOUND);
        EXPECT_EQ(log.count("attempt to rename incomplete item 'inc'"), 1u);
        EXPECT_EQ(archive_item_rename(ar, &curn, &an), AR_E_INVALID) << "onto a name of this slice";
        EXPECT_EQ(log.count("can't rename 'a' to 'cur' in slice 2: item was created in same slice"), 1u);
        EXPECT_EQ(archive_item_link(ar, &curn, &an), AR_E_INVALID);
        EXPECT_EQ(log.count("can't add link to 'cur' in slice 2: item was created in same slice"), 1u);
        EXPECT_EQ(archive_item_link(ar, &ln, &none), AR_E_NOT_FOUND);
        ar_name bad = nm("x//y");
        EXPECT_EQ(archive_item_rename(ar, &bad, &an), AR_E_INVALID);
        // The archive must still accept writes after all these refusals, or the renames and links
        // below would fail for the wrong reason.
        EXPECT_EQ(ar->write_error, 0) << "refusals leave no write error";

        // Onto a name that exists in an older slice only.
        uint32_t changed = ar->cur_slice.items_changed;
        // "old" now stands for the item that was "a": its id is a's and its size is 5, not the 6
        // bytes of the item it replaced.
        ASSERT_EQ(archive_item_rename(ar, &oldn, &an), 0);
        // One change is counted, though one name disappears and another gets a new record.
        EXPECT_EQ(ar->cur_slice.items_changed, changed + 1);
        EXPECT_EQ(query(ar, "a").r, 0);
        // The change is recorded in slice 2 alone, so a lookup as of slice 1 must still find "a".
        EXPECT_EQ(query(ar, "a", 1).r, 1) << "slice 1 is untouched";
        seen o = query(ar, "old");
        EXPECT_EQ(o.id, a);
        EXPECT_EQ(o.slice, 2u);
        EXPECT_EQ(o.size, 5u);
        EXPECT_TRUE(o.complete);
        EXPECT_EQ(links(ar, a, 2), std::vector<std::string>{"old"});

        // A link to the renamed item, then to an item of an older slice.
        uint32_t added = ar->cur_slice.items_added;
        ASSERT_EQ(archive_item_link(ar, &ln, &oldn), 0);
        // A link counts as an added item even though it shares the id of an existing one.
        EXPECT_EQ(ar->cur_slice.items_added, added + 1);
        seen l = query(ar, "l");
        EXPECT_EQ(l.id, a);
        EXPECT_TRUE(l.has_links);
        EXPECT_TRUE(l.complete);
        EXPECT_TRUE(query(ar, "old").has_links) << "the existing name is rewritten with the flag";
        EXPECT_EQ(links(ar, a, 2), (std::vector<std::string>{"l", "old"}));

        add_complete(ar, "inc", 1);  // now complete in slice 2
        ar_name l2 = nm("l2");
        next_slice(ar);
        // The source now lies in slice 2 while slice 3 is current. Its record belongs to a
        // finished slice and is left alone, whereas the link made in slice 2 above rewrote its
        // source.
        ASSERT_EQ(archive_item_link(ar, &l2, &oldn), 0) << "source from an older slice";
        EXPECT_EQ(query(ar, "l2").id, a);
        EXPECT_EQ(query(ar, "old").slice, 2u) << "the source keeps its older record";
    });
}

// A rename of a name of the current slice takes the old name's hard-link
// entry back, so the item's names in the slice are the live ones only.
TEST_F(ItemOps, RenameInCurrentSliceDropsOldLink) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        uint64_t p = add_complete(ar, "p", 3);
        ASSERT_EQ(links(ar, p, 1), std::vector<std::string>{"p"});
        ar_name pn = nm("p"), qn = nm("q"), rn = nm("r");
        // Both the item and its rename fall in slice 1. The refusal for names of the current slice
        // concerns the new name, and "q" is unused, so this is allowed.
        ASSERT_EQ(archive_item_rename(ar, &qn, &pn), 0);
        EXPECT_EQ(links(ar, p, 1), std::vector<std::string>{"q"});
        ASSERT_EQ(archive_item_link(ar, &rn, &qn), 0);
        EXPECT_EQ(links(ar, p, 1), (std::vector<std::string>{"q", "r"}));
        // A record write of the linked item reaches the live names only.
        ar_item *item = nullptr;
        // Opening and completing through "q" rewrites the record for the names found by the item's
        // links. A leftover link entry for "p" would bring that deleted name back, which the query
        // for "p" below would show.
        ASSERT_EQ(open(ar, "q", 0x2, &item), 0);
        EXPECT_TRUE(item->info.has_links);
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(query(ar, "p").r, 0);
        EXPECT_TRUE(query(ar, "q").complete);
        // "r" was never opened by name, so its complete state comes through the shared links.
        EXPECT_TRUE(query(ar, "r").complete);
    });
}

// ---- User values and completion ------------------------------------------------------------

TEST_F(ItemOps, UserValueAndComplete) {
    with_archive([&](archive *ar) {
        log_capture log;
        next_slice(ar, AR_SLICE_FULL);
        add_complete(ar, "u");
        ar_item *item = nullptr;
        ASSERT_EQ(open(ar, "u", 0x2, &item), 0);
        std::string v1024(1024, 'v'), v1025(1025, 'w');
        // One byte over the limit of 1024. The refused call must not turn on the user-values
        // feature, which the accepted call below does.
        EXPECT_EQ(archive_item_set_user_value(item, v1025.data(), 1025), AR_E_INVALID);
        EXPECT_EQ(log.count("can't set user val for item " + std::to_string(item->info.id) +
                            ": size 1025 is greater than 1024"),
                  1u);
        EXPECT_FALSE(ar->features & AR_FEATURE_USER_VALUES);
        // The handle stays open after completion, so the next call starts from a complete item and
        // has to make it incomplete again.
        ASSERT_EQ(archive_item_complete(item), 0);
        ASSERT_EQ(archive_item_set_user_value(item, v1024.data(), 1024), 0);
        EXPECT_TRUE(archive_item_is_dirty(item));
        EXPECT_FALSE(item->info.complete) << "a user value reopens the item";
        EXPECT_TRUE(ar->features & AR_FEATURE_USER_VALUES);
        EXPECT_EQ(query(ar, "u").meta, v1024) << "an open version shows its unsynced record";

        // Completion refuses while a write stream is open.
        ar_stream *ws = nullptr;
        // One open write stream is enough to block completion. It is closed below before the item,
        // and the refused complete leaves the item usable.
        ASSERT_EQ(archive_item_get_write_stream(item, 0, &ws), 0);
        EXPECT_EQ(archive_item_complete(item), AR_E_INVALID);
        EXPECT_EQ(log.count("can't complete: has 1 opened write streams", EVL_LOG_ERR), 1u);
        EXPECT_EQ(archive_stream_close(ws), 0);
        // Sets the value again so that the close has a pending change to write.
        ASSERT_EQ(archive_item_set_user_value(item, v1024.data(), 1024), 0);
        ASSERT_EQ(archive_item_close(item), 0);
        seen s = query(ar, "u");
        EXPECT_EQ(s.meta, v1024) << "the close synced the record";
        // A close writes the record but does not complete the item. That takes a call of its own,
        // made after the reopen below.
        EXPECT_FALSE(s.complete);

        ASSERT_EQ(open(ar, "u", 0x2, &item), 0);
        ASSERT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_item_complete(item), 0) << "already complete";
        ASSERT_EQ(archive_item_close(item), 0);
        EXPECT_TRUE(query(ar, "u").complete);
        // The value survives both the reopen for writing and the completion.
        EXPECT_EQ(query(ar, "u").meta, v1024);

        // Changes to an item of an older slice.
        ar_name un = nm("u");
        next_slice(ar);
        // A query returns 1 for a hit and hands out an item of slice 1 while slice 2 is current.
        // Both change calls below must refuse it, each logging one line, hence the count of 2.
        ASSERT_EQ(archive_item_query(ar, &un, AR_SLICE_ID_END, &item), 1);
        EXPECT_EQ(item->info.slice_id, 1u);
        EXPECT_EQ(archive_item_set_user_value(item, "x", 1), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(archive_item_get_write_stream(item, 0, &ws), AR_E_NOT_CURRENT_SLICE);
        EXPECT_EQ(log.count("slice has changed since item open", EVL_LOG_ERR), 2u);
        ASSERT_EQ(archive_item_close(item), 0);
    });
}


// Renames and links of a version that is open in the current slice: they
// start from the opened item's record (sizes not yet synced), and a later
// sync of a renamed item writes its new name, not the old one.
TEST_F(ItemOps, NameChangesOfAnOpenVersion) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        ar_item *s = nullptr;
        ASSERT_EQ(open(ar, "s", 0x102, &s), 0);
        // Sets what a write would change in memory while the stored record still lacks the 9
        // bytes. A link built from the stored record alone would give "t" the wrong size.
        s->stream->size = s->info.size = 9;  // as a write leaves it
        s->dirty = 1;
        ar_name sn = nm("s"), tn = nm("t"), pn = nm("p"), qn = nm("q");
        ASSERT_EQ(archive_item_link(ar, &tn, &sn), 0);
        EXPECT_EQ(query(ar, "t").size, 9u);
        // The opened object must learn about the link too, or its next record write would not know
        // of "t".
        EXPECT_TRUE(s->info.has_links);
        EXPECT_EQ(archive_item_close(s), 0);
        EXPECT_EQ(query(ar, "s").size, 9u);

        ar_item *p = nullptr;
        ASSERT_EQ(open(ar, "p", 0x102, &p), 0);
        ASSERT_EQ(archive_item_complete(p), 0);
        // The item stays open across the rename, so the name inside the object has to change along
        // with the maps.
        ASSERT_EQ(archive_item_rename(ar, &qn, &pn), 0);
        EXPECT_EQ(std::string(archive_item_get_name(p)->data, archive_item_get_name(p)->len), "q");
        // Makes the item dirty, so the close must write a record. Under the old name that write
        // would revive "p".
        ASSERT_EQ(archive_item_set_user_value(p, "m", 1), 0);
        EXPECT_EQ(archive_item_close(p), 0);
        EXPECT_EQ(query(ar, "p").r, 0) << "the old name stays deleted";
        EXPECT_EQ(query(ar, "q").meta, "m");
    });
}

// A kept write error refuses every change before anything is written.
TEST_F(ItemOps, WriteGateRefusesChanges) {
    with_archive([&](archive *ar) {
        log_capture log;
        next_slice(ar, AR_SLICE_FULL);
        add_complete(ar, "a", 1);
        ar_item *a = nullptr;
        EXPECT_EQ(archive_item_query(ar, nullptr, 0, &a), AR_E_INVALID) << "no name";
        ar_name an = nm("a"), bn = nm("b");
        // Opened for reading before the error is set, so the calls below have an item to work on.
        ASSERT_EQ(open(ar, "a", 0x0, &a), 0);
        ar->write_error = AR_E_IO;
        // The missing result pointer is checked before the kept error, so the code is AR_E_INVALID
        // and not AR_E_IO.
        EXPECT_EQ(open(ar, "b", 0x102, nullptr), AR_E_INVALID) << "no result pointer";
        ar_item *b = nullptr;
        EXPECT_EQ(open(ar, "b", 0x102, &b), AR_E_IO);
        EXPECT_EQ(archive_item_rename(ar, &bn, &an), AR_E_IO);
        EXPECT_EQ(archive_item_link(ar, &bn, &an), AR_E_IO);
        EXPECT_EQ(archive_item_set_user_value(a, "x", 1), AR_E_IO);
        ar_stream *w = nullptr;
        EXPECT_EQ(archive_item_get_write_stream(a, 1, &w), AR_E_IO);
        // Five calls above return AR_E_IO: the open of "b", the rename, the link, the user value
        // and the write stream. Each must log at least once.
        EXPECT_GE(log.count("archive write disallowed by previous error", EVL_LOG_ERR), 5u);
        // The reference is given up even though an error is returned, since with_archive still
        // expects no opened items at the end.
        EXPECT_EQ(archive_item_close(a), AR_E_IO) << "the close reports the kept error";
        // Cleared by hand so that the archive can go on, and the checks below then show that none
        // of the refused calls left a trace.
        ar->write_error = 0;
        EXPECT_EQ(query(ar, "b").r, 0);
        EXPECT_EQ(query(ar, "a").slice, 1u);
        EXPECT_FALSE(archive_item_has_stream(nullptr, 0));
    });
}

// Witness entries: a new version of an older record does not carry it; a
// link or rename of an older record keeps it; reopening a complete version
// of the current slice for writing drops it.
TEST_F(ItemOps, WitnessIdsFollowChanges) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        // Filled when the items are built and used later as the expected values, so the test does
        // not depend on the actual entry numbers.
        std::map<uint64_t, uint64_t> witness;  // item id -> its witness entry
        for (const char *name : {"w", "v"}) {
            ar_name n = nm(name);
            // The items are built with direct map writes, because the record needs a witness
            // entry. The steps of an ordinary add are done by hand: taking the next id, giving
            // stream 0 that id as its data id, and writing the link and the name record.
            uint64_t id = ++ar->last_item_id;
            ar_streams streams;
            ar_streams_init(&streams);
            ar_streams_add(&streams, 0, id, 3, true);
            ar_transaction_start(ar);
            // The first byte comes from the item id, so the two items get different hashes.
            uint8_t hash[32] = {uint8_t(id)};
            ASSERT_EQ(lsm_witness_item_add(lsm_witness_map_of(ar->witness_map), hash, 32, &witness[id]), 0);
            ASSERT_EQ(ar_nlink_add(ar, id, 1, &n), 0);
            ASSERT_EQ(lsm_imap_add_name(ar, &n, 1, 1, false, true, false, &streams, nullptr, witness[id]), 0);
            ar_transaction_finish(ar, 0);
            ar_streams_free(&streams);
        }
        uint64_t w = query(ar, "w").id, v = query(ar, "v").id;
        ASSERT_EQ(query(ar, "w").witness, witness[w]);
        next_slice(ar);
        ar_name wn = nm("w"), w2 = nm("w2"), w3 = nm("w3");
        // Link first, then rename: "w" has to be visible for both. Each starts from the record of
        // slice 1 and must copy its witness entry into slice 2.
        ASSERT_EQ(archive_item_link(ar, &w2, &wn), 0);
        EXPECT_EQ(query(ar, "w2").witness, witness[w]);
        ASSERT_EQ(archive_item_rename(ar, &w3, &wn), 0);
        EXPECT_EQ(query(ar, "w3").witness, witness[w]);
        ar_item *item = nullptr;
        // The rename already gave "w3" a complete version in slice 2, so this is a reopen within
        // the current slice. Both the opened item and the stored record lose the entry at once.
        ASSERT_EQ(open(ar, "w3", 0x2, &item), 0);
        EXPECT_EQ(item->info.witness_id, 0u);
        EXPECT_EQ(query(ar, "w3").witness, 0u);
        EXPECT_EQ(archive_item_close(item), 0);
        // "v" has just its slice 1 record, so this open makes a new version instead, which starts
        // without an entry.
        ASSERT_EQ(open(ar, "v", 0x2, &item), 0);
        EXPECT_EQ(item->info.witness_id, 0u);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(query(ar, "v").witness, 0u);
        EXPECT_EQ(query(ar, "v", 1).witness, witness[v]) << "the older record keeps it";
    });
}

}  // namespace
