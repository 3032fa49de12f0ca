// The operators' signals to the running program: stack dumps, the profiling switch, interrupt and
// a graceful stop of an idle service; and the signals that failed writes would raise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using std::chrono::seconds;
using testing_support::Describe;

const std::string kKilledBySigint = "killed by signal " + std::to_string(SIGINT);

constexpr const char* kKinds[] = {"cpu", "mem", "mutex", "block", "trace", "threadcreate"};

// A tmpfs of one page, mounted on a fresh folder and filled up while the object lives: files can
// still be made on it, but nothing can be written into them.
class FullTmpfs {
 public:
  FullTmpfs() {
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4k") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    const int fd = open(dir_.File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  ~FullTmpfs() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  FullTmpfs(const FullTmpfs&) = delete;
  FullTmpfs& operator=(const FullTmpfs&) = delete;

  // Why the mount failed; empty when it succeeded.
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_{"action-full"};
  bool mounted_ = false;
  std::string error_;
};

class SignalsTest : public ServiceTest {
 protected:
  SignalsTest() { options_.env_set["TMPDIR"] = dumps_.path(); }

  // The files of the dump folder by kind: "<process>-<pid>-<kind>-<stamp><suffix>".
  std::multimap<std::string, std::string> Outputs(int pid, const std::string& suffix) const {
    std::multimap<std::string, std::string> found;
    const std::string prefix = "action-" + std::to_string(pid) + "-";
    for (const std::string& file : dumps_.Names()) {
      if (file.rfind(prefix, 0) != 0 || !file.ends_with(suffix)) continue;
      const std::string rest =
          file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
      const size_t dash = rest.rfind('-');
      if (dash == std::string::npos) continue;
      const std::string stamp = rest.substr(dash + 1);
      if (stamp.size() != 10 || stamp.find_first_not_of("0123456789") != std::string::npos)
        continue;
      found.emplace(rest.substr(0, dash), stamp);
    }
    return found;
  }

  // Waits until the process has written a file ending in `suffix` into the dump folder; false
  // when it ends first.
  bool WaitForOutput(testing_support::Process& process, const std::string& suffix) const {
    const auto give_up = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (!Outputs(process.Pid(), suffix).empty()) return true;
      if (process.Wait(std::chrono::milliseconds(20)).has_value()) return false;
    }
    return false;
  }

  testing_support::TempDir dumps_{"action-dumps"};
};

TEST_F(SignalsTest, IdleServiceStopsGracefully) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  process->Signal(SIGTERM);
  EXPECT_EQ(Describe(process->Wait(seconds(30))), "exit status 0");
  EXPECT_NE(process->Stdout().find("Got signal SIGTERM, shutting down..."), std::string::npos)
      << process->Stdout();
}

TEST_F(SignalsTest, StackDumpHoldsEveryNamedThread) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  process->Signal(SIGUSR1);
  ASSERT_TRUE(process->WaitForStdout(".dump", seconds(30))) << process->Stdout();
  // The line comes before the file; the watcher takes signals in order, so once the process has
  // stopped on the next one the dump is complete.
  process->Signal(SIGTERM);
  ASSERT_TRUE(process->Wait(seconds(30)).has_value());
  const auto dumps = Outputs(process->Pid(), ".dump");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps.begin()->first, "stacks");
  const std::string text = testing_support::ReadFile(dumps_.File(
      "action-" + std::to_string(process->Pid()) + "-stacks-" + dumps.begin()->second + ".dump"));
  for (const char* thread : {"\"action\"", "\"rpc-worker\"", "\"signal-watcher\""}) {
    EXPECT_NE(text.find(thread), std::string::npos) << thread << "\n" << text;
  }
  EXPECT_NE(text.find("#0 "), std::string::npos) << text;
}

TEST_F(SignalsTest, ProfilingRunWritesSixFilesWithOneStamp) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  process->Signal(SIGUSR2);
  ASSERT_TRUE(process->WaitForStdout("profile: threadcreate profiling enabled", seconds(30)))
      << process->Stdout();
  process->Signal(SIGUSR2);
  ASSERT_TRUE(process->WaitForStdout("profile: threadcreate profiling disabled", seconds(30)))
      << process->Stdout();

  const auto files = Outputs(process->Pid(), ".pprof");
  std::set<std::string> kinds, stamps;
  for (const auto& [kind, stamp] : files) {
    kinds.insert(kind);
    stamps.insert(stamp);
  }
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(kinds, std::set<std::string>(std::begin(kKinds), std::end(kKinds)));
  ASSERT_EQ(stamps.size(), 1u);
  const std::string prefix = dumps_.File("action-" + std::to_string(process->Pid()) + "-");
  const auto read = [&](const std::string& kind) {
    return testing_support::ReadFile(prefix + kind + "-" + *stamps.begin() + ".pprof");
  };
  // gperftools' CPU profile: a header of 64-bit words 0, 3, 0, period, 0.
  const std::string cpu = read("cpu");
  ASSERT_GE(cpu.size(), 40u);
  EXPECT_EQ(cpu.substr(0, 16), std::string("\0\0\0\0\0\0\0\0\3\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(read("mem").rfind("heap profile:", 0), 0u) << read("mem");
  for (const char* kind : {"mutex", "block", "threadcreate"}) {
    EXPECT_FALSE(testing_support::Gunzip(read(kind)).value_or("").empty())
        << kind << " is not a complete gzip stream";
  }
  EXPECT_TRUE(nlohmann::json::accept(read("trace"))) << read("trace");

  // The switch works again: a new run, new files.
  process->Signal(SIGUSR2);
  ASSERT_TRUE(process->WaitForStdout("profile: cpu profiling enabled", seconds(30)));
}

// The CPU profiler's own check ends the process when one of its writes fails; a profile that
// cannot be written must instead be logged while the service goes on.
TEST_F(SignalsTest, ProfilesOnAFullDiskAreLoggedAndTheServiceGoesOn) {
  FullTmpfs full;
  if (!full.error().empty()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << full.error()
                 << "); the full-disk case needs one";
  }
  options_.env_set["TMPDIR"] = full.path();
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  process->Signal(SIGUSR2);
  ASSERT_TRUE(process->WaitForStdout("profile: threadcreate profiling enabled", seconds(30)))
      << process->Stdout() << process->Stderr();
  process->Signal(SIGUSR2);
  EXPECT_TRUE(process->WaitForStdout("profile: threadcreate profiling disabled", seconds(30)))
      << process->Stdout() << process->Stderr();
  const std::string errors = process->Stderr();
  EXPECT_NE(errors.find("profile: could not write cpu profile"), std::string::npos) << errors;
  EXPECT_NE(errors.find("No space left on device"), std::string::npos) << errors;
  process->Signal(SIGTERM);
  EXPECT_EQ(Describe(process->Wait(seconds(30))), "exit status 0") << errors;
}

// A write that fails loses its line, never the process: a standard output whose reader has gone
// would raise SIGPIPE, and a log file at the file-size limit SIGXFSZ. SIGUSR1 makes an info line
// and a dump file.
TEST_F(SignalsTest, LinesToAStandardOutputWithoutReaderAreLost) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  options_.stdout_fd = out[1];
  auto process = StartService("pro");
  close(out[1]);
  close(out[0]);
  ASSERT_NE(process, nullptr);
  process->Signal(SIGUSR1);
  EXPECT_TRUE(WaitForOutput(*process, ".dump")) << process->Stderr();
  process->Signal(SIGTERM);
  EXPECT_EQ(Describe(process->Wait(seconds(30))), "exit status 0") << process->Stderr();
}

TEST_F(SignalsTest, LinesPastTheFileSizeLimitAreLost) {
  constexpr long long kLimit = 100;  // bytes: less than one log line or dump
  options_.file_size_limit = kLimit;
  const std::string logs = dir_ + "/logs";
  auto process = StartService("pro", "Log:\n  Mode: file\n  Path: " + logs + "\n");
  ASSERT_NE(process, nullptr);
  process->Signal(SIGUSR1);
  EXPECT_TRUE(WaitForOutput(*process, ".dump")) << process->Stderr();
  process->Signal(SIGTERM);
  EXPECT_EQ(Describe(process->Wait(seconds(30))), "exit status 0") << process->Stderr();
  EXPECT_EQ(std::filesystem::file_size(logs + "/access.log"), static_cast<uintmax_t>(kLimit))
      << "the log reached the limit";
}

TEST_F(SignalsTest, InterruptEndsTheProcess) {
  auto plain = StartService("pro");
  ASSERT_NE(plain, nullptr);
  plain->Signal(SIGINT);
  EXPECT_EQ(Describe(plain->Wait(seconds(30))), kKilledBySigint);
  EXPECT_EQ(plain->Stdout().find("profile:"), std::string::npos) << plain->Stdout();

  auto profiling = StartService("pro");
  ASSERT_NE(profiling, nullptr);
  profiling->Signal(SIGUSR2);
  ASSERT_TRUE(profiling->WaitForStdout("profile: threadcreate profiling enabled", seconds(30)));
  profiling->Signal(SIGINT);
  EXPECT_EQ(Describe(profiling->Wait(seconds(30))), kKilledBySigint);
  const std::string out = profiling->Stdout();
  const size_t caught = out.find("profile: caught interrupt, stopping profiles");
  ASSERT_NE(caught, std::string::npos) << out;
  EXPECT_NE(out.find("profile: threadcreate profiling disabled", caught), std::string::npos) << out;
  EXPECT_TRUE(nlohmann::json::accept(testing_support::ReadFile(
      dumps_.File("action-" + std::to_string(profiling->Pid()) + "-trace-" +
                  Outputs(profiling->Pid(), ".pprof").find("trace")->second + ".pprof"))));
}

}  // namespace
