#include "framework/core/trace.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "framework/core/json_string.h"
#include "framework/core/profiles.h"
#include "framework/core/thread.h"
#include "framework/core/write_all.h"

namespace framework::profiles {

std::atomic<bool> internal::trace_active{false};

namespace {

constexpr size_t kMaxPendingBytes = size_t{4} << 20;
constexpr size_t kFlushBytes = size_t{256} << 10;
constexpr auto kFlushInterval = std::chrono::milliseconds(100);

// The trace run that has seen this thread's name, so that every run names each thread once.
thread_local uint64_t t_named_in_run = 0;

pid_t ProcessId() {
  static const pid_t pid = ::getpid();
  return pid;
}

pid_t ThreadId() {
  thread_local const pid_t tid = ::gettid();
  return tid;
}

void AppendMicros(std::string& out, int64_t ns) {
  if (ns < 0) ns = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out += text;
}

int64_t Nanos(TraceClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// The common start of an event, left open for its own fields.
std::string EventHead(std::string_view name, std::string_view category, std::string_view phase) {
  std::string out = "{\"name\":";
  AppendJsonString(out, name);
  if (!category.empty()) {
    out += ",\"cat\":";
    AppendJsonString(out, category);
  }
  out.append(",\"ph\":\"").append(phase).append("\",\"pid\":");
  out += std::to_string(ProcessId()) + ",\"tid\":" + std::to_string(ThreadId());
  return out;
}

// A metadata event that names the process or the calling thread.
std::string NameEvent(std::string_view kind, std::string_view name) {
  std::string out = EventHead(kind, "", "M");
  out += ",\"args\":{\"name\":";
  AppendJsonString(out, name);
  return out + "}}";
}

std::string ThreadNameEvent() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  return NameEvent("thread_name", name);
}

std::string InstantEvent(std::string_view name, std::string_view category, std::string_view scope) {
  std::string out = EventHead(name, category, "i");
  out.append(",\"s\":\"").append(scope).append("\",\"ts\":");
  AppendMicros(out, Nanos(TraceClock::now().time_since_epoch()));
  return out;
}

// One trace run at a time: the events queued for the file and the thread that writes them.
class TraceStream {
 public:
  Error Start(int fd) {
    // Two starters (the profiling switch and the operations endpoint) may race: the claim lets
    // exactly one of them own the run, and only the owner stops it.
    if (claimed_.exchange(true)) return Error::New("trace already running");
    std::string head = "[\n" + NameEvent("process_name", program_invocation_short_name);
    if (Error err = WriteAll(fd, head, "trace")) {
      claimed_ = false;
      return err;
    }
    {
      std::lock_guard lock(mu_);
      fd_ = fd;
      pending_.clear();
      dropped_ = 0;
      ++run_;
      open_ = true;
      stopping_ = false;
    }
    write_error_ = {};
    try {
      writer_ = StartThread("trace-writer", [this] { WriteQueued(); });
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mu_);
        open_ = false;
      }
      claimed_ = false;
      return Error::New(std::string("trace writer: ") + e.what());
    }
    internal::trace_active.store(true, std::memory_order_relaxed);
    return {};
  }

  void Stop() {
    if (!writer_.joinable()) return;
    internal::trace_active.store(false, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (dropped_ > 0) {
        std::string event = InstantEvent("trace events dropped", "trace", "g");
        event += ",\"args\":{\"count\":" + std::to_string(dropped_) + "}}";
        pending_ += ",\n" + event;
      }
      open_ = false;
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    if (!write_error_) WriteAll(fd_, "\n]\n", "trace");
    claimed_ = false;
  }

  // Queues a complete event unless the run has ended or the queue is full.
  void Add(const std::string& event) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      if (pending_.size() + event.size() + 2 > kMaxPendingBytes) {
        ++dropped_;
        return;
      }
      const size_t before = pending_.size();
      if (t_named_in_run != run_) {
        pending_ += ",\n" + ThreadNameEvent();
        t_named_in_run = run_;
      }
      pending_ += ",\n";
      pending_ += event;
      wake = before < kFlushBytes && pending_.size() >= kFlushBytes;
    }
    if (wake) wake_.notify_one();
  }

 private:
  // The writer thread: no lock is held while it writes.
  void WriteQueued() {
    std::string batch;
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, kFlushInterval,
                       [this] { return stopping_ || pending_.size() >= kFlushBytes; });
        batch.swap(pending_);
        last = stopping_;
      }
      if (!batch.empty() && !write_error_) write_error_ = WriteAll(fd_, batch, "trace");
      batch.clear();
      if (last) return;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  std::string pending_;
  uint64_t dropped_ = 0;
  uint64_t run_ = 0;
  bool open_ = false;
  bool stopping_ = false;

  std::atomic<bool> claimed_{false};  // a run is owned, from Start until its Stop ends
  // Set by the owner's Start before the writer begins; then the writer's own until Stop has
  // joined it.
  int fd_ = -1;
  Error write_error_;
  std::thread writer_;  // the owner's
};

// Never destroyed: threads may still record while the process exits.
TraceStream& Stream() {
  static TraceStream* stream = new TraceStream();
  return *stream;
}

}  // namespace

void RecordSpan(std::string_view name, std::string_view category, TraceClock::time_point start,
                TraceClock::time_point end) {
  if (!TraceActive()) return;
  std::string event = EventHead(name, category, "X");
  event += ",\"ts\":";
  AppendMicros(event, Nanos(start.time_since_epoch()));
  event += ",\"dur\":";
  AppendMicros(event, Nanos(end - start));
  Stream().Add(event + "}");
}

void RecordInstant(std::string_view name, std::string_view category) {
  if (!TraceActive()) return;
  Stream().Add(InstantEvent(name, category, "t") + "}");
}

Error StartTrace(int fd) { return Stream().Start(fd); }
void StopTrace() { Stream().Stop(); }

}  // namespace framework::profiles
