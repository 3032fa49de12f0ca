// The SQL layer's figures and alerts: hooks for a MySQL handle (sql::SqlConnHooks) that, while
// collection is on, record each statement's duration in whole ms in
// sql_client_requests_duration_ms by "command" and each refusal of the handle's breaker in
// sql_client_requests_error_total by "command" with error "breaker", and that send the breaker's
// alerts as the process's alert reports (alert.h).
// REQUIRES: the service families are declared (service_families.h) before SqlClientHooks() is
// called.
// Thread-safety: the hooks may be called from any number of threads at once.
#pragma once

#include "framework/sql/sql_conn.h"

namespace framework::telemetry {

sql::SqlConnHooks SqlClientHooks();

}  // namespace framework::telemetry
