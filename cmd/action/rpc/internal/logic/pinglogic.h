// Ping: tells a caller the service is up. It touches no storage and reads nothing of the call.
//
// An operation object serves one call on that call's thread and is dropped when it returns.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace logic {

class PingLogic {
 public:
  PingLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

  // Always an empty response.
  framework::Result<action::Response> Ping(const action::Request& in);

 private:
  framework::CallContext& ctx;
  const svc::ServiceContext& svcCtx;
};

PingLogic NewPingLogic(framework::CallContext& ctx, const svc::ServiceContext& svcCtx);

}  // namespace logic
