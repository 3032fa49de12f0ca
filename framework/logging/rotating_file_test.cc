/*
 * Runs a rotating log file against real temporary directories, with clocks the tests set by hand,
 * and checks the names and contents left on disk. Lines are written by a worker thread that
 * consults the rotation rule as it goes, so a test calls Flush before it moves the clock wherever
 * the time of a queued line matters. Close drains the queue and joins the post-rotation threads,
 * so checks on backups, compressed files and messages come after it.
 */
#include "framework/logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/logging/log_files_test_fixture.h"
#include "testing/files.h"
#include "testing/process.h"

namespace framework::logging {
namespace {

using testing::LocalTime;
using testing::TestClock;
using testing_support::ReadFile;
using testing_support::TempDir;

// The expected backup names carry this time as 14:07:09+08:00. The other two times lie two seconds
// apart on either side of midnight, so a daily rule sees a new day between them.
const auto kDay1 = LocalTime(2024, 3, 5, 14, 7, 9);
const auto kDay1Late = LocalTime(2024, 3, 5, 23, 59, 59);
const auto kDay2 = LocalTime(2024, 3, 6, 0, 0, 1);

// Returns null on failure because gtest's ASSERT macros cannot be used in a function that returns
// a value; callers therefore assert on the result before they use it. The error text is read only
// when the expectation fails.
std::unique_ptr<RotatingFile> MustOpen(const std::string& filename,
                                       std::unique_ptr<RotateRule> rule, bool compress = false,
                                       FileMessageFunc on_message = {}) {
  Result<std::unique_ptr<RotatingFile>> file =
      RotatingFile::Open(filename, std::move(rule), compress, std::move(on_message));
  EXPECT_TRUE(file.ok()) << file.error().Text();
  return file.ok() ? std::move(file).value() : nullptr;
}

// Collects post-rotation messages from any thread.
class Messages {
 public:
  // The callback keeps a pointer to this object, which must outlive the file: tests declare it
  // before the file so that it is destroyed after it.
  FileMessageFunc Func() {
    return [this](Kind kind, const std::string& text, const std::source_location&) {
      std::lock_guard lock(mu_);
      // Each kind other than kInfo is recorded as an error, so a kStack report also shows up under
      // "error: ".
      texts_.push_back((kind == Kind::kInfo ? "info: " : "error: ") + text);
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST(RotatingFileTest, OpeningCreatesDirectoriesAndFileWithTheirModes) {
  TempDir dir;
  // With an empty mask the modes on disk are exactly those passed to mkdir and open. The mask
  // belongs to the whole process, so it is put back as soon as the file is open; Open creates the
  // directories and the file on the calling thread, before it returns.
  mode_t old_mask = umask(0);
  TestClock clock(kDay1);
  std::string filename = dir.File("a/b/access.log");
  auto file = MustOpen(filename, NewDailyRule(filename, 0, false, clock));
  umask(old_mask);
  ASSERT_NE(file, nullptr);
  struct stat st;
  for (const char* sub : {"a", "a/b"}) {
    ASSERT_EQ(stat(dir.File(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  ASSERT_EQ(stat(filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(file->Close().ok());
}

TEST(RotatingFileTest, OpeningFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file stands where a directory is needed. Its mkdir fails with EEXIST, which counts
  // as success, so the failure comes from opening the log file itself and the error names the full
  // path.
  testing_support::WriteFile(dir.File("plain"), "x");
  TestClock clock(kDay1);
  std::string filename = dir.File("plain/access.log");
  Result<std::unique_ptr<RotatingFile>> file =
      RotatingFile::Open(filename, NewDailyRule(filename, 0, false, clock), false, {});
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().Text().find("plain/access.log"), std::string::npos);
}

// The existing size counts as the running size; the line that crosses 1 MiB starts the new file,
// whose backup name is the time the old file was opened.
TEST(RotatingFileTest, SizeRotationAtTheLineThatCrossesTheLimit) {
  struct Case {
    size_t existing;
    size_t line;
    bool rotates;
  };
  // The limit is 1048576 bytes and reaching it exactly is allowed: 1048566 + 10 stays in the file,
  // 1048566 + 11 = 1048577 rotates first. The last case fills an empty file to the limit with one
  // line.
  const Case cases[] = {
      {1048576 - 10, 10, false},
      {1048576 - 10, 11, true},
      {1048576, 1, true},
      {0, 1048576, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.line);
    TempDir dir;
    std::string filename = dir.File("access.log");
    std::string existing(c.existing, 'o');
    testing_support::WriteFile(filename, existing);
    TestClock clock(kDay1);
    auto file = MustOpen(filename, NewSizeRule(filename, 0, 0, 1, false, clock));
    ASSERT_NE(file, nullptr);
    // The backup name was fixed when the file was opened, so moving the clock now must not change
    // it: the backup still carries the day 1 time although the rotation happens on day 2.
    clock.Set(kDay2);
    // The line length in the table includes the newline.
    std::string line(c.line - 1, 'n');
    line += '\n';
    ASSERT_TRUE(file->Write(line).ok());
    ASSERT_TRUE(file->Close().ok());
    std::string backup = dir.File("access-2024-03-05T14:07:09+08:00.log");
    if (c.rotates) {
      EXPECT_EQ(dir.Names(),
                (std::vector<std::string>{"access-2024-03-05T14:07:09+08:00.log", "access.log"}));
      EXPECT_EQ(ReadFile(backup), existing);
      EXPECT_EQ(ReadFile(filename), line);
    } else {
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"access.log"});
      EXPECT_EQ(ReadFile(filename), existing + line);
    }
  }
}

// Many lines handed over at once are still measured one by one, and each rotation fixes the next
// backup name at the time it happens.
TEST(RotatingFileTest, SizeRotationInsideBatchesNamesEachBackupByItsStart) {
  TempDir dir;
  std::string filename = dir.File("access.log");
  TestClock clock(LocalTime(2024, 3, 5, 14, 7, 9));
  auto file = MustOpen(filename, NewSizeRule(filename, 0, 0, 1, false, clock));
  ASSERT_NE(file, nullptr);
  // 1024 bytes with the newline, so 1024 lines fill the file exactly to 1 MiB and one more rotates
  // it.
  const std::string kilobyte = std::string(1023, 'k') + "\n";
  clock.Set(LocalTime(2024, 3, 5, 15, 0, 0));
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(file->Write(kilobyte).ok());
  // The first rotation must be over before the clock moves; otherwise the second backup could be
  // named 16:00:00.
  file->Flush();
  clock.Set(LocalTime(2024, 3, 5, 16, 0, 0));
  // One line is already there, so 1023 more fill the file and the last one rotates it, which
  // leaves a single line in the current file.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(file->Write(kilobyte).ok());
  ASSERT_TRUE(file->Close().ok());

  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"access-2024-03-05T14:07:09+08:00.log",
                                      "access-2024-03-05T15:00:00+08:00.log", "access.log"}));
  EXPECT_EQ(std::filesystem::file_size(dir.File("access-2024-03-05T14:07:09+08:00.log")), 1048576u);
  EXPECT_EQ(std::filesystem::file_size(dir.File("access-2024-03-05T15:00:00+08:00.log")), 1048576u);
  EXPECT_EQ(ReadFile(filename), kilobyte);
}

// Rotations within one second keep every backup: the first free name of that second, then the
// later names in order. A backup of an earlier run that holds the first name, plain or
// compressed, stays as it was.
TEST(RotatingFileTest, RotationsWithinOneSecondKeepEveryBackupInOrder) {
  constexpr int kLines = 12;  // each line over half a MiB: every line after the first rotates
  const std::string fill(600 * 1024, 'x');
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    TempDir dir;
    std::string filename = dir.File("access.log");
    const std::string suffix = compress ? ".gz" : "";
    const std::string earlier = "access-2024-03-05T14:07:09+08:00.log" + suffix;
    // Holds the name with sequence 0, so the search for a free name moves on to _001. The clock
    // then stands still, each new file gets the same backup name, and the search continues from
    // the last sequence used.
    testing_support::WriteFile(dir.File(earlier), "earlier run\n");
    TestClock clock(kDay1);
    auto file = MustOpen(filename, NewSizeRule(filename, 0, 0, 1, compress, clock), compress);
    ASSERT_NE(file, nullptr);
    std::string written;
    for (int i = 0; i < kLines; ++i) {
      // The number in front makes each line different, so a lost or swapped line shows in the
      // comparison below.
      std::string line = std::to_string(100 + i) + fill + "\n";
      written += line;
      ASSERT_TRUE(file->Write(line).ok());
    }
    ASSERT_TRUE(file->Close().ok());

    std::vector<std::string> names = dir.Names();
    // Twelve lines give eleven rotations: eleven backups, the current file and the earlier backup
    // make 13 names. They sort in this order because '-' comes before '.', and '.' before '_'.
    ASSERT_EQ(names.size(), static_cast<size_t>(kLines) + 1) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], earlier);
    EXPECT_EQ(ReadFile(dir.File(earlier)), "earlier run\n");
    EXPECT_EQ(names[1], "access-2024-03-05T14:07:09+08:00_001.log" + suffix);
    EXPECT_EQ(names[kLines - 1], "access-2024-03-05T14:07:09+08:00_011.log" + suffix);
    EXPECT_EQ(names[kLines], "access.log");
    // In name order, the backups and the current file hold every line once, in order.
    std::string read;
    // Starts at 1 to leave out the earlier run's backup. The last name is the current file, which
    // is plain even when backups are compressed; a backup that does not unpack turns into text
    // that fails the comparison.
    for (size_t i = 1; i < names.size(); ++i) {
      std::string content = ReadFile(dir.File(names[i]));
      read += compress && i < names.size() - 1
                  ? testing_support::Gunzip(content).value_or("<not gzip>")
                  : content;
    }
    // Compared as a bool so that a failure prints this message and not two strings of about 7 MB
    // each.
    EXPECT_TRUE(read == written) << "lines lost or out of order";
  }
}

// A daily-rotated access.log in a fresh directory, opened on day 1 by a clock the test moves.
class DailyFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests use file_ without
  // checking it again.
  void SetUp() override {
    file_ = MustOpen(filename_, NewDailyRule(filename_, 0, false, clock_));
    ASSERT_NE(file_, nullptr);
  }

  // The order of these members matters: filename_ is built from dir_, and file_ comes last so that
  // it is destroyed first, which stops its worker while the clock and the directory still exist.
  TempDir dir_;
  const std::string filename_ = dir_.File("access.log");
  TestClock clock_{kDay1};
  std::unique_ptr<RotatingFile> file_;
};

TEST_F(DailyFileTest, DailyRotationAtTheFirstWriteOfTheNextDay) {
  ASSERT_TRUE(file_->Write("a\n").ok());
  clock_.Set(kDay1Late);
  ASSERT_TRUE(file_->Write("b\n").ok());
  // Without this, "b" could still be queued when the clock moves and would then be measured on day
  // 2, landing in the new file.
  file_->Flush();
  clock_.Set(kDay2);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"access.log"}) << "nothing happens at midnight";
  ASSERT_TRUE(file_->Write("c\n").ok());
  ASSERT_TRUE(file_->Close().ok());
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"access.log", "access.log-2024-03-05"}));
  EXPECT_EQ(ReadFile(dir_.File("access.log-2024-03-05")), "a\nb\n");
  EXPECT_EQ(ReadFile(filename_), "c\n");
}

TEST(RotatingFileTest, CompressionLeavesOnlyGzipBackupsAndRemovesOnlyOutdatedGzip) {
  TempDir dir;
  std::string filename = dir.File("access.log");
  // Both files are equally old, but with compression on the clean-up takes only the ".gz" one; the
  // plain one must survive.
  testing_support::WriteFile(dir.File("access.log-2024-01-01"), "old plain\n");
  testing_support::WriteFile(dir.File("access.log-2024-01-01.gz"), "old gzip\n");
  TestClock clock(kDay1);
  Messages messages;
  auto file = MustOpen(filename, NewDailyRule(filename, 7, true, clock), true, messages.Func());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("day one\n").ok());
  file->Flush();
  clock.Set(kDay2);
  ASSERT_TRUE(file->Write("day two\n").ok());
  ASSERT_TRUE(file->Close().ok());

  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"access.log", "access.log-2024-01-01",
                                                   "access.log-2024-03-05.gz"}));
  EXPECT_EQ(testing_support::Gunzip(ReadFile(dir.File("access.log-2024-03-05.gz"))), "day one\n");
  EXPECT_EQ(ReadFile(filename), "day two\n");
  std::vector<std::string> texts = messages.Texts();
  // One message before and one after the compression. Removing the outdated file adds none, since
  // only a failed removal is reported.
  ASSERT_EQ(texts.size(), 2u);
  std::string backup = dir.File("access.log-2024-03-05");
  EXPECT_EQ(texts[0], "info: compressing log file: " + backup);
  EXPECT_TRUE(texts[1].starts_with("info: compressed log file: " + backup + ", took ")) << texts[1];
}

TEST(RotatingFileTest, MaxBackupsRemovesTheLowestNamesAfterRotation) {
  TempDir dir;
  std::string filename = dir.File("access.log");
  for (const char* name :
       {"access-2024-03-01T10:00:00+08:00.log", "access-2024-03-02T10:00:00+08:00.log",
        "access-2024-03-03T10:00:00+08:00.log", "access-2024-03-04T10:00:00+08:00.log"}) {
    testing_support::WriteFile(dir.File(name), "x\n");
  }
  // The file is already at the limit, so the two bytes written below rotate it. That makes five
  // backups against a maximum of three, and the two with the lowest names go.
  testing_support::WriteFile(filename, std::string(1048576, 'f'));
  TestClock clock(kDay1);
  Messages messages;
  auto file =
      MustOpen(filename, NewSizeRule(filename, 0, 3, 1, false, clock), false, messages.Func());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("y\n").ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"access-2024-03-03T10:00:00+08:00.log",
                                      "access-2024-03-04T10:00:00+08:00.log",
                                      "access-2024-03-05T14:07:09+08:00.log", "access.log"}));
  EXPECT_TRUE(messages.Texts().empty());
}

// A rotation whose rename fails is reported, keeps the lines in the current file and is tried
// again with the next line. A name in the way is skipped, not a failure; a backup name longer
// than the system allows is one.
TEST(RotatingFileTest, FailedRotationIsReportedAndRetried) {
  TempDir dir;
  // The name itself fits the usual limit of 255 bytes, but the backup adds "-2024-03-05", 11 more,
  // and 261 is too long. The look-up of such a name fails too, so it counts as free and it is the
  // rename that reports the error.
  const std::string base(250, 'a');
  const std::string filename = dir.File(base);
  TestClock clock(kDay1);
  auto file = MustOpen(filename, NewDailyRule(filename, 0, false, clock));
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Write("a\n").ok());
  file->Flush();
  clock.Set(kDay2);
  // After a failed rename the worker reopens the old file for appending and does not mark the rule
  // as rotated, so the second line tries again and prints the same message once more.
  for (const char* line : {"b\n", "c\n"}) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(file->Write(line).ok());
    // The worker prints the error before it counts the line as written, so the text is complete
    // when Flush returns.
    file->Flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "rename " + filename + ": File name too long\n");
  }
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(dir.Names(), std::vector<std::string>{base});
  EXPECT_EQ(ReadFile(filename), "a\nb\nc\n");
}

TEST_F(DailyFileTest, WriteAfterCloseFailsAndGoesToStandardError) {
  ASSERT_TRUE(file_->Write("kept\n").ok());
  ASSERT_TRUE(file_->Close().ok());
  ::testing::internal::CaptureStderr();
  Error err = file_->Write("late line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "late line\n");
  EXPECT_EQ(err.Text(), "error: log file closed");
  // A second Close does no work and returns the result kept from the first.
  EXPECT_TRUE(file_->Close().ok());
  EXPECT_EQ(ReadFile(filename_), "kept\n");
}

// A clock that can hold the worker still, so that the queue fills up.
class GateClock : public framework::Clock {
 public:
  TimePoint Now() const override { return TimePoint{}; }
  // Blocks its caller while the gate is shut. One condition variable serves both the held caller
  // and WaitUntilHeld, hence notify_all; each waiter checks its own flag.
  std::chrono::system_clock::time_point WallNow() const override {
    std::unique_lock lock(mu_);
    if (!open_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return kDay1;
  }
  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return held_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Starts open so that a time asked for while the file is being opened does not block the test's
  // own thread.
  bool open_ = true;
  // Stays set once a caller has been held, so WaitUntilHeld tells only about the first hold of a
  // clock.
  mutable bool held_ = false;
};

TEST(RotatingFileTest, FullQueueMakesTheCallerWait) {
  TempDir dir;
  std::string filename = dir.File("access.log");
  GateClock gate;
  auto file = MustOpen(filename, NewDailyRule(filename, 0, false, gate));
  ASSERT_NE(file, nullptr);
  gate.Shut();
  std::string expected = "first\n";
  ASSERT_TRUE(file->Write("first\n").ok());
  gate.WaitUntilHeld();  // the worker holds "first" and the queue is empty again
  // The worker has taken "first" out of the queue and is stuck on the clock, so nothing drains
  // these lines: exactly 100 fit without waiting.
  for (size_t i = 0; i < RotatingFile::kQueueLines; ++i) {
    std::string line = std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(file->Write(line).ok());
  }
  std::atomic<bool> written{false};
  std::thread late([&] {
    EXPECT_TRUE(file->Write("last\n").ok());
    written = true;
  });
  // Gives a write that wrongly returns time to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written) << "a write into a full queue returned";
  // Once released, the worker finishes its batch, takes the full queue and wakes the waiting
  // writer. The join comes before Close because a line still waiting at that point would be
  // refused.
  gate.Open();
  late.join();
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(ReadFile(filename), expected + "last\n");
}

// The worker gathers lines for a moment after each write and otherwise sleeps until a line comes:
// a line written in either state, with nobody flushing, must still reach the file.
TEST_F(DailyFileTest, LinesReachTheFileWithoutAFlush) {
  const auto shown = [&](const std::string& expected) {
    return testing_support::Eventually([&] { return ReadFile(filename_) == expected; },
                                       std::chrono::seconds(10));
  };
  ASSERT_TRUE(file_->Write("first\n").ok());
  ASSERT_TRUE(file_->Write("second\n").ok());
  EXPECT_TRUE(shown("first\nsecond\n")) << "lines written to an idle, then a busy worker";
  // Longer than the 10 ms the worker spends gathering, so by now it should be asleep without a
  // time limit, and the next line has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(file_->Write("third\n").ok());
  EXPECT_TRUE(shown("first\nsecond\nthird\n")) << "a line written once the worker is idle again";
}

TEST_F(DailyFileTest, ManyWritersLoseNoLine) {
  constexpr int kThreads = 6;
  // 18000 lines through a queue of 100, so writers can also meet a full queue. Order is promised
  // within one thread, not between threads.
  constexpr int kLinesPerThread = 3000;
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        EXPECT_TRUE(file_->Write(std::to_string(t) + " " + std::to_string(i) + "\n").ok());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(file_->Close().ok());

  std::istringstream lines(ReadFile(filename_));
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (int t, i; lines >> t >> i; ++total) {
    // Checked first because t is used as an index below.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    // Continues from the number just read, so one gap is reported once and not again for each
    // later line.
    next[t] = i + 1;
  }
  EXPECT_EQ(total, kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace framework::logging
