// Coroutine switch, create/join, migration and foreign-thread entry costs.

#include "runtime/evl_co.h"

#include <benchmark/benchmark.h>

#include <functional>

namespace {

using fn_t = std::function<int()>;
int call_fn(void *arg) { return (*static_cast<fn_t *>(arg))(); }

struct bench_loop {
    evl_loop *loop = evl_loop_create("bench-loop");
    evl_context *ctx = evl_context_alloc(loop);
    ~bench_loop() {
        evl_context_put(ctx);
        evl_loop_destroy(loop);
    }
    int run(fn_t f) { return evl_run_in_context(ctx, call_fn, &f); }
};

// Two coroutines hand the loop to each other: one iteration is a switch to
// the other coroutine and back.
void BM_SwitchAndBack(benchmark::State &state) {
    bench_loop bl;
    bl.run([&] {
        bool stop = false;
        fn_t partner = [&] {
            while (!stop)
                evl_co_schedule();
            return 0;
        };
        evl_co *p = evl_co_create(call_fn, &partner);
        // Leave the foreign thread: the measuring coroutine runs on the loop.
        fn_t measure = [&] {
            for (auto _ : state)
                evl_co_schedule();
            stop = true;
            return 0;
        };
        evl_co *m = evl_co_create(call_fn, &measure);
        evl_co_join(m);
        evl_co_join(p);
        return 0;
    });
}
BENCHMARK(BM_SwitchAndBack);

void BM_CreateJoin(benchmark::State &state) {
    bench_loop bl;
    fn_t measure = [&] {
        fn_t body = [] { return 1; };
        for (auto _ : state)
            benchmark::DoNotOptimize(evl_co_join(evl_co_create(call_fn, &body)));
        return 0;
    };
    bl.run([&] { return evl_co_join(evl_co_create(call_fn, &measure)); });
}
BENCHMARK(BM_CreateJoin);

void BM_MigrateToWorkerAndBack(benchmark::State &state) {
    bench_loop bl;
    fn_t measure = [&] {
        for (auto _ : state) {
            evl_co_migrate_to_thread();
            evl_co_migrate_from_thread();
        }
        return 0;
    };
    bl.run([&] { return evl_co_join(evl_co_create(call_fn, &measure)); });
}
BENCHMARK(BM_MigrateToWorkerAndBack)->UseRealTime();

void BM_ForeignEntryAndExit(benchmark::State &state) {
    bench_loop bl;
    for (auto _ : state) {
        evl_move_to_coroutine(bl.ctx);
        evl_move_from_coroutine();
    }
}
BENCHMARK(BM_ForeignEntryAndExit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
