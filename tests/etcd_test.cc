// The program's publication in etcd as operators meet it: the entry while it serves, its
// withdrawal on SIGTERM, and the start that fails when etcd cannot be reached or its TLS files
// cannot be read.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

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
                 "DevServer:\n  Host: 127.0.0.1\n  Port: " + std::to_string(dev_port) + "\n");
  ASSERT_NE(process, nullptr);
  // Published before the server listened, so present as soon as it does.
  EXPECT_EQ(Get("action.rpc/7"), address_ + "\n");
  // The operations page shows the entry and its lease.
  httplib::Client client("127.0.0.1", dev_port);
  auto state = client.Get("/ops/state");
  ASSERT_TRUE(state);
  const nlohmann::json etcd = nlohmann::json::parse(state->body)["server"]["etcd"];
  EXPECT_EQ(etcd["key"], "action.rpc/7") << etcd.dump();
  EXPECT_EQ(etcd["state"], "published");
  EXPECT_TRUE(std::regex_match(etcd["lease_id"].get<std::string>(), std::regex("[0-9a-f]+")))
      << etcd.dump();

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

}  // namespace
