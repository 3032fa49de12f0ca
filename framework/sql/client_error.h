// The errors of a failed call of the client, in the server's words.
//
// A server error reads "Error <number> (<SQLSTATE>): <message>" ("Error <number>: <message>" when
// the server gave no state), with the number as kMysql detail, and leaves the connection usable;
// so does a duplicate key. A client-side failure (lost connection, protocol error) keeps the
// client's own message and breaks the session, and so does a read-only server or transaction
// (1290, 1792) when the data source name sets rejectReadOnly: the caller asked to be moved
// elsewhere.
// Thread-safety: on the session's one thread.
#pragma once

#include "framework/core/error.h"
#include "framework/sql/session.h"

typedef struct st_mysql_stmt MYSQL_STMT;

namespace framework::sql {

// True for the numbers of the client's own errors.
bool ClientError(unsigned int number);

// The error of the last failed call on the session's handle.
Error ServerError(Session& session);
// The error of the last failed call on `stmt`, a statement of the session.
Error StatementError(Session& session, MYSQL_STMT* stmt);

}  // namespace framework::sql
