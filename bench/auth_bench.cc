// What caller authentication costs a call once the application's token is cached: one check of
// the authenticator (metadata lookup, token cache hit, constant-time comparison), from 1 and 2
// threads sharing the authenticator, against a private redis-server that only the first check
// of the run reaches.
//
//   bench_auth [Google Benchmark flags, e.g. --benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/rpcserver/authenticator.h"
#include "testing/redis.h"

namespace {

using framework::CallContext;
using framework::rpcserver::Authenticator;

Authenticator* WarmAuthenticator() {
  static Authenticator* const auth = [] {
    auto redis = testing_support::SharedRedisServer();
    if (!redis.ok() ||
        !redis.value()->Cli({"HSET", "bench:callers", "bench", "bench-token"}).ok()) {
      std::fprintf(stderr, "cannot start redis-server: %s\n", redis.error().Text().c_str());
      std::exit(1);
    }
    framework::config::RedisConf conf;
    conf.Host = redis.value()->Address();
    conf.Type = "node";
    conf.NonBlock = false;
    conf.PingTimeout = std::chrono::seconds(5);
    conf.Key = "bench:callers";
    auto made = Authenticator::New(conf, false, {});
    if (!made.ok()) {
      std::fprintf(stderr, "%s\n", made.error().Text().c_str());
      std::exit(1);
    }
    return made.value().release();
  }();
  return auth;
}

void BM_CheckWithWarmCache(benchmark::State& state) {
  Authenticator& auth = *WarmAuthenticator();
  const CallContext ctx =
      CallContext::ForCall("/action.Action/Ping", "127.0.0.1:1",
                           {{"app", "bench"}, {"token", "bench-token"}}, std::nullopt);
  if (auth.Check(ctx)) state.SkipWithError("the check refused the caller");
  for (auto _ : state) benchmark::DoNotOptimize(auth.Check(ctx));
}
BENCHMARK(BM_CheckWithWarmCache)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
