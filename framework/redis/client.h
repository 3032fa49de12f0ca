// Client: the service's Redis client, for one server or one cluster, over pooled connections.
//
// Made from the Redis settings: `Host` is "host:port", or for Type "cluster" one or more seed
// addresses separated by commas; `Pass` authenticates every connection (it is never logged or
// put in an error); `Tls` speaks TLS (see tls.h for what is checked). With `NonBlock` false,
// New() pings within `PingTimeout` and fails with "redis connect error, addr: <Host>: <cause>".
//
// In cluster mode the client learns the slot owners from CLUSTER SLOTS (lazily, from any node it
// knows), sends each command to the owner of its key's slot (the key is the argument after the
// command's name; a command without one goes to any node), follows MOVED (noting the new owner
// and reading the whole table again before the next command) and ASK (ASKING, then the command,
// at the node named, once), and reads the table again when a node cannot be reached.
//
// Every command passes the client's own circuit breaker (without a name, outside the registry);
// any failure but an absent value counts against it. A connection that had sat idle and fails is
// replaced by a new one and the command is sent once more, so a command given to Do() must be one
// that may run twice (HGET and PING may).
// Waits are bounded by the client's I/O limits (connect 5 s, read 3 s, write 3 s, a free
// connection 4 s) and by the context's deadline, and end at once when it is cancelled.
// Thread-safety: any number of threads may use one client at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/config/redis_conf.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/redis/connection.h"
#include "framework/redis/pool.h"
#include "framework/redis/resp.h"
#include "framework/redis/slots.h"
#include "framework/resilience/breaker.h"

namespace framework::redis {

// "redis: nil": the value asked for does not exist (an absent key or hash field). Compare with
// Is().
const Error& ErrNil();

class Client {
 public:
  struct Options {
    // With Tls: the CA certificates the server's certificate must chain to; empty: the system's.
    std::string tls_ca_file;
    ConnectionOptions connection;  // password and TLS are filled from the settings
    PoolLimits pool;
    resilience::BreakerOptions breaker;
  };

  static Result<std::unique_ptr<Client>> New(const config::RedisNodeConf& conf,
                                             Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The field's value; ErrNil() when the hash or the field does not exist.
  Result<std::string> Hget(const CallContext& ctx, std::string_view key, std::string_view field);
  Error Ping(const CallContext& ctx);
  // Any command that may run twice (see above); a Redis error reply is an Error with the
  // server's text.
  Result<Reply> Do(const CallContext& ctx, const Connection::Command& command);

  // How the client's commands went, for the operations page: counts and the latest failure's
  // text (never a command, key or password).
  struct Status {
    int64_t commands = 0;
    int64_t failures = 0;  // refused by the breaker, failed to run, or answered with an error
    bool last_failed = false;
    std::string last_error;
    double breaker_refusal_ratio = 0;
  };
  Status CurrentStatus() const;

 private:
  Client(bool cluster, std::vector<std::string> seeds, Options options);

  Result<Reply> Route(const CallContext& ctx, const Connection::Command& command);
  Result<Reply> RouteInCluster(const CallContext& ctx, const Connection::Command& command);
  // Runs `commands` on a connection to `address`: one more time on a new connection when a
  // reused one fails.
  Result<std::vector<Reply>> RunAt(const CallContext& ctx, const std::string& address,
                                   const std::vector<Connection::Command>& commands);
  Pool& PoolFor(const std::string& address);
  // The owner of `key`'s slot (any node when `keyed` is false), reading the table first when it
  // is missing or stale.
  Result<std::string> OwnerOf(const CallContext& ctx, std::string_view key, bool keyed);
  Error RefreshSlots(const CallContext& ctx);
  void CountOutcome(const Error& error);

  const bool cluster_;
  const std::vector<std::string> seeds_;
  Options options_;
  resilience::Breaker breaker_;

  mutable Mutex status_mu_;
  Status status_;  // guarded by status_mu_, but for the breaker's ratio

  Mutex pools_mu_;
  std::unordered_map<std::string, std::unique_ptr<Pool>> pools_;

  Mutex slots_mu_;
  SlotTable slots_;
  bool slots_stale_ = true;
};

}  // namespace framework::redis
