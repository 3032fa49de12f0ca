// MetricRegistry: the metric families that the exposition shows, by exposed name.
//
// The process has one (Metrics()); families are added when they are declared and taken out in the
// shutdown phase. The registry holds the families by shared ownership and so do their users:
// taking a family out only hides it from the exposition, so a call still observing it at that
// moment touches live memory.
// Thread-safety: every member may be called from any thread; Collect() gathers outside the lock.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework::telemetry {

class MetricRegistry {
 public:
  MetricRegistry() = default;
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Fails with "metric family <name> is declared twice" when `name` is taken.
  Error Add(std::string name, std::shared_ptr<const prometheus::Collectable> family);
  // Adds `family`, or puts it in the place of the one registered under `name`.
  void Replace(const std::string& name, std::shared_ptr<const prometheus::Collectable> family);
  // No effect for a name that is not registered.
  void Remove(const std::string& name);
  // Removes `name` only while it is registered as `family` (compared by address).
  void RemoveIf(const std::string& name, const void* family);
  // The series of every registered family, in the order the families were added.
  std::vector<prometheus::MetricFamily> Collect() const;

 private:
  mutable Mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const prometheus::Collectable>>> families_;
};

// The process's registry; lives for the whole process.
MetricRegistry& Metrics();

}  // namespace framework::telemetry
