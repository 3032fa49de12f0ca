// The shedding interceptor: under CPU overload the adaptive shedder refuses calls with
// "service overloaded" (Unknown to the caller) before they run. Every call is counted in the
// shedding statistics as seen, and as passed or dropped; a drop is also a shed call of the call
// statistics. A call that ends with the context's own deadline error (its caller's time ran out
// inside the handler) tells the shedder it failed; every other outcome, the time limit's
// DeadlineExceeded status included, counts as passed.
#pragma once

#include <functional>
#include <memory>

#include "framework/resilience/shedder.h"
#include "framework/resilience/shedding_stat.h"
#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

// REQUIRES: `count_drop` is safe from any thread.
UnaryInterceptor UnaryShedding(std::shared_ptr<resilience::AdaptiveShedder> shedder,
                               std::shared_ptr<resilience::SheddingStat> stat,
                               std::function<void()> count_drop);

}  // namespace framework::rpcserver::interceptors
