/*
 * Starts child programs for tests and watches them through pipes, wait calls and the kernel's
 * /proc tables. Process::Start forks and execs, then leaves a reader thread on each collected
 * stream; the readers append to `out_` and `err_` under `mu_` and signal `changed_`, on which the
 * wait calls sleep. Wait reaps the child and stores the result in `exit_`, which from then on
 * keeps the destructor and Signal from touching the pid. The port helpers build on this:
 * StartOnFreePort repeats an attempt while ports are lost to others, and AwaitServer and
 * StartListening decide whether a child came up, failed or lost its port.
 */
#include "testing/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. Start copies the list to build the child's
// environment.
extern char** environ;

#include "testing/files.h"

namespace testing_support {

// Splits into parent and child at fork. The child reports a failure before or at exec as an errno
// through `exec_pipe`; the parent blocks on that pipe, so it knows the outcome before it creates a
// Process.
framework::Result<std::unique_ptr<Process>> Process::Start(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const Options& options) {
  const bool collect_out = options.stdout_fd < 0;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Closed by a successful exec; otherwise the child writes its errno into it.
  int exec_pipe[2] = {-1, -1};
  // The -1 initial values let this run after any of the pipe2 calls failed: descriptors that were
  // never opened are skipped.
  const auto close_pipes = [&] {
    for (const int fd :
         {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  // O_CLOEXEC keeps the pipe ends out of the new program and of children started at the same time
  // by other threads. A stray copy of a write end would keep a reader from seeing end of file.
  if ((collect_out && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(exec_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close_pipes();
    return framework::Error::New(std::strerror(error));
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> env_text;
  // Drops inherited entries that `env_set` replaces, so the child doesn't see a key twice: with
  // PATH in `env_set`, the inherited "PATH=/bin" is skipped here and the new value is appended
  // below.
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
  // The pointers refer into the strings of `env_text`, so that vector must not grow or change from
  // here until execve. The same holds for `argv_text` below.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close_pipes();
    return framework::Error::New(std::strerror(error));
  }
  if (pid == 0) {
    // dup2 gives the copy a cleared close-on-exec flag, so descriptors 1 and 2 survive the exec
    // while the pipe ends they came from close.
    dup2(collect_out ? out_pipe[1] : options.stdout_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.file_size_limit >= 0) {
      // The hard limit is lowered along with the soft one, so an unprivileged child cannot raise
      // it again.
      const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t written = write(exec_pipe[1], &error, sizeof error);
        // _exit, not exit: the child shares copies of the parent's stdio buffers and exit
        // handlers, which must not be flushed or run here.
        _exit(126);
      }
    }
    // execve returns only on failure, so the lines below see the errno of whichever of chdir and
    // execve failed. There is no PATH search, and a relative `program` is resolved after the
    // chdir, from the working folder.
    if (options.working_dir.empty() || chdir(options.working_dir.c_str()) == 0) {
      execve(program.c_str(), argv.data(), envp.data());
    }
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(exec_pipe[1], &error, sizeof error);
    _exit(127);
  }
  // The parent must give up its own write ends before reading: while it held one, the read below
  // would not reach end of file after a successful exec, nor would the stderr reader once the
  // child is gone.
  close(err_pipe[1]);
  close(exec_pipe[1]);
  // Until the exec the child holds copies of every descriptor of this process, listening sockets
  // included; the caller sees it only once it runs `program`.
  int child_error = 0;
  ssize_t n;
  // Blocks until the exec closes the child's write end (0 bytes) or an errno arrives (n > 0). A
  // missing program, for instance, delivers ENOENT.
  do {
    n = read(exec_pipe[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (n > 0) {
    // The child exits right after its write, so this returns soon; without it a zombie would
    // remain.
    waitpid(pid, nullptr, 0);
    if (collect_out) close(out_pipe[0]);
    close(err_pipe[0]);
    const std::string where = options.working_dir.empty() ? "" : " in " + options.working_dir;
    return framework::Error::New("cannot run " + program + where + ": " +
                                 std::strerror(child_error));
  }
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  // The readers keep this plain pointer. It stays valid when the unique_ptr is moved, since the
  // object itself stays put, and the destructor joins the readers before the members go.
  Process* raw = process.get();
  if (collect_out) {
    close(out_pipe[1]);
    process->out_reader_ = std::thread([raw, fd = out_pipe[0]] { raw->Collect(fd, raw->out_); });
  } else {
    // With no reader to set it, the flag is set here; otherwise WaitForStdout and Wait would sit
    // out their full time for a stream that gets no data.
    process->out_.closed = true;
  }
  process->err_reader_ = std::thread([raw, fd = err_pipe[0]] { raw->Collect(fd, raw->err_); });
  return process;
}

// The kill comes before the joins, because a reader returns only at the end of its pipe, which a
// running child holds open. Once `exit_` is set the pid is reaped and may belong to another
// process, so it is left alone.
Process::~Process() {
  if (!exit_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Body of a reader thread; it owns `fd` and closes it at the end. A read error other than EINTR
// ends the stream just as end of file does.
void Process::Collect(int fd, Stream& stream) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after read returns: holding it during a blocking read would stall Stdout, Stderr
    // and the waits until the child writes again.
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

// Searches all the text collected so far, so output that came before the call counts, and so does
// a match split over two reads ("rea", then "dy"). A repeated wait for the same text is met by its
// first occurrence.
bool Process::WaitFor(const Stream& stream, const std::string& text,
                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout,
                    [&] { return stream.text.find(text) != std::string::npos || stream.closed; });
  // Searched again because the wait also ends when the stream closes, and the last bytes may or
  // may not hold the text.
  return stream.text.find(text) != std::string::npos;
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(out_, text, timeout);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(err_, text, timeout);
}

// Returns a copy made under the lock, since the reader may append to the original at any moment.
std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.text;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.text;
}

// A child that has ended but is not yet reaped still owns its pid, so the check of `exit_` is
// enough to avoid signalling an unrelated process.
void Process::Signal(int signal) const {
  if (!exit_) kill(pid_, signal);
}

// Reaps the child at most once and answers later calls from `exit_`. The status is polled before
// the deadline is tested, so a timeout of 0 asks once without waiting for a running child.
std::optional<Process::Exit> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child that calls exit(3) gives {true, 3, 0}; one ended by SIGKILL gives {false, 0, 9}.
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
  // The extra second lets the readers take in the last output even after Wait(0ms). If a
  // grandchild still holds a pipe when it runs out, the exit is returned all the same and the text
  // may still grow.
  changed_.wait_until(lock, give_up + std::chrono::seconds(1),
                      [this] { return out_.closed && err_.closed; });
  return exit_;
}

namespace {

using namespace std::chrono_literals;

// The inodes of the sockets that listen on `port`, from the kernel's socket tables. Both tables
// count: gRPC binds an IPv4 address through an IPv6 socket where it can.
std::vector<std::string> ListeningInodes(int port) {
  std::vector<std::string> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened, such as tcp6 on a kernel without IPv6, yields no lines and
    // adds nothing.
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
      // slot, local address:port, remote address:port, state, queues, timer, retransmits, uid,
      // timeout, inode; numbers in hexadecimal, state 0A is LISTEN.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // Only the port is compared, not the address: "0100007F:1F90" gives hexadecimal 1F90, which
      // is 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

}  // namespace

std::string Tail(const std::string& text) {
  constexpr std::size_t kKeep = 1500;
  // Cut first, trimmed second, so a text of 2000 bytes with one final newline gives 1499 bytes.
  std::string tail = text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
  return tail;
}

framework::Result<std::string> RunToEnd(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const Process::Options& options) {
  auto started = Process::Start(program, args, options);
  if (!started.ok()) return framework::Error::New(program + ": " + started.error().Text());
  // `started` owns the child, so returning on the timeout below destroys the Process and kills it.
  Process& process = *started.value();
  auto exit = process.Wait(120s);
  if (!exit) return framework::Error::New(program + ": did not finish within 120 s");
  if (!exit->exited || exit->code != 0) {
    return framework::Error::New(program + " failed (" + Describe(exit) +
                                 "): " + Tail(process.Stderr() + process.Stdout()));
  }
  return process.Stdout();
}

// `done` is called before the clock is read, so it runs at least once even with a bound of 0. A
// slow `done` can overrun the bound.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose; getsockname then tells which one it took. Closing the socket
  // releases the port, so nothing reserves it for the caller.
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

// `port_` is set only when every step succeeded. After a failed bind or listen the descriptor
// stays open until the destructor.
LoopbackListener::LoopbackListener(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

// Joins two views of the kernel: the inodes listening on the port, and the descriptor links of the
// process, which read like "socket:[12345]". A process that is gone, or whose fd folder may not be
// read, gives false.
bool ListensOn(pid_t pid, int port) {
  const std::vector<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    char target[64];
    // readlink adds no terminating null, hence the explicit length. It fails for "." and "..",
    // which are skipped; a longer target is cut at 64 bytes, and such a path is no socket link.
    const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    found = std::any_of(inodes.begin(), inodes.end(),
                        [&](const std::string& inode) { return text == "socket:[" + inode + "]"; });
  }
  closedir(dir);
  return found;
}

framework::Result<std::unique_ptr<Process>> StartOnFreePort(
    const std::function<PortAttempt(int port)>& attempt) {
  framework::Error last;
  for (int i = 0; i < kPortAttempts; ++i) {
    const int port = FreeLoopbackPort();
    if (port == 0) return framework::Error::New("no free loopback port");
    PortAttempt result = attempt(port);
    if (result.process) return std::move(result.process);
    // Only a lost port is worth another try; any other failure would likely recur on a new port,
    // so it is returned at once.
    if (!result.port_taken) return result.error;
    last = result.error;
  }
  return framework::Error::New("the port was taken " + std::to_string(kPortAttempts) +
                               " times in a row; last: " + last.Text());
}

// Owns `process` throughout: success hands it back, while the other returns destroy it and so kill
// a child still running. A timeout leaves `port_taken` false, so StartOnFreePort does not try
// again.
PortAttempt AwaitServer(std::unique_ptr<Process> process, int port,
                        const std::function<bool()>& ready, const ServerLog& log,
                        std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!process->Wait(0ms)) {
    // The order matters: `ready` runs only once this child holds the port, so another process's
    // server there cannot answer for it.
    if (ListensOn(process->Pid(), port) && ready()) return {std::move(process), {}};
    if (std::chrono::steady_clock::now() >= give_up) {
      return {nullptr, framework::Error::New(log.name + ": server not ready within " +
                                             std::to_string(timeout.count() / 1000) +
                                             " s: " + Tail(ReadFile(log.path)))};
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::string all = ReadFile(log.path);
  // Earlier tries may have written to the same log. With 800 bytes before the start and 1100 now,
  // only the last 300 are searched, so an old "port in use" line is not blamed on this child.
  const std::string written = all.size() > log.logged_before ? all.substr(log.logged_before) : "";
  return {nullptr, framework::Error::New(log.name + ": server ended at start: " + Tail(written)),
          written.find(log.port_in_use) != std::string::npos};
}

framework::Result<std::unique_ptr<Process>> StartListening(
    const std::string& program, const std::function<std::vector<std::string>(int port)>& args_for,
    const Process::Options& options, std::chrono::milliseconds timeout) {
  return StartOnFreePort([&](int port) -> PortAttempt {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto started = Process::Start(program, args_for(port), options);
    // `port_taken` stays false here, so a program that cannot be run fails on the first try.
    if (!started.ok()) return {nullptr, started.error()};
    std::unique_ptr<Process> process = std::move(started).value();
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ListensOn(process->Pid(), port)) return {std::move(process), {}};
      if (const auto exit = process->Wait(0ms)) {
        // Read after Wait, which gives the reader time to take in the final lines; read earlier,
        // the address could be absent and a lost port would pass for a final failure.
        const std::string err = process->Stderr();
        const bool taken =
            exit->exited && exit->code == 2 && err.find(address) != std::string::npos;
        return {nullptr,
                framework::Error::New(program + " ended at start on " + address + " (" +
                                      Describe(exit) + "): " + err),
                taken};
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        return {nullptr, framework::Error::New(program + " did not listen on " + address +
                                               " in time: " + process->Stderr())};
      }
      std::this_thread::sleep_for(10ms);
    }
  });
}

std::string Describe(const std::optional<Process::Exit>& exit) {
  if (!exit) return "still running";
  return exit->exited ? "exit status " + std::to_string(exit->code)
                      : "killed by signal " + std::to_string(exit->signal);
}

}  // namespace testing_support
