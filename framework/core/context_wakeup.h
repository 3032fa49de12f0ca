// ContextWakeup: an eventfd that turns readable when a call context ends, so that a poll() loop
// waiting on a socket wakes for the end of its call too, instead of sleeping to check.
//
// A connection keeps one and reuses it for each exchange: Arm() for the exchange (hold the
// registration while it runs), Clear() before the next one, so that an old wake-up does not end
// it. Thread-safety: Arm(), Clear() and Fd() from the connection's one thread at a time; the
// wake-up itself comes from whichever thread ends the context.
#pragma once

#include <atomic>
#include <memory>

#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace framework {

class ContextWakeup {
 public:
  // Fails when the eventfd cannot be made ("eventfd: <why>", with the errno as detail).
  static Result<std::unique_ptr<ContextWakeup>> New();
  ~ContextWakeup();
  ContextWakeup(const ContextWakeup&) = delete;
  ContextWakeup& operator=(const ContextWakeup&) = delete;

  // Readable (POLLIN) once an armed context has ended and until Clear().
  int Fd() const { return fd_; }
  // Makes Fd() readable when `ctx` is cancelled; at once when it already is.
  DoneRegistration Arm(const CallContext& ctx);
  // Takes back a wake-up that happened; costs no system call when none did. REQUIRES: no
  // registration of an earlier Arm() is held, or its context has ended (its wake-up is written).
  void Clear();

 private:
  explicit ContextWakeup(int fd) : fd_(fd) {}

  const int fd_;
  std::atomic<bool> signalled_{false};
};

}  // namespace framework
