// The tracing seam of the SQL layer: every statement starts a span through the installed hook.
//
// The hook is expected to start a client span named "sql" on the tracer of the call context, with
// the attribute "sql.method" set to `method` ("Exec", "QueryRow" or "QueryRows"), and the span
// ends with the statement's outcome: `ok` (no error, or no row for a single-row read) gives
// status OK with an empty description; otherwise status error with `outcome`'s text as
// description, and `outcome` recorded on the span. Until a tracer installs a hook, statements use
// one that does nothing.
// Thread-safety: SetSpanHook() once at start-up, before statements run; the hook and its spans are
// then used from any number of threads at once, each span by one thread.
#pragma once

#include <memory>
#include <string_view>

#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace framework::sql {

class StatementSpan {
 public:
  virtual ~StatementSpan() = default;
  virtual void End(const Error& outcome, bool ok) = 0;
};

class SpanHook {
 public:
  virtual ~SpanHook() = default;
  // May return null: nothing to end.
  virtual std::unique_ptr<StatementSpan> Start(const CallContext& ctx, std::string_view method) = 0;
};

// Installs `hook` for every statement of the process; null puts back the one that does nothing.
// REQUIRES: `hook` outlives every statement.
void SetSpanHook(SpanHook* hook);
SpanHook& CurrentSpanHook();

}  // namespace framework::sql
