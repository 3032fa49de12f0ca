// SheddingStat: counts of the calls the shedding interceptor saw, admitted and refused, written
// as a stat line every minute.
//
// From its start a task of its own wakes every minute, takes and resets the three counts and
// writes, with the current CPU figure,
//   "(rpc) shedding_stat [1m], cpu: 12, total: 340, pass: 340, drop: 0"
// or, when some call was refused, "(rpc) shedding_stat_drop [1m], ...". A minute without calls
// still gives a line.
// Thread-safety: the counting functions are atomic adds, safe from any thread. The destructor
// stops the task and waits for it; it must not run on the task's own thread (the CPU hook).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework::resilience {

class SheddingStat {
 public:
  struct Options {
    std::string name = "rpc";
    // The process's current CPU use in thousandths of its allotment, as the shedder reads it.
    // Called once a minute from the task's thread. Empty: 0.
    std::function<int64_t()> cpu_usage;
    // REQUIRES: outlives the statistics.
    const Clock* clock = &SystemClock();
    // How often the task looks at the clock while it waits for the minute to end. The time it
    // waits is measured by `clock`, which a test moves by hand; a wait on the machine's clock
    // alone would not notice.
    Clock::Duration clock_check = std::chrono::seconds(1);
  };

  // Starts the minute task; fails when its thread cannot be started.
  static Result<std::unique_ptr<SheddingStat>> Start(Options options);
  ~SheddingStat();
  SheddingStat(const SheddingStat&) = delete;
  SheddingStat& operator=(const SheddingStat&) = delete;

  void IncrementTotal() { total_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementPass() { pass_.fetch_add(1, std::memory_order_relaxed); }
  void IncrementDrop() { drop_.fetch_add(1, std::memory_order_relaxed); }

 private:
  explicit SheddingStat(Options options);
  // Writes a line at `next` and every minute after it until stopped.
  void Run(Clock::TimePoint next);
  void Report();

  const Options options_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> pass_{0};
  std::atomic<int64_t> drop_{0};

  Mutex mu_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace framework::resilience
