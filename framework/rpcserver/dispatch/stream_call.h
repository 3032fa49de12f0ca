// Stream calls: any number of messages each way, for as long as the caller keeps the call.
//
// A stream is admitted to a stream handler slot and runs the composed chain over a ServerStream
// whose reads and writes wait on the handler's thread while a poller completes them. The
// handler's result, success or error, closes the stream. A stream whose context ended while it
// waited for a thread is closed by the reason it ended for.
#pragma once

#include <memory>

#include "framework/rpcserver/dispatch/call.h"

namespace framework::rpcserver::dispatch {

// Asks the library for one call of `method`, a stream method, on `queue`; the call then runs and
// closes itself, and asks for the next one. Thread-safety: from any thread.
void RequestStreamCall(const std::shared_ptr<CallShared>& shared, const Method& method,
                       const std::shared_ptr<CallQueue>& queue);

}  // namespace framework::rpcserver::dispatch
