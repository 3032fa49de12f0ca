/*
 * Turns the CPU counters into a smoothed figure and publishes it for other threads. One detached
 * thread owns the meter and refreshes it in a loop, storing each result in an atomic that
 * CpuUsage() reads, so readers never touch the meter or the files. Every 240th sample also writes
 * the usage line.
 */
#include "framework/telemetry/cpu_usage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"
#include "framework/logging/message.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(250);
constexpr int kSamplesPerLine = 240;  // one minute
constexpr double kMostUse = 1e12;

std::atomic<int64_t> cpu_usage{0};

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

void Sample(CpuUsageMeter& meter, int& samples) {
  cpu_usage.store(meter.Refresh());
  if (++samples % kSamplesPerLine == 0) {
    logx::Statf("%s", UsageLine(cpu_usage.load(), ReadMemoryFigures()));
  }
}

}  // namespace

int64_t CpuUsage() { return cpu_usage.load(std::memory_order_relaxed); }

void StartCpuSampler() {
  static std::atomic<bool> started{false};
  // The exchange lets one caller through even when several race, so there is a single sampler.
  if (started.exchange(true)) return;
  StartThread("cpu-usage", [] {
    CpuUsageMeter meter(ProcessCgroupLayout());
    int samples = 0;
    while (true) {
      std::this_thread::sleep_for(kSamplePeriod);
      // An exception costs one sample; it is logged and the loop goes on.
      try {
        Sample(meter, samples);
      } catch (const std::exception& e) {
        logx::ErrorStack("cpu usage sampling failed: ", e.what());
      }
    }
  }).detach();
}

double CpuUsageMeter::CurrentUse() {
  if (!opened_) {
    // Set before the attempt, so a failed Open() is logged once and not repeated four times a
    // second.
    opened_ = true;
    Result<CgroupCpu> group = CgroupCpu::Open(layout_);
    if (group.ok()) {
      group_ = std::move(group).value();
    } else {
      logx::Error(group.error());
    }
  }
  if (!group_ || group_->Limit() <= 0) return 0;
  const Result<uint64_t> usage = group_->Usage();
  const Result<uint64_t> system = SystemCpuTime(layout_.root);
  if (!usage.ok() || !system.ok()) return 0;
  double use = 0;
  // Both counters must have grown: this keeps the unsigned differences from wrapping and the
  // divisor from being 0. The first reading has no predecessor and gives 0.
  if (last_usage_ && last_system_ && usage.value() > *last_usage_ &&
      system.value() > *last_system_) {
    const double usage_delta = static_cast<double>(usage.value() - *last_usage_);
    const double system_delta = static_cast<double>(system.value() - *last_system_);
    // Bounded so that counters gone wrong cannot push the figure beyond what an integer holds.
    use = std::min(
        usage_delta * static_cast<double>(group_->Cpus()) * 1000 / (system_delta * group_->Limit()),
        kMostUse);
  }
  // Both baselines move together, and only after two good readings. After a failed one, the next
  // deltas therefore span the same, longer interval.
  last_usage_ = usage.value();
  last_system_ = system.value();
  return use;
}

int64_t CpuUsageMeter::Refresh() {
  // The cut to an integer lets an idle figure reach 0: 1 becomes 0.95, then 0. At a steady use of
  // 1000 it climbs 0, 50, 97.
  value_ = static_cast<int64_t>(0.95 * static_cast<double>(value_) + 0.05 * CurrentUse());
  return value_;
}

std::string UsageLine(int64_t cpu, const MemoryFigures& memory) {
  return logging::Sprintf("CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d",
                          cpu, Mebibytes(memory.in_use), Mebibytes(memory.held),
                          Mebibytes(memory.resident), memory.collections);
}

}  // namespace framework::telemetry
