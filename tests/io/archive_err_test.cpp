// Error codes: texts, conversions, and ownership of ar_error records.
#include <zepx/ar_error.h>

#include "runtime/evl_alloc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <set>
#include <string>

namespace {

struct code_case {
    int code;
    const char *text;
    int evl;    // ar_error_to_evl
    bool io;    // ar_error_is_io
};

// Every library code with its text, runtime number and I/O class.
const code_case k_codes[] = {
    {0, "Success", 0, false},
    {-5001, "Not found", 8, false},
    {-5002, "No access/permissions", 37, true},
    {-5003, "Data is corrupted: CRC mismatch or internal data structures mismatch", 29, false},
    {-5004, "Requested operation is not supported", 38, false},
    {-5005, "Input/output error", 6, true},
    {-5006, "No disk space or quota", 5, true},
    {-5007, "Invalid operation on read-only archive", 36, false},
    {-5008, "Operation parameter is out of range", 30, false},
    {-5009, "Not enough memory", 1, false},
    {-5010, "The system limit on the total number of open files has been reached", 33, false},
    {-5011, "Item read encountered a hole", 6, false},
    {-5012, "Operation canceled", 19, false},
    {-5013, "Artificially simulated fault", 6, false},
    {-5014, "Password is required", 3, false},
    {-5015, "Object is locked", 22, true},
    {-5016, "Network operation timed out", 13, true},
    {-5017, "Network operation failed", 4, true},
    {-5018, "Write operation not to current slice", 30, false},
    {-5019, "Archive file was changed by another process", 72, false},
    {-5020, "Unsupported archive version (upgrade may be required)", 38, false},
    {-5021, "Already exists", 70, false},
    {-5022, "File not found", 8, true},
    {-5098, "Space allocation failed", 5, false},
    {-5099, "Invalid parameters", 30, false},
    {-5100, "Internal error", 4095, false},
};

TEST(ArError, EveryCodeHasItsTextRuntimeNumberAndIoClass) {
    for (const auto &c : k_codes) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(ar_strerror(c.code), c.text);
        EXPECT_EQ(ar_error_to_evl(c.code), c.evl);
        EXPECT_EQ(ar_error_is_io(c.code), c.io);
    }
}

TEST(ArError, ValuesOutsideTheTableAreUnknownIoErrorsAndNotIoClass) {
    // Unassigned, positive and extreme values: no text, the runtime's I/O
    // error as counterpart, never an I/O-class failure (and no abort).
    for (int v : {-5023, -5050, -5097, -5101, -4999, -1, 1, 5002, 5005, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(v);
        EXPECT_STREQ(ar_strerror(v), "Unknown error");
        EXPECT_EQ(ar_error_to_evl(v), 6);
        EXPECT_FALSE(ar_error_is_io(v));
    }
}

TEST(ArError, RuntimeNumbersMapToLibraryCodes) {
    const struct {
        int evl;
        int code;
    } cases[] = {
        {0, 0},        {3, -5002},    {36, -5002},   {37, -5002},   {4, -5017},
        {10, -5017},   {5, -5006},    {8, -5022},    {11, -5016},   {12, -5016},
        {13, -5016},   {14, -5016},   {19, -5012},   {22, -5015},   {300, -5006},
        {401, -5002},  {402, -5002},  {403, -5002},
        // No counterpart: input/output error.
        {1, -5005},    {6, -5005},    {9, -5005},    {29, -5005},   {30, -5005},
        {38, -5005},   {70, -5005},   {404, -5005},  {4095, -5005}, {-8, -5005},
        {-19, -5005},  {INT_MIN, -5005}, {INT_MAX, -5005},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.evl);
        EXPECT_EQ(ar_evl_error(c.evl), c.code);
    }
}

TEST(ArError, ConversionsAreNotInverse) {
    EXPECT_EQ(ar_evl_error(ar_error_to_evl(-5001)), -5022);
    EXPECT_EQ(ar_evl_error(ar_error_to_evl(-5007)), -5002);
    // Codes that do survive the round trip.
    for (int c : {0, -5002, -5006, -5012, -5015, -5016, -5017, -5022}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ar_evl_error(ar_error_to_evl(c)), c);
    }
}

TEST(ArError, RecordLayoutIsFixed) {
    // The host reads the record in place.
    EXPECT_EQ(offsetof(ar_error, code), 0u);
    EXPECT_EQ(offsetof(ar_error, kind), 4u);
    EXPECT_LT(offsetof(ar_error, kind), offsetof(ar_error, message));
    EXPECT_LT(offsetof(ar_error, message), offsetof(ar_error, path));
    EXPECT_LT(offsetof(ar_error, path), offsetof(ar_error, operation));
    EXPECT_LT(offsetof(ar_error, operation), offsetof(ar_error, extra));
}

// A record filled as a back end fills it.
void fill(ar_error *e, int code, const char *tag) {
    ar_error_init(e);
    e->code = code;
    e->kind = AR_ERROR_KIND_OS;
    e->message = evl_strdup((std::string("message ") + tag).c_str());
    e->path = evl_strdup((std::string("/path/") + tag).c_str());
    e->operation = "pwritev";
    e->extra = evl_strdup(tag);
}

bool is_empty(const ar_error &e) {
    return e.code == 0 && e.kind == 0 && !e.message && !e.path && !e.operation && !e.extra;
}

TEST(ArError, InitAndFiniLeaveAnEmptyRecord) {
    ar_error e;
    fill(&e, 2, "a");
    ar_error_fini(&e);  // frees the three texts (ASan reports a leak otherwise)
    EXPECT_TRUE(is_empty(e));
    ar_error_fini(&e);  // finishing an empty record again is harmless
    EXPECT_TRUE(is_empty(e));
    ar_error_fini(nullptr);
}

TEST(ArError, MoveFreesTheDestinationAndEmptiesTheSource) {
    ar_error dst, src;
    fill(&dst, 5, "old");
    fill(&src, 13, "new");
    char *msg = src.message;
    char *path = src.path;
    char *extra = src.extra;

    ar_error_move(&dst, &src);

    EXPECT_EQ(dst.code, 13);
    EXPECT_EQ(dst.kind, AR_ERROR_KIND_OS);
    EXPECT_EQ(dst.message, msg);  // ownership passed, not copied
    EXPECT_EQ(dst.path, path);
    EXPECT_EQ(dst.extra, extra);
    EXPECT_STREQ(dst.operation, "pwritev");
    EXPECT_TRUE(is_empty(src));
    ar_error_fini(&src);  // no double free
    ar_error_fini(&dst);
}

TEST(ArError, MoveWithoutDestinationDropsTheSource) {
    ar_error src;
    fill(&src, 2, "x");
    ar_error_move(nullptr, &src);
    EXPECT_TRUE(is_empty(src));

    ar_error dst;
    fill(&dst, 2, "keep");
    ar_error_move(&dst, nullptr);  // nothing to move: the destination stays
    EXPECT_EQ(dst.code, 2);
    EXPECT_STREQ(dst.path, "/path/keep");
    ar_error_move(&dst, &dst);  // moving a record onto itself keeps it
    EXPECT_STREQ(dst.path, "/path/keep");
    ar_error_fini(&dst);
}

TEST(ArError, KeepFirstKeepsOnlyTheFirstFailure) {
    ar_error first;
    ar_error_init(&first);

    ar_error a, b;
    fill(&a, 28, "a");
    fill(&b, 5, "b");

    ar_error_keep_first(&first, &a);  // empty destination: taken
    EXPECT_EQ(first.code, 28);
    EXPECT_STREQ(first.path, "/path/a");
    EXPECT_TRUE(is_empty(a));

    char *kept = first.path;
    ar_error_keep_first(&first, &b);  // already holds one: dropped
    EXPECT_EQ(first.code, 28);
    EXPECT_EQ(first.path, kept);
    EXPECT_TRUE(is_empty(b));

    ar_error c;
    fill(&c, 1, "c");
    ar_error_keep_first(nullptr, &c);
    EXPECT_TRUE(is_empty(c));

    ar_error_fini(&first);
}

TEST(ArError, KeepFirstTreatsAZeroCodeAsEmpty) {
    // A destination whose code is 0 is empty even if it holds texts: those
    // are freed when the source moves in.
    ar_error dst, src;
    fill(&dst, 0, "stale");
    fill(&src, 7, "real");
    ar_error_keep_first(&dst, &src);
    EXPECT_EQ(dst.code, 7);
    EXPECT_STREQ(dst.path, "/path/real");
    ar_error_fini(&dst);
}

}  // namespace
