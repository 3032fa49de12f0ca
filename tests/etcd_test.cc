// The program's publication in etcd as operators meet it: the entry while it serves, its
// withdrawal on SIGTERM, the start that fails when etcd cannot be reached or its TLS files cannot
// be read, and callers that find the instances through etcd and lose them one by one.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "api/proto/action.grpc.pb.h"
#include "framework/registry/balanced_channel.h"
#include "framework/registry/resolver.h"

#include "testing/etcd.h"
#include "testing/process.h"
#include "testing/suite_server.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ConfigText;
using service_test::ServiceTest;
using std::chrono::seconds;
using testing_support::EtcdServer;

class EtcdServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() { etcd_ = testing_support::KeptForSuite(EtcdServer::Start()); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(etcd_, nullptr); }

  static std::string EtcdSection(const std::string& host, const std::string& key,
                                 const std::string& more = "") {
    return "Etcd:\n  Hosts:\n    - " + host + "\n  Key: \"" + key + "\"\n" + more;
  }

  static std::string Get(const std::string& key) {
    auto value = etcd_->Get(key);
    EXPECT_TRUE(value.ok()) << value.error().Text();
    return value.ok() ? value.value() : "";
  }

  static EtcdServer* etcd_;
};

EtcdServer* EtcdServiceTest::etcd_ = nullptr;

TEST_F(EtcdServiceTest, TheAddressIsPublishedWhileServingAndWithdrawnOnSigterm) {
  const int dev_port = testing_support::FreeLoopbackPort();
  ASSERT_NE(dev_port, 0);
  auto process = StartService(
      "pro", EtcdSection(etcd_->Endpoint(), "action.rpc", "  ID: 7\n") +
                 "Log:\n  Mode: file\n  Path: " + dir_ + "/logs\n" +
                 "DevServer:\n  Host: 127.0.0.1\n  Port: " + std::to_string(dev_port) + "\n");
  ASSERT_NE(process, nullptr);
  // Published before the server listened, so present as soon as it does.
  EXPECT_EQ(Get("action.rpc/7"), address_ + "\n");
  // The operations page shows the entry, its lease and, once etcd has answered the first
  // renewal (sent as the lease is kept), how long ago the last one was answered.
  httplib::Client client("127.0.0.1", dev_port);
  nlohmann::json etcd;
  for (int tries = 0; tries < 50; ++tries) {
    auto state = client.Get("/ops/state");
    ASSERT_TRUE(state);
    etcd = nlohmann::json::parse(state->body)["server"]["etcd"];
    if (!etcd["last_renewal_seconds_ago"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(etcd["key"], "action.rpc/7") << etcd.dump();
  EXPECT_EQ(etcd["state"], "published");
  EXPECT_TRUE(std::regex_match(etcd["lease_id"].get<std::string>(), std::regex("[0-9a-f]+")))
      << etcd.dump();
  ASSERT_TRUE(etcd["last_renewal_seconds_ago"].is_number()) << etcd.dump();
  EXPECT_GE(etcd["last_renewal_seconds_ago"].get<double>(), 0.0);
  EXPECT_LT(etcd["last_renewal_seconds_ago"].get<double>(), 10.0);

  process->Signal(SIGTERM);
  auto exit = process->Wait(seconds(10));
  EXPECT_EQ(testing_support::Describe(exit), "exit status 0") << process->Stderr();
  EXPECT_EQ(Get("action.rpc/7"), "");
}

TEST_F(EtcdServiceTest, HostsWithoutAKeyPublishNothing) {
  auto before = etcd_->Keys("");
  ASSERT_TRUE(before.ok()) << before.error().Text();
  auto process = StartService("pro", EtcdSection(etcd_->Endpoint(), ""));
  ASSERT_NE(process, nullptr);
  auto after = etcd_->Keys("");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after.value(), before.value());
}

TEST_F(EtcdServiceTest, UnreachableEtcdFailsTheStartBeforeListening) {
  const int port = testing_support::FreeLoopbackPort();
  const int dead = testing_support::FreeLoopbackPort();
  const std::string config =
      Write("dead.yaml", ConfigText("127.0.0.1:" + std::to_string(port), "pro") +
                             EtcdSection("127.0.0.1:" + std::to_string(dead), "action.dead"));
  auto started = testing_support::Process::Start(ACTION_BINARY, {"-f", config});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& process = *started.value();
  bool listened = false;
  std::optional<testing_support::Process::Exit> exit;
  const auto give_up = std::chrono::steady_clock::now() + seconds(30);
  while (!(exit = process.Wait(std::chrono::milliseconds(10))) &&
         std::chrono::steady_clock::now() < give_up) {
    listened = listened || testing_support::ListensOn(process.Pid(), port);
  }
  EXPECT_EQ(testing_support::Describe(exit), "exit status 2");
  EXPECT_FALSE(listened);
  EXPECT_NE(process.Stderr().find("context deadline exceeded"), std::string::npos)
      << process.Stderr();
}

TEST_F(EtcdServiceTest, TlsFilesThatCannotBeReadTakeTheFatalPath) {
  const std::string missing = dir_ + "/missing.pem";
  const std::string config =
      Write("tls.yaml", ConfigText("127.0.0.1:1", "pro") +
                            EtcdSection(etcd_->Endpoint(), "action.tls",
                                        "  CertFile: " + missing + "\n  CertKeyFile: " + missing +
                                            "\n  CACertFile: " + missing + "\n"));
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("open " + missing + ": No such file or directory"), std::string::npos) << err;
}

// Pings through the balanced channel: who answered each, and what failed.
struct PingRound {
  std::map<std::string, int> peers;  // "127.0.0.1:PORT" -> answers
  int failed = 0;
  std::string first_failure;
};

PingRound Pings(framework::registry::BalancedChannel& channel, int calls) {
  PingRound round;
  for (int i = 0; i < calls; ++i) {
    auto got = channel.Get();
    if (!got.ok()) {
      if (round.failed++ == 0) round.first_failure = got.error().Text();
      continue;
    }
    auto stub = action::Action::NewStub(got.value());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(3));
    action::Request request;
    action::Response response;
    const grpc::Status status = stub->Ping(&context, request, &response);
    if (!status.ok()) {
      if (round.failed++ == 0) round.first_failure = status.error_message();
      continue;
    }
    const std::string peer = context.peer();
    ++round.peers[peer.substr(peer.find(':') + 1)];
  }
  return round;
}

TEST_F(EtcdServiceTest, CallersThroughTheRegistryOutliveAKilledAndAStoppedInstance) {
  const std::string key = "action.fleet";
  std::vector<std::unique_ptr<testing_support::Process>> instances;
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    instances.push_back(StartService("pro", EtcdSection(etcd_->Endpoint(), key)));
    ASSERT_NE(instances.back(), nullptr);
    addresses.push_back(address_);
  }
  auto resolver = framework::registry::Resolver::Start({etcd_->Endpoint()}, key);
  ASSERT_TRUE(resolver.ok()) << resolver.error().Text();
  framework::registry::BalancedChannel channel(std::move(resolver).value());
  ASSERT_EQ(channel.resolver()->Addresses().size(), 3u);
  const auto bound = std::chrono::seconds(5);
  // Round robin over the three once every connection is up.
  ASSERT_TRUE(
      testing_support::Eventually([&] { return Pings(channel, 6).peers.size() == 3; }, bound));

  instances[0]->Signal(SIGKILL);
  ASSERT_TRUE(instances[0]->Wait(seconds(10)));
  // Long before its entry's lease runs out, the dead instance gets no calls: its connection broke.
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        const PingRound round = Pings(channel, 4);
        return round.failed == 0 && round.peers.count(addresses[0]) == 0;
      },
      bound));
  const PingRound after_kill = Pings(channel, 10);
  EXPECT_EQ(after_kill.failed, 0) << after_kill.first_failure;
  EXPECT_EQ(after_kill.peers, (std::map<std::string, int>{{addresses[1], 5}, {addresses[2], 5}}));

  // A SIGTERM while calls go on: the instance turns NOT_SERVING and withdraws its entry before it
  // stops taking calls, so none fails.
  std::atomic<bool> stop{false};
  PingRound during_term;
  std::thread caller([&] {
    while (!stop) {
      const PingRound one = Pings(channel, 1);
      if (one.failed > 0 && during_term.failed++ == 0)
        during_term.first_failure = one.first_failure;
      for (const auto& [peer, n] : one.peers) during_term.peers[peer] += n;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  instances[1]->Signal(SIGTERM);
  auto exit = instances[1]->Wait(seconds(10));
  EXPECT_EQ(testing_support::Describe(exit), "exit status 0") << instances[1]->Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  caller.join();
  EXPECT_EQ(during_term.failed, 0) << during_term.first_failure;
  EXPECT_GT(during_term.peers[addresses[2]], 0);
  // The stopped instance revoked its entry; the killed one's stays until its lease runs out.
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        const auto listed = channel.resolver()->Addresses();
        return std::find(listed.begin(), listed.end(), addresses[1]) == listed.end();
      },
      bound));

  // A new instance gets its share as soon as it has published.
  instances.push_back(StartService("pro", EtcdSection(etcd_->Endpoint(), key)));
  ASSERT_NE(instances.back(), nullptr);
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Pings(channel, 4).peers.count(address_) == 1; }, bound));
}

}  // namespace
