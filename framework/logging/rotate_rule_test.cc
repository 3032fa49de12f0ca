/*
 * Checks both rotation rules against a clock set by hand: backup names, the moment of rotation and
 * the choice of outdated files. Names and rotation are tested on the rule objects alone, while the
 * outdated files are looked up in a real temporary directory. The expected names contain +08:00,
 * so they hold only while the process's local time zone is eight hours ahead of UTC.
 */
#include "framework/logging/rotate_rule.h"

#include <gtest/gtest.h>

#include "framework/logging/log_files_test_fixture.h"
#include "testing/files.h"

namespace framework::logging {
namespace {

using testing::LocalTime;
using testing::TestClock;
using testing_support::TempDir;

TEST(RotateRuleTest, BackupNamesComeFromTheCurrentLocalTime) {
  TestClock clock(LocalTime(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(NewDailyRule("logs/access.log", 0, false, clock)->BackupFileName(),
            "logs/access.log-2024-03-05");
  EXPECT_EQ(NewSizeRule("logs/access.log", 0, 0, 1, false, clock)->BackupFileName(),
            "logs/access-2024-03-05T14:07:09+08:00.log");
  // Without a slash or a dot the directory and extension are empty, so the name ends with the zone
  // offset.
  EXPECT_EQ(NewSizeRule("events", 0, 0, 1, false, clock)->BackupFileName(),
            "events-2024-03-05T14:07:09+08:00");
}

// A taken name gets a sequence in front of the extension, or at the end when there is none.
TEST(RotateRuleTest, LaterBackupNamesCarryASequence) {
  TestClock clock(LocalTime(2024, 3, 5, 14, 7, 9));
  auto daily = NewDailyRule("logs/access.log", 0, false, clock);
  EXPECT_EQ(daily->LaterBackupName("logs/access.log-2024-03-05", 1),
            "logs/access.log-2024-03-05_001");
  auto size = NewSizeRule("logs/access.log", 0, 0, 1, false, clock);
  // The sequence is padded to three digits, 12 to "_012", so that names sort in the order of their
  // numbers.
  EXPECT_EQ(size->LaterBackupName("logs/access-2024-03-05T14:07:09+08:00.log", 12),
            "logs/access-2024-03-05T14:07:09+08:00_012.log");
  auto plain = NewSizeRule("events", 0, 0, 1, false, clock);
  EXPECT_EQ(plain->LaterBackupName("events-2024-03-05T14:07:09+08:00", 2),
            "events-2024-03-05T14:07:09+08:00_002");
}

TEST(RotateRuleTest, DailyRotatesOnceTheLocalDateChanges) {
  TestClock clock(LocalTime(2024, 3, 5, 10, 0, 0));
  auto rule = NewDailyRule("access.log", 0, false, clock);
  // The date has already changed here, yet no rotation is due, because MarkRotated has not been
  // called.
  clock.Set(LocalTime(2024, 3, 6, 0, 0, 1));
  EXPECT_FALSE(rule->ShallRotate(1)) << "no date recorded yet";

  // The clock goes back before marking, so the recorded day is 5 March and not the 6th.
  clock.Set(LocalTime(2024, 3, 5, 10, 0, 0));
  rule->MarkRotated();
  clock.Set(LocalTime(2024, 3, 5, 23, 59, 59));
  EXPECT_FALSE(rule->ShallRotate(1));
  clock.Set(LocalTime(2024, 3, 6, 0, 0, 0));
  EXPECT_TRUE(rule->ShallRotate(1));
  // Marking again moves the bounds to 6 March, so the same instant that asked for a rotation no
  // longer does.
  rule->MarkRotated();
  EXPECT_FALSE(rule->ShallRotate(1));
}

TEST(RotateRuleTest, SizeRotatesWhenTheLimitWouldBeExceeded) {
  struct Case {
    int64_t max_size_mb;
    int64_t size;
    bool rotate;
  };
  // A size equal to the limit still fits; one byte more rotates, as with 2 * 1048576 + 1 =
  // 2097153. Zero and negative limits never rotate, and neither does 2^62, whose size in bytes
  // would not fit in int64_t.
  const Case cases[] = {
      {1, 1048576, false},
      {1, 1048577, true},
      {2, 2097153, true},
      {0, int64_t{1} << 40, false},
      {-1, int64_t{1} << 40, false},
      {int64_t{1} << 62, int64_t{1} << 62, false},
  };
  TestClock clock(LocalTime(2024, 3, 5, 14, 7, 9));
  for (const Case& c : cases) {
    auto rule = NewSizeRule("access.log", 0, 0, c.max_size_mb, false, clock);
    EXPECT_EQ(rule->ShallRotate(c.size), c.rotate) << c.max_size_mb << " MB, size " << c.size;
  }
}

TEST(RotateRuleTest, OutdatedFiles) {
  struct Case {
    const char* name;
    int64_t keep_days;
    int64_t max_backups;
    bool size_rule;
    bool compress;
    std::vector<std::string> files;
    // In ascending name order, as the rule returns them; the comparison at the end is sensitive to
    // order.
    std::vector<std::string> outdated;
  };
  const std::vector<std::string> five_size_backups = {
      "access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log",
      "access-2024-03-03T10:00:00+08:00.log", "access-2024-03-04T10:00:00+08:00.log",
      "access-2024-03-05T10:00:00+08:00.log"};
  // Without compression the daily rule matches any ending, so a ".gz" left from other settings is
  // judged by its date too. With compression uncompressed backups are passed over, however old
  // they are.
  const Case cases[] = {
      {"daily, KeepDays 0 keeps all",
       0,
       0,
       false,
       false,
       {"access.log", "access.log-2020-01-01", "access.log-2020-01-02.gz"},
       {}},
      {"daily, KeepDays 3 removes names before three days ago",
       3,
       0,
       false,
       false,
       {"access.log", "access.log-2024-03-01", "access.log-2024-03-01.gz", "access.log-2024-03-02",
        "access.log-2024-03-04", "error.log-2024-01-01"},
       {"access.log-2024-03-01", "access.log-2024-03-01.gz"}},
      {"daily, compressing considers only .gz",
       3,
       0,
       false,
       true,
       {"access.log-2024-03-01", "access.log-2024-03-01.gz", "access.log-2024-03-02.gz"},
       {"access.log-2024-03-01.gz"}},
      {"size, MaxBackups 3 of five removes the two lowest",
       0,
       3,
       true,
       false,
       five_size_backups,
       {"access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log"}},
      {"size, compressing counts only .gz",
       0,
       1,
       true,
       true,
       {"access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log.gz",
        "access-2024-03-03T10:00:00+08:00.log.gz", "access.log"},
       {"access-2024-03-02T10:00:00+08:00.log.gz"}},
      {"size, KeepDays 2 removes names before the time two days ago",
       2,
       0,
       true,
       false,
       five_size_backups,
       {"access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log",
        "access-2024-03-03T10:00:00+08:00.log"}},
      {"size, MaxBackups and KeepDays together",
       3,
       4,
       true,
       false,
       five_size_backups,
       {"access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log"}},
      {"size, no limits keeps all", 0, 0, true, false, five_size_backups, {}},
      {"size, later names of one second sort after its first",
       0,
       1,
       true,
       true,
       {"access-2024-03-05T10:00:00+08:00_001.log.gz", "access-2024-03-05T10:00:00+08:00.log.gz",
        "access-2024-03-05T10:00:00+08:00_002.log.gz"},
       {"access-2024-03-05T10:00:00+08:00.log.gz", "access-2024-03-05T10:00:00+08:00_001.log.gz"}},
      {"daily, later names of one day are found by age",
       3,
       0,
       false,
       false,
       {"access.log-2024-03-01", "access.log-2024-03-01_001", "access.log-2024-03-02_001"},
       {"access.log-2024-03-01", "access.log-2024-03-01_001"}},
  };
  // Noon matters to the size cases, whose backups are from 10:00. Two days earlier is 3 March
  // 12:00, so the backup of 3 March at 10:00 is already outdated; a clock set to 09:00 would keep
  // it.
  TestClock clock(LocalTime(2024, 3, 5, 12, 0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so files of an earlier case cannot be listed in this one.
    TempDir dir;
    for (const std::string& name : c.files) testing_support::WriteFile(dir.File(name), "x");
    std::string filename = dir.File("access.log");
    auto rule = c.size_rule
                    ? NewSizeRule(filename, c.keep_days, c.max_backups, 1, c.compress, clock)
                    : NewDailyRule(filename, c.keep_days, c.compress, clock);
    Result<std::vector<std::string>> outdated = rule->OutdatedFiles();
    ASSERT_TRUE(outdated.ok()) << outdated.error().Text();
    std::vector<std::string> expected;
    for (const std::string& name : c.outdated) expected.push_back(dir.File(name));
    EXPECT_EQ(outdated.value(), expected);
  }
}

TEST(RotateRuleTest, OutdatedFilesFailWhenTheDirectoryCannotBeListed) {
  TempDir dir;
  TestClock clock(LocalTime(2024, 3, 5, 12, 0, 0));
  // The "missing" directory is never created, so listing it fails.
  std::string filename = dir.File("missing/access.log");
  // The daily rule needs a positive number of days here: with 0 it returns an empty list before it
  // looks at the directory, and the call would succeed.
  EXPECT_FALSE(NewDailyRule(filename, 1, false, clock)->OutdatedFiles().ok());
  EXPECT_FALSE(NewSizeRule(filename, 0, 1, 1, false, clock)->OutdatedFiles().ok());
}

}  // namespace
}  // namespace framework::logging
