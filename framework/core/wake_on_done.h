// WakeOnDone: wakes the threads that wait on a condition variable when a call context ends, so
// that a wait for a connection, a shared result or a change of state ends with its call.
//
// The waiter's predicate checks ctx.Done() under `mu`; the notice takes `mu` before it notifies,
// so that a cancellation that falls between that check and the sleep is not lost.
// REQUIRES: `mu` is not held when registering (the callback runs at once, on this thread, when the
// context has ended already) nor when the registration is reset or destroyed (that waits for a
// callback running on another thread, which takes `mu`); `mu` and `cv` outlive the registration.
// Thread-safety: the callback runs on whichever thread ends the context.
#pragma once

#include <condition_variable>

#include "framework/core/call_context.h"
#include "framework/core/mutex.h"

namespace framework {

DoneRegistration WakeOnDone(const CallContext& ctx, Mutex& mu, std::condition_variable& cv);

}  // namespace framework
