/*
 * Host transactions, named locks, merge waits and progress sinks.
 *
 * Transactions: a host holds the archive's API lock in shared mode between
 * archive_transaction_start() and archive_transaction_finish() so that no
 * commit falls between the calls it makes in between. Groups of several
 * hosts may overlap; a commit waits for all of them, and once a commit
 * waits new groups wait behind it.
 *
 * Named locks: reference-counted read/write locks over byte-string keys,
 * created on first use in a lock tree and removed at their last unlock.
 * Keys order by length first (shorter first), then by bytes. Several keys
 * of one tree are locked in that order. The archive argument is not used.
 *
 * Conventions of this header:
 * - Every call runs in a coroutine of the archive's runtime context (see
 *   evl.h). Calls marked "suspends" may wait for other coroutines.
 * - `ar_lock_tree` and `ar_lock_entry` are opaque. An entry returned by a
 *   lock call stays valid until the matching unlock call; a key buffer is
 *   copied and may be released as soon as the lock call returns.
 * - `ar_progress` is a plain record the host owns; it must outlive every
 *   operation it is passed to. Its callback runs in the operation's
 *   coroutine.
 */
#ifndef ZEPX_AR_LOCK_H
#define ZEPX_AR_LOCK_H

#include <zepx/zepx_defs.h>

#include <stdint.h>

ZEPX_EXTERN_C_BEGIN

typedef struct archive archive;
typedef struct ar_lock_tree ar_lock_tree;
typedef struct ar_lock_entry ar_lock_entry;

/* ---- Host transactions ------------------------------------------------- */

/* Takes the API lock in shared mode: returns 0 (AR_E_INVALID, logged,
 * outside a runtime coroutine). Suspends while a commit or compaction holds
 * or waits for it. */
ZEPX_API int archive_transaction_start(archive *ar);
/* Releases what archive_transaction_start() took: returns 0, or
 * AR_E_INVALID (logged) when no transaction group holds the lock. */
ZEPX_API int archive_transaction_finish(archive *ar);

/* ---- Named locks ------------------------------------------------------- */

/* Finds or creates the entry of `key` (`len` bytes) in `tree`, takes one
 * reference and locks it shared (ar_lock_read) or exclusive (ar_lock_write;
 * ar_lock is the same). Returns the entry; NULL, after an error line, for a
 * NULL tree, a NULL key of non-zero length or a call outside a coroutine.
 * Suspends. */
ZEPX_API ar_lock_entry *ar_lock_read(archive *ar, ar_lock_tree *tree, const void *key, uint32_t len);
ZEPX_API ar_lock_entry *ar_lock_write(archive *ar, ar_lock_tree *tree, const void *key, uint32_t len);
ZEPX_API ar_lock_entry *ar_lock(archive *ar, ar_lock_tree *tree, const void *key, uint32_t len);

/* Releases the lock taken by the matching call, then drops the reference;
 * the last reference removes the entry from its tree and frees it. NULL or
 * an entry not held in that mode is refused with an error line. */
ZEPX_API void ar_unlock_read(archive *ar, ar_lock_entry *entry);
ZEPX_API void ar_unlock_write(archive *ar, ar_lock_entry *entry);
ZEPX_API void ar_unlock(archive *ar, ar_lock_entry *entry);

/* ---- Merges ------------------------------------------------------------ */

/* Waits until no merge runs in the name, data, segment, hard-link, dedup,
 * slice, key, witness and unused-space maps, in this order. Returns 0 or
 * the first map's error at once. Suspends.
 * REQUIRES: an open archive. */
ZEPX_API int archive_merge_wait_all(archive *ar);

/* ---- Progress ---------------------------------------------------------- */

typedef struct ar_progress ar_progress;

/* Called with the record at most once a second (and always for the final
 * report), after `permille` and `last_time_ms` were updated. */
typedef void (*ar_progress_fn)(ar_progress *p);

/* A progress sink. Operations report `current` against `total` in permille;
 * the host sets `cb` and `user` and reads the rest. */
struct ar_progress {
    ar_progress_fn cb;      /* none: permille is recorded only */
    void *user;             /* for the host, never touched */
    uint32_t permille;      /* last reported */
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint64_t last_time_ms;  /* of the last report */
    uint64_t total;         /* 0: nothing is reported */
    uint64_t current;       /* never goes back */
};

ZEPX_EXTERN_C_END

#endif /* ZEPX_AR_LOCK_H */
