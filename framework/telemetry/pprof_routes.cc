#include "framework/telemetry/pprof_routes.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "framework/core/error.h"
#include "framework/core/profiles.h"
#include "framework/shutdown/heap_sampling.h"
#include "framework/shutdown/pipe_to_file.h"
#include "framework/shutdown/stack_dump.h"

namespace framework::telemetry {
namespace {

constexpr int64_t kHeapSampleBytes = int64_t{512} * 1024;
constexpr int kMostSeconds = 3600;
constexpr const char* kBinary = "application/octet-stream";

constexpr const char* kIndex =
    "Profiles of this process:\n"
    "  heap              sampled heap objects still allocated (gperftools heap profile)\n"
    "  threadcreate      where the service's own threads were started (gzipped pprof)\n"
    "  stacks            the stack of every thread\n"
    "  cmdline           the command line, arguments separated by NUL bytes\n"
    "  profile?seconds=N CPU profile over N seconds, default 30 (gperftools format)\n"
    "  symbol            function names of addresses: ?0x1234+0x5678 or the same as POST body\n"
    "  trace?seconds=N   execution trace over N seconds, default 1 (Chrome Trace Event JSON)\n";

void Answer(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text, kPlainText);
}

// The "seconds" parameter, or `fallback` without one; 0 after answering 400 for a bad one.
int Seconds(const httplib::Request& request, httplib::Response& response, int fallback) {
  if (!request.has_param("seconds")) return fallback;
  const std::string text = request.get_param_value("seconds");
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 ||
      seconds > kMostSeconds) {
    Answer(response, 400,
           fmt::format("seconds must be a whole number from 1 to {}\n", kMostSeconds));
    return 0;
  }
  return seconds;
}

// An anonymous file that holds a profile until it is answered.
struct MemoryFile {
  MemoryFile() : fd(memfd_create("profile", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  Result<std::string> Contents() const {
    std::string out;
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fd, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error::New(std::string("read profile: ") + std::strerror(errno));
      if (got == 0) return out;
      out.append(buffer, static_cast<size_t>(got));
      at += got;
    }
  }

  const int fd;
};

// Answers what `write` put into a memory file, or its failure with the status `write` set (500
// when it set none).
void AnswerWritten(httplib::Response& response, const char* content_type,
                   const std::function<Error(int fd)>& write) {
  MemoryFile file;
  if (file.fd < 0) return Answer(response, 500, std::string("profile: ") + std::strerror(errno));
  if (Error error = write(file.fd)) {
    return Answer(response, response.status > 0 ? response.status : 500, error.Text() + "\n");
  }
  Result<std::string> contents = file.Contents();
  if (!contents.ok()) return Answer(response, 500, contents.error().Text() + "\n");
  response.set_content(std::move(contents).value(), content_type);
}

void NamedProfile(const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.path.substr(std::strlen("/debug/pprof/"));
  if (name.empty()) return Answer(response, 200, kIndex);
  if (name == "heap") {
    return Answer(response, 200, shutdown::HeapProfile(shutdown::HeapSamplePeriod()));
  }
  if (name == "stacks") return Answer(response, 200, shutdown::AllThreadStacks());
  if (name == "threadcreate") {
    return AnswerWritten(response, kBinary, profiles::WriteThreadCreateProfile);
  }
  Answer(response, 404, "unknown profile: " + name + "\n");
}

void Cmdline(const httplib::Request&, httplib::Response& response) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  if (!line.empty() && line.back() == '\0') line.pop_back();
  Answer(response, 200, line);
}

void CpuProfile(const httplib::Request& request, httplib::Response& response) {
  const int seconds = Seconds(request, response, 30);
  if (seconds == 0) return;
  AnswerWritten(response, kBinary, [&](int fd) -> Error {
    // The profiler opens its output by name and ends the process when a write fails; the pipe
    // turns such a failure into an error.
    auto pipe = shutdown::PipeToFile::Start(fd, "cpu profile");
    if (!pipe.ok()) return pipe.error();
    if (ProfilerStart(pipe.value()->Path().c_str()) == 0) {
      pipe.value()->Finish();
      response.status = 409;
      return Error::New("a cpu profile is already running");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    return pipe.value()->Finish();
  });
}

void Trace(const httplib::Request& request, httplib::Response& response) {
  const int seconds = Seconds(request, response, 1);
  if (seconds == 0) return;
  AnswerWritten(response, "application/json", [&](int fd) -> Error {
    if (Error error = profiles::StartTrace(fd)) {
      response.status = 409;
      return error;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    profiles::StopTrace();
    return {};
  });
}

std::string FunctionName(uintptr_t address) {
  Dl_info info{};
  // An address that a profile names, never dereferenced.
  void* const code = reinterpret_cast<void*>(address);  // NOLINT(performance-no-int-to-ptr)
  if (dladdr(code, &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : info.dli_sname;
}

void Symbol(const httplib::Request& request, httplib::Response& response) {
  std::string addresses = request.body;
  if (request.method != "POST") {
    // The query has no names and values of its own: "0x1234+0x5678" arrives as one name.
    for (const auto& [name, value] : request.params) {
      addresses.append(name).append("+").append(value).append("+");
    }
  }
  if (addresses.empty()) return Answer(response, 200, "num_symbols: 1\n");
  // A '+' may also reach us decoded to a space.
  std::replace(addresses.begin(), addresses.end(), '+', ' ');
  std::string out;
  std::istringstream items(addresses);
  for (std::string item; items >> item;) {
    const std::string_view hex = std::string_view(item).substr(item.rfind("0x", 0) == 0 ? 2 : 0);
    uintptr_t address = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), address, 16);
    if (error != std::errc() || end != hex.data() + hex.size()) continue;
    const std::string name = FunctionName(address);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", address, name);
  }
  Answer(response, 200, out);
}

}  // namespace

void AddProfilingRoutes(Routes& routes) {
  if (shutdown::HeapSamplePeriod() == 0) shutdown::SwapHeapSamplePeriod(kHeapSampleBytes);
  routes.Add("/debug/pprof/", NamedProfile);
  routes.Add("/debug/pprof/cmdline", Cmdline);
  routes.Add("/debug/pprof/profile", CpuProfile);
  routes.Add("/debug/pprof/symbol", Symbol);
  routes.Add("/debug/pprof/trace", Trace);
}

}  // namespace framework::telemetry
