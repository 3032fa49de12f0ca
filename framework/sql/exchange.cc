#include "framework/sql/exchange.h"

#include <errno.h>
#include <mysql.h>
#include <poll.h>

#include "framework/core/socket_wait.h"
#include "framework/sql/client_error.h"
#include "framework/sql/statement_stopper.h"

namespace framework::sql {
namespace {

// How long a statement that was asked to stop gets to answer, the stop itself included, before
// its connection is given up; and how long a statement's close may wait to be sent.
constexpr auto kStopGrace = std::chrono::seconds(2);

// The hook's answer for a wait that came to `wait`: readiness (1), the client's own time limit
// passed (0), or poll()'s failure (-1).
int HookAnswer(SocketWait wait) {
  if (wait == SocketWait::kReady) return 1;
  if (wait == SocketWait::kTimedOut) {
    errno = ETIMEDOUT;
    return 0;
  }
  return -1;
}

}  // namespace

thread_local Exchange* Exchange::current = nullptr;

void Exchange::InstallWaitHook(MYSQL* mysql) {
  int (*hook)(my_socket, my_bool, int) = [](my_socket fd, my_bool is_read, int timeout_ms) {
    return Wait(fd, is_read ? POLLIN : POLLOUT, timeout_ms);
  };
  // The library reads the hook as an untyped pointer.
  mysql_optionsv(mysql, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(hook));
}

Exchange::Exchange(Session& session, const CallContext& ctx)
    : session_(session), ctx_(ctx), outer_(current) {
  registration_ = session_.wakeup->Arm(ctx);
  current = this;
}

Exchange::~Exchange() {
  current = outer_;
  registration_.Reset();
  session_.wakeup->Clear();
}

Error Exchange::Settle(bool failed) {
  if (failed && !cut_off_ && stopping_) {
    // The server stopped the statement for the end of the call: an answer that leaves the
    // connection in order, unless the client itself failed.
    if (ClientError(mysql_errno(mysql()))) session_.broken = true;
    return ctx_.Err();
  }
  if (cut_off_) session_.broken = true;
  return cut_off_;
}

bool Exchange::BeginSend() {
  if (cut_off_) return false;
  socket_only_until_ = std::chrono::steady_clock::now() + kStopGrace;
  return true;
}

void Exchange::EndSend() {
  socket_only_until_.reset();
  if (cut_off_) session_.broken = true;
}

// The client's I/O wait hook: readiness of `fd`, the client's own time limit `timeout_ms` passed
// (none when not above 0), or -1 with the call broken off when the context of the exchange on this
// thread ends.
int Exchange::Wait(int fd, short wanted, int timeout_ms) {
  std::optional<SteadyTime> until;
  if (timeout_ms > 0) {
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  if (current == nullptr) return HookAnswer(AwaitSocket(fd, wanted, until));
  return current->Await(fd, wanted, until);
}

int Exchange::Await(int fd, short wanted, std::optional<SteadyTime> until) {
  for (;;) {
    if (cut_off_ || session_.broken) return CutOff();
    if (!socket_only_until_) {
      const SocketWait wait = AwaitSocket(fd, wanted, until, ctx_, *session_.wakeup);
      if (wait != SocketWait::kEnded) return HookAnswer(wait);
      if (!BeginStop()) return CutOff();
      continue;
    }
    // Once the context has ended its wake-up stays readable: only the socket is watched then, until
    // our own limit, where the call is cut off.
    const SteadyTime ours = *socket_only_until_;
    if (ours <= std::chrono::steady_clock::now()) return CutOff();
    const bool client_limit_first = until && *until < ours;
    const SocketWait wait = AwaitSocket(fd, wanted, client_limit_first ? *until : ours);
    if (wait != SocketWait::kTimedOut || client_limit_first) return HookAnswer(wait);
  }
}

// The context ended while a call waited: asks the server to stop the statement, then awaits
// its answer on the socket alone. False when that cannot be: the call is then cut off.
bool Exchange::BeginStop() {
  const unsigned long id = mysql_thread_id(mysql());
  if (session_.stopper == nullptr || id == 0) return false;
  stopping_ = true;
  socket_only_until_ = std::chrono::steady_clock::now() + kStopGrace;
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace) / 2;
  return !session_.stopper->Stop(id, bound);
}

int Exchange::CutOff() {
  if (!cut_off_) {
    cut_off_ = ctx_.Done() ? ctx_.Err() : Error::New("sql: the server took nothing for 2 s");
  }
  errno = ECANCELED;
  return -1;
}

}  // namespace framework::sql
