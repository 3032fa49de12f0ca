/*
 * Exercises the process-wide logger through its public functions and checks the lines that come
 * out. Most tests read them from the in-memory sink that Collect returns; the volume and rotation
 * tests read real files, and two tests match standard error. The logger's writer, level and
 * settings are shared by the whole process, and only the first SetUp takes effect. Each test that
 * calls SetUp therefore does so inside ExpectInChild, whose body returns an empty string when its
 * checks hold and otherwise a text describing the mismatch.
 */
#include "framework/logging/logx.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "framework/logging/context_logger.h"
#include "framework/logging/encoder.h"
#include "framework/logging/test_writer.h"
#include "testing/files.h"

namespace framework::logging {
namespace {

using testing::Captured;
using testing::Collect;
using testing::ExpectInChild;

// Throws when the line is not valid JSON, so a malformed line fails the test without a check of
// its own.
nlohmann::json Parse(const std::string& line) { return nlohmann::json::parse(line); }

// A line whose content is absent or not a string makes the conversion to std::string throw.
std::string Content(const Captured& captured) { return Parse(captured.line)["content"]; }

// The level belongs to the process, not to a test. Setting it both before and after keeps a test
// that raised it from silencing the lines of the next one.
class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override { logx::SetLevel(Level::kDebug); }
  void TearDown() override { logx::SetLevel(Level::kDebug); }
};

TEST_F(LogxTest, LevelFiltersEachKind) {
  struct Case {
    Level level;
    std::set<std::string> written;
  };
  const Case cases[] = {
      {Level::kDebug, {"debug", "info", "error", "slow", "stat", "stack", "fatal", "alert"}},
      {Level::kInfo, {"info", "error", "slow", "stat", "stack", "fatal", "alert"}},
      {Level::kError, {"error", "slow", "stack", "fatal", "alert"}},
      {Level::kSevere, {"fatal", "alert"}},
  };
  for (const auto& c : cases) {
    // Each level gets a new sink, so lines written at an earlier level cannot count for this one.
    auto sink = Collect();
    logx::SetLevel(c.level);
    ContextLogger(CallContext::Background()).Debug("debug");
    logx::Info("info");
    logx::Error("error");
    logx::Slow("slow");
    logx::Statf("stat");
    logx::ErrorStack("stack");
    logx::Severe("fatal");
    logx::Alert("alert");
    std::set<std::string> written;
    // A stack line's content continues with the frames after its message. The first five bytes
    // bring it back to the bare word: "stack\n#0 ..." becomes "stack", while "info" and "slow" are
    // shorter and stay whole.
    for (const auto& line : sink->Lines()) written.insert(Content(line).substr(0, 5));
    std::set<std::string> want;
    for (const auto& w : c.written) want.insert(w.substr(0, 5));
    EXPECT_EQ(written, want) << static_cast<int>(c.level);
  }
}

TEST_F(LogxTest, KindsLevelWordsAndFacilityFields) {
  auto sink = Collect();
  // The caller checks below expect Infof on this line number and Errorf on the next one. The two
  // calls must stay directly under this declaration, with nothing inserted between them.
  const int line = __LINE__ + 1;
  logx::Infof("%d rows", 3);
  logx::Errorf("bad %s", "input");
  logx::Slow("took ", 5, 6);
  logx::ErrorStack("trouble");
  logx::Severe("gone");
  logx::Alert("ring");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 6u);
  struct Want {
    Kind kind;
    const char* level;
    // Whether the line names its call site; severe, alert and stack lines do not.
    bool caller;
  };
  const Want wants[] = {{Kind::kInfo, "info", true},     {Kind::kError, "error", true},
                        {Kind::kSlow, "slow", true},     {Kind::kStack, "error", false},
                        {Kind::kSevere, "fatal", false}, {Kind::kAlert, "alert", false}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto json = Parse(lines[i].line);
    EXPECT_EQ(lines[i].kind, wants[i].kind) << lines[i].line;
    EXPECT_EQ(json["level"], wants[i].level) << lines[i].line;
    EXPECT_EQ(json.contains("caller"), wants[i].caller) << lines[i].line;
    // Time, content and level make three fields, and the caller is the fourth. Checking the size
    // catches a field that nobody asked for.
    EXPECT_EQ(json.size(), wants[i].caller ? 4u : 3u) << lines[i].line;
  }
  EXPECT_EQ(Parse(lines[0].line)["caller"], "logging/logx_test.cc:" + std::to_string(line));
  EXPECT_EQ(Parse(lines[1].line)["caller"], "logging/logx_test.cc:" + std::to_string(line + 1));
  EXPECT_EQ(Content(lines[0]), "3 rows");
  // No space is added after "took " because it is a text; 5 and 6 are both not texts, so one space
  // goes between them.
  EXPECT_EQ(Content(lines[2]), "took 5 6");
  const std::string stack = Content(lines[3]);
  // rfind with position 0 can match only at the start, so this is a prefix test: message, newline,
  // then frame 0.
  EXPECT_EQ(stack.rfind("trouble\n#0 ", 0), 0u) << stack;
  // The test runner's own function must appear by name, which shows that frames are symbolised and
  // that the stack reaches beyond the logging code.
  EXPECT_NE(stack.find("testing::Test::Run()"), std::string::npos) << stack;
}

TEST_F(LogxTest, ConsoleLetsEveryStackLineThroughAndNeverCutsWithoutLimit) {
  auto sink = Collect();
  // The same call site repeats at once, which is what a stack cooldown would suppress; without
  // one, all three lines arrive.
  for (int i = 0; i < 3; ++i) logx::ErrorStack("again");
  const std::string long_text(5000, 'x');
  logx::Info(long_text);
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Content(lines[3]), long_text);
  EXPECT_FALSE(Parse(lines[3].line).contains("truncated"));
}

TEST_F(LogxTest, CloseClosesTheWriterAndTheNextLineGoesToANewConsoleWriter) {
  auto sink = Collect();
  ASSERT_TRUE(logx::Close().ok());
  EXPECT_TRUE(sink->closed);
  // The block runs in a child process, and the pattern is matched against that child's standard
  // error, so a match shows where the line went. The explicit exit is needed because a block that
  // merely returns fails the check.
  EXPECT_EXIT(
      {
        logx::Error("after close");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\"content\":\"after close\",\"level\":\"error\"");
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_F(LogxTest, MustPrintsDatedMessageAndStackWritesFatalLineAndExits) {
  logx::Must(framework::Error());  // an empty error is no failure
  // Standard error must hold the text twice: first dated and readable, with a blank line before
  // the stack, then as one JSON line. Inside JSON the newlines are escaped, so the four
  // backslashes in the source match a single backslash in the output.
  EXPECT_EXIT(logx::Must(framework::Error::New("cannot start")), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start\n\n#0 .*\n"
              "\\{\"@timestamp\":\"[^\"]+\",\"content\":\"cannot start\\\\n\\\\n#0 [^\"]*\","
              "\"level\":\"fatal\"\\}\n$");
}

TEST(LogxSetUpTest, OnlyTheFirstSetUpCounts) {
  ExpectInChild([] {
    config::LogConf first;
    first.Level = "error";
    first.Encoding = "plain";
    // A year-only timestamp can be computed again below, so the whole line can be compared
    // exactly.
    first.TimeFormat = "%Y";
    if (auto e = logx::SetUp(first)) return "first set-up: " + e.Text();
    config::LogConf second;
    second.Level = "debug";
    second.Mode = "file";  // would fail with "log path must be set" if it ran
    // Returns no error even though its settings are unusable, because they are not looked at after
    // the first set-up.
    if (auto e = logx::SetUp(second)) return "second set-up: " + e.Text();
    auto sink = Collect();
    logx::Info("dropped");
    const int line = __LINE__ + 1;
    logx::Error("kept");
    const auto lines = sink->Lines();
    const std::string year = FormatTimestamp(std::chrono::system_clock::now(), "%Y");
    const std::string want =
        year + "\t error \tkept\tcaller=logging/logx_test.cc:" + std::to_string(line) + "\n";
    // One line in plain form proves both points: the first level still drops info, and the first
    // encoding and time format are still in use.
    if (lines.size() != 1 || lines[0].line != want) {
      return std::string("lines: ") + (lines.empty() ? "none" : lines[0].line);
    }
    return std::string();
  });
}

TEST(LogxSetUpTest, ContentLimitCutsBytesAndMarksTheLine) {
  ExpectInChild([] {
    config::LogConf conf;
    conf.MaxContentLength = 4;
    if (auto e = logx::SetUp(conf)) return e.Text();
    auto sink = Collect();
    logx::Info("0123456789");
    logx::Info("ab\xE2\x82\xAC");  // the euro sign is cut after its second byte
    logx::Info("abc");
    const auto lines = sink->Lines();
    if (lines.size() != 3) return std::string("wrong line count");
    const auto cut = Parse(lines[0].line);
    if (cut["content"] != "0123" || cut["truncated"] != true) return lines[0].line;
    if (lines[1].line.find(R"("content":"ab\ufffd\ufffd","level":"info","truncated":true})") ==
        std::string::npos) {
      return lines[1].line;
    }
    if (!nlohmann::json::accept(lines[1].line)) return "not JSON: " + lines[1].line;
    if (Parse(lines[2].line).contains("truncated")) return lines[2].line;
    return std::string();
  });
}

TEST(LogxSetUpTest, FileSetUpErrorsKeepTheCurrentWriter) {
  struct Case {
    const char* mode;
    const char* service;
    const char* want;
  };
  const Case cases[] = {{"volume", "", "log service name must be set"},
                        {"file", "action", "log path must be set"}};
  for (const auto& c : cases) {
    ExpectInChild([&] {
      // The sink is installed before SetUp on purpose: a set-up that replaced the writer before
      // failing would close it or divert the line written afterwards.
      auto sink = Collect();
      config::LogConf conf;
      conf.Mode = c.mode;
      conf.ServiceName = c.service;
      const auto error = logx::SetUp(conf);
      if (error.Text() != c.want) return "error: " + error.Text();
      logx::Info("still here");
      if (sink->closed || sink->Lines().size() != 1) return std::string("writer was replaced");
      return std::string();
    });
  }
}

TEST(LogxSetUpTest, VolumeModeWritesUnderServiceAndHostWithStackCooldown) {
  testing_support::TempDir folder("logx");
  const std::string& dir = folder.path();
  ExpectInChild([&] {
    config::LogConf conf;
    conf.Mode = "volume";
    conf.Path = dir;
    conf.ServiceName = "action";
    // One hour, far longer than the test runs, so only the first of the three stack lines below
    // may be written.
    conf.StackCooldownMillis = 3600 * 1000;
    if (auto e = logx::SetUp(conf)) return e.Text();
    logx::Info("hello");
    for (int i = 0; i < 3; ++i) logx::ErrorStack("stack ", i);
    // Closing comes before the child ends, so that the parent finds the lines in the files.
    if (auto e = logx::Close()) return e.Text();
    return std::string();
  });
  // Zero-filled, with one byte held back from gethostname, so the name stays terminated even if it
  // had to be cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto files = std::filesystem::path(dir) / "action" / host;
  const auto read = [&](const char* name) { return testing_support::ReadFile(files / name); };
  EXPECT_NE(read("access.log").find("\"content\":\"hello\""), std::string::npos);
  const std::string errors = read("error.log");
  EXPECT_NE(errors.find("\"content\":\"stack 0\\n#0 "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("stack 1"), std::string::npos) << errors;
  // Nothing was logged to these three, yet they exist: set-up opens every file, not just those
  // that receive lines.
  for (const char* name : {"severe.log", "slow.log", "stat.log"}) {
    EXPECT_TRUE(std::filesystem::exists(files / name)) << name;
  }
}

// The post-rotation work's lines carry `caller` like every line but severe, alert and stack
// lines: compression progress in access.log, a clean-up failure in error.log.
TEST(LogxSetUpTest, RotationWorkLinesCarryTheirCaller) {
  testing_support::TempDir folder("logx");
  const std::string& dir = folder.path();
  // An outdated backup's name held by a directory, which cannot be removed as a file.
  std::filesystem::create_directories(dir + "/access-2000-01-01T00:00:00Z.log.gz/kept");
  ExpectInChild([&] {
    config::LogConf conf;
    conf.Mode = "file";
    conf.Path = dir;
    conf.Rotation = "size";
    conf.MaxSize = 1;
    // After rotation and compression two names match, the directory from 2000 and the new backup.
    // With one allowed, 2 - 1 = 1 is outdated, and the directory sorts first. It is not empty, so
    // removing it fails and produces the expected error line.
    conf.MaxBackups = 1;
    conf.Compress = true;
    if (auto e = logx::SetUp(conf)) return e.Text();
    // Two such contents make 1048576 bytes, exactly the limit, so the JSON around them takes the
    // sum past it.
    const std::string half_limit(512 * 1024, 'x');
    logx::Info(half_limit);
    logx::Info(half_limit);
    logx::Info("rotates");
    // The clean-up line is the work's last; the files close only after it has been handed over.
    for (int i = 0; i < 3000; ++i) {
      const std::string errors = testing_support::ReadFile(dir + "/error.log");
      if (errors.find("failed to remove outdated file") != std::string::npos) break;
      // 3000 rounds of 10 ms allow about 30 seconds. Running out is not reported here; the missing
      // prefix then fails the final count.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (auto e = logx::Close()) return e.Text();
    return std::string();
  });
  const std::string kPrefixes[] = {
      "compressing log file: ", "compressed log file: ", "failed to remove outdated file: "};
  std::set<std::string> seen;
  for (const char* name : {"access.log", "error.log"}) {
    std::istringstream lines(testing_support::ReadFile(dir + "/" + name));
    for (std::string line; std::getline(lines, line);) {
      const auto json = Parse(line);
      const std::string content = json["content"];
      for (const std::string& prefix : kPrefixes) {
        if (!content.starts_with(prefix)) continue;
        seen.insert(prefix);
        EXPECT_TRUE(json.contains("caller") &&
                    json["caller"].get<std::string>().starts_with("logging/rotating_file.cc:"))
            << line;
      }
    }
  }
  // Without this count the caller checks above would pass even if none of the expected lines had
  // been written.
  EXPECT_EQ(seen.size(), std::size(kPrefixes));
}

TEST(LogxSetUpTest, PlainColourFollowsStandardOutput) {
  struct Case {
    bool tty;
    const char* no_color;
    const char* term;
    bool colour;
  };
  // Colour needs all three at once: a terminal, no NO_COLOR, and a TERM other than "dumb". Each
  // later case breaks one of them.
  const Case cases[] = {{true, nullptr, "xterm", true},
                        {true, "1", "xterm", false},
                        {true, nullptr, "dumb", false},
                        {false, nullptr, "xterm", false}};
  for (const auto& c : cases) {
    ExpectInChild([&] {
      int leader = -1;
      int follower = -1;
      if (c.tty) {
        if (openpty(&leader, &follower, nullptr, nullptr, nullptr) != 0) return std::string("pty");
        // Replaces standard output in the child only. Descriptor and environment are both prepared
        // before SetUp, so whichever step inspects them sees this case's values.
        dup2(follower, STDOUT_FILENO);
      }
      if (c.no_color)
        setenv("NO_COLOR", c.no_color, 1);
      else
        unsetenv("NO_COLOR");
      setenv("TERM", c.term, 1);
      config::LogConf conf;
      conf.Encoding = "plain";
      if (auto e = logx::SetUp(conf)) return e.Text();
      auto sink = Collect();
      logx::Info("hi");
      const auto lines = sink->Lines();
      const bool coloured =
          lines.size() == 1 &&
          lines[0].line.find("\t\x1b[1;34m info \x1b[0m\thi") != std::string::npos;
      return coloured == c.colour ? std::string() : "line: " + (lines.empty() ? "" : lines[0].line);
    });
  }
}

TEST(LogxSetUpTest, GlobalFieldsComeBeforeTheLinesOwn) {
  ExpectInChild([] {
    config::LogConf conf;
    conf.Encoding = "plain";
    if (auto e = logx::SetUp(conf)) return e.Text();
    // Global fields stay for the rest of the process, another reason to run in a child.
    logx::AddGlobalFields({{"app", "action"}, {"zone", int64_t{3}}});
    auto sink = Collect();
    // An alert line has no caller, so the global fields are directly followed by the newline.
    logx::Alert("a");
    const auto lines = sink->Lines();
    if (lines.size() != 1 ||
        lines[0].line.find("\t alert \ta\tapp=action\tzone=3\n") == std::string::npos) {
      return "line: " + (lines.empty() ? std::string() : lines[0].line);
    }
    return std::string();
  });
}

}  // namespace
}  // namespace framework::logging
