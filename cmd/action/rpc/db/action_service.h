// The action.Action service as the dispatcher sees it: the interface an implementation offers,
// and the description that routes the five methods to it.
//
// Every method of ActionServer answers Unimplemented ("method <Name> not implemented") unless an
// implementation overrides it, so a partial implementation still answers every method.
// Thread-safety: an implementation is called from many threads at once.
#pragma once

#include <memory>

#include "api/proto/action.pb.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/rpcserver/service_desc.h"

namespace action {

class ActionServer {
 public:
  virtual ~ActionServer() = default;

  virtual framework::Result<Response> Ping(framework::CallContext& ctx, const Request& request);
  virtual framework::Result<AddActionLogResponse> AddActionLog(framework::CallContext& ctx,
                                                               const AddActionLogRequest& request);
  virtual framework::Result<GetActionLogByIpResponse> GetActionLogByIp(
      framework::CallContext& ctx, const GetActionLogByIpRequest& request);
  virtual framework::Result<GetActionsByConditionsResponse> GetActionsByConditions(
      framework::CallContext& ctx, const GetActionsByConditionsRequest& request);
  virtual framework::Result<UpdateActionLogResponse> UpdateActionLog(
      framework::CallContext& ctx, const UpdateActionLogRequest& request);
};

// "action.Action" with its five methods in wire order, bound to `server`.
framework::rpcserver::ServiceDesc ActionServiceDesc(const std::shared_ptr<ActionServer>& server);

}  // namespace action
