// Tagged allocation with per-account counters.
//
// Each block starts with a 16-byte header (so the caller's bytes keep
// malloc's 16-byte alignment) holding the block's account and its size. A
// block stays charged to the account of the site that allocated it, through
// reallocations too; __evl_alloc_account only moves counter values between
// accounts, so a module that hands memory over moves the charge there and
// back before the block is freed.
//
// Accounts are created on first use and live for the whole process; a
// thread-local cache maps (name pointer, line) to the account so that the
// registry's mutex is only taken the first time a thread meets a site.

#include "runtime/evl_alloc.h"

#include "runtime/evl_log.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct alloc_account {
    std::string name;
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> blocks{0};
};

struct alignas(16) block_header {
    alloc_account *account;
    size_t size;
};
static_assert(sizeof(block_header) == 16, "the header keeps 16-byte alignment of the caller's bytes");

struct account_registry {
    std::mutex lock;
    std::map<std::string, alloc_account *, std::less<>> accounts;
};

// Never destroyed: blocks are freed from static destructors too.
account_registry &registry() {
    static account_registry *r = new account_registry;
    return *r;
}

std::atomic<int64_t> g_total_bytes{0};
std::atomic<int64_t> g_total_blocks{0};

alloc_account *account_by_name(std::string_view name) {
    account_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.accounts.find(name);
    if (it != r.accounts.end())
        return it->second;
    auto *a = new alloc_account;
    a->name = std::string(name);
    r.accounts.emplace(a->name, a);
    return a;
}

// Line value of cache entries that stand for a named account.
constexpr int kNamedAccount = INT_MIN;

struct site_cache_entry {
    const char *file;
    int line;
    alloc_account *account;
};
constexpr unsigned kSiteCacheSize = 128;
thread_local site_cache_entry t_site_cache[kSiteCacheSize];

// The account of a site ("basename:line") or, with kNamedAccount, of a name.
alloc_account *site_account(const char *file, int line) {
    size_t h = (reinterpret_cast<uintptr_t>(file) >> 3) * 31 + unsigned(line);
    site_cache_entry &e = t_site_cache[(h ^ (h >> 7)) % kSiteCacheSize];
    if (e.file == file && e.line == line && e.account)
        return e.account;
    alloc_account *a;
    if (line == kNamedAccount) {
        a = account_by_name(file);
    } else {
        const char *base = strrchr(file, '/');
        base = base ? base + 1 : file;
        char tag[256];
        snprintf(tag, sizeof(tag), "%s:%d", base, line);
        a = account_by_name(tag);
    }
    e = {file, line, a};
    return a;
}

inline block_header *header_of(const void *ptr) {
    return const_cast<block_header *>(static_cast<const block_header *>(ptr) - 1);
}

inline void charge(alloc_account *a, int64_t bytes, int64_t blocks) {
    a->bytes.fetch_add(bytes, std::memory_order_relaxed);
    g_total_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (blocks) {
        a->blocks.fetch_add(blocks, std::memory_order_relaxed);
        g_total_blocks.fetch_add(blocks, std::memory_order_relaxed);
    }
}

size_t total_size(size_t size, const char *file, int line) {
    if (size > SIZE_MAX - sizeof(block_header))
        evl_bug_at(file, line, "evl_malloc", "allocation of %zu bytes overflows", size);
    return size + sizeof(block_header);
}

void *finish_block(void *raw, size_t size, const char *file, int line) {
    if (!raw)
        evl_bug_at(file, line, "evl_malloc", "out of memory allocating %zu bytes", size);
    auto *h = static_cast<block_header *>(raw);
    h->account = site_account(file, line);
    h->size = size;
    charge(h->account, int64_t(size), 1);
    return h + 1;
}

}  // namespace

void *__evl_malloc(size_t size, const char *file, int line) {
    return finish_block(malloc(total_size(size, file, line)), size, file, line);
}

void *__evl_zmalloc(size_t size, const char *file, int line) {
    return finish_block(calloc(1, total_size(size, file, line)), size, file, line);
}

// A NULL block allocates; size 0 keeps a valid empty block (never NULL).
void *__evl_realloc(void *ptr, size_t size, const char *file, int line) {
    if (!ptr)
        return __evl_malloc(size, file, line);
    block_header *h = header_of(ptr);
    alloc_account *a = h->account;
    size_t old = h->size;
    auto *n = static_cast<block_header *>(realloc(h, total_size(size, file, line)));
    if (!n)
        evl_bug_at(file, line, "evl_realloc", "out of memory reallocating %zu bytes", size);
    n->size = size;
    charge(a, int64_t(size) - int64_t(old), 0);
    return n + 1;
}

void __evl_free(void *ptr) {
    if (!ptr)
        return;
    block_header *h = header_of(ptr);
    charge(h->account, -int64_t(h->size), -1);
    free(h);
}

char *__evl_strdup(const char *s, const char *file, int line) {
    size_t n = strlen(s);
    auto *p = static_cast<char *>(__evl_malloc(n + 1, file, line));
    memcpy(p, s, n + 1);
    return p;
}

char *__evl_strndup(const char *s, size_t n, const char *file, int line) {
    n = strnlen(s, n);
    auto *p = static_cast<char *>(__evl_malloc(n + 1, file, line));
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

char *__evl_vasprintf(const char *file, int line, const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        evl_bug_at(file, line, "evl_asprintf", "bad format \"%s\"", fmt);
    auto *p = static_cast<char *>(__evl_malloc(size_t(n) + 1, file, line));
    vsnprintf(p, size_t(n) + 1, fmt, ap);
    return p;
}

char *__evl_asprintf(const char *file, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *p = __evl_vasprintf(file, line, fmt, ap);
    va_end(ap);
    return p;
}

size_t evl_alloc_size(const void *ptr) { return ptr ? header_of(ptr)->size : 0; }

// Both names are required (a NULL name is a bug): the charge of a block is
// not looked up from here, only moved between the two named accounts. The
// names must have static storage; they are cached by address.
void __evl_alloc_account(const char *from, const char *to, int64_t bytes) {
    if (!from || !to)
        evl_bug("__evl_alloc_account: NULL account name (from=%s, to=%s)", from ? from : "NULL",
                to ? to : "NULL");
    if (from == to || bytes == 0)
        return;
    site_account(from, kNamedAccount)->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    site_account(to, kNamedAccount)->bytes.fetch_add(bytes, std::memory_order_relaxed);
}

int64_t evl_alloc_account_bytes(const char *account) {
    account_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.accounts.find(std::string_view(account));
    return it == r.accounts.end() ? 0 : it->second->bytes.load(std::memory_order_relaxed);
}

int64_t evl_alloc_total_bytes() { return g_total_bytes.load(std::memory_order_relaxed); }

int64_t evl_alloc_total_blocks() { return g_total_blocks.load(std::memory_order_relaxed); }

std::vector<evl_alloc_account_info> evl_alloc_accounts() {
    account_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<evl_alloc_account_info> out;
    out.reserve(r.accounts.size());
    for (const auto &[name, a] : r.accounts)
        out.push_back({name, a->bytes.load(std::memory_order_relaxed), a->blocks.load(std::memory_order_relaxed)});
    return out;
}

int evl_snprintf(char *buf, size_t size, const char *fmt, ...) {
    if (size == 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    return size_t(n) < size ? n : int(size - 1);
}
