// What the call path pays for telemetry, per call: a counter increment and a histogram
// observation with the label values of a call (collection on, and off), and adding a finished
// call to the statistics collector. Google Benchmark; 1 and 2 threads.
//
//   bench_telemetry [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "framework/logging/logx.h"
#include "framework/logging/writer.h"
#include "framework/shutdown/listeners.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/metric_registry.h"
#include "framework/telemetry/stat_collector.h"

namespace {

using framework::telemetry::CounterFamily;
using framework::telemetry::HistogramFamily;

constexpr const char* kMethod = "/action.Action/AddActionLog";

framework::telemetry::DeclarationPlace Place() {
  static auto* registry = new framework::telemetry::MetricRegistry;
  static auto* removal = new framework::shutdown::ListenerList;
  return {registry, removal};
}

const CounterFamily& Codes() {
  static const CounterFamily family =
      CounterFamily::Declare({"bench", "requests", "code_total", "Calls.", {"method", "code"}},
                             Place())
          .value();
  return family;
}

const HistogramFamily& Durations() {
  static const HistogramFamily family =
      HistogramFamily::Declare({"bench", "requests", "duration_ms", "Durations.", {"method"}},
                               {5, 10, 25, 50, 100, 250, 500, 1000}, Place())
          .value();
  return family;
}

// Registered first: the switch, once on, stays on.
void BM_CounterIncCollectionOff(benchmark::State& state) {
  for (auto _ : state) Codes().Inc({kMethod, "0"});
}
BENCHMARK(BM_CounterIncCollectionOff)->Threads(1)->Threads(2);

void BM_CounterInc(benchmark::State& state) {
  framework::telemetry::EnableCollection();
  for (auto _ : state) Codes().Inc({kMethod, "0"});
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  framework::telemetry::EnableCollection();
  double value = 0;
  for (auto _ : state) {
    Durations().Observe(value, {kMethod});
    value = value < 2000 ? value + 7 : 0;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

// Stat lines of the collector go nowhere.
class DiscardingWriter : public framework::logging::Writer {
 public:
  framework::Error Write(framework::logging::Kind, std::string_view) override { return {}; }
  framework::Error Close() override { return {}; }
};

framework::telemetry::StatCollector& Collector() {
  static auto* final_report = new framework::shutdown::ListenerList;
  static auto* collector = new framework::telemetry::StatCollector(
      "bench", {&framework::SystemClock(), final_report, std::chrono::hours(1)});
  return *collector;
}

// A fixed number of additions: the collector keeps every duration until its minute is reported.
void BM_StatCollectorAdd(benchmark::State& state) {
  if (state.thread_index() == 0) {
    framework::logging::logx::SetWriter(std::make_unique<DiscardingWriter>());
    Collector().Report();
  }
  framework::telemetry::StatCollector::Task task;
  task.duration = std::chrono::microseconds(1500);
  for (auto _ : state) Collector().Add(task);
}
BENCHMARK(BM_StatCollectorAdd)->Iterations(1 << 22)->Threads(1)->Threads(2);

}  // namespace
