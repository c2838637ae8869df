// Item lists, version lists, link lists and batches: the list filter
// against a brute-force model over random histories, the named cases of the
// filter, the refused requests, and the batch container.
#include "content/archive_slice.h"
#include "content/item.h"
#include "core/archive.h"
#include "core/archive_lock.h"
#include "core/archive_maps.h"
#include "index/lsm_iter.h"
#include "index/lsm_name_map.h"
#include "support/archive_fixture.h"

#include <zepx/ar_error.h>
#include <zepx/ar_item.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The name borrows the string's bytes without a copy, so the string must outlive each use of the
// name. That is why the tests keep the string in a variable when a list holds on to the name.
ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }
// An empty name may have a null data pointer, which must not reach the string constructor together
// with a length.
std::string str(const ar_name &n) { return n.len ? std::string(n.data, n.len) : std::string(); }

// One name-map record as the list shows it (or as the map holds it).
struct rec {
    std::string name;
    // In a listed deletion this is the slice of the deletion, while id and complete come from the
    // last live version.
    uint32_t slice = 0;
    bool deleted = false;
    bool complete = false;
    uint64_t id = 0;
    // Compares all five fields, so a listing that shows the right name from the wrong version or
    // slice still fails.
    bool operator==(const rec &) const = default;
};

// Lets GoogleTest print a record in readable form when two listings differ.
std::ostream &operator<<(std::ostream &os, const rec &r) {
    return os << "{" << r.name << " @" << r.slice << (r.deleted ? " deleted" : "")
              << (r.complete ? " complete" : " incomplete") << " id=" << r.id << "}";
}

// Copies the name into a string, so the record stays valid after the list moves on or the info is
// freed.
rec from_info(const ar_item_info &i) { return {str(i.name), i.slice_id, bool(i.deleted), bool(i.complete), i.id}; }

// Every record of the name map in map order.
std::vector<rec> raw_records(archive *ar) {
    std::vector<rec> out;
    lsm_iter it;
    lsm_iter_init(ar->name_map, &it);
    // A zeroed key is the lowest bound, so the walk begins at the first entry of the name map.
    lsm_key first = {};
    for (int r = lsm_lookup_ge(&it, &first, nullptr); r > 0; r = lsm_lookup_next(&it)) {
        ar_item_info i;
        ar_item_info_init(&i);
        // The key and the value each fill a part of the info, so both calls are needed before it
        // is converted. This variant of the key function fills an info that is freed after every
        // record, unlike the one that borrows.
        EXPECT_EQ(lsm_key2item_info(&it.key, &i), 0);
        EXPECT_EQ(lsm_val2item_info(&it.val, &i), 0);
        out.push_back(from_info(i));
        ar_item_info_free(&i);
    }
    lsm_iter_release(&it);
    return out;
}

// A list request.
struct request {
    // The tests fill requests by position as start, parent, slice, start slice and flags, so the
    // order of these fields must stay as it is.
    std::string start, parent;
    // By default the listing is as of the newest slice. The start slice below matters for
    // show_changes, where it is the lower bound of the range.
    uint32_t slice_id = AR_SLICE_ID_END;
    uint32_t start_slice_id = 0;
    uint32_t flags = 0;
};

// The listing of a request: the start result (< 0, or 1 when anything was
// listed) and the records.
struct listing {
    int r = 0;
    std::vector<rec> recs;
};

listing list_all(archive *ar, const request &q) {
    // The list must be zeroed before its first start, because a list that still looks open is
    // refused.
    ar_item_list list = {};
    // Both names point into the request, which outlives the list in this function.
    list.start_name = nm(q.start);
    list.parent_name = nm(q.parent);
    list.slice_id = q.slice_id;
    list.start_slice_id = q.start_slice_id;
    list.flags = q.flags;
    listing out;
    int r = ar_item_list_start(ar, &list);
    // A successful start is noted as 0 for now and becomes 1 at the end if records came, which
    // gives the same three outcomes as the model.
    out.r = r < 0 ? r : 0;
    while (r > 0) {
        out.recs.push_back(from_info(list.cur));
        EXPECT_TRUE(ar_streams_find(&list.cur, 0)) << "a listed record carries its streams";
        // The current record was already copied above; moving on replaces it.
        r = ar_item_list_next(&list);
        if (r < 0)
            out.r = r;
    }
    // Released after a refused start as well. The check that follows expects no iterator to be
    // left in either case.
    ar_item_list_release(&list);
    EXPECT_EQ(list.it, nullptr);
    // An error in the middle of a listing keeps its code, even though some records were collected
    // before it.
    if (out.r == 0 && !out.recs.empty())
        out.r = 1;
    return out;
}

// ---- The brute-force model ------------------------------------------------------

// What the list shows of one name, from its records (newest first) in
// slices [full, slice] and the lower bound `lo` of the range: the newest
// record in [lo, slice]; an incomplete one only with show_incomplete, or in
// its place the newest older complete one with show_last_complete_version;
// a deletion in range, with show_deleted, as the last live version before
// it, flagged deleted and carrying the slice of the deletion.
std::optional<rec> model_name(const std::vector<rec> &chain, uint32_t lo, uint32_t flags) {
    // The three flags that decide about a single name. The range and the parent are handled by the
    // caller, model_list.
    const bool inc = flags & AR_ITEM_LIST_SHOW_INCOMPLETE;
    const bool del = flags & AR_ITEM_LIST_SHOW_DELETED;
    const bool last = flags & AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION;
    // The name as it was before the deletion at chain[j].
    std::function<std::optional<rec>(size_t)> deleted_view = [&](size_t j) -> std::optional<rec> {
        // A deletion is shown only on request and when the deletion itself lies in the range. The
        // live version it stands for may be older than the lower bound.
        if (!del || chain[j].slice < lo)
            return std::nullopt;
        for (size_t k = j + 1; k < chain.size(); k++) {
            // An older deletion takes over with its own slice. For a chain of deletions in 5 and 4
            // and a complete version in 3, the result is the version of 3 shown as deleted in 4.
            if (chain[k].deleted)
                return deleted_view(k);
            if (chain[k].complete || inc) {
                // The id and the completeness come from the live version, but the slice is that of
                // the marker. A version completed in 3 and deleted in 4 is shown as deleted,
                // complete, slice 4.
                rec out = chain[k];
                out.deleted = true;
                out.slice = chain[j].slice;
                return out;
            }
            // An incomplete version hides the name unless the caller asked for the last complete
            // version; in that case the search goes on to older records.
            if (!last)
                return std::nullopt;
        }
        return std::nullopt;
    };
    // Newest first: the decider is the first record, when it is in range.
    if (chain.empty() || chain[0].slice < lo)
        return std::nullopt;
    const size_t top = 0;
    const rec &t = chain[top];
    if (t.deleted)
        return deleted_view(top);
    // A complete version is shown under any flags, an incomplete one only with show_incomplete.
    if (t.complete || inc)
        return t;
    if (!last)
        return std::nullopt;
    // Looks for an older complete version in place of the incomplete newest one. In a chain of
    // incomplete 4, deleted 3 and complete 2, the deletion is met first, so version 2 appears just
    // as a deleted item and only with show_deleted.
    for (size_t j = top + 1; j < chain.size(); j++) {
        if (chain[j].deleted)
            return deleted_view(j);
        if (chain[j].complete)
            return chain[j];
    }
    return std::nullopt;
}

// The expected listing of `q` over the raw records, or the refusal.
listing model_list(archive *ar, const std::vector<rec> &raw, const request &q, uint32_t last_sid,
                   const std::map<uint32_t, uint32_t> &full_of) {
    // Works in three stages: refuse what the list must refuse, turn the requested slice into a
    // range of slices, then judge each name of the raw records by itself.
    listing out;
    uint32_t f = q.flags;
    bool plain = ar->features & AR_FEATURE_PLAIN_SORT;
    bool children = f & (AR_ITEM_LIST_SHOW_CHILDREN | AR_ITEM_LIST_SHOW_DIRECT_CHILDREN);
    // Refused are children in plain order, the last complete version together with incomplete ones
    // or changes, changes without a fixed or with a reversed range, a children parent without a
    // closing '/', and a start name that does not begin with the parent. An empty parent fits any
    // start name.
    if ((children && plain) ||
        ((f & AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION) &&
         (f & (AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_CHANGES))) ||
        ((f & AR_ITEM_LIST_SHOW_CHANGES) && (q.slice_id == AR_SLICE_ID_END || q.slice_id < q.start_slice_id)) ||
        (children && !q.parent.empty() && q.parent.back() != '/') ||
        (!q.start.empty() && q.start.compare(0, q.parent.size(), q.parent) != 0)) {
        out.r = AR_E_INVALID;
        return out;
    }
    uint32_t sid = q.slice_id == AR_SLICE_ID_END ? last_sid : q.slice_id;
    // Finds the newest known slice at or below the requested one and takes its full slice. With
    // slices 1 and 2 of full slice 1 and slice 3 full, a request for 2 lands on 2 and gives 1. A
    // request past the last slice lands on the last one.
    auto at = full_of.upper_bound(sid);
    // No slice lies at or below the requested one, as for slice 0.
    if (at == full_of.begin()) {
        out.r = AR_E_NOT_FOUND;
        return out;
    }
    uint32_t full = std::prev(at)->second;
    uint32_t lo = full;
    if (f & AR_ITEM_LIST_SHOW_CHANGES) {
        // Changes are looked up within one chain, so a start slice before the chain's full slice
        // is refused and not raised to it.
        if (q.start_slice_id < full) {
            out.r = AR_E_INVALID;
            return out;
        }
        lo = q.start_slice_id;
        // A list of changes implies incomplete and deleted records, whether or not the caller set
        // those flags.
        f |= AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_DELETED;
    }
    // A children listing without a start name begins at its parent. Without a children flag an
    // empty start name means the beginning of the map.
    ar_name start = nm(children && q.start.empty() ? q.parent : q.start);
    ar_name parent = nm(q.parent);
    // The raw records of one name lie next to each other, newest first. Each round takes one such
    // run, and i jumps to the end of it.
    for (size_t i = 0; i < raw.size();) {
        size_t j = i;
        std::vector<rec> chain;
        for (; j < raw.size() && raw[j].name == raw[i].name; j++) {
            // Records before the full slice belong to an older chain and are dropped. With the
            // newest slice requested there is no upper bound.
            if (raw[j].slice >= full && (q.slice_id == AR_SLICE_ID_END || raw[j].slice <= q.slice_id))
                chain.push_back(raw[j]);
        }
        ar_name n = nm(raw[i].name);
        i = j;
        // The order of the names depends on the archive's features, so the start name has to be
        // compared by the same rule that sorted the map.
        int c = plain ? ar_name_cmp_plain(&n, &start) : ar_paths_cmp(&n, &start);
        if (c < 0)
            continue;
        // The parent filters names only when one of the children flags is set; without them it
        // merely limits the start name above. The last argument restricts the match to direct
        // children.
        if (children && !ar_path_is_prefix(&parent, &n, f & AR_ITEM_LIST_SHOW_DIRECT_CHILDREN))
            continue;
        if (auto r = model_name(chain, lo, f))
            out.recs.push_back(*r);
    }
    out.r = out.recs.empty() ? 0 : 1;
    return out;
}

// ---- Fixture -----------------------------------------------------------------------

class ItemList : public archive_fixture {
protected:
    void with_archive(const std::function<void(archive *)> &fn, std::optional<uint64_t> features = std::nullopt) {
        with_maps(
            [&](archive *ar) {
                EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
                fn(ar);
                // Checked after each test body, so an item reference that a list, a batch or a
                // test forgot to give back fails here.
                EXPECT_EQ(ar->opened_items_cnt, 0u) << "every item was closed";
            },
            9, features);
    }

    static void next_slice(archive *ar, uint8_t type = AR_SLICE_INC) {
        // A slice id of 0 means that no slice was made yet, so the first call just creates one.
        // Later calls finish the current slice before they create the next, and the tests count on
        // the ids 1, 2, 3 and so on.
        if (ar->cur_slice.sid) {
            ASSERT_EQ(archive_slice_finish(ar), 0);
        }
        ASSERT_EQ(archive_slice_create(ar, type), 0);
    }

    // Opens `name` for writing (created when absent), completes it when
    // asked, closes it: the item id, or 0 after a failed expectation.
    static uint64_t put(archive *ar, const std::string &name, bool complete = true) {
        ar_name n = nm(name);
        ar_item *item = nullptr;
        EXPECT_EQ(archive_item_open(ar, &n, 1, AR_ITEM_CREATE | AR_ITEM_WRITE, &item), 0) << name;
        // The expectation above does not stop the function, so a failed open returns 0 here before
        // the null item is used.
        if (!item)
            return 0;
        // Without this step the version stays incomplete, even if the version before it was
        // complete. The tests of the incomplete flags are built on that.
        if (complete) {
            EXPECT_EQ(archive_item_complete(item), 0);
        }
        uint64_t id = item->info.id;
        EXPECT_EQ(archive_item_close(item), 0);
        return id;
    }

    static void del(archive *ar, const std::string &name) {
        ar_name n = nm(name);
        // The failure message carries the name, since many callers delete inside a loop.
        ASSERT_EQ(archive_item_del(ar, &n, 0), 0) << name;
    }

    // A deletion marker of `name` in the current slice, written directly:
    // also where no version of the chain shows the name.
    static void mark_deleted(archive *ar, const std::string &name) {
        ar_name n = nm(name);
        // The marker is written inside a transaction, which is finished with the result before
        // that result is checked, so a failure does not leave it open.
        ar_transaction_start(ar);
        int r = lsm_imap_add_deleted(ar, &n, ar->cur_slice.sid);
        ar_transaction_finish(ar, r);
        ASSERT_EQ(r, 0);
    }

    // Reduces a listing to its names for the tests in which just the selection and the order
    // matter.
    static std::vector<std::string> names(const listing &l) {
        std::vector<std::string> out;
        for (const rec &r : l.recs)
            out.push_back(r.name);
        return out;
    }
};

// ---- The filter against the model ---------------------------------------------------------

// A name's state in the history model.
struct name_state {
    // A name that was deleted or renamed away stays in the map with live set to false; a new full
    // slice drops the states altogether.
    bool live = false;
    bool complete = false;
    uint64_t id = 0;
    uint32_t slice = 0;   // of its newest record
};

// Random histories of creates, changes, incomplete versions, renames, links
// and deletions (of single items and of subtrees) over full and incremental
// slices; after each history every
// flag combination is listed as of every slice (and beyond the last), from
// several start and parent names, and compared with the model over the raw
// records. Listings without flags are also compared with the snapshot of the
// history model at the end of each slice, and archive_item_exists with it.
class ItemListModel : public ItemList, public ::testing::WithParamInterface<bool> {};

TEST_P(ItemListModel, FilterMatchesModel) {
    const bool plain = GetParam();
    // The names are chosen for the corners of the order: upper and lower case pairs, siblings that
    // share a prefix such as d1/x and d1/xy, a '/' behind a backslash, and names whose parent
    // directory has no item.
    const std::vector<std::string> pool = {
        "d0",     "d0/a",   "d0/A",   "d0/b",     "d0/s",   "d0/s/f1", "d0/s/f2", "d0/s/t/g", "d0/q\\/r",
        "d0/z",   "d1",     "d1/x",   "d1/x/y",   "d1/xy",  "e",       "E",       "e0",       "top",
        "d0/s/t", "d1/x/z", "zz/a/b", "zz/a/b/c", "zz/a0",
    };
    // "nothing/" matches no name, and "d0" without a closing '/' must be refused as soon as a
    // children flag is set.
    const std::vector<std::string> parents = {"", "d0/", "d0/s/", "d1/", "d1/x/", "zz/", "zz/a/", "nothing/", "d0"};
    // Each seed builds a new archive with its own history; the trace names the seed, so that a
    // failure can be repeated.
    for (uint32_t seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        with_archive(
            [&](archive *ar) {
                std::mt19937 rng(seed);
                auto pick = [&](size_t n) { return size_t(rng() % n); };
                std::map<std::string, name_state> state;
                // Filled at the end of every slice and looked up by slice id later, when the whole
                // history has been written.
                std::map<uint32_t, std::map<std::string, uint64_t>> snapshots;  // complete live names per slice
                std::map<uint32_t, uint32_t> full_of;                            // slice -> its full slice
                const uint32_t slices = 12;
                std::map<std::string, int> done;  // operations that changed the archive, by kind
                for (uint32_t s = 1; s <= slices; s++) {
                    // The first slice has to be full, because a chain starts with one. Each later
                    // slice is full with a chance of one in four, so several chains arise.
                    bool full = s == 1 || pick(4) == 0;
                    next_slice(ar, full ? AR_SLICE_FULL : AR_SLICE_INC);
                    uint32_t cur = ar->cur_slice.sid;
                    ASSERT_EQ(cur, s);
                    full_of[cur] = ar->cur_slice.last_full_sid;
                    if (full)
                        state.clear();  // a full slice starts a new chain
                    // The set is made anew for each slice. From the next slice on, the names of
                    // one item are changed separately again and get versions of their own.
                    std::set<std::string> frozen;  // linked in this slice: left alone
                    for (int op = 0; op < 40; op++) {
                        const std::string &name = pool[pick(pool.size())];
                        size_t kind = pick(7);
                        // The choice of the kind comes before this check, so that a skipped
                        // operation still uses up its random number.
                        if (frozen.count(name) && kind != 4)
                            continue;  // (a linked name may still be deleted)
                        // References into a std::map survive insertions. The rename and link cases
                        // rely on this when they look up a second name while st is still in use.
                        name_state &st = state[name];
                        switch (kind) {
                        case 0:
                        case 1: {  // create or change, complete or left incomplete
                            // Two of three versions are completed. Reopening a complete name
                            // without completing it makes its newest version incomplete, which the
                            // new state below records.
                            bool complete = pick(3) != 0;
                            uint64_t id = put(ar, name, complete);
                            ASSERT_NE(id, 0u);
                            if (st.live) {
                                EXPECT_EQ(id, st.id) << "a change keeps the item id";
                            }
                            done[st.live ? "change" : "create"]++;
                            if (!complete)
                                done["incomplete"]++;
                            st = {true, complete, id, cur};
                            break;
                        }
                        case 2: {  // rename a complete item
                            const std::string &to = pool[pick(pool.size())];
                            name_state &dst = state[to];
                            // The source has to be live and complete. The target must not be the
                            // source, not be linked in this slice, and not be a live name already
                            // written in this slice; a live target from an older slice may be
                            // replaced.
                            if (!st.live || !st.complete || to == name || frozen.count(to) ||
                                (dst.live && dst.slice == cur))
                                break;
                            ar_name n = nm(to), o = nm(name);
                            // The new name comes first and the old name second, as in the link
                            // call below.
                            ASSERT_EQ(archive_item_rename(ar, &n, &o), 0) << name << " -> " << to;
                            // The item keeps its id under the new name, and the old name counts as
                            // deleted in this slice.
                            dst = {true, true, st.id, cur};
                            st = {false, false, 0, cur};
                            done["rename"]++;
                            break;
                        }
                        case 3: {  // link
                            const std::string &to = pool[pick(pool.size())];
                            name_state &dst = state[to];
                            if (!st.live || to == name || frozen.count(to) || (dst.live && dst.slice == cur))
                                break;
                            ar_name n = nm(to), o = nm(name);
                            ASSERT_EQ(archive_item_link(ar, &n, &o), 0) << name << " => " << to;
                            // The link shares the id and the completeness of its source, so an
                            // incomplete item may be linked too. Both names are then frozen for
                            // the rest of the slice.
                            dst = {true, st.complete, st.id, cur};
                            frozen.insert(name);
                            frozen.insert(to);
                            done["link"]++;
                            break;
                        }
                        case 4:
                        case 5: {  // delete, with the items below it when recursive
                            // On a plain-sorted archive kind 5 falls back to a single deletion,
                            // since the names below a directory can be listed only in path order.
                            bool recursive = kind == 5 && !plain;
                            if (!st.live)
                                break;
                            ar_name n = nm(name);
                            ASSERT_EQ(archive_item_del(ar, &n, recursive), 0) << name;
                            st = {false, false, 0, cur};
                            done[recursive ? "recursive delete" : "delete"]++;
                            if (recursive) {
                                // The '/' is part of the compared text, so deleting d1/x takes
                                // d1/x/y and d1/x/z along but leaves d1/xy.
                                for (auto &[child, cst] : state)
                                    if (child.compare(0, name.size() + 1, name + "/") == 0)
                                        cst = {false, false, 0, cur};
                            }
                            break;
                        }
                        default: {  // complete an incomplete version
                            if (!st.live || st.complete)
                                break;
                            // Completing an item left open by an older slice writes a new version
                            // in the current one and keeps the id, hence the new slice in the
                            // state.
                            EXPECT_EQ(put(ar, name, true), st.id);
                            st.complete = true;
                            st.slice = cur;
                            break;
                        }
                        }
                    }
                    auto &snap = snapshots[cur];
                    // Deleted and incomplete names stay out, because a listing without flags does
                    // not show them.
                    for (const auto &[n, st] : state)
                        if (st.live && st.complete)
                            snap[n] = st.id;
                    // The last slice is left open, so that the lists are also checked against a
                    // slice still being written.
                    if (s < slices) {
                        ASSERT_EQ(archive_slice_finish(ar), 0);
                    }
                }
                // The last slice stays current.
                for (const char *k : {"create", "change", "incomplete", "rename", "link", "delete"})
                    EXPECT_GE(done[k], 5) << k;
                // Recursive deletions do not occur in plain order, so the minimum is asked for in
                // path order alone.
                if (!plain) {
                    EXPECT_GE(done["recursive delete"], 3);
                }

                // Read once after the history is complete. The model works on these records and
                // not on the tracked states, so the filter is checked apart from the write
                // operations.
                const std::vector<rec> raw = raw_records(ar);
                uint32_t last = ar_slice_last_id(ar);
                std::vector<uint32_t> sids;
                // With 12 slices this gives 1 to 14 and the marker for the newest slice. The two
                // ids past the end must behave like the last slice.
                for (uint32_t s = 1; s <= last + 2; s++)
                    sids.push_back(s);
                sids.push_back(AR_SLICE_ID_END);
                size_t listed = 0;
                for (uint32_t sid : sids) {
                    // Requests for 13, 14 and the newest slice are all answered with the snapshot
                    // of slice 12.
                    uint32_t as_of = std::min(sid, last);
                    // Without flags: the snapshot of the history model.
                    {
                        listing l = list_all(ar, request{"", "", sid});
                        std::map<std::string, uint64_t> got;
                        for (const rec &r : l.recs)
                            got[r.name] = r.id;
                        EXPECT_EQ(got, snapshots[as_of]) << "as of slice " << sid;
                        for (const std::string &n : pool) {
                            ar_name name = nm(n);
                            // The existence check follows the same rule as the listing without
                            // flags: an incomplete newest version or a deletion gives 0.
                            EXPECT_EQ(archive_item_exists(ar, &name, sid), snapshots[as_of].count(n) ? 1 : 0)
                                << n << " as of " << sid;
                        }
                    }
                    // The 64 values are all combinations of the six list flags, contradictory ones
                    // included, for which the model expects a refusal.
                    for (uint32_t flags = 0; flags < 64; flags++) {
                        for (int v = 0; v < 4; v++) {
                            request q;
                            q.slice_id = sid;
                            q.flags = flags;
                            q.parent = parents[pick(parents.size())];
                            if (pick(2))
                                q.start = pool[pick(pool.size())];
                            if (v == 0)
                                q.start.clear();
                            // Just v = 1 can get here with a start name. Placing the parent in
                            // front, as in d0/ and top giving d0/top, keeps the start inside the
                            // parent, while v = 2 and 3 often leave it outside and so reach the
                            // refusal.
                            if (v < 2 && !q.parent.empty() && !q.start.empty())
                                q.start = q.parent + q.start;
                            // Draws a start slice from one below the full slice up to the
                            // requested slice. For full slice 5 and request 7 the draw of 0 to 3
                            // gives 4 to 7, and 4 has to be refused for a list of changes.
                            if (sid != AR_SLICE_ID_END)
                                q.start_slice_id = full_of[as_of] + uint32_t(pick(sid - full_of[as_of] + 2)) - 1;
                            SCOPED_TRACE("start=\"" + q.start + "\" parent=\"" + q.parent + "\" slice=" +
                                         std::to_string(sid) + " start_slice=" + std::to_string(q.start_slice_id) +
                                         " flags=" + std::to_string(flags));
                            listing want = model_list(ar, raw, q, last, full_of);
                            listing got = list_all(ar, q);
                            // The outcome is compared before the records, so a wrong refusal is
                            // reported as such and not as a missing record.
                            ASSERT_EQ(got.r, want.r);
                            ASSERT_EQ(got.recs, want.recs);
                            listed += got.recs.size();
                        }
                    }
                }
                // Guards against a history so thin that model and list agree on empty results.
                EXPECT_GT(listed, 1000u) << "the histories list something";

                // Version lists: the name's records in [0, slice], newest first.
                for (const std::string &n : pool) {
                    // The raw records are in map order, so those of one name are already newest
                    // first, as the version list has to deliver them.
                    std::vector<rec> of_name;
                    for (const rec &r : raw)
                        if (r.name == n)
                            of_name.push_back(r);
                    // Slice 0 stands for no upper bound here. Unlike the filter, the version list
                    // does not stop at a full slice, so versions of older chains are expected too.
                    for (uint32_t sid = 0; sid <= last; sid++) {
                        for (uint32_t flags = 0; flags < 4; flags++) {
                            std::vector<rec> want, got;
                            // The two flags work independently: a marker depends on show_deleted
                            // alone, even when it is not complete, and a live version on its
                            // completeness or show_incomplete.
                            for (const rec &r : of_name)
                                if ((sid == 0 || r.slice <= sid) &&
                                    (!r.deleted || (flags & AR_ITEM_VERSIONS_SHOW_DELETED)) &&
                                    (r.complete || r.deleted || (flags & AR_ITEM_VERSIONS_SHOW_INCOMPLETE)))
                                    want.push_back(r);
                            ar_item_list_versions vl = {};
                            vl.name = nm(n);
                            vl.slice_id = sid;
                            vl.flags = flags;
                            int r = ar_item_list_versions_start(ar, &vl);
                            for (; r > 0; r = ar_item_list_versions_next(&vl))
                                got.push_back(from_info(vl.cur));
                            // The loop ends on 0 and on an error alike; this check tells the two
                            // apart.
                            EXPECT_EQ(r, 0);
                            ar_item_list_versions_release(&vl);
                            ASSERT_EQ(got, want) << n << " slice " << sid << " flags " << flags;
                        }
                    }
                }

                // Link lists: the names whose visible version as of the slice
                // bears the item, each from its version's slice.
                std::set<uint64_t> ids;
                // Markers are left out, since they do not carry the id of the item they hide.
                for (const rec &r : raw)
                    if (!r.deleted)
                        ids.insert(r.id);
                for (uint32_t sid = 1; sid <= last; sid++) {
                    std::map<uint64_t, std::set<std::pair<std::string, uint32_t>>> want;
                    for (size_t i = 0; i < raw.size(); i++) {
                        // Starts work at the first record of each name and skips the others; the
                        // inner loop walks through the rest of the run.
                        if (i && raw[i].name == raw[i - 1].name)
                            continue;
                        for (size_t j = i; j < raw.size() && raw[j].name == raw[i].name; j++) {
                            // Records newer than the slice, or older than its full slice, are
                            // passed over. The first one left decides for the name: a live record
                            // adds it to its item, a marker adds nothing, and the break ends the
                            // search either way.
                            if (raw[j].slice > sid || raw[j].slice < full_of[sid])
                                continue;
                            if (!raw[j].deleted)
                                want[raw[j].id].insert({raw[j].name, raw[j].slice});
                            break;
                        }
                    }
                    for (uint64_t id : ids) {
                        std::set<std::pair<std::string, uint32_t>> got;
                        ar_item_link_list ll = {};
                        int r = ar_item_link_list_start(ar, id, sid, &ll);
                        for (; r > 0; r = ar_item_link_list_next(&ll)) {
                            EXPECT_EQ(ll.cur.id, id);
                            // The insertion fails for a pair that is already there, so a name
                            // listed twice is caught, which comparing the sets alone would miss.
                            EXPECT_TRUE(got.insert({str(ll.cur.name), ll.entry_slice_id}).second) << "listed twice";
                        }
                        EXPECT_EQ(r, 0);
                        ar_item_link_list_release(&ll);
                        // An id without a visible name as of this slice gets an empty set, so the
                        // list must end at once for it.
                        ASSERT_EQ(got, want[id]) << "item " << id << " as of slice " << sid;
                    }
                }
            },
            plain ? std::optional<uint64_t>(AR_FEATURE_SLICE_DATA_SIZE | AR_FEATURE_PLAIN_SORT) : std::nullopt);
    }
}

// The parameter chooses the order of the names: false for path order, true for an archive with
// plain sorting.
INSTANTIATE_TEST_SUITE_P(Orders, ItemListModel, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "plain" : "path"; });

// ---- Named cases of the filter ------------------------------------------------------------

// Created in 2, changed in 3 and left incomplete: as of 3 it is not listed
// without flags, listed as its slice-3 record with show_incomplete and as
// its slice-2 record with show_last_complete_version.
TEST_F(ItemList, IncompleteNewestVersion) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        // An unrelated name in the full slice, so that "a" first appears in slice 2 as described
        // above.
        put(ar, "other");
        next_slice(ar);
        uint64_t id = put(ar, "a");
        next_slice(ar);
        // The unchanged id shows that the unfinished change is a new version of the same item and
        // not a new item.
        EXPECT_EQ(put(ar, "a", false), id);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        const struct {
            uint32_t flags;
            std::vector<rec> want;
        } cases[] = {
            {0, {}},
            {AR_ITEM_LIST_SHOW_INCOMPLETE, {{"a", 3, false, false, id}}},
            {AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION, {{"a", 2, false, true, id}}},
            {AR_ITEM_LIST_SHOW_DELETED, {}},
        };
        for (const auto &c : cases) {
            // A start name is where the listing begins and not a filter, so "other" follows "a" in
            // the results. The loop below picks out the records of "a".
            listing l = list_all(ar, request{"a", "", 3, 0, c.flags});
            std::vector<rec> got;
            for (const rec &r : l.recs)
                if (r.name == "a")
                    got.push_back(r);
            EXPECT_EQ(got, c.want) << "flags " << c.flags;
        }
        ar_name a = nm("a");
        // As of slice 2 the unfinished version does not exist yet, so the complete one counts.
        EXPECT_EQ(archive_item_exists(ar, &a, 2), 1);
        EXPECT_EQ(archive_item_exists(ar, &a, 3), 0) << "an incomplete newest version does not exist";
    });
}

// Deleted in 4 of a chain whose full slice is 2: with show_deleted, shown as
// its last live version with the deleted flag and slice id 4; a name
// deleted without an older version of the chain is not shown; a listing
// as of 5 after a new full slice 5 sees none of it.
TEST_F(ItemList, DeletedInRange) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        put(ar, "a");  // slice 1: another chain
        put(ar, "gone");
        next_slice(ar, AR_SLICE_FULL);
        // The full slice 2 starts a new chain, in which "a" is written again. The version of slice
        // 1 plays no part in the listings below.
        uint64_t a = put(ar, "a");
        next_slice(ar);
        EXPECT_EQ(put(ar, "a"), a);
        // Created in slice 3, so the slice of the deletion is newer than any live record of "b";
        // like "a" it must be shown with slice 4.
        uint64_t b = put(ar, "b");
        next_slice(ar);
        del(ar, "a");
        del(ar, "b");
        mark_deleted(ar, "gone");  // live in slice 1 only: another chain
        ASSERT_EQ(archive_slice_finish(ar), 0);

        listing plain = list_all(ar, request{"", "", 4});
        EXPECT_TRUE(plain.recs.empty()) << ::testing::PrintToString(plain.recs);
        listing del = list_all(ar, request{"", "", 4, 0, AR_ITEM_LIST_SHOW_DELETED});
        // "gone" is missing although it has a marker in slice 4: its only live version lies in the
        // chain before, so there is nothing to show as deleted.
        EXPECT_EQ(del.recs, (std::vector<rec>{{"a", 4, true, true, a}, {"b", 4, true, true, b}}));
        // As of slice 3 the deletions have not happened yet, so the same flag leaves both names
        // live with their slice 3 records.
        listing before = list_all(ar, request{"", "", 3, 0, AR_ITEM_LIST_SHOW_DELETED});
        EXPECT_EQ(before.recs, (std::vector<rec>{{"a", 3, false, true, a}, {"b", 3, false, true, b}}));
    });
}

// show_changes from slice 3 as of 5 lists the names whose newest record lies
// in slices 3 to 5, incomplete and deleted ones included; a start slice
// below the chain's full slice is refused.
TEST_F(ItemList, ChangesBetweenSlices) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        uint64_t old = put(ar, "old");
        uint64_t gone = put(ar, "del");
        put(ar, "kept");
        next_slice(ar);
        put(ar, "two");
        next_slice(ar);
        // Left incomplete on purpose. It must be listed although the request does not set
        // show_incomplete.
        uint64_t three = put(ar, "three", false);
        next_slice(ar);
        del(ar, "del");
        next_slice(ar);
        EXPECT_EQ(put(ar, "old"), old);
        ASSERT_EQ(archive_slice_finish(ar), 0);

        // "kept" and "two" are left out, as their newest records lie in slices 1 and 2. "del" is
        // shown with the slice of its deletion, 4, and the id it had in slice 1.
        listing l = list_all(ar, request{"", "", 5, 3, AR_ITEM_LIST_SHOW_CHANGES});
        EXPECT_EQ(l.recs, (std::vector<rec>{{"del", 4, true, true, gone},
                                            {"old", 5, false, true, old},
                                            {"three", 3, false, false, three}}));
        EXPECT_EQ(list_all(ar, request{"", "", 5, 0, AR_ITEM_LIST_SHOW_CHANGES}).r, AR_E_INVALID)
            << "slice 0 lies before the chain's full slice 1";
        // The full slice itself is the lowest start allowed. The five names are del, kept, old,
        // three and two.
        EXPECT_EQ(list_all(ar, request{"", "", 5, 1, AR_ITEM_LIST_SHOW_CHANGES}).recs.size(), 5u)
            << "from the full slice on: every name";
    });
}

// A parent "a/" with show_direct_children lists a/x and a/y and ends at
// a/x/1; show_children lists the whole subtree and ends before "b".
TEST_F(ItemList, ChildrenEndAtTheSubtree) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        // "a0" and "b" check the borders: the first shares the leading byte of the parent without
        // lying below it, the second belongs to another directory.
        for (const char *n : {"a", "a/x", "a/y", "a/x/1", "a/x/2/3", "a0", "b", "b/x"})
            put(ar, n);
        EXPECT_EQ(names(list_all(ar, request{"", "a/", AR_SLICE_ID_END, 0, AR_ITEM_LIST_SHOW_DIRECT_CHILDREN})),
                  (std::vector<std::string>{"a/x", "a/y"}));
        // All names of one level come before those of the next, so a/y stands before a/x/1. The
        // parent "a" itself is not part of its children.
        EXPECT_EQ(names(list_all(ar, request{"", "a/", AR_SLICE_ID_END, 0, AR_ITEM_LIST_SHOW_CHILDREN})),
                  (std::vector<std::string>{"a/x", "a/y", "a/x/1", "a/x/2/3"}));
        // Starting at a/y leaves out a/x but not what lies below it, because the deeper names come
        // later in path order.
        EXPECT_EQ(names(list_all(ar, request{"a/y", "a/", AR_SLICE_ID_END, 0, AR_ITEM_LIST_SHOW_CHILDREN})),
                  (std::vector<std::string>{"a/y", "a/x/1", "a/x/2/3"}))
            << "from a start name inside the parent";
        EXPECT_EQ(names(list_all(ar, request{"", "", AR_SLICE_ID_END, 0, 0})),
                  (std::vector<std::string>{"a", "a0", "b", "a/x", "a/y", "a/x/1", "a/x/2/3", "b/x"}))
            << "path order";
    });
}

// A list stays open while items change: every name of slice 1 is listed
// once while each listed name gets a new version, a deletion marker or a
// new neighbour in slice 2.
TEST_F(ItemList, ListStaysOpenWhileItemsChange) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        std::vector<std::string> all;
        for (int i = 0; i < 300; i++) {
            // The numbers run from 1000 to 1299 and so have equal length, which makes the order of
            // creation the sorted order as well.
            all.push_back("d/n" + std::to_string(1000 + i));
            put(ar, all.back());
        }
        next_slice(ar);
        // The first pass lists slice 1 and changes items on the way; the second lists the newest
        // state and checks what the first one left behind.
        for (uint32_t sid : {1u, AR_SLICE_ID_END}) {
            SCOPED_TRACE(sid);
            ar_item_list list = {};
            // The list borrows this string, so it has to live until the list is released.
            std::string parent = "d/";
            list.parent_name = nm(parent);
            list.slice_id = sid;
            // The second pass also asks for deleted items, so the names deleted in the first pass
            // still count among the 400.
            list.flags = AR_ITEM_LIST_SHOW_CHILDREN | (sid == 1 ? 0 : AR_ITEM_LIST_SHOW_DELETED);
            std::vector<std::string> got;
            int i = 0;
            for (int r = ar_item_list_start(ar, &list); r > 0; r = ar_item_list_next(&list), i++) {
                // The name is copied before the change, because it is still needed while the
                // archive is modified and the list moves on.
                std::string n = str(list.cur.name);
                got.push_back(n);
                if (sid != 1)
                    continue;
                // Each kind of change hits 100 of the 300 names. The new neighbours belong to
                // slice 2, so the pass as of slice 1 must not list them, although they are
                // inserted right in front of its cursor.
                switch (i % 3) {
                case 0: put(ar, n); break;
                case 1: del(ar, n); break;
                default: put(ar, n + "x"); break;  // sorts right after n
                }
            }
            ar_item_list_release(&list);
            if (sid == 1) {
                EXPECT_EQ(got, all);
            } else {
                EXPECT_EQ(got.size(), 400u) << "300 names and 100 new neighbours";
                EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
            }
        }
    });
}

// ---- Version lists ------------------------------------------------------------------------------

TEST_F(ItemList, VersionList) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        uint64_t id = put(ar, "v");
        next_slice(ar);
        put(ar, "v", false);
        next_slice(ar);
        put(ar, "v");
        next_slice(ar);
        del(ar, "v");
        next_slice(ar);
        // After the deletion in slice 4 the same name is a new item, so it gets an id of its own.
        uint64_t id2 = put(ar, "v");
        // Neighbours on both sides of "v" in the map, to show that the list stays with the one
        // name.
        put(ar, "v0");
        put(ar, "u");
        auto versions = [&](uint32_t sid, uint32_t flags) {
            ar_item_list_versions list = {};
            std::string n = "v";
            list.name = nm(n);
            list.slice_id = sid;
            list.flags = flags;
            std::vector<std::pair<uint32_t, char>> out;
            int r = ar_item_list_versions_start(ar, &list);
            while (r > 0) {
                EXPECT_EQ(str(list.cur.name), "v");
                out.emplace_back(list.cur.slice_id, list.cur.deleted ? 'd' : list.cur.complete ? 'c' : 'i');
                // A marker carries the id 0, the version of slice 5 the new item's id, and the
                // older versions the first id.
                EXPECT_EQ(list.cur.id, list.cur.deleted ? 0 : list.cur.slice_id == 5 ? id2 : id);
                r = ar_item_list_versions_next(&list);
            }
            EXPECT_EQ(r, 0);
            ar_item_list_versions_release(&list);
            return out;
        };
        using v = std::vector<std::pair<uint32_t, char>>;
        EXPECT_EQ(versions(0, 0), (v{{5, 'c'}, {3, 'c'}, {1, 'c'}})) << "all complete versions, newest first";
        // With both flags every slice appears once, which shows the whole history of the name.
        EXPECT_EQ(versions(0, AR_ITEM_VERSIONS_SHOW_DELETED | AR_ITEM_VERSIONS_SHOW_INCOMPLETE),
                  (v{{5, 'c'}, {4, 'd'}, {3, 'c'}, {2, 'i'}, {1, 'c'}}));
        EXPECT_EQ(versions(3, AR_ITEM_VERSIONS_SHOW_INCOMPLETE), (v{{3, 'c'}, {2, 'i'}, {1, 'c'}}));
        // The marker of slice 4 is left out, but it does not hide the older versions as it would
        // in an item list.
        EXPECT_EQ(versions(4, 0), (v{{3, 'c'}, {1, 'c'}}));
        ar_item_list_versions list = {};
        std::string absent = "w";
        list.name = nm(absent);
        // A name without versions gives 0 and leaves no iterator behind, so the same list can be
        // started again without a release.
        EXPECT_EQ(ar_item_list_versions_start(ar, &list), 0);
        EXPECT_EQ(list.it, nullptr);
        list.name = {};
        EXPECT_EQ(ar_item_list_versions_start(ar, &list), AR_E_INVALID) << "an empty name";
    });
}

// ---- Link lists -----------------------------------------------------------------------------------

// Each name that bears the item as of the slice is listed once, from the
// entry of the slice in which its visible version was written.
TEST_F(ItemList, LinkList) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        uint64_t id = put(ar, "a");
        ar_name a = nm("a"), b = nm("b"), c = nm("c"), d = nm("d");
        // The new name comes first: "b" becomes a second name of the item behind "a".
        ASSERT_EQ(archive_item_link(ar, &b, &a), 0);
        next_slice(ar);
        // Just the entry of "a" moves to slice 2. The name "b" keeps showing its version of slice
        // 1, so the list has to take entries from different slices.
        EXPECT_EQ(put(ar, "a"), id);  // a new version of "a" in 2
        ASSERT_EQ(archive_item_link(ar, &c, &b), 0);
        next_slice(ar);
        // "d" takes the place of "c", so as of slice 3 the item loses one name and gains another.
        ASSERT_EQ(archive_item_rename(ar, &d, &c), 0);
        put(ar, "x");
        auto linked = [&](uint32_t sid) {
            std::vector<std::pair<std::string, uint32_t>> out;
            ar_item_link_list list = {};
            int r = ar_item_link_list_start(ar, id, sid, &list);
            while (r > 0) {
                EXPECT_EQ(list.cur.id, id);
                // The record shown must come from the same slice as the link entry that led to it.
                EXPECT_EQ(list.cur.slice_id, list.entry_slice_id);
                out.emplace_back(str(list.cur.name), list.entry_slice_id);
                r = ar_item_link_list_next(&list);
            }
            EXPECT_EQ(r, 0);
            ar_item_link_list_release(&list);
            // Sorted by name first, so that the expectations do not depend on the order of the
            // link entries.
            std::sort(out.begin(), out.end());
            return out;
        };
        using v = std::vector<std::pair<std::string, uint32_t>>;
        EXPECT_EQ(linked(1), (v{{"a", 1}, {"b", 1}}));
        EXPECT_EQ(linked(2), (v{{"a", 2}, {"b", 1}, {"c", 2}}));
        // "c" is still listed as of slice 2 but no longer here, where the rename has replaced it
        // by "d".
        EXPECT_EQ(linked(3), (v{{"a", 2}, {"b", 1}, {"d", 3}}));
        EXPECT_EQ(linked(AR_SLICE_ID_END), (v{{"a", 2}, {"b", 1}, {"d", 3}}));
        ar_item_link_list list = {};
        // An id that no item bears gives an empty list and no iterator.
        EXPECT_EQ(ar_item_link_list_start(ar, id + 100, AR_SLICE_ID_END, &list), 0);
        EXPECT_EQ(list.it, nullptr);
    });
}

// ---- Refused requests -------------------------------------------------------------------------------

// Host-filled request fields that cannot be listed give -5099 (not a fatal
// check), and the list holds nothing afterwards.
TEST_F(ItemList, RefusedRequests) {
    const struct {
        // The name of the case goes into the failure trace; the flag at the end selects an archive
        // with plain sorting.
        const char *case_name;
        request q;
        bool plain;
    } cases[] = {
        {"show_changes with the newest slice", {"", "", AR_SLICE_ID_END, 1, AR_ITEM_LIST_SHOW_CHANGES}, false},
        {"show_changes with slice_id below start_slice_id", {"", "", 1, 2, AR_ITEM_LIST_SHOW_CHANGES}, false},
        {"show_changes below the chain's full slice", {"", "", 3, 1, AR_ITEM_LIST_SHOW_CHANGES}, false},
        {"show_changes with show_last_complete_version",
         {"", "", 2, 2, AR_ITEM_LIST_SHOW_CHANGES | AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION}, false},
        {"show_last_complete_version with show_incomplete",
         {"", "", 2, 0, AR_ITEM_LIST_SHOW_INCOMPLETE | AR_ITEM_LIST_SHOW_LAST_COMPLETE_VERSION}, false},
        {"a parent name without '/'", {"", "d", 2, 0, AR_ITEM_LIST_SHOW_CHILDREN}, false},
        {"a direct-children parent without '/'", {"", "d", 2, 0, AR_ITEM_LIST_SHOW_DIRECT_CHILDREN}, false},
        {"a start name outside the parent", {"e/x", "d/", 2, 0, AR_ITEM_LIST_SHOW_CHILDREN}, false},
        {"unknown flags", {"", "", 2, 0, 0x40}, false},
        {"children on a plain-sorted archive", {"", "d/", 2, 0, AR_ITEM_LIST_SHOW_CHILDREN}, true},
    };
    // Every case gets a fresh archive, because the order of the names is fixed by the features it
    // is created with.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.case_name);
        with_archive(
            [&](archive *ar) {
                next_slice(ar, AR_SLICE_FULL);
                put(ar, "d/x");
                // A second full slice, so the chain of slice 3 starts at 2. A list of changes from
                // 1 to 3 is then refused, although both slices exist.
                next_slice(ar, AR_SLICE_FULL);
                put(ar, "d/y");
                next_slice(ar);
                put(ar, "d/z");
                EXPECT_EQ(list_all(ar, c.q).r, AR_E_INVALID);
            },
            c.plain ? std::optional<uint64_t>(AR_FEATURE_SLICE_DATA_SIZE | AR_FEATURE_PLAIN_SORT) : std::nullopt);
    }
}

// A list still open (on this archive or another one) is not started again;
// its cursor stays usable and is released by its owner.
TEST_F(ItemList, OpenListIsNotRestarted) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        put(ar, "a");
        // A second archive beside the first, in the same coroutine.
        archive *other = archive_alloc();
        ASSERT_NE(other, nullptr);
        // The second archive is set up by hand with the fields and maps the list needs, since the
        // fixture provides just one.
        other->io.mode = AR_MODE_APPEND;
        other->io.nr = other->file_id = 10;
        archive_maps_create(other);
        EXPECT_EQ(archive_set_meta(other, AR_META_TYPE, "backup"), 0);
        next_slice(other, AR_SLICE_FULL);
        put(other, "o1");
        put(other, "o2");
        ar_item_list list = {};
        list.slice_id = AR_SLICE_ID_END;
        ASSERT_EQ(ar_item_list_start(other, &list), 1);
        // The check looks at the list and not at the archive it is started on, so both attempts
        // are refused in the same way.
        EXPECT_EQ(ar_item_list_start(ar, &list), AR_E_INVALID) << "open on another archive";
        EXPECT_EQ(ar_item_list_start(other, &list), AR_E_INVALID) << "open on the same archive";
        // The refused starts must leave the current record and the position alone; the next step
        // then reaches "o2" as usual.
        EXPECT_EQ(str(list.cur.name), "o1");
        EXPECT_EQ(ar_item_list_next(&list), 1);
        EXPECT_EQ(str(list.cur.name), "o2");
        ar_item_list_release(&list);
        EXPECT_EQ(ar_item_list_start(ar, &list), 1) << "released: may start again";
        // Slice 0 does not exist, yet the answer is the refusal for an open list: that check comes
        // before the slice is looked up. After the release the same request gives "not found".
        list.slice_id = 0;
        EXPECT_EQ(ar_item_list_start(ar, &list), AR_E_INVALID) << "still open";
        ar_item_list_release(&list);
        EXPECT_EQ(ar_item_list_start(ar, &list), AR_E_NOT_FOUND) << "no slice 0";
        EXPECT_EQ(list.it, nullptr);
        list.slice_id = AR_SLICE_ID_END;
        // The failed start above left the list closed, so it can be started again without another
        // release.
        EXPECT_EQ(ar_item_list_start(ar, &list), 1);
        EXPECT_EQ(str(list.cur.name), "a");
        ar_item_list_release(&list);

        ar_item_link_list links = {};
        // The link list and the version list keep the same rule: once open on one archive, they
        // cannot be started on another.
        ASSERT_EQ(ar_item_link_list_start(other, 1, AR_SLICE_ID_END, &links), 1);
        EXPECT_EQ(ar_item_link_list_start(ar, 1, AR_SLICE_ID_END, &links), AR_E_INVALID);
        ar_item_link_list_release(&links);
        ar_item_list_versions versions = {};
        std::string n = "o1";
        versions.name = nm(n);
        ASSERT_EQ(ar_item_list_versions_start(other, &versions), 1);
        EXPECT_EQ(ar_item_list_versions_start(ar, &versions), AR_E_INVALID);
        ar_item_list_versions_release(&versions);

        // The second archive is taken down in order: finish its slice, then its maps, then free
        // it. The fixture does not do this for an archive it did not create.
        ASSERT_EQ(archive_slice_finish(other), 0);
        finish_maps(other);
        EXPECT_EQ(archive_free(other), 0);
    });
}

// list_children_init asks for the subtree with incomplete versions as of
// one slice and hands its parent name to the list, which frees it.
TEST_F(ItemList, ChildrenListOfADeletion) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        put(ar, "p");
        put(ar, "p/c1");
        put(ar, "p/c2/x", false);
        put(ar, "pq");
        // Deliberately not zeroed: list_children_init has to set the whole list, unlike in the
        // other tests, where the caller zeroes it.
        ar_item_list list;
        ar_name p = nm("p");
        list_children_init(&list, ar->cur_slice.sid, &p);
        // The '/' is added by the init call, since a children listing refuses a parent without it.
        EXPECT_EQ(str(list.parent_name), "p/");
        EXPECT_EQ(list.slice_id, ar->cur_slice.sid);
        EXPECT_EQ(list.start_slice_id, ar->cur_slice.sid);
        std::vector<std::string> got;
        for (int r = ar_item_list_start(ar, &list); r > 0; r = ar_item_list_next(&list))
            got.push_back(str(list.cur.name));
        ar_item_list_release(&list);
        // The parent name was allocated for the list, so the release frees it and clears the
        // pointer.
        EXPECT_EQ(list.parent_name.data, nullptr);
        // The incomplete child is included, because a deletion has to reach it as well. "p" itself
        // and its neighbour "pq" are not.
        EXPECT_EQ(got, (std::vector<std::string>{"p/c1", "p/c2/x"}));
    });
}

// The deletion of a subtree as a host makes it: the children list of the
// slice stays open while batches of its records are deleted.
TEST_F(ItemList, ChildrenDeletedInBatchesWhileListed) {
    with_archive([&](archive *ar) {
        next_slice(ar, AR_SLICE_FULL);
        std::vector<std::string> children;
        for (int i = 0; i < 25; i++) {
            children.push_back("p/" + std::to_string(i % 3) + "/c" + std::to_string(i));
            // Every fourth item stays incomplete: 0, 4 and so on up to 24, which makes 7 of the
            // 25.
            put(ar, children.back(), i % 4 != 0);
        }
        // "p" and "q/c" lie outside the subtree and must survive, the parent included.
        put(ar, "p");
        put(ar, "q/c");
        next_slice(ar);
        // One child belongs to the current slice, so its record can be removed outright, while the
        // older ones need a marker.
        put(ar, "p/new");
        children.push_back("p/new");
        ar_item_batch *batch = archive_item_batch_create(4);
        ar_item_list list;
        ar_name p = nm("p");
        list_children_init(&list, ar->cur_slice.sid, &p);
        uint64_t deleted = 0;
        int r = ar_item_list_start(ar, &list);
        for (; r > 0; r = ar_item_list_next(&list)) {
            // A full batch refuses the record and leaves it intact, so after the flush the same
            // record is added again. Without the second add, every fifth record would be lost.
            if (!archive_item_batch_add(batch, &list.cur)) {
                uint32_t n = 0;
                ASSERT_EQ(archive_item_del_batch(ar, batch, &n), 0);
                deleted += n;
                // The batch has to be emptied after the deletion; otherwise the add below would
                // find it full again.
                archive_item_batch_cleanup(batch);
                ASSERT_TRUE(archive_item_batch_add(batch, &list.cur));
            }
        }
        EXPECT_EQ(r, 0);
        ar_item_list_release(&list);
        // The rest that did not fill a batch. With 26 children and a capacity of 4, six batches go
        // during the loop and 2 records are left for this call.
        uint32_t n = 0;
        ASSERT_EQ(archive_item_del_batch(ar, batch, &n), 0);
        deleted += n;
        archive_item_batch_destroy(batch);
        EXPECT_EQ(deleted, children.size());
        // Asking for incomplete versions makes sure that the 7 unfinished children were deleted as
        // well and are not merely hidden.
        EXPECT_EQ(names(list_all(ar, request{"", "", AR_SLICE_ID_END, 0, AR_ITEM_LIST_SHOW_INCOMPLETE})),
                  (std::vector<std::string>{"p", "q/c"}));
        // "p/new" is missing here since its record was removed without a marker, and the
        // unfinished children have no complete version to show.
        EXPECT_EQ(list_all(ar, request{"", "p/", AR_SLICE_ID_END, 0,
                                       AR_ITEM_LIST_SHOW_CHILDREN | AR_ITEM_LIST_SHOW_DELETED})
                      .recs.size(),
                  18u)
            << "the 25 - 7 complete ones of slice 1 show as deleted";
    });
}

// ---- Batches ----------------------------------------------------------------------------------------

TEST_F(ItemList, Batch) {
    ar_item_batch *b = archive_item_batch_create(3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(archive_item_batch_capacity(b), 3u);
    EXPECT_EQ(archive_item_batch_size(b), 0u);
    ar_item_info rec;
    ar_item_info_init(&rec);
    std::string n = "item";
    ar_name src = nm(n);
    // The record gets a name of its own, which it still holds at the end of the test and frees
    // there.
    ar_name_copy(&rec.name, &src);
    ar_streams_add(&rec.streams, 0, 7, 100, false);
    ar_streams_add(&rec.streams, 3, 8, 5, false);
    uint8_t meta[] = {1, 2, 3};
    ar_meta m = {meta, 3};
    ar_meta_copy(&rec.meta, &m);
    rec.id = 7;
    rec.slice_id = 4;
    ASSERT_TRUE(archive_item_batch_add(b, &rec));
    // Adding copies the name but moves the streams and the user value out of the caller's record.
    // The caller keeps a valid record that is poorer by those two.
    EXPECT_EQ(str(rec.name), "item") << "the caller keeps its name";
    EXPECT_EQ(rec.streams.nr, 0u) << "the streams moved";
    EXPECT_EQ(rec.meta.len, 0u) << "the user value moved";
    ar_item_info *got = archive_item_batch_item(b, 0);
    ASSERT_NE(got, nullptr);
    // Different pointers with equal text show that the batch has its own copy, so either side can
    // be freed without harming the other.
    EXPECT_NE(got->name.data, rec.name.data);
    EXPECT_EQ(str(got->name), "item");
    EXPECT_EQ(got->streams.nr, 2u);
    EXPECT_EQ(got->meta.len, 3u);
    EXPECT_EQ(got->id, 7u);
    EXPECT_EQ(got->slice_id, 4u);
    // The same record can be added again; this second copy has the name but no streams, as they
    // moved with the first.
    ASSERT_TRUE(archive_item_batch_add(b, &rec));
    // The request is cut to the free room: 5 are asked for, 3 - 2 = 1 is granted, and the return
    // value says how many.
    EXPECT_EQ(archive_item_batch_add_init(b, 5), 1u) << "capacity 3 holding 2: one more";
    EXPECT_EQ(archive_item_batch_size(b), 3u);
    // A refused add reports false and does not change the size.
    EXPECT_FALSE(archive_item_batch_add(b, &rec)) << "full";
    EXPECT_EQ(archive_item_batch_item(b, 3), nullptr) << "an index past the count";
    // The slot made by add_init counts as an item, though nothing has been filled in yet.
    EXPECT_EQ(archive_item_batch_item(b, 2)->name.len, 0u) << "an empty record";
    // Cleanup drops the records but keeps the batch and its capacity, so the add further down
    // works again.
    archive_item_batch_cleanup(b);
    EXPECT_EQ(archive_item_batch_size(b), 0u);
    EXPECT_EQ(archive_item_batch_item(b, 0), nullptr);
    EXPECT_TRUE(archive_item_batch_add(b, &rec));
    // Destroyed while it still holds a record, so the batch has to free its contents as well.
    archive_item_batch_destroy(b);
    ar_item_info_free(&rec);
    // A capacity above the maximum gives a null pointer, and destroying a null batch is allowed,
    // so a caller need not check before the cleanup.
    EXPECT_EQ(archive_item_batch_create(AR_ITEM_BATCH_MAX + 1), nullptr);
    archive_item_batch_destroy(nullptr);
}

}  // namespace
