#include "framework/rpcserver/interceptors/recover.h"

#include <grpcpp/support/status.h>

#include <exception>

#include "framework/logging/context_logger.h"
#include "framework/logging/stack.h"

namespace framework::rpcserver::interceptors {

namespace {

Error Recovered(const CallContext& ctx, const std::string& value) {
  logging::ContextLogger(ctx).Errorf("%s\n\n%s", value, logging::CurrentStack(1));
  return Error::WithCode(grpc::StatusCode::INTERNAL, "panic: " + value);
}

// Runs `next` and turns what it throws into the Internal error.
template <typename Next>
auto Guard(const CallContext& ctx, Next&& next) -> decltype(next()) {
  try {
    return next();
  } catch (const std::exception& e) {
    return Recovered(ctx, e.what());
  } catch (...) {
    return Recovered(ctx, "unknown exception");
  }
}

}  // namespace

UnaryInterceptor UnaryRecover() {
  return [](CallContext& ctx, const Message& request, const UnaryServerInfo&,
            const UnaryHandler& next) { return Guard(ctx, [&] { return next(ctx, request); }); };
}

StreamInterceptor StreamRecover() {
  return [](CallContext& ctx, ServerStream& stream, const StreamServerInfo&,
            const StreamHandler& next) { return Guard(ctx, [&] { return next(ctx, stream); }); };
}

}  // namespace framework::rpcserver::interceptors
