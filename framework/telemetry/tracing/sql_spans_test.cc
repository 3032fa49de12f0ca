/*
 * Drives the installed SQL hook by hand, without a database, and checks the spans that reach a
 * processor kept in memory. The provider owns the processor, while the test shares its Kept
 * storage and reads the results from there.
 */
#include "framework/telemetry/tracing/sql_spans.h"

#include <gtest/gtest.h>

#include "framework/sql/span_hook.h"
#include "framework/telemetry/tracing/propagation.h"
#include "framework/telemetry/tracing/provider.h"
#include "framework/telemetry/tracing/test_processor.h"

namespace framework::telemetry {
namespace {

using testing::Find;
using testing::KeepingProcessor;

TEST(SqlSpansTest, AStatementIsAClientSpanUnderTheCallsSpan) {
  auto kept = std::make_shared<KeepingProcessor::Kept>();
  TracerProvider::Options options;
  options.processor = std::make_unique<KeepingProcessor>(kept);
  InstallTracerProvider(std::make_shared<TracerProvider>(std::move(options)));
  InstallSqlSpans();

  // The last field, 01, sets the sampled flag. The new span follows its parent, so it records, and
  // Start returns a wrapper instead of null.
  const SpanIdentity call =
      *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  CallContext ctx = CallContext::Background();
  // Only the identity is given, with no span object, as the parent is needed just for its
  // identifiers.
  ctx.SetSpan(nullptr, call);
  struct Case {
    const char* method;
    Error outcome;
    bool ok;
    SpanStatus status;
    std::string description;
    size_t events;
  };
  const Error duplicate = Error::New("Error 1062: Duplicate entry '7' for key 'PRIMARY'");
  // The middle case pairs an error with ok = true: the status must be OK, with no description and
  // no event. The last one must give the error's text twice, as status description and as event
  // attribute.
  const Case cases[] = {
      {"Exec", Error(), true, SpanStatus::kOk, "", 0},
      {"QueryRow", Error::New("sql: no rows in result set"), true, SpanStatus::kOk, "", 0},
      {"Exec", duplicate, false, SpanStatus::kError, duplicate.Text(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::unique_ptr<sql::StatementSpan> span = sql::CurrentSpanHook().Start(ctx, c.method);
    ASSERT_NE(span, nullptr);
    span->End(c.outcome, c.ok);
    // The lock is taken after End, since OnEnd locks the same mutex on this thread.
    std::lock_guard<Mutex> lock(kept->mu);
    ASSERT_EQ(kept->spans.size(), 1u);
    const SpanData data = kept->spans.back();
    // Emptied so that the next case can again expect exactly one span.
    kept->spans.clear();
    EXPECT_EQ(data.name, "sql");
    EXPECT_EQ(data.kind, SpanKind::kClient);
    EXPECT_EQ(data.identity.trace_id, call.trace_id);
    EXPECT_EQ(data.parent_span_id, call.span_id);
    EXPECT_EQ(Find(data.attributes, "sql.method"), AttributeValue(std::string(c.method)));
    EXPECT_EQ(data.status, c.status);
    EXPECT_EQ(data.status_description, c.description);
    ASSERT_EQ(data.events.size(), c.events);
    if (c.events == 1) {
      EXPECT_EQ(data.events[0].name, "exception");
      EXPECT_EQ(Find(data.events[0].attributes, "exception.message"),
                AttributeValue(c.description));
    }
  }
}

}  // namespace
}  // namespace framework::telemetry
