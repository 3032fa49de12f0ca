// The RPC server host's failure test for its breakers: which gRPC status codes count as a failed
// call.
//
// Failures are the codes that say the service or what it depends on is in trouble:
// DeadlineExceeded (4), Unimplemented (12), Internal (13), Unavailable (14) and DataLoss (15).
// Every other code is the caller's business or a plain answer, and counts as a success: OK,
// Canceled, InvalidArgument, NotFound, Unauthenticated, ..., and Unknown (2), which a handler's
// error without a status of its own becomes.
// Pure function, safe from any thread.
#pragma once

namespace framework::resilience {

// True when a call that ended with status `grpc_code` (a grpc::StatusCode value) failed.
bool IsServerFailure(int grpc_code);

}  // namespace framework::resilience
