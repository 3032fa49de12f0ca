// How a service is described to the dispatcher, and the shapes of handlers and interceptors.
//
// Every service the process serves (its own, health, reflection) is a ServiceDesc: a full service
// name, the proto file that defines it, and its methods. A unary method decodes into a fresh copy
// of its request prototype and runs the unary chain; a stream method runs the stream chain over a
// ServerStream. Interceptors are plain functions; the first of a chain is the outermost.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace framework::rpcserver {

using Message = google::protobuf::Message;

// A unary call ends with a response or an error.
using UnaryResult = Result<std::unique_ptr<Message>>;

struct UnaryServerInfo {
  const void* server = nullptr;  // the service implementation object
  std::string full_method;       // "/package.Service/Method"
};

struct StreamServerInfo {
  std::string full_method;
  bool client_streaming = false;
  bool server_streaming = false;
};

using UnaryHandler = std::function<UnaryResult(CallContext&, const Message& request)>;
using UnaryInterceptor = std::function<UnaryResult(
    CallContext&, const Message& request, const UnaryServerInfo& info, const UnaryHandler& next)>;

// The handler's side of a stream call.
// Thread-safety: one Recv and one Send may run at once, each from a single thread.
class ServerStream {
 public:
  virtual ~ServerStream() = default;

  // Reads the next message into `message`. Gives EndOfStream() once the caller has half-closed,
  // a cancellation error when the call ended, or a decoding error.
  virtual Error Recv(Message& message) = 0;
  // Sends `message`; gives an error when the call has ended.
  virtual Error Send(const Message& message) = 0;

  // The sentinel that Recv gives at the caller's half-close; compare with Is().
  static const Error& EndOfStream();
};

using StreamHandler = std::function<Error(CallContext&, ServerStream&)>;
using StreamInterceptor = std::function<Error(
    CallContext&, ServerStream&, const StreamServerInfo& info, const StreamHandler& next)>;

struct MethodDesc {
  std::string name;  // short name, "Ping"
  // Unary methods: the request type to decode into, and the handler.
  const Message* request_prototype = nullptr;
  UnaryHandler unary;
  // Stream methods.
  StreamHandler stream;
  bool client_streaming = false;
  bool server_streaming = false;

  bool IsUnary() const { return request_prototype != nullptr; }
};

struct ServiceDesc {
  std::string service_name;  // "action.Action"
  std::string file_name;     // the proto file that defines it, "api/proto/action.proto"
  const void* server = nullptr;
  std::vector<MethodDesc> methods;
};

// A unary method whose handler takes and gives concrete message types.
template <typename Request, typename Response>
MethodDesc UnaryMethod(std::string name,
                       std::function<Result<Response>(CallContext&, const Request&)> handler) {
  MethodDesc method;
  method.name = std::move(name);
  method.request_prototype = &Request::default_instance();
  method.unary = [handler = std::move(handler)](CallContext& ctx,
                                                const Message& request) -> UnaryResult {
    Result<Response> result = handler(ctx, static_cast<const Request&>(request));
    if (!result.ok()) return result.error();
    return std::unique_ptr<Message>(std::make_unique<Response>(std::move(result).value()));
  };
  return method;
}

// A stream method.
inline MethodDesc StreamMethod(std::string name, StreamHandler handler, bool client_streaming,
                               bool server_streaming) {
  MethodDesc method;
  method.name = std::move(name);
  method.stream = std::move(handler);
  method.client_streaming = client_streaming;
  method.server_streaming = server_streaming;
  return method;
}

}  // namespace framework::rpcserver
