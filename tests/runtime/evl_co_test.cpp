// Coroutines, contexts, migration, foreign entry and timers.

#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_sync.h"
#include "runtime/evl_timer.h"
#include "support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's id of the calling thread. Not std::this_thread::get_id():
// pthread_self() is a const function whose result the compiler may reuse
// across a migration.
long current_tid() { return syscall(SYS_gettid); }

// Base for all tests here. They enter the loop's context through run() and start coroutines with
// spawn(), and every coroutine has to be joined or detached and have ended before the test is
// over.
class EvlCo : public runtime_fixture {
protected:
    void TearDown() override {
        if (evl_fake_clock_enabled())
            evl_fake_clock_disable();
        // Read before the base class tears down, while the loop still exists. A coroutine that was
        // forgotten or not reclaimed shows up here, in whichever test left it behind.
        EXPECT_EQ(evl_loop_live_coroutines(loop_), 0u);
        runtime_fixture::TearDown();
    }
};

// New coroutines run first in, first out, and each join returns the value of its own body: the
// doubled numbers 0 to 49 add up to 2450.
TEST_F(EvlCo, CreateJoinReturnsResultsAndRunsInCreationOrder) {
    std::vector<int> order;
    int sum = run([&] {
        std::vector<evl_co *> cos;
        for (int i = 0; i < 50; i++)
            cos.push_back(spawn([&order, i] {
                order.push_back(i);
                return i * 2;
            }));
        int s = 0;
        for (evl_co *co : cos)
            s += evl_co_join(co);
        return s;
    });
    EXPECT_EQ(sum, 2 * (49 * 50 / 2));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(order[i], i);
}

TEST_F(EvlCo, JoinOfFinishedAndDetachedCoroutines) {
    run([&] {
        evl_co *a = spawn([] { return 7; });
        evl_co_schedule();  // a runs to its end before we join
        evl_co_schedule();
        // A finished coroutine keeps its result until it is joined, so a late join returns at once
        // with 7.
        EXPECT_EQ(evl_co_join(a), 7);
        std::atomic<int> ran{0};
        for (int i = 0; i < 10; i++)
            evl_co_detach(spawn([&] { ran++; return 0; }));
        // The counter lives on this stack frame and the detached bodies refer to it, so the frame
        // has to outlast their increments.
        while (ran < 10)
            evl_co_schedule();
        return 0;
    });
    // Detached coroutines were reclaimed (checked in TearDown).
}

// The join handshake holds wherever a coroutine ends: on its loop, on a
// worker, before or after the join or detach; misuse is refused.
TEST_F(EvlCo, JoinAndDetachMeetWhereverTheCoroutineEnds) {
    log_capture logs;
    run([&] {
        std::atomic<int> ran{0};
        for (int round = 0; round < 200; round++) {
            // Four rounds cover the combinations: 0 ends on the loop and 1 on a worker, both
            // joined without a pause, while 2 and 3 do the same after three turns that give the
            // coroutines time to end.
            bool on_worker = round % 2, join_first = round % 4 < 2;
            // on_worker is captured by value because the detached coroutine may still run after
            // its round, when the variable is gone.
            auto body = [&, on_worker] {
                if (on_worker)
                    evl_co_migrate_to_thread();  // ends there
                ran++;
                return 5;
            };
            evl_co *j = spawn(body), *d = spawn(body);
            if (!join_first)
                for (int i = 0; i < 3; i++)
                    evl_co_schedule();
            evl_co_detach(d);
            EXPECT_EQ(evl_co_join(j), 5);
        }
        // Two coroutines in each of 200 rounds count up to 400. Waiting for them keeps the counter
        // alive for the detached ones.
        while (ran < 400)
            evl_co_schedule();
        // Joining a detached coroutine is refused and leaves it alone.
        evl_co *d = spawn([] { return 0; });
        evl_co_detach(d);
        // The refusal comes back as an error code instead of blocking. The coroutine has not run
        // yet, and the next turn lets it end normally.
        EXPECT_EQ(evl_co_join(d), -EVL_EINVAL);
        evl_co_schedule();
        return 0;
    });
    EXPECT_EQ(logs.count("joined twice or after detach"), 1u);
    // Ended coroutines are reclaimed (checked in TearDown).
}

// Records of ended coroutines are used again: a wake-up kept by an ended
// coroutine, its name and its log id do not pass to the next one.
TEST_F(EvlCo, ANewCoroutineStartsClean) {
    run([&] {
        // Repeated so that records of ended coroutines are there to be reused when b is created.
        for (int i = 0; i < 40; i++) {
            evl_co *a = spawn([] {
                evl_co_set_name(nullptr, "old");
                evl_co_ctx_id("old id");
                return 0;
            });
            // Sent before a has run, so the wake-up stays pending on a record that is about to be
            // recycled.
            evl_co_wakeup(a);  // kept: a never waits
            evl_co_join(a);
        }
        bool woken = false;
        evl_co *b = spawn([&] {
            EXPECT_STREQ(evl_co_get_name(nullptr), "");
            EXPECT_STREQ(evl_co_log_id(), "");
            evl_co_wait();  // waits for the wake-up below, not an old one
            return woken ? 1 : 0;
        });
        // These turns let b reach its wait. If it had inherited an old wake-up, it would pass the
        // wait while woken is still false and return 0.
        for (int i = 0; i < 5; i++)
            evl_co_schedule();
        // Set before the wake-up, so b sees it as soon as it resumes.
        woken = true;
        evl_co_wakeup(b);
        EXPECT_EQ(evl_co_join(b), 1);
        return 0;
    });
}

// A yielding coroutine goes behind the others that are ready, so two coroutines with three steps
// each take strict turns.
TEST_F(EvlCo, ScheduleInterleavesCooperatively) {
    std::string trace;
    run([&] {
        evl_co *a = spawn([&] {
            for (int i = 0; i < 3; i++) {
                trace += 'a';
                evl_co_schedule();
            }
            return 0;
        });
        evl_co *b = spawn([&] {
            for (int i = 0; i < 3; i++) {
                trace += 'b';
                evl_co_schedule();
            }
            return 0;
        });
        evl_co_join(a);
        evl_co_join(b);
        return 0;
    });
    EXPECT_EQ(trace, "ababab");
}

TEST_F(EvlCo, NamesAreKept) {
    run([&] {
        evl_co *a = spawn([] {
            evl_co_set_name(nullptr, "worker %d", 5);
            EXPECT_STREQ(evl_co_get_name(nullptr), "worker 5");
            return 0;
        });
        // Names the coroutine from outside before it has had a turn; its body replaces the name
        // later. A null coroutine, as used in the body, means the calling one.
        evl_co_set_name(a, "merge lsm %s lvl %d to %d", "name", 0, 1);
        EXPECT_STREQ(evl_co_get_name(a), "merge lsm name lvl 0 to 1");
        evl_co_join(a);
        return 0;
    });
}

TEST_F(EvlCo, WakeupBeforeWaitIsNotLost) {
    run([&] {
        evl_co *self = evl_co_current();
        evl_co_wakeup(self);
        evl_co_wait();  // returns at once: the wake-up was kept
        // Wake-ups from another thread racing with the waits.
        constexpr int kRounds = 2000;
        std::atomic<int> acked{0};
        std::thread t([&] {
            for (int i = 0; i < kRounds; i++) {
                // The thread sends wake-up i only once round i was announced, and the next round
                // is announced after the wait has returned. So at most one wake-up is outstanding
                // and each wait gets its own.
                while (acked.load() < i)
                    std::this_thread::yield();
                evl_co_wakeup(self);
            }
        });
        for (int i = 0; i < kRounds; i++) {
            acked.store(i);
            evl_co_wait();
        }
        t.join();
        return 0;
    });
}

// A thread keeps waking a coroutine of the loop, also while it is queued or
// being resumed: every wait ends and the wake-ups meet the loop's own
// changes of the coroutine's state under its lock.
TEST_F(EvlCo, WakeupsFromAnotherThreadWhileTheCoroutineRuns) {
    run([&] {
        std::atomic<bool> done{false}, stopped{false};
        std::atomic<evl_co *> target{nullptr};
        evl_co *co = spawn([&] {
            target = evl_co_current();
            for (int i = 0; i < 2000; i++)
                evl_co_wait();
            done = true;
            while (!stopped.load())  // no wake-up may reach it once freed
                std::this_thread::yield();
            return 0;
        });
        std::thread t([&] {
            while (!target.load())
                std::this_thread::yield();
            // The flag done alone does not end the danger: the thread may have read it as false
            // just before it was set and still be about to call the wake-up. That is why the
            // coroutine stays alive until stopped is set.
            while (!done.load())
                evl_co_wakeup(target.load());
            stopped = true;
        });
        EXPECT_EQ(evl_co_join(co), 0);
        t.join();
        return 0;
    });
}

TEST_F(EvlCo, CancellationReachesOnlyItsOwnContext) {
    evl_context *other = evl_context_alloc(loop_);
    run([&] {
        // 1 is neither success nor an error code, so it means that the wait has not returned yet.
        int ra = 1, rb = 1;
        evl_co *a = spawn([&] {
            EXPECT_EQ(evl_cancelable_prepare_wait(), 0);
            ra = evl_co_io_wait_cancelable(EVL_NO_TIMEOUT);
            return 0;
        });
        evl_co *b = spawn_in(other, [&] {
            EXPECT_EQ(evl_cancelable_prepare_wait(), 0);
            rb = evl_co_io_wait_cancelable(EVL_NO_TIMEOUT);
            return 0;
        });
        evl_co_schedule();
        evl_co_schedule();
        // Cancels the context this test body runs in too, which is why its own cancelable waits
        // fail further down. b belongs to the other context and sleeps on.
        evl_context_cancel(ctx_);
        evl_co_schedule();
        evl_co_schedule();
        EXPECT_EQ(ra, -EVL_ECANCELED);
        EXPECT_EQ(rb, 1);  // still waiting
        // An ordinary wake-up ends the cancelable wait with 0, which tells it apart from the
        // cancel.
        evl_co_wakeup(b);
        evl_co_join(a);
        evl_co_join(b);
        EXPECT_EQ(rb, 0);
        // Later cancelable waits of the canceled context fail at once; plain
        // waits still work.
        EXPECT_EQ(evl_cancelable_prepare_wait(), -EVL_ECANCELED);
        EXPECT_EQ(evl_co_io_wait_cancelable(10), -EVL_ECANCELED);
        evl_co_mutex m;
        evl_co_mutex_init(&m);
        evl_co_mutex_lock(&m);
        evl_co *c = spawn([&] {
            evl_co_mutex_lock(&m);  // not broken by the cancel
            evl_co_mutex_unlock(&m);
            return 3;
        });
        evl_co_schedule();
        evl_co_mutex_unlock(&m);
        EXPECT_EQ(evl_co_join(c), 3);
        return 0;
    });
    // Given up only after b has been joined, since b runs in this context.
    evl_context_put(other);
}

TEST_F(EvlCo, CancelFromAnotherThreadEndsWaitOnWaitqueue) {
    run([&] {
        evl_co_waitqueue wq;
        evl_co_waitqueue_init(&wq);
        // The delay lets the wait begin first, but a cancel that came earlier would end it with
        // the same error.
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            evl_context_cancel(ctx_);
        });
        EXPECT_EQ(evl_co_io_wait_cancelable_wq(&wq, EVL_NO_TIMEOUT), -EVL_ECANCELED);
        // The canceled waiter must have left the queue, which lives on this stack frame and
        // disappears when the body returns.
        EXPECT_FALSE(evl_co_waitqueue_has_waiters(&wq));
        t.join();
        return 0;
    });
}

TEST_F(EvlCo, MigrationKeepsStackAndReturnsToLoopThread) {
    run([&] {
        evl_co *co = spawn([] {
            // A buffer on the coroutine's own stack is filled on the loop thread, checked on the
            // worker and changed there. Reading 42 back on the loop thread shows that one and the
            // same stack moved both ways.
            char buf[4096];
            for (size_t i = 0; i < sizeof(buf); i++)
                buf[i] = char(i * 7);
            long loop_thread = current_tid();
            evl_co *self = evl_co_current();
            evl_co_migrate_to_thread();
            EXPECT_TRUE(evl_co_on_worker());
            EXPECT_NE(current_tid(), loop_thread);
            EXPECT_EQ(evl_co_current(), self);
            for (size_t i = 0; i < sizeof(buf); i++)
                if (buf[i] != char(i * 7))
                    return -1;
            buf[0] = 42;
            evl_co_migrate_from_thread();
            EXPECT_FALSE(evl_co_on_worker());
            EXPECT_EQ(current_tid(), loop_thread);
            return int(buf[0]);
        });
        EXPECT_EQ(evl_co_join(co), 42);
        return 0;
    });
}

TEST_F(EvlCo, MutexHeldAcrossMigrationExcludesOthers) {
    run([&] {
        evl_co_mutex m;
        evl_co_mutex_init(&m);
        int inside = 0, max_inside = 0;
        std::vector<evl_co *> cos;
        for (int i = 0; i < 8; i++)
            cos.push_back(spawn([&] {
                for (int k = 0; k < 20; k++) {
                    evl_mutex_guard g(&m);
                    // While the holder is on a worker, the loop is free to run the other
                    // coroutines, so a mutex that let one in would raise the maximum to 2. Plain
                    // ints are enough, because both updates happen on the loop thread, before
                    // leaving it and after returning.
                    max_inside = std::max(max_inside, ++inside);
                    evl_co_migrate_to_thread();
                    evl_co_migrate_from_thread();
                    --inside;
                }
                return 0;
            }));
        for (evl_co *co : cos)
            evl_co_join(co);
        EXPECT_EQ(max_inside, 1);
        return 0;
    });
}

TEST_F(EvlCo, RwlockPrefersWritersAndGrantsReaderRuns) {
    run([&] {
        evl_co_rwlock l;
        evl_co_rwlock_init(&l);
        std::string trace;
        evl_co_read_lock(&l);  // held by us
        // The letter is captured by value because the parameter is gone once this helper returns,
        // before the coroutine runs.
        auto reader = [&](char c) {
            return spawn([&, c] {
                evl_co_read_lock(&l);
                trace += c;
                // Yields while holding the lock, so that the second reader has to be let in beside
                // the first.
                evl_co_schedule();
                evl_co_read_unlock(&l);
                return 0;
            });
        };
        evl_co *w = spawn([&] {
            evl_co_write_lock(&l);
            trace += 'W';
            evl_co_write_unlock(&l);
            return 0;
        });
        evl_co_schedule();  // the writer queues behind our read hold
        evl_co *r1 = reader('1');
        evl_co *r2 = reader('2');
        evl_co_schedule();
        EXPECT_EQ(trace, "");  // new readers wait behind the writer
        // Only a read hold exists at this point, but the waiting writer turns away even an attempt
        // that does not block. Otherwise a steady flow of readers could starve it.
        EXPECT_FALSE(evl_co_read_trylock(&l));
        evl_co_read_unlock(&l);
        evl_co_join(w);
        evl_co_join(r1);
        evl_co_join(r2);
        EXPECT_EQ(trace, "W12");
        return 0;
    });
}

TEST_F(EvlCo, RwlockSharedHoldReleasedByAnotherCoroutine) {
    run([&] {
        evl_co_rwlock l;
        evl_co_rwlock_init(&l);
        // This coroutine ends while holding the lock; the hold is not tied to it and stays until
        // someone releases it.
        evl_co *a = spawn([&] {
            evl_co_read_lock(&l);
            return 0;
        });
        evl_co_join(a);
        EXPECT_TRUE(evl_co_rwlock_is_locked(&l));
        EXPECT_FALSE(evl_co_write_trylock(&l));
        evl_co_read_unlock(&l);  // not owner-bound
        EXPECT_TRUE(evl_co_write_trylock(&l));
        evl_co_write_unlock(&l);
        return 0;
    });
}

TEST_F(EvlCo, EventsAndWaitGroups) {
    run([&] {
        evl_co_event manual, autoev;
        // The flag selects the reset behaviour: with false a signal releases all three waiters and
        // stays set, with true a single wait uses it up. A timeout of 0 only polls.
        evl_co_event_init(&manual, false);
        evl_co_event_init(&autoev, true);
        EXPECT_EQ(evl_co_event_wait_timeout(&manual, 0), -EVL_ETIMEDOUT);
        int woke = 0;
        std::vector<evl_co *> cos;
        for (int i = 0; i < 3; i++)
            cos.push_back(spawn([&] {
                EXPECT_EQ(evl_co_event_wait_timeout(&manual, EVL_NO_TIMEOUT), 0);
                woke++;
                return 0;
            }));
        // One turn lets the three waiters block before the signal is given.
        evl_co_schedule();
        evl_co_event_signal(&manual);
        for (evl_co *co : cos)
            evl_co_join(co);
        EXPECT_EQ(woke, 3);
        EXPECT_EQ(evl_co_event_wait_timeout(&manual, 0), 0);  // stays signaled

        evl_co_event_signal(&autoev);
        EXPECT_EQ(evl_co_event_wait_timeout(&autoev, 0), 0);
        EXPECT_EQ(evl_co_event_wait_timeout(&autoev, 0), -EVL_ETIMEDOUT);  // consumed

        evl_co_waitgroup wg;
        evl_co_waitgroup_init(&wg);
        // The full count is added before any coroutine starts, so it cannot drop to 0 while some
        // are still to come.
        evl_co_waitgroup_add(&wg, 4);
        for (int i = 0; i < 4; i++)
            evl_co_detach(spawn([&] {
                evl_co_schedule();
                evl_co_waitgroup_done(&wg);
                return 0;
            }));
        EXPECT_EQ(evl_co_waitgroup_wait_timeout(&wg, EVL_NO_TIMEOUT), 0);
        return 0;
    });
}

// Timers ----------------------------------------------------------------------

struct timer_probe {
    timer_list t;
    // Atomic because a callback can run on a thread other than the one reading the count.
    std::atomic<int> fired{0};
    // Optional: when null, the callback just counts.
    evl_co *wake = nullptr;
};

void probe_fn(timer_list *t) {
    // The data pointer given to init_timer leads back to the probe that contains the timer.
    auto *p = static_cast<timer_probe *>(t->data);
    p->fired++;
    if (p->wake)
        evl_co_wakeup(p->wake);
}

TEST_F(EvlCo, TimersFireOnceOnTheFakeClock) {
    // The clock is switched before any timer is armed, so the delays count in fake time and
    // nothing falls due until the test advances it.
    evl_fake_clock_enable(1000000, 1700000000000ull);
    timer_probe a, b;
    run([&] {
        init_timer(&a.t, probe_fn, &a);
        init_timer(&b.t, probe_fn, &b);
        mod_timer(&a.t, 100);
        mod_timer(&b.t, 300);
        EXPECT_TRUE(timer_pending(&a.t));
        // Re-arming replaces the old deadline instead of adding one: the probe fires once for 200
        // ms, and nothing is left over for 300 ms.
        EXPECT_TRUE(mod_timer(&b.t, 200));  // re-arm: was pending
        return 0;
    });
    // Enters the loop and yields once, so that callbacks which have fallen due are run before the
    // counts are read.
    auto settle = [&] { run([] { evl_co_schedule(); return 0; }); };
    evl_fake_clock_advance_us(99 * 1000);
    settle();
    EXPECT_EQ(a.fired, 0);
    evl_fake_clock_advance_us(1000);
    settle();
    EXPECT_EQ(a.fired, 1);
    EXPECT_FALSE(timer_pending(&a.t));
    evl_fake_clock_advance_us(500 * 1000);
    settle();
    EXPECT_EQ(a.fired, 1);  // once per arming
    EXPECT_EQ(b.fired, 1);
    run([&] {
        mod_timer(&a.t, 10);
        // True means the timer was still pending and has been taken back; the second call finds
        // nothing to remove. Moving 100 ms past its 10 ms delay then fires nothing.
        EXPECT_TRUE(del_timer_sync(&a.t));
        EXPECT_FALSE(del_timer_sync(&a.t));
        return 0;
    });
    evl_fake_clock_advance_us(100 * 1000);
    settle();
    EXPECT_EQ(a.fired, 1);
    // Real time moves along with the fake clock: the advances of 99, 1, 500 and 100 ms add up to
    // 700.
    EXPECT_EQ(get_real_time_ms(), 1700000000000ull + 700);
}

TEST_F(EvlCo, DelTimerSyncWaitsForARunningCallback) {
    struct slow_timer {
        timer_list t;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
    } st;
    run([&] {
        init_timer(&st.t, [](timer_list *t) {
            auto *s = static_cast<slow_timer *>(t->data);
            s->started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s->done = true;
        }, &st);
        mod_timer(&st.t, 0);
        return 0;
    });
    // Waits until the callback has begun, so the delete below meets it during its 50 ms sleep. The
    // timer lives on this stack frame, and returning before the callback had ended would leave it
    // writing to dead memory.
    while (!st.started)
        std::this_thread::yield();
    EXPECT_FALSE(del_timer_sync(&st.t));  // already fired: not pending
    EXPECT_TRUE(st.done);                 // but its callback had ended
}

TEST_F(EvlCo, TimedWaitsEndOnTheFakeClock) {
    evl_fake_clock_enable(5000000, 0);
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    // The wait blocks its thread, so it gets one of its own and the test thread stays free to move
    // the clock.
    std::thread t([&] {
        run([&] {
            evl_co_waitqueue wq;
            evl_co_waitqueue_init(&wq);
            waiting = true;
            result = evl_co_io_wait_cancelable_wq(&wq, 50);
            return 0;
        });
    });
    while (!waiting)
        std::this_thread::yield();
    // The flag is set just before the wait begins, so this pause gives the wait time to compute
    // its deadline. If the clock moved first, the deadline would lie 50 ms beyond it and nothing
    // would ever reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(result, 1);
    evl_fake_clock_advance_us(50 * 1000);
    t.join();
    EXPECT_EQ(result, -EVL_ETIMEDOUT);
}

TEST_F(EvlCo, PerCallDeadlineBoundsCancelableWaits) {
    evl_fake_clock_enable(1000000, 0);
    std::atomic<int> result{1};
    std::thread t([&] {
        run([&] {
            // The deadline belongs to the calling coroutine and also bounds a wait that has no
            // timeout of its own. It ends as a timeout, not as a cancel, and is cleared before the
            // coroutine leaves the context.
            evl_co_ctx_set_timeout_(30);
            EXPECT_EQ(evl_cancelable_prepare_wait(), 0);
            result = evl_co_io_wait_cancelable(EVL_NO_TIMEOUT);
            evl_co_ctx_clear_timeout_();
            return 0;
        });
    });
    // Leaves time for the deadline to be set before the only clock advance; set afterwards, it
    // would not be reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    evl_fake_clock_advance_us(30 * 1000);
    t.join();
    EXPECT_EQ(result, -EVL_ETIMEDOUT);
}

// Foreign threads ---------------------------------------------------------------

TEST_F(EvlCo, ForeignEntryExcludesTheLoopsCoroutines) {
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    evl_co *ticker = nullptr;
    // Only starts the ticker and leaves again. It keeps running on the loop after run() has
    // returned.
    run([&] {
        ticker = spawn([&] {
            while (!stop) {
                ticks++;
                evl_co_schedule();
            }
            return 0;
        });
        return 0;
    });
    std::thread foreign([&] {
        ASSERT_EQ(evl_move_to_coroutine(ctx_), 0);
        EXPECT_NE(evl_co_current(), nullptr);
        EXPECT_EQ(evl_context_current(), ctx_);
        // From entry until the next wait point this thread holds the loop, so the counter cannot
        // move even during a real sleep of 30 ms.
        int before = ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(ticks, before);  // nothing of the loop ran meanwhile
        evl_co_schedule();         // a wait point lets the loop go on
        evl_co_schedule();
        EXPECT_GT(ticks, before);
        // The ticker is stopped and joined while this thread is still inside the context, so no
        // coroutine is left for the check in TearDown.
        stop = true;
        EXPECT_EQ(evl_co_join(ticker), 0);
        evl_move_from_coroutine();
        EXPECT_EQ(evl_co_current(), nullptr);
    });
    foreign.join();
}

TEST_F(EvlCo, ForeignThreadWaitsAndMigratesLikeACoroutine) {
    long self = current_tid();
    run([&] {
        EXPECT_EQ(current_tid(), self);  // own thread and stack
        evl_co_mutex m;
        evl_co_mutex_init(&m);
        evl_co_mutex_lock(&m);
        evl_co *c = spawn([&] {
            evl_co_mutex_lock(&m);
            evl_co_mutex_unlock(&m);
            return 5;
        });
        // Lets c queue on the mutex, so the hold has to survive the move to a worker and back
        // while a waiter is present.
        evl_co_schedule();
        evl_co_migrate_to_thread();
        evl_co_migrate_from_thread();
        evl_co_mutex_unlock(&m);
        EXPECT_EQ(evl_co_join(c), 5);
        // Entering is not counted: a second entry from inside is refused and leaves the first one
        // in place.
        EXPECT_EQ(evl_move_to_coroutine(ctx_), -EVL_EINVAL);  // already inside
        return 0;
    });
}

TEST_F(EvlCo, ManyForeignThreadsAreSerialised) {
    int counter = 0;  // plain: only touched inside the context
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 200; k++)
                run([&] {
                    // Read, pause and write are separate on purpose: if two threads were inside at
                    // once, one increment would be lost and the total would fall short of 1200.
                    // The yield hands over the processor, not the context.
                    int v = counter;
                    std::this_thread::yield();
                    counter = v + 1;
                    return 0;
                });
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 6 * 200);
}

}  // namespace
