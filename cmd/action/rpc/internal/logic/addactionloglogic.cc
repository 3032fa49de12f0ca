/*
 * Stores an entry in the local table, at the remote log service or in both, by passing the request
 * to InsertRow, InsertLog or one after the other.
 */
#include "cmd/action/rpc/internal/logic/addactionloglogic.h"

#include "cmd/action/rpc/internal/logic/localtable.h"
#include "cmd/action/rpc/internal/logic/remotelog.h"
#include "cmd/action/rpc/internal/logic/storagemode.h"

namespace logic {

AddActionLogLogic::AddActionLogLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx)
    : ctx(ctx), svcCtx(svcCtx), Logger(ctx) {}

framework::Result<action::AddActionLogResponse> AddActionLogLogic::AddActionLog(
    const action::AddActionLogRequest& in) {
  const Storage storage = StorageOf(svcCtx.Config);
  if (storage != Storage::kRemote) {
    // A set error counts as true, so a failed insert returns before the remote step.
    if (framework::Error error = InsertRow(ctx, svcCtx, in)) return error;
    // Past this line the mode is a combined one, and the remote answer becomes the result.
    if (storage == Storage::kLocal) return action::AddActionLogResponse();
  }
  return InsertLog(svcCtx.Config.ThirdPartServerInfo, *svcCtx.RemoteExchanges, Logger, in);
}

AddActionLogLogic NewAddActionLogLogic(framework::CallContext& ctx,
                                       const svc::ServiceContext& svcCtx) {
  return AddActionLogLogic(ctx, svcCtx);
}

}  // namespace logic
