// HealthService: the standard gRPC health service, grpc.health.v1.Health, served through the
// dispatcher like every other service (Check through the unary chain, Watch through the stream
// chain).
//
// It knows one entry, "" (the server as a whole). Check answers its status, and NotFound
// "unknown service" for any other name. Watch sends the watched name's status at once
// (SERVICE_UNKNOWN for a name it does not know) and then every change, until the caller leaves;
// each Watch keeps one of the dispatcher's stream threads while it lives. Shutdown() turns every
// entry NOT_SERVING, pushes that to the open Watch streams and ignores every later change: there is
// no way back. Thread-safety: every member may be called from any thread; the service must outlive
// its calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>

#include "framework/core/mutex.h"
#include "framework/rpcserver/service_desc.h"
#include "grpc/health/v1/health.pb.h"

namespace framework::rpcserver {

class HealthService {
 public:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // The service's description for Dispatcher::Register.
  ServiceDesc Desc();

  // Sets the status of `service` (adding the entry); ignored after Shutdown().
  void SetStatus(const std::string& service, Status status);
  // Sets every entry to SERVING; ignored after Shutdown().
  void Resume();
  // Every entry NOT_SERVING, and frozen. Returns once every open Watch stream has sent it (or
  // ended), at most after `push_wait`, so that a stop right after it does not cut the news off.
  void Shutdown(std::chrono::milliseconds push_wait = std::chrono::seconds(1));

  // The status Check gives for `service`, or nullopt for a name it does not know.
  std::optional<Status> StatusOf(const std::string& service);

 private:
  Error Watch(CallContext& ctx, ServerStream& stream);
  void SetAll(Status status);

  Mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Status> statuses_;
  uint64_t version_ = 0;  // advanced by every change, so that watchers miss none
  std::map<const void*, uint64_t> watchers_;  // the version each open Watch has sent
  bool shut_down_ = false;
};

}  // namespace framework::rpcserver
