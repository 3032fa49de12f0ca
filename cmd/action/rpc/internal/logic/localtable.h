// The local steps of the operations: an add, an update and a lookup by address against table
// `action` through the storage object of the ServiceContext, always with the call's context so
// that its deadline and cancellation reach the database. No log lines: errors go back unchanged.
// Thread-safety: any number of calls may run them at once.
#pragma once

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/svc/servicecontext.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"

namespace logic {

// Stores the request's fields as a new row.
framework::Error InsertRow(framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
                           const action::AddActionLogRequest& in);
// Changes the row whose `id` is the request's; no such row is no error.
framework::Error UpdateRow(framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
                           const action::UpdateActionLogRequest& in);
// The rows of the request's address in the order read, NULL columns as empty texts, `data` of
// every entry empty, `total` their number.
framework::Result<action::GetActionLogByIpResponse> ReadRowsByIp(
    framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
    const action::GetActionLogByIpRequest& in);

}  // namespace logic
