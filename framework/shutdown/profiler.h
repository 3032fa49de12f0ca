// The operators' profiling switch: one run of six profiles (cpu, mem, mutex, block, trace,
// threadcreate), started and stopped as a whole.
//
// Start() creates every profile's file in the output directory with one shared stamp and starts
// the profiles in that order; a profile whose file cannot be created (or that cannot start) is
// logged and left out. Stop() ends them in the same order, writes what each gathered, closes every
// file and makes the profiler inactive, so the next Start() begins a new run with new files. A
// profile whose file cannot be written (a full disk) is logged at stop; the others go on.
// Every step writes its log line.
// Thread-safety: not thread-safe; one thread (the signal watcher) drives it.
#pragma once

#include <functional>
#include <vector>

namespace framework::shutdown {

class Profiler {
 public:
  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler();  // stops an active run

  bool Active() const { return active_; }
  // REQUIRES: !Active().
  void Start();
  // No effect when no run is active.
  void Stop();

 private:
  bool active_ = false;
  // The stop actions of the profiles of the active run, in the order they were started.
  std::vector<std::function<void()>> stops_;
};

}  // namespace framework::shutdown
