#include "framework/rpcserver/host.h"

#include <gtest/gtest.h>

namespace framework::rpcserver {
namespace {

TEST(ServerHostTest, EachSwitchTakesItsInterceptorOut) {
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
