/*
 * Maps the Roles columns to their members and computes the select, insert and update texts from
 * the map.
 */
#include "model/rolesmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Roles>& Roles::Fields() {
  static const framework::sql::FieldMap<Roles> kFields{
      {"id", &Roles::Id},
      {"vuid", &Roles::Vuid},
      {"name", &Roles::Name},
      {"display_name", &Roles::DisplayName},
      {"is_enabled", &Roles::IsEnabled},
      {"is_deleted", &Roles::IsDeleted},
      {"description", &Roles::Description},
      {"create_by", &Roles::CreateBy},
      {"create_time", &Roles::CreateTime},
      {"update_by", &Roles::UpdateBy},
      {"update_time", &Roles::UpdateTime},
  };
  return kFields;
}

const std::string kRolesColumns = framework::sql::ColumnList(Roles::Fields().Columns());
// Ten of the eleven columns remain: `id` goes, while `create_time` and `update_time` stay because
// the four-name macro does not list them, so the caller provides both times.
const std::string kRolesInsertColumns =
    framework::sql::ColumnList(Roles::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});
const std::string kRolesUpdateSet =
    framework::sql::SetList(Roles::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});

}  // namespace model
