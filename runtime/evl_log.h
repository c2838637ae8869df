// Logging and fatal checks.
//
// One process-wide sink receives every line; levels are numeric: 0 error,
// 1 warning, 2 information, 4, 7, 8 and 9 progressively finer debug output.
// A line is emitted when its level is at or below the current maximum level
// (evl_log_set_level, default 2). Tests install a capture sink that sees
// every line whatever the level. Safe from any thread.
#pragma once

#include <zepx/evl.h>

#include <cstdarg>
#include <functional>
#include <string>

enum evl_log_level : int {
    EVL_LOG_ERR = 0,
    EVL_LOG_WARN = 1,
    EVL_LOG_INFO = 2,
    EVL_LOG_DEBUG = 4,
    EVL_LOG_DEBUG7 = 7,
    EVL_LOG_DEBUG8 = 8,
    EVL_LOG_DEBUG9 = 9,
};

// Logs one line (a trailing newline is added when missing).
void evl_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void evl_vlog(int level, const char *fmt, va_list ap);

// True when a line of `level` would be emitted (or a capture sink is set):
// lets callers skip building expensive lines.
bool evl_log_lvl(int level);

// Logs "<text>: <strerror(errno_value)> (errno=%d)" at `level`.
void evl_log_syserror(int level, int errno_value, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Logs a line prefixed with the calling coroutine's log id ("[id] ") when it
// has one (see evl_co_ctx_id).
void evl_co_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Capture sink for tests: every line with its level goes to `sink` instead of
// stderr while it is installed. Passing an empty function restores stderr.
using evl_log_sink = std::function<void(int level, const std::string &line)>;
void evl_log_set_sink(evl_log_sink sink);
int evl_log_get_level();

// Fatal invariant checks: print "BUG at file:line func(): message" and abort.
[[noreturn]] void evl_bug_at(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define evl_bug(...) evl_bug_at(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define evl_fatal(...) evl_bug_at(__FILE__, __LINE__, __func__, __VA_ARGS__)
// Checks an invariant: aborts naming file, function and line when `cond` is false.
#define evl_assert(cond)                                                       \
    do {                                                                       \
        if (__builtin_expect(!(cond), 0))                                      \
            evl_bug_at(__FILE__, __LINE__, __func__, "assertion failed: %s", #cond); \
    } while (0)
