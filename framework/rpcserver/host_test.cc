#include "framework/rpcserver/host.h"

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <atomic>
#include <thread>

#include "framework/telemetry/service_families.h"
#include "grpc/health/v1/health.pb.h"
#include "testing/process.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver {
namespace {

// The metric families the interceptors and the shedder's drops use, declared once per process as
// the program does.
void DeclareFamilies() {
  static const bool declared = (telemetry::DeclareServiceFamilies(), true);
  (void)declared;
}

TEST(ServerHostTest, EachSwitchTakesItsInterceptorOut) {
  DeclareFamilies();
  struct Case {
    const char* name;
    void (*change)(config::RpcServerConf&);
    size_t unary;
    size_t stream;
  };
  // All on: tracing, recovery, statistics, metrics, breaker, shedding, time limit; tracing,
  // recovery, breaker.
  const Case cases[] = {
      {"all on", [](config::RpcServerConf&) {}, 7, 3},
      {"Trace", [](config::RpcServerConf& c) { c.Middlewares.Trace = false; }, 6, 2},
      {"Recover", [](config::RpcServerConf& c) { c.Middlewares.Recover = false; }, 6, 2},
      {"Stat", [](config::RpcServerConf& c) { c.Middlewares.Stat = false; }, 6, 3},
      {"Prometheus", [](config::RpcServerConf& c) { c.Middlewares.Prometheus = false; }, 6, 3},
      {"Breaker", [](config::RpcServerConf& c) { c.Middlewares.Breaker = false; }, 6, 2},
      {"CpuThreshold", [](config::RpcServerConf& c) { c.CpuThreshold = 0; }, 6, 3},
      {"Timeout", [](config::RpcServerConf& c) { c.Timeout = 0; }, 6, 3},
      // Without a check at creation the Redis client does no I/O until the first call.
      {"Auth",
       [](config::RpcServerConf& c) {
         c.Auth = true;
         c.Redis = {{"127.0.0.1:1", "node", "", false, true, std::chrono::seconds(1)}, "tokens"};
       },
       8, 4},
      {"DevServer: the operations interceptor",
       [](config::RpcServerConf& c) {
         c.DevServer = {true, "127.0.0.1", 0, "/metrics", "/healthz", false, false};
       },
       8, 3},
  };
  for (const auto& c : cases) {
    config::RpcServerConf conf;
    conf.Name = "test";
    conf.ListenOn = "127.0.0.1:0";
    conf.Timeout = 2000;
    conf.CpuThreshold = 900;
    conf.Health = true;
    conf.Middlewares = {true, true, true, {}, true, true};
    c.change(conf);
    auto host = ServerHost::Create(conf, [](Dispatcher&) { return Error(); }, nullptr, {});
    ASSERT_TRUE(host.ok()) << host.error().Text();
    EXPECT_EQ(host.value()->UnaryChain().size(), c.unary) << c.name;
    EXPECT_EQ(host.value()->StreamChain().size(), c.stream) << c.name;
  }
}

// A handler that outlived its answer (the time limit answered its caller) returns through the
// interceptors after the host that made them is gone: what they use must still be there. The
// sanitized build tells when it is not.
TEST(ServerHostTest, AHandlerMayOutliveItsHost) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  DeclareFamilies();
  const int port = testing_support::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  config::RpcServerConf conf;
  conf.Name = "test";
  conf.ListenOn = "127.0.0.1:" + std::to_string(port);
  conf.Timeout = 100;
  conf.CpuThreshold = 900;
  conf.Middlewares = {true, true, true, {}, true, true};
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};
  ServiceDesc slow;
  slow.service_name = "test.Slow";
  slow.file_name = "grpc/health/v1/health.proto";
  slow.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
      "Wait", [&](CallContext&, const HealthCheckRequest&) -> Result<HealthCheckResponse> {
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        returned = true;
        return HealthCheckResponse();
      }));
  shutdown::ListenerList wrap_up;
  ServerLimits limits;
  limits.dispatcher.stop_wait = std::chrono::milliseconds(100);
  auto host = ServerHost::Create(
      conf, [&](Dispatcher& dispatcher) { return dispatcher.Register(slow); }, &wrap_up, limits);
  ASSERT_TRUE(host.ok()) << host.error().Text();
  std::thread serving([&] { EXPECT_FALSE(host.value()->Start()); });
  auto channel = grpc::CreateChannel(conf.ListenOn, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(
      channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  HealthCheckRequest request;
  HealthCheckResponse response;
  const grpc::Status status =
      testing_support::CallUnary(channel, "/test.Slow/Wait", request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();

  wrap_up.Notify();
  serving.join();
  host.value().reset();
  released = true;
  while (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The chain unwinds on the handler's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(ServerHostTest, TheSettingsAreCheckedFirst) {
  config::RpcServerConf conf;
  conf.ListenOn = "127.0.0.1:0";
  conf.Auth = true;
  auto host = ServerHost::Create(conf, [](Dispatcher&) { return Error(); }, nullptr, {});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().Text(), "empty redis host");
}

TEST(ServerHostTest, AnUnreachableRedisFailsCreationWhenChecked) {
  config::RpcServerConf conf;
  conf.ListenOn = "127.0.0.1:0";
  conf.Auth = true;
  // Port 1 on loopback: nothing listens there, so the connection is refused at once.
  conf.Redis = {{"127.0.0.1:1", "node", "", false, false, std::chrono::seconds(1)}, "tokens"};
  auto host = ServerHost::Create(conf, [](Dispatcher&) { return Error(); }, nullptr, {});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().Text(),
            "redis connect error, addr: 127.0.0.1:1: redis: connect to 127.0.0.1:1: "
            "Connection refused");
}

}  // namespace
}  // namespace framework::rpcserver
