// The metrics interceptor: every unary call that returns is counted in
// rpc_server_requests_duration_ms (its duration in whole milliseconds, by method) and
// rpc_server_requests_code_total (by method and status code: "0" for success, "2" for an error
// without a status of its own). A call that throws is not recorded. Both families are declared at
// process start (framework/telemetry/service_families.h) and record only while collection is on.
#pragma once

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryMetrics();

}  // namespace framework::rpcserver::interceptors
