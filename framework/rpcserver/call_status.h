// Call statuses: how the outcome of a call reaches its caller as a gRPC status.
//
// Errors carry their gRPC code when they have one (Error::WithCode); an error without one reaches
// the caller as Unknown. Every function is pure and safe from any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace framework::rpcserver {

// The gRPC status code `error` reaches the caller with: 0 for success, its own code, or Unknown
// (2) for an error that carries none.
int StatusCode(const Error& error);

// The gRPC status that carries `error` to the caller: StatusCode() with its text.
grpc::Status ToStatus(const Error& error);

// How a call whose context ended before its handler did is answered: DeadlineExceeded "context
// deadline exceeded" or Canceled "context canceled", by the context's reason.
Error CancellationError(const CallContext& ctx);

// The status a standard gRPC server gives for a full method name it does not serve, `services`
// being the names of those it does.
grpc::Status UnknownMethodStatus(const std::string& full_method,
                                 const std::vector<std::string>& services);

}  // namespace framework::rpcserver
