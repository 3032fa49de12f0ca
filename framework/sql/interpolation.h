// Interpolation (interpolateParams): a statement's arguments quoted into its text by the client,
// so that it goes to the server as one text statement.
//
// Texts are quoted as the connection reads them: escaped here when they are ASCII and the server
// takes backslash escapes, by the client library otherwise, which knows the connection's
// character set. NULL is NULL; the other values render as in a log text (log_text.h).
// Thread-safety: on the connection's one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/value.h"

typedef struct st_mysql MYSQL;

namespace framework::sql {

// Fails as Substitute does (log_text.h), and nothing should be sent then.
Result<std::string> Interpolate(MYSQL* mysql, std::string_view query, std::span<const Value> args);

}  // namespace framework::sql
