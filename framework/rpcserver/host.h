// ServerHost: the RPC server settings turned into a running server, with its interceptor chains
// in their fixed order, the health service and the graceful stop.
//
// Unary chain, outside in, each under its switch: recovery (Middlewares.Recover), time limit
// (Timeout > 0), then the handler. Stream chain: recovery. The health service
// (grpc.health.v1.Health, with `Health`) goes through the chains like every other service.
// Start() registers the program's services, turns health SERVING and serves; the wrap-up phase of
// a SIGTERM turns health NOT_SERVING (pushed to open Watch streams), then stops the server
// gracefully.
// Thread-safety: Create and Start from one thread; the host must outlive Start().
#pragma once

#include <memory>
#include <vector>

#include "framework/config/rpc_server_conf.h"
#include "framework/rpcserver/health.h"
#include "framework/rpcserver/server.h"

namespace framework::rpcserver {

class ServerHost {
 public:
  // Checks the settings ("empty redis host", ...) and makes what the calls will need.
  static Result<std::unique_ptr<ServerHost>> Create(const config::RpcServerConf& conf,
                                                    RpcServer::Registration registration,
                                                    shutdown::ListenerList* wrap_up,
                                                    ServerLimits limits);

  // Listens, registers the services with the chains in place, serves until the graceful stop.
  Error Start();

  // The chains as built from the settings, outermost first.
  const std::vector<UnaryInterceptor>& UnaryChain() const { return unary_; }
  const std::vector<StreamInterceptor>& StreamChain() const { return stream_; }

 private:
  ServerHost(const config::RpcServerConf& conf, RpcServer::Registration registration,
             shutdown::ListenerList* wrap_up, ServerLimits limits);

  Error Register(Dispatcher& dispatcher);

  RpcServer::Registration registration_;
  std::unique_ptr<HealthService> health_;
  std::vector<UnaryInterceptor> unary_;
  std::vector<StreamInterceptor> stream_;
  RpcServer server_;
};

}  // namespace framework::rpcserver
