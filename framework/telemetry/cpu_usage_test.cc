/*
 * Tests the counters, the smoothing and the usage line against small fixture trees instead of the
 * machine's own files. A CgroupTree writes the files of either version under a temporary
 * directory, and its Layout() points the code there. Tests rewrite the counter files between
 * readings to play the passing of time.
 */
#include "framework/telemetry/cpu_usage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/cpu_counters.h"
#include "framework/telemetry/test_lines.h"
#include "testing/files.h"

namespace framework::telemetry {
namespace {

// Any number does, as long as the /proc path written by the tree and the layout use the same one.
constexpr int kPid = 4242;

// A fixture tree that stands in for / : /proc and /sys/fs/cgroup as the kernel shows them.
class CgroupTree {
 public:
  // `path` has to be relative; an absolute one would replace the temporary directory in the join.
  void Write(const std::string& path, const std::string& content) {
    const std::filesystem::path file = std::filesystem::path(dir_.path()) / path;
    std::filesystem::create_directories(file.parent_path());
    testing_support::WriteFile(file.string(), content);
  }
  // /proc/stat with the machine's ticks spread over its first seven numbers.
  void SystemTicks(uint64_t ticks) {
    // The first number is ticks - 6 and six ones follow, so the seven add up to `ticks`, which
    // must be at least 6. The cpu0 line is there to show that it is not added.
    Write("proc/stat", "cpu  " + std::to_string(ticks - 6) +
                           " 1 1 1 1 1 1 0 0 0\ncpu0 1 1 1 1 1 1 1 0 0 0\nbtime 1\n");
  }
  void Version1(const std::string& cpus, const std::string& quota) {
    // Mixes lines that must be skipped (systemd, memory and the empty list) with a single and a
    // joined controller list.
    Write("proc/" + std::to_string(kPid) + "/cgroup",
          "9:name=systemd:/\n4:memory:/x\n3:cpuset:/\n2:cpu,cpuacct:/\n0::/\n");
    Write("sys/fs/cgroup/cpuset/cpuset.cpus", cpus + "\n");
    Write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", quota + "\n");
    // The period is fixed, so a quota of 150000 stands for 1.5 CPUs.
    Write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  }
  void Version1Usage(uint64_t nanos) {
    Write("sys/fs/cgroup/cpuacct/cpuacct.usage", std::to_string(nanos) + "\n");
  }
  void Version2(const std::string& cpus, const std::string& max) {
    Write("sys/fs/cgroup/cpuset.cpus.effective", cpus + "\n");
    // An empty `max` leaves the file out, which is the case of a group without cpu.max.
    if (!max.empty()) Write("sys/fs/cgroup/cpu.max", max + "\n");
  }
  void Version2Usage(uint64_t micros) {
    Write("sys/fs/cgroup/cpu.stat",
          "usage_usec " + std::to_string(micros) + "\nuser_usec 1\nsystem_usec 1\n");
  }
  CgroupLayout Layout(bool version2) const { return {dir_.path(), kPid, version2}; }

 private:
  testing_support::TempDir dir_{"cgroup"};
};

// Runs one table through both versions, with a fresh tree per case so that no file of an earlier
// case remains.
TEST(CpuCountersTest, CountAndLimitOfBothVersions) {
  struct Case {
    const char* name;
    bool version2;
    std::string cpus;
    std::string quota;  // v1: cfs_quota_us; v2: cpu.max, empty for none
    uint64_t want_cpus;
    double want_limit;
  };
  // The third case has a quota of 800000 / 100000 = 8 CPUs but only 2 in the set, so the limit is
  // 2. In the fourth, "0-2,7" counts 4 CPUs.
  const Case cases[] = {
      {"v1 without quota", false, "0-3", "-1", 4, 4},
      {"v1 with quota", false, "0-3", "150000", 4, 1.5},
      {"v1 quota above the cpus", false, "0-1", "800000", 2, 2},
      {"v2 without cpu.max", true, "0-2,7", "", 4, 4},
      {"v2 max", true, "0-7", "max 100000", 8, 8},
      {"v2 quota", true, "0-7", "250000 100000", 8, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CgroupTree tree;
    if (c.version2) {
      tree.Version2(c.cpus, c.quota);
      tree.Version2Usage(1500);
    } else {
      tree.Version1(c.cpus, c.quota);
      tree.Version1Usage(1500000);
    }
    Result<CgroupCpu> group = CgroupCpu::Open(tree.Layout(c.version2));
    ASSERT_TRUE(group.ok()) << group.error().Text();
    EXPECT_EQ(group.value().Cpus(), c.want_cpus);
    EXPECT_DOUBLE_EQ(group.value().Limit(), c.want_limit);
    Result<uint64_t> usage = group.value().Usage();
    ASSERT_TRUE(usage.ok()) << usage.error().Text();
    // The same for both versions: 1500 microseconds in cpu.stat and 1500000 nanoseconds in
    // cpuacct.usage.
    EXPECT_EQ(usage.value(), 1500000u);
  }
}

TEST(CpuCountersTest, BadFilesGiveErrors) {
  CgroupTree tree;
  tree.Write("proc/stat", "intr 1 2 3\n");
  EXPECT_EQ(SystemCpuTime(tree.Layout(false).root).error().Text(), "bad stats format");
  // The label and six numbers are seven parts, one fewer than needed.
  tree.Write("proc/stat", "cpu  1 2 3 4 5 6\n");
  EXPECT_EQ(SystemCpuTime(tree.Layout(false).root).error().Text(), "bad format of cpu stats");
  tree.Write("proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n");
  // 1 + 2 + ... + 7 = 28 ticks of 10,000,000 ns each; 8, 9 and 10 are left out.
  EXPECT_EQ(SystemCpuTime(tree.Layout(false).root).value(), 28u * 10'000'000);

  // No cpuset controller in /proc/<pid>/cgroup.
  tree.Write("proc/" + std::to_string(kPid) + "/cgroup", "2:cpu,cpuacct:/\n");
  EXPECT_EQ(CgroupCpu::Open(tree.Layout(false)).error().Text(), "no cgroup controller cpuset");
  // The tree has no cpuset.cpus.effective, which version 2 cannot do without.
  EXPECT_FALSE(CgroupCpu::Open(tree.Layout(true)).ok());
}

TEST(CpuCountersTest, CpuLists) {
  struct Case {
    std::string list;
    uint64_t want;  // 0: refused
  };
  // Overlapping items count once, so "0,0-1,1" is 2. Refused are an empty list, a range that runs
  // backwards, a non-number and a trailing comma.
  const Case cases[] = {
      {"0", 1}, {"0-3\n", 4}, {"0-3,8,10-11", 7}, {"0,0-1,1", 2},
      {"", 0},  {"3-1", 0},   {"a", 0},           {"1,", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Result<uint64_t> count = CountCpuList(c.list);
    if (c.want == 0) {
      EXPECT_FALSE(count.ok());
    } else {
      ASSERT_TRUE(count.ok()) << count.error().Text();
      EXPECT_EQ(count.value(), c.want);
    }
  }
}

TEST(CpuUsageMeterTest, SmoothsTheUseOfEachStepAgainstTheLimit) {
  for (bool version2 : {false, true}) {
    SCOPED_TRACE(version2 ? "v2" : "v1");
    CgroupTree tree;
    // 4 CPUs limited to 2 (v1 by quota, v2 by cpu.max).
    if (version2) {
      tree.Version2("0-3", "200000 100000");
    } else {
      tree.Version1("0-3", "200000");
    }
    // Takes nanoseconds for both versions, so one table of steps serves both; cpu.stat needs
    // microseconds.
    const auto usage = [&](uint64_t nanos) {
      version2 ? tree.Version2Usage(nanos / 1000) : tree.Version1Usage(nanos);
    };
    // Building the meter reads nothing. The files are opened by the first Refresh(), after the
    // loop has written the first counters.
    CpuUsageMeter meter(tree.Layout(version2));
    struct Step {
      uint64_t usage_ns;
      uint64_t system_ticks;
      int64_t want;
    };
    // The first reading only sets the baseline. Then the group uses 1 s of the machine's 4 s
    // (400 ticks): 1e9 x 4 CPUs x 1000 / (4e9 x limit 2) = 500, smoothed to 0.05 x 500 = 25.
    // Counters that did not move count as 0: 0.95 x 25 = 23.75, cut to 23.
    const Step steps[] = {
        {1'000'000'000, 10'000, 0},
        {2'000'000'000, 10'400, 25},
        {2'000'000'000, 10'800, 23},
        {4'000'000'000, 11'200, 71},  // 0.95 x 23 + 0.05 x 1000 = 71.85
    };
    // Both counters are written before each refresh. The last step uses 2 s of the machine's 4 s:
    // 2e9 x 4 x 1000 / (4e9 x 2) = 1000, the whole limit.
    for (const Step& step : steps) {
      usage(step.usage_ns);
      tree.SystemTicks(step.system_ticks);
      EXPECT_EQ(meter.Refresh(), step.want);
    }
    EXPECT_EQ(meter.Value(), 71);
  }
}

// The tree holds only /proc/stat, so opening the group fails on the CPU list. The second refresh
// must neither try nor log again.
TEST(CpuUsageMeterTest, AGroupThatCannotBeReadIsLoggedOnceAndCountsAsIdle) {
  auto sink = logging::testing::Collect();
  CgroupTree tree;
  tree.SystemTicks(100);
  CpuUsageMeter meter(tree.Layout(true));
  EXPECT_EQ(meter.Refresh(), 0);
  EXPECT_EQ(meter.Refresh(), 0);
  const auto errors = testing::Contents(sink, logging::Kind::kError);
  // Stops the test unless there is exactly one error, so errors[0] below exists.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cpuset.cpus.effective"), std::string::npos) << errors[0];
}

TEST(CpuUsageTest, UsageLineShowsTheFigureAndMemoryInMebibytes) {
  constexpr uint64_t kMi = 1048576;
  // 5 Mi and a half checks that the fraction is kept, as 5.5.
  EXPECT_EQ(UsageLine(123, {3 * kMi, 5 * kMi + kMi / 2, 7 * kMi, 0}),
            "CPU: 123m, MEMORY: Alloc=3.0Mi, TotalAlloc=5.5Mi, Sys=7.0Mi, NumGC=0");
  // These figures come from the running test process and vary, so only their signs and order are
  // checked.
  const MemoryFigures memory = ReadMemoryFigures();
  EXPECT_GT(memory.in_use, 0u);
  EXPECT_GE(memory.held, memory.in_use);
  EXPECT_GT(memory.resident, 0u);
}

}  // namespace
}  // namespace framework::telemetry
