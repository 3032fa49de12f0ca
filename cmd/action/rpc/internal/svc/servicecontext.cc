#include "cmd/action/rpc/internal/svc/servicecontext.h"

namespace svc {

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = c;
  return ctx;
}

}  // namespace svc
