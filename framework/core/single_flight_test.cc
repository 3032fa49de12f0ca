/*
 * Exercises SingleFlight by holding a run open inside the flight while other callers arrive. Gate
 * makes this possible: its run blocks until Open(), so the key stays in flight for as long as a
 * test needs. The order matters: start the leader on its own thread, AwaitRun(), make the other
 * calls, then Open() and join. A call on the held key from the test thread needs a context that
 * ends, since Open() comes later on that same thread.
 */
#include "framework/core/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace framework {
namespace {

using std::chrono::milliseconds;

// A run that blocks until Open() and counts how often it ran.
class Gate {
 public:
  explicit Gate(Result<int> result) : result_(std::move(result)) {}

  // The returned function holds `this`, so the gate must outlive each thread that may still run
  // it. The count rises before the block, which lets AwaitRun() see a run that has not finished.
  SingleFlight<int>::Run Run() {
    return [this] {
      ++runs_;
      std::unique_lock lock(mu_);
      // The flag stays set, so a run that starts after Open() passes straight through.
      opened_cv_.wait(lock, [&] { return opened_; });
      return result_;
    };
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      opened_ = true;
    }
    opened_cv_.notify_all();
  }
  int Runs() const { return runs_; }
  // Waits until the run has started; the bound only keeps a broken flight from hanging the test.
  void AwaitRun() const {
    for (int i = 0; i < 10000 && runs_ == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  }

 private:
  const Result<int> result_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
};

TEST(SingleFlightTest, ConcurrentCallersShareOneRunAndItsError) {
  struct Case {
    const char* name;
    Result<int> result;
  };
  const Case cases[] = {{"succeeding", 7}, {"failing", Error::New("backend: refused")}};
  for (const Case& c : cases) {
    SingleFlight<int> flight;
    Gate gate(c.result);
    // Sized once and never grown, so each thread can keep a reference to its own element; they are
    // read only after the joins.
    std::vector<SingleFlight<int>::Outcome> outcomes(20, {Error::New("not asked"), false});
    std::vector<std::thread> callers;
    for (auto& outcome : outcomes) {
      callers.emplace_back([&] { outcome = flight.Do("key", gate.Run()); });
    }
    gate.AwaitRun();
    // Lets the other callers reach the flight before the run returns.
    std::this_thread::sleep_for(milliseconds(50));
    gate.Open();
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(gate.Runs(), 1) << c.name;
    int leaders = 0;
    for (const auto& outcome : outcomes) {
      // Of the 20 outcomes, one comes from the caller that ran and 19 are copies marked shared.
      if (!outcome.shared) ++leaders;
      ASSERT_EQ(outcome.result.ok(), c.result.ok()) << c.name;
      if (c.result.ok()) {
        EXPECT_EQ(outcome.result.value(), 7);
      } else {
        EXPECT_EQ(outcome.result.error().Text(), "backend: refused");
      }
    }
    EXPECT_EQ(leaders, 1) << c.name;
  }
}

TEST(SingleFlightTest, TheKeyIsFreedOnceItsRunReturns) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  const SingleFlight<int>::Run failing = [&]() -> Result<int> {
    ++runs;
    return Error::New("backend: refused");
  };
  EXPECT_FALSE(flight.Do("key", failing).result.ok());
  EXPECT_FALSE(flight.Do("key", failing).result.ok());
  EXPECT_EQ(runs, 2) << "a failure is not kept for later callers";

  auto later = flight.Do("key", [] { return Result<int>(3); });
  EXPECT_FALSE(later.shared);
  EXPECT_EQ(later.result.value(), 3);
}

TEST(SingleFlightTest, OtherKeysRunWhileOneIsInFlight) {
  SingleFlight<int> flight;
  Gate gate(1);
  std::thread slow([&] { flight.Do("slow", gate.Run()); });
  gate.AwaitRun();
  // Runs on the test thread with "slow" still blocked; if a run held the flight's lock, this call
  // would never return.
  auto other = flight.Do("other", [] { return Result<int>(2); });
  EXPECT_FALSE(other.shared);
  EXPECT_EQ(other.result.value(), 2);
  gate.Open();
  slow.join();
}

TEST(SingleFlightTest, AWaiterWhoseContextEndsLeavesAndTheRunGoesOn) {
  SingleFlight<int> flight;
  Gate gate(5);
  SingleFlight<int>::Outcome leader{Error::New("not asked"), false};
  std::thread leading([&] { leader = flight.Do("key", gate.Run()); });
  gate.AwaitRun();

  const CallContext cancelled = CallContext::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    cancelled.Cancel();
  });
  // The gate's run is passed but not called, because this caller joins as a waiter.
  auto left = flight.Do(cancelled, "key", gate.Run());
  canceller.join();
  EXPECT_TRUE(left.result.error().Is(ErrCanceled())) << left.result.error().Text();

  const CallContext timed = CallContext::Background().WithTimeout(milliseconds(20));
  auto expired = flight.Do(timed, "key", gate.Run());
  EXPECT_TRUE(expired.result.error().Is(ErrDeadlineExceeded())) << expired.result.error().Text();

  gate.Open();
  leading.join();
  // Still one run after three calls: neither departed waiter started another or stopped the
  // leader's.
  EXPECT_EQ(gate.Runs(), 1);
  EXPECT_EQ(leader.result.value(), 5);
}

}  // namespace
}  // namespace framework
