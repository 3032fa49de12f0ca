// Graceful stop on SIGTERM, seen from outside: a server built from the framework serves a slow
// method while the test sends the signals.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>

#include "testing/process.h"
#include "testing/rpc_fixture.h"

namespace {

using std::chrono::seconds;
using testing_support::Describe;
using testing_support::Process;

const std::string kKilledBySigterm = "killed by signal " + std::to_string(SIGTERM);

struct SlowServer {
  std::unique_ptr<Process> process;  // null when it could not be started
  std::string address;
};

// Starts the server on a free loopback port; returns once it listens there.
SlowServer StartSlowServer() {
  SlowServer server;
  auto started = testing_support::StartListening(
      SLOW_SERVER_BINARY,
      [&](int port) -> std::vector<std::string> {
        server.address = "127.0.0.1:" + std::to_string(port);
        return {std::to_string(port)};
      },
      {}, seconds(30));
  EXPECT_TRUE(started.ok()) << started.error().Text();
  if (started.ok()) server.process = std::move(started).value();
  return server;
}

struct SlowCall {
  std::unique_ptr<Process> process;
  std::future<grpc::Status> status;
};

// Starts the server and a call that sleeps `millis`; returns once the call runs.
SlowCall StartSlowCall(int64_t millis) {
  SlowServer server = StartSlowServer();
  if (server.process == nullptr) return {};
  SlowCall call{std::move(server.process), {}};
  auto channel = grpc::CreateChannel(server.address, grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + seconds(30)));
  call.status = std::async(std::launch::async, [channel, millis] {
    google::protobuf::Int64Value request;
    request.set_value(millis);
    google::protobuf::Empty response;
    return testing_support::CallUnary(channel, "/test.Slow/Sleep", request, &response, seconds(60));
  });
  EXPECT_TRUE(call.process->WaitForStdout("sleeping", seconds(30)));
  return call;
}

TEST(GracefulStopTest, IdleServerEndsWithStatusZero) {
  SlowServer server = StartSlowServer();
  ASSERT_NE(server.process, nullptr);
  server.process->Signal(SIGTERM);
  EXPECT_EQ(Describe(server.process->Wait(seconds(30))), "exit status 0");
  const std::string out = server.process->Stdout();
  EXPECT_NE(out.find("Got signal SIGTERM, shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("serving ended"), std::string::npos) << out;
}

TEST(GracefulStopTest, RunningCallFinishesBeforeTheProcessEnds) {
  SlowCall call = StartSlowCall(3000);
  ASSERT_NE(call.process, nullptr);
  call.process->Signal(SIGTERM);
  grpc::Status status = call.status.get();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(Describe(call.process->Wait(seconds(30))), "exit status 0");
  const std::string out = call.process->Stdout();
  // The call outlasted the first second, so the second phase ran before serving ended.
  const size_t listeners = out.find("shutdown listeners ran");
  ASSERT_NE(listeners, std::string::npos) << out;
  EXPECT_LT(listeners, out.find("serving ended")) << out;
  EXPECT_EQ(out.find("Still alive"), std::string::npos) << out;
}

TEST(GracefulStopTest, CallsLongerThanTheForceQuitDelayAreCutOff) {
  SlowCall call = StartSlowCall(10000);
  ASSERT_NE(call.process, nullptr);
  call.process->Signal(SIGTERM);
  EXPECT_EQ(Describe(call.process->Wait(seconds(30))), kKilledBySigterm);
  const std::string out = call.process->Stdout();
  EXPECT_NE(out.find("Still alive after 5.5s, going to force kill the process..."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("serving ended"), std::string::npos) << out;
  EXPECT_FALSE(call.status.get().ok());
}

// A connection that speaks HTTP/2 and then only listens, as callers that keep their connections
// open between calls do; it does not go away when the server asks it to.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The client preface and an empty SETTINGS frame.
    static const char kPreface[] =
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
    connected_ = connected_ && send(fd_, kPreface, sizeof kPreface - 1, 0) ==
                                   static_cast<ssize_t>(sizeof kPreface - 1);
  }
  ~IdleConnection() { close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(GracefulStopTest, IdleConnectionsDoNotHoldTheStop) {
  SlowServer server = StartSlowServer();
  ASSERT_NE(server.process, nullptr);
  Process& process = *server.process;
  auto channel = grpc::CreateChannel(server.address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + seconds(30)));
  google::protobuf::Int64Value request;
  google::protobuf::Empty response;
  ASSERT_TRUE(testing_support::CallUnary(channel, "/test.Slow/Sleep", request, &response).ok());
  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(
        std::stoi(server.address.substr(server.address.rfind(':') + 1))));
    ASSERT_TRUE(idle.back()->connected());
  }
  process.Signal(SIGTERM);
  EXPECT_EQ(Describe(process.Wait(seconds(30))), "exit status 0");
  EXPECT_EQ(process.Stdout().find("Still alive"), std::string::npos) << process.Stdout();
}

TEST(GracefulStopTest, SecondSigtermKillsAtOnce) {
  SlowCall call = StartSlowCall(10000);
  ASSERT_NE(call.process, nullptr);
  call.process->Signal(SIGTERM);
  ASSERT_TRUE(call.process->WaitForStdout("Got signal SIGTERM", seconds(30)));
  call.process->Signal(SIGTERM);
  EXPECT_EQ(Describe(call.process->Wait(seconds(30))), kKilledBySigterm);
  const std::string out = call.process->Stdout();
  // Killed by the second signal, long before the force quit.
  EXPECT_EQ(out.find("Still alive"), std::string::npos) << out;
  EXPECT_FALSE(call.status.get().ok());
}

}  // namespace
