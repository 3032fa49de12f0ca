#include "framework/core/clock.h"

#include <limits>

namespace framework {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: threads that outlive main (an exit during start-up) still read it.
  static const RealClock* const clock = new RealClock;
  return *clock;
}

ManualClock::ManualClock(TimePoint now, std::chrono::system_clock::time_point wall)
    : now_(now.time_since_epoch().count()), wall_(wall.time_since_epoch().count()) {}

Clock::TimePoint ManualClock::Now() const { return TimePoint(Duration(now_.load())); }

std::chrono::system_clock::time_point ManualClock::WallNow() const {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
}

void ManualClock::Advance(Duration step) {
  now_.fetch_add(step.count());
  wall_.fetch_add(std::chrono::duration_cast<std::chrono::system_clock::duration>(step).count());
}

void ManualClock::SetWall(std::chrono::system_clock::time_point wall) {
  wall_.store(wall.time_since_epoch().count());
}

Clock::TimePoint AddSaturating(Clock::TimePoint from, Clock::Duration step) {
  using Rep = Clock::Duration::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), step.count(), &sum)) {
    return step.count() > 0 ? Clock::TimePoint::max() : Clock::TimePoint::min();
  }
  return Clock::TimePoint(Clock::Duration(sum));
}

std::optional<Clock::TimePoint> MonotonicDeadline(std::chrono::system_clock::time_point deadline,
                                                  const Clock& clock) {
  using std::chrono::system_clock;
  if (deadline == system_clock::time_point::max()) return std::nullopt;
  system_clock::duration::rep left = 0;
  if (__builtin_sub_overflow(deadline.time_since_epoch().count(),
                             clock.WallNow().time_since_epoch().count(), &left)) {
    // Only an instant far in the past or the future gets here.
    if (deadline.time_since_epoch().count() < 0) return clock.Now();
    return std::nullopt;
  }
  // Converted with saturation too: nanoseconds hold fewer years than a coarser clock could.
  Clock::Duration::rep step = 0;
  constexpr auto kScale = Clock::Duration::period::den / system_clock::duration::period::den;
  static_assert(Clock::Duration::period::num == 1 && system_clock::duration::period::num == 1);
  if (__builtin_mul_overflow(left, kScale, &step)) return std::nullopt;
  const Clock::TimePoint at = AddSaturating(clock.Now(), Clock::Duration(step));
  if (at == Clock::TimePoint::max()) return std::nullopt;
  return at;
}

}  // namespace framework
