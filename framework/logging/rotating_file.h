// A log file that rotates itself: one file, a bounded queue of lines and one worker thread that
// alone touches the file.
//
// Callers queue whole lines and return; a full queue (100 lines) makes them wait, so lines are
// never dropped for speed. The worker writes everything queued at once, asking the rotation rule
// before each line; after a write it gathers lines for up to 10 ms (less when the queue is half
// full or someone flushes), so a line reaches the file at most that much later.
// A rotation closes the file, renames it to the backup name fixed when it was started (or, when
// that name is taken, to the rule's next free later name, so that no backup replaces another),
// and creates it anew; compression of the backup and removal of outdated backups then run on a
// short-lived thread of their own, reporting through the message callback. Compression never
// replaces an existing ".gz" file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/logging/rotate_rule.h"
#include "framework/logging/writer.h"

namespace framework::logging {

// Receives the messages of post-rotation work: kInfo for progress, kError for failures, kStack for
// an unexpected fault, with the location of the statement that reports it. Called on a
// post-rotation thread with no lock held; must be thread-safe and must not throw.
using FileMessageFunc =
    std::function<void(Kind kind, const std::string& text, const std::source_location& where)>;

// Thread-safety: Write and Flush from any number of threads; Close once (later calls do nothing).
// Lifetime: the destructor closes the file if Close was not called.
class RotatingFile final : public Output {
 public:
  static constexpr size_t kQueueLines = 100;

  // Opens `filename` for appending (directories created 0755, the file 0666 before the process's
  // mask, not inherited by child processes) and starts its worker. An empty `on_message` discards
  // post-rotation messages.
  static Result<std::unique_ptr<RotatingFile>> Open(std::string filename,
                                                    std::unique_ptr<RotateRule> rule, bool compress,
                                                    FileMessageFunc on_message);
  ~RotatingFile() override;

  // Queues the line, waiting while the queue is full. After Close the line goes to standard error
  // and the result is "error: log file closed".
  Error Write(std::string_view line) override;
  // Stops accepting lines, writes what is queued, waits for post-rotation work, syncs the file to
  // disk and closes it.
  Error Close() override;
  // Returns once every line queued before the call has been handed to the file.
  void Flush();

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

 private:
  struct PostRotation;

  RotatingFile(std::string filename, std::unique_ptr<RotateRule> rule, bool compress,
               FileMessageFunc on_message, int fd, int64_t size);

  void Run();
  void WriteBatch(const std::string& batch, const std::vector<size_t>& lengths);
  void WriteOut(std::string_view data);
  Error Rotate();
  std::pair<std::string, int> FreeBackupName() const;
  void StartPostRotation(std::string backup);
  void JoinPostRotations(bool only_finished);

  const std::string filename_;
  const std::unique_ptr<RotateRule> rule_;
  const bool compress_;
  const FileMessageFunc on_message_;

  // Guarded by mu_: the queue (lines joined in buffer_, their lengths in lengths_) and the counts
  // that let callers wait for room or for a flush.
  Mutex mu_;
  std::condition_variable has_lines_;
  std::condition_variable has_room_;
  std::condition_variable written_;
  std::string buffer_;
  std::vector<size_t> lengths_;
  uint64_t queued_total_ = 0;
  uint64_t written_total_ = 0;
  int waiting_for_room_ = 0;
  int waiting_for_written_ = 0;
  bool worker_idle_ = false;  // waiting for a first line, not gathering more
  bool closing_ = false;

  // The worker's own: the open file (-1 after a rotation failed to create it), its running size,
  // its backup name, the backup name and sequence of the last rename, and the post-rotation
  // threads not yet joined.
  int fd_;
  int64_t size_;
  std::string backup_;
  std::string last_backup_;
  int last_sequence_ = 0;
  std::vector<std::unique_ptr<PostRotation>> post_rotations_;

  std::thread worker_;
  std::once_flag close_once_;
  Error close_error_;
};

}  // namespace framework::logging
