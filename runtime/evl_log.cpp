// Logging to stderr or a capture sink, and the fatal check.
//
// One recursive mutex serialises emission so that lines never interleave and
// a sink may itself log or replace the sink. The level is an atomic read
// without the lock on the fast path.

#include "runtime/evl_log.h"

#include "runtime/evl_co.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

std::atomic<int> g_level{EVL_LOG_INFO};
std::atomic<bool> g_have_sink{false};

struct log_state {
    std::recursive_mutex lock;
    std::shared_ptr<const evl_log_sink> sink;
};

// Never destroyed: lines may be logged from static destructors.
log_state &state() {
    static log_state *s = new log_state;
    return *s;
}

void write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

const char *level_tag(int level, char *buf, size_t size) {
    switch (level) {
    case EVL_LOG_ERR:
        return "E";
    case EVL_LOG_WARN:
        return "W";
    case EVL_LOG_INFO:
        return "I";
    default:
        snprintf(buf, size, "D%d", level);
        return buf;
    }
}

// "HH:MM:SS.mmm L " in local time.
std::string stderr_prefix(int level) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    char tag[16];
    char buf[64];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03ld %s ", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
             level_tag(level, tag, sizeof(tag)));
    return buf;
}

void strip_newlines(std::string &line) {
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
}

// Formats `prefix` + fmt into one string.
std::string format_line(const char *prefix, const char *fmt, va_list ap) {
    std::string line(prefix);
    char buf[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (n < 0)
        return line;
    if (size_t(n) < sizeof(buf)) {
        line.append(buf, size_t(n));
    } else {
        size_t at = line.size();
        line.resize(at + size_t(n) + 1);
        vsnprintf(line.data() + at, size_t(n) + 1, fmt, ap);
        line.resize(at + size_t(n));
    }
    return line;
}

// Sends a formatted line to the sink, or else to stderr when its level is
// printed; `force_stderr` prints it on stderr in any case.
void emit(int level, std::string line, bool force_stderr) {
    strip_newlines(line);
    log_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::shared_ptr<const evl_log_sink> sink = s.sink;  // survives a sink swap made by the sink
    if (sink)
        (*sink)(level, line);
    if (force_stderr || (!sink && level <= g_level.load(std::memory_order_relaxed))) {
        std::string out = stderr_prefix(level);
        out += line;
        out += '\n';
        write_all(STDERR_FILENO, out.data(), out.size());
    }
}

void vlog_prefixed(int level, const char *prefix, const char *fmt, va_list ap) {
    if (!evl_log_lvl(level))
        return;
    emit(level, format_line(prefix, fmt, ap), false);
}

}  // namespace

bool evl_log_lvl(int level) {
    return level <= g_level.load(std::memory_order_relaxed) || g_have_sink.load(std::memory_order_relaxed);
}

void evl_vlog(int level, const char *fmt, va_list ap) { vlog_prefixed(level, "", fmt, ap); }

void evl_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    evl_vlog(level, fmt, ap);
    va_end(ap);
}

void evl_log_syserror(int level, int errno_value, const char *fmt, ...) {
    if (!evl_log_lvl(level))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string line = format_line("", fmt, ap);
    va_end(ap);
    strip_newlines(line);
    char buf[128];
    const char *text = strerror_r(errno_value, buf, sizeof(buf));
    line += ": ";
    line += text;
    line += " (errno=";
    line += std::to_string(errno_value);
    line += ')';
    emit(level, std::move(line), false);
}

void evl_co_log(int level, const char *fmt, ...) {
    if (!evl_log_lvl(level))
        return;
    const char *id = evl_co_log_id();
    std::string prefix;
    if (id && *id) {
        prefix = "[";
        prefix += id;
        prefix += "] ";
    }
    va_list ap;
    va_start(ap, fmt);
    vlog_prefixed(level, prefix.c_str(), fmt, ap);
    va_end(ap);
}

void evl_log_set_sink(evl_log_sink sink) {
    log_state &s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (sink)
        s.sink = std::make_shared<const evl_log_sink>(std::move(sink));
    else
        s.sink.reset();
    g_have_sink.store(bool(s.sink), std::memory_order_relaxed);
}

int evl_log_get_level() { return g_level.load(std::memory_order_relaxed); }

extern "C" ZEPX_API void evl_log_set_level(int level) { g_level.store(level, std::memory_order_relaxed); }

void evl_bug_at(const char *file, int line, const char *func, const char *fmt, ...) {
    char head[512];
    snprintf(head, sizeof(head), "BUG at %s:%d %s(): ", file, line, func);
    va_list ap;
    va_start(ap, fmt);
    std::string msg = format_line(head, fmt, ap);
    va_end(ap);
    emit(EVL_LOG_ERR, std::move(msg), true);
    abort();
}
