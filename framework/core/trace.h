// Execution trace events: what the service records while StartTrace (profiles.h) streams a trace.
//
// The trace is Chrome's Trace Event JSON array (one event per line), which Perfetto and
// chrome://tracing open. Besides the spans and instants recorded here it holds the starts of
// threads begun with framework::StartThread and each thread's name.
//
// While no trace runs, TraceSpan costs one relaxed atomic load and RecordSpan/RecordInstant
// return at once. Events are queued in a bounded buffer that a writer thread empties; when it is
// full, events are dropped and counted (the count ends the trace), so recording never waits for
// the file.
// Thread-safety: every function is safe from any thread; recording takes the stream's own lock,
// so it must not happen while the caller holds one.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

namespace framework::profiles {

using TraceClock = std::chrono::steady_clock;

namespace internal {
extern std::atomic<bool> trace_active;
}  // namespace internal

// True while a trace runs.
inline bool TraceActive() { return internal::trace_active.load(std::memory_order_relaxed); }

// A span [start, end) on the calling thread; `name` and `category` are copied.
void RecordSpan(std::string_view name, std::string_view category, TraceClock::time_point start,
                TraceClock::time_point end);
// A moment on the calling thread.
void RecordInstant(std::string_view name, std::string_view category);

// Records its own lifetime as a span, if a trace was running when it began.
// `name` and `category` must outlive it.
class TraceSpan {
 public:
  explicit TraceSpan(std::string_view name, std::string_view category = "rpc")
      : name_(name), category_(category) {
    if (TraceActive()) start_ = TraceClock::now();
  }
  ~TraceSpan() {
    if (start_ != TraceClock::time_point{}) RecordSpan(name_, category_, start_, TraceClock::now());
  }
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

 private:
  std::string_view name_;
  std::string_view category_;
  TraceClock::time_point start_{};
};

}  // namespace framework::profiles
