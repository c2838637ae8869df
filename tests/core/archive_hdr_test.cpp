// The archive header: the fixed part and items (layout, round trip of an
// archive's state, item table by version), the reader's checks with their
// error lines, gathering from pages, the size history and the JSON print.
#include "core/archive_hdr.h"

#include "core/archive.h"
#include "core/archive_maps.h"
#include "core/commit_info.h"
#include "core/slice_record.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "index/lsm_sb.h"
#include "index/lsm_umap.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/page_format.h"
#include "io/page_vec.h"
#include "runtime/bufqueue.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_timer.h"
#include "support/archive_fixture.h"
#include "support/io_store_fixture.h"
#include "support/runtime_fixture.h"
#include "witness/witness_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The pointer looks straight into the vector's storage, so a resize of the buffer may leave it
// dangling. The tests patch single fields through it once the header has its final length.
ar_hdr_disk *fixed_of(bytes &b) { return reinterpret_cast<ar_hdr_disk *>(b.data()); }

// The length is read before the pull, because it sizes the vector that the pull fills. The queue
// still belongs to the caller, who finishes it afterwards.
bytes drain(bufqueue *bq) {
    bytes b(bufqueue_len(bq));
    bufqueue_pull(bq, b.data(), b.size());
    return b;
}

// Fills every field the fixed part takes from the archive with a distinct
// value.
void fill_state(archive *ar) {
    ar->version = 8;
    ar->io.mode = AR_MODE_REWRITE;
    // The three feature masks overlap only in part, so the merge in the encoder can be seen. The
    // stored read-only mask becomes 0x2 | (0x23 & 0x1D) = 0x3 and the read-write mask 0x4 | 0x23 =
    // 0x27, and neither equals the value set here.
    ar->features = 0x23;
    ar->features_ro = 0x2;
    ar->features_rw = 0x4;
    // The reuse sequence (39) has to stay at or below the commit sequence (41), since the reader
    // refuses a header where it is above. Error lines in the later tests quote 41 and 17, so
    // changing these values means changing those lines too.
    ar->next_hdr_commit_seq = 41;
    ar->next_hdr_reuse_seq = 39;
    ar->ci_seq = 17;
    ar->first_ci_offs = 0x5000;
    ar->first_hdr_offs = 0x1000;
    ar->cur_hdr_offs = 0x9000;
    // The value needs more than 32 bits, so a field cut to 32 bits anywhere on the way would fail
    // the layout test, the round trip or the JSON test, which expects 4886718345.
    ar->last_item_id = 0x123456789;
    ar->next_slice_id = 9;
    ar->slice_cnt = 7;
    ar->deleted_slice_cnt = 2;
    ar->last_slice.sid = 6;
    ar->last_slice.type = AR_SLICE_FULL;
    ar->last_slice.user_type = AR_SLICE_FULL;
    ar->last_slice.last_full_sid = 6;
    ar->last_slice.ftime = 1234;
    ar->last_slice.items_added = 55;
    ar->cur_slice.sid = 8;
    // The two types of the current slice differ on purpose. Together they give the flag byte 0x2 |
    // 0x8, which the JSON test sees as type 10.
    ar->cur_slice.type = AR_SLICE_INC;
    ar->cur_slice.user_type = AR_SLICE_DIFF;
    ar->cur_slice.last_full_sid = 6;
    ar->cur_slice.features = 0x11;
    ar->cur_slice.data_size = 4096;
    ar->cur_slice_hdr_val64 = 333;  // extent sequence
    ar->cur_slice_hdr_val32 = 5;    // open-run slice id
    ar->last_segment_id = 1000;
    ar->full_begin_seg_id = 10;
    ar->full_end_seg_id = 20;
    ar->diff_begin_seg_id = 30;
    ar->chain_start_pg = 77;
    ar->ctime_ms = 1600000000000ull;
    ar->mtime_ms = 1700000000000ull;
    // The products run 0, 17, 34 up to 15 * 17 = 255, which are the bytes 00 11 22 to ff. The
    // error lines and the JSON print spell the UUID in this form.
    for (int i = 0; i < 16; i++)
        ar->uuid[i] = uint8_t(i * 17);
    ar->compr_lvl = 3;
    ar->io.split_size = 0x40000000;
    for (int i = 0; i < 11; i++)
        ar->witness_state[i] = uint8_t(0xC0 + i);
    ar->reuse_delay_s = 60;
    ar->next_reuse_seq = 38;
    ar->next_reuse_time_ms = 1699999999000ull;
    ar->encr_alg = 0;
    ar->nr_keys = 0;
    ar->dedup = 1;
    ar->hash_alg = 1;
    ar->data_bytes = 1 << 20;
    ar->compressed_bytes = 3 << 20;
    ar->user_bytes = 5 << 20;
    ar->space.unused_bytes = 7 << 12;
    ar->space.deallocated_bytes = 9 << 12;
    ar->hash_window_width = 1024;
    ar->hash_window_step = 512;
    ar->hash_bits = 9;
    // Index 1 and the last index, 18, are set and those between stay unset, so the item holds
    // empty strings on both sides of a value. The quotes in the second string make the JSON
    // printer escape them.
    archive_set_meta(ar, 1, "disp");
    archive_set_meta(ar, 18, "plan \"x\"");
}

// A header as the writer lays it out, without maps: the fixed part, items
// 0-8 empty (8 only from version 7), metadata, 10, chunking, 12-16 from
// version 8, `unused` as item 17, `vols` as item 18.
bytes build_header(archive *ar, uint16_t version, const bytes &unused = {}, const bytes &vols = {}) {
    bufqueue bq;
    bufqueue_init(&bq);
    // The zeroed fixed part goes into the queue first, and `h` goes on pointing at it while items
    // are appended behind. That lets the size and the byte totals be filled in at the end, when
    // the length is known.
    auto *h = static_cast<ar_hdr_disk *>(evl_zmalloc(sizeof(ar_hdr_disk)));
    bufqueue_put_owned(&bq, h, sizeof(*h));
    // Besides filling the fixed part, this call notes the sequences it encoded in the archive's
    // last_commit_seq and last_reuse_seq. The layout test checks both after building a header.
    hdr_encode_fixed(ar, h);
    // This overrides the version the encoder took from the archive, so one filled state can yield
    // headers of versions 1, 6, 7 and 8.
    be16_put(h->version, version);
    // Below version 7 the witness map is left out altogether, not written as an empty item. An
    // empty item still takes its 4-byte length word, so version 6 has 8 * 4 bytes here and version
    // 7 has 9 * 4, and whatever follows moves by four.
    for (uint32_t i = 0; i <= AR_HDR_ITEM_WITNESS_MAP; i++)
        if (i != AR_HDR_ITEM_WITNESS_MAP || version >= 7)
            hdr_put_item(&bq, nullptr, 0);
    hdr_put_meta(ar, &bq);
    h->encr_alg = ar->encr_alg;
    be32_put(h->nr_keys, ar->nr_keys);
    hdr_put_item(&bq, nullptr, 0);
    h->hash_alg = ar->hash_alg;
    h->dedup = ar->dedup;
    hdr_put_chunking(ar, &bq);
    // Versions below 8 have no length words for items 12 to 16, so there item 17 follows the
    // chunking item directly. A reader must know the version to number the items correctly.
    if (version >= 8)
        for (int i = 12; i <= 16; i++)
            hdr_put_item(&bq, nullptr, 0);
    hdr_put_item(&bq, unused.data(), uint32_t(unused.size()));
    hdr_put_item(&bq, vols.data(), uint32_t(vols.size()));
    // The size counts the fixed part and the items but not the zero fill added below. With the
    // state from fill_state, version 8 and two empty last items it is 1024 + 36 + 36 + 4 + 16 + 20
    // + 4 + 4 = 1144.
    be32_put(h->size, uint32_t(bufqueue_len(&bq)));
    be64_put(h->data_bytes, ar->data_bytes);
    be64_put(h->compressed_bytes, ar->compressed_bytes);
    be64_put(h->user_bytes, ar->user_bytes);
    be64_put(h->unused_bytes, ar->space.unused_bytes);
    be64_put(h->deallocated_bytes, ar->space.deallocated_bytes);
    bytes b = drain(&bq);
    bufqueue_fini(&bq);
    // The buffer is filled with zeros up to whole page payloads of 4088 bytes, as a header read
    // from pages would be. A size of 1144 gives a buffer of 4088 bytes.
    b.resize(hdr_payload_len(uint32_t(b.size())), 0);
    return b;
}

// What the commit-info scan leaves in a reader before the header is parsed.
void prime_reader(archive *rd, const bytes &hdr, uint32_t mode) {
    // The values the reader holds as last known are taken from the header itself, so an unchanged
    // pair passes the checks. A test that wants a mismatch changes the reader or the header after
    // this call, because a change made to these reader fields earlier would be overwritten.
    const auto *h = reinterpret_cast<const ar_hdr_disk *>(hdr.data());
    rd->io.mode = mode;
    memcpy(rd->uuid, h->uuid, 16);
    rd->version = be16_get(h->version);
    rd->next_hdr_commit_seq = be64_get(h->commit_seq);
    rd->next_hdr_reuse_seq = be64_get(h->reuse_seq);
    rd->ci_seq = be64_get(h->ci_seq);
    rd->first_ci_offs = be64_get(h->first_ci_offs);
    rd->ci_write_mode = ar_flags_get_write_mode(be32_get(h->write_mode));
}

// Tests that work on headers in memory, with no store bound to the archives. The body runs inside
// the runtime, and the log capture is shared by the cases of a test, which is why loops clear it
// before the call they check.
class ArchiveHdr : public runtime_fixture {
protected:
    // Runs `fn` with a fresh writer and reader archive.
    void with_archives(const std::function<void(archive *wr, archive *rd)> &fn) {
        ASSERT_EQ(run([&] {
                      archive *wr = archive_alloc();
                      archive *rd = archive_alloc();
                      // A failed ASSERT inside `fn` returns from `fn` alone, so the lines below
                      // still run and both archives are freed. The values 0 returned and compared
                      // show that the body ran to its end, not that its checks held.
                      fn(wr, rd);
                      // The mode is put back to readonly whatever `fn` left there. fill_state, for
                      // one, leaves the writer in rewrite mode although there is no file behind
                      // it.
                      wr->io.mode = AR_MODE_READONLY;
                      rd->io.mode = AR_MODE_READONLY;
                      archive_free(wr);
                      archive_free(rd);
                      return 0;
                  }),
                  0);
    }
    log_capture log_;
};

// The offsets are written as plain numbers and not taken from the struct, so that this test pins
// the stored layout. A field moved or resized in the struct then fails here even if the writer and
// the reader still agree with each other.
TEST_F(ArchiveHdr, fixed_part_layout) {
    with_archives([&](archive *wr, archive *) {
        fill_state(wr);
        bytes b = build_header(wr, 8);
        const uint8_t *p = b.data();
        EXPECT_EQ(memcmp(p, "ARCH", 4), 0);
        EXPECT_EQ(be16_get(p + 8), 8);
        EXPECT_EQ(p[10], 3);
        EXPECT_EQ(p[12], 1);
        EXPECT_EQ(p[13], 1);
        EXPECT_EQ(be64_get(p + 16), 1600000000000ull);
        EXPECT_EQ(be64_get(p + 24), 1700000000000ull);
        EXPECT_EQ(p[32 + 15], 15 * 17);
        EXPECT_EQ(be64_get(p + 56), 0x123456789ull);
        EXPECT_EQ(be64_get(p + 64), 1000u);
        EXPECT_EQ(be32_get(p + 72), 9u);
        EXPECT_EQ(be32_get(p + 76), 7u);
        EXPECT_EQ(be32_get(p + 80), 2u);
        EXPECT_EQ(be32_get(p + 84), 5u);
        EXPECT_EQ(p[88 + 68], 0x2 | 0x8);  // current slice flags
        // The slice records start at 88 and 232. Their slice ids are found 132 bytes further on, 8
        // at 220 for the current slice and 6 at 364 for the last one.
        EXPECT_EQ(be32_get(p + 220), 8u);
        EXPECT_EQ(be64_get(p + 224), 333u);
        EXPECT_EQ(be32_get(p + 232 + 56), 55u);  // last slice's items added
        EXPECT_EQ(be32_get(p + 364), 6u);
        EXPECT_EQ(be32_get(p + 372), 1u);  // rewrite
        EXPECT_EQ(be64_get(p + 376), 41u);
        EXPECT_EQ(be64_get(p + 384), 39u);
        EXPECT_EQ(be64_get(p + 392), 17u);
        EXPECT_EQ(be64_get(p + 400), 0x5000u);
        EXPECT_EQ(be64_get(p + 408), 0x1000u);
        EXPECT_EQ(be64_get(p + 416), 0x9000u);  // previous = current header offset
        EXPECT_EQ(be64_get(p + 432), 1u << 20);
        EXPECT_EQ(be64_get(p + 440), 7u << 12);
        EXPECT_EQ(be64_get(p + 448), 9u << 12);
        EXPECT_EQ(be64_get(p + 456), 0x40000000u);
        EXPECT_EQ(be64_get(p + 464), 3u << 20);
        EXPECT_EQ(be64_get(p + 472), 5u << 20);
        EXPECT_EQ(be64_get(p + 480), 0x23u);
        // 0x23 & 0x1D leaves 0x01, so the stored mask is 0x3. Bits 0x2 and 0x20 of the current
        // features do not pass the 0x1D mask, and the 0x2 seen here comes from the stored value.
        EXPECT_EQ(be64_get(p + 488), 0x2u | (0x23 & 0x1D));  // stored | current & 0x1D
        EXPECT_EQ(be64_get(p + 496), 0x4u | 0x23u);           // stored | current & 0x3F
        EXPECT_EQ(be64_get(p + 504), 10u);
        EXPECT_EQ(be64_get(p + 512), 20u);
        EXPECT_EQ(be64_get(p + 520), 30u);
        EXPECT_EQ(be64_get(p + 528), 77u);
        EXPECT_EQ(p[536], 0xC0);
        EXPECT_EQ(p[546], 0xCA);
        // From here on the fields are packed without alignment: 563 + 4 = 567 and 567 + 8 = 575.
        // They have to be read bytewise, as be32_get and be64_get are used here, and a padded
        // struct would shift them.
        EXPECT_EQ(be32_get(p + 563), 60u);
        EXPECT_EQ(be64_get(p + 567), 38u);
        EXPECT_EQ(be64_get(p + 575), 1699999999000ull);
        // The rest of the fixed part, 441 bytes, must be zero. ASSERT stops at the first wrong
        // byte, which keeps one shifted field from printing hundreds of failures.
        for (int i = 583; i < 1024; i++)
            ASSERT_EQ(p[i], 0) << i;
        // The commit info of this header carries the sequences encoded.
        EXPECT_EQ(wr->last_commit_seq, 41u);
        EXPECT_EQ(wr->last_reuse_seq, 39u);
        // Items start at 1024: nine empty superblocks, then the strings.
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(be32_get(p + 1024 + 4 * i), 0u) << i;
        // 1060 is 1024 plus the nine empty length words. The length counts the closing zero of
        // each of the 19 strings and leaves out the fill byte that brings 31 up to 32.
        uint32_t meta_len = be32_get(p + 1060);
        EXPECT_EQ(meta_len, 19u + 4 + 8);  // 17 unset, "disp", "plan \"x\""
        // The first string is unset and takes just its zero byte, so "disp" starts at the second
        // byte. The position in the item is the index, which is why unset strings can't be
        // skipped.
        EXPECT_EQ(memcmp(p + 1064, "\0disp\0", 6), 0);
    });
}

// An archive's state goes through the fixed part and the small items and
// comes back in a reader primed as the commit-info scan leaves it.
TEST_F(ArchiveHdr, state_round_trip) {
    with_archives([&](archive *wr, archive *rd) {
        fill_state(wr);
        bytes b = build_header(wr, 8);
        // The reader is opened in the mode the header records, so nothing about a changed writing
        // mode may be logged. The last check of this test relies on that.
        prime_reader(rd, b, AR_MODE_REWRITE);
        // The order is that of a real load: size and version are verified first, then the fixed
        // part is taken over, then the items are split, and the single items are parsed from the
        // table last.
        ASSERT_EQ(hdr_verify(rd, b.data(), 0x9000, uint32_t(b.size())), 0);
        ASSERT_EQ(hdr_parse_fixed_part(rd, b.data()), 0);
        ar_hdr_item items[AR_HDR_NR_ITEMS];
        ASSERT_EQ(hdr_split_items(rd->file_id, items, b.data()), 0);
        ASSERT_EQ(hdr_parse_meta(rd, items[AR_HDR_ITEM_META].ptr, items[AR_HDR_ITEM_META].len), 0);
        ASSERT_EQ(hdr_parse_chunking(rd, items[AR_HDR_ITEM_CHUNKING].ptr, items[AR_HDR_ITEM_CHUNKING].len), 0);

        EXPECT_EQ(rd->features, wr->features);
        // The reader gets the merged masks from the header and not the 0x2 and 0x4 the writer
        // holds in memory, so these two can't be compared with the writer's fields.
        EXPECT_EQ(rd->features_ro, 0x2u | (0x23 & 0x1D));
        EXPECT_EQ(rd->features_rw, 0x27u);
        EXPECT_EQ(rd->last_commit_seq, 41u);
        EXPECT_EQ(rd->last_reuse_seq, 39u);
        EXPECT_EQ(rd->next_hdr_reuse_seq, 39u);
        EXPECT_EQ(rd->first_hdr_offs, wr->first_hdr_offs);
        EXPECT_EQ(rd->last_item_id, wr->last_item_id);
        EXPECT_EQ(rd->next_slice_id, wr->next_slice_id);
        EXPECT_EQ(rd->slice_cnt, wr->slice_cnt);
        EXPECT_EQ(rd->deleted_slice_cnt, wr->deleted_slice_cnt);
        // The slice records are compared as whole structs, so a field added later is covered
        // without a new line. `complete` differs because the reader derives it from the slice's
        // state, and the copies are adjusted for that first.
        ar_slice_info want_last = wr->last_slice, want_cur = wr->cur_slice;
        want_last.complete = 1;  // not deleted, not current
        want_cur.complete = 0;
        EXPECT_EQ(memcmp(&rd->last_slice, &want_last, sizeof(want_last)), 0);
        EXPECT_EQ(memcmp(&rd->cur_slice, &want_cur, sizeof(want_cur)), 0);
        EXPECT_EQ(rd->cur_slice_hdr_val64, 333u);
        EXPECT_EQ(rd->cur_slice_hdr_val32, 5u);
        EXPECT_EQ(rd->last_segment_id, 1000u);
        EXPECT_EQ(rd->full_begin_seg_id, 10u);
        EXPECT_EQ(rd->full_end_seg_id, 20u);
        EXPECT_EQ(rd->diff_begin_seg_id, 30u);
        EXPECT_EQ(rd->chain_start_pg, 77u);
        EXPECT_EQ(rd->ctime_ms, wr->ctime_ms);
        EXPECT_EQ(rd->mtime_ms, wr->mtime_ms);
        EXPECT_EQ(rd->compr_lvl, 3);
        EXPECT_EQ(rd->dedup, 1);
        EXPECT_EQ(rd->hash_alg, 1);
        EXPECT_EQ(rd->io.split_size, wr->io.split_size);
        EXPECT_EQ(rd->data_bytes, wr->data_bytes);
        EXPECT_EQ(rd->compressed_bytes, wr->compressed_bytes);
        EXPECT_EQ(rd->user_bytes, wr->user_bytes);
        EXPECT_EQ(rd->space.unused_bytes, wr->space.unused_bytes);
        EXPECT_EQ(rd->space.deallocated_bytes, wr->space.deallocated_bytes);
        EXPECT_EQ(rd->reuse_delay_s, 60u);
        EXPECT_EQ(rd->next_reuse_seq, 38u);
        EXPECT_EQ(rd->next_reuse_time_ms, wr->next_reuse_time_ms);
        EXPECT_EQ(rd->hash_window_width, 1024u);
        EXPECT_EQ(rd->hash_window_step, 512u);
        EXPECT_EQ(rd->hash_bits, 9u);
        for (uint32_t i = 0; i < AR_META_NR; i++)
            EXPECT_STREQ(archive_get_meta(rd, i), archive_get_meta(wr, i)) << i;
        EXPECT_EQ(log_.count("archive writing mode has changed"), 0u);
    });
}

// Every load check of the fixed part, with its line and code.
TEST_F(ArchiveHdr, fixed_part_checks) {
    // `spoil` gets both sides, because a mismatch can be made in what the reader knew or in what
    // the header says. A null `line` means the load must pass without an error line for the
    // archive.
    struct check {
        const char *what;
        uint32_t mode;
        std::function<void(archive *rd, ar_hdr_disk *h)> spoil;
        int code;
        const char *line;
    };
    // The lines quote decimal values: 0x5000 and 0x6000 appear as 20480 and 24576, and the mask
    // 0x41 as 65 against the supported 63 (0x3F). In the UUID case byte 3 changes from 0x33 to
    // 0x32, on the reader's side, so the changed value shows up as the last known one.
    const check cases[] = {
        {"uuid", AR_MODE_APPEND, [](archive *rd, ar_hdr_disk *) { rd->uuid[3] ^= 1; }, AR_E_CORRUPTED,
         "ar#0: archive UUID does not match: actual header has one 00112233445566778899aabbccddeeff, but "
         "last known one is 00112232445566778899aabbccddeeff"},
        {"version", AR_MODE_APPEND, [](archive *rd, ar_hdr_disk *) { rd->version = 7; }, AR_E_CORRUPTED,
         "ar#0: archive version is unknown: actual header has one 8, but last known one is 7"},
        {"commit seq", AR_MODE_APPEND, [](archive *rd, ar_hdr_disk *) { rd->next_hdr_commit_seq = 40; },
         AR_E_CORRUPTED, "ar#0: commit sequence is broken: actual header has one 41, but last known one is 40"},
        {"reuse above commit", AR_MODE_APPEND, [](archive *, ar_hdr_disk *h) { be64_put(h->reuse_seq, 42); },
         AR_E_CORRUPTED, "ar#0: reuse sequence is broken: actual header has one 42, but its commit sequence is 41"},
        {"first ci", AR_MODE_APPEND, [](archive *rd, ar_hdr_disk *) { rd->first_ci_offs = 0x6000; },
         AR_E_CORRUPTED, "ar#0: first CI offset is unknown: actual header has one 20480, but last known one is 24576"},
        {"ci seq", AR_MODE_APPEND, [](archive *rd, ar_hdr_disk *) { rd->ci_seq = 16; }, AR_E_CORRUPTED,
         "ar#0: CI sequence is broken: actual header has one 17, but last known one is 16"},
        {"hash alg", AR_MODE_APPEND, [](archive *, ar_hdr_disk *h) { h->hash_alg = 2; }, AR_E_CORRUPTED,
         "ar#0: unknown hash alg 2"},
        {"dedup alg", AR_MODE_APPEND, [](archive *, ar_hdr_disk *h) { h->dedup = 2; }, AR_E_CORRUPTED,
         "ar#0: unknown dedup alg 2"},
        {"split size below a page", AR_MODE_APPEND, [](archive *, ar_hdr_disk *h) { be64_put(h->split_size, 100); },
         AR_E_CORRUPTED, "ar#0: split size 100 below a page"},
        {"ro feature, readonly", AR_MODE_READONLY, [](archive *, ar_hdr_disk *h) { be64_put(h->features_ro, 0x41); },
         AR_E_UNSUPPORTED_VERSION,
         "ar#0: features (65) are newer than supported (63) even for read-only mode. Try to update your software"},
        {"rw feature, append", AR_MODE_APPEND, [](archive *, ar_hdr_disk *h) { be64_put(h->features_rw, 0x41); },
         AR_E_UNSUPPORTED_VERSION,
         "ar#0: features (65) are newer than supported (63) for RW mode. Try to open for read-only or update your software"},
        {"rw feature, readonly", AR_MODE_READONLY, [](archive *, ar_hdr_disk *h) { be64_put(h->features_rw, 0x41); },
         0, nullptr},
        {"ro feature, compat", AR_MODE_READONLY,
         [](archive *rd, ar_hdr_disk *h) {
             // In this mode the supported mask is 15, and 0x10 is the lowest bit outside it. The
             // same bit lies inside the 63 that applies without a compatibility mode, so the
             // refusal comes from the mode.
             archive_set_compatibility(rd, AR_COMPAT_STABLE_1_7);
             be64_put(h->features_ro, 0x10);
         },
         AR_E_UNSUPPORTED_VERSION,
         "ar#0: features (16) are newer than supported (15) in compatibility mode (stable-1.7) even for read-only access"},
        {"rw feature, compat", AR_MODE_APPEND,
         [](archive *rd, ar_hdr_disk *h) {
             // The supported mask here is 31, so bit 0x20 of 0x21 is the one refused. The
             // read-only mask is set to a value that passes its own check, which leaves the
             // read-write mask as the cause of the error.
             archive_set_compatibility(rd, AR_COMPAT_2);
             be64_put(h->features_ro, 0x1);
             be64_put(h->features_rw, 0x21);
         },
         AR_E_UNSUPPORTED_VERSION,
         "ar#0: features (33) are newer than supported (31) in compatibility mode (compat-2) for RW access"},
        {"rw feature, compat, readonly", AR_MODE_READONLY,
         [](archive *rd, ar_hdr_disk *h) {
             // This is the header of the case before, opened readonly. It passes, because the
             // read-write mask matters just for a writable open.
             archive_set_compatibility(rd, AR_COMPAT_2);
             be64_put(h->features_ro, 0x1);
             be64_put(h->features_rw, 0x21);
         },
         0, nullptr},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        with_archives([&](archive *wr, archive *rd) {
            fill_state(wr);
            bytes b = build_header(wr, 8);
            // The reader is primed before the case spoils it. The other way round, priming would
            // copy the header's values over the mismatch and the check would find nothing.
            prime_reader(rd, b, c.mode);
            c.spoil(rd, fixed_of(b));
            log_.clear();
            EXPECT_EQ(hdr_parse_fixed_part(rd, b.data()), c.code);
            if (c.line) {
                EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            } else {
                // With no line expected, any error that names archive 0 counts as a failure,
                // whatever its text.
                EXPECT_EQ(log_.count("ar#0", EVL_LOG_ERR), 0u);
            }
        });
    }
}

// A different writing mode in the header and the commit info is no error: the parse returns 0 and
// logs one warning. Priming copies the mode from the header, so the commit info's mode is set to
// append afterwards.
TEST_F(ArchiveHdr, write_mode_change_only_warns) {
    with_archives([&](archive *wr, archive *rd) {
        fill_state(wr);
        bytes b = build_header(wr, 8);
        prime_reader(rd, b, AR_MODE_APPEND);
        rd->ci_write_mode = AR_MODE_APPEND;
        EXPECT_EQ(hdr_parse_fixed_part(rd, b.data()), 0);
        EXPECT_EQ(log_.count("ar#0: archive writing mode has changed: header is rewrite, but CI is append",
                             EVL_LOG_WARN),
                  1u);
    });
}

// A header below version 2 has nothing from offset 464 on.
TEST_F(ArchiveHdr, version_1_fields_are_zeroed) {
    with_archives([&](archive *wr, archive *rd) {
        fill_state(wr);
        // The builder still fills the bytes from 464 on, for example user_bytes with 5 << 20, and
        // just the version word says 1. The zeros expected below therefore show that the reader
        // ignores stored bytes, not that there were none.
        bytes b = build_header(wr, 1);
        prime_reader(rd, b, AR_MODE_READONLY);
        ASSERT_EQ(hdr_parse_fixed_part(rd, b.data()), 0);
        EXPECT_EQ(rd->features, 0u);
        EXPECT_EQ(rd->chain_start_pg, 0u);
        EXPECT_EQ(rd->user_bytes, 0u);
        EXPECT_EQ(rd->reuse_delay_s, 0u);
        EXPECT_EQ(rd->data_bytes, wr->data_bytes);  // before 464: kept
    });
}

// Each case damages one thing before the fixed part is parsed: the magic, the size or the version.
// The offset 0x9000 passed in comes back as 36864 in the error lines.
TEST_F(ArchiveHdr, verify_checks) {
    struct check {
        const char *what;
        std::function<void(bytes &)> spoil;
        uint32_t payload;  // 0: the buffer's size
        int code;
        const char *line;
    };
    // The bytes of "XRCH" print as 58524348. The size case claims 4089 bytes against a buffer of
    // 4088, one byte too many, which is the smallest size that must be refused.
    const check cases[] = {
        {"good", [](bytes &) {}, 0, 0, nullptr},
        {"magic", [](bytes &b) { b[0] = 'X'; }, 0, AR_E_CORRUPTED, "ar#0: header magic '58524348' at 36864 is incorrect"},
        {"size", [](bytes &b) { be32_put(b.data() + 4, 4089); }, 4088, AR_E_CORRUPTED,
         "ar#0: stored header (offs=36864) size (4089) is greater than read header buffer (4088)"},
        {"version 9", [](bytes &b) { be16_put(b.data() + 8, 9); }, 0, AR_E_UNSUPPORTED_VERSION,
         "ar#0: version (9) is newer than supported (8). Try to update your software"},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        with_archives([&](archive *wr, archive *rd) {
            fill_state(wr);
            bytes b = build_header(wr, 8);
            c.spoil(b);
            log_.clear();
            EXPECT_EQ(hdr_verify(rd, b.data(), 0x9000, c.payload ? c.payload : uint32_t(b.size())), c.code);
            if (c.line) {
                EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            }
        });
    }
}

// Which items a version has, and where item 17 is found.
TEST_F(ArchiveHdr, item_table_by_version) {
    // 21 is no multiple of four, so the item is filled up to 24 bytes in the header while its
    // length word says 21. The volume table is expected at +4 + 24 + 4 behind item 17's length
    // word, which tests that the splitter skips the fill.
    const bytes unused(21, 0xAB);
    const bytes vols = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The sums give 1136, 1116 and 1112. From version 8 to 7 the five empty items go (20 bytes),
    // and from 7 to 6 the witness map's length word goes (4 bytes). The 4 + 32 is the metadata
    // item, 31 bytes plus one of fill.
    struct v {
        uint16_t version;
        uint32_t item17_at;  // offset of item 17's length word
    } cases[] = {
        {8, 1024 + 9 * 4 + (4 + 32) + 4 + 16 + 5 * 4},
        {7, 1024 + 9 * 4 + (4 + 32) + 4 + 16},
        {6, 1024 + 8 * 4 + (4 + 32) + 4 + 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        with_archives([&](archive *wr, archive *) {
            fill_state(wr);
            bytes b = build_header(wr, c.version, unused, vols);
            // This checks the test's own builder first. If the length word were not where the sum
            // says, the pointer checks below would blame the splitter for a wrong header.
            ASSERT_EQ(be32_get(b.data() + c.item17_at), 21u);
            ar_hdr_item items[AR_HDR_NR_ITEMS];
            ASSERT_EQ(hdr_split_items(0, items, b.data()), 0);
            EXPECT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].ptr, b.data() + c.item17_at + 4);
            EXPECT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].len, 21u);
            EXPECT_EQ(items[AR_HDR_ITEM_VOLUMES].len, 12u);
            EXPECT_EQ(items[AR_HDR_ITEM_VOLUMES].ptr, b.data() + c.item17_at + 4 + 24 + 4);
            EXPECT_EQ(items[AR_HDR_ITEM_CHUNKING].len, 12u);
            EXPECT_EQ(items[AR_HDR_ITEM_META].len, 31u);
            // The table tells an absent item from an empty one. An item the version does not have
            // gets a null pointer, while an empty one has length 0 and a pointer into the header,
            // so code that needs to know whether an item exists must test the pointer.
            bool witness = c.version >= 7, v8 = c.version >= 8;
            EXPECT_EQ(items[AR_HDR_ITEM_WITNESS_MAP].ptr != nullptr, witness);
            for (uint32_t i = AR_HDR_ITEM_GOLOMB; i <= AR_HDR_ITEM_EMPTY16; i++)
                EXPECT_EQ(items[i].ptr != nullptr, v8) << i;
        });
    }
}

TEST_F(ArchiveHdr, item_table_errors) {
    struct check {
        const char *what;
        std::function<void(bytes &, uint32_t end)> spoil;  // end: the size word
        const char *line;
        uint32_t kept_item;  // an item whose bytes stay in the table
        uint32_t kept_len;
    };
    // Here the size is 1156: item 17's length word is at 1136 and item 18 takes 1140 to 1156. Size
    // minus 14 is 1142, which leaves 2 bytes where a length word is due. Size minus 4 leaves 12 of
    // item 18's 16 bytes, of which 8 are data. The length 0xFFFFFFF0 plus its word gives the
    // 4294967284 in the line.
    const check cases[] = {
        {"size below fixed part", [](bytes &b, uint32_t) { be32_put(b.data() + 4, 1000); },
         "ar#0: invalid hdr size 1000: must be at least 1024", 0, 0},
        {"no room for a length", [](bytes &b, uint32_t end) { be32_put(b.data() + 4, end - 14); },
         "ar#0: invalid hdr item 18: 4 bytes expected but 2 is left", 17, 0},
        {"last item truncated", [](bytes &b, uint32_t end) { be32_put(b.data() + 4, end - 4); },
         "ar#0: hdr item 18 truncated: 16 bytes expected but 12 is left", 18, 8},
        {"length past the end", [](bytes &b, uint32_t) { be32_put(b.data() + 1024, 0xFFFFFFF0); },
         "ar#0: hdr item 0 truncated: 4294967284 bytes expected but", 0, 0},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        with_archives([&](archive *wr, archive *) {
            fill_state(wr);
            bytes b = build_header(wr, 8, {}, bytes(12, 0));
            // The size is read before the case changes it, because the cases place their cut
            // relative to the real end.
            uint32_t end = be32_get(b.data() + 4);
            c.spoil(b, end);
            log_.clear();
            ar_hdr_item items[AR_HDR_NR_ITEMS];
            EXPECT_EQ(hdr_split_items(0, items, b.data()), AR_E_CORRUPTED);
            EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            // A truncated item stays in the table with the bytes that are there, and items before
            // the fault stay too. Item 0 stands for no check, which is why the cases that fail at
            // or before item 0 use it.
            if (c.kept_item) {
                EXPECT_EQ(items[c.kept_item].len, c.kept_len);
            }
        });
    }
}

TEST_F(ArchiveHdr, metadata_and_chunking_items) {
    with_archives([&](archive *, archive *rd) {
        rd->io.mode = AR_MODE_APPEND;
        const uint8_t meta[] = {'a', 0, 0, 'b', 'c', 0, 'd', 'e'};  // "a", unset, "bc", "de" without zero
        // Indexes 3 and 4 hold values before the parse so that it can be seen what the item does
        // not touch: 3 meets the string without a closing zero, 4 has no string at all.
        archive_set_meta(rd, 3, "old");
        archive_set_meta(rd, 4, "kept");
        EXPECT_EQ(hdr_parse_meta(rd, meta, sizeof(meta)), 0);
        EXPECT_STREQ(archive_get_meta(rd, 0), "a");
        EXPECT_STREQ(archive_get_meta(rd, 1), "");
        // An empty string is kept as a null pointer, while the getter returns "" for it. Code that
        // reads the array directly has to expect null.
        EXPECT_EQ(rd->meta[1], nullptr);
        EXPECT_STREQ(archive_get_meta(rd, 2), "bc");
        EXPECT_STREQ(archive_get_meta(rd, 3), "old");  // the unterminated last string is dropped
        EXPECT_STREQ(archive_get_meta(rd, 4), "kept");

        // An empty chunking item is accepted and leaves the parameters as they were, hence the
        // value 6 set before. Any item that is not empty must be 12 bytes long, so 8 bytes are
        // refused.
        rd->hash_bits = 6;
        EXPECT_EQ(hdr_parse_chunking(rd, nullptr, 0), 0);
        EXPECT_EQ(rd->hash_bits, 6u);
        const uint8_t bad[8] = {};
        EXPECT_EQ(hdr_parse_chunking(rd, bad, sizeof(bad)), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("ar#0: invalid chunking parameters size 8: must be 12", EVL_LOG_ERR), 1u);
    });
}

// A header of n bytes takes ceil(n / 4088) pages; gathering refuses a first
// page without "ARCH" and pages that do not fit.
TEST_F(ArchiveHdr, gather_from_pages) {
    // One byte decides the page count: 4088 fits one page and 4089 needs two. With three pages
    // given for 4089 bytes, two are gathered and the third is ignored, whereas one page for 4089
    // bytes is refused.
    struct c {
        uint32_t size;
        uint32_t pages_given;
        bool ok;
        uint32_t pages;
    } cases[] = {
        {4088, 1, true, 1}, {4089, 1, false, 0}, {4089, 2, true, 2}, {4089, 3, true, 2}, {8176, 2, true, 2},
        {1024, 1, true, 1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.size);
        if (t.ok) {
            EXPECT_EQ(hdr_pages(t.size), t.pages);
        }
        bytes payload(size_t(t.pages_given) * 4088);
        // The pattern repeats after 256 bytes, but 4088 is no multiple of 256, so the second
        // page's payload starts at another value than the first's. Pages gathered in the wrong
        // order or at a wrong offset would not compare equal.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = uint8_t(i * 7);
        memcpy(payload.data(), "ARCH", 4);
        be32_put(payload.data() + 4, t.size);
        // Each page has 8 bytes in front of its 4088 bytes of payload. They keep the filler 0xEE,
        // which must not turn up in the gathered header.
        bytes pages(size_t(t.pages_given) * 4096, 0xEE);
        for (uint32_t p = 0; p < t.pages_given; p++)
            memcpy(pages.data() + p * 4096 + 8, payload.data() + p * 4088, 4088);
        uint8_t *h = archive_hdr_from_pages(pages.data(), uint32_t(pages.size()));
        ASSERT_EQ(h != nullptr, t.ok);
        if (h) {
            // The result is compared over whole page payloads, past the header's size. The buffer
            // is a new allocation that belongs to the caller, so it is freed here.
            EXPECT_EQ(memcmp(h, payload.data(), size_t(t.pages) * 4088), 0);
            evl_free(h);
        }
    }
    bytes page(4096, 0);
    memcpy(page.data() + 8, "ARCX", 4);
    EXPECT_EQ(archive_hdr_from_pages(page.data(), 4096), nullptr);
    EXPECT_EQ(archive_hdr_from_pages(page.data(), 100), nullptr);
}

TEST_F(ArchiveHdr, summary_and_version) {
    with_archives([&](archive *wr, archive *) {
        fill_state(wr);
        bytes b = build_header(wr, 8);
        // The commit info's offset is not set by the builder, and the encryption algorithm differs
        // from the archive's 0. Both are patched into the header, so the summary can have taken
        // them from nowhere else.
        be64_put(fixed_of(b)->ci_offs, 0x7000);
        fixed_of(b)->encr_alg = 5;
        ar_hdr_info info;
        archive_hdr_get_info(b.data(), &info);
        EXPECT_EQ(info.hdr_size, be32_get(b.data() + 4));
        EXPECT_EQ(info.reuse_seq, 39u);
        EXPECT_EQ(info.commit_seq, 41u);
        EXPECT_EQ(info.chain_start_pg, 77u);
        EXPECT_EQ(info.ci_offs, 0x7000u);
        EXPECT_EQ(info.write_mode, uint32_t(AR_MODE_REWRITE));
        EXPECT_EQ(info.encr_alg, 5);

        struct {
            uint16_t version;
            bool allow;
            uint16_t written;
        } v[] = {{8, false, 8}, {8, true, 8}, {7, true, 8}, {7, false, 7}, {6, false, 7}};
        for (const auto &c : v) {
            wr->version = c.version;
            wr->flags = c.allow ? uint32_t(AR_FLAG_ALLOW_UPGRADE) : 0u;
            EXPECT_EQ(archive_hdr_version(wr), c.written) << c.version << " " << c.allow;
        }
    });
}

// ---- Size history -------------------------------------------------------------

class ArchiveHdrHistory : public ArchiveHdr {
protected:
    // The call does two things: it moves the archive's history on to the day of mtime_ms and it
    // writes the item. A test that wants just the first drops the result. The bytes returned begin
    // with the item's length word, so the record starts at 4.
    static bytes item_of(archive *ar) {
        bufqueue bq;
        bufqueue_init(&bq);
        cumulo_history_add(ar, &bq);
        bytes b = drain(&bq);
        bufqueue_fini(&bq);
        return b;
    }
};

TEST_F(ArchiveHdrHistory, shifts_by_days) {
    with_archives([&](archive *wr, archive *rd) {
        wr->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        wr->io.split_size = 1 << 24;
        const uint64_t day0 = 20000;
        // The 5 ms past midnight show that the day number is rounded down. The record must name
        // day0 + 7 in the end.
        wr->mtime_ms = day0 * AR_MS_PER_DAY + 5;
        wr->io.archive_size = 100;
        // The starting size of 100 also stands for the days before the archive existed. That is
        // why 100 appears twice at the end of the expected list, for day0 and for the day before
        // it.
        cumulo_history_create(wr);
        for (uint64_t d = 1; d <= 3; d++) {  // one header a day
            wr->mtime_ms += AR_MS_PER_DAY;
            wr->io.archive_size = 100 + d;
            item_of(wr);
        }
        // 3 days without a header.
        wr->mtime_ms += 4 * AR_MS_PER_DAY;
        wr->io.archive_size = 200;
        bytes b = item_of(wr);
        ASSERT_EQ(b.size(), 4u + AR_HDR_HISTORY_SIZE);
        EXPECT_EQ(be32_get(b.data()), AR_HDR_HISTORY_SIZE);
        const uint8_t *rec = b.data() + 4;
        EXPECT_EQ(be64_get(rec), day0 + 7);
        // Index 0 is the header's own day, 7 days after day0, and higher indexes go back in time.
        // Days 6, 5 and 4 had no header and take the new size 200, then come 103, 102 and 101 for
        // days 3, 2 and 1.
        uint64_t want[] = {200, 200, 200, 200, 103, 102, 101, 100, 100};
        for (int k = 0; k < 9; k++)
            EXPECT_EQ(be64_get(rec + 8 + 8 * k), want[k]) << k;

        // The same day again: only index 0 changes.
        wr->io.archive_size = 250;
        b = item_of(wr);
        EXPECT_EQ(be64_get(b.data() + 4 + 8), 250u);
        EXPECT_EQ(be64_get(b.data() + 4 + 16), 200u);

        // The item loads into a reader on object storage.
        rd->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        // The reader needs the object storage flag set above, since on file storage a non-empty
        // history item is an error. Index 4 is day 3 again, with its size of 103.
        ASSERT_EQ(cumulo_history_get(rd, b.data() + 4, AR_HDR_HISTORY_SIZE), 0);
        ASSERT_NE(rd->history, nullptr);
        EXPECT_EQ(rd->history->day, day0 + 7);
        EXPECT_EQ(rd->history->sizes[4], 103u);

        // After 400 days every entry holds the current size.
        wr->mtime_ms += 400 * AR_MS_PER_DAY;
        wr->io.archive_size = 300;
        b = item_of(wr);
        for (uint32_t k = 0; k < AR_HDR_HISTORY_DAYS; k++)
            ASSERT_EQ(be64_get(b.data() + 4 + 8 + 8 * k), 300u) << k;
    });
}

TEST_F(ArchiveHdrHistory, item_checks) {
    with_archives([&](archive *wr, archive *rd) {
        EXPECT_EQ(item_of(wr), bytes(4, 0));  // file storage: empty item
        const bytes rec(AR_HDR_HISTORY_SIZE, 0);
        EXPECT_EQ(cumulo_history_get(rd, nullptr, 0), 0);
        // The record has the right size, so what is refused here is the storage kind. The case
        // below turns this around: object storage, but 2920 bytes, one size short. After either
        // refusal the reader must have no history.
        EXPECT_EQ(cumulo_history_get(rd, rec.data(), uint32_t(rec.size())), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("ar#0: object history is not supported on non-object storage", EVL_LOG_ERR), 1u);
        rd->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        EXPECT_EQ(cumulo_history_get(rd, rec.data(), 2920), AR_E_CORRUPTED);
        EXPECT_EQ(log_.count("ar#0: invalid object history size 2920, must be 2928", EVL_LOG_ERR), 1u);
        EXPECT_EQ(rd->history, nullptr);
    });
}

// ---- JSON print -------------------------------------------------------------

std::string print_of(const bytes &b, int *result) {
    // The printer writes to stdout, so the output is captured around the call. Reading it back
    // also ends the capture, which has to happen before the next one may start.
    testing::internal::CaptureStdout();
    *result = archive_hdr_print(0, "", 0x9000, uint32_t(b.size()), b.data());
    return testing::internal::GetCapturedStdout();
}

TEST_F(ArchiveHdr, json_print) {
    with_archives([&](archive *wr, archive *) {
        fill_state(wr);
        archive_set_meta(wr, 2, "");  // empty and unset print alike
        bytes vols(24, 0);
        // A volume entry is 12 bytes: a 4-byte index and an 8-byte start offset. The first entry
        // stays zero, and the second, at byte 12, says volume 1 starts at 0x40000000, which is the
        // split size in fill_state.
        be32_put(vols.data() + 12, 1);
        be64_put(vols.data() + 16, 0x40000000);
        bytes b = build_header(wr, 8, {}, vols);
        // The builder leaves these two fields at zero, so they are patched in. They print as
        // 1342177280 and 40960.
        be64_put(fixed_of(b)->fsize, 0x50000000);
        be64_put(fixed_of(b)->ci_offs, 0xA000);
        int r = -1;
        std::string out = print_of(b, &r);
        EXPECT_EQ(r, 0);
        // Finding the text with rfind at position 0 means the output starts with it. The text
        // stops before the value of "size", so this check does not depend on the length of the
        // items.
        EXPECT_EQ(out.rfind(
                      "{\"fsize\": 1342177280, \"offset\": 36864, \"aligned_size\": 4096, \"size\": ", 0),
                  0u)
            << out;
        // Each part is looked for on its own, so the gaps between the parts and their order are
        // not checked. Several numbers are derived: 0x3 and 0x27 are the merged feature masks,
        // type 10 is 0x2 | 0x8, and "golomb" is null because item 12 is empty.
        for (const char *part : {
                 "\"magic\": \"ARCH\", \"ver\": 8, \"ci_offs\": 40960, \"first_ci_offs\": 20480, "
                 "\"first_hdr_offs\": 4096, \"prev_hdr_offs\": 36864, \"last_item_id\": 4886718345, "
                 "\"cur_sid\": 8, \"last_full_sid\": 6, \"last_sid\": 6, \"next_sid\": 9, \"commit_seq\": 41, "
                 "\"reuse_seq\": 39, \"chain_start_pg\": 77, \"last_segment_id\": 1000, "
                 "\"full_begin_seg_id\": 10, \"full_end_seg_id\": 20, \"diff_begin_seg_id\": 30, "
                 "\"features\": \"0x23\", \"features_ro\": \"0x3\", \"features_rw\": \"0x27\", "
                 "\"mode\": \"rewrite\", \"reuse_delay\": 60, \"next_reuse_seq\": 38, "
                 "\"next_reuse_time\": 1699999999000,\"lsm\": {\"items\": {\"sb_size\": 0},",
                 "\"witness\": {\"sb_size\": 0}},",
                 "\"meta\": {\"compr_lvl\": 3, \"encr_alg\": 0, \"dedup_alg\": 1, \"split_size\": 1073741824, "
                 "\"ctime\": 1600000000000, \"mtime\": 1700000000000, "
                 "\"uuid\": \"00112233445566778899aabbccddeeff\", \"type\": \"\", \"display_name\": \"disp\", "
                 "\"description\": \"\", \"agent_machine_id\": \"\"",
                 "\"centralized_plan_id\": \"plan \\\"x\\\"\"},",
                 "\"slices\": { \"count\": 7,\"current\": {\"last_sid\": 8, \"last_full_sid\": 6, "
                 "\"base_full_sid\": 0, \"type\": 10, \"features\": 17,",
                 "},\"last\": {\"last_sid\": 6,",
                 "\"space_usage\": {\"data\": 1048576, \"unused\": 28672, \"deallocated\": 36864, "
                 "\"user_size\": 5242880, \"compr_size\": 3145728},\"golomb\": null,\"unused\": [],"
                 "\"volumes\": [{\"index\": 0, \"start_offs\": 0},{\"index\": 1, \"start_offs\": 1073741824}]}\n",
             })
            EXPECT_NE(out.find(part), std::string::npos) << part << "\n---\n" << out;
    });
}

TEST_F(ArchiveHdr, json_print_failures) {
    struct check {
        const char *what;
        std::function<void(bytes &)> spoil;
        int code;
        const char *tail;  // the end of the output
    };
    const check cases[] = {
        {"bad magic", [](bytes &b) { b[0] = 0; }, AR_E_CORRUPTED, ""},
        {"volume table", [](bytes &b) {
             // The volume item is the last one and takes 4 + 12 bytes, so its length word is 16
             // bytes before the end. A length of 11 is no whole entry. The print then fails but
             // still closes the list and the object, which the expected tail shows.
             uint32_t end = be32_get(b.data() + 4);
             be32_put(b.data() + end - 16, 11);  // the volume item's length word
         },
         AR_E_CORRUPTED, "\"volumes\": []}\n"},
        {"size past payload", [](bytes &b) { be32_put(b.data() + 4, uint32_t(b.size()) + 100); }, 0,
         "\"volumes\": [{\"index\": 0, \"start_offs\": 0}]}\n"},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        with_archives([&](archive *wr, archive *) {
            fill_state(wr);
            bytes b = build_header(wr, 8, {}, bytes(12, 0));
            // A wrong magic ends the print with an error, while a size word beyond the payload is
            // no failure for the printer: the volume list still comes out and the result is 0.
            c.spoil(b);
            int r = 0;
            std::string out = print_of(b, &r);
            EXPECT_EQ(r, c.code);
            std::string tail = c.tail;
            // Without this the subtraction in the next line would wrap around when the output is
            // shorter than the tail.
            ASSERT_GE(out.size(), tail.size());
            EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        });
    }
}

// A history whose sizes shrink ends the list with -5003; equal neighbours
// print once.
TEST_F(ArchiveHdrHistory, json_print) {
    with_archives([&](archive *wr, archive *) {
        fill_state(wr);
        wr->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        for (bool shrink : {false, true}) {
            SCOPED_TRACE(shrink);
            bufqueue bq;
            bufqueue_init(&bq);
            // Item 13 by hand: day 19000 (08-01-22), sizes 0x2000 at index 1, 0x3000 at index 0.
            uint8_t rec[AR_HDR_HISTORY_SIZE] = {};
            be64_put(rec, 19000);
            // Index 2 is two days before day 19000. At 0 it is not printed, so the list starts
            // with index 1 and the difference 0x2000, followed by 0x3000 - 0x2000 = 0x1000. At
            // 0x5000 it is printed first, and the drop to 0x2000 (20480 to 8192) ends the list.
            be64_put(rec + 8 + 8 * 2, shrink ? 0x5000 : 0);
            be64_put(rec + 8 + 8 * 1, 0x2000);
            be64_put(rec + 8, 0x3000);
            bytes b = build_header(wr, 8, {}, bytes(12, 0));
            // Splice: rebuild with the history item in place of the empty item 13.
            ar_hdr_item items[AR_HDR_NR_ITEMS];
            ASSERT_EQ(hdr_split_items(0, items, b.data()), 0);
            // The table points at an item's data, so its length word is 4 bytes before. This works
            // for the empty item 13 because a version 8 header gives it a pointer. The table is
            // stale once the buffer is changed below.
            size_t at = items[AR_HDR_ITEM_HISTORY].ptr - b.data() - 4;
            bytes item(4 + sizeof(rec));
            be32_put(item.data(), sizeof(rec));
            memcpy(item.data() + 4, rec, sizeof(rec));
            uint32_t size = be32_get(b.data() + 4);
            b.erase(b.begin() + at, b.begin() + at + 4);
            b.insert(b.begin() + at, item.begin(), item.end());
            // The size grows by the record alone, since the length word was already counted for
            // the empty item: 1156 + 2928 = 4084.
            size += sizeof(rec);
            be32_put(b.data() + 4, size);
            // The insert pushed the zero fill to the back and made the buffer 7016 bytes long. As
            // 4084 bytes still fit one page payload, this cuts it back to 4088.
            b.resize(hdr_payload_len(size), 0);
            log_.clear();
            int r = 0;
            std::string out = print_of(b, &r);
            bufqueue_fini(&bq);
            if (!shrink) {
                EXPECT_EQ(r, 0);
                EXPECT_NE(out.find("\"cumulo_history\": [{\"date\": \"07-01-22\", \"size\": \"0x2000\", "
                                   "\"diff\": \"0x2000\"},{\"date\": \"08-01-22\", \"size\": \"0x3000\", "
                                   "\"diff\": \"0x1000\"}],\"unused\": "),
                          std::string::npos)
                    << out;
            } else {
                EXPECT_EQ(r, AR_E_CORRUPTED);
                EXPECT_EQ(log_.count("cumulo history[1] 8192 is lesser than previous size 20480", EVL_LOG_ERR), 1u);
                EXPECT_NE(out.find("\"cumulo_history\": [{\"date\": \"06-01-22\", \"size\": \"0x5000\", "
                                   "\"diff\": \"0x5000\"}],"),
                          std::string::npos)
                    << out;
            }
        }
    });
}

}  // namespace

// ---- Write and read paths over an I/O object ---------------------------------

namespace {

// Tests that write headers to a memory store and read them back. The writer comes from make,
// new_archive and commit, and a reader from make, scan and archive_hdr_read. Both use the same
// file name, so the reader opens what the writer wrote, and their numbers, 7 and 8, tell them
// apart in the log lines.
class ArchiveHdrIo : public io_store_fixture {
protected:
    void SetUp() override {
        io_store_fixture::SetUp();
        open_store(store_kind::memory, "hdr");
    }

    // A new archive bound to the store in `mode`, with its maps.
    archive *make(uint32_t mode, uint32_t id) {
        archive *ar = archive_alloc();
        EXPECT_EQ(archive_set_file_id(ar, id), 0);
        // The reference from open_root belongs to this function and is given back once the
        // directory is set on the I/O object.
        ar_io_dir *dir = tb_->open_root();
        ar_io_set_dir(&ar->io, dir, name_.c_str(), mode);
        ar_io_dir_put(dir);
        ar->file_id = id;
        ar->io.nr = id;
        return ar;
    }

    static void drop(archive *ar) {
        // An archive may have no maps, for example a reader whose header was never read or was
        // refused. Those that exist are finished before the archive is freed.
        if (ar->name_map) {
            finish_maps(ar);
        }
        archive_free(ar);
    }

    // A new archive's state before its first header.
    static void new_archive(archive *ar) {
        ar->ctime_ms = 1600000000000ull;
        for (int i = 0; i < 16; i++)
            ar->uuid[i] = uint8_t(0x30 + i);
        // The flag makes a new file go away with its archive until a header has been committed.
        // The first successful commit clears it, and a failed one leaves it set.
        ar->io.flags |= AR_IO_UNLINK_ON_FINI;
        archive_maps_create(ar);
    }

    static int commit(archive *ar, uint32_t flags = 0) {
        // archive_hdr_write is called with the space write lock held. It is a coroutine lock, so
        // this helper has to run inside co().
        evl_co_mutex_lock(&ar->space.write_lock);
        int r = archive_hdr_write(ar, flags);
        evl_co_mutex_unlock(&ar->space.write_lock);
        return r;
    }

    // What the commit-info scan leaves behind: the commit info at `ci`
    // loaded, the header's payload read, the sizes of the file.
    static int scan(archive *rd, archive *wr, uint64_t ci, uint64_t size) {
        vol_close_all(&wr->io);  // the writer's lock goes with its files
        rd->version = wr->version;
        rd->first_ci_offs = wr->first_ci_offs;
        // The size comes from the caller and not from the writer, so a test can claim a file
        // longer or shorter than the one that exists.
        rd->io.file_size = size;
        rd->io.archive_size = size;
        // The scan hands the last volume's file to the I/O object.
        if (int r = vol_open(&rd->io, vol_by_index(&rd->io, 0), false, nullptr))
            return r;
        // The commit info gives the reader the header's offset and size, which the page read below
        // needs, so it has to be loaded first.
        if (int r = ar_ci_read(rd, ci))
            return r;
        pagevec v;
        pagevec_init(&v, &rd->io);
        // cur_hdr_size counts whole pages of 4096 bytes in the file, of which 4088 are payload. A
        // header of 8192 bytes gives 8176 bytes to read.
        uint32_t payload = rd->cur_hdr_size / 4096 * 4088;
        int r = pagevec_read(&v, rd->cur_hdr_offs, payload, AR_HDR_PAGE_TAG);
        if (r == 0)
            r = pagevec_to_buf(&v, AR_PAGE_TYPE_HDR, &rd->hdr_buf);
        // The buffer now belongs to the reader. archive_hdr_read releases it, and a test that does
        // not call that has to free it itself.
        rd->hdr_buf_len = payload;
        pagevec_fini(&v);
        return r;
    }

    // The payload of the header `ar` wrote last, read back.
    static bytes stored_header(archive *ar) {
        // The header is read through the writer's own I/O object, at the place its last commit
        // recorded. The gathered buffer is copied into a vector and freed, so the result does not
        // depend on the archive.
        pagevec v;
        pagevec_init(&v, &ar->io);
        uint32_t payload = ar->cur_hdr_size / 4096 * 4088;
        uint8_t *buf = nullptr;
        EXPECT_EQ(pagevec_read(&v, ar->cur_hdr_offs, payload, AR_HDR_PAGE_TAG), 0);
        EXPECT_EQ(pagevec_to_buf(&v, AR_PAGE_TYPE_HDR, &buf), 0);
        pagevec_fini(&v);
        bytes b(buf, buf + payload);
        evl_free(buf);
        return b;
    }

    // The returned key points into the caller's array, so the array must live as long as the key
    // is used. Slices are keyed by their id as 4 big-endian bytes.
    static lsm_key slice_key(uint8_t (&k)[4], uint32_t sid) {
        be32_put(k, sid);
        return {k, 4, 0};
    }

    log_capture log_;
};

// A committed archive's state and maps come back through its header.
TEST_F(ArchiveHdrIo, commit_then_read_back) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        archive_set_meta(wr, 5, "agent 1.0");
        wr->cur_slice = {};
        wr->cur_slice.sid = 1;
        wr->cur_slice.type = AR_SLICE_FULL;
        wr->cur_slice.user_type = AR_SLICE_FULL;
        wr->cur_slice.last_full_sid = 1;
        wr->cur_slice.items_added = 3;
        wr->next_slice_id = 2;
        wr->slice_cnt = 1;
        wr->last_item_id = 42;
        wr->cur_slice_hdr_val64 = 9;
        ar_slice_disk rec;
        ar_slice_to_disk(&wr->cur_slice, &rec);
        uint8_t k[4];
        lsm_key key = slice_key(k, 1);
        lsm_key val = {reinterpret_cast<uint8_t *>(&rec), uint32_t(sizeof(rec)), 0};
        // The slice is put into the map as well as into the header's fields, so that the read
        // below can show both ways back: the fixed part for cur_slice and the superblock for the
        // map.
        ASSERT_EQ(lsm_add(wr->slice_map, &key, &val), 0);

        ASSERT_EQ(commit(wr), 0);
        EXPECT_EQ(wr->io.flags & AR_IO_UNLINK_ON_FINI, 0u);
        EXPECT_EQ(wr->cur_hdr_offs, 0u);
        EXPECT_EQ(wr->first_hdr_offs, 0u);
        // Nine superblocks of 376 bytes and the fixed part take two pages.
        const uint64_t H = 2 * AR_PAGE_SIZE;
        EXPECT_EQ(wr->cur_hdr_size, H);
        EXPECT_EQ(wr->first_ci_offs, H);
        EXPECT_EQ(wr->last_ci_offs, H);
        // Commits are numbered from 0. The first one leaves 0 as the last sequence and 1 as the
        // next.
        EXPECT_EQ(wr->last_commit_seq, 0u);
        EXPECT_EQ(wr->next_hdr_commit_seq, 1u);
        EXPECT_EQ(wr->io.archive_size, H + AR_PAGE_SIZE);
        EXPECT_EQ(memcmp(wr->prev_write_id, wr->write_ids, 16), 0);

        bytes h = stored_header(wr);
        // The header is written with the size the file has once the commit info behind it is there
        // too. A reader can thus tell committed bytes from a tail.
        EXPECT_EQ(be64_get(h.data() + offsetof(ar_hdr_disk, fsize)), H + AR_PAGE_SIZE);
        EXPECT_EQ(be64_get(h.data() + offsetof(ar_hdr_disk, ci_offs)), H);
        EXPECT_EQ(be64_get(h.data() + offsetof(ar_hdr_disk, prev_hdr_offs)), AR_OFFS_NONE);
        ar_hdr_item items[AR_HDR_NR_ITEMS];
        ASSERT_EQ(hdr_split_items(7, items, h.data()), 0);
        // Item 17 marks the header's own pages as in use again.
        ASSERT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].len, 21u);
        // A record is 21 bytes: page offset (8), commit sequence (8), length in pages (4) and the
        // deleted flag (1). This one covers pages 0 and 1, the header itself, with the flag set.
        const uint8_t *u = items[AR_HDR_ITEM_UNUSED_EXTS].ptr;
        EXPECT_EQ(be64_get(u), 0u);
        EXPECT_EQ(be64_get(u + 8), 0u);
        EXPECT_EQ(be32_get(u + 16), 2u);
        EXPECT_EQ(u[20], 1);
        EXPECT_EQ(items[AR_HDR_ITEM_VOLUMES].len, 12u);
        EXPECT_EQ(items[AR_HDR_ITEM_HISTORY].len, 0u);
        EXPECT_EQ(items[AR_HDR_ITEM_CHUNKING].len, 12u);

        for (uint32_t mode : {uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)}) {
            SCOPED_TRACE(mode);
            archive *rd = make(mode, 8);
            ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, wr->io.archive_size), 0);
            log_.clear();
            ASSERT_EQ(archive_hdr_read(rd), 0);
            EXPECT_EQ(rd->hdr_buf, nullptr);
            EXPECT_EQ(memcmp(rd->uuid, wr->uuid, 16), 0);
            EXPECT_EQ(rd->ctime_ms, wr->ctime_ms);
            EXPECT_EQ(rd->mtime_ms, wr->mtime_ms);
            EXPECT_EQ(rd->first_hdr_offs, 0u);
            EXPECT_EQ(rd->last_item_id, 42u);
            EXPECT_EQ(rd->next_slice_id, 2u);
            EXPECT_EQ(rd->cur_slice.sid, 1u);
            EXPECT_EQ(rd->cur_slice.items_added, 3u);
            EXPECT_EQ(rd->cur_slice_hdr_val64, 9u);
            EXPECT_STREQ(archive_get_meta(rd, 5), "agent 1.0");
            EXPECT_EQ(rd->features, wr->features);
            EXPECT_EQ(rd->io.archive_size, H + AR_PAGE_SIZE);
            // Readonly takes the sequences as stored; a writable open counts
            // one more commit and commit info.
            bool rw = mode != AR_MODE_READONLY;
            // The first commit had sequence 0. A readonly open keeps that, and an append open goes
            // on with 1 because it will write the next header.
            EXPECT_EQ(rd->next_hdr_commit_seq, rw ? 1u : 0u);
            EXPECT_EQ(rd->ci_seq, wr->ci_seq - 1 + (rw ? 1 : 0));  // the commit info holds it uncounted
            lsm_iter it;
            lsm_iter_init(rd->slice_map, &it);
            EXPECT_GT(lsm_lookup_eq(&it, &key), 0);
            lsm_iter_release(&it);
            drop(rd);
        }
        drop(wr);
    });
}

// Later headers: the previous header's offset, the first offsets kept, and
// the record that frees the commit info of the header before.
TEST_F(ArchiveHdrIo, later_commits) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        ASSERT_EQ(commit(wr), 0);
        uint64_t hdr1 = wr->cur_hdr_offs, ci1 = wr->last_ci_offs;
        ASSERT_EQ(commit(wr), 0);
        uint64_t hdr2 = wr->cur_hdr_offs, ci2 = wr->last_ci_offs;
        // The second header goes behind the first commit info and does not overwrite anything. The
        // first offsets stay at the first header and commit info, while prev_hdr_offs links back
        // one header.
        EXPECT_GT(hdr2, ci1);
        EXPECT_EQ(wr->first_hdr_offs, hdr1);
        EXPECT_EQ(wr->first_ci_offs, ci1);
        bytes h = stored_header(wr);
        EXPECT_EQ(be64_get(h.data() + offsetof(ar_hdr_disk, prev_hdr_offs)), hdr1);
        EXPECT_EQ(be64_get(h.data() + offsetof(ar_hdr_disk, commit_seq)), 1u);
        ar_hdr_item items[AR_HDR_NR_ITEMS];
        ASSERT_EQ(hdr_split_items(7, items, h.data()), 0);
        EXPECT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].len, 21u);  // the first commit info stays

        ASSERT_EQ(commit(wr), 0);
        h = stored_header(wr);
        ASSERT_EQ(hdr_split_items(7, items, h.data()), 0);
        ASSERT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].len, 42u);
        // The first record is again the header's own, and the second frees the commit info of the
        // second commit: one page, sequence 2, flag 0. The commit before had just one record,
        // because the very first commit info is never given back there.
        const uint8_t *u = items[AR_HDR_ITEM_UNUSED_EXTS].ptr + 21;
        EXPECT_EQ(be64_get(u), ci2 / AR_PAGE_SIZE);
        EXPECT_EQ(be32_get(u + 16), 1u);
        EXPECT_EQ(be64_get(u + 8), 2u);  // the commit sequence of this header
        EXPECT_EQ(u[20], 0);

        archive *rd = make(AR_MODE_APPEND, 8);
        ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, wr->io.archive_size), 0);
        ASSERT_EQ(archive_hdr_read(rd), 0);
        EXPECT_EQ(rd->first_hdr_offs, hdr1);
        EXPECT_EQ(rd->next_hdr_commit_seq, 3u);
        drop(rd);
        drop(wr);
    });
}

// Fills the in-memory level of every map with incompressible entries up to
// the most a flush keeps inside the superblock, so that the header written
// next is as large as the writer makes it.
void fill_superblocks(archive *ar, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (lsm_tree *t : {ar->name_map, ar->data_map, ar->segment_map, ar->dedup_map, ar->nlink_map,
                        ar->slice_map, ar->unused_map, ar->key_map, ar->witness_map}) {
        // Maps without a fixed key size get 200-byte keys, and 200-byte values if the value size
        // is open too. A map with fixed keys and no value size holds keys alone, so its values are
        // empty.
        const uint32_t klen = t->key_size ? t->key_size : 200;
        const uint32_t vlen = t->val_size ? t->val_size : t->key_size ? 0 : 200;
        bytes k(klen), v(vlen);
        // The loop stops before an entry whose key, value and tree node would take the in-memory
        // level past LSM_SB_C0_MAX, as a level above that would no longer stay in the superblock.
        // The bound on `n` merely ends the loop if entries stop adding bytes.
        for (int n = 0; n < 10000 && t->c0.bytes + klen + vlen + LSM_MEM_RB_NODE_SIZE <= LSM_SB_C0_MAX; n++) {
            for (auto &b : k)
                b = uint8_t(rng());
            for (auto &b : v)
                b = uint8_t(rng());
            if (t == ar->unused_map) {
                // Extents of distinct pages far beyond the archive.
                be64_put(k.data() + UMAP_EXT_OFF_OFFSET, (1ull << 48) + (uint64_t(t->c0.nr) << 31));
                // Start pages are 2^31 apart, and the length is drawn from 1 to the maximum, so it
                // can't be zero. Random bytes in these two fields could make extents that are
                // empty or overlap.
                be32_put(k.data() + UMAP_EXT_OFF_LEN, 1 + uint32_t(rng() % UMAP_MAX_EXT_LEN_DEFAULT));
            }
            lsm_key key = {k.data(), klen, 0}, val = {v.data(), vlen, 0};
            ASSERT_EQ(lsm_add(t, &key, &val), 0);
        }
    }
}

// The largest header the writer makes stays within the bound, and a volume
// of the smallest split size holds it with its commit info.
TEST_F(ArchiveHdrIo, largest_header_fits_smallest_split) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        const std::string longest(AR_META_MAX_LEN, 'm');
        for (uint32_t i = 0; i < AR_META_NR; i++)
            ASSERT_EQ(archive_set_meta(wr, i, longest.c_str()), 0);
        fill_superblocks(wr, 1);
        // The bound is what the setter accepts: this size passes and one page less is refused. It
        // is set before the first commit, so both headers are written under it.
        const uint64_t split = archive_min_split_size(wr);
        EXPECT_EQ(split, archive_hdr_min_split_size(1, 0));
        ASSERT_EQ(archive_set_split_size(wr, split), 0);
        EXPECT_EQ(archive_set_split_size(wr, split - 4096), AR_E_INVALID);
        // The first header with its commit info leaves no room for another pair in the smallest
        // volume, so the second commit opens volume 1. Its header carries one more volume entry
        // and must stay within the bound too.
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(commit(wr), 0);
            bytes h = stored_header(wr);
            const uint32_t size = be32_get(h.data() + offsetof(ar_hdr_disk, size));
            EXPECT_LE(size, archive_hdr_max_size(vol_count(&wr->io), 0));
            // The extra 4096 bytes are the commit info page, which has to fit into the volume
            // together with the header.
            EXPECT_LE(uint64_t(wr->cur_hdr_size) + 4096, split);
            // The name map's level of large entries packs to nearly all of
            // its accounted bytes: its superblock is about as large as any.
            ar_hdr_item items[AR_HDR_NR_ITEMS];
            ASSERT_EQ(hdr_split_items(7, items, h.data()), 0);
            EXPECT_GT(items[AR_HDR_ITEM_NAME_MAP].len, LSM_SB_C0_MAX * 9 / 10);
            EXPECT_EQ(items[AR_HDR_ITEM_META].len, AR_META_NR * (AR_META_MAX_LEN + 1));
        }
        EXPECT_EQ(vol_count(&wr->io), 2u);
        drop(wr);
    });
}

// A split size below the bound that reaches the writer (set on the I/O
// object directly) fails the commit with an error, whatever the size of
// the header's last page, instead of stopping the process.
TEST_F(ArchiveHdrIo, header_outgrowing_its_pages_is_refused) {
    uint32_t refused = 0;
    // Each round adds one string of the greatest length, which moves the end of the header within
    // its last page. So the test meets headers with much room left there and others with nearly
    // none.
    for (uint32_t strings = 0; strings <= AR_META_NR; strings++) {
        SCOPED_TRACE(strings);
        co([&] {
            archive *wr = make(AR_MODE_APPEND, 7);
            new_archive(wr);
            const std::string longest(AR_META_MAX_LEN, 'm');
            for (uint32_t i = 0; i < strings; i++)
                ASSERT_EQ(archive_set_meta(wr, i, longest.c_str()), 0);
            fill_superblocks(wr, strings);
            // Calling the I/O object goes around the check in archive_set_split_size. With one
            // page per volume, the header's own pages add volumes, and each volume adds 12 bytes
            // to the table inside that header.
            ASSERT_EQ(ar_io_set_split_size(&wr->io, 4096), 0);
            log_.clear();
            int r = commit(wr);
            // Either result is right for a given size: the commit fits, or it is refused with one
            // error line. What the test demands at the end is that at least one round was refused.
            if (r == AR_E_INVALID) {
                refused++;
                EXPECT_EQ(log_.count("does not fit its", EVL_LOG_ERR), 1u);
            } else {
                EXPECT_EQ(r, 0);
            }
            drop(wr);
        });
    }
    // The volume table outgrows the header's last page for some of them.
    EXPECT_GT(refused, 0u);
}

// A split size below the setter's bound that is stored in a header (such
// archives were written) opens in every mode, and commits go on while the
// header fits.
TEST_F(ArchiveHdrIo, stored_split_below_bound) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        // 16384 bytes hold the small header used here, 8192 bytes, and its commit info page, 12288
        // in all. The commit therefore succeeds although the setter would not take this split
        // size.
        ASSERT_EQ(ar_io_set_split_size(&wr->io, 16384), 0);
        ASSERT_EQ(commit(wr), 0);
        for (uint32_t mode : {uint32_t(AR_MODE_READONLY), uint32_t(AR_MODE_APPEND)}) {
            SCOPED_TRACE(mode);
            archive *rd = make(mode, 8);
            ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, wr->io.archive_size), 0);
            EXPECT_EQ(archive_hdr_read(rd), 0);
            EXPECT_EQ(rd->io.split_size, 16384u);
            drop(rd);
        }
        drop(wr);
    });
}

// A failed page write ends the header write with its error and a line.
TEST_F(ArchiveHdrIo, failed_write) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        // Both kinds of write call are made to fail, so the test does not depend on which of them
        // the header write uses.
        tb_->fail(test_op::pwritev, 1, 6, true);
        tb_->fail(test_op::pwrite, 1, 6, true);
        int r = commit(wr);
        EXPECT_LT(r, 0);
        // A failed commit must not use up its sequence number, and the file must still go away
        // with the archive, because it holds no complete header.
        EXPECT_EQ(wr->next_hdr_commit_seq, 0u);
        EXPECT_NE(wr->io.flags & AR_IO_UNLINK_ON_FINI, 0u);
        tb_->clear_faults();
        drop(wr);
    });
}

// The archive's size against the header's fsize.
TEST_F(ArchiveHdrIo, garbage_tail) {
    struct check {
        const char *what;
        uint32_t mode;
        int64_t extra;  // bytes beyond fsize
        bool truncate;  // the store can truncate
        int code;
        uint64_t size_after;  // beyond fsize
        const char *line;
    };
    // A committed file is 12288 bytes, so 5000 more end at 17288. Without truncation the tail is
    // freed in whole pages, up to 20480, which is why size_after is 8192 and not 5000. A readonly
    // open reports the tail and leaves it out of the archive's size.
    const check cases[] = {
        {"equal", AR_MODE_APPEND, 0, true, 0, 0, nullptr},
        {"short", AR_MODE_APPEND, -4096, true, AR_E_CORRUPTED, 0,
         "ar#8: archive file size (8192) is less than needed (12288). Assume the archive is corrupted"},
        {"readonly", AR_MODE_READONLY, 5000, true, 0, 0, "ar#8: archive file has unused tail 12288-17288"},
        {"truncated", AR_MODE_APPEND, 5000, true, 0, 0,
         "ar#8: archive file unused tail 12288-17288 has been truncated"},
        {"freed", AR_MODE_APPEND, 5000, false, 0, 8192,
         "ar#8: archive file unused tail 12288-20480 has been marked as unused"},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        name_ = next_name("tail");  // cases run in order: the last one drops truncation
        co([&] {
            archive *wr = make(AR_MODE_APPEND, 7);
            new_archive(wr);
            ASSERT_EQ(commit(wr), 0);
            uint64_t fsize = wr->io.archive_size;
            if (c.extra > 0) {
                // Garbage behind the last commit.
                ar_volume *vol = vol_by_index(&wr->io, 0);
                std::vector<uint8_t> junk(size_t(c.extra), 0x5A);
                // The junk is written to the volume's file directly, past the archive's space
                // accounting, as a commit that was cut off might leave it.
                ASSERT_EQ(ar_io_file_pwrite(vol->file, 0, junk.data(), uint32_t(junk.size()), fsize, nullptr),
                          c.extra);
            }
            ASSERT_EQ(ar_io_write_sync(&wr->io), 0);
            if (!c.truncate)
                tb_->drop_slot(test_op::truncate);
            archive *rd = make(c.mode, 8);
            // In the short case the file itself is not cut. The reader is just told a size 4096
            // bytes below the one in the header.
            ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, fsize + c.extra), 0);
            log_.clear();
            EXPECT_EQ(archive_hdr_read(rd), c.code);
            if (c.line) {
                EXPECT_EQ(log_.count(c.line), 1u);
            }
            if (c.code == 0) {
                EXPECT_EQ(rd->io.archive_size, fsize + c.size_after);
                EXPECT_EQ(rd->space.unused_bytes, wr->space.unused_bytes + c.size_after);
            }
            // For the truncated case the log line is not enough, so the size of the file itself is
            // read back.
            if (c.extra > 0 && c.truncate && c.mode != AR_MODE_READONLY) {
                uint64_t sz = 0;
                ar_volume *vol = vol_by_index(&rd->io, 0);
                ASSERT_EQ(vol_open(&rd->io, vol, false, nullptr), 0);
                ASSERT_EQ(ar_io_file_get_size(vol->file, &sz, nullptr), 0);
                EXPECT_EQ(sz, fsize);
            }
            drop(rd);
            drop(wr);
        });
    }
}

// The reuse sequence follows the commit sequence at once without a delay,
// and only a delay after the commit that recorded it with one.
TEST_F(ArchiveHdrIo, reuse_sequence_advance) {
    // The delay is tested on a fake clock, so 60 seconds pass without waiting and the wall time is
    // known exactly. It is switched off at the end because it outlives the coroutine.
    evl_fake_clock_enable(1000000, 1700000000000ull);
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        new_archive(wr);
        ASSERT_EQ(commit(wr), 0);  // the file exists, the lock can be raised
        lsm_umap *um = lsm_umap_of(wr->unused_map);

        // Without a delay the reuse sequence jumps to 5 at once and nothing is left pending. The
        // space map keeps its own copies of both sequences, and they have to follow.
        wr->next_hdr_commit_seq = 5;
        ASSERT_EQ(ar_reuse_seq_advance(wr), 0);
        EXPECT_EQ(wr->next_hdr_reuse_seq, 5u);
        EXPECT_EQ(wr->next_reuse_seq, 0u);
        EXPECT_EQ(um->commit_seq, 5u);
        EXPECT_EQ(um->reuse_seq, 5u);

        wr->reuse_delay_s = 60;
        wr->next_hdr_commit_seq = 8;
        wr->mtime_ms = ar_get_time_ms(wr);
        // With a delay, one sequence waits at a time. The 8 is recorded with its time, and until
        // 60 seconds have passed the 9 that follows neither replaces it nor restarts the wait.
        ASSERT_EQ(ar_reuse_seq_advance(wr), 0);  // records 8, reuses nothing yet
        EXPECT_EQ(wr->next_hdr_reuse_seq, 5u);
        EXPECT_EQ(wr->next_reuse_seq, 8u);
        EXPECT_EQ(wr->next_reuse_time_ms, wr->mtime_ms);

        wr->next_hdr_commit_seq = 9;
        evl_fake_clock_advance_us(59 * 1000000ull);
        ASSERT_EQ(ar_reuse_seq_advance(wr), 0);  // too early
        EXPECT_EQ(wr->next_hdr_reuse_seq, 5u);
        EXPECT_EQ(wr->next_reuse_seq, 8u);

        evl_fake_clock_advance_us(1000000ull);
        wr->mtime_ms = ar_get_time_ms(wr);
        // At 60 seconds the pending 8 becomes the reuse sequence, and the current 9 takes its
        // place as the next one to wait.
        ASSERT_EQ(ar_reuse_seq_advance(wr), 0);
        EXPECT_EQ(wr->next_hdr_reuse_seq, 8u);
        EXPECT_EQ(wr->next_reuse_seq, 9u);
        EXPECT_EQ(wr->next_reuse_time_ms, wr->mtime_ms);
        EXPECT_EQ(um->reuse_seq, 8u);

        // Another holder of the lock: nothing changes, no failure.
        wr->reuse_delay_s = 0;
        wr->next_hdr_commit_seq = 12;
        // The lock can't be raised this time, so space freed by newer commits might still be in
        // use by another holder. The sequences stay at 8 and 9, and the call returns 0, so a
        // commit can go on.
        tb_->fail(test_op::lock, 1, 22);
        EXPECT_EQ(ar_reuse_seq_advance(wr), 0);
        EXPECT_EQ(wr->next_hdr_reuse_seq, 8u);
        EXPECT_EQ(wr->next_reuse_seq, 9u);
        drop(wr);
    });
    evl_fake_clock_disable();
}

// A header that names a commit info other than the last one known: that
// commit info is read and checked against what was known and the header.
TEST_F(ArchiveHdrIo, commit_info_check) {
    struct check {
        const char *what;
        std::function<void(archive *rd, bytes &hdr1)> spoil;
        const char *line;
    };
    // Each commit takes three pages: the first header is on pages 0 and 1 with its commit info on
    // page 2, the second on 3 and 4 with its commit info on page 5. The first header names page 2,
    // whose sequences are 0. Pointing it at page 5 brings in sequence 1, above the 0 the reader is
    // told it knew.
    const check cases[] = {
        {"consistent", [](archive *, bytes &) {}, nullptr},
        {"uuid", [](archive *rd, bytes &) { rd->uuid[0] ^= 0xFF; },
         "ar#8: archive UUID does not match: actual commit info has one 303132333435363738393a3b3c3d3e3f, but "
         "last known one is cf3132333435363738393a3b3c3d3e3f"},
        {"commit seq of the commit info", [](archive *rd, bytes &h) {
             rd->next_hdr_commit_seq = 0;
             be64_put(h.data() + offsetof(ar_hdr_disk, ci_offs), 5 * AR_PAGE_SIZE);  // the second commit info
         },
         "ar#8: commit sequence is broken: actual commit info has one 1, but last known one is 0"},
        {"ci seq of the commit info", [](archive *rd, bytes &h) {
             rd->ci_seq = 0;
             be64_put(h.data() + offsetof(ar_hdr_disk, ci_offs), 5 * AR_PAGE_SIZE);
         },
         "ar#8: CI sequence is broken: actual commit info has one 1, but last known one is 0"},
        {"header commit seq above its commit info", [](archive *, bytes &h) {
             be64_put(h.data() + offsetof(ar_hdr_disk, commit_seq), 1);
         },
         "ar#8: commit sequence is broken: actual header has one 1, but its commit info contains 0"},
        {"header ci seq above its commit info", [](archive *, bytes &h) {
             be64_put(h.data() + offsetof(ar_hdr_disk, ci_seq), 4);
         },
         "ar#8: CI sequence is broken: actual header has one 4, but its commit info contains 0"},
    };
    for (const check &c : cases) {
        SCOPED_TRACE(c.what);
        name_ = next_name("ci");
        co([&] {
            archive *wr = make(AR_MODE_APPEND, 7);
            new_archive(wr);
            ASSERT_EQ(commit(wr), 0);
            bytes hdr1 = stored_header(wr);
            ASSERT_EQ(commit(wr), 0);
            ASSERT_EQ(commit(wr), 0);
            archive *rd = make(AR_MODE_READONLY, 8);
            ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, wr->io.archive_size), 0);
            // This test calls hdr_check_ci directly and passes it the first header, so the buffer
            // scan loaded is not needed. It is freed and cleared here so that the archive does not
            // keep a stale pointer.
            evl_free(rd->hdr_buf);
            rd->hdr_buf = nullptr;
            // The case is applied after the scan, which fills the reader's known values and would
            // otherwise overwrite the change.
            c.spoil(rd, hdr1);
            log_.clear();
            EXPECT_EQ(hdr_check_ci(rd, hdr1.data()), c.line ? AR_E_CORRUPTED : 0);
            if (c.line) {
                EXPECT_EQ(log_.count(c.line, EVL_LOG_ERR), 1u);
            }
            drop(rd);
            drop(wr);
        });
    }
}

// The dump prints the current header read back from storage.
TEST_F(ArchiveHdrIo, dump_current_header) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        // The archive has a place in the store but no header yet, which is reported as not found.
        EXPECT_EQ(archive_hdr_dump(wr), AR_E_NOT_FOUND);
        new_archive(wr);
        ASSERT_EQ(commit(wr), 0);
        testing::internal::CaptureStdout();
        int r = archive_hdr_dump(wr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out.rfind("{\"fsize\": 12288, \"offset\": 0, \"aligned_size\": 8192, ", 0), 0u) << out;
        EXPECT_NE(out.find("\"slices\": {\"sb_size\": 376"), std::string::npos) << out;
        EXPECT_NE(out.find("\"unused\": [{\"offset\": 0, \"length\": 2, \"commit_seq\": 0, \"deleted\": 1}],"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("\"volumes\": [{\"index\": 0, \"start_offs\": 0}]}\n"), std::string::npos) << out;
        drop(wr);
    });
}

// On object storage the sizes from the header must be whole objects.
TEST_F(ArchiveHdr, object_storage_tail_sizes) {
    struct c {
        uint64_t fsize, meta_tail, boundary;
        int code;
    } cases[] = {
        {2 << 24, 1 << 24, 1 << 24, 0},
        {(2 << 24) + 4096, 1 << 24, 1 << 24, AR_E_CORRUPTED},
        {2 << 24, 4096, 1 << 24, AR_E_CORRUPTED},
        {2 << 24, 1 << 24, 8192, AR_E_CORRUPTED},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.fsize);
        with_archives([&](archive *, archive *rd) {
            rd->io.dir_flags = AR_DIR_OBJECT_STORAGE;
            rd->io.split_size = 1 << 24;
            rd->io.meta_tail = t.meta_tail;
            rd->io.data_meta_boundary = t.boundary;
            // The known size, 5 objects, is larger than the header's 2. On object storage that is
            // not treated as a tail: the sizes are set to the header's, and `tail`, which starts
            // at 1 to show that it gets written, must come back as 0.
            rd->io.archive_size = 5 << 24;
            bytes b(AR_HDR_FIXED_SIZE, 0);
            be64_put(b.data() + offsetof(ar_hdr_disk, fsize), t.fsize);
            uint64_t tail = 1;
            log_.clear();
            EXPECT_EQ(garbage_tail_discard(rd, b.data(), &tail), t.code);
            EXPECT_EQ(tail, 0u);
            if (t.code == 0) {
                EXPECT_EQ(rd->io.archive_size, t.fsize);
                EXPECT_EQ(rd->io.file_size, t.fsize);
            } else {
                EXPECT_EQ(log_.count("is not a multiple of the object size (16777216)", EVL_LOG_ERR), 1u);
            }
        });
    }
}

// The volume table of a header, loaded for validation.
TEST_F(ArchiveHdr, load_volumes) {
    with_archives([&](archive *wr, archive *rd) {
        fill_state(wr);
        bytes vols(24, 0);
        be32_put(vols.data() + 12, 1);
        be64_put(vols.data() + 16, 0x40000000);
        rd->io.dir_flags = AR_DIR_VOLUMES;
        bytes b = build_header(wr, 8, {}, vols);
        ASSERT_EQ(archive_hdr_load_volumes(&rd->io, b.data()), 0);
        EXPECT_EQ(vol_count(&rd->io), 2u);
        EXPECT_EQ(vol_last(&rd->io)->start, 0x40000000u);
        // 23 bytes are one short of two entries, so the table is refused as a whole count of
        // 12-byte entries is required.
        vols.resize(23);
        b = build_header(wr, 8, {}, vols);
        EXPECT_EQ(archive_hdr_load_volumes(&rd->io, b.data()), AR_E_CORRUPTED);
        EXPECT_EQ(vol_free_all(&rd->io), 0);
    });
}

// On object storage the header sits at offset 0 with its commit info
// right behind it; nothing is allocated.
TEST_F(ArchiveHdr, object_storage_placement) {
    with_archives([&](archive *wr, archive *) {
        wr->io.dir_flags = AR_DIR_OBJECT_STORAGE;
        wr->io.split_size = 1 << 24;
        wr->io.mode = AR_MODE_APPEND;
        // The old offset is set to something other than 0 so that the reset can be seen. The
        // header size of 4089 needs two pages, which puts the commit info at 8192.
        wr->cur_hdr_offs = 0x100000;
        ar_hdr_disk h{};
        uint64_t ci = 0;
        ASSERT_EQ(hdr_preallocate(wr, &h, 4089, 0, &ci), 0);
        EXPECT_EQ(wr->cur_hdr_offs, 0u);
        EXPECT_EQ(wr->first_hdr_offs, 0u);
        EXPECT_EQ(wr->cur_hdr_size, 2 * 4096u);
        EXPECT_EQ(ci, 2 * 4096u);
        EXPECT_EQ(wr->first_ci_offs, 2 * 4096u);
        EXPECT_EQ(be64_get(h.ci_offs), 2 * 4096u);
        EXPECT_EQ(be64_get(h.first_ci_offs), 2 * 4096u);
        EXPECT_EQ(be64_get(h.first_hdr_offs), 0u);
        EXPECT_EQ(wr->io.archive_size, 0u);
    });
}

// A header size from the commit info that holds no fixed part is refused.
TEST_F(ArchiveHdr, read_refuses_bad_header_size) {
    // The sizes stand for nothing at all, less than a page, and more than a page but no multiple
    // of one. A buffer is handed over each time to check that the refusal releases it too.
    for (uint32_t size : {0u, 4095u, 6000u}) {
        SCOPED_TRACE(size);
        with_archives([&](archive *, archive *rd) {
            rd->cur_hdr_size = size;
            rd->cur_hdr_offs = 0x3000;
            rd->hdr_buf = static_cast<uint8_t *>(evl_zmalloc(8192));
            rd->hdr_buf_len = 8192;
            log_.clear();
            EXPECT_EQ(archive_hdr_read(rd), AR_E_CORRUPTED);
            EXPECT_EQ(rd->hdr_buf, nullptr);
            EXPECT_EQ(log_.count("ar#0: invalid header size " + std::to_string(size) +
                                     " at 12288: must be a non-zero multiple of 4096",
                                 EVL_LOG_ERR),
                      1u);
        });
    }
}

// An archive of version 7 that may not upgrade writes version-7 headers:
// no items 12 to 16, and a reader takes item 17 right after item 11.
TEST_F(ArchiveHdrIo, version_7_without_upgrade) {
    co([&] {
        archive *wr = make(AR_MODE_APPEND, 7);
        // Both lines are needed: with an upgrade allowed, an archive of version 7 would write
        // version 8 headers and have items 12 to 16.
        ASSERT_EQ(archive_set_allow_upgrade(wr, false), 0);
        wr->version = 7;
        new_archive(wr);
        ASSERT_EQ(commit(wr), 0);
        bytes h = stored_header(wr);
        EXPECT_EQ(be16_get(h.data() + offsetof(ar_hdr_disk, version)), 7u);
        ar_hdr_item items[AR_HDR_NR_ITEMS];
        ASSERT_EQ(hdr_split_items(7, items, h.data()), 0);
        for (uint32_t i = AR_HDR_ITEM_GOLOMB; i <= AR_HDR_ITEM_EMPTY16; i++)
            EXPECT_EQ(items[i].ptr, nullptr) << i;
        const ar_hdr_item &chunk = items[AR_HDR_ITEM_CHUNKING];
        // The chunking item's 12 bytes need no fill, so item 17's data starts just one length word
        // behind them. With items 12 to 16 present it would be 20 bytes further on.
        EXPECT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].ptr, chunk.ptr + chunk.len + 4);
        EXPECT_EQ(items[AR_HDR_ITEM_UNUSED_EXTS].len, 21u);

        archive *rd = make(AR_MODE_READONLY, 8);
        ASSERT_EQ(scan(rd, wr, wr->last_ci_offs, wr->io.archive_size), 0);
        EXPECT_EQ(rd->version, 7u);
        ASSERT_EQ(archive_hdr_read(rd), 0);
        EXPECT_EQ(memcmp(rd->uuid, wr->uuid, 16), 0);
        drop(rd);
        drop(wr);
    });
}

}  // namespace
