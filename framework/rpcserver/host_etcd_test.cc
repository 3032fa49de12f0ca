// The server host's publication in a real etcd: withdrawn at the start of the wrap-up phase,
// while a call is still in progress.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/rpcserver/host.h"
#include "testing/etcd.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver {
namespace {

using namespace std::chrono_literals;
using testing_support::Eventually;

// A method that blocks until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
  bool Entered() {
    std::lock_guard<std::mutex> lock(mu);
    return entered;
  }
};

TEST(ServerHostEtcdTest, TheEntryIsWithdrawnBeforeCallsInProgressEnd) {
  auto etcd = testing_support::EtcdServer::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
  const std::string address = "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
  config::RpcServerConf conf;
  conf.Name = "test";
  conf.ListenOn = address;
  conf.Etcd.Hosts = {etcd.value()->Endpoint()};
  conf.Etcd.Key = "host";
  conf.Etcd.ID = 1;

  Gate gate;
  shutdown::ListenerList wrap_up;
  auto host = ServerHost::Create(
      conf,
      [&](Dispatcher& dispatcher) {
        ServiceDesc service;
        service.service_name = "test.Gate";
        service.file_name = "test/gate.proto";
        service.methods.push_back(UnaryMethod<google::protobuf::Empty, google::protobuf::Empty>(
            "Pass",
            [&](CallContext&, const google::protobuf::Empty&) -> Result<google::protobuf::Empty> {
              gate.Pass();
              return google::protobuf::Empty();
            }));
        return dispatcher.Register(service);
      },
      &wrap_up, {});
  ASSERT_TRUE(host.ok()) << host.error().Text();
  Error start_error;
  std::thread serving([&] { start_error = host.value()->Start(); });
  std::thread call;
  std::thread wrapping_up;
  std::atomic<bool> call_ended{false};
  grpc::Status call_status;

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) {
    EXPECT_EQ(etcd.value()->Get("host/1").value(), address + "\n");
    call = std::thread([&] {
      google::protobuf::Empty request, response;
      call_status = testing_support::CallUnary(channel, "/test.Gate/Pass", request, &response, 30s);
      call_ended = true;
    });
    EXPECT_TRUE(Eventually([&] { return gate.Entered(); }, 20s));

    // Gone well before the lease (10 s, renewed until now) could run out by itself.
    wrapping_up = std::thread([&] { wrap_up.Notify(); });
    EXPECT_TRUE(Eventually([&] { return etcd.value()->Get("host/1").value().empty(); }, 5s));
    EXPECT_FALSE(call_ended) << "the call was still held when the entry went";
  } else {
    ADD_FAILURE() << "the server did not listen";
    wrap_up.Notify();
  }

  gate.Open();
  for (std::thread* thread : {&call, &wrapping_up, &serving}) {
    if (thread->joinable()) thread->join();
  }
  EXPECT_TRUE(call_status.ok()) << call_status.error_message();
  EXPECT_FALSE(start_error) << start_error.Text();
}

}  // namespace
}  // namespace framework::rpcserver
