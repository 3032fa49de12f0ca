#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/dev_server.h"
#include "framework/telemetry/health.h"
#include "framework/telemetry/http_endpoint.h"
#include "framework/telemetry/prometheus_endpoint.h"
#include "framework/telemetry/routes.h"
#include "framework/telemetry/test_http.h"
#include "framework/telemetry/test_lines.h"

namespace framework::telemetry {
namespace {

using logging::Kind;
using testing::Contents;
using testing::DevServer;
using testing::Served;

TEST(RoutesTest, ExactPathsWinThenTheLongestSubtree) {
  Routes routes;
  for (const char* path : {"/", "/a", "/a/", "/a/b/", "/c"}) {
    routes.Add(path, [path](const httplib::Request&, httplib::Response& response) {
      response.set_content(path, kPlainText);
    });
  }
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {{"/a", "/a"},        {"/a/", "/a/"}, {"/a/x", "/a/"},
                        {"/a/b/c", "/a/b/"}, {"/c/d", "/"},  {"/zzz", "/"}};
  for (const Case& c : cases) {
    httplib::Request request;
    request.path = c.request;
    httplib::Response response;
    routes.Serve(request, response);
    EXPECT_EQ(response.body, c.want) << c.request;
  }
  Routes without_root;
  without_root.Add("/x", [](const httplib::Request&, httplib::Response&) {});
  httplib::Request request;
  request.path = "/y";
  httplib::Response response;
  without_root.Serve(request, response);
  EXPECT_EQ(response.status, 404);
}

TEST(DevServerTest, TheRootListsTheRoutesInOrderForEveryUnknownPath) {
  HealthProbes probes;
  struct Case {
    bool metrics;
    bool pprof;
    std::string want;
  };
  const Case cases[] = {
      {true, true,
       "[\"/\",\"/healthz\",\"/metrics\",\"/debug/pprof/\",\"/debug/pprof/cmdline\","
       "\"/debug/pprof/profile\",\"/debug/pprof/symbol\",\"/debug/pprof/trace\"]\n"},
      {false, false, "[\"/\",\"/healthz\"]\n"},
  };
  for (const Case& c : cases) {
    Served served(DevServerRoutes(DevServer(c.metrics, c.pprof), probes));
    for (const char* path : {"/", "/nothing/here", "/metricsx"}) {
      auto answer = served.Get(path);
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->status, 200) << path;
      EXPECT_EQ(answer->body, c.want) << path;
    }
    auto metrics = served.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->body == c.want, !c.metrics);
  }
}

TEST(DevServerTest, HealthAnswersOkOnlyWhenEveryProbeIsReady) {
  HealthProbes probes;
  Served served(DevServerRoutes(DevServer(false, false), probes));
  auto answer = served.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "OK");

  auto server = std::make_shared<HealthProbe>("rpc-127.0.0.1:8080");
  auto other = std::make_shared<HealthProbe>("other");
  other->MarkReady();
  probes.Add(server);
  probes.Add(other);
  answer = served.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body,
            "Service Unavailable\nrpc-127.0.0.1:8080 is not ready\nother is ready\n\n");

  server->MarkReady();
  answer = served.Get("/healthz");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "OK");
}

TEST(PrometheusRoutesTest, MetricsProfilesAndRequestPages) {
  Served served(PrometheusRoutes("/custom-metrics"));
  auto metrics = served.Get("/custom-metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics->body.find("promhttp_metric_handler_requests_total"), std::string::npos);
  for (const char* path : {"/debug/pprof/", "/debug/requests", "/debug/events"}) {
    auto answer = served.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
  }
  auto other = served.Get("/metrics");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(HttpEndpointTest, AFailedListenIsLoggedAndTheRestGoesOn) {
  auto sink = logging::testing::Collect();
  Served first(PrometheusRoutes("/metrics"));
  HttpEndpoint second("second", Routes{});
  second.Start("Starting second endpoint", "127.0.0.1", first.Port());
  Result<int> port = second.WaitListening();
  ASSERT_FALSE(port.ok());
  const std::string want = "second: cannot listen on 127.0.0.1:" + std::to_string(first.Port()) +
                           ": Address already in use";
  EXPECT_EQ(port.error().Text(), want);
  EXPECT_EQ(Contents(sink, Kind::kError), std::vector<std::string>{want});
  const auto infos = Contents(sink, Kind::kInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Starting second endpoint"), infos.end());
  auto answer = first.Get("/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace framework::telemetry
