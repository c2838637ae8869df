// Coroutine switch, create/join, migration and foreign-thread entry costs,
// each beside its reference measured in the same program:
// - switch and back: two coroutines of one loop yield to each other; the
//   reference is the same shape on bare Boost.Context (a scheduler on the
//   thread's stack resumes two fibers in turn, each suspends back to it):
//   four context switches per iteration on both sides.
// - create and join: a coroutine that returns at once, created and joined
//   from another coroutine; the reference creates a bare fiber on a reused
//   stack (no mmap on either side) and resumes it until it returns.
// - foreign-thread entry: evl_move_to_coroutine and evl_move_from_coroutine
//   from a plain thread, back to back and with the loop asleep (a pause of
//   200 us before each entry); the median and the 99th percentile of the
//   single entries.
// At the end a table gives each figure, its reference and the ratio (best
// of the repetitions on both sides: run with --benchmark_repetitions=N).

#include "runtime/evl_co.h"

#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bctx = boost::context;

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

// A stack allocated once and handed out again and again, as the runtime's
// stack pool does for its coroutines.
struct reused_stack {
    void *base;
    size_t size;
    bctx::stack_context allocate() {
        bctx::stack_context sc;
        sc.size = size;
        sc.sp = static_cast<char *>(base) + size;
        return sc;
    }
    void deallocate(bctx::stack_context &) noexcept {}
};

struct stack_block {
    size_t size = 256 * 1024;
    void *base = std::aligned_alloc(4096, size);
    ~stack_block() { std::free(base); }
};

// The same shape on bare Boost.Context: the scheduler resumes A, then B, in
// turn; each suspends back to it. One iteration is A -> scheduler -> B ->
// scheduler -> A.
void BM_BareSwitchAndBack(benchmark::State &state) {
    stack_block sa, sb;
    bool stop = false;
    bctx::fiber a(std::allocator_arg, reused_stack{sa.base, sa.size}, [&](bctx::fiber &&sched) {
        for (auto _ : state)
            sched = std::move(sched).resume();
        stop = true;
        return std::move(sched);
    });
    bctx::fiber b(std::allocator_arg, reused_stack{sb.base, sb.size}, [&](bctx::fiber &&sched) {
        while (!stop)
            sched = std::move(sched).resume();
        return std::move(sched);
    });
    while (a || b) {
        if (a)
            a = std::move(a).resume();
        if (b)
            b = std::move(b).resume();
    }
}
BENCHMARK(BM_BareSwitchAndBack);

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

// A bare fiber that returns at once: made on a reused stack, resumed until
// it ends.
void BM_BareCreateJoin(benchmark::State &state) {
    stack_block s;
    for (auto _ : state) {
        int result = 0;
        bctx::fiber f(std::allocator_arg, reused_stack{s.base, s.size}, [&](bctx::fiber &&caller) {
            result = 1;
            return std::move(caller);
        });
        f = std::move(f).resume();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_BareCreateJoin);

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

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Entry and exit from a plain thread; `pause_us` before each entry lets the
// loop fall asleep. Reports the median and 99th percentile of the entries
// and of entry plus exit.
void foreign_entry(benchmark::State &state, int pause_us) {
    bench_loop bl;
    std::vector<double> entry, both;
    for (auto _ : state) {
        if (pause_us) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            state.ResumeTiming();
        }
        double t0 = now_us();
        evl_move_to_coroutine(bl.ctx);
        double t1 = now_us();
        evl_move_from_coroutine();
        double t2 = now_us();
        entry.push_back(t1 - t0);
        both.push_back(t2 - t0);
    }
    auto pct = [](std::vector<double> &v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    };
    state.counters["entry_p50_us"] = pct(entry, 0.5);
    state.counters["entry_p99_us"] = pct(entry, 0.99);
    state.counters["round_p50_us"] = pct(both, 0.5);
    state.counters["round_p99_us"] = pct(both, 0.99);
}

void BM_ForeignEntryAndExit(benchmark::State &state) { foreign_entry(state, 0); }
BENCHMARK(BM_ForeignEntryAndExit)->UseRealTime();

void BM_ForeignEntryAndExitLoopAsleep(benchmark::State &state) { foreign_entry(state, 200); }
BENCHMARK(BM_ForeignEntryAndExitLoopAsleep)->UseRealTime()->Iterations(5000);

// Keeps the best (lowest) time and the foreign-entry counters of each
// benchmark over its repetitions.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    struct best {
        double ns = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, best> runs;

    void ReportRuns(const std::vector<Run> &reports) override {
        for (const Run &r : reports) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            double ns = r.GetAdjustedRealTime() * multiplier(r.time_unit);
            std::string name = r.run_name.function_name;
            best &b = runs[name];
            if (b.ns == 0 || ns < b.ns) {
                b.ns = ns;
                for (const auto &[k, c] : r.counters)
                    b.counters[k] = c.value;
            }
        }
        ConsoleReporter::ReportRuns(reports);
    }

    static double multiplier(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    void summary() {
        printf("\n%-22s %12s %12s %8s %8s\n", "target", "ours", "reference", "ratio", "goal");
        auto row = [&](const char *what, const char *ours, const char *ref, double goal) {
            if (!runs.count(ours) || !runs.count(ref))
                return;
            double o = runs[ours].ns, r = runs[ref].ns;
            printf("%-22s %9.1f ns %9.1f ns %7.2fx %7.1fx %s\n", what, o, r, o / r, goal,
                   o / r <= goal ? "met" : "MISSED");
        };
        row("switch and back", "BM_SwitchAndBack", "BM_BareSwitchAndBack", 2.0);
        row("create and join", "BM_CreateJoin", "BM_BareCreateJoin", 3.0);
        for (const char *name : {"BM_ForeignEntryAndExit", "BM_ForeignEntryAndExitLoopAsleep"}) {
            if (!runs.count(name))
                continue;
            auto &c = runs[name].counters;
            printf("%-34s entry p50 %.2f us p99 %.2f us, entry+exit p50 %.2f us p99 %.2f us (goal p50 < 5 us)\n",
                   name + 3, c["entry_p50_us"], c["entry_p99_us"], c["round_p50_us"], c["round_p99_us"]);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.summary();
    benchmark::Shutdown();
    return 0;
}
