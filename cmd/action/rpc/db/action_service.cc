#include "cmd/action/rpc/db/action_service.h"

#include <grpcpp/support/status_code_enum.h>

namespace action {

namespace {

framework::Error NotImplemented(const char* method) {
  return framework::Error::WithCode(grpc::StatusCode::UNIMPLEMENTED,
                                    std::string("method ") + method + " not implemented");
}

}  // namespace

framework::Result<Response> ActionServer::Ping(framework::CallContext&, const Request&) {
  return NotImplemented("Ping");
}

framework::Result<AddActionLogResponse> ActionServer::AddActionLog(framework::CallContext&,
                                                                   const AddActionLogRequest&) {
  return NotImplemented("AddActionLog");
}

framework::Result<GetActionLogByIpResponse> ActionServer::GetActionLogByIp(
    framework::CallContext&, const GetActionLogByIpRequest&) {
  return NotImplemented("GetActionLogByIp");
}

framework::Result<GetActionsByConditionsResponse> ActionServer::GetActionsByConditions(
    framework::CallContext&, const GetActionsByConditionsRequest&) {
  return NotImplemented("GetActionsByConditions");
}

framework::Result<UpdateActionLogResponse> ActionServer::UpdateActionLog(
    framework::CallContext&, const UpdateActionLogRequest&) {
  return NotImplemented("UpdateActionLog");
}

framework::rpcserver::ServiceDesc ActionServiceDesc(const std::shared_ptr<ActionServer>& server) {
  using framework::CallContext;
  using framework::rpcserver::UnaryMethod;
  framework::rpcserver::ServiceDesc service;
  service.service_name = "action.Action";
  service.file_name = "api/proto/action.proto";
  service.server = server.get();
  // Each handler keeps the implementation alive for as long as the dispatcher holds it.
  service.methods.push_back(UnaryMethod<Request, Response>(
      "Ping", [server](CallContext& ctx, const Request& r) { return server->Ping(ctx, r); }));
  service.methods.push_back(UnaryMethod<AddActionLogRequest, AddActionLogResponse>(
      "AddActionLog", [server](CallContext& ctx, const AddActionLogRequest& r) {
        return server->AddActionLog(ctx, r);
      }));
  service.methods.push_back(UnaryMethod<GetActionLogByIpRequest, GetActionLogByIpResponse>(
      "GetActionLogByIp", [server](CallContext& ctx, const GetActionLogByIpRequest& r) {
        return server->GetActionLogByIp(ctx, r);
      }));
  service.methods.push_back(
      UnaryMethod<GetActionsByConditionsRequest, GetActionsByConditionsResponse>(
          "GetActionsByConditions",
          [server](CallContext& ctx, const GetActionsByConditionsRequest& r) {
            return server->GetActionsByConditions(ctx, r);
          }));
  service.methods.push_back(UnaryMethod<UpdateActionLogRequest, UpdateActionLogResponse>(
      "UpdateActionLog", [server](CallContext& ctx, const UpdateActionLogRequest& r) {
        return server->UpdateActionLog(ctx, r);
      }));
  return service;
}

}  // namespace action
