// The call statistics interceptor: every unary call's duration goes to the server's statistics
// collector, and the call is logged.
//
// A call whose method is not in `IgnoreContentMethods` is logged with its request as JSON
// (content_json.h): "<peer> - <method> - <json>" at info level, or "[RPC] slowcall - <peer> -
// <method> - <json>" at slow level when it took more than 500 ms; a request that cannot be written
// as JSON gives the error line "<peer> - <reason>". A call whose content is not logged writes only
// "[RPC] slowcall - <peer> - <method>", when it took more than 500 ms or more than a positive
// `SlowThreshold`. Lines carry the call's context and, but for the error line, its `duration`.
// A call that throws is still counted and logged; the exception goes on.
#pragma once

#include <memory>

#include "framework/config/rpc_server_conf.h"
#include "framework/rpcserver/service_desc.h"
#include "framework/telemetry/stat_collector.h"

namespace framework::rpcserver::interceptors {

// The interceptor shares `collector`: a handler may return through it after its owner is gone.
UnaryInterceptor UnaryStat(std::shared_ptr<telemetry::StatCollector> collector,
                           const config::StatConf& conf);

// The caller's address as the call log shows it: "127.0.0.1:5000", "[::1]:5000"; empty when
// unknown.
std::string PeerAddress(const std::string& peer);

}  // namespace framework::rpcserver::interceptors
