#include "framework/logging/console_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace framework::logging {
namespace {

class ConsoleWriter : public Writer {
 public:
  Error Write(Kind kind, std::string_view line) override {
    const bool to_stdout = kind == Kind::kDebug || kind == Kind::kInfo || kind == Kind::kStat;
    Stream& stream = to_stdout ? out_ : err_;
    std::lock_guard<std::mutex> lock(stream.mu);
    WriteAll(stream.fd, line);
    return {};
  }
  Error Close() override { return {}; }

 private:
  struct Stream {
    int fd;
    std::mutex mu;
  };

  static void WriteAll(int fd, std::string_view line) {
    while (!line.empty()) {
      const ssize_t written = ::write(fd, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      line.remove_prefix(static_cast<size_t>(written));
    }
  }

  Stream out_{STDOUT_FILENO, {}};
  Stream err_{STDERR_FILENO, {}};
};

}  // namespace

std::unique_ptr<Writer> NewConsoleWriter() { return std::make_unique<ConsoleWriter>(); }

}  // namespace framework::logging
