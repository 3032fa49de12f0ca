// Pool: the connections of a client to one Redis address.
//
// At most `max_open` connections exist at once; a caller that finds them all given out waits for
// one, bounded by the pool's wait limit and its context (a cancellation wakes it at once). Up to
// `max_idle` returned connections are kept for reuse; broken ones are dropped on return.
// Thread-safety: Acquire and Release from any number of threads; the lock is never held while a
// connection is opened or used.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>

#include "framework/core/call_context.h"
#include "framework/core/mutex.h"
#include "framework/redis/connection.h"

namespace framework::redis {

struct PoolLimits {
  size_t max_open = 64;
  size_t max_idle = 16;
  std::chrono::milliseconds wait_timeout{4000};
};

class Pool {
 public:
  // A connection given out; `reused` when it had served before (and may have been closed by the
  // server meanwhile).
  struct Lease {
    std::unique_ptr<Connection> connection;
    bool reused = false;
  };

  Pool(std::string address, ConnectionOptions options, PoolLimits limits);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& Address() const { return address_; }

  // An idle connection, or a new one when none is idle and fewer than max_open exist.
  // `fresh` skips the idle ones.
  Result<Lease> Acquire(const CallContext& ctx, bool fresh = false);
  // Gives a connection back. REQUIRES: it came from this pool's Acquire.
  void Release(std::unique_ptr<Connection> connection);

 private:
  const std::string address_;
  const ConnectionOptions options_;
  const PoolLimits limits_;

  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // given out, being opened, or idle
};

}  // namespace framework::redis
