// The map superblock, the c0 image and the packed-entry encodings.

#include "index/lsm.h"
#include "index/lsm_sb.h"

#include <zepx/ar_error.h>

#include "io/archive_io.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_sync.h"
#include "support/lsm_keys.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Checks the saved form of a tree byte by byte: a 376-byte big-endian header, then the packed c0
// entries. The superblock tests build a tree, save it with lsm_sb_create, sometimes damage the
// bytes, and load them into a second, fresh tree. A merge function that only moves c0 to a fixed
// root and a fake cipher stand in for real merging and encryption; the cipher's answers live in
// one global that the fixture resets before each test. The encoding and packer tests further down
// call the lower functions directly and need no runtime.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
// Inverse of be32, also used to damage single header fields: 0x01020304 is stored as 01 02 03 04.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// Owns copies of key and value, so a list taken from one tree can be compared after that tree is
// gone.
struct entry {
    std::string key, val;
    bool deleted;
    bool operator==(const entry &) const = default;
};
// Lets GoogleTest print readable entries when two lists differ; PrintToString escapes the binary
// bytes.
std::ostream &operator<<(std::ostream &os, const entry &e) {
    return os << "{" << testing::PrintToString(e.key) << ", " << testing::PrintToString(e.val)
              << (e.deleted ? ", deleted}" : "}");
}

// Lists the entries in tree order, tombstones included, so comparing two lists checks order and
// deletion marks as well as contents.
std::vector<entry> entries(lsm_mem_tree *mt) {
    std::vector<entry> out;
    lsm_mem_node n;
    for (int r = lsm_mem_node_first(mt, &n); r; r = lsm_mem_node_next(&n))
        out.push_back({str(n.key), str(n.val), n.key.deleted != 0});
    return out;
}

// Fake cipher with a fixed overhead: bytes XOR 0x5A, then a 16-byte trailer
// "FAKECIPH", the plain length and a byte sum. Works in place.
constexpr uint32_t kOverhead = 16;
// Sets how the two callbacks answer. A nonzero error is returned before any data is touched, and
// encrypt_calls counts the size queries too.
struct cipher_state {
    int overhead_answer = int(kOverhead);
    int encrypt_error = 0;
    int decrypt_error = 0;
    int encrypt_calls = 0;
};
cipher_state g_cipher;

// The sum wraps modulo 2^32, which is harmless as both sides compute it the same way.
uint32_t byte_sum(const uint8_t *p, uint32_t n) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; i++)
        s += p[i];
    return s;
}

int fake_encrypt(ar_io *, void *dst, const void *src, uint32_t len) {
    g_cipher.encrypt_calls++;
    // A null destination asks for the number of extra bytes only. The caller needs it before it
    // can size the buffer, so one encryption makes two calls.
    if (!dst)
        return g_cipher.overhead_answer;
    if (g_cipher.encrypt_error)
        return g_cipher.encrypt_error;
    auto *d = static_cast<uint8_t *>(dst);
    // memmove, because source and destination may overlap. The sum below must come after this copy
    // and before the XOR, since it covers the plain bytes.
    memmove(d, src, len);
    uint32_t sum = byte_sum(d, len);
    for (uint32_t i = 0; i < len; i++)
        d[i] ^= 0x5A;
    // The trailer follows the data: for 100 plain bytes the tag is at 100, the length at 108 and
    // the sum at 112, 116 bytes in all.
    memcpy(d + len, "FAKECIPH", 8);
    put32(d + len + 8, len);
    put32(d + len + 12, sum);
    return int(len + kOverhead);
}

int fake_decrypt(ar_io *, void *dst, const void *src, uint32_t len) {
    if (g_cipher.decrypt_error)
        return g_cipher.decrypt_error;
    auto *s = static_cast<const uint8_t *>(src);
    // The length test has to come first, or the trailer position would lie before the buffer.
    if (len < kOverhead || memcmp(s + len - kOverhead, "FAKECIPH", 8) || be32(s + len - 8) != len - kOverhead)
        return AR_E_ACCESS;
    auto *d = static_cast<uint8_t *>(dst);
    uint32_t n = len - kOverhead;
    for (uint32_t i = 0; i < n; i++)
        d[i] = s[i] ^ 0x5A;
    // The sum is read after the loop even when decoding in place: the loop writes the first n
    // bytes only and leaves the trailer intact.
    if (byte_sum(d, n) != be32(s + len - 4))
        return AR_E_ACCESS;
    return int(n);
}

// Merge function: moves c0 into level 2 at a made-up root.
int move_merge(lsm_tree *t, uint32_t lo, uint32_t) {
    // Only merges that start at c0 do anything; for other levels it reports success without work.
    if (lo != 0)
        return 0;
    // The mutex is taken before the write lock, and both are held while c0 is emptied and the new
    // root is set, so no reader sees the entries in neither place.
    evl_mutex_guard m(&t->mutex);
    evl_write_guard g(&t->lock);
    // Read before the tree is freed, as the new level takes over these figures.
    uint64_t nr = t->c0.nr, size = t->c0.bytes;
    lsm_mem_tree_free(&t->c0);
    t->levels[0].gen++;
    // Nothing is written to storage. The root 0x10000 is a marker that tests look for to see that
    // c0 was moved.
    lsm_set_root(t, 2, ++t->seq, 0x10000, size, nr);
    return 0;
}

class LsmSb : public runtime_fixture {
protected:
    void SetUp() override {
        runtime_fixture::SetUp();
        // The log messages start with this number, so the expected texts below read "lsm#7:".
        io_.nr = 7;
        // The state is global, so without this an error set by one test would leak into the next.
        g_cipher = {};
    }

    lsm_desc desc(uint32_t key_size = 0, uint32_t val_size = 0) {
        lsm_desc d = {};
        d.name = "tmap";
        d.tag = 'T';
        d.key_size = key_size;
        d.val_size = val_size;
        // An arbitrary value that tests look for in the header and again after loading.
        d.max_ext_len = 77;
        d.merge = move_merge;
        store_.install(&d);
        return d;
    }

    // Runs `fn` on a new tree, finishing it afterwards.
    int with_tree(const lsm_desc &d, const std::function<int(lsm_tree *)> &fn) {
        return run([&] { return on_new_tree(&io_, d, fn); });
    }

    // The superblock of the tree.
    static bytes sb_of(lsm_tree *t) {
        // Copies the image and releases it at once, so the caller has nothing to free. If creation
        // fails with a null image and size 0, the result is empty.
        uint32_t size = 0;
        uint8_t *img = nullptr;
        EXPECT_EQ(lsm_sb_create(t, &size, &img), 0);
        bytes out(img, img + size);
        evl_free(img);
        return out;
    }

    // The raw packed c0 of an unencrypted superblock.
    static bytes raw_c0(const bytes &sb) {
        // The header holds the stored size of the image at 348 and its unpacked size at 352; the
        // image itself starts at 376.
        uint32_t zlen = be32(&sb[348]), len = be32(&sb[352]);
        bytes raw(len);
        if (!len)
            return raw;
        // One decoder state serves all blocks, because a later block may refer back to bytes of an
        // earlier one. For the same reason the output must be one contiguous buffer.
        LZ4_streamDecode_t sd;
        LZ4_setStreamDecode(&sd, nullptr, 0);
        uint32_t ip = 376, op = 0;
        // Each block is a 4-byte packed size, a 4-byte unpacked size and the data, so the input
        // moves on by 8 + bz and the output by bl.
        while (ip < 376 + zlen) {
            uint32_t bz = be32(&sb[ip]), bl = be32(&sb[ip + 4]);
            EXPECT_EQ(LZ4_decompress_safe_continue(&sd, reinterpret_cast<const char *>(&sb[ip + 8]),
                                                   reinterpret_cast<char *>(&raw[op]), int(bz), int(bl)),
                      int(bl));
            ip += 8 + bz;
            op += bl;
        }
        EXPECT_EQ(op, len);
        return raw;
    }

    ar_io io_;
    page_store store_;
};

// ---- Writing and reading ------------------------------------------------------------------

TEST_F(LsmSb, EmptyTreeWritesBareHeader) {
    with_tree(desc(8, 4), [&](lsm_tree *t) {
        // Four different bytes, so a wrong byte order in the header would show.
        t->seq = 0x01020304;
        bytes sb = sb_of(t);
        EXPECT_EQ(sb.size(), 376u);
        EXPECT_EQ(memcmp(sb.data(), "L-SB", 4), 0);
        EXPECT_EQ(sb[4], 2);
        EXPECT_EQ(sb[5], 1);   // level 2 in use
        EXPECT_EQ(sb[6], 10);  // 12 levels
        EXPECT_EQ(sb[7], 0);
        EXPECT_EQ(be32(&sb[8]), 0x01020304u);
        EXPECT_EQ(be32(&sb[12]), 77u);
        EXPECT_EQ(be32(&sb[16]), 8u);
        EXPECT_EQ(be32(&sb[20]), 4u);
        // An empty level has root -1, stored as eight 0xFF bytes.
        EXPECT_EQ(be64(&sb[24]), UINT64_MAX);  // level 2: empty
        // Ten level records of 32 bytes fill 24 to 343. The rest of level 2's record and the nine
        // unused records must be zero.
        for (size_t i = 32; i < 344; i++)
            EXPECT_EQ(sb[i], 0) << i;
        EXPECT_EQ(sb[344], LSM_ENC_LZ4);
        EXPECT_EQ(sb[345], 0);
        // OR-ing the two bytes checks that both are zero.
        EXPECT_EQ(sb[346] | sb[347], 0);  // count
        EXPECT_EQ(be32(&sb[348]), 0u);    // zlen
        EXPECT_EQ(be32(&sb[352]), 0u);    // len
        for (size_t i = 356; i < 376; i++)
            EXPECT_EQ(sb[i], 0) << i;
        return 0;
    });
}

TEST_F(LsmSb, RoundTripRestoresSettingsLevelsAndC0) {
    struct {
        const char *name;
        uint32_t key_size, val_size;
    } cases[] = {{"variable", 0, 0}, {"fixed", 8, 4}, {"fixed keys only", 8, 0}};
    for (const auto &c : cases) {
        bytes sb;
        std::vector<entry> written;
        with_tree(desc(c.key_size, c.val_size), [&](lsm_tree *t) {
            // Keeps the entries in c0 while the test builds and saves it.
            lsm_automerge_suspend(t);
            for (int i = 0; i < 60; i++) {
                char k[16];
                snprintf(k, sizeof k, "key%05d", i);
                // The keys are exactly 8 characters, which suits the fixed layouts too. Values are
                // 4 bytes for the fixed map, absent for the keys-only map, and 0 to 6 bytes for
                // the variable one.
                std::string key(k), val = c.val_size ? std::string(c.val_size, char('a' + i % 26))
                                                     : c.key_size ? "" : std::string(size_t(i % 7), 'x');
                // Twelve of the sixty operations are deletions of keys never added; each still
                // leaves an entry, so the count stays at 60.
                int rc = i % 5 == 3 ? lsm_del(t, ptr(K(key))) : lsm_add(t, ptr(K(key)), ptr(K(val)));
                EXPECT_EQ(rc, 0);
            }
            // Set by hand after the additions, so the value to be restored is known.
            t->seq = 41;
            {
                // Roots are changed under the write lock here, as the merge function above does.
                evl_write_guard g(&t->lock);
                lsm_set_root(t, 2, 40, 0x3000, 4096, 12);
                lsm_set_root(t, 3, 38, 0x20000, 8192 * 3, 300);
            }
            written = entries(&t->c0);
            sb = sb_of(t);
            EXPECT_EQ(sb[5], 2) << c.name;
            EXPECT_EQ(sb[346] << 8 | sb[347], 60) << c.name;
            lsm_automerge_resume(t);
            return 0;
        });
        // The second tree is described as variable-size in every case, so matching sizes can only
        // have come from the superblock.
        with_tree(desc(), [&](lsm_tree *t) {
            EXPECT_EQ(lsm_sb_read(t, sb.data(), uint32_t(sb.size())), 0) << c.name;
            EXPECT_EQ(t->sb_version, 2);
            EXPECT_EQ(t->seq, 41u);
            EXPECT_EQ(t->nr_levels, 4u);
            EXPECT_EQ(t->max_levels, 12u);
            EXPECT_EQ(t->key_size, c.key_size);
            EXPECT_EQ(t->val_size, c.val_size);
            EXPECT_EQ(t->max_ext_len, 77u);
            EXPECT_EQ(t->c0.max_ext_len, 77u);
            EXPECT_EQ(entries(&t->c0), written) << c.name;
            EXPECT_EQ(t->levels[0].gen, 1u);
            EXPECT_EQ(t->levels[2].root, 0x3000);
            EXPECT_EQ(t->levels[2].gen, 40u);
            EXPECT_EQ(t->levels[3].root, 0x20000);
            EXPECT_EQ(t->levels[3].size, 8192u * 3);
            EXPECT_EQ(t->levels[3].nr, 300u);
            // Sums cover the disk levels alone: 12 + 300 entries, and 4096 + 3 x 8192 = 7 x 4096
            // bytes. The sixty entries of c0 are not included.
            EXPECT_EQ(lsm_get_tree_nr(t), 312u);
            EXPECT_EQ(lsm_get_tree_sz(t), 4096u * 7);
            return 0;
        });
    }
}

TEST_F(LsmSb, TombstonesOfFixedMapHaveNoValueBytes) {
    with_tree(desc(8, 4), [&](lsm_tree *t) {
        for (std::string k : {"aaaaaaaa", "bbbbbbbb", "cccccccc"})
            EXPECT_EQ(lsm_del(t, ptr(K(k))), 0);
        bytes raw = raw_c0(sb_of(t));
        // The count sits in the top byte and the live mask in the other three. No bit is set, so
        // the keys follow one another without the 4 value bytes that live entries would have.
        bytes expected = {0x03, 0, 0, 0};  // three entries, live mask 0
        for (const char *k : {"aaaaaaaa", "bbbbbbbb", "cccccccc"})
            expected.insert(expected.end(), k, k + 8);
        EXPECT_EQ(raw, expected);
        return 0;
    });
}

TEST_F(LsmSb, TwentyFiveEntriesMakeTwoGroups) {
    with_tree(desc(), [&](lsm_tree *t) {
        std::string v = "val";
        for (int i = 0; i < 25; i++) {
            char k[8];
            snprintf(k, sizeof k, "k%02d", i);
            std::string key(k);
            EXPECT_EQ(i == 5 ? lsm_del(t, ptr(K(key))) : lsm_add(t, ptr(K(key)), ptr(K(v))), 0);
        }
        bytes raw = raw_c0(sb_of(t));
        // Entries: 1 + 1 + 3 key + 3 value bytes; the tombstone has no value.
        uint32_t second = 4 + 24 * 8 - 3;
        // The first group takes 4 + 24 x 8 - 3 = 193 bytes and the second 4 + 8, which makes 205.
        EXPECT_EQ(raw.size(), second + 4 + 8u);
        // Bit 5 belongs to the sixth entry, the deleted one, so the mask is 0xFFFFDF. Bits count
        // entries from the lowest bit up.
        EXPECT_EQ(be32(&raw[0]), (24u << 24) | (0xFFFFFFu & ~(1u << 5)));
        EXPECT_EQ(be32(&raw[second]), (1u << 24) | 1u);
        // The first entry: key length, value length, then the key and value bytes.
        EXPECT_EQ(bytes(raw.begin() + 4, raw.begin() + 12), (bytes{3, 3, 'k', '0', '0', 'v', 'a', 'l'}));
        return 0;
    });
}

// A valid superblock of a variable-size map with two c0 entries and two
// disk levels, for the reader's checks.
bytes sample_sb(LsmSb *, lsm_tree *t) {
    std::string a = "alpha", b = "beta", v = "1";
    lsm_automerge_suspend(t);
    EXPECT_EQ(lsm_add(t, ptr(K(a)), ptr(K(v))), 0);
    EXPECT_EQ(lsm_add(t, ptr(K(b)), ptr(K(v))), 0);
    {
        evl_write_guard g(&t->lock);
        // Only level 3 gets a root. Level 2 is still written as an empty record, so the header
        // says two disk levels.
        lsm_set_root(t, 3, 2, 0x5000, 4096, 9);
    }
    uint32_t size;
    uint8_t *img;
    EXPECT_EQ(lsm_sb_create(t, &size, &img), 0);
    bytes out(img, img + size);
    evl_free(img);
    lsm_automerge_resume(t);
    return out;
}

TEST_F(LsmSb, ReaderRefusesBrokenSuperblocks) {
    bytes good;
    with_tree(desc(), [&](lsm_tree *t) {
        good = sample_sb(this, t);
        return 0;
    });
    // Offsets the cases change: version at 4, levels in use at 5, maximum at 6, key size at 16,
    // root of level 3 at 56, encoding at 344, entry count at 346, stored and unpacked size at 348
    // and 352, first block at 376.
    struct {
        const char *name;
        std::function<void(bytes &)> mutate;
        const char *log;
    } cases[] = {
        {"short", [](bytes &b) { b.resize(375); }, "lsm#7: tmap sb size (375) is invalid"},
        {"magic", [](bytes &b) { b[1] = '_'; }, "lsm#7: tmap sb corrupted"},
        {"version 3", [](bytes &b) { b[4] = 3; }, "lsm#7: tmap sb version is newer (3) then supported (2)"},
        {"11 disk levels", [](bytes &b) { b[5] = 11, b[6] = 11; }, "lsm#7: tmap sb - wrong nr_ctree"},
        {"max below levels", [](bytes &b) { b[6] = 1; }, "lsm#7: tmap sb - wrong nr_ctree"},
        {"max 0", [](bytes &b) { b[5] = 0, b[6] = 0; }, "lsm#7: tmap sb - wrong nr_ctree"},
        {"max 11", [](bytes &b) { b[6] = 11; }, "lsm#7: tmap sb - wrong nr_ctree"},
        {"key size", [](bytes &b) { put32(&b[16], LSM_KEY_MAX + 1); }, "lsm#7: tmap sb corrupted"},
        {"unaligned root", [](bytes &b) { put64(&b[56], 0x5001); }, "lsm#7: tmap sb corrupted"},
        {"zlen", [](bytes &b) { put32(&b[348], be32(&b[348]) - 1); }, "lsm#7: tmap sb c0 image is corrupted"},
        {"count 0 with len",
         [](bytes &b) {
             // A count of zero contradicts the sizes, which still announce data.
             b[346] = b[347] = 0;
         },
         "lsm#7: tmap sb c0 image is corrupted"},
        {"count above entries", [](bytes &b) { b[347] = 3; }, "lsm#7: tmap sb c0 image is corrupted (count=3"},
        {"lz4 block past image", [](bytes &b) { put32(&b[376], 1000); },
         "lsm#7: tmap FATAL: archive is corrupted. lz4 block"},
        {"len beyond blocks", [](bytes &b) { put32(&b[352], be32(&b[352]) + 1); },
         "lsm#7: tmap FATAL: archive is corrupted. lz4 block"},
        {"unknown compression", [](bytes &b) { b[344] = 5; },
         "lsm#7: tmap FATAL: archive is corrupted. lsm encoding (5) is unknown"},
    };
    for (const auto &c : cases) {
        bytes sb = good;
        c.mutate(sb);
        log_capture logs;
        with_tree(desc(), [&](lsm_tree *t) {
            // A refused superblock must leave the fresh tree as it was: three levels, no c0
            // entries and no root on level 3, even if the fault is found as late as the c0 image.
            EXPECT_EQ(lsm_sb_read(t, sb.data(), uint32_t(sb.size())), AR_E_CORRUPTED) << c.name;
            EXPECT_EQ(t->nr_levels, 3u) << c.name;
            EXPECT_EQ(t->c0.nr, 0u) << c.name;
            EXPECT_EQ(t->levels[3].root, -1) << c.name;
            return 0;
        });
        // Exactly one error message is expected, so a fault reported twice at different depths
        // also fails.
        EXPECT_EQ(logs.count(c.log, EVL_LOG_ERR), 1u) << c.name;
    }
}

TEST_F(LsmSb, ReaderAcceptsBoundaryValues) {
    bytes good;
    with_tree(desc(), [&](lsm_tree *t) {
        good = sample_sb(this, t);
        return 0;
    });
    // The header counts disk levels only, and the tree adds two for memory: 10 in the header is 12
    // in the tree, and 0 in use with a maximum of 1 becomes 2 and 3.
    struct {
        const char *name;
        std::function<void(bytes &)> mutate;
        uint32_t nr_levels, max_levels;
    } cases[] = {
        {"version 0", [](bytes &b) { b[4] = 0; }, 4, 12},
        {"version 1", [](bytes &b) { b[4] = 1; }, 4, 12},
        {"10 disk levels", [](bytes &b) { b[5] = 10; }, 12, 12},
        {"no disk level", [](bytes &b) { b[5] = 0, b[6] = 1; }, 2, 3},
    };
    for (const auto &c : cases) {
        bytes sb = good;
        c.mutate(sb);
        with_tree(desc(), [&](lsm_tree *t) {
            EXPECT_EQ(lsm_sb_read(t, sb.data(), uint32_t(sb.size())), 0) << c.name;
            EXPECT_EQ(t->nr_levels, c.nr_levels) << c.name;
            EXPECT_EQ(t->max_levels, c.max_levels) << c.name;
            EXPECT_EQ(t->c0.nr, 2u) << c.name;
            return 0;
        });
    }
}

TEST_F(LsmSb, C0StaysInSuperblockUpTo16384Bytes) {
    struct {
        uint32_t bytes;
        bool stays;
    } cases[] = {{16384, true}, {16385, false}};
    for (const auto &c : cases) {
        bytes sb;
        with_tree(desc(), [&](lsm_tree *t) {
            // The value length is chosen so that key, value and node overhead add up to exactly
            // c.bytes, one entry on each side of the limit.
            std::string k = "key", v(c.bytes - 3 - LSM_MEM_RB_NODE_SIZE, 'q');
            EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), 0);
            // The flush decides what happens to c0: at 16384 bytes it stays, one byte more and it
            // is merged, here by move_merge.
            EXPECT_EQ(lsm_flush(t), 0);
            sb = sb_of(t);
            return 0;
        });
        with_tree(desc(), [&](lsm_tree *t) {
            EXPECT_EQ(lsm_sb_read(t, sb.data(), uint32_t(sb.size())), 0);
            EXPECT_EQ(t->c0.nr, c.stays ? 1u : 0u) << c.bytes;
            EXPECT_EQ(t->c0.bytes, c.stays ? c.bytes : 0u) << c.bytes;
            // The marker root shows that the merge ran, and the size recorded for level 2 is what
            // c0 held before.
            EXPECT_EQ(t->levels[2].root, c.stays ? -1 : 0x10000) << c.bytes;
            EXPECT_EQ(t->levels[2].size, c.stays ? 0u : c.bytes) << c.bytes;
            return 0;
        });
        EXPECT_EQ(sb.size() > 376, c.stays) << c.bytes;
    }
}

TEST_F(LsmSb, JsonDump) {
    bytes two;
    with_tree(desc(), [&](lsm_tree *t) {
        t->seq = 3;
        {
            evl_write_guard g(&t->lock);
            lsm_set_root(t, 2, 1, 4096, 8192, 5);
            // Level 3 is present but empty, so the dump shows its root of -1 as the unsigned
            // number 18446744073709551615.
            lsm_set_root(t, 3, 1, -1, 0, 0);
        }
        two = sb_of(t);
        return 0;
    });
    bytes none = two;
    // The same image with no disk level in use must give an empty list, although the level records
    // still hold data.
    none[5] = 0;
    struct {
        const bytes *sb;
        uint32_t len;
        std::string expected;
    } cases[] = {
        {&two, uint32_t(two.size()),
         "\"nm\": {\"sb_size\": 376, \"magic\": \"L-SB\", \"ver\": 2, \"seq\": 3, \"nr_ctree\": 2, "
         "\"nr_max_ctree\": 10, \"max_ext_len\": 77, \"c0_count\": 0, \"ctree\": [{\"offset\": 4096, "
         "\"tree_nr\": 5, \"tree_sz\": 8192},{\"offset\": 18446744073709551615, \"tree_nr\": 0, \"tree_sz\": 0}]}"},
        {&none, uint32_t(none.size()),
         "\"nm\": {\"sb_size\": 376, \"magic\": \"L-SB\", \"ver\": 2, \"seq\": 3, \"nr_ctree\": 0, "
         "\"nr_max_ctree\": 10, \"max_ext_len\": 77, \"c0_count\": 0, \"ctree\": []}"},
        {&two, 100, "\"nm\": {\"sb_size\": 100}"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        lsm_dump_sb(c.sb->data(), c.len, "nm");
        // Pushes buffered text out before the capture is read.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

// ---- Encrypted c0 images ----------------------------------------------------------------------

void add_n(lsm_tree *t, int n) {
    for (int i = 0; i < n; i++) {
        // The names depend on the index alone, so a second call overwrites the entries of the
        // first instead of adding to them.
        std::string k = "item" + std::to_string(i), v = "value" + std::to_string(i);
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), 0);
    }
}

void set_cipher(lsm_tree *t, bool enc, bool dec, bool flag) {
    t->encrypt = enc ? fake_encrypt : nullptr;
    t->decrypt = dec ? fake_decrypt : nullptr;
    // Replaces the whole flag word. The flag asks for encryption when saving and is separate from
    // the callbacks, so tests can have one without the other.
    t->flags = flag ? uint32_t(LSM_FLAG_ENCR_C0) : 0u;
}

TEST_F(LsmSb, EncryptedImageCarriesOverheadAndDecodesOnFirstUpdate) {
    bytes plain, sealed;
    with_tree(desc(), [&](lsm_tree *t) {
        // Both images come from the same c0, so they may differ only through the encryption.
        add_n(t, 10);
        plain = sb_of(t);
        set_cipher(t, true, true, true);
        sealed = sb_of(t);
        return 0;
    });
    EXPECT_EQ(plain[344], LSM_ENC_LZ4);
    EXPECT_EQ(sealed[344], LSM_ENC_LZ4 | LSM_ENC_ENCRYPTED);
    // The stored size includes the 16 bytes of overhead, while the unpacked size stays that of the
    // plain data.
    EXPECT_EQ(be32(&sealed[348]), be32(&plain[348]) + kOverhead);
    EXPECT_EQ(be32(&sealed[352]), be32(&plain[352]));
    EXPECT_EQ(sealed.size(), plain.size() + kOverhead);

    with_tree(desc(), [&](lsm_tree *t) {
        set_cipher(t, true, true, true);
        EXPECT_EQ(lsm_sb_read(t, sealed.data(), uint32_t(sealed.size())), 0);
        EXPECT_NE(t->c0_image, nullptr);  // kept encrypted until needed
        EXPECT_EQ(t->c0.nr, 0u);
        // The first addition has to decode the kept image before it can insert. The ten decoded
        // items are then replaced by equal keys, so the count ends at 11, not 21.
        add_n(t, 11);  // overwrites the ten and adds one
        EXPECT_EQ(t->c0_image, nullptr);
        EXPECT_EQ(t->c0.nr, 11u);
        return 0;
    });
}

TEST_F(LsmSb, PendingImageIsWrittenBackUnchanged) {
    bytes sealed;
    with_tree(desc(), [&](lsm_tree *t) {
        set_cipher(t, true, true, true);
        add_n(t, 5);
        sealed = sb_of(t);
        return 0;
    });
    // A tree without any callback, one with the full setup, and one that could encrypt but has the
    // flag clear; none of them may alter an image that was never opened.
    struct {
        bool enc, dec, flag;
    } cases[] = {{false, false, false}, {true, true, true}, {true, false, false}};
    for (const auto &c : cases) {
        with_tree(desc(), [&](lsm_tree *t) {
            set_cipher(t, c.enc, c.dec, c.flag);
            EXPECT_EQ(lsm_sb_read(t, sealed.data(), uint32_t(sealed.size())), 0);
            EXPECT_EQ(lsm_flush(t), 0);
            // Byte equality shows that the stored image is passed on as it is, neither decoded nor
            // encrypted again.
            EXPECT_EQ(sb_of(t), sealed);
            return 0;
        });
    }
}

TEST_F(LsmSb, MissingPasswordFailsUpdatesWithoutMakingThemSticky) {
    bytes sealed;
    with_tree(desc(), [&](lsm_tree *t) {
        set_cipher(t, true, true, true);
        add_n(t, 5);
        sealed = sb_of(t);
        return 0;
    });
    with_tree(desc(), [&](lsm_tree *t) {
        EXPECT_EQ(lsm_sb_read(t, sealed.data(), uint32_t(sealed.size())), 0);
        std::string k = "new", v = "v";
        // No callbacks are installed, so the pending image cannot be opened. Updates are refused
        // because c0 would otherwise be incomplete.
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(lsm_del(t, ptr(K(k))), AR_E_PASSWORD_REQUIRED);
        EXPECT_EQ(lsm_decrypt_c0(t), AR_E_PASSWORD_REQUIRED);
        // A missing password can be supplied later, so it must not be kept as the tree's error.
        EXPECT_EQ(t->error, 0);
        EXPECT_EQ(t->c0.nr, 0u);
        set_cipher(t, true, true, true);
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), 0);
        // The five decoded entries and the new one.
        EXPECT_EQ(t->c0.nr, 6u);
        return 0;
    });
}

TEST_F(LsmSb, FailedDecryptionIsSticky) {
    bytes sealed;
    with_tree(desc(), [&](lsm_tree *t) {
        set_cipher(t, true, true, true);
        add_n(t, 5);
        sealed = sb_of(t);
        return 0;
    });
    // The tampered byte lies inside the encrypted data, so the cipher's sum rejects it. The wrong
    // count passes decryption and is found only when the entries are counted.
    struct {
        const char *name;
        std::function<void(bytes &)> mutate;
        int decrypt_error;
        int expected;
    } cases[] = {
        {"callback error", [](bytes &) {}, AR_E_ACCESS, AR_E_ACCESS},
        {"tampered", [](bytes &b) { b[380] ^= 1; }, 0, AR_E_ACCESS},
        {"count mismatch", [](bytes &b) { b[347] = 4; }, 0, AR_E_CORRUPTED},
    };
    for (const auto &c : cases) {
        bytes sb = sealed;
        c.mutate(sb);
        g_cipher.decrypt_error = c.decrypt_error;
        log_capture logs;
        with_tree(desc(), [&](lsm_tree *t) {
            set_cipher(t, true, true, true);
            // Loading succeeds in all three cases, since the encrypted image is not opened yet.
            EXPECT_EQ(lsm_sb_read(t, sb.data(), uint32_t(sb.size())), 0) << c.name;
            std::string k = "new", v = "v";
            EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), c.expected) << c.name;
            // The cause is removed before the second attempt, so that failure can only come from
            // the error the tree has kept.
            g_cipher.decrypt_error = 0;
            EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), c.expected) << c.name;
            EXPECT_EQ(t->error, c.expected) << c.name;
            EXPECT_EQ(t->c0.nr, 0u) << c.name;
            return 0;
        });
        EXPECT_EQ(logs.count("lsm#7: tmap sb c0 image is corrupted (count=4,"), c.expected == AR_E_CORRUPTED ? 1u : 0u)
            << c.name;
    }
}

TEST_F(LsmSb, OnlyNonEmptyC0WithFlagIsEncrypted) {
    struct {
        const char *name;
        int entries;
        bool flag;
        uint8_t encoding;
    } cases[] = {
        {"empty c0", 0, true, LSM_ENC_LZ4},
        {"flag clear", 3, false, LSM_ENC_LZ4},
        {"flag set", 3, true, LSM_ENC_LZ4 | LSM_ENC_ENCRYPTED},
    };
    for (const auto &c : cases) {
        // The fixture resets the state once per test, not per case, so the counter is cleared
        // here.
        g_cipher.encrypt_calls = 0;
        with_tree(desc(), [&](lsm_tree *t) {
            set_cipher(t, true, true, c.flag);
            lsm_automerge_suspend(t);
            add_n(t, c.entries);
            bytes sb = sb_of(t);
            EXPECT_EQ(sb[344], c.encoding) << c.name;
            // Two calls: one asks for the overhead, one encrypts.
            EXPECT_EQ(g_cipher.encrypt_calls, c.encoding & LSM_ENC_ENCRYPTED ? 2 : 0) << c.name;
            if (!c.entries) {
                EXPECT_EQ(sb.size(), 376u) << c.name;
            }
            lsm_automerge_resume(t);
            return 0;
        });
    }
}

TEST_F(LsmSb, CipherErrorsAreReturned) {
    struct {
        const char *name;
        int overhead, encrypt_error;
    } cases[] = {{"overhead query", AR_E_NO_MEMORY, 0}, {"encryption", int(kOverhead), AR_E_INTERNAL}};
    for (const auto &c : cases) {
        // A negative overhead makes the size query fail before any data is encrypted; in the other
        // row the query succeeds and the encryption itself fails.
        g_cipher.overhead_answer = c.overhead;
        g_cipher.encrypt_error = c.encrypt_error;
        with_tree(desc(), [&](lsm_tree *t) {
            set_cipher(t, true, true, true);
            add_n(t, 3);
            uint32_t size = 0;
            uint8_t *img = nullptr;
            EXPECT_EQ(lsm_sb_create(t, &size, &img), c.overhead < 0 ? c.overhead : c.encrypt_error) << c.name;
            // A failed save hands out no image, so the caller has nothing to free.
            EXPECT_EQ(img, nullptr) << c.name;
            return 0;
        });
    }
}

TEST_F(LsmSb, CleanDropsPendingImage) {
    bytes sealed;
    with_tree(desc(), [&](lsm_tree *t) {
        set_cipher(t, true, true, true);
        add_n(t, 5);
        sealed = sb_of(t);
        return 0;
    });
    with_tree(desc(), [&](lsm_tree *t) {
        EXPECT_EQ(lsm_sb_read(t, sealed.data(), uint32_t(sealed.size())), 0);
        // No callbacks are set, so cleaning has to discard the image without opening it.
        EXPECT_EQ(lsm_clean(t), 0);
        EXPECT_EQ(t->c0_image, nullptr);
        EXPECT_EQ(sb_of(t).size(), 376u);
        std::string k = "k", v = "v";
        // With the image gone there is nothing left to decrypt, so the addition works without a
        // password.
        EXPECT_EQ(lsm_add(t, ptr(K(k)), ptr(K(v))), 0);
        return 0;
    });
}

// ---- Entry encodings -----------------------------------------------------------------------------

TEST(LsmEncoding, VarintsHoldSevenBitsPerByte) {
    // The low seven bits come first, and the top bit says that more bytes follow. 300 is 2 x 128 +
    // 44, so it becomes 0x2C with the top bit set, 0xAC, and then 0x02.
    struct {
        uint32_t v;
        bytes enc;
    } cases[] = {{0, {0x00}},          {1, {0x01}},          {127, {0x7F}},
                 {128, {0x80, 0x01}},  {300, {0xAC, 0x02}},  {16383, {0xFF, 0x7F}},
                 {16384, {0x80, 0x80, 0x01}}, {32768, {0x80, 0x80, 0x02}}};
    for (const auto &c : cases) {
        uint8_t buf[8] = {};
        EXPECT_EQ(lsm_varint_len(c.v), c.enc.size()) << c.v;
        EXPECT_EQ(lsm_varint_put(buf, c.v), c.enc.size()) << c.v;
        EXPECT_EQ(bytes(buf, buf + c.enc.size()), c.enc) << c.v;
    }
}

TEST(LsmEncoding, EntriesRoundTripAndNeedRoom) {
    std::string key = "key", val(200, 'v');
    lsm_key k = K(key), v = K(val), dead = K(key, true);
    struct {
        const char *name;
        bool fixed;
        const lsm_key *key;
        uint32_t len;
    } cases[] = {
        {"variable live", false, &k, 1 + 2 + 3 + 200},
        {"variable tombstone", false, &dead, 1 + 1 + 3},
        {"fixed live", true, &k, 3 + 200},
        {"fixed tombstone", true, &dead, 3},
    };
    for (const auto &c : cases) {
        // One byte more than needed, filled with a pattern, to reveal a write past the end.
        bytes buf(c.len + 1, 0xEE);
        auto put = c.fixed ? lsm_fixed_entry_mem2ondisk : lsm_variable_entry_mem2ondisk;
        // With too little room the function returns the size it needs and leaves the buffer alone,
        // so a caller can compare the result with its room and try elsewhere.
        EXPECT_EQ(put(c.key, &v, buf.data(), c.len - 1), c.len) << c.name;
        EXPECT_EQ(buf, bytes(c.len + 1, 0xEE)) << c.name;  // nothing written
        EXPECT_EQ(put(c.key, &v, buf.data(), c.len), c.len) << c.name;
        EXPECT_EQ(buf[c.len], 0xEE) << c.name;
        lsm_key rk, rv;
        // Fixed entries store neither lengths nor a deletion mark, so the caller supplies both.
        uint32_t used = c.fixed ? lsm_fixed_entry_ondisk2mem(buf.data(), c.len, 3, 200, c.key->deleted, &rk, &rv)
                                : lsm_variable_entry_ondisk2mem(buf.data(), c.len, &rk, &rv);
        EXPECT_EQ(used, c.len) << c.name;
        EXPECT_EQ(str(rk), key) << c.name;
        // A variable entry does not carry the mark either; it comes back as 0 and the caller has
        // to set it from the group word.
        EXPECT_EQ(rk.deleted, c.fixed ? c.key->deleted : 0) << c.name;
        EXPECT_EQ(rv.len, c.key->deleted ? 0u : 200u) << c.name;
        if (c.key->deleted) {
            EXPECT_EQ(rv.data, nullptr) << c.name;
        }
        uint32_t short_used = c.fixed ? lsm_fixed_entry_ondisk2mem(buf.data(), c.len - 1, 3, 200, c.key->deleted,
                                                                   &rk, &rv)
                                      : lsm_variable_entry_ondisk2mem(buf.data(), c.len - 1, &rk, &rv);
        // A result larger than the input is how the decoder reports an entry that was cut short.
        EXPECT_GT(short_used, c.len - 1) << c.name;
    }
}

TEST(LsmEncoding, MalformedVariableEntries) {
    // Truncated input and malformed input are told apart by the result: more than was available,
    // or 0. The oversized lengths decode to 1 + 2 x 16384 = 32769, one above the limit.
    struct {
        const char *name;
        bytes data;
        bool overflow;  // else malformed
    } cases[] = {
        {"five-byte varint", {0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, false},
        {"key over 32768", {0x81, 0x80, 0x02, 0x00}, false},
        {"value over 32768", {0x01, 0x81, 0x80, 0x02, 'k'}, false},
        {"empty key", {0x00, 0x00}, false},
        {"truncated varint", {0x80}, true},
        {"truncated value length", {0x01}, true},
        {"truncated key", {0x03, 0x00, 'a', 'b'}, true},
    };
    for (const auto &c : cases) {
        lsm_key k, v;
        uint32_t used = lsm_variable_entry_ondisk2mem(c.data.data(), uint32_t(c.data.size()), &k, &v);
        if (c.overflow)
            EXPECT_GT(used, c.data.size()) << c.name;
        else
            EXPECT_EQ(used, 0u) << c.name;
    }
}

TEST(LsmEncoding, GroupWordIsMaskAndCount) {
    uint8_t buf[4];
    // The mask has 24 bits. Its top byte, 0xFF here, must be dropped, because the count 0x18 goes
    // there.
    lsm_deleted_map_mem2ondisk(buf, 0xFFABCDEF, 24);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{0x18, 0xAB, 0xCD, 0xEF}));
    uint32_t mask, count;
    lsm_deleted_map_ondisk2mem(buf, &mask, &count);
    EXPECT_EQ(mask, 0xABCDEFu);
    EXPECT_EQ(count, 24u);
}

// ---- Packer and decoder ---------------------------------------------------------------------------

class LsmPack : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the fields the decoder tests rely on are set: number and name for the log texts and
        // the key order. The tree is not created through the library.
        t_.ar_nr = 7;
        t_.name = "tmap";
        t_.cmp = lsm_key_cmp;
    }

    // A sorted array of `n` entries of 8 random bytes (fixed layout, no
    // value) or of variable keys with random values.
    void fill(lsm_mem_tree *mt, uint32_t n, uint32_t key_size, uint32_t val_len, uint32_t seed = 1) {
        std::mt19937 rnd(seed);
        arr_mem_tree_init(mt, key_size, key_size ? val_len : 0, nullptr);
        for (uint32_t i = 0; i < n; i++) {
            std::string key(key_size ? key_size : 6, '\0'), val(val_len, '\0');
            // Writes four digits and a terminator at index 4; the loop below starts there and
            // overwrites it. The digits keep the keys sorted for up to 10000 entries.
            snprintf(key.data(), 5, "%04u", i);  // sorted prefix
            for (size_t j = 4; j < key.size(); j++)
                key[j] = char(rnd());
            for (char &ch : val)
                ch = char(rnd());
            // In fixed layouts every third entry is a tombstone, and its value is emptied to
            // match.
            lsm_key k = K(key, key_size && i % 3 == 1), v = K(val);
            if (k.deleted)
                v = {};
            lsm_mem_tree_add(mt, &k, &v);
        }
    }

    lsm_tree t_;
};

// Raw bytes of the first n entries of a fixed-layout array with words.
uint32_t fixed_raw(uint32_t n, uint32_t width) { return n * width + 4 * ((n + 23) / 24); }

TEST_F(LsmPack, BlocksFollowTheOutputBudget) {
    // Fixed-size keys without values: n entries take n x key size bytes and
    // a word per group of 24. Rooms of 24 + 256k + 255 bytes sit where
    // b - (b + 1) / 256 and b - b / 256 differ by one byte.
    struct {
        // Limit 36 leaves 12 bytes of payload, exactly a group word and one 8-byte key. Limit 279
        // leaves 255, rounded down to 254, so a word and a 251-byte key (255) just miss, while 278
        // with a 250-byte key just fits.
        uint32_t limit, overhead, key_size;
    } cases[] = {{24, 0, 8},   {25, 0, 8},    {36, 0, 8},     {37, 0, 8},     {100, 0, 8},  {300, 16, 8},
                 {4036, 0, 8}, {4036, 28, 8}, {279, 0, 251},  {278, 0, 250},  {535, 0, 253}, {4036, 0, 100}};
    for (const auto &c : cases) {
        lsm_mem_tree mt;
        fill(&mt, 2000, c.key_size, 0);
        bytes out(8192), raw(65536);
        lsm_pack_buf pb;
        lsm_pack_buf_init(&pb, out.data(), uint32_t(out.size()), raw.data(), uint32_t(raw.size()));
        lsm_mem_node node;
        lsm_mem_node_first(&mt, &node);
        lsm_payload_fmt fmt = {c.key_size, 0, true, LSM_ENC_LZ4};
        uint32_t n = pack_2_seg_buf(&node, 65535, c.limit, c.overhead, &fmt, &pb);

        // The model: the same budget applied block by block, taking the
        // compressed sizes from the output.
        uint32_t room = c.limit - std::min(c.limit, c.overhead), packed = 0, ip = 0, raw_len = 0;
        for (;;) {
            if (room < 25)
                break;
            // LZ4 may grow n bytes to n + n/255 + 16, and each block has an 8-byte header, hence
            // the 24.
            uint32_t b = room - 24;
            // Gives the largest b whose worst case still fits: from 255 it goes to 254, because
            // 255 bytes could grow by one. From 511 it goes to 509.
            b -= (b + 1) / 256;
            uint32_t fit = 0;
            while (fixed_raw(fit + 1, c.key_size) <= b)
                fit++;
            if (!fit)
                break;
            // The model expects another block here, so the output must have one before its header
            // is read.
            ASSERT_LT(ip, pb.zlen) << c.limit;
            uint32_t bz = be32(&out[ip]), bl = be32(&out[ip + 4]);
            EXPECT_EQ(bl, fixed_raw(fit, c.key_size)) << c.limit << " block at " << ip;
            EXPECT_LE(bz + 8, room) << c.limit;
            packed += fit;
            raw_len += bl;
            ip += 8 + bz;
            // The room shrinks by the real compressed size, not the worst case, so data that
            // compresses well leaves space for further blocks.
            room -= 8 + bz;
        }
        EXPECT_EQ(n, packed) << c.limit;
        EXPECT_EQ(pb.zlen, ip) << c.limit;
        EXPECT_EQ(pb.len, raw_len) << c.limit;
        EXPECT_LE(pb.zlen + c.overhead, c.limit) << c.limit;

        lsm_mem_tree back;
        arr_mem_tree_init(&back, c.key_size, 0, nullptr);
        EXPECT_EQ(lsm_seg_buf_2_memtree(&t_, out.data(), pb.zlen, pb.len, LSM_ENC_LZ4, &fmt, &back), 0);
        EXPECT_EQ(back.nr, n);
        std::vector<entry> all = entries(&mt);
        // Some limits are too small for a single entry, and then there is no last key to compare.
        if (n) {
            EXPECT_EQ(str(pb.last_key), all[n - 1].key) << c.limit;
        }
        all.resize(n);
        EXPECT_EQ(entries(&back), all) << c.limit;
        lsm_mem_tree_free(&back);
        lsm_pack_buf_fini(&pb);
        lsm_mem_tree_free(&mt);
    }
}

TEST_F(LsmPack, EntryThatDoesNotFitEndsBlockAndWithdrawsItsWord) {
    // Plain payload: 24 entries of 8 bytes fill a group; the room holds the
    // next word but not the 25th entry.
    lsm_mem_tree mt;
    fill(&mt, 30, 8, 0);
    // After the first group 11 bytes are left: enough for a word of 4, but not for the 8-byte key
    // after it.
    uint32_t limit = 4 + 24 * 8 + 4 + 7;
    bytes out(1024), raw(1024);
    lsm_pack_buf pb;
    lsm_pack_buf_init(&pb, out.data(), uint32_t(out.size()), raw.data(), uint32_t(raw.size()));
    lsm_mem_node node;
    lsm_mem_node_first(&mt, &node);
    lsm_payload_fmt fmt = {8, 0, true, LSM_ENC_PLAIN};
    EXPECT_EQ(pack_2_seg_buf(&node, 65535, limit, 0, &fmt, &pb), 24u);
    // The length ends with the 24th entry, so a word already begun for the next group must have
    // been taken back. Left in place, it would make the decoder look for entries that are not
    // there.
    EXPECT_EQ(pb.len, 4 + 24 * 8u);
    EXPECT_EQ(pb.zlen, pb.len);
    EXPECT_EQ(be32(&out[0]) >> 24, 24u);
    lsm_mem_tree back;
    arr_mem_tree_init(&back, 8, 0, nullptr);
    EXPECT_EQ(lsm_seg_buf_2_memtree(&t_, out.data(), pb.zlen, pb.len, LSM_ENC_PLAIN, &fmt, &back), 0);
    EXPECT_EQ(back.nr, 24u);
    EXPECT_EQ(str(node.key).substr(0, 4), "0024");  // left on the first entry not packed
    lsm_mem_tree_free(&back);
    lsm_pack_buf_fini(&pb);
    lsm_mem_tree_free(&mt);
}

TEST_F(LsmPack, PayloadContinuesOnOneStreamAcrossCalls) {
    // A leaf first packed to a byte limit, then without one up to a count:
    // the second call's blocks may refer to the first call's bytes.
    struct {
        const char *name;
        lsm_payload_fmt fmt;
    } cases[] = {
        {"variable leaf", {0, 0, true, LSM_ENC_LZ4}},
        {"directory", {0, 8, false, LSM_ENC_LZ4}},
    };
    for (const auto &c : cases) {
        lsm_mem_tree mt;
        arr_mem_tree_init(&mt, 0, 0, nullptr);
        for (int i = 0; i < 100; i++) {
            char key[32];
            snprintf(key, sizeof key, "a-long-shared-key-prefix-%04d", i);
            // Leaf values are long and equal; directory values are 8 bytes that differ per entry.
            // The directory layout has no group words, so it also gets no tombstones.
            std::string k(key), v = c.fmt.deleted_map ? std::string(40, 'z') : std::string(8, char(i));
            lsm_key kk = K(k, c.fmt.deleted_map && i % 4 == 0), vv = K(v);
            if (kk.deleted)
                vv = {};
            lsm_mem_tree_add(&mt, &kk, &vv);
        }
        bytes out(65536), raw(65536);
        lsm_pack_buf pb;
        lsm_pack_buf_init(&pb, out.data(), uint32_t(out.size()), raw.data(), uint32_t(raw.size()));
        lsm_mem_node node;
        lsm_mem_node_first(&mt, &node);
        // The byte limit is 0, so the count of 10 is what ends this call.
        uint32_t first = pack_2_seg_buf(&node, 10, 0, 0, &c.fmt, &pb);
        EXPECT_EQ(first, 10u) << c.name;
        EXPECT_EQ(str(pb.last_key), "a-long-shared-key-prefix-0009") << c.name;
        uint32_t zlen_first = pb.zlen;
        // The node was left on the eleventh entry, and the same pack buffer goes on, so this call
        // takes the remaining 90.
        EXPECT_EQ(pack_2_seg_buf(&node, 65535, 0, 0, &c.fmt, &pb), 90u) << c.name;
        EXPECT_EQ(node.key.len, 0u) << c.name;  // cleared at the end
        // Ninety entries packed on their own terms would take about nine times the first ten; less
        // than that shows that repeated bytes are shared.
        EXPECT_LT(pb.zlen - zlen_first, zlen_first * 9) << c.name;  // later blocks share the earlier bytes

        lsm_mem_tree back;
        arr_mem_tree_init(&back, 0, 0, nullptr);
        // Both calls' blocks are decoded in one pass, as one stream; the second part could not be
        // read alone.
        EXPECT_EQ(lsm_seg_buf_2_memtree(&t_, out.data(), pb.zlen, pb.len, LSM_ENC_LZ4, &c.fmt, &back), 0);
        EXPECT_EQ(entries(&back), entries(&mt)) << c.name;
        lsm_mem_tree_free(&back);
        lsm_pack_buf_fini(&pb);
        lsm_mem_tree_free(&mt);
    }
}

TEST_F(LsmPack, DecoderRefusesMalformedPayloads) {
    // Plain leaf payloads of a variable-size map.
    lsm_payload_fmt leaf = {0, 0, true, LSM_ENC_PLAIN};
    bytes one = {0x01, 0, 0, 1, 0x02, 0x01, 'a', 'b', 'v'};  // word, then {ab, v}
    // The numbers in the messages follow from the payload: after the 4-byte word 5 bytes remain,
    // and an entry with a 2-byte key and a claimed 9-byte value needs 2 + 2 + 9 = 13.
    struct {
        const char *name;
        bytes payload;
        uint32_t len;
        uint8_t encoding;
        int rc;
        const char *log;
    } cases[] = {
        {"valid", one, 9, LSM_ENC_PLAIN, 0, nullptr},
        {"entry past payload", {0x01, 0, 0, 1, 0x02, 0x09, 'a', 'b', 'v'}, 9, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "lsm#7: tmap FATAL: archive is corrupted. lsm entry is longer (13) then segment (5)"},
        {"word cut short", {0x01, 0, 0}, 3, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "lsm#7: tmap FATAL: archive is corrupted. lsm entry is longer (4) then segment (3)"},
        {"empty group", {0x00, 0, 0, 1, 0x02, 0x01, 'a', 'b', 'v'}, 9, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "lsm group word (0x1) at 0"},
        {"group of 25", {0x19, 0, 0, 1, 0x02, 0x01, 'a', 'b', 'v'}, 9, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "lsm group word (0x19000001) at 0"},
        {"group promises two", {0x02, 0, 0, 3, 0x02, 0x01, 'a', 'b', 'v'}, 9, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "FATAL: archive is corrupted"},
        {"malformed varint", {0x01, 0, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x01}, 9, LSM_ENC_PLAIN, AR_E_CORRUPTED,
         "lsm#7: tmap FATAL: archive is corrupted. malformed lsm entry at 4"},
        {"plain length differs", one, 10, LSM_ENC_PLAIN, AR_E_CORRUPTED, "FATAL: archive is corrupted"},
        {"unknown encoding", one, 9, 2, AR_E_CORRUPTED, "lsm encoding (2) is unknown"},
        {"lz4 header cut short", {0, 0, 0, 9}, 9, LSM_ENC_LZ4, AR_E_CORRUPTED,
         "lsm entry is longer (8) then segment (4)"},
        {"encrypted without callback", one, 9, LSM_ENC_PLAIN | LSM_ENC_ENCRYPTED, AR_E_PASSWORD_REQUIRED, nullptr},
    };
    for (const auto &c : cases) {
        log_capture logs;
        lsm_mem_tree mt;
        lsm_mem_tree_init(&mt, LSM_MEM_RB, nullptr);
        EXPECT_EQ(lsm_seg_buf_2_memtree(&t_, c.payload.data(), uint32_t(c.payload.size()), c.len, c.encoding, &leaf,
                                        &mt),
                  c.rc)
            << c.name;
        // Rows without a text are the valid payload and the missing password, for which no message
        // is checked.
        if (c.log) {
            EXPECT_EQ(logs.count(c.log, EVL_LOG_ERR), 1u) << c.name;
        }
        if (!c.rc) {
            EXPECT_EQ(entries(&mt), (std::vector<entry>{{"ab", "v", false}})) << c.name;
        }
        lsm_mem_tree_free(&mt);
    }
}

}  // namespace
