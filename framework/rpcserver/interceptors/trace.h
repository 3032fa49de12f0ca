// The tracing interceptors: every call becomes a server span of the process's tracer, continuing
// the trace context the caller sent.
//
// From the caller's metadata come the remote span context ("traceparent") and the baggage
// ("baggage"), which the handler finds in its context together with the call's span. The span is
// named after the full method without its leading "/" and carries "rpc.system" = "grpc",
// "rpc.service", "rpc.method", and "net.peer.ip" / "net.peer.port" of the caller. A unary call
// adds a "message" event for its request (RECEIVED) and, when it ends with a response or with an
// error that carries a gRPC status, one for what it sent (SENT); a stream adds one per message in
// either direction, numbered from 1. The end sets "rpc.grpc.status_code" (0 for success) and, on
// failure, the error status with the message; an error without a gRPC status sets the status
// alone. The result goes on unchanged.
#pragma once

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryTrace();
StreamInterceptor StreamTrace();

// The instrumentation name of the server spans.
inline constexpr char kTraceScope[] = "framework/rpcserver";

}  // namespace framework::rpcserver::interceptors
