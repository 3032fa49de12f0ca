/*
 * Answers whether the process is ready from a locked list of probes. Readers copy the list through
 * Snapshot() and query the shared probes with the lock released, so Add() may run meanwhile.
 */
#include "framework/telemetry/health.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace framework::telemetry {

void HealthProbes::Add(std::shared_ptr<HealthProbe> probe) {
  std::lock_guard<Mutex> lock(mu_);
  probes_.push_back(std::move(probe));
}

std::vector<std::shared_ptr<HealthProbe>> HealthProbes::Snapshot() const {
  std::lock_guard<Mutex> lock(mu_);
  return probes_;
}

bool HealthProbes::IsReady() const {
  const auto probes = Snapshot();
  return std::all_of(probes.begin(), probes.end(),
                     [](const auto& probe) { return probe->IsReady(); });
}

std::string HealthProbes::VerboseText() const {
  std::string text;
  for (const auto& probe : Snapshot()) {
    text += probe->Name() + (probe->IsReady() ? " is ready\n" : " is not ready\n");
  }
  return text;
}

HealthProbes& ProcessHealthProbes() {
  // Heap-allocated and not deleted, so code still running during exit can use it.
  static auto* probes = new HealthProbes;
  return *probes;
}

}  // namespace framework::telemetry
