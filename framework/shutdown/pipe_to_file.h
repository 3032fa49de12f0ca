// A pipe in front of an open file, for a library that opens its output by path and ends the
// process when one of its writes fails (gperftools' CPU profiler does). The library writes into the
// pipe, which does not fail while it is read; a thread of ours copies what arrives into the file
// and keeps the first failure, so that a full disk is reported instead of ending the service.
//
// The copying thread blocks SIGPROF: the CPU profiler writes from its signal handler, and that
// handler, run on the one thread that drains the pipe, could wait for itself. While copying, the
// thread allocates nothing and takes no lock, since a thread stopped in that handler may hold any.
// Thread-safety: Path from any thread; Finish from one thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "framework/core/error.h"

namespace framework::shutdown {

class PipeToFile {
 public:
  // Starts copying into `fd`, which the caller keeps and closes after Finish. `what` names the
  // file in the error.
  static Result<std::unique_ptr<PipeToFile>> Start(int fd, std::string what);
  ~PipeToFile();  // finishes when Finish was not called
  PipeToFile(const PipeToFile&) = delete;
  PipeToFile& operator=(const PipeToFile&) = delete;

  // The path by which the library opens the pipe for writing: /proc/self/fd/<writing end>.
  const std::string& Path() const { return path_; }

  // Closes our writing end, waits until every other writer has closed its own and everything has
  // been copied, and gives the first failure to write into the file: "write <what>: <reason>".
  // Later calls give the same result.
  Error Finish();

 private:
  PipeToFile(int read_end, int write_end, int fd, std::string what);
  void Copy();

  const int read_end_;
  int write_end_;
  const int fd_;
  const std::string what_;
  const std::string path_;
  std::thread copier_;
  int write_errno_ = 0;  // the copier's until it has been joined
  bool finished_ = false;
};

}  // namespace framework::shutdown
