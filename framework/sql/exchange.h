// Exchange: one statement's use of a connection, bounded by the statement's call context.
//
// The client's calls block; each of their waits for the socket comes back, through the client's
// I/O wait hook (InstallWaitHook), to the exchange on the calling thread: a wait on the socket
// that the context's end cuts short (framework/core/socket_wait.h). When the context ends while
// a call waits, the exchange asks the session's stopper to stop the statement on the server and
// awaits its answer for a short while; without a stopper, or when the server does not answer in
// time, it breaks the call off and the session with it. Each call of the client goes through
// Start, Drive or Send, which say what an ended context means for it.
// Thread-safety: on the session's one thread. Exchanges on one thread nest (a stop runs its
// own): the innermost one gets the waits.
#pragma once

#include <chrono>
#include <optional>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/sql/session.h"

namespace framework::sql {

class Exchange {
 public:
  // Makes the waits of the client on `mysql` come back to the exchange on the calling thread;
  // outside of any exchange (closing) they wait on the socket alone.
  static void InstallWaitHook(MYSQL* mysql);

  // Arms the session's wake-up for `ctx`. REQUIRES: `session` and `ctx` outlive the exchange.
  Exchange(Session& session, const CallContext& ctx);
  // The next statement of the session starts with the wake-up clear.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Makes a call of the client that begins on a quiet connection (nothing of an earlier call is
  // left to read). When the context has ended already, nothing is sent and the connection stays
  // sound. `call` gives true when the client's call succeeded.
  template <typename Call>
  Error Start(Call call) {
    if (!cut_off_ && ctx_.Done()) return ctx_.Err();
    return Drive(call);
  }

  // Makes a call of the client that goes on with an exchange under way; when the context has
  // ended, what the server sends would be left unread, so the connection is broken. The
  // context's error when it ended before or during the call, unless the call completed all the
  // same.
  template <typename Call>
  Error Drive(Call call) {
    if (!cut_off_ && ctx_.Done()) cut_off_ = ctx_.Err();
    return Settle(!cut_off_ && !call());
  }

  // Makes a call of the client that sends without awaiting a reply (closing a statement), even
  // when the context has ended, so that the server lets go of what it holds.
  template <typename Call>
  void Send(Call call) {
    if (!BeginSend()) return;
    call();
    EndSend();
  }

  Session& session() const { return session_; }
  MYSQL* mysql() const { return session_.mysql; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // What a call of Drive comes to; `failed` when the client's call was made and failed.
  Error Settle(bool failed);
  bool BeginSend();
  void EndSend();
  static int Wait(int fd, short wanted, int timeout_ms);
  int Await(int fd, short wanted, std::optional<SteadyTime> until);
  bool BeginStop();
  int CutOff();

  static thread_local Exchange* current;

  Session& session_;
  const CallContext& ctx_;
  Exchange* const outer_;
  DoneRegistration registration_;
  Error cut_off_;          // the call was broken off, and the connection with it
  bool stopping_ = false;  // the server was asked to stop the statement
  // While set, waits look at the socket alone, until then: the statement is being stopped, or a
  // call is sent whatever the context.
  std::optional<SteadyTime> socket_only_until_;
};

}  // namespace framework::sql
