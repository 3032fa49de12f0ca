#include "framework/rpcserver/interceptors/timeout.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/core/timer_queue.h"
#include "framework/logging/stack.h"
#include "framework/rpcserver/dispatcher.h"
#include "framework/rpcserver/panic.h"

namespace framework::rpcserver::interceptors {

namespace {

// The limited context of one call, shared by the handler, the timer and the context's callback,
// and whether the end of the context came before the handler's result, with the answer it gave.
// `error` is read only after the context's callback is unregistered, which waits for it.
struct Ending {
  explicit Ending(CallContext context) : limited(std::move(context)) {}
  CallContext limited;
  std::atomic<bool> claimed{false};
  Error error;
};

std::string Trimmed(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

UnaryInterceptor UnaryTimeout(std::chrono::milliseconds timeout) {
  auto timers = std::make_shared<TimerQueue>("rpc-timeout");
  return [timeout, timers](CallContext& ctx, const Message& request, const UnaryServerInfo&,
                           const UnaryHandler& next) -> UnaryResult {
    auto ending = std::make_shared<Ending>(ctx.WithCancel().WithTimeout(timeout));
    CallContext& limited = ending->limited;
    // The first of the handler and the context's end decides the answer.
    const auto end = [ending] {
      if (ending->claimed.exchange(true)) return;
      ending->error = CancellationError(ending->limited);
      ending->limited.AnswerEarly(ending->error);
    };
    DoneRegistration on_end = limited.OnDone(end);
    auto timer = timers->Schedule(limited.Deadline().value_or(Clock::TimePoint::max()), [ending] {
      ending->limited.Cancel(CancelReason::kDeadlineExceeded);
    });
    const auto finish = [&] {
      if (timer.ok()) timers->Cancel(timer.value());
      on_end.Reset();
      // A handler that returns when its time is up (its wait ran out) came second.
      if (limited.Done()) end();
      limited.Cancel();
    };
    std::optional<UnaryResult> result;
    try {
      result.emplace(next(limited, request));
    } catch (...) {
      finish();
      throw std::runtime_error(CurrentExceptionText() + "\n\n" + Trimmed(logging::CurrentStack(0)));
    }
    finish();
    if (ending->claimed.load()) return ending->error;
    return *std::move(result);
  };
}

}  // namespace framework::rpcserver::interceptors
