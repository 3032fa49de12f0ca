/*
 * Runs listener phases on local lists rather than the process-wide ones, since a list's phase
 * stays marked as done. Latches, promises and futures fix the order of events between threads; the
 * 100 ms waits check that a call is still blocked.
 */
#include "framework/shutdown/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

namespace framework::shutdown {
namespace {

using std::chrono::seconds;

TEST(ListenerListTest, ListenersOfOnePhaseRunTogether) {
  ListenerList list;
  // Each listener waits for the other to have started: run one after the other they could not
  // both see it.
  std::latch both_started(2);
  std::atomic<int> saw_other{0};
  const auto listener = [&] {
    both_started.count_down();
    // The deadline turns a serial run into a failure instead of a hang: the first listener would
    // give up uncounted, the second would find the latch open, and saw_other would be 1.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!both_started.try_wait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (both_started.try_wait()) ++saw_other;
  };
  WaitFunc wait_first = list.Add(listener);
  WaitFunc wait_second = list.Add(listener);
  list.Notify();
  wait_first();
  wait_second();
  EXPECT_EQ(saw_other.load(), 2);
}

TEST(ListenerListTest, AThrowingListenerCountsAsRunAndSparesTheOthers) {
  ListenerList list;
  std::atomic<int> ran{0};
  list.Add([] { throw std::runtime_error("listener failed"); });
  WaitFunc wait = list.Add([&] { ++ran; });
  // An int is no std::exception, so this one needs the catch-all handler; uncaught, it would end
  // the process.
  list.Add([] { throw 42; });
  list.Notify();
  wait();
  EXPECT_EQ(ran.load(), 1);
  // The phase emptied the list: running it again runs nothing.
  list.Notify();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ListenerListTest, WaitFunctionBlocksUntilEveryListenerHasRun) {
  ListenerList list;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  WaitFunc wait = list.Add([&] {
    released.wait();
    done = true;
  });
  std::thread phase([&] { list.Notify(); });
  auto waiter = std::async(std::launch::async, [&] {
    wait();
    return done.load();
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(waiter.get());
  phase.join();
}

TEST(ListenerListTest, RegistrationDuringThePhaseWaitsAndThenRunsAtOnce) {
  ListenerList list;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  list.Add([&] {
    entered.set_value();
    released.wait();
  });
  std::thread phase([&] { list.Notify(); });
  // The phase is surely running once its listener has been entered, so the Add below must block.
  entered.get_future().wait();

  std::atomic<bool> late_ran{false};
  // Add blocks until the phase ends, and the phase ends only after the release below, so calling
  // it on this thread would deadlock.
  auto late = std::async(std::launch::async, [&] { return list.Add([&] { late_ran = true; }); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  WaitFunc wait_late = late.get();
  phase.join();
  // Added after its phase: it still runs, so that whoever registered it still stops.
  wait_late();
  EXPECT_TRUE(late_ran.load());
}

}  // namespace
}  // namespace framework::shutdown
