/*
 * Sends gRPC calls through an in-process server and checks the spans that the tracing interceptors
 * leave behind. A call runs through the interceptor chain into a small health service whose
 * handlers pick their outcome from the request. The ended span goes to a processor whose store is
 * shared by the whole suite, and the test reads it back once the client has its answer. That store
 * has to be emptied before a call whose span is checked, because the check expects exactly one.
 * What the server side sees of its context is handed to the test under a mutex.
 */
#include "framework/rpcserver/interceptors/trace.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <mutex>

#include "framework/logging/context_logger.h"
#include "framework/logging/test_writer.h"
#include "framework/telemetry/tracing/propagation.h"
#include "framework/telemetry/tracing/provider.h"
#include "framework/telemetry/tracing/test_processor.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "testing/rpc_fixture.h"

namespace framework::rpcserver::interceptors {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using telemetry::AttributeValue;
using telemetry::SpanData;
using telemetry::testing::Find;
using telemetry::testing::KeepingProcessor;

// The caller's trace context as a client would send it. The tests parse it with ParseTraceParent
// to get the expected ids, so another well-formed value could stand here without touching the
// checks.
constexpr char kCallerParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// What the handler found in its context.
struct Seen {
  // The handler writes from a server thread while the test reads from its own, so both hold this
  // lock.
  std::mutex mu;
  SpanIdentity span;
  std::map<std::string, std::string> baggage;
};

HealthCheckResponse Serving() {
  HealthCheckResponse response;
  response.set_status(HealthCheckResponse::SERVING);
  return response;
}

// Check answers by the request's service name: "internal" fails with a gRPC status, "plain"
// with an error that has none, anything else succeeds. Watch sends two answers and ends like
// Check.
ServiceDesc TestService(Seen& seen) {
  // Captures nothing, so both handlers can hold their own copy. The empty Error at the end means
  // success and tests as false, which lets callers write `if (Error error = outcome(...))`.
  const auto outcome = [](const std::string& what) -> Error {
    if (what == "internal") return Error::WithCode(grpc::StatusCode::INTERNAL, "the store is down");
    if (what == "plain") return Error::New("no such entry");
    return {};
  };
  ServiceDesc service;
  service.service_name = "grpc.health.v1.Health";
  service.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
      "Check",
      [&seen, outcome](CallContext& ctx,
                       const HealthCheckRequest& request) -> Result<HealthCheckResponse> {
        {
          // Held only for the two copies; logging and the outcome come after it is released.
          std::lock_guard<std::mutex> lock(seen.mu);
          seen.span = ctx.SpanId();
          seen.baggage = ctx.Baggage();
        }
        // Logged through the call's context, so the line should carry the trace and span ids; the
        // first test searches the collected log for them.
        logging::ContextLogger(ctx).Info("inside the call");
        if (Error error = outcome(request.service())) return error;
        return Serving();
      }));
  service.methods.push_back(StreamMethod(
      "Watch",
      [outcome](CallContext&, ServerStream& stream) -> Error {
        // The request of a server-streaming call also arrives through Recv, which is why the
        // traced stream counts one RECEIVED message before the answers.
        HealthCheckRequest request;
        if (Error error = stream.Recv(request)) return error;
        for (int i = 0; i < 2; ++i) {
          if (Error error = stream.Send(Serving())) return error;
        }
        // The outcome is decided only after both answers went out, so a failing Watch still has
        // two SENT events.
        return outcome(request.service());
      },
      false, true));
  return service;
}

class TraceInterceptorTest : public ::testing::Test {
 protected:
  // The tracer provider belongs to the process, so it is installed once for the suite. The
  // processor shares ownership of `kept_`, which is how the tests get at the spans it receives.
  static void SetUpTestSuite() {
    telemetry::TracerProvider::Options options;
    options.processor = std::make_unique<KeepingProcessor>(kept_);
    telemetry::InstallTracerProvider(
        std::make_shared<telemetry::TracerProvider>(std::move(options)));
  }

  // Runs before each test, and is also called by hand in tests that loop over cases, as the store
  // outlives a single call.
  void SetUp() override {
    std::lock_guard<Mutex> lock(kept_->mu);
    kept_->spans.clear();
  }

  // Returns a copy, so the span can be examined after the lock is released. The count is checked
  // with EXPECT because ASSERT cannot be used in a function that returns a value; with nothing
  // kept, an empty span comes back instead of an index past the end.
  SpanData OnlySpan() {
    std::lock_guard<Mutex> lock(kept_->mu);
    EXPECT_EQ(kept_->spans.size(), 1u);
    return kept_->spans.empty() ? SpanData() : kept_->spans[0];
  }

  // Makes one blocking call and gives back only its status. The interceptor ends the span before
  // it returns the result, so the span is ready to read when this returns.
  grpc::Status Check(const std::string& what, grpc::ClientContext& context) {
    HealthCheckRequest request;
    request.set_service(what);
    HealthCheckResponse response;
    auto stub = grpc::health::v1::Health::NewStub(server_.NewChannel());
    return stub->Check(&context, request, &response);
  }

  static inline std::shared_ptr<KeepingProcessor::Kept> kept_ =
      std::make_shared<KeepingProcessor::Kept>();
  // Declared before `server_`, so it is destroyed after it: the handlers keep a reference to this
  // member for as long as the server runs.
  Seen seen_;
  // Tracing is the only interceptor in either chain, so nothing else adds to or alters the outcome
  // that the span records.
  testing_support::InProcessServer server_{[this](Dispatcher& dispatcher) {
    dispatcher.SetUnaryChain({UnaryTrace()});
    dispatcher.SetStreamChain({StreamTrace()});
    return dispatcher.Register(TestService(seen_));
  }};
};

TEST_F(TraceInterceptorTest, AUnaryCallContinuesTheCallersTrace) {
  auto lines = logging::testing::Collect();
  grpc::ClientContext context;
  context.AddMetadata("traceparent", kCallerParent);
  // The second value is percent-encoded; the handler is expected to see "a b".
  context.AddMetadata("baggage", "user=alice,tenant=a%20b");
  ASSERT_TRUE(Check("", context).ok());

  const SpanData span = OnlySpan();
  const SpanIdentity caller = *telemetry::ParseTraceParent(kCallerParent);
  EXPECT_EQ(span.name, "grpc.health.v1.Health/Check");
  EXPECT_EQ(span.kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(span.scope, kTraceScope);
  EXPECT_EQ(span.identity.trace_id, caller.trace_id);
  EXPECT_EQ(span.parent_span_id, caller.span_id);
  EXPECT_EQ(Find(span.attributes, "rpc.system"), AttributeValue(std::string("grpc")));
  EXPECT_EQ(Find(span.attributes, "rpc.service"),
            AttributeValue(std::string("grpc.health.v1.Health")));
  EXPECT_EQ(Find(span.attributes, "rpc.method"), AttributeValue(std::string("Check")));
  EXPECT_EQ(Find(span.attributes, "net.peer.ip"), AttributeValue(std::string("127.0.0.1")));
  // The port is chosen by the client's system, so only its presence, its integer type and its sign
  // can be checked. The assertion comes first because the next line dereferences the optional.
  ASSERT_TRUE(Find(span.attributes, "net.peer.port").has_value());
  EXPECT_GT(std::get<int64_t>(*Find(span.attributes, "net.peer.port")), 0);
  EXPECT_EQ(Find(span.attributes, "rpc.grpc.status_code"), AttributeValue(int64_t{0}));
  // Success sets the status code attribute to 0 but leaves the span's own status untouched.
  EXPECT_EQ(span.status, telemetry::SpanStatus::kUnset);

  HealthCheckRequest request;
  request.set_service("");
  // The expected sizes are computed from equal messages instead of being written out, so they
  // follow the message definitions.
  const struct {
    std::string type;
    int64_t size;
  } want[] = {{"RECEIVED", static_cast<int64_t>(request.ByteSizeLong())},
              {"SENT", static_cast<int64_t>(Serving().ByteSizeLong())}};
  ASSERT_EQ(span.events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(span.events[i].name, "message");
    EXPECT_EQ(Find(span.events[i].attributes, "message.type"), AttributeValue(want[i].type));
    // Both events have id 1, since the two directions are numbered apart.
    EXPECT_EQ(Find(span.events[i].attributes, "message.id"), AttributeValue(int64_t{1}));
    EXPECT_EQ(Find(span.events[i].attributes, "message.uncompressed_size"),
              AttributeValue(want[i].size));
  }

  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_EQ(seen_.span.span_id, span.identity.span_id) << "the handler sees the call's span";
  EXPECT_EQ(seen_.baggage,
            (std::map<std::string, std::string>{{"user", "alice"}, {"tenant", "a b"}}));
  std::string logged;
  // The lines are joined because the ids may be in any of them; the failure message then shows the
  // whole log.
  for (const auto& line : lines->Lines()) logged += line.line;
  EXPECT_NE(logged.find(span.identity.SpanIdHex()), std::string::npos) << logged;
  EXPECT_NE(logged.find(span.identity.TraceIdHex()), std::string::npos) << logged;
}

// Both errors mark the span as failed with their text. Only the one with a gRPC status gets a
// status code attribute and a SENT event: "internal" gives code 13 and two events, "plain" gives
// no code and the RECEIVED event alone.
TEST_F(TraceInterceptorTest, AFailedCallMarksItsSpan) {
  struct Case {
    std::string what;
    std::string description;
    std::optional<AttributeValue> code;
    size_t events;
  };
  const Case cases[] = {
      {"internal", "the store is down", AttributeValue(int64_t{13}), 2},
      {"plain", "no such entry", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture does this once per test, not per case; without it the second case would find two
    // spans.
    SetUp();
    // A new context for each call, as gRPC does not allow a client context to be used twice.
    grpc::ClientContext context;
    EXPECT_FALSE(Check(c.what, context).ok());
    const SpanData span = OnlySpan();
    EXPECT_FALSE(span.HasParent()) << "no caller context: a trace of its own";
    EXPECT_EQ(span.status, telemetry::SpanStatus::kError);
    EXPECT_EQ(span.status_description, c.description);
    EXPECT_EQ(Find(span.attributes, "rpc.grpc.status_code"), c.code);
    ASSERT_EQ(span.events.size(), c.events);
    // The sum is 2 bytes for the code (tag and the one-byte value 13), 2 for the text's tag and
    // length, and 17 for "the store is down", 21 in all.
    if (c.events == 2) {
      // Status 13 and its message, as the status message carries them.
      EXPECT_EQ(Find(span.events[1].attributes, "message.uncompressed_size"),
                AttributeValue(int64_t{2 + 2 + 17}));
    }
  }
}

TEST_F(TraceInterceptorTest, AStreamNumbersItsMessages) {
  struct Case {
    std::string what;
    AttributeValue code;
  };
  for (const Case& c : {Case{"", int64_t{0}}, Case{"internal", int64_t{13}}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    grpc::ClientContext context;
    context.AddMetadata("traceparent", kCallerParent);
    HealthCheckRequest request;
    request.set_service(c.what);
    auto stub = grpc::health::v1::Health::NewStub(server_.NewChannel());
    auto reader = stub->Watch(&context, request);
    HealthCheckResponse response;
    // Read returns false at the end of the stream whether the call succeeded or failed, so the
    // same loop serves both cases. Finish then waits for the status, which follows the end of the
    // handler and of its span.
    while (reader->Read(&response)) {
    }
    reader->Finish();

    const SpanData span = OnlySpan();
    EXPECT_EQ(span.name, "grpc.health.v1.Health/Watch");
    EXPECT_EQ(span.parent_span_id, telemetry::ParseTraceParent(kCallerParent)->span_id);
    EXPECT_EQ(Find(span.attributes, "rpc.grpc.status_code"), c.code);
    std::vector<std::string> events;
    for (const auto& event : span.events) {
      // Joins type and number, as in "SENT 2", so that one comparison covers the kind, the
      // numbering and the order of the events.
      events.push_back(std::get<std::string>(*Find(event.attributes, "message.type")) + " " +
                       std::to_string(std::get<int64_t>(*Find(event.attributes, "message.id"))));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"RECEIVED 1", "SENT 1", "SENT 2"}));
  }
}

// Places one interceptor outside the tracing one and one inside it, and compares what each finds
// in the same context. The inner one must see the span, the baggage and both log fields; the outer
// one, looking after the call, only its own field. The "throw" case repeats this with an exception
// passing through the tracing interceptor.
TEST_F(TraceInterceptorTest, TheLayersOutsideGetTheirOwnContextBack) {
  struct Found {
    bool traced = false;
    std::vector<CallContext::LogField> fields;
    std::map<std::string, std::string> baggage;
  };
  std::mutex mu;
  Found inside;
  Found outside;
  const auto found = [&mu](const CallContext& ctx, Found& into) {
    std::lock_guard<std::mutex> lock(mu);
    into = {ctx.SpanId().IsValid(), ctx.LogFields(), ctx.Baggage()};
  };
  const UnaryInterceptor outer = [&](CallContext& ctx, const Message& request,
                                     const UnaryServerInfo&,
                                     const UnaryHandler& next) -> UnaryResult {
    ctx.AddLogField("outer", "1");
    // Stands as the answer when the chain throws, because the assignment below is then never
    // reached.
    UnaryResult result = Error::New("thrown");
    try {
      result = next(ctx, request);
    } catch (const std::exception&) {
    }
    // Looks after the catch, so it runs on both paths and before the answer leaves this
    // interceptor; the client cannot return from Check earlier.
    found(ctx, outside);
    return result;
  };
  const UnaryInterceptor inner = [&](CallContext& ctx, const Message& request,
                                     const UnaryServerInfo&,
                                     const UnaryHandler& next) -> UnaryResult {
    ctx.AddLogField("inner", "2");
    found(ctx, inside);
    // The cast holds because the unary chain here serves only Check, whose request is of this
    // type.
    if (static_cast<const HealthCheckRequest&>(request).service() == "throw") {
      throw std::runtime_error("boom");
    }
    return next(ctx, request);
  };
  // Needs its own chain, and so its own server. It is declared after the variables and
  // interceptors that its calls refer to, so it goes away before them.
  testing_support::InProcessServer server([&](Dispatcher& dispatcher) {
    dispatcher.SetUnaryChain({outer, UnaryTrace(), inner});
    return dispatcher.Register(TestService(seen_));
  });
  for (const std::string what : {"", "throw"}) {
    SCOPED_TRACE(what);
    grpc::ClientContext context;
    context.AddMetadata("baggage", "user=alice");
    HealthCheckRequest request;
    request.set_service(what);
    HealthCheckResponse response;
    // The returned status is ignored: the "throw" case is meant to fail, and the checks concern
    // only what the interceptors found.
    grpc::health::v1::Health::NewStub(server.NewChannel())->Check(&context, request, &response);
    // Released at the end of each round; held any longer, it would block the interceptors of the
    // next call.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(inside.traced);
    EXPECT_EQ(inside.fields, (std::vector<CallContext::LogField>{{"outer", "1"}, {"inner", "2"}}));
    EXPECT_EQ(inside.baggage, (std::map<std::string, std::string>{{"user", "alice"}}));
    EXPECT_FALSE(outside.traced);
    EXPECT_EQ(outside.fields, (std::vector<CallContext::LogField>{{"outer", "1"}}));
    EXPECT_TRUE(outside.baggage.empty());
  }
}

}  // namespace
}  // namespace framework::rpcserver::interceptors
