// Test support for the rotating files: a settable clock in a fixed zone. Folders and file
// contents come from testing/files.h.
#pragma once

#include "framework/core/clock.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "framework/logging/rotate_rule.h"

namespace framework::logging::testing {

// Local times in these tests are eight hours ahead of UTC, so backup names carry "+08:00".
inline const bool kFixedZone = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// A clock whose calendar time stays where the test puts it; safe to read from any thread.
class TestClock : public framework::ManualClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point now)
      : ManualClock(framework::Clock::TimePoint{}, now) {}
  void Set(std::chrono::system_clock::time_point now) { SetWall(now); }
};

}  // namespace framework::logging::testing
