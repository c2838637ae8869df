// Transactions and named locks.
#include "core/archive_lock.h"

#include "core/archive.h"
#include "core/write_gate.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <cstring>
#include <new>

namespace {

// Finds or creates the entry of the key and takes a reference on it.
ar_lock_entry *entry_get(ar_lock_tree *tree, const void *key, uint32_t len) {
    evl_assert(key || len == 0);
    // An empty key is legal, also as a null pointer with length 0. Since the order compares
    // lengths first, it sorts before all other keys.
    std::string_view k(static_cast<const char *>(key), len);
    // The search compares the view with stored entries directly, so no temporary entry is built.
    // The reference is taken before the caller waits for the lock, so an entry with waiters cannot
    // be freed when its current holder unlocks.
    if (auto it = tree->entries.find(k); it != tree->entries.end()) {
        (*it)->refs++;
        return *it;
    }
    // One block holds the entry and its key bytes, and the single evl_free in entry_put releases
    // both.
    auto *e = new (evl_malloc(sizeof(ar_lock_entry) + len)) ar_lock_entry();
    e->tree = tree;
    evl_co_rwlock_init(&e->lock);
    e->refs = 1;
    e->len = len;
    if (len)
        memcpy(const_cast<uint8_t *>(e->key()), key, len);
    // The insert must follow the copy above, because the comparator reads length and bytes from
    // the entry itself. The saved iterator lets entry_put erase without a search.
    e->node = tree->entries.insert(e).first;
    return e;
}

// Drops a reference; the last one removes the entry and frees it.
void entry_put(ar_lock_entry *e) {
    evl_assert(e->refs > 0);
    if (--e->refs)
        return;
    // Unlock calls release the lock before they drop their reference, and waiters count as
    // references too. At zero nobody can hold the lock.
    evl_assert(!evl_co_rwlock_is_locked(&e->lock));
    // The iterator lives inside the entry, so the erase comes before the entry is destroyed.
    e->tree->entries.erase(e->node);
    e->~ar_lock_entry();
    evl_free(e);
}

}  // namespace

void ar_lock_tree_init(ar_lock_tree *tree) {
    evl_assert(tree->entries.empty());
}

void ar_lock_tree_fini(ar_lock_tree *tree) {
    evl_assert(tree->entries.empty());
}

// ---- Transactions ---------------------------------------------------------------

namespace {

bool api_lock_has_readers(archive *ar) {
    std::lock_guard<std::mutex> g(ar->api_lock.guard);
    return ar->api_lock.readers > 0;
}

}  // namespace

void ar_transaction_start(archive *ar) { evl_co_read_lock(&ar->trans_lock); }

void ar_transaction_finish_readonly(archive *ar, int rc) {
    evl_assert(rc <= 0);
    // The error is recorded while the shared lock is still held, so whoever takes the lock
    // exclusively next finds it set.
    if (rc < 0)
        archive_set_write_error(ar, rc);
    evl_co_read_unlock(&ar->trans_lock);
}

void ar_transaction_finish(archive *ar, int rc) {
    evl_assert(rc <= 0);
    // Set before the release for the same reason, and for failed changes as well: a change that
    // ended with an error may already have altered something.
    ar->hdr_dirty = 1;
    ar_transaction_finish_readonly(ar, rc);
}

bool ar_in_transaction(archive *ar) {
    std::lock_guard<std::mutex> g(ar->trans_lock.guard);
    // Both fields are read under one hold of the guard, so they belong to the same moment.
    return ar->trans_lock.readers > 0 && !ar->trans_lock.writer;
}

void ar_exclusive_start(archive *ar) {
    evl_co_write_lock(&ar->api_lock);
    evl_co_write_lock(&ar->trans_lock);
}

void ar_exclusive_end(archive *ar) {
    evl_co_write_unlock(&ar->trans_lock);
    evl_co_write_unlock(&ar->api_lock);
}

extern "C" ZEPX_API int archive_transaction_start(archive *ar) {
    if (!ar || !evl_context_current()) {
        evl_log(EVL_LOG_ERR, "archive_transaction_start: %s, rc=%d",
                !ar ? "no archive given" : "must be called inside a runtime coroutine", AR_E_INVALID);
        return AR_E_INVALID;
    }
    // Only the API lock is taken here. A host group therefore holds off ar_exclusive_start, while
    // each change inside the group still takes the transaction lock by itself.
    evl_co_read_lock(&ar->api_lock);
    return 0;
}

extern "C" ZEPX_API int archive_transaction_finish(archive *ar) {
    // A finish without a start would release a hold of nobody.
    if (!ar || !api_lock_has_readers(ar)) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_transaction_finish: no transaction was started, rc=%d",
                ar ? ar->file_id : 0, AR_E_INVALID);
        return AR_E_INVALID;
    }
    evl_co_read_unlock(&ar->api_lock);
    return 0;
}

// ---- Named locks ----------------------------------------------------------------

namespace {

// A lock call without a tree or with a missing key: NULL after an error line.
bool lock_refused(const ar_lock_tree *tree, const void *key, uint32_t len, const char *func) {
    if (tree && (key || len == 0) && evl_context_current())
        return false;
    evl_log(EVL_LOG_ERR, "%s: %s", func,
            !tree ? "no lock tree given" : !evl_context_current() ? "must be called inside a runtime coroutine"
                                                                  : "no key given");
    return true;
}

// An unlock of an entry that is not held in that mode: refused with a line.
bool unlock_refused(ar_lock_entry *e, bool write, const char *func) {
    if (e) {
        std::lock_guard<std::mutex> g(e->lock.guard);
        // The mode has to match: an entry held for reading is refused by ar_unlock_write, and one
        // held for writing by ar_unlock_read.
        if (write ? e->lock.writer : e->lock.readers > 0)
            return false;
    }
    evl_log(EVL_LOG_ERR, "%s: %s", func, e ? "the entry is not locked in this mode" : "no entry given");
    return true;
}

}  // namespace

extern "C" ZEPX_API ar_lock_entry *ar_lock_read(archive *, ar_lock_tree *tree, const void *key, uint32_t len) {
    if (lock_refused(tree, key, len, __func__))
        return nullptr;
    // The entry is found and referenced without suspending; only the lock call after it can wait.
    ar_lock_entry *e = entry_get(tree, key, len);
    evl_co_read_lock(&e->lock);
    return e;
}

extern "C" ZEPX_API ar_lock_entry *ar_lock_write(archive *, ar_lock_tree *tree, const void *key, uint32_t len) {
    if (lock_refused(tree, key, len, __func__))
        return nullptr;
    ar_lock_entry *e = entry_get(tree, key, len);
    evl_co_write_lock(&e->lock);
    return e;
}

extern "C" ZEPX_API ar_lock_entry *ar_lock(archive *ar, ar_lock_tree *tree, const void *key, uint32_t len) {
    return ar_lock_write(ar, tree, key, len);
}

extern "C" ZEPX_API void ar_unlock_read(archive *, ar_lock_entry *entry) {
    if (unlock_refused(entry, false, __func__))
        return;
    evl_co_read_unlock(&entry->lock);
    entry_put(entry);
}

extern "C" ZEPX_API void ar_unlock_write(archive *, ar_lock_entry *entry) {
    if (unlock_refused(entry, true, __func__))
        return;
    // The entry must be unlocked before entry_put, which asserts this when the last reference goes
    // and may free the entry.
    evl_co_write_unlock(&entry->lock);
    entry_put(entry);
}

extern "C" ZEPX_API void ar_unlock(archive *ar, ar_lock_entry *entry) { ar_unlock_write(ar, entry); }
