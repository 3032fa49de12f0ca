// Connection: one session with a MySQL server over MariaDB Connector/C.
//
// The client's calls block, but each of their waits for the socket comes back to the statement's
// exchange (exchange.h) through the client's I/O wait hook: a poll() on the socket together with
// an eventfd that the call context's OnDone() signals, bounded by the context's Remaining(). The
// options come from the data source name (client_options.h); a statement gives the context's error
// (ErrCanceled or ErrDeadlineExceeded) when the context has ended before it is sent, without
// touching the connection, or when it ends while the statement runs: the statement is then
// stopped on the server (StatementStopper) and its reply awaited for a short while, so that the
// connection stays usable. A statement that the server completed before the stop took effect
// keeps its result: what was committed is never reported as failed. When the server does not
// answer the stop in time, or no stopper was given, the call breaks off and the connection is
// Broken(): the pool closes it instead of handing it out again. A client-side failure (lost
// connection, protocol error) breaks it too; a server error (a duplicate key) does not.
// Thread-safety: one thread at a time; the pool hands a connection to one statement only.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/sql/client_options.h"
#include "framework/sql/dsn.h"
#include "framework/sql/kept_statements.h"
#include "framework/sql/result_table.h"
#include "framework/sql/session.h"
#include "framework/sql/value.h"

namespace framework::sql {

class StatementStopper;

class Connection {
 public:
  // Connects and logs in, then sets the collation and the connection variables of `dsn`.
  // REQUIRES: CheckSupported(dsn) gave no error; `dsn` and `stopper` (when given) outlive the
  // connection.
  static Result<std::unique_ptr<Connection>> Open(const CallContext& ctx, const Dsn& dsn,
                                                  Clock::TimePoint now,
                                                  StatementStopper* stopper = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement: prepared, executed once and closed when there are arguments and
  // interpolation is off, or with `keep`, prepared once and kept by the connection for the next
  // statement of the same text (at most KeptStatements::kDefaultBound kept); otherwise one text
  // statement (arguments quoted in by the client). Rows, when the statement gives them, are read
  // in full into `rows` (when not null).
  Result<ExecResult> Run(const CallContext& ctx, std::string_view query,
                         std::span<const Value> args, ResultTable* rows, bool keep = false);
  Error Ping(const CallContext& ctx);

  // True once an exchange failed on the client side or was broken off by the end of its call.
  bool Broken() const { return session_.broken; }
  // A cheap look at the socket, no round trip: false when the server closed it or sent something
  // unasked.
  bool LooksAlive() const;
  Clock::TimePoint OpenedAt() const { return opened_at_; }

 private:
  Connection(const Dsn& dsn, Clock::TimePoint now, StatementStopper* stopper);

  Error Connect(const CallContext& ctx);
  Error SetUp(const CallContext& ctx);

  Session session_;
  Clock::TimePoint opened_at_;
  // Freed after the client handle is closed, which lets go of them without a word to the server.
  KeptStatements kept_;
};

}  // namespace framework::sql
