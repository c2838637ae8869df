// Component tree pages: the node format, the level writer (fill, spill over
// pages, directory entries, encryption, failures), loading with every check
// of the node header, decoded nodes shared through the page cache, read
// counters and the JSON print of a header.

#include "index/lsm.h"
#include "index/lsm_node.h"

#include <zepx/ar_error.h>
#include <zepx/page.h>

#include "index/lsm_sb.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/be_codec.h"
#include "io/page.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "runtime/evl_co.h"
#include "support/lsm_keys.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Owning copy of one tree entry. Equality takes in the tombstone flag as well, so a deleted key
// and a key with an empty value compare as different.
struct ent {
    std::string key, val;
    bool del = false;
    bool operator==(const ent &o) const { return key == o.key && val == o.val && del == o.del; }
};

// Lets a failed comparison print its entries. The key is cut to 16 bytes and the value shown only
// by its size, since some tests hold values of thousands of random bytes.
std::ostream &operator<<(std::ostream &os, const ent &e) {
    return os << "{" << e.key.substr(0, 16) << (e.del ? "(del)" : "") << ", " << e.val.size() << "B}";
}

// Walks the tree in its own order and copies each entry out, so the result may outlive the tree.
// The value of a tombstone is reported as empty whatever the node holds for it, which lets a
// decoded tree compare equal to the input list.
std::vector<ent> entries_of(lsm_mem_tree *mt) {
    std::vector<ent> out;
    lsm_mem_node n;
    for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n))
        out.push_back({str(n.key), n.key.deleted ? "" : str(n.val), bool(n.key.deleted)});
    return out;
}

// Keeps the low byte of each draw, so the bytes hardly compress. The caller's generator moves on
// by n draws, which makes a sequence of calls repeatable for a given seed.
std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, 0);
    for (char &c : s)
        c = char(rng());
    return s;
}

// Builds n entries already in key order. With tomb_every = 5 the entries 0, 5, 10 and so on are
// tombstones; with 0 none are. A tombstone draws nothing from the generator, so changing
// tomb_every also changes the values that follow.
std::vector<ent> numbered(int n, size_t val_len, uint32_t seed = 1, int tomb_every = 0) {
    std::mt19937 rng(seed);
    std::vector<ent> out;
    for (int i = 0; i < n; i++) {
        char key[24];
        // Zero padding to seven digits makes byte order the same as numeric order: key0000009
        // sorts before key0000010. Each key is 10 bytes long as long as i stays below ten million.
        snprintf(key, sizeof key, "key%07d", i);
        bool del = tomb_every && i % tomb_every == 0;
        out.push_back({key, del ? "" : random_bytes(rng, val_len), del});
    }
    return out;
}

// Fake cipher: XOR with a key byte and a 16-byte trailer.
constexpr uint32_t kTag = 16;
// The call with two null pointers and length 0 is a question about the overhead and gets 16 as its
// answer. Any other call writes len + 16 bytes, so dst needs that much room, and returns the new
// length.
int fake_encrypt(ar_io *, void *dst, const void *src, uint32_t len) {
    if (!dst && !src && len == 0)
        return kTag;
    auto *d = static_cast<uint8_t *>(dst);
    // memmove allows dst and src to overlap or be the same buffer; the XOR then works on dst
    // alone.
    memmove(d, src, len);
    for (uint32_t i = 0; i < len; i++)
        d[i] ^= 0x5A;
    // The recognisable trailer lets a test look for it at the end of a stored payload.
    memset(d + len, 0xEE, kTag);
    return int(len + kTag);
}
// Undoes fake_encrypt: input of 100 bytes gives 84. Input shorter than the trailer is an error,
// which also keeps len - kTag from wrapping round.
int fake_decrypt(ar_io *, void *dst, const void *src, uint32_t len) {
    if (len < kTag)
        return AR_E_CORRUPTED;
    auto *d = static_cast<uint8_t *>(dst);
    memmove(d, src, len - kTag);
    for (uint32_t i = 0; i < len - kTag; i++)
        d[i] ^= 0x5A;
    return int(len - kTag);
}
// Fails on the overhead question itself, so an error can be seen before a node is encrypted.
int failing_overhead(ar_io *, void *dst, const void *src, uint32_t len) {
    return !dst && !src && !len ? AR_E_INTERNAL : int(len);
}
// Answers the overhead question with 0 and fails on the first real call, so the error comes from
// encrypting a node and not from setting up.
int failing_encrypt(ar_io *, void *dst, const void *src, uint32_t len) {
    return !dst && !src && !len ? 0 : AR_E_ACCESS;
}

// Tests write nodes through write_leaves or lsm_level_write, look at the raw pages in store_, and
// decode them again through load. ms_ links the steps: write_leaves sets it up, dir_entries reads
// it, and free_state must release it before the tree goes away or the state is set up again.
class LsmCtree : public lsm_store_fixture {
protected:
    // Read-ahead stays on: the read counts include its pages.
    LsmCtree() : lsm_store_fixture(AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN) {}

    // Sizes of 0 give the variable layout, in which each entry carries its lengths. The name "ct"
    // turns up in the expected log lines, and the id 'C' (67) in byte 20 of the node headers.
    lsm_desc desc(uint32_t key_size = 0, uint32_t val_size = 0) {
        lsm_desc d = make_desc("ct", 'C');
        d.key_size = key_size;
        d.val_size = val_size;
        return d;
    }

    // Each call works on a new tree, but store_ keeps the allocations of earlier calls in the same
    // test. Tests that loop over cases therefore note the allocation count first and index from
    // there.
    void with_tree(const lsm_desc &d, const std::function<void(lsm_tree *)> &fn) {
        co([&] { on_new_tree(&io_, d, fn); });
    }

    // Writes `in` as leaves through a fresh merge state; the state is kept
    // in ms_ and level 2 takes its seq, so that the nodes load.
    int write_leaves(lsm_tree *t, const std::vector<ent> &in) {
        // The state is set up anew on each call without freeing the old one, hence one free_state
        // per write_leaves.
        lsm_merge_state_init(t, 2, 2, &ms_);
        for (const ent &e : in) {
            lsm_key k = K(e.key, e.del), v = K(e.val);
            lsm_mem_tree_add(&ms_.batch[0], &k, &v);
        }
        int rc = lsm_level_write(t, &ms_, 0);
        // Done even when the write failed. A load compares the seq in the node header with the
        // generation of the level, so without this step every node just written would be refused.
        set_gen(t, ms_.seq);
        return rc;
    }
    // Only the generation matters to these tests: they load nodes by offset and do not descend
    // from the root of level 2.
    void set_gen(lsm_tree *t, uint64_t gen) {
        evl_write_guard g(&t->lock);
        lsm_set_root(t, 2, gen, -1, 0, 0);
    }
    void free_state(lsm_tree *t) { lsm_merge_state_free(t, &ms_); }

    // Directory entries the writer added: (last key, offset).
    std::vector<std::pair<std::string, uint64_t>> dir_entries(uint32_t b = 1) {
        std::vector<std::pair<std::string, uint64_t>> out;
        lsm_mem_node n;
        for (int r = lsm_mem_node_first(&ms_.batch[b], &n); r; r = lsm_mem_node_next(&n))
            out.push_back({str(n.key), lsm_val2dirval(&n.val)});
        return out;
    }

    // Loads the node at `offset` of level 2 and returns its entries.
    std::vector<ent> load(lsm_tree *t, uint64_t offset, int *rc_out = nullptr) {
        ar_page *page = nullptr;
        int rc = lsm_page_read(t, 2, &page, offset);
        if (rc_out)
            *rc_out = rc;
        else
            EXPECT_EQ(rc, 0) << offset;
        if (rc)
            return {};
        // The entries are copied before the page is put, because the decoded tree belongs to the
        // page and goes away with it.
        std::vector<ent> out = entries_of(lsm_page_memtree(page));
        ar_page_put(page);
        return out;
    }

    // Syncs and drops every cached page, so that loads read storage.
    void drop_cache() {
        // The sync comes first, so that storage already holds what the dropped pages held.
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
    }

    // Writes `bytes` as the pages of a node of `type` at `offset`.
    void put_node(uint64_t offset, uint8_t type, const std::vector<uint8_t> &bytes) {
        pagevec v;
        pagevec_init(&v, &io_);
        ASSERT_EQ(pagevec_from_buf(&v, type, bytes.data(), uint32_t(bytes.size())), 0);
        ASSERT_EQ(pagevec_write(&v, offset, LSM_IO_TAG), 0);
        pagevec_fini(&v);
    }

    // The node bytes (header and payload) of the single-page node at page
    // number `page_no` of the store.
    std::vector<uint8_t> node_bytes(uint64_t page_no) {
        const page_store::page_rec *rec = store_.page(page_no);
        EXPECT_NE(rec, nullptr);
        const uint8_t *p = rec->data.data() + AR_PAGE_HDR_SIZE;
        // zlen is the stored length of the payload, so the slice stops before the zero padding of
        // the page.
        uint32_t zlen = be32_get(p + 12);
        return std::vector<uint8_t>(p, p + LSM_NODE_HDR_SIZE + zlen);
    }

    // Not initialised by the constructor: write_leaves or lsm_merge_state_init has to run before
    // anything reads or frees it.
    lsm_merge_state ms_;
};

// ---- Format ------------------------------------------------------------------------------------------

TEST_F(LsmCtree, LeafHeaderIsStoredBigEndianAsLaidOut) {
    with_tree(desc(), [&](lsm_tree *t) {
        // The merge takes the next number, 0x01020304. Its four bytes all differ, so a wrong byte
        // order cannot go unnoticed.
        t->seq = 0x01020303;
        std::vector<ent> in = {{"alpha", "1"}, {"beta", "", true}, {"gamma", "333"}};
        ASSERT_EQ(write_leaves(t, in), 0);
        ASSERT_EQ(store_.allocations().size(), 1u);
        const page_store::page_rec *rec = store_.page(1);
        EXPECT_EQ(rec->type, AR_PAGE_TYPE_LSM_LEAF);
        const uint8_t *h = rec->data.data() + AR_PAGE_HDR_SIZE;
        EXPECT_EQ(memcmp(h, "LEAF", 4), 0);
        EXPECT_EQ(h[4], 1);                      // version
        EXPECT_EQ(h[5], LSM_ENC_LZ4);            // encoding
        EXPECT_EQ(be16_get(h + 6), 3u);          // count
        // Raw: one group word, then varint lengths, key and value per entry.
        uint32_t len = 4 + (2 + 5 + 1) + (2 + 4) + (2 + 5 + 3);
        // The raw length is 4 + 8 + 6 + 10 = 28. The tombstone still has both length bytes and its
        // key, but adds no value bytes.
        EXPECT_EQ(be32_get(h + 8), len);
        uint32_t zlen = be32_get(h + 12);
        EXPECT_GT(zlen, LSM_LZ4_BLOCK_HDR);
        EXPECT_EQ(be32_get(h + 16), 0x01020304u);  // the merge's seq
        EXPECT_EQ(h[20], 'C');
        // The 31 bytes after the id must be zero.
        for (int i = 21; i < 52; i++)
            ASSERT_EQ(h[i], 0) << i;
        // Checks that the rest of the page is zero, so no leftover buffer contents reach storage.
        for (size_t i = LSM_NODE_HDR_SIZE + zlen; i < AR_PAGE_PAYLOAD_SIZE; i++)
            ASSERT_EQ(h[i], 0) << "padding at " << i;

        // The payload is the packed leaf entries of the superblock encodings.
        lsm_mem_tree mt;
        arr_mem_tree_init(&mt, 0, 0, nullptr);
        lsm_payload_fmt fmt = {0, 0, true, LSM_ENC_LZ4};
        // Decodes the payload directly with the lengths and encoding from the header, which tests
        // the packed format apart from the checks of a page load.
        EXPECT_EQ(lsm_seg_buf_2_memtree(t, h + LSM_NODE_HDR_SIZE, zlen, len, h[5], &fmt, &mt), 0);
        EXPECT_EQ(entries_of(&mt), in);
        lsm_mem_tree_free(&mt);
        free_state(t);
    });
}

TEST_F(LsmCtree, DirectoryNodesUseValueSize8WithoutGroupWords) {
    // One table row per layout: variable keys (varint lengths) and fixed
    // keys (key, then the 8-byte offset).
    struct {
        uint32_t key_size, val_size;
        uint32_t raw_per_entry;
    } cases[] = {{0, 0, 1 + 1 + 10 + 8}, {10, 4, 10 + 8}};
    // In the second row the tree's own values are 4 bytes, yet a directory entry takes 8 for the
    // child's offset. This shows that the value size of the tree does not reach the directory
    // layout.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key_size);
        with_tree(desc(c.key_size, c.val_size), [&](lsm_tree *t) {
            std::vector<ent> in;
            for (int i = 0; i < 3; i++) {
                char key[16];
                snprintf(key, sizeof key, "dirkey%04d", i);
                in.push_back({key, "vvvv"});
            }
            size_t before = store_.allocations().size();
            lsm_merge_state_init(t, 2, 2, &ms_);
            for (const ent &e : in) {
                lsm_key k = K(e.key);
                uint8_t off[8];
                // The position of e in the vector picks the child, so the three entries name pages
                // 7, 8 and 9 by byte offset.
                be64_put(off, (7 + uint64_t(&e - in.data())) * AR_PAGE_SIZE);
                lsm_key v = {off, 8, 0};
                lsm_mem_tree_add(&ms_.batch[1], &k, &v);
            }
            // The entries were put straight into batch 1, so a directory can be written without
            // any leaves below it.
            ASSERT_EQ(lsm_level_write(t, &ms_, 1), 0);
            set_gen(t, ms_.seq);
            ASSERT_EQ(store_.allocations().size(), before + 1);
            uint64_t first = store_.allocations()[before].first;
            EXPECT_EQ(store_.page(first)->type, AR_PAGE_TYPE_LSM_DIR);
            const uint8_t *h = store_.page(first)->data.data() + AR_PAGE_HDR_SIZE;
            EXPECT_EQ(memcmp(h, "LDIR", 4), 0);
            // That is 3 * 20 = 60 bytes for variable keys and 3 * 18 = 54 for fixed ones. A group
            // word would add 4 and break the equality.
            EXPECT_EQ(be32_get(h + 8), 3 * c.raw_per_entry);

            ar_page *page = nullptr;
            ASSERT_EQ(lsm_page_read(t, 2, &page, first * AR_PAGE_SIZE), 0);
            EXPECT_TRUE(lsm_page_is_dir(page));
            EXPECT_FALSE(lsm_page_is_leaf(page));
            lsm_mem_tree *mt = lsm_page_memtree(page);
            EXPECT_EQ(mt->val_size, 8u);
            std::vector<uint64_t> children;
            lsm_mem_node n;
            for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n))
                children.push_back(lsm_val2dirval(&n.val) / AR_PAGE_SIZE);
            EXPECT_EQ(children, (std::vector<uint64_t>{7, 8, 9}));
            // The node above gets the directory's own entry.
            EXPECT_EQ(dir_entries(2), (std::vector<std::pair<std::string, uint64_t>>{{"dirkey0002", first * AR_PAGE_SIZE}}));
            ar_page_put(page);
            free_state(t);
        });
    }
}

// ---- Writer ----------------------------------------------------------------------------------------------

TEST_F(LsmCtree, SingleEntryMakesOneLeafAndOneDirectoryEntry) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, {{"only", "v"}}), 0);
        ASSERT_EQ(store_.allocations(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 1}}));
        // An entry stores a byte offset, not a page number: page 1 becomes 1 * AR_PAGE_SIZE.
        EXPECT_EQ(dir_entries(), (std::vector<std::pair<std::string, uint64_t>>{{"only", AR_PAGE_SIZE}}));
        ASSERT_EQ(ms_.written.nr, 1u);
        EXPECT_EQ(ms_.written.ext[0].first, 1u);
        EXPECT_EQ(ms_.written.ext[0].count, 1u);
        EXPECT_EQ(ms_.bytes, AR_PAGE_SIZE);
        EXPECT_EQ(t->pages_written, 1u);
        EXPECT_EQ(ms_.batch[0].nr, 1u) << "the writer leaves the batch to its caller";
        EXPECT_EQ(load(t, AR_PAGE_SIZE), (std::vector<ent>{{"only", "v"}}));
        free_state(t);
    });
}

// An empty batch must leave the batch above empty too, otherwise a directory entry would point to
// a node that does not exist.
TEST_F(LsmCtree, EmptyBatchWritesNothing) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, {}), 0);
        EXPECT_TRUE(store_.allocations().empty());
        EXPECT_EQ(ms_.batch[1].nr, 0u);
        free_state(t);
    });
}

TEST_F(LsmCtree, SmallEntriesFillOnePagePerNodeInKeyOrder) {
    with_tree(desc(), [&](lsm_tree *t) {
        // Every fifth entry is a tombstone, 600 of the 3000, so node boundaries are tested with
        // both kinds of entry.
        std::vector<ent> in = numbered(3000, 20, 7, 5);
        ASSERT_EQ(write_leaves(t, in), 0);
        auto allocs = store_.allocations();
        ASSERT_GT(allocs.size(), 3u);
        auto dirs = dir_entries();
        ASSERT_EQ(dirs.size(), allocs.size());
        std::vector<ent> back;
        for (size_t i = 0; i < allocs.size(); i++) {
            EXPECT_EQ(allocs[i].second, 1u) << i;
            const uint8_t *h = store_.page(allocs[i].first)->data.data() + AR_PAGE_HDR_SIZE;
            // A node of small entries is closed once its packed payload fills a page; the header's
            // zlen must stay within that room.
            EXPECT_LE(be32_get(h + 12), LSM_NODE_PAYLOAD_MAX);
            EXPECT_EQ(dirs[i].second, allocs[i].first * AR_PAGE_SIZE);
            std::vector<ent> node = load(t, dirs[i].second);
            ASSERT_FALSE(node.empty());
            EXPECT_EQ(node.back().key, dirs[i].first) << "a directory entry holds its node's last key";
            // The last node takes what is left over and may be shorter, so the minimum of 32
            // entries applies only to those before it.
            if (i + 1 < allocs.size()) {
                EXPECT_GE(node.size(), 32u);
            }
            back.insert(back.end(), node.begin(), node.end());
        }
        // Joining the nodes in allocation order must give the input again, which rules out entries
        // lost, repeated or moved at a node boundary.
        EXPECT_EQ(back, in);
        EXPECT_EQ(ms_.bytes, allocs.size() * AR_PAGE_SIZE);
        EXPECT_EQ(t->pages_written, allocs.size());
        free_state(t);
    });
}

TEST_F(LsmCtree, LargeEntriesMakeNodesOf32SpanningPages) {
    with_tree(desc(), [&](lsm_tree *t) {
        // A key has 10 bytes, so a node of 32 entries carries 32 * 3010 = 96320 bytes of keys and
        // values, and the last one 4 * 3010 = 12040.
        std::vector<ent> in = numbered(100, 3000, 3);  // incompressible values
        ASSERT_EQ(write_leaves(t, in), 0);
        auto allocs = store_.allocations();
        ASSERT_EQ(allocs.size(), 4u);  // 32, 32, 32, 4
        uint64_t pages = 0;
        for (auto [first, count] : allocs) {
            const uint8_t *h = store_.page(first)->data.data() + AR_PAGE_HDR_SIZE;
            uint32_t zlen = be32_get(h + 12);
            // The allocation must match the stored length exactly: header plus packed payload,
            // rounded up to whole pages.
            EXPECT_EQ(count, pagevec_pages_for(LSM_NODE_HDR_SIZE + zlen));
            EXPECT_GT(count, 1u);
            pages += count;
        }
        EXPECT_EQ(ms_.written.nr, 4u);
        EXPECT_EQ(ms_.bytes, pages * AR_PAGE_SIZE);

        // Without this the nodes could come from the cache, and the page count checked below would
        // not show reads from storage.
        drop_cache();
        std::vector<ent> back;
        size_t sizes[4];
        for (int i = 0; i < 4; i++) {
            std::vector<ent> node = load(t, allocs[i].first * AR_PAGE_SIZE);
            sizes[i] = node.size();
            back.insert(back.end(), node.begin(), node.end());
        }
        EXPECT_EQ(std::vector<size_t>(sizes, sizes + 4), (std::vector<size_t>{32, 32, 32, 4}));
        EXPECT_EQ(back, in);
        // Holds because each node was loaded once after the cache was dropped. The count is
        // checked before the next lsm_page_read, which asks for a node already loaded.
        EXPECT_EQ(t->rd_stats.leaf, pages) << "every page of a node counts as read";

        ar_page *page = nullptr;
        ASSERT_EQ(lsm_page_read(t, 2, &page, allocs[1].first * AR_PAGE_SIZE), 0);
        EXPECT_EQ(lsm_page_first_page(page), allocs[1].first);
        EXPECT_EQ(lsm_page_nr_pages(page), allocs[1].second);
        EXPECT_EQ(lsm_page_memtree(page)->disk_size, allocs[1].second * AR_PAGE_SIZE);
        ar_page_put(page);
        free_state(t);
    });
}

TEST_F(LsmCtree, LargestEntriesStayWithinTheNodeBound) {
    // Random keys and values of the largest size: nothing compresses, a
    // node of 32 entries comes closest to the bound a reader accepts.
    struct {
        const char *name;
        lsm_crypt_fn encrypt, decrypt;
    } cases[] = {{"plain", nullptr, nullptr}, {"encrypted", fake_encrypt, fake_decrypt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store_.clear_faults();
        with_tree(desc(), [&](lsm_tree *t) {
            t->encrypt = c.encrypt;
            t->decrypt = c.decrypt;
            std::mt19937 rng(11);
            std::vector<ent> in;
            // One entry more than a node of 32 takes, so the last entry lands in a second node on
            // its own.
            for (int i = 0; i < 33; i++)
                in.push_back({random_bytes(rng, LSM_KEY_MAX), random_bytes(rng, LSM_KEY_MAX)});
            // Random keys come in no order, while nodes are written in key order. std::string
            // compares its chars as unsigned bytes, which gives the plain byte order that the
            // comparison with the loaded node needs.
            std::sort(in.begin(), in.end(), [](const ent &a, const ent &b) { return a.key < b.key; });
            size_t before = store_.allocations().size();
            ASSERT_EQ(write_leaves(t, in), 0);
            auto allocs = store_.allocations();
            ASSERT_EQ(allocs.size() - before, 2u);
            // The first allocation of this case; those before it come from the earlier case.
            auto [first, count] = allocs[before];
            // The lower limit shows that the node really comes close to the bound. With small
            // nodes the check against LSM_NODE_MAX_PAGES would pass without proving anything.
            EXPECT_GT(count, 500u);
            EXPECT_LE(count, LSM_NODE_MAX_PAGES);
            const uint8_t *last = store_.page(allocs.back().first)->data.data() + AR_PAGE_HDR_SIZE;
            EXPECT_EQ(allocs.back().second, pagevec_pages_for(LSM_NODE_HDR_SIZE + be32_get(last + 12)));
            EXPECT_EQ(last[5], c.encrypt ? LSM_ENC_LZ4 | LSM_ENC_ENCRYPTED : LSM_ENC_LZ4);
            drop_cache();
            std::vector<ent> node = load(t, first * AR_PAGE_SIZE);
            ASSERT_EQ(node.size(), 32u);
            EXPECT_TRUE(std::equal(node.begin(), node.end(), in.begin()));
            EXPECT_EQ(load(t, allocs.back().first * AR_PAGE_SIZE), std::vector<ent>{in.back()});
            free_state(t);
        });
    }
}

TEST_F(LsmCtree, FixedSizeLeavesKeepTombstonesWithoutValues) {
    with_tree(desc(8, 4), [&](lsm_tree *t) {
        std::vector<ent> in;
        for (int i = 0; i < 30; i++) {
            char key[9];
            snprintf(key, sizeof key, "k%07d", i);
            // Keys are exactly 8 bytes, as the fixed layout demands. Every third entry is a
            // tombstone, which leaves 20 values among 30 entries and a raw length of 8 + 240 + 80
            // = 328.
            in.push_back({key, i % 3 ? "vvvv" : "", i % 3 == 0});
        }
        ASSERT_EQ(write_leaves(t, in), 0);
        ASSERT_EQ(store_.allocations().size(), 1u);
        const uint8_t *h = store_.page(1)->data.data() + AR_PAGE_HDR_SIZE;
        // Two group words, 30 keys, 20 values.
        EXPECT_EQ(be32_get(h + 8), 2 * 4 + 30 * 8 + 20 * 4u);
        ar_page *page = nullptr;
        ASSERT_EQ(lsm_page_read(t, 2, &page, AR_PAGE_SIZE), 0);
        lsm_mem_tree *mt = lsm_page_memtree(page);
        // The decoded tree has the fixed sizes of the description, and the tombstones come back
        // without a value although the layout has a fixed value size.
        EXPECT_EQ(mt->key_size, 8u);
        EXPECT_EQ(mt->val_size, 4u);
        EXPECT_EQ(entries_of(mt), in);
        ar_page_put(page);
        free_state(t);
    });
}

TEST_F(LsmCtree, TreesWithAnEncryptCallbackAlwaysEncryptTheirPages) {
    // Flag bit 0 concerns only the superblock.
    for (uint32_t flags : {0u, uint32_t(LSM_FLAG_ENCR_C0)}) {
        SCOPED_TRACE(flags);
        with_tree(desc(), [&](lsm_tree *t) {
            t->flags = flags;
            t->encrypt = fake_encrypt;
            t->decrypt = fake_decrypt;
            std::vector<ent> in = numbered(500, 10, 5);
            size_t before = store_.allocations().size();
            ASSERT_EQ(write_leaves(t, in), 0);
            auto allocs = store_.allocations();
            std::vector<ent> back;
            for (size_t i = before; i < allocs.size(); i++) {
                const uint8_t *h = store_.page(allocs[i].first)->data.data() + AR_PAGE_HDR_SIZE;
                EXPECT_EQ(h[5], LSM_ENC_LZ4 | LSM_ENC_ENCRYPTED);
                uint32_t zlen = be32_get(h + 12);
                // zlen counts the trailer as part of the payload, so its 16 bytes are the last
                // ones before header size plus zlen.
                EXPECT_EQ(memcmp(h + LSM_NODE_HDR_SIZE + zlen - kTag, std::string(kTag, '\xEE').data(), kTag), 0);
                EXPECT_LE(zlen, LSM_NODE_PAYLOAD_MAX) << "the overhead stays inside the page";
                std::vector<ent> node = load(t, allocs[i].first * AR_PAGE_SIZE);
                back.insert(back.end(), node.begin(), node.end());
            }
            EXPECT_EQ(back, in);
            free_state(t);
        });
    }
}

TEST_F(LsmCtree, WriteFailuresEndTheLevelWithTheirError) {
    struct {
        const char *name;
        lsm_crypt_fn encrypt;
        uint64_t fail_alloc;  // nth allocation fails, 0: none
        // The first error met is the result of the whole level write.
        int rc;
        size_t nodes;         // written before the failure
    } cases[] = {
        {"overhead", failing_overhead, 0, AR_E_INTERNAL, 0},
        {"encrypt", failing_encrypt, 0, AR_E_ACCESS, 0},
        {"first alloc", nullptr, 1, AR_E_NO_SPACE, 0},
        {"third alloc", nullptr, 3, AR_E_NO_SPACE, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the fault of the previous case, so that its allocation count cannot carry over
        // into this one.
        store_.clear_faults();
        if (c.fail_alloc)
            store_.fail(store_op::alloc, c.fail_alloc, AR_E_NO_SPACE);
        with_tree(desc(), [&](lsm_tree *t) {
            t->encrypt = c.encrypt;
            t->decrypt = fake_decrypt;
            uint64_t before = t->pages_written;
            // The entries are small, so each node takes one page. The three counts below must
            // therefore agree: with the third allocation failing, two nodes are recorded, two have
            // directory entries and two pages are counted.
            EXPECT_EQ(write_leaves(t, numbered(2000, 20)), c.rc);
            EXPECT_EQ(ms_.written.nr, c.nodes);
            EXPECT_EQ(ms_.batch[1].nr, c.nodes);
            EXPECT_EQ(t->pages_written - before, c.nodes);
            free_state(t);
        });
    }
}

// ---- Load checks ------------------------------------------------------------------------------------------

// A header field of a valid node, changed: `width` bytes big-endian.
struct hdr_patch {
    size_t at;
    uint32_t width;
    // Written in its low `width` bytes: {16, 4, 9} stores 00 00 00 09 at bytes 16 to 19.
    uint32_t value;
};

TEST_F(LsmCtree, LoadChecksLogTheirMessageAndKeepTheError) {
    struct {
        const char *name;
        uint8_t page_type;
        std::vector<hdr_patch> patch;
        // Without a callback, the encryption bit alone ends the load with AR_E_PASSWORD_REQUIRED.
        // With one, the remaining bits are checked: 0x83 without its top bit is 3, the number in
        // the message.
        bool with_decrypt;
        int rc;
        // %L and %Z are the len and zlen of the unpatched node. Null means that the load has to
        // succeed without a log line of the tree.
        const char *message;  // after "lsm#N: ct "; %O is the offset, %S the seq
        // Whether a dump of the page is logged as well. Failed checks of the header fields give
        // one; a wrong page type, and errors found only by decoding the payload, do not.
        bool dumped;
    } cases[] = {
        {"valid", AR_PAGE_TYPE_LSM_LEAF, {}, false, 0, nullptr, false},
        {"id 0 from any map", AR_PAGE_TYPE_LSM_LEAF, {{20, 1, 0}}, false, 0, nullptr, false},
        {"older version", AR_PAGE_TYPE_LSM_LEAF, {{4, 1, 0}}, false, 0, nullptr, false},
        {"page type", AR_PAGE_TYPE_GOLOMB, {}, false, AR_E_CORRUPTED,
         "wrong page type (type=5, offs=%O), err=-5003", false},
        {"magic", AR_PAGE_TYPE_LSM_LEAF, {{0, 4, 0x4C444952}}, false, AR_E_CORRUPTED,
         "wrong seg magic (type=3, magic='LDIR', offs=%O), err=-5003", true},
        {"dir magic on a leaf page", AR_PAGE_TYPE_LSM_DIR, {}, false, AR_E_CORRUPTED,
         "wrong seg magic (type=4, magic='LEAF', offs=%O), err=-5003", true},
        {"version", AR_PAGE_TYPE_LSM_LEAF, {{4, 1, 2}}, false, AR_E_CORRUPTED,
         "format version (2) at %O is unknown (1), err=-5003", true},
        {"encrypted", AR_PAGE_TYPE_LSM_LEAF, {{5, 1, 0x81}}, false, AR_E_PASSWORD_REQUIRED,
         "encrypted tree page at %O, err=-5014", true},
        {"encoding", AR_PAGE_TYPE_LSM_LEAF, {{5, 1, 0x02}}, true, AR_E_CORRUPTED,
         "encoding (2) at %O is unknown, err=-5003", true},
        {"encrypted, unknown encoding", AR_PAGE_TYPE_LSM_LEAF, {{5, 1, 0x83}}, true, AR_E_CORRUPTED,
         "encoding (3) at %O is unknown, err=-5003", true},
        {"seq", AR_PAGE_TYPE_LSM_LEAF, {{16, 4, 9}}, false, AR_E_CORRUPTED,
         "sequence (9) at %O is not equal to desired (%S), err=-5003", true},
        {"id", AR_PAGE_TYPE_LSM_LEAF, {{20, 1, 'X'}}, false, AR_E_CORRUPTED,
         "page id (88) at %O is not equal to desired (67), err=-5003", true},
        {"zlen past the pages", AR_PAGE_TYPE_LSM_LEAF, {{12, 4, LSM_NODE_MAX_ZLEN + 1}}, false, AR_E_CORRUPTED,
         "node size (zlen=2166589, len=%L) at %O exceeds 530 pages, err=-5003", true},
        {"zlen wraps the node length", AR_PAGE_TYPE_LSM_LEAF, {{12, 4, 0xFFFFFFF0}}, false, AR_E_CORRUPTED,
         "node size (zlen=4294967280, len=%L) at %O exceeds 530 pages, err=-5003", true},
        {"len past the bound", AR_PAGE_TYPE_LSM_LEAF, {{8, 4, LSM_NODE_MAX_LEN + 1}}, false, AR_E_CORRUPTED,
         "node size (zlen=%Z, len=4194305) at %O exceeds 530 pages, err=-5003", true},
        {"count", AR_PAGE_TYPE_LSM_LEAF, {{6, 2, 4}}, false, AR_E_CORRUPTED,
         "entry count (3) at %O is not equal to the header's (4), err=-5003", false},
        {"len", AR_PAGE_TYPE_LSM_LEAF, {{8, 4, 7}}, false, AR_E_CORRUPTED,
         "FATAL: archive is corrupted", false},
    };
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, {{"a", "1"}, {"b", "2"}, {"c", "3"}}), 0);
        std::vector<uint8_t> base = node_bytes(1);
        uint32_t zlen = be32_get(base.data() + 12), len = be32_get(base.data() + 8);
        // Far beyond the one leaf of the tree. Each case moves on by a page, because a cached page
        // keeps the result of its first load and would answer for the next case.
        uint64_t offset = 1000 * AR_PAGE_SIZE;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> bytes = base;
            // Patches the fields from the highest byte down: {0, 4, 0x4C444952} writes the letters
            // L, D, I, R.
            for (const hdr_patch &p : c.patch)
                for (uint32_t i = 0; i < p.width; i++)
                    bytes[p.at + i] = uint8_t(p.value >> (8 * (p.width - 1 - i)));
            if (c.page_type == AR_PAGE_TYPE_LSM_DIR)
                memcpy(bytes.data(), "LEAF", 4);
            offset += AR_PAGE_SIZE;
            put_node(offset, c.page_type, bytes);
            // Set anew for each case, since the end of the loop body leaves a callback in place.
            t->decrypt = c.with_decrypt ? fake_decrypt : nullptr;

            log_capture logs;
            // Reads the page separately and keeps a reference, so the test can look at page->error
            // after a failed load. lsm_page_read gives no page back on failure.
            ar_page *page = ar_page_read_async(&io_, offset, LSM_IO_TAG);
            EXPECT_EQ(lsm_page_load(t, 2, page), c.rc);
            if (c.message) {
                std::string want = c.message;
                // Replaces the first occurrence of a token, each two characters long. A token that
                // the message does not contain is left alone.
                auto subst = [&](const char *tok, uint64_t v) {
                    size_t at = want.find(tok);
                    if (at != std::string::npos)
                        want.replace(at, 2, std::to_string(v));
                };
                subst("%O", offset);
                subst("%S", ms_.seq);
                subst("%L", len);
                subst("%Z", zlen);
                // The FATAL line does not carry the tree's name, so it is compared without the
                // prefix.
                if (want.rfind("FATAL", 0) != 0)
                    want = "lsm#" + std::to_string(t->ar_nr) + ": ct " + want;
                EXPECT_EQ(logs.count(want, EVL_LOG_ERR), 1u) << want;
                EXPECT_EQ(page->error.load(), c.rc);
            } else {
                // An older version and an id of 0 are accepted silently, not merely tolerated with
                // a warning.
                EXPECT_EQ(logs.count("lsm#"), 0u);
                EXPECT_NE(lsm_page_memtree(page), nullptr);
                EXPECT_EQ(entries_of(lsm_page_memtree(page)).size(), 3u);
            }
            // The dump: "ar#N: page 3(LSM_LEAF) <offset> ...".
            EXPECT_EQ(logs.count(") " + std::to_string(offset) + " ") > 0, c.dumped);

            // A later load of the cached page gives the same answer, and
            // only the first one decoded or logged.
            size_t lines = logs.lines().size();
            // A callback is now there, but the page that failed for want of one must still answer
            // AR_E_PASSWORD_REQUIRED: the result belongs to the cached page and is not worked out
            // again.
            t->decrypt = fake_decrypt;
            EXPECT_EQ(lsm_page_load(t, 2, page), c.rc);
            ar_page *again = nullptr;
            EXPECT_EQ(lsm_page_read(t, 2, &again, offset), c.rc);
            EXPECT_EQ(again != nullptr, c.rc == 0);
            ar_page_put(again);
            // An unchanged line count shows that neither of the two later calls logged the error a
            // second time.
            EXPECT_EQ(logs.lines().size(), lines);
            ar_page_put(page);
        }
        free_state(t);
    });
}

TEST_F(LsmCtree, PlainPayloadsAreAccepted) {
    with_tree(desc(), [&](lsm_tree *t) {
        std::vector<ent> in = {{"k1", "v1"}, {"k2", "", true}, {"k3", "v3"}};
        lsm_mem_tree src;
        arr_mem_tree_init(&src, 0, 0, nullptr);
        for (const ent &e : in) {
            lsm_key k = K(e.key, e.del), v = K(e.val);
            lsm_mem_tree_add(&src, &k, &v);
        }
        // Builds the node by hand, with the header space left free in front of the payload. raw is
        // the work buffer for the unpacked entries.
        std::vector<uint8_t> node(LSM_NODE_PAGE_PAYLOAD), raw(1024);
        lsm_pack_buf pb;
        lsm_pack_buf_init(&pb, node.data() + LSM_NODE_HDR_SIZE, LSM_NODE_PAYLOAD_MAX, raw.data(), 1024);
        lsm_mem_node n;
        lsm_mem_node_first(&src, &n);
        lsm_payload_fmt fmt = {0, 0, true, LSM_ENC_PLAIN};
        // Returns how many entries were packed; all three have to fit for the count in the header
        // to be true.
        ASSERT_EQ(pack_2_seg_buf(&n, 100, 0, 0, &fmt, &pb), 3u);
        memcpy(node.data(), "LEAF", 4);
        node[4] = 1;
        node[5] = LSM_ENC_PLAIN;
        be16_put(node.data() + 6, 3);
        be32_put(node.data() + 8, pb.len);
        be32_put(node.data() + 12, pb.zlen);
        // Must equal the generation given to set_gen below, or the load would stop at the sequence
        // check before it reached the payload.
        be32_put(node.data() + 16, 5);
        node[20] = 'C';
        // Cuts the buffer to header plus payload while pb still holds zlen, hence before
        // lsm_pack_buf_fini.
        node.resize(LSM_NODE_HDR_SIZE + pb.zlen);
        lsm_pack_buf_fini(&pb);
        lsm_mem_tree_free(&src);
        set_gen(t, 5);
        put_node(50 * AR_PAGE_SIZE, AR_PAGE_TYPE_LSM_LEAF, node);
        EXPECT_EQ(load(t, 50 * AR_PAGE_SIZE), in);
    });
}

TEST_F(LsmCtree, DirectoryValuesThatNameNoPageAreCorruption) {
    // Variable-layout directories carry their value lengths on disk.
    struct {
        const char *name;
        // The strings are built with an explicit length, as they contain zero bytes. The second
        // one is 0x1001, one byte past a page boundary; the third is 2^63, one more than a signed
        // 64-bit offset can hold.
        std::string val;
    } cases[] = {{"7 bytes", std::string("\0\0\0\0\0\0\x10", 7)},
                 {"unaligned", std::string("\0\0\0\0\0\0\x10\x01", 8)},
                 {"past i64", std::string("\x80\0\0\0\0\0\0\0", 8)}};
    with_tree(desc(), [&](lsm_tree *t) {
        set_gen(t, 3);
        uint64_t offset = 60 * AR_PAGE_SIZE;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            lsm_mem_tree src;
            arr_mem_tree_init(&src, 0, 0, nullptr);
            std::string k = "child";
            lsm_key kk = K(k), vv = K(c.val);
            lsm_mem_tree_add(&src, &kk, &vv);
            std::vector<uint8_t> node(LSM_NODE_PAGE_PAYLOAD), raw(256);
            lsm_pack_buf pb;
            lsm_pack_buf_init(&pb, node.data() + LSM_NODE_HDR_SIZE, LSM_NODE_PAYLOAD_MAX, raw.data(), 256);
            lsm_mem_node n;
            lsm_mem_node_first(&src, &n);
            // The layout of a directory: 8-byte values and no group words. With a key size of 0
            // the lengths are stored per entry, which is how a value of 7 bytes can get into the
            // payload.
            lsm_payload_fmt fmt = {0, 8, false, LSM_ENC_LZ4};
            ASSERT_EQ(pack_2_seg_buf(&n, 10, 0, 0, &fmt, &pb), 1u);
            memcpy(node.data(), "LDIR", 4);
            node[4] = 1;
            node[5] = LSM_ENC_LZ4;
            be16_put(node.data() + 6, 1);
            be32_put(node.data() + 8, pb.len);
            be32_put(node.data() + 12, pb.zlen);
            // Matches the generation 3 set above. The id byte stays 0, which a load accepts for
            // any tree, so only the bad value is left to be refused.
            be32_put(node.data() + 16, 3);
            node.resize(LSM_NODE_HDR_SIZE + pb.zlen);
            lsm_pack_buf_fini(&pb);
            lsm_mem_tree_free(&src);
            offset += AR_PAGE_SIZE;
            put_node(offset, AR_PAGE_TYPE_LSM_DIR, node);
            log_capture logs;
            int rc = 0;
            // The entries are of no interest here; passing rc keeps load from failing the test on
            // the expected error.
            load(t, offset, &rc);
            EXPECT_EQ(rc, AR_E_CORRUPTED);
            EXPECT_EQ(logs.count("lsm#" + std::to_string(t->ar_nr) + ": ct bad directory entry (len=" +
                                 std::to_string(c.val.size()) + ") at " + std::to_string(offset) + ", err=-5003"),
                      1u);
        }
    });
}

TEST_F(LsmCtree, NodeWhosePagesEndEarlyFailsToLoad) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, numbered(40, 3000)), 0);
        auto allocs = store_.allocations();
        ASSERT_GE(allocs.size(), 1u);
        // The node has to span several pages, so that its first page alone is really incomplete.
        ASSERT_GT(allocs[0].second, 2u);
        // The first page alone at the archive's end: its continuation pages
        // are missing.
        std::vector<uint8_t> first(store_.page(allocs[0].first)->data.begin() + AR_PAGE_HDR_SIZE,
                                   store_.page(allocs[0].first)->data.end());
        // Beyond the tail of the store, so no other node's pages follow that could be taken for
        // the missing ones. The header still announces the full length.
        uint64_t offset = (store_.tail() + 100) * AR_PAGE_SIZE;
        put_node(offset, AR_PAGE_TYPE_LSM_LEAF, first);
        drop_cache();
        int rc = 0;
        load(t, offset, &rc);
        // Only failure is required here, not a particular error code.
        EXPECT_LT(rc, 0);
        ar_page *page = ar_page_read_async(&io_, offset, LSM_IO_TAG);
        EXPECT_EQ(lsm_page_load(t, 2, page), rc) << "the first page keeps the error";
        ar_page_put(page);
        free_state(t);
    });
}

// ---- Cached nodes -----------------------------------------------------------------------------------------

TEST_F(LsmCtree, ConcurrentLoadersShareOneDecodedNode) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, numbered(10, 10)), 0);
        drop_cache();
        // Holds back both kinds of read, whichever the page read uses, so that the two loaders are
        // under way at the same time.
        tb_.block(test_op::preadv);
        tb_.block(test_op::pread);
        lsm_mem_tree *seen[2] = {};
        // Starts at 1, a value that is neither success nor an error code, so an unchanged entry
        // means that the loader has not returned yet.
        int rcs[2] = {1, 1};
        std::vector<evl_co *> cos;
        for (int i = 0; i < 2; i++) {
            struct arg {
                lsm_tree *t;
                lsm_mem_tree **seen;
                int *rc;
            };
            // On the heap because the coroutine may run after this loop pass has ended; the
            // coroutine deletes it.
            auto *a = new arg{t, &seen[i], &rcs[i]};
            cos.push_back(evl_co_create(
                [](void *p) {
                    auto *a = static_cast<arg *>(p);
                    ar_page *page = nullptr;
                    *a->rc = lsm_page_read(a->t, 2, &page, AR_PAGE_SIZE);
                    if (page)
                        *a->seen = lsm_page_memtree(page);
                    ar_page_put(page);
                    delete a;
                    return 0;
                },
                a));
        }
        // Gives both coroutines ample turns to start and wait for the blocked read.
        for (int i = 0; i < 20; i++)
            evl_co_schedule();
        EXPECT_EQ(rcs[0], 1);
        EXPECT_EQ(rcs[1], 1);
        tb_.release(test_op::preadv);
        tb_.release(test_op::pread);
        for (evl_co *c : cos)
            evl_co_join(c);
        EXPECT_EQ(rcs[0], 0);
        EXPECT_EQ(rcs[1], 0);
        EXPECT_NE(seen[0], nullptr);
        // The pointers are only compared. Both pages have been put by now, so the tree behind them
        // must not be read here.
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(t->rd_stats.leaf, 1u) << "decoded once";
        free_state(t);
    });
}

TEST_F(LsmCtree, ReadErrorsAreReturnedWithoutAPage) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, numbered(10, 10)), 0);
        drop_cache();
        // Both kinds of read are made to fail, since the test does not depend on which one is
        // used.
        tb_.fail(test_op::preadv, 1, 6, true);
        tb_.fail(test_op::pread, 1, 6, true);
        // Starts as a non-null dummy, so the null check below proves that a failed read sets the
        // pointer itself. It must never be followed.
        ar_page *page = reinterpret_cast<ar_page *>(1);
        int rc = lsm_page_read(t, 2, &page, AR_PAGE_SIZE);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(page, nullptr);
        // Ends the faults before the state and the tree are taken down, so that they do not affect
        // that work.
        tb_.clear_faults();
        free_state(t);
    });
}

TEST_F(LsmCtree, DecodedNodesAreChargedToTheCacheAndFreedWithThePage) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, numbered(50, 10)), 0);
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        ar_page_cache *cache = ar_get_global_page_cache();
        // The base value is taken after the write and before the first decode, so the difference
        // is the decoded node alone.
        int64_t before = cache->priv_bytes.load();
        ar_page *page = nullptr;
        ASSERT_EQ(lsm_page_read(t, 2, &page, AR_PAGE_SIZE), 0);
        // Kept in a variable because the page must not be touched once it has been put.
        uint32_t size = page->priv_size;
        EXPECT_EQ(size, lsm_page_memtree(page)->bytes);
        EXPECT_EQ(page->free_hook, lsm_page_destruct);
        ar_page_put(page);
        EXPECT_EQ(cache->priv_bytes.load(), before + size) << "charged while unreferenced in the cache";
        EXPECT_EQ(ar_io_write_sync(&io_), 0);
        // Dropping the page from the cache runs its free hook, which releases the decoded tree and
        // takes its charge back.
        ar_page_cache_invalidate_page_range(io_.fpi, 0, UINT64_MAX);
        EXPECT_EQ(cache->priv_bytes.load(), before);
        // Loaded again from storage.
        EXPECT_EQ(load(t, AR_PAGE_SIZE).size(), 50u);
        free_state(t);
    });
}

TEST_F(LsmCtree, PseudoPagesOfTheMemoryLevelsAreAlwaysLoaded) {
    with_tree(desc(), [&](lsm_tree *t) {
        std::string k = "k", v = "v";
        lsm_key kk = K(k), vv = K(v);
        ASSERT_EQ(lsm_add(t, &kk, &vv), 0);
        for (uint32_t level : {0u, 1u}) {
            // Levels 0 and 1 have no page in storage; the pseudo page stands for the tree in
            // memory. The reference still has to be put like that of a stored page.
            ar_page *page = lsm_get_root(t, level);
            EXPECT_EQ(lsm_page_load(t, level, page), 0);
            // The page hands out the tree's own structure, not a copy, so the pointers are equal.
            EXPECT_EQ(lsm_page_memtree(page), level ? &t->c1 : &t->c0);
            EXPECT_TRUE(lsm_page_is_leaf(page));
            EXPECT_EQ(lsm_page_nr_pages(page), 0u) << "never reported to page visitors";
            ar_page_put(page);
        }
    });
}

TEST_F(LsmCtree, ReadsCountLeafDirectoryAndReadAheadPages) {
    with_tree(desc(), [&](lsm_tree *t) {
        ASSERT_EQ(write_leaves(t, numbered(3000, 20)), 0);
        // Writes the directory from the entries that the leaves left in batch 1. It comes after
        // all the leaves and is therefore the last allocation.
        ASSERT_EQ(lsm_level_write(t, &ms_, 1), 0);
        auto allocs = store_.allocations();
        ASSERT_GE(allocs.size(), 4u);
        // Needed for the counters: only pages that have to be read from storage again raise them.
        drop_cache();
        load(t, allocs.back().first * AR_PAGE_SIZE);  // the directory
        load(t, allocs[0].first * AR_PAGE_SIZE);      // a miss that opens a read-ahead flow
        load(t, allocs[1].first * AR_PAGE_SIZE);      // read ahead
        load(t, allocs[2].first * AR_PAGE_SIZE);
        EXPECT_EQ(t->rd_stats.dir, 1u);
        // Leaves that came in through read-ahead count here as well, so the three leaves give 3,
        // while ra counts the second and third of them separately.
        EXPECT_EQ(t->rd_stats.leaf, 3u);
        EXPECT_EQ(t->rd_stats.ra, 2u);
        free_state(t);
    });
}

// ---- JSON ---------------------------------------------------------------------------------------------------

TEST_F(LsmCtree, PrintPageHdrPrintsTheHeaderFields) {
    uint8_t h[LSM_NODE_HDR_SIZE] = {};
    memcpy(h, "LDIR", 4);
    h[4] = 1;
    // The encoding is printed as a plain number with its encryption bit included, so 0x81 appears
    // as 129. The id 'D' likewise appears as 68.
    h[5] = 0x81;
    // 300 needs both bytes of the count and 70000 more than 16 bits of the length, so a field read
    // too narrow or in the wrong byte order gives a different text.
    be16_put(h + 6, 300);
    be32_put(h + 8, 70000);
    be32_put(h + 12, 4000);
    be32_put(h + 16, 42);
    h[20] = 'D';
    testing::internal::CaptureStdout();
    // The first argument is printed unchanged in front of the object, which lets a caller append
    // the header to an open JSON object. No line end follows.
    lsm_print_page_hdr(", \"header\": ", 8192, h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              ", \"header\": {\"offset\": 8192, \"magic\": \"LDIR\", \"ver\": 1, \"encoding\": 129, \"count\": 300, "
              "\"len\": 70000, \"zlen\": 4000, \"seq\": 42, \"id\": 68}");
}

}  // namespace
