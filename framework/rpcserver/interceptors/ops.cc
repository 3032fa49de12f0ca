#include "framework/rpcserver/interceptors/ops.h"

#include <grpcpp/support/status_code_enum.h>

#include <chrono>

#include "framework/rpcserver/call_status.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryOps(telemetry::OpsBoard& board) {
  return [&board](CallContext& ctx, const Message& request, const UnaryServerInfo& info,
                  const UnaryHandler& next) -> UnaryResult {
    const auto start = std::chrono::steady_clock::now();
    const auto record = [&](int code) {
      const SpanIdentity& span = ctx.SpanId();
      board.RecordCall(info.full_method, std::chrono::steady_clock::now() - start, code,
                       span.IsValid() ? span.TraceIdHex() : std::string());
    };
    try {
      UnaryResult result = next(ctx, request);
      record(StatusCode(result.error()));
      return result;
    } catch (...) {
      record(grpc::StatusCode::UNKNOWN);
      throw;
    }
  };
}

}  // namespace framework::rpcserver::interceptors
