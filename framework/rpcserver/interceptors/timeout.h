// The time-limit interceptor: a call gets at most `timeout`, or less when its caller's own
// deadline comes first.
//
// The rest of the chain runs on the thread that received the call, with a context whose deadline
// is the earlier of the two. When that context ends first (the time is up, or the caller left),
// the caller is answered at once through the dispatcher, DeadlineExceeded "context deadline
// exceeded" or Canceled "context canceled", and the context is cancelled so that waits in the
// handler wake; the handler runs on to its end and its result is dropped, this interceptor
// giving the same answer to the interceptors outside it. An exception from the rest of the chain
// goes on with its text followed by two line breaks and the stack where it was caught, for the
// recovery interceptor to answer.
// One timer thread serves every call of the interceptor.
#pragma once

#include <chrono>

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryTimeout(std::chrono::milliseconds timeout);

}  // namespace framework::rpcserver::interceptors
