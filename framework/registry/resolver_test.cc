// The resolver and the balanced channel against a real etcd server and real gRPC backends.
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "api/proto/action.grpc.pb.h"
#include "framework/registry/balanced_channel.h"
#include "framework/registry/etcd_client.h"
#include "framework/registry/resolver.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/etcd.h"
#include "testing/process.h"
#include "testing/suite_server.h"

namespace framework::registry {
namespace {

using namespace std::chrono_literals;
using testing_support::EtcdServer;
using testing_support::Eventually;

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing_support::KeptForSuite(EtcdServer::Start()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    EtcdClientOptions options;
    options.endpoints = {server_->ClientUrl()};
    auto client = EtcdClient::Create(options);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = client.value();
  }

  // Publishes `address` under `key` with a lease of its own, as an instance does; gives the lease.
  int64_t Publish(const std::string& key, const std::string& address) {
    auto lease = client_->Grant(30);
    EXPECT_TRUE(lease.ok()) << lease.error().Text();
    EXPECT_FALSE(client_->Put(key, address, lease.value()));
    return lease.value();
  }

  static bool Shows(const Resolver& resolver, const std::vector<std::string>& addresses,
                    std::chrono::milliseconds bound = 5s) {
    return Eventually([&] { return resolver.Addresses() == addresses; }, bound);
  }

  static EtcdServer* server_;
  std::shared_ptr<EtcdClient> client_;
};

EtcdServer* ResolverTest::server_ = nullptr;

TEST_F(ResolverTest, EntriesAppearAndLeaveWithTheirLeasesInTheChannelTarget) {
  const int64_t first = Publish("fleet/1", "127.0.0.1:7001");
  Publish("fleet/2", "127.0.0.1:7002");
  // Neither the key itself nor a key that only shares its first letters is an entry.
  Publish("fleet", "127.0.0.1:7100");
  Publish("fleetwood/1", "127.0.0.1:7101");
  auto started = Resolver::Start(client_, "fleet");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto resolver = std::shared_ptr<Resolver>(std::move(started).value());
  BalancedChannel channel(resolver);
  EXPECT_EQ(resolver->Addresses(), (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
  EXPECT_EQ(channel.Target(), "ipv4:127.0.0.1:7001,127.0.0.1:7002");

  const int64_t third = Publish("fleet/3", "127.0.0.1:7003");
  ASSERT_TRUE(Shows(*resolver, {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003"}));
  EXPECT_EQ(channel.Target(), "ipv4:127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003");

  ASSERT_FALSE(client_->Revoke(first));
  ASSERT_TRUE(Shows(*resolver, {"127.0.0.1:7002", "127.0.0.1:7003"}));
  EXPECT_EQ(channel.Target(), "ipv4:127.0.0.1:7002,127.0.0.1:7003");

  // An instance that publishes again under a new lease and the same address counts once.
  Publish("fleet/4", "127.0.0.1:7003");
  ASSERT_FALSE(client_->Revoke(third));
  const uint64_t version = resolver->Version();
  EXPECT_EQ(resolver->WaitForChange(version, 500ms), version);
  EXPECT_EQ(resolver->Addresses(), (std::vector<std::string>{"127.0.0.1:7002", "127.0.0.1:7003"}));
}

TEST_F(ResolverTest, TargetsListOnlyUsableAddresses) {
  const struct {
    std::vector<std::string> addresses;
    std::string target;
  } cases[] = {
      {{}, ""},
      {{"10.0.0.1:80"}, "ipv4:10.0.0.1:80"},
      {{"[::1]:80", "[fe80::2]:81"}, "ipv6:[::1]:80,[fe80::2]:81"},
      // IPv4 wins over IPv6, which one target cannot mix.
      {{"[::1]:80", "10.0.0.1:80"}, "ipv4:10.0.0.1:80"},
      {{"host.example:80", "10.0.0.1", "10.0.0.1:", "10.0.0.1:http", "10.0.0.1:65536",
        "10.0.0.1:1234567", "::1:80", "10.0.0.256:80", ""},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BalancedTarget(c.addresses), c.target) << ::testing::PrintToString(c.addresses);
  }
}

TEST_F(ResolverTest, NoInstanceIsAnUnavailableError) {
  auto started = Resolver::Start(client_, "empty");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  BalancedChannel channel(std::shared_ptr<Resolver>(std::move(started).value()));
  auto got = channel.Get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(got.error().Text(), "no instance is published under empty");
}

TEST_F(ResolverTest, AWatchFromACompactedRevisionAsksForAFreshRead) {
  Publish("compacted/1", "127.0.0.1:7201");
  Publish("compacted/1", "127.0.0.1:7202");
  auto listing = client_->List("compacted/");
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  auto compacted = server_->Ctl({"compact", std::to_string(listing.value().revision)});
  ASSERT_TRUE(compacted.ok()) << compacted.error().Text();

  auto watch = client_->NewWatch();
  Error failure = watch->Open("compacted/", 1);
  if (!failure) {
    auto changes = watch->Next();
    ASSERT_FALSE(changes.ok());
    failure = changes.error();
  }
  EXPECT_TRUE(failure.Is(ErrWatchCompacted())) << failure.Text();
}

// A backend with gRPC's own health service, which the balanced channel's health checks ask, and
// the action service left unimplemented (a server needs some service of its own).
struct Backend {
  Backend() {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&unimplemented);
    server = builder.BuildAndStart();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  action::Action::Service unimplemented;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// One health check through `channel`: its status and who answered.
std::pair<grpc::Status, std::string> CheckOnce(const std::shared_ptr<grpc::Channel>& channel,
                                               bool wait_for_ready) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  context.set_wait_for_ready(wait_for_ready);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  return {std::move(status), context.peer()};
}

TEST_F(ResolverTest, TheChannelInUseServesUntilTheNewOneIsReady) {
  Backend backend;
  ASSERT_NE(backend.server, nullptr);
  const int64_t lease = Publish("switch/1", backend.Address());
  auto started = Resolver::Start(client_, "switch");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto resolver = std::shared_ptr<Resolver>(std::move(started).value());
  BalancedChannel channel(resolver);
  auto first = channel.Get();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(CheckOnce(first.value(), true).first.ok());

  // The one entry goes, and the one that replaces it names a port where nothing listens.
  const std::string dead = "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
  ASSERT_FALSE(client_->Revoke(lease));
  Publish("switch/2", dead);
  ASSERT_TRUE(Shows(*resolver, {dead}));
  auto held = channel.Get();
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_EQ(held.value(), first.value());
  EXPECT_TRUE(CheckOnce(held.value(), false).first.ok());

  // The new channel never gets ready; the wait for it is bounded.
  ASSERT_TRUE(Eventually([&] { return channel.Get().value() != first.value(); },
                         BalancedChannel::kReadyWait + 3s));
  EXPECT_EQ(channel.Target(), "ipv4:" + dead);
  EXPECT_EQ(CheckOnce(channel.Get().value(), false).first.error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ResolverTest, CallsGoRoundRobinToTheServingBackendsOnly) {
  Backend backends[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(backends[i].server, nullptr);
    Publish("balanced/" + std::to_string(i), backends[i].Address());
  }
  auto started = Resolver::Start(client_, "balanced");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  BalancedChannel channel(std::shared_ptr<Resolver>(std::move(started).value()));

  // Which backend answers each of `calls` health checks sent through the channel.
  const auto spread = [&](int calls) {
    std::map<std::string, int> peers;
    for (int i = 0; i < calls; ++i) {
      auto got = channel.Get();
      EXPECT_TRUE(got.ok()) << got.error().Text();
      if (!got.ok()) break;
      const auto [status, peer] = CheckOnce(got.value(), true);
      EXPECT_TRUE(status.ok()) << status.error_message();
      ++peers[peer];
    }
    return peers;
  };
  const auto peer = [&](int i) { return "ipv4:" + backends[i].Address(); };

  auto peers = spread(30);
  // Round robin settles once every backend is connected; after that each gets its turn.
  ASSERT_EQ(peers.size(), 3u);
  peers = spread(30);
  EXPECT_EQ(peers, (std::map<std::string, int>{{peer(0), 10}, {peer(1), 10}, {peer(2), 10}}));

  backends[1].server->GetHealthCheckService()->SetServingStatus(false);
  ASSERT_TRUE(Eventually([&] { return spread(4).count(peer(1)) == 0; }, 5s));
  EXPECT_EQ(spread(20), (std::map<std::string, int>{{peer(0), 10}, {peer(2), 10}}));

  backends[1].server->GetHealthCheckService()->SetServingStatus(true);
  EXPECT_TRUE(Eventually([&] { return spread(6).size() == 3; }, 5s));
}

// Kept last: the server restart makes the other tests' clients reconnect.
TEST_F(ResolverTest, AWatchBrokenByAnEtcdRestartResumesWithoutMissingAChange) {
  Publish("restart/1", "127.0.0.1:7301");
  auto started = Resolver::Start(client_, "restart");
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto resolver = std::move(started).value();

  server_->Kill();
  // The instances behind the known addresses may still serve: the list stays.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(resolver->Addresses(), std::vector<std::string>{"127.0.0.1:7301"});
  ASSERT_FALSE(server_->Restart());
  // Written at once (by etcdctl: the client's channel may still wait out its reconnection pause),
  // most likely before the watch is open again: only a watch that resumes from the last revision
  // it saw, not from the present, can see it.
  auto put = server_->Ctl({"put", "restart/2", "127.0.0.1:7302"});
  ASSERT_TRUE(put.ok()) << put.error().Text();
  // The bound covers gRPC's pause before it connects again.
  EXPECT_TRUE(Shows(*resolver, {"127.0.0.1:7301", "127.0.0.1:7302"}, 15s));
}

}  // namespace
}  // namespace framework::registry
