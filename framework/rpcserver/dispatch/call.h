// The life of one accepted call, common to unary calls and streams.
//
// A call object asks the library for the next call of its method, is told when it arrives, runs
// on a handler thread once admitted, and is told when its answer has gone out and when the call
// has ended. The library owes every call two closing events, the final operation's completion
// and the end report; after both it is done with the call, which is released from its queue.
// On arrival each call asks at once for its successor, so that the method stays ready to accept.
// A call that its caller ends close to its deadline counts as ended by the deadline.
#pragma once

#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/timer_queue.h"
#include "framework/rpcserver/dispatch/admission.h"
#include "framework/rpcserver/dispatch/call_queue.h"
#include "framework/rpcserver/dispatch/method.h"
#include "framework/rpcserver/handler_slots.h"
#include "framework/rpcserver/panic.h"

namespace framework::rpcserver::dispatch {

// What every call and thread of the dispatcher shares, kept alive by each of them.
// Thread-safety: `methods` and `service_names` are written only before serving and then read.
struct CallShared {
  CallShared(size_t max_unary_handlers, size_t max_stream_handlers, std::chrono::milliseconds wait,
             TimerQueue& timers)
      : admission(max_unary_handlers, max_stream_handlers, wait, timers) {}

  Admission admission;
  std::vector<std::unique_ptr<Method>> methods;
  std::vector<std::string> service_names;  // in registration order
};

// Runs a handler as the last line of defence: an exception must not end the process.
template <typename Fn>
auto Guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return PanicError(CurrentExceptionText());
  }
}

// The context of a call that has just arrived: its method, peer, metadata and deadline, ended
// through `cancel`, and answered early through `server_side` when that is set.
CallContext MakeCallContext(const Method& method, const grpc::ServerContext& server_ctx,
                            const std::shared_ptr<CancelState>& cancel,
                            std::weak_ptr<ServerCall> server_side);

// Why a call that the library reports cancelled has ended: by its deadline when it came within
// a little of it, otherwise by its caller. REQUIRES: server_ctx.IsCancelled().
CancelReason EndReason(const grpc::ServerContext& server_ctx);

// The state of one accepted call, shared by whoever uses it: the library while it owes the call
// events (the arrival, the final operation's completion and the end report), the thread that
// runs it, and tasks that hold it through its context.
// `Call` asks for its kind of call in Ask(tag), counts its acceptance in Accepted(), names the
// slots it needs in Slots() and its early-answer side in ServerSide(), runs in Run(), answers
// with FinishTag() and learns that its answer went out in AnswerSent().
// Thread-safety: the events come one at a time per call; Run() is on one handler thread.
template <typename Call>
class CallBase : public SlotTask, public std::enable_shared_from_this<Call> {
 public:
  CallBase(std::shared_ptr<CallShared> shared, const Method& method,
           std::shared_ptr<CallQueue> queue)
      : shared_(std::move(shared)), method_(method), queue_(std::move(queue)) {}

  // Asks the library for one more call of `method` on `queue`.
  static void Request(const std::shared_ptr<CallShared>& shared, const Method& method,
                      const std::shared_ptr<CallQueue>& queue) {
    auto call = std::make_shared<Call>(shared, method, queue);
    call->Listen(call);
  }

 protected:
  // One event of the call, forwarded to its handler method.
  class Event final : public Tag {
   public:
    Event(CallBase* call, void (CallBase::*handler)(bool)) : call_(call), handler_(handler) {}
    void Proceed(bool ok) override { (call_->*handler_)(ok); }

   private:
    CallBase* call_;
    void (CallBase::*handler_)(bool);
  };

  Tag* FinishTag() { return &finished_; }

  const std::shared_ptr<CallShared> shared_;
  const Method& method_;
  const std::shared_ptr<CallQueue> queue_;
  grpc::ServerContext server_ctx_;
  std::optional<CallContext> ctx_;

 private:
  // Holds `self`, this call, until the library is done with it, and asks for the call.
  void Listen(std::shared_ptr<Call> self) {
    self_ = std::move(self);
    // Before the call is requested: the library then reports the call's end (finished or
    // cancelled).
    server_ctx_.AsyncNotifyWhenDone(&ended_);
    static_cast<Call*>(this)->Ask(&arrived_);
  }

  void Arrived(bool ok) {
    if (!ok) {
      // Never started, so no end will be reported either.
      auto last = std::move(self_);
      return;
    }
    if (queue_->CallStarted()) Request(shared_, method_, queue_);
    ctx_.emplace(
        MakeCallContext(method_, server_ctx_, cancel_, static_cast<Call*>(this)->ServerSide()));
    static_cast<Call*>(this)->Accepted();
    RunAdmitted(self_, static_cast<Call*>(this)->Slots(), *queue_);
  }

  void Finished(bool /*ok*/) {
    static_cast<Call*>(this)->AnswerSent();
    Release();
  }

  void Ended(bool /*ok*/) {
    if (server_ctx_.IsCancelled()) cancel_->Cancel(EndReason(server_ctx_));
    Release();
  }

  // One of the two closing events has come; after both the library is done with the call.
  void Release() {
    if (pending_.fetch_sub(1) == 1) {
      std::shared_ptr<CallQueue> queue = queue_;
      std::shared_ptr<Call> last = std::move(self_);
      last.reset();
      queue->CallEnded();
    }
  }

  std::shared_ptr<CancelState> cancel_ = std::make_shared<CancelState>();
  std::shared_ptr<Call> self_;  // held while the library owes the call events
  std::atomic<int> pending_{2};
  Event arrived_{this, &CallBase::Arrived};
  Event finished_{this, &CallBase::Finished};
  Event ended_{this, &CallBase::Ended};
};

}  // namespace framework::rpcserver::dispatch
