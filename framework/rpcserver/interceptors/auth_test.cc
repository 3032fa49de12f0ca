#include "framework/rpcserver/interceptors/auth.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/rpcserver/dispatcher.h"
#include "framework/rpcserver/health.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/process.h"
#include "testing/redis.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver::interceptors {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKey = "auth:tokens";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing_support::SharedRedisServer();
    ASSERT_TRUE(shared.ok()) << shared.error().Text();
    redis_ = shared.value();
    auto stored = redis_->Cli({"HSET", kKey, "known", "secret"});
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
  }

  // An authenticator over the test's Redis (or, with `reachable` false, over a closed port).
  std::unique_ptr<Authenticator> NewAuthenticator(bool strict, bool reachable = true,
                                                  const ManualClock* clock = nullptr) const {
    config::RedisNodeConf conf;
    conf.Type = "node";
    conf.NonBlock = true;
    conf.Host = reachable ? redis_->Address()
                          : "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
    auto client = redis::Client::New(conf);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    TokenCache::Options options;
    if (clock != nullptr) options.clock = clock;
    options.uniform = [] { return 0.5; };  // entries live exactly 5 minutes
    auto cache = TokenCache::Start(options);
    EXPECT_TRUE(cache.ok()) << cache.error().Text();
    return std::make_unique<Authenticator>(std::move(client).value(), kKey, strict,
                                           std::move(cache).value());
  }

  static CallContext Call(const Pairs& metadata) {
    CallContext::Metadata map;
    for (const auto& [key, value] : metadata) map.emplace(key, value);
    return CallContext::ForCall("/grpc.health.v1.Health/Check", "", std::move(map), std::nullopt);
  }

  testing_support::RedisServer* redis_ = nullptr;
};

// The health service behind the two authentication interceptors.
class AuthServer {
 public:
  explicit AuthServer(std::unique_ptr<Authenticator> auth)
      : auth_(std::move(auth)),
        server_([this](Dispatcher& d) {
          d.SetUnaryChain({UnaryAuth(auth_)});
          d.SetStreamChain({StreamAuth(auth_)});
          if (Error error = d.Register(health_.Desc())) return error;
          health_.Resume();
          return Error();
        }),
        stub_(Health::NewStub(server_.NewChannel())) {}

  grpc::Status Check(const Pairs& metadata) {
    grpc::ClientContext context;
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckResponse response;
    return stub_->Check(&context, HealthCheckRequest(), &response);
  }

  // Opens a Watch stream: OK once the first status arrives, else the stream's end status.
  grpc::Status Watch(const Pairs& metadata) {
    grpc::ClientContext context;
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = stub_->Watch(&context, HealthCheckRequest());
    HealthCheckResponse response;
    if (reader->Read(&response)) {
      context.TryCancel();
      reader->Finish().ok();
      return grpc::Status::OK;
    }
    return reader->Finish();
  }

 private:
  std::shared_ptr<Authenticator> auth_;
  HealthService health_;
  testing_support::InProcessServer server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(AuthTest, CallersGetTheStatusOfEveryRefusal) {
  const auto ok = grpc::StatusCode::OK;
  const auto unauthenticated = grpc::StatusCode::UNAUTHENTICATED;
  const auto internal = grpc::StatusCode::INTERNAL;
  struct Case {
    const char* name;
    Pairs metadata;
    bool strict;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no metadata", {}, false, unauthenticated, "app/token required"},
      {"no token", {{"app", "known"}}, false, unauthenticated, "app/token required"},
      {"no app", {{"token", "secret"}}, false, unauthenticated, "app/token required"},
      {"empty first app",
       {{"app", ""}, {"app", "known"}, {"token", "secret"}},
       false,
       unauthenticated,
       "app/token required"},
      {"empty first token",
       {{"app", "known"}, {"token", ""}, {"token", "secret"}},
       true,
       unauthenticated,
       "app/token required"},
      {"right token", {{"app", "known"}, {"token", "secret"}}, false, ok, ""},
      {"right token, strict", {{"app", "known"}, {"token", "secret"}}, true, ok, ""},
      {"first of two tokens",
       {{"app", "known"}, {"token", "secret"}, {"token", "x"}},
       false,
       ok,
       ""},
      {"wrong token",
       {{"app", "known"}, {"token", "secreT"}},
       true,
       unauthenticated,
       "access denied"},
      {"token's prefix",
       {{"app", "known"}, {"token", "secre"}},
       false,
       unauthenticated,
       "access denied"},
      {"token with more",
       {{"app", "known"}, {"token", "secretsecret"}},
       false,
       unauthenticated,
       "access denied"},
      {"unknown app",
       {{"app", "stranger"}, {"token", "secret"}},
       false,
       unauthenticated,
       "access denied"},
      {"unknown app, strict",
       {{"app", "stranger"}, {"token", "secret"}},
       true,
       internal,
       "redis: nil"},
  };
  AuthServer lenient(NewAuthenticator(false));
  AuthServer strict(NewAuthenticator(true));
  for (const Case& c : cases) {
    AuthServer& server = c.strict ? strict : lenient;
    grpc::Status status = server.Check(c.metadata);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // A stream is checked the same way before its handler runs.
    status = server.Watch(c.metadata);
    EXPECT_EQ(status.error_code(), c.code) << c.name << " (Watch)";
    EXPECT_EQ(status.error_message(), c.message) << c.name << " (Watch)";
  }
}

TEST_F(AuthTest, AFailedLookupIsInternalOnlyInStrictMode) {
  const Pairs metadata = {{"app", "known"}, {"token", "secret"}};
  for (const bool strict : {false, true}) {
    auto auth = NewAuthenticator(strict, /*reachable=*/false);
    const Error refused = auth->Check(Call(metadata));
    ASSERT_TRUE(refused) << strict;
    if (strict) {
      EXPECT_EQ(refused.Code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(refused.Text().rfind("redis: connect to 127.0.0.1:", 0), 0u) << refused.Text();
      EXPECT_NE(refused.Text().find("Connection refused"), std::string::npos) << refused.Text();
    } else {
      EXPECT_EQ(refused.Code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(refused.Text(), "access denied");
    }
  }
}

TEST_F(AuthTest, AChangedTokenCountsOnlyOnceTheEntryExpires) {
  ManualClock clock;
  auto auth = NewAuthenticator(false, true, &clock);
  ASSERT_TRUE(redis_->Cli({"HSET", kKey, "rotating", "old"}).ok());
  const Pairs old_token = {{"app", "rotating"}, {"token", "old"}};
  const Pairs new_token = {{"app", "rotating"}, {"token", "new"}};
  EXPECT_FALSE(auth->Check(Call(old_token)));
  ASSERT_TRUE(redis_->Cli({"HSET", kKey, "rotating", "new"}).ok());

  clock.Advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_FALSE(auth->Check(Call(old_token))) << "the cached token still holds";
  EXPECT_EQ(auth->Check(Call(new_token)).Text(), "access denied");

  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(auth->Check(Call(new_token))) << "fetched again after five minutes";
  EXPECT_EQ(auth->Check(Call(old_token)).Text(), "access denied");
}

TEST_F(AuthTest, AHundredFirstCallsMakeOneLookup) {
  auto auth = NewAuthenticator(false);
  ASSERT_TRUE(redis_->Cli({"HSET", kKey, "crowd", "many"}).ok());
  ASSERT_TRUE(redis_->Cli({"CONFIG", "RESETSTAT"}).ok());
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 100; ++i) {
    callers.emplace_back([&] {
      if (!auth->Check(Call({{"app", "crowd"}, {"token", "many"}}))) ++admitted;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(admitted, 100);
  auto hgets = redis_->CommandCalls("hget");
  ASSERT_TRUE(hgets.ok()) << hgets.error().Text();
  EXPECT_EQ(hgets.value(), 1);
}

TEST(TokensEqualTest, EqualOnlyWhenEveryByteAndTheLengthMatch) {
  struct Case {
    std::string presented;
    std::string expected;
    bool equal;
  };
  const Case cases[] = {
      {"secret", "secret", true},
      {"secreT", "secret", false},
      {"secret", "secrets", false},
      {"secrets", "secret", false},
      {"secretsecret", "secret", false},
      {"", "", true},
      {"x", "", false},
      {std::string("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokensEqual(c.presented, c.expected), c.equal) << c.presented << " / " << c.expected;
  }
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
