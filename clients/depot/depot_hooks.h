// Test hooks of the stand-in depot service: call counts, latency, injected
// failures, the snapshot policy of a service root, and taking and reading
// storage snapshots as the service would.
//
// Counts, delays and failures are process-wide and apply to every client.
// All hooks are safe from any thread.
#pragma once

#include "clients/depot/depot_client.h"

#include <cstdint>

// The service calls that hooks see. Calls that answer from the handle's own
// state (sizes, append offset, accessors, log tags) are not service calls.
enum class depot_op : uint32_t {
    dirlist_start, dirlist_next, file_open, file_close, file_pread, file_append, file_sync, file_trunc,
    file_punch_holes, file_get_info, file_get_info_path, file_rename, file_delete, file_change_lock_level,
    file_get_snapshots,
    count
};

// The call's name without "depot_" ("file_open", ...).
const char *depot_op_name(depot_op op);

// Calls of `op` made since the last depot_test_reset (failed ones too).
uint64_t depot_test_calls(depot_op op);

// Every later call of `op` first waits `ms` milliseconds (0 ends it). Inside
// a coroutine the wait ends early with -13 at the call's deadline and with
// -19 when the context is canceled; the call then does nothing.
void depot_test_set_delay(depot_op op, uint32_t ms);

// The `nth` call of `op` (1-based, counted from now) fails with -evl_err
// without doing anything; with `from_then_on` every later one does too.
void depot_test_fail(depot_op op, uint64_t nth, int evl_err, bool from_then_on = false);

// Ends every delay and failure and zeroes the counts.
void depot_test_reset();

// Snapshot policy of the service at `host` (a root path as given to
// depot_client_set_host). Without `supported` depot_file_get_snapshots is
// -38; lifetime 0 disables snapshots. The default is supported, 24 hours.
void depot_test_set_snapshot_policy(const char *host, bool supported, uint32_t lifetime_hr);

// Takes a snapshot of the file at its current length with the time `time_s`:
// its index, -8 for a missing file, -38 when the policy keeps none.
[[nodiscard]] int depot_test_take_snapshot(depot_client *client, const char *path, uint64_t time_s);

// Reads bytes a snapshot holds: the count (short at its position), -8 for a
// missing file, -30 for an index without snapshot.
int64_t depot_test_read_snapshot(depot_client *client, const char *path, uint32_t index, uint64_t offset,
                                 uint32_t len, void *buf);

// Clients and file handles alive now (leak checks).
int64_t depot_test_live_clients();
int64_t depot_test_live_files();
