// Pool: the connections of one data source name, opened on demand and kept for reuse.
//
// At most `max_open` connections exist at once, a connection being closed counted until it is
// gone; released ones wait idle, up to `max_idle`, for the next statement. A connection older than
// `max_life` is closed instead of reused. A caller that finds every connection in use waits until
// one is released or its call context ends (then it gets the context's error). A broken connection
// is closed on release, never reused; with the data source name's liveness check on, an idle
// connection that the server closed is found and closed before it is handed out. A statement whose
// call ends while it runs is stopped on the server through the pool's StatementStopper, one more
// connection of its own, so that it neither holds its server connection nor commits later.
// Thread-safety: any number of threads may acquire at once. The pool's lock is never held while
// a connection is opened, checked or closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/core/mutex.h"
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
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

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
  Result<Lease> Acquire(const CallContext& ctx, bool fresh = false);

  struct Figures {
    int open = 0;
    int idle = 0;
    int most_open = 0;  // the largest `open` seen since the pool was made
  };
  Figures Count() const;

 private:
  void Release(std::unique_ptr<Connection> connection);
  bool Expired(const Connection& connection) const;
  // Closes the connections of `closing` (emptying it), then Forget()s them. REQUIRES: mu_ is not
  // held, since closing talks to the server.
  void Close(std::vector<std::unique_ptr<Connection>>& closing);
  // Counts `count` connections gone, so that others may open, and wakes a waiter. REQUIRES: mu_
  // is not held.
  void Forget(int count);

  const Dsn dsn_;
  const PoolSettings settings_;
  const Clock& clock_;
  const std::unique_ptr<StatementStopper> stopper_;

  mutable Mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  int most_open_ = 0;
  uint64_t changes_ = 0;  // releases and closes, which a waiter waits for
};

}  // namespace framework::sql
