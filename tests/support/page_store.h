// In-memory page store for LSM tests.
//
// Implements a tree's alloc, persist and free callbacks (install() puts them
// into a descriptor, with the store as the callbacks' context) over a ledger
// of every page ever allocated: its page type, its 4096 bytes, and how often
// it was persisted and freed. Allocation hands out pages at the store's
// tail, so page numbers are never reused. Misuse (persisting or freeing a
// page never allocated, a second free, a persist after a free, a page
// without buffer) is recorded, not fatal; check() reports it together with
// the conservation rule: every page ever allocated is either reachable from
// a root or freed exactly once.
//
// Faults and delays per operation (alloc, persist, free, read): fail the Nth
// call from now on with an error, once or from then on; yield a number of
// times inside every call; block calls until release(). read() is the page
// source: it copies a stored page out under the same faults and delays. An
// optional write-through (for example pagevec_write) also hands each
// allocated vector to the real write path.
//
// Threads: configuration and the ledger take a mutex; calls that yield or
// block must run in coroutines of one loop. The store must outlive the
// trees that use it.
#pragma once

#include "index/lsm.h"
#include "runtime/evl_sync.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

enum class store_op : uint32_t { alloc, persist, free, read, count };

class page_store {
public:
    struct page_rec {
        uint8_t type = 0;
        uint32_t persists = 0;
        uint32_t frees = 0;
        uint64_t alloc_call = 0;           // which alloc call placed it (1-based)
        std::array<uint8_t, 4096> data{};  // as allocated
    };

    // Pages are handed out from `first_page` on.
    explicit page_store(uint64_t first_page = 1);
    ~page_store();
    page_store(const page_store &) = delete;
    page_store &operator=(const page_store &) = delete;

    // Sets the descriptor's alloc, persist and free callbacks and its context.
    void install(lsm_desc *desc);

    // The callbacks; the tree's callback context is the store.
    static int alloc_pages(lsm_tree *t, pagevec *v);
    static int persist_pages(lsm_tree *t, uint64_t first, uint32_t count);
    static int free_pages(lsm_tree *t, uint64_t first, uint32_t count);

    // Calls `fn(v, byte offset)` after each allocation is recorded; its
    // error becomes the allocation's. Empty: none.
    void set_write_through(std::function<int(pagevec *, uint64_t)> fn);

    // The `nth` call of `op` counted from now (1-based) fails with `err`
    // without changing the ledger; with `from_then_on` every later one too.
    void fail(store_op op, uint64_t nth, int err, bool from_then_on = false);
    // Every call of `op` yields `yields` times first (0 ends it).
    void delay(store_op op, uint32_t yields);
    // Calls of `op` wait from now on until release(op).
    void block(store_op op);
    void release(store_op op);
    uint32_t blocked(store_op op);
    // Ends every failure, delay and block.
    void clear_faults();
    // Calls of `op` so far, failed ones included.
    uint64_t calls(store_op op);

    // The page source: copies the 4096 bytes stored for the page at byte
    // offset `offset` into `buf`. 0, the injected error, or -5001 for a page
    // never allocated. Freed pages still read back (storage keeps them until
    // they are reused).
    int read(uint64_t offset, uint8_t *buf);

    // Ledger.
    const page_rec *page(uint64_t page_no);
    uint64_t pages_allocated();
    uint64_t pages_freed();
    uint64_t pages_persisted();
    // Extents (first page, count) of every successful allocation, in order.
    std::vector<std::pair<uint64_t, uint32_t>> allocations();
    uint64_t tail();

    // Problems found: recorded misuse, then pages that break conservation
    // given the pages reachable from the roots. Empty when all is well.
    std::vector<std::string> check(const std::set<uint64_t> &reachable);

private:
    struct rule {
        uint64_t base;
        uint64_t nth;
        bool from_then_on;
        int err;
    };
    struct gate {
        evl_co_event open;
        uint32_t waiting = 0;
        uint32_t yields = 0;
    };

    int enter(store_op op);
    void problem(std::string text);

    std::mutex lock_;
    uint64_t tail_;
    std::map<uint64_t, page_rec> pages_;
    std::vector<std::pair<uint64_t, uint32_t>> allocations_;
    std::vector<std::string> problems_;
    std::vector<rule> rules_[size_t(store_op::count)];
    uint64_t calls_[size_t(store_op::count)] = {};
    gate gates_[size_t(store_op::count)];
    std::function<int(pagevec *, uint64_t)> write_through_;
};
