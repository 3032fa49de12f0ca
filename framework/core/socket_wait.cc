/*
 * Folds the caller's limit and the context's deadline into one poll() timeout and loops until one
 * of them, the socket or a failure decides. Without a context, Await() gets null for it and its
 * wake-up. A wake-up or an elapsed timeout returns nothing by itself: the next round's checks find
 * the reason.
 */
#include "framework/core/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace framework {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A poll() timeout: whole milliseconds rounded up, so that a wait never ends before `left`; -1
// for no bound.
int PollTimeout(std::optional<std::chrono::nanoseconds> left) {
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  // 1.2 ms becomes 2. A negative rest becomes 0, since poll() would take it as no bound; the upper
  // cap keeps the cast within int.
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

SocketWait Await(int fd, short events, std::optional<SteadyTime> until, const CallContext* ctx,
                 const ContextWakeup* wakeup) {
  // poll() skips a negative descriptor, and `watched` leaves the second entry out anyway.
  pollfd fds[2] = {{fd, events, 0}, {wakeup != nullptr ? wakeup->Fd() : -1, POLLIN, 0}};
  const nfds_t watched = wakeup != nullptr ? 2 : 1;
  for (;;) {
    if (ctx != nullptr && ctx->Done()) return SocketWait::kEnded;
    std::optional<std::chrono::nanoseconds> left;
    if (until) {
      left = *until - std::chrono::steady_clock::now();
      if (*left <= std::chrono::nanoseconds::zero()) return SocketWait::kTimedOut;
    }
    if (ctx != nullptr) {
      const std::optional<Clock::Duration> remaining = ctx->Remaining();
      // The nearer end wins: 10 s of limit and 20 ms of deadline poll for 20 ms.
      if (remaining && (!left || *remaining < *left)) left = *remaining;
    }
    if (poll(fds, watched, PollTimeout(left)) < 0) {
      if (errno == EINTR) continue;
      return SocketWait::kFailed;
    }
    if (fds[0].revents != 0) return SocketWait::kReady;
  }
}

}  // namespace

SocketWait AwaitSocket(int fd, short events, std::optional<SteadyTime> until) {
  return Await(fd, events, until, nullptr, nullptr);
}

SocketWait AwaitSocket(int fd, short events, std::optional<SteadyTime> until,
                       const CallContext& ctx, const ContextWakeup& wakeup) {
  return Await(fd, events, until, &ctx, &wakeup);
}

}  // namespace framework
