// A child process for black-box tests: the built program started with chosen arguments, its
// standard output and error collected as they arrive, signals sent to it, its end observed.
//
// Waits are bounded by the timeouts given. The destructor kills (SIGKILL) a child that still runs
// and reaps it. Thread-safety: one test thread drives a Process; the collectors are internal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/error.h"

namespace testing_support {

class Process {
 public:
  struct Options {
    std::string working_dir;                     // empty: the test's own
    std::map<std::string, std::string> env_set;  // added to (or replacing in) the environment
    // >= 0: the child's standard output, which is then not collected (Stdout() stays empty).
    int stdout_fd = -1;
    // >= 0: the child's file-size limit (RLIMIT_FSIZE) in bytes.
    long long file_size_limit = -1;
  };

  static framework::Result<std::unique_ptr<Process>> Start(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const Options& options);
  static framework::Result<std::unique_ptr<Process>> Start(const std::string& program,
                                                           const std::vector<std::string>& args) {
    return Start(program, args, Options{});
  }
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // True once standard output (or error) holds `text`, false if `timeout` passes or the
  // stream closes first.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  void Signal(int signal) const;

  // How the process ended, once it has: exit status, or the signal that ended it.
  struct Exit {
    bool exited = false;  // true: `code` is the exit status; false: `signal` ended it
    int code = 0;
    int signal = 0;
  };
  // Waits for the end and for both streams to close; nullopt if `timeout` passes first.
  std::optional<Exit> Wait(std::chrono::milliseconds timeout);

 private:
  struct Stream {
    std::string text;
    bool closed = false;
  };

  Process() = default;
  void Collect(int fd, Stream& stream);
  bool WaitFor(const Stream& stream, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// How a wait ended, for comparisons in tests: "exit status N", "killed by signal N" or
// "still running" (the wait timed out).
std::string Describe(const std::optional<Process::Exit>& exit);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

}  // namespace testing_support
