// StatReport: the call statistics of one minute, as the stat line shows them and the remote
// report posts them.
//
// The percentiles come from nested selections of the longest tasks rather than a sort: the n/2
// longest give "med", the (n/2)/5 longest of those "t90", a tenth of those "t99" and a tenth of
// those "t99p9", each being the shortest duration of its selection. When a selection would be
// empty, that figure and all after it take the longest duration of the selection before (of all
// tasks when n/2 is 0). Durations are given in milliseconds.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace framework::telemetry {

struct StatReport {
  std::string name;
  int64_t tm = 0;  // seconds since the Unix epoch
  int pid = 0;
  float qps = 0;
  int64_t drops = 0;
  float avg = 0;
  float med = 0;
  float t90 = 0;
  float t99 = 0;
  float t99p9 = 0;
};

// The minute's figures from the durations of its tasks (reordered in place), their sum and the
// drop count.
StatReport MakeStatReport(std::string name, int64_t tm, int pid,
                          std::vector<std::chrono::nanoseconds>& durations,
                          std::chrono::nanoseconds sum, int64_t drops);

// "(<name>) - qps: 0.1/s, drops: 0, avg time: 20.0ms, med: 30.0ms, 90th: 30.0ms, 99th: 30.0ms,
// 99.9th: 30.0ms"
std::string StatLine(const StatReport& report);

// The JSON object with the keys name, tm, pid, qps, drops, avg, med, t90, t99, t99p9 in that
// order; each figure in the shortest form that reads back as the same 32-bit float.
std::string StatReportJson(const StatReport& report);

}  // namespace framework::telemetry
