// The program with caller authentication: every call, health and reflection included, needs the
// caller's application and token, checked against a real Redis; and a Redis that cannot be
// reached at start, when the settings ask for the check, ends the process.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "api/proto/action.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "testing/redis.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ConfigText;
using service_test::ServiceTest;
using std::chrono::seconds;

constexpr const char* kPassword = "auth-test-password";

std::string AuthConfig(const std::string& redis_host, bool non_block) {
  return std::string("Auth: true\n") +
         "Redis:\n"
         "  Host: " +
         redis_host +
         "\n"
         "  Pass: " +
         kPassword +
         "\n"
         "  Key: callers\n"
         "  NonBlock: " +
         (non_block ? "true" : "false") + "\n";
}

void AddCaller(grpc::ClientContext& context, const std::string& app, const std::string& token) {
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  if (!app.empty()) context.AddMetadata("app", app);
  if (!token.empty()) context.AddMetadata("token", token);
}

TEST_F(ServiceTest, EveryCallNeedsAKnownApplicationAndItsToken) {
  auto redis = testing_support::SharedRedisServer({.password = kPassword});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  ASSERT_TRUE(redis.value()->Cli({"HSET", "callers", "billing", "s3cret"}).ok());
  auto process = StartService("dev", AuthConfig(redis.value()->Address(), false));
  ASSERT_NE(process, nullptr);

  auto action = action::Action::NewStub(Channel());
  const auto ping = [&](const std::string& app, const std::string& token) {
    grpc::ClientContext context;
    AddCaller(context, app, token);
    action::Response response;
    return action->Ping(&context, action::Request(), &response);
  };
  grpc::Status status = ping("billing", "s3cret");
  EXPECT_TRUE(status.ok()) << status.error_message();
  status = ping("billing", "guess");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "access denied");

  {
    grpc::ClientContext context;
    AddCaller(context, "", "");
    grpc::health::v1::HealthCheckResponse response;
    status = grpc::health::v1::Health::NewStub(Channel())->Check(
        &context, grpc::health::v1::HealthCheckRequest(), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "app/token required");
  }
  {
    grpc::ClientContext context;
    AddCaller(context, "billing", "");
    auto stream =
        grpc::reflection::v1::ServerReflection::NewStub(Channel())->ServerReflectionInfo(&context);
    grpc::reflection::v1::ServerReflectionResponse response;
    EXPECT_FALSE(stream->Read(&response));
    status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "app/token required");
  }
  EXPECT_EQ((process->Stdout() + process->Stderr()).find(kPassword), std::string::npos);
  EXPECT_EQ((process->Stdout() + process->Stderr()).find("s3cret"), std::string::npos);
}

TEST_F(ServiceTest, ARedisUnreachableAtStartEndsTheProcessWhenChecked) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
  auto [code, err] = RunToFailure(
      {"-f", Write("auth.yaml", ConfigText("127.0.0.1:0", "dev") + AuthConfig(closed, false))});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("redis connect error, addr: " + closed + ": redis: connect to " + closed +
                     ": Connection refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
}

}  // namespace
