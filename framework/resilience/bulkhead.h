// Bulkhead: a bound on the calls to one dependency that are in progress at once, so that a
// dependency that hangs holds at most that many threads and starves only the calls that need it.
// A call that finds the bound reached is refused at once instead of waiting.
// Thread-safety: TryEnter() from any thread; a Slot is released by whoever holds it last.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace framework::resilience {

class Bulkhead {
 public:
  // One call's place; released when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->in_use_.fetch_sub(1);
    }

   private:
    friend class Bulkhead;
    explicit Slot(Bulkhead* owner) : owner_(owner) {}
    Bulkhead* owner_;
  };

  // REQUIRES: max >= 1.
  explicit Bulkhead(int64_t max) : max_(max) {}
  Bulkhead(const Bulkhead&) = delete;
  Bulkhead& operator=(const Bulkhead&) = delete;

  // A place, or nothing when `Max()` calls are in progress.
  std::optional<Slot> TryEnter() {
    if (in_use_.fetch_add(1) < max_) return Slot(this);
    in_use_.fetch_sub(1);
    return std::nullopt;
  }
  int64_t Max() const { return max_; }
  // The places taken now; a refused call's passing count is left out.
  int64_t InUse() const { return std::min(in_use_.load(std::memory_order_relaxed), max_); }

 private:
  const int64_t max_;
  std::atomic<int64_t> in_use_{0};
};

}  // namespace framework::resilience
