/*
 * Keeps the column-to-member map of Permissions and computes from it the full list, the insert
 * list and the update set list.
 */
#include "model/permissionsmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Permissions>& Permissions::Fields() {
  static const framework::sql::FieldMap<Permissions> kFields{
      {"id", &Permissions::Id},
      {"vuid", &Permissions::Vuid},
      {"name", &Permissions::Name},
      {"display_name", &Permissions::DisplayName},
      {"is_enabled", &Permissions::IsEnabled},
      {"is_deleted", &Permissions::IsDeleted},
      {"description", &Permissions::Description},
      {"app_id", &Permissions::AppId},
      {"action", &Permissions::Action},
      {"create_by", &Permissions::CreateBy},
      {"update_by", &Permissions::UpdateBy},
      {"update_time", &Permissions::UpdateTime},
      {"create_time", &Permissions::CreateTime},
  };
  return kFields;
}

const std::string kPermissionsColumns = framework::sql::ColumnList(Permissions::Fields().Columns());
// The four-name macro lacks `create_time` and `update_time`, so an insert must supply both; only
// `id` drops out, which leaves 12 of 13 columns.
const std::string kPermissionsInsertColumns =
    framework::sql::ColumnList(Permissions::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});
// `create_time`=? is in this list, so an update writes it too and the record has to carry the
// stored value.
const std::string kPermissionsUpdateSet =
    framework::sql::SetList(Permissions::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});

}  // namespace model
