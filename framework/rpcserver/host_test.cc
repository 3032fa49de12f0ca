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

}  // namespace
}  // namespace framework::rpcserver
