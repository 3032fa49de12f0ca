// AddActionLog: stores one entry where the storage mode says; in the combined modes the local row
// is written first and the remote service is told only when that succeeded.
//
// An operation object serves one call on that call's thread and is dropped when it returns.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/logging/context_logger.h"

namespace logic {

class AddActionLogLogic {
 public:
  AddActionLogLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

  // Local table only: an empty response or the storage's error unchanged. Remote service only:
  // what it answered. Both: the storage's error (the remote service is then not asked), else the
  // remote outcome, the row staying written whatever it is.
  framework::Result<action::AddActionLogResponse> AddActionLog(
      const action::AddActionLogRequest& in);

 private:
  framework::CallContext& ctx;
  const svc::ServiceContext& svcCtx;
  framework::logging::ContextLogger Logger;
};

AddActionLogLogic NewAddActionLogLogic(framework::CallContext& ctx,
                                       const svc::ServiceContext& svcCtx);

}  // namespace logic
