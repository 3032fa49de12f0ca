#include "framework/resilience/rolling_window.h"

#include <algorithm>
#include <mutex>

namespace framework::resilience {

RollingWindow::RollingWindow(Options options, const Clock& clock)
    : clock_(clock),
      interval_(std::max(options.interval, Clock::Duration(1))),
      ignore_current_(options.ignore_current),
      buckets_(static_cast<size_t>(std::max(options.buckets, 1))),
      current_start_(clock.Now()) {}

int RollingWindow::Span(Clock::TimePoint now) const {
  const int n = static_cast<int>(buckets_.size());
  const auto span = (now - current_start_) / interval_;
  if (span < 0 || span >= n) return n;
  return static_cast<int>(span);
}

void RollingWindow::Add(double value) {
  std::unique_lock lock(mu_);
  const Clock::TimePoint now = clock_.Now();
  const int span = Span(now);
  if (span > 0) {
    const int n = static_cast<int>(buckets_.size());
    int index = current_;
    for (int i = 0; i < span; ++i) {
      if (++index == n) index = 0;
      buckets_[index] = Bucket{};
    }
    current_ = index;
    current_start_ = now - (now - current_start_) % interval_;
  }
  Bucket& bucket = buckets_[current_];
  bucket.sum += value;
  ++bucket.count;
}

}  // namespace framework::resilience
