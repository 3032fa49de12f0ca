// The storage object that start-up hands out for table `action`, and the copy of an add or update
// request into an Action record.
// Thread-safety: a customActionModel is immutable and safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/sql/insert_group.h"
#include "framework/sql/sql_conn.h"
#include "model/actionmodel_gen.h"
#include "model/vars.h"

namespace model {

struct ActionModelOptions {
  // Inserts that arrive while one runs wait and go together as one multi-row insert of at most
  // group_max_rows rows (framework/sql/insert_group.h).
  bool group_inserts = false;
  size_t group_max_rows = 100;
};

// Forwards every operation, unchanged, to the defaultActionModel it holds; with grouped inserts,
// Insert goes through the group instead.
class customActionModel : public ActionModel {
 public:
  customActionModel(const std::shared_ptr<framework::sql::SqlConn>& conn, const std::string& table,
                    ActionModelOptions options = {});

  framework::Error Delete(const framework::CallContext& ctx, const std::string& id) override {
    return inner_.Delete(ctx, id);
  }
  framework::Result<Action> FindOne(const framework::CallContext& ctx,
                                    const std::string& id) override {
    return inner_.FindOne(ctx, id);
  }
  framework::Result<Action> FindOneById(const framework::CallContext& ctx,
                                        const std::string& id) override {
    return inner_.FindOneById(ctx, id);
  }
  framework::Result<std::vector<Action>> GetActions(const framework::CallContext& ctx,
                                                    const Action& filter) override {
    return inner_.GetActions(ctx, filter);
  }
  framework::Result<std::vector<Action>> GetActionsByIp(const framework::CallContext& ctx,
                                                        const std::string& ip) override {
    return inner_.GetActionsByIp(ctx, ip);
  }
  framework::Result<framework::sql::ExecResult> Insert(const framework::CallContext& ctx,
                                                       const Action& data) override;
  framework::Error Update(const framework::CallContext& ctx, const Action& data) override {
    return inner_.Update(ctx, data);
  }

 private:
  defaultActionModel inner_;
  const std::unique_ptr<framework::sql::InsertGroup> inserts_;  // null: inserts go one by one
};

// The statement of GetActions over `columns` of `table`.
std::string ConditionsStatement(const std::string& columns, const std::string& table);

// The storage object of table "`action`" over `conn`.
std::shared_ptr<ActionModel> NewActionModel(const std::shared_ptr<framework::sql::SqlConn>& conn,
                                            ActionModelOptions options = {});

// An Action record from an add or update request, field by field of the same name: every text as
// it is, nullable fields Valid even when empty (so '' is stored, never NULL); `data` is dropped.
template <typename Request>
Action ActionFromRequest(const Request& in) {
  auto valid = [](const std::string& text) { return framework::sql::NullString{text, true}; };
  Action out;
  out.Id = in.id();
  out.SubjectId = in.subjectid();
  out.SubjectName = valid(in.subjectname());
  out.SubjectDescription = valid(in.subjectdescription());
  out.SubjectType = valid(in.subjecttype());
  out.Ip = valid(in.ip());
  out.SubjectAction = valid(in.subjectaction());
  out.ObjectId = in.objectid();
  out.ObjectName = valid(in.objectname());
  out.ObjectDescription = valid(in.objectdescription());
  out.RequestUrl = valid(in.requesturl());
  out.ExecuteDate = valid(in.executedate());
  return out;
}

}  // namespace model
