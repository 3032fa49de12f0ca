#include "framework/rpcserver/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "framework/rpcserver/interceptors/auth.h"
#include "framework/rpcserver/interceptors/breaker.h"
#include "framework/rpcserver/interceptors/metrics.h"
#include "framework/rpcserver/interceptors/ops.h"
#include "framework/rpcserver/interceptors/recover.h"
#include "framework/rpcserver/interceptors/shedding.h"
#include "framework/rpcserver/interceptors/stat.h"
#include "framework/rpcserver/interceptors/timeout.h"
#include "framework/rpcserver/interceptors/trace.h"
#include "framework/telemetry/alert.h"
#include "framework/telemetry/cpu_usage.h"
#include "framework/telemetry/service_families.h"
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
    publisher_ = std::make_shared<registry::Publisher>(conf.Etcd, conf.ListenOn, wrap_up);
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
  ops_ = conf.DevServer.Enabled;
  if (ops_) unary_.push_back(interceptors::UnaryOps(telemetry::ProcessOpsBoard()));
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
    unary_.push_back(interceptors::UnaryShedding(
        shedder_, shedding_stat_,
        [stats = stats_, drops = telemetry::RpcServerMetrics().shedder_drops.SeriesOf({})] {
          stats->AddDrop();
          drops.Inc();
        }));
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
  if (Error error = telemetry::SetUpService(conf)) return error;
  // The drops series is exposed from the start, so that a rule over it has a value to read.
  if (shedder_ != nullptr) telemetry::RpcServerMetrics().shedder_drops.Add({}, 0);
  if (ops_) AddOpsSources(conf);
  return {};
}

void ServerHost::AddOpsSources(const config::RpcServerConf& conf) {
  telemetry::OpsBoard& board = telemetry::ProcessOpsBoard();
  std::chrono::nanoseconds slow = std::chrono::milliseconds(500);
  if (conf.Middlewares.StatConf.SlowThreshold.count() > 0) {
    slow = std::min(slow, conf.Middlewares.StatConf.SlowThreshold);
  }
  board.SetSlowMark(slow);
  if (breakers_ != nullptr) {
    ops_sources_.push_back(board.AddMethodSource("breaker", [breakers = breakers_] {
      nlohmann::json methods = nlohmann::json::object();
      for (const auto& [name, figures] : breakers->Snapshot()) {
        methods[name] = {{"state", figures.refusal_ratio > 0 ? "open" : "closed"},
                         {"refusal_ratio", figures.refusal_ratio},
                         {"recent_refusals", figures.recent_refusals},
                         {"refusals", figures.refusals}};
      }
      return methods;
    }));
  }
  if (shedder_ != nullptr) {
    ops_sources_.push_back(board.AddSource("shedder", [shedder = shedder_] {
      const resilience::AdaptiveShedder::Figures figures = shedder->Snapshot();
      return nlohmann::json{{"shedding", figures.shedding},     {"cpu", figures.cpu},
                            {"threshold", figures.threshold},   {"in_flight", figures.in_flight},
                            {"max_flight", figures.max_flight}, {"drops", figures.drops}};
    }));
  }
  if (auth_ != nullptr) {
    ops_sources_.push_back(board.AddSource("redis", [auth = auth_, host = conf.Redis.Host] {
      const redis::Client::Status status = auth->RedisStatus();
      const char* state = status.commands == 0 ? "no command yet"
                          : status.last_failed ? "failing"
                                               : "up";
      return nlohmann::json{{"host", host},
                            {"state", state},
                            {"commands", status.commands},
                            {"failures", status.failures},
                            {"last_error", status.last_error},
                            {"breaker_refusal_ratio", status.breaker_refusal_ratio}};
    }));
  }
  if (publisher_ != nullptr) {
    ops_sources_.push_back(board.AddSource("etcd", [publisher = publisher_,
                                                    hosts = conf.Etcd.Hosts] {
      const int64_t lease = publisher->Lease();
      const auto since = publisher->SinceRenewal();
      // In hex, as etcdctl writes lease ids; a page's script could not hold all 63 bits.
      return nlohmann::json{{"hosts", hosts},
                            {"key", publisher->FullKey()},
                            {"lease_id", lease != 0 ? fmt::format("{:x}", lease) : ""},
                            {"last_renewal_seconds_ago",
                             since ? nlohmann::json(std::chrono::duration<double>(*since).count())
                                   : nlohmann::json(nullptr)},
                            {"state", lease != 0 ? "published" : "not published"}};
    }));
  }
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
  const std::function<Dispatcher::Load()> load = dispatcher.LoadReader();
  using telemetry::ReadKind;
  read_series_.push_back(telemetry::AddReadSeries(
      "rpc_server_handler_threads_in_use", "rpc server handler threads running a unary call.",
      ReadKind::kGauge, [load] { return static_cast<double>(load().handlers_in_use); }));
  read_series_.push_back(telemetry::AddReadSeries(
      "rpc_server_handler_threads_max", "rpc server bound on handler threads of unary calls.",
      ReadKind::kGauge, [load] { return static_cast<double>(load().max_handlers); }));
  read_series_.push_back(telemetry::AddReadSeries(
      "rpc_server_streams_open", "rpc server streams being served.", ReadKind::kGauge,
      [load] { return static_cast<double>(load().streams_open); }));
  if (ops_) {
    ops_sources_.push_back(telemetry::ProcessOpsBoard().AddSource("handlers", [load] {
      const Dispatcher::Load figures = load();
      return nlohmann::json{{"in_use", figures.handlers_in_use},
                            {"bound", figures.max_handlers},
                            {"waiting", figures.handlers_waiting},
                            {"streams_open", figures.streams_open},
                            {"stream_bound", figures.max_streams}};
    }));
  }
  probe_->MarkReady();
  telemetry::ProcessHealthProbes().Add(probe_);
  return {};
}

}  // namespace framework::rpcserver
