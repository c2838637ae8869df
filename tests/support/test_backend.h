// Configurable test back end.
//
// A forwarding wrapper behind the same twelve-slot tables as every back end:
// each handle it makes wraps a handle of an inner back end, either an
// in-memory directory tree (the default) or any directory handed in (for
// example a local one). It forwards every call unchanged, except what a test
// asks it to inject:
// - records every call (operation, path, offset, length, result) and counts
//   calls per operation;
// - sets the directory flags of its handles;
// - drops slots (live and later handles get a NULL slot: "not supported");
// - fails the Nth call of an operation with a chosen runtime error, once or
//   from then on (the error record gets kind -1, "injected fault");
// - shortens reads and writes to at most a number of bytes;
// - delays calls, or blocks them until the test releases them;
// - simulates a power cut (crash_track() below): it keeps what no sync has
//   made durable yet, cuts the power at a chosen storage call, and then
//   puts the storage back into a state that a power cut there could leave.
// Only slots the inner handle has are offered. Listings are the inner
// back end's own.
//
// Threads: configuration and records may be touched from any thread; the
// slots run in coroutines (delays and blocked calls suspend the caller).
// The backend must outlive every handle it made.
#pragma once

#include <zepx/ar_io.h>

#include "runtime/evl_sync.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Operations, by table and slot.
enum class test_op : uint32_t {
    // directory slots
    opendir, readdir, closedir, open_dir, open_file, rename, unlink, commit_unlinks, dir_stat, mkdir, rmdir,
    destroy,
    // file slots
    get_size, pread, pwrite, preadv, pwritev, sync, truncate, punch_hole, file_stat, close, lock, set_log_tag,
    count
};

// The slot's name ("opendir", ..., "stat" for both stat slots).
const char *test_op_name(test_op op);

struct test_call {
    test_op op;
    std::string path;     // directory path + name, or the file's path
    uint64_t offset = 0;  // file offset, or the lock level / flags where no offset applies
    uint64_t length = 0;  // bytes asked
    int64_t result = 0;   // what the slot returned
    std::string detail;   // the new name of a rename, the text of a log tag
};

struct test_mem_fs;

// Where exit_at() ends the process.
enum class test_exit {
    before,  // before the call reaches the inner back end
    after,   // after it returned
    torn,    // writes: after the first half of the bytes was written; other calls: after
};
// The exit status of a process ended by exit_at().
constexpr int TEST_EXIT_CODE = 77;

// What a simulated power cut does to what was not durable yet.
enum class test_cut_data {
    drop,    // every block written since its file's last sync returns to its durable bytes
    keep,    // every written block stays (as when only the process dies)
    pieces,  // each such 4 KiB block, and each file's size, stays or returns at random (seeded)
};

struct test_cut {
    test_cut_data data = test_cut_data::drop;
    bool drop_names = false;  // names created, renamed or unlinked since their directory's last sync vanish
    uint64_t seed = 0;        // for test_cut_data::pieces
};

class test_backend {
public:
    // Over a new in-memory tree whose root directory has `flags`.
    explicit test_backend(uint32_t flags = AR_DIR_VOLUMES | AR_DIR_UNLINK_OPEN);
    // Forwarding to `inner` (takes a reference).
    explicit test_backend(ar_io_dir *inner);
    ~test_backend();
    test_backend(const test_backend &) = delete;
    test_backend &operator=(const test_backend &) = delete;

    // A new handle (count 1) on the root.
    ar_io_dir *open_root();

    // Flags of every handle, live and later ones.
    void set_dir_flags(uint32_t flags);
    // Removes a slot from every handle, live and later ones.
    void drop_slot(test_op op);
    // The `nth` call of `op` (1-based, counted from now on) fails with
    // -evl_err without reaching the inner back end; with `from_then_on`
    // every later call fails too.
    void fail(test_op op, uint64_t nth, int evl_err, bool from_then_on = false);
    // The `nth` call (or every call from it) of pread, pwrite, preadv or
    // pwritev transfers at most `max_bytes`.
    void short_io(test_op op, uint64_t nth, uint32_t max_bytes, bool from_then_on = false);
    // Every call of `op` first waits `ms` milliseconds (0 ends the delay).
    void delay(test_op op, uint32_t ms);
    // Calls of `op` wait from now on until release(op).
    void block(test_op op);
    void release(test_op op);
    // Calls of `op` waiting in block() now.
    uint32_t blocked(test_op op);
    // Ends every failure, short transfer, delay and block (blocked calls go on).
    void clear_faults();

    // Power-cut simulation. From crash_track() on, the backend keeps per
    // file the 4 KiB blocks written, truncated or punched since the file's
    // last successful sync with their durable bytes, and the size the sync
    // left; and per directory the names created (open_file with
    // AR_O_CREAT of a missing name), renamed or unlinked since a sync with
    // AR_IO_SYNC_DIR of a file in that directory. A sync without that flag
    // makes data durable, never names. Pre-images are read through the
    // handles, so tracked files must be opened readable.
    void crash_track();
    // Storage calls since crash_track(): writes, syncs, truncations, hole
    // punches, opens with AR_O_CREAT, renames and unlinks.
    uint64_t storage_calls();
    // Storage calls (as counted for power cuts) since the backend was made,
    // tracked or not.
    uint64_t storage_calls_seen();
    // The process ends with _exit(TEST_EXIT_CODE) at the `nth` storage call
    // from now on, as `how` says; for a writer run in a child process.
    void exit_at(uint64_t nth, test_exit how);
    // The power goes off at the `nth` storage call from now on: that call
    // and every later call of any slot (but close, closedir, destroy and
    // set_log_tag, which still free their handles) fail with -EVL_EIO
    // without reaching the inner back end.
    void cut_power_at(uint64_t nth);
    bool power_is_cut();
    // The `nth` sync from now on fails with -EVL_EIO without reaching the
    // inner back end, and the blocks of its file that were not durable
    // return to their durable bytes at once (the size too), as a kernel
    // drops the pages of a failed writeback. Later calls go on.
    void fail_sync_dropping(uint64_t nth);
    // After the cut: applies `how` to the inner storage, then ends the cut
    // and the tracking. Suspends.
    // REQUIRES: called in a coroutine; no handle of this backend is open.
    void restore_after_cut(const test_cut &how);

    // Calls of `op` in the log (since construction or clear_log).
    uint64_t calls(test_op op);
    std::vector<test_call> log();
    void clear_log();

private:
    struct rule {
        test_op op;
        uint64_t base;       // calls of op before the rule was set
        uint64_t nth;
        bool from_then_on;
        int fail;            // positive runtime number, or 0
        uint32_t max_bytes;  // short transfer, or 0
    };
    struct gate {
        evl_co_event open;
        uint32_t waiting = 0;
        uint32_t delay_ms = 0;
    };
    struct decision {
        size_t index;        // in log_
        int fail = 0;
        uint32_t max_bytes = 0;
        int exit = -1;       // a test_exit, or -1
    };
    struct dir_priv;
    struct file_priv;
    struct crash_state;
    friend struct test_backend_slots;

    // Power-cut bookkeeping around the slots (no-ops unless tracking).
    bool crash_on();
    void crash_opened(dir_priv *d, const char *dir_path, const char *name, uint32_t flags, bool created,
                      file_priv *f);
    bool crash_exists(dir_priv *d, const char *name);
    void crash_before_change(file_priv *f, uint64_t off, uint64_t len);
    void crash_before_truncate(file_priv *f, uint64_t size);
    void crash_synced(file_priv *f, uint32_t flags);
    bool crash_sync_fails(file_priv *f);
    void crash_before_unlink(dir_priv *d, const char *dir_path, const char *name);
    void crash_unlinked(const char *dir_path, const char *name);
    void crash_before_rename(dir_priv *d, const char *dir_path, const char *from, const char *to);
    void crash_renamed(const char *dir_path, const char *from, const char *to);

    ar_io_dir *wrap_dir(ar_io_dir *inner);
    ar_io_file *wrap_file(ar_io_file *inner);
    void apply_table(ar_io_dir *dir);
    void apply_table(ar_io_file *file);
    decision enter(test_op op, const std::string &path, uint64_t offset, uint64_t length,
                   std::string detail = {});
    void leave(const decision &d, int64_t result);
    void forget(ar_io_dir *dir);
    void forget(ar_io_file *file);

    std::mutex lock_;
    ar_io_dir *inner_root_ = nullptr;
    std::shared_ptr<test_mem_fs> mem_;
    bool flags_set_ = false;
    uint32_t flags_ = 0;
    std::set<test_op> dropped_;
    std::vector<rule> rules_;
    uint64_t counts_[size_t(test_op::count)] = {};  // every call, never reset
    uint64_t storage_seen_ = 0;                      // storage calls, never reset
    uint64_t exit_at_ = 0;                           // 0: none armed
    test_exit exit_how_ = test_exit::before;
    gate gates_[size_t(test_op::count)];
    std::vector<test_call> log_;
    std::set<ar_io_dir *> dirs_;
    std::set<ar_io_file *> files_;
    std::mutex crash_lock_;  // guards *crash_; never held across a call of the inner back end
    std::unique_ptr<crash_state> crash_;
};
