#include "framework/resilience/breaker.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/resilience/breaker_registry.h"
#include "framework/resilience/server_failure.h"

namespace framework::resilience {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The largest draw below 1: it admits at any drop ratio.
const double kAdmit = std::nextafter(1.0, 0.0);

// What a breaker under test draws on: a hand-moved clock, the next random draw chosen by the
// test, and the alerts it sends.
struct Fixture {
  ManualClock clock;
  double draw = kAdmit;
  std::vector<std::string> alerts;

  BreakerOptions Options() {
    return {.clock = &clock,
            .uniform = [this] { return draw; },
            .alert = [this](std::string_view text) { alerts.emplace_back(text); }};
  }
};

const Error kFailure = Error::New("boom");

// Runs calls that the breaker admits.
void RunCalls(Fixture& f, Breaker& breaker, int successes, int failures) {
  f.draw = kAdmit;
  for (int i = 0; i < successes; ++i) EXPECT_TRUE(breaker.Do([] { return Error(); }).ok());
  for (int i = 0; i < failures; ++i) EXPECT_TRUE(breaker.Do([] { return kFailure; }).Is(kFailure));
}

// Asks for admission with the given draw; an admitted call succeeds.
bool Refuses(Fixture& f, Breaker& breaker, double draw) {
  f.draw = draw;
  Breaker::Admission admission = breaker.Allow();
  if (admission.ok()) {
    admission.Finish(Error(), false);
    return false;
  }
  EXPECT_TRUE(admission.error().Is(ErrBreakerOpen()));
  return true;
}

// Expects that the breaker refuses a call with exactly the probability `ratio`: draws just below
// it refuse, a draw of `ratio` admits. Refusals add nothing to the window; the one admitted call
// adds a success.
void ExpectDropRatio(Fixture& f, Breaker& breaker, double ratio, const std::string& name) {
  if (ratio == 0) {
    EXPECT_FALSE(Refuses(f, breaker, 0)) << name;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Refuses(f, breaker, std::nextafter(ratio, 0.0))) << name;
  }
  EXPECT_FALSE(Refuses(f, breaker, ratio)) << name;
}

TEST(BreakerTest, RefusesCallsWithTheDropRatioOfTheWindow) {
  struct Case {
    const char* name;
    int successes;
    int failures;
    double ratio;
  };
  const Case cases[] = {
      {"no calls", 0, 0, 0},
      {"five failures are within the protection", 0, 5, 0},
      {"three of five failed", 2, 3, 0},
      {"six failures", 0, 6, 1.0 / 7},
      {"ten failures", 0, 10, 5.0 / 11},
      {"100 calls, 50 succeeded", 50, 50, 20.0 / 101},
      {"100 calls, 63 succeeded", 63, 37, 0.5 / 101},
      {"100 calls, 64 succeeded: 1.5 * 64 covers 95", 64, 36, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    Breaker breaker("/a.B/C", f.Options());
    RunCalls(f, breaker, c.successes, c.failures);
    ExpectDropRatio(f, breaker, c.ratio, c.name);
  }
}

TEST(BreakerTest, FailuresAgeOutOfTheTenSecondWindow) {
  Fixture f;
  Breaker breaker("/a.B/C", f.Options());
  RunCalls(f, breaker, 0, 10);
  f.clock.Advance(seconds(5));
  RunCalls(f, breaker, 0, 10);
  ExpectDropRatio(f, breaker, 15.0 / 21, "20 failures");
  f.clock.Advance(seconds(5) - milliseconds(1));
  // 20 failures and the success of the probe above.
  ExpectDropRatio(f, breaker, 14.5 / 22, "the first ten in their last bucket");
  f.clock.Advance(milliseconds(1));
  // The second ten failures and two probes.
  ExpectDropRatio(f, breaker, 4.0 / 13, "the first ten aged out");
  f.clock.Advance(seconds(5));
  ExpectDropRatio(f, breaker, 0, "all failures aged out");
}

TEST(BreakerTest, TheSnapshotTellsTheRatioAndTheRefusalsRecentAndInAll) {
  Fixture f;
  Breaker breaker("/a.B/C", f.Options());
  EXPECT_EQ(breaker.Snapshot().refusal_ratio, 0);
  RunCalls(f, breaker, 0, 10);
  Breaker::Figures figures = breaker.Snapshot();
  EXPECT_DOUBLE_EQ(figures.refusal_ratio, 5.0 / 11);
  EXPECT_EQ(figures.recent_refusals, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Refuses(f, breaker, 0));
  EXPECT_FALSE(Refuses(f, breaker, kAdmit));
  figures = breaker.Snapshot();
  EXPECT_EQ(figures.recent_refusals, 3);
  EXPECT_EQ(figures.refusals, 3);

  f.clock.Advance(seconds(10));
  figures = breaker.Snapshot();
  EXPECT_EQ(figures.refusal_ratio, 0) << "the failures aged out";
  EXPECT_EQ(figures.recent_refusals, 0) << "so did the refusals";
  EXPECT_EQ(figures.refusals, 3);
}

TEST(BreakerTest, RefusedCallsAreNotRunAndNotCounted) {
  Fixture f;
  Breaker breaker("/a.B/C", f.Options());
  RunCalls(f, breaker, 0, 10);
  f.draw = 0;
  int ran = 0;
  for (int i = 0; i < 100; ++i) {
    const Error err = breaker.Do([&] {
      ++ran;
      return Error();
    });
    EXPECT_TRUE(err.Is(ErrBreakerOpen()));
    EXPECT_EQ(err.Text(), "circuit breaker is open");
  }
  EXPECT_EQ(ran, 0);
  ExpectDropRatio(f, breaker, 5.0 / 11, "ten failures and 100 refusals");
  EXPECT_EQ(f.alerts.size(), 100u + 3) << "one alert per refusal";
}

TEST(BreakerTest, TheFailureTestDecidesWhatCounts) {
  struct Case {
    const char* name;
    Error outcome;
    bool opens;
  };
  const Case cases[] = {
      {"deadline exceeded", Error::WithCode(4, "context deadline exceeded"), true},
      {"unavailable", Error::WithCode(14, "connection refused"), true},
      {"not found", Error::WithCode(5, "no such entry"), false},
      {"unauthenticated", Error::WithCode(16, "missing token"), false},
      {"a plain error becomes Unknown", Error::New("duplicate"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    Breaker breaker("/a.B/C", f.Options());
    auto failed = [](const Error& e) { return e && IsServerFailure(e.Code().value_or(2)); };
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(breaker.Do([&] { return c.outcome; }, failed).Is(c.outcome)) << c.name;
    }
    ExpectDropRatio(f, breaker, c.opens ? 5.0 / 11 : 0, c.name);
  }
}

TEST(BreakerTest, FailureCodesOfTheServer) {
  std::set<int> failures;
  for (int code = 0; code <= 16; ++code) {
    if (IsServerFailure(code)) failures.insert(code);
  }
  EXPECT_EQ(failures, (std::set<int>{4, 12, 13, 14, 15}));
  EXPECT_FALSE(IsServerFailure(-1));
  EXPECT_FALSE(IsServerFailure(17));
}

TEST(BreakerTest, AnExceptionCountsAsAFailureAndGoesOn) {
  Fixture f;
  Breaker breaker("/a.B/C", f.Options());
  for (int i = 0; i < 10; ++i) {
    EXPECT_THROW(breaker.Do([]() -> Error { throw std::runtime_error("panic"); }),
                 std::runtime_error);
  }
  ExpectDropRatio(f, breaker, 5.0 / 11, "ten exceptions");
}

TEST(BreakerTest, AnAdmissionIsFinishedOnce) {
  Fixture f;
  Breaker breaker("/a.B/C", f.Options());
  for (int i = 0; i < 10; ++i) {
    Breaker::Admission admission = breaker.Allow();
    ASSERT_TRUE(admission.ok());
    Breaker::Admission moved = std::move(admission);
    moved.Finish(kFailure, true);
    moved.Finish(Error(), false);
  }
  ExpectDropRatio(f, breaker, 5.0 / 11, "ten failures finished twice");

  Fixture g;
  Breaker other("/a.B/C", g.Options());
  RunCalls(g, other, 0, 10);
  g.draw = 0;
  Breaker::Admission refused = other.Allow();
  ASSERT_FALSE(refused.ok());
  refused.Finish(Error(), false);
  ExpectDropRatio(g, other, 5.0 / 11, "finishing a refusal adds nothing");
}

class BreakerAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::make_unique<std::string>(tz) : nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static std::string Head(const std::string& name) {
    return std::string("proc(") + program_invocation_short_name + "/" + std::to_string(getpid()) +
           "), callee: " + name + ", breaker is open and requests dropped\nlast errors:\n";
  }

 private:
  std::unique_ptr<std::string> saved_tz_;
};

TEST_F(BreakerAlertTest, ARefusalAlertsWithTheFiveLatestReasonsNewestFirst) {
  Fixture f;
  // 2024-03-05 14:07:09 UTC.
  f.clock.SetWall(std::chrono::system_clock::from_time_t(1709647629));
  Breaker breaker("/action.Action/AddActionLog", f.Options());
  for (int i = 1; i <= 7; ++i) {
    breaker.Do([i] { return Error::New("failure " + std::to_string(i)); });
    f.clock.Advance(seconds(1));
  }
  breaker.Do([] { return Error(); });
  f.draw = 0;
  EXPECT_FALSE(breaker.Allow().ok());
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0], Head("/action.Action/AddActionLog") +
                             "14:07:15 failure 7\n14:07:14 failure 6\n14:07:13 failure 5\n"
                             "14:07:12 failure 4\n14:07:11 failure 3");
}

TEST_F(BreakerAlertTest, FewerReasonsAndNoneAtAll) {
  Fixture f;
  f.clock.SetWall(std::chrono::system_clock::from_time_t(1709647629));
  Breaker breaker("/a.B/C", f.Options());
  for (int i = 0; i < 5; ++i) {
    EXPECT_THROW(breaker.Do([]() -> Error { throw std::runtime_error("panic"); }),
                 std::runtime_error);
  }
  breaker.Do([] { return Error::New("late"); });
  f.draw = 0;
  EXPECT_FALSE(breaker.Allow().ok());
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0], Head("/a.B/C") + "14:07:09 late") << "an exception leaves no reason";

  Fixture g;
  Breaker quiet("/a.B/D", g.Options());
  for (int i = 0; i < 6; ++i) {
    EXPECT_THROW(quiet.Do([]() -> Error { throw std::runtime_error("panic"); }),
                 std::runtime_error);
  }
  g.draw = 0;
  EXPECT_FALSE(quiet.Allow().ok());
  ASSERT_EQ(g.alerts.size(), 1u);
  EXPECT_EQ(g.alerts[0], Head("/a.B/D"));
}

TEST_F(BreakerAlertTest, ARefusalFromFurtherInAlertsNamingThisBreaker) {
  Fixture f;
  Breaker breaker("/action.Action/Ping", f.Options());
  Error passed_up = Error::Wrap(ErrBreakerOpen(), "insert: circuit breaker is open");
  const Error err = breaker.Do([&] { return passed_up; });
  EXPECT_TRUE(err.Is(passed_up)) << "the call's error is returned unchanged";
  ASSERT_EQ(f.alerts.size(), 1u);
  EXPECT_EQ(f.alerts[0].rfind(Head("/action.Action/Ping"), 0), 0u) << f.alerts[0];

  breaker.Do([] { return Error::New("other"); });
  EXPECT_EQ(f.alerts.size(), 1u) << "other errors send no alert";
}

TEST(BreakerTest, NamelessBreakersGetEightRandomCharacters) {
  Fixture f;
  const double draws[] = {0, 25.5 / 62, 26.5 / 62, 51.9 / 62, 52.5 / 62, 0.999999999, 0.5, 1.0};
  size_t next = 0;
  BreakerOptions options = f.Options();
  options.uniform = [&] { return draws[next++ % 8]; };
  EXPECT_EQ(Breaker(options).Name(), "azAZ09F9");
  EXPECT_EQ(Breaker("", options).Name(), "azAZ09F9");
  EXPECT_EQ(Breaker("/a.B/C", options).Name(), "/a.B/C");

  const Breaker a;
  const Breaker b;
  EXPECT_NE(a.Name(), b.Name());
  for (const Breaker* breaker : {&a, &b}) {
    ASSERT_EQ(breaker->Name().size(), 8u);
    for (char c : breaker->Name()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  }
}

TEST(BreakerRegistryTest, OneBreakerPerNameMadeOnFirstUse) {
  Fixture f;
  BreakerRegistry registry(f.Options());
  constexpr int kThreads = 8;
  std::vector<Breaker*> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { seen[t] = &registry.Get("/action.Action/Ping"); });
  }
  for (auto& thread : threads) thread.join();
  for (Breaker* breaker : seen) EXPECT_EQ(breaker, seen[0]);
  EXPECT_EQ(seen[0]->Name(), "/action.Action/Ping");

  Breaker& other = registry.Get("/action.Action/AddActionLog");
  EXPECT_NE(&other, seen[0]);
  RunCalls(f, other, 0, 10);
  ExpectDropRatio(f, other, 5.0 / 11, "the failing method");
  ExpectDropRatio(f, registry.Get("/action.Action/Ping"), 0, "a method with its own window");
}

}  // namespace
}  // namespace framework::resilience
