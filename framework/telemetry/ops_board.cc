#include "framework/telemetry/ops_board.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "framework/telemetry/alert.h"
#include "framework/telemetry/cpu_usage.h"
#include "framework/telemetry/tracing/batch_processor.h"

namespace framework::telemetry {
namespace {

constexpr int kCodes = 17;
constexpr int kUnknownCode = 2;
// Duration buckets: the upper bound of bucket i is 50 µs * 1.25^i, 80 s for the last one, which
// also takes every longer call.
constexpr int kDurationBuckets = 64;
constexpr double kFirstBoundMs = 0.05;
constexpr double kBucketGrowth = 1.25;
constexpr int kRateSeconds = 10;
constexpr int kMinuteSeconds = 60;

constexpr std::array<std::string_view, kCodes> kCodeNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

double BoundMs(int bucket) { return kFirstBoundMs * std::pow(kBucketGrowth, bucket); }

int BucketOf(std::chrono::nanoseconds duration) {
  const double ms = std::chrono::duration<double, std::milli>(duration).count();
  if (ms <= kFirstBoundMs) return 0;
  const int bucket =
      static_cast<int>(std::ceil(std::log(ms / kFirstBoundMs) / std::log(kBucketGrowth)));
  return std::clamp(bucket, 0, kDurationBuckets - 1);
}

// Three significant digits are all a quarter-wide bucket can tell.
double Rounded(double ms) {
  if (ms <= 0) return 0;
  const double scale = std::pow(10.0, 2 - static_cast<int>(std::floor(std::log10(ms))));
  return std::round(ms * scale) / scale;
}

std::string UtcText(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::milliseconds>(when));
}

}  // namespace

std::string_view StatusCodeName(int code) {
  return code >= 0 && code < kCodes ? kCodeNames[code] : kCodeNames[kUnknownCode];
}

struct OpsBoard::Second {
  int64_t second = -1;  // since the board's start; -1: never used
  uint32_t calls = 0;
  std::array<uint32_t, kCodes> codes{};
  std::array<uint32_t, kDurationBuckets> durations{};
};

struct OpsBoard::Track {
  mutable Mutex mu;
  History seconds;  // guarded by mu; the slot of a second is second % kHistorySeconds
};

namespace {

// The duration below which `share` of the calls of `counts` ended; 0 without calls.
double Percentile(const std::array<uint32_t, kDurationBuckets>& counts, uint64_t total,
                  double share) {
  if (total == 0) return 0;
  const auto target = static_cast<uint64_t>(std::ceil(share * static_cast<double>(total)));
  uint64_t seen = 0;
  for (int bucket = 0; bucket < kDurationBuckets; ++bucket) {
    seen += counts[bucket];
    if (seen >= target) return Rounded(BoundMs(bucket));
  }
  return Rounded(BoundMs(kDurationBuckets - 1));
}

}  // namespace

OpsBoard::SourceHandle::SourceHandle(SourceHandle&& other) noexcept
    : board_(std::exchange(other.board_, nullptr)), id_(other.id_) {}

OpsBoard::SourceHandle& OpsBoard::SourceHandle::operator=(SourceHandle&& other) noexcept {
  if (this != &other) {
    if (board_ != nullptr) board_->Remove(id_);
    board_ = std::exchange(other.board_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

OpsBoard::SourceHandle::~SourceHandle() {
  if (board_ != nullptr) board_->Remove(id_);
}

OpsBoard::OpsBoard() : OpsBoard(Options{}) {}

OpsBoard::OpsBoard(Options options)
    : clock_(*options.clock),
      start_(clock_.Now()),
      slow_ns_(std::chrono::nanoseconds(options.slow).count()) {}

OpsBoard::~OpsBoard() = default;

void OpsBoard::SetSlowMark(std::chrono::nanoseconds slow) { slow_ns_.store(slow.count()); }

int64_t OpsBoard::SecondOf(Clock::TimePoint when) const {
  return std::chrono::duration_cast<std::chrono::seconds>(when - start_).count();
}

OpsBoard::Track& OpsBoard::TrackOf(std::string_view method) {
  {
    std::shared_lock lock(tracks_mu_);
    if (auto found = tracks_.find(method); found != tracks_.end()) return *found->second;
  }
  std::unique_lock lock(tracks_mu_);
  auto found = tracks_.find(method);
  if (found == tracks_.end()) {
    found = tracks_.emplace(std::string(method), std::make_unique<Track>()).first;
  }
  return *found->second;
}

void OpsBoard::RecordCall(std::string_view method, std::chrono::nanoseconds duration, int code,
                          std::string_view trace_id) {
  const int64_t second = SecondOf(clock_.Now());
  const int bucket = BucketOf(duration);
  const int code_index = code >= 0 && code < kCodes ? code : kUnknownCode;
  Track& track = TrackOf(method);
  {
    std::lock_guard lock(track.mu);
    Second& slot = track.seconds[static_cast<size_t>(second % kHistorySeconds)];
    if (slot.second != second) slot = Second{.second = second};
    ++slot.calls;
    ++slot.codes[code_index];
    ++slot.durations[bucket];
  }
  if (duration.count() <= slow_ns_.load(std::memory_order_relaxed)) return;
  SlowCall call{std::string(method), std::chrono::duration<double, std::milli>(duration).count(),
                clock_.WallNow(), std::string(trace_id)};
  std::lock_guard lock(slow_mu_);
  if (slow_calls_.size() < kSlowCalls) {
    slow_calls_.push_back(std::move(call));
  } else {
    slow_calls_[next_slow_] = std::move(call);
  }
  next_slow_ = (next_slow_ + 1) % kSlowCalls;
}

nlohmann::json OpsBoard::MethodState(const std::string& method, const Track* track,
                                     int64_t now) const {
  auto seconds = std::make_unique<History>();
  if (track != nullptr) {
    std::lock_guard lock(track->mu);
    *seconds = track->seconds;
  }
  const auto at = [&](int64_t second) -> const Second* {
    if (second < 0) return nullptr;
    const Second& slot = (*seconds)[static_cast<size_t>(second % kHistorySeconds)];
    return slot.second == second ? &slot : nullptr;
  };
  uint64_t recent = 0;
  for (int64_t s = now - kRateSeconds; s < now; ++s) {
    if (const Second* slot = at(s)) recent += slot->calls;
  }
  uint64_t minute_calls = 0;
  std::array<uint64_t, kCodes> minute_codes{};
  std::array<uint32_t, kDurationBuckets> minute_durations{};
  for (int64_t s = now - kMinuteSeconds + 1; s <= now; ++s) {
    const Second* slot = at(s);
    if (slot == nullptr) continue;
    minute_calls += slot->calls;
    for (int c = 0; c < kCodes; ++c) minute_codes[c] += slot->codes[c];
    for (int b = 0; b < kDurationBuckets; ++b) minute_durations[b] += slot->durations[b];
  }
  nlohmann::json errors = nlohmann::json::object();
  uint64_t failed = 0;
  for (int c = 1; c < kCodes; ++c) {
    if (minute_codes[c] == 0) continue;
    errors[std::string(kCodeNames[c])] = minute_codes[c];
    failed += minute_codes[c];
  }
  nlohmann::json calls = nlohmann::json::array();
  nlohmann::json p99 = nlohmann::json::array();
  for (int64_t s = now - kHistorySeconds; s < now; ++s) {
    const Second* slot = at(s);
    calls.push_back(slot == nullptr ? 0 : slot->calls);
    if (slot == nullptr) {
      p99.push_back(nullptr);
    } else {
      p99.push_back(Percentile(slot->durations, slot->calls, 0.99));
    }
  }
  return {
      {"method", method},
      {"calls_per_second", static_cast<double>(recent) / kRateSeconds},
      {"calls_last_minute", minute_calls},
      {"p50_ms", Percentile(minute_durations, minute_calls, 0.50)},
      {"p90_ms", Percentile(minute_durations, minute_calls, 0.90)},
      {"p99_ms", Percentile(minute_durations, minute_calls, 0.99)},
      {"error_rate",
       minute_calls == 0 ? 0.0 : static_cast<double>(failed) / static_cast<double>(minute_calls)},
      {"errors_by_code", std::move(errors)},
      {"history", {{"calls", std::move(calls)}, {"p99_ms", std::move(p99)}}},
  };
}

nlohmann::json OpsBoard::State() const {
  const Clock::TimePoint now_point = clock_.Now();
  const int64_t now = SecondOf(now_point);
  std::vector<std::pair<std::string, const Track*>> listed;
  {
    std::shared_lock lock(tracks_mu_);
    for (const auto& [method, track] : tracks_) listed.emplace_back(method, track.get());
  }
  std::map<std::string, nlohmann::json> methods;
  for (const auto& [method, track] : listed) methods[method] = MethodState(method, track, now);

  std::vector<SourceEntry> sources;
  {
    std::lock_guard lock(sources_mu_);
    sources = sources_;
  }
  nlohmann::json server = nlohmann::json::object();
  server["cpu"] = CpuUsage();
  server["trace_export"] = {{"dropped", SpansDroppedTotal()}};
  for (const SourceEntry& entry : sources) {
    nlohmann::json answer = (*entry.source)();
    if (!entry.per_method) {
      server[entry.name] = std::move(answer);
      continue;
    }
    if (!answer.is_object()) continue;
    for (auto& [method, value] : answer.items()) {
      nlohmann::json& found = methods[method];
      if (found.is_null()) found = MethodState(method, nullptr, now);
      found[entry.name] = std::move(value);
    }
  }

  nlohmann::json method_list = nlohmann::json::array();
  for (auto& [method, state] : methods) method_list.push_back(std::move(state));

  std::vector<SlowCall> slow;
  {
    std::lock_guard lock(slow_mu_);
    slow = slow_calls_;
    // A full ring's oldest call is the next to be replaced.
    if (slow.size() == kSlowCalls) {
      std::rotate(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(next_slow_), slow.end());
    }
  }
  nlohmann::json slow_list = nlohmann::json::array();
  for (auto call = slow.rbegin(); call != slow.rend(); ++call) {
    slow_list.push_back({{"method", call->method},
                         {"duration_ms", Rounded(call->duration_ms)},
                         {"time", UtcText(call->time)},
                         {"trace_id", call->trace_id}});
  }
  nlohmann::json alerts = nlohmann::json::array();
  const std::vector<AlertEvent> events = RecentAlerts();
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    alerts.push_back({{"time", event->time}, {"message", event->message}, {"sent", event->sent}});
  }
  return {
      {"time", UtcText(clock_.WallNow())},
      {"uptime_seconds",
       std::chrono::duration_cast<std::chrono::seconds>(now_point - start_).count()},
      {"methods", std::move(method_list)},
      {"server", std::move(server)},
      {"slow_calls", std::move(slow_list)},
      {"alerts", std::move(alerts)},
  };
}

OpsBoard::SourceHandle OpsBoard::AddSource(std::string name, Source source) {
  return Add(std::move(name), std::move(source), false);
}

OpsBoard::SourceHandle OpsBoard::AddMethodSource(std::string name, Source source) {
  return Add(std::move(name), std::move(source), true);
}

OpsBoard::SourceHandle OpsBoard::Add(std::string name, Source source, bool per_method) {
  std::lock_guard lock(sources_mu_);
  const uint64_t id = next_source_id_++;
  sources_.push_back(
      {id, per_method, std::move(name), std::make_shared<const Source>(std::move(source))});
  return SourceHandle(this, id);
}

void OpsBoard::Remove(uint64_t id) {
  std::lock_guard lock(sources_mu_);
  std::erase_if(sources_, [id](const SourceEntry& entry) { return entry.id == id; });
}

OpsBoard& ProcessOpsBoard() {
  static auto* board = new OpsBoard();
  return *board;
}

}  // namespace framework::telemetry
