// RpcServer: listens on one address and serves every registered service through the dispatcher.
//
// Start() listens, lets the program register its services, freezes the dispatcher and serves
// until Shutdown(). Shutdown() stops gracefully: no new calls or connections, running calls end,
// then the connections still open are closed.
// Given a wrap-up listener list, the server stops itself when that list runs, and Start() returns
// only after every listener of the list has run.
// Thread-safety: Start() from one thread; Shutdown() from any other, any number of times.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/core/mutex.h"
#include "framework/rpcserver/dispatcher.h"
#include "framework/shutdown/listeners.h"

namespace framework::rpcserver {

// What one server lets its callers take.
struct ServerLimits {
  Dispatcher::Options dispatcher;               // handler threads and their wait
  size_t max_streams_per_connection = 100;      // calls in flight on one connection
  size_t memory_quota_bytes = size_t{1} << 30;  // the transport's buffers, all connections
};

class RpcServer {
 public:
  // Called once, after listening and before serving, to register services and chains.
  using Registration = std::function<Error(Dispatcher&)>;
  using Limits = ServerLimits;

  RpcServer(std::string listen_on, Registration registration,
            shutdown::ListenerList* wrap_up = nullptr, Limits limits = {});
  ~RpcServer();

  // Runs `step` at the start of the wrap-up phase, before the server stops taking calls.
  // REQUIRES: before Start().
  void OnDrain(std::function<void()> step) { drain_ = std::move(step); }

  // Blocks while serving; returns after a Shutdown(), or at once with a start error.
  Error Start();
  // Stops accepting calls and connections; unary calls in progress get until `grace` to finish.
  // Then the rest is cancelled and every connection closed, idle ones and streams included.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::hours(1));

  // The port actually bound (useful with port 0); 0 before Start() has listened.
  int Port() const;

 private:
  // The one way a built server stops: it takes no more calls or connections, the unary calls in
  // progress get until `grace` to finish, then the rest is cancelled and every connection closed.
  // Returns once the server is shut down. REQUIRES: called once per server.
  void Stop(grpc::Server& server, std::chrono::milliseconds grace);

  const std::string listen_on_;
  Registration registration_;
  shutdown::ListenerList* const wrap_up_;
  const Limits limits_;
  std::function<void()> drain_;
  Dispatcher dispatcher_;
  mutable Mutex mu_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool shut_down_ = false;
};

}  // namespace framework::rpcserver
