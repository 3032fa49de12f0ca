#include "framework/resilience/rolling_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace framework::resilience {
namespace {

using std::chrono::milliseconds;

// A bucket as a reduction sees it: {sum, count}.
using Seen = std::pair<double, int64_t>;

std::vector<Seen> Visited(const RollingWindow& window) {
  std::vector<Seen> seen;
  window.Reduce([&](const RollingWindow::Bucket& b) { seen.emplace_back(b.sum, b.count); });
  return seen;
}

// Three buckets of 100 ms; each case adds values at chosen times after the window's creation and
// reduces at a later time.
TEST(RollingWindowTest, ReducesTheBucketsInsideTheWindowOldestFirst) {
  struct Add {
    int at_ms;
    double value;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    int reduce_at_ms;
    std::vector<Seen> want;
    std::vector<Seen> want_without_current;
  };
  const Case cases[] = {
      {"new window", {}, 0, {{0, 0}, {0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
      {"two adds in the first bucket",
       {{0, 1}, {99, 2}},
       99,
       {{0, 0}, {0, 0}, {3, 2}},
       {{0, 0}, {0, 0}}},
      {"one add per bucket",
       {{0, 1}, {100, 2}, {250, 4}},
       250,
       {{1, 1}, {2, 1}, {4, 1}},
       {{1, 1}, {2, 1}}},
      // After an add at 150 the current bucket starts at 100, not 150: 199 shares it, 200 not.
      {"buckets keep their grid",
       {{0, 1}, {150, 2}, {199, 4}, {200, 8}},
       200,
       {{1, 1}, {6, 2}, {8, 1}},
       {{1, 1}, {6, 2}}},
      // Without an add, aged buckets are left out rather than cleared; the current one is then
      // a past bucket and stays in.
      {"oldest bucket aged out",
       {{0, 1}, {100, 2}, {250, 4}},
       350,
       {{2, 1}, {4, 1}},
       {{2, 1}, {4, 1}}},
      {"all aged out", {{0, 1}, {100, 2}, {250, 4}}, 500, {}, {}},
      {"an add after a long pause starts afresh",
       {{0, 1}, {100, 2}, {1000, 5}},
       1000,
       {{0, 0}, {0, 0}, {5, 1}},
       {{0, 0}, {0, 0}}},
      {"an add clears only the buckets it skips",
       {{0, 1}, {100, 2}, {200, 4}, {400, 8}},
       400,
       {{4, 1}, {0, 0}, {8, 1}},
       {{4, 1}, {0, 0}}},
  };
  for (const auto& c : cases) {
    for (const bool without_current : {false, true}) {
      ManualClock clock;
      const auto created = clock.Now();
      RollingWindow window(
          {.buckets = 3, .interval = milliseconds(100), .ignore_current = without_current}, clock);
      auto move_to = [&](int ms) { clock.Advance(created + milliseconds(ms) - clock.Now()); };
      for (const auto& add : c.adds) {
        move_to(add.at_ms);
        window.Add(add.value);
      }
      move_to(c.reduce_at_ms);
      EXPECT_EQ(Visited(window), without_current ? c.want_without_current : c.want)
          << c.name << (without_current ? ", current bucket left out" : "");
    }
  }
}

TEST(RollingWindowTest, ABadShapeStillMakesAWorkingWindow) {
  ManualClock clock;
  RollingWindow window({.buckets = 0, .interval = Clock::Duration(0)}, clock);
  window.Add(3);
  EXPECT_EQ(Visited(window), (std::vector<Seen>{{3, 1}}));
  clock.Advance(milliseconds(1));
  EXPECT_EQ(Visited(window), (std::vector<Seen>{}));
}

TEST(RollingWindowTest, ConcurrentAddsAreAllCounted) {
  ManualClock clock;
  RollingWindow window({.buckets = 4, .interval = milliseconds(100)}, clock);
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        window.Add(1);
        if (i % 64 == 0) Visited(window);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int64_t count = 0;
  double sum = 0;
  window.Reduce([&](const RollingWindow::Bucket& b) {
    count += b.count;
    sum += b.sum;
  });
  EXPECT_EQ(count, kThreads * kAdds);
  EXPECT_EQ(sum, kThreads * kAdds);
}

}  // namespace
}  // namespace framework::resilience
