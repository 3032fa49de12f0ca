/*
 * Checks the file writer against real files in a temporary directory: where each kind lands, which
 * error comes back when files cannot be opened, and which backup each rotation setting produces.
 * The rotation test sets the clock by hand, so that a day passes between opening and writing.
 */
#include "framework/logging/file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "framework/logging/log_files_test_fixture.h"
#include "testing/files.h"

namespace framework::logging {
namespace {

using testing::LocalTime;
using testing::TestClock;
using testing_support::ReadFile;
using testing_support::TempDir;

TEST(FileWriterTest, RoutesEachKindToItsFile) {
  const std::pair<Kind, const char*> routes[] = {
      {Kind::kDebug, "access.log"}, {Kind::kInfo, "access.log"}, {Kind::kError, "error.log"},
      {Kind::kStack, "error.log"},  {Kind::kAlert, "error.log"}, {Kind::kSevere, "severe.log"},
      {Kind::kSlow, "slow.log"},    {Kind::kStat, "stat.log"},
  };
  TempDir dir;
  Result<std::unique_ptr<Writer>> writer = NewFileWriter(config::LogConf{}, dir.path(), {});
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  std::map<std::string, std::string> expected;
  for (const auto& [kind, file] : routes) {
    std::string line = "kind " + std::to_string(static_cast<int>(kind)) + "\n";
    ASSERT_TRUE(writer.value()->Write(kind, line).ok());
    // Kinds that share a file add up in route order, so access.log must hold the debug line and
    // then the info line.
    expected[file] += line;
  }
  ASSERT_TRUE(writer.value()->Close().ok());
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"access.log", "error.log", "severe.log",
                                                   "slow.log", "stat.log"}));
  for (const auto& [file, content] : expected) EXPECT_EQ(ReadFile(dir.File(file)), content) << file;
  // The writer object outlives Close, and even an empty line must then report the closed file.
  EXPECT_EQ(writer.value()->Write(Kind::kInfo, "").Text(), "error: log file closed");
}

TEST(FileWriterTest, ReturnsTheFirstFileThatCannotBeOpened) {
  TempDir dir;
  // Directories in place of the third and fourth files block both; the error must name severe.log
  // because it is opened first.
  std::filesystem::create_directory(dir.File("severe.log"));
  std::filesystem::create_directory(dir.File("slow.log"));
  Result<std::unique_ptr<Writer>> writer = NewFileWriter(config::LogConf{}, dir.path(), {});
  ASSERT_FALSE(writer.ok());
  EXPECT_NE(writer.error().Text().find("severe.log"), std::string::npos) << writer.error().Text();
}

TEST(FileWriterTest, RotationSettingChoosesTheRule) {
  struct Case {
    const char* rotation;
    std::string existing;
    const char* backup;
  };
  // The size case starts with 1048576 bytes, exactly 1 MiB, so with MaxSize 1 the next line no
  // longer fits.
  const Case cases[] = {
      {"daily", "old\n", "access.log-2024-03-05"},
      {"size", std::string(1048576, 'o'), "access-2024-03-05T14:07:09+08:00.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    TempDir dir;
    testing_support::WriteFile(dir.File("access.log"), c.existing);
    config::LogConf conf;
    conf.Rotation = c.rotation;
    conf.MaxSize = 1;
    TestClock clock(LocalTime(2024, 3, 5, 14, 7, 9));
    Result<std::unique_ptr<Writer>> writer = NewFileWriter(conf, dir.path(), {}, clock);
    ASSERT_TRUE(writer.ok()) << writer.error().Text();
    // The write happens on 6 March, yet both expected backup names carry 5 March, the time at
    // which the writer was opened.
    clock.Set(LocalTime(2024, 3, 6, 9, 0, 0));
    ASSERT_TRUE(writer.value()->Write(Kind::kInfo, "new\n").ok());
    ASSERT_TRUE(writer.value()->Close().ok());
    EXPECT_EQ(ReadFile(dir.File(c.backup)), c.existing);
    EXPECT_EQ(ReadFile(dir.File("access.log")), "new\n");
  }
}

}  // namespace
}  // namespace framework::logging
