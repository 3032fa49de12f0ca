#include "cmd/actionctl/load_run.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <set>
#include <thread>

#include "api/proto/action.grpc.pb.h"
#include "bench/latency_histogram.h"
#include "framework/core/mutex.h"

namespace actionctl {
namespace {

using Clock = std::chrono::steady_clock;

// With no instance to call, how long the driver waits before it asks its source again.
constexpr auto kNoChannelPause = std::chrono::milliseconds(10);
// How long calls get beyond their own time limit to answer once the run is over.
constexpr auto kDrainSlack = std::chrono::seconds(2);

std::string ExecuteDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

class LoadRun {
 public:
  LoadRun(const LoadOptions& options, const ChannelSource& source)
      : options_(options), source_(source) {}

  LoadReport Run();

 private:
  struct Call {
    grpc::ClientContext context;
    action::AddActionLogRequest request;
    action::AddActionLogResponse response;
    std::shared_ptr<action::Action::Stub> stub;
    Clock::time_point started;
  };

  // Starts the next call; false when the source had no channel (counted as a failure).
  bool Start();
  void Done(std::unique_ptr<Call> call, const grpc::Status& status);
  void Fail(const std::string& code, const std::string& message, Clock::time_point at);
  size_t SecondOf(Clock::time_point at) const;
  // The stub for `channel`, made once per channel.
  std::shared_ptr<action::Action::Stub> StubFor(const std::shared_ptr<grpc::Channel>& channel);

  const LoadOptions& options_;
  const ChannelSource& source_;
  Clock::time_point start_;
  const std::string date_ = ExecuteDate();

  framework::Mutex mu_;
  std::condition_variable answered_;
  int in_flight_ = 0;                           // guarded by mu_
  int64_t next_number_ = 0;                     // guarded by mu_
  Clock::time_point last_answer_;               // guarded by mu_
  bench::LatencyHistogram latencies_;           // guarded by mu_
  LoadReport report_;                           // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;      // guarded by mu_; the stub's
  std::shared_ptr<action::Action::Stub> stub_;  // guarded by mu_
};

size_t LoadRun::SecondOf(Clock::time_point at) const {
  return static_cast<size_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(at - start_).count()));
}

std::shared_ptr<action::Action::Stub> LoadRun::StubFor(
    const std::shared_ptr<grpc::Channel>& channel) {
  std::lock_guard<framework::Mutex> lock(mu_);
  if (channel != channel_) {
    channel_ = channel;
    stub_ = action::Action::NewStub(channel);
  }
  return stub_;
}

void LoadRun::Fail(const std::string& code, const std::string& message, Clock::time_point at) {
  const size_t second = SecondOf(at);
  std::lock_guard<framework::Mutex> lock(mu_);
  auto& failure = report_.failures[code];
  if (failure.count++ == 0) failure.first_message = message;
  if (report_.failed_per_second.size() <= second) report_.failed_per_second.resize(second + 1);
  ++report_.failed_per_second[second];
}

bool LoadRun::Start() {
  auto channel = source_();
  const auto now = Clock::now();
  if (!channel.ok()) {
    const auto code = channel.error().Code().value_or(static_cast<int>(grpc::StatusCode::UNKNOWN));
    Fail(CodeName(code), channel.error().Text(), now);
    return false;
  }
  auto call = std::make_unique<Call>();
  call->stub = StubFor(channel.value());
  {
    std::lock_guard<framework::Mutex> lock(mu_);
    call->request.set_id(options_.id_prefix + "-" + std::to_string(next_number_++));
    ++in_flight_;
    ++report_.started;
  }
  call->request.set_subjectid("actionctl");
  call->request.set_subjectaction("load");
  call->request.set_objectid("fleet");
  call->request.set_ip(options_.ip);
  call->request.set_executedate(date_);
  call->context.set_deadline(std::chrono::system_clock::now() + options_.call_timeout);
  call->started = now;
  Call* raw = call.get();
  raw->stub->async()->AddActionLog(&raw->context, &raw->request, &raw->response,
                                   [this, owned = call.release()](grpc::Status status) {
                                     Done(std::unique_ptr<Call>(owned), status);
                                   });
  return true;
}

void LoadRun::Done(std::unique_ptr<Call> call, const grpc::Status& status) {
  const auto now = Clock::now();
  if (!status.ok()) Fail(CodeName(status.error_code()), status.error_message(), now);
  const std::string peer = status.ok() ? call->context.peer() : "";
  const size_t second = SecondOf(now);
  {
    std::lock_guard<framework::Mutex> lock(mu_);
    if (status.ok()) {
      ++report_.acknowledged;
      report_.ledger.push_back(call->request.id());
      latencies_.Record(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - call->started).count()));
      if (report_.per_second.size() <= second) report_.per_second.resize(second + 1);
      // The peer reads "ipv4:127.0.0.1:8080"; the instance is what follows the scheme.
      ++report_.per_second[second][peer.substr(peer.find(':') + 1)];
    }
    last_answer_ = std::max(last_answer_, now);
    --in_flight_;
  }
  answered_.notify_all();
}

LoadReport LoadRun::Run() {
  start_ = Clock::now();
  last_answer_ = start_;
  const auto end = start_ + options_.duration;
  const auto interval = options_.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(1.0 / options_.rate))
                                          : Clock::duration::zero();
  auto next = start_;
  while (Clock::now() < end) {
    if (options_.rate > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
      bool full = false;
      {
        std::lock_guard<framework::Mutex> lock(mu_);
        full = in_flight_ >= options_.in_flight;
        if (full) ++report_.skipped;
      }
      if (!full) Start();
      continue;
    }
    {
      auto lock = mu_.Lock();
      if (!mu_.WaitFor(answered_, lock, end - Clock::now(),
                       [this] { return in_flight_ < options_.in_flight; })) {
        continue;
      }
    }
    if (!Start()) std::this_thread::sleep_for(kNoChannelPause);
  }
  auto lock = mu_.Lock();
  // Every call has its time limit, so this wait ends; the bound is for a library that fails to
  // answer at all.
  mu_.WaitFor(answered_, lock, options_.call_timeout + kDrainSlack,
              [this] { return in_flight_ == 0; });
  if (in_flight_ > 0) {
    report_.failures["NO_ANSWER"] = {in_flight_, "no answer within the call's time limit"};
  }
  report_.seconds = std::chrono::duration<double>(last_answer_ - start_).count();
  report_.p50_micros = latencies_.Percentile(0.5);
  report_.p99_micros = latencies_.Percentile(0.99);
  return report_;
}

}  // namespace

std::string CodeName(int code) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "CODE_" + std::to_string(code);
}

framework::Result<LoadReport> RunLoad(const LoadOptions& options, const ChannelSource& source) {
  if (options.duration.count() <= 0)
    return framework::Error::New("load: the duration must be positive");
  if (options.in_flight <= 0)
    return framework::Error::New("load: the calls in flight must be at least 1");
  if (options.rate < 0) return framework::Error::New("load: the rate must not be negative");
  auto run = std::make_unique<LoadRun>(options, source);
  LoadReport report = run->Run();
  // Calls that never answered still point at the run: it is then left to the process's end.
  if (report.failures.count("NO_ANSWER") > 0) run.release();
  return report;
}

void PrintSummary(const LoadReport& report, std::FILE* out) {
  int64_t failed = 0;
  for (const auto& [code, failure] : report.failures) failed += failure.count;
  std::fprintf(out,
               "calls=%lld acknowledged=%lld failed=%lld skipped=%lld seconds=%.1f "
               "calls_per_sec=%.1f p50_ms=%.2f p99_ms=%.2f\n",
               static_cast<long long>(report.started), static_cast<long long>(report.acknowledged),
               static_cast<long long>(failed), static_cast<long long>(report.skipped),
               report.seconds, report.seconds > 0 ? report.acknowledged / report.seconds : 0.0,
               report.p50_micros / 1000.0, report.p99_micros / 1000.0);
  for (const auto& [code, failure] : report.failures) {
    std::fprintf(out, "failed %s=%lld first: %s\n", code.c_str(),
                 static_cast<long long>(failure.count), failure.first_message.c_str());
  }
}

void PrintSeries(const LoadReport& report, std::FILE* out) {
  std::set<std::string> instances;
  for (const auto& second : report.per_second) {
    for (const auto& [instance, count] : second) instances.insert(instance);
  }
  std::fprintf(out, "second");
  for (const auto& instance : instances) std::fprintf(out, " %s", instance.c_str());
  std::fprintf(out, " failed\n");
  const size_t seconds = std::max(report.per_second.size(), report.failed_per_second.size());
  for (size_t s = 0; s < seconds; ++s) {
    std::fprintf(out, "%zu", s);
    for (const auto& instance : instances) {
      int64_t count = 0;
      if (s < report.per_second.size()) {
        auto found = report.per_second[s].find(instance);
        if (found != report.per_second[s].end()) count = found->second;
      }
      std::fprintf(out, " %lld", static_cast<long long>(count));
    }
    const int64_t failed = s < report.failed_per_second.size() ? report.failed_per_second[s] : 0;
    std::fprintf(out, " %lld\n", static_cast<long long>(failed));
  }
}

}  // namespace actionctl
