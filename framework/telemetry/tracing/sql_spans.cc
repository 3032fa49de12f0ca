/*
 * Connects the SQL layer's hook to the tracer. Start opens a span under the call's span and wraps
 * it, and the wrapper's End sets the status before ending the span, because a span ignores changes
 * once it has ended.
 */
#include "framework/telemetry/tracing/sql_spans.h"

#include <memory>
#include <string>

#include "framework/sql/span_hook.h"
#include "framework/telemetry/tracing/provider.h"

namespace framework::telemetry {

namespace {

class StatementSpan : public sql::StatementSpan {
 public:
  explicit StatementSpan(std::shared_ptr<Span> span) : span_(std::move(span)) {}

  void End(const Error& outcome, bool ok) override {
    // The flag decides, not the error: a single-row read that finds nothing carries an error and
    // still counts as OK.
    if (ok) {
      span_->SetStatus(SpanStatus::kOk);
    } else {
      span_->SetStatus(SpanStatus::kError, outcome.Text());
      span_->RecordError(outcome);
    }
    span_->End();
  }

 private:
  const std::shared_ptr<Span> span_;
};

class SqlSpans : public sql::SpanHook {
 public:
  std::unique_ptr<sql::StatementSpan> Start(const CallContext& ctx,
                                            std::string_view method) override {
    SpanStart start;
    start.scope = kSqlScope;
    start.name = "sql";
    start.kind = SpanKind::kClient;
    start.parent = ctx.SpanId();
    start.attributes = {{"sql.method", std::string(method)}};
    std::shared_ptr<Span> span = StartSpan(std::move(start));
    // A span that records nothing has nothing to end.
    if (!span->IsRecording()) return nullptr;
    return std::make_unique<StatementSpan>(std::move(span));
  }
};

}  // namespace

void InstallSqlSpans() {
  // Created on the first call and never deleted, so the pointer given to the SQL layer stays valid
  // until the process exits.
  static auto* hook = new SqlSpans();
  sql::SetSpanHook(hook);
}

}  // namespace framework::telemetry
