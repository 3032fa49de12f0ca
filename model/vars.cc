/*
 * Forwards the SQL layer's error by reference, so callers need not include its connection header.
 */
#include "model/vars.h"

#include "framework/sql/sql_conn.h"

namespace model {

const framework::Error& ErrNotFound() { return framework::sql::ErrNotFound(); }

}  // namespace model
