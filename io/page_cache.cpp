// The process-wide page cache: LRU lists, per-file page indexes, the file
// map, shrinking and invalidation.
#include "io/page_cache.h"

#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace {

// Sets how many pages may move from the active to the inactive list per shrink round. It is twice
// the reclaim batch, so while the active list is large the inactive list gains pages faster than a
// round takes them off.
constexpr uint32_t kBalanceBatch = 16;
constexpr uint32_t kReclaimBatch = 8;

// Pages in these two states are charged to the cache: their weight is in lru_bytes and their
// priv_size in priv_bytes. Pages in use or decommitted are not, so each move into or out of these
// states must adjust both sums.
inline bool on_lru(uint8_t state) { return state == AR_PAGE_ACTIVE || state == AR_PAGE_INACTIVE; }

// Bytes an unreferenced page weighs on the LRU lists.
inline uint64_t lru_weight(const ar_page *page) { return page->buf ? AR_PAGE_SIZE : 0; }

// A zero uuid together with checkpoint_seq 0 marks an index that has not been checked against an
// archive yet; see invalidate_locked.
inline bool uuid_is_zero(const uint8_t *u) {
    static const uint8_t zero[16] = {};
    return memcmp(u, zero, 16) == 0;
}

inline unsigned mib(uint64_t bytes) { return unsigned(bytes >> 20); }
// 256 pages make one MiB with 4 KiB pages; smaller remainders are cut off, so 255 pages show as 0.
inline unsigned pages_mib(uint32_t pages) { return pages / 256; }

// Counters change only under the cache's mutex (priv_bytes excepted, see
// ar_page_cache_account); readers without it only load them. A plain load
// and store under the mutex spares the bus lock of a read-modify-write.
template <class T, class D> void bump(std::atomic<T> &counter, D delta) {
    // The delta is converted to the counter's own type first, so -1 on a 32-bit counter becomes
    // 0xFFFFFFFF and the sum wraps to the right value: 5 + 0xFFFFFFFF gives 4.
    counter.store(T(counter.load(std::memory_order_relaxed) + T(delta)), std::memory_order_relaxed);
}

ar_page_list &list_of(ar_page_cache *cache, uint8_t state) {
    switch (state) {
    case AR_PAGE_ACTIVE: return cache->active_list;
    case AR_PAGE_INACTIVE: return cache->inactive_list;
    case AR_PAGE_DECOMMITTED: return cache->decommitted_list;
    default: evl_bug("page in state %u is on no cache list", state);
    }
}

// Unlike list_of, this accepts AR_PAGE_IN_USE: such pages have a counter (locked) but no list of
// their own.
std::atomic<uint32_t> &count_of(ar_page_cache *cache, uint8_t state) {
    switch (state) {
    case AR_PAGE_ACTIVE: return cache->active;
    case AR_PAGE_INACTIVE: return cache->inactive;
    case AR_PAGE_DECOMMITTED: return cache->decommitted;
    case AR_PAGE_IN_USE: return cache->locked;
    default: evl_bug("page in state %u is on no cache list", state);
    }
}

// Pages in use (locked) are counted but kept on no list, except those
// revived from the active list, which stay where they were on it (see
// io/page_cache.h).
void list_del(ar_page_cache *cache, ar_page *page) {
    // The counter follows the state while the list follows the link. A page revived in place is
    // therefore unlinked from the active list but taken off the locked counter, since
    // state_in_place has already moved its count.
    uint8_t s = ar_page_state(page);
    if (s != AR_PAGE_IN_USE || page->cache_link.is_linked()) {
        ar_page_list &l = s == AR_PAGE_IN_USE ? cache->active_list : list_of(cache, s);
        l.erase(l.iterator_to(*page));
    }
    bump(count_of(cache, s), -1);
}

// Expects list_del to have run first: that call picks the old list and counter from the state
// which is overwritten here. The hit bit is cleared so that the page starts on its new list
// without a second chance. New entries go to the front, which leaves the oldest at the back for
// reclaim.
void list_add(ar_page_cache *cache, ar_page *page, uint8_t state) {
    ar_page_set_state(page, state);
    if (page->flags.load(std::memory_order_relaxed) & AR_PAGE_LRU_HIT)
        page->flags &= uint8_t(~AR_PAGE_LRU_HIT);
    if (state != AR_PAGE_IN_USE)
        list_of(cache, state).push_front(*page);
    bump(count_of(cache, state), 1);
}

// Changes the state of a page that stays where it is on the active list.
void state_in_place(ar_page_cache *cache, ar_page *page, uint8_t state) {
    // The old counter must be reduced before the state changes, because the state is what selects
    // it.
    bump(count_of(cache, ar_page_state(page)), -1);
    ar_page_set_state(page, state);
    bump(count_of(cache, state), 1);
}

// Takes the page out of its file page index (and its error list).
void offs_index_del(ar_page *page) {
    // Makes a repeated call harmless: a page invalidated while in use has already left the index
    // by the time its last put comes.
    if (!(page->flags & AR_PAGE_INDEXED))
        return;
    ar_file_page_index *fpi = page->fpi;
    // The map compares the page pointer too, so this entry goes only if it really holds this page.
    fpi->pages.erase(page->offset, page);
    if (page->err_link.is_linked())
        fpi->errors.erase(fpi->errors.iterator_to(*page));
    page->flags &= uint8_t(~AR_PAGE_INDEXED);
    page->fpi = nullptr;
}

// Indexes the page under its offset; a write replaces what the index held.
void offs_index_add(ar_page_cache *cache, ar_page *page) {
    evl_assert(!(page->flags & AR_PAGE_INDEXED));
    ar_file_page_index *fpi = page->fpi;
    // Insert refuses an offset that is already taken. AR_PAGE_WRITING decides which page wins, so
    // io_start has to set that flag before it calls here.
    if (!fpi->pages.insert(page->offset, page)) {
        if (!(page->flags & AR_PAGE_WRITING)) {
            // A read that lost the race with another loop's page for this
            // offset: it is read for its caller and freed with its last put.
            evl_log(EVL_LOG_DEBUG9, "io#%u: page %llu already cached, read left unindexed", fpi->file_nr,
                    (unsigned long long)page->offset);
            return;
        }
        // Whether the old page is freed or, being in use, merely detached, its offset is vacant
        // afterwards and the second insert finds room.
        ar_page_cache_invalidate_page_locked(cache, fpi->pages.find(page->offset));
        fpi->pages.insert(page->offset, page);
    }
    page->flags |= AR_PAGE_INDEXED;
    // Pages that already carry an error are also linked on the index's error list, so
    // invalidate_locked can drop just those without walking the whole index.
    if (page->error.load(std::memory_order_relaxed))
        fpi->errors.push_back(*page);
}

void cache_free_page(ar_page_cache *cache, ar_page *page) {
    uint8_t flags = page->flags;
    uint32_t refcnt = page->refcnt.load(std::memory_order_relaxed);
    if (refcnt || ar_page_state(page) == AR_PAGE_IN_USE || (flags & (AR_PAGE_READING | AR_PAGE_WRITING))) {
        evl_log(EVL_LOG_ERR,
                "Oops: locked page in cache_free_page (type=%u, refcnt=%u, r=%u, w=%u, indexed=%u, ra_fl=%u, err=%d",
                page->type.load(), refcnt, unsigned(flags & AR_PAGE_READING), unsigned(flags & AR_PAGE_WRITING) >> 1,
                unsigned(flags & AR_PAGE_INDEXED) >> 2, unsigned(flags & (AR_PAGE_READ_AHEAD | AR_PAGE_RA_HIT)) >> 3,
                page->error.load());
        evl_bug("locked page %p in cache_free_page", static_cast<void *>(page));
    }
    // Must run while the page is still linked in its LRU state, since that is how page_free_priv
    // knows the private bytes were charged. It also zeroes priv_size, so the subtraction in
    // ar_page_cache_remove_locked takes nothing off twice.
    page_free_priv(cache, page);
    ar_page_cache_remove_locked(cache, page);
    ar_page_release_locked(cache, page);
}

// Gives up the page's buffer but keeps its index entry and its place in the known count, so a
// later lookup can find it and try to commit it again. The caller checks that the page has a
// buffer, which is why a full AR_PAGE_SIZE is taken off lru_bytes.
void cache_decommit_page(ar_page_cache *cache, ar_page *page) {
    page_free_priv(cache, page);
    list_del(cache, page);
    bump(cache->lru_bytes, -AR_PAGE_SIZE);
    list_add(cache, page, AR_PAGE_DECOMMITTED);
    ar_page_decommit(page);
}

// ---- File page indexes --------------------------------------------------------------

ar_file_page_index *file_page_index_alloc(ar_page_cache *cache, const char *name) {
    size_t len = strlen(name);
    // The name lives in the same block, directly behind the structure, with one extra byte for its
    // terminator. The by_name map keys on a view of these bytes, so the entry must leave the map
    // before the block is freed.
    void *mem = evl_malloc(sizeof(ar_file_page_index) + len + 1);
    auto *fpi = new (mem) ar_file_page_index;
    fpi->name = reinterpret_cast<char *>(fpi + 1);
    memcpy(fpi->name, name, len + 1);
    fpi->cache = cache;
    return fpi;
}

// Frees an unreferenced index with all its pages.
void file_page_index_free(ar_page_cache *cache, ar_file_page_index *fpi) {
    // in_range hands back a separate vector, so invalidating pages may change the map during the
    // walk. Unreferenced pages are freed; indexed pages still in use are detached and live on
    // until their last put.
    evl_assert(fpi->refcnt == 0);
    for (ar_page *page : fpi->pages.in_range(0, UINT64_MAX))
        ar_page_cache_invalidate_page_locked(cache, page);
    ar_file_map &map = cache->files;
    if (fpi->flags & AR_FPI_NAMED)
        map.by_name.erase(std::string_view(fpi->name));
    if (fpi->link.is_linked()) {
        ar_fpi_list &l = (fpi->flags & AR_FPI_UNUSED) ? map.unused : map.used;
        l.erase(l.iterator_to(*fpi));
    }
    map.count--;
    fpi->~ar_file_page_index();
    evl_free(fpi);
}

// Drops the least recently put unused indexes while the map is full.
void file_map_shrink(ar_page_cache *cache) {
    // Called just before an index is added, to leave room for it. Indexes still referenced are not
    // touched, so when the unused list runs empty the map may grow past AR_FILE_MAP_MAX.
    ar_file_map &map = cache->files;
    while (map.count >= AR_FILE_MAP_MAX && !map.unused.empty()) {
        ar_file_page_index *victim = &map.unused.back();
        evl_assert(victim->refcnt == 0 && victim->cache == cache);
        file_page_index_free(cache, victim);
    }
}

ar_file_page_index *get_by_name_locked(ar_page_cache *cache, const char *name) {
    ar_file_map &map = cache->files;
    auto it = map.by_name.find(std::string_view(name));
    if (it != map.by_name.end()) {
        ar_file_page_index *fpi = it->second;
        // The flag says which list holds the index, so it has to be read before it is cleared.
        // Reviving an unused index this way brings back the pages it kept.
        ar_fpi_list &from = (fpi->flags & AR_FPI_UNUSED) ? map.unused : map.used;
        from.erase(from.iterator_to(*fpi));
        fpi->flags &= ~AR_FPI_UNUSED;
        map.used.push_front(*fpi);
        evl_assert(fpi->refcnt < 0x7FFFFFFFu);
        fpi->refcnt++;
        return fpi;
    }
    file_map_shrink(cache);
    ar_file_page_index *fpi = file_page_index_alloc(cache, name);
    fpi->refcnt = 1;
    fpi->file_nr = map.next_file_nr++;
    // The key must view the index's own copy of the name. The caller's string may be gone long
    // before the map entry is.
    auto [pos, inserted] = map.by_name.emplace(std::string_view(fpi->name), fpi);
    evl_assert(inserted);
    fpi->flags = AR_FPI_NAMED;
    map.used.push_front(*fpi);
    map.count++;
    return fpi;
}

void fpi_put_locked(ar_page_cache *cache, ar_file_page_index *fpi) {
    evl_assert(fpi->refcnt > 0);
    if (--fpi->refcnt)
        return;
    // An index without the named flag can no longer be found by name, so nothing could reach its
    // pages again and it is freed at once. A named one is parked with its pages on the unused
    // list, ready for the next open.
    if (!(fpi->flags & AR_FPI_NAMED)) {
        file_page_index_free(cache, fpi);
        return;
    }
    ar_file_map &map = cache->files;
    map.used.erase(map.used.iterator_to(*fpi));
    fpi->flags |= AR_FPI_UNUSED;
    map.unused.push_front(*fpi);
}

uint64_t invalidate_all_locked(ar_page_cache *cache, ar_file_page_index *fpi) {
    // The count returned includes pages that were in use and only lost their index entry, not just
    // the freed ones.
    std::vector<ar_page *> pages = fpi->pages.in_range(0, UINT64_MAX);
    for (ar_page *page : pages)
        ar_page_cache_invalidate_page_locked(cache, page);
    return pages.size();
}

// Brings an index in line with the archive's actual sequence number and uuid. The caller's
// reference passes into the call and comes back on the returned index, which may be a different
// one; the old pointer must not be used after that.
ar_file_page_index *invalidate_locked(ar_page_cache *cache, ar_file_page_index *fpi, uint64_t seq,
                                      const uint8_t uuid[16]) {
    // First check of this index: it has nothing to compare with yet, so it adopts the given
    // identity and keeps its pages.
    if (uuid_is_zero(fpi->uuid) && fpi->checkpoint_seq == 0) {
        memcpy(fpi->uuid, uuid, 16);
        fpi->checkpoint_seq = seq;
        return fpi;
    }
    const ar_uuid_hex known(fpi->uuid), actual(uuid);
    evl_log(EVL_LOG_DEBUG, "ar#%u: check cache for '%s': known seq %llu uuid %s, actual seq %llu uuid %s",
            fpi->file_nr, fpi->name, (unsigned long long)fpi->checkpoint_seq, known.str, (unsigned long long)seq,
            actual.str);
    bool same_uuid = memcmp(fpi->uuid, uuid, 16) == 0;
    // An equal or newer known sequence with the same uuid means the cached pages still hold. With
    // known 7, an actual 7 or 5 keeps them and an actual 8 drops them all. The loop below ends
    // because invalidating a page unlinks it from the error list.
    if (fpi->checkpoint_seq >= seq && same_uuid) {
        // Failed reads are retried.
        while (!fpi->errors.empty())
            ar_page_cache_invalidate_page_locked(cache, &fpi->errors.front());
        return fpi;
    }
    uint64_t removed = invalidate_all_locked(cache, fpi);
    if (removed)
        evl_log(EVL_LOG_INFO,
                "ar#%u: invalidate cache for '%s': known seq:uuid %llu:%s != actual %llu:%s, %llu pages removed",
                fpi->file_nr, fpi->name, (unsigned long long)fpi->checkpoint_seq, known.str,
                (unsigned long long)seq, actual.str, (unsigned long long)removed);
    // Another caller has already found a different archive and taken the name from this index. The
    // lookup goes by fpi->name, so it must come before the put, which may free the index and the
    // name with it.
    if (!(fpi->flags & AR_FPI_NAMED)) {
        ar_file_page_index *cur = get_by_name_locked(cache, fpi->name);
        evl_log(EVL_LOG_INFO, "ar#%u: file_id was replaced by #%u for '%s'", fpi->file_nr, cur->file_nr,
                fpi->name);
        // A new index inherits the old uuid, so the comparison further down still tells an updated
        // archive from a replaced one. The recursive call for a used index goes no deeper, because
        // cur is named and skips this branch.
        bool fresh = uuid_is_zero(cur->uuid) && cur->checkpoint_seq == 0;
        if (fresh)
            memcpy(cur->uuid, fpi->uuid, 16);
        fpi_put_locked(cache, fpi);
        // An index that was checked before holds pages of its own: check them.
        if (!fresh)
            return invalidate_locked(cache, cur, seq, uuid);
        fpi = cur;
    }
    // Same archive at a later state: the stale pages are gone, so the index stays and just records
    // the new sequence.
    if (memcmp(fpi->uuid, uuid, 16) == 0) {
        fpi->checkpoint_seq = seq;
        return fpi;
    }
    // Another archive under the same name.
    cache->files.by_name.erase(std::string_view(fpi->name));
    // Clearing the flag has two effects later: the last put frees this index instead of parking
    // it, and that free leaves the map entry alone, which by then belongs to the new index. Other
    // holders may keep using the old one until then.
    fpi->flags &= ~AR_FPI_NAMED;
    ar_file_page_index *fresh = get_by_name_locked(cache, fpi->name);
    memcpy(fresh->uuid, uuid, 16);
    fresh->checkpoint_seq = seq;
    evl_log(EVL_LOG_INFO, "ar#%u: set new file_id #%u for '%s'", fpi->file_nr, fresh->file_nr, fpi->name);
    fpi_put_locked(cache, fpi);
    return fresh;
}

// ---- The process-wide cache -----------------------------------------------------------

std::mutex g_cache_lock;
std::atomic<ar_page_cache *> g_cache{nullptr};

}  // namespace

// ---- Offset map ---------------------------------------------------------------------------

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

void *ar_huge_alloc(size_t bytes) {
    if (bytes < kHugePage)
        return ::operator new(bytes);
    // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up:
    // 3 MiB becomes 4 MiB, while 2 MiB stays as it is.
    size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *p = std::aligned_alloc(kHugePage, len);
    if (!p)
        throw std::bad_alloc();
    // Without huge pages the memory still serves, in small pages.
    madvise(p, len, MADV_HUGEPAGE);
    return p;
}

// The size picks the matching deallocator, so it must be the same value that was passed to
// ar_huge_alloc.
void ar_huge_free(void *p, size_t bytes) {
    if (bytes < kHugePage)
        ::operator delete(p);
    else
        std::free(p);
}

size_t ar_page_offset_map::home(uint64_t offset) const {
    // Rotates the offset right by the page shift, so neighbouring pages get neighbouring keys and
    // an unaligned offset keeps its low bits, now at the top. The product's highest bits become
    // the slot: with 16 slots shift_ is 60, which leaves four bits, 0 to 15.
    uint64_t key = offset >> AR_PAGE_SHIFT | offset << (64 - AR_PAGE_SHIFT);
    return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

ar_page *ar_page_offset_map::find(uint64_t offset) const {
    // Also covers the table before its first insert, where there are no slots and the mask would
    // be meaningless. Otherwise the probe is sure to end, since insert keeps at least half of the
    // slots empty.
    if (size_ == 0)
        return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = home(offset);; i = (i + 1) & mask) {
        const slot &s = slots_[i];
        if (!s.page)
            return nullptr;
        if (s.offset == offset)
            return s.page;
    }
}

void ar_page_offset_map::prefetch(uint64_t offset) const {
    // Runs without the cache mutex, so the two hints may be stale or come from different tables.
    // That costs only a useless prefetch: the address is computed but not read, and prefetching a
    // bad address does not fault. The shift test avoids an undefined shift by 64 or more.
    uintptr_t base = hint_base_.load(std::memory_order_relaxed);
    unsigned shift = hint_shift_.load(std::memory_order_relaxed);
    if (!base || shift >= 64)
        return;
    uint64_t key = offset >> AR_PAGE_SHIFT | offset << (64 - AR_PAGE_SHIFT);
    uintptr_t at = base + uintptr_t((key * 0x9E3779B97F4A7C15ull) >> shift) * sizeof(slot);
    __builtin_prefetch(reinterpret_cast<const void *>(at));
}

// The capacity must be a power of two, because the mask and the shift are both derived from it.
// Entries are placed again without a duplicate check, as their offsets already differed in the old
// table.
void ar_page_offset_map::rehash(size_t capacity) {
    std::vector<slot, ar_huge_allocator<slot>> old;
    old.swap(slots_);
    slots_.assign(capacity, slot{0, nullptr});
    shift_ = unsigned(64 - std::countr_zero(capacity));
    hint_base_.store(uintptr_t(slots_.data()), std::memory_order_relaxed);
    hint_shift_.store(shift_, std::memory_order_relaxed);
    size_t mask = capacity - 1;
    for (const slot &s : old) {
        if (!s.page)
            continue;
        size_t i = home(s.offset);
        while (slots_[i].page)
            i = (i + 1) & mask;
        slots_[i] = s;
    }
}

bool ar_page_offset_map::insert(uint64_t offset, ar_page *page) {
    // Keeps the table at most half full: 16 slots take 8 entries, and the ninth (9 * 2 > 16)
    // doubles them to 32. This comes before the duplicate check, so even a refused insert can
    // enlarge the table and move the slots.
    if ((size_ + 1) * 2 > slots_.size())
        rehash(std::max<size_t>(16, slots_.size() * 2));
    size_t mask = slots_.size() - 1;
    size_t i = home(offset);
    for (; slots_[i].page; i = (i + 1) & mask)
        if (slots_[i].offset == offset)
            return false;
    slots_[i] = {offset, page};
    size_++;
    // in_range may step from page to page only while this count is zero, so erase has to mirror it
    // exactly.
    if (offset % AR_PAGE_SIZE)
        unaligned_++;
    return true;
}

void ar_page_offset_map::erase(uint64_t offset, const ar_page *page) {
    if (size_ == 0)
        return;
    size_t mask = slots_.size() - 1;
    size_t i = home(offset);
    for (; slots_[i].page; i = (i + 1) & mask)
        if (slots_[i].offset == offset)
            break;
    // Leaves the entry alone when the offset now belongs to another page. The null test covers a
    // null argument meeting an empty slot, which would otherwise compare equal.
    if (slots_[i].page != page || !page)
        return;
    slots_[i].page = nullptr;
    size_--;
    if (offset % AR_PAGE_SIZE)
        unaligned_--;
    // Backward shift: move later entries of the run into the hole unless
    // their home lies cyclically in (hole, position].
    for (size_t j = (i + 1) & mask; slots_[j].page; j = (j + 1) & mask) {
        size_t k = home(slots_[j].offset);
        // The second case handles a run that wraps round the table's end. With 16 slots, hole 14
        // and position 1, an entry with home 15 stays, as its probe starts behind the hole; one
        // with home 13 would stop at the hole and is moved into it.
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays)
            continue;
        slots_[i] = slots_[j];
        slots_[j].page = nullptr;
        i = j;
    }
    // Halves the table once it is less than an eighth full: 128 slots shrink to 64 at 15 entries
    // but not at 16. The result is still under a quarter full, so the next insert does not make it
    // grow again.
    if (slots_.size() > 64 && size_ * 8 < slots_.size())
        rehash(slots_.size() / 2);
}

ar_page *ar_page_offset_map::any() const {
    for (const slot &s : slots_)
        if (s.page)
            return s.page;
    return nullptr;
}

// Collects the pages in the half-open range [from, to) in ascending offset order, whichever way
// they are found. The result is a copy, so callers can invalidate pages while walking it.
std::vector<ar_page *> ar_page_offset_map::in_range(uint64_t from, uint64_t to) const {
    std::vector<ar_page *> out;
    if (size_ == 0 || from >= to)
        return out;
    uint64_t first = (from + AR_PAGE_SIZE - 1) & ~uint64_t(AR_PAGE_SIZE - 1);
    // Looking up each aligned offset pays off when the range spans no more pages than the map
    // holds, and is complete only without unaligned entries. The test on first catches a round-up
    // that wrapped past the top of the 64-bit range; the same test in the loop stops a step that
    // wraps.
    bool probe = unaligned_ == 0 && first >= from && (to - from) / AR_PAGE_SIZE <= size_;
    if (probe) {
        for (uint64_t off = first; off < to && off >= first; off += AR_PAGE_SIZE)
            if (ar_page *p = find(off))
                out.push_back(p);
        return out;
    }
    std::vector<const slot *> hits;
    for (const slot &s : slots_)
        if (s.page && s.offset >= from && s.offset < to)
            hits.push_back(&s);
    std::sort(hits.begin(), hits.end(), [](const slot *a, const slot *b) { return a->offset < b->offset; });
    out.reserve(hits.size());
    for (const slot *s : hits)
        out.push_back(s->page);
    return out;
}

// ---- Pages: internal ---------------------------------------------------------------------

ar_page_cache *ar_page_cache_of(const ar_page *page) {
    // A page without a pool belongs to the process-wide cache, which this call creates if there is
    // none yet.
    return page->pool ? page->pool->cache : ar_get_global_page_cache();
}

void page_free_priv(ar_page_cache *cache, ar_page *page) {
    // Private bytes count towards the cache only while the page is in an LRU state, so for a page
    // in use or decommitted the size is cleared without touching the sum.
    bool charged = page->cache_link.is_linked() && on_lru(ar_page_state(page));
    if (page->priv || page->free_hook) {
        // The page is unreferenced: nobody may hold its mutex.
        if (!evl_co_mutex_trylock(&page->priv_lock))
            evl_bug("private data of page %p freed while its mutex is held", static_cast<void *>(page));
        if (page->free_hook)
            page->free_hook(page);
        // Cleared once it has run, so a second call on the same page does not run the hook again.
        page->free_hook = nullptr;
        page->priv = nullptr;
        evl_co_mutex_unlock(&page->priv_lock);
    }
    if (charged)
        cache->priv_bytes -= page->priv_size;
    page->priv_size = 0;
}

// Takes an unreferenced page out of its list, the counters and its index, but does not release it:
// the page then belongs to the caller, who frees or reuses it.
void ar_page_cache_remove_locked(ar_page_cache *cache, ar_page *page) {
    evl_assert(page->refcnt.load(std::memory_order_relaxed) == 0);
    evl_assert(!(page->flags & (AR_PAGE_READING | AR_PAGE_WRITING)));
    uint8_t s = ar_page_state(page);
    evl_assert(on_lru(s) || s == AR_PAGE_DECOMMITTED);
    list_del(cache, page);
    if (on_lru(s)) {
        bump(cache->lru_bytes, -lru_weight(page));
        cache->priv_bytes -= page->priv_size;
    }
    bump(cache->known, -1);
    offs_index_del(page);
    if (page->flags & AR_PAGE_ERR_COUNTED) {
        page->flags &= uint8_t(~AR_PAGE_ERR_COUNTED);
        cache->errors--;
    }
}

void ar_page_cache_invalidate_page_locked(ar_page_cache *cache, ar_page *page) {
    // A referenced page can only be detached here. Its last put then finds AR_PAGE_INDEXED gone
    // and releases it instead of putting it back on a list. An unreferenced page is freed at once,
    // so the pointer is dead after the call.
    if (page->refcnt.load(std::memory_order_relaxed) == 0 && ar_page_state(page) != AR_PAGE_IN_USE) {
        evl_assert(page->cache_link.is_linked() && !(page->flags & AR_PAGE_WRITING));
        cache_free_page(cache, page);
    } else {
        offs_index_del(page);
    }
}

ar_page *ar_page_cache_take_decommitted_locked(ar_page_cache *cache) {
    if (cache->decommitted_list.empty())
        return nullptr;
    // The back is the page decommitted longest ago. Removing it also drops its index entry, so a
    // later lookup of its offset misses.
    ar_page *page = &cache->decommitted_list.back();
    evl_assert(ar_page_state(page) == AR_PAGE_DECOMMITTED);
    ar_page_cache_remove_locked(cache, page);
    return page;
}

void ar_page_cache_add_lru_locked(ar_page_cache *cache, ar_page *page) {
    uint8_t s = ar_page_state(page);
    // I/O was never started on such a page, so it is in no counter or list that would need
    // undoing.
    if (s == AR_PAGE_NEW) {
        ar_page_release_locked(cache, page);
        return;
    }
    evl_assert(s == AR_PAGE_IN_USE);
    // Covers both a read that lost the race for its offset and a page invalidated while in use.
    // Nobody can look it up again, so caching it would be pointless.
    if (!(page->flags & AR_PAGE_INDEXED)) {
        list_del(cache, page);
        bump(cache->known, -1);
        ar_page_release_locked(cache, page);
        return;
    }
    if (page->priv && page->free_hook && get_page_type(page) == AR_PAGE_TYPE_DATA)
        ar_page_strip_data_locked(cache, page);
    // Types below AR_PAGE_TYPE_FIRST_DATA go to the active list and outlive the rest, because
    // reclaim takes pages from the inactive list alone.
    uint8_t to = get_page_type(page) < AR_PAGE_TYPE_FIRST_DATA ? AR_PAGE_ACTIVE : AR_PAGE_INACTIVE;
    if (to == AR_PAGE_ACTIVE && page->cache_link.is_linked()) {
        // Revived from the active list and still in its place there.
        state_in_place(cache, page, AR_PAGE_ACTIVE);
        // The hit bit records the use in place of a move to the front, sparing the relinking.
        // Testing it first avoids an atomic write when it is already set.
        if (!(page->flags.load(std::memory_order_relaxed) & AR_PAGE_LRU_HIT))
            page->flags |= AR_PAGE_LRU_HIT;
    } else {
        list_del(cache, page);
        list_add(cache, page, to);
    }
    // Charges the page again, undoing what ar_page_cache_lookup took off. The shrink that follows
    // may evict this very page, so it must not be touched after the call.
    bump(cache->lru_bytes, lru_weight(page));
    cache->priv_bytes += page->priv_size;
    ar_page_cache_shrink_locked(cache);
}

void balance_active_inactive(ar_page_cache *cache, uint32_t n) {
    // Acts once the active pages are at least four times the inactive ones: 400 to 100 starts it,
    // 400 to 101 does not. The product is taken in 64 bits so that it cannot overflow.
    if (cache->active < uint64_t(cache->inactive) * 4)
        return;
    ar_page_list &l = cache->active_list;
    // The cap on pages seen, 64 for a batch of 16, bounds the time under the mutex when the tail
    // is full of recently hit pages.
    for (uint32_t moved = 0, seen = 0; moved < n && seen < 4 * n && !l.empty(); seen++) {
        ar_page *page = &l.back();
        // The page is already counted as locked, so unlinking it changes no counter. Its put then
        // finds it unlinked and takes the list_add path.
        if (ar_page_state(page) == AR_PAGE_IN_USE) {
            l.pop_back();  // revived: its put links it at the head
        } else if (page->flags & AR_PAGE_LRU_HIT) {
            // Second chance: the page goes back to the front without its bit, and is demoted the
            // next time it reaches the tail unless it was hit again meanwhile.
            page->flags &= uint8_t(~AR_PAGE_LRU_HIT);
            l.pop_back();
            l.push_front(*page);
        } else {
            list_del(cache, page);
            list_add(cache, page, AR_PAGE_INACTIVE);
            moved++;
        }
    }
}

// Takes the longest unused pages first. Index nodes with a buffer are decommitted and stay
// findable; other pages are freed outright, as all are when decommit_limit is 0. Either way the
// page leaves the inactive list, so the loop advances.
void ar_page_cache_shrink_inactive(ar_page_cache *cache, uint32_t n) {
    for (uint32_t i = 0; i < n && !cache->inactive_list.empty(); i++) {
        ar_page *page = &cache->inactive_list.back();
        uint8_t type = page->type.load(std::memory_order_relaxed);
        bool index_node = type == AR_PAGE_TYPE_LSM_LEAF || type == AR_PAGE_TYPE_LSM_DIR;
        if (page->buf && index_node && cache->decommit_limit != 0)
            cache_decommit_page(cache, page);
        else
            cache_free_page(cache, page);
    }
}

void ar_page_cache_shrink_locked(ar_page_cache *cache) {
    // Signed arithmetic, since priv_bytes may be negative. The loop also stops when nothing
    // evictable is left, so pages in use or outside charges can keep the cache above its limit. A
    // round that merely clears hit bits moves nothing, but later rounds then can.
    while (int64_t(cache->lru_bytes) + cache->priv_bytes > int64_t(cache->size_limit) &&
           (cache->active || cache->inactive)) {
        balance_active_inactive(cache, kBalanceBatch);
        ar_page_cache_shrink_inactive(cache, kReclaimBatch);
    }
}

// ---- Pages ---------------------------------------------------------------------------------

ar_page *ar_page_cache_lookup(ar_file_page_index *fpi, uint64_t offset) {
    ar_page_cache *cache = fpi->cache;
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page *page = fpi->pages.find(offset);
    if (!page)
        return nullptr;
    uint8_t s = ar_page_state(page);
    // This page may still be being read, because ar_page_cache_io_start indexes it before the data
    // arrives. The extra reference keeps it alive while the caller waits on read_done.
    if (s == AR_PAGE_IN_USE) {
        ar_page_get(page);
        return page;
    }
    evl_assert(on_lru(s) || s == AR_PAGE_DECOMMITTED);
    if (s == AR_PAGE_DECOMMITTED) {
        // If the buffer cannot be brought back, the caller sees an ordinary miss; no list or
        // counter has been changed here yet.
        if (!ar_page_commit(page))
            return nullptr;
    } else {
        // A page in use does not count against the size limit; ar_page_cache_add_lru_locked
        // charges it again when it is put.
        bump(cache->lru_bytes, -lru_weight(page));
        cache->priv_bytes -= page->priv_size;
    }
    if (s == AR_PAGE_ACTIVE) {
        // Stays in its place on the active list (see io/page_cache.h).
        state_in_place(cache, page, AR_PAGE_IN_USE);
    } else {
        list_del(cache, page);
        list_add(cache, page, AR_PAGE_IN_USE);
    }
    page->refcnt.store(1, std::memory_order_relaxed);
    return page;
}

// Takes no reference, so the answer may be out of date as soon as the mutex is released. A
// decommitted page also counts as present.
bool ar_page_cache_probe(ar_file_page_index *fpi, uint64_t offset) {
    std::lock_guard<std::mutex> g(fpi->cache->lock);
    return fpi->pages.find(offset) != nullptr;
}

void ar_page_cache_prefetch(ar_file_page_index *fpi, uint64_t offset, int step) {
    // Step 0 touches only the hash slot and needs no mutex. Any other step looks the page up under
    // the mutex and fetches its fields, which goes faster if the slot was requested a little
    // earlier.
    if (step == 0) {
        fpi->pages.prefetch(offset);
        return;
    }
    std::lock_guard<std::mutex> g(fpi->cache->lock);
    if (const ar_page *page = fpi->pages.find(offset)) {
        __builtin_prefetch(page, 1);
        __builtin_prefetch(&page->buf);
        __builtin_prefetch(&page->priv_lock, 1);
        __builtin_prefetch(&page->priv);
        __builtin_prefetch(&page->read_done, 1);
    }
}

void ar_page_cache_io_start(ar_page *page, bool write) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    evl_assert(ar_page_state(page) == AR_PAGE_NEW && page->offset != AR_PAGE_NO_OFFSET);
    evl_assert(!page->cache_link.is_linked() && !(page->flags & (AR_PAGE_READING | AR_PAGE_WRITING)));
    // The low four bits hold the current state and the high four the previous one, so both are set
    // in a single store.
    page->state.store(uint8_t((write ? AR_PAGE_NEW : AR_PAGE_PREV_READ) << 4 | AR_PAGE_IN_USE),
                      std::memory_order_relaxed);
    bump(cache->locked, 1);
    bump(cache->known, 1);
    if (write) {
        bump(cache->writing, 1);
        page->flags |= AR_PAGE_WRITING;
    } else {
        bump(cache->reading, 1);
        // Reset before the page is indexed and under the same mutex, so whoever finds it waits for
        // this read and does not see an earlier signal.
        evl_co_event_reset(&page->read_done);
        page->flags |= AR_PAGE_READING;
    }
    // Comes last, because indexing checks AR_PAGE_WRITING to choose between replacing the existing
    // page and leaving this one unindexed.
    if (page->fpi)
        offs_index_add(cache, page);
}

void ar_page_cache_io_done(ar_page *page) {
    ar_page_cache *cache = ar_page_cache_of(page);
    bool was_read;
    {
        std::lock_guard<std::mutex> g(cache->lock);
        uint8_t io = page->flags & (AR_PAGE_READING | AR_PAGE_WRITING);
        evl_assert(ar_page_state(page) == AR_PAGE_IN_USE && page->refcnt.load(std::memory_order_relaxed) > 0);
        evl_assert(io == AR_PAGE_READING || io == AR_PAGE_WRITING);
        // Remembered in a local because the flag is cleared below, while the signal is sent after
        // the mutex is released. Woken waiters can then take the mutex at once, and the caller's
        // reference keeps the page alive meanwhile.
        was_read = io == AR_PAGE_READING;
        bump(was_read ? cache->reading : cache->writing, -1);
        page->flags &= uint8_t(~(AR_PAGE_READING | AR_PAGE_WRITING));
    }
    if (was_read)
        evl_co_event_signal(&page->read_done);
}

void ar_page_cache_add_lru(ar_page *page) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_cache_add_lru_locked(cache, page);
}

void ar_page_cache_remove(ar_page *page) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_cache_remove_locked(cache, page);
}

void ar_page_cache_invalidate_page(ar_page *page) {
    ar_page_cache *cache = ar_page_cache_of(page);
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_cache_invalidate_page_locked(cache, page);
}

uint64_t ar_page_cache_invalidate_page_range(ar_file_page_index *fpi, uint64_t from, uint64_t to) {
    ar_page_cache *cache = fpi->cache;
    std::lock_guard<std::mutex> g(cache->lock);
    std::vector<ar_page *> pages = fpi->pages.in_range(from, to);
    for (ar_page *page : pages)
        ar_page_cache_invalidate_page_locked(cache, page);
    return pages.size();
}

void ar_page_cache_shrink(ar_page_cache *cache) {
    std::lock_guard<std::mutex> g(cache->lock);
    ar_page_cache_shrink_locked(cache);
}

// ---- File page indexes ----------------------------------------------------------------------

void ar_file_map_init(ar_file_map *map) {
    map->next_file_nr = 0;
    map->count = 0;
}

// Destroys the indexes even if references remain: the count is forced to 0 because
// file_page_index_free asserts it. Pointers to any index are invalid afterwards.
void ar_file_map_fini(ar_page_cache *cache) {
    std::lock_guard<std::mutex> g(cache->lock);
    ar_file_map &map = cache->files;
    while (!map.used.empty()) {
        ar_file_page_index *fpi = &map.used.front();
        fpi->refcnt = 0;
        file_page_index_free(cache, fpi);
    }
    while (!map.unused.empty())
        file_page_index_free(cache, &map.unused.front());
    evl_assert(map.unused.empty() && map.by_name.empty());
}

ar_file_page_index *ar_file_page_index_get_by_name(ar_page_cache *cache, const char *name) {
    std::lock_guard<std::mutex> g(cache->lock);
    return get_by_name_locked(cache, name);
}

ar_file_page_index *ar_file_page_index_get(ar_file_page_index *fpi) {
    std::lock_guard<std::mutex> g(fpi->cache->lock);
    evl_assert(fpi->refcnt < 0x7FFFFFFFu);
    fpi->refcnt++;
    return fpi;
}

void ar_file_page_index_put(ar_file_page_index *fpi) {
    if (!fpi)
        return;
    ar_page_cache *cache = fpi->cache;
    std::lock_guard<std::mutex> g(cache->lock);
    fpi_put_locked(cache, fpi);
}

void ar_file_page_index_checkpoint(ar_file_page_index *fpi, uint64_t seq) {
    evl_assert(fpi);
    std::lock_guard<std::mutex> g(fpi->cache->lock);
    // A later ar_file_page_index_invalidate with this sequence and the same uuid then keeps the
    // cached pages.
    fpi->checkpoint_seq = seq;
}

ar_file_page_index *ar_file_page_index_invalidate(ar_file_page_index *fpi, uint64_t seq,
                                                  const uint8_t uuid[16]) {
    ar_page_cache *cache = fpi->cache;
    std::lock_guard<std::mutex> g(cache->lock);
    return invalidate_locked(cache, fpi, seq, uuid);
}

// ---- The cache ------------------------------------------------------------------------------

uint64_t ar_page_cache_default_size_limit(uint64_t phys) { return std::max<uint64_t>(phys / 64, 32ull << 20); }

// Zero turns decommitting off, which ar_page_cache_shrink_inactive and the dump both test for.
// Otherwise the smaller value wins: with 16 GiB of memory and a commit limit of 6 GiB the result
// is 6 GiB.
uint64_t ar_page_cache_default_decommit_limit(uint64_t phys, uint64_t commit) {
    return ar_page_decommit_supported() ? std::min(commit, phys / 2) : 0;
}

void ar_page_cache_init(ar_page_cache *cache) {
    uint64_t phys = evl_phys_memory_size();
    cache->active = cache->inactive = cache->decommitted = cache->locked = 0;
    cache->reading = cache->writing = cache->errors = cache->known = 0;
    cache->lru_bytes = 0;
    cache->priv_bytes = 0;
    // One 64th of physical memory but at least 32 MiB: 16 GiB gives 256 MiB, while 1 GiB would
    // give 16 MiB and is raised to 32.
    cache->size_limit = ar_page_cache_default_size_limit(phys);
    cache->decommit_limit = ar_page_cache_default_decommit_limit(phys, evl_commit_limit());
    cache->invalidate_unused = 1;
    ar_file_map_init(&cache->files);
    ar_mempool_init(&cache->pool, cache);
}

void ar_page_cache_drop_all(ar_page_cache *cache) {
    std::lock_guard<std::mutex> g(cache->lock);
    for (ar_page_list *l : {&cache->active_list, &cache->inactive_list, &cache->decommitted_list})
        while (!l->empty()) {
            ar_page *page = &l->front();
            if (ar_page_state(page) == AR_PAGE_IN_USE)
                l->pop_front();  // revived from the active list: not unreferenced
            else
                cache_free_page(cache, page);
        }
}

void ar_page_cache_free(ar_page_cache *cache) {
    if (!cache)
        return;
    ar_page_cache_dump(EVL_LOG_DEBUG, cache);
    // All pages must have been put and all I/O finished before the cache is torn down. The later
    // check on priv_bytes likewise demands that bytes charged through ar_page_cache_account were
    // given back.
    evl_assert(cache->locked == 0 && cache->reading == 0 && cache->writing == 0);
    ar_page_cache_drop_all(cache);
    evl_assert(cache->priv_bytes == 0);
    {
        // The scope ends the lock before ar_file_map_fini, which takes the same non-recursive
        // mutex itself.
        std::lock_guard<std::mutex> g(cache->lock);
        ar_mempool_fini(&cache->pool);
    }
    ar_file_map_fini(cache);
}

// Callers need not hold the mutex, which is why priv_bytes is changed with atomic additions
// throughout: the load and store in bump could lose an update made here. Nothing is evicted now;
// the new sum takes effect at the next shrink.
extern "C" ZEPX_API void ar_page_cache_account(ar_page_cache *cache, int64_t bytes) {
    if (cache)
        cache->priv_bytes += bytes;
}

extern "C" ZEPX_API void ar_page_cache_dump(int level, ar_page_cache *cache) {
    if (!cache || !evl_log_lvl(level))
        return;
    evl_log(level, "archive cache: size=%lluMB decommit_limit=%lluMB free_unused=%s",
            (unsigned long long)mib(cache->size_limit), (unsigned long long)mib(cache->decommit_limit),
            cache->invalidate_unused ? "yes" : "no");
    // Read one by one without the mutex, so under load the figures may not add up exactly.
    uint32_t active = cache->active, inactive = cache->inactive, decommitted = cache->decommitted;
    uint32_t locked = cache->locked, reading = cache->reading, writing = cache->writing;
    uint32_t errors = cache->errors, known = cache->known;
    uint64_t priv = uint64_t(std::max<int64_t>(cache->priv_bytes, 0));
    if (known || priv)
        evl_log(level,
                "archive cache:  total (%d/%lluMB) == active (%d/%dMB) + inactive (%d/%dMB) + decommit "
                "(%d/%dMB) + locked (%d/%dMB) + priv (%lluMB) <= limit (%lluMB)",
                int(known), (unsigned long long)mib(cache->lru_bytes), int(active), int(pages_mib(active)),
                int(inactive), int(pages_mib(inactive)), int(decommitted), int(pages_mib(decommitted)),
                int(locked), int(pages_mib(locked)), (unsigned long long)mib(priv),
                (unsigned long long)mib(cache->size_limit));
    if (locked || reading || writing || errors) {
        // The clamp matters because the counters may be read at different moments: locked 3 with 2
        // reads and 2 writes yields 0 user pages instead of wrapping round.
        uint32_t user = locked - std::min(locked, reading + writing);
        evl_log(level,
                "archive cache: locked (%d/%dMB) == user (%d/%dMB) + rd (%d/%dMB) + wr (%d/%dMB), error (%d/%dMB)",
                int(locked), int(pages_mib(locked)), int(user), int(pages_mib(user)), int(reading),
                int(pages_mib(reading)), int(writing), int(pages_mib(writing)), int(errors), int(pages_mib(errors)));
    }
    uint32_t pool_free = cache->pool.free_pages, pool_reset = cache->pool.reset_pages;
    if (pool_free || pool_reset)
        evl_log(level, "archive cache: pool free (%d/%dMB) decommitted (%d/%dMB)", int(pool_free),
                int(pages_mib(pool_free)), int(pool_reset), int(pages_mib(pool_reset)));
    if (cache->decommit_limit) {
        unsigned long long rec = cache->pool.recommitted, lost = cache->pool.lost;
        evl_log(level, "archive cache: recommitted (%llu/%lluMB) lost (%llu/%lluMB) limit %lluMB", rec, rec / 256,
                lost, lost / 256, (unsigned long long)mib(cache->decommit_limit));
    } else {
        evl_log(level, "archive cache: page decommit not supported");
    }
}

extern "C" ZEPX_API ar_page_cache *ar_get_global_page_cache(void) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the initialised cache and skips the lock. The second load, under the lock, keeps two
    // first callers from each creating one.
    ar_page_cache *cache = g_cache.load(std::memory_order_acquire);
    if (cache)
        return cache;
    std::lock_guard<std::mutex> g(g_cache_lock);
    cache = g_cache.load(std::memory_order_relaxed);
    if (!cache) {
        cache = new ar_page_cache;
        ar_page_cache_init(cache);
        g_cache.store(cache, std::memory_order_release);
    }
    return cache;
}

// Creates the cache if needed and sets the new limit without evicting anything; a lower limit
// takes effect at the next put or ar_page_cache_shrink.
extern "C" ZEPX_API void ar_set_global_page_cache_limit(uint64_t bytes) {
    ar_get_global_page_cache()->size_limit = bytes;
}

// Requires that no page is still in use, as ar_page_cache_free asserts. Pointers obtained earlier
// are invalid afterwards, and the next ar_get_global_page_cache builds a new cache with default
// limits.
extern "C" ZEPX_API void ar_reset_global_page_cache(void) {
    std::lock_guard<std::mutex> g(g_cache_lock);
    ar_page_cache *cache = g_cache.exchange(nullptr, std::memory_order_acq_rel);
    if (!cache)
        return;
    ar_page_cache_free(cache);
    delete cache;
}
