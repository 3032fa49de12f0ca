#include "model/actionmodel_gen.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "model/actionmodel.h"
#include "model/vars.h"

namespace model {

using framework::CallContext;
using framework::Error;
using framework::Result;

const framework::sql::FieldMap<Action>& Action::Fields() {
  static const framework::sql::FieldMap<Action> kFields{
      {"id", &Action::Id},
      {"subject_id", &Action::SubjectId},
      {"subject_name", &Action::SubjectName},
      {"subject_description", &Action::SubjectDescription},
      {"subject_type", &Action::SubjectType},
      {"ip", &Action::Ip},
      {"subject_action", &Action::SubjectAction},
      {"object_id", &Action::ObjectId},
      {"object_name", &Action::ObjectName},
      {"object_description", &Action::ObjectDescription},
      {"request_url", &Action::RequestUrl},
      {"execute_date", &Action::ExecuteDate},
  };
  return kFields;
}

const std::string kActionColumns = framework::sql::ColumnList(Action::Fields().Columns());
const std::string kActionInsertColumns =
    framework::sql::ColumnList(Action::Fields().Columns(), {MODEL_SIX_TIME_STAMPS});
const std::string kActionUpdateSet =
    framework::sql::SetList(Action::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});

const std::string kActionInsertRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string InsertHead(const std::string& table) {
  return fmt::sprintf("insert into %s (%s) values ", table, kActionInsertColumns);
}

std::array<framework::sql::Value, 12> InsertArguments(const Action& data) {
  return {data.Id,
          data.SubjectId,
          data.SubjectName,
          data.SubjectDescription,
          data.SubjectType,
          data.Ip,
          data.SubjectAction,
          data.ObjectId,
          data.ObjectName,
          data.ObjectDescription,
          data.RequestUrl,
          data.ExecuteDate};
}

defaultActionModel::defaultActionModel(std::shared_ptr<framework::sql::SqlConn> conn,
                                       std::string table)
    : conn(std::move(conn)),
      table(std::move(table)),
      insert_sql_(InsertHead(this->table) + kActionInsertRow),
      update_sql_(fmt::sprintf("update %s set %s where `id` = ?", this->table, kActionUpdateSet)),
      delete_sql_(fmt::sprintf("delete from %s where `id` = ?", this->table)),
      find_sql_(
          fmt::sprintf("select %s from %s where `id` = ? limit 1", kActionColumns, this->table)),
      by_ip_sql_(fmt::sprintf("select %s from %s where `ip` = ? ", kActionColumns, this->table)),
      conditions_sql_(ConditionsStatement(kActionColumns, this->table)) {}

Error defaultActionModel::Delete(const CallContext& ctx, const std::string& id) {
  return conn->Exec(ctx, delete_sql_, {id}).error();
}

Result<Action> defaultActionModel::FindOne(const CallContext& ctx, const std::string& id) {
  Action resp;
  if (Error failed = conn->QueryRow(ctx, resp, find_sql_, {id})) return failed;
  return resp;
}

Result<Action> defaultActionModel::FindOneById(const CallContext& ctx, const std::string& id) {
  return FindOne(ctx, id);
}

Result<framework::sql::ExecResult> defaultActionModel::Insert(const CallContext& ctx,
                                                              const Action& data) {
  const auto args = InsertArguments(data);
  return conn->Exec(ctx, insert_sql_, args);
}

Error defaultActionModel::Update(const CallContext& ctx, const Action& data) {
  return conn
      ->Exec(ctx, update_sql_,
             {data.SubjectId, data.SubjectName, data.SubjectDescription, data.SubjectType, data.Ip,
              data.SubjectAction, data.ObjectId, data.ObjectName, data.ObjectDescription,
              data.RequestUrl, data.ExecuteDate, data.Id})
      .error();
}

}  // namespace model
