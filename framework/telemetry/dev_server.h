// The operations endpoint (the DevServer section): health answer, metrics and profiling paths.
//
// Its routes, in this order:
//   "/"                     every request no other route takes: 200 and the JSON array of the
//                           route paths in this order, then a line break
//   DevServer.HealthPath    200 "OK" when every health probe is ready (also when there is none);
//                           otherwise 503 "Service Unavailable\n", one line per probe
//                           ("<name> is ready" or "<name> is not ready") and a final line break
//   DevServer.MetricsPath   with EnableMetrics: the metrics exposition; turns the collection
//                           switch on
//   the profiling paths     with EnablePprof (pprof_routes.h)
//   "/ops"                  the operations page (ops_page.h) over the process's board
//   "/ops/state"            the board's state as JSON (ops_board.h), then a line break
//
// Started at most once per process, and only when DevServer.Enabled (an absent section leaves it
// off): logs "Starting dev http server at <host>:<port>" and listens on a thread of its own (an
// empty host listens on every interface). A listener that cannot be opened is logged as an error
// line; the service runs on without it.
// Thread-safety: StartDevServer() from one thread (the service's set-up).
#pragma once

#include "framework/config/service_conf.h"
#include "framework/telemetry/health.h"
#include "framework/telemetry/http_endpoint.h"
#include "framework/telemetry/ops_board.h"
#include "framework/telemetry/routes.h"

namespace framework::telemetry {

// The endpoint, started now or before; nullptr when it is not enabled and none was started.
HttpEndpoint* StartDevServer(const config::DevServerConf& conf);

// The handler table of the endpoint; `probes` and `board` must outlive it.
Routes DevServerRoutes(const config::DevServerConf& conf, const HealthProbes& probes,
                       const OpsBoard& board);

}  // namespace framework::telemetry
