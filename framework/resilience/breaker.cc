#include "framework/resilience/breaker.h"

#include <errno.h>
#include <fmt/printf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>

namespace framework::resilience {
namespace {

constexpr double kK = 1.5;
constexpr int64_t kProtection = 5;
constexpr int kWindowBuckets = 40;
constexpr auto kBreakerBucketInterval = std::chrono::milliseconds(250);
constexpr size_t kNameLength = 8;
constexpr std::string_view kNameAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::function<double()> SeededUniform() {
  uint64_t seed = 0;
  try {
    seed = std::random_device{}();
  } catch (const std::exception&) {
    // No entropy source: the time still tells breakers and processes apart.
  }
  seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return [generator = std::mt19937_64(seed),
          distribution = std::uniform_real_distribution<double>(0, 1)]() mutable {
    return distribution(generator);
  };
}

// The running program as alerts name it: the last element of its path.
std::string_view ProgramName() { return program_invocation_short_name; }

std::string ClockText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  const size_t size = std::strftime(text, sizeof(text), "%H:%M:%S", &local);
  return std::string(text, size);
}

}  // namespace

const Error& ErrBreakerOpen() {
  static const Error kError = Error::New("circuit breaker is open");
  return kError;
}

Breaker::Admission::Admission(Admission&& other) noexcept
    : breaker_(std::exchange(other.breaker_, nullptr)), error_(std::move(other.error_)) {}

Breaker::Admission::~Admission() {
  if (breaker_ != nullptr) breaker_->Record(Error(), true);
}

void Breaker::Admission::Finish(const Error& outcome, bool failed) {
  if (breaker_ == nullptr) return;
  std::exchange(breaker_, nullptr)->Record(outcome, failed);
}

Breaker::Breaker(BreakerOptions options) : Breaker(std::string(), std::move(options)) {}

Breaker::Breaker(std::string name, BreakerOptions options)
    : clock_(*options.clock),
      alert_(std::move(options.alert)),
      uniform_(options.uniform ? std::move(options.uniform) : SeededUniform()),
      name_(std::move(name)),
      window_({.buckets = kWindowBuckets, .interval = kBreakerBucketInterval}, clock_),
      refused_({.buckets = kWindowBuckets, .interval = kBreakerBucketInterval}, clock_) {
  if (!name_.empty()) return;
  name_.reserve(kNameLength);
  std::lock_guard lock(uniform_mu_);
  for (size_t i = 0; i < kNameLength; ++i) {
    const auto pick = static_cast<size_t>(uniform_() * kNameAlphabet.size());
    name_.push_back(kNameAlphabet[std::min(pick, kNameAlphabet.size() - 1)]);
  }
}

double Breaker::RefusalRatio() const {
  int64_t accepts = 0;
  int64_t total = 0;
  window_.Reduce([&](const RollingWindow::Bucket& bucket) {
    accepts += static_cast<int64_t>(bucket.sum);
    total += bucket.count;
  });
  return std::max(0.0,
                  (static_cast<double>(total - kProtection) - kK * static_cast<double>(accepts)) /
                      static_cast<double>(total + 1));
}

Breaker::Figures Breaker::Snapshot() const {
  Figures figures;
  figures.refusal_ratio = RefusalRatio();
  refused_.Reduce(
      [&](const RollingWindow::Bucket& bucket) { figures.recent_refusals += bucket.count; });
  figures.refusals = refusals_.load(std::memory_order_relaxed);
  return figures;
}

Breaker::Admission Breaker::Allow() {
  const double drop_ratio = RefusalRatio();
  if (drop_ratio <= 0) return Admission(this);
  double draw = 0;
  {
    std::lock_guard lock(uniform_mu_);
    draw = uniform_();
  }
  if (draw >= drop_ratio) return Admission(this);
  refused_.Add(1);
  refusals_.fetch_add(1, std::memory_order_relaxed);
  SendAlert();
  return Admission(ErrBreakerOpen());
}

void Breaker::Record(const Error& outcome, bool failed) {
  if (failed) {
    window_.Add(0);
    if (outcome) AddReason(outcome);
  } else {
    window_.Add(1);
  }
  if (outcome.Is(ErrBreakerOpen())) SendAlert();
}

void Breaker::AddReason(const Error& outcome) {
  std::string reason = fmt::sprintf("%s %s", ClockText(clock_.WallNow()), outcome.Text());
  std::lock_guard lock(reasons_mu_);
  reasons_[next_reason_] = std::move(reason);
  next_reason_ = (next_reason_ + 1) % kReasons;
  reason_count_ = std::min(reason_count_ + 1, kReasons);
}

void Breaker::SendAlert() {
  if (!alert_) return;
  std::string reasons;
  {
    std::lock_guard lock(reasons_mu_);
    for (size_t i = 1; i <= reason_count_; ++i) {
      if (i > 1) reasons += '\n';
      reasons += reasons_[(next_reason_ + kReasons - i) % kReasons];
    }
  }
  alert_(fmt::sprintf(
      "proc(%s/%d), callee: %s, breaker is open and requests dropped\nlast errors:\n%s",
      ProgramName(), getpid(), name_, reasons));
}

}  // namespace framework::resilience
