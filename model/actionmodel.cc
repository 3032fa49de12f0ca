#include "model/actionmodel.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <array>

#include "framework/sql/log_text.h"

namespace model {

using framework::CallContext;
using framework::Error;
using framework::Result;
using framework::sql::RenderValue;
using framework::sql::Value;

namespace {

constexpr const char* kConditionsFormat =
    "select %s from %s where if (? = '', true , `id` = ?) and if (? = '', true , `subject_id` = ?) "
    "and if (? = '', true , `subject_name` = ?) and if (? = '', true , `subject_description` = ?) "
    "and if (? = '', true , `subject_type` = ?) and if (? = '', true , `subject_action` = ?) and "
    "if (? = '', true , `object_id` = ?) and if (? = '', true , `object_name` = ?) and if (? = "
    "'', true , `object_description` = ?) and if (? = '', true , `ip` = ?)and if (? = '', true , "
    "`request_url` = ?) and if (? = '', true , `execute_date` <= ?) ";

}  // namespace

customActionModel::customActionModel(const std::shared_ptr<framework::sql::SqlConn>& conn,
                                     const std::string& table, ActionModelOptions options)
    : inner_(conn, table),
      inserts_(options.group_inserts
                   ? std::make_unique<framework::sql::InsertGroup>(
                         conn, InsertHead(table), kActionInsertRow, options.group_max_rows)
                   : nullptr) {}

Result<framework::sql::ExecResult> customActionModel::Insert(const CallContext& ctx,
                                                             const Action& data) {
  if (inserts_ == nullptr) return inner_.Insert(ctx, data);
  const auto args = InsertArguments(data);
  return inserts_->Insert(ctx, args);
}

std::string ConditionsStatement(const std::string& columns, const std::string& table) {
  return fmt::sprintf(kConditionsFormat, columns, table);
}

Result<std::vector<Action>> defaultActionModel::GetActions(const CallContext& ctx,
                                                           const Action& filter) {
  const std::array<Value, 24> args = {
      filter.Id,
      filter.Id,
      filter.SubjectId,
      filter.SubjectId,
      filter.SubjectName,
      filter.SubjectName,
      filter.SubjectDescription,
      filter.SubjectDescription,
      filter.SubjectType,
      filter.SubjectType,
      filter.SubjectAction,
      filter.SubjectAction,
      filter.ObjectId,
      filter.ObjectId,
      filter.ObjectName,
      filter.ObjectName,
      filter.ObjectDescription,
      filter.ObjectDescription,
      filter.Ip,
      filter.Ip,
      filter.RequestUrl,
      filter.RequestUrl,
      filter.ExecuteDate,
      filter.ExecuteDate,
  };
  fmt::print("{}\n{}\n", RenderValue(filter.SubjectType), RenderValue(filter.ExecuteDate));
  std::vector<Action> resp;
  Error failed = conn->QueryRows(ctx, resp, conditions_sql_, args);
  fmt::print("{}\n{}\n", failed ? failed.Text() : "<nil>", resp.size());
  std::fflush(stdout);
  if (failed) return failed;
  return resp;
}

Result<std::vector<Action>> defaultActionModel::GetActionsByIp(const CallContext& ctx,
                                                               const std::string& ip) {
  std::vector<Action> resp;
  if (Error failed = conn->QueryRows(ctx, resp, by_ip_sql_, {ip})) return failed;
  return resp;
}

std::shared_ptr<ActionModel> NewActionModel(const std::shared_ptr<framework::sql::SqlConn>& conn,
                                            ActionModelOptions options) {
  return std::make_shared<customActionModel>(conn, "`action`", options);
}

}  // namespace model
