#include "framework/rpcserver/dispatcher.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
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

// What the handlers saw, for the test to inspect after the call, and a gate that handlers can
// be held at until the test opens it.
struct Observed {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::string thread_name;
  std::string method;
  std::string peer;
  std::vector<std::string> app;
  std::optional<std::chrono::steady_clock::duration> remaining;
  CancelReason ended_with = CancelReason::kNone;
  Error ended_err;
  bool gate_open = false;

  void Add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }

  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count(events.begin(), events.end(), event);
  }

  // True once `event` has been seen `times` times; false after a minute.
  bool AwaitEvent(const std::string& event, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), [&] {
      return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= times;
    });
  }

  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mu);
      gate_open = true;
    }
    changed.notify_all();
  }

  bool PassGate() {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), [this] { return gate_open; });
  }

  void Ended(const CallContext& ctx) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ended_with = ctx.Reason();
      ended_err = ctx.Err();
    }
    Add("ended");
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
          seen.Add("waiting");
          ctx.WaitFor(std::chrono::seconds(20));
          seen.Ended(ctx);
          return Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, "context ended");
        }
        if (what == "block") {
          seen.Add("blocked");
          seen.PassGate();
          return Serving();
        }
        if (what == "early") {
          // Another thread answers, as a time limit would, while this handler runs on.
          std::thread answerer([ctx] {
            EXPECT_TRUE(ctx.AnswerEarly(
                Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded")));
            EXPECT_FALSE(ctx.AnswerEarly(Error::New("second answer")));
          });
          answerer.join();
          seen.PassGate();
          // The caller has its answer; the request and context are still this handler's.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          seen.Add("late " + request.service() + " " + ctx.Method());
          return Serving();
        }
        return Serving();
      }));
  service.methods.push_back(StreamMethod(
      "Watch",
      [&seen](CallContext& ctx, ServerStream& stream) -> Error {
        HealthCheckRequest request;
        if (Error error = stream.Recv(request)) return error;
        seen.Add("watch " + request.service());
        if (request.service() == "hold") {
          // Lives as long as its caller.
          ctx.WaitFor(std::chrono::seconds(20));
          seen.Add("watch ended");
          return ctx.Err();
        }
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

TEST_F(DispatcherTest, TheHandlersContextTellsWhyTheCallEnded) {
  struct Case {
    const char* name;
    bool caller_cancels;  // otherwise its 100 ms deadline passes
    CancelReason reason;
    const Error* err;
  };
  const Case cases[] = {
      {"deadline", false, CancelReason::kDeadlineExceeded, &ErrDeadlineExceeded()},
      {"cancel", true, CancelReason::kCancelled, &ErrCanceled()},
  };
  for (const auto& c : cases) {
    grpc::health::v1::Health::Stub stub(server_.NewChannel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         (c.caller_cancels ? std::chrono::seconds(60) : std::chrono::seconds(0)) +
                         std::chrono::milliseconds(100));
    HealthCheckRequest request;
    request.set_service("wait");
    HealthCheckResponse response;
    std::promise<grpc::Status> status;
    stub.async()->Check(&context, &request, &response,
                        [&status](grpc::Status s) { status.set_value(std::move(s)); });
    ASSERT_TRUE(seen_.AwaitEvent("waiting", 1 + (&c - cases))) << c.name;
    if (c.caller_cancels) context.TryCancel();
    ASSERT_TRUE(seen_.AwaitEvent("ended", 1 + (&c - cases))) << c.name;
    status.get_future().wait();
    std::lock_guard<std::mutex> lock(seen_.mu);
    EXPECT_EQ(seen_.ended_with, c.reason) << c.name;
    EXPECT_TRUE(seen_.ended_err.Is(*c.err)) << c.name << ": " << seen_.ended_err.Text();
  }
}

TEST_F(DispatcherTest, ABlockedHandlerLeavesTheOthersServed) {
  HealthCheckResponse blocked_response;
  auto blocked = std::async(std::launch::async, [&] { return Check("block", &blocked_response); });
  ASSERT_TRUE(seen_.AwaitEvent("blocked"));
  for (int i = 0; i < 50; ++i) {
    HealthCheckResponse response;
    grpc::Status status = Check("", &response);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
  }
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  seen_.OpenGate();
  EXPECT_TRUE(blocked.get().ok());
}

TEST_F(DispatcherTest, AnEarlyAnswerLeavesTheHandlerItsRequestAndContext) {
  HealthCheckResponse response;
  grpc::Status status = Check("early", &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "context deadline exceeded");
  seen_.OpenGate();
  ASSERT_TRUE(seen_.AwaitEvent("late early /grpc.health.v1.Health/Check"));
  EXPECT_TRUE(seen_.AwaitEvent("outer out ok")) << "the chain still returns; its result is dropped";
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

// A server whose handler threads are few, to reach the bounds.
class BoundedDispatcherTest : public ::testing::Test {
 protected:
  static ServerLimits Limits() {
    ServerLimits limits;
    limits.dispatcher.max_handler_threads = 2;
    limits.dispatcher.max_stream_threads = 2;
    limits.dispatcher.handler_wait = std::chrono::milliseconds(50);
    return limits;
  }

  grpc::Status Check(const std::string& service) {
    HealthCheckRequest request;
    request.set_service(service);
    HealthCheckResponse response;
    return CallUnary(server_.NewChannel(), "/grpc.health.v1.Health/Check", request, &response,
                     std::chrono::seconds(30));
  }

  Observed seen_;
  InProcessServer server_{
      [this](Dispatcher& dispatcher) { return dispatcher.Register(TestService(seen_)); }, Limits()};
};

// Streams live as long as their callers: they have threads of their own, so that open streams
// never take those of unary calls. Beyond either bound calls are refused until a thread frees up.
TEST_F(BoundedDispatcherTest, StreamsAndUnaryCallsAreBoundedApart) {
  grpc::health::v1::Health::Stub stub(server_.NewChannel());
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> streams;
  HealthCheckRequest hold;
  hold.set_service("hold");
  const auto open = [&] {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(stub.Watch(contexts.back().get(), hold));
  };
  open();
  open();
  ASSERT_TRUE(seen_.AwaitEvent("watch hold", 2));
  // The third stream finds both stream threads taken.
  open();
  HealthCheckResponse response;
  EXPECT_FALSE(streams[2]->Read(&response));
  const grpc::Status refused = streams[2]->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "the server is busy: all 2 stream threads are in use");

  EXPECT_TRUE(Check("").ok()) << "the open streams took a unary call's thread";
  std::vector<std::thread> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.emplace_back([this] { EXPECT_TRUE(Check("block").ok()); });
  }
  ASSERT_TRUE(seen_.AwaitEvent("blocked", 2));
  const grpc::Status busy = Check("");
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(busy.error_message(), "the server is busy: all 2 handler threads are in use");
  seen_.OpenGate();
  for (auto& call : blocked) call.join();

  // The callers leave; their cancellations still reach the handlers.
  for (int i = 0; i < 2; ++i) {
    contexts[i]->TryCancel();
    EXPECT_EQ(streams[i]->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  ASSERT_TRUE(seen_.AwaitEvent("watch ended", 2));
  grpc::Status served = grpc::Status::CANCELLED;
  for (int i = 0; i < 100 && !served.ok(); ++i) {
    // The threads return to the pool a moment after their handlers end.
    served = Check("");
    if (!served.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served.ok()) << served.error_message();
}

TEST(DispatcherStopTest, StopWaitsForAHandlerThatOutlivedItsAnswer) {
  Observed seen;
  auto server = std::make_unique<InProcessServer>(
      [&seen](Dispatcher& dispatcher) { return dispatcher.Register(TestService(seen)); });
  seen.OpenGate();
  HealthCheckRequest request;
  request.set_service("early");
  HealthCheckResponse response;
  grpc::Status status =
      CallUnary(server->NewChannel(), "/grpc.health.v1.Health/Check", request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  server.reset();
  EXPECT_EQ(seen.Count("late early /grpc.health.v1.Health/Check"), 1u)
      << "the server stopped before the handler ended";
}

}  // namespace
}  // namespace framework::rpcserver
