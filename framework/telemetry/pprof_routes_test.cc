#include "framework/telemetry/pprof_routes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "framework/telemetry/dev_server.h"
#include "framework/telemetry/health.h"
#include "framework/telemetry/test_http.h"

namespace framework::telemetry {
namespace {

using testing::DevServer;
using testing::Served;

TEST(ProfilingRoutesTest, EachPathAnswersWhatItSays) {
  HealthProbes probes;
  OpsBoard board;
  Served served(DevServerRoutes(DevServer(false, true), probes, board));
  auto index = served.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("profile?seconds=N"), std::string::npos);

  auto cmdline = served.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("framework_telemetry_profiling_test"), std::string::npos);

  auto heap = served.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->body.rfind("heap profile:", 0), 0u) << heap->body;

  auto threads = served.Get("/debug/pprof/threadcreate");
  ASSERT_TRUE(threads);
  ASSERT_GE(threads->body.size(), 2u);
  EXPECT_EQ(threads->body.substr(0, 2), "\x1f\x8b");  // gzip

  auto stacks = served.Get("/debug/pprof/stacks");
  ASSERT_TRUE(stacks);
  EXPECT_NE(stacks->body.find("test-http"), std::string::npos);

  auto unknown = served.Get("/debug/pprof/goroutines");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto symbols = served.Get("/debug/pprof/symbol");
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->body, "num_symbols: 1\n");
  const auto address = reinterpret_cast<uintptr_t>(&AddProfilingRoutes);
  const std::string query = fmt::format("{:#x}", address);
  for (int post = 0; post < 2; ++post) {
    auto named = post == 1 ? served.Post("/debug/pprof/symbol", query)
                           : served.Get("/debug/pprof/symbol?" + query + "+0x1");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->body,
              query + " framework::telemetry::AddProfilingRoutes(framework::telemetry::Routes&)\n");
  }

  for (const char* bad : {"/debug/pprof/profile?seconds=0", "/debug/pprof/trace?seconds=x"}) {
    auto refused = served.Get(bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
}

TEST(ProfilingRoutesTest, CpuProfileAndTraceOverOneSecond) {
  HealthProbes probes;
  OpsBoard board;
  Served served(DevServerRoutes(DevServer(false, true), probes, board));
  auto profile = served.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200) << profile->body;
  // gperftools' header: five machine words 0, 3, 0, the sampling period, 0.
  ASSERT_GE(profile->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, profile->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);

  auto trace = served.Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->status, 200) << trace->body;
  EXPECT_EQ(trace->body.rfind('[', 0), 0u);
}

#if ACTION_WITH_TCMALLOC
TEST(ProfilingRoutesTest, HeapProfileHoldsSamplesOfLiveObjects) {
  HealthProbes probes;
  OpsBoard board;
  Served served(DevServerRoutes(DevServer(false, true), probes, board));
  // Well past the 16 MiB within which a thread that was not sampling takes its first sample.
  std::vector<std::unique_ptr<char[]>> live;
  for (int i = 0; i < 16384; ++i) {
    live.push_back(std::make_unique<char[]>(4096));
    std::memset(live.back().get(), 1, 4096);
  }
  auto heap = served.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  long objects = 0;
  ASSERT_EQ(std::sscanf(heap->body.c_str(), "heap profile: %ld:", &objects), 1) << heap->body;
  EXPECT_GT(objects, 0) << heap->body.substr(0, 200);
}
#endif

}  // namespace
}  // namespace framework::telemetry
