// When a log file is rotated, what its backups are called and which backups are removed.
//
// Two rules: daily (a backup per local date, "access.log-2024-03-05") and size (a backup whenever
// the file would grow past a limit, "access-2024-03-05T14:07:09+08:00.log", named after the time
// the file was started). Names are full paths built from the file's path. When that name is taken
// (files started within one second share it), a backup takes a later name with a three-digit
// sequence: "access.log-2024-03-05_001", "access-2024-03-05T14:07:09+08:00_001.log".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/error.h"

namespace framework::logging {

// One file's rotation policy.
// Thread-safety: BackupFileName, MarkRotated and ShallRotate are called only by the file's worker;
// OutdatedFiles reads only settings and the clock and may run on another thread at the same time.
class RotateRule {
 public:
  virtual ~RotateRule() = default;
  // The name the current file gets when it is rotated, from the current time; fixed by the caller
  // when the file is opened and after each rotation.
  virtual std::string BackupFileName() = 0;
  // The `n`-th (n >= 1) later name for a backup whose name `backup` is taken. It sorts after
  // `backup` and, up to n = 999, after every later name with a smaller n; OutdatedFiles finds it.
  virtual std::string LaterBackupName(const std::string& backup, int n) const = 0;
  // Records that a new file starts now: at opening and after each successful rotation.
  virtual void MarkRotated() = 0;
  // Whether to rotate before a line, given the running size plus the line's length in bytes.
  virtual bool ShallRotate(int64_t size) = 0;
  // Backups to remove, in ascending name order. Fails when the directory cannot be listed.
  virtual Result<std::vector<std::string>> OutdatedFiles() const = 0;
};

// Rules read the calendar time from `clock` (WallNow()), so that rotation can be tested without
// waiting; it is read from a file's worker and from post-rotation threads. REQUIRES: `clock`
// outlives the rule.
// keep_days <= 0 keeps backups of any age; compress: backups end in ".gz" and only those are
// considered for removal.
std::unique_ptr<RotateRule> NewDailyRule(std::string filename, int64_t keep_days, bool compress,
                                         const framework::Clock& clock);
// max_size_mb <= 0 never rotates; max_backups <= 0 keeps any number.
std::unique_ptr<RotateRule> NewSizeRule(const std::string& filename, int64_t keep_days,
                                        int64_t max_backups, int64_t max_size_mb, bool compress,
                                        const framework::Clock& clock);

}  // namespace framework::logging
