/*
 * Runs real profiles into a temporary directory and checks the files and log lines they leave. The
 * fixture points TMPDIR at that directory, sets the process name used in file names and captures
 * the log. RunStamp checks the names of a run's files and gives their stamp, from which the
 * expected lines are built and compared with those from NewLines. The last test drives PipeToFile
 * directly, without the fixture.
 */
#include "framework/shutdown/profiler.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/logging/test_writer.h"
#include "framework/shutdown/heap_sampling.h"
#include "framework/shutdown/output_file.h"
#include "framework/shutdown/pipe_to_file.h"
#include "testing/files.h"

namespace framework::shutdown {
namespace {

using logging::testing::Sink;

struct Line {
  logging::Kind kind;
  std::string content;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << static_cast<int>(line.kind) << " " << line.content;
}

// A run's profiles in start order, with the words of their log lines.
struct ProfileLines {
  const char* kind;
  const char* noun;
  const char* enabled;
  const char* disabled;
};
// The order matters, since expected log lines are built by walking this table. The rate 4096 must
// match kHeapSampleBytes.
const ProfileLines kProfiles[] = {
    {"cpu", "cpu profile", "cpu profiling enabled", "cpu profiling disabled"},
    {"mem", "memory profile", "memory profiling enabled (rate 4096)", "memory profiling disabled"},
    {"mutex", "mutex profile", "mutex profiling enabled", "mutex profiling disabled"},
    {"block", "block profile", "block profiling enabled", "block profiling disabled"},
    {"trace", "trace output file", "trace enabled", "trace disabled"},
    {"threadcreate", "threadcreate profile", "threadcreate profiling enabled",
     "threadcreate profiling disabled"},
};

// The ten digits before the first ".pprof" of `text`.
std::string StampOf(const std::string& text) {
  const size_t end = text.find(".pprof");
  // In "profiler_test-42-block-1700000000.pprof" the suffix is at 33, so the stamp is taken from
  // 23. Fewer than ten characters before the suffix give "", as the subtraction would wrap below
  // zero.
  if (end == std::string::npos || end < 10) return "";
  std::string stamp = text.substr(end - 10, 10);
  return std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c); })
             ? stamp
             : "";
}

// Lines of a legacy heap profile that record a sample with its stack.
int SampleLines(const std::string& profile) {
  int samples = 0;
  // The header line ends in "@ heap_v2/4096", without an address, so it is not counted.
  for (size_t at = profile.find("] @ 0x"); at != std::string::npos;
       at = profile.find("] @ 0x", at + 1)) {
    ++samples;
  }
  return samples;
}

// Spells out the expected name instead of asking OutputPath, so a change of the naming scheme
// fails the tests.
std::string FileName(const std::string& kind, const std::string& stamp) {
  return "profiler_test-" + std::to_string(ProcessId()) + "-" + kind + "-" + stamp + ".pprof";
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected file names carry only the last part of this path, profiler_test.
    SetProcessName("/bin/profiler_test");
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    sink_ = logging::testing::Collect();
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  // The lines logged since the last call.
  std::vector<Line> NewLines() {
    std::vector<Line> lines;
    const auto captured = sink_->Lines();
    // The sink returns everything captured so far; seen_ skips what earlier calls handed out.
    for (size_t i = seen_; i < captured.size(); ++i) {
      lines.push_back({captured[i].kind, nlohmann::json::parse(captured[i].line)["content"]});
    }
    seen_ = captured.size();
    return lines;
  }

  std::string Path(const std::string& kind, const std::string& stamp) const {
    return dir_.File(FileName(kind, stamp));
  }

  // The stamp shared by the six files of a run; fails the test unless exactly those six exist.
  std::string RunStamp() const {
    const std::vector<std::string> names = dir_.Names();
    // With no files the stamp is empty and the comparison below fails, rather than names[0] being
    // read out of range.
    const std::string stamp = names.empty() ? "" : StampOf(names[0]);
    std::vector<std::string> want;
    for (const auto& profile : kProfiles) {
      want.push_back(FileName(profile.kind, stamp));
    }
    // kProfiles is in start order, while the comparison needs the names in sorted order: block
    // comes before cpu.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    return stamp;
  }

  testing_support::TempDir dir_{"profiler"};
  std::string old_tmpdir_;
  std::shared_ptr<Sink> sink_;
  size_t seen_ = 0;
};

TEST_F(ProfilerTest, EachRunWritesSixFilesWithOneStampAndLogsEveryStep) {
  Profiler profiler;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    profiler.Start();
    EXPECT_TRUE(profiler.Active());
#if ACTION_WITH_TCMALLOC
    // 64 MiB in small blocks, alive until the heap profile is written.
    std::vector<std::unique_ptr<char[]>> kept(1 << 20);
    // At one sample per 4096 bytes on average, 67108864 bytes give about 16384 samples, so the
    // count checked below cannot reasonably be 0.
    for (auto& block : kept) block = std::make_unique<char[]>(64);
#endif
    profiler.Stop();
    EXPECT_FALSE(profiler.Active());

    const std::string stamp = RunStamp();
    std::vector<Line> want;
    for (const auto& profile : kProfiles) {
      want.push_back({logging::Kind::kInfo, std::string("profile: ") + profile.enabled + ", " +
                                                Path(profile.kind, stamp)});
    }
    // All six starts are logged before the first stop, so the twelve lines come in two blocks, not
    // in pairs.
    for (const auto& profile : kProfiles) {
      want.push_back({logging::Kind::kInfo, std::string("profile: ") + profile.disabled + ", " +
                                                Path(profile.kind, stamp)});
    }
    EXPECT_EQ(NewLines(), want);

    // gperftools' CPU profile: 64-bit words, the header starting with 0 and its length 3.
    const std::string cpu = testing_support::ReadFile(Path("cpu", stamp));
    // Starts as ones, so that the check for a first word of 0 proves that the file supplied it.
    uint64_t header[2] = {1, 1};
    ASSERT_GE(cpu.size(), sizeof header);
    std::memcpy(header, cpu.data(), sizeof header);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);

    const std::string mem = testing_support::ReadFile(Path("mem", stamp));
    EXPECT_EQ(mem.rfind("heap profile:", 0), 0u) << mem.substr(0, 200);
    const std::string header_line = mem.substr(0, mem.find('\n'));
    EXPECT_TRUE(header_line.ends_with("@ heap_v2/4096")) << header_line;
#if ACTION_WITH_TCMALLOC
    EXPECT_GT(SampleLines(mem), 0) << mem.substr(0, 500);
#else
    EXPECT_EQ(SampleLines(mem), 0) << mem.substr(0, 500);
#endif

    // The next run must make its files anew.
    for (const auto& name : dir_.Names()) std::filesystem::remove(dir_.File(name));
  }
}

#if ACTION_WITH_TCMALLOC
TEST_F(ProfilerTest, HeapSamplingRateComesBackAtStop) {
  // Differs from the run's own 4096, so the last check can tell a restored period from one left in
  // place. The period found here is put back at the end.
  const int64_t original = SwapHeapSamplePeriod(524288);
  Profiler profiler;
  profiler.Start();
  EXPECT_EQ(HeapSamplePeriod(), 4096);
  profiler.Stop();
  EXPECT_EQ(HeapSamplePeriod(), 524288);
  SwapHeapSamplePeriod(original);
}
#endif

TEST_F(ProfilerTest, FilesThatCannotBeCreatedAreReportedAndLeftOut) {
  // A path below a regular file cannot be opened, so each of the six creations fails with ENOTDIR.
  const std::string blocked = dir_.Write("file", "") + "/x";
  setenv("TMPDIR", blocked.c_str(), 1);
  Profiler profiler;
  profiler.Start();
  EXPECT_TRUE(profiler.Active());
  const std::vector<Line> lines = NewLines();
  ASSERT_EQ(lines.size(), 6u);
  const std::string stamp = StampOf(lines[0].content);
  ASSERT_FALSE(stamp.empty()) << lines[0].content;
  std::vector<Line> want;
  for (const auto& profile : kProfiles) {
    const std::string path = blocked + "/" + FileName(profile.kind, stamp);
    want.push_back({logging::Kind::kError, std::string("profile: could not create ") +
                                               profile.noun + " \"" + path + "\": open " + path +
                                               ": Not a directory"});
  }
  EXPECT_EQ(lines, want);

  // No profile started, so there is no stop action left to log anything.
  profiler.Stop();
  EXPECT_FALSE(profiler.Active());
  EXPECT_EQ(NewLines(), std::vector<Line>{});
}

TEST_F(ProfilerTest, BusyCpuProfilerLeavesTheOthersRunning) {
  const std::string other = dir_.File("other.prof");
  // Occupies the process-wide CPU profiler first, so that the run's own ProfilerStart returns 0.
  ASSERT_NE(ProfilerStart(other.c_str()), 0);
  Profiler profiler;
  profiler.Start();
  profiler.Stop();
  ProfilerStop();

  // RunStamp accepts the six files of the run and nothing else. The cpu file is among them, since
  // it is created before ProfilerStart is tried.
  std::filesystem::remove(other);
  const std::string stamp = RunStamp();
  const std::vector<Line> lines = NewLines();
  // One error and five enabled lines, then five disabled lines: 6 + 5 = 11. Index 6 is thus the
  // first stop, mem, and 10 the last, threadcreate.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0],
            (Line{logging::Kind::kError,
                  "profile: could not start cpu profile: already writing \"" + other + "\""}));
  EXPECT_EQ(lines[1].content,
            "profile: memory profiling enabled (rate 4096), " + Path("mem", stamp));
  EXPECT_EQ(lines[6].content, "profile: memory profiling disabled, " + Path("mem", stamp));
  EXPECT_EQ(lines[10].content,
            "profile: threadcreate profiling disabled, " + Path("threadcreate", stamp));
}

// The CPU profiler ends the process when a write to its output fails; through the pipe the
// failure comes back as an error. /dev/full fails every write with "No space left on device".
TEST(PipeToFileTest, TheProfilersFailedWritesComeBackAsAnError) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  Result<std::unique_ptr<PipeToFile>> pipe = PipeToFile::Start(full, "/dev/full");
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  ASSERT_NE(ProfilerStart(pipe.value()->Path().c_str()), 0);
  // Flushes the profile into the pipe and closes the profiler's end; Finish would otherwise wait
  // without end.
  ProfilerStop();
  EXPECT_EQ(pipe.value()->Finish().Text(), "write /dev/full: No space left on device");
  close(full);
}

}  // namespace
}  // namespace framework::shutdown
