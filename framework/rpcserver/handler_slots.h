// HandlerSlots: a bound on the handlers of one kind (unary calls, streams) that run at once, and
// the line of calls that wait for a slot.
//
// A call that finds a free slot and nobody in line costs two atomic operations, no lock. A call
// put in line runs when a slot frees up, or is refused once it has waited `wait`: ResourceExhausted
// "the server is busy: all N <what> are in use". Leaving the line costs the same however long it
// is, and a call taken from it has its timer cancelled, so that it holds nothing after its answer.
// Thread-safety: every member from any thread; the refusals run on the timer queue's thread.
// Lifetime: made with std::make_shared (the timers hold it); `timers` outlives every timer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/core/timer_queue.h"

namespace framework::rpcserver {

// An accepted call that needs a handler thread.
class SlotTask {
 public:
  virtual ~SlotTask() = default;
  // Runs the call to its answer on the calling thread.
  virtual void Run() = 0;
  // Answers the call with `error` without running it.
  virtual void Refuse(const Error& error) = 0;
};

class HandlerSlots : public std::enable_shared_from_this<HandlerSlots> {
 public:
  // `what` names the slots in the refusal ("handler threads").
  HandlerSlots(size_t max, std::chrono::milliseconds wait, TimerQueue& timers, std::string what);

  // Takes a slot for `task` and gives it back to be run now; or puts it in line and gives the
  // task that may run instead (null when none may).
  std::shared_ptr<SlotTask> Admit(std::shared_ptr<SlotTask> task);
  // After a task: the slot passes to the first one in line, which the caller runs next, or is
  // freed (null).
  std::shared_ptr<SlotTask> Next();
  // Frees a slot that Admit() gave without running a task.
  void FreeSlot() { busy_.fetch_sub(1); }

  // Figures for the operations page: slots taken now, the bound, calls in line.
  size_t InUse() const { return std::min(busy_.load(std::memory_order_relaxed), max_); }
  size_t Max() const { return max_; }
  size_t Waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

 private:
  struct Ticket;
  using Line = std::list<std::shared_ptr<Ticket>>;

  Error BusyError() const;
  bool TakeSlot();
  std::shared_ptr<SlotTask> ClaimForWaiting();
  // REQUIRES: mu_ held, the line not empty. The task's timer is cancelled by the caller after
  // the lock is released (`timer` is 0 while its id is not known yet).
  std::shared_ptr<SlotTask> PopWaiting(TimerQueue::TimerId& timer);
  // Takes `ticket` out of the line; false when it was no longer in it.
  bool Withdraw(Ticket& ticket);

  const size_t max_;
  const std::chrono::milliseconds wait_;
  TimerQueue& timers_;
  const std::string what_;
  std::atomic<size_t> busy_{0};  // slots given to running tasks
  std::atomic<size_t> waiting_count_{0};
  Mutex mu_;
  Line waiting_;  // guarded by mu_
};

}  // namespace framework::rpcserver
