// Message coding: requests and responses between their wire bytes and their message types.
//
// A unary request is decoded when its handler is about to run, stream messages as the handler
// reads and writes them. Failures are Internal errors in this server's words, for the caller.
// Thread-safety: pure functions; each buffer and message is used by one thread at a time.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include "framework/core/error.h"
#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::dispatch {

// Parses `buffer` into `message`; Internal "cannot decode the request: ..." when the bytes are
// not a valid message of its type.
Error Decode(grpc::ByteBuffer& buffer, Message& message);

// Serialises `message` into `buffer`; Internal "cannot encode the response: ..." on failure.
Error Encode(const Message& message, grpc::ByteBuffer& buffer);

}  // namespace framework::rpcserver::dispatch
