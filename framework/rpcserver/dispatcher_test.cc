#include "framework/rpcserver/dispatcher.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testing_support::CallUnary;
using testing_support::InProcessServer;

// What the handlers saw, for the test to inspect after the call.
struct Observed {
  std::mutex mu;
  std::vector<std::string> events;
  std::string thread_name;
  std::string method;
  std::string peer;
  std::vector<std::string> app;
  std::optional<std::chrono::steady_clock::duration> remaining;
  CancelReason ended_with = CancelReason::kNone;

  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(event));
  }
};

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

HealthCheckResponse Serving() {
  HealthCheckResponse response;
  response.set_status(HealthCheckResponse::SERVING);
  return response;
}

// A test service under the health service's name, so the generated client stubs reach it.
// The requested service name picks the behaviour.
ServiceDesc TestService(Observed& seen) {
  ServiceDesc service;
  service.service_name = "grpc.health.v1.Health";
  service.file_name = "grpc/health/v1/health.proto";
  service.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
      "Check",
      [&seen](CallContext& ctx, const HealthCheckRequest& request) -> Result<HealthCheckResponse> {
        seen.Add("handler " + request.service());
        seen.thread_name = CurrentThreadName();
        seen.method = ctx.Method();
        seen.peer = ctx.Peer();
        seen.app = ctx.MetadataValues("app");
        seen.remaining = ctx.Remaining();
        const std::string& what = request.service();
        if (what == "coded") return Error::WithCode(grpc::StatusCode::NOT_FOUND, "unknown service");
        if (what == "plain") return Error::New("plain failure");
        if (what == "throw") throw std::runtime_error("boom");
        if (what == "wait") {
          seen.ended_with = ctx.WaitFor(std::chrono::seconds(20));
          return Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, "context ended");
        }
        return Serving();
      }));
  service.methods.push_back(StreamMethod(
      "Watch",
      [&seen](CallContext&, ServerStream& stream) -> Error {
        HealthCheckRequest request;
        if (Error error = stream.Recv(request)) return error;
        seen.Add("watch " + request.service());
        for (int i = 0; i < 3; ++i) {
          if (Error error = stream.Send(Serving())) return error;
        }
        return {};
      },
      /*client_streaming=*/false, /*server_streaming=*/true));
  return service;
}

UnaryInterceptor Recording(Observed& seen, std::string name) {
  return [&seen, name](CallContext& ctx, const Message& request, const UnaryServerInfo& info,
                       const UnaryHandler& next) {
    seen.Add(name + " in " + info.full_method);
    UnaryResult result = next(ctx, request);
    seen.Add(name + " out " + (result.ok() ? "ok" : result.error().Text()));
    return result;
  };
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : server_([this](Dispatcher& dispatcher) {
          dispatcher.SetUnaryChain({Recording(seen_, "outer"), Recording(seen_, "inner")});
          dispatcher.SetStreamChain(
              {[this](CallContext& ctx, ServerStream& stream, const StreamServerInfo& info,
                      const StreamHandler& next) {
                seen_.Add("stream " + info.full_method + (info.server_streaming ? " server" : "") +
                          (info.client_streaming ? " client" : ""));
                return next(ctx, stream);
              }});
          return dispatcher.Register(TestService(seen_));
        }) {}

  grpc::Status Check(const std::string& service, HealthCheckResponse* response,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HealthCheckRequest request;
    request.set_service(service);
    return CallUnary(server_.NewChannel(), "/grpc.health.v1.Health/Check", request, response,
                     timeout);
  }

  Observed seen_;
  InProcessServer server_;
};

TEST_F(DispatcherTest, UnaryCallRunsTheChainOutsideInOnAWorker) {
  ASSERT_NE(server_.Port(), 0) << server_.StartError().Text();
  HealthCheckResponse response;
  grpc::Status status = Check("", &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(seen_.events, (std::vector<std::string>{
                              "outer in /grpc.health.v1.Health/Check",
                              "inner in /grpc.health.v1.Health/Check",
                              "handler ",
                              "inner out ok",
                              "outer out ok",
                          }));
  EXPECT_EQ(seen_.thread_name, "rpc-worker");
  EXPECT_EQ(seen_.method, "/grpc.health.v1.Health/Check");
  EXPECT_EQ(seen_.peer.rfind("ipv4:127.0.0.1:", 0), 0u) << seen_.peer;
}

TEST_F(DispatcherTest, ErrorsBecomeStatuses) {
  struct Case {
    std::string what;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"coded", grpc::StatusCode::NOT_FOUND, "unknown service"},
      {"plain", grpc::StatusCode::UNKNOWN, "plain failure"},
      {"throw", grpc::StatusCode::INTERNAL, "panic: boom"},
  };
  for (const auto& c : cases) {
    HealthCheckResponse response;
    grpc::Status status = Check(c.what, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.what;
    EXPECT_EQ(status.error_message(), c.message) << c.what;
  }
  HealthCheckResponse response;
  EXPECT_TRUE(Check("", &response).ok()) << "the server survives a throwing handler";
}

TEST_F(DispatcherTest, CallerMetadataAndDeadlineReachTheHandler) {
  grpc::health::v1::Health::Stub stub(server_.NewChannel());
  grpc::ClientContext context;
  context.AddMetadata("app", "billing");
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  HealthCheckRequest request;
  HealthCheckResponse response;
  ASSERT_TRUE(stub.Check(&context, request, &response).ok());
  EXPECT_EQ(seen_.app, std::vector<std::string>{"billing"});
  ASSERT_TRUE(seen_.remaining.has_value());
  EXPECT_GT(*seen_.remaining, std::chrono::seconds(0));
  EXPECT_LE(*seen_.remaining, std::chrono::seconds(30));
}

TEST_F(DispatcherTest, CallerDeadlineEndsTheHandlersContext) {
  HealthCheckResponse response;
  grpc::Status status = Check("wait", &response, std::chrono::milliseconds(100));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The handler's wait ends through the context, long before its own 20 s bound.
  auto handler_returned = [this] {
    std::lock_guard<std::mutex> lock(seen_.mu);
    return seen_.events.size() == 5;  // in, in, handler, out, out
  };
  for (int i = 0; i < 2000 && !handler_returned(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(handler_returned());
  EXPECT_NE(seen_.ended_with, CancelReason::kNone);
}

TEST_F(DispatcherTest, UnknownMethodsAndServicesAreUnimplemented) {
  struct Case {
    std::string method;
    std::string message;
  };
  const Case cases[] = {
      {"/grpc.health.v1.Health/Nope", "unknown method Nope for service grpc.health.v1.Health"},
      {"/action.Action/Ping", "unknown service action.Action"},
  };
  for (const auto& c : cases) {
    HealthCheckRequest request;
    HealthCheckResponse response;
    grpc::Status status = CallUnary(server_.NewChannel(), c.method, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.method;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(DispatcherTest, ServerStreamRunsTheStreamChain) {
  grpc::health::v1::Health::Stub stub(server_.NewChannel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  HealthCheckRequest request;
  request.set_service("x");
  auto reader = stub.Watch(&context, request);
  HealthCheckResponse response;
  int received = 0;
  while (reader->Read(&response)) ++received;
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(received, 3);
  EXPECT_EQ(seen_.events, (std::vector<std::string>{
                              "stream /grpc.health.v1.Health/Watch server",
                              "watch x",
                          }));
}

TEST(UnknownMethodStatusTest, MalformedNames) {
  EXPECT_EQ(UnknownMethodStatus("nonsense", {}).error_message(),
            "malformed method name: \"nonsense\"");
  EXPECT_EQ(ToStatus(Error()).error_code(), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace framework::rpcserver
