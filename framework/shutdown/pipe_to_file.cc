/*
 * Puts a pipe and a copying thread between a writer that opens its output by path and a file that
 * is already open. Start makes the pipe and then the thread, which loops in Copy until the pipe
 * reaches its end. Finish joins that thread and turns the recorded errno into an error. The errno
 * is written by the copier alone and read after the join, so it needs no lock.
 */
#include "framework/shutdown/pipe_to_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "framework/core/thread.h"

namespace framework::shutdown {
namespace {

// Room for a burst of the library's writes before the copy catches up; the default also works.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kChunk = size_t{64} * 1024;

}  // namespace

Result<std::unique_ptr<PipeToFile>> PipeToFile::Start(int fd, std::string what) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return Error::New(fmt::format("pipe for {}: {}", what, std::strerror(errno)));
  }
  fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  std::unique_ptr<PipeToFile> pipe(new PipeToFile(ends[0], ends[1], fd, std::move(what)));
  // A new thread starts with its creator's signal mask.
  sigset_t profiling;
  sigset_t previous;
  sigemptyset(&profiling);
  sigaddset(&profiling, SIGPROF);
  pthread_sigmask(SIG_BLOCK, &profiling, &previous);
  Error error;
  try {
    pipe->copier_ = StartThread("profile-copy", [raw = pipe.get()] { raw->Copy(); });
  } catch (const std::system_error& e) {
    // Kept rather than returned from here, so that the signal mask is restored first; the
    // destructor of the pipe then closes both ends.
    error = Error::New(fmt::format("copy thread for {}: {}", pipe->what_, e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error) return error;
  return pipe;
}

PipeToFile::PipeToFile(int read_end, int write_end, int fd, std::string what)
    : read_end_(read_end),
      write_end_(write_end),
      fd_(fd),
      what_(std::move(what)),
      path_(fmt::format("/proc/self/fd/{}", write_end)) {}

PipeToFile::~PipeToFile() { Finish(); }

Error PipeToFile::Finish() {
  if (!finished_) {
    finished_ = true;
    // Closed before the join: read reports end of input only when no writing end is open, so the
    // copier would otherwise never return.
    close(write_end_);
    write_end_ = -1;
    if (copier_.joinable()) copier_.join();
    close(read_end_);
  }
  if (write_errno_ == 0) return {};
  return Error::New(fmt::format("write {}: {}", what_, std::strerror(write_errno_)));
}

void PipeToFile::Copy() {
  char chunk[kChunk];
  for (;;) {
    ssize_t n = read(read_end_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // After a failure the pipe is still drained, so that the writers never wait on it.
    for (const char* rest = chunk; n > 0 && write_errno_ == 0;) {
      const ssize_t written = write(fd_, rest, static_cast<size_t>(n));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        write_errno_ = written < 0 ? errno : EIO;
        break;
      }
      // A short write moves on by what was taken: of 65536 bytes with 4096 written, 61440 remain
      // for the next write.
      rest += written;
      n -= written;
    }
  }
}

}  // namespace framework::shutdown
