#include "cmd/action/rpc/internal/logic/localtable.h"

#include <grpcpp/support/status_code_enum.h>

namespace logic {
namespace {

// This build has no storage object yet: storage mode 0 and the combined modes cannot serve.
framework::Error NoTable() {
  return framework::Error::WithCode(grpc::StatusCode::UNIMPLEMENTED,
                                    "the local table `action` is not part of this build");
}

}  // namespace

framework::Error InsertRow(framework::CallContext&, const svc::ServiceContext&,
                           const action::AddActionLogRequest&) {
  return NoTable();
}

framework::Error UpdateRow(framework::CallContext&, const svc::ServiceContext&,
                           const action::UpdateActionLogRequest&) {
  return NoTable();
}

framework::Result<action::GetActionLogByIpResponse> ReadRowsByIp(
    framework::CallContext&, const svc::ServiceContext&, const action::GetActionLogByIpRequest&) {
  return NoTable();
}

}  // namespace logic
