// Methods as the dispatcher serves them: each registered method with its chain composed in front
// of its handler, in a gRPC service that hands the calls over as undecoded bytes.
//
// Built once at installation, before serving; read-only afterwards, so any thread may read them.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver::dispatch {

// A service whose methods exchange undecoded bytes; decoding is the calls' job.
// Lifetime: must outlive the server it is registered with.
class RawService : public grpc::Service {
 public:
  // Adds a method and gives its index within the service. `full_method` must outlive the service:
  // the library keeps the pointer.
  int AddRawMethod(const std::string& full_method, bool unary);
  using grpc::Service::RequestAsyncBidiStreaming;
  using grpc::Service::RequestAsyncUnary;

 private:
  int count_ = 0;
};

// One method ready to serve. Calls refer to it while they run, so it lives as long as they do.
struct Method {
  std::string full_method;
  RawService* service = nullptr;
  int index = 0;                               // within its service
  const Message* request_prototype = nullptr;  // null for stream methods
  UnaryServerInfo unary_info;
  StreamServerInfo stream_info;
  UnaryHandler unary;    // chain and handler, composed
  StreamHandler stream;  // chain and handler, composed
};

// Adds `desc`, a method of `service`, to `raw` and composes its kind's chain, first interceptor
// outermost, in front of its handler.
std::unique_ptr<Method> ComposeMethod(const ServiceDesc& service, const MethodDesc& desc,
                                      RawService& raw,
                                      const std::vector<UnaryInterceptor>& unary_chain,
                                      const std::vector<StreamInterceptor>& stream_chain);

}  // namespace framework::rpcserver::dispatch
