#include "framework/telemetry/setup.h"

#include <memory>

#include "framework/logging/logx.h"
#include "framework/shutdown/listeners.h"
#include "framework/telemetry/deployment_mode.h"
#include "framework/telemetry/dev_server.h"
#include "framework/telemetry/prometheus_endpoint.h"
#include "framework/telemetry/report_writer.h"
#include "framework/telemetry/tracing/trace_export.h"

namespace framework::telemetry {

Error SetUpService(const config::ServiceConf& given) {
  config::ServiceConf conf = given;
  if (conf.Log.ServiceName.empty()) conf.Log.ServiceName = conf.Name;
  if (Error error = logging::logx::SetUp(conf.Log)) return error;
  ApplyDeploymentMode(conf.Mode);
  StartPrometheusEndpoint(conf.Prometheus);
  if (conf.Telemetry.Name.empty()) conf.Telemetry.Name = conf.Name;
  StartTraceExport(conf.Telemetry);
  shutdown::AddShutdownListener(ShutdownTraceExport);
  if (!conf.MetricsUrl.empty()) {
    InstallReportWriter(std::make_shared<RemoteReportWriter>(conf.MetricsUrl));
  }
  StartDevServer(conf.DevServer);
  return {};
}

void MustSetUpService(const config::ServiceConf& conf) { logging::logx::Must(SetUpService(conf)); }

}  // namespace framework::telemetry
