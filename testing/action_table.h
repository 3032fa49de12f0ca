// Table `action` on a private MariaDB server, for the test suites that store action logs.
// Thread-safety: for a suite's set-up, which gtest runs on one thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/mariadb.h"
#include "testing/suite_server.h"

namespace testing_support {

// A server with database `database` holding table `action` as the statements in `schema_file`
// (model/action.sql) declare it, owned by the suite as KeptForSuite gives it. A table that could
// not be made is reported to the suite.
inline MariaDb* ActionTableForSuite(const std::string& database, const std::string& schema_file) {
  MariaDb* db = KeptForSuite(MariaDb::Start(database));
  if (db == nullptr) return nullptr;
  if (framework::Error created = db->ExecuteFile(schema_file)) ADD_FAILURE() << created.Text();
  return db;
}

}  // namespace testing_support
