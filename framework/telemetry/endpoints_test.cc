#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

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
       "\"/debug/pprof/profile\",\"/debug/pprof/symbol\",\"/debug/pprof/trace\",\"/ops\",\"/ops/"
       "state\"]\n"},
      {false, false, "[\"/\",\"/healthz\",\"/ops\",\"/ops/state\"]\n"},
  };
  for (const Case& c : cases) {
    OpsBoard board;
    Served served(DevServerRoutes(DevServer(c.metrics, c.pprof), probes, board));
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
  OpsBoard board;
  Served served(DevServerRoutes(DevServer(false, false), probes, board));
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

// What the board holds reaches the page and its route as the caller sent it, escaped where it is
// written into HTML and made valid where it is not UTF-8, so that a method name or an error text
// from outside can neither break the page nor run in it.
TEST(DevServerTest, TheOperationsPageAndItsStateCarryTheBoardSafely) {
  HealthProbes probes;
  OpsBoard board;
  board.RecordCall("/x.Y/<script>alert(1)</script>", std::chrono::seconds(1), 0, "ab12");
  board.RecordCall("/x.Y/\xff", std::chrono::milliseconds(1), 13, "");
  OpsBoard::SourceHandle source = board.AddSource("redis", [] {
    return nlohmann::json{{"status", "</pre><b>up"}};
  });
  Served served(DevServerRoutes(DevServer(false, false), probes, board));

  auto state = served.Get("/ops/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
  const nlohmann::json parsed = nlohmann::json::parse(state->body);
  std::vector<std::string> methods;
  for (const auto& method : parsed["methods"]) methods.push_back(method["method"]);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"/x.Y/<script>alert(1)</script>", "/x.Y/\xef\xbf\xbd"}));
  EXPECT_EQ(parsed["server"]["redis"]["status"], "</pre><b>up");
  EXPECT_EQ(parsed["slow_calls"][0]["trace_id"], "ab12");

  auto page = served.Get("/ops");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = page->body;
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("</pre><b>"), std::string::npos);
  // The text form, for a browser without script, is in the page.
  EXPECT_NE(html.find("methods[0].method: /x.Y/&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("server.redis.status: &lt;/pre&gt;&lt;b&gt;up"), std::string::npos);
  EXPECT_NE(html.find("const statePath = \"/ops/state\";"), std::string::npos);
  // Self-contained: nothing is loaded from elsewhere, and the one fetch is of its state.
  for (const char* outside : {"src=", "href=", "@import", "url(", "//cdn", "<link"}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
  const size_t fetch = html.find("fetch(");
  ASSERT_NE(fetch, std::string::npos);
  EXPECT_EQ(html.compare(fetch, 16, "fetch(statePath,"), 0);
  EXPECT_EQ(html.find("fetch(", fetch + 1), std::string::npos);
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
