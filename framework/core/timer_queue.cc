/*
 * Keeps pending callbacks in a map ordered by time and runs the earliest from a single thread. A
 * second map from id to time lets Cancel() rebuild the ordered key, so both maps must change
 * together under the lock. Schedule() starts the thread on first use and later wakes it only for a
 * timer due before its next look.
 */
#include "framework/core/timer_queue.h"

#include <exception>
#include <system_error>

#include "framework/core/thread.h"

namespace framework {

TimerQueue::TimerQueue(std::string thread_name) : thread_name_(std::move(thread_name)) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<Mutex> lock(mu_);
    // Set under the lock, so Loop() cannot miss it between its check and its wait.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<TimerQueue::TimerId> TimerQueue::Schedule(TimePoint when, std::function<void()> callback) {
  bool start = false;
  bool wake = false;
  TimerId id = 0;
  {
    std::lock_guard<Mutex> lock(mu_);
    id = next_id_++;
    // The id breaks ties: timers due at the same instant stay distinct and run in the order they
    // were scheduled.
    timers_.emplace(Key{when, id}, std::move(callback));
    when_.emplace(id, when);
    // With the thread asleep until 100, a timer for 50 wakes it and one for 200 does not.
    wake = when < wake_at_;
    start = !started_;
    started_ = true;
  }
  if (start) {
    // Started outside the lock: starting a thread takes the thread registry's.
    try {
      std::thread thread = StartThread(thread_name_, [this] { Loop(); });
      std::lock_guard<Mutex> lock(mu_);
      thread_ = std::move(thread);
    } catch (const std::system_error& e) {
      std::lock_guard<Mutex> lock(mu_);
      started_ = false;
      timers_.erase(Key{when, id});
      when_.erase(id);
      return Error::WithDetail({ErrorDetail::Kind::kSystem, e.code().value()},
                               "cannot start the timer thread " + thread_name_ + ": " + e.what());
    }
  } else if (wake) {
    changed_.notify_one();
  }
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::lock_guard<Mutex> lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  timers_.erase(Key{it->second, id});
  when_.erase(it);
  return true;
}

void TimerQueue::Loop() {
  auto lock = mu_.Lock();
  while (!stopping_) {
    if (timers_.empty()) {
      wake_at_ = TimePoint::max();
      mu_.Wait(changed_, lock, [this] { return stopping_ || !timers_.empty(); });
      wake_at_ = TimePoint::min();
      continue;
    }
    auto first = timers_.begin();
    const TimePoint when = first->first.first;
    if (std::chrono::steady_clock::now() < when) {
      // Woken early by an earlier timer or by the destructor; either way look again.
      wake_at_ = when;
      // Needs no predicate: after any wake-up, spurious ones included, the loop looks at the
      // earliest timer afresh.
      changed_.wait_until(lock, when);
      wake_at_ = TimePoint::min();
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    // Both entries go before the callback runs, so a Cancel() from now on returns false. This one
    // comes first because it reads the id through `first`.
    when_.erase(first->first.second);
    timers_.erase(first);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A callback's fault stays with it; the other timers still run.
    }
    callback = nullptr;  // what it holds goes without the lock held
    lock.lock();
  }
}

}  // namespace framework
