#include "framework/core/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace framework {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection that only knows its number; the pool's bookkeeping is what is under test.
struct Numbered {
  int number = 0;
  bool broken = false;
  bool alive = true;
  bool Broken() const { return broken; }
};
using Pool = ConnectionPool<Numbered>;

// Numbers the connections it opens from 1 and fails while `refuse` is set.
struct Opener {
  int opened = 0;
  bool refuse = false;
  Pool::Open Open() {
    return [this](const CallContext&, Clock::TimePoint) -> Result<std::unique_ptr<Numbered>> {
      if (refuse) return Error::New("server: refused");
      return std::make_unique<Numbered>(Numbered{.number = ++opened});
    };
  }
};

Pool::Settings Bounded(int max_open, int max_idle) {
  Pool::Settings settings;
  settings.max_open = max_open;
  settings.max_idle = max_idle;
  return settings;
}

TEST(ConnectionPoolTest, AFullPoolMakesTheCallerWaitUntilARelease) {
  Opener opener;
  Pool pool(Bounded(1, 1), opener.Open());
  std::optional<Pool::Lease> held(pool.Acquire(CallContext::Background()).value());
  bool seen_waiting = false;
  std::thread releaser([&] {
    // Released once the caller is counted as waiting (or after 10 s, to fail the test).
    for (int i = 0; i < 1000 && !seen_waiting; ++i) {
      seen_waiting = pool.Count().waiting == 1;
      if (!seen_waiting) std::this_thread::sleep_for(milliseconds(10));
    }
    held.reset();
  });
  auto waited = pool.Acquire(CallContext::Background().WithTimeout(seconds(20)));
  releaser.join();
  EXPECT_TRUE(seen_waiting);
  ASSERT_TRUE(waited.ok()) << waited.error().Text();
  EXPECT_EQ(waited.value()->number, 1);
  EXPECT_TRUE(waited.value().Reused());
  EXPECT_EQ(pool.Count().most_open, 1);
  EXPECT_EQ(pool.Count().waiting, 0);
}

TEST(ConnectionPoolTest, AWaitEndsWithTheContextOrTheWaitLimit) {
  struct Case {
    const char* name;
    std::optional<Clock::Duration> wait_limit;
    Clock::Duration timeout;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"deadline", std::nullopt, milliseconds(20), false, "context deadline exceeded"},
      {"cancelled", std::nullopt, seconds(10), true, "context canceled"},
      {"limit", milliseconds(20), seconds(10), false, "pool: no free connection in time"},
      {"deadline before limit", seconds(10), milliseconds(20), false, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    Opener opener;
    Pool::Settings settings = Bounded(1, 1);
    settings.wait_limit = c.wait_limit;
    settings.wait_limit_text = "pool: no free connection in time";
    Pool pool(settings, opener.Open());
    auto held = pool.Acquire(CallContext::Background());
    ASSERT_TRUE(held.ok());
    const CallContext ctx = CallContext::Background().WithTimeout(c.timeout).WithCancel();
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(milliseconds(20));
      ctx.Cancel();
    });
    auto waited = pool.Acquire(ctx);
    canceller.join();
    ASSERT_FALSE(waited.ok()) << c.name;
    EXPECT_EQ(waited.error().Text(), c.error) << c.name;
  }
}

TEST(ConnectionPoolTest, AnEndedContextGetsItsErrorThoughAConnectionIsIdle) {
  Opener opener;
  Pool pool({}, opener.Open());
  { auto first = pool.Acquire(CallContext::Background()); }
  const CallContext ended = CallContext::Background().WithCancel();
  ended.Cancel();
  for (const bool fresh : {false, true}) {
    auto lease = pool.Acquire(ended, fresh);
    ASSERT_FALSE(lease.ok());
    EXPECT_TRUE(lease.error().Is(ErrCanceled()));
  }
  EXPECT_EQ(pool.Count().idle, 1);
  EXPECT_EQ(opener.opened, 1);
}

// The numbers of the connections `pool` gives out next, all held at once, then released in the
// order they were given.
std::vector<int> NextNumbers(Pool& pool, int count) {
  std::vector<std::optional<Pool::Lease>> leases;
  leases.reserve(count);
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) {
    leases.emplace_back(pool.Acquire(CallContext::Background()).value());
    numbers.push_back((*leases.back())->number);
  }
  for (auto& lease : leases) lease.reset();
  return numbers;
}

TEST(ConnectionPoolTest, IdleConnectionsGoOutInTheOrderOfTheirReuse) {
  struct Case {
    Pool::Reuse reuse;
    std::vector<int> first_two;
  };
  const Case cases[] = {{Pool::Reuse::kNewestFirst, {3, 2}}, {Pool::Reuse::kOldestFirst, {1, 2}}};
  for (const Case& c : cases) {
    Opener opener;
    Pool::Settings settings;
    settings.reuse = c.reuse;
    Pool pool(settings, opener.Open());
    // Released in the order 1, 2, 3.
    ASSERT_EQ(NextNumbers(pool, 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(NextNumbers(pool, 2), c.first_two);
  }
}

TEST(ConnectionPoolTest, UnusableConnectionsAreClosedAndTheirPlaceFreed) {
  ManualClock clock;
  Opener opener;
  Pool::Settings settings = Bounded(2, 1);
  settings.max_life = seconds(60);
  settings.usable = [](const Numbered& c) { return c.alive; };
  Pool pool(settings, opener.Open(), clock);
  const CallContext ctx = CallContext::Background();
  {
    auto broken = pool.Acquire(ctx);
    broken.value()->broken = true;
    auto surplus = pool.Acquire(ctx);
    auto kept = pool.Acquire(ctx.WithTimeout(milliseconds(20)));
    EXPECT_TRUE(kept.error().Is(ErrDeadlineExceeded())) << "max_open is 2";
    EXPECT_EQ(pool.Count().waiting, 0) << "a caller that gave up waits no more";
  }
  // The broken one is closed, and one of the two sound ones is beyond max_idle; only the broken
  // one counts as replaced.
  EXPECT_EQ(pool.Count().open, 1);
  EXPECT_EQ(pool.Count().idle, 1);
  EXPECT_EQ(pool.Count().replaced, 1);

  clock.Advance(seconds(60));
  {
    auto after_life = pool.Acquire(ctx);
    EXPECT_FALSE(after_life.value().Reused()) << "a connection past its life is not reused";
    after_life.value()->alive = false;
  }
  EXPECT_EQ(pool.Count().idle, 1);
  auto after_check = pool.Acquire(ctx);
  EXPECT_FALSE(after_check.value().Reused()) << "an idle one found dead is not handed out";
  EXPECT_EQ(pool.Count().replaced, 3) << "the one past its life and the dead one";

  opener.refuse = true;
  auto refused = pool.Acquire(ctx, /*fresh=*/true);
  EXPECT_EQ(refused.error().Text(), "server: refused");
  EXPECT_EQ(pool.Count().open, 1) << "a failed open gives its place back";
  EXPECT_EQ(pool.Count().replaced, 3);
  EXPECT_EQ(opener.opened, 4);
}

TEST(ConnectionPoolTest, AFreshConnectionTakesThePlaceOfTheOldestIdleOne) {
  Opener opener;
  Pool pool(Bounded(2, 2), opener.Open());
  ASSERT_EQ(NextNumbers(pool, 2), (std::vector<int>{1, 2}));
  {
    auto fresh = pool.Acquire(CallContext::Background(), /*fresh=*/true);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.value()->number, 3);
    EXPECT_FALSE(fresh.value().Reused());
  }
  EXPECT_EQ(NextNumbers(pool, 2), (std::vector<int>{3, 2})) << "1 was closed for 3";
}

}  // namespace
}  // namespace framework
