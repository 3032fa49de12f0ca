// AdaptiveShedder: refuses calls while the process's CPU is overloaded and more calls are in
// flight than its recent throughput and response times can carry.
//
// The shedder counts the calls it admitted and has not seen finish (in flight), and keeps, over
// the last 5 seconds in buckets of 100 ms, how many calls passed and how long they took. From
// those it estimates how many calls the process carries at once:
//   max flight = max(1, largest passes in one bucket * 10 * (smallest mean response time / 1 s)).
// A call is refused when the CPU figure is at or above the threshold (or was, less than a second
// ago, while calls were being refused: "hot"), and both the in-flight count and its moving
// average exceed max flight. A refusal writes the error line "dropreq, cpu: ..., maxPass: ...,
// minRt: ..., hot: ..., flying: ..., avgFlying: ...", sends it as an alert, and gives
// ErrServiceOverloaded().
//
// Use: Allow() on request; on response, Pass() or Fail() the admission it gave, also when it was
// a refusal (then both do nothing). Pass() feeds the throughput figures; Fail() (the call ran out
// of its caller's time) only ends the call. An admission destroyed unfinished fails.
//
// The shedder reads the CPU figure that another task keeps current; it never samples the CPU.
// Thread-safety: any number of threads may use one shedder at once. The counts are atomic, the
// average has a spin lock of its own, the two windows their own locks; none is held while the
// alert hook runs or the line is logged. Admission is not atomic as a whole: concurrent calls may
// all be admitted, or all refused, on the same figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/resilience/rolling_window.h"

namespace framework::resilience {

// "service overloaded": the error of a refused call, one process-wide value; compare with Is().
const Error& ErrServiceOverloaded();

struct ShedderOptions {
  // Thousandths of the process's CPU allotment at and above which the CPU counts as overloaded.
  int64_t cpu_threshold = 900;
  // The process's current CPU use in thousandths of its allotment (1000: all of it), smoothed by
  // whoever keeps it. Called on every Allow(): it must be a cheap read, safe from any thread.
  // Empty: the CPU is never overloaded.
  std::function<int64_t()> cpu_usage;
  // The process's alert report, given the refusal text. Called on the calling thread with no
  // lock held; it must return quickly. Empty: no alerts.
  std::function<void(std::string_view)> alert;
  // REQUIRES: outlives the shedder.
  const Clock* clock = &SystemClock();
};

class AdaptiveShedder {
 public:
  // A decision of Allow(). Move-only; finishing is idempotent.
  class Admission {
   public:
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() { Fail(); }

    // True when the call may run.
    bool ok() const { return shedder_ != nullptr; }
    // ErrServiceOverloaded() when refused; empty when admitted.
    const Error& error() const { return error_; }

    // The call ended and its time counts for the throughput figures.
    void Pass();
    // The call ended without a usable time (it ran out of its caller's time).
    void Fail();

   private:
    friend class AdaptiveShedder;
    Admission(AdaptiveShedder* shedder, Clock::TimePoint start)
        : shedder_(shedder), start_(start) {}
    explicit Admission(Error refusal) : error_(std::move(refusal)) {}

    AdaptiveShedder* shedder_ = nullptr;
    Clock::TimePoint start_;
    Error error_;
  };

  // What the shedder does now, for the operations page.
  struct Figures {
    int64_t cpu = 0;        // the CPU figure it reads, thousandths
    int64_t threshold = 0;  // and the one at which it starts to refuse
    bool shedding = false;  // overloaded now, or refused less than a second ago ("hot")
    int64_t in_flight = 0;
    int64_t max_flight = 0;  // the estimate that refusals compare with
    int64_t drops = 0;       // refusals since the shedder was made
  };

  explicit AdaptiveShedder(ShedderOptions options);
  AdaptiveShedder(const AdaptiveShedder&) = delete;
  AdaptiveShedder& operator=(const AdaptiveShedder&) = delete;

  // Admits or refuses one call. Allocates nothing unless it refuses.
  Admission Allow();

  // Reads the counts and windows as Allow() does, and changes nothing.
  Figures Snapshot() const;

 private:
  struct Capacity;

  bool StillHot(Clock::TimePoint now);
  Capacity MeasureCapacity() const;
  void Finish(Clock::TimePoint start, bool passed);
  void Refuse(const std::string& text);

  const int64_t cpu_threshold_;
  const std::function<int64_t()> cpu_usage_;
  const std::function<void(std::string_view)> alert_;
  const Clock& clock_;

  std::atomic<int64_t> in_flight_{0};
  std::atomic_flag average_lock_;
  double average_in_flight_ = 0;
  // Monotonic time of the latest overload seen, in clock ticks; 0: never.
  std::atomic<Clock::Duration::rep> overload_time_{0};
  std::atomic<bool> dropped_recently_{false};
  std::atomic<int64_t> drops_{0};
  RollingWindow pass_counter_;
  RollingWindow response_time_counter_;
};

}  // namespace framework::resilience
