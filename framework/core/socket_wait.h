// Waiting for one socket under a call context: the poll() loop of the service's connections.
//
// A wait ends when the socket is ready, when a time limit of the caller's own passes, or at once
// when the context ends: its deadline bounds each poll(), and its wake-up (ContextWakeup), polled
// together with the socket, wakes the wait when it is cancelled. The context is looked at before
// each poll(), so one that has ended gives kEnded without a wait, even when the socket is ready
// or the caller's limit has passed too; a socket that turns ready in the poll() that the end
// wakes is kReady. Interrupted polls are resumed. Limits are points of the steady clock.
// Thread-safety: a function of its arguments; the socket and the wake-up belong to the caller's
// connection, used on one thread at a time.
#pragma once

#include <chrono>
#include <optional>

#include "framework/core/call_context.h"
#include "framework/core/context_wakeup.h"

namespace framework {

enum class SocketWait {
  kReady,     // an event asked for, or an error or hang-up: the next call on the socket tells
  kEnded,     // the context has ended
  kTimedOut,  // the caller's own limit passed
  kFailed,    // poll() failed; errno says why
};

// Waits for `events` (POLLIN, POLLOUT) on `fd` until `until`; without end when it is none.
SocketWait AwaitSocket(int fd, short events,
                       std::optional<std::chrono::steady_clock::time_point> until);

// The same, ended by `ctx` too. REQUIRES: `wakeup` is armed for `ctx` (ContextWakeup::Arm).
SocketWait AwaitSocket(int fd, short events,
                       std::optional<std::chrono::steady_clock::time_point> until,
                       const CallContext& ctx, const ContextWakeup& wakeup);

}  // namespace framework
