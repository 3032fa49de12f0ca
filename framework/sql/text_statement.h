// The text path: a statement sent as it is, its arguments (if any) already in its text.
//
// With multiStatements a text may hold several statements: every result is read to its end, so
// that the connection is quiet afterwards, but only the first one counts: its rows, or its last
// insert id and affected rows.
// Thread-safety: on the session's one thread, inside the statement's exchange.
#pragma once

#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/exchange.h"
#include "framework/sql/result_table.h"
#include "framework/sql/value.h"

namespace framework::sql {

// Rows of the first result go into `rows` when it is not null.
Result<ExecResult> RunText(Exchange& exchange, std::string_view query, ResultTable* rows);

}  // namespace framework::sql
