// The two counters behind the CPU usage figure: the CPU time of the process's control group and
// the machine's CPU time, both in nanoseconds, and the group's CPU count and limit.
//
// Control groups version 2 (a cgroup2 file system at /sys/fs/cgroup): the CPUs listed in
// cpuset.cpus.effective, usage_usec of cpu.stat, and the quota of cpu.max when it sets one.
// Version 1: the controller directories named in /proc/<pid>/cgroup (each name of a controller
// list that begins with "cpu" is /sys/fs/cgroup/<name>), the CPUs listed in cpuset.cpus, the quota
// and period of cpu.cfs_quota_us and cpu.cfs_period_us, and cpuacct.usage. The limit is the CPU
// count, lowered to quota / period when a quota is set. The machine's time is the sum of the first
// seven numbers of the "cpu" line of /proc/stat, in ticks of 1/100 second.
//
// Every path is taken below a root directory, "/" in the service, a fixture tree in tests.
// Thread-safety: a CgroupCpu is immutable; its reads and the free functions are safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/error.h"

namespace framework::telemetry {

struct CgroupLayout {
  std::string root = "/";
  int pid = 0;
  bool version2 = false;
};

// This process's layout: its pid and the version of the file system mounted at /sys/fs/cgroup.
CgroupLayout ProcessCgroupLayout();

class CgroupCpu {
 public:
  // Finds the group's files and reads its CPU set and limit.
  static Result<CgroupCpu> Open(const CgroupLayout& layout);

  uint64_t Cpus() const { return cpus_; }
  double Limit() const { return limit_; }
  // The group's CPU time so far, in nanoseconds.
  Result<uint64_t> Usage() const;

 private:
  CgroupCpu(std::string usage_file, bool in_microseconds, uint64_t cpus, double limit)
      : usage_file_(std::move(usage_file)),
        in_microseconds_(in_microseconds),
        cpus_(cpus),
        limit_(limit) {}

  std::string usage_file_;
  bool in_microseconds_;
  uint64_t cpus_;
  double limit_;
};

// The machine's CPU time so far, in nanoseconds, from <root>/proc/stat.
Result<uint64_t> SystemCpuTime(const std::string& root);

// The number of distinct CPUs in a list such as "0-3,8,10-11".
Result<uint64_t> CountCpuList(std::string_view list);

}  // namespace framework::telemetry
