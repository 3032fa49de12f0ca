/*
 * Throttles operator alerts and keeps a short history of them. Alert() hands its message to one
 * process-wide throttle, built on first use, which either passes a finished text to its reporter
 * or only counts the message. The decision, the history entry and the dropped count change
 * together under one lock; the text is built and reported after it is released.
 */
#include "framework/telemetry/alert.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "framework/logging/logx.h"

namespace framework::telemetry {
namespace {

constexpr auto kQuietPeriod = std::chrono::seconds(300);
constexpr size_t kRecentAlerts = 20;

std::atomic<bool> reporter_removed{false};

std::string_view TrimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
}

std::string LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t wall = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&wall, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

AlertThrottle& ProcessThrottle() {
  // Never deleted, so a thread that still alerts while the process exits does not meet a destroyed
  // throttle. The environment is read once, at first use.
  static auto* throttle = [] {
    const char* cluster = std::getenv("CLUSTER_NAME");
    return new AlertThrottle(
        [](const std::string& text) { logging::logx::Alert(text); },
        {&SystemClock(), cluster != nullptr ? cluster : "", logging::logx::HostName()});
  }();
  return *throttle;
}

}  // namespace

void Alert(std::string_view message) {
  // Tested before the throttle is touched, so a message after removal enters neither the history
  // nor the dropped count.
  if (reporter_removed.load()) return;
  ProcessThrottle().Report(message);
}

void RemoveAlertReporter() { reporter_removed.store(true); }

std::vector<AlertEvent> RecentAlerts() { return ProcessThrottle().Recent(); }

AlertThrottle::AlertThrottle(Reporter reporter, Options options)
    : reporter_(std::move(reporter)), options_(std::move(options)) {}

void AlertThrottle::Report(std::string_view message) {
  const Clock::TimePoint now = options_.clock->Now();
  const std::string time = LocalTime(options_.clock->WallNow());
  const std::string_view trimmed = TrimSpace(message);
  int64_t dropped = 0;
  {
    std::lock_guard<Mutex> lock(mu_);
    // True when a report may go out: none was sent yet, or the last one is more than 300 seconds
    // old. At exactly 300 the message is still dropped.
    const bool quiet = !last_sent_ || now - *last_sent_ > kQuietPeriod;
    Remember({time, std::string(trimmed), quiet});
    if (!quiet) {
      ++dropped_;
      return;
    }
    last_sent_ = now;
    // Taken and reset in the same locked step that starts the new period, so each dropped message
    // is counted in one text only.
    dropped = std::exchange(dropped_, 0);
  }
  reporter_(Text(time, dropped, trimmed));
}

std::string AlertThrottle::Text(const std::string& time, int64_t dropped,
                                std::string_view message) const {
  std::string text = time + "\n";
  if (!options_.cluster.empty()) text += fmt::format("cluster: {}\n", options_.cluster);
  text += fmt::format("host: {}\n", options_.host);
  if (dropped != 0) text += fmt::format("dropped: {}\n", dropped);
  text += message;
  return text;
}

void AlertThrottle::Remember(AlertEvent event) {
  recent_.push_back(std::move(event));
  // Each call adds one entry, so removing one is enough to hold the limit.
  if (recent_.size() > kRecentAlerts) recent_.pop_front();
}

std::vector<AlertEvent> AlertThrottle::Recent() const {
  std::lock_guard<Mutex> lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace framework::telemetry
