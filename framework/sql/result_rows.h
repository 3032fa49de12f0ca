// Reading a result of the client into a ResultTable, every cell as the server's text (NULL as an
// empty optional), as the data source name asks: column names prefixed by their table's alias
// with columnsWithAlias, date-time cells as RFC 3339 with parseTime (time_text.h).
// Thread-safety: on the connection's one thread, which owns the result.
#pragma once

#include "framework/core/error.h"
#include "framework/sql/result_table.h"
#include "framework/sql/session.h"

typedef struct st_mysql_res MYSQL_RES;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace framework::sql {

// The rows of a text statement's stored result; replaces what `rows` held.
void ReadStoredResult(MYSQL_RES* result, const Dsn& dsn, ResultTable& rows);

// Fetches every row of a prepared statement whose result is stored, described by `meta`, into
// `rows`, which starts empty. Cells longer than the widest value the client measured are fetched
// again whole. The statement's error when a fetch fails.
Error FetchRows(Session& session, MYSQL_STMT* stmt, MYSQL_RES* meta, ResultTable& rows);

}  // namespace framework::sql
