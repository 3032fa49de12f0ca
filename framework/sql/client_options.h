// How the parameters of a data source name become the client's options.
//
// CheckSupported refuses, before any connection is made, the parameters this client cannot
// honour, with a message that names them; the rest are set on a client handle before it connects
// (ApplyOptions, ClientFlags). Time limits of the data source name round up to whole seconds, the
// client's unit. Pure functions of their arguments, safe from any thread.
#pragma once

#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/dsn.h"

typedef struct st_mysql MYSQL;

namespace framework::sql {

Error CheckSupported(const Dsn& dsn);

// Character set, packet size, local files, authentication plugins, time limits and TLS.
// REQUIRES: CheckSupported(dsn) gave no error; `mysql` has not connected yet.
void ApplyOptions(MYSQL* mysql, const Dsn& dsn);
// The client flags to connect with: found rows, multiple statements.
unsigned long ClientFlags(const Dsn& dsn);

// The character set of a collation: "utf8mb4" for "utf8mb4_general_ci".
std::string_view CharsetOf(std::string_view collation);

}  // namespace framework::sql
