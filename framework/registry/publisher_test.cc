// The etcd client and the publisher against a real etcd server.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/logging/test_writer.h"
#include "framework/registry/clients.h"
#include "framework/registry/etcd_client.h"
#include "framework/registry/publisher.h"
#include "testing/etcd.h"
#include "testing/suite_server.h"

namespace framework::registry {
namespace {

using namespace std::chrono_literals;
using testing_support::EtcdServer;
using testing_support::Eventually;

// Long enough for a lost lease to be noticed (a third of its time to live) and replaced.
constexpr auto kNoticeBound = 20s;

class EtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing_support::KeptForSuite(EtcdServer::Start()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // An address where nothing listens.
  static std::string DeadEndpoint() {
    return "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
  }

  static std::string Get(const std::string& key) {
    auto value = server_->Get(key);
    EXPECT_TRUE(value.ok()) << value.error().Text();
    std::string text = value.ok() ? value.value() : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static bool Logged(logging::testing::Sink& logs, const std::string& text) {
    for (const auto& line : logs.Lines()) {
      if (line.line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static std::string Hex(int64_t lease) {
    std::ostringstream text;
    text << std::hex << lease;
    return text.str();
  }

  static EtcdServer* server_;
};

EtcdServer* EtcdTest::server_ = nullptr;

TEST_F(EtcdTest, ClientFailsOverAtDialAndPutsUnderALease) {
  EtcdClientOptions options;
  options.endpoints = {DeadEndpoint(), server_->ClientUrl()};
  auto client = EtcdClient::Create(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(client.value()->Endpoints().front(), server_->Endpoint());

  auto lease = client.value()->Grant(30);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  ASSERT_FALSE(client.value()->Put("client/put", "v1", lease.value()));
  EXPECT_EQ(Get("client/put"), "v1");
  ASSERT_FALSE(client.value()->Revoke(lease.value()));
  EXPECT_EQ(Get("client/put"), "");

  Error again = client.value()->Revoke(lease.value());
  EXPECT_EQ(again.Text(), "etcdserver: requested lease not found");
}

TEST_F(EtcdTest, ACallMovesOnWhenItsEndpointGoesAway) {
  // Two single-member clusters stand in for two members of one: only the endpoint choice counts.
  std::unique_ptr<EtcdServer> servers[2];
  for (auto& server : servers) {
    auto started = EtcdServer::Start();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    server = std::move(started).value();
  }
  EtcdClientOptions options;
  options.endpoints = {servers[0]->Endpoint(), servers[1]->Endpoint()};
  auto client = EtcdClient::Create(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_FALSE(client.value()->Put("failover/a", "v", 0));
  const int in_use = client.value()->Endpoints().front() == servers[0]->Endpoint() ? 0 : 1;
  EtcdServer& other = *servers[1 - in_use];
  servers[in_use].reset();

  ASSERT_FALSE(client.value()->Put("failover/b", "v", 0));
  EXPECT_EQ(client.value()->Endpoints().front(), other.Endpoint());
  EXPECT_EQ(other.Get("failover/b").value(), "v\n");
}

TEST_F(EtcdTest, ClientWithoutAnAnsweringEndpointFailsAtTheDialLimit) {
  EtcdClientOptions options;
  options.endpoints = {DeadEndpoint(), DeadEndpoint()};
  options.dial_timeout = 1s;
  auto client = EtcdClient::Create(options);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().Is(ErrDeadlineExceeded())) << client.error().Text();
}

TEST_F(EtcdTest, ClientTakesItsEndpointsFromTheMemberList) {
  EtcdClientOptions options;
  options.endpoints = {server_->ClientUrl(), DeadEndpoint()};
  auto client = EtcdClient::Create(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_FALSE(client.value()->SyncEndpoints());
  EXPECT_EQ(client.value()->Endpoints(), std::vector<std::string>{server_->Endpoint()});
}

TEST_F(EtcdTest, OneClientServesEveryUseOfTheSameEndpoints) {
  const std::string dead = DeadEndpoint();
  auto first = GetClient({server_->Endpoint(), dead});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto same = GetClient({dead, server_->Endpoint()});
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(same.value(), first.value());
  auto other = GetClient({server_->Endpoint()});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_NE(other.value(), first.value());
}

TEST_F(EtcdTest, KeeperHoldsTheLeaseUntilItIsRevoked) {
  EtcdClientOptions options;
  options.endpoints = {server_->Endpoint()};
  auto client = EtcdClient::Create(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  constexpr int64_t kTtl = 3;
  auto lease = client.value()->Grant(kTtl);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  ASSERT_FALSE(client.value()->Put("keeper/held", "v", lease.value()));
  auto keeper = client.value()->KeepAlive(lease.value(), kTtl);
  ASSERT_TRUE(keeper.ok()) << keeper.error().Text();
  Error lost;
  std::atomic<bool> ended{false};
  std::thread running([&] {
    lost = keeper.value()->Run();
    ended = true;
  });

  // Well past the time to live, the entry is still there.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kTtl));
  EXPECT_EQ(Get("keeper/held"), "v");
  EXPECT_FALSE(ended);

  auto revoked = server_->Ctl({"lease", "revoke", Hex(lease.value())});
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }, kNoticeBound));
  if (!ended) keeper.value()->Stop();
  running.join();
  EXPECT_EQ(lost.Text(), "etcdclient: lease " + std::to_string(lease.value()) +
                             " has expired or does not exist");
}

TEST_F(EtcdTest, PublisherRepublishesALostLeaseAndWithdrawsOnQuit) {
  const struct {
    const char* key;
    int64_t id;
  } cases[] = {{"pub-id", 7}, {"pub-lease", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto logs = logging::testing::Collect();
    shutdown::ListenerList wrap_up;
    config::EtcdConf conf;
    conf.Hosts = {server_->Endpoint()};
    conf.Key = c.key;
    conf.ID = c.id;
    auto publisher = std::make_unique<Publisher>(conf, "127.0.0.1:8080", &wrap_up);
    ASSERT_FALSE(publisher->Publish());

    const int64_t first_lease = publisher->Lease();
    const std::string first_key = publisher->FullKey();
    EXPECT_EQ(first_key, std::string(c.key) + "/" + std::to_string(c.id > 0 ? c.id : first_lease));
    EXPECT_EQ(Get(first_key), "127.0.0.1:8080");

    auto revoked = server_->Ctl({"lease", "revoke", Hex(first_lease)});
    ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
    ASSERT_TRUE(Eventually([&] { return publisher->Lease() != first_lease; }, kNoticeBound));
    const std::string second_key = publisher->FullKey();
    EXPECT_TRUE(Eventually([&] { return Get(second_key) == "127.0.0.1:8080"; }, 5s));
    EXPECT_EQ(second_key == first_key, c.id > 0) << second_key;
    EXPECT_TRUE(Logged(*logs, "etcd publisher revoke: etcdserver: requested lease not found"));

    // The quit signal revokes the lease: the entry is gone once the task has ended, long
    // before the lease would run out.
    wrap_up.Notify();
    publisher.reset();
    EXPECT_EQ(Get(second_key), "");
  }
}

TEST_F(EtcdTest, PublisherKeepsTryingWhileEtcdIsGoneAndStopsOnQuit) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
  auto logs = logging::testing::Collect();
  ManualClock clock;
  config::EtcdConf conf;
  conf.Hosts = {etcd.value()->Endpoint()};
  conf.Key = "pub-gone";
  Publisher publisher(conf, "127.0.0.1:8080", nullptr, clock);
  ASSERT_FALSE(publisher.Publish());
  etcd.value().reset();

  // Until a whole time to live has passed on the clock, the broken stream is only reopened.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(Logged(*logs, "etcd publisher"));
  clock.Advance(std::chrono::seconds(Publisher::kLeaseSeconds));
  EXPECT_TRUE(Eventually([&] { return Logged(*logs, "etcd publisher doRegister: "); }, 20s));
  EXPECT_TRUE(Logged(*logs, "etcd publisher revoke: "));
  // The destructor raises the quit signal and waits for the loop to stop.
}

TEST_F(EtcdTest, PublishFailsWhenTheClusterDoesNotAnswer) {
  config::EtcdConf conf;
  conf.Hosts = {DeadEndpoint()};
  conf.Key = "pub-dead";
  Publisher publisher(conf, "127.0.0.1:8080", nullptr);
  Error error = publisher.Publish();
  EXPECT_TRUE(error.Is(ErrDeadlineExceeded())) << error.Text();
  EXPECT_EQ(publisher.FullKey(), "");
}

}  // namespace
}  // namespace framework::registry
