// The service's set-up: applies the service settings (Name, Log, Mode, Prometheus, Telemetry,
// MetricsUrl, DevServer) once, as the last step of making the RPC server. In this order:
//
//   1. an empty Log.ServiceName takes Name
//   2. logging (its error ends the set-up with that error)
//   3. the deployment mode (deployment_mode.h)
//   4. the metrics endpoint (prometheus_endpoint.h)
//   5. an empty Telemetry.Name takes Name; trace export
//   6. the shutdown listener of trace export
//   7. with a MetricsUrl, the remote report writer for it (report_writer.h)
//   8. the operations endpoint (dev_server.h)
//
// Logging and the endpoints take effect once per process; a second set-up changes none of them.
// Thread-safety: call from one thread, during start-up.
#pragma once

#include "framework/config/service_conf.h"
#include "framework/core/error.h"

namespace framework::telemetry {

Error SetUpService(const config::ServiceConf& conf);

// SetUpService, with the fatal path for its error (the process ends with status 1).
void MustSetUpService(const config::ServiceConf& conf);

}  // namespace framework::telemetry
