// The stack cool-down: lets a stack line through only when more than the cool-down has passed
// since the last one let through, and counts the ones held back.
//
// Thread-safety: Allow() may be called from any number of threads at once (atomics only).
#pragma once

#include <atomic>
#include <cstdint>

namespace framework::logging {

class StackCooldown {
 public:
  // `cooldown_millis` <= 0 lets every line through.
  explicit StackCooldown(int64_t cooldown_millis) : cooldown_millis_(cooldown_millis) {}

  struct Decision {
    bool write = false;
    int64_t discarded = 0;  // lines held back since the last one written; report before writing
  };
  // `now_millis` is a monotonic time in milliseconds.
  Decision Allow(int64_t now_millis);

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const int64_t cooldown_millis_;
  std::atomic<int64_t> last_millis_{kNever};
  std::atomic<int64_t> dropped_{0};
};

}  // namespace framework::logging
