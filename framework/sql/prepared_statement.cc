#include "framework/sql/prepared_statement.h"

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <optional>
#include <type_traits>
#include <vector>

#include "framework/sql/client_error.h"
#include "framework/sql/client_handles.h"
#include "framework/sql/result_rows.h"
#include "framework/sql/time_text.h"

namespace framework::sql {
namespace {

// Storage for bound arguments that must stay put while the statement executes.
struct BoundArguments {
  explicit BoundArguments(std::span<const Value> args)
      : binds(args.size()), numbers(args.size()), reals(args.size()), times(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& bind = binds[i];
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              Text(bind, value);
            } else if constexpr (std::is_same_v<T, NullString>) {
              if (value.Valid) {
                Text(bind, value.String);
              } else {
                bind.buffer_type = MYSQL_TYPE_NULL;
              }
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
              numbers[i] = static_cast<long long>(value);
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = &numbers[i];
            } else if constexpr (std::is_same_v<T, double>) {
              reals[i] = value;
              bind.buffer_type = MYSQL_TYPE_DOUBLE;
              bind.buffer = &reals[i];
            } else {
              times[i] = Calendar(value);
              bind.buffer_type = MYSQL_TYPE_DATETIME;
              bind.buffer = &times[i];
            }
          },
          args[i]);
    }
  }

  static void Text(MYSQL_BIND& bind, const std::string& text) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(text.data());
    bind.buffer_length = text.size();
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<long long> numbers;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
};

// The server no longer knows the statement: its session was reset, or the statement could not be
// prepared anew for a changed table.
bool ServerForgot(const Error& error) {
  const std::optional<int> number = error.Find(ErrorDetail::Kind::kMysql);
  return number == ER_UNKNOWN_STMT_HANDLER || number == ER_NEED_REPREPARE;
}

// A statement that failed with a server error is ready to run again; after any other failure
// (a result half read, an ended call) it is not trusted.
bool ReusableAfter(const Error& error) {
  const std::optional<int> number = error.Find(ErrorDetail::Kind::kMysql);
  return number && *number > 0 && !ClientError(static_cast<unsigned int>(*number));
}

// Closes `owned` on the server, unless the connection is broken, and frees it in any case.
void CloseStatement(Exchange& exchange, OwnedStatement owned) {
  if (owned == nullptr) return;
  Session& session = exchange.session();
  if (!session.broken) {
    exchange.Send([&] {
      if (mysql_stmt_close(owned.release()) != 0) session.broken = true;
    });
  }
  owned.reset();  // a close that was not sent frees the handle all the same
}

// A new statement handle in `owned` with `query` prepared on it. On failure `owned` may hold a
// handle all the same, for the caller to close.
Error PrepareStatement(Exchange& exchange, std::string_view query, OwnedStatement& owned) {
  Session& session = exchange.session();
  owned.reset(mysql_stmt_init(exchange.mysql()));
  if (owned == nullptr) return ServerError(session);
  MYSQL_STMT* const stmt = owned.get();
  int failed = 0;
  Error stopped = exchange.Start(
      [&] { return (failed = mysql_stmt_prepare(stmt, query.data(), query.size())) == 0; });
  if (stopped) return stopped;
  if (failed != 0) return StatementError(session, stmt);
  return {};
}

// Executes the prepared `stmt` once with `args`; its rows, when it gives some, are read in full
// and the statement is left ready to run again. With `direct`, `stmt` is a fresh handle and the
// prepare of `direct` goes out together with the execute, so that both take one wait for the
// server: it still prepares and executes the statement as two commands.
Result<ExecResult> ExecuteStatement(Exchange& exchange, MYSQL_STMT* stmt,
                                    std::span<const Value> args, ResultTable* rows,
                                    std::optional<std::string_view> direct = std::nullopt) {
  Session& session = exchange.session();
  if (direct) {
    unsigned int count = static_cast<unsigned int>(args.size());
    mysql_stmt_attr_set(stmt, STMT_ATTR_PREBIND_PARAMS, &count);
  } else if (mysql_stmt_param_count(stmt) != args.size()) {
    return Error::New(fmt::format("sql: the statement takes {} arguments, {} given",
                                  mysql_stmt_param_count(stmt), args.size()));
  }
  BoundArguments bound(args);
  if (mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) return StatementError(session, stmt);
  int failed = 0;
  Error stopped = exchange.Start([&] {
    failed = direct ? mariadb_stmt_execute_direct(stmt, direct->data(), direct->size())
                    : mysql_stmt_execute(stmt);
    return failed == 0;
  });
  if (stopped) return stopped;
  if (failed != 0) return StatementError(session, stmt);

  const OwnedResult meta(mysql_stmt_result_metadata(stmt));
  if (meta == nullptr) {
    ExecResult result;
    result.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    result.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    return result;
  }
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  stopped = exchange.Drive([&] { return (failed = mysql_stmt_store_result(stmt)) == 0; });
  if (stopped || failed != 0) return stopped ? stopped : StatementError(session, stmt);
  ResultTable table;
  Error fetch_error = FetchRows(session, stmt, meta.get(), table);
  mysql_stmt_free_result(stmt);
  if (fetch_error) return fetch_error;
  if (rows != nullptr) *rows = std::move(table);
  return ExecResult{};
}

}  // namespace

Result<ExecResult> RunPrepared(Exchange& exchange, std::string_view query,
                               std::span<const Value> args, ResultTable* rows) {
  OwnedStatement owned(mysql_stmt_init(exchange.mysql()));
  if (owned == nullptr) return ServerError(exchange.session());
  Result<ExecResult> outcome = ExecuteStatement(exchange, owned.get(), args, rows, query);
  CloseStatement(exchange, std::move(owned));
  return outcome;
}

Result<ExecResult> RunKept(Exchange& exchange, KeptStatements& kept, std::string_view query,
                           std::span<const Value> args, ResultTable* rows) {
  MYSQL_STMT* stmt = kept.Find(query);
  const bool reused = stmt != nullptr;
  if (!reused) {
    OwnedStatement fresh;
    if (Error failed = PrepareStatement(exchange, query, fresh)) {
      CloseStatement(exchange, std::move(fresh));
      return failed;
    }
    stmt = fresh.get();
    CloseStatement(exchange, kept.Keep(query, std::move(fresh)));
  }
  Result<ExecResult> outcome = ExecuteStatement(exchange, stmt, args, rows);
  if (outcome.ok()) return outcome;
  if (reused && ServerForgot(outcome.error())) {
    CloseStatement(exchange, kept.Drop(query));
    return RunKept(exchange, kept, query, args, rows);  // prepares anew: not reused again
  }
  if (!ReusableAfter(outcome.error())) CloseStatement(exchange, kept.Drop(query));
  return outcome;
}

}  // namespace framework::sql
