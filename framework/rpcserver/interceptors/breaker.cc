#include "framework/rpcserver/interceptors/breaker.h"

#include "framework/resilience/server_failure.h"
#include "framework/rpcserver/dispatcher.h"
#include "framework/rpcserver/interceptors/method_cache.h"

namespace framework::rpcserver::interceptors {

namespace {

// The breaker of each method, looked up in the registry once per method.
class MethodBreakers {
 public:
  explicit MethodBreakers(std::shared_ptr<resilience::BreakerRegistry> breakers)
      : breakers_(std::move(breakers)) {}

  resilience::Breaker& Of(const std::string& method) const {
    return *cache_.Get(method, [&] { return &breakers_->Get(method); });
  }

 private:
  std::shared_ptr<resilience::BreakerRegistry> breakers_;
  MethodCache<resilience::Breaker*> cache_;
};

// Runs `next` under `breaker`; `error_of` gives the outcome's error.
template <typename Next, typename ErrorOf>
auto Guarded(resilience::Breaker& breaker, Next&& next, ErrorOf&& error_of) -> decltype(next()) {
  resilience::Breaker::Admission admission = breaker.Allow();
  if (!admission.ok()) return admission.error();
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
