#include "bench/latency_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bench {
namespace {

TEST(LatencyHistogram, EmptyReportsZero) {
  LatencyHistogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.5), 0u);
  EXPECT_EQ(h.Percentile(1.0), 0u);
}

// Values 1..n recorded once each: the q-th percentile is ceil(q*n), reported no lower than that
// and within 1/64 above it.
TEST(LatencyHistogram, PercentilesOfUniformRuns) {
  struct Case {
    std::uint64_t n;
    double q;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {100, 0.5, 50},   {100, 0.99, 99},       {100, 1.0, 100},
      {1000, 0.5, 500}, {1000, 0.99, 990},     {1000, 0.999, 999},
      {1000, 0.001, 1}, {200000, 0.5, 100000}, {200000, 0.999, 199800},
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    for (std::uint64_t v = 1; v <= c.n; ++v) h.Record(v);
    const std::uint64_t got = h.Percentile(c.q);
    EXPECT_GE(got, c.want) << "n=" << c.n << " q=" << c.q;
    EXPECT_LE(got, c.want + c.want / 64) << "n=" << c.n << " q=" << c.q;
  }
}

TEST(LatencyHistogram, EveryValueLandsInABucketThatCoversIt) {
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 129ull, 255ull, 256ull, 1000ull, 123456789ull,
                          (1ull << 40) - 1}) {
    LatencyHistogram h;
    h.Record(v);
    const std::uint64_t got = h.Percentile(1.0);
    EXPECT_GE(got, v);
    EXPECT_LE(got, v + v / 64) << v;
  }
}

TEST(LatencyHistogram, HugeValuesAreCountedInTheLastBucket) {
  LatencyHistogram h;
  h.Record(~0ull);
  EXPECT_EQ(h.Count(), 1u);
  EXPECT_EQ(h.Percentile(1.0), (1ull << 40) - 1);
}

TEST(LatencyHistogram, MergeAddsCounts) {
  LatencyHistogram fast;
  LatencyHistogram slow;
  for (int i = 0; i < 90; ++i) fast.Record(10);
  for (int i = 0; i < 10; ++i) slow.Record(5000);
  fast.Merge(slow);
  EXPECT_EQ(fast.Count(), 100u);
  EXPECT_EQ(fast.Percentile(0.9), 10u);
  EXPECT_GE(fast.Percentile(0.91), 5000u);
  EXPECT_LE(fast.Percentile(0.91), 5000u + 5000u / 64);
}

}  // namespace
}  // namespace bench
