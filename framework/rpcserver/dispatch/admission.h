// Admission: which accepted calls get a handler thread and when, and which calls are in progress.
//
// Unary handlers and stream handlers have a bound each (HandlerSlots), so that streams, which
// live as long as their callers, never take the slots of unary calls. A call runs on the poller
// that received it once it has a slot, and before it runs, the poller makes sure that another
// thread polls its queue, so the call costs no hand-over between threads.
// Unary calls count as in progress from their acceptance until their answer is sent, so that a
// stop can wait for them; streams are not waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>

#include "framework/core/mutex.h"
#include "framework/core/timer_queue.h"
#include "framework/rpcserver/dispatch/call_queue.h"
#include "framework/rpcserver/handler_slots.h"

namespace framework::rpcserver::dispatch {

// The slots of both kinds of handler, and the count of unary calls in progress.
// Thread-safety: every member from any thread.
// Lifetime: the slots are used only while serving, which `timers` outlives.
class Admission {
 public:
  // `wait` bounds a call's wait for a slot of its kind.
  Admission(size_t max_unary_handlers, size_t max_stream_handlers, std::chrono::milliseconds wait,
            TimerQueue& timers);

  HandlerSlots& UnarySlots() const { return *unary_slots_; }
  HandlerSlots& StreamSlots() const { return *stream_slots_; }

  void UnaryStarted() { unary_in_progress_.fetch_add(1); }
  void UnaryEnded() {
    if (unary_in_progress_.fetch_sub(1) == 1 && draining_.load()) NotifyDrained();
  }
  // Blocks until no unary call is in progress or `deadline` passes; true when none is.
  bool WaitForUnary(std::chrono::steady_clock::time_point deadline);

 private:
  void NotifyDrained();

  const std::shared_ptr<HandlerSlots> unary_slots_;
  const std::shared_ptr<HandlerSlots> stream_slots_;
  Mutex mu_;
  std::condition_variable changed_;
  std::atomic<size_t> unary_in_progress_{0};
  std::atomic<bool> draining_{false};
};

// Runs `task`, which a poller of `queue` has just received, on this thread once `slots` give it a
// slot, and after it the calls that waited for that slot. When no other thread polls `queue` and
// none can be started, the task is refused ResourceExhausted with the reason, which is logged.
// REQUIRES: called by one of `queue`'s threads.
void RunAdmitted(std::shared_ptr<SlotTask> task, HandlerSlots& slots, CallQueue& queue);

}  // namespace framework::rpcserver::dispatch
