#include "framework/rpcserver/dispatch/call_queue.h"

#include <algorithm>
#include <system_error>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"

namespace framework::rpcserver::dispatch {

namespace logx = logging::logx;

CallQueue::CallQueue(std::string thread_name, size_t max_idle_pollers,
                     std::unique_ptr<grpc::ServerCompletionQueue> cq)
    : thread_name_(std::move(thread_name)),
      max_idle_pollers_(std::max<size_t>(max_idle_pollers, 1)),
      cq_(std::move(cq)) {}

Error CallQueue::Start() {
  {
    std::lock_guard<Mutex> lock(mu_);
    ++threads_;
  }
  if (Error error = Spawn()) return error;
  // Only a queue that a thread polls is drained by it; Stop() drains the others itself.
  std::lock_guard<Mutex> lock(mu_);
  started_ = true;
  return {};
}

void CallQueue::NotifyStop() {
  // Taken so that Stop() between its check and its wait cannot miss the notice.
  { std::lock_guard<Mutex> lock(mu_); }
  changed_.notify_all();
}

Error CallQueue::EnsurePoller() {
  if (pollers_.load() > 0) return {};
  {
    std::lock_guard<Mutex> lock(mu_);
    ++threads_;
  }
  return Spawn();
}

void CallQueue::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    stopping_.store(true);
    auto lock = mu_.Lock();
    mu_.Wait(changed_, lock, [this] { return active_calls_.load() == 0; });
  }
  // No call is left to start an operation on the queue; it may close now.
  cq_->Shutdown();
  auto lock = mu_.Lock();
  if (!started_) {
    // Nothing ever polled it: drain it here so that it is empty when it is destroyed.
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
    return;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (!mu_.WaitFor(changed_, lock, std::max(left, decltype(left)::zero()),
                   [this] { return threads_ == 0; })) {
    // Handlers that outlived their calls' answers; they hold this queue until they end.
    logx::Errorf("rpc: %d handler threads still running at stop, not waiting for them", threads_);
  }
}

Error CallQueue::Spawn() {
  try {
    // Detached: threads account for themselves in threads_, which Stop() waits on.
    StartThread(thread_name_, [self = shared_from_this()] { self->Loop(); }).detach();
    return {};
  } catch (const std::system_error& e) {
    ThreadEnded();
    return Error::WithDetail({ErrorDetail::Kind::kSystem, e.code().value()},
                             std::string("cannot start a thread to serve calls: ") + e.what());
  }
}

void CallQueue::ThreadEnded() {
  bool none = false;
  {
    std::lock_guard<Mutex> lock(mu_);
    none = --threads_ == 0;
  }
  if (none) changed_.notify_all();
}

void CallQueue::Loop() {
  for (;;) {
    pollers_.fetch_add(1);
    void* tag = nullptr;
    bool ok = false;
    auto status = cq_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kIdleTimeout);
    // Counted before the check, so that of several idle threads at least one stays.
    const size_t others = pollers_.fetch_sub(1) - 1;
    if (status == grpc::CompletionQueue::SHUTDOWN) break;
    if (status == grpc::CompletionQueue::TIMEOUT) {
      if (others >= max_idle_pollers_ && pollers_.load() >= max_idle_pollers_) break;
      continue;
    }
    static_cast<Tag*>(tag)->Proceed(ok);
  }
  ThreadEnded();
}

}  // namespace framework::rpcserver::dispatch
