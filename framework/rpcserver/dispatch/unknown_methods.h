// Unknown methods: calls of a method or service that is not registered.
//
// Such a call is answered Unimplemented at once on the poller that received it, with the words a
// standard gRPC server uses (UnknownMethodStatus); it takes no handler slot.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "framework/rpcserver/dispatch/call.h"

namespace framework::rpcserver::dispatch {

// Asks the library for one call that `service`, which takes every method no other service
// offers, receives on `queue`; the call then answers itself and asks for the next one.
// Thread-safety: from any thread.
void RequestUnknownCall(grpc::AsyncGenericService& service, const std::shared_ptr<CallQueue>& queue,
                        const std::shared_ptr<CallShared>& shared);

}  // namespace framework::rpcserver::dispatch
