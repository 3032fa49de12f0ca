#include "framework/rpcserver/interceptors/metrics.h"

#include <chrono>
#include <string>

#include "framework/rpcserver/dispatcher.h"
#include "framework/telemetry/service_families.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryMetrics() {
  return [](CallContext& ctx, const Message& request, const UnaryServerInfo& info,
            const UnaryHandler& next) -> UnaryResult {
    const auto start = std::chrono::steady_clock::now();
    UnaryResult result = next(ctx, request);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const telemetry::RpcServerFamilies& families = telemetry::RpcServerMetrics();
    families.duration_ms.Observe(static_cast<double>(millis.count()), {info.full_method});
    const int code = StatusCode(result.error());
    families.code_total.Inc({info.full_method, std::to_string(code)});
    return result;
  };
}

}  // namespace framework::rpcserver::interceptors
