#include "framework/core/profiles.h"

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/core/mutex.h"
#include "framework/core/thread.h"
#include "framework/core/trace.h"
#include "testing/files.h"

// The functions whose names the profiles must show: exported and never inlined.
extern "C++" {
__attribute__((noinline)) void ContendedLock(framework::Mutex& mu, std::atomic<pid_t>& tid);
__attribute__((noinline)) void WaitForSignal(framework::Mutex& mu, std::condition_variable& cv,
                                             bool& signalled, std::atomic<pid_t>& tid);
__attribute__((noinline)) std::thread StartNamedWorker();
}

// Announces itself, then takes `mu`, which the test holds.
void ContendedLock(framework::Mutex& mu, std::atomic<pid_t>& tid) {
  tid = ::gettid();
  std::lock_guard lock(mu);
}

void WaitForSignal(framework::Mutex& mu, std::condition_variable& cv, bool& signalled,
                   std::atomic<pid_t>& tid) {
  auto lock = mu.Lock();
  tid = ::gettid();
  mu.Wait(cv, lock, [&] { return signalled; });
}

std::thread StartNamedWorker() {
  return framework::StartThread("profile-test-worker-long-name", [] {});
}

namespace framework::profiles {
namespace {

// A file with no name, read back after the profile wrote to it.
class ScratchFile {
 public:
  ScratchFile() : file_(std::tmpfile()) {}
  ~ScratchFile() { std::fclose(file_); }
  int fd() const { return ::fileno(file_); }
  std::string Contents() const {
    std::string data;
    char chunk[4096];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd(), chunk, sizeof chunk, offset);
      if (n <= 0) return data;
      data.append(chunk, static_cast<size_t>(n));
      offset += n;
    }
  }

 private:
  FILE* file_;
};

// The fields of one protocol buffer message, as the pprof format uses them.
struct Field {
  int number = 0;
  int wire_type = 0;
  uint64_t varint = 0;     // wire type 0
  std::string_view bytes;  // wire type 2
};

uint64_t ReadVarint(std::string_view& data) {
  uint64_t value = 0;
  for (int shift = 0; !data.empty() && shift < 64; shift += 7) {
    auto byte = static_cast<uint8_t>(data.front());
    data.remove_prefix(1);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  ADD_FAILURE() << "truncated varint";
  return value;
}

std::vector<Field> Fields(std::string_view data) {
  std::vector<Field> fields;
  while (!data.empty()) {
    uint64_t key = ReadVarint(data);
    Field field;
    field.number = static_cast<int>(key >> 3);
    field.wire_type = static_cast<int>(key & 7);
    if (field.wire_type == 0) {
      field.varint = ReadVarint(data);
    } else if (field.wire_type == 2) {
      uint64_t size = ReadVarint(data);
      if (size > data.size()) {
        ADD_FAILURE() << "field " << field.number << " runs past its message";
        return fields;
      }
      field.bytes = data.substr(0, size);
      data.remove_prefix(size);
    } else {
      ADD_FAILURE() << "unexpected wire type " << field.wire_type;
      return fields;
    }
    fields.push_back(field);
  }
  return fields;
}

std::vector<uint64_t> Repeated(const Field& field) {
  if (field.wire_type == 0) return {field.varint};
  std::vector<uint64_t> values;
  for (std::string_view packed = field.bytes; !packed.empty();)
    values.push_back(ReadVarint(packed));
  return values;
}

struct Sample {
  std::vector<std::string> functions;  // innermost first
  std::vector<int64_t> values;
  std::map<std::string, std::string> labels;

  bool Names(std::string_view function) const {
    for (const auto& name : functions) {
      if (name.find(function) != std::string::npos) return true;
    }
    return false;
  }
};

struct Profile {
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::vector<Sample> samples;

  std::vector<Sample> SamplesNaming(std::string_view function) const {
    std::vector<Sample> found;
    for (const auto& sample : samples) {
      if (sample.Names(function)) found.push_back(sample);
    }
    return found;
  }
};

Profile Decode(const std::string& gzipped) {
  const std::optional<std::string> gunzipped = testing_support::Gunzip(gzipped);
  EXPECT_TRUE(gunzipped.has_value()) << "not a complete gzip stream";
  std::string raw = gunzipped.value_or("");
  std::vector<std::string> strings;
  std::map<uint64_t, uint64_t> location_function;  // location id -> function id
  std::map<uint64_t, uint64_t> function_name;      // function id -> string index
  std::vector<Field> samples, types;
  for (const Field& field : Fields(raw)) {
    switch (field.number) {
      case 1:
        types.push_back(field);
        break;
      case 2:
        samples.push_back(field);
        break;
      case 4: {
        uint64_t id = 0, function = 0;
        for (const Field& f : Fields(field.bytes)) {
          if (f.number == 1) id = f.varint;
          if (f.number == 4) {
            for (const Field& line : Fields(f.bytes)) {
              if (line.number == 1) function = line.varint;
            }
          }
        }
        location_function[id] = function;
        break;
      }
      case 5: {
        uint64_t id = 0, name = 0;
        for (const Field& f : Fields(field.bytes)) {
          if (f.number == 1) id = f.varint;
          if (f.number == 2) name = f.varint;
        }
        function_name[id] = name;
        break;
      }
      case 6:
        strings.emplace_back(field.bytes);
        break;
    }
  }
  auto text = [&](uint64_t index) { return index < strings.size() ? strings[index] : "?"; };
  Profile profile;
  for (const Field& type : types) {
    std::pair<std::string, std::string> pair;
    for (const Field& f : Fields(type.bytes))
      (f.number == 1 ? pair.first : pair.second) = text(f.varint);
    profile.sample_types.push_back(pair);
  }
  for (const Field& encoded : samples) {
    Sample sample;
    for (const Field& f : Fields(encoded.bytes)) {
      if (f.number == 1) {
        for (uint64_t id : Repeated(f)) {
          EXPECT_TRUE(location_function.count(id)) << "sample names unknown location " << id;
          sample.functions.push_back(text(function_name[location_function[id]]));
        }
      } else if (f.number == 2) {
        for (uint64_t value : Repeated(f)) sample.values.push_back(static_cast<int64_t>(value));
      } else if (f.number == 3) {
        std::string key, str;
        for (const Field& label : Fields(f.bytes))
          (label.number == 1 ? key : str) = text(label.varint);
        sample.labels[key] = str;
      }
    }
    EXPECT_EQ(sample.values.size(), profile.sample_types.size());
    profile.samples.push_back(std::move(sample));
  }
  return profile;
}

// Waits until thread `tid` sleeps in the kernel: for the helpers above, blocked in the wait the
// test arranged, since nothing else between their announcement and that wait can sleep.
void AwaitSleeping(const std::atomic<pid_t>& tid) {
  while (tid.load() == 0) std::this_thread::yield();
  const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    size_t end_of_name = line.rfind(')');
    if (end_of_name != std::string::npos && end_of_name + 2 < line.size() &&
        line[end_of_name + 2] == 'S') {
      return;
    }
    std::this_thread::yield();
  }
}

// One contended acquisition of a framework::Mutex inside ContendedLock.
void Contend() {
  Mutex mu;
  std::atomic<pid_t> tid{0};
  std::thread waiter;
  {
    std::lock_guard hold(mu);
    waiter = std::thread([&] { ContendedLock(mu, tid); });
    AwaitSleeping(tid);
  }
  waiter.join();
}

// One condition wait inside WaitForSignal.
void BlockOnCondition() {
  Mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] { WaitForSignal(mu, cv, signalled, tid); });
  AwaitSleeping(tid);
  {
    auto lock = mu.Lock();
    signalled = true;
  }
  cv.notify_all();
  waiter.join();
}

Profile Stop(Error (*stop)(int)) {
  ScratchFile file;
  Error err = stop(file.fd());
  EXPECT_FALSE(err) << err.Text();
  return Decode(file.Contents());
}

TEST(WaitProfiles, RecordWhatHappensWhileOnUnderTheWaitersStack) {
  struct Case {
    const char* name;
    void (*start)();
    Error (*stop)(int);
    void (*wait)();
    const char* waiter;
  };
  const Case cases[] = {
      {"mutex profile, contended lock", StartMutexProfile, StopMutexProfile, Contend,
       "ContendedLock"},
      {"block profile, contended lock", StartBlockProfile, StopBlockProfile, Contend,
       "ContendedLock"},
      {"block profile, condition wait", StartBlockProfile, StopBlockProfile, BlockOnCondition,
       "WaitForSignal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.wait();  // before the profile: not in it
    c.start();
    c.wait();
    Profile on = Stop(c.stop);
    c.wait();  // after it: not in the next one either
    c.start();
    Profile off = Stop(c.stop);

    using Types = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(on.sample_types, (Types{{"contentions", "count"}, {"delay", "nanoseconds"}}));
    std::vector<Sample> found = on.SamplesNaming(c.waiter);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].values[0], 1);
    EXPECT_GT(found[0].values[1], 0);
    EXPECT_TRUE(off.SamplesNaming(c.waiter).empty());
  }
}

TEST(WaitProfiles, MutexProfileLeavesConditionWaitsOut) {
  StartMutexProfile();
  BlockOnCondition();
  EXPECT_TRUE(Stop(StopMutexProfile).SamplesNaming("WaitForSignal").empty());
}

TEST(ThreadCreateProfile, ListsStartedThreadsByCreatorAndName) {
  for (int i = 0; i < 2; ++i) StartNamedWorker().join();
  ScratchFile file;
  ASSERT_FALSE(WriteThreadCreateProfile(file.fd()));
  Profile profile = Decode(file.Contents());
  using Types = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(profile.sample_types, (Types{{"threadcreate", "count"}}));
  std::vector<Sample> found = profile.SamplesNaming("StartNamedWorker");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].values, std::vector<int64_t>{2});
  EXPECT_EQ(found[0].labels["thread"], "profile-test-wo");
  EXPECT_FALSE(found[0].Names("StartThread")) << "the creator is the innermost frame";
}

TEST(ThreadCreateProfile, NamesTheThread) {
  std::string name;
  StartThread("short", [&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  }).join();
  EXPECT_EQ(name, "short");
}

std::vector<nlohmann::json> EventsNamed(const nlohmann::json& trace, std::string_view name) {
  std::vector<nlohmann::json> found;
  for (const auto& event : trace) {
    if (event.value("name", "") == name) found.push_back(event);
  }
  return found;
}

TEST(Trace, StreamsEventsUntilStoppedAsAJsonArray) {
  ScratchFile file;
  ASSERT_FALSE(StartTrace(file.fd()));
  EXPECT_TRUE(StartTrace(file.fd())) << "one trace at a time";
  { TraceSpan span("/test.Service/Traced"); }
  StartThread("traced-thread", [] {}).join();
  StopTrace();
  const std::string written = file.Contents();
  { TraceSpan span("/test.Service/Late"); }
  RecordSpan("late span", "test", TraceClock::now(), TraceClock::now());
  StopTrace();  // nothing to stop
  EXPECT_EQ(file.Contents(), written);

  nlohmann::json trace = nlohmann::json::parse(written, nullptr, false);
  ASSERT_TRUE(trace.is_array()) << written;
  std::vector<nlohmann::json> spans = EventsNamed(trace, "/test.Service/Traced");
  ASSERT_EQ(spans.size(), 1u) << written;
  EXPECT_EQ(spans[0]["ph"], "X");
  EXPECT_EQ(spans[0]["cat"], "rpc");
  EXPECT_EQ(spans[0]["pid"], ::getpid());
  EXPECT_EQ(spans[0]["tid"], ::gettid());
  EXPECT_TRUE(spans[0]["ts"].is_number() && spans[0]["dur"].is_number());

  std::vector<nlohmann::json> starts = EventsNamed(trace, "thread start");
  std::vector<nlohmann::json> names = EventsNamed(trace, "thread_name");
  // The trace's own writer thread may record its start before or after the traced thread does.
  bool named = false;
  for (const auto& start : starts) {
    for (const auto& event : names) {
      named |= event["tid"] == start["tid"] && event["args"]["name"] == "traced-thread";
    }
  }
  EXPECT_TRUE(named) << written;
  EXPECT_TRUE(EventsNamed(trace, "/test.Service/Late").empty());
}

TEST(Trace, StartFailsOnAnUnwritableFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Error err = StartTrace(fds[0]);  // the reading end
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write trace"), std::string::npos) << err.Text();
  EXPECT_FALSE(TraceActive());
}

}  // namespace
}  // namespace framework::profiles
