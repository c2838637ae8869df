// The arena of sealed sorted arrays: block sizes and alignment, reuse,
// chunks going back to the system, huge pages for a large arena, and
// concurrent use.

#include "index/lsm_mem_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// Blocks of the largest class: other users of the process-wide arena (the
// decoded nodes of other tests) hardly ever need them.
constexpr size_t kBig = LSM_MEM_ARENA_MAX_BLOCK;
constexpr size_t kPerChunk = ((size_t(2) << 20) - 64) / kBig;

TEST(LsmMemArena, BlocksAreAlignedDistinctUsableAndReusedLastFreedFirst) {
    std::vector<char *> blocks;
    std::set<uintptr_t> seen;
    for (size_t size : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(4000), size_t(9000),
                        kBig - 1, kBig}) {
        auto *p = static_cast<char *>(lsm_mem_arena_alloc(size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
        EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second) << size;
        memset(p, 0x5A, size);
        blocks.push_back(p);
    }
    EXPECT_EQ(lsm_mem_arena_alloc(kBig + 1), nullptr) << "beyond the largest block";
    for (char *p : blocks)
        lsm_mem_arena_free(p);
    lsm_mem_arena_free(nullptr);

    // A block kept in use keeps the chunk from emptying (an empty chunk
    // starts over from its beginning).
    void *keep = lsm_mem_arena_alloc(4000);
    void *a = lsm_mem_arena_alloc(4000), *b = lsm_mem_arena_alloc(4000);
    lsm_mem_arena_free(a);
    lsm_mem_arena_free(b);
    EXPECT_EQ(lsm_mem_arena_alloc(3900), b) << "same class, last freed first";
    EXPECT_EQ(lsm_mem_arena_alloc(4000), a);
    for (void *p : {keep, a, b})
        lsm_mem_arena_free(p);
}

// Two chunks' worth of blocks, all freed: one chunk stays as the class's
// spare, the other goes back; the spare serves the next block.
TEST(LsmMemArena, EmptyChunksGoBackExceptOneSparePerClass) {
    lsm_mem_arena_stats s0 = lsm_mem_arena_get_stats();
    std::vector<void *> blocks;
    for (size_t i = 0; i < 2 * kPerChunk; i++)
        blocks.push_back(lsm_mem_arena_alloc(kBig));
    lsm_mem_arena_stats full = lsm_mem_arena_get_stats();
    EXPECT_EQ(full.blocks, s0.blocks + 2 * kPerChunk);
    EXPECT_GE(full.chunks, s0.chunks + 1) << "a spare from before holds half at most";
    for (void *p : blocks)
        lsm_mem_arena_free(p);
    lsm_mem_arena_stats empty = lsm_mem_arena_get_stats();
    EXPECT_EQ(empty.blocks, s0.blocks);
    EXPECT_EQ(empty.chunks, full.chunks - 1) << "two chunks emptied, one kept";

    void *p = lsm_mem_arena_alloc(kBig);
    EXPECT_EQ(lsm_mem_arena_get_stats().chunks, empty.chunks) << "the spare serves";
    lsm_mem_arena_free(p);
}

TEST(LsmMemArena, LargeArenaAsksForHugePages) {
    lsm_mem_arena_stats s0 = lsm_mem_arena_get_stats();
    std::vector<void *> blocks;
    for (size_t i = 0; i < (LSM_MEM_ARENA_SMALL_CHUNKS + 2) * kPerChunk; i++)
        blocks.push_back(lsm_mem_arena_alloc(kBig));
    lsm_mem_arena_stats s = lsm_mem_arena_get_stats();
    EXPECT_GT(s.chunks, LSM_MEM_ARENA_SMALL_CHUNKS);
    EXPECT_GT(s.huge, s0.huge);
    for (void *p : blocks)
        lsm_mem_arena_free(p);
    EXPECT_EQ(lsm_mem_arena_get_stats().blocks, s0.blocks);
}

// Threads allocating and freeing blocks of every size at once; each block
// keeps the pattern written into it until it is freed.
TEST(LsmMemArena, ThreadsShareTheArena) {
    lsm_mem_arena_stats s0 = lsm_mem_arena_get_stats();
    auto worker = [](unsigned seed, bool *ok) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char *, size_t>> held;
        for (int i = 0; i < 4000; i++) {
            if (held.size() < 64 && rng() % 3) {
                size_t size = 1 + rng() % kBig;
                auto *p = static_cast<unsigned char *>(lsm_mem_arena_alloc(size));
                if (!p) {
                    *ok = false;
                    return;
                }
                memset(p, int(seed), size);
                held.push_back({p, size});
            } else if (!held.empty()) {
                size_t k = rng() % held.size();
                auto [p, size] = held[k];
                for (size_t j = 0; j < size; j += 97)
                    if (p[j] != (unsigned char)seed)
                        *ok = false;
                lsm_mem_arena_free(p);
                held[k] = held.back();
                held.pop_back();
            }
        }
        for (auto [p, size] : held)
            lsm_mem_arena_free(p);
    };
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; t++)
        threads.emplace_back(worker, t + 1, &ok[t]);
    for (auto &t : threads)
        t.join();
    for (bool o : ok)
        EXPECT_TRUE(o);
    EXPECT_EQ(lsm_mem_arena_get_stats().blocks, s0.blocks);
}

}  // namespace
