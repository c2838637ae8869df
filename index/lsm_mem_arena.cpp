// Memory of sealed sorted arrays: chunks of 2 MiB with transparent huge
// pages, one size class per chunk.

#include "index/lsm_mem_arena.h"

#include "runtime/evl_log.h"

#include <array>
#include <mutex>
#include <new>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kChunkBytes = size_t(2) << 20;
constexpr size_t kLine = 64;

// Block sizes: four steps per power of two from 256 bytes up to the largest
// block, all multiples of a cache line.
constexpr size_t kClasses = 29;
constexpr std::array<uint32_t, kClasses> kClassBytes = [] {
    std::array<uint32_t, kClasses> a{};
    size_t i = 0;
    for (uint32_t base = 256; base < LSM_MEM_ARENA_MAX_BLOCK; base *= 2)
        for (uint32_t step = 0; step < 4; step++)
            a[i++] = base + step * (base / 4);
    a[i] = LSM_MEM_ARENA_MAX_BLOCK;
    return a;
}();
static_assert(kClassBytes[kClasses - 1] == LSM_MEM_ARENA_MAX_BLOCK && kClassBytes[kClasses - 2] < kClassBytes[kClasses - 1]);

// Lies at the start of its chunk; the blocks follow from the next line on.
struct chunk {
    chunk *prev, *next;  // in its class's list of chunks with room
    void *free;          // freed blocks, each linking the next in its first word
    uint32_t cls;
    uint32_t used;       // blocks handed out
    uint32_t carved;     // blocks cut so far, in order from the start
    uint32_t capacity;
    bool huge;           // huge pages asked for
};
static_assert(sizeof(chunk) <= kLine);

struct size_class {
    chunk *with_room = nullptr;
    chunk *spare = nullptr;  // an empty chunk kept for the next one
};

struct arena {
    std::mutex lock;
    std::array<size_class, kClasses> classes;
    uint64_t chunks = 0;
    uint64_t huge = 0;
    uint64_t blocks = 0;
};

// Never destroyed: blocks may be freed while the process exits.
arena &the_arena() {
    static arena *a = new arena;
    return *a;
}

size_t class_of(size_t size) {
    size_t c = 0;
    while (kClassBytes[c] < size)
        c++;
    return c;
}

bool full(const chunk *c) { return !c->free && c->carved == c->capacity; }

void link(size_class &sc, chunk *c) {
    c->prev = nullptr;
    c->next = sc.with_room;
    if (sc.with_room)
        sc.with_room->prev = c;
    sc.with_room = c;
}

void unlink(size_class &sc, chunk *c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        sc.with_room = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

// A chunk on a 2 MiB boundary: map twice the size and trim both ends.
chunk *map_chunk(uint32_t cls, bool huge) {
    void *m = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto raw = reinterpret_cast<uintptr_t>(m);
    uintptr_t base = (raw + kChunkBytes - 1) & ~uintptr_t(kChunkBytes - 1);
    if (base > raw)
        munmap(m, base - raw);
    if (uintptr_t end = raw + 2 * kChunkBytes; end > base + kChunkBytes)
        munmap(reinterpret_cast<void *>(base + kChunkBytes), end - base - kChunkBytes);
    // Without huge pages the chunk still serves, in small pages.
    if (huge)
        madvise(reinterpret_cast<void *>(base), kChunkBytes, MADV_HUGEPAGE);
    auto *c = new (reinterpret_cast<void *>(base)) chunk{};
    c->cls = cls;
    c->huge = huge;
    c->capacity = uint32_t((kChunkBytes - kLine) / kClassBytes[cls]);
    ARENA_POISON(reinterpret_cast<char *>(base) + kLine, kChunkBytes - kLine);
    return c;
}

}  // namespace

void *lsm_mem_arena_alloc(size_t size) {
    if (size > LSM_MEM_ARENA_MAX_BLOCK)
        return nullptr;
    size_t cls = class_of(size);
    size_t bytes = kClassBytes[cls];
    arena &a = the_arena();
    std::lock_guard<std::mutex> g(a.lock);
    size_class &sc = a.classes[cls];
    chunk *c = sc.with_room;
    if (!c) {
        c = sc.spare;
        sc.spare = nullptr;
        if (!c) {
            c = map_chunk(uint32_t(cls), a.chunks >= LSM_MEM_ARENA_SMALL_CHUNKS);
            if (!c) {
                evl_log(EVL_LOG_DEBUG, "lsm_mem_arena: no chunk for %zu-byte blocks", bytes);
                return nullptr;
            }
            a.chunks++;
            a.huge += c->huge;
        }
        link(sc, c);
    }
    char *block;
    if (c->free) {
        block = static_cast<char *>(c->free);
        c->free = *reinterpret_cast<void **>(block);
    } else {
        block = reinterpret_cast<char *>(c) + kLine + size_t(c->carved++) * bytes;
    }
    ARENA_UNPOISON(block, size);
    ARENA_POISON(block + size, bytes - size);
    c->used++;
    a.blocks++;
    if (full(c))
        unlink(sc, c);
    return block;
}

void lsm_mem_arena_free(void *block) {
    if (!block)
        return;
    auto *c = reinterpret_cast<chunk *>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t(kChunkBytes - 1));
    arena &a = the_arena();
    std::lock_guard<std::mutex> g(a.lock);
    evl_assert(c->used > 0 && c->cls < kClasses);
    size_class &sc = a.classes[c->cls];
    bool was_full = full(c);
    size_t bytes = kClassBytes[c->cls];
    ARENA_UNPOISON(block, sizeof(void *));
    *static_cast<void **>(block) = c->free;
    ARENA_POISON(static_cast<char *>(block) + sizeof(void *), bytes - sizeof(void *));
    c->free = block;
    c->used--;
    a.blocks--;
    if (was_full)
        link(sc, c);
    if (c->used)
        return;
    unlink(sc, c);
    if (!sc.spare) {
        c->free = nullptr;
        c->carved = 0;
        ARENA_POISON(reinterpret_cast<char *>(c) + kLine, kChunkBytes - kLine);
        sc.spare = c;
        return;
    }
    a.chunks--;
    a.huge -= c->huge;
    ARENA_UNPOISON(c, kChunkBytes);
    munmap(c, kChunkBytes);
}

lsm_mem_arena_stats lsm_mem_arena_get_stats() {
    arena &a = the_arena();
    std::lock_guard<std::mutex> g(a.lock);
    return {a.chunks, a.huge, a.blocks};
}
