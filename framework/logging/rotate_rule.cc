/*
 * Decides when a log file rotates, what its backup is called and which backups are outdated. The
 * daily rule compares the clock with the bounds of a recorded local date; the size rule compares
 * the byte count it is handed with a limit. Both put the date or time into the name with the
 * largest unit first, so byte order stands in for age. OutdatedFiles depends on that: it lists
 * matching names in sorted order and compares them with a boundary name built in the same way.
 */
#include "framework/logging/rotate_rule.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

namespace framework::logging {
namespace {

constexpr int64_t kBytesPerMegabyte = 1048576;
constexpr std::string_view kGzipSuffix = ".gz";

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// The same local wall-clock time on the calendar day `days` days earlier.
std::tm LocalDaysAgo(std::chrono::system_clock::time_point now, int64_t days) {
  std::tm tm = LocalTime(now);
  // The day may drop to zero or below, and mktime brings it back into the calendar: 5 March 2024
  // minus 5 gives day 0, which becomes 29 February. Setting tm_isdst to -1 lets mktime work out
  // daylight saving for the target day, so the wall-clock hour is kept.
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  mktime(&tm);
  return tm;
}

std::string FormatDate(const std::tm& tm) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// RFC 3339 with seconds and the zone offset, "Z" in UTC.
std::string FormatRfc3339(const std::tm& tm) {
  char text[48];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) return std::string(text, n) + "Z";
  // The sign is taken before labs so that hours and minutes divide as positive numbers: -12600
  // seconds is -210 minutes, written "-03:30".
  char sign = offset_minutes < 0 ? '-' : '+';
  offset_minutes = std::labs(offset_minutes);
  std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset_minutes / 60,
                offset_minutes % 60);
  return text;
}

// `name` with "_" and the three-digit sequence `n` inserted before its last `suffix_size` bytes.
// '_' sorts after '.', so the result sorts after `name` also when a suffix follows.
std::string WithSequence(const std::string& name, size_t suffix_size, int n) {
  char sequence[16];
  std::snprintf(sequence, sizeof sequence, "_%03d", n);
  std::string out = name;
  // The min keeps the position from wrapping around when the name is shorter than the suffix.
  out.insert(out.size() - std::min(suffix_size, out.size()), sequence);
  return out;
}

// The parts of a file path that backup names are built from.
struct PathParts {
  std::string dir_prefix;  // up to and including the last '/', or empty
  std::string base;        // the file name
  std::string stem;        // the file name without its extension
  std::string ext;         // from the last '.' of the file name, or empty
};

PathParts SplitPath(const std::string& filename) {
  PathParts parts;
  size_t slash = filename.rfind('/');
  parts.dir_prefix = slash == std::string::npos ? "" : filename.substr(0, slash + 1);
  parts.base = filename.substr(parts.dir_prefix.size());
  // The dot is sought in the file name only, so a dot in a directory does not count.
  // "logs/access.log" gives "logs/", "access.log", "access" and ".log".
  size_t dot = parts.base.rfind('.');
  parts.stem = dot == std::string::npos ? parts.base : parts.base.substr(0, dot);
  parts.ext = dot == std::string::npos ? "" : parts.base.substr(dot);
  return parts;
}

// Full paths of the entries of the file's directory whose names are `prefix`, anything, `suffix`,
// in ascending byte order.
Result<std::vector<std::string>> ListBackups(const std::string& dir_prefix, std::string_view prefix,
                                             std::string_view suffix) {
  std::error_code ec;
  // An empty prefix means the working directory, but results get the prefix as given. They
  // therefore have the same form as the configured path, which comparisons with a boundary name
  // need.
  std::filesystem::directory_iterator it(dir_prefix.empty() ? "." : dir_prefix, ec);
  if (ec) return Error::New(ec.message());
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from matching the same bytes of a short name.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      names.push_back(dir_prefix + name);
    }
  }
  // A failed increment turns the iterator into the end, so the loop stops quietly and the error
  // shows only here. A partial list is never returned.
  if (ec) return Error::New(ec.message());
  // Directory order is unspecified; callers rely on the lowest names coming first.
  std::sort(names.begin(), names.end());
  return names;
}

class DailyRule final : public RotateRule {
 public:
  DailyRule(std::string filename, int64_t keep_days, bool compress, const framework::Clock& clock)
      : filename_(std::move(filename)), keep_days_(keep_days), compress_(compress), clock_(clock) {}

  std::string BackupFileName() override { return filename_ + "-" + Today(); }

  std::string LaterBackupName(const std::string& backup, int n) const override {
    return WithSequence(backup, 0, n);
  }

  // Keeps the bounds of the recorded local date, so that the check per line is two comparisons.
  void MarkRotated() override {
    std::tm tm = LocalTime(clock_.WallNow());
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    day_start_ = std::chrono::system_clock::from_time_t(mktime(&tm));
    // The next midnight is computed from the calendar instead of by adding 24 hours, because a day
    // with a clock change has 23 or 25. mktime also carries day 32 into the next month.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    day_end_ = std::chrono::system_clock::from_time_t(mktime(&tm));
    marked_ = true;
  }

  bool ShallRotate(int64_t /*size*/) override {
    // Without a recorded date there are no bounds to compare with, so nothing rotates until
    // MarkRotated has run.
    if (!marked_) return false;
    std::chrono::system_clock::time_point now = clock_.WallNow();
    // A clock set back to an earlier date rotates too. The end bound is excluded: midnight belongs
    // to the new day.
    return now < day_start_ || now >= day_end_;
  }

  Result<std::vector<std::string>> OutdatedFiles() const override {
    if (keep_days_ <= 0) return std::vector<std::string>{};
    std::string_view suffix = compress_ ? kGzipSuffix : "";
    PathParts parts = SplitPath(filename_);
    Result<std::vector<std::string>> names =
        ListBackups(parts.dir_prefix, parts.base + "-", suffix);
    if (!names.ok()) return names;
    // On 2024-03-05 with 3 days to keep, the boundary ends in "-2024-03-02". That day's backup is
    // not below it and stays; "-2024-03-01_001" is below it and goes.
    std::string boundary = filename_ + "-" +
                           FormatDate(LocalDaysAgo(clock_.WallNow(), keep_days_)) +
                           std::string(suffix);
    std::vector<std::string> outdated;
    for (std::string& name : names.value()) {
      if (name < boundary) outdated.push_back(std::move(name));
    }
    return outdated;
  }

 private:
  std::string Today() const { return FormatDate(LocalTime(clock_.WallNow())); }

  const std::string filename_;
  const int64_t keep_days_;
  const bool compress_;
  const framework::Clock& clock_;
  bool marked_ = false;
  std::chrono::system_clock::time_point day_start_;
  std::chrono::system_clock::time_point day_end_;
};

class SizeRule final : public RotateRule {
 public:
  SizeRule(const std::string& filename, int64_t keep_days, int64_t max_backups, int64_t max_size_mb,
           bool compress, const framework::Clock& clock)
      : parts_(SplitPath(filename)),
        keep_days_(keep_days),
        max_backups_(max_backups),
        max_size_mb_(max_size_mb),
        compress_(compress),
        clock_(clock) {}

  std::string BackupFileName() override { return NameAt(LocalTime(clock_.WallNow())); }

  std::string LaterBackupName(const std::string& backup, int n) const override {
    return WithSequence(backup, parts_.ext.size(), n);
  }

  // Nothing to record: the running size arrives with each ShallRotate call.
  void MarkRotated() override {}

  bool ShallRotate(int64_t size) override {
    // The largest limit whose product with 1048576 still fits in int64_t, 8796093022207. Anything
    // above it counts as no limit, which avoids an overflowing multiplication.
    constexpr int64_t kLargestLimit = std::numeric_limits<int64_t>::max() / kBytesPerMegabyte;
    return max_size_mb_ > 0 && max_size_mb_ <= kLargestLimit &&
           size > max_size_mb_ * kBytesPerMegabyte;
  }

  Result<std::vector<std::string>> OutdatedFiles() const override {
    std::string suffix = parts_.ext + std::string(compress_ ? kGzipSuffix : "");
    Result<std::vector<std::string>> names =
        ListBackups(parts_.dir_prefix, parts_.stem + "-", suffix);
    if (!names.ok()) return names;
    std::vector<std::string>& all = names.value();
    size_t by_count = 0;
    // Five backups with a maximum of 3 give 5 - 3 = 2, the two lowest names.
    if (max_backups_ > 0 && static_cast<size_t>(max_backups_) < all.size()) {
      by_count = all.size() - static_cast<size_t>(max_backups_);
    }
    // Both limits mark names from the front, so the age check only extends what the count has
    // marked. With five names and a maximum of 4 the count marks one; if the second is also too
    // old, the end moves to 2.
    size_t outdated_end = by_count;
    if (keep_days_ > 0) {
      std::string boundary = NameAt(LocalDaysAgo(clock_.WallNow(), keep_days_));
      if (compress_) boundary += kGzipSuffix;
      while (outdated_end < all.size() && all[outdated_end] < boundary) ++outdated_end;
    }
    // `all` refers to the vector inside `names`, so shortening it changes what is returned.
    all.resize(outdated_end);
    return names;
  }

 private:
  std::string NameAt(const std::tm& tm) const {
    return parts_.dir_prefix + parts_.stem + "-" + FormatRfc3339(tm) + parts_.ext;
  }

  const PathParts parts_;
  const int64_t keep_days_;
  const int64_t max_backups_;
  const int64_t max_size_mb_;
  const bool compress_;
  const framework::Clock& clock_;
};

}  // namespace

std::unique_ptr<RotateRule> NewDailyRule(std::string filename, int64_t keep_days, bool compress,
                                         const framework::Clock& clock) {
  return std::make_unique<DailyRule>(std::move(filename), keep_days, compress, clock);
}

std::unique_ptr<RotateRule> NewSizeRule(const std::string& filename, int64_t keep_days,
                                        int64_t max_backups, int64_t max_size_mb, bool compress,
                                        const framework::Clock& clock) {
  return std::make_unique<SizeRule>(filename, keep_days, max_backups, max_size_mb, compress, clock);
}

}  // namespace framework::logging
