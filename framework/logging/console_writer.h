// The console writer: debug, info and stat lines to standard output, the others to standard
// error. Each stream's writes are serialised so that lines never interleave; a failed write is
// ignored and the line is lost.
// Thread-safety: Write() from any number of threads; Close() leaves the streams open.
#pragma once

#include <memory>

#include "framework/logging/writer.h"

namespace framework::logging {

std::unique_ptr<Writer> NewConsoleWriter();

}  // namespace framework::logging
