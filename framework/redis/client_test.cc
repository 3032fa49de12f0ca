#include "framework/redis/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/process.h"
#include "testing/redis.h"

namespace framework::redis {
namespace {

using std::chrono::milliseconds;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing_support::SharedRedisServer();
    ASSERT_TRUE(shared.ok()) << shared.error().Text();
    server_ = shared.value();
  }

  config::RedisNodeConf Conf() const {
    config::RedisNodeConf conf;
    conf.Host = server_->Address();
    conf.Type = "node";
    conf.NonBlock = true;
    conf.PingTimeout = std::chrono::seconds(1);
    return conf;
  }
  std::unique_ptr<Client> NewClient(Client::Options options = {}) const {
    auto client = Client::New(Conf(), std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().Text();
    return client.ok() ? std::move(client).value() : nullptr;
  }

  testing_support::RedisServer* server_ = nullptr;
};

TEST_F(ClientTest, ValuesWithAnyBytesComeBackWhole) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const CallContext ctx = CallContext::Background();
  const std::string field("app\r\n\0one", 9);
  const std::string value = std::string("to\0ken\r\n$3\r\n", 12) + std::string(100000, 'x');
  auto set = client->Do(ctx, {"HSET", "bytes", field, value});
  ASSERT_TRUE(set.ok()) << set.error().Text();
  auto got = client->Hget(ctx, "bytes", field);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value(), value);
}

TEST_F(ClientTest, AbsentValuesAndErrorRepliesAreErrorsInTheirOwnWords) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const CallContext ctx = CallContext::Background();
  ASSERT_TRUE(client->Do(ctx, {"HSET", "present", "app", "token"}).ok());
  ASSERT_TRUE(client->Do(ctx, {"SET", "plain", "text"}).ok());

  auto absent_field = client->Hget(ctx, "present", "other");
  EXPECT_TRUE(absent_field.error().Is(ErrNil()));
  EXPECT_EQ(absent_field.error().Text(), "redis: nil");
  EXPECT_TRUE(client->Hget(ctx, "absent", "app").error().Is(ErrNil()));
  auto wrong_type = client->Hget(ctx, "plain", "app");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong_type.error().Text();
  EXPECT_TRUE(client->Ping(ctx).ok());

  // The status counts every command: an absent value is an answer, an error reply a failure.
  const Client::Status status = client->CurrentStatus();
  EXPECT_EQ(status.commands, 6);
  EXPECT_EQ(status.failures, 1);
  EXPECT_FALSE(status.last_failed) << "the ping after it was answered";
  EXPECT_EQ(status.last_error, wrong_type.error().Text());
}

TEST_F(ClientTest, AWaitEndsWithTheContextOrTheClientsOwnLimit) {
  Client::Options short_reads;
  short_reads.connection.read_timeout = milliseconds(200);
  auto patient = NewClient();
  auto impatient = NewClient(short_reads);
  ASSERT_NE(patient, nullptr);
  ASSERT_NE(impatient, nullptr);

  // BLPOP on an empty list answers only after 5 s; each wait below must end long before.
  const Connection::Command blocking = {"BLPOP", "never-filled", "5"};
  {
    const CallContext ctx = CallContext::Background().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(100));
      ctx.Cancel();
    });
    auto reply = patient->Do(ctx, blocking);
    canceller.join();
    EXPECT_TRUE(reply.error().Is(ErrCanceled())) << reply.error().Text();
  }
  {
    const CallContext ctx = CallContext::Background().WithTimeout(milliseconds(100));
    auto reply = patient->Do(ctx, blocking);
    EXPECT_TRUE(reply.error().Is(ErrDeadlineExceeded())) << reply.error().Text();
  }
  {
    auto reply = impatient->Do(CallContext::Background(), blocking);
    EXPECT_EQ(reply.error().Text(), "redis " + server_->Address() + ": read timed out");
  }
  // A connection cut short is not given out again: the next command gets a clean answer.
  EXPECT_TRUE(patient->Ping(CallContext::Background()).ok());
}

TEST_F(ClientTest, ConnectionsTheServerClosedAreReplaced) {
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const CallContext ctx = CallContext::Background();
  ASSERT_TRUE(client->Do(ctx, {"HSET", "kept", "app", "token"}).ok());
  auto killed = server_->Cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_TRUE(killed.ok()) << killed.error().Text();
  ASSERT_NE(killed.value(), "0\n");
  auto got = client->Hget(ctx, "kept", "app");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value(), "token");
}

TEST_F(ClientTest, CreationChecksTheServerOnlyWhenAsked) {
  const int closed = testing_support::FreeLoopbackPort();
  ASSERT_NE(closed, 0);
  config::RedisNodeConf conf = Conf();
  conf.Host = "127.0.0.1:" + std::to_string(closed);
  EXPECT_TRUE(Client::New(conf).ok()) << "NonBlock true does no I/O at creation";

  conf.NonBlock = false;
  auto refused = Client::New(conf);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "redis connect error, addr: " + conf.Host +
                                        ": redis: connect to " + conf.Host +
                                        ": Connection refused");

  conf.Host = server_->Address();
  EXPECT_TRUE(Client::New(conf).ok());
  conf.Host = "no-port";
  EXPECT_EQ(Client::New(conf).error().Text(), "redis: missing port in address \"no-port\"");
}

}  // namespace
}  // namespace framework::redis
