/*
 * Runs an RPC server on its own thread for a test's lifetime and makes blocking unary calls by
 * method name. The constructor starts the thread and polls until a port is known; the destructor
 * shuts the server down and joins. Calls need no generated stub, since requests and responses pass
 * as plain protobuf messages.
 */
#include "testing/rpc_fixture.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <future>

namespace testing_support {

InProcessServer::InProcessServer(framework::rpcserver::RpcServer::Registration registration,
                                 framework::rpcserver::ServerLimits limits)
    : server_("127.0.0.1:0", std::move(registration), nullptr, std::move(limits)) {
  // start_error_ is written before the atomic flag is set, so whoever sees the flag set also sees
  // the finished error.
  serving_ = std::thread([this] {
    start_error_ = server_.Start();
    start_returned_ = true;
  });
  // Bounded: a server that cannot listen returns from Start at once.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.Port() == 0 && !start_returned_ && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  port_ = server_.Port();
  // Port 0 means nothing listens. Joining here makes start_error_ final before the constructor
  // returns, and the destructor then finds nothing to join.
  if (port_ == 0) {
    server_.Shutdown();
    serving_.join();
  }
}

InProcessServer::~InProcessServer() {
  server_.Shutdown(std::chrono::seconds(5));
  if (serving_.joinable()) serving_.join();
}

std::shared_ptr<grpc::Channel> InProcessServer::NewChannel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                             grpc::InsecureChannelCredentials());
}

}  // namespace testing_support

namespace testing_support {

grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       const google::protobuf::Message& request,
                       google::protobuf::Message* response, std::chrono::milliseconds timeout) {
  grpc::TemplatedGenericStub<google::protobuf::Message, google::protobuf::Message> stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  // The deadline set above bounds this wait.
  return done.get_future().get();
}

}  // namespace testing_support
