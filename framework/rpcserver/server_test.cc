// The server's stop: unary calls in progress finish before what is left is ended, and a stop
// asked for before the server is built ends it as soon as it is.
#include "framework/rpcserver/server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

// What the handlers did, in order, and a gate that holds the unary handler until it opens.
struct Events {
  // Guards seen, which handler threads write and the test thread reads.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::promise<void> gate;
  // Made from gate, so it must stay declared after it. The future is shared so that several
  // handler calls could wait on the one gate.
  std::shared_future<void> gate_opened = gate.get_future().share();

  void Add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(std::move(event));
    }
    // Notified after the lock is released, so that a woken waiter does not block on it at once.
    changed.notify_all();
  }
  // Searches the whole list, so an event added before the call counts immediately. Returns false
  // if the event has not been seen when the wait runs out.
  bool Await(const std::string& event, std::chrono::milliseconds wait = 1min) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(
        lock, wait, [&] { return std::find(seen.begin(), seen.end(), event) != seen.end(); });
  }
};

// Under the health service's name, so that the generated stubs reach it.
RpcServer::Registration HeldCalls(Events& events) {
  // The handlers keep a reference to events, so it must outlive the server; the tests declare it
  // first for that reason.
  return [&events](Dispatcher& dispatcher) {
    ServiceDesc service;
    service.service_name = "grpc.health.v1.Health";
    service.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
        "Check", [&events](CallContext&, const HealthCheckRequest&) -> Result<HealthCheckResponse> {
          events.Add("check held");
          // Bounded, so a gate that never opens holds the handler for a minute at most.
          events.gate_opened.wait_for(1min);
          events.Add("check returns");
          return HealthCheckResponse();
        }));
    service.methods.push_back(StreamMethod(
        "Watch",
        [&events](CallContext& ctx, ServerStream& stream) -> Error {
          HealthCheckRequest request;
          if (Error error = stream.Recv(request)) return error;
          events.Add("watch open");
          // Holds the stream open for up to a minute, so that it is still running when the stop
          // begins.
          ctx.WaitFor(1min);
          events.Add("watch ended");
          return ctx.Err();
        },
        /*client_streaming=*/false, /*server_streaming=*/true));
    return dispatcher.Register(std::move(service));
  };
}

TEST(ServerStopTest, UnaryCallsInProgressFinishThenStreamsAreEnded) {
  Events events;
  RpcServer server("127.0.0.1:0", HeldCalls(events));
  std::promise<Error> started;
  // Start() blocks while serving, so it runs on its own thread and hands its result back through
  // the promise.
  std::thread serving([&] { started.set_value(server.Start()); });
  // Polls for about 30 seconds at most, 15,000 rounds of 2 ms. Start() stores the port and the
  // server under one lock, so a Shutdown() after this finds a server to stop.
  for (int i = 0; i < 15'000 && server.Port() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_NE(server.Port(), 0);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.Port()),
                                     grpc::InsecureChannelCredentials());

  grpc::health::v1::Health::Stub stub(channel);
  grpc::ClientContext watch_context;
  watch_context.set_deadline(std::chrono::system_clock::now() + 1min);
  auto watch = stub.Watch(&watch_context, HealthCheckRequest());
  // Waiting for each handler in turn fixes the order of the first two events and makes sure both
  // calls are in progress before the stop.
  ASSERT_TRUE(events.Await("watch open"));
  auto check = std::async(std::launch::async, [&] {
    HealthCheckResponse response;
    return testing_support::CallUnary(channel, "/grpc.health.v1.Health/Check", HealthCheckRequest(),
                                      &response);
  });
  ASSERT_TRUE(events.Await("check held"));

  // Two callers at once: whichever comes second returns only once the stop is complete.
  std::thread first([&] { server.Shutdown(1min); });
  std::thread second([&] { server.Shutdown(1min); });
  // The gate is still closed, so the stop is waiting for the unary call; 300 ms gives a stream
  // cancelled too early time to show itself.
  EXPECT_FALSE(events.Await("watch ended", 300ms)) << "the stream outlives the unary call";
  events.gate.set_value();
  EXPECT_TRUE(check.get().ok());
  first.join();
  second.join();

  ASSERT_TRUE(events.Await("watch ended"));
  {
    std::lock_guard<std::mutex> lock(events.mu);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"watch open", "check held", "check returns",
                                                     "watch ended"}));
  }
  HealthCheckResponse response;
  // The handler sends no message, so the read finds the end of the stream, and Finish gives the
  // failure status.
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_FALSE(watch->Finish().ok());
  serving.join();
  // An empty error: a stop that was asked for is not a failed start.
  EXPECT_FALSE(started.get_future().get());
}

TEST(ServerStopTest, AStopBeforeServingEndsTheServerOnceItIsBuilt) {
  Events events;
  RpcServer server("127.0.0.1:0", HeldCalls(events));
  // No server exists yet, so this just sets the flag and returns. Start() then builds the server,
  // stores it with its port, sees the flag and stops it without grace, which is why the call below
  // returns on this same thread.
  server.Shutdown();
  EXPECT_FALSE(server.Start());
  EXPECT_NE(server.Port(), 0) << "it listened before it stopped";
}

}  // namespace
}  // namespace framework::rpcserver
