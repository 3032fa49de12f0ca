// framework::SharedMutex: the service's readers-writer lock, a std::shared_mutex whose contention
// the profiles can see, as framework::Mutex does for plain locks.
//
// Uncontended, shared or exclusive, it costs one try_lock. A contended acquisition asks with one
// relaxed atomic load whether a mutex or block profile is recording, and if so times the wait
// under the waiter's stack.
//
// Works with std::unique_lock, std::shared_lock and std::lock_guard.
// Thread-safety: as std::shared_mutex.
#pragma once

#include <shared_mutex>

#include "framework/core/wait_profile.h"

namespace framework {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    if (!mu_.try_lock()) Slow([this] { mu_.lock(); });
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  void lock_shared() {
    if (!mu_.try_lock_shared()) Slow([this] { mu_.lock_shared(); });
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  template <typename Acquire>
  static void Slow(Acquire acquire) {
    profiles::RecordedWait(profiles::ActiveWaitRecorders(), acquire);
  }

  std::shared_mutex mu_;
};

}  // namespace framework
