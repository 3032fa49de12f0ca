#include "tests/fault_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "api/proto/action.pb.h"
#include "grpc/health/v1/health.pb.h"
#include "testing/rpc_fixture.h"

namespace service_test {

grpc::Status AddEntry(const std::shared_ptr<grpc::Channel>& channel, const std::string& name,
                      std::chrono::milliseconds deadline) {
  action::AddActionLogRequest request;
  request.set_id(name);
  request.set_subjectid("fault");
  request.set_objectid("ledger");
  request.set_ip("10.0.0.9");
  request.set_data(name);
  action::AddActionLogResponse response;
  return testing_support::CallUnary(channel, "/action.Action/AddActionLog", request, &response,
                                    deadline);
}

grpc::Status UpdateEntry(const std::shared_ptr<grpc::Channel>& channel, const std::string& id,
                         const std::string& name) {
  action::UpdateActionLogRequest request;
  request.set_id(id);
  request.set_subjectid("fault");
  request.set_subjectname(name);
  request.set_objectid("ledger");
  action::UpdateActionLogResponse response;
  return testing_support::CallUnary(channel, "/action.Action/UpdateActionLog", request, &response,
                                    std::chrono::seconds(10));
}

grpc::Status PingService(const std::shared_ptr<grpc::Channel>& channel, const std::string&) {
  action::Response response;
  return testing_support::CallUnary(channel, "/action.Action/Ping", action::Request(), &response,
                                    std::chrono::seconds(5));
}

grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string&) {
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = testing_support::CallUnary(channel, "/grpc.health.v1.Health/Check",
                                                   grpc::health::v1::HealthCheckRequest(),
                                                   &response, std::chrono::seconds(5));
  if (status.ok() && response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return {grpc::StatusCode::FAILED_PRECONDITION, "not serving"};
  }
  return status;
}

void ExpectAnsweredWithin(const std::vector<CallOutcome>& outcomes,
                          std::chrono::milliseconds bound) {
  auto slowest = std::max_element(outcomes.begin(), outcomes.end(),
                                  [](const auto& a, const auto& b) { return a.took < b.took; });
  if (slowest == outcomes.end()) return;
  EXPECT_LE(slowest->took.count(), bound.count())
      << slowest->name << " was answered after " << slowest->took.count()
      << " ms: " << slowest->message;
}

namespace {

// `text` with every `from` replaced by `to`.
std::string ReplacedEverywhere(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::unique_ptr<Process> FaultTest::StartFaultService(int storage, const std::string& data_source,
                                                      const std::string& remote_url,
                                                      const std::string& more_config) {
  edit_config_ = [=](std::string config) {
    config = ReplacedEverywhere(config, "DatabaseStorageType: 0",
                                "DatabaseStorageType: " + std::to_string(storage));
    config = ReplacedEverywhere(config, "action:action@tcp(127.0.0.1:1)/actionlog", data_source);
    return ReplacedEverywhere(config, "http://127.0.0.1:1/", remote_url + "/");
  };
  // The shedder weighs the CPU use of the whole control group, which other work on a test machine
  // fills at times: a fault run leaves it out, so that what it sees is the fault's doing.
  return StartService("pro", "CpuThreshold: 0\n" + more_config);
}

}  // namespace service_test
