// Pool: the connections of a client to one Redis address.
//
// At most `max_open` connections exist at once, a connection being closed counted until it is
// gone; a caller that finds them all given out waits for one, bounded by the pool's wait limit
// and its context (a cancellation wakes it at once; a context that has ended already gets its
// error before anything else). Up to `max_idle` returned connections are kept for reuse and go
// out again in turn, the one returned first first; broken ones are closed on return. The
// bookkeeping is ConnectionPool's (framework/core).
// Thread-safety: Acquire from any number of threads, and a lease may end on any thread; the lock
// is never held while a connection is opened or closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "framework/core/call_context.h"
#include "framework/core/connection_pool.h"
#include "framework/redis/connection.h"

namespace framework::redis {

struct PoolLimits {
  size_t max_open = 64;
  size_t max_idle = 16;
  std::chrono::milliseconds wait_timeout{4000};
};

class Pool {
 public:
  // A connection given out; it goes back to the pool when the lease ends. Reused() when it had
  // served before (and may have been closed by the server meanwhile).
  using Lease = ConnectionPool<Connection>::Lease;

  Pool(std::string address, ConnectionOptions options, PoolLimits limits);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& Address() const { return address_; }

  // An idle connection, or a new one when none is idle and fewer than max_open exist.
  // `fresh` skips the idle ones.
  Result<Lease> Acquire(const CallContext& ctx, bool fresh = false) {
    return connections_.Acquire(ctx, fresh);
  }

 private:
  const std::string address_;
  const ConnectionOptions options_;
  ConnectionPool<Connection> connections_;  // last: it opens with address_ and options_
};

}  // namespace framework::redis
