// The metric families of the RPC server and of the SQL layer, declared together at process start
// so that the exposition always knows them, whichever of their users runs.
//
//   rpc_server_requests_duration_ms  histogram by "method": a call's duration in whole ms
//   rpc_server_requests_code_total   counter by "method" and "code": calls by gRPC status code
//   rpc_server_breaker_drops_total   counter by "method": calls the method's breaker refused
//   rpc_server_shedder_drops_total   counter: calls the adaptive shedder refused
//   sql_client_requests_duration_ms  histogram by "command": a statement's duration in whole ms
//   sql_client_requests_error_total  counter by "command" and "error": statements refused
//
// Thread-safety: DeclareServiceFamilies() once, from main, before any user asks for them (a second
// call finds the names taken and ends the process); the accessors from any thread afterwards.
#pragma once

#include "framework/telemetry/families.h"

namespace framework::telemetry {

struct RpcServerFamilies {
  HistogramFamily duration_ms;
  CounterFamily code_total;
  CounterFamily breaker_drops;
  CounterFamily shedder_drops;
};

struct SqlClientFamilies {
  HistogramFamily duration_ms;
  CounterFamily error_total;
};

// Declares the six families in the process's registry (taken out in the shutdown phase).
void DeclareServiceFamilies();

// REQUIRES: DeclareServiceFamilies() has run.
const RpcServerFamilies& RpcServerMetrics();
const SqlClientFamilies& SqlClientMetrics();

}  // namespace framework::telemetry
