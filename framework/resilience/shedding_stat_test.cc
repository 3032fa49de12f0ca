#include "framework/resilience/shedding_stat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/logging/test_writer.h"

namespace framework::resilience {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The contents of the captured lines of `kind`.
std::vector<std::string> Contents(logging::testing::Sink& sink, logging::Kind kind) {
  std::vector<std::string> contents;
  for (const auto& captured : sink.Lines()) {
    if (captured.kind == kind) contents.push_back(nlohmann::json::parse(captured.line)["content"]);
  }
  return contents;
}

// Waits until `count` lines of `kind` have been written; the task sees a moved clock within a
// millisecond, so the bound only keeps a broken task from hanging the test.
std::vector<std::string> Await(logging::testing::Sink& sink, size_t count,
                               logging::Kind kind = logging::Kind::kStat) {
  for (int i = 0; i < 10000 && Contents(sink, kind).size() < count; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return Contents(sink, kind);
}

TEST(SheddingStatTest, WritesOneLinePerMinuteAndStartsEachMinuteAtZero) {
  auto sink = logging::testing::Collect();
  ManualClock clock;
  std::atomic<int64_t> cpu{0};
  {
    auto started = SheddingStat::Start(
        {.cpu_usage = [&] { return cpu.load(); }, .clock = &clock, .clock_check = milliseconds(1)});
    ASSERT_TRUE(started.ok()) << started.error().Text();
    SheddingStat& stat = *started.value();

    cpu = 120;
    clock.Advance(minutes(1));
    EXPECT_EQ(Await(*sink, 1).back(),
              "(rpc) shedding_stat [1m], cpu: 120, total: 0, pass: 0, drop: 0");

    for (int i = 0; i < 5; ++i) stat.IncrementTotal();
    for (int i = 0; i < 3; ++i) stat.IncrementPass();
    for (int i = 0; i < 2; ++i) stat.IncrementDrop();
    cpu = 930;
    clock.Advance(seconds(59));
    stat.IncrementTotal();
    stat.IncrementPass();
    clock.Advance(seconds(1));
    EXPECT_EQ(Await(*sink, 2).back(),
              "(rpc) shedding_stat_drop [1m], cpu: 930, total: 6, pass: 4, drop: 2");

    stat.IncrementTotal();
    stat.IncrementPass();
    clock.Advance(minutes(1));
    EXPECT_EQ(Await(*sink, 3).back(),
              "(rpc) shedding_stat [1m], cpu: 930, total: 1, pass: 1, drop: 0");
  }
  EXPECT_EQ(Contents(*sink, logging::Kind::kStat).size(), 3u) << "one line per minute, no more";
}

TEST(SheddingStatTest, AFaultInAMinuteIsLoggedAndTheTaskGoesOn) {
  auto sink = logging::testing::Collect();
  ManualClock clock;
  std::atomic<int> reads{0};
  auto started = SheddingStat::Start({.cpu_usage = [&]() -> int64_t {
                                        if (reads++ == 0) throw std::runtime_error("no /proc");
                                        return 7;
                                      },
                                      .clock = &clock,
                                      .clock_check = milliseconds(1)});
  ASSERT_TRUE(started.ok());
  clock.Advance(minutes(1));
  const auto stacks = Await(*sink, 1, logging::Kind::kStack);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(stacks[0].rfind("shedding statistics: no /proc\n", 0), 0u) << stacks[0];
  clock.Advance(minutes(1));
  EXPECT_EQ(Await(*sink, 1).back(), "(rpc) shedding_stat [1m], cpu: 7, total: 0, pass: 0, drop: 0");
}

}  // namespace
}  // namespace framework::resilience
