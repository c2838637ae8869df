// Stand-in depot service and its client: depot files as local files under
// the service root, side records with the deleted mark and the snapshots,
// lock levels as open-file-description locks, and the test hooks.
//
// Every service call passes admit() first (count, latency, injected
// failure), then does its blocking work in one migration to a worker thread.
// Work that reads or changes side records, and appends (whose size check and
// write must not interleave with a truncation), hold g_service_lock on the
// worker; it is never held across a wait.
#include "clients/depot/depot_client.h"

#include "clients/depot/depot_hooks.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_file.h"
#include "runtime/evl_log.h"
#include "runtime/evl_misc.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Shared by reference count: the creator starts with one reference, each open file takes another,
// and depot_client_put deletes at zero. Only host decides where calls go; identity, credentials
// and proxy settings are stored without affecting them.
struct depot_client {
    std::atomic<int32_t> refs{1};
    std::string host;  // service root, no trailing '/'
    std::string ident;
    uint32_t version[3] = {};
    std::string jwt;
    std::string pem;
    std::string cert_digest;  // lowercase hex
    std::string proxy_host;
    uint32_t proxy_setting = 0;
};

// One open handle. append_offset is where this handle believes the file ends: it is set from the
// size at open, moved by its own appends and zeroed by its own truncation, so a change made
// through another handle shows up as a mismatch. log_tag stays empty until it is set.
struct depot_file {
    depot_client *client;  // a reference
    std::string path;      // service path
    bool writable;
    int fd;                // the local file, always opened read-write
    uint64_t append_offset;
    // These mirror what this descriptor holds, so a level change can work out which locks to take,
    // convert, release or restore without asking the system. Update them only after the lock call
    // succeeded.
    int read_byte = F_UNLCK;  // lock state of the two lock bytes
    int write_byte = F_UNLCK;
    std::string log_tag;
};

// Holds the complete listing, gathered when it is started; next is the index of the entry to hand
// out. The vector is not changed afterwards, so name pointers given to the caller stay valid until
// the list is released.
struct depot_dirlist {
    struct entry {
        std::string name;
        depot_info info;
    };
    std::vector<entry> entries;
    size_t next = 0;
};

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The lock bytes, as on local archive files.
constexpr uint64_t kLockReadByte = 0x7FFFFFFFFFFFFFFEull;
// The two bytes are neighbours at INT64_MAX - 2 and INT64_MAX - 1, so both one-byte ranges still
// fit a signed 64-bit file offset while lying far beyond real data. Locking them does not extend
// the file.
constexpr uint64_t kLockWriteByte = 0x7FFFFFFFFFFFFFFDull;

// Side record: "DPR1", u32 flags, u32 count, then per snapshot u64 position,
// u64 time, u64 id of its kept bytes and u8 kept; big-endian.
constexpr char kRecordMagic[4] = {'D', 'P', 'R', '1'};
constexpr size_t kRecordHead = 12;
// A record with two snapshots is 12 + 2 * 25 = 62 bytes long; load_record insists on the exact
// length.
constexpr size_t kRecordSnapshot = 25;

std::atomic<int64_t> g_live_clients{0};
std::atomic<int64_t> g_live_files{0};
// One mutex for all clients in the process, because two clients may name the same root. It is a
// plain thread mutex, so it must be taken and released within one worker call.
std::mutex g_service_lock;

// ---------------------------------------------------------------------------
// Hooks

struct snapshot_policy {
    // These defaults apply to a host with no policy set. Support with a lifetime of 0 is a
    // separate case: listing snapshots then succeeds with no entries, while taking one is refused.
    bool supported = true;
    uint32_t lifetime_hr = 24;
};

// A rule counts from the moment it was added. With base 5 and nth 2 it hits the seventh call of
// op, and every later one too when from_then_on is set.
struct fault_rule {
    depot_op op;
    uint64_t base;  // calls of op before the rule was set
    uint64_t nth;
    bool from_then_on;
    int err;
};

// The lock guards all the fields below it. It is separate from g_service_lock, the two are not
// held together, and it is released before a delay is waited out.
struct hook_state {
    std::mutex lock;
    std::array<uint64_t, size_t(depot_op::count)> calls{};
    std::array<uint32_t, size_t(depot_op::count)> delay_ms{};
    std::vector<fault_rule> rules;
    std::map<std::string, snapshot_policy> policies;
};

// Built on first use, so a hook set during another file's static initialization still finds it
// constructed.
hook_state &hooks() {
    static hook_state h;
    return h;
}

void signal_done(timer_list *t) { evl_co_event_signal(static_cast<evl_co_event *>(t->data)); }

// Waits `ms` as a service answer would: cancelable and bounded by the
// coroutine's deadline inside a coroutine, a plain sleep elsewhere.
int latency(uint32_t ms) {
    // A worker thread or a plain thread may block, so it sleeps. On the loop a sleep would stall
    // every other coroutine there, hence the timer below.
    if (!evl_in_coroutine() || evl_co_on_worker()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    evl_co_event done;
    evl_co_event_init(&done, false);
    timer_list timer;
    init_timer(&timer, signal_done, &done);
    mod_timer(&timer, ms);
    // The timer only signals the event, so a return before it fires means the wait was ended by
    // cancellation or the deadline, and that negative result is passed on.
    int r = evl_co_event_wait_cancelable(&done, EVL_NO_TIMEOUT);
    // Needed on the early return too: timer and event live on this stack frame, so a callback
    // still pending or running must be finished with before the function returns.
    del_timer_sync(&timer);
    return r;
}

// Admits one service call: counts it, waits out a set latency and applies an
// injected failure. Returns 0, or the negated error that ends the call.
int admit(depot_op op) {
    uint32_t delay;
    int fail = 0;
    {
        hook_state &h = hooks();
        std::lock_guard<std::mutex> g(h.lock);
        // Counted before the delay and the failure, so calls that are canceled or made to fail are
        // included in depot_test_calls.
        uint64_t n = ++h.calls[size_t(op)];
        delay = h.delay_ms[size_t(op)];
        // There is no break, so when several rules match the one added last decides. The value of
        // k means something only for a rule of the same op, which is why rule.op is tested first.
        for (const fault_rule &rule : h.rules) {
            uint64_t k = n - rule.base;
            if (rule.op == op && (k == rule.nth || (rule.from_then_on && k > rule.nth)))
                fail = rule.err;
        }
    }
    // The delay comes before the injected failure, as a slow service that then answers with an
    // error would behave. A canceled wait wins over the injected error.
    if (delay) {
        int r = latency(delay);
        if (r < 0)
            return r;
    }
    // Rules hold positive error codes; callers expect them negated.
    return fail ? -fail : 0;
}

// Returns a copy, so the caller can use the policy after the hook lock is released. The key must
// be in the form host_root produces, which client->host has.
snapshot_policy policy_of(const std::string &host) {
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    auto it = h.policies.find(host);
    return it == h.policies.end() ? snapshot_policy{} : it->second;
}

// ---------------------------------------------------------------------------
// Worker

// Runs `f` on a worker thread when called by a coroutine on its loop, in
// place otherwise.
template <typename F>
auto on_worker(F &&f) {
    // Already being on a worker counts as no migration, so nested calls do not move the coroutine
    // twice or bring it back too early.
    bool migrate = evl_in_coroutine() && !evl_co_on_worker();
    if (migrate)
        evl_co_migrate_to_thread();
    // Locks taken inside f are released when f returns, still on the worker. That matters because
    // a std::mutex must be unlocked by the thread that locked it, and the next step changes
    // threads. Report failures through the return value, since the way back follows a normal
    // return.
    auto r = f();
    if (migrate)
        evl_co_migrate_from_thread();
    return r;
}

// Admits a call of `op` (faults, latency, deadline), then runs `f` on a
// worker.
template <typename F>
int serve(depot_op op, F &&f) {
    // Admission runs on the loop, before migrating, so an injected delay does not occupy a worker
    // thread and a failed admission leaves the files untouched. f may capture locals by reference
    // because serve returns only after f has finished.
    int r = admit(op);
    if (r < 0)
        return r;
    return on_worker(std::forward<F>(f));
}

// ---------------------------------------------------------------------------
// Paths

bool valid_service_path(const char *path, bool allow_root) {
    // Accepts an absolute path whose segments are neither empty nor dots. "/a/b" passes; "/a//b",
    // "/a/" and "/a/../b" fail. Local names are made by plain concatenation, so a ".." let through
    // here could climb out of the service's directories.
    if (!path || path[0] != '/')
        return false;
    if (path[1] == '\0')
        return allow_root;
    const char *p = path + 1;
    for (;;) {
        const char *end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        // A trailing slash is caught by the same test as a double one: after the last slash the
        // segment has length 0.
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!end)
            return true;
        p = end + 1;
    }
}

// The root path maps to the files directory itself, without the trailing slash that plain
// concatenation would leave. Under the host, files, records and snapshots are separate trees, so
// side records do not turn up in listings.
std::string data_path(const depot_client *c, const std::string &path) {
    return c->host + "/files" + (path == "/" ? "" : path);
}
std::string record_path(const depot_client *c, const std::string &path) { return c->host + "/records" + path; }
std::string kept_path(const depot_client *c, uint64_t id) {
    // Sixteen hex digits and the terminating NUL.
    char name[17];
    std::snprintf(name, sizeof(name), "%016llx", (unsigned long long)id);
    return c->host + "/snapshots/" + name;
}

// "/a/b" gives "/a" and "/a" gives an empty string, which is where the recursion in make_dirs
// stops.
std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Makes `dir` and its missing ancestors. Runs on the worker.
int make_dirs(const std::string &dir) {
    struct stat st;
    if (dir.empty() || evl_sync_stat(dir.c_str(), 0, &st) == 0)
        return 0;
    int r = make_dirs(parent_of(dir));
    if (r < 0)
        return r;
    r = evl_sync_mkdir(dir.c_str(), kDirMode);
    // Another process may create the directory between the stat and the mkdir; the result is what
    // was wanted, so it counts as success.
    return r == -EVL_EEXIST ? 0 : r;
}

// ---------------------------------------------------------------------------
// Side records (on the worker, under g_service_lock)

struct snapshot_rec {
    // position is the file size when the snapshot was taken, so the snapshot covers the bytes [0,
    // position). id names the file holding its own copy, if it gets one.
    uint64_t position;
    uint64_t time_s;
    uint64_t id;
    // False while the snapshot still reads its bytes from the data file; true once they are in its
    // own file. The data file only grows by appends, so sharing holds until a truncation or a
    // punched hole.
    bool kept;
};

// Snapshots stay in the order they were taken, and their index is the number that the test
// functions return and accept.
struct side_record {
    uint32_t flags = 0;
    std::vector<snapshot_rec> snapshots;
};

void put_be(std::string &out, uint64_t v, int bytes) {
    // Most significant byte first: 0x0102 written in 4 bytes becomes 00 00 01 02.
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

// There is no bounds check here; load_record verifies the length before reading. The cast to
// uint8_t keeps bytes of 0x80 and above from being sign-extended into the result.
uint64_t get_be(const std::string &in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | uint8_t(in[at + i]);
    return v;
}

int read_whole(const std::string &path, std::string *out) {
    int fd;
    int r = evl_sync_open(path.c_str(), 0, 0, &fd);
    if (r < 0)
        return r;
    uint64_t size = 0;
    r = evl_co_file_getfsize(fd, &size);
    if (r == 0) {
        out->resize(size);
        int64_t n = evl_co_file_read(fd, out->data(), size, 0);
        r = n < 0 ? int(n) : 0;
        // A file that shrank after its size was taken yields fewer bytes, so the string is cut to
        // what was read. On a failed read it is left empty.
        out->resize(n < 0 ? 0 : size_t(n));
    }
    (void)evl_co_file_close(fd);  // read-only: a failed close loses nothing
    return r;
}

// A missing record is an empty one.
int load_record(const depot_client *c, const std::string &path, side_record *rec) {
    *rec = {};
    // Any other read failure must be reported. Treating it as an empty record would make a deleted
    // file reappear and lose its snapshots at the next save.
    std::string raw;
    int r = read_whole(record_path(c, path), &raw);
    if (r == -EVL_ENOENT)
        return 0;
    if (r < 0)
        return r;
    if (raw.size() < kRecordHead || std::memcmp(raw.data(), kRecordMagic, 4) != 0)
        return -EVL_ECORRUPTED;
    rec->flags = uint32_t(get_be(raw, 4, 4));
    uint64_t count = get_be(raw, 8, 4);
    // The exact match catches truncated files and trailing bytes alike, and keeps the loop below
    // inside raw. count has 32 bits, so the 64-bit product cannot overflow.
    if (raw.size() != kRecordHead + count * kRecordSnapshot)
        return -EVL_ECORRUPTED;
    for (size_t i = 0, at = kRecordHead; i < count; i++, at += kRecordSnapshot)
        rec->snapshots.push_back(
            {get_be(raw, at, 8), get_be(raw, at + 8, 8), get_be(raw, at + 16, 8), raw[at + 24] != 0});
    return 0;
}

// Stats a file (not a directory) and loads its record.
int load_file(const depot_client *c, const std::string &path, struct stat *st, side_record *rec) {
    // This looks at the data file alone: a file marked deleted still has one and loads
    // successfully, so callers that care must test the flag in rec.
    int s = evl_sync_stat(data_path(c, path).c_str(), 0, st);
    if (s < 0)
        return s;
    if (S_ISDIR(st->st_mode))
        return -EVL_EISDIR;
    return load_record(c, path, rec);
}

// Written to a temporary name and renamed over the record.
int save_record(const depot_client *c, const std::string &path, const side_record &rec) {
    // The layout must match load_record byte for byte. The temporary name is fixed per path, so
    // two concurrent saves would write the same file; callers hold g_service_lock to prevent that.
    std::string raw(kRecordMagic, 4);
    put_be(raw, rec.flags, 4);
    put_be(raw, rec.snapshots.size(), 4);
    for (const snapshot_rec &s : rec.snapshots) {
        put_be(raw, s.position, 8);
        put_be(raw, s.time_s, 8);
        put_be(raw, s.id, 8);
        raw.push_back(s.kept ? 1 : 0);
    }
    std::string final_path = record_path(c, path);
    std::string tmp = final_path + ".tmp";
    int r = make_dirs(parent_of(final_path));
    if (r < 0)
        return r;
    int fd;
    r = evl_sync_open(tmp.c_str(), EVL_O_WRONLY | EVL_O_CREAT | EVL_O_TRUNC, kFileMode, &fd);
    if (r < 0)
        return r;
    int64_t n = evl_co_file_write(fd, raw.data(), raw.size(), 0);
    // Synced before the rename, so that the final name is not switched to a record whose bytes
    // have not reached the disk. On failure the old record stays in place.
    int s = n < 0 ? 0 : evl_co_file_sync(fd, 0);
    (void)evl_co_file_close(fd);  // the write and sync results decide
    r = n < 0 ? int(n) : s;
    if (r == 0)
        r = evl_sync_rename(tmp.c_str(), final_path.c_str(), 0);
    if (r < 0)
        (void)evl_sync_unlink(tmp.c_str());  // best effort: the failure is already returned
    return r;
}

// Copies the bytes [0, position) of the data file to the snapshot's own
// file, leaving zero blocks as holes.
int keep_bytes(const depot_client *c, int data_fd, snapshot_rec *s) {
    // Only sets kept in memory; the caller has to save the record. The copy is finished and synced
    // first, so a saved kept mark refers to a complete file.
    int r = make_dirs(c->host + "/snapshots");
    if (r < 0)
        return r;
    std::string path = kept_path(c, s->id);
    int fd;
    r = evl_sync_open(path.c_str(), EVL_O_WRONLY | EVL_O_CREAT | EVL_O_TRUNC, kFileMode, &fd);
    if (r < 0)
        return r;
    // Sets the full length up front. Blocks skipped below then read back as zeros, and a snapshot
    // ending in zeros still has its right size.
    r = evl_co_file_ftruncate(fd, s->position);
    std::vector<char> buf(1 << 20);
    for (uint64_t off = 0; r == 0 && off < s->position;) {
        // Copies in pieces of 1 MiB, the last one shorter: a position of 2.5 MiB takes reads of 1,
        // 1 and 0.5 MiB if each returns all it was asked for. off advances by the bytes actually
        // read.
        size_t n = size_t(std::min<uint64_t>(buf.size(), s->position - off));
        int64_t got = evl_co_file_read(data_fd, buf.data(), n, off);
        if (got < 0) {
            r = int(got);
            break;
        }
        if (got == 0)
            break;  // the file was shorter: the rest stays zeros
        bool zero = std::all_of(buf.begin(), buf.begin() + got, [](char ch) { return ch == 0; });
        // Holes in the data file read as zeros, so skipping such pieces keeps a sparse file sparse
        // in its copy.
        if (!zero) {
            int64_t w = evl_co_file_write(fd, buf.data(), size_t(got), off);
            if (w < 0)
                r = int(w);
        }
        off += uint64_t(got);
    }
    if (r == 0)
        r = evl_co_file_sync(fd, 0);
    (void)evl_co_file_close(fd);  // the copy's sync result decides
    if (r < 0) {
        (void)evl_sync_unlink(path.c_str());  // best effort: the failure is already returned
        return r;
    }
    s->kept = true;
    return 0;
}

// Before bytes of the data file are destroyed: every snapshot that still
// shares bytes with the file and covers bytes from `from` on gets its own
// copy. The record is saved when one was made.
int keep_snapshots(const depot_client *c, const std::string &path, int data_fd, uint64_t from,
                   side_record *rec) {
    // Call this before destroying anything, and stop if it fails. With from = 4096 a snapshot at
    // position 4096 is skipped, since it covers bytes 0 to 4095, while one at 5000 is copied.
    // Truncation passes 0, which covers every snapshot that has bytes.
    bool changed = false;
    for (snapshot_rec &s : rec->snapshots) {
        if (s.kept || s.position <= from)
            continue;
        // If a later copy fails, the marks set so far are not saved. The stored record still says
        // the bytes are shared, which remains true because the caller gives up its change; a retry
        // overwrites the copies under the same ids.
        int r = keep_bytes(c, data_fd, &s);
        if (r < 0)
            return r;
        changed = true;
    }
    return changed ? save_record(c, path, *rec) : 0;
}

void fill_info(depot_info *info, const struct stat &st, uint32_t flags) {
    bool dir = S_ISDIR(st.st_mode);
    info->type = dir ? DEPOT_TYPE_DIR : DEPOT_TYPE_FILE;
    info->flags = flags;
    info->mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    info->size = dir ? 0 : uint64_t(st.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. Holes
    // therefore lower stored_size while size stays the same.
    info->stored_size = dir ? 0 : uint64_t(st.st_blocks) * 512;
}

// Information of the service path `path` whose local name is `local`.
int info_of(const depot_client *c, const std::string &path, const std::string &local, depot_info *info) {
    struct stat st;
    int r = evl_sync_stat(local.c_str(), 0, &st);
    if (r < 0)
        return r;
    side_record rec;
    // Directories have no side record, so their flags are reported as 0. Deleted files are
    // reported like others, with the mark in flags.
    if (!S_ISDIR(st.st_mode) && (r = load_record(c, path, &rec)) < 0)
        return r;
    fill_info(info, st, rec.flags);
    return 0;
}

// Lists `local` (the service path `path`) into `out`, descending when
// `recursive`; names relative to the listed directory start with `prefix`.
int list_dir(const depot_client *c, const std::string &path, const std::string &local, const std::string &prefix,
             bool recursive, std::vector<depot_dirlist::entry> *out) {
    std::vector<std::string> names;
    evl_dir *d = nullptr;
    evl_dirent ent;
    int r = evl_dirent_first(local.c_str(), EVL_DIRENT_NAMES, &d, &ent);
    while (r > 0) {
        names.push_back(ent.name);
        r = evl_dirent_next(d, &ent);
    }
    evl_dirent_close(d);
    if (r < 0)
        return r;
    // Directory order is arbitrary, so names are sorted bytewise for a repeatable listing. In a
    // recursive one a directory comes directly before its contents: "a", "a/x", "b".
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string child = (path == "/" ? "" : path) + "/" + name;
        depot_dirlist::entry e{prefix + name, {}};
        r = info_of(c, child, local + "/" + name, &e.info);
        if (r == -EVL_ENOENT)
            continue;  // gone meanwhile
        if (r < 0)
            return r;
        // Read before the move below, after which e should no longer be relied on.
        bool dir = e.info.type == DEPOT_TYPE_DIR;
        out->push_back(std::move(e));
        if (dir && recursive && (r = list_dir(c, child, local + "/" + name, prefix + name + "/", true, out)) < 0)
            return r;
    }
    return 0;
}

bool has_host(const depot_client *c) { return !c->host.empty(); }

// The root directory named by a host: absolute, trailing slashes dropped,
// not the file system's root. Returns 0 or -30.
int host_root(const char *host, std::string *out) {
    if (!host || host[0] != '/')
        return -EVL_EINVAL;
    // "/srv/depot//" becomes "/srv/depot", and "///" becomes empty and is refused. One form per
    // root matters because the snapshot policies are looked up by this string. On failure out is
    // left alone.
    std::string h = host;
    while (!h.empty() && h.back() == '/')
        h.pop_back();
    if (h.empty())
        return -EVL_EINVAL;
    *out = std::move(h);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clients

depot_client *depot_client_alloc() {
    g_live_clients.fetch_add(1, std::memory_order_relaxed);
    return new depot_client;
}

depot_client *depot_client_get(depot_client *client) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the client
    // alive. The assertion catches a client whose count had already dropped to zero.
    int32_t before = client->refs.fetch_add(1, std::memory_order_relaxed);
    evl_assert(before > 0);
    return client;
}

void depot_client_put(depot_client *client) {
    if (!client)
        return;
    // Acquire and release order makes what other threads did with the client before dropping their
    // references visible to the thread that deletes it.
    int32_t before = client->refs.fetch_sub(1, std::memory_order_acq_rel);
    evl_assert(before > 0);
    if (before != 1)
        return;
    g_live_clients.fetch_sub(1, std::memory_order_relaxed);
    delete client;
}

// Set this before opening files: open handles build their record paths from the client's host at
// each call. A refused host leaves the previous one in place.
int depot_client_set_host(depot_client *client, const char *host) { return host_root(host, &client->host); }

void depot_client_set_ident(depot_client *client, const char *ident, uint32_t major, uint32_t minor,
                           uint32_t patch) {
    client->ident = ident ? ident : "";
    client->version[0] = major;
    client->version[1] = minor;
    client->version[2] = patch;
}

void depot_client_set_http_proxy(depot_client *client, const char *host, uint32_t setting) {
    client->proxy_host = host ? host : "";
    client->proxy_setting = setting;
}

void depot_client_set_jwt(depot_client *client, const char *jwt) {
    client->jwt = jwt ? jwt : "";
}

int depot_client_load_auth_from_pem_file(depot_client *client, const char *path) {
    if (!path || !*path)
        return -EVL_EINVAL;
    std::string text;
    int r = on_worker([&] { return read_whole(path, &text); });
    if (r < 0)
        return r;
    // Checks only that an END marker follows a BEGIN marker; the contents are not parsed. The
    // previous text is replaced after this check, so a failed load keeps it.
    size_t begin = text.find("-----BEGIN ");
    if (begin == std::string::npos || text.find("-----END ", begin) == std::string::npos)
        return -EVL_EINVAL;
    client->pem = std::move(text);
    return 0;
}

int depot_client_set_server_cert_digest_hex(depot_client *client, const char *hex) {
    if (!hex)
        return -EVL_EINVAL;
    std::string digits;
    for (const char *p = hex; *p; p++) {
        // A colon is accepted only between complete pairs: "AA:BB" and "AABB:CC" pass this test,
        // while ":AA", "A:AB", "AA::BB" and a trailing colon fall through to the digit test and
        // fail.
        if (*p == ':' && !digits.empty() && digits.size() % 2 == 0 && p[1] && p[1] != ':')
            continue;
        if (!std::isxdigit(uint8_t(*p)))
            return -EVL_EINVAL;
        digits.push_back(char(std::tolower(uint8_t(*p))));
    }
    // 64 digits are 32 bytes. The stored digest is changed only when the whole string is valid.
    if (digits.size() != 64)
        return -EVL_EINVAL;
    client->cert_digest = digits;
    return 0;
}

const char *depot_client_get_host(const depot_client *client) { return client->host.c_str(); }
const char *depot_client_get_ident(const depot_client *client) { return client->ident.c_str(); }
const char *depot_client_get_jwt(const depot_client *client) { return client->jwt.c_str(); }
const char *depot_client_get_http_proxy(const depot_client *client) { return client->proxy_host.c_str(); }
bool depot_client_has_pem_auth(const depot_client *client) { return !client->pem.empty(); }
bool depot_client_has_server_cert_digest(const depot_client *client) { return !client->cert_digest.empty(); }

bool depot_dir_path_is_valid(const char *path) { return valid_service_path(path, true); }

// ---------------------------------------------------------------------------
// Listings

int depot_dirlist_start(depot_client *client, const char *path, bool recursive, depot_dirlist **list,
                        const char **name, depot_info *info) {
    *list = nullptr;
    if (!has_host(client) || !valid_service_path(path, true))
        return -EVL_EINVAL;
    int r = admit(depot_op::dirlist_start);
    if (r < 0)
        return r;
    auto l = std::make_unique<depot_dirlist>();
    // All directory reading happens here, in one trip to a worker, so later calls for the next
    // entry touch no files.
    r = on_worker([&] {
        std::string local = data_path(client, path);
        struct stat st;
        int s = evl_sync_stat(local.c_str(), 0, &st);
        if (s == -EVL_ENOENT)
            return 0;  // nothing stored below it yet
        if (s < 0)
            return s;
        if (!S_ISDIR(st.st_mode))
            return -EVL_EINVAL;
        std::lock_guard<std::mutex> g(g_service_lock);
        return list_dir(client, path, local, "", recursive, &l->entries);
    });
    if (r < 0)
        return r;
    *list = l.release();
    // Hands out the first entry as part of the start call. An empty listing returns 0 with the
    // list still set, so the caller releases it in that case too; when starting fails the list is
    // null.
    return depot_dirlist_next(*list, name, info);
}

int depot_dirlist_next(depot_dirlist *list, const char **name, depot_info *info) {
    // The first entry was paid for by dirlist_start. A listing of three entries read to its end
    // thus counts one dirlist_start and three dirlist_next calls, the last of which finds the end.
    // A failed admission does not advance, so the call can be repeated.
    if (list->next > 0) {
        int r = admit(depot_op::dirlist_next);
        if (r < 0)
            return r;
    }
    if (list->next >= list->entries.size())
        return 0;
    const depot_dirlist::entry &e = list->entries[list->next++];
    *name = e.name.c_str();
    *info = e.info;
    return 1;
}

void depot_dirlist_release(depot_dirlist *list) { delete list; }

// ---------------------------------------------------------------------------
// Files

int depot_file_open(depot_client *client, depot_file **out, const char *path, uint32_t flags) {
    *out = nullptr;
    if (!has_host(client) || !valid_service_path(path, false))
        return -EVL_EINVAL;
    int r = admit(depot_op::file_open);
    if (r < 0)
        return r;
    bool write = flags & DEPOT_O_WRITE;
    bool create = flags & DEPOT_O_CREATE;
    int fd = -1;
    uint64_t size = 0;
    r = on_worker([&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        std::string local = data_path(client, path);
        struct stat st;
        int s = evl_sync_stat(local.c_str(), 0, &st);
        if (s == 0 && S_ISDIR(st.st_mode))
            return -EVL_EISDIR;
        // A missing file is acceptable only with create; any other stat error ends the open even
        // then.
        if (s < 0 && (s != -EVL_ENOENT || !create))
            return s;
        side_record rec;
        if ((s = load_record(client, path, &rec)) < 0)
            return s;
        // A deleted file can still be opened for reading, but writing to it without create is
        // refused as if it were missing.
        bool deleted = rec.flags & DEPOT_INFO_DELETED;
        if (deleted && write && !create)
            return -EVL_ENOENT;
        if (create && (s = make_dirs(parent_of(local))) < 0)
            return s;
        // Even a handle opened for reading gets a read-write descriptor, because a write lock on
        // the lock bytes needs one. The writable member, tested by the calls that change data,
        // carries the restriction instead.
        s = evl_sync_open(local.c_str(), EVL_O_RDWR | (create ? EVL_O_CREAT : 0), kFileMode, &fd);
        if (s < 0)
            return s;
        // A deleted file opened with create, or an open with truncation,
        // starts empty; the snapshots keep what they cover.
        if (write && ((deleted && create) || (flags & DEPOT_O_TRUNC))) {
            // The order matters: snapshots get their copies, then the bytes go, then the deleted
            // mark is cleared. If the copying fails nothing has been destroyed, and if the
            // truncation fails the file stays deleted.
            if ((s = keep_snapshots(client, path, fd, 0, &rec)) == 0)
                s = evl_co_file_ftruncate(fd, 0);
            if (s == 0 && deleted) {
                rec.flags &= ~DEPOT_INFO_DELETED;
                s = save_record(client, path, rec);
            }
        }
        // Taken last, so a file emptied just above starts with append offset 0.
        if (s == 0)
            s = evl_co_file_getfsize(fd, &size);
        if (s < 0)
            (void)evl_co_file_close(fd);  // error path: the failure is already returned
        return s;
    });
    if (r < 0)
        return r;
    g_live_files.fetch_add(1, std::memory_order_relaxed);
    *out = new depot_file{depot_client_get(client), path, write, fd, size};
    return 0;
}

int depot_file_close(depot_file *file) {
    // The handle is gone after this call whatever it returns, so a failed close must not be
    // repeated. The service's error takes precedence over that of the local close.
    int r = admit(depot_op::file_close);
    // Closing the descriptor drops its locks; it is closed whatever the
    // service answered.
    int c = on_worker([&] { return evl_co_file_close(file->fd); });
    // Done after the descriptor is closed; this may be the last reference and delete the client.
    depot_client_put(file->client);
    delete file;
    g_live_files.fetch_sub(1, std::memory_order_relaxed);
    return r < 0 ? r : c;
}

int64_t depot_file_pread(depot_file *file, uint64_t offset, uint32_t len, void *buf) {
    // Runs without g_service_lock, as it uses no side record, so a slow append or snapshot copy
    // does not hold up reads. The offset is explicit and append_offset is not involved.
    return serve(depot_op::file_pread, [&] { return evl_co_file_read(file->fd, buf, len, offset); });
}

int64_t depot_file_append(depot_file *file, const struct iovec *bufs, uint32_t count) {
    if (!file->writable)
        return -EVL_EACCES;
    return serve(depot_op::file_append, [&]() -> int64_t {
        std::lock_guard<std::mutex> g(g_service_lock);
        uint64_t size = 0;
        int s = evl_co_file_getfsize(file->fd, &size);
        if (s < 0)
            return s;
        // Detects a change made through another handle. Opened at size 100, this handle is refused
        // once another has appended 20 bytes, as 120 differs from 100. It is not adjusted here, so
        // the refusal repeats while the sizes differ.
        if (size != file->append_offset)
            return -EVL_ECHANGED;
        int64_t n = evl_co_file_writev(file->fd, bufs, count, file->append_offset);
        // Advances by what was written, not by what was asked for, so after a short write the next
        // append continues at the real end.
        if (n > 0)
            file->append_offset += uint64_t(n);
        return n;
    });
}

uint64_t depot_file_get_append_offset(const depot_file *file) { return file->append_offset; }

int depot_file_sync(depot_file *file, uint32_t flags) {
    return serve(depot_op::file_sync, [&] { return evl_co_file_sync(file->fd, flags & DEPOT_SYNC_FULL ? 0 : EVL_SYNC_DATA); });
}

int depot_file_trunc(depot_file *file) {
    if (!file->writable)
        return -EVL_EACCES;
    return serve(depot_op::file_trunc, [&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        side_record rec;
        // The record is reloaded on each call, because snapshots may have been added since the
        // file was opened.
        int s = load_record(file->client, file->path, &rec);
        if (s == 0)
            s = keep_snapshots(file->client, file->path, file->fd, 0, &rec);
        if (s == 0)
            s = evl_co_file_ftruncate(file->fd, 0);
        // Changed only after the truncation succeeded. Other handles on the file keep their old
        // offset, and their next append is refused if it was not 0.
        if (s == 0)
            file->append_offset = 0;
        return s;
    });
}

int depot_file_punch_holes(depot_file *file, uint32_t count, const depot_range *ranges) {
    if (!file->writable)
        return -EVL_EACCES;
    // All ranges are checked before the first hole is punched, so a bad one leaves the file
    // unchanged. Subtracting from INT64_MAX avoids the overflow that offset + length could cause.
    uint64_t from = UINT64_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const depot_range &rg = ranges[i];
        if (rg.offset > uint64_t(INT64_MAX) || rg.length > uint64_t(INT64_MAX) - rg.offset)
            return -EVL_EINVAL;
        // Finds the lowest byte that will be lost. Ranges at 65536 and 8192 with lengths give
        // 8192, and an empty range at 0 does not lower it. If all are empty from stays at
        // UINT64_MAX and no snapshot is copied.
        if (rg.length)
            from = std::min(from, rg.offset);
    }
    return serve(depot_op::file_punch_holes, [&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        side_record rec;
        int s = load_record(file->client, file->path, &rec);
        if (s == 0 && from != UINT64_MAX)
            s = keep_snapshots(file->client, file->path, file->fd, from, &rec);
        // Stops at the first failure; holes already punched stay.
        for (uint32_t i = 0; s == 0 && i < count; i++)
            s = evl_sync_punch_hole(file->fd, ranges[i].offset, ranges[i].length);
        return s;
    });
}

int depot_file_get_size(const depot_file *file, uint64_t *size) {
    *size = file->append_offset;
    return 0;
}

int depot_file_get_info(depot_file *file, depot_info *info) {
    return serve(depot_op::file_get_info, [&] {
        struct stat st;
        // Size and times come from the descriptor, the flags from the record stored under the path
        // the handle was opened with.
        int s = evl_co_file_fstat(file->fd, &st);
        if (s < 0)
            return s;
        std::lock_guard<std::mutex> g(g_service_lock);
        side_record rec;
        if ((s = load_record(file->client, file->path, &rec)) < 0)
            return s;
        fill_info(info, st, rec.flags);
        return 0;
    });
}

int depot_file_get_info_path(depot_client *client, const char *path, depot_info *info) {
    if (!has_host(client) || !valid_service_path(path, true))
        return -EVL_EINVAL;
    return serve(depot_op::file_get_info_path, [&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        // A path that was never created reports the stat error, while a deleted file succeeds with
        // its mark in the flags.
        return info_of(client, path, data_path(client, path), info);
    });
}

int depot_file_rename(depot_client *client, const char *old_path, const char *new_path) {
    if (!has_host(client) || !valid_service_path(old_path, false) || !valid_service_path(new_path, false))
        return -EVL_EINVAL;
    return serve(depot_op::file_rename, [&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        std::string from = data_path(client, old_path);
        std::string to = data_path(client, new_path);
        struct stat st;
        side_record rec;
        int s = load_file(client, old_path, &st, &rec);
        if (s < 0)
            return s;
        if (rec.flags & DEPOT_INFO_DELETED)
            return -EVL_ENOENT;
        // A deleted file still has its data file, so its name counts as taken and the rename is
        // refused.
        if (evl_sync_stat(to.c_str(), 0, &st) == 0)
            return -EVL_EEXIST;
        // Handles still open on the old name find no record there: the
        // snapshots keep their bytes now, before such a handle destroys them.
        if (std::any_of(rec.snapshots.begin(), rec.snapshots.end(), [](const snapshot_rec &k) { return !k.kept; })) {
            int fd;
            if ((s = evl_sync_open(from.c_str(), 0, 0, &fd)) < 0)
                return s;
            // Saves the record under the old name with the kept marks set; the record is then
            // moved along with the data, so the snapshots follow the file to its new name.
            s = keep_snapshots(client, old_path, fd, 0, &rec);
            (void)evl_co_file_close(fd);  // read-only: a failed close loses nothing
            if (s < 0)
                return s;
        }
        if ((s = make_dirs(parent_of(to))) < 0 || (s = evl_sync_rename(from.c_str(), to.c_str(), 0)) < 0)
            return s;
        std::string rec_to = record_path(client, new_path);
        if ((s = make_dirs(parent_of(rec_to))) < 0)
            return s;
        s = evl_sync_rename(record_path(client, old_path).c_str(), rec_to.c_str(), 0);
        // A file that was never deleted and has no snapshots may have no record to move, so its
        // absence is success.
        return s == -EVL_ENOENT ? 0 : s;
    });
}

int depot_file_delete(depot_client *client, const char *path) {
    if (!has_host(client) || !valid_service_path(path, false))
        return -EVL_EINVAL;
    return serve(depot_op::file_delete, [&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        struct stat st;
        side_record rec;
        int s = load_file(client, path, &st, &rec);
        if (s < 0)
            return s;
        if (rec.flags & DEPOT_INFO_DELETED)
            return -EVL_ENOENT;
        // Deletion only sets the mark. The bytes, open handles and snapshots remain, and a second
        // delete reports the file as missing. Opening it for writing with create clears the mark
        // and empties it.
        rec.flags |= DEPOT_INFO_DELETED;
        return save_record(client, path, rec);
    });
}

int depot_file_change_lock_level(depot_file *file, int32_t level) {
    // Each level is a pair of states for the two lock bytes. Read and write levels use different
    // bytes and so coexist; the exclusive level write-locks both and so conflicts with either.
    int want_read, want_write;
    switch (level) {
    case DEPOT_LOCK_READ: want_read = F_RDLCK, want_write = F_UNLCK; break;
    case DEPOT_LOCK_WRITE: want_read = F_UNLCK, want_write = F_WRLCK; break;
    case DEPOT_LOCK_EXCL: want_read = F_WRLCK, want_write = F_WRLCK; break;
    default: return -EVL_EINVAL;
    }
    return serve(depot_op::file_change_lock_level, [&] {
        struct step {
            uint64_t offset;
            int *state;
            int want;
        } steps[] = {{kLockWriteByte, &file->write_byte, want_write}, {kLockReadByte, &file->read_byte, want_read}};
        // Take and strengthen first; a conflict undoes what was taken, so
        // the handle keeps its level. Releases cannot conflict.
        int taken[2] = {-1, -1};
        for (size_t i = 0; i < 2; i++) {
            step &s = steps[i];
            // Skips releases, left to the second loop, and bytes already in the wanted state.
            // Going from exclusive to read converts the read byte from a write to a read lock
            // here.
            if (s.want == F_UNLCK || s.want == *s.state)
                continue;
            int e = evl_co_file_lock(file->fd, s.offset, 1, s.want);
            if (e < 0) {
                // Going from no lock to exclusive takes the write byte first; if a reader holds
                // the read byte, the write byte goes back to unlocked. An entry of -1 means the
                // byte was not touched, and no lock type is negative.
                for (size_t j = 0; j < i; j++)
                    if (taken[j] >= 0 && evl_co_file_lock(file->fd, steps[j].offset, 1, taken[j]) == 0)
                        *steps[j].state = taken[j];
                return e;
            }
            taken[i] = *s.state;
            *s.state = s.want;
        }
        // Reached only when every wanted lock is held, so a move from write to read has its read
        // lock before it gives up the write lock.
        for (step &s : steps) {
            if (s.want != F_UNLCK || *s.state == F_UNLCK)
                continue;
            int e = evl_co_file_lock(file->fd, s.offset, 1, F_UNLCK);
            if (e < 0)
                return e;
            *s.state = F_UNLCK;
        }
        return 0;
    });
}

int depot_file_get_snapshots(depot_file *file, depot_snapshots *out) {
    *out = {};
    int r = admit(depot_op::file_get_snapshots);
    if (r < 0)
        return r;
    // The policy belongs to the host, not to the file, and is checked before the record is read.
    // No support is an error; a lifetime of 0 is a success with no entries.
    snapshot_policy policy = policy_of(file->client->host);
    if (!policy.supported)
        return -EVL_ENOTSUP;
    out->lifetime_hr = policy.lifetime_hr;
    if (policy.lifetime_hr == 0)
        return 0;
    side_record rec;
    r = on_worker([&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        return load_record(file->client, file->path, &rec);
    });
    if (r < 0)
        return r;
    // Keeps the record's order, so an entry's index here is the one depot_test_read_snapshot
    // takes.
    for (const snapshot_rec &s : rec.snapshots)
        out->entries.push_back({s.position, s.time_s});
    return 0;
}

depot_client *depot_file_get_client(const depot_file *file) { return file->client; }
const char *depot_file_get_path(const depot_file *file) { return file->path.c_str(); }
const char *depot_file_get_log_tag(const depot_file *file) { return file->log_tag.c_str(); }

void depot_file_set_log_tag(depot_file *file, const char *fmt, va_list ap) {
    char buf[256];
    // A tag longer than 255 characters is cut; the result is terminated either way.
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    file->log_tag = buf;
}

// ---------------------------------------------------------------------------
// Hooks

const char *depot_op_name(depot_op op) {
    // Must follow the order of the enumerators, since the value is used as the index. The
    // assertion below checks the number of names, not their order.
    static const char *const names[] = {
        "dirlist_start", "dirlist_next", "file_open", "file_close", "file_pread", "file_append", "file_sync",
        "file_trunc", "file_punch_holes", "file_get_info", "file_get_info_path", "file_rename", "file_delete",
        "file_change_lock_level", "file_get_snapshots",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == size_t(depot_op::count));
    evl_assert(op < depot_op::count);
    return names[size_t(op)];
}

uint64_t depot_test_calls(depot_op op) {
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    return h.calls[size_t(op)];
}

void depot_test_set_delay(depot_op op, uint32_t ms) {
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.delay_ms[size_t(op)] = ms;
}

void depot_test_fail(depot_op op, uint64_t nth, int evl_err, bool from_then_on) {
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    // Storing the present count makes nth relative to now: after 10 calls, nth 1 fails the
    // eleventh, which is the next one. Rules add up until depot_test_reset.
    h.rules.push_back({op, h.calls[size_t(op)], nth, from_then_on, evl_err});
}

void depot_test_reset() {
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    // Counts and rules have to be cleared together, because a rule's base refers to the old count
    // and n - base would wrap around against a restarted one. Snapshot policies are kept.
    h.calls.fill(0);
    h.delay_ms.fill(0);
    h.rules.clear();
}

void depot_test_set_snapshot_policy(const char *host, bool supported, uint32_t lifetime_hr) {
    std::string root;
    // Normalized like a client's host, so "/srv/depot/" and "/srv/depot" set the same policy. An
    // invalid host is ignored.
    if (host_root(host, &root) < 0)
        return;
    hook_state &h = hooks();
    std::lock_guard<std::mutex> g(h.lock);
    h.policies[root] = {supported, lifetime_hr};
}

int depot_test_take_snapshot(depot_client *client, const char *path, uint64_t time_s) {
    if (!has_host(client) || !valid_service_path(path, false))
        return -EVL_EINVAL;
    // The snapshot test functions do not pass admit(), so they neither change the call counts nor
    // meet injected delays and failures.
    snapshot_policy policy = policy_of(client->host);
    if (!policy.supported || policy.lifetime_hr == 0)
        return -EVL_ENOTSUP;
    uint64_t id;
    if (evl_get_urandom(&id, sizeof(id)) < 0)
        return -EVL_EIO;
    return on_worker([&] {
        std::lock_guard<std::mutex> g(g_service_lock);
        struct stat st;
        side_record rec;
        int s = load_file(client, path, &st, &rec);
        if (s < 0)
            return s;
        // Taking a snapshot copies nothing: it notes the current size and shares the bytes until
        // something is about to destroy them. The result is its index, 0 for the first.
        rec.snapshots.push_back({uint64_t(st.st_size), time_s, id, false});
        s = save_record(client, path, rec);
        return s < 0 ? s : int(rec.snapshots.size() - 1);
    });
}

int64_t depot_test_read_snapshot(depot_client *client, const char *path, uint32_t index, uint64_t offset,
                                 uint32_t len, void *buf) {
    if (!has_host(client) || !valid_service_path(path, false))
        return -EVL_EINVAL;
    return on_worker([&]() -> int64_t {
        std::lock_guard<std::mutex> g(g_service_lock);
        side_record rec;
        int s = load_record(client, path, &rec);
        if (s < 0)
            return s;
        if (index >= rec.snapshots.size())
            return -EVL_EINVAL;
        const snapshot_rec &snap = rec.snapshots[index];
        if (offset >= snap.position)
            return 0;
        // Limits the read to the snapshot's own end: at position 100, an offset of 90 and a length
        // of 50 read 10 bytes. Without it a shared snapshot would show bytes appended later.
        size_t n = size_t(std::min<uint64_t>(len, snap.position - offset));
        // The lock is held through the read, so the bytes cannot be moved to the snapshot's own
        // file and destroyed between this choice and the read.
        std::string local = snap.kept ? kept_path(client, snap.id) : data_path(client, path);
        int fd;
        if ((s = evl_sync_open(local.c_str(), 0, 0, &fd)) < 0)
            return s;
        int64_t got = evl_co_file_read(fd, buf, n, offset);
        (void)evl_co_file_close(fd);  // read-only: a failed close loses nothing
        return got;
    });
}

int64_t depot_test_live_clients() { return g_live_clients.load(); }
int64_t depot_test_live_files() { return g_live_files.load(); }
