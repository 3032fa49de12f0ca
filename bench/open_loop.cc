#include "bench/open_loop.h"

#include <grpcpp/generic/generic_stub.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "api/proto/action.grpc.pb.h"
#include "bench/latency_histogram.h"
#include "bench/sample_requests.h"
#include "bench/unary_call.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(1);
// How far past its planned end a run that the client could not keep on schedule is still counted
// second by second; later starts count in the last second.
constexpr std::size_t kLateSeconds = 600;
constexpr std::string_view kHealthCheck = "/grpc.health.v1.Health/Check";
// In kMixed, how far back the update and the lookup reach: far enough that the add has been
// answered at the rates the soak runs.
constexpr std::uint64_t kUpdateReach = 64;
constexpr std::uint64_t kLookupReach = 16;

// A call of the schedule, owned by the completion thread once it is started.
using Call = UnaryCall;

using PingCall =
    StubCall<action::Request, action::Response, &action::Action::Stub::PrepareAsyncPing>;
using AddCall = StubCall<action::AddActionLogRequest, action::AddActionLogResponse,
                         &action::Action::Stub::PrepareAsyncAddActionLog>;
using UpdateCall = StubCall<action::UpdateActionLogRequest, action::UpdateActionLogResponse,
                            &action::Action::Stub::PrepareAsyncUpdateActionLog>;
using LookupCall = StubCall<action::GetActionLogByIpRequest, action::GetActionLogByIpResponse,
                            &action::Action::Stub::PrepareAsyncGetActionLogByIp>;

// The standard health check for the whole server: an empty request, sent without its message
// type through the generic stub.
class HealthCall final : public Call {
 public:
  explicit HealthCall(grpc::GenericStub* stub) : stub_(stub) {
    grpc::Slice empty("");
    request_ = grpc::ByteBuffer(&empty, 1);
  }

 private:
  void StartCall(grpc::ClientContext* context, grpc::CompletionQueue* cq) override {
    reader_ = stub_->PrepareUnaryCall(context, std::string(kHealthCheck), request_, cq);
    reader_->StartCall();
    reader_->Finish(&response_, &status_, this);
  }

  grpc::GenericStub* stub_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
};

struct Stubs {
  std::unique_ptr<action::Action::Stub> action;
  std::unique_ptr<grpc::GenericStub> generic;
};

// Makes call number `i` of the schedule; `adds` numbers the adds made so far.
std::unique_ptr<Call> MakeCall(CallMix mix, std::uint64_t i, std::uint64_t* adds,
                               const Stubs& stubs) {
  action::Action::Stub* stub = stubs.action.get();
  if (mix == CallMix::kPing) return std::make_unique<PingCall>(stub, action::Request{});
  if (mix == CallMix::kAdd) return std::make_unique<AddCall>(stub, NumberedEntry((*adds)++));
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return std::make_unique<AddCall>(stub, NumberedEntry((*adds)++));
    case 4:
    case 5:
      return std::make_unique<UpdateCall>(
          stub, UpdateOfEntry(*adds >= kUpdateReach ? *adds - kUpdateReach : 0));
    case 6:
    case 7:
      return std::make_unique<LookupCall>(
          stub, LookupOfEntry(*adds >= kLookupReach ? *adds - kLookupReach : 0));
    case 8:
      return std::make_unique<PingCall>(stub, action::Request{});
    default:
      return std::make_unique<HealthCall>(stubs.generic.get());
  }
}

constexpr std::size_t kOutcomes = 5;

// What the calls started in one second came to.
struct Second {
  std::uint64_t offered = 0;
  std::array<std::uint64_t, kOutcomes> ended{};
  LatencyHistogram ok_latency;

  void Merge(const Second& other) {
    offered += other.offered;
    for (std::size_t k = 0; k < kOutcomes; ++k) ended[k] += other.ended[k];
    ok_latency.Merge(other.ok_latency);
  }
};

// What one completion thread saw; merged once the threads have stopped.
struct Tally {
  explicit Tally(std::size_t seconds) : seconds(seconds) {}
  std::vector<Second> seconds;
  std::optional<grpc::Status> first_other;
};

// The second of the schedule that began at `begin` in which a call started at `started` counts;
// the last of `seconds` takes the later ones.
std::size_t SecondOf(Clock::time_point started, Clock::time_point begin, std::size_t seconds) {
  return std::min(seconds - 1,
                  static_cast<std::size_t>(std::chrono::duration<double>(started - begin).count()));
}

void Drain(grpc::CompletionQueue* cq, std::chrono::microseconds deadline, Clock::time_point begin,
           Tally* tally) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    const auto latency =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call->started());
    const Outcome outcome = Classify(call->status(), latency, deadline);
    Second& second = tally->seconds[SecondOf(call->started(), begin, tally->seconds.size())];
    ++second.ended[static_cast<std::size_t>(outcome)];
    if (outcome == Outcome::kOk) second.ok_latency.Record(latency.count());
    if (outcome == Outcome::kOther && !tally->first_other) tally->first_other = call->status();
  }
}

unsigned long long U(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// The CPU time this process has used so far (user and system, all threads), in seconds.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool WriteSeries(const std::string& path, const std::vector<Second>& seconds, double warmup_s) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::fprintf(out,
               "# one line per second of the schedule; the first %.0f are warm-up\n"
               "# second offered ok shed breaker deadline other ok_p50_us ok_p99_us\n",
               warmup_s);
  for (std::size_t s = 0; s < seconds.size(); ++s) {
    const Second& t = seconds[s];
    std::fprintf(out, "%zu %llu %llu %llu %llu %llu %llu %llu %llu\n", s, U(t.offered),
                 U(t.ended[0]), U(t.ended[1]), U(t.ended[2]), U(t.ended[3]), U(t.ended[4]),
                 U(t.ok_latency.Percentile(0.5)), U(t.ok_latency.Percentile(0.99)));
  }
  const bool written = std::fclose(out) == 0;
  if (!written) std::perror(path.c_str());
  return written;
}

}  // namespace

Outcome Classify(const grpc::Status& status, std::chrono::microseconds latency,
                 std::chrono::microseconds deadline) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return latency <= deadline ? Outcome::kOk : Outcome::kDeadline;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return Outcome::kDeadline;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return Outcome::kShed;
    default:
      break;
  }
  if (status.error_message() == "service overloaded") return Outcome::kShed;
  if (status.error_message() == "circuit breaker is open") return Outcome::kBreaker;
  return Outcome::kOther;
}

int RunOpenLoop(const OpenLoopOptions& options,
                const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  std::vector<Stubs> stubs;
  for (const auto& channel : channels) {
    stubs.push_back(
        {action::Action::NewStub(channel), std::make_unique<grpc::GenericStub>(channel)});
  }
  const double run_s = options.warmup_s + options.duration_s;
  const auto total = static_cast<std::uint64_t>(std::llround(run_s * options.rate));
  const auto seconds = static_cast<std::size_t>(std::ceil(run_s)) + kLateSeconds;
  const auto deadline = std::chrono::duration_cast<std::chrono::microseconds>(options.deadline);

  std::vector<grpc::CompletionQueue> queues(options.threads);
  std::vector<Tally> tallies(options.threads, Tally(seconds));
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back(Drain, &queues[t], deadline, begin, &tallies[t]);
  }

  Tally offered(seconds);
  Clock::duration max_lag{};
  std::uint64_t adds = 0;
  for (std::uint64_t i = 0; i < total;) {
    const auto now = Clock::now();
    for (; i < total; ++i) {
      const auto due =
          begin + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(i) / options.rate));
      if (due > now) break;
      const auto started = Clock::now();
      max_lag = std::max(max_lag, started - due);
      ++offered.seconds[SecondOf(started, begin, seconds)].offered;
      auto call = MakeCall(options.mix, i, &adds, stubs[i % stubs.size()]);
      call->SetMetadata(&options.metadata);
      call.release()->Start(&queues[i % queues.size()],
                            std::chrono::system_clock::now() + options.deadline, started);
    }
    std::this_thread::sleep_until(now + kTick);
  }
  // When the client fell behind, the schedule took longer than planned and offered less.
  const double elapsed_s = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::size_t used = std::min(seconds, static_cast<std::size_t>(std::ceil(elapsed_s)));
  for (auto& queue : queues) queue.Shutdown();
  for (auto& thread : threads) thread.join();

  std::vector<Second>& merged = offered.seconds;
  std::optional<grpc::Status> first_other;
  for (const Tally& tally : tallies) {
    for (std::size_t s = 0; s < seconds; ++s) merged[s].Merge(tally.seconds[s]);
    if (!first_other && tally.first_other) first_other = tally.first_other;
  }
  Second window;
  const auto from = static_cast<std::size_t>(std::ceil(options.warmup_s));
  for (std::size_t s = from; s < used; ++s) window.Merge(merged[s]);
  merged.resize(used);
  std::uint64_t all_calls = 0;
  for (const Second& s : merged) all_calls += s.offered;
  const double measured_s = std::max(elapsed_s - static_cast<double>(from), 1e-3);
  std::printf(
      "offered=%llu seconds=%.1f offered_per_sec=%.1f goodput_per_sec=%.1f ok=%llu shed=%llu "
      "breaker=%llu deadline=%llu other=%llu p50_us=%llu p99_us=%llu max_start_lag_us=%lld "
      "total_calls=%llu client_cpu_s=%.1f\n",
      U(window.offered), measured_s, static_cast<double>(window.offered) / measured_s,
      static_cast<double>(window.ended[0]) / measured_s, U(window.ended[0]), U(window.ended[1]),
      U(window.ended[2]), U(window.ended[3]), U(window.ended[4]),
      U(window.ok_latency.Percentile(0.5)), U(window.ok_latency.Percentile(0.99)),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(max_lag).count()),
      U(all_calls), OwnCpuSeconds());
  std::fflush(stdout);
  if (first_other) {
    std::fprintf(stderr, "first other error: code %d: %s\n",
                 static_cast<int>(first_other->error_code()), first_other->error_message().c_str());
  }
  const bool series_ok =
      options.series_path.empty() || WriteSeries(options.series_path, merged, options.warmup_s);
  return window.ended[0] > 0 && series_ok ? 0 : 1;
}

}  // namespace bench
