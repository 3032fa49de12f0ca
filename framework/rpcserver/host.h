// ServerHost: the RPC server settings turned into a running server, with its interceptor chains
// in their fixed order, the health service and the graceful stop.
//
// With the operations endpoint (DevServer.Enabled), the host also feeds the process's operations
// board: the operations interceptor records every unary call, and the breakers, the shedder, the
// handler slots, the Redis lookups and the etcd lease are its sources while the host lives.
// The handler slots are also exposed as read series: rpc_server_handler_threads_in_use,
// rpc_server_handler_threads_max and rpc_server_streams_open.
// Creation: the settings check, the call statistics collector (named ListenOn, then Name), the
// health service (with `Health`), the adaptive shedder and its minute statistics (CpuThreshold >
// 0), the authenticator with its Redis client and token cache (Auth), the interceptors, and last
// the service set-up of logging, metrics and the operations endpoint (framework/telemetry/setup.h).
// Unary chain, outside in, each under its switch: tracing (Middlewares.Trace), operations
// (DevServer.Enabled), recovery
// (Middlewares.Recover), call statistics and logging (Middlewares.Stat), metrics
// (Middlewares.Prometheus), breaker (Middlewares.Breaker, one breaker per full method), load
// shedding (CpuThreshold > 0), time limit (Timeout > 0), authentication (Auth), then the handler.
// Stream chain: tracing, recovery, breaker, authentication (Auth). The health service
// (grpc.health.v1.Health, with `Health`) goes through the chains like every other service.
// Start() registers the program's services, turns health SERVING, adds the server's ready probe
// "rpc-<ListenOn>" to the process's health probes and serves; the wrap-up phase of
// a SIGTERM turns health NOT_SERVING (pushed to open Watch streams), then stops the server
// gracefully.
// Thread-safety: Create and Start from one thread; the host must outlive Start().
#pragma once

#include <memory>
#include <vector>

#include "framework/config/rpc_server_conf.h"
#include "framework/registry/publisher.h"
#include "framework/resilience/breaker_registry.h"
#include "framework/resilience/shedder.h"
#include "framework/resilience/shedding_stat.h"
#include "framework/rpcserver/authenticator.h"
#include "framework/rpcserver/health.h"
#include "framework/rpcserver/server.h"
#include "framework/telemetry/health.h"
#include "framework/telemetry/ops_board.h"
#include "framework/telemetry/read_series.h"
#include "framework/telemetry/stat_collector.h"

namespace framework::rpcserver {

class ServerHost {
 public:
  // Checks the settings ("empty redis host", ...) and makes what the calls will need.
  // REQUIRES: the service's metric families are declared (telemetry/service_families.h), as the
  // metrics and breaker interceptors and the shedder's drops count into them.
  static Result<std::unique_ptr<ServerHost>> Create(const config::RpcServerConf& conf,
                                                    RpcServer::Registration registration,
                                                    shutdown::ListenerList* wrap_up,
                                                    ServerLimits limits);

  // Publishes the address in etcd (with Etcd hosts and key), listens, registers the services
  // with the chains in place, serves until the graceful stop.
  Error Start();

  // The chains as built from the settings, outermost first.
  const std::vector<UnaryInterceptor>& UnaryChain() const { return unary_; }
  const std::vector<StreamInterceptor>& StreamChain() const { return stream_; }

 private:
  ServerHost(const config::RpcServerConf& conf, RpcServer::Registration registration,
             shutdown::ListenerList* wrap_up, ServerLimits limits);

  // The creation steps after the settings check, in their order; builds the chains.
  Error Init(const config::RpcServerConf& conf);
  Error Register(Dispatcher& dispatcher);
  void AddOpsSources(const config::RpcServerConf& conf);

  RpcServer::Registration registration_;
  // Shared with the interceptors, whose handlers may run on after the host is gone.
  std::shared_ptr<telemetry::StatCollector> stats_;
  std::unique_ptr<HealthService> health_;
  std::shared_ptr<telemetry::HealthProbe> probe_;
  std::shared_ptr<resilience::BreakerRegistry> breakers_;
  std::shared_ptr<resilience::AdaptiveShedder> shedder_;
  std::shared_ptr<resilience::SheddingStat> shedding_stat_;
  std::shared_ptr<Authenticator> auth_;
  std::vector<UnaryInterceptor> unary_;
  std::vector<StreamInterceptor> stream_;
  RpcServer server_;
  std::shared_ptr<registry::Publisher> publisher_;  // with Etcd hosts and key
  // Last, so that the board stops asking before what it reads goes.
  bool ops_ = false;
  std::vector<telemetry::OpsBoard::SourceHandle> ops_sources_;
  std::vector<telemetry::ReadSeriesHandle> read_series_;
};

}  // namespace framework::rpcserver
