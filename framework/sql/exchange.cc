#include "framework/sql/exchange.h"

#include <errno.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>

#include "framework/sql/client_error.h"
#include "framework/sql/statement_stopper.h"

namespace framework::sql {
namespace {

// How long a statement that was asked to stop gets to answer, the stop itself included, before
// its connection is given up; and how long a statement's close may wait to be sent.
constexpr auto kStopGrace = std::chrono::seconds(2);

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

// The client's I/O wait hook: readiness of `fd` (>0), the client's own time limit `timeout_ms`
// passed (0; none when not above 0), or -1 with the call broken off when the context of the
// exchange on this thread ends.
int Exchange::Wait(int fd, short wanted, int timeout_ms) {
  const int limit = timeout_ms > 0 ? timeout_ms : -1;
  if (current == nullptr) {
    pollfd socket = {fd, wanted, 0};
    int count;
    do {
      count = poll(&socket, 1, limit);
    } while (count < 0 && errno == EINTR);
    if (count == 0) errno = ETIMEDOUT;
    return count;
  }
  return current->Await(fd, wanted, limit);
}

int Exchange::Await(int fd, short wanted, int limit) {
  pollfd fds[2] = {{fd, wanted, 0}, {session_.wakeup->Fd(), POLLIN, 0}};
  for (;;) {
    if (cut_off_ || session_.broken) return CutOff();
    if (!socket_only_until_ && ctx_.Done() && !BeginStop()) return CutOff();
    int timeout = limit;
    bool bounded_by_us = false;
    std::optional<Clock::Duration> remaining;
    if (socket_only_until_) {
      remaining = *socket_only_until_ - std::chrono::steady_clock::now();
      if (*remaining <= Clock::Duration::zero()) return CutOff();
    } else {
      remaining = ctx_.Remaining();
    }
    if (remaining) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
      const int bound = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
      if (timeout < 0 || bound < timeout) {
        timeout = bound;
        bounded_by_us = true;
      }
    }
    // Once the context has ended its wake-up stays readable: only the socket is watched then.
    const int count = poll(fds, socket_only_until_ ? 1 : 2, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[0].revents != 0) return 1;
    if (count == 0 && !bounded_by_us) {
      errno = ETIMEDOUT;
      return 0;
    }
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
