// The slice record: byte layout, codec round trip, flag decoding, texts and
// the JSON print.
#include "core/slice_record.h"

#include "core/archive.h"
#include "runtime/evl_alloc.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each multi-byte field but sid has its own run of bytes, such as 21 to 28 for ctime and 31 to 38
// for ftime, so a misplaced field or a wrong byte order shows in the hex text.
ar_slice_info sample_info() {
    ar_slice_info s{};
    s.type = AR_SLICE_INC;
    s.user_type = AR_SLICE_DIFF;
    s.features = 0x11;
    s.deleted = 1;
    s.complete = 1;
    s.sid = 77;
    s.last_full_sid = 0x01020304;
    s.base_full_sid = 0x05060708;
    s.last_segment_id = 0x1112131415161718ull;
    for (int i = 0; i < 16; i++)
        s.uuid[i] = uint8_t(0xA0 + i);
    s.ctime = 0x2122232425262728ull;
    s.ftime = 0x3132333435363738ull;
    s.user_size = 0x4142434445464748ull;
    s.compr_size = 0x5152535455565758ull;
    s.data_size = 0x6162636465666768ull;
    s.items_added = 0x71727374;
    s.items_changed = 0x81828384;
    s.items_removed = 0x91929394;
    return s;
}

std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The stored bytes, field by field at their offsets (big-endian, unaligned
// fields from 69 on), and the zero tail even over a dirty buffer.
TEST(SliceRecord, encodes_every_field_at_its_offset) {
    ar_slice_info s = sample_info();
    ar_slice_disk rec;
    // The fill gives every byte a nonzero start. A tail byte the encoder forgot would stay 0xEE
    // and fail, where a zeroed record would hide it.
    memset(&rec, 0xEE, sizeof(rec));
    ar_slice_to_disk(&s, &rec);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&rec);
    EXPECT_EQ(hex(b + 0, 16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(hex(b + 16, 8), "2122232425262728");
    EXPECT_EQ(hex(b + 24, 8), "3132333435363738");
    EXPECT_EQ(hex(b + 32, 8), "4142434445464748");
    EXPECT_EQ(hex(b + 40, 8), "5152535455565758");
    EXPECT_EQ(hex(b + 48, 4), "01020304");
    EXPECT_EQ(hex(b + 52, 4), "05060708");
    EXPECT_EQ(hex(b + 56, 4), "71727374");
    EXPECT_EQ(hex(b + 60, 4), "81828384");
    EXPECT_EQ(hex(b + 64, 4), "91929394");
    // 0x80 is the deleted mark, 0x08 the user type diff and 0x02 the type inc, together 0x8A. The
    // sample also has complete set, and no bit stands for it here.
    EXPECT_EQ(b[68], 0x80 | 0x08 | 0x02);
    EXPECT_EQ(hex(b + 69, 8), "1112131415161718");
    EXPECT_EQ(hex(b + 77, 4), "00000011");
    EXPECT_EQ(hex(b + 81, 8), "6162636465666768");
    for (size_t i = 89; i < AR_SLICE_DISK_SIZE; i++)
        ASSERT_EQ(b[i], 0) << "byte " << i;
}

// Everything but the slice id and the complete mark survives.
TEST(SliceRecord, round_trips_all_but_sid_and_complete) {
    for (uint8_t type = 0; type <= 3; type++) {
        for (uint8_t user = 0; user <= 3; user++) {
            if (type != 0 && user == 0)
                continue;  // a typed slice with user type none reads back as full
            if (type == 0 && user == 1)
                continue;  // user type full on an untyped record reads back as none
            ar_slice_info in = sample_info();
            in.type = type;
            in.user_type = user;
            ar_slice_disk rec;
            ar_slice_to_disk(&in, &rec);
            ar_slice_info out{};
            // Both values differ from those of the sample, 77 and 1, so a decoder that wrote
            // either field would be caught. They are then copied over from the input, since the
            // memcmp below spans the whole struct.
            out.sid = 5;
            out.complete = 0;
            ar_slice_from_disk(&rec, &out);
            EXPECT_EQ(out.sid, 5u);
            EXPECT_EQ(out.complete, 0);
            out.sid = in.sid;
            out.complete = in.complete;
            EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0) << "type " << int(type) << " user " << int(user);
        }
    }
}

TEST(SliceRecord, decodes_flag_bytes) {
    // The low bits hold the type, 0x04 and 0x08 the user type and 0x80 the deleted mark. A typed
    // record with neither user bit reads as user type full: 0x02 gives 2 and 1, while 0x0A, which
    // is 0x08 plus 0x02, gives 2 and 3.
    struct {
        uint8_t flags;
        uint8_t type, user_type, deleted;
    } cases[] = {
        {0x00, 0, 0, 0},  // untyped
        {0x01, 1, 1, 0},  // full/full
        {0x02, 2, 1, 0},  // inc/full
        {0x06, 2, 2, 0},  // inc/inc
        {0x0A, 2, 3, 0},  // inc/diff
        {0x03, 3, 1, 0},  // base copy
        {0x83, 3, 1, 1},  // deleted base copy, user type full
        {0x0C, 0, 2, 0},  // both user bits: inc wins
        {0x41, 0x41, 1, 0},  // bits 4-6 stay in the type
    };
    for (const auto &c : cases) {
        ar_slice_disk rec{};
        rec.flags = c.flags;
        ar_slice_info s{};
        ar_slice_from_disk(&rec, &s);
        EXPECT_EQ(s.type, c.type) << std::hex << int(c.flags);
        EXPECT_EQ(s.user_type, c.user_type) << std::hex << int(c.flags);
        EXPECT_EQ(s.deleted, c.deleted) << std::hex << int(c.flags);
    }
}

TEST(SliceRecord, slice_map_value_needs_a_whole_record) {
    ar_slice_info in = sample_info();
    uint8_t val[AR_SLICE_DISK_SIZE + 4];
    memset(val, 0x55, sizeof(val));
    ar_slice_to_disk(&in, reinterpret_cast<ar_slice_disk *>(val));
    ar_slice_info out{};
    lsm_val2slice_meta(val, sizeof(val), &out);
    EXPECT_EQ(out.items_removed, in.items_removed);
    EXPECT_EQ(out.data_size, in.data_size);
    EXPECT_DEATH(lsm_val2slice_meta(val, AR_SLICE_DISK_SIZE - 1, &out), "BUG at");
}

TEST(SliceRecord, type_texts) {
    const char *names[] = {"none", "full", "inc", "diff"};
    const char letters[] = {'0', 'f', 'i', 'd'};
    for (uint8_t t = 0; t <= 3; t++) {
        EXPECT_STREQ(slice_type2str(t), names[t]);
        EXPECT_EQ(slice_type2char(t), letters[t]);
    }
    // The two helpers treat an unknown type differently. The letter falls back to '0', the same as
    // for none; the text comes back null with one error logged, so a caller must test it before
    // printing.
    EXPECT_EQ(slice_type2char(4), '0');
    EXPECT_EQ(slice_type2char(0xFF), '0');
    {
        log_capture log;
        EXPECT_EQ(slice_type2str(4), nullptr);
        EXPECT_EQ(log.count("slice_type2str: unknown slice type 4", EVL_LOG_ERR), 1u);
    }

    // The match is exact: a capital or a trailing blank gives 0. A null or unknown text gives the
    // same 0 as none, so a caller cannot tell a mistyped word from a real none.
    struct {
        const char *text;
        uint8_t type;
    } parse[] = {{"inc", 2}, {"full", 1}, {"diff", 3}, {"none", 0}, {"Full", 0},
                 {"", 0},    {"inc ", 0}, {nullptr, 0}};
    for (const auto &c : parse)
        EXPECT_EQ(ar_slice_type_from_str(c.text), c.type) << (c.text ? c.text : "(null)");
}

TEST(SliceRecord, feature_texts) {
    struct {
        uint32_t features;
        const char *text;
    } cases[] = {
        {0, ""},
        {0x11, "cdp,created in network isolation"},
        {0x1F, "cdp,hidden,before sys. patch,converted,created in network isolation"},
        {0x04, "before sys. patch"},
        {0x20, ""},  // bits without a name
        {0xFFFFFFF8, "converted,created in network isolation"},
    };
    // The text is allocated even when it is empty, and the caller releases it with evl_free. Names
    // follow the bit order from bit 0 to bit 4: 0x11 has bits 0 and 4 and so joins the first and
    // the last name.
    for (const auto &c : cases) {
        char *s = slice_features2str(c.features);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.text) << std::hex << c.features;
        evl_free(s);
    }
}

// The printed type 7 is the stored flag byte without its deleted bit: diff is 3 and user type inc
// adds 4. The deleted bit is printed as a field of its own.
TEST(SliceRecord, json_print) {
    ar_slice_info s = sample_info();
    s.type = AR_SLICE_DIFF;
    s.user_type = AR_SLICE_INC;
    s.last_full_sid = 4;
    s.base_full_sid = 3;
    s.features = 16;
    s.ctime = 1000;
    s.ftime = 2000;
    s.user_size = 10;
    s.compr_size = 11;
    s.data_size = 12;
    s.last_segment_id = 99;
    s.items_added = 1;
    s.items_changed = 2;
    s.items_removed = 3;
    ar_slice_disk rec;
    ar_slice_to_disk(&s, &rec);
    // The slice id comes in beside the record because the record does not hold it. It is
    // big-endian too: bytes 0, 0, 1, 2 are 1 * 256 + 2 = 258.
    const uint8_t sid_be[4] = {0, 0, 1, 2};
    testing::internal::CaptureStdout();
    int n = archive_hdr_slice_print("current", sid_be, &rec);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\"current\": {\"last_sid\": 258, \"last_full_sid\": 4, \"base_full_sid\": 3, "
              "\"type\": 7, \"features\": 16, \"deleted\": 1, \"user_size\": 10, "
              "\"compr_size\": 11, \"data_size\": 12, \"ctime\": 1000, \"ftime\": 2000, "
              "\"uuid\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\", \"last_segment_id\": 99, "
              "\"items\": {\"added\": 1, \"changed\": 2, \"removed\": 3}}");
    EXPECT_EQ(n, int(out.size()));
}

class SliceComplete : public runtime_fixture {};

TEST_F(SliceComplete, means_not_deleted_and_not_current) {
    ASSERT_EQ(run([&] {
        archive *ar = archive_alloc();
        ar->cur_slice.sid = 7;
        ar_slice_info s{};
        // The complete field of the slice stays 0 in all four rows, yet two of them expect true:
        // the answer comes from the deleted mark and the id. The id is tested for equality, so 8,
        // above the current 7, counts as complete.
        struct {
            uint32_t sid;
            uint8_t deleted;
            bool complete;
        } cases[] = {{6, 0, true}, {6, 1, false}, {7, 0, false}, {8, 0, true}};
        for (const auto &c : cases) {
            s.sid = c.sid;
            s.deleted = c.deleted;
            EXPECT_EQ(slice_is_complete(ar, &s), c.complete) << c.sid << "/" << int(c.deleted);
        }
        return archive_free(ar);
    }), 0);
}

}  // namespace
