#include "framework/shutdown/coordinator.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "framework/core/thread.h"
#include "framework/core/write_all.h"
#include "framework/logging/logx.h"
#include "framework/shutdown/listeners.h"
#include "framework/shutdown/output_file.h"
#include "framework/shutdown/profiler.h"
#include "framework/shutdown/stack_dump.h"

namespace framework::shutdown {
namespace {

namespace logx = framework::logging::logx;

constexpr auto kWrapUpTime = std::chrono::seconds(1);
constexpr auto kForceQuitDelay = std::chrono::milliseconds(5500);

// The handlers write the signal number here; the watcher reads it.
int signal_pipe[2] = {-1, -1};

void PassOn(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe means a backlog of signals the watcher has yet to take; dropping one is fine.
  [[maybe_unused]] ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void Handle(int signo) {
  struct sigaction action {};
  action.sa_handler = PassOn;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

void Reset(int signo, void (*disposition)(int)) {
  struct sigaction action {};
  action.sa_handler = disposition;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

// Raises `signo` with its default effect on this process, after the log has been flushed.
[[noreturn]] void KillSelf(int signo) {
  logx::Close();
  Reset(signo, SIG_DFL);
  kill(getpid(), signo);
  // The signal is delivered before kill returns to a thread that does not block it; this thread
  // may block it, so wait for the delivery to another one.
  for (;;) pause();
}

void DumpStacks() {
  const std::string path =
      OutputPath("stacks", FileStamp(std::chrono::system_clock::now()), ".dump");
  logx::Infof("Got stack dump signal, writing the stacks of every thread to %s", path);
  Result<int> file = CreateOutputFile(path);
  if (!file.ok()) {
    logx::Errorf("Failed to dump the stacks, error: %s", file.error().Text());
    return;
  }
  const int fd = file.value();
  if (Error error = WriteAll(fd, AllThreadStacks(), path)) {
    logx::Errorf("Failed to dump the stacks, error: %s", error.Text());
  }
  close(fd);
}

[[noreturn]] void GracefulShutdown() {
  StartThread("wrap-up", [] { WrapUpListeners().Notify(); }).detach();
  std::this_thread::sleep_for(kWrapUpTime);
  StartThread("shutdown", [] { ShutdownListeners().Notify(); }).detach();
  std::this_thread::sleep_for(kForceQuitDelay - kWrapUpTime);
  logx::Info("Still alive after 5.5s, going to force kill the process...");
  KillSelf(SIGTERM);
}

void Watch() {
  Profiler profiler;
  bool stopping = false;
  for (;;) {
    unsigned char signo = 0;
    const ssize_t n = read(signal_pipe[0], &signo, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Signals that were already on their way when the stop began.
    if (stopping && (signo == SIGUSR1 || signo == SIGUSR2)) continue;
    // The watcher must outlive a failed dump or profile: the fault is logged and it goes on.
    try {
      switch (signo) {
        case SIGUSR1:
          DumpStacks();
          break;
        case SIGUSR2:
          if (profiler.Active()) {
            profiler.Stop();
          } else {
            Handle(SIGINT);
            profiler.Start();
          }
          break;
        case SIGINT:
          logx::Info("profile: caught interrupt, stopping profiles");
          profiler.Stop();
          for (int s : {SIGTERM, SIGUSR1, SIGUSR2}) Reset(s, SIG_DFL);
          KillSelf(SIGINT);
        case SIGTERM:
          // Only a second signal that came before the default was back reaches here.
          if (stopping) KillSelf(SIGTERM);
          stopping = true;
          Reset(SIGTERM, SIG_DFL);
          Reset(SIGUSR1, SIG_IGN);
          Reset(SIGUSR2, SIG_IGN);
          logx::Info("Got signal SIGTERM, shutting down...");
          // The watcher goes on taking signals: after a profiling run SIGINT still stops the
          // profiles, also during the stop.
          StartThread("graceful-stop", GracefulShutdown).detach();
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      logx::ErrorStack(e.what());
    }
  }
}

}  // namespace

void StartSignalWatcher(std::string_view argv0) {
  SetProcessName(argv0);
  ProcessId();  // read once, at start
  for (int signo : {SIGPIPE, SIGXFSZ}) Reset(signo, SIG_IGN);
  // The handlers' end never blocks: with the pipe full, the signal is dropped, not the handler
  // stuck.
  if (pipe2(signal_pipe, O_CLOEXEC) != 0 || fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
    logx::Errorf("signal watcher not started: %s", std::strerror(errno));
    return;
  }
  for (int signo : {SIGUSR1, SIGUSR2, SIGTERM}) Handle(signo);
  StartThread("signal-watcher", Watch).detach();
}

}  // namespace framework::shutdown
