// Depot back end: the parts that stay inside the library. The exported
// openers, accessors and time-out setters are in <zepx/ar_io_depot.h>.
//
// Each slot brackets its client call: the calling coroutine's deadline is
// armed with the slot's time-out (none when 0) and, for calls on an open
// file, its log id is the client file's log tag; both are undone when the
// call returns. Outside coroutines the calls run without time-outs.
#pragma once

#include <zepx/ar_io_depot.h>

#include "clients/depot/depot_client.h"

#include <string>

// The stat record of a client information record: zeroed, mode 0x4000 for a
// directory, 0x8000 for a file (0 otherwise), flags copied, then the three
// values as modification time, size and second size.
void ar_depot_stat_from_info(const depot_info *info, ar_io_stat *st);

// Fills an empty `err` for a negative `result`: kind 5, code = result, the
// runtime's text for it, a copy of `path` (none for NULL) and the static
// `operation`. Returns `result` unchanged.
int ar_depot_error(int result, const char *path, const char *operation, ar_error *err);

// The service path of `name` in `dir`: a name beginning with '/' as it is,
// else "/name" in the directory "/" and "dir/name" elsewhere.
// REQUIRES: a depot directory whose path begins with '/'.
std::string ar_io_depot_entry_path(const ar_io_dir *dir, const char *name);
