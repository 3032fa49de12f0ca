/*
 * Hands each call of the action service to a logic object made for that call. The methods hold no
 * logic of their own: they pass on the call's context, the shared service context and the request,
 * and return the result unchanged. The service context is the state that calls have in common.
 */
#include "cmd/action/rpc/internal/server/actionserver.h"

#include "cmd/action/rpc/internal/logic/addactionloglogic.h"
#include "cmd/action/rpc/internal/logic/getactionlogbyiplogic.h"
#include "cmd/action/rpc/internal/logic/getactionsbyconditionslogic.h"
#include "cmd/action/rpc/internal/logic/pinglogic.h"
#include "cmd/action/rpc/internal/logic/updateactionloglogic.h"

namespace server {

// The initialiser moves from the parameter, which hides the member of the same name.
ActionServer::ActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx)
    : svcCtx(std::move(svcCtx)) {}

framework::Result<action::Response> ActionServer::Ping(framework::CallContext& ctx,
                                                       const action::Request& request) {
  // The logic object is a temporary that lives until the end of this statement, so it is still
  // there while its method runs; the other methods rely on the same.
  return logic::NewPingLogic(ctx, *svcCtx).Ping(request);
}

framework::Result<action::AddActionLogResponse> ActionServer::AddActionLog(
    framework::CallContext& ctx, const action::AddActionLogRequest& request) {
  return logic::NewAddActionLogLogic(ctx, *svcCtx).AddActionLog(request);
}

framework::Result<action::GetActionLogByIpResponse> ActionServer::GetActionLogByIp(
    framework::CallContext& ctx, const action::GetActionLogByIpRequest& request) {
  return logic::NewGetActionLogByIpLogic(ctx, *svcCtx).GetActionLogByIp(request);
}

framework::Result<action::GetActionsByConditionsResponse> ActionServer::GetActionsByConditions(
    framework::CallContext& ctx, const action::GetActionsByConditionsRequest& request) {
  return logic::NewGetActionsByConditionsLogic(ctx, *svcCtx).GetActionsByConditions(request);
}

framework::Result<action::UpdateActionLogResponse> ActionServer::UpdateActionLog(
    framework::CallContext& ctx, const action::UpdateActionLogRequest& request) {
  return logic::NewUpdateActionLogLogic(ctx, *svcCtx).UpdateActionLog(request);
}

// Takes a share in the service context, which therefore lives at least as long as the server.
std::shared_ptr<ActionServer> NewActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx) {
  return std::make_shared<ActionServer>(std::move(svcCtx));
}

}  // namespace server
