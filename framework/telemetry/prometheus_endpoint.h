// The metrics endpoint (the Prometheus section): the metrics exposition at Prometheus.Path, with
// the profiling paths (pprof_routes.h) and the request-trace pages (debug_pages.h) beside it.
//
// Started at most once per process, and only with a non-empty Prometheus.Host: it turns the
// collection switch on, logs "Starting prometheus agent at <host>:<port>" and listens on a thread
// of its own. A listener that cannot be opened is logged as an error line; the service runs on
// without it.
// Thread-safety: StartPrometheusEndpoint() from one thread (the service's set-up).
#pragma once

#include <string>

#include "framework/config/service_conf.h"
#include "framework/telemetry/http_endpoint.h"
#include "framework/telemetry/routes.h"

namespace framework::telemetry {

// The endpoint, started now or before; nullptr when the host is empty and none was started.
HttpEndpoint* StartPrometheusEndpoint(const config::PrometheusConf& conf);

// The handler table of the endpoint, over the process's exposition.
Routes PrometheusRoutes(const std::string& metrics_path);

}  // namespace framework::telemetry
