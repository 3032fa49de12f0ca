#include "framework/telemetry/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace framework::telemetry {
namespace {

std::optional<double> Number(const std::string& text) {
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The fields of /proc/self/stat that follow the command name, from the state (field 3) on.
std::optional<std::vector<std::string>> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(end_of_name + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Field n of /proc/self/stat, counted from 1 as proc(5) does.
std::optional<double> StatField(const std::vector<std::string>& fields, size_t n) {
  if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
  return Number(fields[n - 3]);
}

std::optional<double> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return Number(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

void AddFamily(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
               prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = *value;
  } else {
    metric.gauge.value = *value;
  }
  out.push_back({name, help, type, {metric}});
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::optional<std::vector<std::string>> stat = StatFields();
  const auto field = [&](size_t n) { return stat ? StatField(*stat, n) : std::nullopt; };

  std::optional<double> cpu;
  if (auto user = field(14), system = field(15); user && system) cpu = (*user + *system) / ticks;
  AddFamily(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            MetricType::Counter, cpu);
  std::optional<double> resident;
  if (auto pages = field(24)) resident = *pages * page;
  AddFamily(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
            MetricType::Gauge, resident);
  AddFamily(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
            field(23));
  AddFamily(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
            OpenFds());
  std::optional<double> max_fds;
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    max_fds = static_cast<double>(limit.rlim_cur);
  }
  AddFamily(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
            max_fds);
  std::optional<double> start;
  if (auto boot = BootTimeSeconds(), since_boot = field(22); boot && since_boot) {
    start = *boot + *since_boot / ticks;
  }
  AddFamily(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", MetricType::Gauge, start);
  AddFamily(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
            field(20));
  return out;
}

}  // namespace framework::telemetry
