#include "framework/resilience/shedder.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "framework/logging/logx.h"

namespace framework::resilience {
namespace {

constexpr int kBuckets = 50;
constexpr auto kShedderBucketInterval = std::chrono::milliseconds(100);
constexpr int64_t kBucketsPerSecond = std::chrono::seconds(1) / kShedderBucketInterval;
constexpr auto kCoolOff = std::chrono::seconds(1);
constexpr double kFlyingBeta = 0.9;
constexpr double kDefaultMinResponseMs = 1000;

// Guards the average in flight: a lock for a few instructions, never contended for long.
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) {
      }
    }
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& flag_;
};

}  // namespace

const Error& ErrServiceOverloaded() {
  static const Error kError = Error::New("service overloaded");
  return kError;
}

struct AdaptiveShedder::Capacity {
  int64_t max_pass = 1;
  double min_response_ms = kDefaultMinResponseMs;
  int64_t max_flight = 1;
};

AdaptiveShedder::Admission::Admission(Admission&& other) noexcept
    : shedder_(std::exchange(other.shedder_, nullptr)),
      start_(other.start_),
      error_(std::move(other.error_)) {}

void AdaptiveShedder::Admission::Pass() {
  if (shedder_ != nullptr) std::exchange(shedder_, nullptr)->Finish(start_, true);
}

void AdaptiveShedder::Admission::Fail() {
  if (shedder_ != nullptr) std::exchange(shedder_, nullptr)->Finish(start_, false);
}

AdaptiveShedder::AdaptiveShedder(ShedderOptions options)
    : cpu_threshold_(options.cpu_threshold),
      cpu_usage_(std::move(options.cpu_usage)),
      alert_(std::move(options.alert)),
      clock_(*options.clock),
      pass_counter_(
          {.buckets = kBuckets, .interval = kShedderBucketInterval, .ignore_current = true},
          clock_),
      response_time_counter_(
          {.buckets = kBuckets, .interval = kShedderBucketInterval, .ignore_current = true},
          clock_) {}

AdaptiveShedder::Admission AdaptiveShedder::Allow() {
  const Clock::TimePoint now = clock_.Now();
  const int64_t cpu = cpu_usage_ ? cpu_usage_() : 0;
  const bool overloaded = cpu_usage_ && cpu >= cpu_threshold_;
  if (overloaded) overload_time_.store(now.time_since_epoch().count());
  if (overloaded || StillHot(now)) {
    const Capacity capacity = MeasureCapacity();
    double average = 0;
    {
      SpinGuard guard(average_lock_);
      average = average_in_flight_;
    }
    const int64_t flying = in_flight_.load();
    if (static_cast<int64_t>(average) > capacity.max_flight && flying > capacity.max_flight) {
      dropped_recently_.store(true);
      drops_.fetch_add(1, std::memory_order_relaxed);
      const bool hot = StillHot(now);
      Refuse(
          fmt::sprintf("dropreq, cpu: %d, maxPass: %d, minRt: %.2f, hot: %s, flying: %d, "
                       "avgFlying: %.2f",
                       cpu, capacity.max_pass, capacity.min_response_ms, hot ? "true" : "false",
                       flying, average));
      return Admission(ErrServiceOverloaded());
    }
  }
  in_flight_.fetch_add(1);
  return Admission(this, now);
}

AdaptiveShedder::Figures AdaptiveShedder::Snapshot() const {
  Figures figures;
  figures.cpu = cpu_usage_ ? cpu_usage_() : 0;
  figures.threshold = cpu_threshold_;
  const bool overloaded = cpu_usage_ && figures.cpu >= cpu_threshold_;
  const Clock::Duration::rep overload = overload_time_.load();
  const bool hot = dropped_recently_.load() && overload != 0 &&
                   clock_.Now() - Clock::TimePoint(Clock::Duration(overload)) < kCoolOff;
  figures.shedding = overloaded || hot;
  figures.in_flight = in_flight_.load();
  figures.max_flight = MeasureCapacity().max_flight;
  figures.drops = drops_.load(std::memory_order_relaxed);
  return figures;
}

bool AdaptiveShedder::StillHot(Clock::TimePoint now) {
  if (!dropped_recently_.load()) return false;
  const Clock::Duration::rep overload = overload_time_.load();
  if (overload == 0) return false;
  if (now - Clock::TimePoint(Clock::Duration(overload)) < kCoolOff) return true;
  dropped_recently_.store(false);
  return false;
}

AdaptiveShedder::Capacity AdaptiveShedder::MeasureCapacity() const {
  Capacity capacity;
  double max_pass = 1;
  pass_counter_.Reduce(
      [&](const RollingWindow::Bucket& bucket) { max_pass = std::max(max_pass, bucket.sum); });
  capacity.max_pass = static_cast<int64_t>(max_pass);
  response_time_counter_.Reduce([&](const RollingWindow::Bucket& bucket) {
    if (bucket.count <= 0) return;
    const double mean = std::round(bucket.sum / static_cast<double>(bucket.count));
    capacity.min_response_ms = std::min(capacity.min_response_ms, mean);
  });
  const double flight = static_cast<double>(capacity.max_pass * kBucketsPerSecond) *
                        (capacity.min_response_ms / 1000);
  capacity.max_flight = std::max<int64_t>(1, static_cast<int64_t>(flight));
  return capacity;
}

void AdaptiveShedder::Finish(Clock::TimePoint start, bool passed) {
  const int64_t flying = in_flight_.fetch_sub(1) - 1;
  {
    SpinGuard guard(average_lock_);
    average_in_flight_ =
        kFlyingBeta * average_in_flight_ + (1 - kFlyingBeta) * static_cast<double>(flying);
  }
  if (!passed) return;
  const std::chrono::duration<double, std::milli> took = clock_.Now() - start;
  response_time_counter_.Add(std::ceil(took.count()));
  pass_counter_.Add(1);
}

void AdaptiveShedder::Refuse(const std::string& text) {
  logging::logx::Error(text);
  if (alert_) alert_(text);
}

}  // namespace framework::resilience
