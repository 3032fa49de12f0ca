// BreakerRegistry: the breakers of the RPC server host, one per full method name.
//
// Made once at start-up and handed to the interceptors that use it. A method's breaker is made
// by the first call that asks for it and then lives as long as the registry; breakers are never
// removed. Breakers kept by other users (the SQL layer, the Redis client) are made on their own,
// without a name, and are not in it.
// Thread-safety: Get() from any number of threads; a lookup takes the registry's lock shared, and
// only the first call of a name takes it exclusively, so that exactly one breaker exists per name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/shared_mutex.h"
#include "framework/resilience/breaker.h"

namespace framework::resilience {

class BreakerRegistry {
 public:
  // Every breaker of the registry is made with a copy of `options`.
  explicit BreakerRegistry(BreakerOptions options = {});
  BreakerRegistry(const BreakerRegistry&) = delete;
  BreakerRegistry& operator=(const BreakerRegistry&) = delete;

  // The breaker of `name` ("/action.Action/AddActionLog"), made on first use. The reference is
  // valid as long as the registry. A lookup of a known name allocates nothing.
  Breaker& Get(std::string_view name);

  struct Named {
    std::string name;
    Breaker::Figures figures;
  };
  // Every breaker's figures, by name. The registry's lock is held only to list the breakers.
  std::vector<Named> Snapshot() const;

 private:
  const BreakerOptions options_;
  mutable SharedMutex mu_;
  std::map<std::string, std::unique_ptr<Breaker>, std::less<>> breakers_;
};

}  // namespace framework::resilience
