/*
 * Binds the Resources columns to their members and turns that map into the column texts when the
 * process starts.
 */
#include "model/resourcesmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<Resources>& Resources::Fields() {
  // Built once, on the first call; C++ makes concurrent first calls wait until it is complete.
  static const framework::sql::FieldMap<Resources> kFields{
      {"id", &Resources::Id},
      {"vuid", &Resources::Vuid},
      {"name", &Resources::Name},
      {"display_name", &Resources::DisplayName},
      {"outer_id", &Resources::OuterId},
      {"is_enabled", &Resources::IsEnabled},
      {"is_deleted", &Resources::IsDeleted},
      {"type", &Resources::Type},
      {"type_code", &Resources::TypeCode},
      {"value", &Resources::Value},
      {"description", &Resources::Description},
      {"app_id", &Resources::AppId},
      {"create_by", &Resources::CreateBy},
      {"create_time", &Resources::CreateTime},
      {"update_by", &Resources::UpdateBy},
      {"update_time", &Resources::UpdateTime},
  };
  return kFields;
}

const std::string kResourcesColumns = framework::sql::ColumnList(Resources::Fields().Columns());
const std::string kResourcesInsertColumns =
    framework::sql::ColumnList(Resources::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});
// Has the same 15 columns in the same order as the insert list, so one sequence of bound values
// fits both; a key for the where clause would come after them.
const std::string kResourcesUpdateSet =
    framework::sql::SetList(Resources::Fields().Columns(), {"id", MODEL_FOUR_TIME_STAMPS});

}  // namespace model
