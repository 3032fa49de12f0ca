#include "framework/logging/cooldown.h"

namespace framework::logging {

StackCooldown::Decision StackCooldown::Allow(int64_t now_millis) {
  if (cooldown_millis_ <= 0) return {true, 0};
  int64_t last = last_millis_.load();
  while (true) {
    if (last != kNever && now_millis - last <= cooldown_millis_) {
      dropped_.fetch_add(1);
      return {false, 0};
    }
    // One of several racing threads wins the slot; the others see the new time and are dropped.
    if (last_millis_.compare_exchange_weak(last, now_millis)) break;
  }
  return {true, dropped_.exchange(0)};
}

}  // namespace framework::logging
