// The prepared path: a statement prepared on the server, its arguments bound and sent apart
// from its text, executed once and closed (the prepare sent together with the execute, so that
// the two take one wait for the server); or, for a connection that keeps its statements,
// prepared on first use and kept for the next statement of the same text.
//
// The statement's own outcome stands whatever becomes of its close: the close is sent even when
// the call has ended, unless the connection is broken already, and the handle is freed in any
// case. Rows are read in full before the close. A kept statement that the server no longer knows
// (its session was reset, or it had to be prepared anew) is prepared again once; one that failed
// otherwise than by a server error is given up, so that no half-read state is reused.
// Thread-safety: on the session's one thread, inside the statement's exchange.
#pragma once

#include <span>
#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/exchange.h"
#include "framework/sql/kept_statements.h"
#include "framework/sql/result_table.h"
#include "framework/sql/value.h"

namespace framework::sql {

// Rows, when the statement gives them, go into `rows` when it is not null. Fails without
// executing when the statement takes another number of arguments than `args` holds.
Result<ExecResult> RunPrepared(Exchange& exchange, std::string_view query,
                               std::span<const Value> args, ResultTable* rows);
// The same through the statement `kept` holds for `query`, preparing and keeping one when it
// holds none; a statement dropped to stay within the bound is closed here.
Result<ExecResult> RunKept(Exchange& exchange, KeptStatements& kept, std::string_view query,
                           std::span<const Value> args, ResultTable* rows);

}  // namespace framework::sql
