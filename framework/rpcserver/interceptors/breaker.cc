#include "framework/rpcserver/interceptors/breaker.h"

#include "framework/resilience/server_failure.h"
#include "framework/rpcserver/dispatcher.h"

namespace framework::rpcserver::interceptors {

namespace {

// Runs `next` under the breaker of `method`; `error_of` gives the outcome's error.
template <typename Next, typename ErrorOf>
auto Guarded(resilience::BreakerRegistry& breakers, const std::string& method, Next&& next,
             ErrorOf&& error_of) -> decltype(next()) {
  resilience::Breaker::Admission admission = breakers.Get(method).Allow();
  if (!admission.ok()) return admission.error();
  auto result = next();
  const Error& error = error_of(result);
  admission.Finish(error, error && resilience::IsServerFailure(StatusCode(error)));
  return result;
}

}  // namespace

UnaryInterceptor UnaryBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers) {
  return [breakers](CallContext& ctx, const Message& request, const UnaryServerInfo& info,
                    const UnaryHandler& next) {
    return Guarded(
        *breakers, info.full_method, [&] { return next(ctx, request); },
        [](const UnaryResult& result) -> const Error& { return result.error(); });
  };
}

StreamInterceptor StreamBreaker(std::shared_ptr<resilience::BreakerRegistry> breakers) {
  return [breakers](CallContext& ctx, ServerStream& stream, const StreamServerInfo& info,
                    const StreamHandler& next) {
    return Guarded(
        *breakers, info.full_method, [&] { return next(ctx, stream); },
        [](const Error& error) -> const Error& { return error; });
  };
}

}  // namespace framework::rpcserver::interceptors
