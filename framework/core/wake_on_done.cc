/*
 * Ties a context's end to a condition variable, notifying only after releasing the mutex.
 */
#include "framework/core/wake_on_done.h"

namespace framework {

DoneRegistration WakeOnDone(const CallContext& ctx, Mutex& mu, std::condition_variable& cv) {
  return ctx.OnDone([&mu, &cv] {
    { std::lock_guard<Mutex> hold(mu); }
    cv.notify_all();
  });
}

}  // namespace framework
