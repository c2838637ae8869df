// Allocation tagged with its site, with per-account byte counters.
//
// Every allocation is charged to an account (by default the account of its
// site tag "file:line"); __evl_alloc_account moves bytes between accounts so
// that memory handed from one module to another is charged where it lives.
// Counters are atomics: safe from any thread. Allocation failure is fatal
// (evl_bug) except where a function says otherwise.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void *__evl_malloc(size_t size, const char *file, int line);
void *__evl_zmalloc(size_t size, const char *file, int line);
void *__evl_realloc(void *ptr, size_t size, const char *file, int line);
void __evl_free(void *ptr);
char *__evl_strdup(const char *s, const char *file, int line);
char *__evl_strndup(const char *s, size_t n, const char *file, int line);
char *__evl_asprintf(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
char *__evl_vasprintf(const char *file, int line, const char *fmt, va_list ap);

// The usable size of a block from these functions.
size_t evl_alloc_size(const void *ptr);

// Moves `bytes` of charge from account `from` to account `to`. Accounts are
// named by strings with static storage (a site tag or a module's own name);
// NULL names are a programming error.
void __evl_alloc_account(const char *from, const char *to, int64_t bytes);

// Bytes and blocks currently charged to an account (site tag "file:line" or
// a name passed to __evl_alloc_account); 0 for an unknown account.
int64_t evl_alloc_account_bytes(const char *account);
// Total live bytes and blocks over all accounts.
int64_t evl_alloc_total_bytes();
int64_t evl_alloc_total_blocks();

struct evl_alloc_account_info {
    std::string name;
    int64_t bytes;
    int64_t blocks;
};
std::vector<evl_alloc_account_info> evl_alloc_accounts();

// snprintf that always terminates and returns the length written (clipped
// to size - 1), never more than the buffer holds.
int evl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#define evl_malloc(size) __evl_malloc((size), __FILE__, __LINE__)
#define evl_zmalloc(size) __evl_zmalloc((size), __FILE__, __LINE__)
#define evl_realloc(ptr, size) __evl_realloc((ptr), (size), __FILE__, __LINE__)
#define evl_free(ptr) __evl_free(ptr)
#define evl_strdup(s) __evl_strdup((s), __FILE__, __LINE__)
#define evl_strndup(s, n) __evl_strndup((s), (n), __FILE__, __LINE__)
#define evl_asprintf(...) __evl_asprintf(__FILE__, __LINE__, __VA_ARGS__)
