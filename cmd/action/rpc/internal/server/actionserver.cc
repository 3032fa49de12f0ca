#include "cmd/action/rpc/internal/server/actionserver.h"

namespace server {

ActionServer::ActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx)
    : svcCtx(std::move(svcCtx)) {}

framework::Result<action::Response> ActionServer::Ping(framework::CallContext&,
                                                       const action::Request&) {
  return action::Response();
}

std::shared_ptr<ActionServer> NewActionServer(std::shared_ptr<const svc::ServiceContext> svcCtx) {
  return std::make_shared<ActionServer>(std::move(svcCtx));
}

}  // namespace server
