// SingleFlight<T>: one run per key at a time, its result shared by every caller that asks for the
// key while it runs.
//
// Do() runs `run` on the calling thread when no run of the key is in flight; otherwise it waits
// for the run in flight and gives a copy of its result, an error included. The key is free again
// as soon as its run returns, before any caller is given the result: nothing is kept, and a
// caller that comes after that runs anew. A wait may be bounded by the waiter's call context:
// when it ends, that waiter leaves with the context's error and the run goes on for the others.
// REQUIRES: `run` does not throw and does not ask for its own key (it would wait for itself).
// Thread-safety: Do() from any number of threads. One lock guards the runs in flight; it is never
// held while a run runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/core/wake_on_done.h"

namespace framework {

template <typename T>
class SingleFlight {
 public:
  using Run = std::function<Result<T>()>;

  struct Outcome {
    Result<T> result;
    bool shared = false;  // given by another caller's run, or by the end of this caller's wait
  };

  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Waits as long as the run in flight takes.
  Outcome Do(const std::string& key, const Run& run) { return Join(nullptr, key, run); }
  // Waits until the run in flight returns or `ctx` ends.
  Outcome Do(const CallContext& ctx, const std::string& key, const Run& run) {
    return Join(&ctx, key, run);
  }

 private:
  struct Flight {
    std::condition_variable settled;
    std::optional<Result<T>> result;  // set once the run has returned
  };

  Outcome Join(const CallContext* ctx, const std::string& key, const Run& run);

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
};

template <typename T>
typename SingleFlight<T>::Outcome SingleFlight<T>::Join(const CallContext* ctx,
                                                        const std::string& key, const Run& run) {
  std::shared_ptr<Flight> flight;
  bool leading = false;
  {
    std::lock_guard<Mutex> hold(mu_);
    std::shared_ptr<Flight>& slot = flights_[key];
    leading = slot == nullptr;
    if (leading) slot = std::make_shared<Flight>();
    flight = slot;
  }
  if (leading) {
    Result<T> result = run();
    {
      std::lock_guard<Mutex> hold(mu_);
      flights_.erase(key);
      flight->result = result;
    }
    flight->settled.notify_all();
    return {std::move(result), false};
  }

  DoneRegistration wake;
  if (ctx != nullptr) wake = WakeOnDone(*ctx, mu_, flight->settled);
  auto lock = mu_.Lock();
  const auto settled = [&] {
    return flight->result.has_value() || (ctx != nullptr && ctx->Done());
  };
  while (!flight->result) {
    std::optional<CallContext::Duration> remaining;
    if (ctx != nullptr) {
      if (Error ended = ctx->Err()) return {ended, true};
      remaining = ctx->Remaining();
    }
    if (remaining) {
      mu_.WaitFor(flight->settled, lock, *remaining, settled);
    } else {
      mu_.Wait(flight->settled, lock, settled);
    }
  }
  return {*flight->result, true};
}

}  // namespace framework
