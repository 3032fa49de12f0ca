// A child process for black-box tests: the built program started with chosen arguments, its
// standard output and error collected as they arrive, signals sent to it, its end observed.
//
// Waits are bounded by the timeouts given. The destructor kills (SIGKILL) a child that still runs
// and reaps it. Thread-safety: one test thread drives a Process; the collectors are internal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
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

  // Returns once the child runs `program`. A program that cannot be run, or a working folder that
  // cannot be entered, fails here with the system's reason.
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

// Runs `program` to its end (bounded by 120 s) and gives its standard output, or an error naming
// the program with the end of what it wrote.
framework::Result<std::string> RunToEnd(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const Process::Options& options = {});

// The last 1500 bytes of `text`, without trailing blanks and line ends: enough of a server's log
// for an error message.
std::string Tail(const std::string& text);

// Polls `done` until it holds (true) or `bound` has passed (false).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound);

// A loopback TCP port that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();

// Whether process `pid` itself holds a socket that listens on TCP port `port`.
bool ListensOn(pid_t pid, int port);

// A socket of this process that listens on loopback `port` (a free one when 0) and never accepts:
// the kernel completes connections to it, but nobody answers them. Not inherited by children.
// Port() is 0 when it could not listen.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// One try at starting a child that listens on a given loopback port.
struct PortAttempt {
  std::unique_ptr<Process> process;  // the child, listening; null when the try failed
  framework::Error error;            // why the try failed
  bool port_taken = false;           // it failed because another process held the port
};

// Runs `attempt` with a loopback port that was free a moment before. Another process (a test
// running beside this one) can take that port before the child binds it; a try that failed for
// that reason is made again with a fresh port, kPortAttempts tries in all.
inline constexpr int kPortAttempts = 3;
framework::Result<std::unique_ptr<Process>> StartOnFreePort(
    const std::function<PortAttempt(int port)>& attempt);

// A server child just started on `port`, with its log file.
struct ServerLog {
  std::string name;          // how errors name the server ("etcd")
  std::string path;          // its log file
  size_t logged_before = 0;  // the log's size before the child started
  std::string port_in_use;   // what the log says when the port was taken
};

// Waits, up to `timeout`, until `process` listens on `port` and `ready()` holds. A child that
// ends first failed, with the end of what it logged; it lost its port when its new log lines
// hold `log.port_in_use`.
PortAttempt AwaitServer(std::unique_ptr<Process> process, int port,
                        const std::function<bool()>& ready, const ServerLog& log,
                        std::chrono::milliseconds timeout);

// Starts `program` with the arguments `args_for(port)` on a free loopback port and waits, up to
// `timeout`, until the child itself listens on that port: a server that merely answers there may
// be another process's. A child that ends with exit status 2 and names the address (127.0.0.1:port)
// on standard error lost the port, and is started again as StartOnFreePort tells.
framework::Result<std::unique_ptr<Process>> StartListening(
    const std::string& program, const std::function<std::vector<std::string>(int port)>& args_for,
    const Process::Options& options, std::chrono::milliseconds timeout);

}  // namespace testing_support
