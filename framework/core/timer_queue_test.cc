/*
 * Runs the timer queue against the real clock: due order, cancellation, waking for a sooner timer,
 * and dropping what is pending at destruction. In the first two tests callbacks signal through
 * promises, so the test thread waits for the event itself rather than for a guessed time.
 */
#include "framework/core/timer_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace framework {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(TimerQueueTest, RunsDueTimersInTimeOrderAndSkipsCancelledOnes) {
  TimerQueue timers("test-timer");
  std::mutex mu;
  std::vector<int> ran;
  std::promise<void> last;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(n);
    };
  };
  // One base time fixes the gaps between due times, however long the Schedule calls take.
  // Scheduled as +30, +20 (cancelled), +10 and -10 ms, the timers must leave 1, 2, 3.
  const auto now = steady_clock::now();
  ASSERT_TRUE(timers.Schedule(now + milliseconds(30), record(3)).ok());
  auto cancelled = timers.Schedule(now + milliseconds(20), record(99));
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(timers.Schedule(now + milliseconds(10), record(2)).ok());
  ASSERT_TRUE(timers.Schedule(now - milliseconds(10), record(1)).ok());
  // Due after all the others, so its signal means the recording callbacks have had their turn.
  ASSERT_TRUE(timers.Schedule(now + milliseconds(40), [&] { last.set_value(); }).ok());
  EXPECT_TRUE(timers.Cancel(cancelled.value()));
  EXPECT_FALSE(timers.Cancel(cancelled.value())) << "a timer is removed once";

  last.get_future().wait();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// The thread sleeps until its earliest timer, or without end when nothing is pending; a timer
// due sooner that is scheduled meanwhile must wake it.
TEST(TimerQueueTest, ATimerDueSoonerWakesTheSleepingThread) {
  TimerQueue timers("test-timer");
  auto far = timers.Schedule(steady_clock::now() + std::chrono::hours(1), [] {});
  ASSERT_TRUE(far.ok());
  for (const char* pending : {"a timer an hour away", "nothing"}) {
    std::this_thread::sleep_for(milliseconds(20));  // the thread is asleep by now
    std::promise<void> ran;
    ASSERT_TRUE(
        timers.Schedule(steady_clock::now() + milliseconds(5), [&] { ran.set_value(); }).ok());
    // The bound is far below the hour of the distant timer, so a missed wake-up fails here.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "pending before: " << pending;
    // Leaves the queue empty for the second pass, where the thread sleeps without a deadline.
    timers.Cancel(far.value());
  }
}

TEST(TimerQueueTest, PendingTimersAreDroppedWithTheQueue) {
  auto held = std::make_shared<int>(0);
  {
    TimerQueue timers("test-timer");
    ASSERT_TRUE(
        timers.Schedule(steady_clock::now() + std::chrono::hours(1), [held] { ++*held; }).ok());
    // One reference is the test's own, the other the pending callback's capture.
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1) << "the callback went with the queue";
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace framework
