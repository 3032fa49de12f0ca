/*
 * Tests the alert throttle on a manual clock with a reporter that collects the texts, and the
 * process-wide alert path in a child process. The expected texts take their first line from the
 * same clock, so only the lines after it are spelled out.
 */
#include "framework/telemetry/alert.h"

#include <gtest/gtest.h>

#include <ctime>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/deployment_mode.h"
#include "framework/telemetry/test_lines.h"

namespace framework::telemetry {
namespace {

using std::chrono::seconds;

// The local time of `wall` as alert texts begin with it.
std::string LocalStamp(std::chrono::system_clock::time_point wall) {
  // Converts in the local zone as the throttle does, so the expectations hold whatever zone the
  // test runs in.
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Walks one throttle through sent and dropped reports; every step depends on the state the earlier
// ones left.
TEST(AlertThrottleTest, OneReportPerFiveMinutesAndTheNextOneCountsTheDropped) {
  ManualClock clock(ManualClock::TimePoint{},
                    std::chrono::system_clock::time_point(seconds(1700000000)));
  std::vector<std::string> sent;
  AlertThrottle throttle([&](const std::string& text) { sent.push_back(text); },
                         {&clock, "east-1", "host-a"});

  struct Step {
    seconds advance;
    std::string message;
    std::string want;  // empty: dropped
  };
  // The advances add up to 0, 10, 300, 301 and 602 seconds. The reports at 10 and 300 are dropped,
  // the one at 301 carries their count, and the one at 602 has no dropped line because the count
  // was reset.
  const Step steps[] = {
      {seconds(0), "  breaker is open\n", "cluster: east-1\nhost: host-a\nbreaker is open"},
      {seconds(10), "second", ""},
      // 300 seconds after the last one sent is still within the quiet period.
      {seconds(290), "third", ""},
      {seconds(1), "fourth", "cluster: east-1\nhost: host-a\ndropped: 2\nfourth"},
      {seconds(301), "fifth", "cluster: east-1\nhost: host-a\nfifth"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    clock.Advance(step.advance);
    const size_t before = sent.size();
    throttle.Report(step.message);
    if (step.want.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      // Stops the test here on a missing report, before back() is called on a possibly empty
      // vector.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), LocalStamp(clock.WallNow()) + "\n" + step.want);
    }
  }
  const auto recent = throttle.Recent();
  // Dropped reports are in the history too, so all five steps appear.
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_TRUE(recent[0].sent);
  EXPECT_FALSE(recent[1].sent);
  EXPECT_EQ(recent[3].message, "fourth");
}

TEST(AlertThrottleTest, NoClusterLineWithoutAClusterName) {
  ManualClock clock;
  std::string sent;
  AlertThrottle throttle([&](const std::string& text) { sent = text; }, {&clock, "", "host-a"});
  throttle.Report("shed");
  EXPECT_EQ(sent, LocalStamp(clock.WallNow()) + "\nhost: host-a\nshed");
}

TEST(ProcessAlertTest, WrittenAsAnAlertLineUntilTheModeRemovesTheReporter) {
  // Removing the reporter cannot be undone and the throttle lives as long as the process, hence
  // the child. An empty string returned means success.
  logging::testing::ExpectInChild([] {
    auto sink = logging::testing::Collect();
    Alert("first");
    ApplyDeploymentMode("pro");
    // Comes right after "first", so it adds a history entry but no second alert line.
    Alert("dropped in the quiet period");
    const auto alerts = testing::Contents(sink, logging::Kind::kAlert);
    if (alerts.size() != 1) return std::string("want one alert line");
    if (alerts[0].find("\nhost: " + logging::logx::HostName() + "\nfirst") == std::string::npos) {
      return "unexpected alert: " + alerts[0];
    }
    if (!LoadSheddingEnabled()) return std::string("mode pro cleared load shedding");
    ApplyDeploymentMode("rt");
    if (LoadSheddingEnabled()) return std::string("mode rt left load shedding on");
    Alert("after removal");
    // The two entries are "first" and the one dropped in the quiet period; the message after
    // removal must not be a third.
    if (RecentAlerts().size() != 2) return std::string("a removed reporter still counted");
    return std::string();
  });
}

}  // namespace
}  // namespace framework::telemetry
