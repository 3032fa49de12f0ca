/*
 * Turns requests into rows of the local table and rows back into response entries. Adds and
 * updates go through model::ActionFromRequest to the storage object, and a lookup copies what the
 * storage object returns, field by field.
 */
#include "cmd/action/rpc/internal/logic/localtable.h"

#include "model/actionmodel.h"

namespace logic {
namespace {

// Returns a reference, to the value's own string or to a static empty one, so no copy is made. The
// argument must outlive the result.
const std::string& Text(const framework::sql::NullString& value) {
  static const std::string kNull;
  return value.Valid ? value.String : kNull;
}

}  // namespace

framework::Error InsertRow(framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
                           const action::AddActionLogRequest& in) {
  // Insert gives a Result; its value is dropped and the error alone goes back, unset on success.
  return svcCtx.ActionModel->Insert(ctx, model::ActionFromRequest(in)).error();
}

framework::Error UpdateRow(framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
                           const action::UpdateActionLogRequest& in) {
  return svcCtx.ActionModel->Update(ctx, model::ActionFromRequest(in));
}

framework::Result<action::GetActionLogByIpResponse> ReadRowsByIp(
    framework::CallContext& ctx, const svc::ServiceContext& svcCtx,
    const action::GetActionLogByIpRequest& in) {
  framework::Result<std::vector<model::Action>> rows =
      svcCtx.ActionModel->GetActionsByIp(ctx, in.ip());
  if (!rows.ok()) return rows.error();
  action::GetActionLogByIpResponse response;
  response.mutable_data()->Reserve(static_cast<int>(rows.value().size()));
  for (const model::Action& row : rows.value()) {
    action::ActionModel& entry = *response.add_data();
    // The ids are plain values in the row and are copied directly; the columns that can be NULL go
    // through Text.
    entry.set_id(row.Id);
    entry.set_subjectid(row.SubjectId);
    entry.set_subjectname(Text(row.SubjectName));
    entry.set_subjectdescription(Text(row.SubjectDescription));
    entry.set_subjecttype(Text(row.SubjectType));
    entry.set_ip(Text(row.Ip));
    entry.set_subjectaction(Text(row.SubjectAction));
    entry.set_objectid(row.ObjectId);
    entry.set_objectname(Text(row.ObjectName));
    entry.set_objectdescription(Text(row.ObjectDescription));
    entry.set_requesturl(Text(row.RequestUrl));
    entry.set_executedate(Text(row.ExecuteDate));
  }
  // Equals the number of entries just added, so an address without rows gives 0 and an empty list,
  // not an error.
  response.set_total(static_cast<int32_t>(rows.value().size()));
  return response;
}

}  // namespace logic
