// The SQL layer's figures and alerts: hooks for a MySQL handle (sql::SqlConnHooks) that, while
// collection is on, record each statement's duration in whole ms in
// sql_client_requests_duration_ms by "command" and each refusal of the handle's breaker in
// sql_client_requests_error_total by "command" with error "breaker", and that send the breaker's
// alerts as the process's alert reports (alert.h). The refusal series of "exec" and "query" are
// exposed at 0 from the first statement on.
// REQUIRES: the service families are declared (service_families.h) before SqlClientHooks() is
// called.
// The pools' read series, summed over the kept pools: sql_client_pool_connections_open,
// sql_client_pool_connections_idle, sql_client_pool_waiting (callers waiting for a connection)
// and the counter sql_client_pool_replaced_total.
// The operations board's "sql_pools" source lists the process's kept pools (pool_registry.h) by
// server address and database, never user or password, with their figures.
// Thread-safety: the hooks may be called from any number of threads at once.
#pragma once

#include <vector>
#include "framework/sql/sql_conn.h"

#include "framework/telemetry/ops_board.h"
#include "framework/telemetry/read_series.h"

namespace framework::telemetry {

sql::SqlConnHooks SqlClientHooks();

[[nodiscard]] OpsBoard::SourceHandle AddSqlPoolSource(OpsBoard& board);
[[nodiscard]] std::vector<ReadSeriesHandle> AddSqlPoolSeries();

}  // namespace framework::telemetry
