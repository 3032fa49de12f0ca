#include "framework/rpcserver/call_status.h"

#include <string_view>

namespace framework::rpcserver {

int StatusCode(const Error& error) {
  if (!error) return grpc::StatusCode::OK;
  return error.Code().value_or(grpc::StatusCode::UNKNOWN);
}

grpc::Status ToStatus(const Error& error) {
  if (!error) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(StatusCode(error)), error.Text());
}

Error CancellationError(const CallContext& ctx) {
  if (ctx.Reason() == CancelReason::kDeadlineExceeded) {
    return Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().Text());
  }
  return Error::WithCode(grpc::StatusCode::CANCELLED, ErrCanceled().Text());
}

grpc::Status UnknownMethodStatus(const std::string& full_method,
                                 const std::vector<std::string>& services) {
  std::string_view name = full_method;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "malformed method name: \"" + full_method + "\"");
  }
  std::string service(name.substr(0, slash));
  std::string method(name.substr(slash + 1));
  for (const auto& known : services) {
    if (known == service) {
      std::string message = "unknown method ";
      message.append(method).append(" for service ").append(service);
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, message);
    }
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + service);
}

}  // namespace framework::rpcserver
