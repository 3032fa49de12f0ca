#include "framework/telemetry/debug_pages.h"

#include <fmt/format.h>

#include "framework/telemetry/alert.h"
#include "framework/telemetry/stat_collector.h"

namespace framework::telemetry {
namespace {

void Requests(const httplib::Request&, httplib::Response& response) {
  std::string text;
  for (const StatReport& report : RunningStatistics()) text += StatLine(report) + "\n";
  if (text.empty()) text = "no call statistics collector\n";
  response.set_content(text, kPlainText);
}

void Events(const httplib::Request&, httplib::Response& response) {
  std::string text;
  for (const AlertEvent& event : RecentAlerts()) {
    text += fmt::format("{} {}: {}\n", event.time, event.sent ? "sent" : "dropped", event.message);
  }
  if (text.empty()) text = "no alert reports\n";
  response.set_content(text, kPlainText);
}

}  // namespace

void AddRequestTracePages(Routes& routes) {
  routes.Add("/debug/requests", Requests);
  routes.Add("/debug/events", Events);
}

}  // namespace framework::telemetry
