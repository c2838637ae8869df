// Page format: header, verification with single-bit repair, diagnosis, JSON
// and dumps.
#include "io/page.h"

#include "io/archive_io.h"
#include "io/page_cache.h"
#include "runtime/evl_crc.h"
#include "support/runtime_fixture.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using page_bytes = std::vector<uint8_t>;

// A valid page of `type` with a seeded random payload.
page_bytes make_page(uint8_t type, uint32_t seed = 1) {
    // Random bytes fill the whole page first, then the 8 header bytes are overwritten: magic,
    // type, two zero bytes and the CRC. The same seed gives the same page, so a failure can be
    // reproduced.
    page_bytes p(AR_PAGE_SIZE);
    std::mt19937 rng(seed);
    for (auto &b : p)
        b = uint8_t(rng());
    p[0] = 'A';
    p[1] = type;
    p[2] = 0;
    p[3] = 0;
    // The CRC covers the whole page with its own field taken as zero, so the four bytes must be
    // cleared before the sum is computed and filled in afterwards, highest byte first.
    memset(&p[4], 0, 4);
    uint32_t crc = evl_crc32(p.data(), p.size());
    p[4] = uint8_t(crc >> 24);
    p[5] = uint8_t(crc >> 16);
    p[6] = uint8_t(crc >> 8);
    p[7] = uint8_t(crc);
    return p;
}

// Bits are numbered from the lowest bit of byte 0, so bit 131 is bit 3 of byte 16. Flipping the
// same bit twice restores the page.
void flip(page_bytes &p, size_t bit) { p[bit / 8] ^= uint8_t(1u << (bit % 8)); }

// Bits 32 to 63 are bytes 4 to 7, where the header stores the CRC.
bool in_crc_field(size_t bit) { return bit >= 32 && bit < 64; }

// Recomputes the stored CRC after an edit, so that only the edit is wrong.
void reseal(page_bytes &p) {
    memset(&p[4], 0, 4);
    uint32_t crc = evl_crc32(p.data(), p.size());
    p[4] = uint8_t(crc >> 24);
    p[5] = uint8_t(crc >> 16);
    p[6] = uint8_t(crc >> 8);
    p[7] = uint8_t(crc);
}

// Captured log text may end in a newline; removing it lets the tests compare whole lines. Other
// trailing characters, such as spaces, stay.
std::string strip_nl(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

}  // namespace

// ---- Texts ----------------------------------------------------------------------------

TEST(PageFormat, TypeTexts) {
    // Covers both sides of each known range: 0, 6 and 254 have no name and must give UNKNOWN,
    // while 255 is a real type far from the others.
    const struct {
        uint8_t type;
        const char *text;
    } cases[] = {{0, "UNKNOWN"}, {1, "HDR"},    {2, "CI"},      {3, "LSM_LEAF"}, {4, "LSM_DIR"},
                 {5, "GOLOMB"},  {6, "UNKNOWN"}, {254, "UNKNOWN"}, {255, "DATA"}};
    for (const auto &c : cases)
        EXPECT_STREQ(pg_get_type_text(c.type), c.text) << int(c.type);
}

TEST(PageFormat, StateLetters) {
    // The position in the string is the state number, so 1 gives n and 8 gives R. Both 0 and 9
    // must give a question mark, 9 being just past the last letter.
    EXPECT_EQ(std::string("?nLAIDdfR?"), [] {
        std::string s;
        for (uint8_t st = 0; st <= 9; st++)
            s += ar_page_state_char(st);
        return s;
    }());
}

TEST(PageFormat, FillHeaderWritesMagicTypeAndBigEndianCrc) {
    ar_page page;
    // Non-zero filler shows that the header function itself clears bytes 2 and 3 and does not
    // count on a zeroed buffer.
    page_bytes buf(AR_PAGE_SIZE, 0x5A);
    page.buf = buf.data();
    page.type = AR_PAGE_TYPE_CI;
    ar_page_fill_header(&page);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(buf[1], AR_PAGE_TYPE_CI);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], 0);
    // Works on a copy, because the field has to be zero for the sum while the original must keep
    // the stored value that is compared next.
    page_bytes zeroed = buf;
    memset(&zeroed[4], 0, 4);
    uint32_t crc = evl_crc32(zeroed.data(), zeroed.size());
    EXPECT_EQ(ar_page_stored_crc(buf.data()), crc);
    EXPECT_EQ(buf[4], uint8_t(crc >> 24));
    EXPECT_EQ(buf[7], uint8_t(crc));
    EXPECT_EQ(ar_page_calc_crc(buf.data()), crc);
    EXPECT_EQ(ar_page_verify(buf.data(), buf.size(), 0, true), 0);
}

// ---- Verification ------------------------------------------------------------------------

TEST(PageVerify, HeaderAndLengthCases) {
    // Header edits are resealed so that the CRC matches and the header check alone decides the
    // result. The two bad CRC cases invert all eight bits of byte 100, which is beyond single-bit
    // repair.
    const struct {
        const char *name;
        void (*edit)(page_bytes &);
        bool check_crc;
        int expected;
    } cases[] = {
        {"valid", [](page_bytes &) {}, true, 0},
        {"byte 3 non-zero is not checked", [](page_bytes &p) { p[3] = 7; reseal(p); }, true, 0},
        {"wrong magic", [](page_bytes &p) { p[0] = 'B'; reseal(p); }, true, AR_E_CORRUPTED},
        {"type 0", [](page_bytes &p) { p[1] = 0; reseal(p); }, true, AR_E_CORRUPTED},
        {"order not 0", [](page_bytes &p) { p[2] = 1; reseal(p); }, true, AR_E_CORRUPTED},
        {"all zero (hole)", [](page_bytes &p) { std::fill(p.begin(), p.end(), 0); }, true, AR_E_CORRUPTED},
        {"hole without CRC check", [](page_bytes &p) { std::fill(p.begin(), p.end(), 0); }, false,
         AR_E_CORRUPTED},
        {"bad CRC unchecked", [](page_bytes &p) { p[100] ^= 0xFF; }, false, 0},
        {"bad CRC checked", [](page_bytes &p) { p[100] ^= 0xFF; }, true, AR_E_CORRUPTED},
    };
    for (const auto &c : cases) {
        page_bytes p = make_page(AR_PAGE_TYPE_LSM_LEAF);
        c.edit(p);
        // None of these cases ends in a repair, so verification must leave the bytes as they were,
        // whether it accepts or rejects the page.
        page_bytes before = p;
        EXPECT_EQ(ar_page_verify(p.data(), p.size(), 4096, c.check_crc), c.expected) << c.name;
        EXPECT_EQ(p, before) << c.name << ": buffer changed";
    }
}

TEST(PageVerify, ShortOrMissingBufferIsInvalidArgument) {
    page_bytes p = make_page(AR_PAGE_TYPE_HDR);
    // One byte less than a page is refused as a bad argument, which is a different error from a
    // page with damaged content.
    EXPECT_EQ(ar_page_verify(p.data(), 4095, 0, true), AR_E_INVALID);
    EXPECT_EQ(ar_page_verify(nullptr, 4096, 0, true), AR_E_INVALID);
    EXPECT_EQ(ar_page_verify(p.data(), 8192, 0, true), 0);  // longer is fine
}

// Every single bit outside the CRC field, one at a time.
TEST(PageRepair, EveryPayloadAndHeaderBitIsRepaired) {
    const page_bytes good = make_page(AR_PAGE_TYPE_DATA, 7);
    log_capture logs;
    // One working copy serves the whole loop: a successful repair puts it back to the good page,
    // ready for the next bit.
    page_bytes p = good;
    size_t failures = 0;
    for (size_t bit = 0; bit < AR_PAGE_SIZE * 8; bit++) {
        // A flip in the stored CRC is reported with another log text, which would upset the count
        // at the end; those bits have their own test.
        if (in_crc_field(bit))
            continue;
        flip(p, bit);
        int r = ar_page_verify(p.data(), p.size(), 0, true);
        // Result 1 means repaired. The bytes are compared too, since flipping a wrong bit back
        // would not restore the page.
        if (r != 1 || p != good) {
            // Details are printed for the first four failures, and the total is checked after the
            // loop, so a broken repair does not flood the output with thousands of messages.
            if (++failures < 5)
                ADD_FAILURE() << "bit " << bit << ": result " << r;
            p = good;
        }
    }
    EXPECT_EQ(failures, 0u);
    // One fix line is expected per tested bit. With 4096-byte pages that is 32768 - 32 = 32736
    // lines.
    EXPECT_EQ(logs.count("pg at 0 fix "), AR_PAGE_SIZE * 8 - 32);
}

TEST(PageRepair, EveryCrcBitIsRepaired) {
    const page_bytes good = make_page(AR_PAGE_TYPE_LSM_DIR, 3);
    log_capture logs;
    for (size_t bit = 32; bit < 64; bit++) {
        page_bytes p = good;
        flip(p, bit);
        // The payload is intact here, so the repair has to correct the stored CRC and leave the
        // data alone. The offset 12288 serves to identify the page in the log.
        EXPECT_EQ(ar_page_verify(p.data(), p.size(), 12288, true), 1) << bit;
        EXPECT_EQ(p, good) << bit;
    }
    EXPECT_EQ(logs.count("pg at 12288 bit flip in crc: read ", EVL_LOG_ERR), 32u);
}

TEST(PageRepair, LogLinesNameTheBitAndTheCrcs) {
    const page_bytes good = make_page(AR_PAGE_TYPE_GOLOMB, 11);
    {
        log_capture logs;
        page_bytes p = good;
        // Bit 3 of byte 0x10 (16): the value as read, then the repaired one.
        p[16] ^= 0x08;
        // Read after the flip, so this is the damaged value that the log shows on the left of the
        // arrow; the repaired value is its opposite.
        int old_bit = (p[16] >> 3) & 1;
        EXPECT_EQ(ar_page_check_crc(p.data(), 8192), 1);
        char want[96];
        // The byte index is logged in hexadecimal, so byte 16 appears as #10, while the bit number
        // and the page offset are decimal.
        snprintf(want, sizeof(want), "pg at 8192 fix %d->%d bit 3 in byte #10", old_bit, old_bit ^ 1);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
        EXPECT_EQ(logs.lines()[0].level, EVL_LOG_ERR);
    }
    {
        log_capture logs;
        page_bytes p = good;
        uint32_t right = ar_page_stored_crc(good.data());
        // Byte 7 is the lowest byte of the big-endian CRC, so flipping its bit 0 changes the value
        // read to right ^ 1, as the expected text has it.
        p[7] ^= 0x01;
        EXPECT_EQ(ar_page_check_crc(p.data(), 4096), 1);
        char want[96];
        snprintf(want, sizeof(want), "pg at 4096 bit flip in crc: read %08x should be %08x", right ^ 1u, right);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
    }
}

TEST(PageRepair, FlippedHeaderByteIsRepairedBeforeTheHeaderIsJudged) {
    const page_bytes good = make_page(AR_PAGE_TYPE_HDR, 5);
    page_bytes p = good;
    p[1] ^= 0x01;  // type 1 -> 0
    // Type 0 with a matching CRC is rejected as corrupted, so a result of 1 shows that the repair
    // ran before the type was looked at.
    EXPECT_EQ(ar_page_verify(p.data(), p.size(), 0, true), 1);
    EXPECT_EQ(p, good);
}

TEST(PageRepair, TwoFlippedBitsAreNotRepairedAndLeaveTheBuffer) {
    const page_bytes good = make_page(AR_PAGE_TYPE_DATA, 9);
    std::mt19937 rng(42);
    // The range takes in the CRC field, so pairs may lie in the data, in the stored CRC or across
    // both. The fixed seed keeps the pairs the same on each run.
    std::uniform_int_distribution<size_t> any(0, AR_PAGE_SIZE * 8 - 1);
    log_capture logs;
    for (int i = 0; i < 2000; i++) {
        size_t a = any(rng), b = any(rng);
        // Flipping one bit twice would cancel out and leave a valid page, which would return 0
        // instead of an error.
        if (a == b)
            continue;
        page_bytes p = good;
        flip(p, a);
        flip(p, b);
        page_bytes read = p;
        EXPECT_EQ(ar_page_verify(p.data(), p.size(), 0, true), AR_E_CORRUPTED) << a << " " << b;
        EXPECT_EQ(p, read) << a << " " << b;
    }
    // A page that cannot be repaired must not log a fix line either, since nothing in the buffer
    // was changed.
    EXPECT_EQ(logs.count("pg at"), 0u);
}

// ---- Diagnosis and JSON --------------------------------------------------------------------

TEST(PageDiagnose, StatusTexts) {
    // The cases also fix the order of the checks: magic comes before CRC, and CRC before order. A
    // zero magic byte is not enough for a hole; with data behind it the status is Wrong magic.
    const struct {
        const char *name;
        void (*edit)(page_bytes &);
        const char *status;
    } cases[] = {
        {"ok", [](page_bytes &) {}, "OK"},
        {"hole", [](page_bytes &p) { std::fill(p.begin(), p.end(), 0); }, "Hole"},
        {"zero magic, data", [](page_bytes &p) { p[0] = 0; }, "Wrong magic"},
        {"wrong magic", [](page_bytes &p) { p[0] = 'Z'; reseal(p); }, "Wrong magic"},
        {"crc mismatch", [](page_bytes &p) { p[999] ^= 1; }, "CRC mismatch"},
        {"order mismatch", [](page_bytes &p) { p[2] = 3; reseal(p); }, "Order mismatch"},
        {"order and crc", [](page_bytes &p) { p[2] = 3; }, "CRC mismatch"},
    };
    for (const auto &c : cases) {
        page_bytes p = make_page(AR_PAGE_TYPE_CI);
        c.edit(p);
        // Diagnosis reports and does not repair: the page with one flipped bit in byte 999 must
        // still hold that flip afterwards.
        page_bytes before = p;
        // Starting from 1 shows that both outputs are written, even for the hole, whose stored CRC
        // is 0.
        uint32_t crc = 1, calc = 1;
        EXPECT_STREQ(ar_page_diagnose(p.data(), &crc, &calc), c.status) << c.name;
        EXPECT_EQ(crc, ar_page_stored_crc(p.data())) << c.name;
        EXPECT_EQ(calc, ar_page_calc_crc(p.data())) << c.name;
        EXPECT_EQ(p, before) << c.name;
    }
    page_bytes hole(AR_PAGE_SIZE, 0);
    uint32_t calc = 0;
    // The stored CRC output may be null when the caller wants just the calculated one.
    ar_page_diagnose(hole.data(), nullptr, &calc);
    EXPECT_EQ(calc, AR_PAGE_HOLE_CRC);
}

namespace {

// Volumes of 1 MiB; volume 0 prints nothing.
bool mib_volumes(const ar_io *, uint64_t offset, uint32_t *vol, uint64_t *vol_offs) {
    *vol = uint32_t(offset >> 20);
    *vol_offs = offset & 0xFFFFF;
    // False tells the caller to leave the volume out. Offset 3149824 gives volume 3 at 4096 and
    // returns true; offset 4096 lies in volume 0 and returns false.
    return *vol != 0;
}

}  // namespace

TEST(PageHdrJson, FormatsHeaderFields) {
    page_bytes p = make_page(AR_PAGE_TYPE_LSM_LEAF);
    uint32_t crc = ar_page_stored_crc(p.data());
    char want[512];
    // The magic is printed as a number, 65 for 'A', and both CRCs as eight hex digits. They are
    // equal because the page is valid.
    snprintf(want, sizeof(want),
             "{\"offset\": 8192, \"type\": 3, \"type_text\": \"LSM_LEAF\", \"magic\": 65, \"crc\": \"%08x\", "
             "\"calc_crc\": \"%08x\", \"status\": \"OK\"}",
             crc, crc);
    char out[1024];
    int n = ar_page_hdr_json(out, sizeof(out), nullptr, p.data(), 8192, true);
    EXPECT_STREQ(out, want);
    EXPECT_EQ(n, int(strlen(want)));

    // Without the closing brace a caller can append fields of its own to the object before ending
    // it.
    ar_page_hdr_json(out, sizeof(out), nullptr, p.data(), 8192, false);
    EXPECT_EQ(std::string(out) + "}", want) << "open form leaves the brace to the caller";

    char tiny[16];
    // On truncation the result is the number of characters stored, 15 plus the terminator in 16
    // bytes, and not the full length that snprintf would return.
    EXPECT_EQ(ar_page_hdr_json(tiny, sizeof(tiny), nullptr, p.data(), 8192, true), 15);
    EXPECT_EQ(strlen(tiny), 15u);
}

TEST(PageHdrJson, VolumePartOnlyWithIoOutsideVolumeZero) {
    ar_io vols;  // only its locator is read
    vols.vol_locator = mib_volumes;
    const ar_io *io = &vols;
    page_bytes p = make_page(AR_PAGE_TYPE_DATA);
    char out[1024];
    ar_page_hdr_json(out, sizeof(out), io, p.data(), (3u << 20) + 4096, true);
    // The offset is 3 * 1048576 + 4096 = 3149824. The volume fields must sit between offset and
    // type, which is why the whole prefix is compared.
    EXPECT_NE(std::string(out).find("{\"offset\": 3149824, \"vol\": 3, \"vol_offs\": 4096, \"type\": 255"),
              std::string::npos)
        << out;
    ar_page_hdr_json(out, sizeof(out), io, p.data(), 4096, true);
    EXPECT_EQ(std::string(out).find("vol"), std::string::npos) << out;
    // The same offset as in the first call, but without an io there is no locator to ask, so the
    // volume fields are left out.
    ar_page_hdr_json(out, sizeof(out), nullptr, p.data(), (3u << 20) + 4096, true);
    EXPECT_EQ(std::string(out).find("vol"), std::string::npos) << out;
}

TEST(PageHdrJson, DumpLogsTheClosedJson) {
    page_bytes p = make_page(AR_PAGE_TYPE_HDR);
    char want[1024];
    // The expected text comes from the formatter itself, so this test checks that the dump passes
    // on the same JSON at the requested level, not the format.
    ar_page_hdr_json(want, sizeof(want), nullptr, p.data(), 0, true);
    log_capture logs;
    ar_page_hdr_dump(EVL_LOG_DEBUG7, nullptr, p.data(), 0);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, EVL_LOG_DEBUG7);
    EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
}

// ---- Descriptors ------------------------------------------------------------------------------

namespace {

// A private cache (not the process-wide one) and one file page index.
class page_desc_test : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = new ar_page_cache;
        ar_page_cache_init(cache_);
        fpi_ = ar_file_page_index_get_by_name(cache_, "/archives/a.zepx");
    }
    void TearDown() override {
        // The index is released before the counters are read and the cache is freed. A test that
        // leaves pages cached or errors recorded fails here, so tests that cache pages invalidate
        // them first.
        ar_file_page_index_put(fpi_);
        EXPECT_EQ(cache_->known, 0u);
        EXPECT_EQ(cache_->errors, 0u);
        ar_page_cache_free(cache_);
        delete cache_;
    }

    // The caller receives the page with one reference and has to put it.
    ar_page *alloc_one() {
        ar_page *p = nullptr;
        EXPECT_EQ(ar_page_alloc(fpi_, &p, 1), 0);
        return p;
    }

    // A page read at `offset` holding `bytes`, still referenced.
    ar_page *read_page(uint64_t offset, const page_bytes &bytes) {
        ar_page *p = alloc_one();
        p->offset = offset;
        // The buffer is filled between the start and done calls, as a real read would do it. The
        // reference from the allocation is kept, so the caller must still put the page.
        ar_page_cache_io_start(p, false);
        memcpy(p->buf, bytes.data(), AR_PAGE_SIZE);
        ar_page_cache_io_done(p);
        return p;
    }

    ar_page_cache *cache_ = nullptr;
    ar_file_page_index *fpi_ = nullptr;
};

using PageDesc = page_desc_test;

}  // namespace

TEST_F(PageDesc, PageInitKeepsOnlyPreviousStateAndResetFlag) {
    ar_page *p = alloc_one();
    // The state byte holds two values: the previous state in the high four bits and the current
    // one in the low four. Init must keep the high half and set the low half to new.
    p->state = uint8_t(AR_PAGE_PREV_READ << 4 | AR_PAGE_IN_USE);
    p->flags = AR_PAGE_RESET | AR_PAGE_READ_AHEAD;
    p->type = 3;
    p->offset = 12;
    p->error = -5003;
    // The filler shows how far init clears: the 8 header bytes become zero, and byte 8 must still
    // be 0xEE.
    memset(p->buf, 0xEE, AR_PAGE_SIZE);
    ar_page_init(fpi_, p, p->buf);
    EXPECT_EQ(p->state, uint8_t(AR_PAGE_PREV_READ << 4 | AR_PAGE_NEW));
    EXPECT_EQ(p->flags, AR_PAGE_RESET);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->offset, AR_PAGE_NO_OFFSET);
    EXPECT_EQ(p->error, 0);
    EXPECT_EQ(p->refcnt, 1u);
    EXPECT_EQ(p->fpi, fpi_);
    EXPECT_EQ(p->pool, &cache_->pool);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p->buf[i], 0) << i;
    EXPECT_EQ(p->buf[8], 0xEE);
    ar_page_put(p);
}

TEST_F(PageDesc, ParseHeaderCachesTypeOrRecordsError) {
    // A good page: byte 1 becomes the cached type.
    ar_page *good = read_page(4096, make_page(AR_PAGE_TYPE_LSM_DIR));
    EXPECT_EQ(ar_page_parse_header(good, nullptr, 7, false), 0);
    EXPECT_EQ(good->type, AR_PAGE_TYPE_LSM_DIR);
    // Cached type: the buffer is not looked at again.
    good->buf[0] = 'X';
    EXPECT_EQ(ar_page_parse_header(good, nullptr, 7, false), 0);
    // The magic is put back so that the page is valid again before it goes to the cache.
    good->buf[0] = 'A';
    ar_page_put(good);

    // A bad page without ignore: the error sticks and is returned later too.
    page_bytes bad = make_page(AR_PAGE_TYPE_LSM_LEAF);
    // 0x11 flips two bits of the byte, which single-bit repair cannot undo; one flipped bit would
    // be fixed and the parse would succeed.
    bad[200] ^= 0x11;
    log_capture logs;
    ar_page *p = read_page(8192, bad);
    EXPECT_EQ(ar_page_parse_header(p, nullptr, 7, false), AR_E_CORRUPTED);
    EXPECT_EQ(p->error, AR_E_CORRUPTED);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(cache_->errors, 1u);
    char want[128];
    snprintf(want, sizeof(want), "io#7: failed to verify page 8192: -5003 %s", ar_strerror(-5003));
    EXPECT_EQ(logs.count(want, EVL_LOG_ERR), 1u);
    // The dump shows type 0 although byte 1 of the buffer holds a valid type, because a failed
    // parse does not set the cached type.
    EXPECT_EQ(logs.count("page 0(UNKNOWN) 8192 ", EVL_LOG_ERR), 1u) << "the page is dumped";
    EXPECT_EQ(ar_page_parse_header(p, nullptr, 7, false), AR_E_CORRUPTED);
    ar_page_put(p);

    // With ignore: used anyway, type from byte 1.
    ar_page *q = read_page(12288, bad);
    EXPECT_EQ(ar_page_parse_header(q, nullptr, 7, true), 0);
    EXPECT_EQ(q->type, AR_PAGE_TYPE_LSM_LEAF);
    EXPECT_EQ(q->error, 0);
    ar_page_put(q);
    ar_page_cache_invalidate_page_range(fpi_, 0, UINT64_MAX);
}

TEST_F(PageDesc, DumpLineShowsStateFlagsAndCrc) {
    ar_io vols;  // only its locator is read
    vols.vol_locator = mib_volumes;
    page_bytes bytes = make_page(AR_PAGE_TYPE_LSM_LEAF);
    ar_page *p = read_page((2u << 20) + 4096, bytes);
    // The dump prints the cached type, so the header has to be parsed first for the line to show
    // 3(LSM_LEAF).
    ASSERT_EQ(ar_page_parse_header(p, nullptr, 0, false), 0);
    p->flags |= AR_PAGE_READ_AHEAD;
    uint32_t crc = ar_page_stored_crc(bytes.data());
    const ar_io *io = &vols;
    {
        log_capture logs;
        ar_page_dump(EVL_LOG_INFO, io, p);
        char want[256];
        // Offset 2 * 1048576 + 4096 = 2101248 is volume 2 at 4096. The two letters after it are
        // the current and the previous state. The part after the bar describes the buffer, and a
        // matching CRC is printed once.
        snprintf(want, sizeof(want), "ar#%u: page 3(LSM_LEAF) 2101248 in vol:2:4096 LR i--a-  | %p 3(LSM_LEAF) OK crc=%08x",
                 fpi_->file_nr, static_cast<void *>(p->buf), crc);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
    }
    {
        // Damage made after parsing leaves the cached type alone, but the dump diagnoses the
        // buffer anew, so it reports the mismatch and adds the calculated CRC. The two extra flags
        // turn i--a- into i--Ad.
        p->buf[300] ^= 1;
        p->flags |= AR_PAGE_RA_HIT | AR_PAGE_RESET;
        log_capture logs;
        ar_page_dump(EVL_LOG_INFO, nullptr, p);
        char want[256];
        snprintf(want, sizeof(want), "ar#%u: page 3(LSM_LEAF) 2101248 LR i--Ad  | %p 3(LSM_LEAF) CRC mismatch crc=%08x calc=%08x",
                 fpi_->file_nr, static_cast<void *>(p->buf), crc, ar_page_calc_crc(p->buf));
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(strip_nl(logs.lines()[0].text), want);
        p->buf[300] ^= 1;
    }
    {
        ar_page *bare = ar_page_alloc_nodata(fpi_);
        log_capture logs;
        ar_page_dump(EVL_LOG_INFO, nullptr, bare);
        ASSERT_EQ(logs.lines().size(), 1u);
        // A page without a buffer has no part after the bar. Its unset offset prints as the
        // largest 64-bit number, and the unset previous state as a question mark.
        EXPECT_EQ(strip_nl(logs.lines()[0].text),
                  "ar#" + std::to_string(fpi_->file_nr) + ": page 0(UNKNOWN) 18446744073709551615 n? ----- ");
        ar_page_put(bare);
    }
    ar_page_put(p);
    ar_page_cache_invalidate_page_range(fpi_, 0, UINT64_MAX);
}

TEST_F(PageDesc, ReferencesCountUpAndTheLastPutCaches) {
    ar_page *p = read_page(4096, make_page(AR_PAGE_TYPE_HDR));
    EXPECT_EQ(ar_page_get(p), p);
    EXPECT_EQ(p->refcnt, 2u);
    ar_page_put(p);
    // One of the two references is left, so the page stays in use; the next put drops the last one
    // and moves it to the active state, still cached.
    EXPECT_EQ(ar_page_state(p), AR_PAGE_IN_USE);
    ar_page_put(p);
    EXPECT_EQ(ar_page_state(p), AR_PAGE_ACTIVE);
    // Putting a null page must do nothing.
    ar_page_put(nullptr);
    ar_page_cache_invalidate_page_range(fpi_, 0, UINT64_MAX);
}

TEST_F(PageDesc, NewPagePutIsFreedAtOnce) {
    ar_page *p = alloc_one();
    // Taken after the allocation, so the put must raise it by one. The sum is used because a freed
    // page may land in either the free or the reset count.
    uint32_t idle_before = cache_->pool.free_pages + cache_->pool.reset_pages;
    ar_page_put(p);
    EXPECT_EQ(cache_->pool.free_pages + cache_->pool.reset_pages, idle_before + 1);
    EXPECT_EQ(cache_->known, 0u);

    ar_page *bare = ar_page_alloc_nodata(fpi_);
    ar_page_set_error(bare, AR_E_NO_MEMORY);
    EXPECT_EQ(cache_->errors, 1u);
    ar_page_put(bare);
    // Freeing a page with an error also takes it out of the error count of the cache.
    EXPECT_EQ(cache_->errors, 0u);
}

TEST_F(PageDesc, OnlyTheFirstErrorIsKept) {
    ar_page *p = read_page(4096, make_page(AR_PAGE_TYPE_HDR));
    ar_page_set_error(p, AR_E_IO);
    ar_page_set_error(p, AR_E_CORRUPTED);
    EXPECT_EQ(p->error, AR_E_IO);
    // The counter counts pages with an error, not calls: the second call changes neither the
    // stored code nor the count.
    EXPECT_EQ(cache_->errors, 1u);
    EXPECT_FALSE(fpi_->errors.empty());
    ar_page_put(p);
    ar_page_cache_invalidate_page_range(fpi_, 0, UINT64_MAX);
    // Dropping the page from the cache must also remove its entry from the error list of the file
    // index.
    EXPECT_TRUE(fpi_->errors.empty());
}

TEST_F(PageDesc, RefPutsItsReferenceOnce) {
    ar_page *p = read_page(4096, make_page(AR_PAGE_TYPE_CI));
    {
        // The wrapper takes over the reference it is given and adds none: the get raises the count
        // to 2, and the wrapper later gives that one back.
        ar_page_ref a(ar_page_get(p));
        EXPECT_EQ(p->refcnt.load(), 2u);
        ar_page_ref b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p);
        ar_page_ref c;
        c = std::move(b);
        // Two moves have passed the same reference from a through b to c, so the count is still 2.
        // When the scope ends, c alone puts it and the count falls to 1.
        EXPECT_EQ(p->refcnt.load(), 2u);
    }
    EXPECT_EQ(p->refcnt.load(), 1u);
    // This takes over the reference from read_page, so the test makes no put of its own. Reset
    // drops it early, and the emptied wrapper must not put it again when it is destroyed.
    ar_page_ref last(p);
    last.reset();
    EXPECT_EQ(ar_page_state(p), AR_PAGE_ACTIVE);
    ar_page_cache_invalidate_page_range(fpi_, 0, UINT64_MAX);
}
