#include "framework/rpcserver/health.h"

#include <grpcpp/support/status.h>

#include "framework/core/wake_on_done.h"

namespace framework::rpcserver {

namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

HealthCheckResponse Response(HealthService::Status status) {
  HealthCheckResponse response;
  response.set_status(status);
  return response;
}

}  // namespace

HealthService::HealthService() { statuses_.emplace("", HealthCheckResponse::SERVING); }

ServiceDesc HealthService::Desc() {
  ServiceDesc desc;
  desc.service_name = "grpc.health.v1.Health";
  desc.file_name = "grpc/health/v1/health.proto";
  desc.server = this;
  desc.methods.push_back(UnaryMethod<HealthCheckRequest, HealthCheckResponse>(
      "Check",
      [this](CallContext&, const HealthCheckRequest& request) -> Result<HealthCheckResponse> {
        std::optional<Status> status = StatusOf(request.service());
        if (!status) return Error::WithCode(grpc::StatusCode::NOT_FOUND, "unknown service");
        return Response(*status);
      }));
  desc.methods.push_back(StreamMethod(
      "Watch", [this](CallContext& ctx, ServerStream& stream) { return Watch(ctx, stream); },
      /*client_streaming=*/false, /*server_streaming=*/true));
  return desc;
}

void HealthService::SetStatus(const std::string& service, Status status) {
  {
    std::lock_guard<Mutex> lock(mu_);
    if (shut_down_) return;
    statuses_[service] = status;
    ++version_;
  }
  changed_.notify_all();
}

void HealthService::Resume() { SetAll(HealthCheckResponse::SERVING); }

void HealthService::Shutdown(std::chrono::milliseconds push_wait) {
  SetAll(HealthCheckResponse::NOT_SERVING);
  auto lock = mu_.Lock();
  shut_down_ = true;
  const uint64_t last = version_;
  mu_.WaitFor(changed_, lock, push_wait, [&] {
    for (const auto& [watcher, sent] : watchers_) {
      if (sent < last) return false;
    }
    return true;
  });
}

void HealthService::SetAll(Status status) {
  {
    std::lock_guard<Mutex> lock(mu_);
    if (shut_down_) return;
    for (auto& [name, entry] : statuses_) entry = status;
    ++version_;
  }
  changed_.notify_all();
}

std::optional<HealthService::Status> HealthService::StatusOf(const std::string& service) {
  std::lock_guard<Mutex> lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

Error HealthService::Watch(CallContext& ctx, ServerStream& stream) {
  HealthCheckRequest request;
  if (Error error = stream.Recv(request)) return error;
  // The caller's leaving wakes the wait below.
  DoneRegistration wake = WakeOnDone(ctx, mu_, changed_);
  std::optional<Status> sent;
  uint64_t seen = 0;
  Error ended;
  for (;;) {
    Status status;
    {
      auto lock = mu_.Lock();
      watchers_[&stream] = seen;
      changed_.notify_all();  // a shutdown may wait for this watcher
      mu_.Wait(changed_, lock, [&] { return !sent || version_ != seen || ctx.Done(); });
      if (ctx.Done()) {
        ended = ctx.Err();
        break;
      }
      seen = version_;
      auto it = statuses_.find(request.service());
      status = it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
    }
    if (sent == status) continue;
    if (Error error = stream.Send(Response(status))) {
      ended = error;
      break;
    }
    sent = status;
  }
  {
    std::lock_guard<Mutex> lock(mu_);
    watchers_.erase(&stream);
  }
  changed_.notify_all();
  return ended;
}

}  // namespace framework::rpcserver
