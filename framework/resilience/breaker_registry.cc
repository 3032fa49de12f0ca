#include "framework/resilience/breaker_registry.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace framework::resilience {

BreakerRegistry::BreakerRegistry(BreakerOptions options) : options_(std::move(options)) {}

Breaker& BreakerRegistry::Get(std::string_view name) {
  {
    std::shared_lock lock(mu_);
    if (auto found = breakers_.find(name); found != breakers_.end()) return *found->second;
  }
  std::unique_lock lock(mu_);
  auto found = breakers_.find(name);
  if (found == breakers_.end()) {
    found =
        breakers_.emplace(std::string(name), std::make_unique<Breaker>(std::string(name), options_))
            .first;
  }
  return *found->second;
}

std::vector<BreakerRegistry::Named> BreakerRegistry::Snapshot() const {
  std::vector<const Breaker*> listed;
  {
    std::shared_lock lock(mu_);
    listed.reserve(breakers_.size());
    for (const auto& [name, breaker] : breakers_) listed.push_back(breaker.get());
  }
  std::vector<Named> named;
  named.reserve(listed.size());
  for (const Breaker* breaker : listed) named.push_back({breaker->Name(), breaker->Snapshot()});
  return named;
}

}  // namespace framework::resilience
