// A request as the call log shows it: a JSON object of the message's fields under their proto
// names, in the order the message declares them. Fields holding their zero value (0, false, "",
// an empty list or map, an unset message) are left out; nested messages are objects, repeated
// fields arrays, maps objects; 64-bit integers and enums are plain numbers, bytes base64.
// Strings are escaped as every JSON text of the service is (framework/core/json_string.h: <, >
// and & as \u003c, \u003e, \u0026). A float that is not finite has no JSON form and fails.
// Pure; safe from any thread.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "framework/core/error.h"

namespace framework::rpcserver::interceptors {

Result<std::string> ContentJson(const google::protobuf::Message& message);

}  // namespace framework::rpcserver::interceptors
