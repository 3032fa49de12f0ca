// GetActionsByConditions: hands the caller's condition text to the remote log service's submit
// endpoint, whatever the storage mode, and answers an empty response.
//
// An operation object serves one call on that call's thread and is dropped when it returns.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace logic {

class GetActionsByConditionsLogic {
 public:
  GetActionsByConditionsLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

  // An empty response once the submit endpoint answered a JSON object; its failures otherwise
  // (told on standard output, see SubmitConditions).
  framework::Result<action::GetActionsByConditionsResponse> GetActionsByConditions(
      const action::GetActionsByConditionsRequest& in);

 private:
  framework::CallContext& ctx;
  const svc::ServiceContext& svcCtx;
};

GetActionsByConditionsLogic NewGetActionsByConditionsLogic(framework::CallContext& ctx,
                                                           const svc::ServiceContext& svcCtx);

}  // namespace logic
