#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/http_endpoint.h"
#include "framework/telemetry/prometheus_endpoint.h"
#include "framework/telemetry/service_families.h"
#include "framework/telemetry/test_lines.h"
#include "testing/files.h"

namespace framework::telemetry {
namespace {

// Every sample of an exposition by series ("name{labels}"), and the # lines.
struct Exposed {
  std::map<std::string, double> samples;
  std::set<std::string> comments;
};

Exposed Parse(const std::string& text) {
  Exposed exposed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      exposed.comments.insert(line);
      continue;
    }
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    exposed.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return exposed;
}

std::set<std::string> Names(const MetricRegistry& registry) {
  std::set<std::string> names;
  for (const auto& family : registry.Collect()) names.insert(family.name);
  return names;
}

class FamiliesTest : public ::testing::Test {
 protected:
  MetricRegistry registry;
  shutdown::ListenerList removal;
  DeclarationPlace Place() { return {&registry, &removal}; }
};

TEST_F(FamiliesTest, ObservationsAreDroppedWhileCollectionIsOff) {
  // A fresh process, whatever the tests before this one switched on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::testing::ExpectInChild([this] {
    auto counter =
        CounterFamily::Declare({"ns", "sub", "calls_total", "Calls.", {"code"}}, Place());
    auto histogram = HistogramFamily::Declare({"", "", "seconds", "Time.", {}}, {1, 2}, Place());
    if (!counter.ok() || !histogram.ok()) return std::string("declaration failed");
    counter.value().Inc({"0"});
    histogram.value().Observe(1.5, {});
    if (CollectionEnabled() || !Names(registry).empty()) return std::string("collected while off");
    EnableCollection();
    counter.value().Add({"0"}, 2);
    histogram.value().Observe(1.5, {});
    if (Names(registry) != std::set<std::string>{"ns_sub_calls_total", "seconds"}) {
      return std::string("not collected after the switch");
    }
    const auto families = registry.Collect();
    if (families[0].metric.at(0).counter.value != 2) return std::string("counter lost its value");
    if (families[1].metric.at(0).histogram.sample_count != 1) return std::string("lost sample");
    return std::string();
  });
}

TEST_F(FamiliesTest, ASeriesHandleMakesItsSeriesAtItsFirstObservationWhileCollecting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::testing::ExpectInChild([this] {
    auto counter = CounterFamily::Declare({"", "", "calls_total", "Calls.", {"code"}}, Place());
    auto histogram = HistogramFamily::Declare({"", "", "ms", "Time.", {"method"}}, {1, 2}, Place());
    if (!counter.ok() || !histogram.ok()) return std::string("declaration failed");
    const CounterSeries calls = counter.value().SeriesOf({"0"});
    const HistogramSeries ms = histogram.value().SeriesOf({"/a"});
    calls.Inc();
    ms.Observe(1.5);
    if (!Names(registry).empty()) return std::string("collected while off");
    EnableCollection();
    const CounterSeries copy = calls;
    if (!Names(registry).empty()) return std::string("made before its first observation");
    calls.Add(2);
    copy.Inc();
    ms.Observe(1.5);
    counter.value().SeriesOf({"0", "extra"}).Inc();
    const auto families = registry.Collect();
    if (families.size() != 2 || families[0].metric.size() != 1) {
      return std::string("not one series each");
    }
    if (families[0].metric[0].counter.value != 3) return std::string("counter lost its value");
    if (families[1].metric.at(0).histogram.sample_count != 1) return std::string("lost sample");
    return std::string();
  });
}

TEST_F(FamiliesTest, DeclarationsThatCannotBeRegistered) {
  ASSERT_TRUE(CounterFamily::Declare({"a", "", "b", "help", {}}, Place()).ok());
  struct Case {
    FamilyDeclaration declaration;
    std::vector<double> buckets;
    std::string want;
  };
  const Case cases[] = {
      {{"a", "", "b", "again", {}}, {}, "metric family a_b is declared twice"},
      {{"a", "", "b-c", "help", {}}, {}, "invalid metric name \"a_b-c\""},
      {{"a", "", "c", "help", {"le", "__x"}}, {}, "invalid label name \"__x\" of metric a_c"},
      {{"a", "", "d", "help", {}}, {1, 1}, "buckets of metric a_d must be strictly increasing"},
  };
  for (const Case& c : cases) {
    const Error error = c.buckets.empty()
                            ? CounterFamily::Declare(c.declaration, Place()).error()
                            : HistogramFamily::Declare(c.declaration, c.buckets, Place()).error();
    EXPECT_EQ(error.Text(), c.want);
  }
}

TEST(ProcessFamiliesTest, DeclaringANameTwiceEndsTheProcess) {
  EXPECT_EXIT(
      {
        CounterFamily::Declare({"twice", "", "total", "help", {}});
        CounterFamily::Declare({"twice", "", "total", "help", {}});
      },
      ::testing::ExitedWithCode(1), "metric family twice_total is declared twice");
}

TEST_F(FamiliesTest, TheShutdownPhaseTakesTheFamiliesOut) {
  EnableCollection();
  auto counter = CounterFamily::Declare({"gone", "", "total", "help", {"x"}}, Place());
  ASSERT_TRUE(counter.ok());
  counter.value().Inc({"1"});
  EXPECT_EQ(Names(registry), std::set<std::string>{"gone_total"});
  removal.Notify();
  EXPECT_TRUE(Names(registry).empty());
  counter.value().Inc({"1"});  // a call still running at shutdown touches a live family
  EXPECT_TRUE(Names(registry).empty());
}

TEST_F(FamiliesTest, AWrongNumberOfLabelValuesIsDroppedAndLoggedOnce) {
  EnableCollection();
  auto sink = logging::testing::Collect();
  auto counter = CounterFamily::Declare({"labels", "", "total", "help", {"a", "b"}}, Place());
  ASSERT_TRUE(counter.ok());
  counter.value().Inc({"1"});
  counter.value().Inc({"1", "2", "3"});
  EXPECT_TRUE(Names(registry).empty());
  EXPECT_EQ(testing::Contents(sink, logging::Kind::kError),
            std::vector<std::string>{"metric labels_total takes 2 label values, given 1"});
}

// What promtool says of an exposition: its exit status and its findings.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  testing_support::TempDir dir("promtool");
  const std::string input = dir.Write("metrics.txt", exposition);
  FILE* out = popen(("promtool check metrics < " + input + " 2>&1").c_str(), "r");
  if (out == nullptr) return {-1, "cannot run promtool"};
  std::string findings;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, out)) > 0;) findings.append(buffer, got);
  const int status = pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, findings};
}

TEST(ExpositionTest, ServiceFamiliesParsedBackAndCheckedByPromtool) {
  EnableCollection();
  DeclareServiceFamilies();
  const std::string method = "/action.Action/Ping";
  RpcServerMetrics().duration_ms.Observe(7, {method});
  RpcServerMetrics().code_total.Inc({method, "0"});
  RpcServerMetrics().code_total.Inc({method, "0"});
  RpcServerMetrics().code_total.Inc({method, "2"});
  SqlClientMetrics().duration_ms.Observe(2000, {"exec"});
  SqlClientMetrics().error_total.Inc({"queryRows", "breaker"});

  HttpEndpoint endpoint("metrics-test", PrometheusRoutes("/metrics"));
  endpoint.Start("Starting metrics test endpoint", "127.0.0.1", 0);
  Result<int> port = endpoint.WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  httplib::Client client("127.0.0.1", port.value());
  auto first = client.Get("/metrics");
  ASSERT_TRUE(first);
  auto answer = client.Get("/metrics");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const Exposed exposed = Parse(answer->body);
  // The exposition counts each scrape once it is answered.
  const std::string scrapes = "promhttp_metric_handler_requests_total{code=\"200\"}";
  EXPECT_EQ(exposed.samples.at(scrapes), Parse(first->body).samples.at(scrapes) + 1);

  const std::map<std::string, double> want = {
      {"rpc_server_requests_code_total{code=\"0\",method=\"/action.Action/Ping\"}", 2},
      {"rpc_server_requests_code_total{code=\"2\",method=\"/action.Action/Ping\"}", 1},
      {"rpc_server_requests_duration_ms_bucket{method=\"/action.Action/Ping\",le=\"5\"}", 0},
      {"rpc_server_requests_duration_ms_bucket{method=\"/action.Action/Ping\",le=\"10\"}", 1},
      {"rpc_server_requests_duration_ms_bucket{method=\"/action.Action/Ping\",le=\"1000\"}", 1},
      {"rpc_server_requests_duration_ms_bucket{method=\"/action.Action/Ping\",le=\"+Inf\"}", 1},
      {"rpc_server_requests_duration_ms_sum{method=\"/action.Action/Ping\"}", 7},
      {"rpc_server_requests_duration_ms_count{method=\"/action.Action/Ping\"}", 1},
      {"sql_client_requests_duration_ms_bucket{command=\"exec\",le=\"1000\"}", 0},
      {"sql_client_requests_duration_ms_bucket{command=\"exec\",le=\"2500\"}", 1},
      {"sql_client_requests_error_total{command=\"queryRows\",error=\"breaker\"}", 1},
      {"promhttp_metric_handler_requests_total{code=\"500\"}", 0},
      {"promhttp_metric_handler_requests_in_flight", 1},
  };
  for (const auto& [series, value] : want) {
    auto found = exposed.samples.find(series);
    ASSERT_NE(found, exposed.samples.end()) << series << " in\n" << answer->body;
    EXPECT_EQ(found->second, value) << series;
  }
  for (const char* comment :
       {"# HELP rpc_server_requests_duration_ms rpc server requests duration(ms).",
        "# TYPE rpc_server_requests_duration_ms histogram",
        "# HELP rpc_server_requests_code_total rpc server requests code count.",
        "# TYPE rpc_server_requests_code_total counter",
        "# HELP sql_client_requests_duration_ms mysql client requests duration(ms).",
        "# HELP sql_client_requests_error_total mysql client requests error count."}) {
    EXPECT_EQ(exposed.comments.count(comment), 1u) << comment;
  }
  EXPECT_GT(exposed.samples.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(exposed.samples.at("process_open_fds"), 0);
  EXPECT_GE(exposed.samples.at("process_max_fds"), exposed.samples.at("process_open_fds"));
  EXPECT_GT(exposed.samples.at("process_start_time_seconds"), 1.6e9);
  EXPECT_GE(exposed.samples.at("process_threads"), 2);
  EXPECT_GE(exposed.samples.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(exposed.samples.at("process_virtual_memory_bytes"), 0);

  // The two duration families keep the names the platform's dashboards know, whose unit promtool
  // finds abbreviated; anything else it says is a fault.
  const auto [status, findings] = Promtool(answer->body);
  std::set<std::string> lines;
  std::istringstream in(findings);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(status, 3) << findings;
  EXPECT_EQ(lines, (std::set<std::string>{
                       "rpc_server_requests_duration_ms metric names should not contain "
                       "abbreviated units",
                       "sql_client_requests_duration_ms metric names should not contain "
                       "abbreviated units"}))
      << findings;
}

}  // namespace
}  // namespace framework::telemetry
