// Where log lines go: one output per kind of line.
//
// The facility encodes a line completely (line break included) and hands it to the current
// Writer, which routes it by kind: to the standard streams on the console, or to one of five
// rotating files. Outputs never block a caller on disk I/O beyond a bounded queue.
// Thread-safety: Write() may be called from any number of threads at once; Close() once, after
// which Write() fails with "error: log file closed" (files) and the line goes to standard error.
#pragma once

#include <memory>
#include <string_view>

#include "framework/core/error.h"

namespace framework::logging {

enum class Kind { kDebug, kInfo, kError, kSlow, kStack, kStat, kSevere, kAlert };

// Accepts whole encoded lines for one destination.
class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view line) = 0;
  // Stops accepting lines, writes what is queued, flushes and closes.
  virtual Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(Kind kind, std::string_view line) = 0;
  // Closes the outputs in the order info, error, severe, slow, stat; the first error stops it.
  virtual Error Close() = 0;
};

}  // namespace framework::logging
