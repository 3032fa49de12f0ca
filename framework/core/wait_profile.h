// Recording of the waits of the service's own primitives (framework::Mutex and its condition
// waits) for the mutex profile and the block profile.
//
// Which recorders are on is one word, read with one relaxed load on the slow path of a wait. A
// waiter may hold a framework::Mutex while its wait is recorded, so recording takes no lock: the
// totals live in a fixed table of atomics, one slot per distinct stack (at most 1024 per profile;
// waits of further stacks are left out). A wait that began while a recorder was on is recorded
// even if the recorder stops meanwhile (the next start clears what a stopped profile still got).
// Thread-safety: every function is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <type_traits>

#include "framework/core/call_stack.h"

namespace framework::profiles {

enum WaitRecorder : unsigned {
  kMutexRecorder = 1u,  // contended lock acquisitions, with the waiter's stack
  kBlockRecorder = 2u,  // lock and condition waits, with the waiter's stack
};

namespace internal {
extern std::atomic<unsigned> wait_recorders;
}  // namespace internal

// The recorders that are on, as WaitRecorder bits.
inline unsigned ActiveWaitRecorders() {
  return internal::wait_recorders.load(std::memory_order_relaxed);
}

// One wait, from construction (just before blocking) to Finish (just after).
class WaitRecord {
 public:
  // `recorders`: the WaitRecorder bits this wait goes to. Takes the waiter's stack without the
  // `skip` innermost frames above the constructor.
  WaitRecord(unsigned recorders, int skip);
  void Finish();

  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;

 private:
  const unsigned recorders_;
  const std::chrono::steady_clock::time_point start_;
  CallStack stack_;
};

// Runs `block` (one blocking step of a wait) and gives what it gives; when any of `recorders` is
// on, the step is recorded for them as one wait. Always inlined, so that the recorded stack
// begins at the waiter.
template <typename Block>
[[gnu::always_inline]] inline auto RecordedWait(unsigned recorders, Block block) {
  if (recorders == 0) return block();
  WaitRecord record(recorders, 0);
  if constexpr (std::is_void_v<decltype(block())>) {
    block();
    record.Finish();
  } else {
    auto result = block();
    record.Finish();
    return result;
  }
}

}  // namespace framework::profiles
