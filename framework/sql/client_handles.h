// Owners of the client's result and statement handles, which free them however the code that
// holds them ends. Freeing a statement handle also closes the statement on the server, so it
// belongs where a close may be sent: inside the statement's exchange.
// Thread-safety: a handle belongs to its connection's thread.
#pragma once

#include <memory>

typedef struct st_mysql_res MYSQL_RES;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace framework::sql {

struct ResultFree {
  void operator()(MYSQL_RES* result) const;
};
using OwnedResult = std::unique_ptr<MYSQL_RES, ResultFree>;

struct StatementClose {
  void operator()(MYSQL_STMT* stmt) const;
};
using OwnedStatement = std::unique_ptr<MYSQL_STMT, StatementClose>;

}  // namespace framework::sql
