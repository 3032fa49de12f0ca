/*
 * Turns a method's description into the object that calls run from: it registers the method with
 * the raw service, then wraps the handler in its kind's interceptors. The index from registration
 * is what calls later pass to the library to ask for this method. Only the handler member of the
 * method's own kind is filled in.
 */
#include "framework/rpcserver/dispatch/method.h"

#include <grpcpp/impl/rpc_service_method.h>

namespace framework::rpcserver::dispatch {

namespace {

UnaryHandler ComposeUnary(const std::vector<UnaryInterceptor>& chain, const UnaryServerInfo& info,
                          UnaryHandler handler) {
  // Wraps from the inside out: for the chain {A, B} and handler H the first turn gives B(H) and
  // the second A(B(H)), so A runs first. An empty chain leaves the handler as it is.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    handler = [interceptor = *it, info, next = std::move(handler)](CallContext& ctx,
                                                                   const Message& request) {
      return interceptor(ctx, request, info, next);
    };
  }
  return handler;
}

StreamHandler ComposeStream(const std::vector<StreamInterceptor>& chain,
                            const StreamServerInfo& info, StreamHandler handler) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    handler = [interceptor = *it, info, next = std::move(handler)](CallContext& ctx,
                                                                   ServerStream& stream) {
      return interceptor(ctx, stream, info, next);
    };
  }
  return handler;
}

}  // namespace

// The index must equal the library's own position for the method, which counts from 0 in order of
// adding, so every method of the service has to be added here. The library takes ownership of the
// new object.
int RawService::AddRawMethod(const std::string& full_method, bool unary) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      full_method.c_str(),
      unary ? grpc::internal::RpcMethod::NORMAL_RPC : grpc::internal::RpcMethod::BIDI_STREAMING,
      nullptr));
  MarkMethodRaw(count_);
  return count_++;
}

std::unique_ptr<Method> ComposeMethod(const ServiceDesc& service, const MethodDesc& desc,
                                      RawService& raw,
                                      const std::vector<UnaryInterceptor>& unary_chain,
                                      const std::vector<StreamInterceptor>& stream_chain) {
  auto method = std::make_unique<Method>();
  // Set before registration and left unchanged after it, because the library keeps a pointer into
  // this string.
  method->full_method = "/" + service.service_name + "/" + desc.name;
  method->service = &raw;
  method->index = raw.AddRawMethod(method->full_method, desc.IsUnary());
  if (desc.IsUnary()) {
    method->request_prototype = desc.request_prototype;
    method->unary_info = UnaryServerInfo{service.server, method->full_method};
    method->unary = ComposeUnary(unary_chain, method->unary_info, desc.unary);
  } else {
    // The library sees every stream as bidirectional; the real directions are told only to the
    // interceptors.
    method->stream_info =
        StreamServerInfo{method->full_method, desc.client_streaming, desc.server_streaming};
    method->stream = ComposeStream(stream_chain, method->stream_info, desc.stream);
  }
  return method;
}

}  // namespace framework::rpcserver::dispatch
