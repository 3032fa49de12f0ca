#include "framework/telemetry/metric_registry.h"

#include <algorithm>
#include <mutex>

namespace framework::telemetry {

Error MetricRegistry::Add(std::string name, std::shared_ptr<const prometheus::Collectable> family) {
  std::lock_guard<Mutex> lock(mu_);
  const bool taken = std::any_of(families_.begin(), families_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  if (taken) return Error::New("metric family " + name + " is declared twice");
  families_.emplace_back(std::move(name), std::move(family));
  return {};
}

void MetricRegistry::Replace(const std::string& name,
                             std::shared_ptr<const prometheus::Collectable> family) {
  std::lock_guard<Mutex> lock(mu_);
  for (auto& entry : families_) {
    if (entry.first == name) {
      entry.second = std::move(family);
      return;
    }
  }
  families_.emplace_back(name, std::move(family));
}

void MetricRegistry::RemoveIf(const std::string& name, const void* family) {
  std::lock_guard<Mutex> lock(mu_);
  std::erase_if(families_, [&](const auto& entry) {
    return entry.first == name && static_cast<const void*>(entry.second.get()) == family;
  });
}

void MetricRegistry::Remove(const std::string& name) {
  std::lock_guard<Mutex> lock(mu_);
  std::erase_if(families_, [&](const auto& entry) { return entry.first == name; });
}

std::vector<prometheus::MetricFamily> MetricRegistry::Collect() const {
  std::vector<std::shared_ptr<const prometheus::Collectable>> families;
  {
    std::lock_guard<Mutex> lock(mu_);
    for (const auto& entry : families_) families.push_back(entry.second);
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& family : families) {
    for (auto& collected : family->Collect()) out.push_back(std::move(collected));
  }
  return out;
}

MetricRegistry& Metrics() {
  static auto* registry = new MetricRegistry;
  return *registry;
}

}  // namespace framework::telemetry
