// Coroutine synchronisation: mutexes, read/write locks, wait queues, events
// and wait groups. Usable from coroutines of any loop (their state is guarded
// by a small internal lock); waiting is only allowed in coroutines running on
// their loop. Plain lock waits are not cancelable.
#pragma once

#include "runtime/evl_co.h"

#include <cstdint>
#include <mutex>

struct evl_waiter;  // internal wait record, lives on the waiter's stack

struct evl_wait_list {
    evl_waiter *head = nullptr;
    evl_waiter *tail = nullptr;
};

// Mutex. FIFO hand-off; not recursive; may be held across migration and
// released by the coroutine that holds it, on any thread.
struct evl_co_mutex {
    std::mutex guard;
    evl_co *owner = nullptr;
    bool locked = false;
    evl_wait_list waiters;
};
void evl_co_mutex_init(evl_co_mutex *m);
void evl_co_mutex_lock(evl_co_mutex *m);     // suspends
bool evl_co_mutex_trylock(evl_co_mutex *m);
void evl_co_mutex_unlock(evl_co_mutex *m);
bool evl_co_mutex_is_locked(evl_co_mutex *m);

// Read/write lock, writer-preferring: once a writer waits, new readers wait
// behind it. Not owner-bound: a shared hold may be released by another
// coroutine. Waiters are granted in arrival order; a run of readers at the
// head is granted together.
struct evl_co_rwlock {
    std::mutex guard;
    uint32_t readers = 0;
    bool writer = false;
    uint32_t writers_waiting = 0;
    evl_wait_list waiters;
};
void evl_co_rwlock_init(evl_co_rwlock *l);
void evl_co_read_lock(evl_co_rwlock *l);     // suspends
void evl_co_write_lock(evl_co_rwlock *l);    // suspends
bool evl_co_read_trylock(evl_co_rwlock *l);
bool evl_co_write_trylock(evl_co_rwlock *l);
void evl_co_read_unlock(evl_co_rwlock *l);
void evl_co_write_unlock(evl_co_rwlock *l);
bool evl_co_rwlock_is_locked(evl_co_rwlock *l);

// Wait queue: coroutines wait once until woken.
struct evl_co_waitqueue {
    std::mutex guard;
    evl_wait_list waiters;
};
void evl_co_waitqueue_init(evl_co_waitqueue *wq);
void evl_co_waitqueue_wait(evl_co_waitqueue *wq);  // suspends until woken
void evl_co_waitqueue_wakeup_all(evl_co_waitqueue *wq);
void evl_co_waitqueue_wakeup_one(evl_co_waitqueue *wq);
bool evl_co_waitqueue_has_waiters(evl_co_waitqueue *wq);
// Cancelable wait on a wait queue: 0 when woken, -19 canceled, -13 timed out.
[[nodiscard]] int evl_co_io_wait_cancelable_wq(evl_co_waitqueue *wq, uint32_t timeout_ms);

// Event: signaled or not. Waits return at once while signaled; an
// auto-reset event is consumed by the one wait it releases.
struct evl_co_event {
    std::mutex guard;
    bool signaled = false;
    bool auto_reset = false;
    evl_wait_list waiters;
};
void evl_co_event_init(evl_co_event *ev, bool auto_reset);
void evl_co_event_signal(evl_co_event *ev);
void evl_co_event_reset(evl_co_event *ev);
bool evl_co_event_is_signaled(evl_co_event *ev);
// 0 when signaled, -13 when `timeout_ms` passes (EVL_NO_TIMEOUT: none).
[[nodiscard]] int evl_co_event_wait_timeout(evl_co_event *ev, uint32_t timeout_ms);
// The same, ending with -19 when the context is canceled.
[[nodiscard]] int evl_co_event_wait_cancelable(evl_co_event *ev, uint32_t timeout_ms);

// Wait group: a counter; waits end when it is 0.
struct evl_co_waitgroup {
    std::mutex guard;
    int64_t count = 0;
    evl_wait_list waiters;
};
void evl_co_waitgroup_init(evl_co_waitgroup *wg);
void evl_co_waitgroup_add(evl_co_waitgroup *wg, int64_t delta);  // delta may be negative
void evl_co_waitgroup_done(evl_co_waitgroup *wg);
// 0 when the count is 0, -13 when `timeout_ms` passes.
[[nodiscard]] int evl_co_waitgroup_wait_timeout(evl_co_waitgroup *wg, uint32_t timeout_ms);

// RAII guards.
class evl_mutex_guard {
public:
    explicit evl_mutex_guard(evl_co_mutex *m) : m_(m) { evl_co_mutex_lock(m_); }
    ~evl_mutex_guard() { evl_co_mutex_unlock(m_); }
    evl_mutex_guard(const evl_mutex_guard &) = delete;
    evl_mutex_guard &operator=(const evl_mutex_guard &) = delete;
private:
    evl_co_mutex *m_;
};

class evl_read_guard {
public:
    explicit evl_read_guard(evl_co_rwlock *l) : l_(l) { evl_co_read_lock(l_); }
    ~evl_read_guard() { evl_co_read_unlock(l_); }
    evl_read_guard(const evl_read_guard &) = delete;
    evl_read_guard &operator=(const evl_read_guard &) = delete;
private:
    evl_co_rwlock *l_;
};

class evl_write_guard {
public:
    explicit evl_write_guard(evl_co_rwlock *l) : l_(l) { evl_co_write_lock(l_); }
    ~evl_write_guard() { evl_co_write_unlock(l_); }
    evl_write_guard(const evl_write_guard &) = delete;
    evl_write_guard &operator=(const evl_write_guard &) = delete;
private:
    evl_co_rwlock *l_;
};
