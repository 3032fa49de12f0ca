// Session: what one connection to the server holds, shared by the steps of its statements.
//
// The connection owns it and closes its client handle; each statement works on it through an
// exchange (exchange.h), and any step that finds the connection unusable marks it broken, so that
// the pool closes it instead of handing it out again.
// Thread-safety: one thread at a time, the connection's.
#pragma once

#include <memory>

#include "framework/core/context_wakeup.h"
#include "framework/sql/dsn.h"

typedef struct st_mysql MYSQL;

namespace framework::sql {

class StatementStopper;

struct Session {
  Session(const Dsn& dsn, StatementStopper* stopper) : dsn(dsn), stopper(stopper) {}

  const Dsn& dsn;
  // Null when an ended call's statement is to be cut off rather than stopped on the server.
  StatementStopper* const stopper;
  MYSQL* mysql = nullptr;
  std::unique_ptr<ContextWakeup> wakeup;
  // An exchange failed on the client side or was broken off by the end of its call.
  bool broken = false;
};

}  // namespace framework::sql
