#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/logging/test_writer.h"
#include "framework/rpcserver/interceptors/breaker.h"
#include "framework/rpcserver/interceptors/recover.h"
#include "framework/rpcserver/interceptors/timeout.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver::interceptors {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using std::chrono::milliseconds;

// What the handler saw when it ended; the test waits for it.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;
  CancelReason reason = CancelReason::kNone;
  std::optional<CallContext::Duration> remaining;

  void End(const CallContext& ctx) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      reason = ctx.Reason();
    }
    changed.notify_all();
  }
  bool AwaitEnd() {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), [this] { return ended; });
  }
};

// The request's service name picks the behaviour: "wait" waits for the context, "ignore" sleeps
// past any limit without looking, "throw" throws.
ServiceDesc TestService(Seen& seen) {
  ServiceDesc service;
  service.service_name = "grpc.health.v1.Health";
  service.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
      "Check",
      [&seen](CallContext& ctx, const HealthCheckRequest& request) -> Result<HealthCheckResponse> {
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          seen.remaining = ctx.Remaining();
        }
        if (request.service() == "throw") throw std::runtime_error("boom");
        if (request.service() == "internal") {
          return Error::WithCode(grpc::StatusCode::INTERNAL, "the store is down");
        }
        if (request.service() == "plain") return Error::New("no such entry");
        if (request.service() == "wait") ctx.WaitFor(std::chrono::seconds(30));
        if (request.service() == "ignore") std::this_thread::sleep_for(milliseconds(300));
        seen.End(ctx);
        return HealthCheckResponse();
      }));
  return service;
}

class ChainTest : public ::testing::Test {
 protected:
  // Starts a server whose unary chain is recovery, then (with a limit) the time limit.
  void Serve(std::optional<milliseconds> limit) {
    server_ = std::make_unique<testing_support::InProcessServer>([this, limit](Dispatcher& d) {
      std::vector<UnaryInterceptor> chain{UnaryRecover()};
      if (limit) chain.push_back(UnaryTimeout(*limit));
      chain.push_back([this](CallContext& ctx, const Message& request, const UnaryServerInfo&,
                             const UnaryHandler& next) {
        UnaryResult result = next(ctx, request);
        std::lock_guard<std::mutex> lock(seen_.mu);
        inner_result_ = result.ok() ? "ok" : result.error().Text();
        return result;
      });
      d.SetUnaryChain(std::move(chain));
      return d.Register(TestService(seen_));
    });
  }

  grpc::Status Check(const std::string& what, milliseconds deadline = milliseconds(30'000)) {
    HealthCheckRequest request;
    request.set_service(what);
    HealthCheckResponse response;
    return testing_support::CallUnary(server_->NewChannel(), "/grpc.health.v1.Health/Check",
                                      request, &response, deadline);
  }

  Seen seen_;
  std::string inner_result_;
  std::unique_ptr<testing_support::InProcessServer> server_;
};

TEST_F(ChainTest, TheLimitAnswersWhileTheHandlerRunsOn) {
  struct Case {
    const char* what;
    milliseconds limit;
    milliseconds caller_deadline;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"wait", milliseconds(200), milliseconds(30'000), grpc::StatusCode::DEADLINE_EXCEEDED},
      {"ignore", milliseconds(100), milliseconds(30'000), grpc::StatusCode::DEADLINE_EXCEEDED},
      // The caller's own deadline comes first.
      {"wait", milliseconds(30'000), milliseconds(150), grpc::StatusCode::DEADLINE_EXCEEDED},
      {"", milliseconds(30'000), milliseconds(30'000), grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    seen_.ended = false;
    Serve(c.limit);
    grpc::Status status = Check(c.what, c.caller_deadline);
    EXPECT_EQ(status.error_code(), c.code) << c.what;
    if (c.code == grpc::StatusCode::DEADLINE_EXCEEDED && c.limit < c.caller_deadline) {
      // Our answer; a caller's own deadline is reported by its library in its words.
      EXPECT_EQ(status.error_message(), "context deadline exceeded");
    }
    ASSERT_TRUE(seen_.AwaitEnd()) << c.what;
    server_.reset();  // waits for the handler's thread
    std::lock_guard<std::mutex> lock(seen_.mu);
    ASSERT_TRUE(seen_.remaining.has_value());
    EXPECT_LE(*seen_.remaining, std::min(c.limit, c.caller_deadline)) << c.what;
    if (c.code == grpc::StatusCode::OK) continue;
    EXPECT_EQ(seen_.reason, CancelReason::kDeadlineExceeded) << c.what;
    EXPECT_EQ(inner_result_, "ok") << "the handler ran to its end";
  }
}

TEST_F(ChainTest, APanicIsAnsweredInternalAndLogged) {
  struct Case {
    std::optional<milliseconds> limit;
    bool stack_in_message;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{milliseconds(5'000), true}}) {
    Serve(c.limit);
    auto sink = logging::testing::Collect();
    grpc::Status status = Check("throw");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    if (c.stack_in_message) {
      EXPECT_EQ(status.error_message().rfind("panic: boom\n\n#0 ", 0), 0u)
          << status.error_message();
    } else {
      EXPECT_EQ(status.error_message(), "panic: boom");
    }
    size_t error_lines = 0;
    for (const auto& line : sink->Lines()) {
      if (line.kind == logging::Kind::kError && line.line.find("boom") != std::string::npos) {
        ++error_lines;
      }
    }
    EXPECT_EQ(error_lines, 1u);
    EXPECT_TRUE(Check("").ok()) << "the server lives on";
    server_.reset();
  }
}

TEST(BreakerInterceptorTest, ServerFailuresOpenTheBreakerPlainErrorsDoNot) {
  struct Case {
    const char* what;
    grpc::StatusCode code;
    bool opens;
  };
  const Case cases[] = {
      {"internal", grpc::StatusCode::INTERNAL, true},
      {"plain", grpc::StatusCode::UNKNOWN, false},
  };
  for (const auto& c : cases) {
    resilience::BreakerOptions options;
    options.uniform = [] { return 0.0; };  // refuse whenever the ratio allows it
    resilience::BreakerRegistry breakers(options);
    Seen seen;
    testing_support::InProcessServer server([&](Dispatcher& d) {
      d.SetUnaryChain({UnaryBreaker(breakers)});
      return d.Register(TestService(seen));
    });
    HealthCheckRequest request;
    request.set_service(c.what);
    HealthCheckResponse response;
    int refused_at = 0;
    for (int call = 1; call <= 20 && refused_at == 0; ++call) {
      grpc::Status status = testing_support::CallUnary(
          server.NewChannel(), "/grpc.health.v1.Health/Check", request, &response);
      if (status.error_message() == "circuit breaker is open") {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
        refused_at = call;
      } else {
        EXPECT_EQ(status.error_code(), c.code) << c.what;
      }
    }
    // Six failures and no success: (6 - 5) / 7 of the calls are refused.
    EXPECT_EQ(refused_at, c.opens ? 7 : 0) << c.what;
  }
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
