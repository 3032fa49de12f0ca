#include "framework/rpcserver/host.h"

#include <chrono>

#include "framework/rpcserver/interceptors/recover.h"
#include "framework/rpcserver/interceptors/timeout.h"

namespace framework::rpcserver {

ServerHost::ServerHost(const config::RpcServerConf& conf, RpcServer::Registration registration,
                       shutdown::ListenerList* wrap_up, ServerLimits limits)
    : registration_(std::move(registration)),
      server_(
          conf.ListenOn, [this](Dispatcher& dispatcher) { return Register(dispatcher); }, wrap_up,
          std::move(limits)) {
  if (conf.Health) health_ = std::make_unique<HealthService>();
  if (conf.Middlewares.Recover) {
    unary_.push_back(interceptors::UnaryRecover());
    stream_.push_back(interceptors::StreamRecover());
  }
  if (conf.Timeout > 0) {
    unary_.push_back(interceptors::UnaryTimeout(std::chrono::milliseconds(conf.Timeout)));
  }
  // Health turns NOT_SERVING before the server stops taking calls, so that watchers learn it.
  server_.OnDrain([this] {
    if (health_) health_->Shutdown();
  });
}

Result<std::unique_ptr<ServerHost>> ServerHost::Create(const config::RpcServerConf& conf,
                                                       RpcServer::Registration registration,
                                                       shutdown::ListenerList* wrap_up,
                                                       ServerLimits limits) {
  if (Error error = conf.Validate()) return error;
  return std::unique_ptr<ServerHost>(
      new ServerHost(conf, std::move(registration), wrap_up, std::move(limits)));
}

Error ServerHost::Start() { return server_.Start(); }

Error ServerHost::Register(Dispatcher& dispatcher) {
  dispatcher.SetUnaryChain(unary_);
  dispatcher.SetStreamChain(stream_);
  if (Error error = registration_(dispatcher)) return error;
  if (health_) {
    if (Error error = dispatcher.Register(health_->Desc())) return error;
    health_->Resume();
  }
  return {};
}

}  // namespace framework::rpcserver
