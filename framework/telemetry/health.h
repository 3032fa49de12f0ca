// Health probes: what the operations endpoint's health path answers.
//
// A probe is a name and a ready flag that its owner flips (the RPC server adds one, ready, when it
// starts serving). The process is ready when every probe is ready, also when there is none, so the
// health path answers "OK" before the server serves.
// Thread-safety: a probe's flag is atomic; the list has one lock, taken to add a probe and to read
// the list, never while anything else runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/mutex.h"

namespace framework::telemetry {

class HealthProbe {
 public:
  explicit HealthProbe(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  bool IsReady() const { return ready_.load(); }
  void MarkReady() { ready_.store(true); }
  void MarkNotReady() { ready_.store(false); }

 private:
  const std::string name_;
  std::atomic<bool> ready_{false};
};

class HealthProbes {
 public:
  void Add(std::shared_ptr<HealthProbe> probe);
  bool IsReady() const;
  // One line per probe in the order they were added: "<name> is ready\n" or
  // "<name> is not ready\n".
  std::string VerboseText() const;

 private:
  std::vector<std::shared_ptr<HealthProbe>> Snapshot() const;

  mutable Mutex mu_;
  std::vector<std::shared_ptr<HealthProbe>> probes_;
};

// The process's probes; live for the whole process.
HealthProbes& ProcessHealthProbes();

}  // namespace framework::telemetry
