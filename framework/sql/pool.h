// Pool: the connections of one data source name, opened on demand and kept for reuse.
//
// At most `max_open` connections exist at once, a connection being closed counted until it is
// gone; released ones wait idle, up to `max_idle`, for the next statement, the one released last
// going out first. A connection older than `max_life` is closed instead of reused. A caller that
// finds every connection in use waits until one is released or its call context ends (then it
// gets the context's error, as does a caller whose context has ended already). A broken
// connection is closed on release, never reused; with the data source name's liveness check on,
// an idle connection that the server closed is found and closed before it is handed out. A
// statement whose call ends while it runs is stopped on the server through the pool's
// StatementStopper, one more connection of its own, so that it neither holds its server
// connection nor commits later. The bookkeeping is ConnectionPool's (framework/core).
// Thread-safety: any number of threads may acquire at once. The pool's lock is never held while
// a connection is opened, checked or closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/core/connection_pool.h"
#include "framework/sql/connection.h"
#include "framework/sql/dsn.h"
#include "framework/sql/statement_stopper.h"

namespace framework::sql {

struct PoolSettings {
  int max_open = 64;
  int max_idle = 64;
  Clock::Duration max_life = std::chrono::seconds(60);
};

class Pool {
 public:
  // A connection handed to one statement; it goes back to the pool (or is closed, when broken)
  // when the lease ends.
  using Lease = ConnectionPool<Connection>::Lease;
  using Figures = ConnectionPool<Connection>::Figures;

  // Opens nothing. REQUIRES: CheckSupported(dsn) gave no error; `clock` outlives the pool.
  // Without `stop_abandoned`, a statement whose call ends is cut off on the client side only.
  Pool(Dsn dsn, PoolSettings settings = {}, const Clock& clock = SystemClock(),
       bool stop_abandoned = true);
  // REQUIRES: no lease is outstanding.
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one when none is idle and fewer than max_open exist; with
  // `fresh`, always a new one (closing an idle one to make room when needed).
  Result<Lease> Acquire(const CallContext& ctx, bool fresh = false) {
    return connections_.Acquire(ctx, fresh);
  }

  Figures Count() const { return connections_.Count(); }
  // The server address and database, "127.0.0.1:3306/actions": never the user or password.
  std::string Where() const { return dsn_.address + "/" + dsn_.database; }

 private:
  const Dsn dsn_;
  const std::unique_ptr<StatementStopper> stopper_;
  ConnectionPool<Connection> connections_;  // last: its connections use dsn_ and stopper_
};

}  // namespace framework::sql
