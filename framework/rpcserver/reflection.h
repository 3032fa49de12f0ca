// Server reflection: lets tools list the services and fetch their proto descriptors.
//
// Both protocol versions, "grpc.reflection.v1.ServerReflection" and
// "grpc.reflection.v1alpha.ServerReflection", are served as stream methods through the dispatcher.
// Files and symbols are looked up in the descriptors compiled into the process; the service list
// is the dispatcher's, read when a list is asked for.
// Thread-safety: the handlers keep per-stream state only; any number of streams may run at once.
#pragma once

#include "framework/rpcserver/dispatcher.h"

namespace framework::rpcserver {

// Registers both reflection services on `dispatcher`, which must outlive every call.
Error RegisterReflection(Dispatcher& dispatcher);

}  // namespace framework::rpcserver
