// The operations page, its state and the metrics of the built program as an operator meets them,
// with a real MariaDB, a real Redis and a recording remote log service behind it; and the
// deployment files (alert rules, dashboard) held against what the program really exports.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "testing/action_table.h"
#include "testing/files.h"
#include "testing/http_peer.h"
#include "testing/mariadb.h"
#include "testing/process.h"
#include "testing/redis.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ReadFile;

constexpr const char* kRedisPassword = "ops-redis-secret-5b1e";
constexpr const char* kCallerToken = "ops-caller-token-9c7d";
constexpr const char* kUnreachableDatabase = "action:action@tcp(127.0.0.1:1)/actionlog";

// The exit status and output of a shell command.
std::pair<int, std::string> Shell(const std::string& command) {
  FILE* out = popen((command + " 2>&1").c_str(), "r");
  if (out == nullptr) return {-1, "cannot run " + command};
  std::string text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, got);
  const int status = pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The names of the samples of an exposition ("rpc_server_requests_duration_ms_bucket", ...).
std::set<std::string> ExposedNames(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// The service's series that `text` names: the names with the prefixes of its families. Series
// that Prometheus makes itself (up) are not the service's to export.
std::set<std::string> NamedSeries(const std::string& text) {
  static const std::regex kName(R"(\b(?:rpc_server|sql_client|process|action)_[a-z0-9_]+)");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
    names.insert(it->str());
  }
  return names;
}

class OpsServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    db_ = testing_support::ActionTableForSuite("opslog", ACTION_SOURCE_DIR "/model/action.sql");
  }
  static void TearDownTestSuite() { delete db_; }

  std::string Get(const std::string& path) {
    httplib::Client client("127.0.0.1", dev_port_);
    client.set_read_timeout(10, 0);
    auto answer = client.Get(path.c_str());
    EXPECT_TRUE(answer) << path;
    if (!answer) return "";
    EXPECT_EQ(answer->status, 200) << path;
    return answer->body;
  }

  static testing_support::MariaDb* db_;
  int dev_port_ = 0;
};

testing_support::MariaDb* OpsServiceTest::db_ = nullptr;

TEST_F(OpsServiceTest, TheStateShowsEveryPartOfTheServiceAndNoSecret) {
  ASSERT_NE(db_, nullptr);
  auto redis = testing_support::SharedRedisServer({.password = kRedisPassword});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  ASSERT_TRUE(redis.value()->Cli({"HSET", "callers", "ops", kCallerToken}).ok());
  // The remote log service answers at once, but for the entry "slow".
  testing_support::HttpPeer remote;
  remote.SetResponder([](const testing_support::HttpPeer::Received& received) {
    testing_support::HttpPeer::Answer answer{200, R"({"code":200,"msg":"ok","data":true})"};
    if (received.body.find("slow") != std::string::npos) answer.delay = milliseconds(300);
    return answer;
  });
  dev_port_ = testing_support::FreeLoopbackPort();
  ASSERT_NE(dev_port_, 0);
  const std::string data_source = db_->DataSource();
  edit_config_ = [&](std::string config) {
    config.replace(config.find(kUnreachableDatabase), std::string(kUnreachableDatabase).size(),
                   data_source);
    config.replace(config.find("DatabaseStorageType: 0"), 22, "DatabaseStorageType: 2");
    for (const char* path : {"/add", "/query", "/update"}) {
      const std::string url = std::string("http://127.0.0.1:1") + path;
      config.replace(config.find(url), url.size(), remote.Url() + path);
    }
    return config;
  };
  auto process = StartService(
      "pro", "Log:\n  Mode: file\n  Path: " + dir_ + "/logs\n" + "CpuThreshold: 900\n" +
                 "Middlewares:\n  StatConf:\n    SlowThreshold: 200ms\n" +
                 "Auth: true\nRedis:\n  Host: " + redis.value()->Address() +
                 "\n  Type: node\n  Pass: " + kRedisPassword + "\n  Key: callers\n" +
                 "DevServer:\n  Enabled: true\n  Host: 127.0.0.1\n  Port: " +
                 std::to_string(dev_port_) + "\n");
  ASSERT_NE(process, nullptr);

  auto stub = action::Action::NewStub(Channel());
  const auto caller = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    context.AddMetadata("app", "ops");
    context.AddMetadata("token", kCallerToken);
  };
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext context;
    caller(context);
    action::Response response;
    ASSERT_TRUE(stub->Ping(&context, action::Request(), &response).ok());
  }
  for (const char* data : {"fast one", "slow one", "fast two"}) {
    grpc::ClientContext context;
    caller(context);
    action::AddActionLogRequest request;
    request.set_id(std::string("id-") + data);
    request.set_ip("10.0.0.1");
    request.set_data(data);
    action::AddActionLogResponse response;
    grpc::Status status = stub->AddActionLog(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  {
    grpc::ClientContext context;  // no token: refused, and counted by its code
    action::Response response;
    EXPECT_EQ(stub->Ping(&context, action::Request(), &response).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
  }

  // A second counts in the rates once it has ended.
  nlohmann::json state;
  const auto method = [&](const std::string& name) -> nlohmann::json {
    for (const auto& entry : state["methods"]) {
      if (entry["method"] == name) return entry;
    }
    return nullptr;
  };
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        state = nlohmann::json::parse(Get("/ops/state"), nullptr, false);
        const nlohmann::json ping = method("/action.Action/Ping");
        return ping.is_object() && ping["calls_per_second"].get<double>() > 0;
      },
      seconds(10)))
      << state.dump(2);

  const nlohmann::json ping = method("/action.Action/Ping");
  EXPECT_EQ(ping["calls_last_minute"], 21);
  EXPECT_EQ(ping["errors_by_code"], nlohmann::json({{"Unauthenticated", 1}}));
  EXPECT_EQ(ping["breaker"]["state"], "closed");
  EXPECT_EQ(ping["breaker"]["refusals"], 0);
  const nlohmann::json add = method("/action.Action/AddActionLog");
  ASSERT_TRUE(add.is_object()) << state.dump(2);
  EXPECT_EQ(add["calls_last_minute"], 3);
  EXPECT_GE(add["p99_ms"].get<double>(), 300);

  ASSERT_EQ(state["slow_calls"].size(), 1u) << state.dump(2);
  EXPECT_EQ(state["slow_calls"][0]["method"], "/action.Action/AddActionLog");
  EXPECT_GE(state["slow_calls"][0]["duration_ms"].get<double>(), 300);
  // The default settings trace every call.
  EXPECT_EQ(state["slow_calls"][0]["trace_id"].get<std::string>().size(), 32u);

  const nlohmann::json& server = state["server"];
  EXPECT_EQ(server["handlers"]["bound"], 2048) << server.dump(2);
  EXPECT_EQ(server["handlers"]["in_use"], 0);
  EXPECT_EQ(server["shedder"]["threshold"], 900);
  EXPECT_EQ(server["shedder"]["drops"], 0);
  EXPECT_EQ(server["redis"]["state"], "up");
  EXPECT_GE(server["redis"]["commands"].get<int>(), 1);
  ASSERT_EQ(server["sql_pools"].size(), 1u);
  EXPECT_EQ(server["sql_pools"][0]["where"],
            "127.0.0.1:" + std::to_string(db_->Port()) + "/opslog");
  EXPECT_GE(server["sql_pools"][0]["open"].get<int>(), 1);
  EXPECT_EQ(server["sql_pools"][0]["waiting"], 0);
  EXPECT_EQ(server["remote_exchanges"]["in_flight"], 0);
  EXPECT_GT(server["remote_exchanges"]["bound"].get<int>(), 0);
  EXPECT_TRUE(server.contains("cpu"));
  EXPECT_EQ(server["trace_export"]["dropped"], 0);

  // Whoever reaches the endpoint reads none of the secrets of the configuration or the calls.
  const std::string db_password = data_source.substr(
      data_source.find(':') + 1, data_source.find('@') - data_source.find(':') - 1);
  ASSERT_GE(db_password.size(), 8u) << data_source;
  for (const char* path : {"/ops/state", "/ops", "/metrics", "/"}) {
    const std::string body = Get(path);
    for (const std::string& secret :
         {db_password, std::string(kRedisPassword), std::string(kCallerToken)}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << path << " shows " << secret;
    }
  }

  // Every series the alert rules' and the dashboard's queries name is one the program exports.
  const std::set<std::string> exported = ExposedNames(Get("/metrics"));
  std::string rules;
  std::istringstream rule_lines(ReadFile(ACTION_SOURCE_DIR "/deploy/prometheus/alerts.yml"));
  for (std::string line; std::getline(rule_lines, line);) {
    if (line.find_first_not_of(' ') != std::string::npos &&
        line[line.find_first_not_of(' ')] == '#')
      continue;  // a comment may name a series in passing
    rules += line + "\n";
  }
  const nlohmann::json panels = nlohmann::json::parse(
      ReadFile(ACTION_SOURCE_DIR "/deploy/grafana/action-dashboard.json"))["panels"];
  std::string dashboard;
  for (const auto& panel : panels) {
    if (!panel.contains("targets")) continue;
    for (const auto& target : panel["targets"])
      dashboard += target["expr"].get<std::string>() + "\n";
  }
  for (const auto& [file, text] : {std::pair{"alerts.yml", rules}, {"dashboard", dashboard}}) {
    const std::set<std::string> named = NamedSeries(text);
    EXPECT_GE(named.size(), 8u) << file;
    for (const std::string& series : named) {
      EXPECT_EQ(exported.count(series), 1u) << file << " names " << series << ", not exported";
    }
  }
  for (const char* series : {"rpc_server_breaker_drops_total", "rpc_server_shedder_drops_total",
                             "sql_client_pool_waiting", "action_remote_exchanges_in_flight"}) {
    EXPECT_EQ(NamedSeries(rules + dashboard).count(series), 1u) << series;
  }
}

// promtool reads the rules, and the dashboard's queries as recording rules of their own (the
// panel's variables given values), so that a query it cannot parse fails here.
TEST(DeployFilesTest, PromtoolAcceptsTheRulesAndTheDashboardQueries) {
  if (Shell("command -v promtool").first != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps.sh "
                    "installs it)";
  }
  auto [status, out] =
      Shell("promtool check rules " ACTION_SOURCE_DIR "/deploy/prometheus/alerts.yml");
  EXPECT_EQ(status, 0) << out;

  const nlohmann::json dashboard =
      nlohmann::json::parse(ReadFile(ACTION_SOURCE_DIR "/deploy/grafana/action-dashboard.json"));
  bool has_datasource_variable = false;
  for (const auto& variable : dashboard["templating"]["list"]) {
    if (variable["type"] == "datasource" && variable["query"] == "prometheus") {
      has_datasource_variable = true;
    }
  }
  EXPECT_TRUE(has_datasource_variable);
  std::string recording = "groups:\n  - name: dashboard\n    rules:\n";
  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    if (panel["type"] == "row") continue;
    EXPECT_EQ(panel["datasource"]["uid"], "${datasource}") << panel["title"];
    for (const auto& target : panel["targets"]) {
      std::string expr = target["expr"];
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "5m");
      expr = std::regex_replace(expr, std::regex(R"(\$instance)"), ".*");
      recording += "      - record: dashboard:query_" + std::to_string(++queries) + "\n";
      recording += "        expr: " + nlohmann::json(expr).dump() + "\n";
    }
  }
  EXPECT_GE(queries, 15);
  testing_support::TempDir dir("dashboard-rules");
  std::tie(status, out) = Shell("promtool check rules " + dir.Write("dashboard.yml", recording));
  EXPECT_EQ(status, 0) << out << recording;
}

}  // namespace
