#include "framework/rpcserver/interceptors/breaker.h"

#include "framework/resilience/server_failure.h"
#include "framework/rpcserver/dispatcher.h"
#include "framework/rpcserver/interceptors/method_cache.h"
#include "framework/telemetry/service_families.h"

namespace framework::rpcserver::interceptors {

namespace {

// A method's breaker and the series of its refusals.
struct MethodBreaker {
  resilience::Breaker* breaker;
  telemetry::CounterSeries drops;
};

// The breaker of each method, looked up in the registry once per method. The refusals' series is
// made with it, so that it is exposed (at 0) from the method's first call.
class MethodBreakers {
 public:
  explicit MethodBreakers(std::shared_ptr<resilience::BreakerRegistry> breakers)
      : breakers_(std::move(breakers)) {}

  const MethodBreaker& Of(const std::string& method) const {
    return cache_.Get(method, [&] {
      MethodBreaker made{&breakers_->Get(method),
                         telemetry::RpcServerMetrics().breaker_drops.SeriesOf({method})};
      made.drops.Add(0);
      return made;
    });
  }

 private:
  std::shared_ptr<resilience::BreakerRegistry> breakers_;
  MethodCache<MethodBreaker> cache_;
};

// Runs `next` under the method's breaker; `error_of` gives the outcome's error.
template <typename Next, typename ErrorOf>
auto Guarded(const MethodBreaker& method, Next&& next, ErrorOf&& error_of) -> decltype(next()) {
  resilience::Breaker::Admission admission = method.breaker->Allow();
  if (!admission.ok()) {
    method.drops.Inc();
    return admission.error();
  }
  auto result = next();
  const Error& error = error_of(result);
  admission.Finish(error, error && resilience::IsServerFailure(StatusCode(error)));
  return result;
}

}  // namespace

UnaryInterceptor UnaryBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers) {
  return [breakers = MethodBreakers(std::move(breakers))](CallContext& ctx, const Message& request,
                                                          const UnaryServerInfo& info,
                                                          const UnaryHandler& next) {
    return Guarded(
        breakers.Of(info.full_method), [&] { return next(ctx, request); },
        [](const UnaryResult& result) -> const Error& { return result.error(); });
  };
}

StreamInterceptor StreamBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers) {
  return [breakers = MethodBreakers(std::move(breakers))](CallContext& ctx, ServerStream& stream,
                                                          const StreamServerInfo& info,
                                                          const StreamHandler& next) {
    return Guarded(
        breakers.Of(info.full_method), [&] { return next(ctx, stream); },
        [](const Error& error) -> const Error& { return error; });
  };
}

}  // namespace framework::rpcserver::interceptors
