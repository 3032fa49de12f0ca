// The Action record, its column lists and the statements of table `action` keyed by `id`.
//
// An Action is one action-log entry; its nullable texts are NULL when not Valid. The column lists
// are computed from the record's declared column names when the process starts.
// defaultActionModel runs the statements through the MySQL connection handle; it is immutable after
// construction and safe for concurrent use.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/sql/field_map.h"
#include "framework/sql/sql_conn.h"
#include "framework/sql/value.h"

namespace model {

using framework::sql::NullString;

struct Action {
  std::string Id;
  std::string SubjectId;
  NullString SubjectName;
  NullString SubjectDescription;
  NullString SubjectType;
  NullString Ip;
  NullString SubjectAction;
  std::string ObjectId;
  NullString ObjectName;
  NullString ObjectDescription;
  NullString RequestUrl;
  NullString ExecuteDate;

  static const framework::sql::FieldMap<Action>& Fields();
};

// "`id`,`subject_id`,...": the select and the insert column lists (the same for this record).
extern const std::string kActionColumns;
extern const std::string kActionInsertColumns;
// "`subject_id`=?,...": the update set list.
extern const std::string kActionUpdateSet;
// "(?, ?, ...)": the marks of one inserted row, one per insert column.
extern const std::string kActionInsertRow;

// "insert into <table> (<insert columns>) values ": an insert statement before its rows.
std::string InsertHead(const std::string& table);
// The arguments of one inserted row, in the order of the insert columns.
std::array<framework::sql::Value, 12> InsertArguments(const Action& data);

// The storage interface of table `action`. Every operation passes the call context to the
// handle, so the call's deadline and cancellation reach the statement. Errors of the SQL layer
// come back unchanged, ErrNotFound() included.
class ActionModel {
 public:
  virtual ~ActionModel() = default;
  // Deleting or updating an id that no row has is no error.
  virtual framework::Error Delete(const framework::CallContext& ctx, const std::string& id) = 0;
  virtual framework::Result<Action> FindOne(const framework::CallContext& ctx,
                                            const std::string& id) = 0;
  virtual framework::Result<Action> FindOneById(const framework::CallContext& ctx,
                                                const std::string& id) = 0;
  // Rows matching every non-empty field of `filter` (`ExecuteDate`: at or before it); a field
  // not Valid matches no row at all. Writes four lines to standard output.
  virtual framework::Result<std::vector<Action>> GetActions(const framework::CallContext& ctx,
                                                            const Action& filter) = 0;
  virtual framework::Result<std::vector<Action>> GetActionsByIp(const framework::CallContext& ctx,
                                                                const std::string& ip) = 0;
  virtual framework::Result<framework::sql::ExecResult> Insert(const framework::CallContext& ctx,
                                                               const Action& data) = 0;
  virtual framework::Error Update(const framework::CallContext& ctx, const Action& data) = 0;
};

class defaultActionModel : public ActionModel {
 public:
  defaultActionModel(std::shared_ptr<framework::sql::SqlConn> conn, std::string table);

  framework::Error Delete(const framework::CallContext& ctx, const std::string& id) override;
  framework::Result<Action> FindOne(const framework::CallContext& ctx,
                                    const std::string& id) override;
  framework::Result<Action> FindOneById(const framework::CallContext& ctx,
                                        const std::string& id) override;
  framework::Result<std::vector<Action>> GetActions(const framework::CallContext& ctx,
                                                    const Action& filter) override;
  framework::Result<std::vector<Action>> GetActionsByIp(const framework::CallContext& ctx,
                                                        const std::string& ip) override;
  framework::Result<framework::sql::ExecResult> Insert(const framework::CallContext& ctx,
                                                       const Action& data) override;
  framework::Error Update(const framework::CallContext& ctx, const Action& data) override;

 private:
  const std::shared_ptr<framework::sql::SqlConn> conn;
  const std::string table;
  // The statement texts, filled in with the table once.
  const std::string insert_sql_;
  const std::string update_sql_;
  const std::string delete_sql_;
  const std::string find_sql_;
  const std::string by_ip_sql_;
  const std::string conditions_sql_;
};

}  // namespace model
