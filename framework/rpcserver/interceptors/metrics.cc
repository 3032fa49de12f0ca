#include "framework/rpcserver/interceptors/metrics.h"

#include <chrono>
#include <string>
#include <vector>

#include "framework/rpcserver/dispatcher.h"
#include "framework/rpcserver/interceptors/method_cache.h"
#include "framework/telemetry/service_families.h"

namespace framework::rpcserver::interceptors {

namespace {

// The series of one method's calls, each made at its first observation.
class MethodSeries {
 public:
  explicit MethodSeries(const std::string& method)
      : method_(method), duration_(telemetry::RpcServerMetrics().duration_ms.SeriesOf({method})) {
    codes_.reserve(kCodes);
    for (int code = 0; code < kCodes; ++code) {
      codes_.push_back(
          telemetry::RpcServerMetrics().code_total.SeriesOf({method, std::to_string(code)}));
    }
  }

  void Record(std::chrono::milliseconds duration, int code) const {
    duration_.Observe(static_cast<double>(duration.count()));
    if (code >= 0 && code < kCodes) {
      codes_[code].Inc();
    } else {
      telemetry::RpcServerMetrics().code_total.Inc({method_, std::to_string(code)});
    }
  }

 private:
  // The gRPC status codes, 0 to 16; an error may carry any other number.
  static constexpr int kCodes = 17;

  std::string method_;
  telemetry::HistogramSeries duration_;
  std::vector<telemetry::CounterSeries> codes_;
};

}  // namespace

UnaryInterceptor UnaryMetrics() {
  return [series = MethodCache<MethodSeries>()](CallContext& ctx, const Message& request,
                                                const UnaryServerInfo& info,
                                                const UnaryHandler& next) -> UnaryResult {
    const auto start = std::chrono::steady_clock::now();
    UnaryResult result = next(ctx, request);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    series.Get(info.full_method, [&] { return MethodSeries(info.full_method); })
        .Record(millis, StatusCode(result.error()));
    return result;
  };
}

}  // namespace framework::rpcserver::interceptors
