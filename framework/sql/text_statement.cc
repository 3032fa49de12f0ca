/*
 * Sends the text through the exchange, then walks its results in order, storing each one but
 * reporting only the first. An ended call is checked before a server error at each step.
 */
#include "framework/sql/text_statement.h"

#include <mysql.h>

#include "framework/sql/client_error.h"
#include "framework/sql/client_handles.h"
#include "framework/sql/result_rows.h"

namespace framework::sql {

Result<ExecResult> RunText(Exchange& exchange, std::string_view query, ResultTable* rows) {
  Session& session = exchange.session();
  MYSQL* m = exchange.mysql();
  int failed = 0;
  Error stopped = exchange.Start(
      [&] { return (failed = mysql_real_query(m, query.data(), query.size())) == 0; });
  if (stopped) return stopped;
  if (failed != 0) return ServerError(session);
  ExecResult result;
  bool first = true;
  while (true) {
    // No columns means no result set, as after an insert.
    if (mysql_field_count(m) == 0) {
      if (first) {
        result.last_insert_id = static_cast<int64_t>(mysql_insert_id(m));
        result.rows_affected = static_cast<int64_t>(mysql_affected_rows(m));
      }
    } else {
      OwnedResult stored;
      stopped = exchange.Drive([&] {
        stored.reset(mysql_store_result(m));
        return stored != nullptr;
      });
      if (stopped) return stopped;
      // Columns were announced, so a null result is a failure, not an empty set.
      if (stored == nullptr) return ServerError(session);
      if (first && rows != nullptr) ReadStoredResult(stored.get(), session.dsn, *rows);
    }
    first = false;
    if (!mysql_more_results(m)) break;
    int next = 0;
    // 0 means another result, -1 none left and a positive number an error, so only the last counts
    // as failed.
    stopped = exchange.Drive([&] { return (next = mysql_next_result(m)) <= 0; });
    if (stopped) return stopped;
    if (next > 0) return ServerError(session);
  }
  return result;
}

}  // namespace framework::sql
