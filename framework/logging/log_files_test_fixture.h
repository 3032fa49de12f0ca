// Test support for the rotating files: a temporary directory, a settable clock in a fixed zone and
// small file helpers.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

// A clock that stays where the test puts it; safe to read from any thread.
class TestClock {
 public:
  explicit TestClock(std::chrono::system_clock::time_point now) { Set(now); }
  void Set(std::chrono::system_clock::time_point now) { now_ = now.time_since_epoch().count(); }
  Clock AsClock() {
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_));
    };
  }

 private:
  std::atomic<std::chrono::system_clock::rep> now_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logfiles-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace framework::logging::testing
