// ActionServer: the adapter that answers the methods of action.Action for this process.
//
// Each method makes the operation object of its call (logic/) and returns its result
// unchanged. One instance per process, shared by all calls without locks; it holds only the
// read-only ServiceContext.
#pragma once

#include <memory>

#include "cmd/action/rpc/db/action_service.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"

namespace server {

class ActionServer : public action::ActionServer {
 public:
  explicit ActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx);

  // Liveness check: an empty Response; reads nothing and never fails.
  framework::Result<action::Response> Ping(framework::CallContext& ctx,
                                           const action::Request& request) override;
  framework::Result<action::AddActionLogResponse> AddActionLog(
      framework::CallContext& ctx, const action::AddActionLogRequest& request) override;
  framework::Result<action::GetActionLogByIpResponse> GetActionLogByIp(
      framework::CallContext& ctx, const action::GetActionLogByIpRequest& request) override;
  framework::Result<action::GetActionsByConditionsResponse> GetActionsByConditions(
      framework::CallContext& ctx, const action::GetActionsByConditionsRequest& request) override;
  framework::Result<action::UpdateActionLogResponse> UpdateActionLog(
      framework::CallContext& ctx, const action::UpdateActionLogRequest& request) override;

 private:
  std::shared_ptr<const svc::ServiceContext> svcCtx;
};

std::shared_ptr<ActionServer> NewActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx);

}  // namespace server
