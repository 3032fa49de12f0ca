/*
 * Answers a lookup by address from one source, chosen by the storage mode; the two sources are not
 * merged.
 */
#include "cmd/action/rpc/internal/logic/getactionlogbyiplogic.h"

#include "cmd/action/rpc/internal/logic/localtable.h"
#include "cmd/action/rpc/internal/logic/remotelog.h"
#include "cmd/action/rpc/internal/logic/storagemode.h"

namespace logic {

GetActionLogByIpLogic::GetActionLogByIpLogic(framework::CallContext& ctx,
                                             const svc::ServiceContext& svcCtx)
    : ctx(ctx), svcCtx(svcCtx), Logger(ctx) {}

framework::Result<action::GetActionLogByIpResponse> GetActionLogByIpLogic::GetActionLogByIp(
    const action::GetActionLogByIpRequest& in) {
  // The combined modes read remotely as well, so a row whose remote add failed stays in the table
  // but does not show up here. The context is passed on for its clock.
  if (StorageOf(svcCtx.Config) != Storage::kLocal) {
    return QueryLogByIp(svcCtx.Config.ThirdPartServerInfo, *svcCtx.RemoteExchanges, Logger, ctx,
                        in);
  }
  return ReadRowsByIp(ctx, svcCtx, in);
}

GetActionLogByIpLogic NewGetActionLogByIpLogic(framework::CallContext& ctx,
                                               const svc::ServiceContext& svcCtx) {
  return GetActionLogByIpLogic(ctx, svcCtx);
}

}  // namespace logic
