#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/logging/test_writer.h"
#include "framework/rpcserver/interceptors/breaker.h"
#include "framework/rpcserver/interceptors/metrics.h"
#include "framework/rpcserver/interceptors/recover.h"
#include "framework/rpcserver/interceptors/stat.h"
#include "framework/rpcserver/interceptors/timeout.h"
#include "framework/telemetry/exposition.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/service_families.h"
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

  // The "latch" handler blocks, whatever its context says, until the test lets it go.
  bool released = false;
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    changed.notify_all();
  }
  void AwaitRelease() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return released; });
  }
};

// The request's service name picks the behaviour: "wait" waits for the context, "ignore" sleeps
// past any limit without looking, "latch" blocks until Seen::Release(), "throw" throws.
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
        if (request.service() == "latch") seen.AwaitRelease();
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

TEST_F(ChainTest, TheLimitAnswersAHandlerThatNeverLooksAtItsContext) {
  // The handler returns only once the caller has its answer, so that answer can only be the
  // limit's own, sent while the handler still runs. The caller's deadline is far beyond the wait.
  Serve(milliseconds(200));
  auto answer =
      std::async(std::launch::async, [this] { return Check("latch", milliseconds(120'000)); });
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  seen_.Release();
  const grpc::Status status = answer.get();
  EXPECT_TRUE(answered) << "the limit did not answer before the handler returned";
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "context deadline exceeded");
  ASSERT_TRUE(seen_.AwaitEnd());
  server_.reset();
  EXPECT_EQ(inner_result_, "ok") << "the handler ran to its end";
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

// The count a series shows in the process's exposition; 0 when it has none.
double SeriesValue(const std::string& series) {
  httplib::Request request;
  httplib::Response response;
  telemetry::ProcessExposition().Serve(request, response);
  const size_t at = response.body.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(response.body.substr(at + series.size() + 2));
}

// The service's families, declared once per process as the program does, with collection on.
void DeclareFamilies() {
  static const bool declared = (telemetry::DeclareServiceFamilies(), true);
  ASSERT_TRUE(declared);
  telemetry::EnableCollection();
}

// Breakers that refuse a call whenever their ratio allows it.
std::shared_ptr<resilience::BreakerRegistry> RefusingBreakers() {
  resilience::BreakerOptions options;
  options.uniform = [] { return 0.0; };
  return std::make_shared<resilience::BreakerRegistry>(options);
}

TEST(BreakerInterceptorTest, ServerFailuresOpenTheBreakerPlainErrorsDoNot) {
  DeclareFamilies();
  const std::string drops =
      R"(rpc_server_breaker_drops_total{method="/grpc.health.v1.Health/Check"})";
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
    auto breakers = RefusingBreakers();
    Seen seen;
    testing_support::InProcessServer server([&](Dispatcher& d) {
      d.SetUnaryChain({UnaryBreaker(breakers)});
      return d.Register(TestService(seen));
    });
    HealthCheckRequest request;
    request.set_service(c.what);
    HealthCheckResponse response;
    const double drops_before = SeriesValue(drops);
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
    EXPECT_EQ(SeriesValue(drops) - drops_before, c.opens ? 1 : 0) << c.what;
  }
}

TEST(BreakerInterceptorTest, EachMethodHasABreakerOfItsOwn) {
  DeclareFamilies();
  auto breakers = RefusingBreakers();
  Seen seen;
  testing_support::InProcessServer server([&](Dispatcher& d) {
    d.SetUnaryChain({UnaryBreaker(breakers)});
    ServiceDesc service = TestService(seen);
    MethodDesc other = service.methods[0];
    other.name = "Other";
    service.methods.push_back(std::move(other));
    return d.Register(std::move(service));
  });
  const auto call = [&](const std::string& method, const std::string& what) {
    HealthCheckRequest request;
    request.set_service(what);
    HealthCheckResponse response;
    return testing_support::CallUnary(server.NewChannel(), "/grpc.health.v1.Health/" + method,
                                      request, &response);
  };
  for (int failure = 0; failure < 6; ++failure) {
    EXPECT_EQ(call("Check", "internal").error_code(), grpc::StatusCode::INTERNAL);
  }
  EXPECT_EQ(call("Check", "").error_message(), "circuit breaker is open");
  EXPECT_TRUE(call("Other", "").ok()) << "the failures of Check do not count for Other";
}

// A server whose unary chain is recovery and then `inner`, serving TestService.
struct ServedChain {
  ServedChain(std::vector<UnaryInterceptor> inner, Seen& seen)
      : server([&, inner](Dispatcher& d) {
          std::vector<UnaryInterceptor> chain{UnaryRecover()};
          chain.insert(chain.end(), inner.begin(), inner.end());
          d.SetUnaryChain(std::move(chain));
          return d.Register(TestService(seen));
        }) {}

  grpc::Status Check(const std::string& what) {
    HealthCheckRequest request;
    request.set_service(what);
    HealthCheckResponse response;
    return testing_support::CallUnary(server.NewChannel(), "/grpc.health.v1.Health/Check", request,
                                      &response);
  }

  testing_support::InProcessServer server;
};

TEST(StatInterceptorTest, CallsAreLoggedWithContentOrAsSlow) {
  struct Case {
    const char* what;  // "ignore" takes 300 ms
    bool ignore_content;
    milliseconds slow_threshold;
    logging::Kind kind;  // kDebug: no line
    std::string content;
  };
  const std::string method = "/grpc.health.v1.Health/Check";
  const Case cases[] = {
      {"fast", false, milliseconds(0), logging::Kind::kInfo,
       method + R"( - {\"service\":\"fast\"})"},
      // With content, only the fixed 500 ms makes a call slow.
      {"ignore", false, milliseconds(100), logging::Kind::kInfo,
       method + R"( - {\"service\":\"ignore\"})"},
      {"ignore", true, milliseconds(100), logging::Kind::kSlow, "[RPC] slowcall - "},
      {"ignore", true, milliseconds(0), logging::Kind::kDebug, ""},
  };
  for (const auto& c : cases) {
    // The JSON request stands escaped inside the log line's content.
    config::StatConf conf;
    conf.SlowThreshold = c.slow_threshold;
    if (c.ignore_content) conf.IgnoreContentMethods = {method};
    shutdown::ListenerList final_report;
    auto collector = std::make_shared<telemetry::StatCollector>(
        "test", telemetry::StatCollector::Options{&SystemClock(), &final_report});
    Seen seen;
    ServedChain served({UnaryStat(collector, conf)}, seen);
    auto sink = logging::testing::Collect();
    ASSERT_TRUE(served.Check(c.what).ok());
    std::vector<logging::testing::Captured> calls;
    for (const auto& line : sink->Lines()) {
      if (line.line.find(method) != std::string::npos) calls.push_back(line);
    }
    if (c.kind == logging::Kind::kDebug) {
      EXPECT_TRUE(calls.empty()) << c.what << ": " << calls.front().line;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].kind, c.kind) << calls[0].line;
    EXPECT_NE(calls[0].line.find(c.content), std::string::npos) << calls[0].line;
    EXPECT_NE(calls[0].line.find(R"("content":")" +
                                 (c.kind == logging::Kind::kSlow ? std::string("[RPC] slowcall - ")
                                                                 : std::string()) +
                                 "127.0.0.1:"),
              std::string::npos)
        << calls[0].line;
    EXPECT_NE(calls[0].line.find(R"("duration":")"), std::string::npos) << calls[0].line;
  }
}

TEST(MetricsInterceptorTest, CodesAndDurationsByMethodButNotPanics) {
  DeclareFamilies();
  Seen seen;
  ServedChain served({UnaryMetrics()}, seen);
  const std::string labels = R"(method="/grpc.health.v1.Health/Check")";
  const std::string count = "rpc_server_requests_duration_ms_count{" + labels + "}";
  const double calls_before = SeriesValue(count);
  struct Case {
    const char* what;
    std::string code;
  };
  for (const Case& c : {Case{"", "0"}, Case{"plain", "2"}, Case{"internal", "13"}}) {
    const std::string series =
        "rpc_server_requests_code_total{code=\"" + c.code + "\"," + labels + "}";
    const double before = SeriesValue(series);
    served.Check(c.what);
    EXPECT_EQ(SeriesValue(series), before + 1) << series;
  }
  const double calls = SeriesValue(count);
  EXPECT_EQ(calls, calls_before + 3);
  EXPECT_EQ(served.Check("throw").error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(SeriesValue(count), calls) << "a call that throws is not recorded";
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
