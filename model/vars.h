// What the storage units share: the not-found error and the time-stamp column names that inserts
// and updates leave to the server.
#pragma once

#include "framework/core/error.h"

namespace model {

// "sql: no rows in result set", the very value of the SQL layer: compare with Is().
const framework::Error& ErrNotFound();

}  // namespace model

// The six time-stamp names, and the four that are the same without create_time and update_time.
#define MODEL_SIX_TIME_STAMPS \
  "create_at", "create_time", "created_at", "update_at", "update_time", "updated_at"
#define MODEL_FOUR_TIME_STAMPS "create_at", "created_at", "update_at", "updated_at"
