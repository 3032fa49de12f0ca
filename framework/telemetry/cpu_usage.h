// The CPU usage figure: the process group's CPU use in thousandths of its CPU limit (1000: all
// of it), smoothed, which load shedding compares with CpuThreshold.
//
// A sampler thread started at process start refreshes the figure every 250 ms: from the change of
// the group's and the machine's CPU time since the last reading (cpu_counters.h), the current use
// is (group delta x CPU count x 1000) / (machine delta x limit), or 0 when either counter did not
// move or could not be read; the figure becomes the integer part of 0.95 x figure + 0.05 x current
// use. Every minute the same thread writes the stat line
// "CPU: <figure>m, MEMORY: Alloc=<in use>Mi, TotalAlloc=<held>Mi, Sys=<resident>Mi, NumGC=0"
// (memory_figures.h). The group's CPU count and limit are read once, at the first refresh; a
// failure to read them is logged as an error line and leaves the figure at 0.
//
// Thread-safety: CpuUsage() is one atomic load, from any thread. A CpuUsageMeter is driven by one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/telemetry/cpu_counters.h"
#include "framework/telemetry/memory_figures.h"

namespace framework::telemetry {

// The current figure; 0 until the sampler has run.
int64_t CpuUsage();

// Starts the sampler thread; later calls do nothing. Call once, first thing in main.
void StartCpuSampler();

// The smoothing behind the figure, over the counters found through `layout`.
class CpuUsageMeter {
 public:
  explicit CpuUsageMeter(CgroupLayout layout) : layout_(std::move(layout)) {}

  // One sampling step; gives the new figure.
  int64_t Refresh();
  int64_t Value() const { return value_; }

 private:
  double CurrentUse();

  const CgroupLayout layout_;
  bool opened_ = false;
  std::optional<CgroupCpu> group_;
  std::optional<uint64_t> last_usage_;
  std::optional<uint64_t> last_system_;
  int64_t value_ = 0;
};

// The minute usage line.
std::string UsageLine(int64_t cpu, const MemoryFigures& memory);

}  // namespace framework::telemetry
