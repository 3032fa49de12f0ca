// The etcd client against a real etcd that takes TLS with client certificates and checks
// accounts, and the TLS files as the settings name them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "framework/registry/etcd_client.h"
#include "framework/registry/publisher.h"
#include "framework/registry/tls_files.h"
#include "testing/certificates.h"
#include "testing/etcd.h"
#include "testing/files.h"
#include "testing/suite_server.h"

namespace framework::registry {
namespace {

using testing_support::Certificates;
using testing_support::EtcdServer;

constexpr const char* kPassword = "root-secret";

class SecureEtcdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing_support::TempDir("etcd-tls");
    const std::string own = folder_->File("own");
    const std::string other = folder_->File("other");
    std::filesystem::create_directory(own);
    std::filesystem::create_directory(other);
    auto made = testing_support::MakeCertificates(own);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    certs_ = new Certificates(made.value());
    auto foreign = testing_support::MakeCertificates(other);
    ASSERT_TRUE(foreign.ok()) << foreign.error().Text();
    other_ca_ = new std::string(foreign.value().ca_cert);

    EtcdServer::Options options;
    options.cert_file = certs_->server_cert;
    options.key_file = certs_->server_key;
    options.ca_file = certs_->ca_cert;
    options.ctl_cert_file = certs_->client_cert;
    options.ctl_key_file = certs_->client_key;
    options.auth_token_ttl_seconds = 1;
    server_ = testing_support::KeptForSuite(EtcdServer::Start(options));
    ASSERT_NE(server_, nullptr);
    ASSERT_FALSE(server_->EnableAuth(kPassword));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
    delete other_ca_;
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static EtcdTls Tls(const std::string& ca_file, bool skip_verify) {
    auto tls = LoadTls(certs_->client_cert, certs_->client_key, ca_file, skip_verify);
    EXPECT_TRUE(tls.ok()) << tls.error().Text();
    return tls.ok() ? tls.value() : EtcdTls{};
  }

  static testing_support::TempDir* folder_;
  static Certificates* certs_;
  static std::string* other_ca_;
  static EtcdServer* server_;
};

testing_support::TempDir* SecureEtcdTest::folder_ = nullptr;
Certificates* SecureEtcdTest::certs_ = nullptr;
std::string* SecureEtcdTest::other_ca_ = nullptr;
EtcdServer* SecureEtcdTest::server_ = nullptr;

TEST_F(SecureEtcdTest, TheServerCertificateAndTheAccountAreChecked) {
  const std::string no_roots = folder_->Write("no-roots.pem", "");
  const struct {
    const char* name;
    std::string roots;  // the CA file
    bool skip_verify;
    std::optional<EtcdAccount> account;
    const char* failure;  // empty: the client is made and may write
  } cases[] = {
      {"trusted server, right password", certs_->ca_cert, false, EtcdAccount{"root", kPassword},
       ""},
      {"untrusted server, check skipped", *other_ca_, true, EtcdAccount{"root", kPassword}, ""},
      {"untrusted server", *other_ca_, false, EtcdAccount{"root", kPassword},
       "context deadline exceeded"},
      {"no trusted roots", no_roots, false, EtcdAccount{"root", kPassword},
       "context deadline exceeded"},
      {"wrong password", certs_->ca_cert, false, EtcdAccount{"root", "wrong"},
       "etcdserver: authentication failed, invalid user ID or password"},
      // Without a token, etcd takes the certificate's name (client) for the user.
      {"no account", certs_->ca_cert, false, std::nullopt, "etcdserver: permission denied"},
  };
  for (const auto& c : cases) {
    EtcdClientOptions options;
    options.endpoints = {server_->ClientUrl()};
    options.dial_timeout = std::chrono::seconds(2);
    options.tls = Tls(c.roots, c.skip_verify);
    options.account = c.account;
    auto client = EtcdClient::Create(options);
    Error error = client.ok() ? Error() : client.error();
    if (client.ok()) {
      const std::string key = std::string("secure/") + c.name;
      error = client.value()->Put(key, "v", 0);
      if (!error) {
        EXPECT_EQ(server_->Get(key).value(), "v\n") << c.name;
      }
    }
    EXPECT_EQ(error.Text(), c.failure) << c.name;
  }
}

TEST_F(SecureEtcdTest, AnExpiredTokenIsRenewed) {
  EtcdClientOptions options;
  options.endpoints = {server_->ClientUrl()};
  options.tls = Tls(certs_->ca_cert, false);
  options.account = EtcdAccount{"root", kPassword};
  auto client = EtcdClient::Create(options);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // The server forgets a token unused for a second.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(client.value()->Put("secure/renewed", "v", 0));
  EXPECT_EQ(server_->Get("secure/renewed").value(), "v\n");
}

TEST_F(SecureEtcdTest, PublisherUsesTheFilesAndTheAccountOfItsSettings) {
  config::EtcdConf conf;
  conf.Hosts = {server_->ClientUrl()};
  conf.Key = "secure-pub";
  conf.ID = 3;
  conf.User = "root";
  conf.Pass = kPassword;
  conf.CertFile = certs_->client_cert;
  conf.CertKeyFile = certs_->client_key;
  conf.CACertFile = certs_->ca_cert;
  Publisher publisher(conf, "127.0.0.1:9090", nullptr);
  ASSERT_FALSE(publisher.Publish());
  EXPECT_EQ(server_->Get("secure-pub/3").value(), "127.0.0.1:9090\n");
}

TEST_F(SecureEtcdTest, TlsFilesThatCannotBeLoadedAreRefused) {
  const std::string no_certs = folder_->Write("empty.pem", "no certificates here\n");
  const std::string missing = folder_->File("missing.pem");
  const struct {
    const char* name;
    std::string cert, key, ca;
    std::string failure;  // empty: loads
  } cases[] = {
      {"all good", certs_->client_cert, certs_->client_key, certs_->ca_cert, ""},
      {"CA file without certificates", certs_->client_cert, certs_->client_key, no_certs, ""},
      {"missing certificate", missing, certs_->client_key, certs_->ca_cert,
       "open " + missing + ": No such file or directory"},
      {"missing CA file", certs_->client_cert, certs_->client_key, missing,
       "open " + missing + ": No such file or directory"},
      {"key of another certificate", certs_->client_cert, certs_->server_key, certs_->ca_cert,
       "tls: private key in " + certs_->server_key + " does not match the certificate in " +
           certs_->client_cert},
      {"no key in the key file", certs_->client_cert, no_certs, certs_->ca_cert,
       "tls: no private key found in " + no_certs},
  };
  for (const auto& c : cases) {
    auto tls = LoadTls(c.cert, c.key, c.ca, false);
    EXPECT_EQ(tls.ok() ? "" : tls.error().Text(), c.failure) << c.name;
  }
  auto empty_roots = LoadTls(certs_->client_cert, certs_->client_key, no_certs, false);
  ASSERT_TRUE(empty_roots.ok());
  EXPECT_EQ(empty_roots.value().roots, "");
  auto roots = LoadTls(certs_->client_cert, certs_->client_key, certs_->ca_cert, false);
  ASSERT_TRUE(roots.ok());
  EXPECT_NE(roots.value().roots.find("BEGIN CERTIFICATE"), std::string::npos);
}

}  // namespace
}  // namespace framework::registry
