/*
 * Pins down the runtime's error numbers: how system errno values are translated and which text
 * belongs to each number. Expected values are written as plain numbers, so a constant that is
 * renumbered makes a test fail instead of changing along with it.
 */
#include "runtime/evl_err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>

// Several errno values share one result, as EACCES and EPERM both give 37. A value without a
// mapping, here 12345, falls back to 6, the same number as EIO.
TEST(EvlErr, ErrnoMapping) {
    struct {
        int errno_value;
        int err;
    } cases[] = {
        {ENOENT, 8},     {EACCES, 37},    {EPERM, 37},     {EROFS, 36},  {ENOSPC, 5},    {EDQUOT, 5},
        {EAGAIN, 22},    {EWOULDBLOCK, 22}, {EISDIR, 25},  {EBUSY, 26},  {ENOTEMPTY, 26}, {EEXIST, 70},
        {EINVAL, 30},    {EOPNOTSUPP, 38}, {ENOSYS, 38},   {ETIMEDOUT, 13}, {EMFILE, 33}, {ENFILE, 33},
        {ENOMEM, 1},     {EIO, 6},        {EBADF, 6},      {EXDEV, 6},   {12345, 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(evl_errno_to_err(c.errno_value), c.err) << "errno " << c.errno_value;
}

TEST(EvlErr, EveryRuntimeNumberHasItsOwnText) {
    const int numbers[] = {1,  3,  4,  5,  6,  8,  10, 11, 12, 13, 14, 19,  22,  23,  25,  26,
                           29, 30, 33, 34, 36, 37, 38, 70, 72, 80, 300, 401, 402, 403, 4095};
    std::set<std::string> texts;
    for (int n : numbers) {
        std::string t = evl_strerror(n);
        EXPECT_NE(t, "unknown error") << n;
        // The sign is ignored, so a negative return code can be passed on directly.
        EXPECT_EQ(t, evl_strerror(-n)) << "negated " << n;
        texts.insert(t);
    }
    // The set drops duplicates, so its size matches the list only if no two numbers share a text.
    EXPECT_EQ(texts.size(), std::size(numbers)) << "texts are distinct";
    EXPECT_STREQ(evl_strerror(-19), "operation canceled");
    EXPECT_STREQ(evl_strerror(13), "timed out");
    // INT_MIN has no positive counterpart in an int, so the lookup must handle it without a plain
    // negation.
    for (int unknown : {2, 7, 9999, -5003, INT_MIN, INT_MAX})
        EXPECT_STREQ(evl_strerror(unknown), "unknown error") << unknown;
}
