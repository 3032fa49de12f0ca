/*
 * Builds the names of dump and profile files from the directory, the recorded process name, the
 * process id, a kind and a time stamp, and opens the files. SetProcessName writes the shared name
 * without a lock, so it has to come before other threads read it.
 */
#include "framework/shutdown/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace framework::shutdown {
namespace {

std::string& ProcessNameSlot() {
  static std::string name = "action";
  return name;
}

}  // namespace

void SetProcessName(std::string_view argv0) {
  std::string& name = ProcessNameSlot();
  if (argv0.empty()) {
    name = ".";
    return;
  }
  // Trailing slashes go first, so "/opt/bin/app/" becomes "/opt/bin/app" and then "app".
  const size_t last = argv0.find_last_not_of('/');
  if (last == std::string_view::npos) {
    name = "/";
    return;
  }
  argv0 = argv0.substr(0, last + 1);
  const size_t slash = argv0.rfind('/');
  name = std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

const std::string& ProcessName() { return ProcessNameSlot(); }

int ProcessId() {
  static const int pid = static_cast<int>(getpid());
  return pid;
}

std::string OutputDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // The result is never empty, which OutputPath needs for its call of back().
  return dir == nullptr || *dir == '\0' ? std::string("/tmp") : std::string(dir);
}

std::string FileStamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_mon counts from 0, hence the added 1: 5 March, 14:07:09 gives "0305140709".
  return fmt::format("{:02}{:02}{:02}{:02}{:02}", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec);
}

std::string OutputPath(std::string_view kind, std::string_view stamp, std::string_view suffix) {
  std::string dir = OutputDirectory();
  if (dir.back() != '/') dir += '/';
  return fmt::format("{}{}-{}-{}-{}{}", dir, ProcessName(), ProcessId(), kind, stamp, suffix);
}

Result<int> CreateOutputFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

}  // namespace framework::shutdown
