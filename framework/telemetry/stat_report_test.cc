#include "framework/telemetry/stat_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace framework::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(StatReportTest, FiguresOfAMinute) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> durations;
    int64_t drops;
    float qps, avg, med, t90, t99, t99p9;
  };
  std::vector<nanoseconds> thousand;
  for (int i = 1; i <= 1000; ++i) thousand.emplace_back(milliseconds(i));
  std::shuffle(thousand.begin(), thousand.end(), std::mt19937(7));
  const Case cases[] = {
      {"three calls",
       {milliseconds(20), milliseconds(10), milliseconds(30)},
       0,
       0.05f,
       20,
       30,
       30,
       30,
       30},
      {"one call", {milliseconds(7)}, 2, 1.0f / 60, 7, 7, 7, 7, 7},
      {"no call", {}, 3, 0, 0, 0, 0, 0, 0},
      {"a thousand calls", thousand, 0, 1000.0f / 60, 500.5f, 501, 901, 991, 1000},
      // Ten calls: the 5 longest give the median, and a fifth of 5 is 1, whose tenth is empty.
      {"ten calls",
       {milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(4), milliseconds(5),
        milliseconds(6), milliseconds(7), milliseconds(8), milliseconds(9), milliseconds(10)},
       0,
       10.0f / 60,
       5.5f,
       6,
       10,
       10,
       10},
      // The sum is cut to whole milliseconds before it is divided; percentiles keep fractions.
      {"fractions",
       {nanoseconds(1'500'000), nanoseconds(2'700'000)},
       0,
       2.0f / 60,
       2,
       2.7f,
       2.7f,
       2.7f,
       2.7f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nanoseconds> durations = c.durations;
    nanoseconds sum{0};
    for (auto d : durations) sum += d;
    const StatReport report = MakeStatReport("svc", 1700000000, 42, durations, sum, c.drops);
    EXPECT_EQ(report.name, "svc");
    EXPECT_EQ(report.tm, 1700000000);
    EXPECT_EQ(report.pid, 42);
    EXPECT_FLOAT_EQ(report.qps, c.qps);
    EXPECT_EQ(report.drops, c.drops);
    EXPECT_FLOAT_EQ(report.avg, c.avg);
    EXPECT_FLOAT_EQ(report.med, c.med);
    EXPECT_FLOAT_EQ(report.t90, c.t90);
    EXPECT_FLOAT_EQ(report.t99, c.t99);
    EXPECT_FLOAT_EQ(report.t99p9, c.t99p9);
  }
}

TEST(StatReportTest, StatLineAndJsonText) {
  std::vector<nanoseconds> durations = {milliseconds(10), milliseconds(20), milliseconds(30)};
  const StatReport report = MakeStatReport("a\"b", 1700000000, 42, durations, milliseconds(60), 4);
  EXPECT_EQ(StatLine(report),
            "(a\"b) - qps: 0.1/s, drops: 4, avg time: 20.0ms, med: 30.0ms, 90th: 30.0ms, "
            "99th: 30.0ms, 99.9th: 30.0ms");
  EXPECT_EQ(StatReportJson(report),
            "{\"name\":\"a\\\"b\",\"tm\":1700000000,\"pid\":42,\"qps\":0.05,\"drops\":4,"
            "\"avg\":20,\"med\":30,\"t90\":30,\"t99\":30,\"t99p9\":30}");
}

}  // namespace
}  // namespace framework::telemetry
