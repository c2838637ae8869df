/*
 * Keeps the page ledger behind a tree's callbacks and injects faults into them. The three
 * callbacks and read() first pass through enter(), which counts the call, yields, waits at the
 * operation's gate and picks an injected error; the ledger is used only once it returns 0.
 * Allocation records a copy of the page bytes, persist and free then count against that record,
 * and check() compares the counts with the pages its caller found reachable. lock_ guards ledger,
 * counters and rules, and is not held across a yield, a wait or the write-through.
 */
#include "support/page_store.h"

#include <zepx/ar_error.h>
#include <zepx/evl.h>

#include "io/page.h"
#include "io/page_vec.h"

#include <cstdio>
#include <cstring>

page_store::page_store(uint64_t first_page) : tail_(first_page) {
    for (gate &g : gates_) {
        evl_co_event_init(&g.open, false);
        // Gates start signaled, so enter() does not wait until block() resets one.
        evl_co_event_signal(&g.open);
    }
}

page_store::~page_store() = default;

void page_store::install(lsm_desc *desc) {
    desc->alloc_pages = alloc_pages;
    desc->persist_pages = persist_pages;
    desc->free_pages = free_pages;
    desc->ctx = this;
}

void page_store::set_write_through(std::function<int(pagevec *, uint64_t)> fn) {
    std::lock_guard<std::mutex> g(lock_);
    write_through_ = std::move(fn);
}

void page_store::fail(store_op op, uint64_t nth, int err, bool from_then_on) {
    std::lock_guard<std::mutex> g(lock_);
    // Storing the current call count makes `nth` relative: with 5 calls made and nth 2, call 7
    // fails, since 7 - 5 = 2.
    rules_[size_t(op)].push_back({calls_[size_t(op)], nth, from_then_on, err});
}

void page_store::delay(store_op op, uint32_t yields) {
    std::lock_guard<std::mutex> g(lock_);
    gates_[size_t(op)].yields = yields;
}

// Holds only calls that have yet to reach the gate check in enter(); those past it go on.
void page_store::block(store_op op) { evl_co_event_reset(&gates_[size_t(op)].open); }

void page_store::release(store_op op) { evl_co_event_signal(&gates_[size_t(op)].open); }

uint32_t page_store::blocked(store_op op) {
    std::lock_guard<std::mutex> g(lock_);
    return gates_[size_t(op)].waiting;
}

void page_store::clear_faults() {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < size_t(store_op::count); i++) {
        rules_[i].clear();
        gates_[i].yields = 0;
        evl_co_event_signal(&gates_[i].open);
    }
}

uint64_t page_store::calls(store_op op) {
    std::lock_guard<std::mutex> g(lock_);
    return calls_[size_t(op)];
}

int page_store::enter(store_op op) {
    size_t i = size_t(op);
    uint64_t n;
    uint32_t yields;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The call keeps its own number, because other calls can raise the counter while this one
        // yields or waits.
        n = ++calls_[i];
        yields = gates_[i].yields;
    }
    while (yields--)
        evl_co_schedule();
    // The wait happens without the mutex, as a blocked coroutine holding it would stall the loop's
    // other calls and blocked().
    if (!evl_co_event_is_signaled(&gates_[i].open)) {
        {
            std::lock_guard<std::mutex> g(lock_);
            gates_[i].waiting++;
        }
        (void)evl_co_event_wait_timeout(&gates_[i].open, EVL_NO_TIMEOUT);
        std::lock_guard<std::mutex> g(lock_);
        gates_[i].waiting--;
    }
    std::lock_guard<std::mutex> g(lock_);
    // Rules are looked up after the gate, so clear_faults() also spares a call that was waiting
    // there. The first matching rule in the order of fail() calls wins.
    for (const rule &r : rules_[i]) {
        uint64_t k = n - r.base;
        if (k == r.nth || (r.from_then_on && k > r.nth))
            return r.err;
    }
    return 0;
}

// Takes no lock itself: callers already hold lock_, which is not recursive.
void page_store::problem(std::string text) { problems_.push_back(std::move(text)); }

int page_store::alloc_pages(lsm_tree *t, pagevec *v) {
    auto *s = static_cast<page_store *>(t->cb_ctx);
    if (int rc = s->enter(store_op::alloc))
        return rc;
    uint64_t first;
    std::function<int(pagevec *, uint64_t)> through;
    {
        std::lock_guard<std::mutex> g(s->lock_);
        first = s->tail_;
        // Reading and advancing the tail under one lock keeps the ranges of concurrent allocations
        // apart.
        s->tail_ += uint64_t(v->count);
        uint64_t call = s->calls_[size_t(store_op::alloc)];
        for (int32_t i = 0; i < v->count; i++) {
            ar_page *page = v->pages[i];
            page->offset = (first + uint64_t(i)) * AR_PAGE_SIZE;
            page_rec &rec = s->pages_[first + uint64_t(i)];
            rec.alloc_call = call;
            // A page without a buffer still gets its record, with zeroed data, and the allocation
            // goes on.
            if (!page->buf) {
                s->problem("allocated page " + std::to_string(first + uint64_t(i)) + " has no buffer");
                continue;
            }
            rec.type = page->buf[1];
            memcpy(rec.data.data(), page->buf, AR_PAGE_SIZE);
        }
        s->allocations_.push_back({first, uint32_t(v->count)});
        through = s->write_through_;
    }
    // Runs on a copy of the function with lock_ released, so it may yield or call the store. If it
    // fails, the pages stay in the ledger as allocated.
    return through ? through(v, first * AR_PAGE_SIZE) : 0;
}

int page_store::persist_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    auto *s = static_cast<page_store *>(t->cb_ctx);
    if (int rc = s->enter(store_op::persist))
        return rc;
    std::lock_guard<std::mutex> g(s->lock_);
    // Misuse of one page does not stop the others, and the call still returns 0; the tree sees no
    // error.
    for (uint64_t p = first; p < first + count; p++) {
        auto it = s->pages_.find(p);
        if (it == s->pages_.end())
            s->problem("persist of page " + std::to_string(p) + " never allocated");
        else if (it->second.frees)
            s->problem("persist of page " + std::to_string(p) + " after its free");
        else
            it->second.persists++;
    }
    return 0;
}

int page_store::free_pages(lsm_tree *t, uint64_t first, uint32_t count) {
    auto *s = static_cast<page_store *>(t->cb_ctx);
    if (int rc = s->enter(store_op::free))
        return rc;
    std::lock_guard<std::mutex> g(s->lock_);
    for (uint64_t p = first; p < first + count; p++) {
        auto it = s->pages_.find(p);
        if (it == s->pages_.end()) {
            s->problem("free of page " + std::to_string(p) + " never allocated");
            continue;
        }
        if (it->second.frees)
            s->problem("page " + std::to_string(p) + " freed again");
        // Counted even on a repeat, so an unreachable page freed twice shows up in check() both as
        // "freed again" and as "freed 2 times".
        it->second.frees++;
    }
    return 0;
}

int page_store::read(uint64_t offset, uint8_t *buf) {
    if (int rc = enter(store_op::read))
        return rc;
    std::lock_guard<std::mutex> g(lock_);
    auto it = pages_.find(offset / AR_PAGE_SIZE);
    // The division rounds down, so without the remainder test an offset inside a page would return
    // that page's start.
    if (offset % AR_PAGE_SIZE || it == pages_.end())
        return AR_E_NOT_FOUND;
    memcpy(buf, it->second.data.data(), AR_PAGE_SIZE);
    return 0;
}

const page_store::page_rec *page_store::page(uint64_t page_no) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = pages_.find(page_no);
    // The pointer stays valid after the unlock, since map nodes do not move and no record is
    // erased.
    return it == pages_.end() ? nullptr : &it->second;
}

uint64_t page_store::pages_allocated() {
    std::lock_guard<std::mutex> g(lock_);
    return pages_.size();
}

uint64_t page_store::pages_freed() {
    std::lock_guard<std::mutex> g(lock_);
    uint64_t n = 0;
    for (const auto &[p, rec] : pages_)
        n += rec.frees != 0;
    // Counts pages, not calls: a page freed twice adds one.
    return n;
}

uint64_t page_store::pages_persisted() {
    std::lock_guard<std::mutex> g(lock_);
    uint64_t n = 0;
    for (const auto &[p, rec] : pages_)
        n += rec.persists != 0;
    return n;
}

std::vector<std::pair<uint64_t, uint32_t>> page_store::allocations() {
    std::lock_guard<std::mutex> g(lock_);
    return allocations_;
}

uint64_t page_store::tail() {
    std::lock_guard<std::mutex> g(lock_);
    return tail_;
}

std::vector<std::string> page_store::check(const std::set<uint64_t> &reachable) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out = problems_;
    for (uint64_t p : reachable) {
        auto it = pages_.find(p);
        if (it == pages_.end())
            out.push_back("reachable page " + std::to_string(p) + " never allocated");
        else if (it->second.frees)
            out.push_back("reachable page " + std::to_string(p) + " was freed");
    }
    for (const auto &[p, rec] : pages_) {
        // Reachable pages were judged in the loop above; the rest must have been freed exactly
        // once.
        if (reachable.count(p))
            continue;
        // lsm_store_fixture::expect_conserved() parses these texts: it reads the number after
        // "page " and looks for "leaked" at the end, so the wording must stay in step with it.
        if (rec.frees == 0)
            out.push_back("page " + std::to_string(p) + " leaked");
        else if (rec.frees > 1)
            out.push_back("page " + std::to_string(p) + " freed " + std::to_string(rec.frees) + " times");
    }
    return out;
}
