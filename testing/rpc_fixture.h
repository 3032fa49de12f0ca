// In-process gRPC server for tests: a dispatcher with the services and chains a test chooses,
// listening on a free loopback port, with channels to reach it.
//
// Construction blocks until the server listens; destruction stops it and waits for its thread.
// Thread-safety: NewChannel() may be called from any thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "framework/rpcserver/server.h"

namespace testing_support {

class InProcessServer {
 public:
  explicit InProcessServer(framework::rpcserver::RpcServer::Registration registration,
                           framework::rpcserver::ServerLimits limits = {});
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  int Port() const { return port_; }
  std::shared_ptr<grpc::Channel> NewChannel() const;
  // Start's own result; empty while serving or after a clean stop.
  const framework::Error& StartError() const { return start_error_; }

 private:
  framework::rpcserver::RpcServer server_;
  std::thread serving_;
  framework::Error start_error_;
  std::atomic<bool> start_returned_{false};
  int port_ = 0;
};

}  // namespace testing_support

namespace testing_support {

// Calls any unary method by full name with a message of any type; blocks until it ends.
grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       const google::protobuf::Message& request,
                       google::protobuf::Message* response,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
