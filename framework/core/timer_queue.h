// TimerQueue: runs callbacks at chosen instants on one thread of its own.
//
// For work that must happen at a time rather than after an event: answering a call whose time
// is up while its handler runs on, giving up on a call that waited too long for a thread. One
// thread serves every timer of the queue, so a timer costs a map entry, not a thread.
// Callbacks run one at a time, with no lock held, and must not block for long; one that throws
// is caught and dropped.
// Lifetime: the thread starts with the first Schedule() and is joined by the destructor;
// timers still pending then never run.
// Thread-safety: Schedule() and Cancel() from any thread, callbacks included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = uint64_t;

  explicit TimerQueue(std::string thread_name);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` at `when` (at once if it has passed). Fails only when the queue's thread
  // cannot be started.
  Result<TimerId> Schedule(TimePoint when, std::function<void()> callback);
  // Removes a timer that has not started to run; false when it has run, is running or was
  // removed before. A callback may therefore be running when Cancel() returns false: callbacks
  // hold what they use by shared ownership.
  bool Cancel(TimerId id);

 private:
  using Key = std::pair<TimePoint, TimerId>;

  void Loop();

  const std::string thread_name_;
  Mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::function<void()>> timers_;
  std::map<TimerId, TimePoint> when_;
  // When the thread looks at the timers next by itself: a new timer wakes it only when it is due
  // earlier, so timers that are scheduled and cancelled call after call cost no wake-up.
  // TimePoint::min() while it is about to look anyway, TimePoint::max() while nothing is pending.
  TimePoint wake_at_ = TimePoint::min();
  TimerId next_id_ = 1;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace framework
