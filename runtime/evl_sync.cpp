// Coroutine mutexes, read/write locks, wait queues, events and wait groups.
//
// Every primitive keeps its waiters on an intrusive list of records that
// live on the waiters' stacks, under the primitive's guard. A waker takes a
// record off the list under the guard and makes its coroutine ready after
// releasing it. Timed and cancelable waits also end through the record's
// expire function, which runs on the waiter's loop.

#include "runtime/evl_internal.h"
#include "runtime/evl_log.h"


// Suspends coroutines until a lock, event, queue or counter lets them go on. Each blocking call
// tests its condition under the primitive's guard and, if it must wait, goes through wait_on,
// which queues a record before the guard is released, so no wake-up falls in between. Wakers
// update the primitive on behalf of the waiter, so a woken coroutine already owns what it waited
// for and does not test again. Whoever takes the record off the list under the guard, be it waker,
// timer or cancellation, decides the result. The list helpers themselves do no locking and rely on
// the caller holding the guard.
void evl_wait_list_push(evl_wait_list *l, evl_waiter *w) {
    w->next = nullptr;
    w->prev = l->tail;
    if (l->tail)
        l->tail->next = w;
    else
        l->head = w;
    l->tail = w;
    w->queued = true;
}

// The record must be on this list: for one that is not, the null links would overwrite head and
// tail. Clearing queued is what tells expire_waiter that it came too late.
void evl_wait_list_remove(evl_wait_list *l, evl_waiter *w) {
    if (w->prev)
        w->prev->next = w->next;
    else
        l->head = w->next;
    if (w->next)
        w->next->prev = w->prev;
    else
        l->tail = w->prev;
    w->next = w->prev = nullptr;
    w->queued = false;
}

// Takes the oldest record, so waiters are served in order of arrival; null when the list is empty.
evl_waiter *evl_wait_list_pop(evl_wait_list *l) {
    evl_waiter *w = l->head;
    if (w)
        evl_wait_list_remove(l, w);
    return w;
}

namespace {

evl_co *self_or_bug(const char *what) {
    evl_co *co = evl_co_current();
    if (!co)
        evl_bug("%s called outside a coroutine", what);
    return co;
}

// wait_on calls this while it still holds the guard, so a waker that finds the record also finds
// the coroutine marked as waiting. The lock order is therefore guard first, then co->lock.
void mark_waiting(evl_co *co) {
    std::lock_guard<std::mutex> g(co->lock);
    co->state.store(evl_co_state::waiting, std::memory_order_relaxed);
}

// Ends a timed or canceled wait if its record is still queued.
void expire_waiter(evl_waiter *w, int result) {
    evl_co *co;
    {
        std::lock_guard<std::mutex> g(*w->guard);
        // A waker was faster and has already set the result; changing it now would report a
        // time-out for a lock or signal that was in fact handed over.
        if (!w->queued)
            return;
        evl_wait_list_remove(w->list, w);
        w->result = result;
        // Copied under the guard, because the record is on the coroutine's stack and may be gone
        // as soon as the coroutine runs.
        co = w->co;
    }
    evl_co_make_ready(co);
}

// Lives in wait_on's stack frame, so both the record and the timer must be detached before that
// function returns.
struct timed_waiter {
    evl_waiter w;
    timer_list timer;
};

void timed_waiter_fire(timer_list *t) {
    auto *tw = static_cast<timed_waiter *>(t->data);
    // Done before expire_waiter, which may let the coroutine run and its record vanish. For a wait
    // that is not cancelable this changes nothing.
    evl_ctx_unregister_cancelable(tw->w.co->ctx, &tw->w);
    expire_waiter(&tw->w, -EVL_ETIMEDOUT);
}

// Queues the calling coroutine on `list` and suspends until a waker takes it
// off, the time-out passes or (when cancelable) the context is canceled.
// REQUIRES: `g` holds the primitive's guard; it is released.
int wait_on(std::unique_lock<std::mutex> &g, evl_wait_list *list, int kind, uint32_t timeout_ms,
            bool cancelable) {
    evl_co *co = self_or_bug("wait");
    // On this early return and the one for a zero time-out nothing has been queued, and the guard
    // is released by the caller's unique_lock.
    if (cancelable && evl_context_is_canceled(co->ctx))
        return -EVL_ECANCELED;
    if (cancelable)
        timeout_ms = evl_co_effective_timeout(co, timeout_ms);
    // Tested after the adjustment above, so a cancelable wait whose effective time-out is zero
    // ends here as well. A zero time-out thus makes a wait a mere poll of the condition the caller
    // has just tested.
    if (timeout_ms == 0)
        return -EVL_ETIMEDOUT;
    timed_waiter tw;
    tw.w.co = co;
    tw.w.kind = kind;
    tw.w.guard = g.mutex();
    tw.w.list = list;
    tw.w.expire = expire_waiter;
    evl_wait_list_push(list, &tw.w);
    mark_waiting(co);
    // From here on a waker on another thread may take the record and set its result, even before
    // this coroutine has suspended.
    g.unlock();
    if (cancelable)
        evl_ctx_register_cancelable(co->ctx, &tw.w);
    bool timed = timeout_ms != EVL_NO_TIMEOUT;
    if (timed) {
        init_timer_on(&tw.timer, co->loop, timed_waiter_fire, &tw);
        mod_timer(&tw.timer, timeout_ms);
    }
    evl_co_block();
    // A normal waker removes the record only from the primitive's list. It must leave the
    // context's list too, and the timer must be stopped, before tw goes out of scope.
    if (cancelable)
        evl_ctx_unregister_cancelable(co->ctx, &tw.w);
    if (timed)
        del_timer_sync(&tw.timer);
    return tw.w.result;
}

// Wakes the coroutines of records taken off a list (guard released).
struct wake_batch {
    // Up to eight wake-ups need no allocation; with ten waiters, eight go here and two into the
    // vector.
    evl_co *small[8];
    std::vector<evl_co *> more;
    unsigned n = 0;

    // Called under the guard, while the waiter cannot yet run. It keeps the coroutine and not the
    // record, which may vanish once its owner resumes.
    void add(evl_waiter *w) {
        w->result = 0;
        if (n < 8)
            small[n++] = w->co;
        else
            more.push_back(w->co);
    }
    // Runs after the guard is released, so that a woken coroutine does not run straight into a
    // guard its waker still holds. Wakes in the order of adding.
    void run() {
        for (unsigned i = 0; i < n; i++)
            evl_co_make_ready(small[i]);
        for (evl_co *co : more)
            evl_co_make_ready(co);
    }
};

}  // namespace

// Mutex ---------------------------------------------------------------------

void evl_co_mutex_init(evl_co_mutex *m) {
    // Written without the guard, so initialise before the mutex is shared and not while coroutines
    // wait on it.
    m->owner = nullptr;
    m->locked = false;
    m->waiters = {};
}

void evl_co_mutex_lock(evl_co_mutex *m) {
    evl_co *self = self_or_bug("evl_co_mutex_lock");
    std::unique_lock<std::mutex> g(m->guard);
    if (!m->locked) {
        m->locked = true;
        m->owner = self;
        return;
    }
    // Waiting here would never end, since only the holder could release the mutex.
    if (m->owner == self)
        evl_bug("coroutine \"%s\" locks a mutex it holds", self->name);
    wait_on(g, &m->waiters, 0, EVL_NO_TIMEOUT, false);
    // Ownership was handed over by the unlocker.
}

// Never waits. It also gives false when the caller itself is the holder, where evl_co_mutex_lock
// would abort.
bool evl_co_mutex_trylock(evl_co_mutex *m) {
    std::lock_guard<std::mutex> g(m->guard);
    if (m->locked)
        return false;
    m->locked = true;
    m->owner = evl_co_current();
    return true;
}

// Passes the mutex straight to the oldest waiter. locked stays true throughout, so a newcomer
// cannot take it between this call and the moment the waiter runs.
void evl_co_mutex_unlock(evl_co_mutex *m) {
    evl_co *next = nullptr;
    {
        std::lock_guard<std::mutex> g(m->guard);
        if (!m->locked)
            evl_bug("unlock of a mutex that is not locked");
        if (evl_waiter *w = evl_wait_list_pop(&m->waiters)) {
            w->result = 0;
            next = w->co;
            m->owner = next;
        } else {
            m->locked = false;
            m->owner = nullptr;
        }
    }
    if (next)
        evl_co_make_ready(next);
}

// A snapshot: the answer may be outdated by the time the caller sees it.
bool evl_co_mutex_is_locked(evl_co_mutex *m) {
    std::lock_guard<std::mutex> g(m->guard);
    return m->locked;
}

// Read/write lock -------------------------------------------------------------

namespace {

// Stored in a waiter's kind, so that the granting code can tell who stands at the head of the
// queue.
constexpr int kReader = 0;
constexpr int kWriter = 1;

// Grants the lock to the waiters at the head: one writer, or a run of readers.
void rw_grant_locked(evl_co_rwlock *l, wake_batch &wb) {
    // REQUIRES the guard. Counts and flags are updated here for the waiters. For a queue of
    // reader, reader, writer, reader it lets the first two in and stops at the writer; the last
    // reader stays behind it.
    if (l->writer || !l->waiters.head)
        return;
    if (l->waiters.head->kind == kWriter) {
        // A writer at the head must wait for the last reader, whose unlock calls this again.
        if (l->readers)
            return;
        evl_waiter *w = evl_wait_list_pop(&l->waiters);
        l->writer = true;
        l->writers_waiting--;
        wb.add(w);
        return;
    }
    while (l->waiters.head && l->waiters.head->kind == kReader) {
        evl_waiter *w = evl_wait_list_pop(&l->waiters);
        l->readers++;
        wb.add(w);
    }
}

}  // namespace

void evl_co_rwlock_init(evl_co_rwlock *l) {
    l->readers = 0;
    l->writer = false;
    l->writers_waiting = 0;
    l->waiters = {};
}

void evl_co_read_lock(evl_co_rwlock *l) {
    std::unique_lock<std::mutex> g(l->guard);
    // A new reader queues behind any waiter, even while other readers hold the lock; otherwise a
    // steady flow of readers could keep a writer out for ever.
    if (!l->writer && l->writers_waiting == 0 && !l->waiters.head) {
        l->readers++;
        return;
    }
    wait_on(g, &l->waiters, kReader, EVL_NO_TIMEOUT, false);
}

void evl_co_write_lock(evl_co_rwlock *l) {
    std::unique_lock<std::mutex> g(l->guard);
    if (!l->writer && l->readers == 0 && !l->waiters.head) {
        l->writer = true;
        return;
    }
    // Lowered only by rw_grant_locked. That suffices because this wait has neither time-out nor
    // cancellation; a writer that gave up would leave the count too high and keep readers out.
    l->writers_waiting++;
    wait_on(g, &l->waiters, kWriter, EVL_NO_TIMEOUT, false);
}

bool evl_co_read_trylock(evl_co_rwlock *l) {
    std::lock_guard<std::mutex> g(l->guard);
    // The same condition as in evl_co_read_lock, so a try does not overtake those in the queue.
    if (l->writer || l->writers_waiting || l->waiters.head)
        return false;
    l->readers++;
    return true;
}

bool evl_co_write_trylock(evl_co_rwlock *l) {
    std::lock_guard<std::mutex> g(l->guard);
    if (l->writer || l->readers || l->waiters.head)
        return false;
    l->writer = true;
    return true;
}

void evl_co_read_unlock(evl_co_rwlock *l) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(l->guard);
        if (l->readers == 0)
            evl_bug("read unlock of a lock without readers");
        // While readers hold the lock, a non-empty queue starts with a writer, so there is nothing
        // to grant until the count reaches zero.
        if (--l->readers == 0)
            rw_grant_locked(l, wb);
    }
    wb.run();
}

void evl_co_write_unlock(evl_co_rwlock *l) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(l->guard);
        if (!l->writer)
            evl_bug("write unlock of a lock without a writer");
        l->writer = false;
        // The flag is cleared first, since granting does nothing while a writer is set. Next in is
        // either one writer or the run of readers at the head.
        rw_grant_locked(l, wb);
    }
    wb.run();
}

bool evl_co_rwlock_is_locked(evl_co_rwlock *l) {
    std::lock_guard<std::mutex> g(l->guard);
    return l->writer || l->readers;
}

// Wait queue --------------------------------------------------------------------

void evl_co_waitqueue_init(evl_co_waitqueue *wq) { wq->waiters = {}; }

// Always suspends: a wake-up made while nobody waits is not remembered, unlike an event's signal.
void evl_co_waitqueue_wait(evl_co_waitqueue *wq) {
    std::unique_lock<std::mutex> g(wq->guard);
    wait_on(g, &wq->waiters, 0, EVL_NO_TIMEOUT, false);
}

// Returns 0 when woken, -EVL_ETIMEDOUT or -EVL_ECANCELED. A context already canceled fails without
// queueing.
int evl_co_io_wait_cancelable_wq(evl_co_waitqueue *wq, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> g(wq->guard);
    return wait_on(g, &wq->waiters, 0, timeout_ms, true);
}

void evl_co_waitqueue_wakeup_all(evl_co_waitqueue *wq) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(wq->guard);
        // The list is emptied under one hold of the guard, so coroutines that wait again after
        // waking are left for the next call.
        while (evl_waiter *w = evl_wait_list_pop(&wq->waiters))
            wb.add(w);
    }
    wb.run();
}

void evl_co_waitqueue_wakeup_one(evl_co_waitqueue *wq) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(wq->guard);
        if (evl_waiter *w = evl_wait_list_pop(&wq->waiters))
            wb.add(w);
    }
    wb.run();
}

bool evl_co_waitqueue_has_waiters(evl_co_waitqueue *wq) {
    std::lock_guard<std::mutex> g(wq->guard);
    return wq->waiters.head != nullptr;
}

// Event ---------------------------------------------------------------------------

void evl_co_event_init(evl_co_event *ev, bool auto_reset) {
    ev->signaled = false;
    ev->auto_reset = auto_reset;
    ev->waiters = {};
}

// With auto-reset, one signal releases one waiter: with three waiting, the first goes on and
// signaled stays false. Without waiters the signal is kept in the flag, so two such signals count
// as one. Without auto-reset all waiters go on and the flag stays set until it is reset.
void evl_co_event_signal(evl_co_event *ev) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(ev->guard);
        if (ev->auto_reset) {
            if (evl_waiter *w = evl_wait_list_pop(&ev->waiters))
                wb.add(w);
            else
                ev->signaled = true;
        } else {
            ev->signaled = true;
            while (evl_waiter *w = evl_wait_list_pop(&ev->waiters))
                wb.add(w);
        }
    }
    wb.run();
}

// Affects later waits only; coroutines already taken off the list still return 0.
void evl_co_event_reset(evl_co_event *ev) {
    std::lock_guard<std::mutex> g(ev->guard);
    ev->signaled = false;
}

bool evl_co_event_is_signaled(evl_co_event *ev) {
    std::lock_guard<std::mutex> g(ev->guard);
    return ev->signaled;
}

static int event_wait(evl_co_event *ev, uint32_t timeout_ms, bool cancelable) {
    std::unique_lock<std::mutex> g(ev->guard);
    if (ev->signaled) {
        // An auto-reset signal is used up by the one caller that finds it. A waiter released from
        // the list has no flag to clear, as the signaler then never set it.
        if (ev->auto_reset)
            ev->signaled = false;
        return 0;
    }
    return wait_on(g, &ev->waiters, 0, timeout_ms, cancelable);
}

int evl_co_event_wait_timeout(evl_co_event *ev, uint32_t timeout_ms) { return event_wait(ev, timeout_ms, false); }

int evl_co_event_wait_cancelable(evl_co_event *ev, uint32_t timeout_ms) { return event_wait(ev, timeout_ms, true); }

// Wait group ------------------------------------------------------------------------

void evl_co_waitgroup_init(evl_co_waitgroup *wg) {
    wg->count = 0;
    wg->waiters = {};
}

// Adding 3 and calling done three times takes the count through 2 and 1 to 0, and the last call
// wakes all waiters. Add before starting the work: a wait that finds the count at zero returns at
// once.
void evl_co_waitgroup_add(evl_co_waitgroup *wg, int64_t delta) {
    wake_batch wb;
    {
        std::lock_guard<std::mutex> g(wg->guard);
        wg->count += delta;
        if (wg->count < 0)
            evl_bug("wait group count below zero (%lld)", (long long)wg->count);
        if (wg->count == 0)
            while (evl_waiter *w = evl_wait_list_pop(&wg->waiters))
                wb.add(w);
    }
    wb.run();
}

void evl_co_waitgroup_done(evl_co_waitgroup *wg) { evl_co_waitgroup_add(wg, -1); }

// Returns 0 if the count is zero now or reaches zero in time, else -EVL_ETIMEDOUT. After a wait
// the count may have risen again before the caller runs.
int evl_co_waitgroup_wait_timeout(evl_co_waitgroup *wg, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> g(wg->guard);
    if (wg->count == 0)
        return 0;
    return wait_on(g, &wg->waiters, 0, timeout_ms, false);
}
