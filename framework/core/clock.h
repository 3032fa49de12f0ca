// framework::Clock: the one source of time for the service's time-driven logic.
//
// Contexts, rolling windows, breakers, the shedder, caches and logging read the time through a
// Clock so that tests can drive it by hand (ManualClock) instead of sleeping. Now() is monotonic
// and measures intervals and deadlines; WallNow() is the calendar time for time stamps and
// rotation.
// Thread-safety: every Clock may be read from any number of threads at once; ManualClock may be
// set from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace framework {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

// The machine's clocks. Never destroyed, so threads still running at exit may read it.
const Clock& SystemClock();

// A clock that moves only when told to. Starts at the given instants.
class ManualClock : public Clock {
 public:
  explicit ManualClock(
      TimePoint now = TimePoint{} + std::chrono::hours(1),
      std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{});

  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;

  // Moves both clocks forward by `step`.
  void Advance(Duration step);
  void SetWall(std::chrono::system_clock::time_point wall);

 private:
  std::atomic<Duration::rep> now_;
  std::atomic<std::chrono::system_clock::duration::rep> wall_;
};

// `from + step`, held at the largest representable instant instead of overflowing; a negative
// step is allowed. Deadlines from outside (a caller's time-out of hundreds of years) need this.
Clock::TimePoint AddSaturating(Clock::TimePoint from, Clock::Duration step);

// The monotonic instant of a calendar deadline, by `clock`; nullopt for a deadline too far away
// to represent (system_clock's largest value means none at all).
std::optional<Clock::TimePoint> MonotonicDeadline(std::chrono::system_clock::time_point deadline,
                                                  const Clock& clock);

}  // namespace framework
