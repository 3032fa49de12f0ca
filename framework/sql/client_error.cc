/*
 * ServerError and StatementError read number, state and message from their handle and pass them to
 * Classify, which builds the Error and may mark the session broken.
 */
#include "framework/sql/client_error.h"

#include <fmt/format.h>
#include <mysql.h>

#include <string>

namespace framework::sql {
namespace {

Error Classify(Session& session, unsigned int number, const char* state, const char* message) {
  const int code = static_cast<int>(number);
  // Number 0 means the failed call left no error number, so it is treated as a client-side
  // failure.
  if (ClientError(number) || number == 0) {
    session.broken = true;
    return Error::WithDetail(
        {ErrorDetail::Kind::kMysql, code},
        message != nullptr && message[0] != '\0' ? message : "mysql: unknown error");
  }
  // 1290 and 1792 still get the server's text below; only the session's fate changes.
  if (session.dsn.reject_read_only && (number == 1290 || number == 1792)) session.broken = true;
  const std::string text = state == nullptr || state[0] == '\0'
                               ? fmt::format("Error {}: {}", number, message)
                               : fmt::format("Error {} ({}): {}", number, state, message);
  return Error::WithDetail({ErrorDetail::Kind::kMysql, code}, text);
}

}  // namespace

bool ClientError(unsigned int number) {
  // 2013 is the client's and 1062 the server's; 3000 is already outside the first range.
  return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
}

Error ServerError(Session& session) {
  MYSQL* mysql = session.mysql;
  return Classify(session, mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

Error StatementError(Session& session, MYSQL_STMT* stmt) {
  return Classify(session, mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt),
                  mysql_stmt_error(stmt));
}

}  // namespace framework::sql
