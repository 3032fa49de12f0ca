#include "framework/telemetry/dev_server.h"

#include <memory>
#include <string>

#include "framework/core/json_string.h"
#include "framework/telemetry/exposition.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/ops_board.h"
#include "framework/telemetry/ops_page.h"
#include "framework/telemetry/pprof_routes.h"

namespace framework::telemetry {
namespace {

std::string PathList(const std::vector<std::string>& paths) {
  std::string json = "[";
  for (const std::string& path : paths) {
    if (json.size() > 1) json += ',';
    AppendJsonString(json, path);
  }
  return json + "]\n";
}

constexpr const char* kOpsStatePath = "/ops/state";

// Invalid UTF-8 (an error text from outside) is written as U+FFFD instead of failing the answer.
std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AddOpsRoutes(Routes& routes, const OpsBoard& board) {
  routes.Add("/ops", [&board](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(OpsPage(board.State(), kOpsStatePath), "text/html; charset=utf-8");
  });
  routes.Add(kOpsStatePath, [&board](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(JsonText(board.State()) + "\n", "application/json");
  });
}

}  // namespace

Routes DevServerRoutes(const config::DevServerConf& conf, const HealthProbes& probes,
                       const OpsBoard& board) {
  Routes routes;
  auto path_list = std::make_shared<std::string>();
  routes.Add("/", [path_list](const httplib::Request&, httplib::Response& response) {
    response.set_content(*path_list, "application/json");
  });
  routes.Add(conf.HealthPath, [&probes](const httplib::Request&, httplib::Response& response) {
    if (probes.IsReady()) {
      response.set_content("OK", kPlainText);
      return;
    }
    response.status = 503;
    response.set_content("Service Unavailable\n" + probes.VerboseText() + "\n", kPlainText);
  });
  if (conf.EnableMetrics) {
    EnableCollection();
    routes.Add(conf.MetricsPath, [](const httplib::Request& request, httplib::Response& response) {
      ProcessExposition().Serve(request, response);
    });
  }
  if (conf.EnablePprof) AddProfilingRoutes(routes);
  AddOpsRoutes(routes, board);
  *path_list = PathList(routes.Paths());
  return routes;
}

HttpEndpoint* StartDevServer(const config::DevServerConf& conf) {
  static HttpEndpoint* endpoint = nullptr;
  if (endpoint != nullptr || !conf.Enabled) return endpoint;
  endpoint = new HttpEndpoint("dev-server",
                              DevServerRoutes(conf, ProcessHealthProbes(), ProcessOpsBoard()));
  endpoint->Start("Starting dev http server at " + EndpointAddress(conf.Host, conf.Port), conf.Host,
                  conf.Port);
  return endpoint;
}

}  // namespace framework::telemetry
