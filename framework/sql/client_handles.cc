/*
 * Binds the handle owners to the client library's release calls, which unique_ptr skips for null.
 */
#include "framework/sql/client_handles.h"

#include <mysql.h>

namespace framework::sql {

void ResultFree::operator()(MYSQL_RES* result) const { mysql_free_result(result); }

void StatementClose::operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }

}  // namespace framework::sql
