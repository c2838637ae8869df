// Transactions and named locks of an archive.
//
// Two archive-wide coroutine read/write locks order changes against
// commits: the transaction lock (shared by every change, exclusive for the
// commit, compaction and the global flusher) and the API lock (shared by
// host transaction groups, exclusive together with the transaction lock for
// commit and compaction). Lock order: the API lock before the transaction
// lock; the transaction lock before any named lock; named locks of one tree
// in key order.
//
// Named locks live in lock trees (`ar_lock_tree`), one beside each of six
// maps. An entry (`ar_lock_entry`) exists from the first lock of its key to
// its last unlock; it is the handle the lock calls return.
//
// Threads: everything runs in coroutines of the archive's runtime context.
// The trees take no lock of their own: they change only between wait
// points. The exported calls are declared in <zepx/ar_lock.h>.
#pragma once

#include <zepx/ar_lock.h>

#include "runtime/evl_sync.h"

#include <cstdint>
#include <set>
#include <string_view>

struct archive;

// Key order of named locks: length first (shorter first), then bytes.
struct ar_lock_key_less {
    using is_transparent = void;
    static std::string_view key_of(const ar_lock_entry *e);
    static bool less(std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
    bool operator()(const ar_lock_entry *a, const ar_lock_entry *b) const { return less(key_of(a), key_of(b)); }
    bool operator()(const ar_lock_entry *a, std::string_view b) const { return less(key_of(a), b); }
    bool operator()(std::string_view a, const ar_lock_entry *b) const { return less(a, key_of(b)); }
};

struct ar_lock_tree {
    std::set<ar_lock_entry *, ar_lock_key_less> entries;
};

// One key in use. Allocated with its key bytes behind it.
struct ar_lock_entry {
    ar_lock_tree *tree;
    std::set<ar_lock_entry *, ar_lock_key_less>::iterator node;  // in tree->entries
    evl_co_rwlock lock;
    uint32_t refs;
    uint32_t len;
    const uint8_t *key() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};

inline std::string_view ar_lock_key_less::key_of(const ar_lock_entry *e) {
    return {reinterpret_cast<const char *>(e->key()), e->len};
}

// Set-up beside a new map and release with the maps; the tree itself is
// built and destroyed with the archive object.
// REQUIRES: the tree holds no entry (every lock was unlocked).
void ar_lock_tree_init(ar_lock_tree *tree);
void ar_lock_tree_fini(ar_lock_tree *tree);

// Shared lock on the transaction lock. Suspends while a commit holds or
// waits for it.
void ar_transaction_start(archive *ar);
// Ends a change: a negative `rc` becomes the archive's write error unless
// one is kept already; marks the header dirty (not the readonly variant);
// releases the shared lock.
// REQUIRES: rc <= 0; a matching ar_transaction_start.
void ar_transaction_finish(archive *ar, int rc);
void ar_transaction_finish_readonly(archive *ar, int rc);
// True while someone holds the transaction lock shared (and nobody holds it
// exclusively).
bool ar_in_transaction(archive *ar);

// Exclusive lock on the API lock, then on the transaction lock: waits for
// running transactions and host groups; new ones wait behind it. Suspends.
void ar_exclusive_start(archive *ar);
// Releases the transaction lock, then the API lock.
void ar_exclusive_end(archive *ar);
