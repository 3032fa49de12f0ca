// Connection: one socket to one Redis server, plain or TLS, authenticated when a password is set.
//
// Every wait for the socket is a poll() bounded by the connection's own time limits and by the
// call context's deadline, and woken at once when the context is cancelled (an eventfd the
// context's OnDone() signals). A command cut short (time limit, cancellation, I/O or protocol
// error) leaves the connection Broken(): its reply may still be on the way, so it must not be
// used again.
// Thread-safety: one thread at a time; a pool hands a connection to one caller.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/context_wakeup.h"
#include "framework/core/error.h"
#include "framework/redis/address.h"
#include "framework/redis/resp.h"
#include "framework/redis/tls.h"

struct ssl_st;

namespace framework::redis {

struct ConnectionOptions {
  std::string password;              // AUTH with it when non-empty; never logged or shown
  std::shared_ptr<TlsSettings> tls;  // TLS when set
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
};

class Connection {
 public:
  using Command = std::vector<std::string_view>;

  // Connects to `address`, shakes hands for TLS and authenticates, within the dial limit and the
  // context.
  static Result<std::unique_ptr<Connection>> Open(const std::string& address,
                                                  const ConnectionOptions& options,
                                                  const CallContext& ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `commands` in one write and reads one reply for each, in order. A Redis error reply is
  // a Reply of type kError; an Error means the exchange failed and the connection is broken.
  Result<std::vector<Reply>> Exchange(const CallContext& ctx, const std::vector<Command>& commands);

  bool Broken() const { return broken_; }
  const std::string& Address() const { return address_; }

 private:
  enum class Want { kNone, kRead, kWrite };
  using SteadyTime = std::chrono::steady_clock::time_point;

  Connection(std::string address, const ConnectionOptions& options)
      : address_(std::move(address)), options_(options) {}

  Error Dial(const HostPort& where, const CallContext& ctx);
  Error Handshake(const std::string& host, const CallContext& ctx);
  Error WriteAll(std::string_view bytes, const CallContext& ctx);
  Result<Reply> ReadReply(const CallContext& ctx, SteadyTime limit);
  // Waits until the socket is ready for `want`, the limit or the context's deadline passes, or
  // the context is cancelled.
  Error Await(Want want, SteadyTime limit, const CallContext& ctx, const char* what);
  // What a TLS call that gave SSL_get_error() `why` waits for; kNone when it failed.
  static Want TlsWant(int why);
  // Marks the connection broken and gives `error`.
  Error Fail(Error error);

  const std::string address_;
  const ConnectionOptions options_;
  int fd_ = -1;
  std::unique_ptr<ContextWakeup> wakeup_;
  ssl_st* ssl_ = nullptr;
  bool broken_ = false;
  ReplyReader reader_;
  std::string out_;
};

}  // namespace framework::redis
