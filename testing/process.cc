#include "testing/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_support {

framework::Result<std::unique_ptr<Process>> Process::Start(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const Options& options) {
  const bool collect_out = options.stdout_fd < 0;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (collect_out && pipe2(out_pipe, O_CLOEXEC) != 0) {
    return framework::Error::New(std::strerror(errno));
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (collect_out) {
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    return framework::Error::New(std::strerror(errno));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (options.env_set.count(key) == 0) env_text.push_back(entry);
  }
  for (const auto& [key, value] : options.env_set) {
    env_text.push_back(key);
    env_text.back().append("=").append(value);
  }
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return framework::Error::New(std::strerror(errno));
  if (pid == 0) {
    dup2(collect_out ? out_pipe[1] : options.stdout_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.file_size_limit >= 0) {
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(err_pipe[1]);
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  Process* raw = process.get();
  if (collect_out) {
    close(out_pipe[1]);
    process->out_reader_ = std::thread([raw, fd = out_pipe[0]] { raw->Collect(fd, raw->out_); });
  } else {
    process->out_.closed = true;
  }
  process->err_reader_ = std::thread([raw, fd = err_pipe[0]] { raw->Collect(fd, raw->err_); });
  return process;
}

Process::~Process() {
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void Process::Collect(int fd, Stream& stream) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      break;
    }
    stream.text.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool Process::WaitFor(const Stream& stream, const std::string& text,
                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&] { return stream.text.find(text) != std::string::npos || stream.closed; });
  return stream.text.find(text) != std::string::npos;
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(out_, text, timeout);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(err_, text, timeout);
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.text;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.text;
}

void Process::Signal(int signal) const {
  if (!exit_) kill(pid_, signal);
}

std::optional<Process::Exit> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      Exit exit;
      exit.exited = WIFEXITED(status);
      exit.code = exit.exited ? WEXITSTATUS(status) : 0;
      exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_ = exit;
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The streams close once every holder of the pipes (children included) has gone.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, give_up + std::chrono::seconds(1),
                      [this] { return out_.closed && err_.closed; });
  return exit_;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string Describe(const std::optional<Process::Exit>& exit) {
  if (!exit) return "still running";
  return exit->exited ? "exit status " + std::to_string(exit->code)
                      : "killed by signal " + std::to_string(exit->signal);
}

}  // namespace testing_support
