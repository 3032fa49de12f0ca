// Alert reports: the rare messages that need an operator (a breaker opened, calls were shed).
//
// At most one report is sent per 300 seconds: a report that comes no more than 300 seconds after
// the last one sent is dropped and counted. A report sent is one text: the local time as
// "YYYY-MM-DD HH:MM:SS" and a line break; "cluster: <CLUSTER_NAME>\n" when that environment
// variable is set; "host: <host name>\n"; "dropped: <count>\n" when reports were dropped since the
// last one sent; and the message without surrounding white space. The process's reporter writes it
// as an alert line; the deployment modes dev, test, rt and pre remove it, and then Alert() does
// nothing at all.
//
// Thread-safety: every function and member from any thread. The reporter runs outside the
// throttle's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/mutex.h"

namespace framework::telemetry {

// The process's alert report, for the breakers and the load shedder.
void Alert(std::string_view message);
// From now on Alert() does nothing.
void RemoveAlertReporter();

// A report as the operations pages list it.
struct AlertEvent {
  std::string time;  // local, "YYYY-MM-DD HH:MM:SS"
  std::string message;
  bool sent = false;  // false: dropped by the throttle
};

// The latest reports of the process, newest last (at most 20).
std::vector<AlertEvent> RecentAlerts();

class AlertThrottle {
 public:
  using Reporter = std::function<void(const std::string& text)>;

  struct Options {
    const Clock* clock = &SystemClock();
    std::string cluster;
    std::string host;
  };

  AlertThrottle(Reporter reporter, Options options);

  void Report(std::string_view message);
  std::vector<AlertEvent> Recent() const;

 private:
  std::string Text(const std::string& time, int64_t dropped, std::string_view message) const;
  void Remember(AlertEvent event);  // REQUIRES: mu_ held

  const Reporter reporter_;
  const Options options_;
  mutable Mutex mu_;
  std::optional<Clock::TimePoint> last_sent_;  // guarded by mu_
  int64_t dropped_ = 0;                        // guarded by mu_
  std::deque<AlertEvent> recent_;              // guarded by mu_
};

}  // namespace framework::telemetry
