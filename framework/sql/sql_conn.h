// SqlConn: the MySQL connection handle through which every statement of the service runs.
//
// Building one does no I/O and cannot fail; the pool of its data source name is opened by the
// first statement (pool_registry.h), so a wrong name or an unreachable server shows only then.
// Every statement takes the same steps: a span through the span hook, admission by the handle's
// own breaker (named with 8 random characters), the pool, the log text, the run itself bounded by
// the call context, the statement log line ("sql exec: ..." / "sql query: ..." with the duration,
// or "[SQL] ...: slowcall - ..." above 500 ms) followed by "stmt: ..., error: ..." on failure, the
// duration histogram, and for queries the reading of the rows into records by column name.
//
// The breaker counts as success: no error, the not-found error, the caller's cancellation, a log
// text that cannot be built, server error 1062 (duplicate key) and errors of reading the rows.
// Everything else, a passed deadline included, is a failure.
//
// Records read by QueryRow/QueryRows declare `static const framework::sql::FieldMap<R>& Fields()`.
// The durations of the statements run, the breaker's refusals and its alerts go to the hooks the
// handle was built with (SqlConnHooks).
// Thread-safety: any number of threads may run statements on one handle at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/resilience/breaker.h"
#include "framework/sql/field_map.h"
#include "framework/sql/pool.h"
#include "framework/sql/result_table.h"
#include "framework/sql/value.h"

namespace framework::sql {

// "sql: no rows in result set": a single-row read found no row. One process-wide value; compare
// with Is().
const Error& ErrNotFound();

// What a handle reports about its statements, for the process's metrics and alerts; the service
// wires the hooks to its telemetry when it builds the handle. An empty hook reports nothing.
// Thread-safety: the hooks are called on the statements' threads, any number at once, with no
// lock held.
struct SqlConnHooks {
  // A statement was run, taking `elapsed` whatever its outcome; `command` is "exec" or "query".
  std::function<void(std::string_view command, std::chrono::nanoseconds elapsed)> ran;
  // The handle's breaker refused a statement; `command` is "Exec" or "queryRows".
  std::function<void(std::string_view command)> refused;
  // The alert of the handle's breaker (resilience::BreakerOptions::alert).
  std::function<void(std::string_view message)> alert;
};

// How a handle asks the server for its statements; the defaults prepare, execute and close every
// statement that has arguments.
struct SqlConnOptions {
  // Each pooled connection keeps its prepared statements by text for the next statement of the
  // same text, the least recently used dropped beyond a bound per connection; a kept statement
  // that the server no longer knows is prepared again once. Log lines, metrics, spans and the
  // breaker's outcomes stay one per statement. No effect with interpolateParams.
  bool keep_statements = false;
};

class SqlConn {
 public:
  using Args = std::span<const Value>;

  explicit SqlConn(std::string dsn, SqlConnHooks hooks = {}, SqlConnOptions options = {});
  SqlConn(const SqlConn&) = delete;
  SqlConn& operator=(const SqlConn&) = delete;

  const std::string& DriverName() const { return driver_; }
  // The data source name as given. It holds the password: never log it whole (DsnForLog).
  const std::string& DataSource() const { return dsn_; }
  const resilience::Breaker& Breaker() const { return breaker_; }

  Result<ExecResult> Exec(const CallContext& ctx, std::string_view query, Args args = {});
  Result<ExecResult> Exec(const CallContext& ctx, std::string_view query,
                          std::initializer_list<Value> args) {
    return Exec(ctx, query, Args(args.begin(), args.size()));
  }

  // Fills `record` from the first row; ErrNotFound() when there is none.
  template <typename Record>
  Error QueryRow(const CallContext& ctx, Record& record, std::string_view query, Args args = {}) {
    return Run(ctx, Command::kQueryRow, query, args, nullptr,
               [&](const ResultTable& table) -> Error {
                 if (table.RowCount() == 0) return ErrNotFound();
                 const auto& fields = Record::Fields();
                 auto plan = fields.Plan(table);
                 if (!plan.ok()) return plan.error();
                 return fields.Read(table, plan.value(), 0, record);
               });
  }

  template <typename Record>
  Error QueryRow(const CallContext& ctx, Record& record, std::string_view query,
                 std::initializer_list<Value> args) {
    return QueryRow(ctx, record, query, Args(args.begin(), args.size()));
  }

  // Appends one record per row, in row order; no rows is no error.
  template <typename Record>
  Error QueryRows(const CallContext& ctx, std::vector<Record>& records, std::string_view query,
                  Args args = {}) {
    return Run(ctx, Command::kQueryRows, query, args, nullptr,
               [&](const ResultTable& table) -> Error {
                 if (table.RowCount() == 0) return {};
                 const auto& fields = Record::Fields();
                 auto plan = fields.Plan(table);
                 if (!plan.ok()) return plan.error();
                 records.reserve(records.size() + table.RowCount());
                 for (size_t row = 0; row < table.RowCount(); ++row) {
                   Record record{};
                   if (Error failed = fields.Read(table, plan.value(), row, record)) return failed;
                   records.push_back(std::move(record));
                 }
                 return {};
               });
  }
  template <typename Record>
  Error QueryRows(const CallContext& ctx, std::vector<Record>& records, std::string_view query,
                  std::initializer_list<Value> args) {
    return QueryRows(ctx, records, query, Args(args.begin(), args.size()));
  }

 private:
  enum class Command { kExec, kQueryRow, kQueryRows };
  using Reader = std::function<Error(const ResultTable&)>;

  Error Run(const CallContext& ctx, Command command, std::string_view query, Args args,
            ExecResult* exec, const Reader& read);

  const std::string driver_ = "mysql";
  const std::string dsn_;
  // The registry's pool once it is open: registry pools are never replaced or closed, so later
  // statements skip the lookup.
  std::atomic<Pool*> pool_{nullptr};
  const SqlConnHooks hooks_;
  const SqlConnOptions options_;
  resilience::Breaker breaker_;
};

// The handle for `dsn`, reporting to `hooks`.
std::shared_ptr<SqlConn> NewMysql(std::string dsn, SqlConnHooks hooks = {},
                                  SqlConnOptions options = {});

}  // namespace framework::sql
