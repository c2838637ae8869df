/*
 * Exercises the allocator's per-site accounting: each allocation is charged to an account named
 * after the calling file and line, and the tests read that account back by rebuilding the same
 * name from a line number. A test therefore records __LINE__ on the very line of the call it wants
 * to check, then compares bytes and blocks before and after the free. Account moves, eight threads
 * sharing one site, the abort on a null account name and the return value of evl_snprintf are
 * covered as well.
 */
#include "runtime/evl_alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string site(int line) { return "alloc_test.cpp:" + std::to_string(line); }

int64_t site_bytes(int line) { return evl_alloc_account_bytes(site(line).c_str()); }

int64_t site_blocks(int line) {
    for (const auto &a : evl_alloc_accounts())
        if (a.name == site(line))
            return a.blocks;
    // A site that has no account reads as 0, just like one whose blocks were all freed;
    // site_exists() tells the two apart.
    return 0;
}

bool site_exists(int line) {
    for (const auto &a : evl_alloc_accounts())
        if (a.name == site(line))
            return true;
    return false;
}

}  // namespace

TEST(EvlAlloc, SiteCountersRiseAndReturnToZero) {
    // Call and __LINE__ must share one source line, or the recorded number names another account.
    void *a = evl_malloc(100); int la = __LINE__;
    auto *z = static_cast<uint8_t *>(evl_zmalloc(333)); int lz = __LINE__;
    char *s = evl_strdup("hello"); int ls = __LINE__;
    char *n = evl_strndup("abcdef", 3); int ln = __LINE__;
    char *f = evl_asprintf("%s-%d", "x", 42); int lf = __LINE__;

    EXPECT_EQ(site_bytes(la), 100);
    EXPECT_EQ(site_blocks(la), 1);
    EXPECT_EQ(site_bytes(lz), 333);
    // String helpers are charged with their terminator: "hello" takes 6 bytes, the three
    // characters kept from "abcdef" take 4, and "x-42" takes 5.
    EXPECT_EQ(site_bytes(ls), 6);
    EXPECT_EQ(site_bytes(ln), 4);
    EXPECT_EQ(site_bytes(lf), 5);
    // The size reported is the one asked for, without rounding, and a null pointer counts as size
    // 0.
    EXPECT_EQ(evl_alloc_size(z), 333u);
    EXPECT_EQ(evl_alloc_size(nullptr), 0u);
    for (void *p : {a, static_cast<void *>(z), static_cast<void *>(s), static_cast<void *>(n), static_cast<void *>(f)})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < 333; i++)
        ASSERT_EQ(z[i], 0);
    EXPECT_STREQ(s, "hello");
    EXPECT_STREQ(n, "abc");
    EXPECT_STREQ(f, "x-42");

    for (void *p : {a, static_cast<void *>(z), static_cast<void *>(s), static_cast<void *>(n), static_cast<void *>(f)})
        evl_free(p);
    evl_free(nullptr);
    for (int l : {la, lz, ls, ln, lf}) {
        EXPECT_EQ(site_bytes(l), 0) << site(l);
        EXPECT_EQ(site_blocks(l), 0) << site(l);
    }
    EXPECT_EQ(evl_alloc_account_bytes("no-such-account"), 0);
}

TEST(EvlAlloc, ReallocKeepsAccountAndBytes) {
    auto *p = static_cast<char *>(evl_malloc(10)); int la = __LINE__;
    memcpy(p, "0123456789", 10);
    // A resized block stays with the site that first allocated it: the first line goes from 10 to
    // 100000 bytes while the line of the realloc is charged nothing.
    p = static_cast<char *>(evl_realloc(p, 100000)); int lr = __LINE__;
    EXPECT_EQ(memcmp(p, "0123456789", 10), 0);
    EXPECT_EQ(site_bytes(la), 100000);
    EXPECT_EQ(site_blocks(la), 1);
    EXPECT_EQ(site_bytes(lr), 0);
    EXPECT_EQ(evl_alloc_size(p), 100000u);
    // Resizing to 0 does not free: a non-null block of 0 bytes comes back, still counted as one
    // block until evl_free.
    p = static_cast<char *>(evl_realloc(p, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(site_bytes(la), 0);
    evl_free(p);
    EXPECT_EQ(site_blocks(la), 0);

    // With no old block there is no account to keep, so the call acts as an allocation charged to
    // its own line.
    void *q = evl_realloc(nullptr, 64); int ln = __LINE__;
    EXPECT_EQ(site_bytes(ln), 64);
    evl_free(q);
    EXPECT_EQ(site_bytes(ln), 0);
}

TEST(EvlAlloc, AccountMoveShiftsBytesOnly) {
    static const char kCache[] = "test-cache-account";
    void *p = evl_malloc(4096); int la = __LINE__;
    std::string from = site(la);
    // The site name as a static string, as callers pass it.
    static std::string from_static;
    // Assigned after the allocation because the name contains its line number; the static string
    // keeps the pointer passed below valid after the test returns.
    from_static = from;
    __evl_alloc_account(from_static.c_str(), kCache, 4096);
    EXPECT_EQ(site_bytes(la), 0);
    EXPECT_EQ(evl_alloc_account_bytes(kCache), 4096);
    EXPECT_EQ(site_blocks(la), 1) << "blocks stay with the site";
    // The bytes go back to the site before the free, which takes 4096 from the site's account;
    // without this step the site would end below zero.
    __evl_alloc_account(kCache, from_static.c_str(), 4096);
    EXPECT_EQ(evl_alloc_account_bytes(kCache), 0);
    evl_free(p);
    EXPECT_EQ(site_bytes(la), 0);
}

TEST(EvlAlloc, ConcurrentSiteReturnsToZero) {
    // Names the line of the evl_malloc call in the thread body, six lines further down. Adding or
    // removing a line in between makes the checks below look at the wrong account.
    static constexpr int kLine = __LINE__ + 6;
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&ready] {
            for (int i = 0; i < 2000; i++) {
                void *p = evl_malloc(size_t(i % 97 + 1));
                p = evl_realloc(p, size_t(i % 13 + 1));
                evl_free(p);
            }
            ready++;
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(ready.load(), 8);
    EXPECT_EQ(site_blocks(kLine), 0);
    EXPECT_EQ(site_bytes(kLine), 0);
    // A wrong kLine would also read as 0 blocks and 0 bytes, so this proves that the two checks
    // above looked at an account that was really used.
    EXPECT_TRUE(site_exists(kLine)) << site(kLine);
}

TEST(EvlAllocDeathTest, NullAccountNameIsABug) {
    // The threadsafe style runs the binary again for the dying child instead of continuing in a
    // plain fork, which matters in a program whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(__evl_alloc_account(nullptr, "x", 1), "BUG at .*NULL account name");
}

TEST(EvlSnprintf, TerminatesAndReportsWrittenLength) {
    // The return value is the length actually stored, not the length the full text would need:
    // size 12 just fits the 11 characters and the terminator, while size 11 stores 10 characters
    // and returns 10.
    struct {
        size_t size;
        const char *want;
        int ret;
    } cases[] = {
        {100, "value=12345", 11},
        {12, "value=12345", 11},
        {11, "value=1234", 10},
        {1, "", 0},
    };
    for (const auto &c : cases) {
        char buf[128];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(evl_snprintf(buf, c.size, "value=%d", 12345), c.ret) << c.size;
        EXPECT_STREQ(buf, c.want) << c.size;
        // The buffer is filled with Z beforehand, so the byte right behind the stated size shows a
        // write that ran over by one.
        EXPECT_EQ(buf[c.size], 'Z') << "nothing written past the buffer";
    }
    char one = 'Z';
    // Size 0 leaves no room even for a terminator, so the byte stays as it was and the result is
    // 0.
    EXPECT_EQ(evl_snprintf(&one, 0, "abc"), 0);
    EXPECT_EQ(one, 'Z');
}
