// The operations interceptor: every unary call's full method, duration, status code and trace id
// go to the operations board (framework/telemetry/ops_board.h), which the operations page shows.
// It sits inside the tracing interceptor, to know the call's trace, and outside the others, so
// that it sees the status the caller gets: a recovered panic, a breaker's or the shedder's
// refusal, a time-out. The result goes on unchanged.
#pragma once

#include "framework/rpcserver/service_desc.h"
#include "framework/telemetry/ops_board.h"

namespace framework::rpcserver::interceptors {

// REQUIRES: `board` outlives every call.
UnaryInterceptor UnaryOps(telemetry::OpsBoard& board);

}  // namespace framework::rpcserver::interceptors
