// The breaker interceptor: each full method has its circuit breaker; a call the breaker refuses
// fails with "circuit breaker is open" (Unknown to the caller) without running, an admitted one
// runs and its status code tells the breaker whether it failed. A call that throws counts as a
// failure and the exception goes on.
#pragma once

#include <memory>

#include "framework/resilience/breaker_registry.h"
#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

// The interceptors share `breakers`: a handler may return through them after its owner is gone.
UnaryInterceptor UnaryBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers);
StreamInterceptor StreamBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers);

}  // namespace framework::rpcserver::interceptors
