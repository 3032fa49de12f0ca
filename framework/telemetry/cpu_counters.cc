/*
 * Reads CPU counters and limits from the kernel's text files, for both control group versions.
 * Open() picks the finder for the layout's version, which yields the CPU count, the limit and the
 * path of the usage file; Usage() then reads that file afresh on each call and gives nanoseconds
 * for either version. Files are read whole and numbers parsed strictly, so a malformed value comes
 * back as an error that names its source rather than as a wrong figure.
 */
#include "framework/telemetry/cpu_counters.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace framework::telemetry {
namespace {

constexpr uint64_t kNanosPerTick = 10'000'000;

// Drops the leading "/" of `path` before joining, because joining an absolute path would replace
// the root. Root "/tmp/t" and "/proc/stat" give "/tmp/t/proc/stat".
std::string Under(const std::string& root, std::string_view path) {
  return (std::filesystem::path(root) / std::filesystem::path(path).relative_path()).string();
}

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("read " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view TrimWhitespace(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Takes the text only when all of it, apart from surrounding white space, is one number in the
// range of Number: "12\n" gives 12, while "", "12x" and an overflowing value are errors. A minus
// sign is accepted only for a signed Number, which is why quotas are read as int64_t.
template <typename Number>
Result<Number> ParseNumber(std::string_view text, const std::string& what) {
  text = TrimWhitespace(text);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Error::New("bad number \"" + std::string(text) + "\" in " + what);
  }
  return value;
}

template <typename Number>
Result<Number> ReadNumber(const std::string& path) {
  Result<std::string> text = ReadText(path);
  if (!text.ok()) return text.error();
  return ParseNumber<Number>(text.value(), path);
}

Result<uint64_t> ReadCpuCount(const std::string& path) {
  Result<std::string> text = ReadText(path);
  if (!text.ok()) return text.error();
  Result<uint64_t> count = CountCpuList(text.value());
  if (!count.ok()) return Error::Wrap(count.error(), path + ": " + count.error().Text());
  return count;
}

// The controller directories of a version 1 group: for each controller list that begins with
// "cpu" in /proc/<pid>/cgroup, each of its names.
Result<std::map<std::string, std::string>> CpuControllers(const CgroupLayout& layout) {
  const std::string path = Under(layout.root, "/proc/" + std::to_string(layout.pid) + "/cgroup");
  Result<std::string> text = ReadText(path);
  if (!text.ok()) return text.error();
  std::map<std::string, std::string> dirs;
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    // A line reads "2:cpu,cpuacct:/"; the controllers stand between the first two colons. A line
    // with fewer colons is skipped.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Tests the start of the whole list, so "cpuset" and "cpu,cpuacct" pass, while "memory" and
    // the empty list of "0::/" do not.
    if (controllers.rfind("cpu", 0) != 0) continue;
    std::istringstream names(controllers);
    // Controllers mounted together get an entry each: "cpu,cpuacct" gives /sys/fs/cgroup/cpu and
    // /sys/fs/cgroup/cpuacct.
    for (std::string name; std::getline(names, name, ',');) {
      dirs[name] = Under(layout.root, "/sys/fs/cgroup/" + name);
    }
  }
  return dirs;
}

Result<std::string> Controller(const std::map<std::string, std::string>& dirs,
                               const std::string& name) {
  auto found = dirs.find(name);
  if (found == dirs.end()) return Error::New("no cgroup controller " + name);
  return found->second;
}

// What Open() finds out about a group.
struct Found {
  std::string usage_file;
  // True for cpu.stat, a list of keys and values in microseconds; false for cpuacct.usage, a
  // single number in nanoseconds. It selects how Usage() parses the file.
  bool in_microseconds;
  uint64_t cpus;
  // In CPUs, possibly a fraction such as 1.5, and not above `cpus`.
  double limit;
};

Result<Found> FindVersion1(const CgroupLayout& layout) {
  auto dirs = CpuControllers(layout);
  if (!dirs.ok()) return dirs.error();
  auto cpuset = Controller(dirs.value(), "cpuset");
  auto cpu = Controller(dirs.value(), "cpu");
  auto cpuacct = Controller(dirs.value(), "cpuacct");
  for (const auto* dir : {&cpuset, &cpu, &cpuacct}) {
    if (!dir->ok()) return dir->error();
  }
  auto cpus = ReadCpuCount(cpuset.value() + "/cpuset.cpus");
  if (!cpus.ok()) return cpus.error();
  auto quota = ReadNumber<int64_t>(cpu.value() + "/cpu.cfs_quota_us");
  if (!quota.ok()) return quota.error();
  double limit = static_cast<double>(cpus.value());
  // A quota of -1 means none is set; the period is then not read and the limit stays the CPU
  // count.
  if (quota.value() != -1) {
    auto period = ReadNumber<int64_t>(cpu.value() + "/cpu.cfs_period_us");
    if (!period.ok()) return period.error();
    if (period.value() <= 0) return Error::New(cpu.value() + "/cpu.cfs_period_us is not positive");
    // A quota of 150000 over a period of 100000 is 1.5 CPUs. With 2 CPUs, 800000 over 100000 would
    // be 8, so the limit stays 2.
    limit =
        std::min(limit, static_cast<double>(quota.value()) / static_cast<double>(period.value()));
  }
  return Found{cpuacct.value() + "/cpuacct.usage", false, cpus.value(), limit};
}

// cpu.max holds "<quota> <period>", or "max <period>" without a quota; a group without the file
// has none either.
Result<Found> FindVersion2(const CgroupLayout& layout) {
  const std::string dir = Under(layout.root, "/sys/fs/cgroup");
  auto cpus = ReadCpuCount(dir + "/cpuset.cpus.effective");
  if (!cpus.ok()) return cpus.error();
  double limit = static_cast<double>(cpus.value());
  // A failed read is not an error here, unlike that of the CPU list; it leaves the limit at the
  // CPU count.
  if (Result<std::string> max = ReadText(dir + "/cpu.max"); max.ok()) {
    std::istringstream fields(max.value());
    std::string quota;
    std::string period;
    // A missing field leaves its string empty, which ParseNumber refuses below unless the quota is
    // "max".
    fields >> quota >> period;
    if (quota != "max") {
      auto quota_us = ParseNumber<int64_t>(quota, dir + "/cpu.max");
      auto period_us = ParseNumber<int64_t>(period, dir + "/cpu.max");
      if (!quota_us.ok()) return quota_us.error();
      if (!period_us.ok()) return period_us.error();
      if (period_us.value() <= 0) return Error::New(dir + "/cpu.max: the period is not positive");
      limit = std::min(
          limit, static_cast<double>(quota_us.value()) / static_cast<double>(period_us.value()));
    }
  }
  return Found{dir + "/cpu.stat", true, cpus.value(), limit};
}

}  // namespace

CgroupLayout ProcessCgroupLayout() {
  struct statfs fs {};
  // When statfs fails, the layout is taken as version 1.
  const bool version2 = statfs("/sys/fs/cgroup", &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
  return {"/", static_cast<int>(getpid()), version2};
}

Result<CgroupCpu> CgroupCpu::Open(const CgroupLayout& layout) {
  // The usage file is only named here, not read, so a missing one first shows as an error of
  // Usage().
  Result<Found> found = layout.version2 ? FindVersion2(layout) : FindVersion1(layout);
  if (!found.ok()) return found.error();
  Found& group = found.value();
  return CgroupCpu(std::move(group.usage_file), group.in_microseconds, group.cpus, group.limit);
}

Result<uint64_t> CgroupCpu::Usage() const {
  if (!in_microseconds_) return ReadNumber<uint64_t>(usage_file_);
  Result<std::string> text = ReadText(usage_file_);
  if (!text.ok()) return text.error();
  std::istringstream lines(text.value());
  // Reads key and value pairs until usage_usec turns up, so its position in the file does not
  // matter.
  for (std::string key, value; lines >> key >> value;) {
    if (key != "usage_usec") continue;
    Result<uint64_t> micros = ParseNumber<uint64_t>(value, usage_file_);
    if (!micros.ok()) return micros.error();
    return micros.value() * 1000;
  }
  return Error::New("no usage_usec in " + usage_file_);
}

Result<uint64_t> SystemCpuTime(const std::string& root) {
  const std::string path = Under(root, "/proc/stat");
  Result<std::string> text = ReadText(path);
  if (!text.ok()) return text.error();
  std::istringstream lines(text.value());
  for (std::string line; std::getline(lines, line);) {
    // The machine's total stands before the per-CPU lines "cpu0", "cpu1" and so on, which share
    // the prefix. The loop returns at the first match, so those are not added on top.
    if (line.rfind("cpu", 0) != 0) continue;
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // The label is parts[0], so eight parts are the label and the seven numbers summed below;
    // later columns are ignored.
    if (parts.size() < 8) return Error::New("bad format of cpu stats");
    uint64_t ticks = 0;
    for (size_t i = 1; i < 8; ++i) {
      Result<uint64_t> number = ParseNumber<uint64_t>(parts[i], path);
      if (!number.ok()) return number.error();
      ticks += number.value();
    }
    return ticks * kNanosPerTick;
  }
  return Error::New("bad stats format");
}

Result<uint64_t> CountCpuList(std::string_view list) {
  // A set, because items may overlap: "0,0-1,1" counts 2 CPUs.
  std::set<uint64_t> cpus;
  const std::string text(TrimWhitespace(list));
  if (text.empty()) return Error::New("empty cpu list");
  // The bound includes text.size() so that a trailing comma yields one more, empty item, which is
  // refused: in "1," the second item starts at 2, the size. Without a comma left, start moves past
  // the size and the loop ends.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    start = comma + 1;
    const size_t dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item, a single CPU.
    Result<uint64_t> first = ParseNumber<uint64_t>(item.substr(0, dash), "cpu list " + text);
    if (!first.ok()) return first.error();
    uint64_t last = first.value();
    if (dash != std::string::npos) {
      Result<uint64_t> end = ParseNumber<uint64_t>(item.substr(dash + 1), "cpu list " + text);
      if (!end.ok()) return end.error();
      last = end.value();
    }
    // The order is tested first, since the unsigned subtraction would wrap for "3-1". The span is
    // bounded because the loop below inserts every CPU of the range.
    if (last < first.value() || last - first.value() > 65535) {
      return Error::New(fmt::format("bad range \"{}\" in cpu list {}", item, text));
    }
    for (uint64_t cpu = first.value(); cpu <= last; ++cpu) cpus.insert(cpu);
  }
  return static_cast<uint64_t>(cpus.size());
}

}  // namespace framework::telemetry
