/*
 * Runs six profiles as one unit. Each starter creates its output file, begins gathering and
 * returns a closure that ends the gathering and closes the file; a starter that fails logs the
 * reason and returns an empty closure. Start keeps the closures that are not empty, and Stop runs
 * them in the same order. The descriptor belongs to the starter until it succeeds and to the
 * closure from then on, so a failure after Create has to close it.
 */
#include "framework/shutdown/profiler.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/config/text.h"
#include "framework/core/error.h"
#include "framework/core/profiles.h"
#include "framework/core/write_all.h"
#include "framework/logging/logx.h"
#include "framework/shutdown/heap_sampling.h"
#include "framework/shutdown/output_file.h"
#include "framework/shutdown/pipe_to_file.h"

namespace framework::shutdown {
namespace {

namespace logx = framework::logging::logx;

// The heap profile's average distance between samples, in allocated bytes.
constexpr int64_t kHeapSampleBytes = 4096;

// One profile's word in file names, its name in failure lines and its two status lines.
struct Kind {
  const char* name;
  const char* noun;
  const char* enabled;
  const char* disabled;
};

constexpr Kind kCpu{"cpu", "cpu profile", "profile: cpu profiling enabled, %s",
                    "profile: cpu profiling disabled, %s"};
// The enabled line takes the rate before the path, so it needs two arguments where the other kinds
// take the path alone.
constexpr Kind kMem{"mem", "memory profile", "profile: memory profiling enabled (rate %d), %s",
                    "profile: memory profiling disabled, %s"};
constexpr Kind kMutex{"mutex", "mutex profile", "profile: mutex profiling enabled, %s",
                      "profile: mutex profiling disabled, %s"};
constexpr Kind kBlock{"block", "block profile", "profile: block profiling enabled, %s",
                      "profile: block profiling disabled, %s"};
constexpr Kind kTrace{"trace", "trace output file", "profile: trace enabled, %s",
                      "profile: trace disabled, %s"};
constexpr Kind kThreadCreate{"threadcreate", "threadcreate profile",
                             "profile: threadcreate profiling enabled, %s",
                             "profile: threadcreate profiling disabled, %s"};

using StopAction = std::function<void()>;

struct ProfileFile {
  std::string path;
  int fd;
};

// An empty result means that the failure has already been logged, so callers just leave the
// profile out.
std::optional<ProfileFile> Create(const Kind& kind, std::string_view stamp) {
  std::string path = OutputPath(kind.name, stamp, ".pprof");
  Result<int> fd = CreateOutputFile(path);
  if (!fd.ok()) {
    logx::Errorf("profile: could not create %s %s: %v", kind.noun, config::Quote(path),
                 fd.error().Text());
    return std::nullopt;
  }
  return ProfileFile{std::move(path), fd.value()};
}

// Closes the file, reports what went wrong with writing or closing it, and ends the profile.
void Finish(const Kind& kind, const ProfileFile& file, Error error) {
  // The close runs whether or not writing failed; its own failure is reported only when there is
  // no earlier error, so the first one is logged.
  if (close(file.fd) != 0 && error.ok()) {
    error = Error::New(fmt::format("close {}: {}", file.path, std::strerror(errno)));
  }
  if (error) {
    logx::Errorf("profile: could not write %s %s: %v", kind.noun, config::Quote(file.path),
                 error.Text());
  }
  // Logged after a failure too, so a profile that could not be written leaves an error line
  // followed by this one.
  logx::Infof(kind.disabled, file.path);
}

StopAction StartCpu(std::string_view stamp) {
  std::optional<ProfileFile> file = Create(kCpu, stamp);
  if (!file) return {};
  // The profiler opens its output by name and ends the process when a write to it fails, so it
  // writes into a pipe whose copy into the file reports a failure at stop instead.
  Result<std::unique_ptr<PipeToFile>> started = PipeToFile::Start(file->fd, file->path);
  if (!started.ok()) {
    logx::Errorf("profile: could not start cpu profile: %s", started.error().Text());
    close(file->fd);
    return {};
  }
  // Shared because std::function needs a copyable closure, which a captured unique_ptr would not
  // allow.
  std::shared_ptr<PipeToFile> pipe = std::move(started).value();
  if (ProfilerStart(pipe->Path().c_str()) == 0) {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    const std::string reason =
        state.enabled != 0 ? fmt::format("already writing {}", config::Quote(state.profile_name))
                           : fmt::format("cannot write {}", config::Quote(file->path));
    logx::Errorf("profile: could not start cpu profile: %s", reason);
    // Finish joins the copier, which uses the descriptor, so it must come before the close. The
    // created file stays in the directory.
    pipe->Finish();
    close(file->fd);
    return {};
  }
  logx::Infof(kCpu.enabled, file->path);
  return [file = *file, pipe] {
    // ProfilerStop flushes the remaining samples and closes the profiler's end of the pipe. Were
    // it not first, pipe->Finish would wait for that end forever.
    ProfilerStop();
    Finish(kCpu, file, pipe->Finish());
  };
}

StopAction StartMem(std::string_view stamp) {
  std::optional<ProfileFile> file = Create(kMem, stamp);
  if (!file) return {};
  const int64_t previous = SwapHeapSamplePeriod(kHeapSampleBytes);
  logx::Infof(kMem.enabled, kHeapSampleBytes, file->path);
  return [file = *file, previous] {
    // The profile is taken while the sampling period is still the one passed to HeapProfile; the
    // earlier period returns only afterwards.
    Error error = WriteAll(file.fd, HeapProfile(kHeapSampleBytes), file.path);
    SwapHeapSamplePeriod(previous);
    Finish(kMem, file, std::move(error));
  };
}

// A profile gathered in memory (from `start` on, when given) and written by `write` at stop.
StopAction StartWrittenAtStop(const Kind& kind, std::string_view stamp, void (*start)(),
                              Error (*write)(int)) {
  std::optional<ProfileFile> file = Create(kind, stamp);
  if (!file) return {};
  if (start != nullptr) start();
  logx::Infof(kind.enabled, file->path);
  // Holds `kind` by reference, so it must outlive the run; the callers pass the namespace-level
  // constants.
  return [&kind, file = *file, write] { Finish(kind, file, write(file.fd)); };
}

StopAction StartTraceOutput(std::string_view stamp) {
  std::optional<ProfileFile> file = Create(kTrace, stamp);
  if (!file) return {};
  if (Error error = profiles::StartTrace(file->fd)) {
    logx::Errorf("profile: could not start trace: %v", error.Text());
    close(file->fd);
    return {};
  }
  logx::Infof(kTrace.enabled, file->path);
  return [file = *file] {
    // The trace was given the descriptor itself, so it must end before Finish closes it.
    profiles::StopTrace();
    Finish(kTrace, file, {});
  };
}

}  // namespace

Profiler::~Profiler() { Stop(); }

void Profiler::Start() {
  if (active_) return;
  active_ = true;
  // Taken once, so that the six files share one stamp even if the clock moves on while they are
  // started.
  const std::string stamp = FileStamp(std::chrono::system_clock::now());
  // A braced list runs its elements in order, which is the order the run's profiles start in.
  StopAction started[] = {
      StartCpu(stamp),
      StartMem(stamp),
      StartWrittenAtStop(kMutex, stamp, profiles::StartMutexProfile, profiles::StopMutexProfile),
      StartWrittenAtStop(kBlock, stamp, profiles::StartBlockProfile, profiles::StopBlockProfile),
      StartTraceOutput(stamp),
      StartWrittenAtStop(kThreadCreate, stamp, nullptr, profiles::WriteThreadCreateProfile),
  };
  for (StopAction& stop : started) {
    // Calling an empty std::function throws, so profiles that failed to start are dropped here.
    // With none left the run still counts as active.
    if (stop) stops_.push_back(std::move(stop));
  }
}

void Profiler::Stop() {
  for (StopAction& stop : stops_) stop();
  // Cleared so that a second Stop, or the destructor after one, runs no closure twice.
  stops_.clear();
  active_ = false;
}

}  // namespace framework::shutdown
