#include "framework/telemetry/stat_report.h"

#include <algorithm>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "framework/core/json_string.h"
#include "framework/logging/message.h"

namespace framework::telemetry {
namespace {

using Durations = std::span<std::chrono::nanoseconds>;

float Millis(std::chrono::nanoseconds duration) {
  return static_cast<float>(duration.count()) / 1e6f;
}

// Moves the `count` longest durations to the end of `from` and gives them.
// REQUIRES: 0 < count <= from.size().
Durations Longest(Durations from, size_t count) {
  const auto first = from.end() - static_cast<std::ptrdiff_t>(count);
  std::nth_element(from.begin(), first, from.end());
  return Durations(first, from.end());
}

}  // namespace

StatReport MakeStatReport(std::string name, int64_t tm, int pid,
                          std::vector<std::chrono::nanoseconds>& durations,
                          std::chrono::nanoseconds sum, int64_t drops) {
  StatReport report{std::move(name), tm, pid};
  const size_t n = durations.size();
  report.qps = static_cast<float>(n) / 60;
  report.drops = drops;
  if (n == 0) return report;
  report.avg =
      static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(sum).count()) /
      static_cast<float>(n);

  float* const figures[] = {&report.med, &report.t90, &report.t99, &report.t99p9};
  const size_t divisors[] = {2, 5, 10, 10};
  Durations selection(durations);
  for (size_t i = 0; i < 4; ++i) {
    const size_t count = selection.size() / divisors[i];
    if (count == 0) {
      const float longest = Millis(*std::max_element(selection.begin(), selection.end()));
      for (size_t rest = i; rest < 4; ++rest) *figures[rest] = longest;
      break;
    }
    selection = Longest(selection, count);
    // nth_element leaves the shortest of the selection at its front.
    *figures[i] = Millis(selection.front());
  }
  return report;
}

std::string StatLine(const StatReport& report) {
  return logging::Sprintf(
      "(%s) - qps: %.1f/s, drops: %d, avg time: %.1fms, med: %.1fms, 90th: %.1fms, 99th: %.1fms, "
      "99.9th: %.1fms",
      report.name, report.qps, report.drops, report.avg, report.med, report.t90, report.t99,
      report.t99p9);
}

std::string StatReportJson(const StatReport& report) {
  std::string json = "{\"name\":";
  AppendJsonString(json, report.name);
  fmt::format_to(std::back_inserter(json),
                 ",\"tm\":{},\"pid\":{},\"qps\":{},\"drops\":{},\"avg\":{},\"med\":{},\"t90\":{},"
                 "\"t99\":{},\"t99p9\":{}}}",
                 report.tm, report.pid, report.qps, report.drops, report.avg, report.med,
                 report.t90, report.t99, report.t99p9);
  return json;
}

}  // namespace framework::telemetry
