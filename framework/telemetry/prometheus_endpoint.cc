#include "framework/telemetry/prometheus_endpoint.h"

#include "framework/telemetry/debug_pages.h"
#include "framework/telemetry/exposition.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/pprof_routes.h"

namespace framework::telemetry {

Routes PrometheusRoutes(const std::string& metrics_path) {
  Routes routes;
  routes.Add(metrics_path, [](const httplib::Request& request, httplib::Response& response) {
    ProcessExposition().Serve(request, response);
  });
  AddProfilingRoutes(routes);
  AddRequestTracePages(routes);
  return routes;
}

HttpEndpoint* StartPrometheusEndpoint(const config::PrometheusConf& conf) {
  static HttpEndpoint* endpoint = nullptr;
  if (endpoint != nullptr || conf.Host.empty()) return endpoint;
  EnableCollection();
  endpoint = new HttpEndpoint("prometheus", PrometheusRoutes(conf.Path));
  endpoint->Start("Starting prometheus agent at " + EndpointAddress(conf.Host, conf.Port),
                  conf.Host, conf.Port);
  return endpoint;
}

}  // namespace framework::telemetry
