// The program's edges under abuse from outside: whatever a caller of an HTTP endpoint or a
// crowd of streams does, the process stays up and its probes and unary calls keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/async_stream.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/rpc_fixture.h"
#include "testing/send_all.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ServiceTest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::SendAll;
using SteadyClock = std::chrono::steady_clock;

// A loopback connection to `port`, or -1.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until the peer closes, or `bound` passes (then what came so far).
std::string ReadToEnd(int fd, milliseconds bound) {
  std::string text;
  const auto until = SteadyClock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return text;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return text;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The status of an HTTP answer's first line, or 0 when none came.
int StatusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One request, its answer read within `bound` (a hang shows as status 0).
std::string Ask(int port, const std::string& request, milliseconds bound = seconds(2)) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string answer = SendAll(fd, request) ? ReadToEnd(fd, bound) : "";
  close(fd);
  return answer;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class EndpointEdgesTest : public ServiceTest {
 protected:
  void SetUp() override {
    port_ = testing_support::FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    // Log lines go to files, so that standard output holds the start line alone.
    process_ = StartService("pro", "Log:\n  Mode: file\n  Path: " + dir_ + "/logs\n" +
                                       "DevServer:\n  Enabled: true\n  Host: 127.0.0.1\n  Port: " +
                                       std::to_string(port_) + "\n");
    ASSERT_NE(process_, nullptr);
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return StatusOf(Ask(port_, Get("/healthz"))) == 200; }, seconds(10)));
  }

  void ExpectProbesAnswer(const std::string& when) {
    for (const char* path : {"/healthz", "/metrics"}) {
      EXPECT_EQ(StatusOf(Ask(port_, Get(path))), 200) << path << " " << when;
    }
    const auto ended = process_->Wait(milliseconds(0));
    EXPECT_FALSE(ended.has_value()) << when << ": " << testing_support::Describe(ended) << "\n"
                                    << process_->Stderr();
  }

  int port_ = 0;
  std::unique_ptr<testing_support::Process> process_;
};

TEST_F(EndpointEdgesTest, ConcurrentTracesGetOneAnswerAndAConflict) {
  for (int round = 0; round < 3; ++round) {
    // Both requests leave together, so that both starts race.
    int fds[2] = {Connect(port_), Connect(port_)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    std::vector<std::thread> senders;
    for (int fd : fds)
      senders.emplace_back([fd] { SendAll(fd, Get("/debug/pprof/trace?seconds=1")); });
    for (auto& sender : senders) sender.join();
    std::vector<int> statuses;
    for (int fd : fds) {
      statuses.push_back(StatusOf(ReadToEnd(fd, seconds(10))));
      close(fd);
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << "round " << round;
    ExpectProbesAnswer("after two traces at once");
  }
}

TEST_F(EndpointEdgesTest, SlowAndIdleConnectionsDoNotSilenceProbes) {
  // Half send nothing; half send a head one line at a time, never finishing it.
  std::vector<int> idle;
  std::vector<int> dripping;
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      idle.push_back(fd);
    } else {
      SendAll(fd, "GET /healthz HTTP/1.1\r\n");
      dripping.push_back(fd);
    }
  }
  for (int tick = 0; tick < 3; ++tick) {
    for (int fd : dripping) SendAll(fd, "X-Slow: " + std::to_string(tick) + "\r\n");
    ExpectProbesAnswer("while 100 slow connections are open");
    std::this_thread::sleep_for(milliseconds(500));
  }
  // Past the request time both kinds are answered 408 and closed.
  for (int fd : {idle.front(), dripping.front()}) {
    EXPECT_EQ(StatusOf(ReadToEnd(fd, seconds(10))), 408);
  }
  for (int fd : idle) close(fd);
  for (int fd : dripping) close(fd);
}

TEST_F(EndpointEdgesTest, LargeBodiesAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* name;
    std::string head;
    std::string first_part;
  };
  const Case cases[] = {
      {"content length", "POST /healthz HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n",
       std::string(65536, 'x')},
      {"chunk too large", "POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "40000000\r\n" + std::string(4096, 'x')},
      {"chunks adding up", "POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       [] {
         std::string chunks;
         for (int i = 0; i < 80; ++i) chunks += "400\r\n" + std::string(1024, 'x') + "\r\n";
         return chunks;
       }()},
  };
  for (const Case& c : cases) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head + c.first_part);
    const std::string answer = ReadToEnd(fd, seconds(5));
    close(fd);
    EXPECT_EQ(StatusOf(answer), 413) << c.name << ": " << answer;
    EXPECT_NE(answer.find("the request body is larger than 65536 bytes"), std::string::npos)
        << c.name;
  }
  // A small body is still read and answered.
  EXPECT_EQ(StatusOf(Ask(port_, "POST /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")), 200);
  EXPECT_EQ(StatusOf(Ask(port_,
                         "POST /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "5\r\nhello\r\n0\r\n\r\n")),
            200);
  ExpectProbesAnswer("after large bodies");
}

// Health Watch streams opened at once over several connections, driven on one completion queue:
// what each stream received, and how the refused ones ended.
class WatchCrowd {
 public:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;

  WatchCrowd(const std::string& address, int connections, int per_connection) {
    for (int c = 0; c < connections; ++c) {
      grpc::ChannelArguments args;
      args.SetInt("action.test.connection", c);  // a connection of its own
      auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
      for (int i = 0; i < per_connection; ++i)
        streams_.push_back(std::make_unique<Stream>(channel));
    }
    grpc::health::v1::HealthCheckRequest request;
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = *streams_[i];
      s.reader = s.stub->AsyncWatch(&s.context, request, &queue_, Tag(i, kStarted));
    }
    driver_ = std::thread([this] { Drive(); });
  }

  ~WatchCrowd() {
    for (auto& s : streams_) s->context.TryCancel();
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait_for(lock, seconds(30), [this] { return ended_ == streams_.size(); });
    }
    queue_.Shutdown();
    driver_.join();
  }

  // The message of a stream refused ResourceExhausted, if one was.
  std::string Refusal() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
  }

  // Waits until `done` holds over the counts (the statuses received, by status, and the codes the
  // ended streams finished with), or `bound` passes.
  bool WaitFor(
      const std::function<bool(const std::map<int, int>&, const std::map<int, int>&)>& done,
      milliseconds bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return done(received_, finished_); });
  }

 private:
  enum Kind { kStarted, kRead, kFinished };
  struct Stream {
    explicit Stream(const std::shared_ptr<grpc::Channel>& channel)
        : stub(grpc::health::v1::Health::NewStub(channel)) {}
    std::unique_ptr<grpc::health::v1::Health::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReader<grpc::health::v1::HealthCheckResponse>> reader;
    grpc::health::v1::HealthCheckResponse response;
    grpc::Status status;
  };

  static void* Tag(size_t index, Kind kind) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(index * 4 + kind));
  }

  void Drive() {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
      const auto value = reinterpret_cast<uintptr_t>(tag);
      Stream& s = *streams_[value / 4];
      switch (static_cast<Kind>(value % 4)) {
        case kStarted:
        case kRead:
          if (static_cast<Kind>(value % 4) == kRead && ok) {
            std::lock_guard<std::mutex> lock(mu_);
            ++received_[s.response.status()];
          }
          if (ok) {
            s.reader->Read(&s.response, Tag(value / 4, kRead));
          } else {
            s.reader->Finish(&s.status, Tag(value / 4, kFinished));
          }
          break;
        case kFinished: {
          std::lock_guard<std::mutex> lock(mu_);
          ++finished_[s.status.error_code()];
          if (s.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
            refusal_ = s.status.error_message();
          }
          ++ended_;
          break;
        }
      }
      changed_.notify_all();
    }
  }

  grpc::CompletionQueue queue_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::thread driver_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, int> received_;  // by serving status
  std::map<int, int> finished_;  // by status code
  size_t ended_ = 0;
  std::string refusal_;
};

// Open streams have threads of their own: a crowd of health Watch streams larger than the unary
// bound leaves Ping and Check answering, the streams beyond the streams' bound are refused, and
// SIGTERM still tells every open stream NOT_SERVING.
TEST_F(ServiceTest, ACrowdOfWatchStreamsDoesNotStarveUnaryCalls) {
  auto process = StartService("pro", "MaxHandlerThreads: 100\n");
  ASSERT_NE(process, nullptr);
  auto crowd = std::make_unique<WatchCrowd>(address_, 6, 50);
  ASSERT_TRUE(crowd->WaitFor(
      [](const std::map<int, int>& received, const std::map<int, int>& finished) {
        auto count = [](const std::map<int, int>& m, int key) {
          auto it = m.find(key);
          return it == m.end() ? 0 : it->second;
        };
        return count(received, grpc::health::v1::HealthCheckResponse::SERVING) +
                   count(finished, grpc::StatusCode::RESOURCE_EXHAUSTED) ==
               300;
      },
      seconds(30)))
      << "every stream is either watching or refused";
  EXPECT_EQ(crowd->Refusal(), "the server is busy: all 128 stream threads are in use");

  for (int i = 0; i < 5; ++i) {
    action::Request ping;
    action::Response pong;
    const grpc::Status pinged = testing_support::CallUnary(Channel(), "/action.Action/Ping", ping,
                                                           &pong, milliseconds(2000));
    EXPECT_TRUE(pinged.ok()) << pinged.error_message();
    grpc::health::v1::HealthCheckRequest check;
    grpc::health::v1::HealthCheckResponse health;
    const grpc::Status checked = testing_support::CallUnary(
        Channel(), "/grpc.health.v1.Health/Check", check, &health, milliseconds(2000));
    EXPECT_TRUE(checked.ok()) << checked.error_message();
  }

  process->Signal(SIGTERM);
  EXPECT_TRUE(crowd->WaitFor(
      [](const std::map<int, int>& received, const std::map<int, int>&) {
        auto it = received.find(grpc::health::v1::HealthCheckResponse::NOT_SERVING);
        return it != received.end() && it->second == 128;
      },
      seconds(10)))
      << "every open stream hears NOT_SERVING";
  EXPECT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
  crowd.reset();
}

}  // namespace
