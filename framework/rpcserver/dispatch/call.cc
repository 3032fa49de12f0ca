#include "framework/rpcserver/dispatch/call.h"

#include "framework/core/clock.h"

namespace framework::rpcserver::dispatch {

namespace {

// How long before its deadline a call that its caller ends is taken as ended by that deadline.
constexpr std::chrono::milliseconds kDeadlineSkew{50};

std::string ToString(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

}  // namespace

CallContext MakeCallContext(const Method& method, const grpc::ServerContext& server_ctx,
                            const std::shared_ptr<CancelState>& cancel,
                            std::weak_ptr<ServerCall> server_side) {
  CallContext::Metadata metadata;
  for (const auto& [key, value] : server_ctx.client_metadata()) {
    metadata.emplace(ToString(key), ToString(value));
  }
  return CallContext::ForCall(method.full_method, server_ctx.peer(), std::move(metadata),
                              MonotonicDeadline(server_ctx.deadline(), SystemClock()), cancel,
                              std::move(server_side));
}

CancelReason EndReason(const grpc::ServerContext& server_ctx) {
  // The caller's timeout is counted here from when its call arrived, so its own deadline, which
  // ends the call from its side, passes a little before this one; on a loaded machine by tens of
  // milliseconds.
  const bool deadline_passed =
      std::chrono::system_clock::now() + kDeadlineSkew >= server_ctx.deadline();
  return deadline_passed ? CancelReason::kDeadlineExceeded : CancelReason::kCancelled;
}

}  // namespace framework::rpcserver::dispatch
