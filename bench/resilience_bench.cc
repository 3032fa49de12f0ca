// What the breaker and the shedder cost each call: the rolling window's add and reduce, one
// breaker decision (admission and outcome) alone and through the registry lookup the breaker
// interceptor makes, and one shedder admission with its pass. Each figure is the time per
// operation on the machine's clock, from 1 and 2 threads on one shared breaker, shedder or
// window, and the heap allocations per operation (`allocs`), counted by this program's own
// operator new, which should be 0.
//
//   bench_resilience [Google Benchmark flags, e.g. --benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "framework/core/clock.h"
#include "framework/resilience/breaker.h"
#include "framework/resilience/breaker_registry.h"
#include "framework/resilience/rolling_window.h"
#include "framework/resilience/shedder.h"

namespace {

// Allocations made by this thread; operator new below counts them.
thread_local int64_t allocations = 0;

using framework::SystemClock;
using framework::resilience::AdaptiveShedder;
using framework::resilience::Breaker;
using framework::resilience::BreakerRegistry;
using framework::resilience::RollingWindow;
using framework::resilience::ShedderOptions;

// Reports the allocations this thread makes during its lifetime, per iteration of all threads
// (the counters of the threads are summed before they are divided).
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(allocations) {}
  ~AllocationCount() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - start_),
                                                   benchmark::Counter::kAvgIterations);
  }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

 private:
  benchmark::State& state_;
  const int64_t start_;
};

// The breaker's window shape: 40 buckets of 250 ms.
RollingWindow& BreakerWindow() {
  static RollingWindow window({.buckets = 40, .interval = std::chrono::milliseconds(250)},
                              SystemClock());
  return window;
}

void BM_WindowAdd(benchmark::State& state) {
  RollingWindow& window = BreakerWindow();
  AllocationCount count(state);
  for (auto _ : state) window.Add(1);
}
BENCHMARK(BM_WindowAdd)->Threads(1)->Threads(2);

void BM_WindowReduce(benchmark::State& state) {
  RollingWindow& window = BreakerWindow();
  window.Add(1);
  AllocationCount count(state);
  for (auto _ : state) {
    double sum = 0;
    int64_t total = 0;
    window.Reduce([&](const RollingWindow::Bucket& bucket) {
      sum += bucket.sum;
      total += bucket.count;
    });
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_WindowReduce)->Threads(1)->Threads(2);

// All calls succeed, so the decision is the reduce and the add, never a random draw.
void BM_BreakerDecision(benchmark::State& state) {
  static Breaker breaker("/action.Action/Ping", {});
  const framework::Error ok;
  AllocationCount count(state);
  for (auto _ : state) {
    Breaker::Admission admission = breaker.Allow();
    admission.Finish(ok, false);
  }
}
BENCHMARK(BM_BreakerDecision)->Threads(1)->Threads(2);

// Half the admitted calls fail, so the drop ratio stays near 0.25: every decision draws a random
// number, and about a quarter are refused (`refused`, per decision).
void BM_BreakerDecisionWithDraw(benchmark::State& state) {
  static Breaker breaker("/action.Action/Ping", {});
  const framework::Error no_reason;
  state.counters["refused"] = 0;  // the counter's entry is made outside the counted time
  AllocationCount count(state);
  int64_t refused = 0;
  bool fail = false;
  for (auto _ : state) {
    Breaker::Admission admission = breaker.Allow();
    if (!admission.ok()) {
      ++refused;
      continue;
    }
    admission.Finish(no_reason, fail);
    fail = !fail;
  }
  state.counters["refused"] =
      benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BreakerDecisionWithDraw)->Threads(1)->Threads(2);

// What the breaker interceptor does per call: the lookup by full method name, then the decision.
void BM_RegistryAndDecision(benchmark::State& state) {
  static BreakerRegistry registry;
  static const char* const kMethods[] = {"/action.Action/AddActionLog",
                                         "/action.Action/GetActionLogByIp",
                                         "/action.Action/GetActionsByConditions",
                                         "/action.Action/Ping", "/action.Action/UpdateActionLog"};
  for (const char* method : kMethods) registry.Get(method);
  const std::string_view method = kMethods[3];
  const framework::Error ok;
  AllocationCount count(state);
  for (auto _ : state) {
    Breaker::Admission admission = registry.Get(method).Allow();
    admission.Finish(ok, false);
  }
}
BENCHMARK(BM_RegistryAndDecision)->Threads(1)->Threads(2);

// A shedder with threshold 900 over a CPU figure that stays at `cpu`.
ShedderOptions ShedderWithCpu(int64_t cpu) {
  ShedderOptions options;
  options.cpu_threshold = 900;
  options.cpu_usage = [cpu] { return cpu; };
  return options;
}

// The CPU below the threshold: admission, then the pass that feeds both windows.
void BM_ShedderAllowPass(benchmark::State& state) {
  static AdaptiveShedder shedder(ShedderWithCpu(100));
  AllocationCount count(state);
  for (auto _ : state) shedder.Allow().Pass();
}
BENCHMARK(BM_ShedderAllowPass)->Threads(1)->Threads(2);

// The CPU at the threshold with few calls in flight: admission also measures the capacity (two
// reduces over 50 buckets) before it admits.
void BM_ShedderAllowPassOverloaded(benchmark::State& state) {
  static AdaptiveShedder shedder(ShedderWithCpu(950));
  AllocationCount count(state);
  for (auto _ : state) shedder.Allow().Pass();
}
BENCHMARK(BM_ShedderAllowPassOverloaded)->Threads(1)->Threads(2);

}  // namespace

// Counts every allocation of the program; the figures read the count around their loops.
// GCC 12 flags the free() of the replaced operator delete as mismatched with operator new,
// although the replaced operator new allocates with malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
