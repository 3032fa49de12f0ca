// GetActionLogByIp: the entries of one source address, read from the local table in storage mode
// 0 and from the remote log service in every other mode.
//
// An operation object serves one call on that call's thread and is dropped when it returns.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/logging/context_logger.h"

namespace logic {

class GetActionLogByIpLogic {
 public:
  GetActionLogByIpLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

  // Local table: the rows in the order read, NULL columns as empty texts, `total` their number;
  // the storage's error unchanged. Remote service: what it answered, mapped.
  framework::Result<action::GetActionLogByIpResponse> GetActionLogByIp(
      const action::GetActionLogByIpRequest& in);

 private:
  framework::CallContext& ctx;
  const svc::ServiceContext& svcCtx;
  framework::logging::ContextLogger Logger;
};

GetActionLogByIpLogic NewGetActionLogByIpLogic(framework::CallContext& ctx,
                                               const svc::ServiceContext& svcCtx);

}  // namespace logic
