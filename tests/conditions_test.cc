// GetActionsByConditions as callers and operators meet it: the condition text handed to the
// collector on the fixed submit endpoint (127.0.0.1:8200), its reply on standard output, an empty
// answer. The port is fixed, so these tests run in a network namespace of their own, where
// 127.0.0.1:8200 is theirs alone; without the right to make one (root or CAP_SYS_ADMIN) they are
// skipped.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/proto/action.pb.h"
#include "testing/http_peer.h"
#include "testing/rpc_fixture.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using testing_support::HttpPeer;

constexpr int kSubmitPort = 8200;

// Moves this thread, and every thread and process it starts later, into a new network namespace
// with its loopback interface up. Gives why it could not.
std::string EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      error = std::string("bringing lo up: ") + std::strerror(errno);
    }
  }
  close(fd);
  return error;
}

// The lines of standard output that are not log lines: what the program writes there itself.
std::vector<std::string> PlainLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"@timestamp\"", 0) != 0) lines.push_back(line);
  }
  return lines;
}

class ConditionsTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() { no_namespace_ = EnterOwnNetwork(); }

  void SetUp() override {
    if (!no_namespace_.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own, so that port 8200 is free: "
                   << no_namespace_;
    }
  }

  std::unique_ptr<testing_support::Process> Start(int storage) {
    edit_config_ = [storage](std::string config) {
      const std::string from = "DatabaseStorageType: 0";
      config.replace(config.find(from), from.size(),
                     "DatabaseStorageType: " + std::to_string(storage));
      return config;
    };
    return StartService("pro");
  }

  grpc::Status Submit(const std::string& conditions) {
    action::GetActionsByConditionsRequest request;
    request.set_conditions(conditions);
    action::GetActionsByConditionsResponse response;
    grpc::Status status = testing_support::CallUnary(
        Channel(), "/action.Action/GetActionsByConditions", request, &response);
    EXPECT_EQ(response.ByteSizeLong(), 0u) << "nothing of the reply reaches the caller";
    return status;
  }

  // Stops the program and gives what it wrote to standard output itself.
  static std::vector<std::string> Stop(testing_support::Process& process) {
    process.Signal(SIGTERM);
    process.Wait(service_test::kStartTimeout);
    return PlainLines(process.Stdout());
  }

  static inline std::string no_namespace_;
};

TEST_F(ConditionsTest, TheTextGoesToTheCollectorInEveryStorageMode) {
  HttpPeer collector(kSubmitPort);
  ASSERT_EQ(collector.Port(), kSubmitPort);
  collector.SetAnswer({404, R"({"n":1000000,"b":[1,{"c":null}],"a":"<x>","e":{}})"});
  for (int storage : {0, 1, 2}) {
    auto process = Start(storage);
    ASSERT_NE(process, nullptr);
    const std::string conditions = "ip = '10.0.0.1' <not json>";
    grpc::Status status = Submit(conditions);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Stop(*process),
              (std::vector<std::string>{"Starting rpc server at " + address_ + "...",
                                        "map[a:<x> b:[1 map[c:<nil>]] e:map[] n:1e+06]"}));
    const auto got = collector.Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().head,
              "POST /varlo-log-service/log-report/submitLog HTTP/1.1\r\n"
              "Host: 127.0.0.1:8200\r\nAccept: */*\r\nX-Source-Ip: 127.0.0.1\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(conditions.size()));
    EXPECT_EQ(got.back().body, conditions);
  }
}

TEST_F(ConditionsTest, FailuresReachTheCallerAndStandardOutput) {
  struct Case {
    std::optional<std::string> reply;  // none: nobody listens on the port
    grpc::StatusCode code;
    std::string begins;  // the error's text
    bool printed;        // the error's text is also written to standard output
  };
  const Case cases[] = {
      {"[]", grpc::StatusCode::INTERNAL, "panic: ", false},
      {"<html>Bad Gateway</html>", grpc::StatusCode::UNKNOWN,
       "the remote log service's reply is not JSON: ", false},
      {std::nullopt, grpc::StatusCode::UNKNOWN,
       "POST http://127.0.0.1:8200/varlo-log-service/log-report/submitLog: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begins);
    std::optional<HttpPeer> collector;
    if (c.reply) {
      collector.emplace(kSubmitPort);
      collector->SetAnswer({200, *c.reply});
    }
    auto process = Start(1);
    ASSERT_NE(process, nullptr);
    grpc::Status status = Submit("{}");
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message().rfind(c.begins, 0), 0u) << status.error_message();
    std::vector<std::string> expected{"Starting rpc server at " + address_ + "..."};
    if (c.printed) expected.push_back(status.error_message());
    EXPECT_EQ(Stop(*process), expected);
  }
}

}  // namespace
