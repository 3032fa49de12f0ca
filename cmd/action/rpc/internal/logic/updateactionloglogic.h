// UpdateActionLog: amends one entry, matched by its `id`, where the storage mode says; in the
// combined modes the local row is changed first and the remote service is told only when that
// succeeded.
//
// An operation object serves one call on that call's thread and is dropped when it returns.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/logging/context_logger.h"

namespace logic {

class UpdateActionLogLogic {
 public:
  UpdateActionLogLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

  // Local table only: an empty response (also when no row has the `id`) or the storage's error
  // unchanged. Remote service only: what it answered. Both: the storage's error (the remote
  // service is then not asked), else the remote outcome, the change staying made whatever it is.
  framework::Result<action::UpdateActionLogResponse> UpdateActionLog(
      const action::UpdateActionLogRequest& in);

 private:
  framework::CallContext& ctx;
  const svc::ServiceContext& svcCtx;
  framework::logging::ContextLogger Logger;
};

UpdateActionLogLogic NewUpdateActionLogLogic(framework::CallContext& ctx,
                                             const svc::ServiceContext& svcCtx);

}  // namespace logic
