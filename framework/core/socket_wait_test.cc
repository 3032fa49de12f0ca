/*
 * Drives AwaitSocket() over real socket pairs, with short limits and deadlines of 20 ms. A table
 * covers the outcomes under a context and their precedence, a second test cancels from another
 * thread during the wait, and the last uses the form without a context. Wherever a context is
 * used, the wake-up is created and armed before the wait.
 */
#include "framework/core/socket_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace framework {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Two connected sockets: bytes written on one end wait to be read on the other.
class SocketPair {
 public:
  // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor does not
  // allow that.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int Near() const { return fds_[0]; }
  void SendFromFar() const { ASSERT_EQ(write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

// Which of the socket, the caller's limit and the context ends a wait, and in what order they are
// looked at. The context's deadline lies well before the caller's limit where both are set.
TEST(SocketWaitTest, TheSocketTheLimitOrTheContextEndsAWait) {
  enum class Context { kRunning, kCancelled, kDeadline };
  struct Case {
    const char* name;
    bool readable;
    Context context;
    std::optional<milliseconds> limit;
    SocketWait expected;
  };
  const Case cases[] = {
      {"readable", true, Context::kRunning, std::nullopt, SocketWait::kReady},
      {"limit passes", false, Context::kRunning, milliseconds(20), SocketWait::kTimedOut},
      {"limit passed already", true, Context::kRunning, milliseconds(-1), SocketWait::kTimedOut},
      {"deadline before the limit", false, Context::kDeadline, milliseconds(10'000),
       SocketWait::kEnded},
      {"deadline without a limit", false, Context::kDeadline, std::nullopt, SocketWait::kEnded},
      {"ended before, readable", true, Context::kCancelled, std::nullopt, SocketWait::kEnded},
      {"ended before, limit passed", false, Context::kCancelled, milliseconds(-1),
       SocketWait::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets;
    if (c.readable) sockets.SendFromFar();
    CallContext ctx = CallContext::Background().WithCancel();
    // Derived from the cancellable context, so `ctx` now ends by whichever comes first.
    if (c.context == Context::kDeadline) ctx = ctx.WithTimeout(milliseconds(20));
    if (c.context == Context::kCancelled) ctx.Cancel();
    auto wakeup = ContextWakeup::New();
    ASSERT_TRUE(wakeup.ok()) << wakeup.error().Text();
    // Named so that it lives through the wait; declared after `wakeup`, it is also destroyed
    // before it.
    const DoneRegistration armed = wakeup.value()->Arm(ctx);
    std::optional<steady_clock::time_point> until;
    // A limit of -1 ms puts `until` in the past, so the wait must give its answer without polling.
    if (c.limit) until = steady_clock::now() + *c.limit;

    EXPECT_EQ(AwaitSocket(sockets.Near(), POLLIN, until, ctx, *wakeup.value()), c.expected);
    // Only the 20 ms case gets here; for a limit already passed the check would hold trivially. It
    // guards the rounding up of the poll() timeout.
    if (c.expected == SocketWait::kTimedOut && *c.limit > milliseconds(0)) {
      EXPECT_GE(steady_clock::now(), *until) << "a wait never ends before its limit";
    }
  }
}

TEST(SocketWaitTest, ACancellationFromAnotherThreadWakesTheWait) {
  SocketPair sockets;
  const CallContext ctx = CallContext::Background().WithCancel();
  auto wakeup = ContextWakeup::New();
  ASSERT_TRUE(wakeup.ok()) << wakeup.error().Text();
  const DoneRegistration armed = wakeup.value()->Arm(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx.Cancel();
  });
  const auto until = steady_clock::now() + milliseconds(60'000);
  // kEnded alone does not prove the wake-up worked: had it been lost, poll() would run out its
  // minute and the next round would still find the context cancelled first. The clock check below
  // tells the two apart.
  EXPECT_EQ(AwaitSocket(sockets.Near(), POLLIN, until, ctx, *wakeup.value()), SocketWait::kEnded);
  EXPECT_LT(steady_clock::now(), until) << "woken by the cancellation, not by the limit";
  canceller.join();
}

TEST(SocketWaitTest, TheSocketAloneWaitsForItsEventOrTheLimit) {
  SocketPair sockets;
  // Nothing has been sent, so the send buffer has room and the socket is writable at once, but not
  // readable until the far end writes.
  EXPECT_EQ(AwaitSocket(sockets.Near(), POLLOUT, std::nullopt), SocketWait::kReady);
  const auto until = steady_clock::now() + milliseconds(20);
  EXPECT_EQ(AwaitSocket(sockets.Near(), POLLIN, until), SocketWait::kTimedOut);
  sockets.SendFromFar();
  EXPECT_EQ(AwaitSocket(sockets.Near(), POLLIN, std::nullopt), SocketWait::kReady);
}

}  // namespace
}  // namespace framework
