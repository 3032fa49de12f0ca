// The writer of the file and volume modes: five rotating files in one directory, one per group of
// line kinds.
//
//   debug, info          -> access.log
//   error, stack, alert  -> error.log
//   severe               -> severe.log
//   slow                 -> slow.log
//   stat                 -> stat.log
//
// Rotation follows `Log.Rotation` ("size" rotates by `MaxSize`, anything else daily), with
// `KeepDays`, `MaxBackups` and `Compress`. The stack cool-down is the facility's, not the writer's.
#pragma once

#include <memory>
#include <string>

#include "framework/config/service_conf.h"
#include "framework/core/error.h"
#include "framework/logging/rotate_rule.h"
#include "framework/logging/rotating_file.h"
#include "framework/logging/writer.h"

namespace framework::logging {

// Opens access.log, error.log, severe.log, slow.log and stat.log in `dir`, in this order, and
// returns the first failure. `on_message` receives the files' post-rotation messages (see
// FileMessageFunc); rotation reads the time from `clock`, which must outlive the writer.
// Thread-safety: as Writer. Close closes the files in the order access (info), error, severe,
// slow, stat and stops at the first error; files left open are closed when the writer is
// destroyed.
Result<std::unique_ptr<Writer>> NewFileWriter(const config::LogConf& conf, const std::string& dir,
                                              const FileMessageFunc& on_message,
                                              const framework::Clock& clock = SystemClock());

}  // namespace framework::logging
