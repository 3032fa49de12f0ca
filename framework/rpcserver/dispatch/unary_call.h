// Unary calls: one request, one answer.
//
// A unary call is admitted to a unary handler slot and counted in progress until its answer is
// sent. On its handler thread it decodes the request into a fresh copy of the method's prototype,
// runs the composed chain and answers with the response or the error. The first answer goes out
// and later ones are dropped: an interceptor may answer early from another thread
// (CallContext::AnswerEarly) while the handler runs on with the same request and context.
// A call whose context ended while it waited for a thread is answered by the reason it ended for.
#pragma once

#include <memory>

#include "framework/rpcserver/dispatch/call.h"

namespace framework::rpcserver::dispatch {

// Asks the library for one call of `method`, a unary method, on `queue`; the call then runs and
// answers itself, and asks for the next one. Thread-safety: from any thread.
void RequestUnaryCall(const std::shared_ptr<CallShared>& shared, const Method& method,
                      const std::shared_ptr<CallQueue>& queue);

}  // namespace framework::rpcserver::dispatch
