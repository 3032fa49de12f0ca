#include "framework/telemetry/setup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/alert.h"
#include "framework/telemetry/dev_server.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/prometheus_endpoint.h"
#include "framework/telemetry/report_writer.h"
#include "framework/telemetry/test_lines.h"
#include "testing/files.h"

namespace framework::telemetry {
namespace {

using logging::Kind;
using testing::Contents;

config::ServiceConf Settings() {
  config::ServiceConf conf;
  conf.Name = "action.rpc";
  conf.Log.Mode = "console";
  conf.Log.Level = "info";
  conf.Log.Stat = true;
  conf.Mode = "pro";
  return conf;
}

// Whether the info lines written to the access log of `dir` include `line`. Closes the log first,
// so that everything written so far is in the file.
bool AccessLogHas(const std::string& dir, const std::string& line) {
  logging::logx::Close();
  const std::string log = testing_support::ReadFile(dir + "/access.log");
  return log.find("\"content\":\"" + line + "\"") != std::string::npos;
}

// Set-up takes effect once per process, so each case runs in a process of its own.
class SetUpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SetUpServiceTest, WithoutPrometheusAndDevServerNothingListensAndNothingIsCollected) {
  logging::testing::ExpectInChild([] {
    if (Error error = SetUpService(Settings())) return error.Text();
    if (CollectionEnabled()) return std::string("collection switched on");
    if (StartPrometheusEndpoint({}) != nullptr || StartDevServer({}) != nullptr) {
      return std::string("an endpoint was started");
    }
    if (InstalledReportWriter() != nullptr) return std::string("a report writer without url");
    return std::string();
  });
}

TEST_F(SetUpServiceTest, EachEndpointStartsFromItsSection) {
  struct Case {
    const char* name;
    std::function<void(config::ServiceConf&)> configure;
    bool collection;
    std::function<HttpEndpoint*()> started;
    std::string path;
    std::string announcement;
  };
  const Case cases[] = {
      {"operations endpoint without metrics",
       [](config::ServiceConf& conf) {
         conf.DevServer = {true, "127.0.0.1", 0, "/metrics", "/healthz", false, false};
         conf.MetricsUrl = "http://127.0.0.1:1/report";
       },
       false, [] { return StartDevServer({}); }, "/healthz",
       "Starting dev http server at 127.0.0.1:0"},
      {"metrics endpoint",
       [](config::ServiceConf& conf) {
         conf.Prometheus = {"127.0.0.1", 0, "/metrics"};
       },
       true, [] { return StartPrometheusEndpoint({}); }, "/metrics",
       "Starting prometheus agent at 127.0.0.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::ExpectInChild([&c] {
      testing_support::TempDir dir("setup");
      config::ServiceConf conf = Settings();
      conf.Log.Mode = "file";
      conf.Log.Path = dir.path();
      c.configure(conf);
      if (Error error = SetUpService(conf)) return error.Text();
      if (CollectionEnabled() != c.collection) return std::string("collection switch is wrong");
      if ((InstalledReportWriter() != nullptr) != !conf.MetricsUrl.empty()) {
        return std::string("report writer is wrong");
      }
      // A second start finds the endpoint that the set-up started.
      HttpEndpoint* endpoint = c.started();
      if (endpoint == nullptr) return std::string("no endpoint");
      Result<int> port = endpoint->WaitListening();
      if (!port.ok()) return port.error().Text();
      auto answer = httplib::Client("127.0.0.1", port.value()).Get(c.path);
      if (!answer || answer->status != 200) return "no answer at " + c.path;
      if (!AccessLogHas(dir.path(), c.announcement)) return std::string("no start line");
      return std::string();
    });
  }
}

TEST_F(SetUpServiceTest, ALoggingFailureEndsTheSetUpBeforeTheEndpoints) {
  logging::testing::ExpectInChild([] {
    config::ServiceConf conf = Settings();
    conf.Log.Mode = "file";
    conf.Log.Path = "";
    conf.Prometheus = {"127.0.0.1", 0, "/metrics"};
    const Error error = SetUpService(conf);
    if (error.Text() != "log path must be set") return "unexpected error: " + error.Text();
    if (CollectionEnabled()) return std::string("the metrics endpoint was started");
    return std::string();
  });
}

TEST_F(SetUpServiceTest, VolumeLogsLieUnderTheServiceNameTakenFromName) {
  logging::testing::ExpectInChild([] {
    testing_support::TempDir dir("setup");
    config::ServiceConf conf = Settings();
    conf.Log.Mode = "volume";
    conf.Log.Path = dir.path();
    if (Error error = SetUpService(conf)) return error.Text();
    const auto files =
        std::filesystem::path(dir.path()) / "action.rpc" / logging::logx::HostName() / "access.log";
    logging::logx::Close();
    if (!std::filesystem::exists(files)) return "no " + files.string();
    return std::string();
  });
}

TEST_F(SetUpServiceTest, DeploymentModesWithoutAlerts) {
  for (const char* mode : {"dev", "test", "rt", "pre", "pro"}) {
    SCOPED_TRACE(mode);
    logging::testing::ExpectInChild([mode] {
      config::ServiceConf conf = Settings();
      conf.Mode = mode;
      if (Error error = SetUpService(conf)) return error.Text();
      auto sink = logging::testing::Collect();
      Alert("breaker is open");
      const bool alerted = !Contents(sink, Kind::kAlert).empty();
      if (alerted != (std::string(mode) == "pro")) return std::string("alert line came or not");
      return std::string();
    });
  }
}

}  // namespace
}  // namespace framework::telemetry
