/*
 * Carries a configuration file from disk to a filled record: the bytes are read whole, the
 * extension selects a reader, the resulting tree must have a mapping on top, and Fill writes the
 * record by the schema's section. A failing step returns its Error at once and the later steps do
 * not run. Ending the process is kept apart in ExitOnLoadError, which nothing here calls.
 */
#include "framework/config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include "framework/config/readers.h"
#include "framework/config/text.h"

namespace framework::config {
namespace {

Error SystemError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::system_category().message(err));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    // Opening a directory for reading succeeds, so a directory is only noticed here, as "read
    // <path>: Is a directory".
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Error Wrapped(std::string_view json_text, const std::string& message) {
  return Error::New("string: `" + std::string(json_text) + "`, error: `" + message + "`");
}

Result<Value> Read(std::string_view text, Format format) {
  switch (format) {
    case Format::kYaml:
      return ReadYaml(text);
    case Format::kJson:
      return ReadJson(text);
    case Format::kToml:
      return ReadToml(text);
  }
  return Error::New("unknown format");
}

}  // namespace

std::optional<Format> FormatOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a directory name does not count: in "etc.yaml/conf" the dot is at 3 and the slash at
  // 8. A file called just ".yaml" does have an extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  const std::string ext = ToLowerAscii(path.substr(dot));
  if (ext == ".yaml" || ext == ".yml") return Format::kYaml;
  if (ext == ".json") return Format::kJson;
  if (ext == ".toml") return Format::kToml;
  return std::nullopt;
}

Result<Value> ParseDocument(std::string_view text, Format format) {
  auto tree = Read(text, format);
  if (!tree.ok()) {
    // JSON failures quote the text as given. YAML and TOML syntax errors pass through unwrapped;
    // for those formats only a wrong top level is quoted, rendered as JSON from the tree.
    if (format == Format::kJson) return Wrapped(text, tree.error().Text());
    return tree.error();
  }
  if (!tree.value().Is(Value::Kind::kMapping)) {
    const std::string message =
        std::string("the top level is ") + KindName(tree.value().kind) + ", not a mapping";
    if (format == Format::kJson) return Wrapped(text, message);
    return Wrapped(ToJson(tree.value()), message);
  }
  return tree;
}

namespace detail {

Error LoadText(std::string_view text, Format format, void* record, const Section& section) {
  // The readers' libraries report through exceptions; none may leave the loader.
  try {
    auto tree = ParseDocument(text, format);
    if (!tree.ok()) return tree.error();
    return Fill(tree.value(), record, section);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Error LoadFile(const std::string& path, void* record, const Section& section) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  const auto format = FormatOf(path);
  if (!format) return Error::New("unrecognized file type: " + path);
  return LoadText(text.value(), *format, record, section);
}

}  // namespace detail

void ExitOnLoadError(const std::string& path, const Error& error) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A stamp with a four-digit year takes 19 characters and the terminator.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Written whole, so that a message quoting file content with NUL bytes is not cut short.
  const std::string line =
      std::string(stamp) + " error: config file " + path + ", " + error.Text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace framework::config
