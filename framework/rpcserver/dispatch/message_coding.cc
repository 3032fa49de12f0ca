/*
 * Both directions go through gRPC's own protobuf adapters, so a message is parsed from or written
 * to the byte buffer without an intermediate string.
 */
#include "framework/rpcserver/dispatch/message_coding.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace framework::rpcserver::dispatch {

Error Decode(grpc::ByteBuffer& buffer, Message& message) {
  grpc::ProtoBufferReader reader(&buffer);
  // Parsing clears `message` first, so one object can serve successive reads. Zero bytes are valid
  // for a type without required fields and give default values.
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return Error::WithCode(
        grpc::StatusCode::INTERNAL,
        "cannot decode the request: the bytes are not a valid " + message.GetTypeName());
  }
  return {};
}

Error Encode(const Message& message, grpc::ByteBuffer& buffer) {
  bool own_buffer = false;
  grpc::Status status =
      grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own_buffer);
  if (!status.ok()) {
    return Error::WithCode(grpc::StatusCode::INTERNAL,
                           "cannot encode the response: " + status.error_message());
  }
  return {};
}

}  // namespace framework::rpcserver::dispatch
