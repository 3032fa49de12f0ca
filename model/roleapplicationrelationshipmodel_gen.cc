/*
 * Maps the three columns of RoleApplicationRelationship to its members and derives the column
 * texts from that map.
 */
#include "model/roleapplicationrelationshipmodel_gen.h"

#include "model/vars.h"

namespace model {

const framework::sql::FieldMap<RoleApplicationRelationship>& RoleApplicationRelationship::Fields() {
  static const framework::sql::FieldMap<RoleApplicationRelationship> kFields{
      {"id", &RoleApplicationRelationship::Id},
      {"role_id", &RoleApplicationRelationship::RoleId},
      {"app_id", &RoleApplicationRelationship::AppId},
  };
  return kFields;
}

const std::string kRoleApplicationRelationshipColumns =
    framework::sql::ColumnList(RoleApplicationRelationship::Fields().Columns());
// With `id` dropped and no time-stamp columns in the table, this gives `role_id`,`app_id`.
const std::string kRoleApplicationRelationshipInsertColumns = framework::sql::ColumnList(
    RoleApplicationRelationship::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});
// Gives `role_id`=?,`app_id`=?, so an update replaces both ends of the link and needs both values.
const std::string kRoleApplicationRelationshipUpdateSet = framework::sql::SetList(
    RoleApplicationRelationship::Fields().Columns(), {"id", MODEL_SIX_TIME_STAMPS});

}  // namespace model
