#include "framework/telemetry/ops_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace framework::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const nlohmann::json* MethodOf(const nlohmann::json& state, const std::string& method) {
  for (const auto& entry : state["methods"]) {
    if (entry["method"] == method) return &entry;
  }
  return nullptr;
}

class OpsBoardTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  OpsBoard board_{{.clock = &clock_, .slow = milliseconds(500)}};
};

TEST_F(OpsBoardTest, RatesPercentilesAndErrorsComeFromTheLastSecondsOfCalls) {
  for (int i = 0; i < 90; ++i) board_.RecordCall("/a.A/Get", milliseconds(1), 0, "");
  for (int i = 0; i < 9; ++i) board_.RecordCall("/a.A/Get", milliseconds(10), 0, "");
  board_.RecordCall("/a.A/Get", milliseconds(100), 0, "");
  for (int i = 0; i < 5; ++i) board_.RecordCall("/a.A/Get", milliseconds(1), 14, "");
  board_.RecordCall("/a.A/Get", milliseconds(1), 99, "");  // no such code: counted as Unknown
  clock_.Advance(seconds(1));

  nlohmann::json state = board_.State();
  const nlohmann::json* get = MethodOf(state, "/a.A/Get");
  ASSERT_NE(get, nullptr) << state.dump();
  EXPECT_DOUBLE_EQ((*get)["calls_per_second"].get<double>(), 10.6);  // 106 calls over 10 s
  EXPECT_EQ((*get)["calls_last_minute"], 106);
  // Each percentile is the upper bound of its quarter-wide bucket.
  struct Case {
    const char* member;
    double at_least;
  };
  for (const Case& c : {Case{"p50_ms", 1}, Case{"p90_ms", 1}, Case{"p99_ms", 10}}) {
    const double value = (*get)[c.member].get<double>();
    EXPECT_GE(value, c.at_least) << c.member;
    EXPECT_LE(value, c.at_least * 1.25) << c.member;
  }
  EXPECT_EQ((*get)["errors_by_code"], nlohmann::json({{"Unavailable", 5}, {"Unknown", 1}}));
  EXPECT_DOUBLE_EQ((*get)["error_rate"].get<double>(), 6.0 / 106);
  // The chart's last point is the second just ended.
  EXPECT_EQ((*get)["history"]["calls"].size(), 300u);
  EXPECT_EQ((*get)["history"]["calls"].back(), 106);
  EXPECT_TRUE((*get)["history"]["p99_ms"][298].is_null());

  // A minute on, the rates and percentiles are empty, and the chart still shows the calls.
  clock_.Advance(seconds(60));
  state = board_.State();
  get = MethodOf(state, "/a.A/Get");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ((*get)["calls_per_second"], 0.0);
  EXPECT_EQ((*get)["calls_last_minute"], 0);
  EXPECT_EQ((*get)["p99_ms"], 0.0);
  EXPECT_EQ((*get)["errors_by_code"], nlohmann::json::object());
  EXPECT_EQ((*get)["history"]["calls"][299 - 60], 106);

  // Past five minutes nothing of them is left, and the same slots serve new seconds.
  clock_.Advance(seconds(300));
  board_.RecordCall("/a.A/Get", milliseconds(2), 0, "");
  clock_.Advance(seconds(1));
  state = board_.State();
  get = MethodOf(state, "/a.A/Get");
  ASSERT_NE(get, nullptr);
  int sum = 0;
  for (const auto& calls : (*get)["history"]["calls"]) sum += calls.get<int>();
  EXPECT_EQ(sum, 1);
  EXPECT_EQ((*get)["calls_last_minute"], 1);
}

TEST_F(OpsBoardTest, KeepsTheLastTwentySlowCallsNewestFirst) {
  board_.RecordCall("/a.A/Get", milliseconds(500), 0, "fast");  // at the mark: not slow
  for (int i = 1; i <= 25; ++i) {
    board_.RecordCall("/a.A/Get", milliseconds(500 + i), 0, "trace" + std::to_string(i));
  }
  const nlohmann::json slow = board_.State()["slow_calls"];
  ASSERT_EQ(slow.size(), OpsBoard::kSlowCalls);
  EXPECT_EQ(slow.front()["trace_id"], "trace25");
  EXPECT_EQ(slow.front()["duration_ms"], 525);
  EXPECT_EQ(slow.front()["method"], "/a.A/Get");
  EXPECT_EQ(slow.back()["trace_id"], "trace6");

  board_.SetSlowMark(milliseconds(1));
  board_.RecordCall("/a.A/Put", milliseconds(2), 0, "");
  EXPECT_EQ(board_.State()["slow_calls"][0]["method"], "/a.A/Put");
}

TEST_F(OpsBoardTest, SourcesJoinTheStateWhileTheirHandlesLive) {
  board_.RecordCall("/a.A/Get", milliseconds(1), 0, "");
  {
    OpsBoard::SourceHandle breakers = board_.AddMethodSource("breaker", [] {
      return nlohmann::json{{"/a.A/Get", {{"state", "closed"}}}, {"/a.A/Put", {{"state", "open"}}}};
    });
    OpsBoard::SourceHandle shedder = board_.AddSource("shedder", [] {
      return nlohmann::json{{"drops", 3}};
    });
    const nlohmann::json state = board_.State();
    EXPECT_EQ(state["server"]["shedder"]["drops"], 3);
    ASSERT_NE(MethodOf(state, "/a.A/Get"), nullptr);
    EXPECT_EQ((*MethodOf(state, "/a.A/Get"))["breaker"]["state"], "closed");
    // A method without calls still shows its breaker, with empty figures.
    const nlohmann::json* put = MethodOf(state, "/a.A/Put");
    ASSERT_NE(put, nullptr);
    EXPECT_EQ((*put)["breaker"]["state"], "open");
    EXPECT_EQ((*put)["calls_last_minute"], 0);
  }
  const nlohmann::json state = board_.State();
  EXPECT_FALSE(state["server"].contains("shedder"));
  EXPECT_EQ(MethodOf(state, "/a.A/Put"), nullptr);
  EXPECT_FALSE((*MethodOf(state, "/a.A/Get")).contains("breaker"));
  // The board's own server figures are always there.
  EXPECT_TRUE(state["server"].contains("cpu"));
  EXPECT_TRUE(state["server"]["trace_export"].contains("dropped"));
}

}  // namespace
}  // namespace framework::telemetry
