#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "framework/redis/client.h"
#include "testing/redis.h"

namespace framework::redis {
namespace {

// One TLS server with a password for the whole binary; its certificate is made by openssl when it
// starts.
class TlsTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "tls-test-password";

  void SetUp() override {
    auto shared = testing_support::SharedRedisServer({.password = kPassword, .tls = true});
    ASSERT_TRUE(shared.ok()) << shared.error().Text();
    server_ = shared.value();
    auto stored = server_->Cli({"HSET", "tls:tokens", "app", "secret"});
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
  }

  config::RedisNodeConf Conf() const {
    config::RedisNodeConf conf;
    conf.Host = server_->Address();
    conf.Type = "node";
    conf.Pass = kPassword;
    conf.Tls = true;
    conf.NonBlock = true;
    return conf;
  }

  testing_support::RedisServer* server_ = nullptr;
};

TEST_F(TlsTest, TheSettingsReachTheServerOverTls) {
  struct Case {
    const char* name;
    std::function<void(config::RedisNodeConf&, Client::Options&)> change;
    bool read;          // the token is read
    const char* error;  // otherwise: a part of the error's text
  };
  const Case cases[] = {
      // The settings name no CA: the system's trusted certificates, which never hold the test's.
      {"as configured", [](config::RedisNodeConf&, Client::Options&) {}, false,
       "redis: tls handshake with 127.0.0.1:"},
      {"trusted through SSL_CERT_FILE",
       [this](config::RedisNodeConf&, Client::Options&) {
         setenv("SSL_CERT_FILE", server_->CaFile().c_str(), 1);
       },
       true, ""},
      {"checked against the CA that signed it",
       [this](config::RedisNodeConf&, Client::Options& o) { o.tls_ca_file = server_->CaFile(); },
       true, ""},
      // The server's own certificate is no authority: the chain cannot be completed.
      {"checked against a certificate that signed nothing",
       [this](config::RedisNodeConf&, Client::Options& o) {
         o.tls_ca_file = server_->Directory() + "/server.crt";
       },
       false, "redis: tls handshake with 127.0.0.1:"},
      {"without TLS", [](config::RedisNodeConf& c, Client::Options&) { c.Tls = false; }, false,
       "redis"},
      {"without the password",
       [this](config::RedisNodeConf& c, Client::Options& o) {
         c.Pass.clear();
         o.tls_ca_file = server_->CaFile();
       },
       false, "NOAUTH"},
      {"with a wrong password",
       [this](config::RedisNodeConf& c, Client::Options& o) {
         c.Pass = "wrong";
         o.tls_ca_file = server_->CaFile();
       },
       false, ": AUTH refused: WRONGPASS"},
  };
  for (const Case& c : cases) {
    config::RedisNodeConf conf = Conf();
    Client::Options options;
    options.connection.read_timeout = std::chrono::milliseconds(500);
    c.change(conf, options);
    auto client = Client::New(conf, options);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Text();
    auto got = client.value()->Hget(CallContext::Background(), "tls:tokens", "app");
    unsetenv("SSL_CERT_FILE");
    if (c.read) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got.value(), "secret") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
          << c.name << ": " << got.error().Text();
      EXPECT_EQ(got.error().Text().find(kPassword), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace framework::redis
