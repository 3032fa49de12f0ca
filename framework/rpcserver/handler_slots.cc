#include "framework/rpcserver/handler_slots.h"

#include <mutex>
#include <utility>

#include <grpcpp/support/status.h>

namespace framework::rpcserver {

struct HandlerSlots::Ticket {
  std::shared_ptr<SlotTask> task;
  Line::iterator at;
  bool queued = true;             // guarded by mu_
  TimerQueue::TimerId timer = 0;  // guarded by mu_; 0 until known
};

HandlerSlots::HandlerSlots(size_t max, std::chrono::milliseconds wait, TimerQueue& timers,
                           std::string what)
    : max_(std::max<size_t>(max, 1)), wait_(wait), timers_(timers), what_(std::move(what)) {}

std::shared_ptr<SlotTask> HandlerSlots::Admit(std::shared_ptr<SlotTask> task) {
  if (waiting_count_.load() == 0 && TakeSlot()) return task;
  auto ticket = std::make_shared<Ticket>();
  ticket->task = std::move(task);
  {
    std::lock_guard<Mutex> lock(mu_);
    ticket->at = waiting_.insert(waiting_.end(), ticket);
    waiting_count_.fetch_add(1);
  }
  // The timer holds the ticket weakly, so that a task taken from the line goes with its call.
  auto timer = timers_.Schedule(std::chrono::steady_clock::now() + wait_,
                                [self = shared_from_this(), weak = std::weak_ptr<Ticket>(ticket)] {
                                  std::shared_ptr<Ticket> held = weak.lock();
                                  if (held != nullptr && self->Withdraw(*held))
                                    held->task->Refuse(self->BusyError());
                                });
  if (!timer.ok()) {
    if (Withdraw(*ticket)) ticket->task->Refuse(BusyError());
  } else {
    bool taken = false;
    {
      std::lock_guard<Mutex> lock(mu_);
      taken = !ticket->queued;
      ticket->timer = timer.value();
    }
    if (taken) timers_.Cancel(timer.value());
  }
  ticket.reset();
  // A slot may have freed up while the task was put in line.
  return ClaimForWaiting();
}

std::shared_ptr<SlotTask> HandlerSlots::Next() {
  if (waiting_count_.load() != 0) {
    TimerQueue::TimerId timer = 0;
    std::shared_ptr<SlotTask> next;
    {
      std::lock_guard<Mutex> lock(mu_);
      if (!waiting_.empty()) next = PopWaiting(timer);
    }
    if (next != nullptr) {
      if (timer != 0) timers_.Cancel(timer);
      return next;
    }
  }
  busy_.fetch_sub(1);
  // A task put in line meanwhile saw the slot still taken: it is this thread's to run.
  return ClaimForWaiting();
}

Error HandlerSlots::BusyError() const {
  return Error::WithCode(
      grpc::StatusCode::RESOURCE_EXHAUSTED,
      "the server is busy: all " + std::to_string(max_) + " " + what_ + " are in use");
}

bool HandlerSlots::TakeSlot() {
  if (busy_.fetch_add(1) < max_) return true;
  busy_.fetch_sub(1);
  return false;
}

std::shared_ptr<SlotTask> HandlerSlots::ClaimForWaiting() {
  if (waiting_count_.load() == 0) return nullptr;
  TimerQueue::TimerId timer = 0;
  std::shared_ptr<SlotTask> next;
  {
    std::lock_guard<Mutex> lock(mu_);
    if (waiting_.empty() || !TakeSlot()) return nullptr;
    next = PopWaiting(timer);
  }
  if (timer != 0) timers_.Cancel(timer);
  return next;
}

std::shared_ptr<SlotTask> HandlerSlots::PopWaiting(TimerQueue::TimerId& timer) {
  std::shared_ptr<Ticket> first = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_count_.fetch_sub(1);
  first->queued = false;
  timer = first->timer;
  return std::move(first->task);
}

bool HandlerSlots::Withdraw(Ticket& ticket) {
  std::lock_guard<Mutex> lock(mu_);
  if (!ticket.queued) return false;
  ticket.queued = false;
  waiting_.erase(ticket.at);
  waiting_count_.fetch_sub(1);
  return true;
}

}  // namespace framework::rpcserver
