/*
 * Answers a ping with a default-built response, without looking at the request, the call context
 * or the service context.
 */
#include "cmd/action/rpc/internal/logic/pinglogic.h"

namespace logic {

PingLogic::PingLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx)
    : ctx(ctx), svcCtx(svcCtx) {}

framework::Result<action::Response> PingLogic::Ping(const action::Request&) {
  return action::Response();
}

PingLogic NewPingLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx) {
  return PingLogic(ctx, svcCtx);
}

}  // namespace logic
