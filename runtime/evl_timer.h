// Timers and clocks.
//
// A timer belongs to the loop of the context current at init_timer(). Its
// callback runs on that loop's thread outside any coroutine: it may wake or
// create coroutines and arm timers, never wait. A timer fires once per
// mod_timer(). The clocks can be switched to a fake clock for tests.
#pragma once

#include "runtime/evl_co.h"

#include <cstdint>

struct timer_list;
using evl_timer_fn = void (*)(timer_list *timer);

struct timer_list {
    evl_timer_fn function = nullptr;
    void *data = nullptr;
    evl_loop *loop = nullptr;
    uint64_t expires_us = 0;  // monotonic deadline while pending
    uint64_t seq = 0;         // internal: order of timers with one deadline
    bool pending = false;
};

// Binds `timer` to the current loop (or to `loop` with init_timer_on).
void init_timer(timer_list *timer, evl_timer_fn fn, void *data);
void init_timer_on(timer_list *timer, evl_loop *loop, evl_timer_fn fn, void *data);
// (Re)arms the timer to fire `timeout_ms` from now. Returns true when it was
// pending before.
bool mod_timer(timer_list *timer, uint64_t timeout_ms);
// Disarms the timer and waits until a callback that is running has ended.
// Returns true when it was pending.
bool del_timer_sync(timer_list *timer);
bool timer_pending(const timer_list *timer);

// Monotonic clocks and the wall clock.
uint64_t get_abs_time_ms();
uint64_t get_abs_time_us();
uint64_t get_real_time_ms();

// Fake clock for tests: while enabled, the monotonic and the wall clocks
// stand still until advanced; advancing fires due timers on every loop.
void evl_fake_clock_enable(uint64_t start_us, uint64_t real_start_ms);
void evl_fake_clock_disable();
void evl_fake_clock_advance_us(uint64_t us);
bool evl_fake_clock_enabled();
