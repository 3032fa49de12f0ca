// Dispatcher: the one path by which every call of every service reaches its handler.
//
// Each registered ServiceDesc becomes a gRPC service whose methods take raw bytes. Calls arrive on
// completion queues that threads of our own poll; the thread that receives a call decodes it and
// runs it through the unary or stream chain itself, so a call costs no hand-over between threads.
// While a thread runs a handler (which may block on SQL or HTTP) another thread polls in its
// place, started on demand up to a thread limit, as in a self-sizing thread pool.
// While an execution trace runs (framework/core/trace.h), each call is a span named by its full
// method name; otherwise that costs one relaxed atomic load per call.
// A method or service that is not registered is answered Unimplemented, with the words a standard
// gRPC server uses.
//
// Lifecycle: Register services and set the chains; Install() into the server builder; Start()
// once the server is built; after grpc::Server::Shutdown(), Stop() waits for running calls and
// joins the threads. Nothing may be registered after Install().
// Thread-safety: set-up from one thread; the calls run on the dispatcher's threads.
#pragma once

#include <grpcpp/server_builder.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver {

class Dispatcher {
 public:
  struct Options {
    std::string thread_name = "rpc-worker";  // the OS shows at most 15 bytes
    size_t queues = 0;                       // completion queues; 0: one per core, at most 4
    size_t min_pollers = 1;                  // threads kept polling each queue while others work
    size_t max_pollers = 2;                  // pollers idle beyond this retire
    size_t max_threads = 1024;               // per queue, pollers and handlers together
    size_t requests_per_method = 16;         // calls each queue is ready to accept per method
  };

  Dispatcher();
  explicit Dispatcher(Options options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // REQUIRES: before Install(); a service name is registered once.
  Error Register(ServiceDesc service);
  void SetUnaryChain(std::vector<UnaryInterceptor> chain);
  void SetStreamChain(std::vector<StreamInterceptor> chain);

  // Names of the registered services, in registration order.
  std::vector<std::string> ServiceNames() const;

  // Composes every method with its chain and adds the services and queues to `builder`.
  void Install(grpc::ServerBuilder& builder);
  // REQUIRES: the builder's server is built and started.
  void Start();
  // REQUIRES: the server is shut down (or was never built). Waits for calls in progress, then for
  // every thread.
  void Stop();

  struct Method;
  class Queue;

 private:
  class RawService;

  Options options_;
  std::vector<ServiceDesc> services_;
  std::vector<UnaryInterceptor> unary_chain_;
  std::vector<StreamInterceptor> stream_chain_;
  std::vector<std::unique_ptr<RawService>> raw_services_;
  std::vector<std::unique_ptr<Method>> methods_;
  std::vector<std::string> service_names_;
  std::unique_ptr<grpc::AsyncGenericService> unknown_methods_;
  std::vector<std::unique_ptr<Queue>> queues_;
  bool installed_ = false;
};

// The status a standard gRPC server gives for a full method name it does not serve.
grpc::Status UnknownMethodStatus(const std::string& full_method,
                                 const std::vector<std::string>& services);

// The gRPC status that carries `error` to the caller: its own code, or Unknown with its text.
grpc::Status ToStatus(const Error& error);

}  // namespace framework::rpcserver
