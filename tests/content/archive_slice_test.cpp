// The slice lifecycle on an archive whose maps exist: creation and finishing
// with the type rules and the chain window, replacement of an open slice,
// refusals and failed saves, lists and queries against a simple model,
// statistics and field updates, and the chain-state log lines.
#include "content/archive_slice.h"

#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/be_codec.h"
#include "support/archive_fixture.h"
#include "support/open_archive_fixture.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The seed fills the high half of each byte and the index the low half, so seed 1 gives 10 11 ..
// 1f and seed 9 gives 90 91 .. 9f. Seeds must stay below 16: 16 * 16 wraps to 0 in a byte, and
// seed 16 would give the same uuid as seed 0.
std::vector<uint8_t> uuid_of(uint8_t seed) {
    std::vector<uint8_t> u(16);
    for (int i = 0; i < 16; i++)
        u[i] = uint8_t(seed * 16 + i);
    return u;
}

// Fixture for tests that look straight into the archive's fields. Each with_archive call gets an
// archive with no slices, so slice ids start at 1 and the literal ids in the tests follow from the
// order of creations.
class ArchiveSlice : public archive_fixture {
protected:
    // Runs `fn` on a fresh writable archive numbered 7 with its maps and the
    // metadata string "type".
    void with_archive(const std::function<void(archive *)> &fn) {
        with_maps(
            [&](archive *ar) {
                // The type string has to be there before `fn` runs, because creation refuses an
                // archive without one (first row of RefusedCreations).
                EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
                fn(ar);
            },
            7);
    }

    // Creates a slice with a uuid made from its id, so log lines are known.
    static int create(archive *ar, uint8_t type, uint8_t user_type) {
        // next_slice_id is read before the creation takes it, so the uuid and the last argument
        // belong to the slice about to be made: slice 2 gets uuid 20 21 .. 2f and 1002.
        std::vector<uint8_t> u = uuid_of(uint8_t(ar->next_slice_id));
        return archive_slice_create_ex(ar, type, user_type, 0, u.data(), 1000 + ar->next_slice_id);
    }

    // The stored record of `sid` (asserting it exists).
    static ar_slice_info stored(archive *ar, uint32_t sid) {
        // Zeroed first, so a missing record gives defined values to the checks that follow. The
        // helper returns a value, which rules out ASSERT here: gtest allows that only in functions
        // returning void, so the test goes on after a miss.
        ar_slice_info s{};
        EXPECT_EQ(ar_slice_query(ar, sid, &s), 1) << "slice " << sid;
        return s;
    }

    // Marks a slice deleted inside its own transaction. The result goes to ar_transaction_finish
    // on failure as well, so the start is closed on both paths.
    static int mark_deleted(archive *ar, ar_slice_info *info) {
        ar_transaction_start(ar);
        int r = ar_slice_mark_deleted(ar, info);
        ar_transaction_finish(ar, r);
        return r;
    }
};

// ---- Lifecycle ----------------------------------------------------------------

// full -> finish -> inc -> finish: the in-memory current and last slice, the
// records in the slice map (raw bytes once), ids, counts and the window of
// segment ids that the chain records.
TEST_F(ArchiveSlice, FullThenIncThroughFinish) {
    with_archive([&](archive *ar) {
        // Nothing writes segments here, so the last segment id is set by hand. The full window has
        // to begin at the next one, 10 + 1 = 11.
        ar->last_segment_id = 10;
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        EXPECT_TRUE(archive_slice_unfinished(ar));
        EXPECT_EQ(ar_slice_current_id(ar), 1u);
        EXPECT_EQ(ar_slice_last_id(ar), 1u);
        // The getter hands out the archive's own struct and not a copy, so what a caller sees
        // through the pointer changes with the next finish or creation.
        EXPECT_EQ(archive_slice_get_current(ar), &ar->cur_slice);
        EXPECT_EQ(ar->cur_slice.type, AR_SLICE_FULL);
        EXPECT_EQ(ar->cur_slice.user_type, AR_SLICE_FULL);
        // A full slice that starts a chain names itself as its last full slice; later inc slices
        // take over this id.
        EXPECT_EQ(ar->cur_slice.last_full_sid, 1u);
        EXPECT_NE(ar->cur_slice.ctime, 0u);
        EXPECT_EQ(ar->next_slice_id, 2u);
        EXPECT_EQ(ar->slice_cnt, 1u);
        // last_slice is filled by a finish, so during the first open slice it is still empty, with
        // sid 0.
        EXPECT_EQ(ar->last_slice.sid, 0u);
        EXPECT_EQ(ar->full_begin_seg_id, 11u);
        EXPECT_EQ(ar->cur_slice_hdr_val32, 1u) << "open-run slice id";
        EXPECT_EQ(ar->hdr_dirty, 1);
        ar_slice_info s = stored(ar, 1);
        EXPECT_EQ(s.type, AR_SLICE_FULL);
        EXPECT_FALSE(s.complete) << "the current slice is not complete";
        EXPECT_EQ(memcmp(s.uuid, ar->cur_slice.uuid, 16), 0);

        // The id moves on while the slice is open, so the checks on 25 show that finishing takes
        // the value of that moment and not the 10 from creation.
        ar->last_segment_id = 25;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        EXPECT_FALSE(archive_slice_unfinished(ar));
        // A sid of 0 means that no slice is open; real ids start at 1.
        EXPECT_EQ(ar->cur_slice.sid, 0u);
        EXPECT_EQ(ar->last_slice.sid, 1u);
        // With no open slice the last id comes from last_slice. While slice 1 was open the same
        // call gave the current slice's id.
        EXPECT_EQ(ar_slice_last_id(ar), 1u);
        EXPECT_TRUE(ar->last_slice.complete);
        EXPECT_NE(ar->last_slice.ftime, 0u);
        EXPECT_EQ(ar->last_slice.last_segment_id, 25u);
        EXPECT_EQ(ar->slice_finished, 1);
        EXPECT_EQ(ar->full_end_seg_id, 25u) << "finishing a full slice closes the full window";
        s = stored(ar, 1);
        EXPECT_TRUE(s.complete);
        EXPECT_EQ(s.ftime, ar->last_slice.ftime);
        EXPECT_EQ(s.last_segment_id, 25u);

        // The raw record under the 4-byte big-endian key.
        {
            uint8_t k[4];
            // Big-endian bytes compare in numeric order, id 1 being 00 00 00 01, so a bytewise
            // order of keys is also the order of slice ids.
            be32_put(k, 1);
            lsm_key key = {k, 4, 0};
            lsm_iter it;
            lsm_iter_init(ar->slice_map, &it);
            ASSERT_EQ(lsm_lookup_eq(&it, &key), 1);
            // The length is asserted before the fixed offsets are read: the flags byte at 68, then
            // the eight bytes of the last segment id at 69 to 76.
            ASSERT_EQ(it.val.len, AR_SLICE_DISK_SIZE);
            EXPECT_EQ(it.val.data[68], 0x01) << "flags: full, user type full";
            EXPECT_EQ(be64_get(it.val.data + 69), 25u);
            lsm_iter_release(&it);
        }

        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        EXPECT_EQ(ar->cur_slice.sid, 2u);
        EXPECT_EQ(ar->cur_slice.type, AR_SLICE_INC);
        EXPECT_EQ(ar->cur_slice.user_type, AR_SLICE_INC);
        EXPECT_EQ(ar->cur_slice.last_full_sid, 1u);
        EXPECT_EQ(ar->full_begin_seg_id, 11u) << "an inc slice leaves the window";
        EXPECT_EQ(ar->full_end_seg_id, 25u);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        EXPECT_EQ(ar->last_slice.sid, 2u);
        EXPECT_EQ(ar->full_end_seg_id, 25u) << "finishing an inc slice leaves the window";
        EXPECT_EQ(ar->slice_cnt, 2u);
        EXPECT_EQ(ar->next_slice_id, 3u);
        // Read from the map and not from last_slice, so this shows that the link to full slice 1
        // was saved with the record.
        EXPECT_EQ(stored(ar, 2).last_full_sid, 1u);
        EXPECT_EQ(ar->deleted_slice_cnt, 0u);
        EXPECT_EQ(ar->write_error, 0);
    });
}

// What a creation makes of the request, by what came before. A setup runs
// first; the table gives the request and the new slice's stored type, user
// type and last full slice id.
TEST_F(ArchiveSlice, TypeRulesOfCreation) {
    using setup_fn = std::function<void(archive *)>;
    // Builds a setup step that creates and finishes the given (type, user type) pairs in order.
    // The list is captured by value because the parameter is gone when the setup runs. In the
    // table below 1 is full, 2 is inc and 3 is diff.
    auto finished = [](std::vector<std::pair<uint8_t, uint8_t>> slices) {
        return [slices](archive *ar) {
            for (auto [t, u] : slices) {
                ASSERT_EQ(create(ar, t, u), 0);
                ASSERT_EQ(archive_slice_finish(ar), 0);
            }
        };
    };
    // Expected full ids are literal slice ids. In "diff after inc is a base copy" the setup makes
    // 1 (full) and 2 (inc), so the request becomes slice 3; it stays diff/diff and is its own last
    // full slice, 3. A diff straight after a full slice is stored as inc/diff instead and keeps
    // pointing at 1.
    const struct {
        const char *name;
        setup_fn setup;
        bool plain_create;  // archive_slice_create rather than _ex (type = user type)
        uint8_t type, user_type;
        uint8_t want_type, want_user;
        uint32_t want_last_full;
    } cases[] = {
        {"first inc is full", finished({}), true, AR_SLICE_INC, AR_SLICE_INC, AR_SLICE_FULL, AR_SLICE_FULL, 1},
        {"first diff is full", finished({}), true, AR_SLICE_DIFF, AR_SLICE_DIFF, AR_SLICE_FULL, AR_SLICE_FULL, 1},
        {"inc after full", finished({{1, 1}}), true, AR_SLICE_INC, AR_SLICE_INC, AR_SLICE_INC, AR_SLICE_INC, 1},
        {"diff after full becomes inc/diff", finished({{1, 1}}), true, AR_SLICE_DIFF, AR_SLICE_DIFF, AR_SLICE_INC,
         AR_SLICE_DIFF, 1},
        {"diff after inc is a base copy", finished({{1, 1}, {2, 2}}), true, AR_SLICE_DIFF, AR_SLICE_DIFF,
         AR_SLICE_DIFF, AR_SLICE_DIFF, 3},
        {"inc after a base copy gets user type diff", finished({{1, 1}, {2, 2}, {3, 3}}), true, AR_SLICE_INC,
         AR_SLICE_INC, AR_SLICE_INC, AR_SLICE_DIFF, 3},
        {"inc after inc keeps the chain", finished({{1, 1}, {2, 2}, {2, 2}}), true, AR_SLICE_INC, AR_SLICE_INC,
         AR_SLICE_INC, AR_SLICE_INC, 1},
        {"full after inc starts a chain", finished({{1, 1}, {2, 2}}), true, AR_SLICE_FULL, AR_SLICE_FULL,
         AR_SLICE_FULL, AR_SLICE_FULL, 3},
        {"explicit user type kept", finished({{1, 1}}), false, AR_SLICE_INC, AR_SLICE_DIFF, AR_SLICE_INC,
         AR_SLICE_DIFF, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new archive per row keeps ids starting at 1, which the want_last_full column depends
        // on.
        with_archive([&](archive *ar) {
            c.setup(ar);
            // Taken before the creation, which moves next_slice_id on.
            uint32_t sid = ar->next_slice_id;
            // The plain call has no user type argument, so the table's user_type counts just for
            // the row that goes through create().
            int r = c.plain_create ? archive_slice_create(ar, c.type) : create(ar, c.type, c.user_type);
            ASSERT_EQ(r, 0);
            EXPECT_EQ(ar->cur_slice.sid, sid);
            EXPECT_EQ(ar->cur_slice.type, c.want_type);
            EXPECT_EQ(ar->cur_slice.user_type, c.want_user);
            EXPECT_EQ(ar->cur_slice.last_full_sid, c.want_last_full);
            // The same values are checked in the map, since a type adjusted in memory but saved as
            // requested would come back wrong after a reopen.
            ar_slice_info s = stored(ar, sid);
            EXPECT_EQ(s.type, c.want_type);
            EXPECT_EQ(s.user_type, c.want_user);
        });
    }
}

// The chain window by the type of the new slice: full resets it, a base
// copy opens the diff part, inc leaves it.
TEST_F(ArchiveSlice, CreationMovesTheChainWindow) {
    with_archive([&](archive *ar) {
        ar->last_segment_id = 5;
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ar->last_segment_id = 9;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // An arbitrary nonzero value, so that the reset to 0 by the next full slice can be seen.
        ar->diff_begin_seg_id = 77;
        // The first full slice covered 6 to 9. The second starts a new window at 9 + 1 = 10, and
        // its end goes back to 0 until the finish sets it to 20.
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        EXPECT_EQ(ar->full_begin_seg_id, 10u);
        EXPECT_EQ(ar->full_end_seg_id, 0u);
        EXPECT_EQ(ar->diff_begin_seg_id, 0u);
        ar->last_segment_id = 20;
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // This inc slice is needed: a diff directly after a full slice would be stored as inc/diff
        // and would not open the diff part.
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ar->last_segment_id = 30;
        ASSERT_EQ(create(ar, AR_SLICE_DIFF, AR_SLICE_DIFF), 0);
        EXPECT_EQ(ar->cur_slice.type, AR_SLICE_DIFF);
        // 30 + 1 = 31, while the full window stays at 10 to 20: the base copy adds a diff part
        // beside it.
        EXPECT_EQ(ar->diff_begin_seg_id, 31u);
        EXPECT_EQ(ar->full_begin_seg_id, 10u);
        EXPECT_EQ(ar->full_end_seg_id, 20u);
    });
}

// At most one slice is open: a creation while one is open finishes it,
// marks it deleted and carries its sizes (and for an inc its item counts)
// into the new slice; an open full slice replaced by an inc request is
// continued by a full slice. Finishing twice finds no current slice.
TEST_F(ArchiveSlice, CreationReplacesAnOpenSlice) {
    // The first two rows show an inc or diff request turned into full, because the open full slice
    // never completed and there is no finished base to build on. The full request starts its item
    // counts at 0 but still inherits the sizes. In the last row the new slice takes its user type,
    // diff, from the slice it replaces.
    const struct {
        const char *name;
        uint8_t open_type, open_user, request;
        uint8_t want_type, want_user;
        bool items_carried;
    } cases[] = {
        {"open full, inc request", AR_SLICE_FULL, AR_SLICE_FULL, AR_SLICE_INC, AR_SLICE_FULL, AR_SLICE_FULL, true},
        {"open full, diff request", AR_SLICE_FULL, AR_SLICE_FULL, AR_SLICE_DIFF, AR_SLICE_FULL, AR_SLICE_FULL, true},
        {"open full, full request", AR_SLICE_FULL, AR_SLICE_FULL, AR_SLICE_FULL, AR_SLICE_FULL, AR_SLICE_FULL, false},
        {"open inc/diff, inc request", AR_SLICE_INC, AR_SLICE_DIFF, AR_SLICE_INC, AR_SLICE_INC, AR_SLICE_DIFF, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        with_archive([&](archive *ar) {
            // An inc slice cannot come first, as it would be turned into full, so this row needs a
            // finished full slice before it. Its open slice then has id 2 instead of 1.
            if (c.open_type == AR_SLICE_INC) {
                ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
                ASSERT_EQ(archive_slice_finish(ar), 0);
            }
            ar->last_segment_id = 40;
            ASSERT_EQ(create(ar, c.open_type, c.open_user), 0);
            // Both values are saved now because the replacing creation overwrites cur_slice.
            uint32_t open_sid = ar->cur_slice.sid;
            uint32_t open_run = ar->cur_slice_hdr_val32;
            ar_slice_stats_delta d = {};
            // The six numbers differ from one another, so a value carried into the wrong field
            // fails a check.
            d.user_bytes = 1000;
            d.compr_bytes = 600;
            d.data_bytes = 500;
            d.items_added = 3;
            d.items_changed = 2;
            d.items_removed = 1;
            // Deltas on the current slice stay in memory, so the carried sizes have to come from
            // cur_slice; the record in the map still holds the ones from creation.
            ASSERT_EQ(ar_slice_update_stats(ar, &ar->cur_slice, &d), 0);
            // Moved from 40 to 45 so that the end of the interrupted slice can be told from its
            // start.
            ar->last_segment_id = 45;
            // Set to a nonzero value so that the restart at 0 shows.
            ar->cur_slice_hdr_val64 = 99;

            ASSERT_EQ(archive_slice_create(ar, c.request), 0);
            // A reference and not a copy: it follows cur_slice and has to be read before the
            // finish below, which empties that struct.
            const ar_slice_info &cur = ar->cur_slice;
            EXPECT_EQ(cur.sid, open_sid + 1);
            EXPECT_EQ(cur.type, c.want_type);
            EXPECT_EQ(cur.user_type, c.want_user);
            EXPECT_EQ(cur.user_size, 1000u);
            EXPECT_EQ(cur.compr_size, 600u);
            EXPECT_EQ(cur.data_size, 500u);
            EXPECT_EQ(cur.items_added, c.items_carried ? 3u : 0u);
            EXPECT_EQ(cur.items_changed, c.items_carried ? 2u : 0u);
            EXPECT_EQ(cur.items_removed, c.items_carried ? 1u : 0u);
            EXPECT_EQ(ar->cur_slice_hdr_val32, open_run) << "the open run goes on";
            EXPECT_EQ(ar->cur_slice_hdr_val64, 0u) << "extent sequence restarts";
            // The new slice is full but names the interrupted slice, not itself, as its last full
            // slice. Finishing the interrupted one closed the window at the segment id of that
            // moment, 45.
            if (c.open_type == AR_SLICE_FULL && c.request != AR_SLICE_FULL) {
                EXPECT_EQ(cur.last_full_sid, open_sid) << "continues the interrupted full slice";
                EXPECT_EQ(ar->full_end_seg_id, 45u);
            }

            EXPECT_EQ(ar->last_slice.sid, open_sid);
            EXPECT_TRUE(ar->last_slice.deleted);
            // A replaced slice gets a finish time but is not complete, so ftime alone does not
            // tell whether a slice can be used.
            EXPECT_FALSE(ar->last_slice.complete);
            ar_slice_info old = stored(ar, open_sid);
            EXPECT_TRUE(old.deleted);
            EXPECT_NE(old.ftime, 0u);
            EXPECT_EQ(ar->deleted_slice_cnt, 1u);
            // Deleted slices stay in the count. With open_sid 2 that makes three: the finished
            // full slice, the replaced inc slice and the new one.
            EXPECT_EQ(ar->slice_cnt, open_sid + 1);

            ASSERT_EQ(archive_slice_finish(ar), 0);
            // Capturing starts after the successful finish, so the single line counted belongs to
            // the second call. It names sid 0 because nothing was open.
            log_capture log;
            EXPECT_EQ(archive_slice_finish(ar), AR_E_NOT_FOUND);
            EXPECT_EQ(log.count("ar#7: archive_slice_finish(sid=0) failed. err -5001 (Not found)", 0), 1u);
        });
    }
}

// Refusals change nothing: no archive type, a type outside 1..3, readonly,
// a kept write error.
TEST_F(ArchiveSlice, RefusedCreations) {
    // `prepare` brings the archive into the refusing state and `line` is a fragment of the one log
    // line expected. The rows for bad types leave the archive as it is and vary just the
    // arguments.
    const struct {
        const char *name;
        std::function<void(archive *)> prepare;
        uint8_t type, user_type;
        int want;
        const char *line;
    } cases[] = {
        {"no type", [](archive *ar) { archive_set_meta(ar, AR_META_TYPE, nullptr); }, 1, 1, AR_E_INVALID,
         "ar#7: archive_slice_create: archive has no type, rc=-5099"},
        {"type 0", [](archive *) {}, 0, 0, AR_E_INVALID, "archive_slice_create: bad type 0"},
        {"type 4", [](archive *) {}, 4, 4, AR_E_INVALID, "archive_slice_create: bad type 4"},
        {"user type 4", [](archive *) {}, 2, 4, AR_E_INVALID, "or user type 4"},
        {"readonly", [](archive *ar) { ar->io.mode = AR_MODE_READONLY; }, 1, 1, AR_E_READ_ONLY,
         "can't write to read-only archive"},
        {"kept write error", [](archive *ar) { ar->write_error = AR_E_IO; }, 1, 1, AR_E_IO,
         "archive write disallowed by previous error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        with_archive([&](archive *ar) {
            c.prepare(ar);
            // Starts after `prepare`, so lines logged by the preparation are not counted.
            log_capture log;
            // The _ex form is called directly because it takes type and user type separately,
            // which the "user type 4" row needs: type 2 is valid there and the user type alone
            // causes the refusal.
            EXPECT_EQ(archive_slice_create_ex(ar, c.type, c.user_type, 0, nullptr, 0), c.want);
            EXPECT_EQ(log.count(c.line), 1u);
            EXPECT_EQ(ar->cur_slice.sid, 0u);
            // A refused request uses up no id, so the next successful creation would still be
            // slice 1.
            EXPECT_EQ(ar->next_slice_id, 1u);
            EXPECT_EQ(ar->slice_cnt, 0u);
            // Mode and error are put back before control returns to the fixture, which still holds
            // this archive.
            ar->io.mode = AR_MODE_APPEND;
            ar->write_error = 0;
        });
    }
}

// A failed save keeps the ids and counts, becomes the archive's write error
// and is logged; the finish of a slice whose save fails leaves it current.
TEST_F(ArchiveSlice, FailedSaves) {
    with_archive([&](archive *ar) {
        // From here on the slice map reports an input/output error, which makes the save of the
        // new record fail.
        lsm_set_error(ar->slice_map, AR_E_IO);
        log_capture log;
        EXPECT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), AR_E_IO);
        // The line names the id the slice would have had, although the failure leaves
        // next_slice_id at 1.
        EXPECT_EQ(log.count("ar#7: archive_slice_create(sid=1,type=full) failed. err=-5005 (Input/output error)", 0),
                  1u);
        EXPECT_EQ(ar->next_slice_id, 1u);
        EXPECT_EQ(ar->slice_cnt, 0u);
        EXPECT_EQ(ar->write_error, AR_E_IO);
        EXPECT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), AR_E_IO) << "refused by the gate from now on";
    });
    // A second archive is needed because the first one now keeps its write error. Here the
    // creation succeeds and the map starts failing just before the finish.
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        lsm_set_error(ar->slice_map, AR_E_IO);
        log_capture log;
        EXPECT_EQ(archive_slice_finish(ar), AR_E_IO);
        EXPECT_EQ(log.count("ar#7: archive_slice_finish(sid=1) failed. err -5005", 0), 1u);
        // Memory does not run ahead of the map: the slice stays current, last_slice stays empty
        // and slice_finished stays 0.
        EXPECT_EQ(ar->cur_slice.sid, 1u);
        EXPECT_EQ(ar->last_slice.sid, 0u);
        EXPECT_EQ(ar->slice_finished, 0);
        EXPECT_EQ(ar->write_error, AR_E_IO);
        // Both finishes return the same code, so the log is what tells them apart. The second is
        // stopped by the kept write error before it tries to save and logs no "failed" line.
        log.clear();
        EXPECT_EQ(archive_slice_finish(ar), AR_E_IO);
        EXPECT_EQ(log.count("failed"), 0u) << "the gate's refusal is not a failed finish";
    });
}

// ---- Lists and queries --------------------------------------------------------

// Slices 1 full, 2 inc replaced while open (deleted), 3 inc, 4 hidden base
// copy, 5 inc/diff open: every start and flag combination is compared with
// a filter over that model.
TEST_F(ArchiveSlice, ListsMatchAModel) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // Left open on purpose: the next creation replaces it, which makes slice 2 the deleted and
        // incomplete one of the model.
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // Diff after an inc slice is stored as a base copy, which is the slice hidden from lists.
        ASSERT_EQ(create(ar, AR_SLICE_DIFF, AR_SLICE_DIFF), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // The plain call takes the user type from the base copy before it, so an inc request ends
        // up as inc/diff.
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        ASSERT_EQ(ar->cur_slice.sid, 5u);
        ASSERT_EQ(ar->cur_slice.user_type, AR_SLICE_DIFF);

        struct model_slice {
            uint32_t sid;
            bool deleted, complete, hidden;
        };
        // Ordered by id without gaps, so that slice n is at index n - 1; the loop below looks
        // entries up that way.
        const std::vector<model_slice> model = {
            {1, false, true, false}, {2, true, false, false}, {3, false, true, false},
            {4, false, true, true},  {5, false, false, false},
        };
        // The start id is included in both directions. With start 3 and no show flags a forward
        // list gives 3, 5 and a reversed one gives 3, 1, since 2 is deleted and 4 is hidden.
        auto expect = [&](uint32_t start, uint32_t flags) {
            std::vector<uint32_t> out;
            bool rev = flags & AR_SLICE_LIST_REVERSED;
            // The end id is larger than any slice id here. It fits a reversed list as it is, but
            // forward it would match nothing, so there it stands for the beginning.
            if (start == AR_SLICE_ID_END && !rev)
                start = 0;
            for (const auto &m : model) {
                // A reversed list drops ids above the start, a forward one ids below it.
                if (rev ? m.sid > start : m.sid < start)
                    continue;
                if ((m.deleted && !(flags & AR_SLICE_LIST_SHOW_DELETED)) ||
                    (!m.complete && (flags & AR_SLICE_LIST_SHOW_COMPLETE_ONLY)) ||
                    (m.hidden && !(flags & AR_SLICE_LIST_SHOW_HIDDEN)))
                    continue;
                out.push_back(m.sid);
            }
            if (rev)
                std::reverse(out.begin(), out.end());
            return out;
        };
        // The starts include 0, below the first id, and 6, just past the newest: forward from 6
        // gives nothing, reversed from 6 the same as from the end id.
        for (uint32_t start : {0u, 1u, 2u, 3u, 5u, 6u, AR_SLICE_ID_END}) {
            // Sixteen values run through the combinations of the four lowest bits; the model
            // filters by four named flags.
            for (uint32_t flags = 0; flags < 16; flags++) {
                SCOPED_TRACE("start " + std::to_string(start) + " flags " + std::to_string(flags));
                ar_slice_list list;
                // The caller sets just start_sid and flags, so starting a list has to set up the
                // iterator and the current entry itself. Reading a leftover 0xAB pointer would
                // crash or give nonsense here.
                memset(&list, 0xAB, sizeof(list));  // caller storage is not zeroed
                list.start_sid = start;
                list.flags = flags;
                std::vector<uint32_t> got;
                // A positive result means that list.cur holds a slice, 0 is the end, and a
                // negative one would be an error, which the check after the loop turns into a
                // failure.
                int r = ar_slice_list_start(ar, &list);
                while (r > 0) {
                    got.push_back(list.cur.sid);
                    const model_slice &m = model[list.cur.sid - 1];
                    EXPECT_EQ(bool(list.cur.deleted), m.deleted);
                    EXPECT_EQ(bool(list.cur.complete), m.complete);
                    r = ar_slice_list_next(&list);
                }
                EXPECT_EQ(r, 0);
                EXPECT_EQ(list.it, nullptr) << "the end releases the iterator";
                // The iterator is already gone at this point; releasing again has to be harmless,
                // so callers can release on each path.
                ar_slice_list_release(&list);
                EXPECT_EQ(got, expect(start, flags));
            }
        }
        // Checked once after all 7 * 16 = 112 lists, so an iterator left open by one combination
        // is noticed here.
        EXPECT_EQ(ar->slice_map->open_iters, 0u);
    });
}

// The list shows the in-memory current and last slice; a query reads the
// map, so for the current slice it gives the record as last saved.
TEST_F(ArchiveSlice, ListShowsMemoryQueryShowsRecord) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ar_slice_stats_delta d = {};
        d.user_bytes = 4096;
        // The update reaches cur_slice and leaves the record at the size from creation, which is
        // why the list gives 4096 and the query 0.
        ASSERT_EQ(ar_slice_update_stats(ar, &ar->cur_slice, &d), 0);
        ar_slice_list list = {};
        list.flags = AR_SLICE_LIST_REVERSED;
        list.start_sid = AR_SLICE_ID_END;
        ASSERT_EQ(ar_slice_list_start(ar, &list), 1);
        EXPECT_EQ(list.cur.sid, 1u);
        EXPECT_EQ(list.cur.user_size, 4096u);
        // The list was left after its first entry, before the end could release the iterator, so
        // the caller has to do it.
        ar_slice_list_release(&list);
        ar_slice_info s;
        log_capture log;
        ASSERT_EQ(archive_slice_query(ar, 1, &s), 1);
        EXPECT_EQ(log.count("ar#7: archive_slice_query(sid=1)", 8), 1u);
        EXPECT_EQ(s.user_size, 0u);
        // For a query by exact id a missing slice is an ordinary answer, 0. The prev_or_eq form
        // and ar_slice_last report AR_E_NOT_FOUND instead and return 0 on success, so the two
        // conventions must not be mixed up.
        EXPECT_EQ(archive_slice_query(ar, 2, &s), 0);
    });
}

// Point queries: by uuid (deleted and hidden slices count), the newest
// slice at or below an id, and ar_slice_last by its two flags.
TEST_F(ArchiveSlice, Queries) {
    with_archive([&](archive *ar) {
        ar_slice_info s;
        EXPECT_EQ(ar_slice_last(ar, &s, 0, 0), AR_E_NOT_FOUND) << "no slice at all";
        EXPECT_EQ(archive_slice_query_prev_or_eq(ar, 9, &s), AR_E_NOT_FOUND);
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        // The last two arguments are complete_only and skip_open. With both set the open slice
        // does not count; with skip_open off it is returned even though complete_only is set.
        EXPECT_EQ(ar_slice_last(ar, &s, 1, 1), AR_E_NOT_FOUND) << "only the open slice";
        ASSERT_EQ(ar_slice_last(ar, &s, 1, 0), 0);
        EXPECT_EQ(s.sid, 1u);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);    // 2, replaced by 3
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);    // 3
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(create(ar, AR_SLICE_DIFF, AR_SLICE_DIFF), 0);  // 4, a base copy after an inc
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);    // 5, open

        // Covers slice 2, which is deleted, and slice 4, which is hidden: a lookup by uuid does
        // not filter as lists do. The uuids are known because create() makes them from the ids.
        for (uint32_t sid = 1; sid <= 5; sid++) {
            std::vector<uint8_t> u = uuid_of(uint8_t(sid));
            ASSERT_EQ(archive_slice_query_by_uuid(ar, u.data(), &s), 1) << sid;
            EXPECT_EQ(s.sid, sid);
        }
        log_capture log;
        std::vector<uint8_t> none = uuid_of(9);
        EXPECT_EQ(archive_slice_query_by_uuid(ar, none.data(), &s), 0);
        EXPECT_EQ(log.count("ar#7: archive_slice_query_by_uuid(uuid=909192939495969798999a9b9c9d9e9f)", 7), 1u);

        // Id 0 lies below every slice and finds nothing. Id 2 finds the deleted slice itself
        // instead of stepping back to 1, and 100 falls back to the newest, 5.
        const struct {
            uint32_t sid;
            int want_rc;
            uint32_t want_sid;
        } prev[] = {{0, AR_E_NOT_FOUND, 0}, {1, 0, 1}, {2, 0, 2}, {4, 0, 4}, {100, 0, 5}, {AR_SLICE_ID_END, 0, 5}};
        for (const auto &p : prev) {
            // Cleared for each row, so that the expected sid 0 of the failing row is not hidden by
            // an earlier result.
            s = {};
            EXPECT_EQ(archive_slice_query_prev_or_eq(ar, p.sid, &s), p.want_rc) << p.sid;
            EXPECT_EQ(s.sid, p.want_sid) << p.sid;
        }

        // Just skip_open changes the answer here: without it the open slice 5 wins, with it the
        // finished slice 4 does. Slice 4 is complete, so complete_only makes no difference.
        const struct {
            uint8_t complete_only, skip_open;
            uint32_t want;
        } last[] = {{0, 0, 5}, {1, 0, 5}, {0, 1, 4}, {1, 1, 4}};
        for (const auto &l : last) {
            ASSERT_EQ(ar_slice_last(ar, &s, l.complete_only, l.skip_open), 0);
            EXPECT_EQ(s.sid, l.want) << int(l.complete_only) << int(l.skip_open);
        }
    });
}

// ar_slice_last when the last slice is deleted finds the newest complete
// one, and never answers from a copy that a newer finished slice outdated.
TEST_F(ArchiveSlice, LastCompleteWhenTheLastSliceIsDeleted) {
    with_archive([&](archive *ar) {
        ar_slice_info s;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        // Passes the archive's own last_slice, so the mark is seen in memory as well as in the
        // record.
        ASSERT_EQ(mark_deleted(ar, &ar->last_slice), 0);  // 2
        EXPECT_EQ(ar->deleted_slice_cnt, 1u);
        // Slice 2 is complete but deleted, so the search goes back to 1. This also gives the
        // archive an answer that becomes outdated once slices 3 and 4 are finished.
        ASSERT_EQ(ar_slice_last(ar, &s, 1, 1), 0);
        EXPECT_EQ(s.sid, 1u);
        ASSERT_EQ(ar_slice_last(ar, &s, 0, 1), 0);
        EXPECT_EQ(s.sid, 2u) << "without complete_only the deleted last slice counts";

        for (int i = 0; i < 2; i++) {  // 3, 4
            ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        ASSERT_EQ(mark_deleted(ar, &ar->last_slice), 0);  // 4
        // Slice 4 is deleted, so the right answer is 3. Getting 1 here would mean that the result
        // of the earlier search was reused.
        ASSERT_EQ(ar_slice_last(ar, &s, 1, 1), 0);
        EXPECT_EQ(s.sid, 3u);

        // Deletes through a copy read from the map, so the mark has to be recognised by slice id
        // and not by the struct passed in.
        ar_slice_info three = stored(ar, 3);
        ASSERT_EQ(mark_deleted(ar, &three), 0);
        ASSERT_EQ(ar_slice_last(ar, &s, 1, 0), 0);
        // With 4, 3 and 2 deleted the search ends at 1. The three marks also account for the
        // deleted count below.
        EXPECT_EQ(s.sid, 1u) << "marking the found slice deleted drops it";
        EXPECT_EQ(ar->deleted_slice_cnt, 3u);
    });
}

// ---- Statistics and fields ----------------------------------------------------

// Deltas on the current slice stay in memory, on a finished slice go to its
// record (the last slice follows); sizes stop at 0; the end id is ignored
// by the slice side; the archive totals move with user and compressed bytes.
TEST_F(ArchiveSlice, StatisticsUpdates) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);  // 1
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);  // 2 = last
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);  // 3 current
        // The totals get a round start value, so that the change can be read off: 10000 + 300 user
        // bytes and 10000 + 200 compressed bytes.
        ar->user_bytes = 10000;
        ar->compressed_bytes = 10000;

        ar_slice_stats_delta up = {};
        up.user_bytes = 300;
        up.compr_bytes = 200;
        up.data_bytes = 100;
        up.items_added = 4;
        up.items_changed = 5;
        up.items_removed = 6;
        // A copy with the current slice's id, not cur_slice itself: the id decides where the delta
        // goes, and the result is written back to the caller's struct.
        ar_slice_info copy = stored(ar, 3);
        ASSERT_EQ(ar_slice_update_stats(ar, &copy, &up), 0);
        EXPECT_EQ(ar->cur_slice.user_size, 300u);
        EXPECT_EQ(copy.user_size, 300u) << "the caller's info receives a copy";
        EXPECT_EQ(copy.items_removed, 6u);
        EXPECT_EQ(stored(ar, 3).user_size, 0u) << "nothing saved for the current slice";
        EXPECT_EQ(ar->user_bytes, 10300u);
        EXPECT_EQ(ar->compressed_bytes, 10200u);

        // Slice 1 is an older slice and slice 2 the last one. Each record is read again after the
        // update, so the values checked are the saved ones.
        for (uint32_t sid : {1u, 2u}) {
            ar_slice_info s = stored(ar, sid);
            ASSERT_EQ(ar_slice_update_stats(ar, &s, &up), 0);
            ar_slice_info rec = stored(ar, sid);
            EXPECT_EQ(rec.user_size, 300u);
            EXPECT_EQ(rec.compr_size, 200u);
            EXPECT_EQ(rec.data_size, 100u);
            EXPECT_EQ(rec.items_added, 4u);
            EXPECT_EQ(rec.items_changed, 5u);
        }
        EXPECT_EQ(ar->last_slice.user_size, 300u) << "the last slice follows its record";

        // Slice 2 stands at 300 user, 200 compressed and 100 data bytes with 4 items added. The
        // deltas give 300 - 1000, held at 0, then 200 - 50 = 150, 100 - 100 = 0 and 4 - 4 = 0;
        // items_changed has no delta and stays 5. The fields are unsigned, so without the stop the
        // first would wrap to a huge size.
        ar_slice_stats_delta down = {};
        down.user_bytes = -1000;  // below zero stops at 0
        down.compr_bytes = -50;
        down.data_bytes = -100;   // exactly zero
        down.items_added = -4;
        ar_slice_info s = stored(ar, 2);
        ASSERT_EQ(ar_slice_update_stats_to_lsm(ar, &s, &down), 0);
        ar_slice_info rec = stored(ar, 2);
        EXPECT_EQ(rec.user_size, 0u);
        EXPECT_EQ(rec.compr_size, 150u);
        EXPECT_EQ(rec.data_size, 0u);
        EXPECT_EQ(rec.items_added, 0u);
        EXPECT_EQ(rec.items_changed, 5u);

        // The end id names no real slice. Updates of statistics and type accept it and return 0,
        // but leave both the struct and the map unchanged.
        ar_slice_info end = {};
        end.sid = AR_SLICE_ID_END;
        ASSERT_EQ(ar_slice_update_stats_to_lsm(ar, &end, &up), 0);
        ASSERT_EQ(ar_slice_update_type(ar, &end, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        EXPECT_EQ(end.user_size, 0u);
        EXPECT_EQ(ar_slice_query(ar, AR_SLICE_ID_END, &s), 0) << "no record appears for the end id";
        // Sampled here because the updates above have moved the total away from its start value.
        uint64_t before = ar->user_bytes;
        ASSERT_EQ(ar_slice_update_stats(ar, &end, &up), 0);
        EXPECT_EQ(ar->user_bytes, before + 300) << "the archive total counts the bytes";
        // Checked at the end so that it covers the updates of current, finished and end-id slices
        // alike.
        EXPECT_EQ(ar->slice_lock_tree.entries.size(), 0u) << "every named lock released";
    });
}

// Type changes, the size fix and the last segment id of the current slice.
TEST_F(ArchiveSlice, FieldUpdates) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_INC), 0);

        // A copy again: the change has to reach the record and also ar->last_slice, which shares
        // the id.
        ar_slice_info last = ar->last_slice;
        ASSERT_EQ(ar_slice_update_type(ar, &last, AR_SLICE_DIFF, AR_SLICE_FULL), 0);
        EXPECT_EQ(stored(ar, 1).type, AR_SLICE_DIFF);
        EXPECT_EQ(ar->last_slice.type, AR_SLICE_DIFF);
        ar_slice_info cur = ar->cur_slice;
        ASSERT_EQ(ar_slice_update_type(ar, &cur, AR_SLICE_INC, AR_SLICE_DIFF), 0);
        EXPECT_EQ(ar->cur_slice.user_type, AR_SLICE_DIFF);
        EXPECT_EQ(stored(ar, 2).user_type, AR_SLICE_INC) << "the current slice changes in memory";

        log_capture log;
        ar_slice_info one = stored(ar, 1);
        // Changes just the local copy; the record still says 0. That nothing is logged shows that
        // the size is compared with the struct passed in, so callers should pass a fresh one.
        one.user_size = 500;
        ASSERT_EQ(ar_slice_size_fix(ar, &one, 500), 0);
        EXPECT_EQ(log.count("size"), 0u) << "an equal size changes nothing";
        // Read again to drop the 500 set by hand, so the correction starts from 0 and is logged as
        // +300.
        one = stored(ar, 1);
        ASSERT_EQ(ar_slice_size_fix(ar, &one, 300), 0);
        EXPECT_EQ(log.count("ar#7: slice 1 size 0 should be 300 (300)", 2), 1u);
        EXPECT_EQ(stored(ar, 1).user_size, 300u);
        EXPECT_EQ(ar->last_slice.user_size, 300u);
        // `one` is not read again here: the previous call updated it to 300, hence the logged
        // difference 100 - 300 = -200.
        ASSERT_EQ(ar_slice_size_fix(ar, &one, 100), 0);
        EXPECT_EQ(log.count("ar#7: slice 1 size 300 should be 100 (-200)", 2), 1u);
        // `cur` has the current slice's id, so the corrected size goes to cur_slice and the record
        // keeps 0.
        ASSERT_EQ(ar_slice_size_fix(ar, &cur, 77), 0);
        EXPECT_EQ(ar->cur_slice.user_size, 77u);
        EXPECT_EQ(stored(ar, 2).user_size, 0u);

        ar->last_segment_id = 123;
        // Unlike sizes and types, the last segment id of the current slice is written to its
        // record at once.
        ASSERT_EQ(ar_slice_update_last_segment(ar), 0);
        EXPECT_EQ(stored(ar, 2).last_segment_id, 123u) << "saved when it changed";
        // With the map failing, a result of 0 proves that no write was tried, as 123 is already
        // stored. Moving to 124 below forces a write, and the error comes out.
        lsm_set_error(ar->slice_map, AR_E_IO);
        EXPECT_EQ(ar_slice_update_last_segment(ar), 0) << "unchanged: nothing to save";
        ar->last_segment_id = 124;
        EXPECT_EQ(ar_slice_update_last_segment(ar), AR_E_IO);
    });
}

// The conversion of old formats gives every slice the archive's last
// segment id and makes the full window [0, last segment id].
TEST_F(ArchiveSlice, CompatSetLastSegment) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        // Replaces the open slice 1, so the conversion also meets a deleted slice.
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);  // 1 deleted
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(create(ar, AR_SLICE_DIFF, AR_SLICE_DIFF), 0);  // 3 inc/diff, open
        ar->last_segment_id = 500;
        // A nonzero start, so that the move to 0 can be seen.
        ar->full_begin_seg_id = 7;
        // All records change in one transaction, and it is finished before the result is asserted,
        // so that a failure does not leave it open.
        ar_transaction_start(ar);
        int r = ar_slice_compat_set_last_segment(ar);
        ar_transaction_finish(ar, r);
        ASSERT_EQ(r, 0);
        // The open slice 3 is included: here its record is written too, not just cur_slice.
        for (uint32_t sid : {1u, 2u, 3u})
            EXPECT_EQ(stored(ar, sid).last_segment_id, 500u) << sid;
        EXPECT_EQ(ar->cur_slice.last_segment_id, 500u);
        EXPECT_EQ(ar->last_slice.last_segment_id, 500u);
        EXPECT_EQ(ar->full_begin_seg_id, 0u);
        EXPECT_EQ(ar->full_end_seg_id, 500u);
    });
}

TEST_F(ArchiveSlice, DataSize) {
    with_archive([&](archive *ar) {
        // A data size of 0 has two meanings. With the feature bit set it is a real 0 and is
        // returned (first row). Without the bit it means that no size was recorded, and the
        // compressed size, 70, is used instead (third row). A nonzero data size is returned in
        // both cases.
        const struct {
            uint64_t features, data, compr, want;
        } cases[] = {
            {AR_FEATURE_SLICE_DATA_SIZE, 0, 70, 0},
            {AR_FEATURE_SLICE_DATA_SIZE, 40, 70, 40},
            {0, 0, 70, 70},
            {0, 40, 70, 40},
        };
        for (const auto &c : cases) {
            ar->features = c.features;
            ar_slice_info s = {};
            s.data_size = c.data;
            s.compr_size = c.compr;
            EXPECT_EQ(archive_slice_get_data_size(ar, &s), c.want) << c.features << " " << c.data;
        }
    });
}

// ---- Texts and log lines ------------------------------------------------------

TEST_F(ArchiveSlice, ChainStateLines) {
    with_archive([&](archive *ar) {
        ASSERT_EQ(create(ar, AR_SLICE_FULL, AR_SLICE_FULL), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // The _ex route keeps inc with user type diff right after a full slice, which gives the
        // "i/d" text expected below.
        ASSERT_EQ(create(ar, AR_SLICE_INC, AR_SLICE_DIFF), 0);

        // Changed just in the local copy; slice 1 in the archive stays undeleted, as the log lines
        // further down require.
        ar_slice_info deleted = stored(ar, 1);
        deleted.deleted = 1;
        // Built by hand and not stored in the archive: the text is made from the struct. Its id
        // shows that ids print in decimal, 0x1234 being 4660, and a missing user type prints as 0.
        ar_slice_info hidden = {};
        hidden.sid = 0x1234;
        hidden.type = AR_SLICE_DIFF;
        hidden.user_type = AR_SLICE_NONE;
        memcpy(hidden.uuid, uuid_of(0xF).data(), 16);
        // The form is type/user type:state:id:uuid. The state is c for the archive's current
        // slice, d for a deleted one and empty otherwise, which leaves two colons in a row.
        const struct {
            const char *name;
            ar_slice_info info;
            const char *want;
        } fmts[] = {
            {"none", ar_slice_info{}, "none"},
            {"finished", ar->last_slice, "f/f::1:101112131415161718191a1b1c1d1e1f"},
            {"current", ar->cur_slice, "i/d:c:2:202122232425262728292a2b2c2d2e2f"},
            {"deleted", deleted, "f/f:d:1:101112131415161718191a1b1c1d1e1f"},
            {"hidden, no user type", hidden, "d/0::4660:f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
        };
        for (const auto &f : fmts) {
            char buf[64];
            int n = ar_slice_fmt(buf, sizeof(buf), ar, &f.info);
            EXPECT_STREQ(buf, f.want) << f.name;
            EXPECT_EQ(n, int(strlen(f.want))) << f.name;
        }
        char tiny[5];
        // Five bytes hold four characters and the terminator. The result is the length written, 4,
        // and not the full length that snprintf would return, so a caller can add it to a position
        // in the buffer.
        EXPECT_EQ(ar_slice_fmt(tiny, sizeof(tiny), ar, &ar->last_slice), 4);
        EXPECT_STREQ(tiny, "f/f:");

        log_capture log;
        // Slice 2 is still open, so the state line has to show the chain before the replacement:
        // last 1, current 2, total 2. The request line shows the arguments as passed, and the
        // plain call passes no uuid and no time, hence the zeros.
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        const char *const lines[] = {
            "ar#7: create: last=f/f::1:101112131415161718191a1b1c1d1e1f "
            "current=i/d:c:2:202122232425262728292a2b2c2d2e2f total=2",
            "ar#7: create: unused=0 MB (0.00%) deallocated=0 MB (0.00%)",
            "ar#7: archive_slice_create(sid=3,type=inc,user_type=inc,features=0,"
            "uuid=00000000000000000000000000000000,ctime=0); archive_type=backup",
        };
        for (const char *l : lines)
            EXPECT_EQ(log.count(l, 2), 1u) << l;
        log.clear();
        ASSERT_EQ(archive_slice_finish(ar), 0);
        EXPECT_EQ(log.count("ar#7: archive_slice_finish(sid=3)", 2), 1u);
        EXPECT_EQ(log.count("ar#7: finish: unused=", 2), 1u);

        log.clear();
        // Shares are taken of the total: 6 of 8 MB is 75 % and 2 of 8 MB is 25 %. Shifting by 20
        // turns megabytes into bytes.
        ar_space_usage u = {};
        u.total = 8ull << 20;
        u.data = 6ull << 20;
        u.meta = 2ull << 20;
        ar_space_usage_log(ar, "export", &u);
        EXPECT_EQ(log.count("ar#7: export: archive size=8 MB, data=6 MB (75.00%), meta=2 MB (25.00%)", 2), 1u);
    });
}

}  // namespace

// ---- Whole archives -----------------------------------------------------------

namespace {

// Fixture for tests that open and close a whole archive in a memory store, so that slice state has
// to pass through what was written and is not kept in one struct across the steps.
class ArchiveSliceStore : public open_archive_fixture {
protected:
    // Overriding replaces the base version, so it has to be called by hand, and before the store
    // is opened.
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "slices");
    }

    // Reopens the case's archive in `mode`, with the type set when writable.
    archive *reopened(uint32_t mode) {
        // May be null, so the tests assert the result before using it. The type is set on each
        // writable open because creation needs it; a read-only archive cannot take the write.
        archive *ar = opened(mode);
        if (ar && mode != AR_MODE_READONLY) {
            EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        }
        return ar;
    }

    // Collects ids from the lowest upwards. An error ends the loop just as the end does and shows
    // up as a shorter list in the caller's comparison; the release after the loop covers both.
    static std::vector<uint32_t> listed(archive *ar, uint32_t flags) {
        ar_slice_list list = {};
        list.flags = flags;
        std::vector<uint32_t> sids;
        for (int r = ar_slice_list_start(ar, &list); r > 0; r = ar_slice_list_next(&list))
            sids.push_back(list.cur.sid);
        ar_slice_list_release(&list);
        return sids;
    }
};

// The first slice of a new archive commits it ("new") so that it is on
// storage; slices survive close and reopen through the header and the slice
// map.
TEST_F(ArchiveSliceStore, SlicesSurviveReopen) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        // Checked before the creation so that the cleared flag afterwards is known to come from
        // the first slice's commit.
        ASSERT_NE(ar->io.flags & AR_IO_UNLINK_ON_FINI, 0u);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        EXPECT_EQ(log_.count("commit: type=new: started"), 1u);
        EXPECT_EQ(ar->io.flags & AR_IO_UNLINK_ON_FINI, 0u) << "the archive is on storage now";
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);

        // A new archive object: the checks on last, current and next id show what the close had
        // written and the open read back.
        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(ar->last_slice.sid, 1u);
        EXPECT_TRUE(ar->last_slice.complete);
        EXPECT_EQ(ar->cur_slice.sid, 0u);
        EXPECT_EQ(ar->next_slice_id, 2u);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        // The chain goes on from the last slice read at open; slice 1 was not created in this
        // session.
        EXPECT_EQ(ar->cur_slice.last_full_sid, 1u);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(listed(ar, 0), (std::vector<uint32_t>{1, 2}));
        ar_slice_info s;
        ASSERT_EQ(archive_slice_query(ar, 2, &s), 1);
        EXPECT_EQ(s.type, AR_SLICE_INC);
        EXPECT_TRUE(s.complete);
        // Creation is refused because of the mode. The finish below answers AR_E_NOT_FOUND
        // instead, as there is no open slice, so callers cannot count on a read-only error from
        // it.
        EXPECT_EQ(archive_slice_create(ar, AR_SLICE_INC), AR_E_READ_ONLY);
        EXPECT_EQ(archive_slice_finish(ar), AR_E_NOT_FOUND);
        EXPECT_EQ(close(ar), 0);
    });
}

// A slice left open by an earlier open of the archive is finished, marked
// deleted and continued by the next creation.
TEST_F(ArchiveSliceStore, SliceLeftOpenIsReplaced) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        // Closing with an open slice succeeds and does not finish it, so the next open finds it as
        // the current slice.
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(ar->cur_slice.sid, 1u);
        EXPECT_TRUE(archive_slice_unfinished(ar));
        // The replacement rules are the same as within one session: an inc request over an
        // unfinished full slice gives a full slice that names the interrupted one, 1, as its last
        // full slice.
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        EXPECT_EQ(ar->cur_slice.sid, 2u);
        EXPECT_EQ(ar->cur_slice.type, AR_SLICE_FULL);
        EXPECT_EQ(ar->cur_slice.last_full_sid, 1u);
        EXPECT_EQ(ar->cur_slice_hdr_val32, 1u) << "the open run began with slice 1";
        EXPECT_TRUE(ar->last_slice.deleted);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        // The deleted mark and its count were saved too. A plain list skips slice 1, and it
        // appears again with the flag for deleted slices.
        EXPECT_EQ(ar->deleted_slice_cnt, 1u);
        EXPECT_EQ(listed(ar, 0), (std::vector<uint32_t>{2}));
        EXPECT_EQ(listed(ar, AR_SLICE_LIST_SHOW_DELETED), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(close(ar), 0);
    });
}

}  // namespace
