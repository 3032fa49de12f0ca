// Trace export of the program: a real call's server span reaches a collector, continuing the
// caller's trace; a trace exporter that cannot be made is logged and the service runs on.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/proto/action.grpc.pb.h"
#include "testing/http_peer.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using std::chrono::seconds;

// Both ids are lowercase hex, 32 digits for the trace and 16 for the caller's span, so the same
// strings serve in the header sent and in the comparison with the exported JSON.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kCaller[] = "00f067aa0ba902b7";

// Makes one Ping call on a new stub and returns its status; the deadline turns a service that does
// not answer into a failed status after ten seconds instead of a hang.
grpc::Status Ping(const std::shared_ptr<grpc::Channel>& channel, bool with_trace) {
  auto stub = action::Action::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  if (with_trace) {
    // The W3C form is version-trace-parent-flags, here 00-4bf9...4736-00f0...02b7-01, where the
    // final 01 marks the caller's trace as sampled.
    context.AddMetadata("traceparent", std::string("00-") + kTrace + "-" + kCaller + "-01");
  }
  action::Request request;
  request.set_ping("hello");
  action::Response response;
  return stub->Ping(&context, request, &response);
}

TEST_F(ServiceTest, ACallsSpanReachesTheCollector) {
  testing_support::HttpPeer collector;
  // The collector has to exist first, because its URL is written into the service's configuration.
  auto process = StartService(
      "pro", "Telemetry:\n  Batcher: zipkin\n  Endpoint: " + collector.Url() + "/api/v2/spans\n");
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(Ping(Channel(), true).ok());

  // The batch goes out within the export delay.
  const auto requests = collector.WaitForRequests(1, seconds(30));
  // Fatal, since the checks below index the first request.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/v2/spans");
  const auto spans = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(spans.size(), 1u) << spans;
  const auto& span = spans[0];
  EXPECT_EQ(span["name"], "action.Action/Ping");
  EXPECT_EQ(span["kind"], "SERVER");
  EXPECT_EQ(span["traceId"], kTrace);
  // The caller's span id as parent, together with the shared trace id, shows that the span
  // continues the caller's trace.
  EXPECT_EQ(span["parentId"], kCaller);
  EXPECT_EQ(span["localEndpoint"]["serviceName"], "action.rpc");
  EXPECT_EQ(span["tags"]["rpc.service"], "action.Action");
  EXPECT_EQ(span["tags"]["rpc.method"], "Ping");
  EXPECT_EQ(span["tags"]["net.peer.ip"], "127.0.0.1");
  EXPECT_EQ(span["tags"]["rpc.grpc.status_code"], "0");
  ASSERT_EQ(span["annotations"].size(), 2u);
  EXPECT_NE(span["annotations"][0]["value"].get<std::string>().find("RECEIVED"), std::string::npos);
  EXPECT_NE(span["annotations"][1]["value"].get<std::string>().find("SENT"), std::string::npos);

  // SIGTERM is sent only after the span has arrived, so the export is seen from a running service,
  // not from a flush at exit.
  process->Signal(SIGTERM);
  EXPECT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
}

TEST_F(ServiceTest, ATraceExporterThatCannotBeMadeIsLoggedAndTheServiceRunsOn) {
  // The test does not create the "missing" directory, so opening the file in it fails with the
  // error text expected below.
  auto process = StartService(
      "pro", "Telemetry:\n  Batcher: file\n  Endpoint: " + dir_ + "/missing/spans.json\n");
  ASSERT_NE(process, nullptr);
  // An answered call, not just a started process, shows that the service works without its
  // exporter.
  ASSERT_TRUE(Ping(Channel(), false).ok());
  process->Signal(SIGTERM);
  EXPECT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
  // Read after the wait, so the log covers the whole run including the stop.
  const std::string err = process->Stderr();
  EXPECT_NE(err.find("file exporter endpoint error: open " + dir_ +
                     "/missing/spans.json: No such file or directory"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(R"("level":"error")"), std::string::npos) << err;
}

}  // namespace
