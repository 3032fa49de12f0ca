// StatCollector: the per-minute call statistics of one server.
//
// The server adds one task per finished call and one drop per shed call. The first addition
// starts the collector's thread, which from then on, every minute, takes out what has gathered and
// reports it, also for a minute without tasks: first to the installed report writer
// (report_writer.h), then as the stat line "(<name>) - qps: ..., drops: ..., avg time: ...ms, med:
// ...ms, 90th: ...ms, 99th: ...ms, 99.9th: ...ms". A failed remote write is logged as an error
// line; the next minute tries again. The collector also registers a shutdown listener that makes
// one more report from whatever has gathered.
//
// Every call's duration is kept until its minute is reported, so memory grows with the call rate.
// Lifetime: a collector normally lives for the whole process; its destructor (for tests) stops
// the thread, and its shutdown listener then does nothing.
// Thread-safety: every member from any thread. Additions take the collector's lock briefly;
// reports are made outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/clock.h"
#include "framework/shutdown/listeners.h"
#include "framework/telemetry/stat_report.h"

namespace framework::telemetry {

class StatCollector {
 public:
  struct Task {
    bool drop = false;  // a drop counts only towards the drops
    std::chrono::nanoseconds duration{0};
  };

  struct Options {
    const Clock* clock = &SystemClock();  // time stamps of the reports
    shutdown::ListenerList* final_report = &shutdown::ShutdownListeners();
    std::chrono::nanoseconds period = std::chrono::minutes(1);
  };

  explicit StatCollector(std::string name) : StatCollector(std::move(name), Options{}) {}
  StatCollector(std::string name, Options options);
  ~StatCollector();
  StatCollector(const StatCollector&) = delete;
  StatCollector& operator=(const StatCollector&) = delete;

  void Add(const Task& task);
  void AddDrop();
  void SetName(std::string name);

  // Takes out what has gathered and reports it, as the thread does every minute.
  void Report();

  // What the collector shares with its thread, its shutdown listener and RunningStatistics().
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The figures gathered so far in the running minute of every collector of the process.
std::vector<StatReport> RunningStatistics();

}  // namespace framework::telemetry
