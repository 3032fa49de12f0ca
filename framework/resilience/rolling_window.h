// RollingWindow: sums and counts of recent values in a ring of time buckets.
//
// The ring holds N buckets of one interval each, so it remembers about N intervals. Add() puts a
// value into the bucket of the current time, first clearing the buckets whose time has passed
// since the last Add(). Reduce() visits the buckets still inside the window, oldest first,
// without changing the window: buckets that have aged out but that no Add() has cleared yet are
// left out. A window may leave out its current (still filling) bucket from reductions.
//
// The buckets are allocated once, at construction; Add() and Reduce() allocate nothing.
// Thread-safety: any number of threads may Add() and Reduce() at once; Add() takes the window's
// lock exclusively, Reduce() shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/shared_mutex.h"

namespace framework::resilience {

class RollingWindow {
 public:
  struct Bucket {
    double sum = 0;
    int64_t count = 0;
  };

  struct Options {
    int buckets = 1;                                     // N; below 1 counts as 1
    Clock::Duration interval = std::chrono::seconds(1);  // below 1 ns counts as 1 ns
    bool ignore_current = false;                         // reductions leave out the current bucket
  };

  // The window starts empty, its current bucket starting now by `clock`.
  // REQUIRES: `clock` outlives the window.
  RollingWindow(Options options, const Clock& clock);
  RollingWindow(const RollingWindow&) = delete;
  RollingWindow& operator=(const RollingWindow&) = delete;

  // Adds `value` to the sum of the current bucket and 1 to its count.
  void Add(double value);

  // Calls `visit(const Bucket&)` for each bucket inside the window, oldest first.
  // `visit` runs under the window's shared lock: it may only read the bucket and compute; it must
  // not lock, log, or use this window.
  template <typename Visitor>
  void Reduce(Visitor&& visit) const {
    std::shared_lock lock(mu_);
    const int span = Span(clock_.Now());
    const int n = static_cast<int>(buckets_.size());
    const int visits = (span == 0 && ignore_current_) ? n - 1 : n - span;
    int index = (current_ + span + 1) % n;
    for (int i = 0; i < visits; ++i) {
      visit(buckets_[index]);
      if (++index == n) index = 0;
    }
  }

 private:
  // Whole intervals from the start of the current bucket to `now`; N when that is negative or N
  // or more. REQUIRES: mu_ held.
  int Span(Clock::TimePoint now) const;

  const Clock& clock_;
  const Clock::Duration interval_;
  const bool ignore_current_;
  mutable SharedMutex mu_;
  std::vector<Bucket> buckets_;
  int current_ = 0;
  Clock::TimePoint current_start_;
};

}  // namespace framework::resilience
