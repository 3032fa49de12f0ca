/*
 * Routes an update by storage mode: the local row through UpdateRow, the remote service through
 * UpdateLog, or both in that order.
 */
#include "cmd/action/rpc/internal/logic/updateactionloglogic.h"

#include "cmd/action/rpc/internal/logic/localtable.h"
#include "cmd/action/rpc/internal/logic/remotelog.h"
#include "cmd/action/rpc/internal/logic/storagemode.h"

namespace logic {

// Keeps references to both arguments, so they must outlive the object.
UpdateActionLogLogic::UpdateActionLogLogic(framework::CallContext& ctx,
                                           const svc::ServiceContext& svcCtx)
    : ctx(ctx), svcCtx(svcCtx), Logger(ctx) {}

framework::Result<action::UpdateActionLogResponse> UpdateActionLogLogic::UpdateActionLog(
    const action::UpdateActionLogRequest& in) {
  const Storage storage = StorageOf(svcCtx.Config);
  if (storage != Storage::kRemote) {
    // An error tests true when it holds a failure; returning here keeps the remote service from
    // being told of a change that was not made.
    if (framework::Error error = UpdateRow(ctx, svcCtx, in)) return error;
    if (storage == Storage::kLocal) return action::UpdateActionLogResponse();
  }
  // Reached in the remote and combined modes, so its result is the answer in both.
  return UpdateLog(svcCtx.Config.ThirdPartServerInfo, *svcCtx.RemoteExchanges, Logger, in);
}

UpdateActionLogLogic NewUpdateActionLogLogic(framework::CallContext& ctx,
                                             const svc::ServiceContext& svcCtx) {
  return UpdateActionLogLogic(ctx, svcCtx);
}

}  // namespace logic
