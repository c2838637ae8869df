// The exported witness calls on whole archives: witnessing items, the
// state across commits and reopens, references through links, renames and
// the deletion seam, sealing, proofs checked by the tests' own checker,
// and the argument checks.
#include <zepx/ar_error.h>
#include <zepx/ar_item.h>
#include <zepx/ar_slice.h>
#include <zepx/ar_witness.h>

#include "content/item.h"
#include "content/item_witness.h"
#include "core/archive.h"
#include "core/write_gate.h"
#include "support/open_archive_fixture.h"
#include "witness/witness_check.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// A name over the bytes of `s`, which must outlive it.
ar_name nm(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }
// A separate overload keeps string literals from turning into a temporary std::string, whose bytes
// would be gone before the name is used. The const_cast is there because ar_name holds a non-const
// pointer.
ar_name nm(const char *s) { return {const_cast<char *>(s), uint32_t(strlen(s))}; }

// Each test starts with an in-memory store named "witness". Closing an archive and opening it
// again within a test goes back to that same store, which is how the tests check what was really
// stored.
class ArchiveWitness : public open_archive_fixture {
protected:
    void SetUp() override {
        open_archive_fixture::SetUp();
        open_store(store_kind::memory, "witness");
    }

    // Opens the archive and, unless the mode is read-only, sets its type, which a read-only
    // archive could not take. A failed open gives null, so callers assert on the result before
    // they use it.
    archive *reopened(uint32_t mode) {
        archive *ar = opened(mode);
        if (ar && mode != AR_MODE_READONLY) {
            EXPECT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
        }
        return ar;
    }

    // Writes item `name` with `data`, completes it and witnesses `hash`
    // (SHA-256 of the data when empty). Returns the witness id.
    static uint64_t put(archive *ar, const std::string &name, const std::string &data, std::string hash = {}) {
        // An empty string cannot be a real 32-byte hash, so it serves as the mark for "hash the
        // data yourself".
        if (hash.empty())
            hash = wcheck::sha256(data);
        ar_name n = nm(name);
        ar_item *item = nullptr;
        EXPECT_EQ(archive_item_add(ar, &n, 1, &item), 0);
        // ASSERT macros return void and cannot be used in a function with a result, so the helper
        // checks with EXPECT and leaves by hand. The 0 it returns is no valid item id, as ids
        // start at 8.
        if (!item)
            return 0;
        ar_stream *s = nullptr;
        EXPECT_EQ(archive_item_get_write_stream(item, 0, &s), 0);
        EXPECT_EQ(archive_stream_write(s, 0, data.data(), uint32_t(data.size()), 0), 0);
        EXPECT_EQ(archive_stream_close(s), 0);
        EXPECT_EQ(archive_item_complete(item), 0);
        EXPECT_EQ(archive_witness_item_add(item, hash.data(), 32), 0);
        // The id appears in the open item's info once the witness call has succeeded, and it is
        // read before the close because the info belongs to the handle.
        uint64_t id = archive_item_get_info(item)->witness_id;
        EXPECT_EQ(archive_item_close(item), 0);
        return id;
    }

    // Looks the item up afresh by name, so the id comes from the stored record and not from a
    // handle that is still open. With the default slice id the lookup is not tied to one slice
    // number.
    static uint64_t witness_of(archive *ar, const std::string &name, uint32_t sid = AR_SLICE_ID_END) {
        ar_name n = nm(name);
        ar_item_info info;
        ar_item_info_init(&info);
        // A failed lookup gives all ones, which keeps it apart from 0, the id of an item that was
        // found but has no witness entry.
        uint64_t id = archive_item_query_info(ar, &n, sid, &info) > 0 ? info.witness_id : ~0ull;
        ar_item_info_free(&info);
        return id;
    }

    // Holds copies of the proof's fields, so a test can compare them after the proof block is
    // freed. When rc is not 0 the other fields keep their defaults, and valid stays false.
    struct proof_result {
        int rc = 0;
        bool valid = false;
        std::string root, item, info;
        uint8_t status = 0;
    };

    // The proof of `name`'s item, checked with the tests' own checker
    // against `item_hash`.
    static proof_result prove(archive *ar, const std::string &name, const std::string &item_hash) {
        proof_result res;
        ar_name n = nm(name);
        ar_item_info info;
        ar_item_info_init(&info);
        // The query returns a positive number when it finds the item. Zero and negative results
        // both become AR_E_NOT_FOUND here, so a test that expects this code cannot tell a missing
        // item from an item in the open tree.
        res.rc = archive_item_query_info(ar, &n, AR_SLICE_ID_END, &info) > 0 ? 0 : AR_E_NOT_FOUND;
        lsm_witness_proof *p = nullptr;
        if (res.rc == 0)
            res.rc = archive_witness_proof_query(ar, &info, &p);
        // The record is released on both paths, before the early return, since the proof query was
        // its last user.
        ar_item_info_free(&info);
        if (res.rc)
            return res;
        std::vector<std::string> path;
        for (uint32_t i = 0; i < p->depth; i++)
            path.emplace_back(reinterpret_cast<char *>(p->path[i]), 32);
        res.root.assign(reinterpret_cast<char *>(p->root_hash), 32);
        res.item.assign(reinterpret_cast<char *>(p->item_hash), 32);
        res.status = p->status;
        res.info.assign(reinterpret_cast<char *>(p->info), p->info_len);
        // The fold starts from the hash the caller expects, not from the one in the proof, so a
        // proof for another item's hash fails. The algorithm number must also be 2, because the
        // checker folds with SHA-256 only.
        res.valid = p->hash_alg == 2 && wcheck::verify(item_hash, path, res.root);
        archive_witness_proof_free(p);
        return res;
    }

    // Reads the root of the open tree. It has to be called before the seal: afterwards there is no
    // open tree, the call gives AR_E_NOT_FOUND, and the expectation in here fails.
    static std::string tree_root(archive *ar) {
        uint8_t r[32];
        EXPECT_EQ(archive_witness_tree_root(ar, r, 32), 0);
        return std::string(reinterpret_cast<char *>(r), 32);
    }

    // Gives the tests the map behind the archive, so they can check ids, drafts and counts that
    // the exported calls do not return.
    static lsm_witness_map *wmap(archive *ar) { return lsm_witness_map_of(ar->witness_map); }
};

// Items witnessed across commits and reopens: the open tree is rebuilt from
// the stored nodes, ids go on, and after sealing every item's proof folds
// to the root the host read before sealing.
TEST_F(ArchiveWitness, StateSurvivesCommitAndReopen) {
    co([&] {
        std::map<std::string, std::string> data;
        for (int k = 0; k < 20; k++)
            data["/f" + std::to_string(k)] = "contents of file " + std::to_string(k);
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        EXPECT_EQ(archive_witness_hash_alg(ar), 2);
        EXPECT_EQ(archive_witness_hash_size(ar), 32);
        // Witnesses the first eleven entries in the map's order, which is by string: /f0, /f1,
        // /f10, /f11 and so on. That makes /f0 the first item, with id 8. The loop after the
        // reopen skips the same eleven, so each file is witnessed once.
        int k = 0;
        for (const auto &[name, d] : data) {
            if (k++ == 11)
                break;
            put(ar, name, d);
        }
        EXPECT_EQ(witness_of(ar, "/f0"), 8u);
        ASSERT_EQ(archive_commit(ar), 0);
        // Byte 2 of the state record is 0 while a tree is open and 1 when there is none.
        EXPECT_EQ(ar->witness_state[2], 0) << "an open tree";
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        // Eight items fill leaf 8 with ids 8 to 15. The ninth opens a root at 16 and a second leaf
        // at 24, so items nine to eleven get 24, 25 and 26. Leaf and root are the two drafts that
        // have to come back.
        EXPECT_EQ(wmap(ar)->last_id, 26u);
        EXPECT_EQ(wmap(ar)->draft_cnt, 2);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        k = 0;
        for (const auto &[name, d] : data)
            if (k++ >= 11)
                put(ar, name, d);
        // The nine remaining items take 27 to 31, which fills leaf 24, and then 32 to 35 in a
        // third leaf.
        EXPECT_EQ(wmap(ar)->last_id, 35u);
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        // The root has to be taken now, as the seal on the next line ends the open tree. The
        // proofs below are compared with this value, which shows that sealing does not change the
        // root.
        std::string root = tree_root(ar);
        ASSERT_EQ(archive_witness_tree_complete(ar, 2, "seal-1", 6), 0);
        ASSERT_EQ(close(ar), 0);

        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        // A last id of 0 means that no tree is open. The next tree will start at the first
        // multiple of eight after 35, which is 40.
        EXPECT_EQ(wmap(ar)->last_id, 0u);
        EXPECT_EQ(wmap(ar)->first_id, 40u);
        for (const auto &[name, d] : data) {
            proof_result p = prove(ar, name, wcheck::sha256(d));
            ASSERT_EQ(p.rc, 0) << name;
            EXPECT_TRUE(p.valid) << name;
            EXPECT_EQ(p.root, root) << "the root the host read before sealing";
            EXPECT_EQ(p.status, 2);
            EXPECT_EQ(p.info, "seal-1");
        }
        uint8_t out[32];
        EXPECT_EQ(archive_witness_tree_root(ar, out, 32), AR_E_NOT_FOUND) << "no open tree";
        ASSERT_EQ(close(ar), 0);
    });
}

// References through the item layer: a link and a rename of an older
// slice's item take one each, the deletion seam drops them; a node whose
// count reaches 0 goes, and with it the sealed root.
TEST_F(ArchiveWitness, ReferenceCountsThroughLinkRenameAndDelete) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        uint64_t a = put(ar, "/a", "alpha"), b = put(ar, "/b", "beta");
        ASSERT_EQ(archive_witness_tree_complete(ar, 1, nullptr, 0), 0);
        ASSERT_EQ(archive_slice_finish(ar), 0);
        // Reads a node's reference count straight from the map. A node that is not there gives 0,
        // the same as a count of 0, and an error comes through as its negative code.
        auto refc = [&](uint64_t node) {
            lsm_witness_node_buf nb;
            int r = lsm_witness_node_find_emplace(wmap(ar), node, &nb.node, nullptr, nullptr);
            return r > 0 ? int(nb.node.refc) : r;
        };
        // One reference for each of the two items. While the tree was open its current leaf held
        // one more, which the seal took away.
        EXPECT_EQ(refc(8), 2);

        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        ar_name an = nm("/a"), a2 = nm("/a2"), bn = nm("/b"), b2 = nm("/b2");
        ASSERT_EQ(archive_item_link(ar, &a2, &an), 0);
        EXPECT_EQ(refc(8), 3);
        // The rename costs a reference too, because the older slice still has its record of /b
        // while the new slice gets one for /b2. The four references are now /a, /b, /a2 and /b2.
        ASSERT_EQ(archive_item_rename(ar, &b2, &bn), 0);
        EXPECT_EQ(refc(8), 4);
        EXPECT_EQ(witness_of(ar, "/a2"), a);
        EXPECT_EQ(witness_of(ar, "/b2"), b);
        EXPECT_TRUE(prove(ar, "/a2", wcheck::sha256("alpha")).valid);
        ASSERT_EQ(archive_commit(ar), 0);

        // Opening a witnessed item of the current slice for writing drops
        // its entry (the link made a record of it in this slice).
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_open(ar, &a2, 1, AR_ITEM_WRITE, &item), 0);
        EXPECT_EQ(archive_item_get_info(item)->witness_id, 0u);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(refc(8), 3);

        // Deletion (as item removal calls it).
        ar_transaction_start(ar);
        // These calls go to the map directly, inside a transaction, so only the counts change and
        // the item records stay. The count falls from 3 to 1, and the last reference is the one
        // held for /b2.
        EXPECT_EQ(lsm_witness_item_del(ar, a), 0);
        EXPECT_EQ(lsm_witness_item_del(ar, b), 0);
        ar_transaction_finish(ar, 0);
        EXPECT_EQ(refc(8), 1);
        uint8_t st = 0;
        // One reference is enough to keep the whole node, so the status of b can still be read
        // through it.
        EXPECT_EQ(lsm_witness_item_status_query(wmap(ar), b, &st), 0);
        ar_transaction_start(ar);
        EXPECT_EQ(lsm_witness_item_del(ar, b), 0);
        ar_transaction_finish(ar, 0);
        EXPECT_EQ(refc(8), 0) << "the single-node tree went";
        // The record of /b2 still carries its witness id, but the node behind the id is gone. The
        // lookup therefore succeeds and the proof query reports AR_E_INTERNAL, not AR_E_NOT_FOUND.
        EXPECT_EQ(prove(ar, "/b2", wcheck::sha256("beta")).rc, AR_E_INTERNAL);
        ASSERT_EQ(close(ar), 0);

        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(refc(8), 0);
        // Ids of a sealed tree are not given out again, even when all its nodes are gone: the next
        // tree starts at 16, after the last id 9.
        EXPECT_EQ(wmap(ar)->first_id, 16u);
        ASSERT_EQ(close(ar), 0);
    });
}

// Item deletion drops the witness entries it removes: the last item of the
// open tree takes the tree with it, and its id comes again.
TEST_F(ArchiveWitness, DeletionDropsTheEntries) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        EXPECT_EQ(put(ar, "/a", "alpha"), 8u);
        EXPECT_EQ(put(ar, "/b", "beta"), 9u);
        // Two items and the reference that the open tree holds on its current leaf.
        EXPECT_EQ(wmap(ar)->drafts[0].node.refc, 3u);
        ar_name an = nm("/a"), bn = nm("/b");
        ASSERT_EQ(archive_item_del(ar, &bn, 0), 0);
        EXPECT_EQ(wmap(ar)->drafts[0].node.refc, 2u);
        ASSERT_EQ(archive_item_del(ar, &an, 0), 0);
        EXPECT_EQ(wmap(ar)->drafts, nullptr) << "the open tree ended with its last item";
        uint8_t out[32];
        EXPECT_EQ(archive_witness_tree_root(ar, out, 32), AR_E_NOT_FOUND);
        // Unlike a sealed tree, an open tree that loses its last item gives its ids back, so the
        // new item gets 8 and not 16.
        EXPECT_EQ(put(ar, "/c", "gamma"), 8u);
        ASSERT_EQ(close(ar), 0);
    });
}

// An older slice's item linked while its node is still the open tree's
// current leaf: the count-only change of the top reaches storage with the
// root part, so the archive reopens.
TEST_F(ArchiveWitness, LinkOfAnItemOfTheCurrentLeafReopens) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        put(ar, "/a", "alpha");
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_commit(ar), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        ar_name an = nm("/a"), a2 = nm("/a2");
        ASSERT_EQ(archive_item_link(ar, &a2, &an), 0);
        // The link is the only change since the commit, and it touched nothing but the count of
        // the top node. Closing here makes the reopen depend on how that single change was stored.
        ASSERT_EQ(close(ar), 0);
        ar = reopened(AR_MODE_APPEND);
        ASSERT_NE(ar, nullptr);
        // References from /a and /a2, and the one for the current leaf. The next item goes into
        // the same leaf and gets id 9, although it belongs to a later slice.
        EXPECT_EQ(wmap(ar)->drafts[0].node.refc, 3u);
        put(ar, "/c", "gamma");
        EXPECT_EQ(witness_of(ar, "/c"), 9u);
        ASSERT_EQ(archive_witness_tree_complete(ar, 0, nullptr, 0), 0);
        EXPECT_TRUE(prove(ar, "/a2", wcheck::sha256("alpha")).valid);
        EXPECT_TRUE(prove(ar, "/c", wcheck::sha256("gamma")).valid);
        ASSERT_EQ(close(ar), 0);
    });
}

// Sealing: an empty tree and a second seal are refused; proofs of the
// open tree's items are refused until the seal; the next tree begins at
// the next aligned id; a seal needs the write gate and stays within the
// largest stored value.
TEST_F(ArchiveWitness, SealingTwiceAndItsChecks) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        EXPECT_EQ(archive_witness_tree_complete(ar, 1, nullptr, 0), AR_E_NOT_FOUND);
        uint8_t out[32];
        EXPECT_EQ(archive_witness_tree_root(ar, out, 32), AR_E_NOT_FOUND);
        put(ar, "/a", "alpha");
        put(ar, "/b", "beta");
        EXPECT_EQ(prove(ar, "/a", wcheck::sha256("alpha")).rc, AR_E_NOT_FOUND) << "open tree";
        ar_name an = nm("/a");
        ar_item_info info;
        ar_item_info_init(&info);
        // The record is fetched while the tree is open and used again after the seal. Its witness
        // id does not change, so the same record first gives AR_E_NOT_FOUND and later the status
        // 9.
        ASSERT_GT(archive_item_query_info(ar, &an, AR_SLICE_ID_END, &info), 0);
        uint8_t st = 0;
        EXPECT_EQ(archive_witness_item_status_query(ar, &info, &st), AR_E_NOT_FOUND);

        // The largest blob that fits and one byte more.
        const uint32_t max_blob = 32768 - (12 + 8 * 32 + 22 + 32);
        // The value holds 322 bytes besides the blob: 12 for parent and count, 256 for eight
        // hashes, 22 for the root part's fixed fields and 32 for the root hash. That leaves 32768
        // - 322 = 32446 bytes for the largest blob, and the string is one byte longer.
        std::string big(max_blob + 1, 'x');
        EXPECT_EQ(archive_witness_tree_complete(ar, 1, big.data(), max_blob + 1), AR_E_INVALID);
        EXPECT_EQ(archive_get_write_error(ar), 0) << "a refused argument is no write error";
        archive_set_write_error(ar, AR_E_IO);
        EXPECT_EQ(archive_witness_tree_complete(ar, 1, nullptr, 0), AR_E_IO) << "behind the write gate";
        // The error is cleared by hand so that the test can go on. Both refused seals left the
        // tree open, which is why the next call can still seal it.
        ar->write_error = 0;
        ASSERT_EQ(archive_witness_tree_complete(ar, 9, big.data(), max_blob), 0);
        EXPECT_EQ(archive_witness_tree_complete(ar, 9, nullptr, 0), AR_E_NOT_FOUND) << "sealed twice";
        EXPECT_EQ(archive_witness_item_status_query(ar, &info, &st), 0);
        EXPECT_EQ(st, 9);
        proof_result p = prove(ar, "/b", wcheck::sha256("beta"));
        ASSERT_EQ(p.rc, 0);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.info.size(), max_blob);
        // The sealed tree ended at id 9, so this item opens a new tree at 16. After the reopen
        // that tree is still open, next to the sealed one.
        EXPECT_EQ(put(ar, "/c", "gamma"), 16u);
        ar_item_info_free(&info);
        ASSERT_EQ(close(ar), 0);
        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        EXPECT_EQ(prove(ar, "/b", wcheck::sha256("beta")).info.size(), max_blob);
        EXPECT_EQ(wmap(ar)->last_id, 16u);
        ASSERT_EQ(close(ar), 0);
    });
}

// Unused slots hold random bytes: two archives witnessing the same files
// get different roots while the tree is not full.
TEST_F(ArchiveWitness, FillerMakesEqualItemSetsInTwoArchivesDiffer) {
    co([&] {
        std::string roots[2];
        for (int a = 0; a < 2; a++) {
            archive *ar = alloc();
            // Each round opens a store with a name of its own, as the second archive must not find
            // the first one's items. Names, contents and order are the same in both, which leaves
            // the filler as the only source of a difference.
            ASSERT_EQ(open(ar, AR_MODE_APPEND | AR_MODE_CREATE, "filler" + std::to_string(a)), 0);
            ASSERT_EQ(archive_set_meta(ar, AR_META_TYPE, "backup"), 0);
            ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
            for (int k = 0; k < 11; k++)
                put(ar, "/f" + std::to_string(k), "same " + std::to_string(k));
            // Eleven items leave five of eight slots unused in the last leaf and six in the root.
            // The proof checked after the seal must give this same root, so the filler may not be
            // drawn again in between.
            roots[a] = tree_root(ar);
            ASSERT_EQ(archive_witness_tree_complete(ar, 0, nullptr, 0), 0);
            EXPECT_EQ(prove(ar, "/f3", wcheck::sha256("same 3")).root, roots[a]);
            ASSERT_EQ(close(ar), 0);
        }
        EXPECT_NE(roots[0], roots[1]);
    });
}

// Witnessing the same item again: the same hash is accepted as it is,
// another one refused; the stored hash reads back.
TEST_F(ArchiveWitness, WitnessingAgain) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        ar_name n = nm("/x");
        ar_item *item = nullptr;
        ASSERT_EQ(archive_item_add(ar, &n, 1, &item), 0);
        std::string h = wcheck::sha256("x"), other = wcheck::sha256("y");
        // Nothing was written to the item and it was not completed, yet it can be witnessed: the
        // call takes the hash as given.
        ASSERT_EQ(archive_witness_item_add(item, h.data(), 32), 0);
        uint64_t id = archive_item_get_info(item)->witness_id;
        EXPECT_EQ(archive_witness_item_add(item, h.data(), 32), 0);
        EXPECT_EQ(archive_item_get_info(item)->witness_id, id);
        EXPECT_EQ(wmap(ar)->last_id, id) << "nothing added";
        EXPECT_EQ(archive_witness_item_add(item, other.data(), 32), AR_E_INVALID);
        uint8_t out[32];
        EXPECT_EQ(archive_witness_item_query(ar, archive_item_get_info(item), out, 32), 0);
        EXPECT_EQ(std::string((char *)out, 32), h);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(witness_of(ar, "/x"), id) << "the record carries the id";
        ASSERT_EQ(close(ar), 0);
    });
}

// Refused arguments and states, as a table.
TEST_F(ArchiveWitness, ArgumentChecks) {
    co([&] {
        archive *ar = reopened(AR_MODE_APPEND | AR_MODE_CREATE);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_FULL), 0);
        // This item stays in the open tree through the whole test. The cases that expect
        // AR_E_NOT_FOUND for an open tree need it, and so does the root read at the end.
        put(ar, "/w", "w");
        ar_name n = nm("/i"), wn = nm("/w");
        ar_item *item = nullptr, *w = nullptr;
        ASSERT_EQ(archive_item_add(ar, &n, 1, &item), 0);
        ASSERT_EQ(archive_item_query(ar, &wn, AR_SLICE_ID_END, &w), 1);
        ar_stream *s1 = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(item, 1, &s1), 0);
        // The stream handle has an item of its own, and a table case checks that witnessing
        // through it is refused.
        ar_item *stream_item = s1->item;
        ar_item_info none;
        ar_item_info_init(&none);
        // The pointer leads into w, so w has to stay open until the table has run.
        const ar_item_info *winfo = archive_item_get_info(w);
        std::string h = wcheck::sha256("h");
        // Larger than any length used below, so the case with a 33-byte hash passes a buffer that
        // really has 33 bytes.
        uint8_t out[64];
        uint8_t st = 0;
        lsm_witness_proof *proof = nullptr;
        archive *closed = archive_alloc();

        // The lambdas capture by reference and run only in the loop below, so all handles they use
        // are closed after it. Each case breaks one argument or state and leaves the others valid,
        // which ties the expected code to that one cause.
        const struct {
            const char *what;
            std::function<int()> call;
            int rc;
        } cases[] = {
            {"add: 20-byte hash", [&] { return archive_witness_item_add(item, h.data(), 20); }, AR_E_INVALID},
            {"add: 33-byte hash", [&] { return archive_witness_item_add(item, out, 33); }, AR_E_INVALID},
            {"add: no item", [&] { return archive_witness_item_add(nullptr, h.data(), 32); }, AR_E_INVALID},
            {"add: no hash", [&] { return archive_witness_item_add(item, nullptr, 32); }, AR_E_INVALID},
            {"add: a stream handle's item", [&] { return archive_witness_item_add(stream_item, h.data(), 32); },
             AR_E_INVALID},
            {"query: 31-byte buffer", [&] { return archive_witness_item_query(ar, winfo, out, 31); }, AR_E_INVALID},
            {"query: no witness id", [&] { return archive_witness_item_query(ar, &none, out, 32); }, AR_E_NOT_FOUND},
            {"query: no record", [&] { return archive_witness_item_query(ar, nullptr, out, 32); }, AR_E_INVALID},
            {"query: no archive", [&] { return archive_witness_item_query(nullptr, winfo, out, 32); }, AR_E_INVALID},
            {"query: archive not open", [&] { return archive_witness_item_query(closed, winfo, out, 32); },
             AR_E_INVALID},
            {"status: no witness id", [&] { return archive_witness_item_status_query(ar, &none, &st); },
             AR_E_NOT_FOUND},
            {"status: open tree", [&] { return archive_witness_item_status_query(ar, winfo, &st); }, AR_E_NOT_FOUND},
            {"status: no out", [&] { return archive_witness_item_status_query(ar, winfo, nullptr); }, AR_E_INVALID},
            {"proof: open tree", [&] { return archive_witness_proof_query(ar, winfo, &proof); }, AR_E_NOT_FOUND},
            {"proof: no witness id", [&] { return archive_witness_proof_query(ar, &none, &proof); }, AR_E_NOT_FOUND},
            {"proof: no out", [&] { return archive_witness_proof_query(ar, winfo, nullptr); }, AR_E_INVALID},
            {"root: 20-byte buffer", [&] { return archive_witness_tree_root(ar, out, 20); }, AR_E_INVALID},
            {"root: no buffer", [&] { return archive_witness_tree_root(ar, nullptr, 32); }, AR_E_INVALID},
            {"complete: blob without bytes", [&] { return archive_witness_tree_complete(ar, 0, nullptr, 4); },
             AR_E_INVALID},
            {"complete: archive not open", [&] { return archive_witness_tree_complete(closed, 0, nullptr, 0); },
             AR_E_INVALID},
            {"hash size: no archive", [&] { return archive_witness_hash_size(nullptr); }, AR_E_INVALID},
            {"hash alg: archive not open", [&] { return archive_witness_hash_alg(closed); }, AR_E_INVALID},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(c.call(), c.rc) << c.what;
        }
        // A refused proof query leaves the caller's pointer as it was, so there is nothing to
        // free.
        EXPECT_EQ(proof, nullptr);
        EXPECT_EQ(archive_get_write_error(ar), 0) << "refusals are no write errors";
        EXPECT_EQ(archive_stream_close(s1), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_item_close(w), 0);
        EXPECT_EQ(archive_free(closed), 0);

        // An item queried from a finished slice, and no current slice.
        ASSERT_EQ(archive_slice_finish(ar), 0);
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &item), 1);
        EXPECT_EQ(archive_witness_item_add(item, h.data(), 32), AR_E_INVALID) << "no current slice";
        EXPECT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(archive_slice_create(ar, AR_SLICE_INC), 0);
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &item), 1);
        EXPECT_EQ(archive_witness_item_add(item, h.data(), 32), AR_E_INVALID) << "a version of an older slice";
        EXPECT_EQ(archive_item_close(item), 0);
        ASSERT_EQ(close(ar), 0);

        // Read-only archives refuse changes at the write gate.
        ar = opened(AR_MODE_READONLY);
        ASSERT_NE(ar, nullptr);
        ASSERT_EQ(archive_item_query(ar, &n, AR_SLICE_ID_END, &item), 1);
        // Several reasons for a refusal hold at once here: the archive is read-only, it has no
        // current slice and the item is from an older one. The test asks only for a failure and
        // leaves the code open.
        EXPECT_NE(archive_witness_item_add(item, h.data(), 32), 0);
        EXPECT_EQ(archive_item_close(item), 0);
        EXPECT_EQ(archive_witness_tree_complete(ar, 0, nullptr, 0), AR_E_READ_ONLY);
        uint8_t root[32];
        EXPECT_EQ(archive_witness_tree_root(ar, root, 32), 0) << "the open tree's root reads";
        ASSERT_EQ(close(ar), 0);
    });
}

}  // namespace
