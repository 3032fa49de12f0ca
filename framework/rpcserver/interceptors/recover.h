// The recovery interceptor: a handler that throws answers Internal "panic: <what>" and the process
// goes on. The exception's text and the stack where it was caught are logged at error level, with
// the call's context.
#pragma once

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryRecover();
StreamInterceptor StreamRecover();

}  // namespace framework::rpcserver::interceptors
