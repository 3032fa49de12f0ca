#include "framework/rpcserver/dispatch/admission.h"

#include <grpcpp/support/status.h>

#include <algorithm>

#include "framework/logging/logx.h"

namespace framework::rpcserver::dispatch {

namespace logx = logging::logx;

Admission::Admission(size_t max_unary_handlers, size_t max_stream_handlers,
                     std::chrono::milliseconds wait, TimerQueue& timers)
    : unary_slots_(
          std::make_shared<HandlerSlots>(max_unary_handlers, wait, timers, "handler threads")),
      stream_slots_(
          std::make_shared<HandlerSlots>(max_stream_handlers, wait, timers, "stream threads")) {}

bool Admission::WaitForUnary(std::chrono::steady_clock::time_point deadline) {
  draining_.store(true);
  auto lock = mu_.Lock();
  const auto left = deadline - std::chrono::steady_clock::now();
  return mu_.WaitFor(changed_, lock, std::max(left, decltype(left)::zero()),
                     [this] { return unary_in_progress_.load() == 0; });
}

void Admission::NotifyDrained() {
  // Taken so that a drainer between its check and its wait cannot miss the notice.
  { std::lock_guard<Mutex> lock(mu_); }
  changed_.notify_all();
}

void RunAdmitted(std::shared_ptr<SlotTask> task, HandlerSlots& slots, CallQueue& queue) {
  task = slots.Admit(std::move(task));
  if (task == nullptr) return;
  if (Error error = queue.EnsurePoller()) {
    logx::Errorf("rpc: %s", error.Text());
    slots.FreeSlot();
    task->Refuse(Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED, error.Text()));
    return;
  }
  while (task != nullptr) {
    task->Run();
    task = slots.Next();
  }
}

}  // namespace framework::rpcserver::dispatch
