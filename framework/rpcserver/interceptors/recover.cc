#include "framework/rpcserver/interceptors/recover.h"

#include "framework/logging/context_logger.h"
#include "framework/logging/stack.h"
#include "framework/rpcserver/panic.h"

namespace framework::rpcserver::interceptors {

namespace {

Error Recovered(const CallContext& ctx, const std::string& value) {
  logging::ContextLogger(ctx).Errorf("%s\n\n%s", value, logging::CurrentStack(1));
  return PanicError(value);
}

// Runs `next` and turns what it throws into the Internal error.
template <typename Next>
auto Guard(const CallContext& ctx, Next&& next) -> decltype(next()) {
  try {
    return next();
  } catch (...) {
    return Recovered(ctx, CurrentExceptionText());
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
