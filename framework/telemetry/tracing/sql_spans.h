// The SQL layer's statement spans: each statement is a client span "sql" with "sql.method", a
// child of the span its call context carries, on the process's tracer provider. A statement that
// succeeds (or finds no row for a single-row read) ends with status OK; any other outcome ends
// with the error status and its text, and the error is recorded on the span as an event.
// Thread-safety: install once at start-up, before statements run.
#pragma once

namespace framework::telemetry {

void InstallSqlSpans();

// The instrumentation name of the statement spans.
inline constexpr char kSqlScope[] = "framework/sql";

}  // namespace framework::telemetry
