#include "framework/telemetry/service_families.h"

namespace framework::telemetry {
namespace {

struct Declared {
  RpcServerFamilies rpc_server;
  SqlClientFamilies sql_client;
};

const Declared* declared = nullptr;

}  // namespace

void DeclareServiceFamilies() {
  declared = new Declared{
      {HistogramFamily::Declare({"rpc_server",
                                 "requests",
                                 "duration_ms",
                                 "rpc server requests duration(ms).",
                                 {"method"}},
                                {5, 10, 25, 50, 100, 250, 500, 1000}),
       CounterFamily::Declare({"rpc_server",
                               "requests",
                               "code_total",
                               "rpc server requests code count.",
                               {"method", "code"}}),
       CounterFamily::Declare({"rpc_server",
                               "breaker",
                               "drops_total",
                               "rpc server requests refused by the method's circuit breaker.",
                               {"method"}}),
       CounterFamily::Declare({"rpc_server",
                               "shedder",
                               "drops_total",
                               "rpc server requests refused by the adaptive load shedder.",
                               {}})},
      {HistogramFamily::Declare({"sql_client",
                                 "requests",
                                 "duration_ms",
                                 "mysql client requests duration(ms).",
                                 {"command"}},
                                {5, 10, 25, 50, 100, 250, 500, 1000, 2500}),
       CounterFamily::Declare({"sql_client",
                               "requests",
                               "error_total",
                               "mysql client requests error count.",
                               {"command", "error"}})},
  };
}

const RpcServerFamilies& RpcServerMetrics() { return declared->rpc_server; }

const SqlClientFamilies& SqlClientMetrics() { return declared->sql_client; }

}  // namespace framework::telemetry
