// What a span costs the call path: start and end of a server span with the call's five
// attributes, its status code and its two message events, as the tracing interceptor makes it.
// Recorded: ended into a processor that drops it (the batching and export happen on another
// thread; the Ping runs of bench/run.sh measure them with the service). Not sampled: the span
// only gets its identifiers. Google Benchmark; 1 and 2 threads.
//
//   bench_tracing [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <memory>

#include "framework/telemetry/tracing/provider.h"

namespace {

using framework::telemetry::SpanData;

class Dropping : public framework::telemetry::SpanProcessor {
 public:
  void OnEnd(SpanData span) override { benchmark::DoNotOptimize(span); }
  framework::Error Shutdown() override { return {}; }
};

const framework::telemetry::TracerProvider& Provider(double ratio) {
  framework::telemetry::TracerProvider::Options options;
  options.sampler_ratio = ratio;
  options.processor = std::make_unique<Dropping>();
  return *new framework::telemetry::TracerProvider(std::move(options));
}

void CallSpan(benchmark::State& state, const framework::telemetry::TracerProvider& provider) {
  for (auto _ : state) {
    framework::telemetry::SpanStart start;
    start.scope = "bench";
    start.name = "action.Action/AddActionLog";
    start.kind = framework::telemetry::SpanKind::kServer;
    std::shared_ptr<framework::telemetry::Span> span = provider.StartSpan(std::move(start));
    if (span->IsRecording()) {
      span->SetAttribute("rpc.system", std::string("grpc"));
      span->SetAttribute("rpc.service", std::string("action.Action"));
      span->SetAttribute("rpc.method", std::string("AddActionLog"));
      span->SetAttribute("net.peer.ip", std::string("127.0.0.1"));
      span->SetAttribute("net.peer.port", int64_t{50412});
      span->AddEvent("message", {{"message.type", std::string("RECEIVED")},
                                 {"message.id", int64_t{1}},
                                 {"message.uncompressed_size", int64_t{120}}});
      span->SetAttribute("rpc.grpc.status_code", int64_t{0});
      span->AddEvent("message", {{"message.type", std::string("SENT")},
                                 {"message.id", int64_t{1}},
                                 {"message.uncompressed_size", int64_t{12}}});
    }
    span->End();
    benchmark::DoNotOptimize(span);
  }
}

void BM_SpanRecorded(benchmark::State& state) {
  static const auto& provider = Provider(1);
  CallSpan(state, provider);
}

void BM_SpanNotSampled(benchmark::State& state) {
  static const auto& provider = Provider(0);
  CallSpan(state, provider);
}

BENCHMARK(BM_SpanRecorded)->Threads(1)->Threads(2);
BENCHMARK(BM_SpanNotSampled)->Threads(1)->Threads(2);

}  // namespace
