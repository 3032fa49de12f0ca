#include "framework/rpcserver/interceptors/auth.h"

namespace framework::rpcserver::interceptors {

UnaryInterceptor UnaryAuth(std::shared_ptr<const Authenticator> auth) {
  return [auth](CallContext& ctx, const Message& request, const UnaryServerInfo&,
                const UnaryHandler& next) -> UnaryResult {
    if (Error refused = auth->Check(ctx)) return refused;
    return next(ctx, request);
  };
}

StreamInterceptor StreamAuth(std::shared_ptr<const Authenticator> auth) {
  return [auth](CallContext& ctx, ServerStream& stream, const StreamServerInfo&,
                const StreamHandler& next) -> Error {
    if (Error refused = auth->Check(ctx)) return refused;
    return next(ctx, stream);
  };
}

}  // namespace framework::rpcserver::interceptors
