/*
 * Passes the condition text to SubmitConditions and returns its outcome unchanged.
 */
#include "cmd/action/rpc/internal/logic/getactionsbyconditionslogic.h"

#include "cmd/action/rpc/internal/logic/remotelog.h"

namespace logic {

GetActionsByConditionsLogic::GetActionsByConditionsLogic(framework::CallContext& ctx,
                                                         const svc::ServiceContext& svcCtx)
    : ctx(ctx), svcCtx(svcCtx) {}

framework::Result<action::GetActionsByConditionsResponse>
GetActionsByConditionsLogic::GetActionsByConditions(
    const action::GetActionsByConditionsRequest& in) {
  // Of the service context this needs only the exchange limiter, which it shares with the other
  // remote operations; the submit address and headers are constants, not configuration.
  return SubmitConditions(*svcCtx.RemoteExchanges, in);
}

GetActionsByConditionsLogic NewGetActionsByConditionsLogic(framework::CallContext& ctx,
                                                           const svc::ServiceContext& svcCtx) {
  return GetActionsByConditionsLogic(ctx, svcCtx);
}

}  // namespace logic
