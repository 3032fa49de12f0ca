#include "framework/rpcserver/host.h"

#include <chrono>

#include "framework/rpcserver/interceptors/auth.h"
#include "framework/rpcserver/interceptors/breaker.h"
#include "framework/rpcserver/interceptors/metrics.h"
#include "framework/rpcserver/interceptors/recover.h"
#include "framework/rpcserver/interceptors/shedding.h"
#include "framework/rpcserver/interceptors/stat.h"
#include "framework/rpcserver/interceptors/timeout.h"
#include "framework/rpcserver/interceptors/trace.h"
#include "framework/telemetry/alert.h"
#include "framework/telemetry/cpu_usage.h"
#include "framework/telemetry/setup.h"

namespace framework::rpcserver {

ServerHost::ServerHost(const config::RpcServerConf& conf, RpcServer::Registration registration,
                       shutdown::ListenerList* wrap_up, ServerLimits limits)
    : registration_(std::move(registration)),
      server_(
          conf.ListenOn, [this](Dispatcher& dispatcher) { return Register(dispatcher); }, wrap_up,
          std::move(limits)) {
  // Health turns NOT_SERVING before the server stops taking calls, so that watchers learn it.
  server_.OnDrain([this] {
    if (health_) health_->Shutdown();
  });
  if (conf.HasEtcd()) {
    publisher_ = std::make_unique<registry::Publisher>(conf.Etcd, conf.ListenOn, wrap_up);
  }
}

Result<std::unique_ptr<ServerHost>> ServerHost::Create(const config::RpcServerConf& conf,
                                                       RpcServer::Registration registration,
                                                       shutdown::ListenerList* wrap_up,
                                                       ServerLimits limits) {
  if (Error error = conf.Validate()) return error;
  std::unique_ptr<ServerHost> host(
      new ServerHost(conf, std::move(registration), wrap_up, std::move(limits)));
  if (Error error = host->Init(conf)) return error;
  return host;
}

Error ServerHost::Init(const config::RpcServerConf& conf) {
  stats_ = std::make_shared<telemetry::StatCollector>(conf.ListenOn);
  if (conf.Health) health_ = std::make_unique<HealthService>();
  probe_ = std::make_shared<telemetry::HealthProbe>("rpc-" + conf.ListenOn);
  stats_->SetName(conf.Name);
  if (conf.CpuThreshold > 0) {
    resilience::ShedderOptions options;
    options.cpu_threshold = conf.CpuThreshold;
    options.cpu_usage = telemetry::CpuUsage;
    options.alert = telemetry::Alert;
    shedder_ = std::make_shared<resilience::AdaptiveShedder>(std::move(options));
    resilience::SheddingStat::Options stat;
    stat.cpu_usage = telemetry::CpuUsage;
    auto started = resilience::SheddingStat::Start(std::move(stat));
    if (!started.ok()) return started.error();
    shedding_stat_ = std::move(started).value();
  }

  if (conf.Middlewares.Trace) {
    unary_.push_back(interceptors::UnaryTrace());
    stream_.push_back(interceptors::StreamTrace());
  }
  if (conf.Middlewares.Recover) {
    unary_.push_back(interceptors::UnaryRecover());
    stream_.push_back(interceptors::StreamRecover());
  }
  if (conf.Middlewares.Stat)
    unary_.push_back(interceptors::UnaryStat(stats_, conf.Middlewares.StatConf));
  if (conf.Middlewares.Prometheus) unary_.push_back(interceptors::UnaryMetrics());
  if (conf.Middlewares.Breaker) {
    resilience::BreakerOptions options;
    options.alert = telemetry::Alert;
    breakers_ = std::make_shared<resilience::BreakerRegistry>(std::move(options));
    unary_.push_back(interceptors::UnaryBreaker(breakers_));
    stream_.push_back(interceptors::StreamBreaker(breakers_));
  }
  if (shedder_ != nullptr) {
    unary_.push_back(interceptors::UnaryShedding(shedder_, shedding_stat_,
                                                 [stats = stats_] { stats->AddDrop(); }));
  }
  if (conf.Timeout > 0) {
    unary_.push_back(interceptors::UnaryTimeout(std::chrono::milliseconds(conf.Timeout)));
  }
  if (conf.Auth) {
    redis::Client::Options redis_options;
    redis_options.breaker.alert = telemetry::Alert;
    auto auth = Authenticator::New(conf.Redis, conf.StrictControl, std::move(redis_options));
    if (!auth.ok()) return auth.error();
    auth_ = std::move(auth).value();
    unary_.push_back(interceptors::UnaryAuth(auth_));
    stream_.push_back(interceptors::StreamAuth(auth_));
  }
  return telemetry::SetUpService(conf);
}

Error ServerHost::Start() {
  // Published before the listening socket exists; a start that fails here never listens.
  if (publisher_) {
    if (Error error = publisher_->Publish()) return error;
  }
  return server_.Start();
}

Error ServerHost::Register(Dispatcher& dispatcher) {
  dispatcher.SetUnaryChain(unary_);
  dispatcher.SetStreamChain(stream_);
  if (Error error = registration_(dispatcher)) return error;
  if (health_) {
    if (Error error = dispatcher.Register(health_->Desc())) return error;
    health_->Resume();
  }
  probe_->MarkReady();
  telemetry::ProcessHealthProbes().Add(probe_);
  return {};
}

}  // namespace framework::rpcserver
