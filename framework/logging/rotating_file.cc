#include "framework/logging/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "framework/core/thread.h"

namespace framework::logging {
namespace {

constexpr size_t kCompressChunk = size_t{64} * 1024;
// After a write the worker gathers lines this long before it writes again, unless the queue is
// half full or someone waits: a steady stream of lines then costs one wake-up per batch, not one
// per line, and a line reaches the file at most this much later.
constexpr std::chrono::milliseconds kGatherTime{10};
constexpr size_t kBatchLines = RotatingFile::kQueueLines / 2;

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

void PrintToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates the directory part of `path` with all its parents, mode 0755.
Error MakeParentDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir", dir, errno);
  }
  return {};
}

// Opens the log file for appending, creating it (and its directory) when it does not exist.
Result<int> OpenLogFile(const std::string& path) {
  if (!Exists(path)) {
    if (Error err = MakeParentDirs(path)) return err;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", path, errno);
  return fd;
}

// A duration as the rotation lines show it: below a second in the largest fitting unit with the
// fraction it needs ("850ns", "1.5µs", "12.345ms"), above in hours, minutes and seconds ("2m3.5s").
std::string FormatDuration(std::chrono::nanoseconds d) {
  auto with_fraction = [](int64_t value, int64_t unit, int digits, const char* suffix) {
    std::string text = std::to_string(value / unit);
    if (int64_t rest = value % unit; rest != 0) {
      char fraction[16];
      std::snprintf(fraction, sizeof fraction, "%0*lld", digits, static_cast<long long>(rest));
      std::string_view trimmed(fraction);
      trimmed.remove_suffix(trimmed.size() - trimmed.find_last_not_of('0') - 1);
      text.append(".").append(trimmed);
    }
    return text + suffix;
  };
  int64_t ns = d.count();
  if (ns <= 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return with_fraction(ns, 1000, 3, "µs");
  if (ns < 1000000000) return with_fraction(ns, 1000000, 6, "ms");
  constexpr int64_t kMinute = 60'000'000'000;
  constexpr int64_t kHour = 60 * kMinute;
  std::string text;
  if (ns >= kHour) text += std::to_string(ns / kHour) + "h";
  if (ns >= kMinute) text += std::to_string(ns % kHour / kMinute) + "m";
  return text + with_fraction(ns % kMinute, 1000000000, 9, "s");
}

// Hands a post-rotation message to `report` with the location of the statement that reports it.
void Report(const FileMessageFunc& report, Kind kind, const std::string& text,
            std::source_location where = std::source_location::current()) {
  report(kind, text, where);
}

// Writes `src` gzip-compressed (default level) to `dst`; removes `dst` again on failure.
Error CompressFile(const std::string& src, const std::string& dst, const FileMessageFunc& report) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SystemError("open", src, errno);
  // O_EXCL: an existing file of that name is another backup, never to be replaced.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    Error err = SystemError("open", dst, errno);
    ::close(in);
    return err;
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Error::New("gzip " + dst + ": out of memory");
  }
  Error err;
  std::string chunk(kCompressChunk, '\0');
  for (;;) {
    ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SystemError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, chunk.data(), static_cast<unsigned>(n)) != n) {
      int code = 0;
      err = Error::New("gzip " + dst + ": " + gzerror(gz, &code));
      break;
    }
  }
  if (::close(in) != 0) {
    Report(report, Kind::kError,
           "failed to close file: " + src + ", error: " + std::strerror(errno));
  }
  if (gzclose(gz) != Z_OK && !err) err = Error::New("gzip " + dst + ": close failed");
  if (err) ::unlink(dst.c_str());
  return err;
}

}  // namespace

struct RotatingFile::PostRotation {
  std::thread thread;
  std::atomic<bool> done{false};
};

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string filename,
                                                         std::unique_ptr<RotateRule> rule,
                                                         bool compress,
                                                         FileMessageFunc on_message) {
  Result<int> fd = OpenLogFile(filename);
  if (!fd.ok()) return fd.error();
  struct stat st;
  int64_t size = ::fstat(fd.value(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (!on_message) on_message = [](Kind, const std::string&, const std::source_location&) {};
  return std::unique_ptr<RotatingFile>(new RotatingFile(
      std::move(filename), std::move(rule), compress, std::move(on_message), fd.value(), size));
}

RotatingFile::RotatingFile(std::string filename, std::unique_ptr<RotateRule> rule, bool compress,
                           FileMessageFunc on_message, int fd, int64_t size)
    : filename_(std::move(filename)),
      rule_(std::move(rule)),
      compress_(compress),
      on_message_(std::move(on_message)),
      fd_(fd),
      size_(size),
      backup_(rule_->BackupFileName()) {
  rule_->MarkRotated();
  lengths_.reserve(kQueueLines);
  worker_ = StartThread("log-writer", [this] { Run(); });
}

RotatingFile::~RotatingFile() { Close(); }

Error RotatingFile::Write(std::string_view line) {
  auto lock = mu_.Lock();
  if (!closing_ && lengths_.size() >= kQueueLines) {
    ++waiting_for_room_;
    mu_.Wait(has_room_, lock, [this] { return closing_ || lengths_.size() < kQueueLines; });
    --waiting_for_room_;
  }
  if (closing_) {
    lock.unlock();
    PrintToStderr(line);
    return Error::New("error: log file closed");
  }
  // An idle worker needs the first line to wake it; a gathering one only a half full queue.
  const bool wake = (worker_idle_ && lengths_.empty()) || lengths_.size() + 1 == kBatchLines;
  buffer_.append(line);
  lengths_.push_back(line.size());
  ++queued_total_;
  lock.unlock();
  if (wake) has_lines_.notify_one();
  return {};
}

void RotatingFile::Flush() {
  auto lock = mu_.Lock();
  uint64_t target = queued_total_;
  ++waiting_for_written_;
  has_lines_.notify_one();
  mu_.Wait(written_, lock, [&] { return written_total_ >= target; });
  --waiting_for_written_;
}

Error RotatingFile::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    has_lines_.notify_one();
    has_room_.notify_all();
    worker_.join();
    JoinPostRotations(false);
    if (fd_ < 0) return;
    if (::fsync(fd_) != 0) close_error_ = SystemError("sync", filename_, errno);
    if (::close(fd_) != 0 && !close_error_) close_error_ = SystemError("close", filename_, errno);
    fd_ = -1;
  });
  return close_error_;
}

void RotatingFile::Run() {
  std::string batch;
  std::vector<size_t> lengths;
  lengths.reserve(kQueueLines);
  for (;;) {
    {
      auto lock = mu_.Lock();
      const auto urgent = [this] {
        return closing_ || lengths_.size() >= kBatchLines || waiting_for_written_ > 0;
      };
      mu_.WaitFor(has_lines_, lock, kGatherTime, urgent);
      if (lengths_.empty()) {
        worker_idle_ = true;
        mu_.Wait(has_lines_, lock, [this] { return closing_ || !lengths_.empty(); });
        worker_idle_ = false;
      }
      if (lengths_.empty()) return;
      // Swapping keeps both buffers' capacity, so a steady load allocates nothing.
      batch.swap(buffer_);
      lengths.swap(lengths_);
      if (waiting_for_room_ > 0) has_room_.notify_all();
    }
    try {
      WriteBatch(batch, lengths);
    } catch (const std::exception& e) {
      PrintToStderr(std::string("log file ") + filename_ + ": " + e.what() + "\n");
    }
    {
      std::lock_guard lock(mu_);
      written_total_ += lengths.size();
      if (waiting_for_written_ > 0) written_.notify_all();
    }
    batch.clear();
    lengths.clear();
  }
}

void RotatingFile::WriteBatch(const std::string& batch, const std::vector<size_t>& lengths) {
  std::string_view data(batch);
  size_t start = 0;  // first byte not yet written or dropped
  size_t pos = 0;
  for (size_t length : lengths) {
    if (rule_->ShallRotate(size_ + static_cast<int64_t>(length))) {
      WriteOut(data.substr(start, pos - start));
      start = pos;
      if (Error err = Rotate()) {
        PrintToStderr(err.Text() + "\n");
      } else {
        rule_->MarkRotated();
        size_ = 0;
      }
    }
    if (fd_ < 0) {
      start = pos + length;
    } else {
      size_ += static_cast<int64_t>(length);
    }
    pos += length;
  }
  WriteOut(data.substr(start, pos - start));
}

void RotatingFile::WriteOut(std::string_view data) {
  while (!data.empty() && fd_ >= 0) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the lines; logging must go on
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Error RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!backup_.empty() && Exists(filename_)) {
    auto [target, sequence] = FreeBackupName();
    if (::rename(filename_.c_str(), target.c_str()) != 0) {
      Error err = SystemError("rename", filename_, errno);
      // Keep appending to the old file until a later line's rotation succeeds.
      if (Result<int> fd = OpenLogFile(filename_); fd.ok()) fd_ = fd.value();
      return err;
    }
    last_backup_ = backup_;
    last_sequence_ = sequence;
    StartPostRotation(std::move(target));
  }
  backup_ = rule_->BackupFileName();
  Result<int> fd = OpenLogFile(filename_);
  if (!fd.ok()) return fd.error();
  fd_ = fd.value();
  return {};
}

// The fixed backup name, or the rule's first later name after the last one used for it whose
// plain and compressed forms are both free: files started within one second share a backup name,
// and a backup of an earlier run may hold it. Counting on from the last name used keeps later
// backups sorting after earlier ones even once clean-up has removed those.
std::pair<std::string, int> RotatingFile::FreeBackupName() const {
  for (int n = backup_ == last_backup_ ? last_sequence_ + 1 : 0;; ++n) {
    std::string name = n == 0 ? backup_ : rule_->LaterBackupName(backup_, n);
    if (!Exists(name) && !Exists(name + ".gz")) return {std::move(name), n};
  }
}

void RotatingFile::StartPostRotation(std::string backup) {
  JoinPostRotations(true);
  auto post = std::make_unique<PostRotation>();
  PostRotation* raw = post.get();
  post->thread = StartThread("log-rotation", [this, raw, backup = std::move(backup)] {
    try {
      if (compress_ && Exists(backup)) {
        Report(on_message_, Kind::kInfo, "compressing log file: " + backup);
        auto start = std::chrono::steady_clock::now();
        Error err = CompressFile(backup, backup + ".gz", on_message_);
        if (!err && ::unlink(backup.c_str()) != 0) err = SystemError("remove", backup, errno);
        if (err) {
          Report(on_message_, Kind::kError, "compress error: " + err.Text());
        } else {
          Report(on_message_, Kind::kInfo,
                 "compressed log file: " + backup + ", took " +
                     FormatDuration(std::chrono::steady_clock::now() - start));
        }
      }
      Result<std::vector<std::string>> outdated = rule_->OutdatedFiles();
      if (!outdated.ok()) {
        Report(on_message_, Kind::kError,
               "failed to delete outdated log files, error: " + outdated.error().Text());
      } else {
        for (const std::string& name : outdated.value()) {
          if (::unlink(name.c_str()) != 0) {
            Report(on_message_, Kind::kError, "failed to remove outdated file: " + name);
          }
        }
      }
    } catch (const std::exception& e) {
      Report(on_message_, Kind::kStack, std::string("log file post-rotation work: ") + e.what());
    } catch (...) {
      Report(on_message_, Kind::kStack, "log file post-rotation work: unknown fault");
    }
    raw->done = true;
  });
  post_rotations_.push_back(std::move(post));
}

void RotatingFile::JoinPostRotations(bool only_finished) {
  std::erase_if(post_rotations_, [only_finished](const std::unique_ptr<PostRotation>& post) {
    if (only_finished && !post->done) return false;
    post->thread.join();
    return true;
  });
}

}  // namespace framework::logging
