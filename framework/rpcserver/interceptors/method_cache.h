// MethodCache<T>: what an interceptor works out from its method's full name (the method's
// breaker, its metric series), worked out once per method instead of at every call.
//
// The dispatcher composes every method with a copy of each interceptor of its own, so a cache held
// by an interceptor's function object serves one method: a copy of the cache starts without a
// method and takes the first one asked of it, after which a call of that method costs an atomic
// load and a comparison of the name. The values are shared by every copy, one per method, made by
// the first call that needs it. A copy asked for another method than its own (an interceptor that
// serves several methods) finds the value under a lock. Values live as long as the last copy.
// Thread-safety: Get() from any number of threads at once. `make` runs with no lock held, so the
// first calls of a method may each make a value: one is kept and given to all.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "framework/core/mutex.h"

namespace framework::rpcserver::interceptors {

template <typename T>
class MethodCache {
 public:
  MethodCache() : shared_(std::make_shared<Shared>()) {}
  // A copy shares the values and has no method of its own yet.
  MethodCache(const MethodCache& other) : shared_(other.shared_) {}
  MethodCache& operator=(const MethodCache&) = delete;

  // The value of `method`; `make()` gives it (a T) when no call has asked for `method` yet.
  template <typename Make>
  const T& Get(const std::string& method, Make&& make) const {
    const Entry* own = own_.load(std::memory_order_acquire);
    if (own != nullptr && own->first == method) return own->second;
    const Entry& entry = shared_->Find(method, make);
    const Entry* none = nullptr;
    own_.compare_exchange_strong(none, &entry, std::memory_order_release,
                                 std::memory_order_relaxed);
    return entry.second;
  }

 private:
  // Nodes of a map stay where they are, so the copies may point at them.
  using Values = std::map<std::string, T, std::less<>>;
  using Entry = typename Values::value_type;

  struct Shared {
    template <typename Make>
    const Entry& Find(const std::string& method, Make& make) {
      {
        std::lock_guard<Mutex> lock(mu);
        if (auto found = values.find(method); found != values.end()) return *found;
      }
      T made = make();
      std::lock_guard<Mutex> lock(mu);
      return *values.try_emplace(method, std::move(made)).first;
    }

    Mutex mu;
    Values values;
  };

  const std::shared_ptr<Shared> shared_;
  mutable std::atomic<const Entry*> own_{nullptr};
};

}  // namespace framework::rpcserver::interceptors
