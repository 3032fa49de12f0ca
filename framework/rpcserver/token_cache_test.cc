/*
 * Drives the cache through its public calls with a ManualClock, which moves only when a test
 * advances it, while the cache's own task runs in real time and looks at that clock every
 * millisecond. Effects of that task appear a little later, so the tests that need them poll with a
 * bound. Each test declares the clock before the cache, which keeps a pointer to it and so must be
 * destroyed first.
 */
#include "framework/rpcserver/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/logging/test_writer.h"

namespace framework::rpcserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed `uniform` makes lifetimes predictable: 0.5 gives the factor 1.00, so entries live five
// minutes. A failed start is recorded and gives null, which callers must check.
std::unique_ptr<TokenCache> StartCache(const ManualClock& clock, double uniform) {
  auto started = TokenCache::Start(
      {.clock = &clock, .uniform = [uniform] { return uniform; }, .clock_check = milliseconds(1)});
  EXPECT_TRUE(started.ok()) << started.error().Text();
  return started.ok() ? std::move(started).value() : nullptr;
}

// A fetch that gives `value` and counts its runs.
TokenCache::Fetch Counting(std::atomic<int>& runs, Result<std::string> value) {
  // `runs` is held by reference and must outlive the fetch; `value` is copied.
  return [&runs, value] {
    ++runs;
    return value;
  };
}

TEST(TokenCacheTest, AnEntryLivesFiveMinutesTimesItsDrawnFactor) {
  struct Case {
    double uniform;
    Clock::Duration lifetime;
  };
  const Case cases[] = {
      {0.0, seconds(285)},  // the factor 0.95
      {0.5, seconds(300)},  // 1.00
      {0.9, seconds(312)},  // 1.04
  };
  for (const Case& c : cases) {
    ManualClock clock;
    auto cache = StartCache(clock, c.uniform);
    ASSERT_NE(cache, nullptr);
    std::atomic<int> runs{0};
    EXPECT_EQ(cache->Take("app", Counting(runs, std::string("old"))).value(), "old");
    // The lookups fall a millisecond either side of the expiry: for 0.9, 300 s times 1.04 is 312
    // s, so 311.999 s still gives "old" and 312.001 s fetches "new". That holds whether the task
    // or the lookup removes the old entry.
    clock.Advance(c.lifetime - milliseconds(1));
    EXPECT_EQ(cache->Take("app", Counting(runs, std::string("new"))).value(), "old") << c.uniform;
    clock.Advance(milliseconds(2));
    EXPECT_EQ(cache->Take("app", Counting(runs, std::string("new"))).value(), "new") << c.uniform;
    EXPECT_EQ(runs, 2);
  }
}

TEST(TokenCacheTest, TheTimerRemovesExpiredEntries) {
  ManualClock clock;
  auto cache = StartCache(clock, 0.5);
  ASSERT_NE(cache, nullptr);
  std::atomic<int> runs{0};
  ASSERT_TRUE(cache->Take("early", Counting(runs, std::string("a"))).ok());
  clock.Advance(minutes(1));
  ASSERT_TRUE(cache->Take("late", Counting(runs, std::string("b"))).ok());
  EXPECT_EQ(cache->Size(), 2u);
  // The clock now stands at five minutes, the expiry of "early", while "late" has a minute left.
  // Size counts expired entries too and no further Take follows, so only the task can bring it
  // down to 1.
  clock.Advance(minutes(4));
  // The task looks at the clock every millisecond here; the bound only keeps a broken task from
  // hanging the test.
  for (int i = 0; i < 10000 && cache->Size() != 1; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(cache->Size(), 1u);
}

TEST(TokenCacheTest, ConcurrentMissesShareOneFetchAndAFailureIsNotKept) {
  ManualClock clock;
  auto cache = StartCache(clock, 0.5);
  ASSERT_NE(cache, nullptr);
  // Both rounds use one cache and one name. The failing round comes first, so the second fetches
  // only if the failure left nothing behind.
  for (const bool fails : {true, false}) {
    std::mutex mu;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> runs{0};
    const TokenCache::Fetch slow = [&]() -> Result<std::string> {
      ++runs;
      std::unique_lock lock(mu);
      released.wait(lock, [&] { return release; });
      if (fails) return Error::New("redis: nil");
      return std::string("token");
    };
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i) {
      callers.emplace_back([&] {
        auto got = cache->Take("shared", slow);
        if (!got.ok()) {
          EXPECT_EQ(got.error().Text(), "redis: nil");
          ++failed;
        } else {
          EXPECT_EQ(got.value(), "token");
          ++answered;
        }
      });
    }
    // Some callers may come after the fetch: then they share its outcome or find the entry.
    std::this_thread::sleep_for(milliseconds(50));
    {
      // The flag is set under the mutex so that the fetch cannot check it, miss the notification
      // and then sleep for good.
      std::lock_guard lock(mu);
      release = true;
    }
    released.notify_all();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(runs, 1) << (fails ? "failing" : "succeeding");
    if (fails) {
      EXPECT_EQ(answered + failed, 20);
      EXPECT_EQ(cache->Size(), 0u) << "nothing is cached on failure";
    } else {
      EXPECT_EQ(answered, 20);
      EXPECT_EQ(cache->Size(), 1u);
    }
  }
}

TEST(TokenCacheTest, AThrowingFetchIsAnErrorForEveryoneWaiting) {
  ManualClock clock;
  auto cache = StartCache(clock, 0.5);
  ASSERT_NE(cache, nullptr);
  auto got = cache->Take("app", []() -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(got.error().Text(), "token fetch failed: boom");
  std::atomic<int> runs{0};
  // Neither the error nor the ended flight may answer for the name any more.
  EXPECT_EQ(cache->Take("app", Counting(runs, std::string("t"))).value(), "t");
}

std::vector<std::string> StatContents(logging::testing::Sink& sink) {
  std::vector<std::string> contents;
  for (const auto& captured : sink.Lines()) {
    if (captured.kind == logging::Kind::kStat) {
      contents.push_back(nlohmann::json::parse(captured.line)["content"]);
    }
  }
  return contents;
}

TEST(TokenCacheTest, WritesItsLineForEachMinuteItWasAsked) {
  auto sink = logging::testing::Collect();
  ManualClock clock;
  auto cache = StartCache(clock, 0.5);
  ASSERT_NE(cache, nullptr);
  std::atomic<int> runs{0};
  ASSERT_TRUE(cache->Take("a", Counting(runs, std::string("1"))).ok());
  ASSERT_TRUE(cache->Take("b", Counting(runs, std::string("2"))).ok());
  ASSERT_FALSE(cache->Take("c", Counting(runs, Error::New("redis: nil"))).ok());
  // The clock stands still, so "a" is live and these fetches do not run: 5 hits and, with the
  // failed "c", 3 misses, and 5 of 8 is 62.5%. Only "a" and "b" are held.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache->Take("a", Counting(runs, std::string())).ok());

  // Returns all stat lines so far, not just `count`, so a surplus line fails the checks too.
  const auto await = [&](size_t count) {
    for (int i = 0; i < 10000 && StatContents(*sink).size() < count; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return StatContents(*sink);
  };
  clock.Advance(minutes(1));
  EXPECT_EQ(await(1), std::vector<std::string>{
                          "cache(proc) - qpm: 8, hit_ratio: 62.5%, elements: 2, hit: 5, miss: 3"});

  // A minute without lookups writes nothing; the next one with lookups starts from zero.
  clock.Advance(minutes(1));
  // Two minutes in, "a" has three left, so this is a hit.
  ASSERT_TRUE(cache->Take("a", Counting(runs, std::string())).ok());
  clock.Advance(minutes(1));
  const auto lines = await(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "cache(proc) - qpm: 1, hit_ratio: 100.0%, elements: 2, hit: 1, miss: 0");
}

}  // namespace
}  // namespace framework::rpcserver
