// framework::Mutex: the service's mutex, a std::mutex whose contention the profiles can see.
//
// An uncontended lock is one try_lock, as cheap as std::mutex. A contended one asks, with one
// relaxed atomic load, whether a mutex or block profile or an execution trace is recording; if
// so the wait is timed with a monotonic clock and recorded under the waiter's stack.
//
// Works with std::lock_guard, std::scoped_lock and std::unique_lock<framework::Mutex>. For
// condition variables, Lock() gives a std::unique_lock on the underlying std::mutex, and Wait()
// waits on it so that the block profile sees the time spent waiting.
// Thread-safety: as std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/core/wait_profile.h"

namespace framework {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (!mu_.try_lock()) LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  // Acquires as lock() does; the result may be handed to std::condition_variable.
  std::unique_lock<std::mutex> Lock() {
    lock();
    return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
  }

  // cv.wait(lock, done), recorded for the block profile when it had to wait.
  // REQUIRES: `lock` holds this mutex (it came from Lock()).
  template <typename Predicate>
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done) {
    if (done()) return;
    profiles::RecordedWait(BlockRecorders(), [&] { cv.wait(lock, done); });
  }

  // Wait() bounded by `timeout`; gives done() at the end.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::duration<Rep, Period> timeout, Predicate done) {
    if (done()) return true;
    return profiles::RecordedWait(BlockRecorders(),
                                  [&] { return cv.wait_for(lock, timeout, done); });
  }

 private:
  // A condition wait goes to the block profile alone.
  static unsigned BlockRecorders() {
    return profiles::ActiveWaitRecorders() & profiles::kBlockRecorder;
  }
  void LockSlow();

  std::mutex mu_;
};

}  // namespace framework
