// Fault runs against the program's other peers: Redis stopped and killed under caller
// authentication, etcd killed and restarted while the address is published, and a remote log
// service that hangs, answers garbage or closes its connections. Calls that do not need the
// broken peer are served all the while.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "testing/etcd.h"
#include "testing/http_peer.h"
#include "testing/redis.h"
#include "testing/suite_server.h"
#include "tests/fault_fixture.h"

namespace {

using service_test::CallLedger;
using service_test::CallOutcome;
using service_test::Figure;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::HttpPeer;

constexpr const char* kNoDatabase = "action:action@tcp(127.0.0.1:1)/actionlog";

// Every call of `probes` was answered OK.
void ExpectAllServed(const std::vector<CallOutcome>& probes) {
  EXPECT_FALSE(probes.empty());
  for (const auto& call : probes) EXPECT_TRUE(call.ok()) << call.name << ": " << call.message;
}

std::string Millis(milliseconds took) { return std::to_string(took.count()); }

constexpr const char* kRedisPassword = "faults-redis-password";

class RedisFaultTest : public service_test::FaultTest {
 protected:
  static void SetUpTestSuite() {
    redis_ = testing_support::KeptForSuite(
        testing_support::RedisServer::Start({.password = kRedisPassword}));
  }
  static void TearDownTestSuite() { delete redis_; }
  void SetUp() override { ASSERT_NE(redis_, nullptr); }

  static void AddCallers() {
    ASSERT_TRUE(redis_->Cli({"HSET", "callers", "cached", "c-token", "fresh", "f-token"}).ok());
  }

  // A Ping as `app` with its token.
  grpc::Status PingAs(const std::shared_ptr<grpc::Channel>& channel, const std::string& app,
                      const std::string& token) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(20));
    context.AddMetadata("app", app);
    context.AddMetadata("token", token);
    action::Response response;
    return action::Action::NewStub(channel)->Ping(&context, action::Request(), &response);
  }

  static testing_support::RedisServer* redis_;
};

testing_support::RedisServer* RedisFaultTest::redis_ = nullptr;

// A caller whose token is cached keeps being served while Redis is stopped or dead; one whose
// token must be fetched fails as the lookup failure says (UNAUTHENTICATED "access denied", or
// INTERNAL with the lookup's error under StrictControl), and is served again once Redis is back.
TEST_F(RedisFaultTest, CachedCallersOutliveRedisAndOthersFailAsDocumented) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    AddCallers();
    auto process = StartFaultService(
        0, kNoDatabase, "http://127.0.0.1:1",
        "Timeout: 15000\nStrictControl: " + std::string(strict ? "true" : "false") +
            "\nAuth: true\nRedis:\n  Host: " + redis_->Address() + "\n  Pass: " + kRedisPassword +
            "\n  Key: callers\n");
    ASSERT_NE(process, nullptr);
    auto channel = Channel();
    ASSERT_TRUE(PingAs(channel, "cached", "c-token").ok());
    CallLedger cached(address_, {.prefix = "cached", .clients = 2, .pause = milliseconds(50)},
                      [this](const auto& own_channel, const std::string&) {
                        return PingAs(own_channel, "cached", "c-token");
                      });
    const auto expect_refused = [&](const char* when) {
      const grpc::Status status = PingAs(channel, "fresh", "f-token");
      if (strict) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << when;
        EXPECT_FALSE(status.error_message().empty()) << when;
      } else {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << when;
        EXPECT_EQ(status.error_message(), "access denied") << when;
      }
    };

    kill(redis_->Pid(), SIGSTOP);
    expect_refused("while Redis is stopped");
    std::this_thread::sleep_for(seconds(service_test::FaultSeconds()));
    kill(redis_->Pid(), SIGCONT);

    redis_->Kill();
    expect_refused("while Redis is dead");
    std::this_thread::sleep_for(seconds(service_test::FaultSeconds()));
    ASSERT_FALSE(redis_->Restart());
    AddCallers();  // a restarted Redis is empty
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return PingAs(channel, "fresh", "f-token").ok(); }, seconds(60)))
        << "the uncached caller was not served after Redis came back";
    const auto back = std::chrono::steady_clock::now() - restarted;
    cached.Stop();
    ExpectAllServed(cached.Outcomes());
    Figure(std::string("redis-") + (strict ? "strict" : "lenient"),
           {{"cached_calls", std::to_string(cached.Outcomes().size())},
            {"slowest_cached_ms", Millis(service_test::Slowest(cached.Outcomes()))},
            {"back_after_restart_ms", Millis(std::chrono::duration_cast<milliseconds>(back))}});
  }
}

class EtcdFaultTest : public service_test::FaultTest {
 protected:
  static void SetUpTestSuite() {
    etcd_ = testing_support::KeptForSuite(testing_support::EtcdServer::Start());
  }
  static void TearDownTestSuite() { delete etcd_; }
  void SetUp() override { ASSERT_NE(etcd_, nullptr); }

  static std::string Get(const std::string& key) {
    auto value = etcd_->Get(key);
    return value.ok() ? value.value() : "";
  }

  static testing_support::EtcdServer* etcd_;
};

testing_support::EtcdServer* EtcdFaultTest::etcd_ = nullptr;

// etcd killed and restarted under a published address: the entry is there again within the lease
// time and stays after more than a lease has passed (so it is kept alive, not a leftover), calls
// are served all the while, and SIGTERM withdraws it.
TEST_F(EtcdFaultTest, ThePublishedEntryOutlivesARestartOfEtcd) {
  constexpr auto kLease = seconds(10);
  const std::string key = "faults.rpc/3";
  auto process = StartFaultService(
      0, kNoDatabase, "http://127.0.0.1:1",
      "Etcd:\n  Hosts:\n    - " + etcd_->Endpoint() + "\n  Key: faults.rpc\n  ID: 3\n");
  ASSERT_NE(process, nullptr);
  const std::string published = address_ + "\n";
  ASSERT_EQ(Get(key), published);
  CallLedger pings(address_, {.prefix = "ping", .clients = 1, .pause = milliseconds(50)},
                   service_test::PingService);

  etcd_->Kill();
  std::this_thread::sleep_for(seconds(service_test::FaultSeconds()));
  ASSERT_FALSE(etcd_->Restart());
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing_support::Eventually([&] { return Get(key) == published; }, 3 * kLease))
      << "the entry did not come back";
  const auto back = std::chrono::steady_clock::now() - restarted;
  std::this_thread::sleep_until(restarted + kLease + seconds(3));
  EXPECT_EQ(Get(key), published) << "the entry was not kept alive after the restart";
  pings.Stop();
  ExpectAllServed(pings.Outcomes());

  process->Signal(SIGTERM);
  EXPECT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
  EXPECT_EQ(Get(key), "");
  Figure("etcd-kill",
         {{"back_after_restart_ms", Millis(std::chrono::duration_cast<milliseconds>(back))},
          {"pings", std::to_string(pings.Outcomes().size())}});
}

class RemoteFaultTest : public service_test::FaultTest {};

// A remote log service that misbehaves in each of the ways a peer can: every add gets one clean
// answer (an error, at its time limit at the latest), no entry reaches the remote service twice,
// and Ping and health, which do not need it, are served as before.
TEST_F(RemoteFaultTest, EveryCallGetsOneCleanAnswerFromABrokenRemoteService) {
  constexpr milliseconds kLimit(1000);
  HttpPeer::Answer hanging;
  hanging.delay = seconds(60);
  HttpPeer::Answer garbage;
  garbage.raw = "\x16\x03\x01 this is not HTTP\r\n\r\n";
  HttpPeer::Answer cut;
  cut.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n"
      "{\"code\":200,";
  HttpPeer::Answer closed;
  closed.hang_up = true;
  const std::pair<std::string, HttpPeer::Answer> peers[] = {{"hanging", hanging},
                                                            {"garbage", garbage},
                                                            {"cut-mid-reply", cut},
                                                            {"closed-before-reply", closed}};
  for (const auto& [name, answer] : peers) {
    SCOPED_TRACE(name);
    HttpPeer remote;
    remote.SetAnswer(answer);
    auto process =
        StartFaultService(1, kNoDatabase, remote.Url(), "Timeout: " + Millis(kLimit) + "\n");
    ASSERT_NE(process, nullptr);
    CallLedger adds(address_, {.prefix = name}, [](const auto& channel, const std::string& id) {
      return service_test::AddEntry(channel, id);
    });
    CallLedger pings(address_, {.prefix = "ping", .clients = 1, .pause = milliseconds(50)},
                     service_test::PingService);
    CallLedger probes(address_, {.prefix = "health", .clients = 1, .pause = milliseconds(50)},
                      service_test::CheckHealth);
    std::this_thread::sleep_for(seconds(service_test::FaultSeconds()));
    adds.Stop();
    pings.Stop();
    probes.Stop();

    const auto outcomes = adds.Outcomes();
    ASSERT_FALSE(outcomes.empty());
    for (const auto& add : outcomes) EXPECT_FALSE(add.ok()) << add.name << " was answered OK";
    service_test::ExpectRealErrors(outcomes);
    // Far less than the exchange's own limit of 30 s, which a hanging peer would otherwise take.
    service_test::ExpectAnsweredWithin(outcomes, 2 * kLimit + seconds(2));
    std::map<std::string, int> posted;
    for (const auto& request : remote.Requests()) ++posted[request.body];
    for (const auto& [body, times] : posted) EXPECT_EQ(times, 1) << body << " posted twice";
    ExpectAllServed(pings.Outcomes());
    ExpectAllServed(probes.Outcomes());
    const auto messages = service_test::CountByMessage(outcomes);
    Figure("remote-" + name,
           {{"adds", std::to_string(outcomes.size())},
            {"posted", std::to_string(posted.size())},
            {"answers", std::to_string(messages.size())},
            {"slowest_add_ms", Millis(service_test::Slowest(outcomes))},
            {"slowest_ping_ms", Millis(service_test::Slowest(pings.Outcomes()))},
            {"slowest_health_ms", Millis(service_test::Slowest(probes.Outcomes()))}});
    for (const auto& [message, count] : messages) std::cout << count << " x " << message << "\n";
  }
}

}  // namespace
