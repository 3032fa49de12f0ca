// The process-wide log facility: levels, line kinds, encodings and the current Writer.
//
// Any thread may log at any time. Before SetUp (and after Close) lines go to a console writer
// made on first use: JSON at level debug, debug/info/stat lines to standard output, the others
// to standard error. SetUp configures the facility from the `Log` section once per process.
//
// The `caller` field is the logging statement's own location: the message's first part or the
// format text captures std::source_location implicitly, so callers write Info("x", n) or
// Infof("%d rows", n). A wrapper that logs on behalf of its caller forwards the caller's location
// by building PartAt/TextAt/ValueAt itself.
//
// Thread-safety: every function may be called from any thread at once. The level, stat switch,
// content limit and encoding are atomics; the writer sits behind a reader-writer lock that is
// released before the writer runs.
#pragma once

#include <concepts>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "framework/config/service_conf.h"
#include "framework/core/error.h"
#include "framework/logging/field.h"
#include "framework/logging/message.h"
#include "framework/logging/writer.h"

namespace framework::logging {

enum class Level { kDebug, kInfo, kError, kSevere };

// A message text (or format) and the location of the statement that logs it.
struct TextAt {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> TextAt(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first part of a message and the location of the statement that logs it.
struct PartAt {
  template <typename T>
  PartAt(const T& value,  // NOLINT(google-explicit-constructor)
         std::source_location where = std::source_location::current())
      : part(ToPart(value)), where(where) {}
  Part part;
  std::source_location where;
};

// One value used unchanged as a line's content, and the location of the statement.
struct ValueAt {
  template <typename T>
  ValueAt(const T& value,  // NOLINT(google-explicit-constructor)
          std::source_location where = std::source_location::current())
      : value(ToValue(value)), where(where) {}
  FieldValue value;
  std::source_location where;
};

// The operations live in the nested namespace logx: their names (Error, ...) would otherwise
// hide the type framework::Error inside framework::logging.
namespace logx {

// Configures the facility: level, stat switch, timestamp layout, content limit, encoding, and the
// writer by `Mode` ("file": files in `Path`; "volume": files in Path/ServiceName/<host name>;
// anything else: the console). Only the first call has any effect; later calls return at once.
// On a file set-up error the writer in place stays and the error is returned.
framework::Error SetUp(const config::LogConf& conf);

void SetLevel(Level level);

// Replaces the current writer (with no stack cool-down); the one replaced is closed.
void SetWriter(std::unique_ptr<Writer> writer);

// Fields put before the own fields of every later line.
void AddGlobalFields(const Fields& fields);

// Whether a line of `kind` would be written at the current level and stat switch.
bool Enabled(Kind kind);

// Writes one line of `kind`: cuts a text content to the content limit (adding `truncated`),
// puts the global fields first, encodes and hands the line to the current writer. Stack lines
// pass the writer's stack cool-down. The facility's own fields (`caller`, ...) are the caller's.
void WriteLine(Kind kind, FieldValue content, Fields fields);

// "dir/file.cc:LINE" of a source location.
std::string CallerText(const std::source_location& where);

namespace internal {
void WriteWithCaller(Kind kind, std::string content, const std::source_location& where);
void WriteStack(std::string message);

template <Kind kKind, typename... Rest>
void Parts(const PartAt& first, const Rest&... rest) {
  if (Enabled(kKind)) WriteWithCaller(kKind, JoinParts(first.part, rest...), first.where);
}
template <Kind kKind, typename... Args>
void Format(const TextAt& format, const Args&... args) {
  if (Enabled(kKind)) WriteWithCaller(kKind, Sprintf(format.text, args...), format.where);
}
}  // namespace internal

// Lines with the `caller` field, from message parts or printf-style.
template <typename... Rest>
void Info(PartAt first, const Rest&... rest) {
  internal::Parts<Kind::kInfo>(first, rest...);
}
template <typename... Args>
void Infof(TextAt format, const Args&... args) {
  internal::Format<Kind::kInfo>(format, args...);
}
template <typename... Rest>
void Error(PartAt first, const Rest&... rest) {
  internal::Parts<Kind::kError>(first, rest...);
}
template <typename... Args>
void Errorf(TextAt format, const Args&... args) {
  internal::Format<Kind::kError>(format, args...);
}
template <typename... Rest>
void Slow(PartAt first, const Rest&... rest) {
  internal::Parts<Kind::kSlow>(first, rest...);
}
template <typename... Args>
void Slowf(TextAt format, const Args&... args) {
  internal::Format<Kind::kSlow>(format, args...);
}
template <typename... Args>
void Statf(TextAt format, const Args&... args) {
  internal::Format<Kind::kStat>(format, args...);
}

// A stack line: the message, a line break and the calling thread's stack.
template <typename... Rest>
void ErrorStack(PartAt first, const Rest&... rest) {
  if (Enabled(Kind::kStack)) internal::WriteStack(JoinParts(first.part, rest...));
}

// A severe line (level "fatal"), without fields.
template <typename... Rest>
void Severe(PartAt first, const Rest&... rest) {
  WriteLine(Kind::kSevere, JoinParts(first.part, rest...), {});
}

// An alert line, without fields.
void Alert(std::string_view text);

// The host name that volume mode and alert reports use: the system's, or 16 random hexadecimal
// digits chosen at process start when it cannot be read.
const std::string& HostName();

// The fatal path, for an error that must end the process: does nothing for an empty error;
// otherwise prints "YYYY/MM/DD HH:MM:SS <message>\n\n<stack>" to standard error, writes the same
// text as a severe line, closes the writer (so that file outputs are flushed) and exits with 1.
void Must(const framework::Error& error);

// Takes the current writer out and closes it; the next line makes a new console writer.
framework::Error Close();

}  // namespace logx
}  // namespace framework::logging
